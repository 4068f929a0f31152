#include "misc/sockDiag.h"

#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

/* Room for one datagram of the kernel's answer; a dump comes in several. */
#define SOCKDIAG_ANSWER_BYTES 65536
/* The longest filter a request carries: a port range test is four operations. */
#define SOCKDIAG_BYTECODE_OPS 4

static pthread_mutex_t sockDiagLock = PTHREAD_MUTEX_INITIALIZER;
static int sockDiagFd = -1;
static pid_t sockDiagOwnerPid = 0;  // the process that opened sockDiagFd
static uint32_t sockDiagSequence = 0;
alignas(struct nlmsghdr) static char sockDiagAnswer[SOCKDIAG_ANSWER_BYTES];

/* Called for each socket the kernel reports, with the bytes of its attributes after it; false stops the walk. */
typedef bool (*SockDiagVisit)(const struct inet_diag_msg *msg, size_t attributeBytes, void *data);

/* Opens the socket unless this process has it open already; with the lock held. */
static bool
SockDiagOpenLocked(void)
{
   if (sockDiagFd >= 0 && sockDiagOwnerPid == getpid()) {
      return true;
   }
   if (sockDiagFd >= 0) {
      // Inherited through fork: the parent reads answers on the same socket.
      close(sockDiagFd);
      sockDiagFd = -1;
   }
   int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
   if (fd < 0) {
      return false;
   }
   struct timeval timeout = {SOCKDIAG_ANSWER_TIMEOUT_MS / 1000, (SOCKDIAG_ANSWER_TIMEOUT_MS % 1000) * 1000};
   setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
   sockDiagFd = fd;
   sockDiagOwnerPid = getpid();
   return true;
}

bool
SockDiag_Reserve(void)
{
   pthread_mutex_lock(&sockDiagLock);
   bool open = SockDiagOpenLocked();
   pthread_mutex_unlock(&sockDiagLock);
   return open;
}

/* Drops what an earlier lookup left unread (an answer that came after its time-out). */
static void
SockDiagDrainLocked(void)
{
   while (recv(sockDiagFd, sockDiagAnswer, sizeof sockDiagAnswer, MSG_DONTWAIT) > 0) {
   }
}

/*
 * Sends one request, with the kernel's filter of bytecodeBytes (none when
 * 0), and walks the sockets of its answer. A single lookup
 * ends with its one socket (or an error for none); a dump with its end
 * message. False when the answer did not come, was cut or was an error
 * other than "no such socket" (which leaves the walk empty).
 */
static bool
SockDiagAskLocked(struct inet_diag_req_v2 *req, bool dump, const struct inet_diag_bc_op *bytecode,
                  size_t bytecodeBytes, SockDiagVisit visit, void *data)
{
   if (!SockDiagOpenLocked()) {
      return false;
   }
   SockDiagDrainLocked();
   struct {
      struct nlmsghdr header;
      struct inet_diag_req_v2 req;
      struct rtattr filter;
      struct inet_diag_bc_op bytecode[SOCKDIAG_BYTECODE_OPS];
   } request;
   if (bytecodeBytes > sizeof request.bytecode) {
      return false;
   }
   memset(&request, 0, sizeof request);
   size_t length = NLMSG_LENGTH(sizeof request.req);
   if (bytecodeBytes > 0) {
      request.filter.rta_type = INET_DIAG_REQ_BYTECODE;
      request.filter.rta_len = RTA_LENGTH(bytecodeBytes);
      memcpy(request.bytecode, bytecode, bytecodeBytes);
      length += RTA_SPACE(bytecodeBytes);
   }
   request.header.nlmsg_len = length;
   request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
   request.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
   request.header.nlmsg_seq = ++sockDiagSequence;
   request.req = *req;

   struct sockaddr_nl kernel;
   memset(&kernel, 0, sizeof kernel);
   kernel.nl_family = AF_NETLINK;
   ssize_t sent;
   do {
      sent = sendto(sockDiagFd, &request, length, 0, (struct sockaddr *)&kernel, sizeof kernel);
   } while (sent < 0 && errno == EINTR);
   if (sent != (ssize_t)length) {
      return false;
   }
   bool walking = true;
   for (;;) {
      struct iovec part = {sockDiagAnswer, sizeof sockDiagAnswer};
      struct msghdr message;
      memset(&message, 0, sizeof message);
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      ssize_t n = recvmsg(sockDiagFd, &message, 0);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0 || (message.msg_flags & MSG_TRUNC) != 0) {
         return false;
      }
      for (struct nlmsghdr *h = (struct nlmsghdr *)sockDiagAnswer; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
         if (h->nlmsg_seq != request.header.nlmsg_seq) {
            continue;  // the late answer of an earlier lookup
         }
         if (h->nlmsg_type == NLMSG_DONE) {
            return true;
         }
         if (h->nlmsg_type == NLMSG_ERROR) {
            const struct nlmsgerr *error = (const struct nlmsgerr *)NLMSG_DATA(h);
            return h->nlmsg_len >= NLMSG_LENGTH(sizeof *error) && error->error == -ENOENT;
         }
         if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(struct inet_diag_msg)) &&
             walking) {
            walking = visit((const struct inet_diag_msg *)NLMSG_DATA(h),
                            h->nlmsg_len - NLMSG_LENGTH(sizeof(struct inet_diag_msg)), data);
         }
         if (!dump) {
            return true;
         }
      }
   }
}

