/*
 * Asynchronous sockets on the system poll loop. A caller registers a receive
 * buffer and a callback, or queues a buffer to send with a completion
 * callback, and the poll loop calls back when the operation completes.
 *
 * Contract:
 * - A socket is created with one reference, the owner's; AsyncSocket_CloseSocket
 *   gives it up. After close the owner may touch the handle only inside a
 *   callback that is still running.
 * - Errors found on the poll loop are never returned: they go to the error
 *   handler with an AsyncSocketError code. A socket without a handler is
 *   closed on its first such error (a listener is never closed that way).
 * - A registered receive is persistent: after each completion the same
 *   buffer is armed again, filled from its start, until the owner registers
 *   another one, cancels it or closes the socket.
 * - Sends are never copied: the caller's buffer is written in place and
 *   handed back in the sent callback, once, in queue order.
 * - Without a lock in the poll settings a socket belongs to the thread that
 *   runs its poll class; with one, every call and callback holds that lock.
 * - Every wrapper returns its fallback (5, -1, 0 or false) for a null socket or
 *   an operation the socket's kind lacks.
 */
#ifndef QV_ASYNCSOCKET_ASYNCSOCKET_H
#define QV_ASYNCSOCKET_ASYNCSOCKET_H

#include <stdint.h>

#include "pollDefault/poll.h"

typedef struct AsyncSocket AsyncSocket;
typedef struct MXUserRecLock MXUserRecLock;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct SslSocket SslSocket;
struct sockaddr_storage;

/* code, name, message (identifier and default text) */
#define ASYNCSOCKET_ERROR_TABLE(X)                                                                               \
   X(0, ASOCKERR_SUCCESS, "@&!*@*@(msg.asyncsocket.success)Success")                                            \
   X(1, ASOCKERR_GENERIC, "@&!*@*@(msg.asyncsocket.generic)Asyncsocket error")                                  \
   X(2, ASOCKERR_TIMEOUT, "@&!*@*@(msg.asyncsocket.timeout)Time-out error")                                     \
   X(3, ASOCKERR_NOTCONNECTED, "@&!*@*@(msg.asyncsocket.notconnected)Local socket not connected")               \
   X(4, ASOCKERR_REMOTE_DISCONNECT, "@&!*@*@(msg.asyncsocket.remotedisconnect)Remote disconnected")             \
   X(5, ASOCKERR_INVAL, "@&!*@*@(msg.asyncsocket.invalid)Invalid parameters")                                   \
   X(6, ASOCKERR_CONNECT, "@&!*@*@(msg.asyncsocket.connect)Connection error")                                   \
   X(7, ASOCKERR_ACCEPT, nullptr)                                                                               \
   X(8, ASOCKERR_POLL, "@&!*@*@(msg.asyncsocket.poll)Poll registration error")                                  \
   X(9, ASOCKERR_CLOSED, "@&!*@*@(msg.asyncsocket.closed)Closed socket")                                        \
   X(10, ASOCKERR_BIND, "@&!*@*@(msg.asyncsocket.bind)Socket bind error")                                       \
   X(11, ASOCKERR_BINDADDRINUSE, "@&!*@*@(msg.asyncsocket.bindaddrinuse)Socket bind address already in use")    \
   X(12, ASOCKERR_LISTEN, "@&!*@*@(msg.asyncsocket.listen)Socket listen error")                                 \
   X(13, ASOCKERR_CONNECTSSL, "@&!*@*@(msg.asyncsocket.connectssl)Connection error: could not negotiate SSL")   \
   X(14, ASOCKERR_NETUNREACH, "@&!*@*@(msg.asyncsocket.netunreach)Network unreachable")                         \
   X(15, ASOCKERR_ADDRUNRESV, "@&!*@*@(msg.asyncsocket.addrunresv)Address unresolvable")                        \
   X(16, ASOCKERR_BUSY, "@&!*@*@(msg.asyncsocket.busy)Concurrent operations on socket")                         \
   X(17, ASOCKERR_PROXY_NEEDS_AUTHENTICATION,                                                                   \
     "@&!*@*@(msg.asyncsocket.proxyneedsauthentication)Proxy needs authentication")                             \
   X(18, ASOCKERR_PROXY_BASE64_ENCODE_FAILED,                                                                   \
     "@&!*@*@(msg.asyncsocket.base64encodefailed)Base64 encode of user name and password failed")               \
   X(19, ASOCKERR_PROXY_INVALID_OR_NOT_SUPPORTED,                                                               \
     "@&!*@*@(msg.asyncsocket.proxyinvalidornotsupported)Invalid or not supported type proxy")                  \
   X(20, ASOCKERR_PROXY_CONNECT_FAILED, "@&!*@*@(msg.asyncsocket.proxyconnectfailed)Connection failed through proxy") \
   X(21, ASOCKERR_WEBSOCKET_UPGRADE_NOT_FOUND,                                                                  \
     "@&!*@*@(msg.asyncsocket .websocketupgradefailed)Upgrade to websocket error: NOT FOUND, status code 404")  \
   X(22, ASOCKERR_WEBSOCKET_TOO_MANY_CONNECTION,                                                                \
     "@&!*@*@(msg.asyncsocket.websockettoomanyconnection)The server-side WebSocket connection limit has been "  \
     "exceeded, HTTP status code 429")                                                                          \
   X(23, ASOCKERR_CONNECTSSL_NO_APP_PROTOCOL,                                                                   \
     "@&!*@*@(msg.asyncsocket.connectsslnoapplicationprotocol)Connection error: could not negotiate SSL (no "   \
     "application protocol)")

