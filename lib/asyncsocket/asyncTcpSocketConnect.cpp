/*
 * Creating TCP-kind sockets other than by AsyncSocket_ListenOnHost: outgoing
 * connections by name, Unix path or vsock address, the loopback listener
 * pair, and sockets attached to descriptors or TLS sockets that exist.
 */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include "asyncsocket/asyncTcpSocketInt.h"
#include "asyncsocket/loopbackPorts.h"
#include "log/log.h"
#include "misc/err.h"
#include "public/verify.h"

/* Room for a Unix path: the 108 bytes of sun_path. */
#define ASYNCTCP_UNIX_PATH_ROOM 108
/* The vsock device's request that answers the address family. */
#define ASYNCTCP_VSOCK_FAMILY_REQUEST 1976
// The value Linux gives AF_VSOCK. AsyncSocket_VsockFamily probes with it first and asks the vsock
// devices only if that fails.
#define ASYNCTCP_VSOCK_FAMILY_NATIVE 40
/* Random ports tried, at most, by one call for a loopback pair on a system-chosen port. */
#define ASYNCTCP_LOOPBACK_PAIR_CANDIDATES 128

// Stores a result for the caller. Every outError in these functions is optional, so results go
// through here instead of being written directly.
static void
SetError(int *outError, int error)
{
   if (outError != nullptr) {
      *outError = error;
   }
}

// Shared by the two places a connect can fail: at once in connect(), or later through SO_ERROR.
// Only an unreachable network or host gets its own code; ECONNREFUSED or ETIMEDOUT, for instance,
// becomes ASOCKERR_CONNECT.
static int
ConnectFailureCode(int sysErr)
{
   return sysErr == ENETUNREACH || sysErr == EHOSTUNREACH ? ASOCKERR_NETUNREACH : ASOCKERR_CONNECT;
}

// Turns a connecting socket into a connected one, or returns the failure for the caller to report.
// It does not call the error handler itself; AsyncTCPSocketOnConnected does that with the result.
int
AsyncTCPSocketFinishConnect(AsyncTCPSocket *tsock)
{
   int sockErr = 0;
   socklen_t errLen = sizeof sockErr;
   // Writability only says that the connect has ended, not how. SO_ERROR holds the outcome, and
   // reading it clears it in the kernel, so the value must be kept in genericErrno here.
   if (getsockopt(tsock->fd, SOL_SOCKET, SO_ERROR, &sockErr, &errLen) != 0) {
      int sysErr = errno;
      tsock->genericErrno = sysErr;
      Log_Warning("SOCKET getsockopt for connect on fd %d failed with error %d : %s\n", tsock->fd, sysErr,
                  Err_ErrnoToText(sysErr));
      return ASOCKERR_GENERIC;
   }
   if (sockErr != 0) {
      tsock->genericErrno = sockErr;
      Log_Info("SOCKET connection failed, error %d: %s\n", sockErr, Err_ErrnoToText(sockErr));
      return ConnectFailureCode(sockErr);
   }
   // The kernel picks the local address and port during the connect, so they can be read only now.
   // The length goes in as the room available and comes back as the size used.
   tsock->localAddrLen = sizeof tsock->localAddr;
   if (getsockname(tsock->fd, reinterpret_cast<struct sockaddr *>(&tsock->localAddr), &tsock->localAddrLen) != 0) {
      int sysErr = errno;
      tsock->genericErrno = sysErr;
      Log_Warning("SOCKET getsockname for connect on fd %d failed with error %d: %s\n", tsock->fd, sysErr,
                  Err_ErrnoToText(sysErr));
      return ASOCKERR_GENERIC;
   }
   // The state changes before the callback so that connectFn already finds a connected socket and
   // can use it. The callback may also close the socket, so the record is not touched after it.
   tsock->state = AsyncSocketConnected;
   tsock->connectFn(tsock, tsock->clientData);
   return ASOCKERR_SUCCESS;
}