/* Copies the address and port of a socket address into a socket id's fields. */
static void
SockDiagFillEndpoint(const struct sockaddr_storage *addr, __be16 *port, __be32 words[4])
{
   memset(words, 0, 4 * sizeof words[0]);
   if (addr->ss_family == AF_INET) {
      const struct sockaddr_in *in = (const struct sockaddr_in *)addr;
      *port = in->sin_port;
      memcpy(words, &in->sin_addr, sizeof in->sin_addr);
   } else {
      const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)addr;
      *port = in6->sin6_port;
      memcpy(words, &in6->sin6_addr, sizeof in6->sin6_addr);
   }
}

static bool
SockDiagTakeOwner(const struct inet_diag_msg *msg, size_t attributeBytes, void *data)
{
   (void)attributeBytes;
   uid_t **owner = (uid_t **)data;
   **owner = msg->idiag_uid;
   *owner = NULL;  // found
   return false;
}

bool
SockDiag_TcpOwner(const struct sockaddr_storage *socketAddress, const struct sockaddr_storage *peerAddress,
                  uid_t *owner)
{
   if ((socketAddress->ss_family != AF_INET && socketAddress->ss_family != AF_INET6) ||
       peerAddress->ss_family != socketAddress->ss_family) {
      return false;
   }
   struct inet_diag_req_v2 req;
   memset(&req, 0, sizeof req);
   req.sdiag_family = socketAddress->ss_family;
   req.sdiag_protocol = IPPROTO_TCP;
   req.idiag_states = ~0u;
   SockDiagFillEndpoint(socketAddress, &req.id.idiag_sport, req.id.idiag_src);
   SockDiagFillEndpoint(peerAddress, &req.id.idiag_dport, req.id.idiag_dst);
   req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
   req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

   uid_t *pending = owner;
   pthread_mutex_lock(&sockDiagLock);
   bool asked = SockDiagAskLocked(&req, false, NULL, 0, SockDiagTakeOwner, &pending);
   pthread_mutex_unlock(&sockDiagLock);
   return asked && pending == NULL;
}

typedef struct SockDiagListenerWalk {
   uint16_t port;  // host byte order
   SockDiagListenerVisit visit;
   void *data;
   bool stopped;   // visit ended the walk
} SockDiagListenerWalk;

/* The IPV6_V6ONLY setting the kernel reports with an IPv6 socket (INET_DIAG_SKV6ONLY); -1 when absent. */
static int
SockDiagV6Only(const struct inet_diag_msg *msg, size_t attributeBytes)
{
   const struct rtattr *attr = (const struct rtattr *)(msg + 1);
   size_t left = attributeBytes;
   for (; RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
      if (attr->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attr) >= 1) {
         return *(const uint8_t *)RTA_DATA(attr) != 0 ? 1 : 0;
      }
   }
   return -1;
}

static void
SockDiagListenerOf(const struct inet_diag_msg *msg, size_t attributeBytes, SockDiagListener *listener)
{
   listener->family = msg->idiag_family;
   memcpy(listener->address, msg->id.idiag_src, sizeof listener->address);
   listener->uid = msg->idiag_uid;
   listener->v6only = msg->idiag_family == AF_INET6 ? SockDiagV6Only(msg, attributeBytes) : -1;
}

static bool
SockDiagTakeListener(const struct inet_diag_msg *msg, size_t attributeBytes, void *data)
{
   SockDiagListenerWalk *walk = (SockDiagListenerWalk *)data;
   // The kernel's filter keeps the others out; this only guards the answer.
   if (ntohs(msg->id.idiag_sport) != walk->port) {
      return true;
   }
   SockDiagListener listener;
   SockDiagListenerOf(msg, attributeBytes, &listener);
   walk->stopped = !walk->visit(&listener, walk->data);
   return !walk->stopped;
}

