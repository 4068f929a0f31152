/*
 * What the sources of the TCP socket kind share: the record, the poll
 * registrations, the receive and send paths, and the operations of the kind's
 * table that live outside asyncTcpSocket.cpp (connecting and attaching in
 * asyncTcpSocketConnect.cpp, options in asyncTcpSocketOptions.cpp, blocking
 * operations and peeking in asyncTcpSocketBlocking.cpp).
 */
#ifndef QV_ASYNCSOCKET_ASYNCTCPSOCKETINT_H
#define QV_ASYNCSOCKET_ASYNCTCPSOCKETINT_H

#include <sys/socket.h>

#include "asyncsocket/asyncsocketInt.h"
#include "ssl/ssl.h"

/* The socket-option layer of options the module keeps itself. */
#define ASYNCTCP_OPTION_LAYER_MODULE 1001
#define ASYNCTCP_OPTION_LOW_LATENCY_SEND 0

typedef struct SendEntry {
   SendEntry *next;
   void *buf;
   int len;
   int passFd;  // a descriptor that travels with the entry's first bytes, or -1
   AsyncSocketSendFn sendFn;
   void *clientData;
} SendEntry;

typedef struct AsyncTCPSocket : AsyncSocket {
   int fd;
   SslSocket *sslSock;
   int genericErrno;
   struct sockaddr_storage localAddr;
   socklen_t localAddrLen;
   struct sockaddr_storage remoteAddr;
   socklen_t remoteAddrLen;
   AsyncSocketConnectFn connectFn;
   AsyncSocketSslAcceptFn sslAcceptFn;
   AsyncSocketSslConnectFn sslConnectFn;
   int sslPollFlags;
   void *clientData;
   PollerFunction sendReadyFn;
   PollerFunction recvReadyFn;
   int closeFlushMs;       // close and half close first flush the queue this long (0: not, negative: no limit)
   AsyncSocketCloseFn closeFn;  // kept as given; always empty
   bool recvCbRegistered;
   bool recvTimerRegistered;
   SendEntry *sendQueue;
   SendEntry **sendQueueTail;
   int sendPos;
   bool sendCbRegistered;
   bool sendBufFull;
   bool lowLatencySend;
   bool inRecvLoop;
   int inBlockingRecv;
   AsyncTCPSocket *listenAsock4;
   AsyncTCPSocket *listenAsock6;
   int recvFd;
   bool acceptPaused;      // the accept callback rests for ASYNCTCP_ACCEPT_PAUSE_MICROS
   bool passFdExpected;    // the registered receive takes a passed descriptor
   bool peekMode;          // the registered receive peeks (MSG_PEEK on the raw descriptor)
   unsigned int peekGeneration;  // counts peek registrations, so the peek step sees a new one
   bool connectCbDevice;   // the connect completion waits for writability
   bool connectCbTimer;    // the connect completed at once; its callback runs on the next turn
} AsyncTCPSocket;

static inline AsyncTCPSocket *
TcpSocket(AsyncSocket *asock)
{
   return static_cast<AsyncTCPSocket *>(asock);
}

const AsyncSocketVTable *TcpVTable(void);

/* Poll registrations with the socket's own flags, classes and lock. */
int AsyncTCPSocketAddPollCallback(AsyncTCPSocket *tsock, PollFlags flags, PollerFunction callback, PollEventType type,
                                  int64_t info);
bool AsyncTCPSocketRemovePollCallback(AsyncTCPSocket *tsock, PollFlags flags, PollerFunction callback,
                                      PollEventType type);
bool AsyncTCPSocketRegisterAccept(AsyncTCPSocket *tsock);
void AsyncTCPSocketOnAcceptable(void *clientData);

/* Host and port to the first address of the family (0: any); its text "a.b.c.d:p" or "[v6]:p". */
bool AsyncTCPSocketResolve(const char *host, unsigned int port, int family, bool passive,
                           struct sockaddr_storage *addr, socklen_t *addrLen, char *text, size_t textSize);
/* A connected record over the TLS socket, which then owns the descriptor; null with *outError (optional). */
AsyncTCPSocket *AsyncTCPSocketCreate(SslSocket *sslSock, const AsyncSocketPollSettings *pollSettings, int *outError);
void AsyncTCPSocketDiscard(AsyncTCPSocket *tsock);
AsyncTCPSocket *AsyncTCPSocketListenOnAddress(const struct sockaddr_storage *addr, socklen_t addrLen,
                                              AsyncSocketConnectFn connectFn, void *clientData,
                                              const AsyncSocketPollSettings *pollSettings, int *outError);
/*
 * A listener over fd, a stream socket bound already (it listens from now
 * on), with its log line; the record takes the descriptor, which is closed
 * on failure. Null with *outError.
 */
