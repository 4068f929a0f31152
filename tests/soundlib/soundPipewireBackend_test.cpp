/*
 * Checks a PipeWire backend from its pure translation steps up to live streams. The first tests
 * turn stream parameters into a sample format and into stream properties, with no daemon involved.
 * The fixture's tests then run monitor streams against a daemon of their own, watching the
 * captured sound, the error events and the server's node list. The last ones cover a start with no
 * daemon to reach and many threads creating backends at once. Server-side effects arrive late, so
 * they are polled with a time limit.
 */
#include "soundlib/soundPipewireBackend.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <math.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "soundlib/soundLib.h"
#include "soundlib/sineCapture.h"
#include "soundlib/soundServerTest.h"
#include "support/childProcess.h"
#include "support/logCapture.h"
#include "support/pipewireServer.h"
#include "support/scopedEnv.h"
#include "support/scratchDir.h"

namespace {

TEST(SoundPipewireFormats, FormatCodeMustComeWithItsSizes)
{
   struct Case {
      uint32_t code, sampleBits, containerBits, channels;
      bool accepted;
      spa_audio_format format;
   };
   // The code alone does not decide: code 5 accepts 24 bits in either 24 or 32, while code 4
   // accepts 20 bits only in 24. Code 7 is refused even with sizes that suit code 3. In refused
   // rows the format is a filler that is not compared.
   const Case cases[] = {
      {1, 8, 8, 2, true, SPA_AUDIO_FORMAT_U8},
      {2, 8, 8, 2, true, SPA_AUDIO_FORMAT_S8},
      {3, 16, 16, 2, true, SPA_AUDIO_FORMAT_S16_LE},
      {4, 20, 24, 2, true, SPA_AUDIO_FORMAT_S20_LE},
      {5, 24, 24, 2, true, SPA_AUDIO_FORMAT_S24_LE},
      {5, 24, 32, 2, true, SPA_AUDIO_FORMAT_S32_LE},
      {6, 32, 32, 2, true, SPA_AUDIO_FORMAT_S32_LE},
      {4, 20, 32, 2, false, SPA_AUDIO_FORMAT_UNKNOWN},
      {3, 16, 24, 2, false, SPA_AUDIO_FORMAT_UNKNOWN},
      {7, 16, 16, 2, false, SPA_AUDIO_FORMAT_UNKNOWN},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.code << " " << c.sampleBits << "/" << c.containerBits);
      SoundStreamParams params = {44100, c.sampleBits, c.containerBits, c.channels, PLAY, c.code, 0};
      spa_audio_info_raw info;
      // A fresh capture for each case, so a warning logged for an earlier row cannot satisfy a
      // later one.
      LogCapture log(LOG_WARNING);
      EXPECT_EQ(c.accepted, SoundPipewireFillAudioInfo(&params, &info));
      if (c.accepted) {
         EXPECT_EQ(c.format, info.format);
         EXPECT_EQ(44100u, info.rate);
      } else {
         char warning[200];
         snprintf(warning, sizeof warning,
                  "SOUNDLIB: SoundPipewireFillAudioInfo: Unsupported sample format: sample size = %u-bit, "
                  "container size = %u-bit, format = %u.\n",
                  c.sampleBits, c.containerBits, c.code);
         EXPECT_TRUE(log.Contains(warning));
      }
   }
   SoundStreamParams mono = {48000, 16, 16, 1, RECORD, 3, 0};
   SoundStreamParams six = {48000, 16, 16, 6, RECORD, 3, 0};
   // Left uninitialised and used for both calls, so the zero positions checked below must have
   // been written by the function itself.
   spa_audio_info_raw info;
   ASSERT_TRUE(SoundPipewireFillAudioInfo(&mono, &info));
   EXPECT_EQ(SPA_AUDIO_CHANNEL_MONO, info.position[0]);
   EXPECT_EQ(0u, info.position[1]);
   // Beyond stereo only the first two channels get a position; the other four of the six stay 0.
   ASSERT_TRUE(SoundPipewireFillAudioInfo(&six, &info));
   EXPECT_EQ((std::vector<uint32_t>{SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, 0, 0, 0, 0}),
             std::vector<uint32_t>(info.position, info.position + 6));
}

