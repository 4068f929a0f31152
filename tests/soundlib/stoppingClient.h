/*
 * A client of the poll-loop devices (dummy, file, ALSA) that stops its own
 * stream from inside its data callback, as a client that has all it needs
 * may, and the check that no data call follows the stop.
 */
#ifndef QV_TESTS_SOUNDLIB_STOPPINGCLIENT_H
#define QV_TESTS_SOUNDLIB_STOPPINGCLIENT_H

#include <atomic>

#include "pollDefault/poll.h"
#include "soundlib/soundLib.h"
#include "support/childProcess.h"

struct StoppingClient {
   SoundStream *stream = nullptr;   // set before the stream starts
   int stopAt = 2;                  // the data call that stops the stream
   std::atomic<int> calls{0};
   std::atomic<bool> stopped{false};

   /*
    * Takes (RECORD) or fills (PLAY) 1000 bytes of the first offer and all of
    * every later one: a ring device then offers its next data in two pieces,
    * and the stop comes in the first.
    */
   static void Callback(uint32_t kind, void *data, uint64_t, void *clientData)
   {
      StoppingClient *client = static_cast<StoppingClient *>(clientData);
      if (kind != SOUND_EVENT_DATA) {
         return;
      }
      SoundBuffer *buffer = static_cast<SoundBuffer *>(data);
      if (++client->calls == 1 && buffer->size > 1000) {
         buffer->size = 1000;
      }
      if (client->calls == client->stopAt) {
         SoundLib_StopSoundStream(client->stream);
         client->stopped = true;
      }
   }

   /*
    * Once the stop was made: true when a marker timer set afterLastTickMicros
    * ahead, later than any tick a timer re-armed by the stopped callback could
    * have, fired and no data call came after the stopping one.
    */
   bool NoCallAfterTheStop(int64_t afterLastTickMicros)
   {
      if (!WaitUntil(20000, [&] { return stopped.load(); })) {
         return false;
      }
      // Timers of the one poll thread fire in the order of their deadlines.
      std::atomic<bool> marked{false};
      Poll_AddTimer([](void *flag) { static_cast<std::atomic<bool> *>(flag)->store(true); }, &marked,
                    afterLastTickMicros, false, nullptr);
      return WaitUntil(20000, [&] { return marked.load(); }) && calls.load() == stopAt;
   }
};

#endif
