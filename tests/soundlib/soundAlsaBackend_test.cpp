/*
 * Exercises the ALSA backend without a sound card, from its name, format and buffer-time helpers
 * up to whole streams. Device tests point ALSA at a generated configuration, create a backend on
 * one of its PCMs and start a stream, whose data callback runs on the poll loop thread while the
 * test thread waits for a condition. What the two threads share is atomic or guarded by the
 * client's mutex. Destroying the backend ends its streams, so it comes before device files are
 * compared. A device that takes no data is imitated by a copied function table with two entries
 * replaced.
 */
#include "soundlib/soundAlsaBackend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "lock/mxuser.h"
#include "soundlib/soundLib.h"
#include "soundlib/stoppingClient.h"
#include "support/childProcess.h"
#include "support/logCapture.h"
#include "support/pollLoopThread.h"
#include "support/pulseServer.h"
#include "support/runInChild.h"
#include "support/scopedEnv.h"
#include "support/scratchDir.h"

namespace {

// One frame is 2 channels of 2 bytes, so a second is 48000 * 4 = 192000 bytes and the default 100
// ms buffer is 19200 bytes.
const SoundStreamParams kPlay = {48000, 16, 16, 2, PLAY, SOUND_FORMAT_S16_LE, 0};

TEST(SoundAlsaNames, DefaultDevicesGoThroughThePlugLayer)
{
   EXPECT_STREQ("plug:default", SoundAlsa_DeviceName("default"));
   // Only the start of the name counts and the rest is dropped, so the X is lost here. A name with
   // "default" further in, such as "mydefault", passes through unchanged.
   EXPECT_STREQ("plug:default", SoundAlsa_DeviceName("defaultX"));
   EXPECT_STREQ("hw:0", SoundAlsa_DeviceName("hw:0"));
   EXPECT_STREQ("mydefault", SoundAlsa_DeviceName("mydefault"));
}

TEST(SoundAlsaNames, SampleAndContainerBitsChooseTheFormat)
{
   struct Case {
      uint32_t sampleBits, containerBits;
      snd_pcm_format_t format;
   };
   // 24 bits in a 32-bit container are asked for as S32_LE, not as a 24-bit format. A pair such as
   // 16 in 32 must give UNKNOWN, which makes stream creation fail in a test further down.
   const Case cases[] = {
      {8, 8, SND_PCM_FORMAT_U8},        {16, 16, SND_PCM_FORMAT_S16_LE},  {20, 24, SND_PCM_FORMAT_S20_3LE},
      {24, 24, SND_PCM_FORMAT_S24_3LE}, {24, 32, SND_PCM_FORMAT_S32_LE},  {32, 32, SND_PCM_FORMAT_S32_LE},
      {16, 32, SND_PCM_FORMAT_UNKNOWN}, {12, 16, SND_PCM_FORMAT_UNKNOWN},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.format, SoundAlsa_Format(c.sampleBits, c.containerBits)) << c.sampleBits << "/" << c.containerBits;
   }
}

TEST(SoundAlsaConfig, BufferTimeIsClampedWithAWarning)
{
   struct Case {
      const char *value;
      uint32_t used;
      bool warns;
   };
   // Values are held to 40..1000 ms: 20 and -1 become 40 and 5000 becomes 1000, each with a
   // warning. An unset preference gives 100 without one.
   const Case cases[] = {{nullptr, 100, false}, {"20", 40, true}, {"5000", 1000, true}, {"250", 250, false},
                         {"-1", 40, true}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.value ? c.value : "(unset)");
      ScratchDir root;
      for (const char *dir : {"etc", "lib", "home"}) {
         ASSERT_EQ(0, mkdir(root.Join(dir).c_str(), 0755));
      }
      if (c.value != nullptr) {
         root.WriteFile("etc/config", std::string("sound.bufferTime = \"") + c.value + "\"\n");
      }
      // Each in a child: the preference layers are set up once per process.
      ChildResult result = RunInChild([&] {
         Preference_SetRootsForTest(root.Join("etc").c_str(), root.Join("lib").c_str(), root.Join("home").c_str());
         Preference_Setup();
         LogCapture log(LOG_WARNING);
         SoundBackend *backend = SoundLib_CreateBackendMulti(SOUND_API_ALSA, nullptr);
         // The child reports through its exit status: 2 for no backend or a wrong buffer time, 3
         // for a warning that is missing or unexpected. _exit leaves at once, without the exit
         // handlers inherited from the test process.
         if (backend == nullptr || SoundAlsa_BufferTimeMs(backend) != c.used) {
            _exit(2);
         }
         char warning[160];
         snprintf(warning, sizeof warning,
                  "SOUNDLIB: SoundLib_CreateAlsaBackend: Ignoring invalid value of sound.bufferTime, using clamped "
                  "value of %u msecs.\n",
                  c.used);
         _exit(log.Contains(warning) == c.warns ? 0 : 3);
      });
      EXPECT_TRUE(result.exited);
      EXPECT_EQ(0, result.exitStatus) << result.err;
   }
}

