/*
 * The kind-independent part of the asynchronous sockets: ids, references,
 * the receive registration, error dispatch, the error texts and one thin
 * wrapper per slot of the kind's table.
 */
#include "asyncsocket/asyncsocket.h"

#include <ctype.h>
#include <string.h>

#include "asyncsocket/asyncsocketInt.h"
#include "lock/mxuser.h"
#include "log/log.h"

// Forwards public socket calls to the function table of the socket's kind and keeps the state the
// kinds share. ASOCK_CALL tests for a null socket and an empty slot, enters the socket (its lock
// plus one reference), runs the slot and leaves, so a slot that closes the socket cannot free it
// mid-call. On the receive path AsyncSocketSetRecvBuf records buffer and callback, and
// AsyncSocketDispatchRecv hands over the bytes and arms the buffer again; failures go through
// AsyncSocketHandleError. AsyncSocketInitBase has to run first, because entering and leaving read
// the lock, count and table it sets.
static uint32_t asyncSocketNextId = 1;

/* The message identifier's prefix ahead of "(". */
static const char kMsgPrefix[] = "@&!*@*@";
static const char kUnknownError[] = "@&!*@*@(msg.asyncsocket.unknown)Unknown error";

// There is no module state to prepare, so this succeeds however often it is called.
int
AsyncSocket_StartUp(void)
{
   return ASOCKERR_SUCCESS;
}

uint32_t
AsyncSocket_GetId(AsyncSocket *asock)
{
   return asock != nullptr ? asock->id : (uint32_t)ASOCKERR_INVAL;
}

// Handler and client data change together under the lock, so an error dispatched under that lock
// sees a matching pair. A null handler is accepted and returns the socket to having none, after
// which AsyncSocketSetRecvBuf refuses new receives.
int
AsyncSocket_SetErrorHandler(AsyncSocket *asock, AsyncSocketErrorFn handler, void *clientData)
{
   if (asock == nullptr) {
      return ASOCKERR_INVAL;
   }
   AsyncSocketEnter(asock);
   asock->errorFn = handler;
   asock->errorClientData = clientData;
   AsyncSocketLeave(asock);
   return ASOCKERR_SUCCESS;
}

// The result points to a string constant, so callers must not free it.
const char *
AsyncSocket_MsgError(int code)
{
   const char *message = nullptr;
   switch (code) {
#define ASYNCSOCKET_ERROR_CASE(value, name, text) \
   case value:                                    \
      message = text;                             \
      break;
      // Expands to one case per table row, so two rows with the same code fail to compile, and a
      // new row in the header needs no change here.
      ASYNCSOCKET_ERROR_TABLE(ASYNCSOCKET_ERROR_CASE)
#undef ASYNCSOCKET_ERROR_CASE
   default:
      break;
   }
   // Null stands for two cases: a code outside the table, and a row whose text is nullptr, such as
   // ASOCKERR_ACCEPT.
   if (message == nullptr) {
      Log_Warning("%s was passed bad code %d\n", "AsyncSocket_MsgError", code);
      message = kUnknownError;
   }
   return message;
}

// Returns a pointer into the constant from AsyncSocket_MsgError, just past the identifier. Code 2
// gives "Time-out error".
const char *
AsyncSocket_MsgErrorText(int code)
{
   const char *message = AsyncSocket_MsgError(code);
   const size_t prefixLength = sizeof kMsgPrefix - 1;
   // The prefix is 7 characters, so the parenthesis is expected at index 7. Reading that index is
   // in bounds once the prefix has matched, since at worst it is the terminator.
   if (strncmp(message, kMsgPrefix, prefixLength) == 0 && message[prefixLength] == '(') {
      // The first ")" ends the identifier. Later ones belong to the text: code 23 keeps its
      // closing "(no application protocol)".
      const char *close = strchr(message, ')');
      return close != nullptr ? close + 1 : message;
   }
   return message;
}

