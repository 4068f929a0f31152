/*
 * Blocking operations of the TCP kind for callers that cannot wait for the
 * poll loop: waiting for readiness, flush, blocking transfers, running one
 * message, waiting for a connection, draining receives; also peeking and the
 * receive of passed descriptors. Every wait releases the socket's lock and
 * takes it again afterwards; every reference taken is dropped on every exit.
 */
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "asyncsocket/asyncTcpSocketInt.h"
#include "lock/mxuser.h"
#include "log/log.h"
#include "misc/err.h"

/* The peek step reads at most this many times per readable event. */
#define ASYNCTCP_PEEK_ROUNDS 8
/* A blocking TLS accept gives up after as long as the TLS module's blocking connect does. */
#define ASYNCTCP_TLS_ACCEPT_LIMIT_MS (120 * 1000)

// Reads the monotonic clock, so setting the wall clock during a wait neither stretches nor
// shortens a time-out. Only differences between two readings mean anything.
static int64_t
MonotonicMs(void)
{
   struct timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   // The widening comes before the multiplication so the product is computed in 64 bits. For
   // example, 5 s and 250000000 ns give 5000 + 250 = 5250.
   return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/* Milliseconds left of timeoutMs since startMs; -1 (no limit) for a negative time-out. */
static int
RemainingMs(int timeoutMs, int64_t startMs)
{
   if (timeoutMs < 0) {
      return -1;
   }
   // With timeoutMs 1000 and 400 ms gone this gives 600; with 1200 ms gone it would be -200, which
   // becomes 0. The clamp matters because a negative value means "no limit" to the poll functions,
   // so an expired wait would turn into an endless one.
   int64_t left = timeoutMs - (MonotonicMs() - startMs);
   return left > 0 ? static_cast<int>(left) : 0;
}

// False for a socket without a lock as well as for one whose lock this thread does not hold. The
// poll step relies on this to release only what the calling thread owns.
static bool
HoldsLock(AsyncTCPSocket *tsock)
{
   return tsock->pollParams.lock != nullptr && MXUser_IsCurThreadHoldingRecLock(tsock->pollParams.lock);
}

// Waits until one of count sockets is readable or writable and stores it in *ready, which stays
// null on every failure. Locks held by this thread are given up during poll(), so socket state may
// have changed by the time this returns; callers must look at it again rather than trust what they
// read before.
int
AsyncTCPSocketPollWork(AsyncTCPSocket **socks, int count, bool read, int timeoutMs, AsyncTCPSocket *lockedSock,
                       AsyncTCPSocket **ready)
{
   (void)lockedSock;
   static const char function[] = "AsyncTCPSocketPollWork";
   *ready = nullptr;
   if (read) {
      for (int i = 0; i < count; i++) {
         // Bytes the TLS layer has already taken off the descriptor no longer make it readable, so
         // poll() could sleep although data is waiting. This check comes first for that reason,
         // and on a hit returns without releasing any lock.
         if (SSL_HasPendingData(socks[i]->sslSock)) {
            *ready = socks[i];
            return ASOCKERR_SUCCESS;
         }
      }
   }
   // The vectors hold at least one element even for a count of zero or less.
   std::vector<struct pollfd> entries(count > 0 ? (size_t)count : 1);
   std::vector<char> released(count > 0 ? (size_t)count : 1);
   for (int i = 0; i < count; i++) {
      entries[i].fd = socks[i]->fd;
      entries[i].events = read ? POLLIN : POLLOUT;
      entries[i].revents = 0;
   }
   int status;
   for (;;) {
      // Without the release, threads that need these locks would stall for the whole wait. Release
      // runs from last to first and the later acquire from first to last, so the locks are always
      // taken in array order.
      for (int i = count - 1; i >= 0; i--) {
         // Remembers for each entry whether one hold was given up. If two entries share a
         // recursive lock, the second test sees the effect of the first release, and the acquire
         // loop restores exactly as many holds as were dropped.
         released[i] = HoldsLock(socks[i]);
         if (released[i]) {
            MXUser_ReleaseRecLock(socks[i]->pollParams.lock);
         }
      }
      status = poll(entries.data(), count, timeoutMs < 0 ? -1 : timeoutMs);
      // Saved at once because taking the locks again may overwrite errno, and the EINTR test below
      // depends on the value poll() left.
      int sysErr = errno;
      for (int i = 0; i < count; i++) {
         if (released[i]) {
            MXUser_AcquireRecLock(socks[i]->pollParams.lock);
         }
      }
      // Only an interrupting signal repeats the wait. The locks are already held again here, so
      // each further round releases them afresh and re-evaluates who holds what.
      if (status >= 0 || sysErr != EINTR) {
         errno = sysErr;
         break;
      }
      Log_Info("SOCKET %d (%d) %s: Socket interrupted by a signal.\n", (int)socks[0]->id, socks[0]->fd, function);
   }
   if (status < 0) {
      int sysErr = errno;
      // A failed poll() cannot be pinned on one socket, so the same system error is recorded on
      // all of them.
      for (int i = 0; i < count; i++) {
         socks[i]->genericErrno = sysErr;
      }
      Log_Info("SOCKET %d (%d) %s: Failed with error %d: %s\n", (int)socks[0]->id, socks[0]->fd, function, sysErr,
               Err_ErrnoToText(sysErr));
      return ASOCKERR_GENERIC;
   }
   if (status == 0) {
      Log_Info("SOCKET %d (%d) %s: Timeout waiting for a ready socket.\n", (int)socks[0]->id, socks[0]->fd,
               function);
      return ASOCKERR_TIMEOUT;
   }
   // One descriptor with an error fails the whole wait, even if another is ready. POLLHUP is left
   // out on purpose of this test: for reading it counts as readiness further down.
   for (int i = 0; i < count; i++) {
      if ((entries[i].revents & (POLLERR | POLLNVAL)) == 0) {
         continue;
      }
      // Every socket is queried, not just the flagged one, so each gets its own error in
      // genericErrno. Reading SO_ERROR also clears the pending error, so this is the one chance to
      // record it.
      for (int j = 0; j < count; j++) {
         int sockErr = 0;
         socklen_t errLen = sizeof sockErr;
         if (getsockopt(socks[j]->fd, SOL_SOCKET, SO_ERROR, &sockErr, &errLen) != 0) {
            int sysErr = errno;
            Log_Info("SOCKET %d (%d) %s: Last socket error %d: %s\n", (int)socks[j]->id, socks[j]->fd, function,
                     sysErr, Err_ErrnoToText(sysErr));
         } else if (sockErr != 0) {
            socks[j]->genericErrno = sockErr;
            Log_Info("SOCKET %d (%d) %s: Socket error lookup returned %d: %s\n", (int)socks[j]->id, socks[j]->fd,
                     function, sockErr, Err_ErrnoToText(sockErr));
         }
      }
      return ASOCKERR_GENERIC;
   }
   // A peer that closed reads as readable: the read finds its end of file.
   short wanted = read ? (POLLIN | POLLHUP) : POLLOUT;
   // When several are ready the lowest index wins; the others are found by a later call, since
   // poll() reports readiness again as long as it lasts.
   for (int i = 0; i < count; i++) {
      if ((entries[i].revents & wanted) != 0) {
         *ready = socks[i];
         return ASOCKERR_SUCCESS;
      }
   }
   // Reached when poll() reported only events that do not count for this direction, such as a bare
   // POLLHUP while waiting to write.
   Log_Warning("SOCKET %d (%d) %s: Failed to return a ready socket.\n", (int)socks[0]->id, socks[0]->fd, function);
   return ASOCKERR_GENERIC;
}

// Waits on the socket itself if it has a descriptor, otherwise on the child listeners of a dual
// listener. In the second case *ready is a child and not tsock, so callers that accept must use
// *ready.
int
AsyncTCPSocketPoll(AsyncTCPSocket *tsock, bool read, int timeoutMs, AsyncTCPSocket **ready)
{
   if (tsock->fd >= 0) {
      return AsyncTCPSocketPollWork(&tsock, 1, read, timeoutMs, tsock, ready);
   }
   AsyncTCPSocket *children[2];
   int count = 0;
   // The IPv6 child goes first, so it is the one returned when both have a connection waiting.
   if (tsock->listenAsock6 != nullptr && tsock->listenAsock6->fd >= 0) {
      children[count++] = tsock->listenAsock6;
   }
   if (tsock->listenAsock4 != nullptr && tsock->listenAsock4->fd >= 0) {
      children[count++] = tsock->listenAsock4;
   }
   if (count == 0) {
      Log_Info("SOCKET %d (%d) %s: Failed to find listener socket.\n", (int)tsock->id, tsock->fd,
               "AsyncTCPSocketPoll");
      return ASOCKERR_GENERIC;
   }
   return AsyncTCPSocketPollWork(children, count, read, timeoutMs, tsock, ready);
}

// Sends the queue from the calling thread by alternating a wait for writability with one pass of
// the queue writer, until the queue is empty. An empty queue succeeds without polling. A negative
// timeoutMs waits without limit.
int
AsyncTCPSocket_Flush(AsyncSocket *asock, int timeoutMs)
{
   if (asock == nullptr) {
      Log_Warning("SOCKET Flush called with invalid arguments!\n");
      return ASOCKERR_INVAL;
   }
   AsyncTCPSocket *tsock = TcpSocket(asock);
   if (asock->state != AsyncSocketConnected) {
      Log_Warning("SOCKET %d (%d) flush called but state is rdonly or disconnected!\n", (int)tsock->id, tsock->fd);
      return ASOCKERR_INVAL;
   }
   // The poll below releases the lock, and another thread may then close the socket and drop its
   // reference. This hold keeps tsock valid until the last use.
   AsyncSocketHold(tsock);
   int64_t start = MonotonicMs();
   int result = ASOCKERR_SUCCESS;
   while (tsock->sendQueue != nullptr) {
      AsyncTCPSocket *ready;
      // The time left is worked out anew each round, so timeoutMs bounds the whole flush and not
      // each wait. With 0 the first round still polls once without sleeping and writes what the
      // kernel accepts.
      result = AsyncTCPSocketPoll(tsock, false, RemainingMs(timeoutMs, start), &ready);
      if (result != ASOCKERR_SUCCESS) {
         Log_Warning("SOCKET %d (%d) flush failed\n", (int)tsock->id, tsock->fd);
         break;
      }
      result = AsyncTCPSocketWriteQueued(tsock);
      if (result != ASOCKERR_SUCCESS) {
         break;
      }
      // Time is checked only while something is still queued, so a flush that empties the queue
      // just as time runs out still succeeds.
      if (tsock->sendQueue != nullptr && RemainingMs(timeoutMs, start) == 0) {
         Log_Warning("SOCKET %d (%d) flush timed out\n", (int)tsock->id, tsock->fd);
         result = ASOCKERR_TIMEOUT;
         break;
      }
   }
   AsyncSocketDrop(tsock);
   return result;
}

/* TLS may start here: a connected socket whose TLS was never set up (set-up comes before any handshake step). */
static bool
AsyncTCPSocketTlsMayStart(AsyncTCPSocket *tsock)
{
   if (tsock->state != AsyncSocketConnected) {
      Log_Warning("SOCKET %d (%d) TLS requested but state is not connected!\n", (int)tsock->id, tsock->fd);
      return false;
   }
   if (SSL_IsEncrypted(tsock->sslSock)) {
      Log_Warning("SOCKET %d (%d) An SSL operation was already initiated.\n", (int)tsock->id, tsock->fd);
      return false;
   }
   return true;
}

bool
AsyncTCPSocketConnectTlsBlocking(AsyncSocket *asock, void *verifyParam, const char *hostName, SSL_CTX *context)
{
   AsyncTCPSocket *tsock = TcpSocket(asock);
   if (!AsyncTCPSocketTlsMayStart(tsock)) {
      return false;
   }
   // A null context selects the default client context. verifyParam must point to SslVerifyParams,
   // since the cast is not checked.
   return SSL_ConnectAndVerifyWithContext(tsock->sslSock, static_cast<SslVerifyParams *>(verifyParam), hostName,
                                          context != nullptr ? context : SSL_GetDefaultClientContext());
}

// Drives the server side of the handshake to its end: the set-up call makes the first step, then
// each round waits for the direction TLS asks for and makes one more step. Returns true only when
// no step is outstanding and no TLS error is left.
bool
AsyncTCPSocketAcceptTlsBlocking(AsyncSocket *asock, SSL_CTX *context)
{
   AsyncTCPSocket *tsock = TcpSocket(asock);
   if (!AsyncTCPSocketTlsMayStart(tsock)) {
      return false;
   }
   SslSocket *ssock = tsock->sslSock;
   // Set-up and the handshake's first step; a caller that blocks wants the whole handshake, so the
   // steps go on as the peer's records arrive, and only a completed one counts.
   bool setUp = context != nullptr ? SSL_AcceptWithContext(ssock, context) : SSL_AcceptDefault(ssock);
   if (!setUp) {
      return false;
   }
   int64_t start = MonotonicMs();
   while (SSL_WantsRead(ssock) || SSL_WantsWrite(ssock)) {
      // The limit covers the whole handshake. If the first record takes 50 s to come, the next
      // wait gets at most 70000 ms.
      int left = RemainingMs(ASYNCTCP_TLS_ACCEPT_LIMIT_MS, start);
      AsyncTCPSocket *ready;
      // The direction is asked for again each round because a handshake can switch between needing
      // input and needing room for output.
      if (left == 0 || AsyncTCPSocketPoll(tsock, SSL_WantsRead(ssock), left, &ready) != ASOCKERR_SUCCESS) {
         Log_Warning("SOCKET %d (%d) blocking TLS accept did not complete.\n", (int)tsock->id, tsock->fd);
         return false;
      }
      if (SSL_AcceptStep(ssock) < 0) {
         return false;
      }
   }
   // The loop also ends when the handshake neither wants to read nor to write because it failed,
   // so leaving it is not proof of success; the last error decides.
   return SSL_GetLastTlsError(ssock) == 0;
}

/* Moves len bytes (or, with partial, the first ones that come) through TLS within timeoutMs. */
static int
AsyncTCPSocketBlockingWork(AsyncSocket *asock, bool reading, bool partial, void *buf, int len, int *moved,
                           int timeoutMs)
{
   const char *verb = reading ? "recv" : "send";
   if (moved != nullptr) {
      *moved = 0;
   }
   if (asock == nullptr || buf == nullptr || len <= 0) {
      Log_Warning("SOCKET Recv called with invalid arguments!\n");
      return ASOCKERR_INVAL;
   }
   AsyncTCPSocket *tsock = TcpSocket(asock);
   // A read-only connection can still be received from but not sent on.
   bool stateOk = asock->state == AsyncSocketConnected || (reading && asock->state == AsyncSocketConnectedRdOnly);
   if (!stateOk) {
      Log_Warning("SOCKET %d (%d) recv called but state is not connected!\n", (int)tsock->id, tsock->fd);
      return ASOCKERR_NOTCONNECTED;
   }
   AsyncSocketHold(tsock);
   // Marks a blocking receive for as long as it runs, including the waits that release the lock.
   // AsyncTCPSocketPeek refuses with ASOCKERR_BUSY while the count is above zero outside a receive
   // loop. It is a counter, so overlapping receives can nest.
   if (reading) {
      tsock->inBlockingRecv++;
   }
   int64_t start = MonotonicMs();
   int count = 0;
   int result = ASOCKERR_SUCCESS;
   while (count < len) {
      // Continues behind what has already been moved: with len 10 and a first read of 4, the next
      // call gets buf + 4 and asks for 6.
      uint8_t *at = static_cast<uint8_t *>(buf) + count;
      ptrdiff_t n = reading ? SSL_ReadData(tsock->sslSock, at, len - count)
                            : SSL_WriteData(tsock->sslSock, at, len - count);
      if (n > 0) {
         count += static_cast<int>(n);
         if (partial) {
            break;
         }
         continue;
      }
      if (n == 0) {
         Log_Info("SOCKET %d (%d) blocking %s detected peer closed connection\n", (int)tsock->id, tsock->fd, verb);
         result = ASOCKERR_REMOTE_DISCONNECT;
         break;
      }
      // Would-block is the only negative outcome that leads to a wait. errno has to be read before
      // any other call can change it.
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
         int sysErr = errno;
         tsock->genericErrno = sysErr;
         Log_Warning("SOCKET %d (%d) blocking %s error %d: %s\n", (int)tsock->id, tsock->fd, verb, sysErr,
                     Err_ErrnoToText(sysErr));
         result = ASOCKERR_GENERIC;
         break;
      }
      int left = RemainingMs(timeoutMs, start);
      // Checked after an attempt, so a time-out of 0 still moves whatever can go at once. A
      // negative time-out yields -1 here and never ends the loop.
      if (left == 0) {
         result = ASOCKERR_TIMEOUT;
         break;
      }
      AsyncTCPSocket *ready;
      result = AsyncTCPSocketPoll(tsock, reading, left, &ready);
      if (result != ASOCKERR_SUCCESS) {
         break;
      }
   }
   if (moved != nullptr) {
      *moved = count;
   }
   if (reading) {
      tsock->inBlockingRecv--;
   }
   AsyncSocketDrop(tsock);
   return result;
}

