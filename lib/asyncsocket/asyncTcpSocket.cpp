/*
 * AsyncTCPSocket, the stream-socket kind of the asynchronous sockets: every
 * read and write passes through the socket's SslSocket, so TLS can start on
 * a connected socket at any time. Listening, accepting, the receive loop, the
 * send queue, TLS accept and connect, cancelling and closing.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "asyncsocket/asyncsocket.h"
#include "asyncsocket/asyncsocketInt.h"
#include "asyncsocket/asyncTcpSocketInt.h"
#include "log/log.h"
#include "misc/err.h"
#include "misc/utilMem.h"
#include "public/verify.h"
#include "ssl/ssl.h"

/* How long accepting rests after the process or system ran out of descriptors or memory. */
#define ASYNCTCP_ACCEPT_PAUSE_MICROS (100 * 1000)
/*
 * The pending-connection queue of a listener. A short queue drops the SYNs of
 * a burst, and each dropped client waits a second for its retry.
 */
#define ASYNCTCP_LISTEN_BACKLOG 128
/*
 * Reads of one receive pass beyond the first, for bytes TLS already holds. A
 * peer that keeps sending cannot hold the poll thread: what is left waits
 * for the next pass.
 */
#define ASYNCTCP_RECV_ROUNDS 32

static void AsyncTCPSocketOnReadable(void *clientData);
static void AsyncTCPSocketOnWritable(void *clientData);
static void AsyncTCPSocketOnDecodedBytes(void *clientData);
static void AsyncTCPSocketResumeAccept(void *clientData);
static void AsyncTCPSocketTlsAcceptStep(void *clientData);
static void AsyncTCPSocketTlsConnectStep(void *clientData);

/* --- poll registrations --- */

int
AsyncTCPSocketAddPollCallback(AsyncTCPSocket *tsock, PollFlags flags, PollerFunction callback, PollEventType type,
                              int64_t info)
{
   PollFlags all = flags | tsock->pollParams.flags | (type == POLL_DEVICE ? POLL_FLAG_SOCKET : 0);
   return Poll_AddCallback(tsock->pollParams.classSet, all, callback, tsock, type, info, tsock->pollParams.lock);
}

bool
AsyncTCPSocketRemovePollCallback(AsyncTCPSocket *tsock, PollFlags flags, PollerFunction callback, PollEventType type)
{
   PollFlags all = flags | tsock->pollParams.flags | (type == POLL_DEVICE ? POLL_FLAG_SOCKET : 0);
   return Poll_RemoveCallback(tsock->pollParams.classSet, all, callback, tsock, type);
}

bool
AsyncTCPSocketRegisterAccept(AsyncTCPSocket *tsock)
{
   return AsyncTCPSocketAddPollCallback(tsock, POLL_FLAG_READ | POLL_FLAG_PERIODIC, AsyncTCPSocketOnAcceptable,
                                        POLL_DEVICE, tsock->fd) == POLL_STATUS_OK;
}

/* --- addresses --- */

static int
AddressPort(const struct sockaddr_storage *addr)
{
   if (addr->ss_family == AF_INET) {
      return ntohs(reinterpret_cast<const struct sockaddr_in *>(addr)->sin_port);
   }
   if (addr->ss_family == AF_INET6) {
      return ntohs(reinterpret_cast<const struct sockaddr_in6 *>(addr)->sin6_port);
   }
   return -1;
}

static char *
NumericHost(const struct sockaddr_storage *addr, socklen_t len)
{
   char host[NI_MAXHOST];
   if (getnameinfo(reinterpret_cast<const struct sockaddr *>(addr), len, host, sizeof host, nullptr, 0,
                   NI_NUMERICHOST) != 0) {
      return nullptr;
   }
   return Util_StrdupOrDie(host);
}

static bool
IsInetAddress(const struct sockaddr_storage *addr, socklen_t len)
{
   return (addr->ss_family == AF_INET && len >= sizeof(struct sockaddr_in)) ||
          (addr->ss_family == AF_INET6 && len >= sizeof(struct sockaddr_in6));
}

static bool
IsIPv4MappedIPv6(const struct sockaddr_storage *addr)
{
   if (addr->ss_family != AF_INET6) {
      return false;
   }
   const uint8_t *bytes = reinterpret_cast<const struct sockaddr_in6 *>(addr)->sin6_addr.s6_addr;
   static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
   return memcmp(bytes, prefix, sizeof prefix) == 0;
}

/* Resolves host and port; the address, its length and its text ("a.b.c.d:p" or "[v6]:p"). */
bool
AsyncTCPSocketResolve(const char *host, unsigned int port, int family, bool passive, struct sockaddr_storage *addr,
                      socklen_t *addrLen, char *text, size_t textSize)
{
   if (port > 65535) {
      Log_Info("SOCKET port number requested (%d) is out of range.\n", (int)port);
      return false;
   }
   char portText[8];
   snprintf(portText, sizeof portText, "%u", port);
   struct addrinfo hints = {};
   hints.ai_family = family;
   hints.ai_socktype = SOCK_STREAM;
   hints.ai_flags = passive ? AI_PASSIVE : 0;
   struct addrinfo *found = nullptr;
   int status = getaddrinfo(host, portText, &hints, &found);
   if (status != 0) {
      Log_Info("SOCKET getaddrinfo failed for host %s: %s\n", host != nullptr ? host : "(null)", gai_strerror(status));
      return false;
   }
   const struct addrinfo *chosen = nullptr;
   for (const struct addrinfo *ai = found; ai != nullptr && chosen == nullptr; ai = ai->ai_next) {
      if (family == 0 ? (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) : ai->ai_family == family) {
         chosen = ai;
      }
   }
   if (chosen == nullptr) {
      freeaddrinfo(found);
      return false;
   }
   memset(addr, 0, sizeof *addr);
   memcpy(addr, chosen->ai_addr, chosen->ai_addrlen);
   *addrLen = chosen->ai_addrlen;
   freeaddrinfo(found);

   char *numeric = NumericHost(addr, *addrLen);
   if (numeric == nullptr) {
      snprintf(text, textSize, "(Unknown)");
   } else {
      snprintf(text, textSize, addr->ss_family == AF_INET6 ? "[%s]:%u" : "%s:%u", numeric, port);
      free(numeric);
   }
   return true;
}

/* --- creation --- */

/* A connected record over the TLS socket, which from now on owns the descriptor. */
AsyncTCPSocket *
AsyncTCPSocketCreate(SslSocket *sslSock, const AsyncSocketPollSettings *pollSettings, int *outError)
{
   int fd = SSL_GetSocketFd(sslSock);
   int flags = fcntl(fd, F_GETFL);
   if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      int error = errno;
      Log_Warning("SOCKET failed to make fd %d non-blocking!: %d, %s\n", fd, error, Err_ErrnoToText(error));
      if (outError != nullptr) {
         *outError = ASOCKERR_GENERIC;
      }
      return nullptr;
   }
   AsyncTCPSocket *tsock = static_cast<AsyncTCPSocket *>(Util_CallocOrDie(1, sizeof *tsock));
   AsyncSocketInitBase(tsock, pollSettings, TcpVTable());
   tsock->sendQueueTail = &tsock->sendQueue;
   tsock->fd = -1;
   tsock->recvFd = -1;
   tsock->sendReadyFn = AsyncTCPSocketOnWritable;
   tsock->recvReadyFn = AsyncTCPSocketOnReadable;
   tsock->state = AsyncSocketConnected;
   SSL_SetCloseOnFree(sslSock);
   tsock->sslSock = sslSock;
   tsock->fd = fd;
   struct sockaddr_storage peer;
   socklen_t peerLen = sizeof peer;
   if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &peerLen) == 0 &&
       (peerLen == sizeof(struct sockaddr_in) || peerLen == sizeof(struct sockaddr_in6))) {
      tsock->remoteAddr = peer;
      tsock->remoteAddrLen = peerLen;
   }
   return tsock;
}