// Tries each start position in turn and compares forward from it, so the time can grow with the
// product of both lengths. Neither argument may be null. Searching "HeLLo" for "ll" fails at
// offsets 0 and 1 and returns a pointer to offset 2.
const char *
FindSubstringNoCase(const char *haystack, const char *needle)
{
   if (*needle == '\0') {
      return haystack;
   }
   for (const char *start = haystack; *start != '\0'; start++) {
      size_t i = 0;
      // The test on start[i] stops the comparison at the end of the haystack. The casts matter
      // because tolower is undefined for negative char values other than EOF.
      while (needle[i] != '\0' && start[i] != '\0' &&
             tolower(static_cast<unsigned char>(start[i])) == tolower(static_cast<unsigned char>(needle[i]))) {
         i++;
      }
      // Reaching the needle's terminator means all of its characters matched; a mismatch or a
      // haystack that ended early leaves i short of it.
      if (needle[i] == '\0') {
         return start;
      }
   }
   return nullptr;
}

/* --- bookkeeping for the kinds --- */

void
AsyncSocketInitBase(AsyncSocket *asock, const AsyncSocketPollSettings *settings, const AsyncSocketVTable *vt)
{
   // The fetch returns the value before the addition, so the first socket gets 1. Sockets may be
   // created on several threads at once, hence the atomic; relaxed order is enough because only
   // uniqueness matters.
   asock->id = __atomic_fetch_add(&asyncSocketNextId, 1, __ATOMIC_RELAXED);
   // This one reference is the owner's, the one that closing gives up.
   asock->refCount = 1;
   asock->vt = vt;
   // The settings struct is copied, but its lock is only pointed to, so the lock must stay valid
   // for as long as the socket is entered and left.
   if (settings != nullptr) {
      asock->pollParams = *settings;
   } else {
      asock->pollParams.flags = 0;
      asock->pollParams.lock = nullptr;
      asock->pollParams.classSet = ASYNCSOCKET_DEFAULT_CLASS_SET;
   }
}

// Takes the lock before touching the count. The lock is recursive, so a callback running under it
// can call the wrappers again. Pair each call with one AsyncSocketLeave on the same thread.
void
AsyncSocketEnter(AsyncSocket *asock)
{
   if (asock->pollParams.lock != nullptr) {
      MXUser_AcquireRecLock(asock->pollParams.lock);
   }
   asock->refCount++;
}

// May destroy the socket, so the caller must not touch it afterwards unless it holds another
// reference.
void
AsyncSocketLeave(AsyncSocket *asock)
{
   // The outcome is saved while the lock is still held; after the release another thread may
   // change the count.
   bool last = --asock->refCount == 0;
   if (asock->pollParams.lock != nullptr) {
      MXUser_ReleaseRecLock(asock->pollParams.lock);
   }
   // Destruction comes after the release because the pointer to the lock is stored in the socket
   // itself.
   if (last) {
      asock->vt->destroy(asock);
   }
}

// Adds a reference without taking the lock, for code that must keep the socket past the current
// call. Balance it with AsyncSocketDrop.
void
AsyncSocketHold(AsyncSocket *asock)
{
   asock->refCount++;
}

// Unlike AsyncSocketLeave this leaves the lock alone, so a final drop runs destroy under whatever
// locks the caller holds.
void
AsyncSocketDrop(AsyncSocket *asock)
{
   if (--asock->refCount == 0) {
      asock->vt->destroy(asock);
   }
}

// True also means that the question does not apply: the socket has no lock, or Poll_ImplQuery
// reports false. Only a false result says something definite, that the calling thread lacks a lock
// it should have.
bool
AsyncSocketIsLockHeld(AsyncSocket *asock)
{
   if (asock->pollParams.lock == nullptr || !Poll_ImplQuery()) {
      return true;
   }
   return MXUser_IsCurThreadHoldingRecLock(asock->pollParams.lock);
}