// Poll callback for both ways a connect can complete, the device wait and the zero-delay timer.
// clientData is the socket record itself, not the caller's clientData, which FinishConnect passes
// on to connectFn.
void
AsyncTCPSocketOnConnected(void *clientData)
{
   AsyncTCPSocket *tsock = static_cast<AsyncTCPSocket *>(clientData);
   // The extra reference keeps the record valid until the end of this function, even if connectFn
   // or the error handler closes the socket.
   AsyncSocketHold(tsock);
   // The device registration is one-shot; the timer one fires once.
   tsock->connectCbDevice = false;
   // Both flags are cleared before the callback runs, because neither registration exists any more
   // and a close from within connectFn must not take one for still pending.
   tsock->connectCbTimer = false;
   int result = AsyncTCPSocketFinishConnect(tsock);
   if (result != ASOCKERR_SUCCESS) {
      AsyncSocketHandleError(tsock, result);
   }
   AsyncSocketDrop(tsock);
}

/* A stream socket connecting to the address; type must be -1 (no discovery of the socket type). */
static AsyncTCPSocket *
AsyncTCPSocketConnectToAddress(const struct sockaddr_storage *addr, socklen_t addrLen, int type,
                               AsyncSocketConnectFn connectFn, void *clientData,
                               const AsyncSocketPollSettings *pollSettings, int *outError)
{
   // The Unix path and vsock callers do not check connectFn themselves, so this is their only
   // check. It comes before any descriptor exists, so there is nothing to undo.
   if (connectFn == nullptr) {
      Log_Warning("SOCKET invalid arguments to connect!\n");
      SetError(outError, ASOCKERR_INVAL);
      return nullptr;
   }
   if (type != -1) {
      Log_Warning("SOCKET discovery of socket protocol and type is not implemented on this platform\n");
      NOT_IMPLEMENTED();
   }
   int fd = socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      int sysErr = errno;
      Log_Warning("SOCKET failed to create socket, error %d: %s\n", sysErr, Err_ErrnoToText(sysErr));
      SetError(outError, ASOCKERR_CONNECT);
      return nullptr;
   }
   SslSocket *sslSock = SSL_WrapSocket(fd, false);
   int error = ASOCKERR_SUCCESS;
   AsyncTCPSocket *tsock = AsyncTCPSocketCreate(sslSock, pollSettings, &error);
   // Until the record exists, the TLS wrapper and the descriptor belong to this function and are
   // released separately. From here on the record owns both, and the failure paths below use
   // AsyncTCPSocketDiscard alone.
   if (tsock == nullptr) {
      SSL_FreeSocket(sslSock);
      close(fd);
      SetError(outError, error);
      return nullptr;
   }
   int status;
   // A connect may complete at once, as is usual for Unix sockets. connectFn is still not called
   // from here: a timer with no delay runs it on a later poll turn, so that the caller normally
   // has the returned socket before its callback fires.
   if (connect(fd, reinterpret_cast<const struct sockaddr *>(addr), addrLen) == 0) {
      status = AsyncTCPSocketAddPollCallback(tsock, 0, AsyncTCPSocketOnConnected, POLL_REALTIME, 0);
      tsock->connectCbTimer = status == POLL_STATUS_OK;
   } else if (errno == EINPROGRESS || errno == EAGAIN) {
      // The connect goes on in the background. The descriptor turns writable when it succeeds or
      // fails, and AsyncTCPSocketFinishConnect then tells the two apart.
      status = AsyncTCPSocketAddPollCallback(tsock, POLL_FLAG_WRITE, AsyncTCPSocketOnConnected, POLL_DEVICE, fd);
      tsock->connectCbDevice = status == POLL_STATUS_OK;
   } else {
      // errno is copied first because logging and discarding the record can overwrite it, and the
      // code returned to the caller is derived from it.
      int sysErr = errno;
      Log_Info("SOCKET connect failed, error %d: %s\n", sysErr, Err_ErrnoToText(sysErr));
      AsyncTCPSocketDiscard(tsock);
      SetError(outError, ConnectFailureCode(sysErr));
      return nullptr;
   }
   if (status != POLL_STATUS_OK) {
      Log_Warning("SOCKET %d (%d) failed to register callback in connect!\n", (int)tsock->id, fd);
      AsyncTCPSocketDiscard(tsock);
      SetError(outError, ASOCKERR_POLL);
      return nullptr;
   }
   // AsyncTCPSocketCreate hands back a record that counts as connected, so the state is set back
   // to connecting until AsyncTCPSocketFinishConnect has confirmed the outcome.
   tsock->state = AsyncSocketConnecting;
   tsock->connectFn = connectFn;
   tsock->clientData = clientData;
   memcpy(&tsock->remoteAddr, addr, addrLen);
   tsock->remoteAddrLen = addrLen;
   SetError(outError, ASOCKERR_SUCCESS);
   return tsock;
}

