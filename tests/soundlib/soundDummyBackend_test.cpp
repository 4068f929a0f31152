/*
 * Checks the dummy and file sound devices, which move audio on timer ticks instead of hardware. A
 * client callback on the poll loop thread supplies or collects bytes and notes the time of each
 * data call, while the test thread waits until enough has passed. Played bytes land in numbered
 * WAV files that share a base path; a record stream reads the unnumbered one, so tests play a file
 * first and rename it to get known input. Client state is guarded by the client's mutex, and
 * streams tick under the fixture's lock.
 */
#include "soundlib/soundDummyBackend.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "lock/mxuser.h"
#include "soundlib/soundLib.h"
#include "soundlib/stoppingClient.h"
#include "support/childProcess.h"
#include "support/pollLoopThread.h"
#include "support/scratchDir.h"

namespace {

const SoundStreamParams kStereo16 = {48000, 16, 16, 2, PLAY, SOUND_FORMAT_S16_LE, 0};

// Changes its own copy, so the constant passed in keeps its mode.
SoundStreamParams WithMode(SoundStreamParams params, uint32_t mode)
{
   params.mode = mode;
   return params;
}

/* A client on the poll thread: plays a byte pattern or collects what it records, taking a share of each chunk. */
struct Client {
   std::mutex mutex;
   std::vector<uint8_t> toPlay;  // PLAY: bytes still to hand over
   size_t played = 0;
   std::vector<uint8_t> recorded;
   size_t maxPerCall = SIZE_MAX;  // PLAY: bytes written per call at most
   bool takeHalf = false;         // RECORD: take half of each chunk
   uint32_t level = 0;
   std::vector<std::chrono::steady_clock::time_point> dataTimes;

   static void Callback(uint32_t kind, void *data, uint64_t, void *clientData)
   {
      Client *client = static_cast<Client *>(clientData);
      std::lock_guard<std::mutex> guard(client->mutex);
      // A level query is answered before the time is noted, so dataTimes holds data calls only and
      // Ticks counts no queries.
      if (kind == SOUND_EVENT_LEVEL) {
         *static_cast<uint32_t *>(data) = client->level;
         return;
      }
      ASSERT_EQ(SOUND_EVENT_DATA, kind);
      SoundBuffer *buffer = static_cast<SoundBuffer *>(data);
      uint8_t *bytes = static_cast<uint8_t *>(buffer->buffer);
      client->dataTimes.push_back(std::chrono::steady_clock::now());
      // A client plays if it has bytes or a limit per call. The limit alone makes a player that
      // supplies nothing: with maxPerCall 0 and an empty toPlay, n is 0.
      if (!client->toPlay.empty() || client->maxPerCall != SIZE_MAX) {
         size_t n = std::min<size_t>({buffer->size, client->maxPerCall, client->toPlay.size() - client->played});
         // An empty vector may have a null data pointer, which memcpy must not be given even for 0
         // bytes.
         if (n > 0) {
            memcpy(bytes, client->toPlay.data() + client->played, n);
         }
         client->played += n;
         buffer->size = n;
         return;
      }
      // Of a 400-byte chunk a half-taking client keeps 200 and says so in size; the rest has to
      // come again in a later call.
      size_t take = client->takeHalf ? buffer->size / 2 : buffer->size;
      client->recorded.insert(client->recorded.end(), bytes, bytes + take);
      buffer->size = take;
   }

   size_t Ticks()
   {
      std::lock_guard<std::mutex> guard(mutex);
      return dataTimes.size();
   }
   size_t Recorded()
   {
      std::lock_guard<std::mutex> guard(mutex);
      return recorded.size();
   }
};

std::vector<uint8_t> CounterPattern(size_t size)
{
   std::vector<uint8_t> bytes(size);
   for (size_t i = 0; i < size; i++) {
      // For example, 4096 mod 251 is 80, so losing a 4096-byte chunk would shift the values that
      // follow by 80.
      bytes[i] = (uint8_t)(i % 251);  // a prime period, so a repeated or skipped piece shows
   }
   return bytes;
}

class SoundFileDeviceTest : public ::testing::Test {
protected:
   SoundFileDeviceTest() : base(dir.Join("capture")) {}
   ~SoundFileDeviceTest() override
   {
      // The backend goes before the lock, because streams it still has were created with that
      // lock. The pointer is null if no backend was made.
      if (backend != nullptr) {
         SoundLib_DestroyBackend(backend);
      }
      MXUser_DestroyRecLock(lock);
   }