// Records a receive, replacing any earlier one; it reads nothing itself. All checks come before
// the first assignment, so a refused call leaves the previous registration intact.
int
AsyncSocketSetRecvBuf(AsyncSocket *asock, void *buf, int len, bool firePartial, AsyncSocketRecvFn callback,
                      void *clientData)
{
   // Errors found later on the poll loop are reported only through the handler, so a receive is
   // not accepted without one.
   if (asock->errorFn == nullptr) {
      Log_Warning("SOCKET %d (%d) %s: no registered error handler!\n", ASOCK_ID_FD(asock), "AsyncSocketSetRecvBuf");
      return ASOCKERR_INVAL;
   }
   if (callback == nullptr || len <= 0 || buf == nullptr) {
      Log_Warning("SOCKET %d (%d) Recv called with invalid arguments!\n", ASOCK_ID_FD(asock));
      return ASOCKERR_INVAL;
   }
   if (asock->state != AsyncSocketConnected && asock->state != AsyncSocketConnectedRdOnly) {
      Log_Warning("SOCKET %d (%d) recv called but state is not connected!\n", ASOCK_ID_FD(asock));
      return ASOCKERR_NOTCONNECTED;
   }
   // Only a warning: the bytes already read stay in the old buffer, and its callback is not told.
   // During a receive callback recvBuf is null, so registering a new buffer there does not trigger
   // this.
   if (asock->recvBuf != nullptr && asock->recvPos > 0) {
      Log_Warning("SOCKET %d (%d) Recv called -- partially read buffer discarded.\n", ASOCK_ID_FD(asock));
   }
   asock->recvBuf = static_cast<uint8_t *>(buf);
   asock->recvFireOnPartial = firePartial;
   asock->recvCb = callback;
   asock->recvClientData = clientData;
   // Besides starting the new buffer at its beginning, the zero tells AsyncSocketDispatchRecv that
   // a callback registered a new receive.
   asock->recvPos = 0;
   asock->recvLen = len;
   return ASOCKERR_SUCCESS;
}

// Removes the registration and reports what it held through the out parameters, each of which may
// be null. The position is the count of bytes already in the buffer.
void
AsyncSocketTakeRecv(AsyncSocket *asock, int *outPos, void **outBuf, AsyncSocketRecvFn *outCb)
{
   if (outPos != nullptr) {
      *outPos = asock->recvPos;
   }
   if (outBuf != nullptr) {
      *outBuf = asock->recvBuf;
   }
   if (outCb != nullptr) {
      *outCb = asock->recvCb;
   }
   // Clearing both callback and length is the mark by which AsyncSocketDispatchRecv recognizes a
   // cancel made inside the callback.
   asock->recvBuf = nullptr;
   asock->recvCb = nullptr;
   asock->recvPos = 0;
   asock->recvLen = 0;
}

// Completes a receive once its buffer is full, or earlier if partial delivery was asked for. True
// tells the caller to stop receiving, with the reason in *result; false means carry on. The caller
// must hold its own reference, because the callback may close the socket and the state is read
// afterwards.
bool
AsyncSocketDispatchRecv(AsyncSocket *asock, int *result)
{
   // With 40 of 100 bytes read and no partial delivery, nothing is called and the position stays
   // at 40 for the next read.
   if (asock->recvPos < asock->recvLen && !asock->recvFireOnPartial) {
      *result = ASOCKERR_SUCCESS;
      return false;
   }
   // Both are copied first because the callback may register another receive and overwrite the
   // fields.
   uint8_t *buf = asock->recvBuf;
   void *clientData = asock->recvClientData;
   asock->recvBuf = nullptr;
   asock->recvCb(buf, asock->recvPos, asock, clientData);

   if (asock->state == AsyncSocketClosed) {
      Log_Info("SOCKET %d (%d) owner closed connection in recv callback\n", ASOCK_ID_FD(asock));
      *result = ASOCKERR_CLOSED;
      return true;
   }
   // A fresh registration cannot look like this, since AsyncSocketSetRecvBuf demands a callback
   // and a positive length.
   if (asock->recvCb == nullptr && asock->recvLen == 0) {
      *result = ASOCKERR_SUCCESS;  // the callback cancelled the receive
      return true;
   }
   // After a partial delivery of 40 bytes the position is still 40 unless the callback registered
   // a receive, which set it to 0. Only in the first case is the old buffer put back, with its
   // length, callback and client data unchanged.
   if (asock->recvPos > 0) {
      // No new receive was registered (that resets the position): arm the same one again.
      asock->recvPos = 0;
      asock->recvBuf = buf;
   }
   *result = ASOCKERR_SUCCESS;
   return false;
}