int
AsyncTCPSocketRecvBlocking(AsyncSocket *asock, void *buf, int len, int *received, int timeoutMs)
{
   return AsyncTCPSocketBlockingWork(asock, true, false, buf, len, received, timeoutMs);
}

// Returns after the first bytes that arrive, so success may come with *received below len.
int
AsyncTCPSocketRecvPartialBlocking(AsyncSocket *asock, void *buf, int len, int *received, int timeoutMs)
{
   return AsyncTCPSocketBlockingWork(asock, true, true, buf, len, received, timeoutMs);
}

int
AsyncTCPSocketSendBlocking(AsyncSocket *asock, void *buf, int len, int *sent, int timeoutMs)
{
   return AsyncTCPSocketBlockingWork(asock, false, false, buf, len, sent, timeoutMs);
}

/* Arms the registered receive again after a blocking read; 8 (and the buffer dropped) when that fails. */
static int
AsyncTCPSocketRearmRecv(AsyncTCPSocket *tsock, const char *after)
{
   if (AsyncTCPSocketArmRecv(tsock) != ASOCKERR_SUCCESS) {
      tsock->recvBuf = nullptr;
      return ASOCKERR_POLL;
   }
   Log_Info("SOCKET reregister recvCb after %s (ref %d)\n", after, (int)tsock->refCount);
   return ASOCKERR_SUCCESS;
}