   // The base path has no ending: the device adds 000.wav and so on for playing, and .wav for
   // recording. The destructor destroys just the backend kept here, so a test calls this once.
   SoundBackend *Backend(uint32_t api = SOUND_API_FILE)
   {
      backend = SoundLib_CreateBackendMulti(api, base.c_str());
      return backend;
   }

   /*
    * With the fixture's lock: the ticks run under it, so a stop or destroy from
    * this thread waits for a tick in progress, which may still use the client.
    */
   SoundStream *Stream(const SoundStreamParams &params, uint64_t chunk, Client *client)
   {
      SoundStream *stream = nullptr;
      EXPECT_TRUE(SoundLib_CreateSyncSoundStream(backend, &params, chunk, 1, Client::Callback, client, lock, &stream));
      return stream;
   }

   /* Plays bytes into the file device's next file and returns its path. */
   std::string PlayFile(const SoundStreamParams &params, const std::vector<uint8_t> &bytes, size_t perCall)
   {
      Client client;
      client.toPlay = bytes;
      client.maxPerCall = perCall;
      SoundStream *stream = Stream(WithMode(params, PLAY), 4096, &client);
      EXPECT_TRUE(SoundLib_StartSoundStream(stream));
      // All bytes are handed over before the stop, and the stream is destroyed before the path is
      // returned, so the caller gets a finished file to read or rename.
      EXPECT_TRUE(WaitUntil(10000, [&] {
         std::lock_guard<std::mutex> guard(client.mutex);
         return client.played == bytes.size();
      }));
      SoundLib_StopSoundStream(stream);
      SoundLib_DestroySoundStream(stream);
      char name[16];
      // playFiles has to keep step with the backend's own numbering, so a test that uses this
      // function must create its PLAY streams only through it. The 16 bytes hold even a ten-digit
      // number: 10 + 4 + 1 = 15.
      snprintf(name, sizeof name, "%.3u.wav", playFiles++);
      return base + name;
   }

   ScratchDir dir;
   std::string base;
   PollLoopThread loop;
   MXUserRecLock *lock = MXUser_CreateRecLock("soundTestLock", 0);
   SoundBackend *backend = nullptr;
   unsigned playFiles = 0;
};

// Takes the bytes in the host's order, which fits WAV fields on a little-endian host. The copy
// avoids an unaligned read.
uint32_t Le32(const std::string &bytes, size_t offset)
{
   uint32_t value;
   memcpy(&value, bytes.data() + offset, sizeof value);
   return value;
}

TEST(SoundWavHeader, FieldsSitAtTheirOffsets)
{
   SoundWavHeader header = SoundWav_MakeHeader(&kStereo16, 1000);
   std::string bytes(reinterpret_cast<const char *>(&header), sizeof header);
   ASSERT_EQ(68u, bytes.size());
   EXPECT_EQ("RIFF", bytes.substr(0, 4));
   // The RIFF size leaves out its own tag and size field: 68 + 1000 - 8 = 1060.
   EXPECT_EQ(1060u, Le32(bytes, 4));
   EXPECT_EQ("WAVEfmt ", bytes.substr(8, 8));
   EXPECT_EQ(40u, Le32(bytes, 16));
   EXPECT_EQ(0x0002FFFEu, Le32(bytes, 20));  // extensible tag, then 2 channels
   EXPECT_EQ(48000u, Le32(bytes, 24));
   EXPECT_EQ(192000u, Le32(bytes, 28));
   EXPECT_EQ(0x00100004u, Le32(bytes, 32));  // block align 4, 16 bits
   EXPECT_EQ(0x00100016u, Le32(bytes, 36));  // extension 22, 16 valid bits
   EXPECT_EQ(0xFFFFFFFFu, Le32(bytes, 40));
   // The length is given because the literal contains zero bytes, and a plain C string would end
   // at the first one.
   EXPECT_EQ(std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16),
             bytes.substr(44, 16));
   EXPECT_EQ("data", bytes.substr(60, 4));
   EXPECT_EQ(1000u, Le32(bytes, 64));
   EXPECT_TRUE(SoundWav_HeaderMatches(&header, &kStereo16));
}

TEST(SoundDummyTick, IntervalFollowsTheByteRateWithinItsLimits)
{
   // The tick is chunk size over byte rate: 96000 / 192000 is 0.5 s. Four bytes would give about
   // 21 microseconds and 2^40 bytes about 5.7 million seconds, so those two meet the limits.
   EXPECT_EQ(500000, SoundDummy_TickMicros(&kStereo16, 96000));
   EXPECT_EQ(100000, SoundDummy_TickMicros(&kStereo16, 19200));
   EXPECT_EQ(SOUND_DUMMY_MIN_TICK_MICROS, SoundDummy_TickMicros(&kStereo16, 4));  // never a busy loop
   EXPECT_EQ(SOUND_DUMMY_MAX_TICK_MICROS, SoundDummy_TickMicros(&kStereo16, 1ull << 40));  // no i32 overflow
}

