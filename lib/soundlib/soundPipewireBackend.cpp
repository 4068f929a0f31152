/*
 * The PipeWire backend: a run-time loaded client library, one thread loop,
 * context, core and stream per running sound stream, and the process event
 * that moves one buffer between PipeWire and the client.
 */
#include "soundlib/soundPipewireBackend.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include "config/config.h"
#include "lock/mxuser.h"
#include "log/log.h"
#include "misc/posix.h"
#include "public/verify.h"
#include "soundlib/soundBackends.h"

/*
 * One lock for loading and unloading: a creator that finds the table
 * published must never take it while the last user is closing it.
 */
static SoundSharedTable gSoundPipewireTable;

// Tried in this order, and the first name that loads wins.
static const char *const kSoundPipewireLibraries[] = {"libpipewire-0.3.so", "libpipewire-0.3.so.0"};

// Builds the function table, or returns null if no library loads or a single symbol is missing. A
// table that is returned therefore has every listed function filled in, and callers need no checks
// for null entries.
static void *SoundPipewireOpenLibrary(void)
{
   void *handle = nullptr;
   for (const char *name : kSoundPipewireLibraries) {
      // RTLD_NOW resolves symbols at load time, so an unresolved one fails here and not in the
      // middle of a stream. RTLD_GLOBAL makes the library's symbols available to modules loaded
      // later.
      handle = Posix_DlopenUtf8(name, RTLD_NOW | RTLD_GLOBAL);
      if (handle != nullptr) {
         break;
      }
   }
   if (handle == nullptr) {
      Log_Warning("SOUNDPIPEWIRE: %s: Failed to load PipeWire library: %s\n", "SoundLoadPipewire", dlerror());
      return nullptr;
   }
   SoundPipewireApi *api = new SoundPipewireApi();
   api->handle = handle;
// Expanded once for each function in the list; the cast takes its type from the table's field of
// the same name. The message is logged before dlclose, because a later dl call can replace the
// text that dlerror returns.
#define SOUND_PIPEWIRE_LOOKUP(name)                                                                      \
   api->name = reinterpret_cast<decltype(api->name)>(dlsym(handle, #name));                              \
   if (api->name == nullptr) {                                                                           \
      Log_Warning("SOUNDPIPEWIRE: %s: Failed to load symbol %s: %s\n", "SoundLoadPipewire", #name, dlerror()); \
      dlclose(handle);                                                                                   \
      delete api;                                                                                        \
      return nullptr;                                                                                    \
   }
   SOUND_PIPEWIRE_FUNCTIONS(SOUND_PIPEWIRE_LOOKUP)
#undef SOUND_PIPEWIRE_LOOKUP
   return api;
}

// The table is freed even when dlclose fails, so nobody may call through it after the release that
// leads here.
static void SoundPipewireCloseLibrary(void *table)
{
   SoundPipewireApi *api = static_cast<SoundPipewireApi *>(table);
   if (dlclose(api->handle) != 0) {
      Log_Warning("SOUNDPIPEWIRE: %s: Failed to close PipeWire library: %s\n", "SoundUnloadPipewire", dlerror());
   }
   delete api;
}

// Each successful load needs one SoundUnloadPipewire with the same table.
const SoundPipewireApi *SoundLoadPipewire(void)
{
   return static_cast<const SoundPipewireApi *>(SoundLib_AcquireTable(&gSoundPipewireTable, SoundPipewireOpenLibrary));
}

void SoundUnloadPipewire(const SoundPipewireApi *api)
{
   SoundLib_ReleaseTable(&gSoundPipewireTable, api, SoundPipewireCloseLibrary);
}

namespace {

// head must stay the first member, because the operations cast a SoundBackend pointer straight
// back to this type.
struct SoundPipewireBackend {
   SoundBackend head;
   const SoundPipewireApi *api;
   // Owned by the backend, released with free. Null selects the default device in
   // SoundPipewireApplyProperties.
   char *targetName;
   bool ownsTable;  // took its own reference and called pw_init
};

// loop tells whether PipeWire objects exist, and started whether the stream is running. A loop
// with started false is a paused stream, which SoundPipewireStartStream resumes without connecting
// again. head must stay first for AsPipewire.
struct SoundPipewireStream {
   SoundStream head;
   SoundPipewireBackend *backend;
   struct pw_thread_loop *loop;
   struct pw_context *context;
   struct pw_core *core;
   struct pw_stream *stream;
   struct spa_hook listener;
   struct spa_audio_info_raw negotiated;
   // Holds recorded audio while the client reads it. It is reserved on connect for the input modes
   // only and stays null for playback.
   uint8_t *copyBuffer;
   size_t copyCapacity;
   bool started;
   bool loopStarted;
   bool listenerAdded;
   bool errorReported;   // on the loop's thread; once per connection
};

}  // namespace

static SoundPipewireStream *AsPipewire(SoundStream *stream)
{
   return reinterpret_cast<SoundPipewireStream *>(stream);
}

// A row must match in all three values: format code, sample bits and container bits.
// SOUND_FORMAT_S24_LE with 24-bit samples gives SPA_AUDIO_FORMAT_S24_LE in a 24-bit container but
// SPA_AUDIO_FORMAT_S32_LE in a 32-bit one. Without a match, info is left zeroed and the result is
// false.
bool SoundPipewireFillAudioInfo(const SoundStreamParams *params, struct spa_audio_info_raw *info)
{
   struct FormatRow {
      uint32_t code, sampleBits, containerBits;
      enum spa_audio_format format;
   };
   static const FormatRow kFormats[] = {
      {SOUND_FORMAT_U8, 8, 8, SPA_AUDIO_FORMAT_U8},
      {SOUND_FORMAT_S8, 8, 8, SPA_AUDIO_FORMAT_S8},
      {SOUND_FORMAT_S16_LE, 16, 16, SPA_AUDIO_FORMAT_S16_LE},
      {SOUND_FORMAT_S20_LE, 20, 24, SPA_AUDIO_FORMAT_S20_LE},
      {SOUND_FORMAT_S24_LE, 24, 24, SPA_AUDIO_FORMAT_S24_LE},
      {SOUND_FORMAT_S24_LE, 24, 32, SPA_AUDIO_FORMAT_S32_LE},
      {SOUND_FORMAT_S32_LE, 32, 32, SPA_AUDIO_FORMAT_S32_LE},
   };
   *info = spa_audio_info_raw{};
   for (const FormatRow &row : kFormats) {
      if (row.code == params->format && row.sampleBits == params->sampleBits &&
          row.containerBits == params->containerBits) {
         info->format = row.format;
         info->rate = params->rate;
         info->channels = params->channels;
         // A single channel is placed as mono; otherwise the first two positions are front left
         // and front right.
         if (params->channels == 1) {
            info->position[0] = SPA_AUDIO_CHANNEL_MONO;
         } else {
            info->position[0] = SPA_AUDIO_CHANNEL_FL;
            info->position[1] = SPA_AUDIO_CHANNEL_FR;
         }
         return true;
      }
   }
   Log_Warning("SOUNDLIB: %s: Unsupported sample format: sample size = %u-bit, container size = %u-bit, "
               "format = %u.\n",
               __func__, params->sampleBits, params->containerBits, params->format);
   return false;
}

// Stops at the first property that cannot be set and returns false. props may then be partly
// filled; it still belongs to the caller, who must free it.
bool SoundPipewireApplyProperties(const SoundPipewireApi *api, struct pw_properties *props,
                                  const SoundStreamParams *params, const char *targetName)
{
   const char *category = nullptr;
   const char *target = nullptr;
   bool captureSink = false;
   switch (params->mode) {
   case PLAY:
      category = "Playback";
      target = targetName != nullptr ? targetName : "@DEFAULT_AUDIO_SINK@";
      break;
   case RECORD:
      category = "Capture";
      target = targetName != nullptr ? targetName : "@DEFAULT_AUDIO_SOURCE@";
      break;
   // The two modes below use the default device even when targetName is set; a configured target
   // applies to PLAY and RECORD only.
   case PLAY_TO_SOURCE:
      target = "@DEFAULT_AUDIO_SOURCE@";
      break;
   case RECORD_MONITOR:
      // Makes an input stream record what a sink is playing, which is why the target here is a
      // sink although the stream captures.
      captureSink = true;
      target = "@DEFAULT_AUDIO_SINK@";
      break;
   default:
      break;
   }
   char *displayName = Config_GetStringFmt(nullptr, "displayName");
   struct Entry {
      const char *key;
      const char *value;
   };
   // A null value means the property is left unset. For RECORD_MONITOR that drops media.category,
   // and for PLAY it drops stream.capture.sink.
   const Entry entries[] = {
      {"media.type", "Audio"},
      {"media.role", "Production"},
      {"media.category", category},
      {"stream.capture.sink", captureSink ? "true" : nullptr},
      {"target.object", target},
      {"application.name", displayName},
   };
   bool ok = true;
   for (const Entry &entry : entries) {
      if (entry.value != nullptr && api->pw_properties_set(props, entry.key, entry.value) < 0) {
         Log_Warning("SOUNDLIB: %s: Failed to set PipeWire property '%s'\n", __func__, entry.key);
         ok = false;
         break;
      }
   }
   // Freed only after the loop, because the application.name entry points at this string.
   free(displayName);
   return ok;
}

// Undoes a connection from whatever point it reached, testing each object before it is released,
// so SoundPipewireConnectStream can call it after a partial failure. It leaves every pointer null,
// ready for a new start. The copy buffer is not touched; callers free that afterwards.
static void SoundPipewireTeardown(SoundPipewireStream *stream)
{
   const SoundPipewireApi *api = stream->backend->api;
   if (stream->loop != nullptr) {
      api->pw_thread_loop_lock(stream->loop);
      // The listener goes first, so the disconnect below does not call back into
      // SoundPipewireOnStateChanged.
      if (stream->listenerAdded && stream->stream != nullptr) {
         spa_hook_remove(&stream->listener);
         stream->listenerAdded = false;
      }
      spa_zero(stream->listener);
      // The stream was created on the core, so it is destroyed before the core is disconnected.
      if (stream->stream != nullptr) {
         api->pw_stream_disconnect(stream->stream);
         api->pw_stream_destroy(stream->stream);
         stream->stream = nullptr;
      }
      if (stream->core != nullptr) {
         api->pw_core_disconnect(stream->core);
         stream->core = nullptr;
      }
      // The lock must be released before the stop: stopping waits for the loop's thread, and that
      // thread needs the lock to finish.
      api->pw_thread_loop_unlock(stream->loop);
      if (stream->loopStarted) {
         api->pw_thread_loop_stop(stream->loop);
         stream->loopStarted = false;
      }
      // The context runs on the loop, so it goes after the thread has ended and before the loop
      // itself is destroyed.
      if (stream->context != nullptr) {
         api->pw_context_destroy(stream->context);
         stream->context = nullptr;
      }
      api->pw_thread_loop_destroy(stream->loop);
      stream->loop = nullptr;
   }
   stream->started = false;
}

static void SoundPipewireOnStateChanged(void *data, enum pw_stream_state old, enum pw_stream_state state,
                                        const char *error)
{
   SoundPipewireStream *stream = static_cast<SoundPipewireStream *>(data);
   const SoundPipewireApi *api = stream->backend->api;
   Log_Warning("SOUNDLIB: PipeWire stream state: %s -> %s (%s)\n", api->pw_stream_state_as_string(old),
               api->pw_stream_state_as_string(state), error != nullptr ? error : "ok");
   // A lost daemon leaves the stream unconnected with an error text, not in the error state; our own
   // disconnect leaves it unconnected without one. Either failure ends the data for good.
   bool failed = state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && error != nullptr);
   // One failure can bring two transitions, such as the error state followed by unconnected with
   // an error text. The flag lets only the first reach the client.
   if (failed && !stream->errorReported) {
      stream->errorReported = true;
      Log_Warning("SOUNDLIB: PipeWire stream transitioned to error: %s\n", error != nullptr ? error : "unknown");
      SoundLib_ReportError(&stream->head);
   }
}

static void SoundPipewireOnParamChanged(void *data, uint32_t id, const struct spa_pod *param)
{
   SoundPipewireStream *stream = static_cast<SoundPipewireStream *>(data);
   // A null param means the format was cleared, so the last negotiated values stay. Parameters
   // other than the format are ignored.
   if (param == nullptr || id != SPA_PARAM_Format) {
      return;
   }
   spa_format_audio_raw_parse(param, &stream->negotiated);
}

/* Grows the copy buffer on the real-time thread only for a chunk larger than any seen before. */
static bool SoundPipewireReserveCopy(SoundPipewireStream *stream, size_t size)
{
   if (size <= stream->copyCapacity) {
      return true;
   }
   // Kept in its own variable because a failed realloc leaves the old block valid and still owned
   // by the stream; assigning directly would lose it.
   uint8_t *grown = static_cast<uint8_t *>(realloc(stream->copyBuffer, size));
   if (grown == nullptr) {
      return false;
   }
   stream->copyBuffer = grown;
   stream->copyCapacity = size;
   return true;
}

// Lets the client write straight into PipeWire's buffer. With a 4-byte frame, maxsize 8192 and
// 1024 frames requested, offered is 4096 bytes. If the client leaves data.size at 4000, the chunk
// size becomes 4000 and buffer->size becomes 1000 frames.
static void SoundPipewirePlay(SoundPipewireStream *stream, struct pw_buffer *buffer, struct spa_data *block)
{
   uint32_t frameSize = SoundLib_FrameSize(&stream->head.params);
   uint64_t offered = block->maxsize;
   // requested is a hint in frames, and zero means there is none, so the whole block is offered.
   // The hint can only lower the amount, never raise it past maxsize.
   if (buffer->requested != 0 && buffer->requested * frameSize < offered) {
      offered = buffer->requested * frameSize;
   }
   SoundBuffer data = {block->data, offered};
   SoundLib_DeliverData(&stream->head, &data);
   // data.size is read back after the client has run. A larger value would mean a write past the
   // offered space, so the process ends here.
   VERIFY(data.size <= offered);
   block->chunk->offset = 0;
   block->chunk->stride = (int32_t)frameSize;
   block->chunk->size = (uint32_t)data.size;
   // Counted in frames, while chunk->size is in bytes. A frame size of zero gives zero and avoids
   // the division.
   buffer->size = frameSize != 0 ? data.size / frameSize : 0;
}

// Copies the chunk out and gives the client the copy, so it never holds a pointer into PipeWire's
// memory. An empty chunk, or one for which no memory can be had, is dropped without calling the
// client.
static void SoundPipewireRecord(SoundPipewireStream *stream, struct spa_data *block)
{
   // Offset and size come from the other side of the graph and are cut to the block. With maxsize
   // 4096, offset 1024 and size 4096, 3072 bytes remain. Limiting the offset first keeps the
   // subtraction below from wrapping; an offset at or past the end leaves size 0.
   uint32_t offset = block->chunk->offset < block->maxsize ? block->chunk->offset : block->maxsize;
   uint32_t size = block->chunk->size;
   if (size > block->maxsize - offset) {
      size = block->maxsize - offset;
   }
   if (size == 0 || !SoundPipewireReserveCopy(stream, size)) {
      return;
   }
   memcpy(stream->copyBuffer, static_cast<uint8_t *>(block->data) + offset, size);
   SoundBuffer data = {stream->copyBuffer, size};
   SoundLib_DeliverData(&stream->head, &data);
   block->chunk->offset = 0;
   block->chunk->size = 0;
}

// PW_STREAM_FLAG_RT_PROCESS makes this run on PipeWire's real-time data thread and not on the
// thread loop, so blocking here can cause audible gaps.
static void SoundPipewireOnProcess(void *data)
{
   SoundPipewireStream *stream = static_cast<SoundPipewireStream *>(data);
   const SoundPipewireApi *api = stream->backend->api;
   struct pw_buffer *buffer = api->pw_stream_dequeue_buffer(stream->stream);
   if (buffer == nullptr) {
      return;
   }
   struct spa_buffer *spaBuffer = buffer->buffer;
   if (spaBuffer->n_datas > 0 && spaBuffer->datas[0].data != nullptr && spaBuffer->datas[0].chunk != nullptr) {
      struct spa_data *block = &spaBuffer->datas[0];
      uint32_t mode = stream->head.params.mode;
      if (mode == PLAY || mode == PLAY_TO_SOURCE) {
         SoundPipewirePlay(stream, buffer, block);
      } else {
         SoundPipewireRecord(stream, block);
      }
   }
   // Reached for every dequeued buffer, even one with no usable block. A buffer that was not
   // queued again would be lost to the stream, and after a few of those there would be none left
   // to dequeue.
   api->pw_stream_queue_buffer(stream->stream, buffer);
}

// Static because PipeWire keeps the pointer for as long as the listener is attached. Events that
// are not set here stay null and are not delivered.
static const struct pw_stream_events kSoundPipewireStreamEvents = [] {
   struct pw_stream_events events = {};
   events.version = PW_VERSION_STREAM_EVENTS;
   events.state_changed = SoundPipewireOnStateChanged;
   events.param_changed = SoundPipewireOnParamChanged;
   events.process = SoundPipewireOnProcess;
   return events;
}();

/* Creates the loop, context, core and stream and connects; on failure leaves nothing behind. */
static bool SoundPipewireConnectStream(SoundPipewireStream *stream)
{
   const SoundPipewireApi *api = stream->backend->api;
   const SoundStreamParams *params = &stream->head.params;
   // Seen from our stream: output means we produce samples, even when they go to a source as in
   // PLAY_TO_SOURCE.
   enum spa_direction direction;
   switch (params->mode) {
   case PLAY:
   case PLAY_TO_SOURCE:
      direction = SPA_DIRECTION_OUTPUT;
      break;
   case RECORD:
   case RECORD_MONITOR:
      direction = SPA_DIRECTION_INPUT;
      break;
   default:
      Log_Warning("SOUNDLIB: %s: Unsupported stream mode %d\n", __func__, (int)params->mode);
      return false;
   }
   struct spa_audio_info_raw info;
   if (!SoundPipewireFillAudioInfo(params, &info)) {
      return false;
   }
   // Reserved before the stream runs, so that SoundPipewireRecord normally has room and need not
   // allocate on the real-time thread. Playback needs no copy.
   if ((direction == SPA_DIRECTION_INPUT &&
        !SoundPipewireReserveCopy(stream, (size_t)SOUND_PIPEWIRE_COPY_FRAMES * SoundLib_FrameSize(params)))) {
      return false;
   }
   stream->errorReported = false;
   stream->loop = api->pw_thread_loop_new("soundlib-pipewire", nullptr);
   if (stream->loop == nullptr) {
      Log_Warning("SOUNDLIB: %s: Failed to create PipeWire thread loop\n", __func__);
      return false;
   }
   bool ok = false;
   struct pw_properties *props = nullptr;
   // Runs once; break is the common way out to the teardown below. It starts only after the loop
   // exists, and every failure above it returns directly with no PipeWire object made.
   do {
      stream->context = api->pw_context_new(api->pw_thread_loop_get_loop(stream->loop), nullptr, 0);
      if (stream->context == nullptr) {
         Log_Warning("SOUNDLIB: %s: Failed to create PipeWire context\n", __func__);
         break;
      }
      stream->core = api->pw_context_connect(stream->context, nullptr, 0);
      if (stream->core == nullptr) {
         Log_Warning("SOUNDLIB: %s: Failed to connect PipeWire core\n", __func__);
         break;
      }
      props = api->pw_properties_new(nullptr, nullptr);
      if (props == nullptr) {
         Log_Warning("SOUNDLIB: %s: Failed to allocate PipeWire properties\n", __func__);
         break;
      }
      if (!SoundPipewireApplyProperties(api, props, params, stream->backend->targetName)) {
         // props is still ours at this point. Once pw_stream_new has been called it must not be
         // freed here, whether or not that call succeeds.
         api->pw_properties_free(props);
         break;
      }
      // format points into this stack buffer, so the buffer has to stay in scope until
      // pw_stream_connect has returned.
      uint8_t podBuffer[512];
      struct spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof podBuffer);
      const struct spa_pod *format = spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);

      api->pw_thread_loop_lock(stream->loop);
      stream->stream = api->pw_stream_new(stream->core, "soundlib-pipewire", props);  // takes props over
      if (stream->stream == nullptr) {
         api->pw_thread_loop_unlock(stream->loop);
         Log_Warning("SOUNDLIB: %s: Failed to create PipeWire stream\n", __func__);
         break;
      }
      api->pw_stream_add_listener(stream->stream, &stream->listener, &kSoundPipewireStreamEvents, stream);
      // Set before connecting, because the teardown must remove the hook even when the connect
      // fails.
      stream->listenerAdded = true;
      // MAP_BUFFERS gives the blocks the data pointers that SoundPipewireOnProcess uses, and
      // AUTOCONNECT lets the session manager link the stream to its target. The single format
      // leaves nothing to choose from: the peer accepts it or the negotiation fails.
      int result = api->pw_stream_connect(
         stream->stream, direction, PW_ID_ANY,
         (enum pw_stream_flags)(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
         &format, 1);
      // Released before the result is tested, since the teardown on failure stops the loop and
      // must not do so with the lock held.
      api->pw_thread_loop_unlock(stream->loop);
      if (result < 0) {
         Log_Warning("SOUNDLIB: %s: Failed to connect PipeWire stream (%d)\n", __func__, result);
         break;
      }
      // The loop's thread starts last, when the stream and its listener are in place.
      result = api->pw_thread_loop_start(stream->loop);
      if (result < 0) {
         Log_Warning("SOUNDLIB: %s: Failed to start PipeWire loop (%d)\n", __func__, result);
         break;
      }
      stream->loopStarted = true;
      ok = true;
   } while (false);
   if (!ok) {
      SoundPipewireTeardown(stream);
   }
   return ok;
}

// Call only after the teardown or before a stream exists, because the process event writes into
// this buffer. Resetting the capacity makes the next reserve allocate again.
static void SoundPipewireFreeCopy(SoundPipewireStream *stream)
{
   free(stream->copyBuffer);
   stream->copyBuffer = nullptr;
   stream->copyCapacity = 0;
}

// Handles three cases: a running stream returns true unchanged, a paused one is made active again,
// and one without a loop is connected from the start. Only a failed connection is reported to the
// client through SoundLib_ReportError.
static bool SoundPipewireStartStream(SoundStream *head)
{
   SoundPipewireStream *stream = AsPipewire(head);
   const SoundPipewireApi *api = stream->backend->api;
   if (stream->loop != nullptr) {
      if (stream->stream == nullptr) {
         return false;
      }
      if (!stream->started) {  // paused: the same node comes back
         api->pw_thread_loop_lock(stream->loop);
         api->pw_stream_set_active(stream->stream, true);
         api->pw_thread_loop_unlock(stream->loop);
         stream->started = true;
      }
      return true;
   }
   // The teardown clears these together with the loop, so either one left without a loop means an
   // inconsistent state, and connecting would overwrite it.
   if (stream->stream != nullptr || stream->context != nullptr) {
      return false;
   }
   if (!SoundPipewireConnectStream(stream)) {
      Log_Warning("SOUNDLIB: %s: Failed to connect PipeWire stream\n", __func__);
      // The copy buffer is reserved before the connection is made and the teardown does not free
      // it, so a failed start has to.
      SoundPipewireFreeCopy(stream);
      SoundLib_ReportError(head);
      return false;
   }
   stream->started = true;
   return true;
}

// Keeps the loop, the connection and the copy buffer, so resuming needs no new negotiation.
// Without a connection it does nothing.
static void SoundPipewirePauseStream(SoundStream *head)
{
   SoundPipewireStream *stream = AsPipewire(head);
   if (stream->stream != nullptr && stream->loop != nullptr) {
      const SoundPipewireApi *api = stream->backend->api;
      api->pw_thread_loop_lock(stream->loop);
      api->pw_stream_set_active(stream->stream, false);
      api->pw_thread_loop_unlock(stream->loop);
      stream->started = false;
   }
}

static void SoundPipewireStopStream(SoundStream *head)
{
   SoundPipewireStream *stream = AsPipewire(head);
   if (stream->started) {
      SoundPipewireTeardown(stream);
      // Only after the teardown, when the process event can no longer be using the buffer.
      SoundPipewireFreeCopy(stream);
   }
}

static void SoundPipewireDestroyStream(SoundStream *head)
{
   SoundPipewireStream *stream = AsPipewire(head);
   // Tests loop and not started, so a paused stream, whose started is false, is taken down as
   // well.
   if (stream->loop != nullptr) {
      SoundPipewireTeardown(stream);
   }
   SoundPipewireFreeCopy(stream);
   delete stream;
}

static const SoundStreamOps kSoundPipewireStreamOps = {
   SoundPipewireStartStream,   SoundPipewirePauseStream, SoundPipewireStopStream, SoundPipewireStopStream,
   SoundPipewireDestroyStream, SoundLib_NoOpAuxiliary,   SoundLib_NoOpControl,
};

// Makes no PipeWire object; the connection waits for the first start, so a bad format or mode
// shows up there and not here. The requested buffer size and count are ignored.
static SoundStream *SoundPipewireCreateSoundStream(SoundBackend *head, const SoundStreamParams *params, uint64_t,
                                                   uint32_t, MXUserRecLock *lock, void *)
{
   SoundPipewireStream *stream = new (std::nothrow) SoundPipewireStream();
   if (stream == nullptr) {
      return nullptr;
   }
   SoundLib_InitStreamHead(&stream->head, &kSoundPipewireStreamOps, head, params, lock);
   stream->backend = reinterpret_cast<SoundPipewireBackend *>(head);
   return &stream->head;
}

static uint32_t SoundPipewireGetApi(SoundBackend *)
{
   return SOUND_API_PIPEWIRE;
}

static bool SoundPipewireGetInfo(SoundBackend *, SoundBackendInfo *info)
{
   *info = SoundBackendInfo{0, 2, 1, 0, 1};
   return true;
}

static void SoundPipewireDestroyBackend(SoundBackend *head)
{
   SoundPipewireBackend *backend = reinterpret_cast<SoundPipewireBackend *>(head);
   // pw_deinit is called through the table, so it has to come before the release that may unload
   // the library.
   if (backend->ownsTable) {
      backend->api->pw_deinit();
      SoundUnloadPipewire(backend->api);
   }
   free(backend->targetName);
   delete backend;
}

static const SoundBackendOps kSoundPipewireBackendOps = {
   SoundPipewireGetApi,    SoundPipewireGetInfo,           SoundLib_QueryNothing,
   SoundLib_FreeBlock, SoundPipewireCreateSoundStream, SoundPipewireDestroyBackend,
};

// The table is borrowed: ownsTable stays false, so destroying the backend neither calls pw_deinit
// nor releases the table. The caller must keep it valid for the backend's whole life and have
// PipeWire initialised.
SoundBackend *SoundLib_CreatePipewireBackendWithTable(const SoundPipewireApi *api)
{
   if (api == nullptr) {
      return nullptr;
   }
   SoundPipewireBackend *backend = new (std::nothrow) SoundPipewireBackend();
   if (backend == nullptr) {
      return nullptr;
   }
   backend->head.ops = &kSoundPipewireBackendOps;
   backend->api = api;
   return &backend->head;
}

SoundBackend *SoundLib_CreatePipewireBackend(const char *name)
{
   const SoundPipewireApi *api = SoundLoadPipewire();
   SoundBackend *head = SoundLib_CreatePipewireBackendWithTable(api);
   if (head == nullptr) {
      SoundUnloadPipewire(api);
      return nullptr;
   }
   SoundPipewireBackend *backend = reinterpret_cast<SoundPipewireBackend *>(head);
   // From here on SoundPipewireDestroyBackend gives back the table reference and balances the
   // pw_init below with pw_deinit.
   backend->ownsTable = true;
   if (name != nullptr) {
      backend->targetName = strdup(name);
   }
   // Must run before any other PipeWire call, and it does, because streams can only be created
   // from the backend returned here.
   api->pw_init(nullptr, nullptr);
   return head;
}