// True when there is nobody left to deliver to: closed, callbacks cancelled, or no receive
// callback registered. It is tested after polls and callbacks, since either can change all three,
// and guards against arming a dead receive.
static bool
ReceiveGone(AsyncTCPSocket *tsock)
{
   return tsock->state == AsyncSocketClosed || tsock->state == AsyncSocketCBCancelled || tsock->recvCb == nullptr;
}

// Runs one round of the normal receive or send path from the calling thread. For reading, the poll
// loop's registration is taken away during the wait and put back afterwards; for writing, one pass
// over the send queue is made once the socket is writable.
int
AsyncTCPSocketDoOneMsg(AsyncSocket *asock, bool read, int timeoutMs)
{
   AsyncTCPSocket *tsock = TcpSocket(asock);
   // The receive loop is not re-entrant: its buffer and position are in use, so a second reader is
   // turned away before anything is changed.
   if (read && tsock->inRecvLoop) {
      Log_Info("SOCKET %d (%d) busy: another thread in recv loop\n", (int)tsock->id, tsock->fd);
      return ASOCKERR_BUSY;
   }
   AsyncSocketHold(tsock);
   AsyncTCPSocket *ready;
   int result;
   if (read) {
      // The wait releases the lock, and with the registration still in place the poll loop could
      // read the same data at the same time.
      AsyncTCPSocketDisarmRecv(tsock);
      tsock->inBlockingRecv++;
      result = AsyncTCPSocketPoll(tsock, true, timeoutMs, &ready);
      if (result == ASOCKERR_GENERIC) {
         Log_Warning("SOCKET %d (%d) %s: failed to poll on the socket during read.\n", (int)tsock->id, tsock->fd,
                     "AsyncTCPSocketDoOneMsg");
      } else if (result == ASOCKERR_SUCCESS) {
         result = AsyncTCPSocketReadIntoBuffer(tsock);
      }
      tsock->inBlockingRecv--;
      // A time-out leaves the connection usable, so the receive is armed again just as after
      // success. After other errors, or when the callback closed or cancelled the receive, it
      // stays disarmed.
      if (!ReceiveGone(tsock) && (result == ASOCKERR_SUCCESS || result == ASOCKERR_TIMEOUT)) {
         int rearmed = AsyncTCPSocketRearmRecv(tsock, "DoOneMsg");
         if (rearmed != ASOCKERR_SUCCESS) {
            result = rearmed;
         }
      }
   } else {
      result = AsyncTCPSocketPoll(tsock, false, timeoutMs, &ready);
      if (result == ASOCKERR_GENERIC) {
         Log_Warning("SOCKET %d (%d) %s: failed to poll on the socket during write.\n", (int)tsock->id, tsock->fd,
                     "AsyncTCPSocketDoOneMsg");
      } else if (result == ASOCKERR_SUCCESS) {
         result = AsyncTCPSocketWriteQueued(tsock);
      }
   }
   AsyncSocketDrop(tsock);
   return result;
}