// Resolves the name in a single family and starts one connect to the first address found. A null
// return means that nothing is pending and *outError says whether resolving or connecting failed;
// otherwise connectFn or the error handler reports the outcome later.
static AsyncTCPSocket *
AsyncTCPSocketConnectByFamily(const char *hostName, unsigned int port, int family, AsyncSocketConnectFn connectFn,
                              void *clientData, const AsyncSocketPollSettings *pollSettings, int *outError)
{
   const char *familyWord = family == AF_INET ? "IPv4" : "IPv6";
   struct sockaddr_storage addr;
   socklen_t addrLen;
   // Holds "[v6]:port". The longest IPv6 text has 45 characters, and two brackets, a colon and
   // five port digits add 8, so with the terminator 54 bytes of the 62 are used.
   char text[INET6_ADDRSTRLEN + 16];
   if (!AsyncTCPSocketResolve(hostName, port, family, false, &addr, &addrLen, text, sizeof text)) {
      Log_Info("SOCKET Failed to resolve %s address '%s' and port %u\n", familyWord, hostName, port);
      SetError(outError, ASOCKERR_ADDRUNRESV);
      return nullptr;
   }
   Log_Info("SOCKET creating new %s socket, connecting to %s (%s)\n", familyWord, text, hostName);
   int error = ASOCKERR_SUCCESS;
   AsyncTCPSocket *tsock =
      AsyncTCPSocketConnectToAddress(&addr, addrLen, -1, connectFn, clientData, pollSettings, &error);
   if (tsock == nullptr) {
      Log_Warning("SOCKET %s connection attempt failed: %s\n", familyWord, AsyncSocket_MsgError(error));
   }
   SetError(outError, error);
   return tsock;
}

// Tries IPv4 first and IPv6 only if that attempt fails before this function returns. An IPv4
// connect that is in progress counts as success here, so a refusal that arrives later goes to the
// error handler and does not start an IPv6 attempt.
AsyncSocket *
AsyncSocket_ConnectToHost(const char *hostName, unsigned int port, AsyncSocketConnectFn connectFn, void *clientData,
                          int flags, const AsyncSocketPollSettings *pollSettings, int *outError)
{
   (void)flags;
   if (hostName == nullptr || connectFn == nullptr) {
      Log_Warning("SOCKET invalid arguments to connect!\n");
      SetError(outError, ASOCKERR_INVAL);
      return nullptr;
   }
   AsyncTCPSocket *tsock =
      AsyncTCPSocketConnectByFamily(hostName, port, AF_INET, connectFn, clientData, pollSettings, outError);
   if (tsock == nullptr) {
      // This attempt overwrites the error of the first. If IPv4 is unreachable and the name has no
      // IPv6 address, the caller gets ASOCKERR_ADDRUNRESV.
      tsock = AsyncTCPSocketConnectByFamily(hostName, port, AF_INET6, connectFn, clientData, pollSettings, outError);
   }
   return tsock;
}