TEST(SoundPipewireProperties, EachModeGetsItsTargetAndCategory)
{
   const SoundPipewireApi *api = SoundLoadPipewire();
   ASSERT_NE(nullptr, api);
   // The getter is looked up in the same loaded library that creates the properties, so both agree
   // on the structure. The pointer is good only until the library is unloaded at the end.
   auto get = reinterpret_cast<const char *(*)(const pw_properties *, const char *)>(
      dlsym(api->handle, "pw_properties_get"));
   ASSERT_NE(nullptr, get);
   struct Case {
      uint32_t mode;
      const char *name;
      const char *category;
      const char *target;
      const char *captureSink;
   };
   // A device name is honoured for PLAY and RECORD only. The other two modes always take the
   // default device and set no category; RECORD_MONITOR targets the sink and asks to capture what
   // it plays.
   const Case cases[] = {
      {PLAY, nullptr, "Playback", "@DEFAULT_AUDIO_SINK@", nullptr},
      {PLAY, "speakers", "Playback", "speakers", nullptr},
      {RECORD, nullptr, "Capture", "@DEFAULT_AUDIO_SOURCE@", nullptr},
      {RECORD, "mic", "Capture", "mic", nullptr},
      {PLAY_TO_SOURCE, "ignored", nullptr, "@DEFAULT_AUDIO_SOURCE@", nullptr},
      {RECORD_MONITOR, "ignored", nullptr, "@DEFAULT_AUDIO_SINK@", "true"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "mode " << c.mode << " name " << (c.name ? c.name : "(none)"));
      pw_properties *props = api->pw_properties_new(nullptr, nullptr);
      SoundStreamParams params = kSoundMonitorParams;
      params.mode = c.mode;
      ASSERT_TRUE(SoundPipewireApplyProperties(api, props, &params, c.name));
      // A null in the table means that the property must be absent, so null matches only null.
      auto same = [](const char *a, const char *b) { return a == nullptr ? b == nullptr : b != nullptr && !strcmp(a, b); };
      EXPECT_STREQ("Audio", get(props, "media.type"));
      EXPECT_STREQ("Production", get(props, "media.role"));
      EXPECT_TRUE(same(c.category, get(props, "media.category")));
      EXPECT_TRUE(same(c.target, get(props, "target.object")));
      EXPECT_TRUE(same(c.captureSink, get(props, "stream.capture.sink")));
      EXPECT_EQ(nullptr, get(props, "application.name"));  // no displayName set
      api->pw_properties_free(props);
   }
   // Gives back the library loaded at the top, after the last properties object has been freed
   // through it.
   SoundUnloadPipewire(api);
}

// Linux lists one entry per thread of the process here. The number serves only for comparison with
// an earlier count.
int ThreadCount()
{
   return (int)DirectoryEntries("/proc/self/task").size();
}

/* One PipeWire daemon with a null sink for the tests that need a real server. */
class SoundPipewireServerTest : public SoundServerTest<PipewireServer, SOUND_API_PIPEWIRE> {
protected:
   /* The serial numbers (never reused, unlike ids) of the capture stream nodes: ours are the only ones. */
   std::set<std::string> StreamNodes()
   {
      std::string out;
      server->Run({"pw-cli", "ls", "Node"}, &out);
      std::set<std::string> serials;
      const std::string serialKey = "object.serial = \"";
      const std::string marker = "type PipeWire:Interface:Node";
      // Cuts the listing into one block per node, each running from its marker to the next. The
      // last block finds no further marker and takes the rest of the text, and the loop ends.
      for (size_t at = out.find(marker); at != std::string::npos;) {
         size_t next = out.find(marker, at + marker.size());
         std::string properties = out.substr(at, next == std::string::npos ? std::string::npos : next - at);
         size_t serial = properties.find(serialKey);
         if (properties.find("media.class = \"Stream/Input/Audio\"") != std::string::npos &&
             serial != std::string::npos) {
            // Starts just past the opening quote and stops at the closing one, so a line
            // object.serial = "57" yields 57.
            size_t from = serial + serialKey.size();
            serials.insert(properties.substr(from, properties.find('"', from) - from));
         }
         at = next;
      }
      return serials;
   }
};

