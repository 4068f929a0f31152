/*
 * Turns the kernel's partial sends and receives into whole records on sockets that several threads
 * write to. The sending functions take the socket's sendMutex, or expect it held when their name
 * ends in Locked, then flush any parked audio bytes before the first new byte and pass the parts
 * to SendAllLocked. Audio goes its own way: one sendmsg that does not wait, with the unsent
 * remainder parked in unsentTail for the next sender of either kind. SignalStop sets
 * stopRequested, which WaitForRoomOrStop reads between polls to end a stoppable send.
 */
#include "screenTap/remoteSocket.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log/log.h"

std::atomic<bool> stopRequested{false};

int
RecvRemoteMessage(int fd, RemoteMessage *message)
{
   uint8_t *into = reinterpret_cast<uint8_t *>(message);
   size_t have = 0;
   // A stream socket may return any part of the record, so the loop asks for what is still
   // missing. End of file halfway through a record is reported like one before its first byte, and
   // the message is then filled only in part.
   while (have < sizeof *message) {
      ssize_t got = recv(fd, into + have, sizeof *message - have, 0);
      if (got > 0) {
         have += (size_t)got;
      } else if (got == 0) {
         errno = ECONNRESET;
         return -1;
      } else if (errno != EINTR) {
         return -1;
      }
   }
   return (int)sizeof *message;
}

namespace {

/*
 * Waits until fd takes more bytes or a stop is requested (false, ECANCELED).
 * The waker only makes the stop prompt; the flag decides, and a waker that
 * is readable without a stop is left out so the wait does not spin.
 */
bool
WaitForRoomOrStop(int fd, int wakerFd)
{
   for (;;) {
      if (stopRequested.load(std::memory_order_acquire)) {
         errno = ECANCELED;
         return false;
      }
      // The 100 ms timeout bounds how late a stop is noticed when no waker is given or it has been
      // left out. In that case poll sees one entry and watched[1].revents stays 0.
      struct pollfd watched[2] = {{fd, POLLOUT, 0}, {wakerFd, POLLIN, 0}};
      int got = poll(watched, wakerFd >= 0 ? 2 : 1, 100);
      if (got < 0 && errno != EINTR) {
         return false;
      }
      // Error and hang-up bits count as well as room: the sendmsg that follows then reports the
      // real errno.
      if (got > 0 && watched[0].revents != 0) {
         return true;
      }
      if (got > 0 && watched[1].revents != 0 && !stopRequested.load(std::memory_order_acquire)) {
         wakerFd = -1;
      }
   }
}

/*
 * Sends every byte of the parts. With wakerFd -1 it blocks as the descriptor
 * does; otherwise it waits for room by WaitForRoomOrStop. Caller holds the
 * send mutex.
 */
bool
SendAllLocked(int fd, const struct iovec *parts, int count, int flags, int wakerFd = -1, bool stoppable = false)
{
   // A working copy, because the loop below moves base and length forward after a partial send
   // while the caller's array is const. Its eight entries set the limit on count.
   struct iovec rest[8];
   if (count > 8 || fd < 0) {
      errno = fd < 0 ? EBADF : EINVAL;
      return false;
   }
   memcpy(rest, parts, sizeof rest[0] * (size_t)count);
   int first = 0;
   while (first < count) {
      // Empty parts are stepped over here, since a sendmsg with no bytes left to send would return
      // 0 and be taken for a failure.
      if (rest[first].iov_len == 0) {
         first++;
         continue;
      }
      struct msghdr header = {};
      header.msg_iov = rest + first;
      header.msg_iovlen = (size_t)(count - first);
      // The stoppable argument, not wakerFd, selects the non-waiting path. MSG_NOSIGNAL turns a
      // closed peer into EPIPE where SIGPIPE would by default end the process.
      ssize_t sent = sendmsg(fd, &header, flags | (stoppable ? MSG_DONTWAIT : 0) | MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) {
         continue;
      }
      if (sent < 0 && stoppable && (errno == EAGAIN || errno == EWOULDBLOCK)) {
         if (!WaitForRoomOrStop(fd, wakerFd)) {
            return false;
         }
         continue;
      }
      if (sent <= 0) {
         if (sent == 0) {
            errno = EPIPE;
         }
         return false;
      }
      // Charges the sent bytes to the parts in order. With parts of 10 and 100 bytes and 30 sent,
      // the first is used up, and the second moves on by 20 and keeps 80.
      size_t left = (size_t)sent;
      while (left > 0 && first < count) {
         size_t step = left < rest[first].iov_len ? left : rest[first].iov_len;
         rest[first].iov_base = static_cast<uint8_t *>(rest[first].iov_base) + step;
         rest[first].iov_len -= step;
         left -= step;
         if (rest[first].iov_len == 0) {
            first++;
         }
      }
   }
   return true;
}

/* Sends what it can of the pending tail without waiting; true when none is left. */
bool
FlushTailLocked(RemoteSocket *socket, int flags)
{
   // The offset advances with each send and survives a failure, so a later call resumes at the
   // first unsent byte. With flags 0 it waits as the descriptor does.
   while (socket->unsentOffset < socket->unsentTail.size()) {
      ssize_t sent = send(socket->fd.load(), socket->unsentTail.data() + socket->unsentOffset,
                          socket->unsentTail.size() - socket->unsentOffset, flags | MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) {
         continue;
      }
      if (sent <= 0) {
         return false;
      }
      socket->unsentOffset += (size_t)sent;
   }
   socket->unsentTail.clear();
   socket->unsentOffset = 0;
   return true;
}

}  // namespace

