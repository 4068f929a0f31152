#include "screenTap/remoteAudio.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>

#include "log/log.h"
#include "screenTap/remoteContext.h"
#include "screenTap/remoteMessage.h"
#include "soundlib/soundLib.h"

namespace {

/* Wakes a start that waits for the stream's first chunk or failure. */
void
NotifySettled(RemoteContext *context)
{
   // Taking the mutex orders the flag set before against the waiter's look at it.
   { std::lock_guard<std::mutex> hold(context->audioSettleMutex); }
   context->audioSettled.notify_all();
}

}  // namespace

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
         NotifySettled(context);
      }
      return;
   }
   if (kind != SOUND_EVENT_DATA || !context->audioRunning.load(std::memory_order_acquire) || chunk == nullptr ||
       chunk->buffer == nullptr || chunk->size == 0) {
      return;
   }
   // A closed socket, a full one and a failing one all leave the stream running; only whole chunks are lost.
   RemoteSocket_SendAudioChunk(&context->audioSocket, chunk->buffer, (size_t)chunk->size);
   // Once per stream: the real-time thread takes no lock for the chunks after.
   if (!context->audioFlowing.load(std::memory_order_acquire) &&
       !context->audioFlowing.exchange(true, std::memory_order_acq_rel)) {
      NotifySettled(context);
   }
}

namespace {

/*
 * Whether the agent may record: never while the session's libraries lack
 * the session's environment; as root only for a session that is root's own.
 * Before a capture start the session's user is not known, and the
 * environment is the parent's.
 */
bool
MayRecordAsCurrentUser(const RemoteContext &context)
{
   if (context.sessionEnvironmentMissing) {
      Log_Warning("ScreenTapRemote: Refusing audio capture: the session's libraries have no session environment\n");
      return false;
   }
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

/* True once the started stream delivered a chunk or stayed silent for the settle time; false when it failed. */
bool
AwaitSettled(RemoteContext *context)
{
   std::unique_lock<std::mutex> hold(context->audioSettleMutex);
   context->audioSettled.wait_for(hold, std::chrono::milliseconds(REMOTE_AUDIO_SETTLE_MS), [context] {
      return context->audioFlowing.load(std::memory_order_acquire) ||
             context->audioFailed.load(std::memory_order_acquire);
   });
   return !context->audioFailed.load(std::memory_order_acquire);
}

/* Destroys the stream and backend of an attempt that did not get to run. */
void
DiscardAttempt(RemoteContext *context, SoundStream *stream, SoundBackend *backend)
{
   context->audioRunning.store(false, std::memory_order_release);
   context->audioStream = nullptr;
   context->audioBackend = nullptr;
   SoundLib_DestroySoundStream(stream);
   SoundLib_DestroyBackend(backend);
   // An error that stream reported belongs to a stream that is gone.
   context->audioFailed.store(false, std::memory_order_release);
   context->audioFlowing.store(false, std::memory_order_release);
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
   context->audioFailed.store(false, std::memory_order_release);
   context->audioFlowing.store(false, std::memory_order_release);
   context->audioRunning.store(true, std::memory_order_release);
   if (!SoundLib_StartSoundStream(stream)) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to start audio stream\n");
      DiscardAttempt(context, stream, backend);
      return false;
   }
   if (!AwaitSettled(context)) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Audio stream failed right after its start\n");
      DiscardAttempt(context, stream, backend);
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
   if (!MayRecordAsCurrentUser(*context)) {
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
   context->audioFlowing.store(false, std::memory_order_release);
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