TEST_F(SoundPipewireServerTest, MonitorRecordsTheSinePlayedIntoTheDefaultSink)
{
   SineCapture capture;
   SoundStream *stream = Monitor(&capture);
   // The capture goes with this scope, however the test ends: the stream must stop feeding it first.
   std::unique_ptr<SoundStream, void (*)(SoundStream *)> feeding(stream, SoundLib_DestroySoundStream);
   ASSERT_TRUE(SoundLib_StartSoundStream(stream));
   // Nothing plays: what arrives is silence.
   ASSERT_TRUE(WaitUntil(10000, [&] { return capture.Count() >= 2 * 9600; }));
   double hertz, rms;
   // 9600 samples are 200 ms, so the rate is 48000 a second. The wait above gathered twice that
   // first.
   capture.Measure(9600, &hertz, &rms);
   EXPECT_LT(rms, 1.0);

   ChildProcess player;
   ASSERT_TRUE(PlaySine(&player));
   // Drops the silence recorded so far, so that what is measured next was captured after the
   // player was launched.
   capture.Clear();
   // The player may start late: wait until the sine fills the whole 200 ms measured, each 10 ms of it at
   // 80 % of its level at least, so that no stretch of silence before it counts in.
   const double level = 16384 / sqrt(2.0);
   ASSERT_TRUE(WaitUntil(30000, [&] { return capture.Fills(9600, 20, 0.8 * level); }))
      << "rms of the last 200 ms " << capture.Rms(9600);
   // The wait has just shown that these 200 ms hold sine throughout, so the frequency and the
   // level are not thinned by silence.
   capture.Measure(9600, &hertz, &rms);
   EXPECT_NEAR(1000.0, hertz, 30.0);
   EXPECT_NEAR(level, rms, 2000.0);
   player.Stop();
   EXPECT_EQ(0, capture.errors.load());
}

TEST_F(SoundPipewireServerTest, PauseKeepsTheNodeAndStopMakesANewOne)
{
   SineCapture capture;
   SoundStream *stream = Monitor(&capture);
   ASSERT_TRUE(SoundLib_StartSoundStream(stream));
   std::set<std::string> first;
   // The assignment inside the condition keeps the node set of the last poll, which is the one
   // compared later.
   ASSERT_TRUE(WaitUntil(10000, [&] { return (first = StreamNodes()).size() == 1; }));
   SoundLib_PauseSoundStream(stream);
   ASSERT_TRUE(SoundLib_StartSoundStream(stream));
   // Equal serials prove that resuming reused the node, since a new one would have a new number.
   EXPECT_EQ(first, StreamNodes());
   // Read after the restart, so only a chunk that arrives from here on can satisfy the wait.
   int before = capture.chunks;
   EXPECT_TRUE(WaitUntil(10000, [&] { return capture.chunks > before; }));  // data flows again

   SoundLib_StopSoundStream(stream);
   // The server drops the node some time after the stop returns. Waiting for an empty list also
   // keeps the old node from being taken for the new one below.
   EXPECT_TRUE(WaitUntil(10000, [&] { return StreamNodes().empty(); }));
   ASSERT_TRUE(SoundLib_StartSoundStream(stream));
   std::set<std::string> second;
   ASSERT_TRUE(WaitUntil(10000, [&] { return (second = StreamNodes()).size() == 1; }));
   EXPECT_NE(first, second);

   SoundLib_PauseSoundStream(stream);
   SoundLib_DestroySoundStream(stream);  // a paused stream leaves nothing behind
   EXPECT_TRUE(WaitUntil(10000, [&] { return StreamNodes().empty(); }));
}