/* A fixed port: the pair, or whichever of the two addresses could be had. */
static AsyncSocket *
ListenOnLoopbackPairAtPort(unsigned int port, AsyncSocketConnectFn connectFn, void *clientData,
                           const AsyncSocketPollSettings *pollSettings, int *outError)
{
   int error6 = ASOCKERR_SUCCESS;
   int error4 = ASOCKERR_SUCCESS;
   // Both addresses are tried whatever the first result is, each with its own error variable, so
   // that one failure does not hide or cancel the other listener.
   AsyncTCPSocket *v6 = AsyncTCPSocketListenOnName("::1", port, AF_INET6, connectFn, clientData, pollSettings, &error6);
   AsyncTCPSocket *v4 =
      AsyncTCPSocketListenOnName("127.0.0.1", port, AF_INET, connectFn, clientData, pollSettings, &error4);
   if (v6 != nullptr && v4 != nullptr) {
      SetError(outError, ASOCKERR_SUCCESS);
      return AsyncTCPSocketJoinListeners(v6, v4, pollSettings);
   }
   if (v6 == nullptr && v4 == nullptr) {
      // With both gone only the IPv6 error is returned; the IPv4 one is dropped.
      SetError(outError, error6);
      return nullptr;
   }
   SetError(outError, ASOCKERR_SUCCESS);
   // A lone listener is returned as it is, without a joining record, and counts as success. A
   // caller that needs both addresses cannot tell this case from *outError.
   return v6 != nullptr ? v6 : v4;
}

/*
 * A stream socket bound to the family's loopback address at port (IPv6
 * alone for ::1), not yet listening; -1 with errno. Quiet: a candidate port
 * that is taken is no event.
 */
static int
BindLoopback(int family, unsigned int port)
{
   int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return -1;
   }
   struct sockaddr_storage addr;
   memset(&addr, 0, sizeof addr);
   socklen_t addrLen;
   if (family == AF_INET6) {
      int v6only = 1;
      // Keeps the IPv6 socket to IPv6 traffic, so that IPv4 is left to the separate socket bound
      // at 127.0.0.1.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
      struct sockaddr_in6 *in6 = reinterpret_cast<struct sockaddr_in6 *>(&addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(port));
      in6->sin6_addr = in6addr_loopback;
      addrLen = sizeof *in6;
   } else {
      struct sockaddr_in *in = reinterpret_cast<struct sockaddr_in *>(&addr);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<uint16_t>(port));
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addrLen = sizeof *in;
   }
   if (bind(fd, reinterpret_cast<const struct sockaddr *>(&addr), addrLen) != 0) {
      // close() may change errno, and callers decide by it whether to try another port, so the
      // bind error is saved and put back.
      int sysErr = errno;
      close(fd);
      errno = sysErr;
      return -1;
   }
   return fd;
}

// Separates a port that is in use, which a caller may get round by choosing another, from every
// other bind failure.
static int
BindFailureCode(int sysErr)
{
   return sysErr == EADDRINUSE ? ASOCKERR_BINDADDRINUSE : ASOCKERR_BIND;
}

/*
 * With port 0 the pair is held on one port or not at all: a browser may try
 * either address of "localhost", and another user who holds the address we
 * lack would get its connections. The port is not the system's choice,
 * which comes in sequence and so can be foreseen and held at 127.0.0.1 in
 * advance by another user, but a random one of the system's ephemeral range
 * (loopbackPorts.h), bound at both addresses before either listens; a port
 * taken at either address is passed over for the next. IPv4 alone only
 * where ::1 cannot be had at all (a loopback without IPv6).
 */