/* The byte pattern of a counter in 32-bit words: every frame of 16-bit stereo carries its own number. */
std::vector<uint8_t> Counter(size_t bytes)
{
   std::vector<uint8_t> out(bytes);
   for (size_t i = 0; i < bytes; i += 4) {
      // The multiplier is odd, so modulo 2^32 different frame indexes give different words: frame
      // 0 is 0, frame 1 is 0x9E3779B1. A lost or repeated frame therefore shows as a mismatch.
      uint32_t word = (uint32_t)(i / 4) * 2654435761u;  // distinct per frame, no short period
      memcpy(out.data() + i, &word, std::min<size_t>(4, bytes - i));
   }
   return out;
}

// Serves both directions: a non-empty source makes it a player, an empty one a recorder. The
// callback runs on the poll thread, so the test must hold mutex to read played or recorded while a
// stream runs.
struct Client {
   std::mutex mutex;
   std::vector<uint8_t> source;
   size_t played = 0;
   size_t piece = 3000;  // bytes at most per data call: pieces that do not divide the ring
   std::vector<uint8_t> recorded;
   std::atomic<int> errors{0};
   std::atomic<int> calls{0};

   static void Callback(uint32_t kind, void *data, uint64_t, void *clientData)
   {
      Client *client = static_cast<Client *>(clientData);
      if (kind == SOUND_EVENT_ERROR) {
         client->errors++;
         return;
      }
      client->calls++;
      SoundBuffer *buffer = static_cast<SoundBuffer *>(data);
      std::lock_guard<std::mutex> guard(client->mutex);
      uint8_t *bytes = static_cast<uint8_t *>(buffer->buffer);
      if (!client->source.empty()) {
         // The smallest of the room offered, the piece and the bytes left wins. Full pieces of
         // 3000 use up 120000 bytes in 40 calls; after that n is 0, and the size written back says
         // that nothing was supplied.
         size_t n = std::min<size_t>({buffer->size, client->piece, client->source.size() - client->played});
         memcpy(bytes, client->source.data() + client->played, n);
         client->played += n;
         buffer->size = n;
      } else {
         size_t take = std::min<size_t>(buffer->size, client->piece);
         client->recorded.insert(client->recorded.end(), bytes, bytes + take);
         buffer->size = take;
      }
   }
};

/*
 * PCMs that need no card: "file" over "null", so played bytes land in a file
 * and recorded ones come from one, and PulseAudio's plug-in, a device that
 * plays in real time and reports an underrun when it ran dry.
 */
class SoundAlsaDeviceTest : public ::testing::Test {
protected:
   // Runs before any test of the suite opens a device. ALSA_CONFIG_PATH makes alsa-lib read the
   // generated file in place of its default configuration; the other variable is removed because
   // its mere presence keeps the ALSA library from being loaded.
   static void SetUpTestSuite()
   {
      dir = new ScratchDir();
      std::string config = "pcm.qvplay { type file slave.pcm { type null } file \"" + dir->Join("out.raw") +
                           "\" format \"raw\" }\n"
                           "pcm.qvrecord { type file slave.pcm { type null } file \"/dev/null\" infile \"" +
                           dir->Join("in.raw") + "\" format \"raw\" }\n"
                           "pcm.qvpulse { type pulse handle_underrun true }\n";
      dir->WriteFile("asound.conf", config);
      setenv("ALSA_CONFIG_PATH", dir->Join("asound.conf").c_str(), 1);
      unsetenv("RT_OVIKLOADER_DISABLE_ALSA");
   }
   static void TearDownTestSuite()
   {
      unsetenv("ALSA_CONFIG_PATH");
      delete dir;
   }

