/*
 * The set-up that the sound library's real-server tests share: one sound
 * server per test program (a PipewireServer or a PulseServer) in a scratch
 * folder with a 60 s, 1 kHz sine beside it, the server's client environment
 * set around each test, and a backend of the API under test.
 *
 * Each server gets a null sink named kSoundNullSink as its default sink (the
 * PulseAudio one also a null source, kSoundNullSource), and the sine is
 * played into it with the server's own player.
 */
#ifndef QV_TESTS_SOUNDLIB_SOUNDSERVERTEST_H
#define QV_TESTS_SOUNDLIB_SOUNDSERVERTEST_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "soundlib/sineCapture.h"
#include "soundlib/soundLib.h"
#include "support/childProcess.h"
#include "support/pipewireServer.h"
#include "support/pulseServer.h"
#include "support/scopedEnv.h"
#include "support/scratchDir.h"

/* What the screen tap records: 48 kHz, 16-bit stereo, of what the default sink plays. */
const SoundStreamParams kSoundMonitorParams = {48000, 16, 16, 2, RECORD_MONITOR, SOUND_FORMAT_S16_LE, 0};

const char kSoundNullSink[] = "qvsink";
const char kSoundNullSource[] = "qvsource";

inline bool SoundServer_Prepare(PipewireServer &server)
{
   return server.AddNullSink(kSoundNullSink);
}

inline bool SoundServer_Prepare(PulseServer &server)
{
   return server.AddNullSink(kSoundNullSink) && server.AddNullSource(kSoundNullSource) &&
          server.Pactl({"set-default-sink", kSoundNullSink}) == 0;
}

inline std::vector<std::string> SoundServer_PlayCommand(const PipewireServer &, const std::string &wav)
{
   return {"pw-play", wav};
}

inline std::vector<std::string> SoundServer_PlayCommand(const PulseServer &, const std::string &wav)
{
   return {"paplay", std::string("--device=") + kSoundNullSink, wav};
}

template <class Server, uint32_t Api>
class SoundServerTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      dir = new ScratchDir();
      server = new Server(dir->Path());
      ready = server->Start() && SoundServer_Prepare(*server) && WriteSineWav(SinePath()) == 0;
   }
   static void TearDownTestSuite()
   {
      delete server;
      server = nullptr;
      delete dir;
      dir = nullptr;
   }
   void SetUp() override
   {
      ASSERT_TRUE(ready) << "the sound server did not come up; see " << dir->Path();
      env.SetEntries(server->ClientEnv());
      env.Set("PIPEWIRE_REMOTE", nullptr);
      backend = SoundLib_CreateBackendMulti(Api, nullptr);
      ASSERT_NE(nullptr, backend);
      ASSERT_EQ(Api, backend->ops->getApi(backend));
   }
   void TearDown() override
   {
      if (backend != nullptr) {
         SoundLib_DestroyBackend(backend);
      }
   }

   static std::string SinePath() { return dir->Join("sine.wav"); }

   /* A monitor stream of the backend feeding capture; not started. */
   SoundStream *Monitor(SineCapture *capture)
   {
      SoundStream *stream = nullptr;
      EXPECT_TRUE(SoundLib_CreateSyncSoundStreamNoLock(backend, &kSoundMonitorParams, 96000, 1, SineCapture::Callback,
                                                       capture, &stream));
      return stream;
   }

   /* Plays the sine into the server's default sink until the player is stopped. */
   bool PlaySine(ChildProcess *player)
   {
      ChildSpawn spawn;
      spawn.env = server->ClientEnv();
      spawn.stderrPath = dir->Join("player.log");
      return player->Start(SoundServer_PlayCommand(*server, SinePath()), spawn);
   }

   static ScratchDir *dir;
   static Server *server;
   static bool ready;
   ScopedEnv env;
   SoundBackend *backend = nullptr;
};

template <class Server, uint32_t Api>
ScratchDir *SoundServerTest<Server, Api>::dir = nullptr;
template <class Server, uint32_t Api>
Server *SoundServerTest<Server, Api>::server = nullptr;
template <class Server, uint32_t Api>
bool SoundServerTest<Server, Api>::ready = false;

#endif
