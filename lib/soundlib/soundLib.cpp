/*
 * The sound library's core: the choice of a backend by API bit, the checks of
 * stream parameters, the stream list of a backend and the stream state machine.
 * Everything after the checks is a call through the backend's or the stream's
 * operation table.
 */
#include "soundlib/soundLib.h"

#include <stdlib.h>
#include <string.h>

#include "lock/mxuser.h"
#include "log/log.h"
#include "soundlib/soundBackends.h"
#include "soundlib/soundMuxBackend.h"

// Turns one API bit into a backend and drives its streams through a small state machine. A request
// is checked against the supported mask, passed to a device's creator and usually wrapped by the
// mux. Streams are built by the backend, completed here with callback and state, and linked into
// the backend's ring. A new state is written before the matching operation is called, so a backend
// thread that reads it sees the change. Destroying a backend empties the ring first. The remaining
// functions are helpers for backends: head setup, locked data delivery and reference-counted
// tables.
bool SoundLib_GetSupportedAPIs(uint32_t *apis)
{
   if (apis == nullptr) {
      Log_Warning("SOUNDLIB: %s: Invalid bit map.\n", __func__);
      return false;
   }
   *apis = SOUND_API_SUPPORTED_MAP;
   return true;
}

// A plain device bit, not the automatic choice; passed to SoundLib_CreateBackendMulti it still
// falls back to ALSA when PulseAudio is not available.
uint32_t SoundLib_GetDefaultAPI(void)
{
   return SOUND_API_PULSE;
}

/* PipeWire on a Wayland session; elsewhere PulseAudio, then ALSA. */
static SoundBackend *SoundLibCreateAutomaticBackend(const char *name)
{
   const char *session = getenv("XDG_SESSION_TYPE");
   if (session != nullptr && strcmp(session, "wayland") == 0) {
      // No fallback on this path: if PipeWire fails, the caller gets null.
      return SoundLib_CreatePipewireBackend(name);
   }
   SoundBackend *backend = SoundLib_CreatePulseBackend(name);
   return backend != nullptr ? backend : SoundLib_CreateAlsaBackend(name);
}

static SoundBackend *SoundLibCreateBackendOnChannel(uint32_t api, const char *name, uint32_t channel)
{
   // Rejects requests without a single supported bit, such as 4. A mix such as 2 + 16 = 18 passes
   // this test and ends in the default case below, which returns null without a log line.
   if ((api & SOUND_API_SUPPORTED_MAP) == 0) {
      Log_Warning("SOUNDLIB: %s: API: %x is not supported.\n", "SoundLib_CreateBackendMulti", api);
      return nullptr;
   }
   SoundBackend *backend = nullptr;
   switch (api) {
   case SOUND_API_AUTO:
   case SOUND_API_AUTO_UNWRAPPED:
      backend = SoundLibCreateAutomaticBackend(name);
      break;
   case SOUND_API_PULSE:
      backend = SoundLib_CreatePulseBackend(name);
      if (backend == nullptr) {
         backend = SoundLib_CreateAlsaBackend(name);
      }
      break;
   case SOUND_API_ALSA:
      backend = SoundLib_CreateAlsaBackend(name);
      break;
   case SOUND_API_DUMMY:
      backend = SoundLib_CreateDummyBackend(name);
      break;
   case SOUND_API_FILE:
      backend = SoundLib_CreateAudioFileBackend(name);
      break;
   case SOUND_API_PIPEWIRE:
      backend = SoundLib_CreatePipewireBackend(name);
      break;
   default:  // several bits together
      return nullptr;
   }
   // SOUND_API_AUTO and SOUND_API_AUTO_UNWRAPPED pick the same device and differ only here.
   // Explicitly named devices are wrapped too.
   if (backend != nullptr && api != SOUND_API_AUTO_UNWRAPPED) {
      backend = SoundMux_WrapBackend(channel, backend);
   }
   return backend;
}

SoundBackend *SoundLib_CreateBackendMulti(uint32_t api, const char *name)
{
   return SoundLibCreateBackendOnChannel(api, name, 0);
}

// The null test comes first, so the fields are read only from a real record. 20-bit samples in
// 24-bit containers pass; 24 bits in 16 fail, and so does a 12-bit container. Mode and format are
// only checked for being non-zero, which leaves unsupported values to the backend.
static bool SoundLibParamsValid(const SoundStreamParams *params, uint64_t bufferSize, uint32_t count)
{
   return params != nullptr && params->rate != 0 && params->sampleBits != 0 && params->containerBits != 0 &&
          params->containerBits % 8 == 0 && params->containerBits >= params->sampleBits &&
          params->channels != 0 && params->mode != 0 && params->format != 0 && bufferSize != 0 && count != 0;
}