   // Returns null when creation fails, since a gtest ASSERT cannot be used in a function that
   // returns a value; callers check the pointer. The two 1s are buffer size and count, which only
   // have to be nonzero: the ring is sized by the buffer time.
   SoundStream *Stream(SoundBackend *backend, const SoundStreamParams &params, Client *client)
   {
      SoundStream *stream = nullptr;
      EXPECT_TRUE(SoundLib_CreateSyncSoundStream(backend, &params, 1, 1, Client::Callback, client, lock, &stream));
      return stream;
   }

   // This body runs before the members, and so the poll loop, are destroyed. Streams were given
   // the lock, so a test has to destroy its backend, and with it its streams, before it returns.
   ~SoundAlsaDeviceTest() override { MXUser_DestroyRecLock(lock); }

   static ScratchDir *dir;
   PollLoopThread loop;
   MXUserRecLock *lock = MXUser_CreateRecLock("soundAlsaTestLock", 0);
};

ScratchDir *SoundAlsaDeviceTest::dir;

TEST_F(SoundAlsaDeviceTest, PlayedCounterReachesTheDeviceInOrderAcrossRingWraps)
{
   SoundBackend *backend = SoundLib_CreateBackendMulti(SOUND_API_ALSA, "qvplay");
   ASSERT_NE(nullptr, backend);
   Client client;
   client.source = Counter(120000);  // the 100 ms ring holds 19200 bytes: six wraps
   SoundStream *stream = Stream(backend, kPlay, &client);
   ASSERT_NE(nullptr, stream);
   ASSERT_TRUE(SoundLib_StartSoundStream(stream));
   // Waits until the last byte was handed over, which does not mean that it has left the ring for
   // the file.
   ASSERT_TRUE(WaitUntil(20000, [&] {
      std::lock_guard<std::mutex> guard(client.mutex);
      return client.played == client.source.size();
   }));
   // Ends the stream, so out.raw no longer grows when it is read. Bytes still in the ring are
   // dropped, hence the lower bound of 120000 - 19200 = 100800.
   SoundLib_DestroyBackend(backend);
   std::string text = dir->ReadFile("out.raw");
   std::vector<uint8_t> out(text.begin(), text.end());
   EXPECT_GE(out.size(), client.source.size() - 19200);  // all but what was left in the ring
   // An ASSERT, because std::mismatch reads source for as many bytes as out has and would run past
   // its end if the file were longer.
   ASSERT_LE(out.size(), client.source.size());
   auto mismatch = std::mismatch(out.begin(), out.end(), client.source.begin());
   EXPECT_EQ(out.end(), mismatch.first) << "first difference at byte " << (mismatch.first - out.begin()) << " of "
                                        << out.size();
   EXPECT_EQ(0, client.errors.load());
}

TEST_F(SoundAlsaDeviceTest, RecordedInfileArrivesExactlyWithAPartTakingClient)
{
   std::vector<uint8_t> pattern = Counter(60000);
   dir->WriteFile("in.raw", std::string(pattern.begin(), pattern.end()));
   SoundBackend *backend = SoundLib_CreateBackendMulti(SOUND_API_ALSA, "qvrecord");
   ASSERT_NE(nullptr, backend);
   Client client;
   client.piece = 1000;  // takes part of each piece: the rest stays in the ring for the next call
   SoundStreamParams params = kPlay;
   params.mode = RECORD;
   SoundStream *stream = Stream(backend, params, &client);
   ASSERT_NE(nullptr, stream);
   ASSERT_TRUE(SoundLib_StartSoundStream(stream));
   ASSERT_TRUE(WaitUntil(20000, [&] {
      std::lock_guard<std::mutex> guard(client.mutex);
      return client.recorded.size() >= pattern.size();
   }));
   SoundLib_DestroyBackend(backend);
   std::lock_guard<std::mutex> guard(client.mutex);
   // Compares the first 60000 bytes only. The wait above ensures that so many were recorded;
   // whatever the device gave after the end of in.raw is ignored.
   EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), client.recorded.begin()));
}

// A descriptor opened for the listing itself would count in each call alike, so only the
// difference between two counts means something.
int OpenDescriptors()
{
   return (int)DirectoryEntries("/proc/self/fd").size();
}