typedef enum AsyncSocketError {
#define ASYNCSOCKET_ERROR_ENUM(code, name, message) name = code,
   ASYNCSOCKET_ERROR_TABLE(ASYNCSOCKET_ERROR_ENUM)
#undef ASYNCSOCKET_ERROR_ENUM
} AsyncSocketError;

/* Socket states (AsyncSocket_QueryState). */
typedef enum AsyncSocketState {
   AsyncSocketListening = 0,
   AsyncSocketConnecting = 1,
   AsyncSocketConnected = 2,
   AsyncSocketCBCancelled = 3,
   AsyncSocketClosed = 4,
   AsyncSocketConnectedRdOnly = 5,  // the send side is shut down; receiving continues
} AsyncSocketState;

/* Per socket: or'ed into every poll registration, the lock callbacks run under, and the poll classes. */
typedef struct AsyncSocketPollSettings {
   uint32_t flags;
   MXUserRecLock *lock;
   PollClassSet classSet;
} AsyncSocketPollSettings;

/* Defaults of a null settings pointer. */
#define ASYNCSOCKET_DEFAULT_CLASS_SET ((PollClassSet)1)

typedef void (*AsyncSocketErrorFn)(int error, AsyncSocket *asock, void *clientData);
typedef void (*AsyncSocketRecvFn)(void *buf, int len, AsyncSocket *asock, void *clientData);
typedef void (*AsyncSocketSendFn)(void *buf, int len, AsyncSocket *asock, void *clientData);
typedef void (*AsyncSocketConnectFn)(AsyncSocket *asock, void *clientData);
typedef void (*AsyncSocketSslAcceptFn)(bool ok, AsyncSocket *asock, void *clientData);
typedef void (*AsyncSocketSslConnectFn)(int error, AsyncSocket *asock, void *clientData);
typedef void (*AsyncSocketCloseFn)(AsyncSocket *asock, void *clientData);

/* Module functions. */
int AsyncSocket_StartUp(void);
/* The process-wide id (from 1, never reused). 5 for null, which is also a real id: never pass null. */
uint32_t AsyncSocket_GetId(AsyncSocket *asock);
int AsyncSocket_SetErrorHandler(AsyncSocket *asock, AsyncSocketErrorFn handler, void *clientData);
/* The message string of a code (a constant); code 7 and unknown codes log a warning and give the unknown-error string. */
const char *AsyncSocket_MsgError(int code);
/* The default text alone, without the message identifier. */
const char *AsyncSocket_MsgErrorText(int code);
/* First case-insensitive occurrence of needle in haystack; the haystack for an empty needle; null when none. */
const char *FindSubstringNoCase(const char *haystack, const char *needle);

/*
 * Listens for TCP connections; connectFn gets each accepted socket (state 2,
 * one reference owned by the callee). Host: a name (one listener on its first
 * address), null (IPv6 and IPv4 wildcards) or "" / "localhost" (IPv6 and IPv4
 * loopback on one port). Port 0 lets the system choose (AsyncSocket_GetLocalPort).
 * The new socket, or null with the error in *outError (optional).
 */
AsyncSocket *AsyncSocket_ListenOnHost(const char *hostName, unsigned int port, AsyncSocketConnectFn connectFn,
                                      void *clientData, const AsyncSocketPollSettings *pollSettings,
                                      int *outError);