/* The listeners that wait: the socket or a dual listener's children. */
static int
ListenerSet(AsyncTCPSocket *tsock, AsyncTCPSocket **set)
{
   if (tsock->fd >= 0) {
      set[0] = tsock;
      return 1;
   }
   int count = 0;
   if (tsock->listenAsock6 != nullptr) {
      set[count++] = tsock->listenAsock6;
   }
   if (tsock->listenAsock4 != nullptr) {
      set[count++] = tsock->listenAsock4;
   }
   return count;
}

// Blocks until a connecting socket is connected or a listener has accepted one connection. The
// poll loop's callbacks are removed first, because the lock is released while waiting and the loop
// could otherwise handle the same event. A socket already connected succeeds at once.
int
AsyncTCPSocketWaitForConnection(AsyncSocket *asock, int timeoutMs)
{
   AsyncTCPSocket *tsock = TcpSocket(asock);
   if (asock->state == AsyncSocketConnected || asock->state == AsyncSocketConnectedRdOnly) {
      return ASOCKERR_SUCCESS;
   }
   if (asock->state != AsyncSocketListening && asock->state != AsyncSocketConnecting) {
      return ASOCKERR_GENERIC;
   }
   AsyncSocketHold(tsock);
   bool listening = asock->state == AsyncSocketListening;
   AsyncTCPSocket *listeners[2];
   int listenerCount = 0;
   if (listening) {
      listenerCount = ListenerSet(tsock, listeners);
      for (int i = 0; i < listenerCount; i++) {
         AsyncTCPSocketRemovePollCallback(listeners[i], POLL_FLAG_READ | POLL_FLAG_PERIODIC,
                                          AsyncTCPSocketOnAcceptable, POLL_DEVICE);
      }
   } else if (tsock->connectCbDevice || tsock->connectCbTimer) {
      // A connect may be pending on the device or on a timer, and the removal must name the same
      // kind and flags it was registered with.
      if (tsock->connectCbDevice) {
         AsyncTCPSocketRemovePollCallback(tsock, POLL_FLAG_WRITE, AsyncTCPSocketOnConnected, POLL_DEVICE);
      } else {
         AsyncTCPSocketRemovePollCallback(tsock, 0, AsyncTCPSocketOnConnected, POLL_REALTIME);
      }
      tsock->connectCbDevice = false;
      tsock->connectCbTimer = false;
   }
   int64_t start = MonotonicMs();
   int result = ASOCKERR_TIMEOUT;
   for (;;) {
      int left = RemainingMs(timeoutMs, start);
      // The elapsed-time test lets a time-out of 0 poll once: with 0 ms gone, left is 0 but the
      // difference is not above 0, so the loop goes on. With 500 it stops once 500 ms have passed.
      if (left == 0 && timeoutMs >= 0 && MonotonicMs() - start > 0) {
         break;
      }
      AsyncTCPSocket *ready = nullptr;
      int polled = AsyncTCPSocketPoll(tsock, listening, left, &ready);
      if (polled != ASOCKERR_SUCCESS) {
         result = polled;
         break;
      }
      if (!listening) {
         result = AsyncTCPSocketFinishConnect(tsock);
         break;
      }
      // Accepts on the listener that became ready, which for a dual listener is a child. A failed
      // accept, for instance when the peer has already gone, does not end the wait; the loop tries
      // again within the remaining time.
      if (AsyncTCPSocketAcceptOne(ready) == ASOCKERR_SUCCESS) {
         result = ASOCKERR_SUCCESS;
         break;
      }
      Log_Info("SOCKET %d (%d) wait for connection: accept failed\n", (int)tsock->id, tsock->fd);
      result = ASOCKERR_TIMEOUT;
   }
   // Listeners go back to the poll loop on every exit, success included, so later connections are
   // still accepted. One closed meanwhile is skipped, and a failed registration overrides the
   // earlier result.
   if (listening) {
      for (int i = 0; i < listenerCount; i++) {
         if (listeners[i]->state != AsyncSocketClosed && !AsyncTCPSocketRegisterAccept(listeners[i])) {
            result = ASOCKERR_POLL;
         }
      }
   }
   AsyncSocketDrop(tsock);
   return result;
}

