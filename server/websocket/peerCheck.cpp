/*
 * Tests whether a host name stays on this machine, and whether the other end of a connected socket
 * belongs to the process's effective user. Both tests share one loopback check on socket
 * addresses. A lookup that fails answers false, so callers treat an unknown peer as a stranger.
 */
#include "server/websocket/peerCheck.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "misc/sockDiag.h"

static bool
IsLoopbackAddress(const struct sockaddr *addr)
{
   if (addr->sa_family == AF_INET) {
      const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(addr);
      return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
   }
   if (addr->sa_family == AF_INET6) {
      const struct sockaddr_in6 *in6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
      return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
   }
   return false;
}

bool
PeerCheck_IsLoopbackHost(const std::string &host)
{
   struct addrinfo hints;
   memset(&hints, 0, sizeof hints);
   // One socket type keeps the resolver from listing each address once per type.
   hints.ai_socktype = SOCK_STREAM;
   struct addrinfo *found = nullptr;
   if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
      return false;
   }
   bool allLoopback = true;
   for (struct addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
      allLoopback = allLoopback && IsLoopbackAddress(ai->ai_addr);
   }
   freeaddrinfo(found);
   return allLoopback;
}

bool
PeerCheck_IsPeerOurUser(int fd)
{
   struct sockaddr_storage local;
   struct sockaddr_storage peer;
   socklen_t localLen = sizeof local;
   socklen_t peerLen = sizeof peer;
   if (fd < 0 || getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &localLen) != 0 ||
       getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &peerLen) != 0) {
      return false;
   }
   if (local.ss_family == AF_UNIX) {
      struct ucred cred;
      socklen_t credLen = sizeof cred;
      return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) == 0 && cred.uid == geteuid();
   }
   if ((peer.ss_family != AF_INET && peer.ss_family != AF_INET6) ||
       !IsLoopbackAddress(reinterpret_cast<struct sockaddr *>(&peer))) {
      return false;
   }
   // The socket at the other end has our peer address as its own, and our address as its peer.
   uid_t owner;
   // The order matters: owner holds no value until the lookup has succeeded.
   return SockDiag_TcpOwner(&peer, &local, &owner) && owner == geteuid();
}

bool
PeerCheck_Reserve()
{
   return SockDiag_Reserve();
}