/*
 * The kernel's filter that lets through only the sockets whose own port is
 * port, so that a dump costs what the port's listeners cost however many
 * sockets listen elsewhere. Each test is an operation followed by one that
 * carries the port; "yes" goes to the next test, "no" one word past the end,
 * which rejects the socket. A port at least and at most port, rather than a
 * test of equality, since every kernel with socket diagnostics knows those.
 */
static void
SockDiagPortFilter(uint16_t port, struct inet_diag_bc_op ops[SOCKDIAG_BYTECODE_OPS])
{
   const unsigned short step = 2 * sizeof ops[0];
   const unsigned short total = 2 * step;
   ops[0].code = INET_DIAG_BC_S_GE;
   ops[0].yes = step;
   ops[0].no = total + 4;
   ops[1].code = 0;
   ops[1].yes = 0;
   ops[1].no = port;
   ops[2].code = INET_DIAG_BC_S_LE;
   ops[2].yes = step;
   ops[2].no = step + 4;
   ops[3].code = 0;
   ops[3].yes = 0;
   ops[3].no = port;
}

bool
SockDiag_TcpListeners(uint16_t port, SockDiagListenerVisit visit, void *data)
{
   static const int families[] = {AF_INET, AF_INET6};
   SockDiagListenerWalk walk = {port, visit, data, false};
   struct inet_diag_bc_op filter[SOCKDIAG_BYTECODE_OPS];
   SockDiagPortFilter(port, filter);
   bool asked = true;
   pthread_mutex_lock(&sockDiagLock);
   for (size_t i = 0; i < sizeof families / sizeof families[0] && asked && !walk.stopped; i++) {
      struct inet_diag_req_v2 req;
      memset(&req, 0, sizeof req);
      req.sdiag_family = families[i];
      req.sdiag_protocol = IPPROTO_TCP;
      req.idiag_states = 1u << TCP_LISTEN;
      req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
      req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
      // A walk that was ended still reads its answer to the end, so the next lookup starts clean.
      asked = SockDiagAskLocked(&req, true, filter, sizeof filter, SockDiagTakeListener, &walk);
   }
   pthread_mutex_unlock(&sockDiagLock);
   return asked;
}

/* The kernel's answer to one lookup: none unless it hands back a socket. */
typedef struct SockDiagReached {
   uint16_t port;  // host byte order
   SockDiagListener *listener;
   SockDiagLookup result;
} SockDiagReached;

static bool
SockDiagTakeReached(const struct inet_diag_msg *msg, size_t attributeBytes, void *data)
{
   SockDiagReached *reached = (SockDiagReached *)data;
   // The lookup tries connected sockets first; with no peer address none matches, and anything but a
   // listener of the port is no answer (taking it for none could hide a listener).
   if (msg->idiag_state == TCP_LISTEN && ntohs(msg->id.idiag_sport) == reached->port) {
      SockDiagListenerOf(msg, attributeBytes, reached->listener);
      reached->result = SOCKDIAG_LOOKUP_FOUND;
   } else {
      reached->result = SOCKDIAG_LOOKUP_UNANSWERED;
   }
   return false;
}

/*
 * A request without NLM_F_DUMP: the kernel looks the socket up as it does
 * for an arriving segment, from the peer in idiag_dst (none here) to the
 * address in idiag_src, on the interface in idiag_if. Connections to a
 * loopback address arrive on the loopback device, whose index is always 1,
 * so a listener bound to that device is reached and one bound to another
 * is not, as for a real connection. No cookie: any socket found will do.
 */
SockDiagLookup
SockDiag_TcpListenerReached(const struct sockaddr_storage *address, SockDiagListener *listener)
{
   static const unsigned kLoopbackIndex = 1;
   if (address->ss_family != AF_INET && address->ss_family != AF_INET6) {
      return SOCKDIAG_LOOKUP_UNANSWERED;
   }
   struct inet_diag_req_v2 req;
   memset(&req, 0, sizeof req);
   req.sdiag_family = address->ss_family;
   req.sdiag_protocol = IPPROTO_TCP;
   req.idiag_states = 1u << TCP_LISTEN;
   SockDiagFillEndpoint(address, &req.id.idiag_sport, req.id.idiag_src);
   req.id.idiag_if = kLoopbackIndex;
   req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
   req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

   SockDiagReached reached = {ntohs(req.id.idiag_sport), listener, SOCKDIAG_LOOKUP_NONE};
   pthread_mutex_lock(&sockDiagLock);
   bool asked = SockDiagAskLocked(&req, false, NULL, 0, SockDiagTakeReached, &reached);
   pthread_mutex_unlock(&sockDiagLock);
   return asked ? reached.result : SOCKDIAG_LOOKUP_UNANSWERED;
}