// Waits for the first of several sockets to become readable and turns the socket found back into
// its position in asocks. *outIndex is written only on success.
int
AsyncTCPSocketWaitForReadMultiple(AsyncSocket **asocks, int count, int timeoutMs, int *outIndex)
{
   std::vector<AsyncTCPSocket *> socks(count > 0 ? (size_t)count : 1);
   for (int i = 0; i < count; i++) {
      socks[i] = TcpSocket(asocks[i]);
   }
   AsyncTCPSocket *ready = nullptr;
   int result = AsyncTCPSocketPollWork(socks.data(), count, true, timeoutMs, nullptr, &ready);
   if (result == ASOCKERR_SUCCESS && outIndex != nullptr) {
      for (int i = 0; i < count; i++) {
         if (socks[i] == ready) {
            *outIndex = i;
         }
      }
   }
   return result;
}

/* Attempt n (from 1) of a busy drain sleeps 100 us x 2^floor((floor(log2 n) + 1) / 2), capped by what is left. */
static unsigned int
DrainBackoffMicros(unsigned int attempt, int leftMs)
{
   unsigned int log2 = 0;
   while ((attempt >> (log2 + 1)) != 0) {
      log2++;
   }
   unsigned int micros = 100u << ((log2 + 1) / 2);
   if (leftMs >= 0 && micros > static_cast<unsigned int>(leftMs)) {
      micros = static_cast<unsigned int>(leftMs);
   }
   return micros;
}

