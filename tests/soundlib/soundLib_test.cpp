/*
 * Tests what the sound library does above its backends, and how it picks one. A fake backend sits
 * behind the two function tables and writes down the creation, stream and destruction calls that
 * reach it. Comparing that list with the expected one shows what the core decides by itself:
 * parameter checks, state changes, the linking of streams and the order of destruction. The last
 * two tests build real backends instead and steer the choice through API bits and environment
 * variables.
 */
#include "soundlib/soundLib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/logCapture.h"
#include "support/scopedEnv.h"

namespace {

/* A backend that records every call it receives, by stream number. */
struct FakeBackend {
   // Has to stay the first member: the core is given a pointer to head, and Fake casts it back to
   // the whole struct.
   SoundBackend head{};
   std::vector<std::string> calls;
   bool startSucceeds = true;
   int created = 0;
};

struct FakeStream {
   // First for the same reason; the core sees only this part, while the id behind it names the
   // stream in the call list.
   SoundStream head;
   int id;
};

// Right only for a backend that is the head of a FakeBackend, so none of the real backends may be
// passed in.
FakeBackend *Fake(SoundBackend *backend)
{
   return reinterpret_cast<FakeBackend *>(backend);
}

void Record(SoundStream *stream, const char *what)
{
   FakeStream *fake = reinterpret_cast<FakeStream *>(stream);
   // Gives entries such as "start:0", where the number is the stream's place in the order of
   // creation, counted from 0.
   Fake(stream->backend)->calls.push_back(std::string(what) + ":" + std::to_string(fake->id));
}

bool FakeStart(SoundStream *stream)
{
   // Noted even when the start is then refused, so a failed attempt shows in the list as well.
   Record(stream, "start");
   return Fake(stream->backend)->startSucceeds;
}
void FakePause(SoundStream *stream) { Record(stream, "pause"); }
void FakeStop(SoundStream *stream) { Record(stream, "stop"); }
void FakeAbort(SoundStream *stream) { Record(stream, "abort"); }
// Frees what FakeCreate allocated. The call is noted first, because the id is inside the object
// that goes away.
void FakeDestroy(SoundStream *stream)
{
   Record(stream, "destroy");
   delete reinterpret_cast<FakeStream *>(stream);
}
void FakeAux(SoundStream *, va_list) {}
// Reads one int, so callers must pass exactly that type: code 7 on stream 0 is noted as
// "control7:0".
void FakeControl(SoundStream *stream, va_list args)
{
   Record(stream, ("control" + std::to_string(va_arg(args, int))).c_str());
}

// Filled by position. Pause, stop, abort and destroy share one signature, so the compiler would
// not notice if two of them were swapped.
const SoundStreamOps kFakeStreamOps = {FakeStart, FakePause, FakeStop, FakeAbort, FakeDestroy, FakeAux, FakeControl};

uint32_t FakeGetApi(SoundBackend *) { return 0; }
bool FakeGetInfo(SoundBackend *, SoundBackendInfo *) { return true; }
bool FakeQuery(SoundBackend *, uint64_t *, uint64_t *) { return true; }
void FakeFreeBlock(SoundBackend *, void *) {}
SoundStream *FakeCreate(SoundBackend *backend, const SoundStreamParams *params, uint64_t, uint32_t,
                        MXUserRecLock *lock, void *)
{
   // State and list links are not filled in here, yet the tests find them set once creation
   // returns: they are the core's part, not the backend's.
   FakeStream *stream = new FakeStream();
   stream->id = Fake(backend)->created++;
   stream->head.ops = &kFakeStreamOps;
   stream->head.backend = backend;
   stream->head.params = *params;
   stream->head.lock = lock;
   Fake(backend)->calls.push_back("create:" + std::to_string(stream->id));
   return &stream->head;
}
// Deletes nothing, because the FakeBackend is a member of the fixture and its call list is read
// afterwards.
void FakeBackendDestroy(SoundBackend *backend)
{
   Fake(backend)->calls.push_back("backendDestroy");
}

const SoundBackendOps kFakeBackendOps = {FakeGetApi, FakeGetInfo, FakeQuery, FakeFreeBlock, FakeCreate,
                                         FakeBackendDestroy};

const SoundStreamParams kParams = {48000, 16, 16, 2, RECORD_MONITOR, SOUND_FORMAT_S16_LE, 0};

class SoundLibCoreTest : public ::testing::Test {
protected:
   SoundLibCoreTest() { backend.head.ops = &kFakeBackendOps; }
   // Streams that a test leaves behind are freed here, through the destruction of the backend. The
   // flag keeps a test that has already destroyed it from having that done twice.
   ~SoundLibCoreTest() override
   {
      if (!destroyed) {
         SoundLib_DestroyBackend(&backend.head);
      }
   }