// The handler or the close may give up the owner's reference, so a caller that uses the socket
// afterwards needs one of its own.
void
AsyncSocketHandleError(AsyncSocket *asock, int code)
{
   // Set ahead of the handler, so that a close made from inside it already sees the error.
   asock->errorSeen = true;
   if (asock->errorFn != nullptr) {
      asock->errorFn(code, asock, asock->errorClientData);
   } else if (asock->state == AsyncSocketListening) {
      // The listener is the server's; losing it would end accepting for good.
      Log_Warning("SOCKET %d (%d) listener error %d (%s) without a handler; still listening\n",
                  ASOCK_ID_FD(asock), code, AsyncSocket_MsgErrorText(code));
   } else {
      AsyncSocket_CloseSocket(asock);
   }
}

/* --- wrappers: one per slot --- */

#define ASOCK_CALL(asock, slot, fallback, ...)                      \
   do {                                                             \
      if ((asock) == nullptr || (asock)->vt->slot == nullptr) {     \
         return fallback;                                           \
      }                                                             \
      AsyncSocketEnter(asock);                                      \
      auto result_ = (asock)->vt->slot(__VA_ARGS__);                \
      AsyncSocketLeave(asock);                                      \
      return result_;                                               \
   } while (0)

int
AsyncSocket_QueryState(AsyncSocket *asock)
{
   ASOCK_CALL(asock, getState, ASOCKERR_INVAL, asock);
}

int
AsyncSocket_SetSocketOption(AsyncSocket *asock, int layer, int option, const void *value, uint32_t length)
{
   ASOCK_CALL(asock, setOption, ASOCKERR_INVAL, asock, layer, option, value, length);
}

int
AsyncSocket_SetNoDelay(AsyncSocket *asock, bool noDelay)
{
   int value = noDelay ? 1 : 0;
   return AsyncSocket_SetSocketOption(asock, 6 /* TCP */, 1 /* TCP_NODELAY */, &value, sizeof value);
}

// Applies the three options in order and stops at the first failure; those set before it stay in
// force.
int
AsyncSocket_SetTcpKeepaliveTimes(AsyncSocket *asock, int idleSeconds, int intervalSeconds, int probeCount)
{
   const int values[] = {idleSeconds, intervalSeconds, probeCount};
   for (int i = 0; i < 3; i++) {
      // TCP_KEEPIDLE 4, TCP_KEEPINTVL 5, TCP_KEEPCNT 6
      int error = AsyncSocket_SetSocketOption(asock, 6, 4 + i, &values[i], sizeof values[i]);
      if (error != ASOCKERR_SUCCESS) {
         return error;
      }
   }
   return ASOCKERR_SUCCESS;
}

// The value is a single byte here, not the int that the TCP options above use.
int
AsyncSocket_SetLowLatencySend(AsyncSocket *asock, bool enable)
{
   uint8_t value = enable ? 1 : 0;
   return AsyncSocket_SetSocketOption(asock, 1001, 0, &value, sizeof value);
}

// Raises each buffer to the wanted size but never shrinks one: a current size of 200000 with 65536
// wanted is left alone. False means at least one step failed, though the other buffer may have
// grown.
bool
AsyncSocket_GrowBufferSizes(AsyncSocket *asock, int sendSize, int recvSize)
{
   if (asock == nullptr || asock->vt->setOption == nullptr || asock->vt->getOption == nullptr) {
      return false;
   }
   const int options[] = {7 /* SO_SNDBUF */, 8 /* SO_RCVBUF */};
   const int wanted[] = {sendSize, recvSize};
   bool ok = true;
   for (int i = 0; i < 2; i++) {
      int current = 0;
      uint32_t length = sizeof current;
      if (AsyncSocket_GetSocketOption(asock, 1 /* SOL_SOCKET */, options[i], &current, &length) != 0) {
         // A failed send buffer does not end the loop, so the receive buffer still gets its turn.
         ok = false;
      } else if (current < wanted[i] &&
                 AsyncSocket_SetSocketOption(asock, 1, options[i], &wanted[i], sizeof wanted[i]) != 0) {
         ok = false;
      }
   }
   return ok;
}

int
AsyncSocket_GetSocketOption(AsyncSocket *asock, int layer, int option, void *value, uint32_t *length)
{
   ASOCK_CALL(asock, getOption, ASOCKERR_INVAL, asock, layer, option, value, length);
}

int
AsyncSocket_GetLastOsError(AsyncSocket *asock)
{
   ASOCK_CALL(asock, getLastOsError, -1, asock);
}

