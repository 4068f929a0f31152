#include "soundlib/soundPulseBackend.h"

#include <gtest/gtest.h>
#include <math.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "soundlib/soundLib.h"
#include "soundlib/sineCapture.h"
#include "support/childProcess.h"
#include "support/logCapture.h"
#include "support/pulseServer.h"
#include "support/scopedEnv.h"
#include "support/scratchDir.h"

namespace {

const SoundStreamParams kMonitor = {48000, 16, 16, 2, RECORD_MONITOR, SOUND_FORMAT_S16_LE, 0};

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
class SoundPulseServerTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      dir = new ScratchDir();
      server = new PulseServer(dir->Path());
      ready = server->Start() && server->AddNullSink("qvsink") && server->AddNullSource("qvsource") &&
              server->Pactl({"set-default-sink", "qvsink"}) == 0;
      ASSERT_EQ(0, WriteSineWav(dir->Join("sine.wav")));
   }
   static void TearDownTestSuite()
   {
      delete server;
      delete dir;
   }
   void SetUp() override
   {
      ASSERT_TRUE(ready) << "PulseAudio did not come up; see " << dir->Path();
      for (const std::string &entry : server->ClientEnv()) {
         size_t equals = entry.find('=');
         names.push_back(entry.substr(0, equals));
         env.Set(names.back().c_str(), entry.substr(equals + 1).c_str());
      }
      backend = SoundLib_CreateBackendMulti(SOUND_API_PULSE, nullptr);
      ASSERT_NE(nullptr, backend);
      ASSERT_EQ(SOUND_API_PULSE, backend->ops->getApi(backend));
   }
   void TearDown() override
   {
      if (backend != nullptr) {
         SoundLib_DestroyBackend(backend);
      }
   }

   SoundStream *Monitor(SineCapture *capture)
   {
      SoundStream *stream = nullptr;
      EXPECT_TRUE(
         SoundLib_CreateSyncSoundStreamNoLock(backend, &kMonitor, 96000, 1, SineCapture::Callback, capture, &stream));
      return stream;
   }

   bool PlaySine(ChildProcess *player)
   {
      ChildSpawn spawn;
      spawn.env = server->ClientEnv();
      spawn.stderrPath = dir->Join("paplay.log");
      return player->Start({"paplay", "--device=qvsink", dir->Join("sine.wav")}, spawn);
   }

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

   static ScratchDir *dir;
   static PulseServer *server;
   static bool ready;
   std::vector<std::string> names;
   ScopedEnv env;
   SoundBackend *backend = nullptr;
};

ScratchDir *SoundPulseServerTest::dir;
PulseServer *SoundPulseServerTest::server;
bool SoundPulseServerTest::ready;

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
   ASSERT_EQ(0, server->Pactl({"move-source-output", index, "qvsource"}));
   WaitUntil(500, [] { return false; });  // let the move and its source check settle
   EXPECT_FALSE(capture.Flowing());
   ASSERT_EQ(0, server->Pactl({"move-source-output", index, "qvsink.monitor"}));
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
   // A loaded server takes its time to drop 200 streams.
   EXPECT_TRUE(WaitUntil(30000, [&] { return SourceOutput().empty(); }));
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
   SoundStreamParams params = kMonitor;
   params.mode = PLAY;
   SoundStream *stream = nullptr;
   ASSERT_TRUE(SoundLib_CreateSyncSoundStreamNoLock(backend, &params, 1, 1, Player::Callback, &player, &stream));
   ASSERT_TRUE(SoundLib_StartSoundStream(stream));
   // Short fills go out as silence, so the server keeps asking at the stream's pace.
   EXPECT_TRUE(WaitUntil(10000, [&] { return player.calls > 10; }));
   SoundLib_DestroySoundStream(stream);
}

}  // namespace