// Keeps reading and delivering received data from the calling thread until the peer closes, the
// receive is gone, an error occurs or time runs out. The first two count as success, as no more
// data can be delivered.
int
AsyncSocket_TCPDrainRecv(AsyncSocket *asock, int timeoutMs)
{
   if (asock == nullptr || asock->vt != TcpVTable()) {
      return ASOCKERR_INVAL;
   }
   AsyncTCPSocket *tsock = TcpSocket(asock);
   // Remembers whether the lock was taken here, so that a hold belonging to the caller is not
   // released on the way out.
   bool tookLock = tsock->pollParams.lock != nullptr && !AsyncSocketIsLockHeld(asock);
   if (tookLock) {
      MXUser_AcquireRecLock(tsock->pollParams.lock);
   }
   AsyncSocketHold(tsock);
   int64_t start = MonotonicMs();
   bool disarmed = false;
   unsigned int attempt = 0;
   int result = ASOCKERR_TIMEOUT;
   for (;;) {
      // Tested at the top of each round because the callback run by the previous read may have
      // closed the socket or cancelled the receive.
      if (ReceiveGone(tsock)) {
         result = ASOCKERR_SUCCESS;
         break;
      }
      int left = RemainingMs(timeoutMs, start);
      if (timeoutMs >= 0 && left == 0) {
         result = ASOCKERR_TIMEOUT;
         break;
      }
      // Another thread's receive loop owns the buffer. The lock taken here is released during the
      // sleep so that thread can finish, and the pauses lengthen with each busy round.
      if (tsock->inRecvLoop) {
         Log_Info("SOCKET %d (%d) busy: another thread in recv loop\n", (int)tsock->id, tsock->fd);
         if (tookLock) {
            MXUser_ReleaseRecLock(tsock->pollParams.lock);
         }
         usleep(DrainBackoffMicros(++attempt, left));
         if (tookLock) {
            MXUser_AcquireRecLock(tsock->pollParams.lock);
         }
         result = ASOCKERR_BUSY;
         continue;
      }
      // The registration is removed once and stays off across rounds; the flag tells the exit code
      // that there is something to put back.
      if (!disarmed) {
         AsyncTCPSocketDisarmRecv(tsock);
         disarmed = true;
      }
      tsock->inBlockingRecv++;
      AsyncTCPSocket *ready;
      // A poll of 0 ms never sleeps; the pause at the end of the round does the waiting, so the
      // state and time checks at the top run often.
      int polled = AsyncTCPSocketPoll(tsock, true, 0, &ready);
      if (polled == ASOCKERR_GENERIC) {
         Log_Warning("SOCKET %d (%d) %s: failed to poll on the socket during read.\n", (int)tsock->id, tsock->fd,
                     "AsyncSocket_TCPDrainRecv");
         tsock->inBlockingRecv--;
         result = ASOCKERR_GENERIC;
         break;
      }
      int read = polled == ASOCKERR_SUCCESS ? AsyncTCPSocketReadIntoBuffer(tsock) : ASOCKERR_TIMEOUT;
      tsock->inBlockingRecv--;
      if (read == ASOCKERR_REMOTE_DISCONNECT) {
         tsock->recvBuf = nullptr;
         result = ASOCKERR_SUCCESS;
         disarmed = false;  // nothing more can arrive: leave it disarmed
         break;
      }
      if (read == ASOCKERR_GENERIC) {
         result = ASOCKERR_GENERIC;
         break;
      }
      if (polled == ASOCKERR_TIMEOUT) {
         // Nothing to read now: rest a little rather than spin until the time-out.
         usleep(DrainBackoffMicros(1, left));
      }
   }
   // Only a drain that ran out of time hands the receive back to the poll loop; the caller then
   // gets the result of arming it.
   if (result == ASOCKERR_TIMEOUT && disarmed && !ReceiveGone(tsock)) {
      result = AsyncTCPSocketRearmRecv(tsock, "DrainRecv");
   }
   AsyncSocketDrop(tsock);
   if (tookLock) {
      MXUser_ReleaseRecLock(tsock->pollParams.lock);
   }
   return result;
}

