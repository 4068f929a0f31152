#include "extensionBridge/webPortListener.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "extensionBridge/bridgeLog.h"
#include "misc/procNetTcp.h"
#include "misc/sockDiag.h"

namespace {

const unsigned long kMaxPort = 65535;

/* Whether connections to a loopback address can reach a socket listening at this address. */
bool
ReachedFromLoopback(const SockDiagListener &listener)
{
   static const unsigned char kAny[16] = {0};
   static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
   const unsigned char *a = listener.address;
   if (listener.family == AF_INET) {
      return a[0] == 127 || memcmp(a, kAny, 4) == 0;
   }
   if (listener.family != AF_INET6) {
      return false;
   }
   if (memcmp(a, kAny, 16) == 0 || (memcmp(a, kAny, 15) == 0 && a[15] == 1)) {
      return true;  // "::" or "::1"
   }
   return memcmp(a, kMappedPrefix, 12) == 0 && (a[12] == 127 || memcmp(a + 12, kAny, 4) == 0);
}

/* The listeners of port from the first socket table that can be read; false when none can. */
bool
ReadListeners(uint16_t port, std::vector<SockDiagListener> *listeners, size_t *count)
{
   if (SockDiag_TcpListeners(port, listeners->data(), listeners->size(), count)) {
      return true;
   }
   if (ProcNetTcp_Listeners(port, listeners->data(), listeners->size(), count)) {
      return true;
   }
   static std::atomic<bool> logged{false};
   if (!logged.exchange(true)) {
      BRIDGE_LOG(LOGGER_ERROR, "%s: Neither the socket diagnostics nor %s and %s can be read: no port can be "
                 "checked, so none is handed out.\n", "WebPortListener_Holder", PROC_NET_TCP_PATH,
                 PROC_NET_TCP6_PATH);
   }
   return false;
}

}  // namespace

WebPortHolder
WebPortListener_Holder(const std::string &port)
{
   unsigned long number = strtoul(port.c_str(), nullptr, 10);
   if (number == 0 || number > kMaxPort) {
      return WebPortHolder::NOT_OURS;
   }
   std::vector<SockDiagListener> listeners(WEB_PORT_MAX_LISTENERS);
   size_t count = 0;
   if (!ReadListeners(static_cast<uint16_t>(number), &listeners, &count)) {
      return WebPortHolder::UNKNOWN;
   }
   if (count > listeners.size()) {
      return WebPortHolder::NOT_OURS;
   }
   bool ours = false;
   for (size_t i = 0; i < count; i++) {
      if (!ReachedFromLoopback(listeners[i])) {
         continue;
      }
      if (listeners[i].uid != geteuid()) {
         return WebPortHolder::NOT_OURS;
      }
      ours = true;
   }
   return ours ? WebPortHolder::OURS : WebPortHolder::NOT_OURS;
}