/* Frees a record that never reached its owner; the TLS socket closes the descriptor. */
void
AsyncTCPSocketDiscard(AsyncTCPSocket *tsock)
{
   SSL_FreeSocket(tsock->sslSock);
   free(tsock);
}

/*
 * Makes the bound socket of tsock listen and puts its accept on the poll
 * loop; on failure tsock is freed (with the descriptor) and *outError set.
 */
static bool
ListenAndRegister(AsyncTCPSocket *tsock, int fd, AsyncSocketConnectFn connectFn, void *clientData, int *outError)
{
   int error = ASOCKERR_SUCCESS;
   if (connectFn == nullptr) {
      Log_Warning("SOCKET invalid arguments to listen!\n");
      error = ASOCKERR_INVAL;
   } else if (listen(fd, ASYNCTCP_LISTEN_BACKLOG) != 0) {
      int sysErr = errno;
      Log_Warning("SOCKET could not listen on socket, error %d: %s\n", sysErr, Err_ErrnoToText(sysErr));
      error = ASOCKERR_LISTEN;
   } else if (!AsyncTCPSocketRegisterAccept(tsock)) {
      Log_Warning("SOCKET %d (%d) could not register accept callback!\n", (int)tsock->id, fd);
      error = ASOCKERR_POLL;
   }
   if (error != ASOCKERR_SUCCESS) {
      AsyncTCPSocketDiscard(tsock);
      *outError = error;
      return false;
   }
   tsock->state = AsyncSocketListening;
   tsock->connectFn = connectFn;
   tsock->clientData = clientData;
   return true;
}

AsyncTCPSocket *
AsyncTCPSocketListenOnAddress(const struct sockaddr_storage *addr, socklen_t addrLen, AsyncSocketConnectFn connectFn,
                              void *clientData, const AsyncSocketPollSettings *pollSettings, int *outError)
{
   int error = ASOCKERR_SUCCESS;
   int fd = socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      int sysErr = errno;
      Log_Warning("SOCKET could not create new socket, error %d: %s\n", sysErr, Err_ErrnoToText(sysErr));
      *outError = ASOCKERR_GENERIC;
      return nullptr;
   }
   SslSocket *sslSock = SSL_WrapSocket(fd, false);
   AsyncTCPSocket *tsock = AsyncTCPSocketCreate(sslSock, pollSettings, &error);
   if (tsock == nullptr) {
      SSL_FreeSocket(sslSock);
      close(fd);
      *outError = error;
      return nullptr;
   }
   Log_Info("SOCKET %d (%d) creating new listening socket on port %d\n", (int)tsock->id, fd, AddressPort(addr));

   if (addr->ss_family == AF_INET || addr->ss_family == AF_INET6) {
      // A fixed port is rebound at once after a restart; a system-chosen one need not be.
      int reuse = AddressPort(addr) != 0 ? 1 : 0;
      if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
         int sysErr = errno;
         Log_Warning("SOCKET could not set SO_REUSEADDR, error %d: %s\n", sysErr, Err_ErrnoToText(sysErr));
      }
      int v6only = 1;
      if (addr->ss_family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
         Log_Warning("SOCKET Cannot set IPV6_V6ONLY socket option.\n");
      }
   }
   if (bind(fd, reinterpret_cast<const struct sockaddr *>(addr), addrLen) != 0) {
      int sysErr = errno;
      Log_Warning("SOCKET Could not bind socket, error %d: %s\n", sysErr, Err_ErrnoToText(sysErr));
      AsyncTCPSocketDiscard(tsock);
      *outError = sysErr == EADDRINUSE ? ASOCKERR_BINDADDRINUSE : ASOCKERR_BIND;
      return nullptr;
   }
   return ListenAndRegister(tsock, fd, connectFn, clientData, outError) ? tsock : nullptr;
}

AsyncTCPSocket *
AsyncTCPSocketListenOnBound(int fd, AsyncSocketConnectFn connectFn, void *clientData,
                            const AsyncSocketPollSettings *pollSettings, int *outError)
{
   int error = ASOCKERR_SUCCESS;
   SslSocket *sslSock = SSL_WrapSocket(fd, false);
   AsyncTCPSocket *tsock = AsyncTCPSocketCreate(sslSock, pollSettings, &error);
   if (tsock == nullptr) {
      SSL_FreeSocket(sslSock);
      close(fd);
      *outError = error;
      return nullptr;
   }
   if (!ListenAndRegister(tsock, fd, connectFn, clientData, outError)) {
      return nullptr;
   }
   struct sockaddr_storage local = {};
   socklen_t localLen = sizeof local;
   char *numeric = nullptr;
   if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &localLen) == 0) {
      numeric = NumericHost(&local, localLen);
   }
   Log_Info("SOCKET %d (%d) Created new %s %s listener for (%s%s%s:%d)\n", (int)tsock->id, fd,
            local.ss_family == AF_INET6 ? "IPv6" : "IPv4", "socket", local.ss_family == AF_INET6 ? "[" : "",
            numeric != nullptr ? numeric : "(Unknown)", local.ss_family == AF_INET6 ? "]" : "", AddressPort(&local));
   free(numeric);
   *outError = ASOCKERR_SUCCESS;
   return tsock;
}

AsyncTCPSocket *
AsyncTCPSocketListenOnName(const char *host, unsigned int port, int family, AsyncSocketConnectFn connectFn,
                           void *clientData, const AsyncSocketPollSettings *pollSettings, int *outError)
{
   struct sockaddr_storage addr;
   socklen_t addrLen;
   char text[INET6_ADDRSTRLEN + 16];
   if (!AsyncTCPSocketResolve(host, port, family, true, &addr, &addrLen, text, sizeof text)) {
      Log_Info("SOCKET Could not resolve listener socket address.\n");
      *outError = ASOCKERR_ADDRUNRESV;
      return nullptr;
   }
   const char *familyName = addr.ss_family == AF_INET6 ? "IPv6" : "IPv4";
   int error = ASOCKERR_SUCCESS;
   AsyncTCPSocket *tsock = AsyncTCPSocketListenOnAddress(&addr, addrLen, connectFn, clientData, pollSettings, &error);
   if (tsock != nullptr) {
      Log_Info("SOCKET %d (%d) Created new %s %s listener for (%s)\n", (int)tsock->id, tsock->fd, familyName,
               "socket", text);
   } else {
      Log_Info("SOCKET Could not create %s listener socket, error %d: %s\n", familyName, error,
               AsyncSocket_MsgErrorText(error));
   }
   *outError = error;
   return tsock;
}

static void
AsyncTCPSocketForwardChildError(int error, AsyncSocket *child, void *clientData)
{
   (void)child;
   AsyncSocketHandleError(static_cast<AsyncSocket *>(clientData), error);
}

/* A parent over an IPv6 and an IPv4 listener, so the pair is one handle. */
AsyncTCPSocket *
AsyncTCPSocketJoinListeners(AsyncTCPSocket *v6, AsyncTCPSocket *v4, const AsyncSocketPollSettings *pollSettings)
{
   AsyncTCPSocket *parent = static_cast<AsyncTCPSocket *>(Util_CallocOrDie(1, sizeof *parent));
   AsyncSocketInitBase(parent, pollSettings, TcpVTable());
   parent->fd = -1;
   parent->recvFd = -1;
   parent->sendQueueTail = &parent->sendQueue;
   parent->state = AsyncSocketListening;
   parent->listenAsock6 = v6;
   parent->listenAsock4 = v4;
   AsyncSocket_SetErrorHandler(v6, AsyncTCPSocketForwardChildError, parent);
   AsyncSocket_SetErrorHandler(v4, AsyncTCPSocketForwardChildError, parent);
   return parent;
}