TEST_F(SoundAlsaDeviceTest, MonitorIsRefusedBeforeAnyDeviceOpens)
{
   SoundBackend *backend = SoundLib_CreateBackendMulti(SOUND_API_ALSA, "qvplay");
   ASSERT_NE(nullptr, backend);
   SoundStreamParams params = kPlay;
   params.mode = RECORD_MONITOR;
   int before = OpenDescriptors();
   LogCapture log;
   SoundStream *stream = nullptr;
   EXPECT_FALSE(SoundLib_CreateSyncSoundStream(backend, &params, 1, 1, Client::Callback, nullptr, nullptr, &stream));
   EXPECT_TRUE(log.Contains("SOUNDLIB: SoundAlsaCreateSoundStream: ALSA doesn't support RECORD_MONITOR mode\n"));
   EXPECT_EQ(before, OpenDescriptors());
   params.mode = PLAY;
   // 32 bits are whole bytes and not fewer than 16, so the core's parameter check accepts the pair
   // and the refusal comes from the ALSA code.
   params.containerBits = 32;  // 16 in 32 has no ALSA format
   EXPECT_FALSE(SoundLib_CreateSyncSoundStream(backend, &params, 1, 1, Client::Callback, nullptr, nullptr, &stream));
   EXPECT_TRUE(log.Contains("SOUNDLIB: Unsupported sample format: sample size = 16-bit, container size = 32-bit.\n"));
   EXPECT_EQ(before, OpenDescriptors());
   SoundLib_DestroyBackend(backend);
}

/* The real table, except a device that never takes a frame and a short period, so 400 polls pass quickly. */
std::atomic<int> gWrites{0};
// -EAGAIN says that there is no room at the moment, which is no failure in itself, so the stream
// keeps polling. The counter gives the number of attempts.
snd_pcm_sframes_t RefusingWrite(snd_pcm_t *, const void *, snd_pcm_uframes_t)
{
   gWrites++;
   return -EAGAIN;
}
// Reports a 1 ms period whatever was asked. 400 polls then take about 0.4 s, where the 25 ms
// period of the 100 ms buffer would need 10 s.
int ShortPeriod(snd_pcm_t *, snd_pcm_hw_params_t *, unsigned int *micros, int *)
{
   *micros = 1000;
   return 0;
}

TEST_F(SoundAlsaDeviceTest, DeviceRefusingEveryWriteFailsTheStreamOnceAfter400Polls)
{
   SoundAlsaApi *real = SoundLoadAlsa();
   ASSERT_NE(nullptr, real);
   SoundAlsaApi wrapped = *real;
   wrapped.snd_pcm_writei = RefusingWrite;
   wrapped.snd_pcm_hw_params_set_period_time_near = ShortPeriod;
   SoundBackend *backend = SoundLib_CreateAlsaBackendWithTable("qvplay", &wrapped);
   ASSERT_NE(nullptr, backend);
   Client client;
   // More than the 19200 bytes of the ring, so each poll has something to write and counts as one
   // attempt.
   client.source = Counter(100000);
   SoundStream *stream = Stream(backend, kPlay, &client);
   ASSERT_NE(nullptr, stream);
   gWrites = 0;
   LogCapture log;
   ASSERT_TRUE(SoundLib_StartSoundStream(stream));
   ASSERT_TRUE(WaitUntil(20000, [&] { return client.errors > 0; }));
   // Compared again after 100 ms: with a poll each millisecond, a stream still running would add
   // about 100 writes.
   int writes = gWrites;
   std::this_thread::sleep_for(std::chrono::milliseconds(100));
   EXPECT_EQ(writes, gWrites.load());  // no further poll
   EXPECT_EQ(400, writes);
   EXPECT_EQ(1, client.errors.load());
   EXPECT_TRUE(log.Contains("SOUNDLIB: SoundAlsaPlayPollCB: ALSA sound stream not accepting sound bytes.\n"));
   // The backend goes before the library: apart from the two replaced entries, its table points at
   // the library's functions.
   SoundLib_DestroyBackend(backend);
   SoundUnloadAlsa(real);
}

TEST_F(SoundAlsaDeviceTest, StopFromInsideTheCallbackEndsThePolls)
{
   dir->WriteFile("in.raw", std::string(480000, '\x5a'));
   for (uint32_t mode : {PLAY, RECORD}) {
      SCOPED_TRACE(mode == PLAY ? "PLAY" : "RECORD");
      SoundBackend *backend = SoundLib_CreateBackendMulti(SOUND_API_ALSA, mode == PLAY ? "qvplay" : "qvrecord");
      ASSERT_NE(nullptr, backend);
      StoppingClient client;
      SoundStreamParams params = kPlay;
      params.mode = mode;
      SoundStream *stream = nullptr;
      ASSERT_TRUE(
         SoundLib_CreateSyncSoundStream(backend, &params, 1, 1, StoppingClient::Callback, &client, lock, &stream));
      // Set before the start, because the callback needs the stream to stop it and may run as soon
      // as polling begins.
      client.stream = stream;
      ASSERT_TRUE(SoundLib_StartSoundStream(stream));
      // A poll every 25 ms, the period of the 100 ms buffer.
      EXPECT_TRUE(client.NoCallAfterTheStop(500000)) << client.calls.load() << " data calls";
      SoundLib_DestroyBackend(backend);
   }
}