bool
RemoteSocket_SendParts(RemoteSocket *socket, const struct iovec *parts, int count)
{
   // The mutex is not recursive: a thread that already holds it has to call the Locked variant.
   std::lock_guard<std::mutex> hold(socket->sendMutex);
   return RemoteSocket_SendPartsLocked(socket, parts, count);
}

bool
RemoteSocket_SendPartsLocked(RemoteSocket *socket, const struct iovec *parts, int count)
{
   if (socket->fd.load() < 0) {
      errno = EBADF;
      return false;
   }
   // A blocking record must not split an audio chunk that went out in part.
   if (!FlushTailLocked(socket, 0)) {
      return false;
   }
   return SendAllLocked(socket->fd.load(), parts, count, 0);
}

bool
RemoteSocket_SendPartsUnlessStopped(RemoteSocket *socket, const struct iovec *parts, int count, int wakerFd)
{
   std::lock_guard<std::mutex> hold(socket->sendMutex);
   if (socket->fd.load() < 0) {
      errno = EBADF;
      return false;
   }
   if (!FlushTailLocked(socket, 0)) {
      return false;
   }
   return SendAllLocked(socket->fd.load(), parts, count, 0, wakerFd, true);
}

bool
RemoteSocket_SendMessage(RemoteSocket *socket, const RemoteMessage &message)
{
   // iovec has no const pointer type, hence the cast; sendmsg only reads the bytes.
   struct iovec part = {const_cast<RemoteMessage *>(&message), sizeof message};
   return RemoteSocket_SendParts(socket, &part, 1);
}

bool
RemoteSocket_SendMessageLocked(RemoteSocket *socket, const RemoteMessage &message)
{
   struct iovec part = {const_cast<RemoteMessage *>(&message), sizeof message};
   return RemoteSocket_SendPartsLocked(socket, &part, 1);
}

void
SendRemoteError(RemoteSocket *socket, const char *text, int32_t code)
{
   RemoteMessage message = RemoteMessage_MakeError(text, code);
   if (!RemoteSocket_SendMessage(socket, message)) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to write error message to remote socket\n");
   }
}

void
SignalStop(int eventFd)
{
   // The flag is stored before the eventfd is written, so a reader woken by the write finds it
   // set.
   stopRequested.store(true, std::memory_order_release);
   uint64_t one = 1;
   ssize_t written;
   do {
      written = write(eventFd, &one, sizeof one);
   } while (written < 0 && errno == EINTR);
   // EAGAIN means that the eventfd's counter is too full to take one more. It is readable then
   // anyway, so the wake-up is not lost.
   if (written < 0 && errno != EAGAIN) {
      Log_Warning("Failed to write to wakerFd while stopping, errno = %d\n", errno);
   }
}

AudioSendResult
RemoteSocket_SendAudioChunk(RemoteSocket *socket, const void *pcm, size_t byteCount)
{
   if (pcm == nullptr || byteCount == 0 || byteCount > UINT32_MAX) {
      return AUDIO_FAILED;
   }
   std::lock_guard<std::mutex> hold(socket->sendMutex);
   int fd = socket->fd.load();
   if (fd < 0) {
      return AUDIO_FAILED;
   }
   // An older tail that still finds no room drops the new chunk whole, before any of its bytes are
   // sent, which keeps the stream's record boundaries intact.
   if (!FlushTailLocked(socket, MSG_DONTWAIT)) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
         return AUDIO_DROPPED;
      }
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to send audio data to parent (errno=%d)\n", errno);
      return AUDIO_FAILED;
   }

   // Header and PCM go out in one sendmsg, so a full socket refuses both together and the chunk
   // can be dropped without leaving a lone header behind.
   RemoteAudioHeader header = RemoteAudioHeader_Make((uint32_t)byteCount);
   struct iovec parts[2] = {{&header, sizeof header}, {const_cast<void *>(pcm), byteCount}};
   struct msghdr message = {};
   message.msg_iov = parts;
   message.msg_iovlen = 2;
   ssize_t sent;
   do {
      sent = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
   } while (sent < 0 && errno == EINTR);
   size_t total = sizeof header + byteCount;
   if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
         return AUDIO_DROPPED;
      }
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to send audio data to parent (errno=%d)\n", errno);
      return AUDIO_FAILED;
   }
   if ((size_t)sent == total) {
      return AUDIO_SENT;
   }
   // Keep the rest of this chunk: it goes out before anything else does.
   Log_Warning("ScreenTapRemote: Partial audio write (%zd of %zu bytes)\n", sent, total);
   const uint8_t *headerBytes = reinterpret_cast<const uint8_t *>(&header);
   const uint8_t *pcmBytes = static_cast<const uint8_t *>(pcm);
   socket->unsentTail.clear();
   // The cut may fall inside the header, and then the rest of it and all PCM bytes are kept.
   // Otherwise only PCM is left: for a 1000-byte chunk with the header and 300 bytes sent, bytes
   // 300 to 999 are kept.
   if ((size_t)sent < sizeof header) {
      socket->unsentTail.insert(socket->unsentTail.end(), headerBytes + sent, headerBytes + sizeof header);
      socket->unsentTail.insert(socket->unsentTail.end(), pcmBytes, pcmBytes + byteCount);
   } else {
      size_t pcmSent = (size_t)sent - sizeof header;
      socket->unsentTail.insert(socket->unsentTail.end(), pcmBytes + pcmSent, pcmBytes + byteCount);
   }
   socket->unsentOffset = 0;
   return AUDIO_PARTIAL;
}