/* Wrappers of the kind's operations. */
int AsyncSocket_QueryState(AsyncSocket *asock);
int AsyncSocket_SetSocketOption(AsyncSocket *asock, int layer, int option, const void *value, uint32_t length);
int AsyncSocket_SetNoDelay(AsyncSocket *asock, bool noDelay);
int AsyncSocket_SetTcpKeepaliveTimes(AsyncSocket *asock, int idleSeconds, int intervalSeconds, int probeCount);
int AsyncSocket_SetLowLatencySend(AsyncSocket *asock, bool enable);
bool AsyncSocket_GrowBufferSizes(AsyncSocket *asock, int sendSize, int recvSize);
int AsyncSocket_GetSocketOption(AsyncSocket *asock, int layer, int option, void *value, uint32_t *length);
int AsyncSocket_GetLastOsError(AsyncSocket *asock);
int AsyncSocket_GetDescriptor(AsyncSocket *asock);
int AsyncSocket_GetPeerAddressText(AsyncSocket *asock, char **text);
int AsyncSocket_GetPeerPort(AsyncSocket *asock, uint32_t *port);
int AsyncSocket_GetLocalAddressText(AsyncSocket *asock, int family, char **text);
int AsyncSocket_GetLocalPort(AsyncSocket *asock);
/*
 * From now on closing a connected socket, and shutting down its send side,
 * first write what is queued, blocking for up to flushWaitMs (0: not at all,
 * negative: without limit); a flush that fails is logged and the close goes
 * on. Skipped once an error reached the socket. closeFn must be null: a close
 * callback ends the process through the panic routine.
 */
int AsyncSocket_SetCloseFlush(AsyncSocket *asock, int flushWaitMs, AsyncSocketCloseFn closeFn);
/*
 * Runs a TLS handshake on a connected socket without TLS from the calling
 * thread (null context: the module's default one). True once it completed
 * (the connect with the server verified); false on failure, a handshake that
 * does not finish in 120 s, or a socket whose TLS was already started.
 */
bool AsyncSocket_ConnectSslBlocking(AsyncSocket *asock, void *verifyParam, const char *hostName, SSL_CTX *context);
int AsyncSocket_BeginSslConnect(AsyncSocket *asock, void *verifyParam, const char *hostName, SSL_CTX *context,
                                AsyncSocketSslConnectFn callback, void *clientData);
bool AsyncSocket_AcceptSslBlocking(AsyncSocket *asock, SSL_CTX *context);
/* Starts a TLS accept; the callback reports the outcome once (with false before a result of 1). */
int AsyncSocket_BeginSslAccept(AsyncSocket *asock, SSL_CTX *context, AsyncSocketSslAcceptFn callback,
                               void *clientData);
int AsyncSocket_FlushSends(AsyncSocket *asock, int timeoutMs);
/* Receive until the buffer is full, or (RecvSome) as soon as any bytes arrived. */
int AsyncSocket_RecvAll(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFn callback, void *clientData);
int AsyncSocket_RecvSome(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFn callback, void *clientData);
int AsyncSocket_RecvWithDescriptor(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFn callback,
                                   void *clientData);
int AsyncSocket_TakeReceivedDescriptor(AsyncSocket *asock);
/* Queues buf (not copied; the caller keeps it alive until the sent callback). */
int AsyncSocket_SendBuffer(AsyncSocket *asock, void *buf, int len, AsyncSocketSendFn callback, void *clientData);
int AsyncSocket_IsSendBlocked(AsyncSocket *asock);
int AsyncSocket_CloseSocket(AsyncSocket *asock);
int AsyncSocket_ShutdownSend(AsyncSocket *asock);
int AsyncSocket_CancelReceive(AsyncSocket *asock, int *outPosition, void **outBuf, AsyncSocketRecvFn *outCallback);
int AsyncSocket_CancelReceiveForce(AsyncSocket *asock, int *outPosition, void **outBuf,
                                   AsyncSocketRecvFn *outCallback, bool force);