AsyncSocket *
AsyncSocket_ListenOnHost(const char *hostName, unsigned int port, AsyncSocketConnectFn connectFn, void *clientData,
                         const AsyncSocketPollSettings *pollSettings, int *outError)
{
   int error = ASOCKERR_SUCCESS;
   AsyncTCPSocket *v6 = nullptr;
   AsyncTCPSocket *v4 = nullptr;

   if (hostName != nullptr && hostName[0] != '\0' && strcmp(hostName, "localhost") != 0) {
      AsyncTCPSocket *one = AsyncTCPSocketListenOnName(hostName, port, 0, connectFn, clientData, pollSettings, &error);
      if (outError != nullptr) {
         *outError = error;
      }
      return one;
   }

   if (hostName == nullptr) {
      int error4 = ASOCKERR_SUCCESS;
      v6 = AsyncTCPSocketListenOnName(nullptr, port, AF_INET6, connectFn, clientData, pollSettings, &error);
      v4 = AsyncTCPSocketListenOnName(nullptr, port, AF_INET, connectFn, clientData, pollSettings, &error4);
   } else {
      bool isLocalhost = hostName[0] != '\0';
      v6 = AsyncTCPSocketListenOnName(hostName, port, AF_INET6, connectFn, clientData, pollSettings, &error);
      if (port != 0 || !isLocalhost) {
         int error4 = ASOCKERR_SUCCESS;
         v4 = AsyncTCPSocketListenOnName(hostName, port, AF_INET, connectFn, clientData, pollSettings, &error4);
      } else {
         int v6Port = 0;
         if (v6 != nullptr) {
            v6Port = AsyncSocket_GetLocalPort(v6);
            if (v6Port < 0) {
               Log_Info("SOCKET Could not resolve IPv6 listener socket port number.\n");
               v6Port = 0;
            }
         }
         int error4 = ASOCKERR_SUCCESS;
         v4 = AsyncTCPSocketListenOnName(hostName, v6Port, AF_INET, connectFn, clientData, pollSettings, &error4);
         if (v4 == nullptr && error4 == ASOCKERR_BINDADDRINUSE) {
            Log_Info("SOCKET Failed to reuse IPv6 localhost port number for IPv4 listener socket.\n");
            if (v6 != nullptr) {
               AsyncSocket_CloseSocket(v6);
               v6 = nullptr;
            }
            v4 = AsyncTCPSocketListenOnName(hostName, 0, AF_INET, connectFn, clientData, pollSettings, &error4);
            int v4Port = 0;
            if (v4 != nullptr) {
               v4Port = AsyncSocket_GetLocalPort(v4);
               if (v4Port < 0) {
                  Log_Info("SOCKET Could not resolve IPv4 listener socket port number.\n");
                  v4Port = 0;
               }
            }
            v6 = AsyncTCPSocketListenOnName(hostName, v4Port, AF_INET6, connectFn, clientData, pollSettings, &error);
            if (v6 == nullptr && error == ASOCKERR_BINDADDRINUSE) {
               Log_Info("SOCKET Failed to reuse IPv4 localhost port number for IPv6 listener socket.\n");
               if (v4 != nullptr) {
                  AsyncSocket_CloseSocket(v4);
                  v4 = nullptr;
               }
               if (outError != nullptr) {
                  *outError = ASOCKERR_BINDADDRINUSE;
               }
               return nullptr;
            }
         }
      }
   }

   if (outError != nullptr) {
      *outError = v6 != nullptr || v4 != nullptr ? ASOCKERR_SUCCESS : error;
   }
   if (v6 != nullptr && v4 != nullptr) {
      return AsyncTCPSocketJoinListeners(v6, v4, pollSettings);
   }
   return v6 != nullptr ? v6 : v4;
}

/* --- accepting --- */