/* A new stream goes directly behind the anchor's element; the anchor itself does not move. */
static void SoundLibLinkStream(SoundBackend *backend, SoundStream *stream)
{
   SoundStream *anchor = backend->streams;
   if (anchor == nullptr) {
      // A lone stream points to itself, so the ring has no null links, and unlinking recognizes
      // the last element by this.
      stream->next = stream;
      stream->prev = stream;
      backend->streams = stream;
      return;
   }
   stream->prev = anchor;
   // The old neighbour is read and relinked before anchor->next is overwritten. With A as anchor
   // and B behind it, adding C gives A, C, B.
   stream->next = anchor->next;
   anchor->next->prev = stream;
   anchor->next = stream;
}

// Expects a linked stream and reaches its backend through it, so it has to run before the record
// is freed.
static void SoundLibUnlinkStream(SoundStream *stream)
{
   SoundBackend *backend = stream->backend;
   if (stream->next == stream) {
      backend->streams = nullptr;
   } else {
      stream->prev->next = stream->next;
      stream->next->prev = stream->prev;
      if (backend->streams == stream) {
         backend->streams = stream->prev;
      }
   }
   stream->next = nullptr;
   stream->prev = nullptr;
}

bool SoundLib_CreateSyncSoundStream(SoundBackend *backend, const SoundStreamParams *params, uint64_t bufferSize,
                                    uint32_t count, SoundStreamCallback callback, void *clientData,
                                    MXUserRecLock *lock, SoundStream **stream)
{
   if (!SoundLibParamsValid(params, bufferSize, count)) {
      Log_Warning("SOUNDLIB: %s: Invalid sound stream parameters.\n", __func__);
      return false;
   }
   // The backend returns the stream in state DESTROYING with no callback; the lines below complete
   // it. On failure *stream is left untouched.
   SoundStream *created = backend->ops->createStream(backend, params, bufferSize, count, lock, clientData);
   if (created == nullptr) {
      Log_Info("SOUNDLIB: %s: Failed to create sound stream.\n", __func__);
      return false;
   }
   created->callback = callback;
   created->clientData = clientData;
   // Stored after the callback and its data, so a thread that sees CREATED also sees both.
   created->state.store(SOUND_STREAM_CREATED);
   SoundLibLinkStream(backend, created);
   *stream = created;
   return true;
}

bool SoundLib_CreateSyncSoundStreamNoLock(SoundBackend *backend, const SoundStreamParams *params,
                                          uint64_t bufferSize, uint32_t count, SoundStreamCallback callback,
                                          void *clientData, SoundStream **stream)
{
   return SoundLib_CreateSyncSoundStream(backend, params, bufferSize, count, callback, clientData, nullptr,
                                         stream);
}

// Starts a created, paused or stopped stream alike; starting a running one succeeds without
// calling the backend again.
bool SoundLib_StartSoundStream(SoundStream *stream)
{
   if (stream->state.load() == SOUND_STREAM_STARTED) {
      return true;
   }
   // Must precede the start operation: a first tick may run on another thread before start
   // returns, and the dummy device re-arms its timer only in this state.
   stream->state.store(SOUND_STREAM_STARTED);
   if (!stream->ops->start(stream)) {
      // Marks the stream as not running, so a later stop or destroy does not call into a device
      // that did not start.
      stream->state.store(SOUND_STREAM_STOPPED);
      return false;
   }
   return true;
}

void SoundLib_PauseSoundStream(SoundStream *stream)
{
   // Swapping and testing in one atomic step means that of several competing calls only one sees
   // STARTED and reaches the backend. The new state is stored even if the stream was not running.
   if (stream->state.exchange(SOUND_STREAM_PAUSED) == SOUND_STREAM_STARTED) {
      stream->ops->pause(stream);
   }
}

void SoundLib_StopSoundStream(SoundStream *stream)
{
   // Same pattern as pausing. Stop and abort leave the same state and differ only in the operation
   // called.
   if (stream->state.exchange(SOUND_STREAM_STOPPED) == SOUND_STREAM_STARTED) {
      stream->ops->stop(stream);
   }
}

void SoundLib_AbortSoundStream(SoundStream *stream)
{
   if (stream->state.exchange(SOUND_STREAM_STOPPED) == SOUND_STREAM_STARTED) {
      stream->ops->abort(stream);
   }
}