/* --- descriptors and peeking --- */

int
AsyncTCPSocketRecvPassedFd(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFn callback, void *clientData)
{
   AsyncTCPSocket *tsock = TcpSocket(asock);
   if (asock->errorFn == nullptr) {
      Log_Warning("SOCKET %d (%d) %s: no registered error handler!\n", (int)tsock->id, tsock->fd,
                  "AsyncTCPSocketRecvPassedFd");
      return ASOCKERR_INVAL;
   }
   // A descriptor from an earlier receive that nobody collected is still owned by the socket. It
   // is closed here, as overwriting the field would leak it.
   if (tsock->recvFd >= 0) {
      close(tsock->recvFd);
      tsock->recvFd = -1;
   }
   int result = AsyncTCPSocketRecv(asock, buf, len, false, callback, clientData);
   // Set only after the receive was registered, so a refused call does not leave the socket
   // expecting a descriptor.
   tsock->passFdExpected = result == ASOCKERR_SUCCESS;
   return result;
}

// Hands the descriptor over: the caller must close it, and the reset field keeps a later
// AsyncTCPSocketRecvPassedFd from closing it too. Returns -1 when none has arrived or it was
// already collected.
int
AsyncTCPSocketGetReceivedFd(AsyncSocket *asock)
{
   AsyncTCPSocket *tsock = TcpSocket(asock);
   int fd = tsock->recvFd;
   tsock->recvFd = -1;
   return fd;
}