static bool
IsResourceShortage(int error)
{
   return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

/*
 * A listener short of descriptors or memory stays readable while the queued
 * connection waits, so accepting rests briefly instead of failing every pass.
 */
static void
AsyncTCPSocketPauseAccept(AsyncTCPSocket *tsock)
{
   if (tsock->acceptPaused) {
      return;
   }
   if (AsyncTCPSocketAddPollCallback(tsock, 0, AsyncTCPSocketResumeAccept, POLL_REALTIME,
                                     ASYNCTCP_ACCEPT_PAUSE_MICROS) != POLL_STATUS_OK) {
      return;  // keep polling rather than lose the listener
   }
   AsyncTCPSocketRemovePollCallback(tsock, POLL_FLAG_READ | POLL_FLAG_PERIODIC, AsyncTCPSocketOnAcceptable,
                                    POLL_DEVICE);
   tsock->acceptPaused = true;
}

static void
AsyncTCPSocketResumeAccept(void *clientData)
{
   AsyncTCPSocket *tsock = static_cast<AsyncTCPSocket *>(clientData);
   tsock->acceptPaused = false;
   if (tsock->state == AsyncSocketListening && !AsyncTCPSocketRegisterAccept(tsock)) {
      Log_Warning("SOCKET %d (%d) could not register accept callback!\n", (int)tsock->id, tsock->fd);
   }
}

int
AsyncTCPSocketAcceptOne(AsyncTCPSocket *tsock)
{
   struct sockaddr_storage peer;
   socklen_t peerLen = sizeof peer;
   int fd = accept4(tsock->fd, reinterpret_cast<struct sockaddr *>(&peer), &peerLen, SOCK_CLOEXEC);
   if (fd < 0) {
      int sysErr = errno;
      tsock->genericErrno = sysErr;
      if (sysErr == EAGAIN || sysErr == EWOULDBLOCK) {
         Log_Warning("SOCKET %d (%d) spurious accept notification\n", (int)tsock->id, tsock->fd);
         return ASOCKERR_GENERIC;
      }
      if (sysErr == ECONNABORTED) {
         Log_Info("SOCKET %d (%d) accept: new connection was canceled.\n", (int)tsock->id, tsock->fd);
         return ASOCKERR_GENERIC;
      }
      Log_Warning("SOCKET %d (%d) accept failed on fd %d, error %d: %s\n", (int)tsock->id, tsock->fd, tsock->fd,
                  sysErr, Err_ErrnoToText(sysErr));
      if (IsResourceShortage(sysErr)) {
         AsyncTCPSocketPauseAccept(tsock);
      }
      return ASOCKERR_ACCEPT;
   }
   if (IsIPv4MappedIPv6(&peer)) {
      Log_Warning("SOCKET %d (%d) accept rejected on fd %d due to a IPv4-mapped IPv6 remote connection address.\n",
                  (int)tsock->id, tsock->fd, fd);
      close(fd);
      return ASOCKERR_ACCEPT;
   }
   SslSocket *sslSock = SSL_WrapSocket(fd, false);
   AsyncTCPSocket *accepted = AsyncTCPSocketCreate(sslSock, &tsock->pollParams, nullptr);
   if (accepted == nullptr) {
      SSL_FreeSocket(sslSock);
      close(fd);
      return ASOCKERR_ACCEPT;
   }
   accepted->remoteAddr = peer;
   accepted->remoteAddrLen = peerLen;
   accepted->state = AsyncSocketConnected;
   accepted->recvReadyFn = tsock->recvReadyFn;
   accepted->sendReadyFn = tsock->sendReadyFn;
   tsock->connectFn(accepted, tsock->clientData);
   return ASOCKERR_SUCCESS;
}

void
AsyncTCPSocketOnAcceptable(void *clientData)
{
   AsyncTCPSocket *tsock = static_cast<AsyncTCPSocket *>(clientData);
   AsyncSocketHold(tsock);
   if (AsyncTCPSocketAcceptOne(tsock) == ASOCKERR_ACCEPT) {
      AsyncSocketHandleError(tsock, ASOCKERR_ACCEPT);
   }
   AsyncSocketDrop(tsock);
}

/* --- receiving --- */

void
AsyncTCPSocketDisarmRecv(AsyncTCPSocket *tsock)
{
   if (tsock->recvTimerRegistered) {
      AsyncTCPSocketRemovePollCallback(tsock, 0, AsyncTCPSocketOnDecodedBytes, POLL_REALTIME);
      tsock->recvTimerRegistered = false;
   }
   if (tsock->recvCbRegistered) {
      AsyncTCPSocketRemovePollCallback(tsock, POLL_FLAG_READ | POLL_FLAG_PERIODIC, tsock->recvReadyFn, POLL_DEVICE);
      tsock->recvCbRegistered = false;
   }
}

/* The poll loop cannot see bytes TLS already holds: a zero-delay timer delivers them on the next turn. */
static int
AsyncTCPSocketArmHeldBytes(AsyncTCPSocket *tsock)
{
   if (tsock->recvTimerRegistered) {
      return ASOCKERR_SUCCESS;
   }
   Log_Info("SOCKET %d (%d) installing recv RTime poll callback\n", (int)tsock->id, tsock->fd);
   if (AsyncTCPSocketAddPollCallback(tsock, 0, AsyncTCPSocketOnDecodedBytes, POLL_REALTIME, 0) != POLL_STATUS_OK) {
      return ASOCKERR_POLL;
   }
   tsock->recvTimerRegistered = true;
   return ASOCKERR_SUCCESS;
}

int
AsyncTCPSocketArmRecv(AsyncTCPSocket *tsock)
{
   if (!tsock->recvCbRegistered) {
      if (AsyncTCPSocketAddPollCallback(tsock, POLL_FLAG_READ | POLL_FLAG_PERIODIC, tsock->recvReadyFn, POLL_DEVICE,
                                        tsock->fd) != POLL_STATUS_OK) {
         Log_Warning("SOCKET %d (%d) failed to install %s callback!\n", (int)tsock->id, tsock->fd, "recv");
         return ASOCKERR_POLL;
      }
      tsock->recvCbRegistered = true;
   }
   if (!tsock->inRecvLoop && SSL_HasPendingData(tsock->sslSock)) {
      return AsyncTCPSocketArmHeldBytes(tsock);
   }
   return ASOCKERR_SUCCESS;
}

int
AsyncTCPSocketRecv(AsyncSocket *asock, void *buf, int len, bool firePartial, AsyncSocketRecvFn callback,
                   void *clientData)
{
   AsyncTCPSocket *tsock = TcpSocket(asock);
   if (asock->errorFn == nullptr) {
      Log_Warning("SOCKET %d (%d) %s: no registered error handler!\n", (int)tsock->id, tsock->fd,
                  "AsyncTCPSocketRecv");
      return ASOCKERR_INVAL;
   }
   if (callback == nullptr || buf == nullptr || len <= 0) {
      Log_Warning("SOCKET Recv called with invalid arguments!\n");
      return ASOCKERR_INVAL;
   }
   if (asock->state != AsyncSocketConnected && asock->state != AsyncSocketConnectedRdOnly) {
      Log_Warning("SOCKET %d (%d) recv called but state is not connected!\n", (int)tsock->id, tsock->fd);
      return ASOCKERR_NOTCONNECTED;
   }
   if (tsock->inBlockingRecv > 0 && !tsock->inRecvLoop) {
      Log_Warning("SOCKET %d (%d) Recv called while a blocking recv is pending.\n", (int)tsock->id, tsock->fd);
      return ASOCKERR_INVAL;
   }
   if (AsyncTCPSocketArmRecv(tsock) != ASOCKERR_SUCCESS) {
      return ASOCKERR_POLL;
   }
   int result = AsyncSocketSetRecvBuf(asock, buf, len, firePartial, callback, clientData);
   if (result == ASOCKERR_SUCCESS) {
      tsock->peekMode = false;  // a normal receive replaces a peek
      tsock->passFdExpected = false;
   }
   return result;
}

int
AsyncTCPSocketReadIntoBuffer(AsyncTCPSocket *tsock)
{
   if (tsock->recvBuf == nullptr && tsock->recvPos == tsock->recvLen) {
      return ASOCKERR_SUCCESS;
   }
   if (tsock->peekMode) {
      int peeked = AsyncTCPSocketPeekStep(tsock);
      if (peeked != ASOCKERR_SUCCESS || tsock->peekMode || tsock->recvBuf == nullptr) {
         return peeked;
      }
      // The callback registered a normal receive: read it now.
   }
   AsyncSocketHold(tsock);
   tsock->inRecvLoop = true;
   int result = ASOCKERR_SUCCESS;
   size_t want = tsock->recvLen - tsock->recvPos;
   for (int round = 0;; round++) {
      ptrdiff_t n;
      if (tsock->passFdExpected) {
         int passed = -1;
         n = SSL_RecvWithFd(tsock->sslSock, tsock->recvBuf + tsock->recvPos, want, &passed);
         if (passed >= 0) {
            if (tsock->recvFd >= 0) {
               close(tsock->recvFd);  // one descriptor at a time: an untaken one is not kept
            }
            tsock->recvFd = passed;
            tsock->passFdExpected = false;
         }
      } else {
         n = SSL_ReadData(tsock->sslSock, tsock->recvBuf + tsock->recvPos, want);
      }
      if (n > 0) {
         tsock->recvPos += static_cast<int>(n);
         if (AsyncSocketDispatchRecv(tsock, &result)) {
            break;
         }
         /*
          * Records read ahead with this one are not seen by poll(2): read on
          * while TLS holds any. A part of a record ends the loop with EAGAIN.
          */
         want = tsock->recvLen - tsock->recvPos;
         if (tsock->recvBuf != nullptr && want > 0 && SSL_HasPendingData(tsock->sslSock)) {
            // Past the round limit the timer takes over; without it, reading on beats stranding the bytes.
            if (round < ASYNCTCP_RECV_ROUNDS || AsyncTCPSocketArmHeldBytes(tsock) != ASOCKERR_SUCCESS) {
               continue;
            }
         }
         result = ASOCKERR_SUCCESS;
      } else if (n == 0) {
         Log_Info("SOCKET %d (%d) recv detected remote shutdown\n", (int)tsock->id, tsock->fd);
         result = ASOCKERR_REMOTE_DISCONNECT;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
         result = ASOCKERR_SUCCESS;
      } else {
         int sysErr = errno;
         tsock->genericErrno = sysErr;
         Log_Info("SOCKET %d (%d) recv error %d: %s\n", (int)tsock->id, tsock->fd, sysErr, Err_ErrnoToText(sysErr));
         result = ASOCKERR_GENERIC;
      }
      break;
   }
   tsock->inRecvLoop = false;
   AsyncSocketDrop(tsock);
   return result;
}

static void
AsyncTCPSocketOnReadable(void *clientData)
{
   AsyncTCPSocket *tsock = static_cast<AsyncTCPSocket *>(clientData);
   AsyncSocketHold(tsock);
   int result = AsyncTCPSocketReadIntoBuffer(tsock);
   if ((result == ASOCKERR_GENERIC || result == ASOCKERR_REMOTE_DISCONNECT) && tsock->state != AsyncSocketClosed) {
      // Nothing more can arrive; a descriptor at end of file would otherwise poll readable every pass.
      AsyncTCPSocketDisarmRecv(tsock);
      AsyncSocketHandleError(tsock, result);
   }
   AsyncSocketDrop(tsock);
}

static void
AsyncTCPSocketOnDecodedBytes(void *clientData)
{
   AsyncTCPSocket *tsock = static_cast<AsyncTCPSocket *>(clientData);
   tsock->recvTimerRegistered = false;
   tsock->recvReadyFn(tsock);
}

/* --- sending --- */

/* A plain write that carries a descriptor (SCM_RIGHTS); TLS cannot carry one. */
static ptrdiff_t
AsyncTCPSocketSendWithFd(AsyncTCPSocket *tsock, const void *data, size_t size, int fd)
{
   if (SSL_IsEncrypted(tsock->sslSock)) {
      errno = EINVAL;
      return -1;
   }
   struct iovec iov = {const_cast<void *>(data), size};
   union {
      char bytes[CMSG_SPACE(sizeof(int))];
      struct cmsghdr align;
   } control;
   memset(&control, 0, sizeof control);
   struct msghdr msg = {};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control.bytes;
   msg.msg_controllen = sizeof control.bytes;
   struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
   c->cmsg_level = SOL_SOCKET;
   c->cmsg_type = SCM_RIGHTS;
   c->cmsg_len = CMSG_LEN(sizeof(int));
   memcpy(CMSG_DATA(c), &fd, sizeof fd);
   return sendmsg(tsock->fd, &msg, MSG_NOSIGNAL);
}

int
AsyncTCPSocketWriteQueued(AsyncTCPSocket *tsock)
{
   if (tsock->state != AsyncSocketConnected) {
      Log_Warning("SOCKET %d (%d) write buffers on a disconnected or rdonly socket!\n", (int)tsock->id, tsock->fd);
      return ASOCKERR_GENERIC;
   }
   AsyncSocketHold(tsock);
   while (tsock->sendQueue != nullptr && tsock->state == AsyncSocketConnected) {
      SendEntry *head = tsock->sendQueue;
      ptrdiff_t n;
      if (head->passFd >= 0) {
         n = AsyncTCPSocketSendWithFd(tsock, static_cast<uint8_t *>(head->buf) + tsock->sendPos,
                                      head->len - tsock->sendPos, head->passFd);
         if (n > 0) {
            head->passFd = -1;  // the descriptor went with these bytes
         }
      } else {
         n = SSL_WriteData(tsock->sslSock, static_cast<uint8_t *>(head->buf) + tsock->sendPos,
                           head->len - tsock->sendPos);
      }
      if (n > 0) {
         tsock->sendBufFull = false;
         tsock->sendPos += static_cast<int>(n);
         if (tsock->sendPos < head->len) {
            continue;
         }
         tsock->sendQueue = head->next;
         if (tsock->sendQueue == nullptr) {
            tsock->sendQueueTail = &tsock->sendQueue;
         }
         tsock->sendPos = 0;
         SendEntry done = *head;
         free(head);
         if (done.sendFn != nullptr) {
            done.sendFn(done.buf, done.len, tsock, done.clientData);
         }
         if (tsock->state == AsyncSocketClosed) {
            Log_Info("SOCKET %d (%d) owner closed connection in send callback\n", (int)tsock->id, tsock->fd);
            AsyncSocketDrop(tsock);
            return ASOCKERR_CLOSED;
         }
      } else if (n == 0) {
         Log_Info("SOCKET %d (%d) socket write() should never return 0.\n", (int)tsock->id, tsock->fd);
         NOT_REACHED();
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
         tsock->sendBufFull = true;
         AsyncSocketDrop(tsock);
         return ASOCKERR_SUCCESS;
      } else {
         int sysErr = errno;
         tsock->genericErrno = sysErr;
         Log_Info("SOCKET %d (%d) send error %d: %s\n", (int)tsock->id, tsock->fd, sysErr, Err_ErrnoToText(sysErr));
         AsyncSocketDrop(tsock);
         return sysErr == EPIPE || sysErr == ECONNRESET ? ASOCKERR_REMOTE_DISCONNECT : ASOCKERR_GENERIC;
      }
   }
   AsyncSocketDrop(tsock);
   return ASOCKERR_SUCCESS;
}

bool
AsyncTCPSocketRegisterWritable(AsyncTCPSocket *tsock)
{
   if (AsyncTCPSocketAddPollCallback(tsock, POLL_FLAG_WRITE, tsock->sendReadyFn, POLL_DEVICE, tsock->fd) !=
       POLL_STATUS_OK) {
      return false;
   }
   tsock->sendCbRegistered = true;
   return true;
}

static void
AsyncTCPSocketOnWritable(void *clientData)
{
   AsyncTCPSocket *tsock = static_cast<AsyncTCPSocket *>(clientData);
   AsyncSocketHold(tsock);
   tsock->sendCbRegistered = false;
   int result = ASOCKERR_SUCCESS;
   if (tsock->sendQueue != nullptr) {
      result = AsyncTCPSocketWriteQueued(tsock);
   }
   if (result != ASOCKERR_SUCCESS && result != ASOCKERR_CLOSED) {
      AsyncSocketHandleError(tsock, result);
   } else if (tsock->sendQueue != nullptr && !tsock->sendCbRegistered && tsock->state == AsyncSocketConnected) {
      VERIFY(AsyncTCPSocketRegisterWritable(tsock));
   }
   AsyncSocketDrop(tsock);
}

/*
 * The low-latency send: the first entry of an empty queue is written at
 * once. What it cannot write, and a write that fails, is left to the
 * writable callback, so that an error reaches the error handler on the poll
 * loop as it does without the option, never from inside the send call,
 * whose caller may still use what the handler would destroy.
 */
static void
AsyncTCPSocketWriteNow(AsyncTCPSocket *tsock)
{
   AsyncSocketHold(tsock);
   int result = AsyncTCPSocketWriteQueued(tsock);
   if (result != ASOCKERR_CLOSED && tsock->sendQueue != nullptr && !tsock->sendCbRegistered &&
       tsock->state == AsyncSocketConnected) {
      VERIFY(AsyncTCPSocketRegisterWritable(tsock));
   }
   AsyncSocketDrop(tsock);
}

int
AsyncTCPSocketQueueEntry(AsyncTCPSocket *tsock, void *buf, int len, int passFd, AsyncSocketSendFn sendFn,
                         void *clientData)
{
   if (buf == nullptr || len <= 0) {
      Log_Warning("SOCKET Send called with invalid arguments!buffer: %p length: %d\n", buf, len);
      return ASOCKERR_INVAL;
   }
   if (tsock->state != AsyncSocketConnected) {
      Log_Warning("SOCKET %d (%d) send called but state is not connected!\n", (int)tsock->id, tsock->fd);
      return ASOCKERR_NOTCONNECTED;
   }
   bool wasQueued = tsock->sendQueue != nullptr;
   SendEntry *entry = static_cast<SendEntry *>(Util_CallocOrDie(1, sizeof *entry));
   entry->buf = buf;
   entry->len = len;
   entry->passFd = passFd;
   entry->sendFn = sendFn;
   entry->clientData = clientData;
   SendEntry **previousTail = tsock->sendQueueTail;
   *tsock->sendQueueTail = entry;
   tsock->sendQueueTail = &entry->next;

   if (wasQueued || tsock->sendCbRegistered) {
      return ASOCKERR_SUCCESS;
   }
   if (tsock->lowLatencySend) {
      AsyncTCPSocketWriteNow(tsock);
      return ASOCKERR_SUCCESS;
   }
   if (!AsyncTCPSocketRegisterWritable(tsock)) {
      *previousTail = nullptr;
      tsock->sendQueueTail = previousTail;
      free(entry);
      return ASOCKERR_POLL;
   }
   return ASOCKERR_SUCCESS;
}

static int
AsyncTCPSocketQueueSend(AsyncSocket *asock, void *buf, int len, AsyncSocketSendFn sendFn, void *clientData)
{
   return AsyncTCPSocketQueueEntry(TcpSocket(asock), buf, len, -1, sendFn, clientData);
}

/* Hands every queued buffer back: the head with the bytes already written, the rest with 0. */
void
AsyncTCPSocketCancelSends(AsyncTCPSocket *tsock)
{
   if (tsock->sendCbRegistered) {
      AsyncTCPSocketRemovePollCallback(tsock, POLL_FLAG_WRITE, tsock->sendReadyFn, POLL_DEVICE);
      tsock->sendCbRegistered = false;
   }
   while (tsock->sendQueue != nullptr) {
      SendEntry done = *tsock->sendQueue;
      free(tsock->sendQueue);
      tsock->sendQueue = done.next;
      if (tsock->sendQueue == nullptr) {
         tsock->sendQueueTail = &tsock->sendQueue;
      }
      int written = tsock->sendPos;
      tsock->sendPos = 0;
      if (done.sendFn != nullptr) {
         done.sendFn(done.buf, written, tsock, done.clientData);
      }
   }
}

/* --- TLS --- */

/* Ends a TLS accept or connect: its callback runs once, with the outcome. */
static void
AsyncTCPSocketFinishTls(AsyncTCPSocket *tsock, bool server, int error)
{
   if (server) {
      AsyncSocketSslAcceptFn done = tsock->sslAcceptFn;
      tsock->sslAcceptFn = nullptr;
      done(error == ASOCKERR_SUCCESS, tsock, tsock->clientData);
   } else {
      AsyncSocketSslConnectFn done = tsock->sslConnectFn;
      tsock->sslConnectFn = nullptr;
      done(error, tsock, tsock->clientData);
   }
}

/* One handshake step of either direction; a step that must wait registers itself for the readiness TLS wants. */
static void
AsyncTCPSocketRunTlsStep(AsyncTCPSocket *tsock, bool server)
{
   AsyncSocketHold(tsock);
   tsock->sslPollFlags = 0;
   int step = server ? SSL_AcceptStep(tsock->sslSock) : SSL_ConnectStep(tsock->sslSock);
   if (step == 1) {
      AsyncTCPSocketFinishTls(tsock, server, ASOCKERR_SUCCESS);
   } else if (step == 0) {
      tsock->sslPollFlags = SSL_WantsRead(tsock->sslSock) ? POLL_FLAG_READ : POLL_FLAG_WRITE;
      PollerFunction again = server ? AsyncTCPSocketTlsAcceptStep : AsyncTCPSocketTlsConnectStep;
      if (AsyncTCPSocketAddPollCallback(tsock, tsock->sslPollFlags, again, POLL_DEVICE, tsock->fd) !=
          POLL_STATUS_OK) {
         Log_Warning("SOCKET %d (%d) failed to reinstall ssl %s callback!\n", (int)tsock->id, tsock->fd,
                     server ? "accept" : "connect");
         tsock->sslPollFlags = 0;
         AsyncTCPSocketFinishTls(tsock, server, ASOCKERR_CONNECTSSL);
      }
   } else {
      AsyncTCPSocketFinishTls(tsock, server,
                              !server && SSL_NoAppProtocolFailure(tsock->sslSock) ? ASOCKERR_CONNECTSSL_NO_APP_PROTOCOL
                                                                                   : ASOCKERR_CONNECTSSL);
   }
   AsyncSocketDrop(tsock);
}

static void
AsyncTCPSocketTlsAcceptStep(void *clientData)
{
   AsyncTCPSocketRunTlsStep(static_cast<AsyncTCPSocket *>(clientData), true);
}

static void
AsyncTCPSocketTlsConnectStep(void *clientData)
{
   AsyncTCPSocketRunTlsStep(static_cast<AsyncTCPSocket *>(clientData), false);
}

static int
AsyncTCPSocketBeginTlsAccept(AsyncSocket *asock, SSL_CTX *context, AsyncSocketSslAcceptFn callback, void *clientData)
{
   AsyncTCPSocket *tsock = TcpSocket(asock);
   if (tsock->sslAcceptFn != nullptr || tsock->sslConnectFn != nullptr) {
      Log_Warning("SOCKET %d (%d) An SSL operation was already initiated.\n", (int)tsock->id, tsock->fd);
      return ASOCKERR_GENERIC;
   }
   if (callback == nullptr) {
      return ASOCKERR_INVAL;
   }
   if (!SSL_SetupServer(tsock->sslSock, context)) {
      callback(false, asock, clientData);
      return ASOCKERR_GENERIC;
   }
   tsock->sslAcceptFn = callback;
   tsock->clientData = clientData;
   AsyncTCPSocketTlsAcceptStep(tsock);
   return ASOCKERR_SUCCESS;
}

static int
AsyncTCPSocketBeginTlsConnect(AsyncSocket *asock, void *verifyParam, const char *hostName, SSL_CTX *context,
                              AsyncSocketSslConnectFn callback, void *clientData)
{
   AsyncTCPSocket *tsock = TcpSocket(asock);
   if (tsock->sslAcceptFn != nullptr || tsock->sslConnectFn != nullptr) {
      Log_Warning("SOCKET %d (%d) An SSL operation was already initiated.\n", (int)tsock->id, tsock->fd);
      return ASOCKERR_GENERIC;
   }
   if (callback == nullptr) {
      return ASOCKERR_INVAL;
   }
   SslVerifyParams *params = static_cast<SslVerifyParams *>(verifyParam);
   if (params != nullptr && params->crlCheck) {
      // CRL downloads block for up to about 101 s: never on the poll loop.
      Log_Warning("SOCKET %d (%d) CRL checking needs a blocking connect.\n", (int)tsock->id, tsock->fd);
      callback(ASOCKERR_CONNECTSSL, asock, clientData);
      return ASOCKERR_CONNECTSSL;
   }
   if (!SSL_SetupClient(tsock->sslSock, params, hostName, context != nullptr ? context : SSL_GetDefaultClientContext())) {
      callback(ASOCKERR_CONNECTSSL, asock, clientData);
      return ASOCKERR_CONNECTSSL;
   }
   tsock->sslConnectFn = callback;
   tsock->clientData = clientData;
   AsyncTCPSocketTlsConnectStep(tsock);
   return ASOCKERR_SUCCESS;
}

/* --- cancelling and closing --- */

static int
AsyncTCPSocketCancelCbForClose(AsyncSocket *asock)
{
   AsyncTCPSocket *tsock = TcpSocket(asock);
   if (asock->state == AsyncSocketConnected || asock->state == AsyncSocketConnectedRdOnly) {
      asock->state = AsyncSocketCBCancelled;
   }
   AsyncTCPSocketDisarmRecv(tsock);
   asock->recvBuf = nullptr;
   AsyncSocketHold(tsock);
   AsyncTCPSocketCancelSends(tsock);
   AsyncSocketDrop(tsock);
   return ASOCKERR_SUCCESS;
}

static int
AsyncTCPSocketCancelRecv(AsyncSocket *asock, int *outPos, void **outBuf, AsyncSocketRecvFn *outCb, bool force)
{
   AsyncTCPSocket *tsock = TcpSocket(asock);
   if (asock->state != AsyncSocketConnected && asock->state != AsyncSocketConnectedRdOnly) {
      Log_Warning("SOCKET Failed to cancel request on disconnected socket!\n");
      return ASOCKERR_INVAL;
   }
   if (tsock->inBlockingRecv > 0 && !tsock->inRecvLoop) {
      Log_Warning("SOCKET Cannot cancel request while a blocking recv is pending.\n");
      return ASOCKERR_INVAL;
   }
   if (!force && (tsock->sendQueue != nullptr || tsock->sendCbRegistered)) {
      Log_Warning("SOCKET Can't cancel request as socket has send operation pending.\n");
      return ASOCKERR_INVAL;
   }
   AsyncTCPSocketDisarmRecv(tsock);
   AsyncSocketTakeRecv(asock, outPos, outBuf, outCb);
   tsock->peekMode = false;
   tsock->passFdExpected = false;
   if (tsock->recvFd >= 0) {
      close(tsock->recvFd);
      tsock->recvFd = -1;
   }
   return ASOCKERR_SUCCESS;
}

/*
 * The flush that close (closing) and half close begin with when the owner set
 * a close flush wait and no error was seen; a failure is only logged. False
 * when a sent callback closed the socket meanwhile: nothing is left to do.
 */
static bool
AsyncTCPSocketFlushBeforeClose(AsyncTCPSocket *tsock, bool closing)
{
   if (tsock->closeFlushMs == 0 || tsock->errorSeen) {
      return true;
   }
   int waitMs = tsock->closeFlushMs;
   tsock->closeFlushMs = 0;  // a close from a sent callback during the flush does not flush again
   int error = AsyncTCPSocket_Flush(tsock, waitMs);
   if (tsock->state == AsyncSocketClosed) {
      return false;
   }
   if (error != ASOCKERR_SUCCESS && closing) {
      Log_Warning("SOCKET %d (%d) AsyncTCPSocket_Flush failed: %s. Closing now.\n", (int)tsock->id, tsock->fd,
                  AsyncSocket_MsgErrorText(error));
   } else if (error != ASOCKERR_SUCCESS) {
      Log_Warning("SOCKET %d (%d) AsyncTCPSocket_Flush failed: %s. (ignored).\n", (int)tsock->id, tsock->fd,
                  AsyncSocket_MsgErrorText(error));
   }
   return true;
}

static int
AsyncTCPSocketClose(AsyncSocket *asock)
{
   AsyncTCPSocket *tsock = TcpSocket(asock);
   if (asock->state == AsyncSocketClosed) {
      Log_Warning("%s() called on already closed asock!\n", "AsyncTCPSocketClose");
      return ASOCKERR_CLOSED;
   }
   if (tsock->listenAsock4 != nullptr || tsock->listenAsock6 != nullptr) {
      asock->state = AsyncSocketClosed;
      if (tsock->listenAsock4 != nullptr) {
         AsyncSocket_CloseSocket(tsock->listenAsock4);
         tsock->listenAsock4 = nullptr;
      }
      if (tsock->listenAsock6 != nullptr) {
         AsyncSocket_CloseSocket(tsock->listenAsock6);
         tsock->listenAsock6 = nullptr;
      }
      AsyncSocketDrop(tsock);
      return ASOCKERR_SUCCESS;
   }
   if (asock->state == AsyncSocketConnected && !AsyncTCPSocketFlushBeforeClose(tsock, true)) {
      return ASOCKERR_SUCCESS;
   }

   int previous = asock->state;
   asock->state = AsyncSocketClosed;
   switch (previous) {
   case AsyncSocketListening:
      if (tsock->acceptPaused) {
         AsyncTCPSocketRemovePollCallback(tsock, 0, AsyncTCPSocketResumeAccept, POLL_REALTIME);
         tsock->acceptPaused = false;
      } else {
         AsyncTCPSocketRemovePollCallback(tsock, POLL_FLAG_READ | POLL_FLAG_PERIODIC, AsyncTCPSocketOnAcceptable,
                                          POLL_DEVICE);
      }
      break;
   case AsyncSocketConnecting:
      if (tsock->connectCbDevice) {
         AsyncTCPSocketRemovePollCallback(tsock, POLL_FLAG_WRITE, AsyncTCPSocketOnConnected, POLL_DEVICE);
      }
      if (tsock->connectCbTimer) {
         AsyncTCPSocketRemovePollCallback(tsock, 0, AsyncTCPSocketOnConnected, POLL_REALTIME);
      }
      tsock->connectCbDevice = false;
      tsock->connectCbTimer = false;
      break;
   case AsyncSocketConnected:
   case AsyncSocketConnectedRdOnly:
      AsyncTCPSocketCancelCbForClose(asock);
      break;
   case AsyncSocketCBCancelled:
      break;
   default:
      NOT_REACHED();
   }

   if (tsock->sslPollFlags != 0) {
      PollerFunction step = tsock->sslConnectFn != nullptr ? AsyncTCPSocketTlsConnectStep : AsyncTCPSocketTlsAcceptStep;
      AsyncTCPSocketRemovePollCallback(tsock, tsock->sslPollFlags, step, POLL_DEVICE);
   }
   tsock->sslPollFlags = 0;
   tsock->sslAcceptFn = nullptr;
   tsock->sslConnectFn = nullptr;
   SSL_FreeSocket(tsock->sslSock);
   tsock->sslSock = nullptr;
   if (tsock->recvFd >= 0) {
      close(tsock->recvFd);
      tsock->recvFd = -1;
   }
   AsyncSocketDrop(tsock);
   return ASOCKERR_SUCCESS;
}

static int
AsyncTCPSocketCloseWrite(AsyncSocket *asock)
{
   AsyncTCPSocket *tsock = TcpSocket(asock);
   if (asock->state != AsyncSocketConnected || SSL_IsEncrypted(tsock->sslSock)) {
      return ASOCKERR_INVAL;
   }
   if (!AsyncTCPSocketFlushBeforeClose(tsock, false)) {
      return ASOCKERR_CLOSED;
   }
   asock->state = AsyncSocketConnectedRdOnly;
   AsyncTCPSocketCancelSends(tsock);
   if (shutdown(tsock->fd, SHUT_WR) != 0) {
      int sysErr = errno;
      tsock->genericErrno = sysErr;
      Log_Warning("SOCKET %d (%d) shutdown error %d: %s\n", (int)tsock->id, tsock->fd, sysErr,
                  Err_ErrnoToText(sysErr));
      return ASOCKERR_GENERIC;
   }
   return ASOCKERR_SUCCESS;
}

static void
AsyncTCPSocketDestroy(AsyncSocket *asock)
{
   AsyncTCPSocket *tsock = TcpSocket(asock);
   SSL_FreeSocket(tsock->sslSock);  // only a socket never closed still has one
   free(tsock);
}

/* --- queries and options --- */

static int
AsyncTCPSocketGetState(AsyncSocket *asock)
{
   return asock->state;
}

static int
AsyncTCPSocketGetLastOsError(AsyncSocket *asock)
{
   return TcpSocket(asock)->genericErrno;
}

static int
AsyncTCPSocketGetFd(AsyncSocket *asock)
{
   AsyncTCPSocket *tsock = TcpSocket(asock);
   if (tsock->fd >= 0) {
      return tsock->fd;
   }
   if (tsock->listenAsock4 != nullptr && tsock->listenAsock4->fd >= 0) {
      return tsock->listenAsock4->fd;
   }
   if (tsock->listenAsock6 != nullptr && tsock->listenAsock6->fd >= 0) {
      return tsock->listenAsock6->fd;
   }
   return -1;
}

static bool
HasPeer(AsyncTCPSocket *tsock)
{
   return (tsock->state == AsyncSocketConnected || tsock->state == AsyncSocketConnectedRdOnly) &&
          IsInetAddress(&tsock->remoteAddr, tsock->remoteAddrLen);
}

static int
AsyncTCPSocketGetPeerAddressText(AsyncSocket *asock, char **text)
{
   AsyncTCPSocket *tsock = TcpSocket(asock);
   if (!HasPeer(tsock) || text == nullptr) {
      return ASOCKERR_GENERIC;
   }
   *text = NumericHost(&tsock->remoteAddr, tsock->remoteAddrLen);
   return *text != nullptr ? ASOCKERR_SUCCESS : ASOCKERR_GENERIC;
}

static int
AsyncTCPSocketGetPeerPort(AsyncSocket *asock, uint32_t *port)
{
   AsyncTCPSocket *tsock = TcpSocket(asock);
   if (!HasPeer(tsock) || port == nullptr) {
      return ASOCKERR_GENERIC;
   }
   *port = static_cast<uint32_t>(AddressPort(&tsock->remoteAddr));
   return ASOCKERR_SUCCESS;
}

/* The local address of the socket, or of a dual listener's child picked by family (0 any, AF_INET6, AF_INET). */
static int
AsyncTCPSocketGetAddr(AsyncTCPSocket *tsock, int family, struct sockaddr_storage *addr, socklen_t *addrLen)
{
   int fd = tsock->fd;
   if (fd < 0) {
      AsyncTCPSocket *child = nullptr;
      if (family == 0) {
         child = tsock->listenAsock6 != nullptr && tsock->listenAsock6->fd >= 0 ? tsock->listenAsock6
                                                                                : tsock->listenAsock4;
      } else if (family == AF_INET6) {
         child = tsock->listenAsock6;
      } else if (family == AF_INET) {
         child = tsock->listenAsock4;
      }
      if (child == nullptr) {
         return ASOCKERR_INVAL;
      }
      fd = child->fd;
   }
   struct sockaddr_storage local;
   socklen_t localLen = sizeof local;
   if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &localLen) != 0) {
      Log_Warning("SOCKET %d (%d) %s: could not locate socket.\n", (int)tsock->id, tsock->fd,
                  "AsyncTCPSocketGetAddr");
      return ASOCKERR_GENERIC;
   }
   if (family != 0 && local.ss_family != family) {
      return ASOCKERR_INVAL;
   }
   socklen_t copy = localLen < *addrLen ? localLen : *addrLen;
   memcpy(addr, &local, copy);
   *addrLen = localLen;
   return ASOCKERR_SUCCESS;
}

