#include "server/websocket/peerCheck.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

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

/* Copies the address and port of a socket address into the diagnostic socket id's fields. */
static void
FillEndpoint(const struct sockaddr_storage &addr, __be16 *port, __be32 words[4])
{
   memset(words, 0, 4 * sizeof words[0]);
   if (addr.ss_family == AF_INET) {
      const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(&addr);
      *port = in->sin_port;
      memcpy(words, &in->sin_addr, sizeof in->sin_addr);
   } else {
      const struct sockaddr_in6 *in6 = reinterpret_cast<const struct sockaddr_in6 *>(&addr);
      *port = in6->sin6_port;
      memcpy(words, &in6->sin6_addr, sizeof in6->sin6_addr);
   }
}

/* The owner of the TCP socket whose local end is `peer` and remote end `local`; false when not found. */
static bool
TcpSocketOwner(const struct sockaddr_storage &peer, const struct sockaddr_storage &local, uid_t *uid)
{
   int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
   if (nl < 0) {
      return false;
   }
   struct timeval timeout = {2, 0};
   setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

   struct {
      struct nlmsghdr header;
      struct inet_diag_req_v2 req;
   } request;
   memset(&request, 0, sizeof request);
   request.header.nlmsg_len = sizeof request;
   request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
   request.header.nlmsg_flags = NLM_F_REQUEST;
   request.req.sdiag_family = peer.ss_family;
   request.req.sdiag_protocol = IPPROTO_TCP;
   request.req.idiag_states = ~0u;
   FillEndpoint(peer, &request.req.id.idiag_sport, request.req.id.idiag_src);
   FillEndpoint(local, &request.req.id.idiag_dport, request.req.id.idiag_dst);
   request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
   request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

   struct sockaddr_nl kernel;
   memset(&kernel, 0, sizeof kernel);
   kernel.nl_family = AF_NETLINK;
   bool found = false;
   if (sendto(nl, &request, sizeof request, 0, reinterpret_cast<struct sockaddr *>(&kernel), sizeof kernel) ==
       (ssize_t)sizeof request) {
      alignas(struct nlmsghdr) char answer[8192];
      ssize_t n = recv(nl, answer, sizeof answer, 0);
      for (struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(answer); n > 0 && NLMSG_OK(h, (size_t)n);
           h = NLMSG_NEXT(h, n)) {
         if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(struct inet_diag_msg))) {
            const struct inet_diag_msg *msg = static_cast<const struct inet_diag_msg *>(NLMSG_DATA(h));
            *uid = msg->idiag_uid;
            found = true;
            break;
         }
         if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) {
            break;
         }
      }
   }
   close(nl);
   return found;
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
   uid_t owner;
   return TcpSocketOwner(peer, local, &owner) && owner == geteuid();
}
