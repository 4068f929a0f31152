/*
 * The ALSA backend: a run-time loaded libasound, one non-blocking PCM and one
 * ring per stream, and the poll callbacks that move the ring's contents
 * between the device and the client. The poll loop runs each callback with the
 * stream's lock held.
 */
#include "soundlib/soundAlsaBackend.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "config/config.h"
#include "lock/mxuser.h"
#include "log/log.h"
#include "misc/posix.h"
#include "pollDefault/poll.h"
#include "public/verify.h"
#include "soundlib/soundBackends.h"

/* The process's table and the backends that use it: plain, since ALSA backends live on one thread. */
static SoundAlsaApi *gSoundAlsaApi;
// Counts only backends that SoundLib_CreateAlsaBackend made. The destroy that brings it to 0
// unloads the table, so it must rise once per owning backend and never for a borrowed table.
static uint32_t gSoundAlsaBackends;
/* snd_strerror for the error handler, which libasound calls without context. */
static decltype(&::snd_strerror) gSoundAlsaStrerror;

// Formats the library's printf-style message into a fixed buffer; text past 1023 characters is cut
// off by vsnprintf.
static void SoundAlsaErrorHandler(const char *file, int line, const char *function, int err, const char *fmt, ...)
{
   char message[1024] = "";
   va_list args;
   va_start(args, fmt);
   vsnprintf(message, sizeof message, fmt, args);
   va_end(args);
   // An err of 0 carries no error code, so no text is looked up. The pointer is null when no table
   // is loaded.
   const char *errorText = err != 0 && gSoundAlsaStrerror != nullptr ? gSoundAlsaStrerror(err) : "";
   Log_Info("ALSA lib %s:%i:(%s) %s :%s\n", file, line, function, message, errorText);
}

static void SoundAlsaLogKernelVersion(void)
{
   FILE *version = fopen("/proc/asound/version", "r");
   if (version == nullptr) {
      return;
   }
   char line[256];
   if (fgets(line, sizeof line, version) != nullptr) {
      // fgets keeps the newline. strcspn yields the index of the newline, or of the terminator
      // when there is none, so the write stays inside the string either way.
      line[strcspn(line, "\n")] = '\0';
      Log_Info("SOUNDLIB: %s\n", line);
   }
   fclose(version);
}

