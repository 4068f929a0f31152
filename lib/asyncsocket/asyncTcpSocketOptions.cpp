/*
 * Socket options of the TCP kind: the TCP and socket-level options of the
 * table go to the system, the module's own layer keeps the low-latency send
 * switch; everything else is refused with 5. Also keepalive.
 */
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "asyncsocket/asyncTcpSocketInt.h"
#include "log/log.h"
#include "misc/err.h"

// 6 is IPPROTO_TCP, and 1 below is SOL_SOCKET on the common Linux architectures. SystemOption
// passes the layer to the kernel unchanged, so both must stay equal to the system's own numbers.
#define ASYNCTCP_LAYER_TCP 6
#define ASYNCTCP_LAYER_SOCKET 1

// Option numbers have meaning only within their layer, so the layer is checked first. SO_SNDBUF,
// commonly 7, is accepted at layer 1, while 7 at layer 6 is another option and is refused.
static bool
IsTableOption(int layer, int option)
{
   if (layer == ASYNCTCP_LAYER_TCP) {
      return option == TCP_NODELAY || option == TCP_KEEPIDLE || option == TCP_KEEPINTVL || option == TCP_KEEPCNT;
   }
   return layer == ASYNCTCP_LAYER_SOCKET && (option == SO_SNDBUF || option == SO_RCVBUF);
}

/* The system call of a set or get; 0, or 1 with errno kept as the last OS error. */
static int
SystemOption(AsyncTCPSocket *tsock, bool set, int layer, int option, void *value, uint32_t *len,
             const char *function)
{
   const char *verb = set ? "set" : "get";
   const char *done = set ? "set" : "got";
   int status;
   if (set) {
      status = setsockopt(tsock->fd, layer, option, value, *len);
   } else {
      // getsockopt takes the room in the buffer and returns the size used. A local of the system's
      // type carries it, and the caller's length changes only on success.
      socklen_t room = *len;
      status = getsockopt(tsock->fd, layer, option, value, &room);
      if (status == 0) {
         *len = room;
      }
   }
   if (status != 0) {
      // errno is saved before logging can overwrite it, and kept in genericErrno so that the cause
      // can still be asked for after the general error code is returned.
      int sysErr = errno;
      tsock->genericErrno = sysErr;
      Log_Info("SOCKET %d (%d) %s: Option layer/level [%d], option/name [%d]: could not %s OS option for TCP "
               "socket; error [%d: %s].\n",
               (int)tsock->id, tsock->fd, function, layer, option, verb, sysErr, Err_ErrnoToText(sysErr));
      return ASOCKERR_GENERIC;
   }
   Log_Info("SOCKET %d (%d) %s: Option layer/level [%d], option/name [%d]: successfully %s OS option for TCP "
            "socket.\n",
            (int)tsock->id, tsock->fd, function, layer, option, done);
   return ASOCKERR_SUCCESS;
}

// Sorts by layer: the module's own layer changes a field of the record, the two system layers go
// through SystemOption, and all else is refused with ASOCKERR_INVAL without a system call.
int
AsyncTCPSocketSetOption(AsyncSocket *asock, int layer, int option, const void *value, uint32_t len)
{
   static const char function[] = "AsyncTCPSocketSetOption";
   AsyncTCPSocket *tsock = TcpSocket(asock);
   if (layer == ASYNCTCP_OPTION_LAYER_MODULE) {
      if (option != ASYNCTCP_OPTION_LOW_LATENCY_SEND || value == nullptr || len < 1) {
         Log_Info("SOCKET %d (%d) %s: could not set non-native option [%d] for TCP socket -- option not "
                  "supported.\n",
                  (int)tsock->id, tsock->fd, function, option);
         return ASOCKERR_INVAL;
      }
      // Only the first byte counts, whatever len says: any value but zero there switches the mode
      // on. A caller should therefore pass a single byte, the form AsyncTCPSocketGetOption
      // returns.
      tsock->lowLatencySend = *static_cast<const uint8_t *>(value) != 0;
      Log_Info("SOCKET %d (%d) %s: sendLowLatencyMode set to [%d].\n", (int)tsock->id, tsock->fd, function,
               tsock->lowLatencySend ? 1 : 0);
      return ASOCKERR_SUCCESS;
   }
   // IsTableOption would refuse these layers too; the separate test only gives the log a message
   // that names the layer as the cause.
   if (layer != ASYNCTCP_LAYER_TCP && layer != ASYNCTCP_LAYER_SOCKET) {
      Log_Info("SOCKET %d (%d) %s: Option layer [%d] (option [%d]) is not supported for TCP socket.\n",
               (int)tsock->id, tsock->fd, function, layer, option);
      return ASOCKERR_INVAL;
   }
   if (!IsTableOption(layer, option) || value == nullptr) {
      Log_Info("SOCKET %d (%d) %s: Option layer/level [%d], option/name [%d]: could not set OS option for TCP "
               "socket; option not supported.\n",
               (int)tsock->id, tsock->fd, function, layer, option);
      return ASOCKERR_INVAL;
   }
   return SystemOption(tsock, true, layer, option, const_cast<void *>(value), &len, function);
}