/* Plays bytes without end; once, after stallAfter bytes, holds the poll thread in its callback for stallMs. */
struct StallingPlayer {
   uint64_t stallAfter = 0;
   int stallMs = 0;
   std::atomic<uint64_t> played{0};
   std::atomic<bool> stalled{false};
   std::atomic<int> errors{0};

   static void Callback(uint32_t kind, void *data, uint64_t, void *clientData)
   {
      StallingPlayer *player = static_cast<StallingPlayer *>(clientData);
      if (kind == SOUND_EVENT_ERROR) {
         player->errors++;
         return;
      }
      SoundBuffer *buffer = static_cast<SoundBuffer *>(data);
      memset(buffer->buffer, 0x20, buffer->size);
      player->played += buffer->size;
      if (!player->stalled.load() && player->played.load() >= player->stallAfter) {
         std::this_thread::sleep_for(std::chrono::milliseconds(player->stallMs));
         // Set after the sleep, not before: the test waits for this flag and must not judge the
         // stream until the device has had the whole stall to run dry.
         player->stalled = true;
      }
   }
};

/*
 * A client that holds the poll thread far longer than the buffer lasts lets
 * the device run dry: PulseAudio's plug-in then fails the next write with
 * -EPIPE. The stream recovers the device (its prepare makes a new server
 * stream, which shows as a new sink input) and plays on with no error.
 */
TEST_F(SoundAlsaDeviceTest, UnderrunIsRecoveredAndPlayingGoesOn)
{
   ScratchDir pulseDir;
   PulseServer pulse(pulseDir.Path());
   ASSERT_TRUE(pulse.Start() && pulse.AddNullSink("qvsink") && pulse.Pactl({"set-default-sink", "qvsink"}) == 0)
      << "PulseAudio did not come up; see " << pulseDir.Path();
   ScopedEnv env;
   // Has to be in place before the backend opens its device, as the plug-in finds the server
   // through the environment.
   env.SetEntries(pulse.ClientEnv());
   // The short listing has one line per sink input, with its index in front of the first tab. With
   // none listed the output is empty, find gives npos and the result is an empty string.
   auto sinkInput = [&] {
      std::string out;
      pulse.Pactl({"list", "short", "sink-inputs"}, &out);
      return out.substr(0, out.find('\t'));
   };

   SoundBackend *backend = SoundLib_CreateBackendMulti(SOUND_API_ALSA, "qvpulse");
   ASSERT_NE(nullptr, backend);
   StallingPlayer player;
   // Two seconds of audio first, so the server plays steadily, then a stall of twice that.
   const uint64_t kSecond = 48000 * 4;
   // 384000 bytes come first, then 4000 ms without data, forty times what the 100 ms buffer lasts.
   player.stallAfter = 2 * kSecond;
   player.stallMs = 4000;
   SoundStream *stream = nullptr;
   ASSERT_TRUE(
      SoundLib_CreateSyncSoundStream(backend, &kPlay, 1, 1, StallingPlayer::Callback, &player, lock, &stream));
   ASSERT_TRUE(SoundLib_StartSoundStream(stream));
   std::string first;
   ASSERT_TRUE(WaitUntil(30000, [&] { return !(first = sinkInput()).empty(); }));
   ASSERT_TRUE(WaitUntil(60000, [&] { return player.stalled.load(); })) << player.played.load() << " bytes played";
   uint64_t afterStall = player.played.load();
   std::string second;
   // A new index alone would show the recovery but not that playing goes on, so another 192000
   // bytes must be taken after the stall as well.
   EXPECT_TRUE(WaitUntil(30000, [&] {
      second = sinkInput();
      return !second.empty() && second != first && player.played.load() >= afterStall + kSecond;
   })) << "sink input " << first << " then " << second << "; " << player.played.load() - afterStall
       << " bytes played after the stall";
   EXPECT_EQ(0, player.errors.load());
   SoundLib_DestroyBackend(backend);
}

}  // namespace
