/*
 * Sending and receiving on the two sockets of the parent link.
 *
 * Each socket has one send mutex, held across a record and the payload that
 * follows it, so that records of different threads never interleave: the main
 * thread's replies and error records, captureEvent's frames, cursors and
 * logout on the control socket, the audio-start reply and the sound thread's
 * chunks on the audio socket.
 *
 * The audio socket stays a blocking descriptor; audio chunks are sent with
 * MSG_DONTWAIT so that a parent that stops reading never blocks the sound
 * thread. A chunk that goes out in part leaves its unsent tail, which goes
 * first on the next send, so the parent never reads PCM bytes as a header;
 * only whole chunks are ever dropped.
 */
#ifndef QV_SCREENTAP_REMOTESOCKET_H
#define QV_SCREENTAP_REMOTESOCKET_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "screenTap/remoteMessage.h"

/* Set once by SignalStop and never cleared; every loop and retry reads it. */
extern std::atomic<bool> stopRequested;

struct RemoteSocket {
   std::atomic<int> fd{-1};
   std::mutex sendMutex;
   /* Audio only: the bytes of a chunk that went out in part. */
   std::vector<uint8_t> unsentTail;
   size_t unsentOffset = 0;
};

/*
 * Receives one whole record, retrying on EINTR: 972, or -1 with errno set
 * (ECONNRESET at end of file).
 */
int RecvRemoteMessage(int fd, RemoteMessage *message);

/*
 * Sends the parts as one unit under the socket's send mutex, retrying EINTR
 * and continuing after partial sends; an unsent audio tail goes out first. A
 * send of 0 bytes counts as a failure. False with errno set on failure.
 */
bool RemoteSocket_SendParts(RemoteSocket *socket, const struct iovec *parts, int count);
bool RemoteSocket_SendMessage(RemoteSocket *socket, const RemoteMessage &message);
/*
 * The same, for a thread that must not outlive a stop in a send: it waits
 * for room by poll together with wakerFd (-1: none, the flag is then read
 * every 100 ms) and gives up, false with errno ECANCELED, once stopRequested
 * is set. A parent that stops reading thus never holds a stop up; what was
 * cut short is never completed, as nothing follows a stop on the socket.
 */
bool RemoteSocket_SendPartsUnlessStopped(RemoteSocket *socket, const struct iovec *parts, int count, int wakerFd);
/* The same, for a caller that holds the send mutex already (to order a send against other work). */
bool RemoteSocket_SendPartsLocked(RemoteSocket *socket, const struct iovec *parts, int count);
bool RemoteSocket_SendMessageLocked(RemoteSocket *socket, const RemoteMessage &message);

/* Sends a REMOTE_ERROR record (text cut at 255 characters); failures are logged only. */
void SendRemoteError(RemoteSocket *socket, const char *text, int32_t code);

/* Sets stopRequested, then wakes the eventfd's reader. */
void SignalStop(int eventFd);

enum AudioSendResult {
   AUDIO_SENT,       // the whole chunk is on the socket
   AUDIO_PARTIAL,    // the chunk went out in part; its tail waits for the next send
   AUDIO_DROPPED,    // nothing of the chunk was sent (the socket is full)
   AUDIO_FAILED,     // a send error other than a full socket
};

/*
 * Sends one PCM chunk behind its RemoteAudioHeader without waiting. Returns
 * AUDIO_FAILED when the socket is closed (fd -1) or the bytes are empty.
 */
AudioSendResult RemoteSocket_SendAudioChunk(RemoteSocket *socket, const void *pcm, size_t byteCount);

#endif