static int
AsyncTCPSocketGetINETIPStr(AsyncSocket *asock, int family, char **text)
{
   AsyncTCPSocket *tsock = TcpSocket(asock);
   if (text == nullptr) {
      Log_Warning("SOCKET %d (%d) %s: Output string is not usable.\n", (int)tsock->id, tsock->fd,
                  "AsyncTCPSocketGetINETIPStr");
      return ASOCKERR_INVAL;
   }
   struct sockaddr_storage addr;
   socklen_t addrLen = sizeof addr;
   int error = AsyncTCPSocketGetAddr(tsock, family, &addr, &addrLen);
   if (error != ASOCKERR_SUCCESS) {
      return error;
   }
   *text = NumericHost(&addr, addrLen);
   if (*text == nullptr) {
      Log_Warning("SOCKET %d (%d) %s: could not find IP address.\n", (int)tsock->id, tsock->fd,
                  "AsyncTCPSocketGetINETIPStr");
      return ASOCKERR_GENERIC;
   }
   return ASOCKERR_SUCCESS;
}

static int
AsyncTCPSocketGetLocalPort(AsyncSocket *asock)
{
   AsyncTCPSocket *tsock = TcpSocket(asock);
   AsyncTCPSocket *owner = tsock->fd >= 0 ? tsock
                           : tsock->listenAsock6 != nullptr ? tsock->listenAsock6
                                                            : tsock->listenAsock4;
   if (owner == nullptr || owner->fd < 0) {
      return -1;
   }
   struct sockaddr_storage addr;
   socklen_t addrLen = sizeof addr;
   if (getsockname(owner->fd, reinterpret_cast<struct sockaddr *>(&addr), &addrLen) != 0 ||
       addr.ss_family == AF_UNIX) {
      return -1;
   }
   if (addr.ss_family == AF_INET || addr.ss_family == AF_INET6) {
      return AddressPort(&addr);
   }
   uint32_t port;
   memcpy(&port, reinterpret_cast<uint8_t *>(&addr) + 4, sizeof port);
   return static_cast<int>(port);
}