// Falls back to -1 because ASOCKERR_INVAL is 5, which would pass for a real descriptor.
int
AsyncSocket_GetDescriptor(AsyncSocket *asock)
{
   ASOCK_CALL(asock, getFd, -1, asock);
}

int
AsyncSocket_GetPeerAddressText(AsyncSocket *asock, char **text)
{
   ASOCK_CALL(asock, getPeerAddressText, ASOCKERR_INVAL, asock, text);
}

int
AsyncSocket_GetPeerPort(AsyncSocket *asock, uint32_t *port)
{
   ASOCK_CALL(asock, getPeerPort, ASOCKERR_INVAL, asock, port);
}

int
AsyncSocket_GetLocalAddressText(AsyncSocket *asock, int family, char **text)
{
   ASOCK_CALL(asock, getLocalAddressText, ASOCKERR_INVAL, asock, family, text);
}

int
AsyncSocket_GetLocalPort(AsyncSocket *asock)
{
   ASOCK_CALL(asock, getLocalPort, -1, asock);
}

int
AsyncSocket_SetCloseFlush(AsyncSocket *asock, int flushWaitMs, AsyncSocketCloseFn closeFn)
{
   ASOCK_CALL(asock, setCloseFlush, ASOCKERR_INVAL, asock, flushWaitMs, closeFn);
}

bool
AsyncSocket_ConnectSslBlocking(AsyncSocket *asock, void *verifyParam, const char *hostName, SSL_CTX *context)
{
   ASOCK_CALL(asock, connectSslBlocking, false, asock, verifyParam, hostName, context);
}

int
AsyncSocket_BeginSslConnect(AsyncSocket *asock, void *verifyParam, const char *hostName, SSL_CTX *context,
                            AsyncSocketSslConnectFn callback, void *clientData)
{
   ASOCK_CALL(asock, beginSslConnect, ASOCKERR_INVAL, asock, verifyParam, hostName, context, callback, clientData);
}

bool
AsyncSocket_AcceptSslBlocking(AsyncSocket *asock, SSL_CTX *context)
{
   ASOCK_CALL(asock, acceptSslBlocking, false, asock, context);
}

int
AsyncSocket_BeginSslAccept(AsyncSocket *asock, SSL_CTX *context, AsyncSocketSslAcceptFn callback, void *clientData)
{
   ASOCK_CALL(asock, beginSslAccept, ASOCKERR_INVAL, asock, context, callback, clientData);
}

int
AsyncSocket_FlushSends(AsyncSocket *asock, int timeoutMs)
{
   ASOCK_CALL(asock, flush, ASOCKERR_INVAL, asock, timeoutMs);
}

// The false passed to the slot asks for a full buffer; AsyncSocket_RecvSome differs only in
// passing true.
int
AsyncSocket_RecvAll(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFn callback, void *clientData)
{
   ASOCK_CALL(asock, recv, ASOCKERR_INVAL, asock, buf, len, false, callback, clientData);
}

int
AsyncSocket_RecvSome(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFn callback, void *clientData)
{
   ASOCK_CALL(asock, recv, ASOCKERR_INVAL, asock, buf, len, true, callback, clientData);
}

int
AsyncSocket_RecvWithDescriptor(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFn callback, void *clientData)
{
   ASOCK_CALL(asock, recvPassedFd, ASOCKERR_INVAL, asock, buf, len, callback, clientData);
}

int
AsyncSocket_TakeReceivedDescriptor(AsyncSocket *asock)
{
   ASOCK_CALL(asock, getReceivedFd, -1, asock);
}

int
AsyncSocket_SendBuffer(AsyncSocket *asock, void *buf, int len, AsyncSocketSendFn callback, void *clientData)
{
   ASOCK_CALL(asock, send, ASOCKERR_INVAL, asock, buf, len, callback, clientData);
}

int
AsyncSocket_IsSendBlocked(AsyncSocket *asock)
{
   ASOCK_CALL(asock, isSendBufferFull, ASOCKERR_INVAL, asock);
}

// The reference added by the wrapper carries the socket through its own close. With only the
// owner's reference the count goes from 1 to 2 on entry, the close gives one up, and the leave
// reaches 0, unlocks and destroys. The handle may therefore be gone when this returns.
int
AsyncSocket_CloseSocket(AsyncSocket *asock)
{
   ASOCK_CALL(asock, close, ASOCKERR_INVAL, asock);
}