void SoundLib_DestroySoundStream(SoundStream *stream)
{
   SoundLib_AbortSoundStream(stream);  // only a running stream is aborted; a paused one just stops
   // Done while the record and its neighbours still exist; the destroy operation below frees the
   // stream, so nothing may touch it afterwards.
   SoundLibUnlinkStream(stream);
   stream->state.store(SOUND_STREAM_DESTROYING);
   stream->ops->destroy(stream);
}

void SoundLib_DestroyBackend(SoundBackend *backend)
{
   // Each pass removes one stream, so the loop ends with an empty ring. The backend must go last
   // because unlinking writes to it.
   while (backend->streams != nullptr) {
      SoundLib_DestroySoundStream(backend->streams);  // the anchor then moves to the previous element
   }
   backend->ops->destroy(backend);
}

void SoundLib_SoundStreamControl(SoundStream *stream, ...)
{
   va_list args;
   va_start(args, stream);
   stream->ops->control(stream, args);
   va_end(args);
}

void SoundLib_NoOpAuxiliary(SoundStream *, va_list)
{
}

void SoundLib_NoOpControl(SoundStream *, va_list)
{
}

// For backends to call on a new record. Parameters are copied, so the caller's record may go away,
// while the operation table is kept by pointer and must outlive the stream.
void SoundLib_InitStreamHead(SoundStream *stream, const SoundStreamOps *ops, SoundBackend *backend,
                             const SoundStreamParams *params, MXUserRecLock *lock)
{
   stream->ops = ops;
   stream->backend = backend;
   // Not usable yet: the state becomes CREATED once the callback is in place.
   stream->state.store(SOUND_STREAM_DESTROYING);
   stream->params = *params;
   stream->callback = nullptr;
   stream->clientData = nullptr;
   stream->next = nullptr;
   stream->prev = nullptr;
   stream->lock = lock;
}

// Takes no lock, unlike SoundLib_DeliverData. The word passed to the client is a local and valid
// only during the call.
void SoundLib_ReportError(SoundStream *stream)
{
   uint32_t failed = 1;
   if (stream->callback != nullptr) {
      stream->callback(SOUND_EVENT_ERROR, &failed, sizeof failed, stream->clientData);
   }
}

// The client changes buffer->size in the caller's own record, which is how a playing backend
// learns how much was written. Without a callback the size stays as it was.
void SoundLib_DeliverData(SoundStream *stream, SoundBuffer *buffer)
{
   if (stream->lock != nullptr) {
      MXUser_AcquireRecLock(stream->lock);
   }
   if (stream->callback != nullptr) {
      stream->callback(SOUND_EVENT_DATA, buffer, sizeof *buffer, stream->clientData);
   }
   if (stream->lock != nullptr) {
      MXUser_ReleaseRecLock(stream->lock);
   }
}

bool SoundLib_GetPlainInfo(SoundBackend *, SoundBackendInfo *info)
{
   *info = SoundBackendInfo{0, 0, 0, 0, 1};
   return true;
}

bool SoundLib_QueryNothing(SoundBackend *, uint64_t *first, uint64_t *second)
{
   *first = 0;
   *second = 0;
   return true;
}

// The block must come from malloc or a relative of it.
void SoundLib_FreeBlock(SoundBackend *, void *block)
{
   free(block);
}

// The mutex is held across open, so two threads asking at once open the table a single time. A
// failed open counts no user, and the next call tries again.
void *SoundLib_AcquireTable(SoundSharedTable *shared, void *(*open)(void))
{
   std::lock_guard<std::mutex> guard(shared->lock);
   if (shared->table == nullptr) {
      shared->table = open();
      if (shared->table == nullptr) {
         return nullptr;
      }
   }
   shared->users++;
   return shared->table;
}

void SoundLib_ReleaseTable(SoundSharedTable *shared, const void *table, void (*close)(void *table))
{
   // Lets a caller release the result of a failed acquire.
   if (table == nullptr) {
      return;
   }
   std::lock_guard<std::mutex> guard(shared->lock);
   // The order matters: a table that is not the shared one, or a count already at 0, returns
   // before the decrement, so the count cannot wrap. With two users the first release leaves 1 and
   // returns; the second reaches 0 and closes.
   if (table != shared->table || shared->users == 0 || --shared->users > 0) {
      return;
   }
   close(shared->table);
   // Cleared so that the next acquire opens a new table instead of returning the closed one.
   shared->table = nullptr;
}
