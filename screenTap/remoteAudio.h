/*
 * Audio capture for the parent: the session's output recorded through the
 * sound library's PipeWire backend and sent on the audio socket, one
 * RemoteAudioHeader and its PCM bytes per chunk.
 *
 * Start and stop run on the main thread; SendAudioData runs on the sound
 * library's thread.
 */
#ifndef QV_SCREENTAP_REMOTEAUDIO_H
#define QV_SCREENTAP_REMOTEAUDIO_H

#include <stdint.h>

#include <functional>

struct RemoteContext;

#define REMOTE_AUDIO_START_ATTEMPTS 10
#define REMOTE_AUDIO_RETRY_PAUSE_MS 500
#define REMOTE_AUDIO_BUFFER_BYTES 96000
/*
 * How long a started stream may stay silent before it counts as running. A
 * stream connects before the server has looked at it: a server that drops
 * the connection fails the stream only a moment after its start.
 */
#define REMOTE_AUDIO_SETTLE_MS 2000

/*
 * Starts the capture unless it runs already, trying up to
 * REMOTE_AUDIO_START_ATTEMPTS times. An attempt counts once the stream has
 * delivered its first chunk or stayed silent for REMOTE_AUDIO_SETTLE_MS
 * without failing; a stream that fails before counts as a failed attempt.
 * pauseOrAbort waits the given milliseconds between attempts and answers true
 * when the start is to be given up (a stop is on its way).
 *
 * A process that runs as root connects to no sound server but that of a
 * session of root's own: the start is refused, with no attempt, until a
 * capture start named uid 0 as the session's user. Another user's runtime
 * folder, and what listens in it, is that user's to control.
 *
 * The status for the reply: CAPTURE_START_OK when running,
 * CAPTURE_START_FAILED otherwise.
 */
uint32_t RemoteAudio_Start(RemoteContext *context, const std::function<bool(int milliseconds)> &pauseOrAbort);

/*
 * The audio stream's callback (a SoundStreamCallback; clientData is the
 * RemoteContext): a SOUND_EVENT_DATA chunk goes out behind its
 * RemoteAudioHeader while audio runs and the socket is open. It never waits:
 * a chunk that does not fit is dropped whole. A SOUND_EVENT_ERROR of the
 * running stream only marks it failed and wakes audioFailedFd; the main
 * thread does the stopping (RemoteAudio_HandleFailure).
 */
void SendAudioData(uint32_t kind, void *data, uint64_t size, void *clientData);

/* Stops and frees the stream and the backend when audio runs. */
void RemoteAudio_Stop(RemoteContext *context);

/*
 * On the main thread, when audioFailedFd is readable: takes the wake and,
 * when the running stream failed, stops audio, so that the parent's next
 * REMOTE_AUDIO_START creates a new stream. A wake left over from a stream
 * that was stopped since is ignored.
 */
void RemoteAudio_HandleFailure(RemoteContext *context);

#endif