int AsyncSocket_CancelCallbacksForClose(AsyncSocket *asock);
int AsyncSocket_GetLocalVsockAddress(AsyncSocket *asock, uint32_t *contextId, uint32_t *port);
int AsyncSocket_GetPeerVsockAddress(AsyncSocket *asock, uint32_t *contextId, uint32_t *port);
int AsyncSocket_BlockingRecvAll(AsyncSocket *asock, void *buf, int len, int *received, int timeoutMs);
int AsyncSocket_BlockingRecvSome(AsyncSocket *asock, void *buf, int len, int *received, int timeoutMs);
int AsyncSocket_BlockingSendAll(AsyncSocket *asock, void *buf, int len, int *sent, int timeoutMs);
int AsyncSocket_RunOneMessage(AsyncSocket *asock, bool read, int timeoutMs);
int AsyncSocket_AwaitConnection(AsyncSocket *asock, int timeoutMs);
int AsyncSocket_AwaitReadable(AsyncSocket **asocks, int count, int timeoutMs, int *outIndex);
int AsyncSocket_PeekSome(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFn callback, void *clientData);

/*
 * Outgoing and other creating functions of the TCP kind; each answers the new
 * socket (one reference) or null with the error in *outError (optional).
 * Connecting sockets are in state 1 until connectFn runs (state 2) or the
 * error handler gets 6, 14 or 1.
 */
/*
 * Listens on "::1" and "127.0.0.1" with one port: a dual listener. Port 0:
 * a random port of the system's ephemeral range that is free at both
 * (asyncsocket/loopbackPorts.h; up to 128 tried per call), 127.0.0.1 alone
 * (at the system's choice) only where ::1 does not exist, null (11) when
 * every port tried was taken at one of the two; that failure is not logged,
 * so a caller that tries again later says it once. A fixed port: the pair,
 * or the one that worked.
 */
AsyncSocket *AsyncSocket_ListenOnLoopbackPair(unsigned int port, AsyncSocketConnectFn connectFn, void *clientData,
                                              const AsyncSocketPollSettings *pollSettings, int *outError);
/* IPv4 first, then IPv6; *outError is the last attempt's. Blocks while the name is resolved. */
AsyncSocket *AsyncSocket_ConnectToHost(const char *hostName, unsigned int port, AsyncSocketConnectFn connectFn,
                                       void *clientData, int flags, const AsyncSocketPollSettings *pollSettings,
                                       int *outError);
/* Paths of 108 bytes or more are refused. */
AsyncSocket *AsyncSocket_ListenOnUnixPath(const char *path, AsyncSocketConnectFn connectFn, void *clientData,
                                          const AsyncSocketPollSettings *pollSettings, int *outError);
AsyncSocket *AsyncSocket_ConnectToUnixPath(const char *path, AsyncSocketConnectFn connectFn, void *clientData,
                                           int unused, const AsyncSocketPollSettings *pollSettings, int *outError);
/* The vsock address family (40 when datagram sockets of it exist, else asked from the vsock device; -1 none). */
int AsyncSocket_VsockFamily(void);
/* The 16-byte vsock address of family, port and context id. */
void AsyncSocket_PackVsockAddress(int family, uint32_t contextId, uint32_t port, struct sockaddr_storage *addr);
AsyncSocket *AsyncSocket_ListenOnVsock(uint32_t contextId, uint32_t port, AsyncSocketConnectFn connectFn,
                                       void *clientData, const AsyncSocketPollSettings *pollSettings, int *outError);
AsyncSocket *AsyncSocket_ConnectToVsock(uint32_t contextId, uint32_t port, AsyncSocketConnectFn connectFn,
                                        void *clientData, int unused, const AsyncSocketPollSettings *pollSettings,
                                        int *outError);
/* A connected socket (state 2) over a descriptor it now owns, or over a TLS socket it now owns. */
AsyncSocket *AsyncSocket_AttachDescriptor(int fd, const AsyncSocketPollSettings *pollSettings, int *outError);
AsyncSocket *AsyncSocket_AttachSslSocket(SslSocket *sslSock, const AsyncSocketPollSettings *pollSettings,
                                         int *outError);

/* Queues buf with a descriptor that travels with its first bytes (plain sockets only; the caller keeps fd). */
int AsyncSocket_SendWithDescriptor(AsyncSocket *asock, void *buf, int len, int fd, AsyncSocketSendFn callback,
                                   void *clientData);
/*
 * Delivers whatever arrives within timeoutMs to the registered receive from
 * the calling thread; 0 (closed, cancelled or the peer closed), 1, 2 or the
 * re-arming's result. Takes the socket's lock unless the caller holds it.
 */
int AsyncSocket_TCPDrainRecv(AsyncSocket *asock, int timeoutMs);
/* SO_KEEPALIVE, with TCP_KEEPIDLE of idleSeconds and TCP_KEEPINTVL of a hundredth (at least 1) when non-zero. */
bool AsyncSocket_EnableKeepalive(AsyncSocket *asock, int idleSeconds);

#endif