static AsyncSocket *
ListenOnLoopbackPairAtRandomPort(AsyncSocketConnectFn connectFn, void *clientData,
                                 const AsyncSocketPollSettings *pollSettings, int *outError)
{
   // Checked before any port is chosen, since otherwise the missing callback would come to light
   // only after sockets had been bound.
   if (connectFn == nullptr) {
      Log_Warning("SOCKET invalid arguments to listen!\n");
      SetError(outError, ASOCKERR_INVAL);
      return nullptr;
   }
   std::vector<uint16_t> candidates;
   if (!LoopbackPorts_Candidates(ASYNCTCP_LOOPBACK_PAIR_CANDIDATES, &candidates)) {
      Log_Warning("SOCKET No random bytes to choose a loopback port with.\n");
      SetError(outError, ASOCKERR_GENERIC);
      return nullptr;
   }
   // Once ::1 is known to exist, a later EADDRNOTAVAIL or EAFNOSUPPORT is treated as an ordinary
   // error and no longer leads to the listener on IPv4 alone.
   bool ipv6Seen = false;  // ::1 exists: a bind there worked or found the port taken
   int taken = 0;
   for (uint16_t port : candidates) {
      int fd6 = BindLoopback(AF_INET6, port);
      if (fd6 < 0) {
         int sysErr = errno;
         if (sysErr == EADDRINUSE) {
            ipv6Seen = true;
            taken++;
            continue;
         }
         // Typical of a system with IPv6 switched off: creating the socket gives EAFNOSUPPORT, or
         // the bind gives EADDRNOTAVAIL. With no second address to match, port 0 lets the system
         // choose the IPv4 port.
         if (!ipv6Seen && (sysErr == EADDRNOTAVAIL || sysErr == EAFNOSUPPORT)) {
            int error4 = ASOCKERR_SUCCESS;
            AsyncTCPSocket *v4 =
               AsyncTCPSocketListenOnName("127.0.0.1", 0, AF_INET, connectFn, clientData, pollSettings, &error4);
            if (v4 != nullptr) {
               Log_Info("SOCKET No IPv6 loopback listener (%s); listening on 127.0.0.1 alone.\n",
                        Err_ErrnoToText(sysErr));
            }
            SetError(outError, error4);
            return v4;
         }
         Log_Info("SOCKET Could not bind ::1 at port %u, error %d: %s\n", port, sysErr, Err_ErrnoToText(sysErr));
         SetError(outError, BindFailureCode(sysErr));
         return nullptr;
      }
      ipv6Seen = true;
      int fd4 = BindLoopback(AF_INET, port);
      if (fd4 < 0) {
         int sysErr = errno;
         close(fd6);
         if (sysErr == EADDRINUSE) {
            taken++;
            continue;
         }
         Log_Info("SOCKET Could not bind 127.0.0.1 at port %u, error %d: %s\n", port, sysErr,
                  Err_ErrnoToText(sysErr));
         SetError(outError, BindFailureCode(sysErr));
         return nullptr;
      }
      // One error variable serves both calls: if the IPv6 listener fails, the IPv4 call is skipped
      // and the first error stays in place.
      int error = ASOCKERR_SUCCESS;
      AsyncTCPSocket *v6 = AsyncTCPSocketListenOnBound(fd6, connectFn, clientData, pollSettings, &error);
      AsyncTCPSocket *v4 = nullptr;
      if (v6 != nullptr) {
         v4 = AsyncTCPSocketListenOnBound(fd4, connectFn, clientData, pollSettings, &error);
      } else {
         // AsyncTCPSocketListenOnBound has already closed fd6 on its failure, but fd4 was not
         // handed over yet and is still this function's to close.
         close(fd4);
      }
      if (v4 == nullptr) {
         if (v6 != nullptr) {
            // The IPv6 socket is listening already and must go, because half a pair is not allowed
            // here. fd4 needs no close, as the failed call took it.
            AsyncSocket_CloseSocket(v6);
         }
         SetError(outError, error);
         return nullptr;
      }
      if (taken > 0) {
         Log_Info("SOCKET %d loopback ports were taken at ::1 or 127.0.0.1; listening on port %u.\n", taken, port);
      }
      SetError(outError, ASOCKERR_SUCCESS);
      return AsyncTCPSocketJoinListeners(v6, v4, pollSettings);
   }
   // Every candidate taken: the caller reports it, so that a caller that tries again is not heard each time.
   SetError(outError, ASOCKERR_BINDADDRINUSE);
   return nullptr;
}

// The port decides how strict the pair is. A fixed port accepts either address alone, while port 0
// asks for the same random port at both addresses and gives up if a candidate fails for a reason
// other than being taken.
AsyncSocket *
AsyncSocket_ListenOnLoopbackPair(unsigned int port, AsyncSocketConnectFn connectFn, void *clientData,
                                 const AsyncSocketPollSettings *pollSettings, int *outError)
{
   if (port != 0) {
      return ListenOnLoopbackPairAtPort(port, connectFn, clientData, pollSettings, outError);
   }
   return ListenOnLoopbackPairAtRandomPort(connectFn, clientData, pollSettings, outError);
}