TEST_F(SoundFileDeviceTest, PlayStreamsAreNumberedPerBackend)
{
   Backend();
   Client client;
   // No stream is started, so the files come from creation alone. Three digits are a minimum
   // width: number 1000 gets four instead of wrapping round to 000.
   for (int i = 0; i < 1001; i++) {
      SoundLib_DestroySoundStream(Stream(kStereo16, 64, &client));
   }
   std::set<std::string> names = DirectoryEntries(dir.Path());
   EXPECT_EQ(1001u, names.size());
   for (const char *name : {"capture000.wav", "capture001.wav", "capture002.wav", "capture999.wav", "capture1000.wav"}) {
      EXPECT_EQ(1u, names.count(name)) << name;
   }
   struct stat info;
   ASSERT_EQ(0, stat((base + "000.wav").c_str(), &info));
   EXPECT_EQ(0600u, info.st_mode & 0777);
}

TEST_F(SoundFileDeviceTest, PlayedBytesLandInAWavFileThatSoxReads)
{
   Backend();
   std::vector<uint8_t> bytes = CounterPattern(1000);
   std::string path = PlayFile(kStereo16, bytes, 100);
   std::string file = dir.ReadFile("capture000.wav");
   // 68 header bytes plus 1000 played. Both size fields must hold the final amounts although the
   // data came in pieces of at most 100 bytes.
   ASSERT_EQ(1068u, file.size());
   EXPECT_EQ(1060u, Le32(file, 4));
   EXPECT_EQ(1000u, Le32(file, 64));
   EXPECT_EQ(std::string(bytes.begin(), bytes.end()), file.substr(68));

   std::string rate, channels, bits, raw;
   ASSERT_EQ(0, RunCommand({"soxi", "-r", path}, &rate));
   ASSERT_EQ(0, RunCommand({"soxi", "-c", path}, &channels));
   ASSERT_EQ(0, RunCommand({"soxi", "-b", path}, &bits));
   EXPECT_EQ("48000\n", rate);
   EXPECT_EQ("2\n", channels);
   EXPECT_EQ("16\n", bits);
   ASSERT_EQ(0, RunCommand({"sox", path, "-t", "raw", "-"}, &raw));
   EXPECT_EQ(std::string(bytes.begin(), bytes.end()), raw);
}

TEST_F(SoundFileDeviceTest, RecordClientTakingHalfGetsEveryByteOnceThenSilence)
{
   Backend();
   std::vector<uint8_t> bytes = CounterPattern(10000);
   // A record stream reads the base path plus .wav, so the finished capture000.wav is moved there
   // before the stream is created.
   ASSERT_EQ(0, rename(PlayFile(kStereo16, bytes, 1000).c_str(), (base + ".wav").c_str()));

   Client client;
   client.takeHalf = true;
   SoundStream *stream = Stream(WithMode(kStereo16, RECORD), 400, &client);
   ASSERT_TRUE(SoundLib_StartSoundStream(stream));
   // 1000 bytes more than the file has, so the silence after its end is seen too.
   ASSERT_TRUE(WaitUntil(20000, [&] { return client.Recorded() >= bytes.size() + 1000; }));
   // The stream lives on until the fixture destroys the backend, when client is already gone, so
   // its ticks must end here. The stop comes before the mutex is taken: it waits for a tick in
   // progress, which may itself need that mutex.
   SoundLib_StopSoundStream(stream);
   std::lock_guard<std::mutex> guard(client.mutex);
   ASSERT_GE(client.recorded.size(), bytes.size());
   EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), client.recorded.begin()));
   EXPECT_TRUE(std::all_of(client.recorded.begin() + bytes.size(), client.recorded.end(),
                           [](uint8_t b) { return b == 0; }));
}