// Fills a table from the library, and only then publishes snd_strerror and installs the error
// handler. A missing required symbol undoes the whole load; a missing snd_pcm_avail only leaves
// that entry null.
SoundAlsaApi *SoundLoadAlsa(void)
{
   // Only the variable's presence counts: an empty value or "0" disables ALSA too.
   const char *disabled = getenv("RT_OVIKLOADER_DISABLE_ALSA");
   if (disabled != nullptr) {
      Log_Warning("SOUNDLIB: %s: Not loading ALSA library: %s\n", __func__, disabled);
      return nullptr;
   }
   // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_GLOBAL lets
   // libraries loaded afterwards resolve against libasound's symbols.
   void *handle = Posix_DlopenUtf8("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
   if (handle == nullptr) {
      Log_Warning("SOUNDLIB: %s: Failed to load ALSA sound library: %s\n", __func__, dlerror());
      return nullptr;
   }
   // The parentheses zero every entry. SoundUnloadAlsa relies on that when a look-up fails halfway
   // and the remaining pointers were never set.
   SoundAlsaApi *api = new SoundAlsaApi();
   api->handle = handle;
// For snd_pcm_open this assigns dlsym(handle, "snd_pcm_open") to api->snd_pcm_open. The macro
// returns from the enclosing function on failure, and reads dlerror before the unload, whose
// dlclose could replace the message.
#define SOUND_ALSA_LOOKUP(name)                                                                            \
   api->name = reinterpret_cast<decltype(api->name)>(dlsym(handle, #name));                                \
   if (api->name == nullptr) {                                                                             \
      Log_Warning("SOUNDLIB: %s: %s: (%s): %s.\n", __func__, "Failed to load ALSA library symbol", #name,  \
                  dlerror());                                                                              \
      SoundUnloadAlsa(api);                                                                                \
      return nullptr;                                                                                      \
   }
   SOUND_ALSA_FUNCTIONS(SOUND_ALSA_LOOKUP)
#undef SOUND_ALSA_LOOKUP
   api->snd_pcm_avail = reinterpret_cast<decltype(api->snd_pcm_avail)>(dlsym(handle, "snd_pcm_avail"));
   if (api->snd_pcm_avail == nullptr) {
      Log_Warning("SOUNDLIB: %s: %s: (%s): %s.\n", __func__, "Failed to load optional ALSA library symbol",
                  "snd_pcm_avail", dlerror());
   }
   // Set before the handler goes in, so the first message it receives can already be given its
   // error text.
   gSoundAlsaStrerror = api->snd_strerror;
   api->snd_lib_error_set_handler(SoundAlsaErrorHandler);
   const char *version = api->snd_asoundlib_version();
   Log_Info("SOUNDLIB: ALSA user-space library version: %s.\n", version != nullptr ? version : "unknown");
   SoundAlsaLogKernelVersion();
   return api;
}

// Also takes a partly filled table from a failed load. The handler must go first, since a library
// kept open by another user would otherwise go on calling into this code.
void SoundUnloadAlsa(SoundAlsaApi *api)
{
   if (api == nullptr) {
      return;
   }
   // Null only if the load failed at or before this entry. Passing null to the library puts its
   // default handler back.
   if (api->snd_lib_error_set_handler != nullptr) {
      api->snd_lib_error_set_handler(nullptr);
   }
   // The pointer leads into the library about to be closed. The comparison leaves it alone if it
   // was taken from a different copy of the function.
   if (gSoundAlsaStrerror == api->snd_strerror) {
      gSoundAlsaStrerror = nullptr;
   }
   dlclose(api->handle);
   delete api;
}

namespace {

// The head must stay the first member: the library holds a SoundBackend pointer, and the functions
// here cast it back to this type.
struct SoundAlsaBackend {
   SoundBackend head;
   // Borrowed in every case; the process's table is released through the global, not through this
   // pointer.
   const SoundAlsaApi *api;
   bool ownsTable;  // counted among the users of the process's table
   // A strdup copy, released with free, not delete.
   char *deviceName;
   uint32_t bufferTimeMs;
};

// One stream's device and ring. Between steps position is below ringSize and fill is at most
// ringSize, and the free space begins at (position + fill) % ringSize. The head must stay first
// for AsAlsa and for the poll callbacks' cast.
struct SoundAlsaStream {
   SoundStream head;
   snd_pcm_t *pcm;
   uint8_t *ring;
   // Bytes, not frames: the device's buffer in frames times the frame size.
   uint32_t ringSize;
   uint32_t position;  // read position of a record ring; oldest unplayed byte of a play ring
   // Bytes held. It tells a full ring from an empty one, which position alone could not.
   uint32_t fill;
   // Delay between polls, as the device accepted it: about a quarter of the buffer time.
   uint32_t periodMicros;
   uint32_t refusals;  // polls in a row in which the device accepted nothing
};

}  // namespace

static SoundAlsaStream *AsAlsa(SoundStream *stream)
{
   return reinterpret_cast<SoundAlsaStream *>(stream);
}

static const SoundAlsaApi *SoundAlsaTable(SoundAlsaStream *stream)
{
   return reinterpret_cast<SoundAlsaBackend *>(stream->head.backend)->api;
}

// Returns either a literal or the argument itself, so there is nothing to free, and the result
// lives no longer than name. "default:1" gives "plug:default" with the rest dropped; "hw:0" comes
// back unchanged.
const char *SoundAlsa_DeviceName(const char *name)
{
   return strncmp(name, "default", 7) == 0 ? "plug:default" : name;
}

snd_pcm_format_t SoundAlsa_Format(uint32_t sampleBits, uint32_t containerBits)
{
   struct Row {
      uint32_t sampleBits, containerBits;
      snd_pcm_format_t format;
   };
   // Both sizes must match a row, so 20 bits in a 32-bit container is unknown. 24 in 32 maps to
   // S32_LE, which takes the sample from the top of the container; S24_LE would take the low three
   // bytes.
   static const Row kFormats[] = {
      {8, 8, SND_PCM_FORMAT_U8},       {16, 16, SND_PCM_FORMAT_S16_LE}, {20, 24, SND_PCM_FORMAT_S20_3LE},
      {24, 24, SND_PCM_FORMAT_S24_3LE}, {24, 32, SND_PCM_FORMAT_S32_LE}, {32, 32, SND_PCM_FORMAT_S32_LE},
   };
   for (const Row &row : kFormats) {
      if (row.sampleBits == sampleBits && row.containerBits == containerBits) {
         return row.format;
      }
   }
   return SND_PCM_FORMAT_UNKNOWN;
}

uint32_t SoundAlsa_BufferTimeMs(SoundBackend *backend)
{
   return reinterpret_cast<SoundAlsaBackend *>(backend)->bufferTimeMs;
}

static void SoundAlsaSendError(SoundAlsaStream *stream)
{
   SoundLib_ReportError(&stream->head);
}

/*
 * Offers the client the ring's free space (PLAY) or its data (RECORD), in at
 * most two contiguous pieces. A size the client returns beyond what it was
 * offered counts as what it was offered. A client that stopped the stream
 * from its callback is offered no second piece.
 */
static void SoundAlsaExchangeWithClient(SoundAlsaStream *stream)
{
   bool play = stream->head.params.mode == PLAY;
   // The state is read again before each piece, which is how a stop made inside the callback takes
   // effect at once.
   while ((play ? stream->fill < stream->ringSize : stream->fill > 0) &&
          stream->head.state.load() == SOUND_STREAM_STARTED) {
      uint32_t start;
      uint32_t contiguous;
      if (play) {
         // With ringSize 1000, position 700 and fill 200, free space starts at 900 and room is
         // 800. The first piece is the 100 bytes up to the ring's end, the second the 700 bytes
         // from 0.
         start = (stream->position + stream->fill) % stream->ringSize;
         uint32_t room = stream->ringSize - stream->fill;
         contiguous = room < stream->ringSize - start ? room : stream->ringSize - start;
      } else {
         start = stream->position;
         contiguous = stream->fill < stream->ringSize - start ? stream->fill : stream->ringSize - start;
      }
      // The size goes in as the offer and comes back as the amount moved, so a client that leaves
      // it untouched has moved the whole piece.
      SoundBuffer buffer = {stream->ring + start, contiguous};
      stream->head.callback(SOUND_EVENT_DATA, &buffer, sizeof buffer, stream->head.clientData);
      // The comparison comes before the narrowing cast, so an oversized value is limited rather
      // than truncated.
      uint32_t moved = buffer.size < contiguous ? (uint32_t)buffer.size : contiguous;
      if (play) {
         stream->fill += moved;
      } else {
         stream->position += moved;
         // A piece never runs past the ring's end, so position can reach ringSize but not exceed
         // it, and testing for equality is enough.
         if (stream->position == stream->ringSize) {
            stream->position = 0;
         }
         stream->fill -= moved;
      }
      // A short move means the client has no more to give or take now. Without this, a client that
      // moves 0 bytes would keep the loop running forever.
      if (moved < contiguous) {
         break;
      }
   }
}

static void SoundAlsaRecordPollCB(void *clientData);
static void SoundAlsaPlayPollCB(void *clientData);

// Start, re-arm and stop all choose the function here, so that the timer being removed is the one
// that was added.
static PollerFunction SoundAlsaPollCallback(const SoundStream *stream)
{
   return stream->params.mode == PLAY ? SoundAlsaPlayPollCB : SoundAlsaRecordPollCB;
}

/* Re-arms for the next period, unless the client stopped the stream from inside its callback. */
static void SoundAlsaReschedule(SoundAlsaStream *stream, const char *caller)
{
   // Timers are one-shot, so returning here is enough to end polling. Re-arming regardless would
   // undo a stop made from the callback.
   if (stream->head.state.load() != SOUND_STREAM_STARTED) {
      return;
   }
   if (Poll_AddTimer(SoundAlsaPollCallback(&stream->head), stream, stream->periodMicros, false,
                     stream->head.lock) != POLL_STATUS_OK) {
      Log_Warning("SOUNDLIB: %s: Error in scheduling tarq poll callback.\n", caller);
      // With no timer pending nothing would poll the stream again, so the client has to be told.
      SoundAlsaSendError(stream);
   }
}

/* One recovery attempt for a failed transfer; false (and the error sent) when it fails. */
static bool SoundAlsaRecover(SoundAlsaStream *stream, snd_pcm_sframes_t result, const char *caller)
{
   const SoundAlsaApi *api = SoundAlsaTable(stream);
   // The last argument keeps the library from printing its own message. snd_pcm_recover handles
   // interrupted calls, overruns or underruns, and suspends; other errors come back unchanged and
   // count as failure here.
   int recovered = api->snd_pcm_recover(stream->pcm, (int)result, 1);
   if (recovered < 0) {
      Log_Warning("SOUNDLIB: %s: Failed recovering from ALSA device error: %s.\n", caller,
                  api->snd_strerror(recovered));
      SoundAlsaSendError(stream);
      return false;
   }
   return true;
}

// Reads from the device into the ring first, then hands the data to the client, then re-arms. The
// failure paths return before the re-arm, so a stream that has reported an error is no longer
// polled.
static void SoundAlsaRecordPollCB(void *clientData)
{
   SoundAlsaStream *stream = static_cast<SoundAlsaStream *>(clientData);
   const SoundAlsaApi *api = SoundAlsaTable(stream);
   uint32_t frameSize = SoundLib_FrameSize(&stream->head.params);
   while (stream->fill < stream->ringSize) {
      uint32_t start = (stream->position + stream->fill) % stream->ringSize;
      uint32_t room = stream->ringSize - stream->fill;
      uint32_t contiguous = room < stream->ringSize - start ? room : stream->ringSize - start;
      // ALSA counts frames and the ring counts bytes: 400 bytes at 4 bytes a frame are 100 frames.
      snd_pcm_uframes_t frames = contiguous / frameSize;
      if (frames == 0) {
         break;
      }
      snd_pcm_sframes_t got = api->snd_pcm_readi(stream->pcm, stream->ring + start, frames);
      // The PCM is non-blocking, so both results mean no data yet. The loop ends without an error
      // and the next poll tries again.
      if (got == 0 || got == -EAGAIN) {
         break;
      }
      if (got < 0) {
         if (!SoundAlsaRecover(stream, got, __func__)) {
            return;
         }
         // Nothing was stored by the failed read, so the same span is used again. There is one
         // retry; a second error ends the stream.
         got = api->snd_pcm_readi(stream->pcm, stream->ring + start, frames);
         if (got == 0 || got == -EAGAIN) {
            break;
         }
         if (got < 0) {
            Log_Warning("SOUNDLIB: %s: Failed recording from ALSA sound device, error: %s.\n", __func__,
                        api->snd_strerror((int)got));
            SoundAlsaSendError(stream);
            return;
         }
      }
      stream->fill += (uint32_t)got * frameSize;
      // A short read has emptied the device. A full one may only have reached the ring's end, so
      // the loop goes round for the part at the start.
      if ((snd_pcm_uframes_t)got < frames) {
         break;
      }
   }
   // Runs even when this poll read nothing, so that data the client left behind earlier is offered
   // again.
   SoundAlsaExchangeWithClient(stream);
   SoundAlsaReschedule(stream, __func__);
}

// The reverse order of recording: the client fills the ring first, so its new data can reach the
// device in the same poll.
static void SoundAlsaPlayPollCB(void *clientData)
{
   SoundAlsaStream *stream = static_cast<SoundAlsaStream *>(clientData);
   const SoundAlsaApi *api = SoundAlsaTable(stream);
   uint32_t frameSize = SoundLib_FrameSize(&stream->head.params);
   SoundAlsaExchangeWithClient(stream);
   while (stream->fill > 0) {
      // With ringSize 1000, position 900 and fill 300, the tail is 100: one write takes 100 bytes
      // at 900, the next 200 bytes at 0.
      uint32_t tail = stream->ringSize - stream->position;
      uint32_t contiguous = stream->fill < tail ? stream->fill : tail;
      snd_pcm_uframes_t frames = contiguous / frameSize;
      if (frames == 0) {
         break;
      }
      snd_pcm_sframes_t put = api->snd_pcm_writei(stream->pcm, stream->ring + stream->position, frames);
      if (put == 0 || put == -EAGAIN) {
         // A full device is normal for a while, so only a long unbroken row is fatal. With a 100
         // ms buffer and 25 ms period, 400 polls are about 10 seconds.
         if (++stream->refusals >= SOUND_ALSA_MAX_REFUSALS) {
            Log_Warning("SOUNDLIB: %s: ALSA sound stream not accepting sound bytes.\n", __func__);
            SoundAlsaSendError(stream);
            return;
         }
         // The unplayed bytes stay in the ring, and the next poll offers them to the device again.
         break;
      }
      if (put < 0) {
         if (!SoundAlsaRecover(stream, put, __func__)) {
            return;
         }
         put = api->snd_pcm_writei(stream->pcm, stream->ring + stream->position, frames);
         if (put < 0) {
            Log_Warning("SOUNDLIB: %s: Failed writing to ALSA sound device, error: %s.\n", __func__,
                        api->snd_strerror((int)put));
            SoundAlsaSendError(stream);
            return;
         }
      }
      // Clearing the count here makes the limit apply to refusals in a row, not to the stream's
      // total.
      stream->refusals = 0;
      uint32_t bytes = (uint32_t)put * frameSize;
      stream->position = (stream->position + bytes) % stream->ringSize;
      stream->fill -= bytes;
      // The device took less than it was offered and is full for now, so another write in this
      // poll would be pointless.
      if ((snd_pcm_uframes_t)put < frames) {
         break;
      }
   }
   // Re-arms even with an empty ring, so that the client is asked for data again a period later.
   SoundAlsaReschedule(stream, __func__);
}

// Touches no device state: a delay of 0 makes the poll loop run the first callback as soon as it
// can, and that callback does the first transfer.
static bool SoundAlsaStartStream(SoundStream *head)
{
   if (Poll_AddTimer(SoundAlsaPollCallback(head), head, 0, false, head->lock) != POLL_STATUS_OK) {
      Log_Warning("SOUNDLIB: %s: Error in scheduling tarq poll callback.\n", __func__);
      return false;
   }
   return true;
}

/* Pause, stop and abort: with the lock held no callback is running while the timer goes. */
static void SoundAlsaStopStream(SoundStream *head)
{
   // The lock is optional and recursive, so a client can stop the stream from its callback, where
   // the poll loop already holds it.
   if (head->lock != nullptr) {
      MXUser_AcquireRecLock(head->lock);
   }
   // The result is ignored because there may be no timer: inside a callback, the one-shot timer
   // has already fired. The ring and PCM are left as they are.
   Poll_RemoveTimer(SoundAlsaPollCallback(head), head, false);
   if (head->lock != nullptr) {
      MXUser_ReleaseRecLock(head->lock);
   }
}

// Removes no timer, so the stream must be stopped first; a pending callback would run on freed
// memory. The PCM is closed through the backend's table, so the backend must still exist.
static void SoundAlsaDestroyStream(SoundStream *head)
{
   SoundAlsaStream *stream = AsAlsa(head);
   if (stream->pcm != nullptr) {
      SoundAlsaTable(stream)->snd_pcm_close(stream->pcm);
   }
   free(stream->ring);
   delete stream;
}

// Filled by position, so the order must follow SoundStreamOps. One function serves pause, stop and
// abort.
static const SoundStreamOps kSoundAlsaStreamOps = {
   SoundAlsaStartStream,   SoundAlsaStopStream,    SoundAlsaStopStream,  SoundAlsaStopStream,
   SoundAlsaDestroyStream, SoundLib_NoOpAuxiliary, SoundLib_NoOpControl,
};

/* A failed parameter step is logged with the function and kind of parameter it belongs to. */
static bool SoundAlsaStep(const SoundAlsaApi *api, int result, const char *function, const char *what,
                          const char *step)
{
   // ALSA reports errors as negative numbers; zero and positive results both count as success.
   if (result < 0) {
      Log_Info("%s: %s (%s): %s\n", function, what, step, api->snd_strerror(result));
      return false;
   }
   return true;
}

static bool SoundAlsaHwStep(const SoundAlsaApi *api, int result, const char *step)
{
   return SoundAlsaStep(api, result, "SoundAlsaSetHardwareParams", "Failed to set Alsa hardware parameter", step);
}

/* The hardware parameters; the buffer size in frames and the period in microseconds the device accepted. */
static bool SoundAlsaSetHardwareParams(const SoundAlsaApi *api, snd_pcm_t *pcm, const SoundStreamParams *params,
                                       uint32_t bufferTimeMs, snd_pcm_uframes_t *bufferFrames,
                                       unsigned int *periodMicros)
{
   snd_pcm_format_t format = SoundAlsa_Format(params->sampleBits, params->containerBits);
   // The structure is opaque and its size is known only to the loaded library, so it is asked for
   // at run time.
   snd_pcm_hw_params_t *hw = static_cast<snd_pcm_hw_params_t *>(calloc(1, api->snd_pcm_hw_params_sizeof()));
   if (hw == nullptr) {
      return false;
   }
   // The "near" setters take the wanted value and write back the one chosen, hence local copies
   // instead of the caller's constant parameters.
   unsigned int rate = params->rate;
   unsigned int bufferMicros = bufferTimeMs * 1000;
   int dir = 0;
   // Each ALSA call sits inside a step's arguments, so && skips every later call after a failure.
   // snd_pcm_hw_params_any must come first: it loads the full range of configurations, which the
   // setters then narrow.
   bool ok = SoundAlsaHwStep(api, api->snd_pcm_hw_params_any(pcm, hw), "snd_pcm_hw_params_any") &&
             SoundAlsaHwStep(api, api->snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED),
                             "snd_pcm_hw_params_set_access");
   if (ok && format == SND_PCM_FORMAT_UNKNOWN) {
      Log_Warning("SOUNDLIB: Unsupported sample format: sample size = %u-bit, container size = %u-bit.\n",
                  params->sampleBits, params->containerBits);
      ok = false;
   }
   ok = ok &&
        SoundAlsaHwStep(api, api->snd_pcm_hw_params_set_format(pcm, hw, format), "snd_pcm_hw_params_set_format") &&
        SoundAlsaHwStep(api, api->snd_pcm_hw_params_set_channels(pcm, hw, params->channels),
                        "snd_pcm_hw_params_set_channels") &&
        SoundAlsaHwStep(api, api->snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &dir),
                        "snd_pcm_hw_params_rate_near") &&
        SoundAlsaHwStep(api, api->snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &bufferMicros, &dir),
                        "snd_pcm_hw_params_set_buffer_time_near");
   *periodMicros = bufferMicros / 4;
   // The period starts as a quarter of the buffer time accepted above: 100 ms gives 25000
   // microseconds, which the device may adjust. The final snd_pcm_hw_params installs the choice
   // and prepares the PCM.
   ok = ok &&
        SoundAlsaHwStep(api, api->snd_pcm_hw_params_set_period_time_near(pcm, hw, periodMicros, &dir),
                        "snd_pcm_hw_params_set_period_time_near") &&
        SoundAlsaHwStep(api, api->snd_pcm_hw_params_get_buffer_size(hw, bufferFrames),
                        "snd_pcm_hw_params_get_buffer_size") &&
        SoundAlsaHwStep(api, api->snd_pcm_hw_params(pcm, hw), "snd_pcm_hw_params");
   free(hw);
   return ok;
}

