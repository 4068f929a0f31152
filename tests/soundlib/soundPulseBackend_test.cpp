#include "soundlib/soundPulseBackend.h"

#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "soundlib/soundLib.h"
#include "soundlib/sineCapture.h"
#include "soundlib/soundServerTest.h"
#include "support/childProcess.h"
#include "support/logCapture.h"
#include "support/pulseServer.h"
#include "support/scopedEnv.h"
#include "support/scratchDir.h"

namespace {

TEST(SoundPulseFormats, SampleAndContainerBitsChooseTheFormat)
{
   struct Case {
      uint32_t sampleBits, containerBits;
      pa_sample_format_t format;
   };
   const Case cases[] = {
      {8, 8, PA_SAMPLE_U8},      {16, 16, PA_SAMPLE_S16LE}, {24, 24, PA_SAMPLE_S24LE},      {24, 32, PA_SAMPLE_S32LE},
      {32, 32, PA_SAMPLE_S32LE}, {20, 24, PA_SAMPLE_INVALID}, {16, 32, PA_SAMPLE_INVALID},
   };
   for (const Case &c : cases) {
      LogCapture log(LOG_WARNING);
      EXPECT_EQ(c.format, SoundPulse_Format(c.sampleBits, c.containerBits)) << c.sampleBits << "/" << c.containerBits;
      EXPECT_EQ(c.format == PA_SAMPLE_INVALID, log.CountStartingWith("SOUNDLIB: Unsupported sample format") == 1);
   }
}

/* One PulseAudio daemon with a null sink (the default) and a null source for the tests. */
class SoundPulseServerTest : public SoundServerTest<PulseServer, SOUND_API_PULSE> {
protected:
   /* The index of the one recording stream (ours), or empty. */
   std::string SourceOutput()
   {
      std::string out;
      server->Pactl({"list", "short", "source-outputs"}, &out);
      std::istringstream lines(out);
      std::string index;
      lines >> index;
      return index;
   }

   /* How many recording streams the server has. */
   size_t SourceOutputCount()
   {
      std::string out;
      server->Pactl({"list", "short", "source-outputs"}, &out);
      return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
   }
};

TEST_F(SoundPulseServerTest, MonitorDeliversOnlyWhileConnectedToAMonitorSource)
{
   ChildProcess player;
   ASSERT_TRUE(PlaySine(&player));
   SineCapture capture;
   SoundStream *stream = Monitor(&capture);
   ASSERT_TRUE(SoundLib_StartSoundStream(stream));
   ASSERT_TRUE(WaitUntil(15000, [&] { return capture.Rms(9600) > 4000; })) << capture.Rms(9600);

   std::string index;
   ASSERT_TRUE(WaitUntil(5000, [&] { return !(index = SourceOutput()).empty(); }));
   ASSERT_EQ(0, server->Pactl({"move-source-output", index, kSoundNullSource}));
   // Once the move and its source check are through, the chunks cease.
   EXPECT_TRUE(WaitUntil(15000, [&] { return !capture.Flowing(); })) << "chunks go on from an ordinary source";
   ASSERT_EQ(0, server->Pactl({"move-source-output", index, std::string(kSoundNullSink) + ".monitor"}));
   EXPECT_TRUE(capture.Flowing(10000));

   SoundLib_PauseSoundStream(stream);
   ASSERT_TRUE(SoundLib_StartSoundStream(stream));  // uncorks the same server stream
   EXPECT_EQ(index, SourceOutput());
   EXPECT_TRUE(capture.Flowing());
   // The capture goes with this scope: the stream must stop feeding it first.
   SoundLib_StopSoundStream(stream);
   player.Stop();
}

TEST_F(SoundPulseServerTest, StartAfterStopFailsWithoutTouchingTheServerStream)
{
   SineCapture capture;
   SoundStream *stream = Monitor(&capture);
   ASSERT_TRUE(SoundLib_StartSoundStream(stream));
   ASSERT_TRUE(capture.Flowing(10000));
   SoundLib_StopSoundStream(stream);
   EXPECT_TRUE(WaitUntil(5000, [&] { return SourceOutput().empty(); }));
   EXPECT_FALSE(SoundLib_StartSoundStream(stream));
   EXPECT_EQ(SOUND_STREAM_STOPPED, stream->state.load());
}

TEST_F(SoundPulseServerTest, StopRightAfterStartLeavesNoQueryBehind)
{
   // The first start only asks the server for its default sink; ending the stream before the answer
   // arrives must cancel that query, or its callback would run on the freed stream.
   for (int i = 0; i < 200; i++) {
      SineCapture capture;
      SoundStream *stream = Monitor(&capture);
      ASSERT_TRUE(SoundLib_StartSoundStream(stream));
      if (i % 2 == 0) {
         SoundLib_StopSoundStream(stream);
      }
      SoundLib_DestroySoundStream(stream);
   }
   // A loaded server takes its time to drop 200 streams: the wait goes on while their number falls.
   size_t left = SourceOutputCount();
   while (left > 0) {
      size_t before = left;
      if (WaitUntil(30000, [&] { return (left = SourceOutputCount()) < before; })) {
         continue;
      }
      ADD_FAILURE() << left << " recording streams are still on the server, none went in 30 s";
      break;
   }
}

TEST_F(SoundPulseServerTest, AStreamEndedWhileTheServerMakesItLeavesNothingOnTheServer)
{
   // A recording stream connects at its start, so ending it at once finds the server still making it.
   SoundStreamParams params = kSoundMonitorParams;
   params.mode = RECORD;
   for (int i = 0; i < 50; i++) {
      SineCapture capture;
      SoundStream *stream = nullptr;
      ASSERT_TRUE(SoundLib_CreateSyncSoundStreamNoLock(backend, &params, 96000, 1, SineCapture::Callback, &capture,
                                                       &stream));
      ASSERT_TRUE(SoundLib_StartSoundStream(stream));
      SoundLib_DestroySoundStream(stream);
   }
   size_t left = SourceOutputCount();
   EXPECT_TRUE(WaitUntil(30000, [&] { return (left = SourceOutputCount()) == 0; }))
      << left << " recording streams stayed on the server";
}

TEST_F(SoundPulseServerTest, PlayStreamWritesTheRequestedSizeWhateverTheClientFills)
{
   struct Player {
      std::atomic<int> calls{0};
      static void Callback(uint32_t kind, void *data, uint64_t, void *clientData)
      {
         if (kind == SOUND_EVENT_DATA) {
            SoundBuffer *buffer = static_cast<SoundBuffer *>(data);
            buffer->size = buffer->size > 100 ? 100 : buffer->size;
            static_cast<Player *>(clientData)->calls++;
         }
      }
   } player;
   SoundStreamParams params = kSoundMonitorParams;
   params.mode = PLAY;
   SoundStream *stream = nullptr;
   ASSERT_TRUE(SoundLib_CreateSyncSoundStreamNoLock(backend, &params, 1, 1, Player::Callback, &player, &stream));
   ASSERT_TRUE(SoundLib_StartSoundStream(stream));
   // Short fills go out as silence, so the server keeps asking at the stream's pace.
   EXPECT_TRUE(WaitUntil(10000, [&] { return player.calls > 10; }));
   SoundLib_DestroySoundStream(stream);
}

}  // namespace