TEST_F(SoundFileDeviceTest, RecordStreamWhoseParametersDifferGetsSilence)
{
   Backend();
   ASSERT_EQ(0, rename(PlayFile(kStereo16, CounterPattern(4000), 4000).c_str(), (base + ".wav").c_str()));
   struct Case {
      const char *what;
      SoundStreamParams params;
      bool matches;
   };
   // Each case after the first differs from the played file in one property, so each comparison is
   // tested by itself.
   const Case cases[] = {
      {"same", {48000, 16, 16, 2, RECORD, 3, 0}, true},
      {"rate", {44100, 16, 16, 2, RECORD, 3, 0}, false},
      {"channels", {48000, 16, 16, 1, RECORD, 3, 0}, false},
      {"sample bits", {48000, 12, 16, 2, RECORD, 3, 0}, false},
      {"container bits", {48000, 16, 24, 2, RECORD, 3, 0}, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Client client;
      SoundStream *stream = Stream(c.params, 1200, &client);
      ASSERT_TRUE(SoundLib_StartSoundStream(stream));
      // 2400 bytes are fewer than the 4000 in the file, so a matching stream is still inside the
      // pattern, where only one byte in 251 is zero.
      ASSERT_TRUE(WaitUntil(10000, [&] { return client.Recorded() >= 2400; }));
      SoundLib_DestroySoundStream(stream);  // a started stream is aborted first
      std::lock_guard<std::mutex> guard(client.mutex);
      bool silent = std::all_of(client.recorded.begin(), client.recorded.end(), [](uint8_t b) { return b == 0; });
      EXPECT_EQ(!c.matches, silent);
   }
}

/* The mean interval between data calls over a few ticks, in milliseconds. */
double MeanTickMillis(Client &client)
{
   std::lock_guard<std::mutex> guard(client.mutex);
   // Leaves out the interval after the first call: ten calls give (t[9] - t[1]) / 8. At least
   // three entries are needed, which the caller's wait ensures.
   const auto &t = client.dataTimes;
   return std::chrono::duration<double, std::milli>(t.back() - t[1]).count() / (double)(t.size() - 2);
}

TEST_F(SoundFileDeviceTest, ClientsOutOfBalanceAreTickedTwiceAsOften)
{
   Backend(SOUND_API_DUMMY);
   // 9600 bytes of 16-bit stereo at 48 kHz: a 50 ms tick; the threshold is 100 ms of audio, 19200 bytes.
   struct Case {
      uint32_t mode;
      uint32_t level;
      bool halved;
   };
   // A recorder is out of balance below the threshold and a player above it; exactly 19200 is in
   // balance for both.
   const Case cases[] = {
      {RECORD, 0, true},
      {RECORD, 19200, false},
      {PLAY, 19201, true},
      {PLAY, 19200, false},
   };
   // Indexed by direction: 0 for RECORD, 1 for PLAY.
   double normal[2] = {0, 0};
   double halved[2] = {0, 0};
   for (const Case &c : cases) {
      Client client;
      client.level = c.level;
      client.maxPerCall = c.mode == PLAY ? 0 : SIZE_MAX;
      SoundStream *stream = Stream(WithMode(kStereo16, c.mode), 9600, &client);
      ASSERT_TRUE(SoundLib_StartSoundStream(stream));
      ASSERT_TRUE(WaitUntil(10000, [&] { return client.Ticks() >= 10; }));
      SoundLib_DestroySoundStream(stream);
      (c.halved ? halved : normal)[c.mode == PLAY] = MeanTickMillis(client);
   }
   for (int play = 0; play < 2; play++) {
      SCOPED_TRACE(play ? "PLAY" : "RECORD");
      // Nominally 50 ms, and 25 ms when halved. The halved interval is judged against the measured
      // normal one, and the nominal ratio of 0.5 leaves room on both sides for late timers.
      EXPECT_GT(normal[play], 45.0);
      EXPECT_LT(halved[play], normal[play] * 0.75);
      EXPECT_GT(halved[play], normal[play] * 0.35);
   }
}

TEST_F(SoundFileDeviceTest, StopFromInsideTheCallbackEndsTheTicks)
{
   Backend(SOUND_API_DUMMY);
   for (uint32_t mode : {PLAY, RECORD}) {
      SCOPED_TRACE(mode == PLAY ? "PLAY" : "RECORD");
      StoppingClient client;
      SoundStream *stream = nullptr;
      // 9600 bytes: a 50 ms tick, 25 ms for a RECORD client that reports no level.
      SoundStreamParams params = WithMode(kStereo16, mode);
      ASSERT_TRUE(SoundLib_CreateSyncSoundStream(backend, &params, 9600, 1, StoppingClient::Callback, &client, lock,
                                                 &stream));
      client.stream = stream;
      ASSERT_TRUE(SoundLib_StartSoundStream(stream));
      EXPECT_TRUE(client.NoCallAfterTheStop(500000)) << client.calls.load() << " data calls";
      // The client belongs to this round while the backend lasts for both, so the stream must go
      // before the round ends.
      SoundLib_DestroySoundStream(stream);
   }
}

}  // namespace