/* A daemon that goes away leaves the stream unconnected, not in PipeWire's error state: still one error event. */
TEST_F(SoundPipewireServerTest, LosingTheDaemonReportsOneError)
{
   SineCapture capture;
   SoundStream *stream = Monitor(&capture);
   ASSERT_TRUE(SoundLib_StartSoundStream(stream));
   // Sound has to be arriving before the daemon goes, so that the test sees a live connection
   // break and not a start that failed.
   ASSERT_TRUE(capture.Flowing(10000));
   LogCapture log(LOG_WARNING);
   ASSERT_TRUE(server->Restart());
   EXPECT_TRUE(WaitUntil(10000, [&] { return capture.errors.load() > 0; })) << log.Text();
   // The new daemon is up, yet the stream does not reconnect by itself. This half second also
   // leaves room for a second error event to show before the count is checked.
   EXPECT_FALSE(capture.Flowing(500));
   EXPECT_EQ(1, capture.errors.load());
   EXPECT_EQ(1, log.CountStartingWith("SOUNDLIB: PipeWire stream transitioned to error: "));
   SoundLib_DestroySoundStream(stream);
   EXPECT_EQ(1, capture.errors.load()) << "our own disconnect is no error";
   // The restarted daemon needs its null sink again for the tests that share it.
   ASSERT_TRUE(server->AddNullSink(kSoundNullSink));
}

TEST(SoundPipewireNoDaemon, FailedStartReportsOneErrorAndLeavesNoThread)
{
   ScratchDir empty;
   ScopedEnv env;
   // Both directories in which PipeWire looks for its socket are empty, and no other remote is
   // named, so a daemon on the machine cannot be found.
   env.Set("PIPEWIRE_RUNTIME_DIR", empty.Path().c_str());
   env.Set("XDG_RUNTIME_DIR", empty.Path().c_str());
   env.Set("PIPEWIRE_REMOTE", nullptr);
   SoundBackend *backend = SoundLib_CreateBackendMulti(SOUND_API_PIPEWIRE, nullptr);
   // Creating the backend and the stream succeeds without a daemon; only the start tries to
   // connect.
   ASSERT_NE(nullptr, backend);
   SineCapture capture;
   SoundStream *stream = nullptr;
   ASSERT_TRUE(SoundLib_CreateSyncSoundStreamNoLock(backend, &kSoundMonitorParams, 96000, 1, SineCapture::Callback, &capture, &stream));
   std::thread([] {}).join();  // a sanitizer starts its own helper thread at the first thread: not ours
   // Counted after the stream was created, so only threads that the start leaves behind can raise
   // the number.
   int threads = ThreadCount();
   LogCapture log(LOG_WARNING);
   EXPECT_FALSE(SoundLib_StartSoundStream(stream));
   EXPECT_EQ(SOUND_STREAM_STOPPED, stream->state.load());
   // Checked without a wait: the error event has to be delivered before the failed start returns.
   EXPECT_EQ(1, capture.errors.load());
   EXPECT_TRUE(log.Contains("SOUNDLIB: SoundPipewireConnectStream: Failed to connect PipeWire core\n"));
   EXPECT_TRUE(log.Contains("SOUNDLIB: SoundPipewireStartStream: Failed to connect PipeWire stream\n"));
   // Polled because a finished thread's entry can linger for a moment.
   EXPECT_TRUE(WaitUntil(5000, [&] { return ThreadCount() == threads; })) << ThreadCount() << " vs " << threads;
   EXPECT_FALSE(SoundLib_StartSoundStream(stream));  // may be tried again: fails the same way
   EXPECT_EQ(2, capture.errors.load());
   SoundLib_DestroyBackend(backend);
}

// Each thread holds at most one backend at a time, so the number alive keeps moving between 0 and
// 8 and loading overlaps with unloading.
TEST(SoundPipewireLoader, ManyThreadsCreateAndDestroyBackendsAtOnce)
{
   std::atomic<int> made{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([&] {
         for (int i = 0; i < 500; i++) {
            SoundBackend *backend = SoundLib_CreateBackendMulti(SOUND_API_PIPEWIRE, nullptr);
            if (backend != nullptr) {
               made++;
               SoundLib_DestroyBackend(backend);
            }
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   // 8 threads of 500 rounds make 4000; a single failed creation leaves the total short.
   EXPECT_EQ(4000, made.load());
}

}  // namespace