   SoundStream *Create()
   {
      SoundStream *stream = nullptr;
      EXPECT_TRUE(SoundLib_CreateSyncSoundStreamNoLock(&backend.head, &kParams, 96000, 1, nullptr, nullptr, &stream));
      return stream;
   }

   /* The ids met walking the list forwards and backwards from the anchor. */
   std::vector<int> Walk(bool forwards) const
   {
      // The streams form a ring, so the walk ends when it is back at the anchor. The limit of 20
      // ids ends it as well if a broken link never leads back there.
      std::vector<int> ids;
      SoundStream *anchor = backend.head.streams;
      if (anchor == nullptr) {
         return ids;
      }
      SoundStream *stream = anchor;
      do {
         ids.push_back(reinterpret_cast<FakeStream *>(stream)->id);
         stream = forwards ? stream->next : stream->prev;
      } while (stream != anchor && ids.size() < 20);
      return ids;
   }

   FakeBackend backend;
   bool destroyed = false;
};

TEST_F(SoundLibCoreTest, SupportedApisAreTheMapOfSevenBits)
{
   uint32_t apis = 0;
   EXPECT_TRUE(SoundLib_GetSupportedAPIs(&apis));
   // 0x4000 + 0x400 + 0x200 + 0x40 + 0x10 + 0x2 + 0x1, seven bits.
   EXPECT_EQ(0x4653u, apis);
   EXPECT_EQ(SOUND_API_AUTO | SOUND_API_DUMMY | SOUND_API_ALSA | SOUND_API_PULSE | SOUND_API_FILE |
                SOUND_API_AUTO_UNWRAPPED | SOUND_API_PIPEWIRE,
             apis);
   LogCapture log;
   EXPECT_FALSE(SoundLib_GetSupportedAPIs(nullptr));
   EXPECT_TRUE(log.Contains("SOUNDLIB: SoundLib_GetSupportedAPIs: Invalid bit map.\n"));
   // 64 is 0x40, one of the bits in the map above.
   EXPECT_EQ(64u, SoundLib_GetDefaultAPI());
}

TEST_F(SoundLibCoreTest, ParametersAreCheckedInOrderBeforeTheBackendIsAsked)
{
   struct Case {
      const char *what;
      SoundStreamParams params;
      uint64_t bufferSize;
      uint32_t count;
      bool accepted;
   };
   // The numbers are rate, sample bits, container bits, channels, mode, format and reserved. Only
   // the container has to fill whole bytes: 20 in 24 passes, while 8 in 12 fails although the
   // sample would fit.
   const Case cases[] = {
      {"valid", kParams, 96000, 1, true},
      {"rate 0", {0, 16, 16, 2, 4, 3, 0}, 96000, 1, false},
      {"sample bits 0", {48000, 0, 16, 2, 4, 3, 0}, 96000, 1, false},
      {"container bits 0", {48000, 16, 0, 2, 4, 3, 0}, 96000, 1, false},
      {"container not whole bytes", {48000, 8, 12, 2, 4, 3, 0}, 96000, 1, false},
      {"container below sample", {48000, 24, 20, 2, 4, 3, 0}, 96000, 1, false},
      {"20 in 24 passes", {48000, 20, 24, 2, 4, 4, 0}, 96000, 1, true},
      {"channels 0", {48000, 16, 16, 0, 4, 3, 0}, 96000, 1, false},
      {"mode 0", {48000, 16, 16, 2, 0, 3, 0}, 96000, 1, false},
      {"format 0", {48000, 16, 16, 2, 4, 0, 0}, 96000, 1, false},
      {"buffer size 0", kParams, 0, 1, false},
      {"count 0", kParams, 96000, 0, false},
      {"reserved is not read", {48000, 16, 16, 2, 4, 3, 77}, 96000, 1, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      LogCapture log;
      int before = backend.created;
      SoundStream *stream = nullptr;
      EXPECT_EQ(c.accepted, SoundLib_CreateSyncSoundStreamNoLock(&backend.head, &c.params, c.bufferSize, c.count,
                                                                 nullptr, nullptr, &stream));
      // The fake counts the streams it makes, so an unchanged count shows that the refusal came
      // before the backend was asked.
      EXPECT_EQ(c.accepted ? before + 1 : before, backend.created);
      EXPECT_EQ(c.accepted ? 0 : 1,
                log.CountStartingWith("SOUNDLIB: SoundLib_CreateSyncSoundStream: Invalid sound stream parameters."));
      if (c.accepted) {
         // The comparison takes in the reserved field, so its 77 must arrive unchanged.
         EXPECT_EQ(0, memcmp(&c.params, &stream->params, sizeof c.params));
         EXPECT_EQ(SOUND_STREAM_CREATED, stream->state.load());
      }
   }
}

TEST_F(SoundLibCoreTest, BackendThatCreatesNoStreamIsReported)
{
   SoundBackendOps refusing = kFakeBackendOps;
   refusing.createStream = [](SoundBackend *, const SoundStreamParams *, uint64_t, uint32_t, MXUserRecLock *,
                              void *) -> SoundStream * { return nullptr; };
   backend.head.ops = &refusing;
   LogCapture log;
   SoundStream *stream = nullptr;
   EXPECT_FALSE(SoundLib_CreateSyncSoundStreamNoLock(&backend.head, &kParams, 1, 1, nullptr, nullptr, &stream));
   EXPECT_TRUE(log.Contains("SOUNDLIB: SoundLib_CreateSyncSoundStream: Failed to create sound stream.\n"));
   // The fixture's destructor still calls through ops, and by then the local table refusing is
   // gone, so the lasting table must be put back.
   backend.head.ops = &kFakeBackendOps;
}

TEST_F(SoundLibCoreTest, StateMachineCallsTheBackendOnlyFromTheStartedState)
{
   SoundStream *stream = Create();
   SoundLib_PauseSoundStream(stream);  // never started: state only
   EXPECT_EQ(SOUND_STREAM_PAUSED, stream->state.load());
   // From the paused state the stop only changes the state, and the abort then finds the stream
   // stopped already, so neither leaves an entry in the list.
   SoundLib_StopSoundStream(stream);
   SoundLib_AbortSoundStream(stream);
   EXPECT_EQ(SOUND_STREAM_STOPPED, stream->state.load());
   EXPECT_TRUE(SoundLib_StartSoundStream(stream));
   EXPECT_TRUE(SoundLib_StartSoundStream(stream));  // already started: the backend is not asked again
   EXPECT_EQ(SOUND_STREAM_STARTED, stream->state.load());
   SoundLib_PauseSoundStream(stream);
   SoundLib_StopSoundStream(stream);  // paused: no stop
   EXPECT_TRUE(SoundLib_StartSoundStream(stream));
   SoundLib_StopSoundStream(stream);
   EXPECT_TRUE(SoundLib_StartSoundStream(stream));
   SoundLib_AbortSoundStream(stream);
   // Control is passed on even though the stream is stopped, unlike a stop or an abort in that
   // state.
   SoundLib_SoundStreamControl(stream, 7);
   EXPECT_EQ((std::vector<std::string>{"create:0", "start:0", "pause:0", "start:0", "stop:0", "start:0", "abort:0",
                                       "control7:0"}),
             backend.calls);

   backend.calls.clear();
   // The backend is asked once and refuses; the state stays STOPPED as it was before the call, and
   // the caller learns of it from the result.
   backend.startSucceeds = false;
   EXPECT_FALSE(SoundLib_StartSoundStream(stream));
   EXPECT_EQ(SOUND_STREAM_STOPPED, stream->state.load());
   EXPECT_EQ(std::vector<std::string>{"start:0"}, backend.calls);
}

TEST_F(SoundLibCoreTest, DestroyAbortsOnlyARunningStream)
{
   struct Case {
      // A plain function pointer is enough, because the lambdas below capture nothing.
      void (*prepare)(SoundStream *);
      std::vector<std::string> calls;
   };
   const Case cases[] = {
      {[](SoundStream *) {}, {"destroy"}},
      {[](SoundStream *s) { SoundLib_StartSoundStream(s); }, {"start", "abort", "destroy"}},
      {[](SoundStream *s) { SoundLib_StartSoundStream(s), SoundLib_PauseSoundStream(s); }, {"start", "pause", "destroy"}},
      {[](SoundStream *s) { SoundLib_StartSoundStream(s), SoundLib_StopSoundStream(s); }, {"start", "stop", "destroy"}},
   };
   for (const Case &c : cases) {
      SoundStream *stream = Create();
      // FakeCreate takes the id before it counts up, so the newest stream has the number created -
      // 1.
      std::string id = ":" + std::to_string(backend.created - 1);
      // Drops the create entry, so that the list holds only what the preparation and the
      // destruction cause.
      backend.calls.clear();
      c.prepare(stream);
      SoundLib_DestroySoundStream(stream);
      std::vector<std::string> expected;
      for (const std::string &call : c.calls) {
         expected.push_back(call + id);
      }
      EXPECT_EQ(expected, backend.calls);
      // Each round had a single stream, and removing it must set the anchor back to null rather
      // than leave it at freed memory.
      EXPECT_EQ(nullptr, backend.head.streams);
   }
}

TEST_F(SoundLibCoreTest, DestroyingTheBackendDestroysEveryLinkedStreamFirst)
{
   SoundStream *started = Create();
   SoundStream *paused = Create();
   Create();  // left in state 1
   SoundLib_StartSoundStream(started);
   SoundLib_StartSoundStream(paused);
   SoundLib_PauseSoundStream(paused);
   backend.calls.clear();
   SoundLib_DestroyBackend(&backend.head);
   // Tells the fixture's destructor that its work is done.
   destroyed = true;
   // List after three creations: 0 (anchor), then 2, 1 behind it; the walk goes anchor first, then backwards.
   EXPECT_EQ((std::vector<std::string>{"abort:0", "destroy:0", "destroy:1", "destroy:2", "backendDestroy"}),
             backend.calls);
}

TEST_F(SoundLibCoreTest, ListStaysConsistentWhateverElementIsRemoved)
{
   std::vector<SoundStream *> streams;
   for (int i = 0; i < 5; i++) {
      streams.push_back(Create());
   }
   // Each new stream goes directly behind the anchor (stream 0).
   EXPECT_EQ((std::vector<int>{0, 4, 3, 2, 1}), Walk(true));
   EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), Walk(false));