static bool SoundAlsaSwStep(const SoundAlsaApi *api, int result, const char *step)
{
   return SoundAlsaStep(api, result, "SoundAlsaSetSoftwareParams", "Failed to set Alsa software parameter", step);
}

// Must follow the hardware parameters, which supply bufferFrames and have to be installed before
// software parameters can be read.
static bool SoundAlsaSetSoftwareParams(const SoundAlsaApi *api, snd_pcm_t *pcm, snd_pcm_uframes_t bufferFrames)
{
   snd_pcm_sw_params_t *sw = static_cast<snd_pcm_sw_params_t *>(calloc(1, api->snd_pcm_sw_params_sizeof()));
   if (sw == nullptr) {
      return false;
   }
   // The current values are loaded, one is changed and the set is written back. Playback thus
   // starts once a full buffer is queued, and capture when a read asks for a full buffer, as the
   // first read into the empty ring does.
   bool ok = SoundAlsaSwStep(api, api->snd_pcm_sw_params_current(pcm, sw), "snd_pcm_sw_params_current") &&
             SoundAlsaSwStep(api, api->snd_pcm_sw_params_set_start_threshold(pcm, sw, bufferFrames),
                             "snd_pcm_sw_params_set_start_threshold") &&
             SoundAlsaSwStep(api, api->snd_pcm_sw_params(pcm, sw), "snd_pcm_sw_params");
   free(sw);
   return ok;
}

