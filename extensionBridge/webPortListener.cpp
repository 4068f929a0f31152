#include "extensionBridge/webPortListener.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "extensionBridge/bridgeLog.h"
#include "misc/procNetTcp.h"
#include "misc/sockDiag.h"

namespace {

const unsigned long kMaxPort = 65535;

/*
 * Whether this network namespace's loopback has ::1, so that a connection to
 * "localhost" can go over IPv6 at all: a socket can be bound there. Only a
 * missing address or family says no; any other failure (descriptors short,
 * say) counts as yes, which keeps the IPv6 listeners counted.
 */
bool
LoopbackHasIpv6()
{
   int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return errno != EAFNOSUPPORT;
   }
   struct sockaddr_in6 addr;
   memset(&addr, 0, sizeof addr);
   addr.sin6_family = AF_INET6;
   addr.sin6_addr = in6addr_loopback;
   bool has = bind(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) == 0 || errno != EADDRNOTAVAIL;
   close(fd);
   return has;
}

/*
 * Whether a connection to "localhost", the listen host (127.0.0.1 or ::1),
 * can reach a socket listening at this address: those two addresses and the
 * wildcards, in either family and in the IPv4-mapped form. Another loopback
 * address (127.0.0.2, say) is reached only by asking for it, so its
 * listeners are not counted. Nor are "::1" and an IPv6-only "::" where the
 * loopback has no IPv6 (ipv6Reached false): nothing reaches them through
 * "localhost" then. An "::" that takes IPv4 too is reached at 127.0.0.1; one
 * whose setting the table does not show (the text tables) is taken for
 * IPv6-only there, which is the only kind that can share its port with an
 * IPv4 listener of ours (the system refuses the second bind otherwise). The
 * one rule for both socket tables.
 */
bool
ReachedFromListenHost(const SockDiagListener &listener, const std::function<bool()> &ipv6Reached)
{
   static const unsigned char kAny[16] = {0};
   static const unsigned char kLoopback4[4] = {127, 0, 0, 1};
   static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
   const unsigned char *a = listener.address;
   const unsigned char *v4 = nullptr;
   if (listener.family == AF_INET) {
      v4 = a;
   } else if (listener.family == AF_INET6) {
      if (memcmp(a, kAny, 16) == 0) {
         return listener.v6only == 0 || ipv6Reached();  // "::"
      }
      if (memcmp(a, kAny, 15) == 0 && a[15] == 1) {
         return ipv6Reached();  // "::1"
      }
      if (memcmp(a, kMappedPrefix, 12) == 0) {
         v4 = a + 12;
      }
   }
   return v4 != nullptr && (memcmp(v4, kLoopback4, 4) == 0 || memcmp(v4, kAny, 4) == 0);
}

/*
 * What the listeners of one port read so far say. Each is judged by
 * ReachedFromListenHost as it is read and then dropped: nothing is kept and
 * nothing capped, so no number of listeners that do not count (another
 * user's at 127.0.0.2 and up, say) turns the answer. Of those that count,
 * the first of another user ends the walk. Another user cannot pile up
 * counted listeners beside ours either: while ours holds 127.0.0.1 and ::1
 * at the port the system refuses a second bind there, and SO_REUSEPORT
 * shares an address only among sockets of the same user.
 */
struct Tally {
   uid_t us;
   int ipv6;  // whether the loopback has ::1: -1 until an IPv6 listener makes it matter
   bool ours;
   bool others;
};

bool
CountListener(const SockDiagListener *listener, void *data)
{
   Tally *tally = static_cast<Tally *>(data);
   auto ipv6Reached = [tally] {
      if (tally->ipv6 < 0) {
         tally->ipv6 = LoopbackHasIpv6() ? 1 : 0;
      }
      return tally->ipv6 == 1;
   };
   if (!ReachedFromListenHost(*listener, ipv6Reached)) {
      return true;
   }
   if (listener->uid != tally->us) {
      tally->others = true;
      return false;
   }
   tally->ours = true;
   return true;
}

/* The loopback address of family at port, as a socket address. */
struct sockaddr_storage
ListenHostAddress(int family, uint16_t port)
{
   struct sockaddr_storage address;
   memset(&address, 0, sizeof address);
   if (family == AF_INET) {
      struct sockaddr_in *in = reinterpret_cast<struct sockaddr_in *>(&address);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   } else {
      struct sockaddr_in6 *in6 = reinterpret_cast<struct sockaddr_in6 *>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      in6->sin6_addr = in6addr_loopback;
   }
   return address;
}

/*
 * Asks the kernel which listener a connection to the listen host of family
 * at port reaches and counts it as a listener at that host, whatever it is
 * bound to: the kernel's pick is where such a connection lands (a program
 * steering connections included). ::1 counts only where a connection can
 * be made to it, as in ReachedFromListenHost. False when unanswered.
 */
bool
LookUpListener(int family, uint16_t port, Tally *tally)
{
   struct sockaddr_storage host = ListenHostAddress(family, port);
   SockDiagListener found;
   SockDiagLookup lookup = SockDiag_TcpListenerReached(&host, &found);
   if (lookup == SOCKDIAG_LOOKUP_FOUND) {
      found.family = family;
      memset(found.address, 0, sizeof found.address);
      if (family == AF_INET) {
         memcpy(found.address, &reinterpret_cast<const struct sockaddr_in *>(&host)->sin_addr, 4);
      } else {
         memcpy(found.address, &reinterpret_cast<const struct sockaddr_in6 *>(&host)->sin6_addr, 16);
      }
      CountListener(&found, tally);
   }
   return lookup != SOCKDIAG_LOOKUP_UNANSWERED;
}

/*
 * Tallies the listeners that connections to 127.0.0.1 and ::1 at port
 * reach, one lookup each (why two stand for all the port's listeners: the
 * header); false when one went unanswered. The ::1 lookup is left out once
 * the first found another user's.
 */
bool
LookUpListeners(uint16_t port, Tally *tally)
{
   return LookUpListener(AF_INET, port, tally) && (tally->others || LookUpListener(AF_INET6, port, tally));
}

/*
 * Tallies the listeners of port from the first way of asking that answers:
 * the kernel's lookups, its table filtered by the port, the text tables;
 * false when none does.
 */
bool
ReadListeners(uint16_t port, Tally *tally)
{
   if (LookUpListeners(port, tally)) {
      return true;
   }
   // What an answer cut short said does not count.
   tally->ours = false;
   tally->others = false;
   if (SockDiag_TcpListeners(port, CountListener, tally)) {
      return true;
   }
   // What a table cut short said does not count.
   tally->ours = false;
   tally->others = false;
   if (ProcNetTcp_Listeners(port, CountListener, tally)) {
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
   Tally tally = {geteuid(), -1, false, false};
   if (!ReadListeners(static_cast<uint16_t>(number), &tally)) {
      return WebPortHolder::UNKNOWN;
   }
   return tally.ours && !tally.others ? WebPortHolder::OURS : WebPortHolder::NOT_OURS;
}