int
AsyncSocket_ShutdownSend(AsyncSocket *asock)
{
   ASOCK_CALL(asock, closeWrite, ASOCKERR_INVAL, asock);
}

// The unforced form; it shares the cancelRecv slot with AsyncSocket_CancelReceiveForce and differs
// only in the flag.
int
AsyncSocket_CancelReceive(AsyncSocket *asock, int *outPosition, void **outBuf, AsyncSocketRecvFn *outCallback)
{
   return AsyncSocket_CancelReceiveForce(asock, outPosition, outBuf, outCallback, false);
}

int
AsyncSocket_CancelReceiveForce(AsyncSocket *asock, int *outPosition, void **outBuf, AsyncSocketRecvFn *outCallback,
                               bool force)
{
   ASOCK_CALL(asock, cancelRecv, ASOCKERR_INVAL, asock, outPosition, outBuf, outCallback, force);
}

int
AsyncSocket_CancelCallbacksForClose(AsyncSocket *asock)
{
   ASOCK_CALL(asock, cancelCbForClose, ASOCKERR_INVAL, asock);
}

int
AsyncSocket_GetLocalVsockAddress(AsyncSocket *asock, uint32_t *contextId, uint32_t *port)
{
   ASOCK_CALL(asock, getLocalVsockAddr, ASOCKERR_INVAL, asock, contextId, port);
}

int
AsyncSocket_GetPeerVsockAddress(AsyncSocket *asock, uint32_t *contextId, uint32_t *port)
{
   ASOCK_CALL(asock, getPeerVsockAddr, ASOCKERR_INVAL, asock, contextId, port);
}

int
AsyncSocket_BlockingRecvAll(AsyncSocket *asock, void *buf, int len, int *received, int timeoutMs)
{
   ASOCK_CALL(asock, recvBlocking, ASOCKERR_INVAL, asock, buf, len, received, timeoutMs);
}

int
AsyncSocket_BlockingRecvSome(AsyncSocket *asock, void *buf, int len, int *received, int timeoutMs)
{
   ASOCK_CALL(asock, recvPartialBlocking, ASOCKERR_INVAL, asock, buf, len, received, timeoutMs);
}

int
AsyncSocket_BlockingSendAll(AsyncSocket *asock, void *buf, int len, int *sent, int timeoutMs)
{
   ASOCK_CALL(asock, sendBlocking, ASOCKERR_INVAL, asock, buf, len, sent, timeoutMs);
}

int
AsyncSocket_RunOneMessage(AsyncSocket *asock, bool read, int timeoutMs)
{
   ASOCK_CALL(asock, doOneMsg, ASOCKERR_INVAL, asock, read, timeoutMs);
}

int
AsyncSocket_AwaitConnection(AsyncSocket *asock, int timeoutMs)
{
   ASOCK_CALL(asock, waitForConnection, ASOCKERR_INVAL, asock, timeoutMs);
}

// Waits on several sockets in one call. The first socket's table receives the whole array, so all
// entries must be non-null and of a kind that its function can handle.
int
AsyncSocket_AwaitReadable(AsyncSocket **asocks, int count, int timeoutMs, int *outIndex)
{
   if (count <= 0 || asocks == nullptr || asocks[0] == nullptr || asocks[0]->vt->waitForReadMultiple == nullptr) {
      return ASOCKERR_INVAL;
   }
   // Every socket is locked and referenced before the wait, so none can be freed during it. A
   // socket listed twice is entered twice and left twice, which the recursive lock permits.
   for (int i = 0; i < count; i++) {
      AsyncSocketEnter(asocks[i]);
   }
   int result = asocks[0]->vt->waitForReadMultiple(asocks, count, timeoutMs, outIndex);
   // Leaves in reverse order, so that locks are released opposite to the way they were taken.
   for (int i = count - 1; i >= 0; i--) {
      AsyncSocketLeave(asocks[i]);
   }
   return result;
}

int
AsyncSocket_PeekSome(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFn callback, void *clientData)
{
   ASOCK_CALL(asock, peek, ASOCKERR_INVAL, asock, buf, len, callback, clientData);
}