// Only opens the PCM; the caller sets its parameters afterwards and closes it if they fail.
static bool SoundAlsaConfigureDevice(SoundAlsaBackend *backend, SoundAlsaStream *stream)
{
   const SoundAlsaApi *api = backend->api;
   const char *device = SoundAlsa_DeviceName(backend->deviceName);
   snd_pcm_stream_t direction = stream->head.params.mode == PLAY ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
   int result = api->snd_pcm_open(&stream->pcm, device, direction, SND_PCM_NONBLOCK);
   if (result < 0) {
      // Leaves a known null, whatever the failed open may have stored.
      stream->pcm = nullptr;
      Log_Warning("SOUNDLIB: %s: Failed to open ALSA sound device: %s: %s\n", __func__, device,
                  api->snd_strerror(result));
      return false;
   }
   return true;
}

static SoundStream *SoundAlsaCreateSoundStream(SoundBackend *head, const SoundStreamParams *params, uint64_t,
                                               uint32_t, MXUserRecLock *lock, void *)
{
   SoundAlsaBackend *backend = reinterpret_cast<SoundAlsaBackend *>(head);
   const SoundAlsaApi *api = backend->api;
   if (params->mode == RECORD_MONITOR) {
      Log_Info("SOUNDLIB: %s: ALSA doesn't support RECORD_MONITOR mode\n", __func__);
      return nullptr;
   }
   if (params->mode != PLAY && params->mode != RECORD) {
      NOT_IMPLEMENTED();
   }
   // The parentheses zero the record, so the ring starts empty at position 0 and freeing it before
   // it is allocated does no harm.
   SoundAlsaStream *stream = new (std::nothrow) SoundAlsaStream();
   if (stream == nullptr) {
      return nullptr;
   }
   SoundLib_InitStreamHead(&stream->head, &kSoundAlsaStreamOps, head, params, lock);
   if (!SoundAlsaConfigureDevice(backend, stream)) {
      delete stream;
      return nullptr;
   }
   snd_pcm_uframes_t bufferFrames = 0;
   unsigned int periodMicros = 0;
   uint64_t ringSize = 0;
   bool ok = SoundAlsaSetHardwareParams(api, stream->pcm, params, backend->bufferTimeMs, &bufferFrames,
                                        &periodMicros) &&
             SoundAlsaSetSoftwareParams(api, stream->pcm, bufferFrames);
   if (ok) {
      // Widened to 64 bits before multiplying so the limit can be tested. 4800 frames of 16-bit
      // stereo give 4800 x 4 = 19200 bytes.
      ringSize = (uint64_t)bufferFrames * SoundLib_FrameSize(params);
      // Zero would break the ring's modulo arithmetic, and anything above 32 bits would not fit
      // its counters.
      ok = ringSize > 0 && ringSize <= UINT32_MAX;
   }
   if (ok) {
      stream->ring = static_cast<uint8_t *>(calloc(1, ringSize));
      ok = stream->ring != nullptr;
   }
   // The shared exit for each failure after the open. The ring may still be null here, which free
   // accepts.
   if (!ok) {
      int result = api->snd_pcm_close(stream->pcm);
      if (result < 0) {
         Log_Warning("SOUNDLIB: %s: Failed to close Alsa sound device: %s: %s\n", __func__,
                     SoundAlsa_DeviceName(backend->deviceName), api->snd_strerror(result));
      }
      free(stream->ring);
      delete stream;
      return nullptr;
   }
   stream->ringSize = (uint32_t)ringSize;
   stream->periodMicros = periodMicros;
   return &stream->head;
}