AsyncTCPSocket *AsyncTCPSocketListenOnBound(int fd, AsyncSocketConnectFn connectFn, void *clientData,
                                            const AsyncSocketPollSettings *pollSettings, int *outError);
/* A listener on the first address of the name in the family (0: either), with its log lines; null with *outError. */
AsyncTCPSocket *AsyncTCPSocketListenOnName(const char *host, unsigned int port, int family,
                                           AsyncSocketConnectFn connectFn, void *clientData,
                                           const AsyncSocketPollSettings *pollSettings, int *outError);
AsyncTCPSocket *AsyncTCPSocketJoinListeners(AsyncTCPSocket *v6, AsyncTCPSocket *v4,
                                            const AsyncSocketPollSettings *pollSettings);
int AsyncTCPSocketAcceptOne(AsyncTCPSocket *tsock);

/* The receive path. */
void AsyncTCPSocketDisarmRecv(AsyncTCPSocket *tsock);
int AsyncTCPSocketArmRecv(AsyncTCPSocket *tsock);
int AsyncTCPSocketRecv(AsyncSocket *asock, void *buf, int len, bool firePartial, AsyncSocketRecvFn callback,
                       void *clientData);
/* Reads what is there into the registered buffer and dispatches; 0, 1, 4 (peer closed) or 9 (closed in a callback). */
int AsyncTCPSocketReadIntoBuffer(AsyncTCPSocket *tsock);
/* The peek step of a receive registered by AsyncTCPSocketPeek. */
int AsyncTCPSocketPeekStep(AsyncTCPSocket *tsock);

/* The send path. */
int AsyncTCPSocketWriteQueued(AsyncTCPSocket *tsock);
bool AsyncTCPSocketRegisterWritable(AsyncTCPSocket *tsock);
void AsyncTCPSocketCancelSends(AsyncTCPSocket *tsock);
int AsyncTCPSocketQueueEntry(AsyncTCPSocket *tsock, void *buf, int len, int passFd, AsyncSocketSendFn sendFn,
                             void *clientData);

/* Connect completion (asyncTcpSocketConnect.cpp); removed again by close. */
void AsyncTCPSocketOnConnected(void *clientData);
/* Finishes a connect whose descriptor turned writable: 0, or 1, 6 or 14. */
int AsyncTCPSocketFinishConnect(AsyncTCPSocket *tsock);

/* Table slots outside asyncTcpSocket.cpp. */
int AsyncTCPSocketSetOption(AsyncSocket *asock, int layer, int option, const void *value, uint32_t len);
int AsyncTCPSocketGetOption(AsyncSocket *asock, int layer, int option, void *value, uint32_t *len);
int AsyncTCPSocketRecvPassedFd(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFn callback,
                               void *clientData);
int AsyncTCPSocketGetReceivedFd(AsyncSocket *asock);
int AsyncTCPSocket_Flush(AsyncSocket *asock, int timeoutMs);
/*
 * TLS started on a connected socket without TLS and run to its end from the
 * calling thread, with the given context or the module's default one. True
 * only when the handshake completed (for the connect, with the peer verified).
 */
bool AsyncTCPSocketConnectTlsBlocking(AsyncSocket *asock, void *verifyParam, const char *hostName, SSL_CTX *context);
bool AsyncTCPSocketAcceptTlsBlocking(AsyncSocket *asock, SSL_CTX *context);
int AsyncTCPSocketRecvBlocking(AsyncSocket *asock, void *buf, int len, int *received, int timeoutMs);
int AsyncTCPSocketRecvPartialBlocking(AsyncSocket *asock, void *buf, int len, int *received, int timeoutMs);
int AsyncTCPSocketSendBlocking(AsyncSocket *asock, void *buf, int len, int *sent, int timeoutMs);
int AsyncTCPSocketDoOneMsg(AsyncSocket *asock, bool read, int timeoutMs);
int AsyncTCPSocketWaitForConnection(AsyncSocket *asock, int timeoutMs);
int AsyncTCPSocketWaitForReadMultiple(AsyncSocket **asocks, int count, int timeoutMs, int *outIndex);
int AsyncTCPSocketPeek(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFn callback, void *clientData);

/*
 * Waits until one of the sockets is readable (read) or writable, releasing
 * the locks the sockets hold during the wait; 0 with *ready set, 1 failure,
 * 2 time-out (negative: none). lockedSock is unused and kept for callers.
 */
int AsyncTCPSocketPollWork(AsyncTCPSocket **socks, int count, bool read, int timeoutMs, AsyncTCPSocket *lockedSock,
                           AsyncTCPSocket **ready);
/* As PollWork for one socket; a dual listener waits on its children. */
int AsyncTCPSocketPoll(AsyncTCPSocket *tsock, bool read, int timeoutMs, AsyncTCPSocket **ready);

#endif
