/*
 * What the socket kinds share with the kind-independent module: the common
 * part of the AsyncSocket record, the kind's operation table, and the
 * bookkeeping of references, receives and errors.
 */
#ifndef QV_ASYNCSOCKET_ASYNCSOCKETINT_H
#define QV_ASYNCSOCKET_ASYNCSOCKETINT_H

#include "asyncsocket/asyncsocket.h"

/*
 * One operation per slot, in slot order; a null slot is an operation the kind
 * lacks. Slots 20, 21 and 28 to 34 are empty in every kind and have no member.
 */
typedef struct AsyncSocketVTable {
   int (*getState)(AsyncSocket *asock);                                                          // 0
   int (*setOption)(AsyncSocket *asock, int layer, int option, const void *value, uint32_t len);  // 1
   int (*getOption)(AsyncSocket *asock, int layer, int option, void *value, uint32_t *len);       // 2
   int (*getLastOsError)(AsyncSocket *asock);                                                     // 3
   int (*getFd)(AsyncSocket *asock);                                                              // 4
   int (*getPeerAddressText)(AsyncSocket *asock, char **text);                                    // 5
   int (*getPeerPort)(AsyncSocket *asock, uint32_t *port);                                        // 6
   int (*getLocalAddressText)(AsyncSocket *asock, int family, char **text);                       // 7
   int (*getLocalPort)(AsyncSocket *asock);                                                       // 8
   int (*setCloseFlush)(AsyncSocket *asock, int flushWaitMs, AsyncSocketCloseFn closeFn);         // 9
   bool (*connectSslBlocking)(AsyncSocket *asock, void *verifyParam, const char *host, SSL_CTX *ctx);  // 10
   int (*beginSslConnect)(AsyncSocket *asock, void *verifyParam, const char *host, SSL_CTX *ctx,
                          AsyncSocketSslConnectFn callback, void *clientData);                    // 11
   bool (*acceptSslBlocking)(AsyncSocket *asock, SSL_CTX *ctx);                                   // 12
   int (*beginSslAccept)(AsyncSocket *asock, SSL_CTX *ctx, AsyncSocketSslAcceptFn callback,
                         void *clientData);                                                       // 13
   int (*flush)(AsyncSocket *asock, int timeoutMs);                                               // 14
   int (*recv)(AsyncSocket *asock, void *buf, int len, bool firePartial, AsyncSocketRecvFn callback,
               void *clientData);                                                                 // 15
   int (*recvPassedFd)(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFn callback,
                       void *clientData);                                                         // 16
   int (*getReceivedFd)(AsyncSocket *asock);                                                      // 17
   int (*send)(AsyncSocket *asock, void *buf, int len, AsyncSocketSendFn callback, void *clientData);  // 18
   int (*isSendBufferFull)(AsyncSocket *asock);                                                   // 19
   int (*close)(AsyncSocket *asock);                                                              // 22
   int (*closeWrite)(AsyncSocket *asock);                                                         // 23
   int (*cancelRecv)(AsyncSocket *asock, int *outPos, void **outBuf, AsyncSocketRecvFn *outCb,
                     bool force);                                                                 // 24
   int (*cancelCbForClose)(AsyncSocket *asock);                                                   // 25
   int (*getLocalVsockAddr)(AsyncSocket *asock, uint32_t *cid, uint32_t *port);                   // 26
   int (*getPeerVsockAddr)(AsyncSocket *asock, uint32_t *cid, uint32_t *port);                    // 27
   int (*recvBlocking)(AsyncSocket *asock, void *buf, int len, int *received, int timeoutMs);     // 35
   int (*recvPartialBlocking)(AsyncSocket *asock, void *buf, int len, int *received, int timeoutMs);  // 36
   int (*sendBlocking)(AsyncSocket *asock, void *buf, int len, int *sent, int timeoutMs);         // 37
   int (*doOneMsg)(AsyncSocket *asock, bool read, int timeoutMs);                                 // 38
   int (*waitForConnection)(AsyncSocket *asock, int timeoutMs);                                   // 39
   int (*waitForReadMultiple)(AsyncSocket **asocks, int count, int timeoutMs, int *outIndex);     // 40
   int (*peek)(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFn callback, void *clientData);  // 41
   void (*destroy)(AsyncSocket *asock);                                                           // 42
} AsyncSocketVTable;

/* The common part; a kind's record extends it. */
struct AsyncSocket {
   uint32_t id;
   uint32_t refCount;
   AsyncSocketPollSettings pollParams;
   int state;
   bool errorSeen;  // a set flag makes close and half-close skip their flush
   AsyncSocketErrorFn errorFn;
   void *errorClientData;
   uint8_t *recvBuf;  // null when none is registered or while its callback runs
   int recvPos;
   int recvLen;
   AsyncSocketRecvFn recvCb;
   void *recvClientData;
   bool recvFireOnPartial;
   const AsyncSocketVTable *vt;
};

void AsyncSocketInitBase(AsyncSocket *asock, const AsyncSocketPollSettings *settings, const AsyncSocketVTable *vt);
/* Lock (when the socket has one) and a reference for the duration of an operation. */
void AsyncSocketEnter(AsyncSocket *asock);
void AsyncSocketLeave(AsyncSocket *asock);
/* A reference without the lock, taken around callback dispatch. */
void AsyncSocketHold(AsyncSocket *asock);
void AsyncSocketDrop(AsyncSocket *asock);
bool AsyncSocketIsLockHeld(AsyncSocket *asock);

int AsyncSocketSetRecvBuf(AsyncSocket *asock, void *buf, int len, bool firePartial, AsyncSocketRecvFn callback,
                          void *clientData);
void AsyncSocketTakeRecv(AsyncSocket *asock, int *outPos, void **outBuf, AsyncSocketRecvFn *outCb);
/* After bytes were added: true when the receive loop must stop, with its result in *result. */
bool AsyncSocketDispatchRecv(AsyncSocket *asock, int *result);
void AsyncSocketHandleError(AsyncSocket *asock, int code);

/* "SOCKET %d (%d) " of log lines: the id and the descriptor. */
#define ASOCK_ID_FD(asock) (int)AsyncSocket_GetId(asock), AsyncSocket_GetDescriptor(asock)

#endif