static uint32_t SoundAlsaGetApi(SoundBackend *)
{
   return SOUND_API_ALSA;
}

static void SoundAlsaDestroyBackend(SoundBackend *head)
{
   SoundAlsaBackend *backend = reinterpret_cast<SoundAlsaBackend *>(head);
   // The order of the test matters: a backend on a borrowed table must not lower the count.
   // Streams call through this table, so they must be gone before the last owning backend.
   if (backend->ownsTable && --gSoundAlsaBackends == 0) {
      SoundUnloadAlsa(gSoundAlsaApi);
      // Null lets the next SoundLib_CreateAlsaBackend load the library afresh.
      gSoundAlsaApi = nullptr;
   }
   free(backend->deviceName);
   delete backend;
}

static const SoundBackendOps kSoundAlsaBackendOps = {
   SoundAlsaGetApi,    SoundLib_GetPlainInfo,           SoundLib_QueryNothing,
   SoundLib_FreeBlock, SoundAlsaCreateSoundStream, SoundAlsaDestroyBackend,
};

static uint32_t SoundAlsaReadBufferTime(void)
{
   // Read as signed so that a negative setting is caught too: -5 becomes 40, 5000 becomes 1000,
   // and 250 is used as it is.
   int32_t configured = Config_GetInt32Fmt(SOUND_ALSA_DEFAULT_BUFFER_MS, "sound.bufferTime");
   int32_t used = configured;
   if (configured < SOUND_ALSA_MIN_BUFFER_MS) {
      used = SOUND_ALSA_MIN_BUFFER_MS;
   } else if (configured > SOUND_ALSA_MAX_BUFFER_MS) {
      used = SOUND_ALSA_MAX_BUFFER_MS;
   }
   if (used != configured) {
      Log_Warning("SOUNDLIB: %s: Ignoring invalid value of sound.bufferTime, using clamped value of %d msecs.\n",
                  "SoundLib_CreateAlsaBackend", used);
   }
   return (uint32_t)used;
}

