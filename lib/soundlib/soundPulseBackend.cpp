/*
 * The PulseAudio backend: a run-time loaded libpulse, one threaded main loop
 * and context per backend, one server stream per sound stream. Everything that
 * touches PulseAudio objects runs under the main-loop lock, which the
 * callbacks already hold.
 */
#include "soundlib/soundPulseBackend.h"

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "config/config.h"
#include "log/log.h"
#include "misc/posix.h"
#include "public/verify.h"
#include "soundlib/soundBackends.h"

// One table serves the whole process: the load and unload functions below hand it to the shared
// acquire and release helpers, together with the function that opens or closes the library.
static SoundSharedTable gSoundPulseTable;

// Tried in this order. The unversioned name usually comes with development packages, so on an
// ordinary system it is often the second name that loads.
static const char *const kSoundPulseLibraries[] = {"libpulse.so", "libpulse.so.0"};

// Builds a complete table or none: the library is opened first, then each symbol is looked up, and
// the first missing one undoes both the open and the allocation. Callers can therefore use the
// entries without checking them for null.
static void *SoundPulseOpenLibrary(void)
{
   void *handle = nullptr;
   for (const char *name : kSoundPulseLibraries) {
      // RTLD_NOW makes unresolved references fail here, where the next name can still be tried,
      // instead of at a later call. RTLD_GLOBAL lets libraries loaded afterwards resolve against
      // this one.
      handle = Posix_DlopenUtf8(name, RTLD_NOW | RTLD_GLOBAL);
      if (handle != nullptr) {
         break;
      }
   }
   if (handle == nullptr) {
      Log_Info("SOUNDLIB: %s: Failed to load PulseAudio sound library: %s.\n", "SoundLoadPulse", dlerror());
      return nullptr;
   }
   SoundPulseApi *api = new SoundPulseApi();
   api->handle = handle;
// Expands to a statement that can return from the enclosing function, so it works only where
// handle and api are in scope. The dlerror text is read before dlclose, which may replace it.
#define SOUND_PULSE_LOOKUP(name)                                                                          \
   api->name = reinterpret_cast<decltype(api->name)>(dlsym(handle, #name));                               \
   if (api->name == nullptr) {                                                                            \
      Log_Warning("SOUNDLIB: %s: %s: (%s): %s.\n", "SoundLoadPulse", "Failed to load PulseAudio library symbol", \
                  #name, dlerror());                                                                      \
      dlclose(handle);                                                                                    \
      delete api;                                                                                         \
      return nullptr;                                                                                     \
   }
   SOUND_PULSE_FUNCTIONS(SOUND_PULSE_LOOKUP)
   SOUND_PULSE_LOOKUP(pa_operation_cancel)
#undef SOUND_PULSE_LOOKUP
   return api;
}

// Runs when the table is released for good. The table is deleted even when dlclose reports an
// error, so the function pointers in it must not be used after this.
static void SoundPulseCloseLibrary(void *table)
{
   SoundPulseApi *api = static_cast<SoundPulseApi *>(table);
   if (dlclose(api->handle) != 0) {
      Log_Info("Error closing PulseAudio library: %s\n", dlerror());
   }
   delete api;
}

const SoundPulseApi *SoundLoadPulse(void)
{
   return static_cast<const SoundPulseApi *>(SoundLib_AcquireTable(&gSoundPulseTable, SoundPulseOpenLibrary));
}

void SoundUnloadPulse(const SoundPulseApi *api)
{
   SoundLib_ReleaseTable(&gSoundPulseTable, api, SoundPulseCloseLibrary);
}

// Both sizes must match a row. For example 24 bits in a 24-bit container give packed three-byte
// samples, 24 in 32 give S32LE, which takes the valid bits from the top of the container, and 16
// in 32 match nothing and give PA_SAMPLE_INVALID.
pa_sample_format_t SoundPulse_Format(uint32_t sampleBits, uint32_t containerBits)
{
   struct Row {
      uint32_t sampleBits, containerBits;
      pa_sample_format_t format;
   };
   static const Row kFormats[] = {
      {8, 8, PA_SAMPLE_U8},      {16, 16, PA_SAMPLE_S16LE}, {24, 24, PA_SAMPLE_S24LE},
      {24, 32, PA_SAMPLE_S32LE}, {32, 32, PA_SAMPLE_S32LE},
   };
   for (const Row &row : kFormats) {
      if (row.sampleBits == sampleBits && row.containerBits == containerBits) {
         return row.format;
      }
   }
   Log_Warning("SOUNDLIB: Unsupported sample format: sample size = %u-bit, container size = %u-bit.\n", sampleBits,
               containerBits);
   return PA_SAMPLE_INVALID;
}

namespace {

// The head must stay the first member, because the backend operations receive a SoundBackend
// pointer and cast it back to this type. The creator zero-initialises the record, which lets the
// destroy function work on a half-built one.
struct SoundPulseBackend {
   SoundBackend head;
   const SoundPulseApi *api;
   pa_threaded_mainloop *loop;
   pa_mainloop_api *loopApi;
   pa_context *context;
   // Used for PLAY connections alone; null lets the server choose the sink. Owned by the backend
   // and freed with it.
   char *deviceName;
};

enum SoundPulseDirection : uint8_t {
   SOUND_PULSE_PLAYBACK = 1,
   SOUND_PULSE_RECORD = 2,
};

// As with the backend, the head comes first so that AsPulse can cast the generic stream pointer
// back.
struct SoundPulseStream {
   SoundStream head;
   // Not owned. Ending or destroying a stream uses the backend's loop and function table, so a
   // stream has to be destroyed before its backend.
   SoundPulseBackend *backend;
   // Becomes null once the stream has ended, either in the drain or flush completion or in
   // SoundPulseEndStream itself. Functions that use it test for null first or run where it is
   // known to exist.
   pa_stream *stream;
   pa_channel_map channelMap;
   pa_sample_spec sampleSpec;
   uint8_t direction;
   // Owned string. Once set it is either a real source name or the SOUND_PULSE_NO_MONITOR marker;
   // being non-null is what tells a later start that the server has already been asked.
   char *monitorSource;  // null until known
   // Set when the stream ends and never cleared, so late query answers cannot revive it and a new
   // start is refused.
   bool stopped;
   /* Info queries that carry this record; cancelled when the stream ends, so none outlives it. */
   pa_operation *pendingSinkQuery;
   // The sink slot above serves two queries in turn, first the server information and then the
   // default sink; this one holds the check of the source a monitor stream is really attached to.
   pa_operation *pendingSourceQuery;
};

/* The main-loop lock, unless the caller already runs on the main loop's thread. */
class SoundPulseLoopGuard {
public:
   // The loop's own thread already holds the lock while it runs callbacks, and libpulse does not
   // allow taking it from there. The thread is tested first, so the same start, pause and end code
   // works from a callback and from a client thread.
   explicit SoundPulseLoopGuard(SoundPulseBackend *backend)
      : backend_(backend), inThread_(backend->api->pa_threaded_mainloop_in_thread(backend->loop) != 0),
        locked_(!inThread_)
   {
      if (locked_) {
         backend_->api->pa_threaded_mainloop_lock(backend_->loop);
      }
   }
   ~SoundPulseLoopGuard() { Unlock(); }
   // Clears the flag, so an early unlock is not repeated by the destructor. On the loop thread it
   // does nothing, and the lock stays with the loop.
   void Unlock()
   {
      if (locked_) {
         backend_->api->pa_threaded_mainloop_unlock(backend_->loop);
         locked_ = false;
      }
   }
   bool InLoopThread() const { return inThread_; }

private:
   SoundPulseBackend *backend_;
   bool inThread_;
   bool locked_;
};

}  // namespace

static SoundPulseStream *AsPulse(SoundStream *stream)
{
   return reinterpret_cast<SoundPulseStream *>(stream);
}

static const char *SoundPulseError(SoundPulseBackend *backend)
{
   return backend->api->pa_strerror(backend->api->pa_context_errno(backend->context));
}

/* Replaces a pending query, cancelling the one before it. */
static void SoundPulseKeepQuery(SoundPulseStream *stream, pa_operation **slot, pa_operation *query)
{
   // Cancelling comes before dropping the reference: a cancelled operation no longer calls back,
   // whereas an unreferenced one still would, with a stream pointer that may be gone. Passing a
   // null query just empties the slot.
   const SoundPulseApi *api = stream->backend->api;
   if (*slot != nullptr) {
      api->pa_operation_cancel(*slot);
      api->pa_operation_unref(*slot);
   }
   *slot = query;
}

// For a query that has delivered its last answer: the reference is dropped without a cancel, and
// the slot is emptied so that a later cancel does not touch a released operation.
static void SoundPulseFinishQuery(SoundPulseStream *stream, pa_operation **slot)
{
   if (*slot != nullptr) {
      stream->backend->api->pa_operation_unref(*slot);
      *slot = nullptr;
   }
}

static void SoundPulseCancelQueries(SoundPulseStream *stream)
{
   SoundPulseKeepQuery(stream, &stream->pendingSinkQuery, nullptr);
   SoundPulseKeepQuery(stream, &stream->pendingSourceQuery, nullptr);
}

// Takes one fragment per call: peek, deliver, drop. The drop is what moves the read position on,
// so it also follows a hole or a failed allocation; without it the next peek would return the same
// fragment.
static void SoundPulseRecordCB(pa_stream *s, size_t, void *userdata)
{
   SoundPulseStream *stream = static_cast<SoundPulseStream *>(userdata);
   const SoundPulseApi *api = stream->backend->api;
   const void *data = nullptr;
   size_t length = 0;
   if (api->pa_stream_peek(s, &data, &length) < 0) {
      Log_Warning("SOUNDLIB: %s: pa_stream_peek failed: %s\n", __func__, SoundPulseError(stream->backend));
      return;
   }
   // Zero length means there was nothing to peek, and libpulse forbids a drop in that case. A hole
   // is different: it has a length but a null data pointer, and must be dropped.
   if (length == 0) {
      Log_Warning("SOUNDLIB: %s: empty buffer\n", __func__);
      return;
   }
   if (data != nullptr) {  // a hole is dropped without the client
      // Peeked memory belongs to libpulse and ends with the drop, so the client gets a private
      // copy that lasts only for the delivery. If the allocation fails, this fragment is lost and
      // recording goes on.
      void *copy = malloc(length);
      if (copy != nullptr) {
         memcpy(copy, data, length);
         SoundBuffer buffer = {copy, length};
         SoundLib_DeliverData(&stream->head, &buffer);
         free(copy);
      }
   }
   api->pa_stream_drop(s);
}

/* Writes the whole request; bytes the client did not fill go out as silence. */
static void SoundPulsePlayCB(pa_stream *s, size_t nbytes, void *userdata)
{
   SoundPulseStream *stream = static_cast<SoundPulseStream *>(userdata);
   // The block is zeroed before the client sees it. If the server asks for 6000 bytes and the
   // client fills 4000, the last 2000 stay zero.
   void *block = calloc(1, nbytes);
   if (block == nullptr) {
      return;
   }
   SoundBuffer buffer = {block, nbytes};
   SoundLib_DeliverData(&stream->head, &buffer);
   // The length is the server's nbytes, not what the delivery may have left in the buffer record.
   // Passing free hands the block to libpulse, which releases it when it is done with it, so it
   // must not be freed here.
   stream->backend->api->pa_stream_write(s, block, nbytes, free, 0, PA_SEEK_RELATIVE);
}

// Called with the source and then once more with a non-zero eol, which is also how an error
// arrives. Only that last call releases the query.
static void SoundPulseSourceInfoCB(pa_context *, const pa_source_info *info, int eol, void *userdata)
{
   SoundPulseStream *stream = static_cast<SoundPulseStream *>(userdata);
   if (eol != 0) {
      SoundPulseFinishQuery(stream, &stream->pendingSourceQuery);
      return;
   }
   if (info == nullptr || stream->head.params.mode != RECORD_MONITOR || stream->stream == nullptr) {
      return;
   }
   // A monitor stream never delivers data from an ordinary source.
   bool isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
   // Removing the callback keeps the stream connected but silent for the client. If the stream
   // later moves back to a monitor, the moved callback repeats the query and the read callback is
   // installed again.
   stream->backend->api->pa_stream_set_read_callback(stream->stream, isMonitor ? SoundPulseRecordCB : nullptr,
                                                     isMonitor ? stream : nullptr);
}

// Asks which source the stream is attached to now, which can differ from the one requested at
// connection time. It runs after an uncork and after a move; the answer arrives in
// SoundPulseSourceInfoCB.
static void SoundPulseCheckMonitorSource(SoundPulseStream *stream)
{
   if (stream->head.params.mode != RECORD_MONITOR || stream->stream == nullptr) {
      return;
   }
   const SoundPulseApi *api = stream->backend->api;
   uint32_t index = api->pa_stream_get_device_index(stream->stream);
   // There is no index while the stream is not connected, so there is nothing to ask about.
   if (index == PA_INVALID_INDEX) {
      return;
   }
   SoundPulseKeepQuery(stream, &stream->pendingSourceQuery,
                       api->pa_context_get_source_info_by_index(stream->backend->context, index,
                                                                SoundPulseSourceInfoCB, stream));
}

static void SoundPulseStreamMovedCB(pa_stream *, void *userdata)
{
   SoundPulseCheckMonitorSource(static_cast<SoundPulseStream *>(userdata));
}

// Completes a start that came before the server had finished creating the stream. It runs on the
// loop thread with the lock held, so it can cork and query directly.
static void SoundPulseStreamStateCB(pa_stream *s, void *userdata)
{
   SoundPulseStream *stream = static_cast<SoundPulseStream *>(userdata);
   const SoundPulseApi *api = stream->backend->api;
   switch (api->pa_stream_get_state(s)) {
   case PA_STREAM_READY:
      // Streams connect corked, so one that was paused while still being created simply stays
      // corked here. The corked test is for greater than zero because a negative value reports an
      // error.
      if (stream->head.state.load() == SOUND_STREAM_STARTED && api->pa_stream_is_corked(s) > 0) {
         pa_operation *uncork = api->pa_stream_cork(s, 0, nullptr, nullptr);
         if (uncork != nullptr) {
            api->pa_operation_unref(uncork);
         }
         SoundPulseCheckMonitorSource(stream);
      }
      break;
   case PA_STREAM_FAILED:
      Log_Warning("SOUNDLIB: %s: Stream failed: %s\n", __func__, SoundPulseError(stream->backend));
      break;
   default:
      break;
   }
   // An end that waits for the server's answer to the stream's creation wakes on every change.
   api->pa_threaded_mainloop_signal(stream->backend->loop, 0);
}

// Declared early because the monitor query callbacks call it again once they know the source name.
static bool SoundPulseStartStream(SoundStream *head);

// Stores a marker rather than null for a missing name; a null would send the next start back to
// the server with the same question.
static void SoundPulseSetMonitorSource(SoundPulseStream *stream, const char *name)
{
   free(stream->monitorSource);
   stream->monitorSource = strdup(name != nullptr ? name : SOUND_PULSE_NO_MONITOR);
}

// Second step of the monitor look-up. With the name stored, the start it calls takes the
// connecting branch instead of asking again.
static void SoundPulseSinkInfoCB(pa_context *, const pa_sink_info *info, int eol, void *userdata)
{
   SoundPulseStream *stream = static_cast<SoundPulseStream *>(userdata);
   if (eol != 0) {
      SoundPulseFinishQuery(stream, &stream->pendingSinkQuery);
      return;
   }
   // Guards against an answer for a stream that has ended, which must not be connected.
   if (info == nullptr || stream->head.params.mode != RECORD_MONITOR || stream->stopped) {
      return;
   }
   SoundPulseSetMonitorSource(stream, info->monitor_source_name);
   SoundPulseStartStream(&stream->head);
}

// First step of the monitor look-up. This answer comes once, without an eol call, so its query is
// released at the top; that also frees the slot for the sink query stored directly below.
static void SoundPulseServerInfoCB(pa_context *context, const pa_server_info *info, void *userdata)
{
   SoundPulseStream *stream = static_cast<SoundPulseStream *>(userdata);
   SoundPulseFinishQuery(stream, &stream->pendingSinkQuery);
   if (stream->stopped) {
      return;
   }
   if (info != nullptr && info->default_sink_name != nullptr) {
      stream->pendingSinkQuery = stream->backend->api->pa_context_get_sink_info_by_name(
         context, info->default_sink_name, SoundPulseSinkInfoCB, stream);
      return;
   }
   // Without a default sink the marker is stored, and the stream connects to the server's default
   // source. The later source check then stops delivery if that source is not a monitor.
   SoundPulseSetMonitorSource(stream, nullptr);
   SoundPulseStartStream(&stream->head);
}

// A value of (uint32_t)-1 leaves the choice to the server. Playback uses the target length and
// minimum request, recording the fragment size. For 16-bit stereo at 48000 Hz a frame is 4 bytes,
// so 6000 bytes are 1500 frames or 31.25 ms, and 2000 bytes are about 10.4 ms.
static pa_buffer_attr SoundPulseBufferAttributes(void)
{
   pa_buffer_attr attr;
   attr.maxlength = (uint32_t)-1;
   attr.tlength = SOUND_PULSE_TARGET_LENGTH;
   attr.prebuf = (uint32_t)-1;
   attr.minreq = SOUND_PULSE_MIN_REQUEST;
   attr.fragsize = SOUND_PULSE_FRAGMENT_SIZE;
   return attr;
}

/* Connects an unconnected server stream; false when the connection was refused. Under the loop lock. */
static bool SoundPulseConnect(SoundPulseStream *stream, bool *waitingForMonitor)
{
   SoundPulseBackend *backend = stream->backend;
   const SoundPulseApi *api = backend->api;
   pa_buffer_attr attr = SoundPulseBufferAttributes();
   int result = 0;
   *waitingForMonitor = false;
   switch (stream->head.params.mode) {
   case PLAY: {
      api->pa_stream_set_write_callback(stream->stream, SoundPulsePlayCB, stream);
      // A stream opened on a named device is pinned to it; without a name the server may move it
      // to another sink.
      int flags = PA_STREAM_START_CORKED | (backend->deviceName != nullptr ? PA_STREAM_DONT_MOVE : 0);
      result = api->pa_stream_connect_playback(stream->stream, backend->deviceName, &attr, (pa_stream_flags_t)flags,
                                               nullptr, nullptr);
      break;
   }
   case RECORD:
      api->pa_stream_set_read_callback(stream->stream, SoundPulseRecordCB, stream);
      result = api->pa_stream_connect_record(stream->stream, nullptr, nullptr, PA_STREAM_START_CORKED);
      break;
   case RECORD_MONITOR:
      // On the first start the source is unknown, so the stream stays unconnected and true is
      // returned while the look-up runs. Its callbacks start the stream again, and that second
      // pass skips this branch because monitorSource is set.
      if (stream->monitorSource == nullptr) {
         api->pa_stream_set_moved_callback(stream->stream, SoundPulseStreamMovedCB, stream);
         SoundPulseKeepQuery(stream, &stream->pendingSinkQuery,
                             api->pa_context_get_server_info(backend->context, SoundPulseServerInfoCB, stream));
         *waitingForMonitor = true;
         return true;
      }
      api->pa_stream_set_read_callback(stream->stream, SoundPulseRecordCB, stream);
      // The marker is turned back into a null device here; passing it on as a name would ask the
      // server for a source called "(NULL)".
      result = api->pa_stream_connect_record(
         stream->stream, strcmp(stream->monitorSource, SOUND_PULSE_NO_MONITOR) == 0 ? nullptr : stream->monitorSource,
         &attr, (pa_stream_flags_t)(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY));
      break;
   default:
      NOT_IMPLEMENTED();
   }
   if (result < 0) {
      Log_Warning("SOUNDLIB: %s: stream %p failed to connect: %s\n", "SoundPulseStartStream", (void *)stream->stream,
                  SoundPulseError(backend));
      return false;
   }
   return true;
}

// Serves a first start, a start after a pause and the restart from the monitor look-up. An
// unconnected stream is connected first, and a ready one is uncorked. True can mean that the start
// is still under way, so a later failure is seen in the state callback, not by this caller.
static bool SoundPulseStartStream(SoundStream *head)
{
   SoundPulseStream *stream = AsPulse(head);
   SoundPulseBackend *backend = stream->backend;
   const SoundPulseApi *api = backend->api;
   if (stream->stopped || stream->stream == nullptr) {
      Log_Warning("SOUNDLIB: %s: stream %p was stopped; it can only be destroyed\n", __func__, (void *)stream);
      return false;
   }
   SoundPulseLoopGuard guard(backend);
   if (api->pa_stream_get_state(stream->stream) == PA_STREAM_UNCONNECTED) {
      bool waitingForMonitor = false;
      if (!SoundPulseConnect(stream, &waitingForMonitor)) {
         return false;
      }
      // Nothing is connected yet, so uncorking would fail; the look-up callbacks carry on from
      // here.
      if (waitingForMonitor) {
         return true;
      }
   }
   if (api->pa_stream_get_state(stream->stream) != PA_STREAM_READY) {
      return true;  // the state callback uncorks it once it is ready
   }
   pa_operation *uncork = api->pa_stream_cork(stream->stream, 0, nullptr, nullptr);
   if (uncork == nullptr) {
      guard.Unlock();
      Log_Warning("SOUNDLIB: %s: stream %p failed to start: %s\n", __func__, (void *)stream->stream,
                  SoundPulseError(backend));
      return false;
   }
   // Dropping the reference does not cancel the request. The uncork proceeds without anyone
   // waiting for it.
   api->pa_operation_unref(uncork);
   SoundPulseCheckMonitorSource(stream);
   return true;
}

// Corks without waiting for the server. The stream stays connected, so the next start only has to
// uncork it.
static void SoundPulsePauseStream(SoundStream *head)
{
   SoundPulseStream *stream = AsPulse(head);
   if (stream->stream == nullptr) {
      return;
   }
   SoundPulseLoopGuard guard(stream->backend);
   pa_operation *cork = stream->backend->api->pa_stream_cork(stream->stream, 1, nullptr, nullptr);
   if (cork != nullptr) {
      stream->backend->api->pa_operation_unref(cork);
   }
}

// Call it with the loop lock held. The state callback is removed before the disconnect, so the
// resulting state change no longer reaches the stream record. Clearing the pointer makes a second
// call do nothing.
static void SoundPulseReleaseServerStream(SoundPulseStream *stream)
{
   const SoundPulseApi *api = stream->backend->api;
   if (stream->stream != nullptr) {
      api->pa_stream_set_state_callback(stream->stream, nullptr, nullptr);
      api->pa_stream_disconnect(stream->stream);
      api->pa_stream_unref(stream->stream);
      stream->stream = nullptr;
   }
}

// Runs on the loop thread when the drain or flush has finished, releases the stream and wakes the
// thread waiting in SoundPulseEndStream.
static void SoundPulseStreamDrainCompleteCB(pa_stream *, int, void *userdata)
{
   SoundPulseStream *stream = static_cast<SoundPulseStream *>(userdata);
   SoundPulseReleaseServerStream(stream);
   stream->backend->api->pa_threaded_mainloop_signal(stream->backend->loop, 0);
}

/*
 * Drains (stop) or flushes (abort) and releases the server stream. On the main
 * loop's own thread it cannot wait for the server, so it releases at once.
 */
static void SoundPulseEndStream(SoundPulseStream *stream, bool drain)
{
   SoundPulseBackend *backend = stream->backend;
   const SoundPulseApi *api = backend->api;
   // Held to the end of the function, but each wait releases it while sleeping. The loop thread
   // can then run the callbacks this function waits for.
   SoundPulseLoopGuard guard(backend);
   // Queries go first: their callbacks hold this record and could otherwise connect the stream
   // again while it is being ended.
   SoundPulseCancelQueries(stream);
   stream->stopped = true;
   if (stream->stream == nullptr) {
      return;
   }
   // With the data callbacks detached the client is asked for nothing more, and a drain plays out
   // just what is already queued.
   api->pa_stream_set_write_callback(stream->stream, nullptr, nullptr);
   api->pa_stream_set_read_callback(stream->stream, nullptr, nullptr);
   api->pa_stream_set_moved_callback(stream->stream, nullptr, nullptr);
   pa_operation *ending = nullptr;
   // A stream disconnected while the server creates it stays on the server until the context goes: its
   // creation is awaited first (the state callback signals the loop).
   while (!guard.InLoopThread() && api->pa_stream_get_state(stream->stream) == PA_STREAM_CREATING) {
      // Wake-ups carry no reason and may be meant for another waiter, so the state is tested again
      // after each one. A failed creation also leaves this loop.
      api->pa_threaded_mainloop_wait(backend->loop);
   }
   // Draining and flushing need a stream that is ready. In other states, or when the request
   // returns null, the stream is released below without waiting.
   if (!guard.InLoopThread() && api->pa_stream_get_state(stream->stream) == PA_STREAM_READY) {
      ending = drain ? api->pa_stream_drain(stream->stream, SoundPulseStreamDrainCompleteCB, stream)
                     : api->pa_stream_flush(stream->stream, SoundPulseStreamDrainCompleteCB, stream);
   }
   if (ending != nullptr) {
      // The operation stops running when it completes or when libpulse cancels it, for example
      // because the connection was lost, so a dead server does not hold the caller here.
      while (api->pa_operation_get_state(ending) == PA_OPERATION_RUNNING) {
         api->pa_threaded_mainloop_wait(backend->loop);
      }
      api->pa_operation_unref(ending);
   }
   SoundPulseReleaseServerStream(stream);  // nothing when the completion released it
}

static void SoundPulseStopStream(SoundStream *head)
{
   SoundPulseEndStream(AsPulse(head), true);
}

static void SoundPulseAbortStream(SoundStream *head)
{
   SoundPulseEndStream(AsPulse(head), false);
}

static void SoundPulseDestroyStream(SoundStream *head)
{
   SoundPulseStream *stream = AsPulse(head);
   // A stream that was never stopped is aborted, discarding queued audio. One already stopped or
   // aborted has no server stream or queries left, and just its memory is freed.
   if (!stream->stopped) {
      SoundPulseEndStream(stream, false);
   }
   free(stream->monitorSource);
   delete stream;
}

static const SoundStreamOps kSoundPulseStreamOps = {
   SoundPulseStartStream,   SoundPulsePauseStream,  SoundPulseStopStream, SoundPulseAbortStream,
   SoundPulseDestroyStream, SoundLib_NoOpAuxiliary, SoundLib_NoOpControl,
};

// Creates the server-side object without connecting it; the first start does that. The loop lock
// is taken directly rather than through the guard, so this must not be called on the loop's own
// thread.
static SoundStream *SoundPulseCreateSoundStream(SoundBackend *head, const SoundStreamParams *params, uint64_t,
                                                uint32_t, MXUserRecLock *lock, void *)
{
   SoundPulseBackend *backend = reinterpret_cast<SoundPulseBackend *>(head);
   const SoundPulseApi *api = backend->api;
   SoundPulseStream *stream = new (std::nothrow) SoundPulseStream();
   if (stream == nullptr) {
      return nullptr;
   }
   Log_Info("SOUNDLIB: %s: Creating Pulseaudio sound stream %p.\n", __func__, (void *)stream->stream);
   SoundLib_InitStreamHead(&stream->head, &kSoundPulseStreamOps, head, params, lock);
   stream->backend = backend;
   // An unsupported format yields an invalid sample specification, which pa_stream_new rejects;
   // creation then fails through the null check below.
   stream->sampleSpec.format = SoundPulse_Format(params->sampleBits, params->containerBits);
   stream->sampleSpec.rate = params->rate;
   stream->sampleSpec.channels = (uint8_t)params->channels;
   // The extending variant fills in auxiliary positions when the AIFF layout defines none for this
   // channel count, where the plain initialiser would fail.
   api->pa_channel_map_init_extend(&stream->channelMap, params->channels, PA_CHANNEL_MAP_AIFF);
   switch (params->mode) {
   case PLAY:
      stream->direction = SOUND_PULSE_PLAYBACK;
      break;
   case RECORD:
   case RECORD_MONITOR:
      stream->direction = SOUND_PULSE_RECORD;
      break;
   default:
      NOT_IMPLEMENTED();
   }
   char *name = Config_GetStringFmt("stream", "displayName");
   api->pa_threaded_mainloop_lock(backend->loop);
   stream->stream = api->pa_stream_new(backend->context, name != nullptr ? name : "stream", &stream->sampleSpec,
                                       &stream->channelMap);
   free(name);
   if (stream->stream == nullptr) {
      api->pa_threaded_mainloop_unlock(backend->loop);
      delete stream;
      return nullptr;
   }
   // Installed before the stream can be connected, so no state change is missed;
   // SoundPulseEndStream relies on its signal while it waits.
   api->pa_stream_set_state_callback(stream->stream, SoundPulseStreamStateCB, stream);
   api->pa_threaded_mainloop_unlock(backend->loop);
   return &stream->head;
}

static uint32_t SoundPulseGetApi(SoundBackend *)
{
   return SOUND_API_PULSE;
}

static void SoundPulseContextDrainCompleteCB(pa_context *context, void *userdata)
{
   SoundPulseBackend *backend = static_cast<SoundPulseBackend *>(userdata);
   backend->api->pa_context_disconnect(context);
   backend->api->pa_threaded_mainloop_signal(backend->loop, 0);
}

// Also cleans up a partly built backend, so missing members are skipped. It takes the lock and
// stops the loop's thread, neither of which can be done from that thread, so it must be called
// from another one.
static void SoundPulseDestroyBackend(SoundBackend *head)
{
   SoundPulseBackend *backend = reinterpret_cast<SoundPulseBackend *>(head);
   const SoundPulseApi *api = backend->api;
   if (backend->context != nullptr) {
      api->pa_threaded_mainloop_lock(backend->loop);
      // Draining is possible on a ready context only; after a failed connection the code goes
      // straight to the disconnect. A null drain likewise means there is nothing to wait for.
      pa_operation *drain = api->pa_context_get_state(backend->context) == PA_CONTEXT_READY
                               ? api->pa_context_drain(backend->context, SoundPulseContextDrainCompleteCB, backend)
                               : nullptr;
      if (drain != nullptr) {
         while (api->pa_operation_get_state(drain) == PA_OPERATION_RUNNING) {
            api->pa_threaded_mainloop_wait(backend->loop);
         }
         api->pa_operation_unref(drain);
      }
      api->pa_context_disconnect(backend->context);
      api->pa_context_unref(backend->context);
      backend->context = nullptr;
      // The lock has to be released before the stop, because stopping waits for the loop thread to
      // finish and that thread needs the lock to do so.
      api->pa_threaded_mainloop_unlock(backend->loop);
   }
   if (backend->loop != nullptr) {
      api->pa_threaded_mainloop_stop(backend->loop);
      api->pa_threaded_mainloop_free(backend->loop);
   }
   free(backend->deviceName);
   delete backend;
   // Comes last because the calls above go through this table. The pointer was copied to a local,
   // as the backend that held it is already deleted.
   SoundUnloadPulse(api);
}

static const SoundBackendOps kSoundPulseBackendOps = {
   SoundPulseGetApi,    SoundLib_GetPlainInfo,           SoundLib_QueryNothing,
   SoundLib_FreeBlock, SoundPulseCreateSoundStream, SoundPulseDestroyBackend,
};

/* Fatal signals must reach the process's handlers on the loop's thread too. */
static void SoundPulseUnblockFatalSignals(SoundPulseBackend *backend)
{
   // A signal mask belongs to one thread, so this has an effect on the loop's thread only when it
   // runs there. The context callback calls it on reaching the ready state.
   if (!backend->api->pa_threaded_mainloop_in_thread(backend->loop)) {
      Log_Warning("SOUNDLIB: %s: function called from the wrong context.\n", __func__);
      return;
   }
   sigset_t fatal;
   sigemptyset(&fatal);
   sigaddset(&fatal, SIGFPE);
   sigaddset(&fatal, SIGILL);
   sigaddset(&fatal, SIGSEGV);
   sigaddset(&fatal, SIGBUS);
   // pthread_sigmask returns the error number instead of setting errno, which is why the result
   // itself goes to strerror.
   int error = pthread_sigmask(SIG_UNBLOCK, &fatal, nullptr);
   if (error != 0) {
      Log_Warning("SOUNDLIB: %s: failed to update signal mask: %s\n", __func__, strerror(error));
   }
}

// Turns context state changes into wake-ups for the creator, which waits for the connection. Ready
// and failed both signal, so the wait ends either way.
static void SoundPulseContextCB(pa_context *context, void *userdata)
{
   SoundPulseBackend *backend = static_cast<SoundPulseBackend *>(userdata);
   const SoundPulseApi *api = backend->api;
   switch (api->pa_context_get_state(context)) {
   case PA_CONTEXT_READY:
      SoundPulseUnblockFatalSignals(backend);
      api->pa_threaded_mainloop_signal(backend->loop, 0);
      break;
   case PA_CONTEXT_FAILED:
      api->pa_threaded_mainloop_signal(backend->loop, 0);
      Log_Warning("SOUNDLIB: Connection failure: %s\n", api->pa_strerror(api->pa_context_errno(context)));
      break;
   case PA_CONTEXT_UNCONNECTED:
      Log_Warning("SOUNDLIB: %s: CONTEXT_UNCONNECTED unimplemented\n", __func__);
      break;
   default:
      break;
   }
}

// Returns after the server has accepted or refused the connection, so a returned backend can
// create streams at once. From the first allocation of the loop on, failures are cleaned up by
// SoundPulseDestroyBackend, which also gives back the library reference.
SoundBackend *SoundLib_CreatePulseBackend(const char *name)
{
   const SoundPulseApi *api = SoundLoadPulse();
   if (api == nullptr) {
      Log_Info("SOUNDLIB: %s: couldn't load Pulse symbols\n", __func__);
      return nullptr;
   }
   SoundPulseBackend *backend = new (std::nothrow) SoundPulseBackend();
   if (backend == nullptr) {
      SoundUnloadPulse(api);
      return nullptr;
   }
   backend->head.ops = &kSoundPulseBackendOps;
   backend->api = api;
   backend->loop = api->pa_threaded_mainloop_new();
   if (backend->loop != nullptr) {
      backend->loopApi = api->pa_threaded_mainloop_get_api(backend->loop);
      backend->context = api->pa_context_new(backend->loopApi, "Quorvane");
   }
   if (backend->context == nullptr) {
      Log_Warning("SOUNDLIB: %s: failed to create Pulseaudio context\n", __func__);
      SoundPulseDestroyBackend(&backend->head);
      return nullptr;
   }
   if (name != nullptr) {
      backend->deviceName = strdup(name);
   }
   // Set before connecting so that an early state change is not lost.
   api->pa_context_set_state_callback(backend->context, SoundPulseContextCB, backend);
   // A running server is used, never a daemon started here: the program that autospawn would run comes from
   // the client configuration, which may be a user's.
   if (api->pa_context_connect(backend->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      Log_Warning("SOUNDLIB: %s: failed to connect to PA context (%s)\n", __func__, SoundPulseError(backend));
      SoundPulseDestroyBackend(&backend->head);
      return nullptr;
   }
   // Taken before the loop starts and kept while the state is tested. The ready signal therefore
   // cannot fall between the test and the wait, where it would be missed and leave this thread
   // asleep.
   api->pa_threaded_mainloop_lock(backend->loop);
   if (api->pa_threaded_mainloop_start(backend->loop) < 0) {
      // Unlocked first because the destroy function takes the lock itself.
      api->pa_threaded_mainloop_unlock(backend->loop);
      SoundPulseDestroyBackend(&backend->head);
      return nullptr;
   }
   // The state decides, not the wake-up: intermediate states such as authorising lead to another
   // wait, which gives up the lock so the loop can make progress.
   for (;;) {
      pa_context_state_t state = api->pa_context_get_state(backend->context);
      if (state == PA_CONTEXT_READY) {
         api->pa_threaded_mainloop_unlock(backend->loop);
         return &backend->head;
      }
      if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
         Log_Warning("SOUNDLIB: %s: failed to connect to Pulse server\n", __func__);
         api->pa_threaded_mainloop_unlock(backend->loop);
         SoundPulseDestroyBackend(&backend->head);
         return nullptr;
      }
      Log_Info("SOUNDLIB: %s: waiting for connection to Pulse server\n", __func__);
      api->pa_threaded_mainloop_wait(backend->loop);
   }
}