// Registers a one-shot look at incoming bytes without consuming them; AsyncTCPSocketPeekStep does
// the reading. It may be called from within a peek callback to ask for another peek, but not from
// an ordinary receive callback.
int
AsyncTCPSocketPeek(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFn callback, void *clientData)
{
   AsyncTCPSocket *tsock = TcpSocket(asock);
   if (tsock->inBlockingRecv > 0 && !tsock->inRecvLoop) {
      Log_Warning("SOCKET %d (%d) %s: Cannot peek due to blocking recv\n", (int)tsock->id, tsock->fd,
                  "AsyncTCPSocketPeek");
      return ASOCKERR_BUSY;
   }
   if (tsock->inRecvLoop && !tsock->peekMode) {
      Log_Warning("SOCKET %d (%d) %s: Cannot peek from recv callback\n", (int)tsock->id, tsock->fd,
                  "AsyncTCPSocketPeek");
      return ASOCKERR_BUSY;
   }
   if (buf == nullptr || len <= 0 || callback == nullptr) {
      Log_Warning("SOCKET Peek called with invalid arguments!\n");
      return ASOCKERR_INVAL;
   }
   if (asock->state != AsyncSocketConnected && asock->state != AsyncSocketConnectedRdOnly) {
      Log_Warning("SOCKET %d (%d) peek called but state is not connected!\n", (int)tsock->id, tsock->fd);
      return ASOCKERR_NOTCONNECTED;
   }
   tsock->peekMode = true;
   // Each request gets a new number, which is how AsyncTCPSocketPeekStep tells that the callback
   // asked for another peek, even one with the same buffer and length.
   tsock->peekGeneration++;
   if (AsyncTCPSocketArmRecv(tsock) != ASOCKERR_SUCCESS) {
      Log_Warning("SOCKET %d (%d) %s: Peek failed with error %d: %s \n", (int)tsock->id, tsock->fd,
                  "AsyncTCPSocketPeek", ASOCKERR_POLL, AsyncSocket_MsgError(ASOCKERR_POLL));
      tsock->peekMode = false;
      return ASOCKERR_POLL;
   }
   return AsyncSocketSetRecvBuf(asock, buf, len, true, callback, clientData);
}

// Handles a readable event in peek mode: copies bytes, runs the callback, then decides from what
// the callback did whether to finish, hand over to a normal receive or peek again. The round limit
// keeps a callback that peeks over and over from holding the thread.
int
AsyncTCPSocketPeekStep(AsyncTCPSocket *tsock)
{
   AsyncSocketHold(tsock);
   // While this is set, a peek from the callback is allowed because peekMode is also set, and a
   // blocking read through AsyncTCPSocketDoOneMsg is refused as busy.
   tsock->inRecvLoop = true;
   int result = ASOCKERR_SUCCESS;
   for (int round = 0; round < ASYNCTCP_PEEK_ROUNDS; round++) {
      uint8_t *buf = tsock->recvBuf;
      int want = tsock->recvLen;
      // MSG_PEEK leaves the bytes queued in the kernel, so the next receive sees them again.
      // MSG_DONTWAIT keeps the call from blocking when the event turns out to be stale.
      ssize_t n = recv(tsock->fd, buf, want, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) {
         Log_Info("SOCKET %d (%d) peek detected remote shutdown\n", (int)tsock->id, tsock->fd);
         result = ASOCKERR_REMOTE_DISCONNECT;
         break;
      }
      if (n < 0) {
         // Would-block is not a failure: the step ends with success and the peek stays armed for
         // the next event.
         if (errno != EAGAIN && errno != EWOULDBLOCK) {
            int sysErr = errno;
            tsock->genericErrno = sysErr;
            Log_Info("SOCKET %d (%d) peek error %d: %s\n", (int)tsock->id, tsock->fd, sysErr,
                     Err_ErrnoToText(sysErr));
            result = ASOCKERR_GENERIC;
         }
         break;
      }
      Log_Info("SOCKET %d (%d) peek fetched %d of %d bytes requested\n", (int)tsock->id, tsock->fd, (int)n, want);
      tsock->recvPos = static_cast<int>(n);
      // Buffer and generation are noted before the dispatch because the callback can replace both
      // with a new request.
      uint8_t *peeked = tsock->recvBuf;
      unsigned int generation = tsock->peekGeneration;
      if (AsyncSocketDispatchRecv(tsock, &result)) {
         break;  // closed or cancelled in the callback
      }
      // The callback registered an ordinary receive instead. It must stay armed, so this leaves
      // without the disarming done below.
      if (!tsock->peekMode) {
         Log_Info("SOCKET %d (%d) recv during peek, retry recv callback", (int)tsock->id, tsock->fd);
         break;
      }
      // An unchanged number means the callback asked for nothing more, so the peek is over: the
      // mode, the poll registration and the stored receive are all cleared.
      if (tsock->peekGeneration == generation) {
         Log_Info("SOCKET %d (%d) cancelling one-shot peek op\n", (int)tsock->id, tsock->fd);
         tsock->peekMode = false;
         AsyncTCPSocketDisarmRecv(tsock);
         AsyncSocketTakeRecv(tsock, nullptr, nullptr, nullptr);
         break;
      }
      // A larger request goes straight on: after a peek of 4 bytes that got 4, a new one for 16
      // fails this test and is tried in the next round.
      if (tsock->recvLen <= n && tsock->recvBuf == peeked) {
         break;  // the same peek again: wait for more bytes
      }
   }
   // Cleared before the reference is dropped, since the drop may release the last one and tsock
   // must not be touched after it.
   tsock->inRecvLoop = false;
   AsyncSocketDrop(tsock);
   return result;
}
