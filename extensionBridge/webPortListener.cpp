#include "extensionBridge/webPortListener.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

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

}  // namespace

bool
WebPortListener_IsOurs(const std::string &port)
{
   unsigned long number = strtoul(port.c_str(), nullptr, 10);
   if (number == 0 || number > kMaxPort) {
      return false;
   }
   std::vector<SockDiagListener> listeners(WEB_PORT_MAX_LISTENERS);
   size_t count = 0;
   if (!SockDiag_TcpListeners(static_cast<uint16_t>(number), listeners.data(), listeners.size(), &count) ||
       count > listeners.size()) {
      return false;
   }
   bool ours = false;
   for (size_t i = 0; i < count; i++) {
      if (!ReachedFromLoopback(listeners[i])) {
         continue;
      }
      if (listeners[i].uid != geteuid()) {
         return false;
      }
      ours = true;
   }
   return ours;
}