static int
VsockAddress(const struct sockaddr_storage *addr, socklen_t len, uint32_t *cid, uint32_t *port)
{
   if (len != 16) {
      return ASOCKERR_GENERIC;
   }
   memcpy(cid, reinterpret_cast<const uint8_t *>(addr) + 8, sizeof *cid);
   memcpy(port, reinterpret_cast<const uint8_t *>(addr) + 4, sizeof *port);
   return ASOCKERR_SUCCESS;
}

static int
AsyncTCPSocketGetLocalVsockAddr(AsyncSocket *asock, uint32_t *cid, uint32_t *port)
{
   AsyncTCPSocket *tsock = TcpSocket(asock);
   return VsockAddress(&tsock->localAddr, tsock->localAddrLen, cid, port);
}

static int
AsyncTCPSocketGetPeerVsockAddr(AsyncSocket *asock, uint32_t *cid, uint32_t *port)
{
   AsyncTCPSocket *tsock = TcpSocket(asock);
   return VsockAddress(&tsock->remoteAddr, tsock->remoteAddrLen, cid, port);
}

static int
AsyncTCPSocketSetCloseFlush(AsyncSocket *asock, int flushWaitMs, AsyncSocketCloseFn closeFn)
{
   // Nothing calls a close callback: one given would never run.
   VERIFY(closeFn == nullptr);
   AsyncTCPSocket *tsock = TcpSocket(asock);
   tsock->closeFlushMs = flushWaitMs;
   tsock->closeFn = closeFn;
   return ASOCKERR_SUCCESS;
}

