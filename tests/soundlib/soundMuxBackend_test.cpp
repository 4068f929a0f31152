/*
 * Drives the channel layer that sits between a sound backend and a set of consumers, each
 * registered for one stream mode. A channel has to exist before a backend is created, because
 * creation is when the backend gets wrapped; a wrapped backend's streams then tell the channel's
 * consumers of start, data chunks and stop. The tests use dummy backends ticking on the fixture's
 * poll thread, so whatever a consumer writes is either atomic or guarded by a mutex. Other tests
 * cover channel numbers, repeated set up, and teardown during notification.
 */
#include "soundlib/soundMuxBackend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "soundlib/soundLib.h"
#include "support/childProcess.h"
#include "support/panicCapture.h"
#include "support/pollLoopThread.h"
#include "support/scopedEnv.h"

namespace {

const SoundStreamParams kRecord = {48000, 16, 16, 2, RECORD, SOUND_FORMAT_S16_LE, 0};
// One frame is 2 channels of 2 bytes, so 4 bytes; 48000 frames a second make 192000 bytes, and a
// hundredth of that is 1920.
const uint64_t kChunk = 1920;  // 10 ms

struct Note {
   int consumer;
   uint32_t rate, sampleBits, containerBits, channels;
   bool hasData;
   uint32_t size;
};

struct Notes {
   std::mutex mutex;
   std::vector<Note> notes;
   std::vector<uint64_t> stamps;
};

struct Tag {
   Notes *notes;
   int id;
};

// Appends to both vectors under one mutex, so a note and its stamp share an index. It stores only
// whether bytes came, not the pointer, so nothing reads the chunk after the call returns.
void Consumer(void *data, uint32_t rate, uint32_t sampleBits, uint32_t containerBits, uint32_t channels,
              uint64_t stamp, const void *bytes, uint32_t size)
{
   Tag *tag = static_cast<Tag *>(data);
   std::lock_guard<std::mutex> guard(tag->notes->mutex);
   tag->notes->notes.push_back({tag->id, rate, sampleBits, containerBits, channels, bytes != nullptr, size});
   tag->notes->stamps.push_back(stamp);
}

// Global because CountingClient ignores its client pointer. A test that relies on the count must
// reset it first, since earlier tests leave theirs behind.
std::atomic<int> gClientData{0};

void CountingClient(uint32_t kind, void *, uint64_t, void *)
{
   if (kind == SOUND_EVENT_DATA) {
      gClientData++;
   }
}

class SoundMuxTest : public ::testing::Test {
protected:
   // The body runs before the members are destroyed, so the poll loop is still alive here. A test
   // must have destroyed its backend by now, or a tick could still take the lock.
   ~SoundMuxTest() override
   {
      SoundMux_DestroyDefaultChannel();
      MXUser_DestroyRecLock(lock);
   }
   PollLoopThread loop;
   MXUserRecLock *lock = MXUser_CreateRecLock("soundMuxTestLock", 0);
};

TEST_F(SoundMuxTest, BackendsAreWrappedOnlyWhileTheChannelIsSetUp)
{
   ScopedEnv env;
   // Names a socket that does not exist, so the automatic choices below cannot depend on a
   // PulseAudio daemon running on the machine.
   env.Set("PULSE_SERVER", "unix:/nonexistent/pulse-socket");
   env.Set("XDG_SESSION_TYPE", nullptr);
   SoundBackend *plain = SoundLib_CreateBackendMulti(SOUND_API_DUMMY, nullptr);
   SoundMux_InitDefaultChannel(0);
   SoundBackend *wrapped = SoundLib_CreateBackendMulti(SOUND_API_DUMMY, nullptr);
   SoundBackend *automatic = SoundLib_CreateBackendMulti(SOUND_API_AUTO, nullptr);
   SoundBackend *unwrapped = SoundLib_CreateBackendMulti(SOUND_API_AUTO_UNWRAPPED, nullptr);
   ASSERT_NE(nullptr, automatic);
   ASSERT_NE(nullptr, unwrapped);
   // The address of the ops table tells a wrapped backend from a bare one. It is copied now, while
   // the channel is still set up, for the comparisons that follow.
   const SoundBackendOps *muxOps = wrapped->ops;
   EXPECT_NE(plain->ops, muxOps);
   // The wrapper reports the API of the backend beneath it, so callers cannot tell by getApi that
   // it is there.
   EXPECT_EQ(SOUND_API_DUMMY, wrapped->ops->getApi(wrapped));
   EXPECT_EQ(muxOps, automatic->ops);
   EXPECT_NE(muxOps, unwrapped->ops);
   SoundMux_DestroyDefaultChannel();
   SoundBackend *after = SoundLib_CreateBackendMulti(SOUND_API_DUMMY, nullptr);
   EXPECT_EQ(plain->ops, after->ops);
   // Two of these are wrapped and outlive their channel, so destroying a wrapped backend has to
   // work without one.
   for (SoundBackend *backend : {plain, wrapped, automatic, unwrapped, after}) {
      SoundLib_DestroyBackend(backend);
   }
}

TEST_F(SoundMuxTest, ConsumersOfTheStreamsModeHearStartDataAndStopInOrder)
{
   SoundMux_InitDefaultChannel(0);
   Notes notes;
   Tag first{&notes, 1}, play{&notes, 2}, second{&notes, 3};
   SoundMux_AddDefaultConsumer(&first, Consumer, RECORD);
   SoundMux_AddDefaultConsumer(&play, Consumer, PLAY);
   SoundMux_AddDefaultConsumer(&second, Consumer, RECORD);
   SoundBackend *backend = SoundLib_CreateBackendMulti(SOUND_API_DUMMY, nullptr);
   SoundStream *stream = nullptr;
   gClientData = 0;
   // With the client's lock, stopping waits for a tick in progress, so no data comes after the stop.
   ASSERT_TRUE(SoundLib_CreateSyncSoundStream(backend, &kRecord, kChunk, 1, CountingClient, nullptr, lock, &stream));
   ASSERT_TRUE(SoundLib_StartSoundStream(stream));
   ASSERT_TRUE(WaitUntil(10000, [] { return gClientData >= 3; }));
   SoundLib_StopSoundStream(stream);
   SoundLib_DestroySoundStream(stream);  // destruction is not told
   SoundLib_DestroyBackend(backend);

   std::lock_guard<std::mutex> guard(notes.mutex);
   size_t dataCalls = (size_t)gClientData.load();
   // Start and stop add two events to the data chunks, and two RECORD consumers hear each. With 3
   // chunks that is 2 * (3 + 2) = 10 notes.
   ASSERT_EQ(2 * (dataCalls + 2), notes.notes.size());
   for (size_t i = 0; i < notes.notes.size(); i++) {
      const Note &note = notes.notes[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(i % 2 == 0 ? 1 : 3, note.consumer);  // registration order, the PLAY consumer never
      // Notes come in pairs, one per RECORD consumer. With 3 chunks, notes 0 and 1 are the start,
      // 2 to 7 the data, and 8 and 9 the stop, event 4.
      size_t event = i / 2;
      bool isStop = event == dataCalls + 1;
      EXPECT_EQ(isStop ? 0u : 48000u, note.rate);
      EXPECT_EQ(isStop ? 0u : 16u, note.sampleBits);
      EXPECT_EQ(isStop ? 0u : 16u, note.containerBits);
      EXPECT_EQ(isStop ? 0u : 2u, note.channels);
      // A start carries the format but no bytes; a stop carries zeros throughout.
      bool isData = event != 0 && !isStop;
      EXPECT_EQ(isData, note.hasData);
      EXPECT_EQ(isData ? (uint32_t)kChunk : 0u, note.size);
   }
   EXPECT_TRUE(std::is_sorted(notes.stamps.begin(), notes.stamps.end()));
}

TEST_F(SoundMuxTest, PauseAndRemovedConsumersAreNotTold)
{
   SoundMux_InitDefaultChannel(0);
   Notes notes;
   Tag kept{&notes, 1}, removed{&notes, 2};
   SoundMux_AddDefaultConsumer(&kept, Consumer, RECORD);
   // Removal takes the handle that adding returned. It happens before any stream exists, so not
   // even the start may reach this consumer.
   SoundMux_RemoveDefaultConsumer(SoundMux_AddDefaultConsumer(&removed, Consumer, RECORD));
   SoundBackend *backend = SoundLib_CreateBackendMulti(SOUND_API_DUMMY, nullptr);
   SoundStream *stream = nullptr;
   // With the client's lock, stopping waits for a tick in progress, so no data comes after the stop.
   ASSERT_TRUE(SoundLib_CreateSyncSoundStream(backend, &kRecord, kChunk, 1, CountingClient, nullptr, lock, &stream));
   ASSERT_TRUE(SoundLib_StartSoundStream(stream));
   SoundLib_PauseSoundStream(stream);
   // Time for about five more 10 ms ticks; a stream that went on after the pause would break the
   // upper limit of two notes.
   std::this_thread::sleep_for(std::chrono::milliseconds(50));
   SoundLib_DestroyBackend(backend);
   std::lock_guard<std::mutex> guard(notes.mutex);
   for (const Note &note : notes.notes) {
      EXPECT_EQ(1, note.consumer);
   }
   // The start, perhaps the first chunk (the first tick runs at once), and nothing for pause or destruction.
   ASSERT_GE(notes.notes.size(), 1u);
   ASSERT_LE(notes.notes.size(), 2u);
   // A start and a stop would also make two notes, but a stop has rate 0, so this catches one that
   // the count lets through.
   EXPECT_EQ(48000u, notes.notes.back().rate);
}

TEST_F(SoundMuxTest, DestroyingTheChannelFreesItsConsumersAndRefusesNewOnes)
{
   Notes notes;
   Tag tag{&notes, 1};
   EXPECT_EQ(nullptr, SoundMux_AddConsumer(5, &tag, Consumer, RECORD));  // never set up
   SoundMux_InitChannel(5, 0);
   ASSERT_NE(nullptr, SoundMux_AddConsumer(5, &tag, Consumer, RECORD));
   SoundMux_AddConsumer(5, &tag, Consumer, PLAY);
   SoundMux_DestroyChannel(5);  // the sanitizer build sees a leak if the two are kept
   EXPECT_EQ(nullptr, SoundMux_AddConsumer(5, &tag, Consumer, RECORD));
   // Notifying a destroyed channel has to be harmless and reach nobody. No stream runs here, so
   // the vector can be read without its mutex.
   SoundMux_Notify(5, 1, 1, 1, 1, 0, nullptr, 0, RECORD);
   EXPECT_TRUE(notes.notes.empty());
   SoundMux_InitChannel(5, 0);  // set up again after destruction
   SoundMux_DestroyChannel(5);
}

TEST(SoundMuxChecks, ChannelNumberAboveSevenAndSecondSetUpEndTheProcess)
{
   // Searching backwards from position 0 can match only at the very start, so a result of 0 means
   // that the captured text begins with this prefix.
   EXPECT_EQ(0u, PanicCapture_TextOf([] { SoundMux_AddConsumer(8, nullptr, Consumer, RECORD); })
                    .rfind("VERIFY lib/soundlib/soundMuxBackend:", 0));
   EXPECT_EQ(0u, PanicCapture_TextOf([] { SoundMux_InitChannel(8, 0); }).rfind("VERIFY lib/soundlib/soundMuxBackend:", 0));
   EXPECT_EQ(0u, PanicCapture_TextOf([] {
                    SoundMux_InitChannel(3, 0);
                    SoundMux_InitChannel(3, 0);
                 }).rfind("VERIFY lib/soundlib/soundMuxBackend:", 0));
}

// Counts without storing anything, because the stream below notifies too often for a growing list.
void QuietConsumer(void *data, uint32_t, uint32_t, uint32_t, uint32_t, uint64_t, const void *, uint32_t)
{
   static_cast<std::atomic<int> *>(data)->fetch_add(1);
}

TEST_F(SoundMuxTest, ChannelMayBeDestroyedWhileAStreamNotifiesIt)
{
   SoundMux_InitDefaultChannel(0);
   std::atomic<int> heard{0};
   SoundMux_AddDefaultConsumer(&heard, QuietConsumer, RECORD);
   SoundBackend *backend = SoundLib_CreateBackendMulti(SOUND_API_DUMMY, nullptr);
   SoundStream *stream = nullptr;
   // The ticks run on the poll thread, so the stream needs its lock for the
   // destroy below to wait out a tick in flight. 4 bytes a chunk: the shortest
   // tick, 1 ms.
   MXUserRecLock *lock = MXUser_CreateRecLock("soundMuxTestLock", 0);
   ASSERT_TRUE(SoundLib_CreateSyncSoundStream(backend, &kRecord, 4, 1, CountingClient, nullptr, lock, &stream));
   ASSERT_TRUE(SoundLib_StartSoundStream(stream));
   ASSERT_TRUE(WaitUntil(10000, [&] { return heard > 0; }));
   // Cycles until the stream notified often while they ran, however slowly a loaded machine runs either.
   const int heardBefore = heard.load();
   int cycles = 0;
   auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   // Goes on until there were both 100 cycles and 20 more notifications. The deadline turns a
   // stalled stream into failed expectations instead of an endless loop.
   while ((cycles < 100 || heard.load() < heardBefore + 20) && std::chrono::steady_clock::now() < until) {
      SoundMux_DestroyDefaultChannel();
      SoundMux_InitDefaultChannel(0);
      // Destroying the channel dropped the consumer, so each cycle registers it again; otherwise
      // the count would stand still.
      SoundMux_AddDefaultConsumer(&heard, QuietConsumer, RECORD);
      cycles++;
   }
   // Must come before the lock is destroyed, as ticks take it. The channel keeps its pointer to
   // the local counter until the fixture ends, but no stream is left to use it.
   SoundLib_DestroyBackend(backend);
   MXUser_DestroyRecLock(lock);
   EXPECT_GE(cycles, 100);
   EXPECT_GE(heard.load(), heardBefore + 20) << "the stream hardly notified while the channel was remade";
}

}  // namespace
