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

/*
 * Whether a connection to "localhost", the listen host (127.0.0.1 or ::1),
 * can reach a socket listening at this address: those two addresses and the
 * wildcards, in either family and in the IPv4-mapped form. Another loopback
 * address (127.0.0.2, say) is reached only by asking for it, so its
 * listeners are not counted. The one rule for both socket tables.
 */
bool
ReachedFromListenHost(const SockDiagListener &listener)
{
   static const unsigned char kAny[16] = {0};
   static const unsigned char kLoopback4[4] = {127, 0, 0, 1};
   static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
   const unsigned char *a = listener.address;
   const unsigned char *v4 = nullptr;
   if (listener.family == AF_INET) {
      v4 = a;
   } else if (listener.family == AF_INET6) {
      if (memcmp(a, kAny, 16) == 0 || (memcmp(a, kAny, 15) == 0 && a[15] == 1)) {
         return true;  // "::" or "::1"
      }
      if (memcmp(a, kMappedPrefix, 12) == 0) {
         v4 = a + 12;
      }
   }
   return v4 != nullptr && (memcmp(v4, kLoopback4, 4) == 0 || memcmp(v4, kAny, 4) == 0);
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
      if (!ReachedFromListenHost(listeners[i])) {
         continue;
      }
      if (listeners[i].uid != geteuid()) {
         return WebPortHolder::NOT_OURS;
      }
      ours = true;
   }
   return ours ? WebPortHolder::OURS : WebPortHolder::NOT_OURS;
}