/* A Unix address for the path; false (with the warning) when the path does not fit. */
static bool
UnixAddress(const char *path, struct sockaddr_storage *addr, socklen_t *addrLen)
{
   // The terminator must fit as well: a path of 107 characters fills the 108 bytes exactly, and
   // one of 108 is refused. A null path takes the same exit and the same warning.
   if (path == nullptr || strlen(path) >= ASYNCTCP_UNIX_PATH_ROOM) {
      Log_Warning("SOCKET Path '%s' is too long for a unix domain socket!\n", path != nullptr ? path : "(null)");
      return false;
   }
   memset(addr, 0, sizeof *addr);
   struct sockaddr_un *un = reinterpret_cast<struct sockaddr_un *>(addr);
   un->sun_family = AF_UNIX;
   memcpy(un->sun_path, path, strlen(path) + 1);
   *addrLen = sizeof(struct sockaddr_un);
   return true;
}

AsyncSocket *
AsyncSocket_ListenOnUnixPath(const char *path, AsyncSocketConnectFn connectFn, void *clientData,
                             const AsyncSocketPollSettings *pollSettings, int *outError)
{
   struct sockaddr_storage addr;
   socklen_t addrLen;
   if (!UnixAddress(path, &addr, &addrLen)) {
      SetError(outError, ASOCKERR_INVAL);
      return nullptr;
   }
   int error = ASOCKERR_SUCCESS;
   AsyncTCPSocket *tsock = AsyncTCPSocketListenOnAddress(&addr, addrLen, connectFn, clientData, pollSettings, &error);
   SetError(outError, error);
   return tsock;
}

// The connect often completes within the call, but connectFn still runs from the poll loop later.
// A path that does not fit gives ASOCKERR_INVAL before any socket is created.
AsyncSocket *
AsyncSocket_ConnectToUnixPath(const char *path, AsyncSocketConnectFn connectFn, void *clientData, int unused,
                              const AsyncSocketPollSettings *pollSettings, int *outError)
{
   (void)unused;
   struct sockaddr_storage addr;
   socklen_t addrLen;
   if (!UnixAddress(path, &addr, &addrLen)) {
      SetError(outError, ASOCKERR_INVAL);
      return nullptr;
   }
   Log_Info("SOCKET creating new socket, connecting to %s\n", path);
   return AsyncTCPSocketConnectToAddress(&addr, addrLen, -1, connectFn, clientData, pollSettings, outError);
}

// Finds the address family number for vsock sockets, or -1 if there is none. It is probed afresh
// on each call and nothing is cached.
int
AsyncSocket_VsockFamily(void)
{
   int probe = socket(ASYNCTCP_VSOCK_FAMILY_NATIVE, SOCK_DGRAM | SOCK_CLOEXEC, 0);
   if (probe >= 0) {
      close(probe);
      return ASYNCTCP_VSOCK_FAMILY_NATIVE;
   }
   static const char *const devices[] = {"/dev/vsock", "/rtfs/devices/char/vsock/vsock"};
   // The first device that opens settles the answer: if its request fails, the result is -1 and
   // the second path is not tried.
   for (const char *device : devices) {
      int fd = open(device, O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
         continue;
      }
      int family = -1;
      if (ioctl(fd, ASYNCTCP_VSOCK_FAMILY_REQUEST, &family) != 0) {
         family = -1;
      }
      close(fd);
      return family;
   }
   return -1;
}