SoundBackend *SoundLib_CreateAlsaBackendWithTable(const char *name, const SoundAlsaApi *api)
{
   if (api == nullptr) {
      return nullptr;
   }
   // Zeroed, so ownsTable is false unless SoundLib_CreateAlsaBackend sets it afterwards.
   SoundAlsaBackend *backend = new (std::nothrow) SoundAlsaBackend();
   if (backend == nullptr) {
      return nullptr;
   }
   backend->head.ops = &kSoundAlsaBackendOps;
   backend->api = api;
   // A null name becomes "default", which SoundAlsa_DeviceName later turns into "plug:default".
   backend->deviceName = strdup(name != nullptr ? name : "default");
   if (backend->deviceName == nullptr) {
      delete backend;
      return nullptr;
   }
   backend->bufferTimeMs = SoundAlsaReadBufferTime();
   return &backend->head;
}

// The first backend loads the table and later ones share it. The count is plain, so creation and
// destruction must stay on one thread.
SoundBackend *SoundLib_CreateAlsaBackend(const char *name)
{
   if (gSoundAlsaBackends == 0 && gSoundAlsaApi == nullptr) {
      gSoundAlsaApi = SoundLoadAlsa();
      if (gSoundAlsaApi == nullptr) {
         Log_Info("SOUNDLIB: %s: Failed loading ALSA sound library.\n", __func__);
         return nullptr;
      }
   }
   SoundBackend *head = SoundLib_CreateAlsaBackendWithTable(name, gSoundAlsaApi);
   if (head == nullptr) {
      // Undoes the load only if no other backend uses the table; otherwise their streams would
      // call into a closed library.
      if (gSoundAlsaBackends == 0) {
         SoundUnloadAlsa(gSoundAlsaApi);
         gSoundAlsaApi = nullptr;
      }
      return nullptr;
   }
   // Ownership and the count change together, and only after success, so each later destroy takes
   // back exactly one use.
   reinterpret_cast<SoundAlsaBackend *>(head)->ownsTable = true;
   gSoundAlsaBackends++;
   return head;
}