// Mirrors the setter, but *len is both input and output: the room in value on entry, the size
// written on success. For the low-latency switch one byte is enough, and *len becomes 1.
int
AsyncTCPSocketGetOption(AsyncSocket *asock, int layer, int option, void *value, uint32_t *len)
{
   static const char function[] = "AsyncTCPSocketGetOption";
   AsyncTCPSocket *tsock = TcpSocket(asock);
   if (value == nullptr || len == nullptr) {
      return ASOCKERR_INVAL;
   }
   if (layer == ASYNCTCP_OPTION_LAYER_MODULE) {
      if (option == ASYNCTCP_OPTION_LOW_LATENCY_SEND && *len >= 1) {
         *static_cast<uint8_t *>(value) = tsock->lowLatencySend ? 1 : 0;
         *len = 1;
         Log_Info("SOCKET %d (%d) %s: sendLowLatencyMode is [%d].\n", (int)tsock->id, tsock->fd, function,
                  tsock->lowLatencySend ? 1 : 0);
         return ASOCKERR_SUCCESS;
      }
      if (option == 1 || (option >= 4 && option <= 6)) {
         // These numbers are TCP option numbers too; the system refuses them at this level.
         return SystemOption(tsock, false, layer, option, value, len, function);
      }
      Log_Info("SOCKET %d (%d) %s: could not set non-native option [%d] for TCP socket -- option not "
               "supported.\n",
               (int)tsock->id, tsock->fd, function, option);
      return ASOCKERR_INVAL;
   }
   if (layer != ASYNCTCP_LAYER_TCP && layer != ASYNCTCP_LAYER_SOCKET) {
      Log_Info("SOCKET %d (%d) %s: Option layer [%d] (option [%d]) is not supported for TCP socket.\n",
               (int)tsock->id, tsock->fd, function, layer, option);
      return ASOCKERR_INVAL;
   }
   if (!IsTableOption(layer, option)) {
      Log_Info("SOCKET %d (%d) %s: Option layer/level [%d], option/name [%d]: could not get OS option for TCP "
               "socket; option not supported.\n",
               (int)tsock->id, tsock->fd, function, layer, option);
      return ASOCKERR_INVAL;
   }
   return SystemOption(tsock, false, layer, option, value, len, function);
}

// Turns keepalive on, with probe timing from idleSeconds. An idle time of 0 leaves the socket's
// present timing alone and sets only the switch. It works through the descriptor, so a socket
// without one gives false.
bool
AsyncSocket_EnableKeepalive(AsyncSocket *asock, int idleSeconds)
{
   int fd = AsyncSocket_GetDescriptor(asock);
   if (fd < 0) {
      Log_Info("SOCKET (%p) is not valid.\n", static_cast<void *>(asock));
      return false;
   }
   bool ok = true;
   if (idleSeconds != 0) {
      // Probes are spaced at a hundredth of the idle time in whole seconds, but at least 1, since
      // the system refuses an interval of 0. An idle time of 60 gives 1, and 7200 gives 72.
      int interval = idleSeconds < 100 ? 1 : idleSeconds / 100;
      ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) == 0 &&
           setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
   }
   int on = 1;
   // The timing is set before the switch, and the chain stops at the first failure. So errno below
   // belongs to the call that failed, and keepalive is not turned on with half its timing set.
   ok = ok && setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
   if (!ok) {
      int sysErr = errno;
      Log_Info("SOCKET %d (%d) Could not set TCP_KEEPIDLE, error %d: %s\n", ASOCK_ID_FD(asock), sysErr,
               Err_ErrnoToText(sysErr));
   }
   return ok;
}