// Writes the vsock address by byte offset: family at 0, port at 4, context id at 8, all in host
// byte order, unlike the ports of IP addresses. For family 40, context 2 and port 1024, bytes 0-1
// hold 40, 4-7 hold 1024 and 8-11 hold 2; the rest stays zero.
void
AsyncSocket_PackVsockAddress(int family, uint32_t contextId, uint32_t port, struct sockaddr_storage *addr)
{
   memset(addr, 0, sizeof *addr);
   uint16_t familyField = static_cast<uint16_t>(family);
   uint8_t *bytes = reinterpret_cast<uint8_t *>(addr);
   memcpy(bytes, &familyField, sizeof familyField);
   memcpy(bytes + 4, &port, sizeof port);
   memcpy(bytes + 8, &contextId, sizeof contextId);
}

AsyncSocket *
AsyncSocket_ListenOnVsock(uint32_t contextId, uint32_t port, AsyncSocketConnectFn connectFn, void *clientData,
                          const AsyncSocketPollSettings *pollSettings, int *outError)
{
   struct sockaddr_storage addr;
   AsyncSocket_PackVsockAddress(AsyncSocket_VsockFamily(), contextId, port, &addr);
   int error = ASOCKERR_SUCCESS;
   // 16 is the size of a vsock address; the packed fields end at byte 12 and the remainder is
   // zero.
   AsyncTCPSocket *tsock = AsyncTCPSocketListenOnAddress(&addr, 16, connectFn, clientData, pollSettings, &error);
   SetError(outError, error);
   return tsock;
}

AsyncSocket *
AsyncSocket_ConnectToVsock(uint32_t contextId, uint32_t port, AsyncSocketConnectFn connectFn, void *clientData,
                           int unused, const AsyncSocketPollSettings *pollSettings, int *outError)
{
   (void)unused;
   struct sockaddr_storage addr;
   // Without vsock the family is -1, which is stored as 65535. No separate check is made: creating
   // a socket of that family fails, and the caller gets ASOCKERR_CONNECT.
   AsyncSocket_PackVsockAddress(AsyncSocket_VsockFamily(), contextId, port, &addr);
   Log_Info("SOCKET creating new socket, connecting to %u:%u\n", contextId, port);
   return AsyncTCPSocketConnectToAddress(&addr, 16, -1, connectFn, clientData, pollSettings, outError);
}

// On success the new record owns the TLS socket and its descriptor. On failure the TLS socket
// remains the caller's to free, as AsyncSocket_AttachDescriptor does.
AsyncSocket *
AsyncSocket_AttachSslSocket(SslSocket *sslSock, const AsyncSocketPollSettings *pollSettings, int *outError)
{
   AsyncTCPSocket *tsock = AsyncTCPSocketCreate(sslSock, pollSettings, outError);
   if (tsock != nullptr) {
      SetError(outError, ASOCKERR_SUCCESS);
   }
   return tsock;
}

// Wraps a plain descriptor in a TLS socket that has not started TLS and attaches that. The
// descriptor changes hands only on success; after a null return the caller must still close it.
AsyncSocket *
AsyncSocket_AttachDescriptor(int fd, const AsyncSocketPollSettings *pollSettings, int *outError)
{
   SslSocket *sslSock = SSL_WrapSocket(fd, false);
   if (sslSock == nullptr) {
      SetError(outError, ASOCKERR_LISTEN);
      return nullptr;
   }
   AsyncSocket *asock = AsyncSocket_AttachSslSocket(sslSock, pollSettings, outError);
   if (asock == nullptr) {
      SSL_FreeSocket(sslSock);  // the descriptor stays the caller's
   }
   return asock;
}

int
AsyncSocket_SendWithDescriptor(AsyncSocket *asock, void *buf, int len, int fd, AsyncSocketSendFn callback,
                               void *clientData)
{
   // The comparison of tables proves that the socket is of the TCP kind before TcpSocket casts it
   // without a check. Other kinds have no AsyncTCPSocket record behind them and are refused.
   if (asock == nullptr || asock->vt != TcpVTable()) {
      return ASOCKERR_INVAL;
   }
   // The queue is changed between enter and leave, and the result is kept in a local so that the
   // leave happens on success and failure alike.
   AsyncSocketEnter(asock);
   int result = AsyncTCPSocketQueueEntry(TcpSocket(asock), buf, len, fd, callback, clientData);
   AsyncSocketLeave(asock);
   return result;
}