   SoundLib_DestroySoundStream(streams[0]);  // the anchor moves to its previous element
   EXPECT_EQ((std::vector<int>{1, 4, 3, 2}), Walk(true));
   EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), Walk(false));
   SoundLib_DestroySoundStream(streams[3]);
   EXPECT_EQ((std::vector<int>{1, 4, 2}), Walk(true));
   EXPECT_EQ((std::vector<int>{1, 2, 4}), Walk(false));
   // Removes the anchor twice in a row: stream 1 has 2 as its previous element, so the anchor
   // moves to 2 and, when that goes too, to 4.
   SoundLib_DestroySoundStream(streams[1]);
   SoundLib_DestroySoundStream(streams[2]);
   EXPECT_EQ((std::vector<int>{4}), Walk(true));
   // A stream left alone is its own next and previous element, so the ring stays closed.
   EXPECT_EQ(streams[4], streams[4]->next);
   EXPECT_EQ(streams[4], streams[4]->prev);
   SoundLib_DestroySoundStream(streams[4]);
   EXPECT_EQ(nullptr, backend.head.streams);
}

/* The backend each API bit yields, by its reported bit; 0 for none. */
uint32_t ApiOf(uint32_t api)
{
   SoundBackend *backend = SoundLib_CreateBackendMulti(api, nullptr);
   if (backend == nullptr) {
      return 0;
   }
   // Asks the backend itself rather than trusting the request, so a fall-back shows: a request for
   // PulseAudio can come back with the ALSA bit.
   uint32_t got = backend->ops->getApi(backend);
   SoundLib_DestroyBackend(backend);
   return got;
}

