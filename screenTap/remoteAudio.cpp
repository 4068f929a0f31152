#include "screenTap/remoteAudio.h"

#include <errno.h>
#include <unistd.h>

#include "log/log.h"
#include "screenTap/remoteContext.h"
#include "screenTap/remoteMessage.h"
#include "soundlib/soundLib.h"

void
SendAudioData(uint32_t kind, void *data, uint64_t, void *clientData)
{
   RemoteContext *context = static_cast<RemoteContext *>(clientData);
   const SoundBuffer *chunk = static_cast<const SoundBuffer *>(data);
   if (kind == SOUND_EVENT_ERROR) {
      // Stopping the stream from its own thread would wait for that thread: the main thread does it.
      if (context->audioRunning.load(std::memory_order_acquire)) {
         context->audioFailed.store(true, std::memory_order_release);
         uint64_t one = 1;
         if (context->audioFailedFd >= 0 && write(context->audioFailedFd, &one, sizeof one) < 0 && errno != EAGAIN) {
            Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to signal the audio failure, errno = %d\n", errno);
         }
      }
      return;
   }
   if (kind != SOUND_EVENT_DATA || !context->audioRunning.load(std::memory_order_acquire) || chunk == nullptr ||
       chunk->buffer == nullptr || chunk->size == 0) {
      return;
   }
   // A closed socket, a full one and a failing one all leave the stream running; only whole chunks are lost.
   RemoteSocket_SendAudioChunk(&context->audioSocket, chunk->buffer, (size_t)chunk->size);
}

namespace {

/*
 * Whether root may record: only a session that is root's own. Before a
 * capture start the session's user is not known, and the environment is the
 * parent's.
 */
bool
MayRecordAsThisUser(const RemoteContext &context)
{
   if (geteuid() != 0) {
      return true;   // an ordinary user reaches only what is its own to reach
   }
   if (!context.sessionUidKnown) {
      Log_Warning("ScreenTapRemote: Refusing audio capture as root before a capture start named the session's "
                  "user\n");
      return false;
   }
   if (context.sessionUid != 0) {
      Log_Warning("ScreenTapRemote: Refusing audio capture as root for the session of UID %u\n",
                  (unsigned)context.sessionUid);
      return false;
   }
   return true;
}

/* One attempt: true with the stream running, else everything it made is destroyed. */
bool
TryStart(RemoteContext *context)
{
   SoundBackend *backend = SoundLib_CreateBackendMulti(SOUND_API_PIPEWIRE, nullptr);
   if (backend == nullptr) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to create PipeWire audio backend\n");
      return false;
   }
   SoundStreamParams params = {REMOTE_AUDIO_RATE,      REMOTE_AUDIO_BITS,   REMOTE_AUDIO_BITS, REMOTE_AUDIO_CHANNELS,
                               RECORD_MONITOR,         SOUND_FORMAT_S16_LE, 0};
   SoundStream *stream = nullptr;
   if (!SoundLib_CreateSyncSoundStreamNoLock(backend, &params, REMOTE_AUDIO_BUFFER_BYTES, 1, SendAudioData, context,
                                             &stream)) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to create audio sound stream\n");
      SoundLib_DestroyBackend(backend);
      return false;
   }
   // Running before the start, so that the first chunk is not dropped.
   context->audioBackend = backend;
   context->audioStream = stream;
   context->audioRunning.store(true, std::memory_order_release);
   if (!SoundLib_StartSoundStream(stream)) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to start audio stream\n");
      context->audioRunning.store(false, std::memory_order_release);
      context->audioStream = nullptr;
      context->audioBackend = nullptr;
      SoundLib_DestroySoundStream(stream);
      SoundLib_DestroyBackend(backend);
      // The failed start may have reported its error already; that stream is gone.
      context->audioFailed.store(false, std::memory_order_release);
      return false;
   }
   return true;
}

}  // namespace

uint32_t
RemoteAudio_Start(RemoteContext *context, const std::function<bool(int milliseconds)> &pauseOrAbort)
{
   if (context->audioRunning.load(std::memory_order_acquire)) {
      Log_Info("ScreenTapRemote: Audio capture already running\n");
      return CAPTURE_START_OK;
   }
   if (!MayRecordAsThisUser(*context)) {
      return CAPTURE_START_FAILED;
   }
   for (int attempt = 1; attempt <= REMOTE_AUDIO_START_ATTEMPTS; attempt++) {
      if (stopRequested.load(std::memory_order_acquire)) {
         break;
      }
      if (TryStart(context)) {
         Log_Info("ScreenTapRemote: PipeWire audio capture started: %uch, %uHz, %ubit\n", REMOTE_AUDIO_CHANNELS,
                  REMOTE_AUDIO_RATE, REMOTE_AUDIO_BITS);
         return CAPTURE_START_OK;
      }
      if (attempt == REMOTE_AUDIO_START_ATTEMPTS) {
         Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to start PipeWire audio after %d attempts\n",
                  REMOTE_AUDIO_START_ATTEMPTS);
         return CAPTURE_START_FAILED;
      }
      if (stopRequested.load(std::memory_order_acquire)) {
         break;
      }
      Log_Info("ScreenTapRemote: Retrying PipeWire audio start (attempt %d/%d)\n", attempt + 1,
               REMOTE_AUDIO_START_ATTEMPTS);
      if (pauseOrAbort(REMOTE_AUDIO_RETRY_PAUSE_MS)) {
         break;
      }
   }
   Log_Info("ScreenTapRemote: Stop requested, aborting audio capture start\n");
   return CAPTURE_START_FAILED;
}

void
RemoteAudio_Stop(RemoteContext *context)
{
   if (!context->audioRunning.exchange(false, std::memory_order_acq_rel)) {
      return;
   }
   if (context->audioStream != nullptr) {
      SoundLib_StopSoundStream(context->audioStream);
      SoundLib_DestroySoundStream(context->audioStream);
      context->audioStream = nullptr;
   }
   if (context->audioBackend != nullptr) {
      SoundLib_DestroyBackend(context->audioBackend);
      context->audioBackend = nullptr;
   }
   // The stream's thread has ended: an error it reported belongs to a stream that is gone.
   context->audioFailed.store(false, std::memory_order_release);
   Log_Info("ScreenTapRemote: PipeWire audio capture stopped\n");
}

void
RemoteAudio_HandleFailure(RemoteContext *context)
{
   uint64_t count;
   if (read(context->audioFailedFd, &count, sizeof count) < 0 && errno != EAGAIN) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to read from audioFailedFd, errno = %d\n", errno);
   }
   if (!context->audioFailed.exchange(false, std::memory_order_acq_rel) ||
       !context->audioRunning.load(std::memory_order_acquire)) {
      return;
   }
   Log_Warning("ScreenTapRemote: PipeWire audio stream failed, stopping audio capture\n");
   RemoteAudio_Stop(context);
}