static int
AsyncTCPSocketIsSendBufferFull(AsyncSocket *asock)
{
   return TcpSocket(asock)->sendBufFull ? 1 : 0;
}

const AsyncSocketVTable *
TcpVTable(void)
{
   static const AsyncSocketVTable table = {
   AsyncTCPSocketGetState,            // 0
   AsyncTCPSocketSetOption,           // 1
   AsyncTCPSocketGetOption,           // 2
   AsyncTCPSocketGetLastOsError,      // 3
   AsyncTCPSocketGetFd,               // 4
   AsyncTCPSocketGetPeerAddressText,  // 5
   AsyncTCPSocketGetPeerPort,         // 6
   AsyncTCPSocketGetINETIPStr,        // 7
   AsyncTCPSocketGetLocalPort,        // 8
   AsyncTCPSocketSetCloseFlush,       // 9
   AsyncTCPSocketConnectTlsBlocking,  // 10
   AsyncTCPSocketBeginTlsConnect,     // 11
   AsyncTCPSocketAcceptTlsBlocking,   // 12
   AsyncTCPSocketBeginTlsAccept,      // 13
   AsyncTCPSocket_Flush,              // 14
   AsyncTCPSocketRecv,                // 15
   AsyncTCPSocketRecvPassedFd,        // 16
   AsyncTCPSocketGetReceivedFd,       // 17
   AsyncTCPSocketQueueSend,           // 18
   AsyncTCPSocketIsSendBufferFull,    // 19
   AsyncTCPSocketClose,               // 22
   AsyncTCPSocketCloseWrite,          // 23
   AsyncTCPSocketCancelRecv,          // 24
   AsyncTCPSocketCancelCbForClose,    // 25
   AsyncTCPSocketGetLocalVsockAddr,   // 26
   AsyncTCPSocketGetPeerVsockAddr,    // 27
   AsyncTCPSocketRecvBlocking,        // 35
   AsyncTCPSocketRecvPartialBlocking, // 36
   AsyncTCPSocketSendBlocking,        // 37
   AsyncTCPSocketDoOneMsg,            // 38
   AsyncTCPSocketWaitForConnection,   // 39
   AsyncTCPSocketWaitForReadMultiple, // 40
   AsyncTCPSocketPeek,                // 41
   AsyncTCPSocketDestroy,             // 42
};
   return &table;
}