TEST(SoundLibBackendChoice, ApiBitsPickTheirBackendAndOnlyOneBitIsAccepted)
{
   ScopedEnv env;
   env.Set("PULSE_SERVER", "unix:/nonexistent/pulse-socket");  // no PulseAudio: its fall-back shows
   env.Set("RT_OVIKLOADER_DISABLE_ALSA", nullptr);
   struct Case {
      uint32_t api;
      const char *session;
      uint32_t expected;
      bool warns;
   };
   // 4 and 0x10000 are single bits outside the supported map and 0 has no bit, so these warn,
   // while two bits at once are refused without a word. For the automatic choices the session type
   // must read "wayland" exactly: "Wayland" gives ALSA, like an unset one.
   const Case cases[] = {
      {0, nullptr, 0, true},
      {3, nullptr, 0, false},  // two bits: silently refused
      {4, nullptr, 0, true},
      {0x10000, nullptr, 0, true},
      {SOUND_API_DUMMY | SOUND_API_FILE, nullptr, 0, false},
      {SOUND_API_DUMMY, nullptr, SOUND_API_DUMMY, false},
      {SOUND_API_FILE, nullptr, SOUND_API_FILE, false},
      {SOUND_API_ALSA, nullptr, SOUND_API_ALSA, false},
      {SOUND_API_PULSE, nullptr, SOUND_API_ALSA, false},
      {SOUND_API_PIPEWIRE, nullptr, SOUND_API_PIPEWIRE, false},
      {SOUND_API_AUTO, nullptr, SOUND_API_ALSA, false},
      {SOUND_API_AUTO, "wayland", SOUND_API_PIPEWIRE, false},
      {SOUND_API_AUTO, "Wayland", SOUND_API_ALSA, false},
      {SOUND_API_AUTO_UNWRAPPED, "x11", SOUND_API_ALSA, false},
      {SOUND_API_AUTO_UNWRAPPED, "wayland", SOUND_API_PIPEWIRE, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "api " << c.api << " session " << (c.session ? c.session : "(unset)"));
      // Set for every case, with null removing the variable, so neither the previous case nor the
      // desktop running the tests affects the choice.
      env.Set("XDG_SESSION_TYPE", c.session);
      LogCapture log(LOG_WARNING);
      EXPECT_EQ(c.expected, ApiOf(c.api));
      char warning[96];
      snprintf(warning, sizeof warning, "SOUNDLIB: SoundLib_CreateBackendMulti: API: %x is not supported.\n", c.api);
      // Checks both directions: the warning must name the refused bits in hexadecimal, such as
      // 10000, and must be absent in the cases that do not expect it.
      EXPECT_EQ(c.warns, log.Contains(warning));
   }
}

TEST(SoundLibBackendChoice, WithoutAlsaThePulseFallBackGivesNone)
{
   ScopedEnv env;
   env.Set("PULSE_SERVER", "unix:/nonexistent/pulse-socket");
   env.Set("RT_OVIKLOADER_DISABLE_ALSA", "");  // set, even empty, disables the library
   env.Set("XDG_SESSION_TYPE", nullptr);
   LogCapture log(LOG_WARNING);
   // The server cannot be reached, and the ALSA backend that would take its place has no library,
   // so no backend is left. With no session type set, the automatic choice ends the same way.
   EXPECT_EQ(0u, ApiOf(SOUND_API_PULSE));
   EXPECT_EQ(0u, ApiOf(SOUND_API_AUTO));
   EXPECT_TRUE(log.Contains("SOUNDLIB: SoundLoadAlsa: Not loading ALSA library: \n"));
}

}  // namespace
