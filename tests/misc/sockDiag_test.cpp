/*
 * The socket-table lookups against real sockets: this process's own, and
 * those of a peer run as the unused uid 65534 (needs root).
 */
#include "misc/sockDiag.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/childProcess.h"
#include "support/fileLimit.h"
#include "support/loopback.h"
#include "support/privilegedTest.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"
#include "support/socketPeer.h"

namespace {

const uid_t kNobody = 65534;

bool
Collect(const SockDiagListener *listener, void *data)
{
   static_cast<std::vector<SockDiagListener> *>(data)->push_back(*listener);
   return true;
}

std::vector<SockDiagListener>
ListenersOn(int port)
{
   std::vector<SockDiagListener> found;
   EXPECT_TRUE(SockDiag_TcpListeners(static_cast<uint16_t>(port), Collect, &found));
   return found;
}

bool
CountVisit(const SockDiagListener *, void *data)
{
   ++*static_cast<int *>(data);
   return true;
}

/* The CPU seconds, the kernel's work on its behalf included, that the calling thread spends on work. */
double
ThreadSecondsOf(const std::function<void()> &work)
{
   struct timespec start, end;
   clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
   work();
   clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
   return (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
}

/* Checks of port, each of which must find its one listener. */
void
CheckPort(int port, int checks)
{
   for (int i = 0; i < checks; i++) {
      int visits = 0;
      EXPECT_TRUE(SockDiag_TcpListeners(static_cast<uint16_t>(port), CountVisit, &visits));
      EXPECT_EQ(1, visits);
   }
}

/* The loopback address of family at port. */
struct sockaddr_storage
LoopbackAt(int family, int port)
{
   struct sockaddr_storage address = {};
   if (family == AF_INET) {
      struct sockaddr_in *in = reinterpret_cast<struct sockaddr_in *>(&address);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<uint16_t>(port));
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   } else {
      struct sockaddr_in6 *in6 = reinterpret_cast<struct sockaddr_in6 *>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(port));
      in6->sin6_addr = in6addr_loopback;
   }
   return address;
}

/* Lookups of the listeners that connections to 127.0.0.1 and ::1 at port reach: one listener at 127.0.0.1. */
void
LookUpPort(int port, int checks)
{
   for (int i = 0; i < checks; i++) {
      SockDiagListener found;
      struct sockaddr_storage v4 = LoopbackAt(AF_INET, port);
      struct sockaddr_storage v6 = LoopbackAt(AF_INET6, port);
      EXPECT_EQ(SOCKDIAG_LOOKUP_FOUND, SockDiag_TcpListenerReached(&v4, &found));
      EXPECT_EQ(SOCKDIAG_LOOKUP_NONE, SockDiag_TcpListenerReached(&v6, &found));
   }
}

/*
 * What a check costs that has the kernel hand back every IPv4 listener and
 * picks the port out itself: plain dumps of the table, read to their end;
 * the number of listeners the last one held.
 */
size_t
DumpEveryListener(int dumps)
{
   size_t records = 0;
   int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
   EXPECT_GE(fd, 0);
   alignas(struct nlmsghdr) static char answer[65536];
   for (int i = 0; i < dumps && fd >= 0; i++) {
      struct {
         struct nlmsghdr header;
         struct inet_diag_req_v2 req;
      } request = {};
      request.header.nlmsg_len = sizeof request;
      request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
      request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
      request.req.sdiag_family = AF_INET;
      request.req.sdiag_protocol = IPPROTO_TCP;
      request.req.idiag_states = 1u << TCP_LISTEN;
      EXPECT_EQ(static_cast<ssize_t>(sizeof request), send(fd, &request, sizeof request, 0));
      records = 0;
      for (bool done = false; !done;) {
         ssize_t n = recv(fd, answer, sizeof answer, 0);
         if (n <= 0) {
            ADD_FAILURE() << "the dump was cut";
            break;
         }
         for (struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(answer); NLMSG_OK(h, static_cast<size_t>(n));
              h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
               done = true;
               break;
            }
            const struct inet_diag_msg *msg = static_cast<const struct inet_diag_msg *>(NLMSG_DATA(h));
            records += msg->id.idiag_sport != 0 ? 1 : 0;
         }
      }
   }
   if (fd >= 0) {
      close(fd);
   }
   return records;
}

/* Takes the first listener it is handed and ends the walk. */
bool
TakeFirst(const SockDiagListener *listener, void *data)
{
   Collect(listener, data);
   return false;
}

/* Whether some listener has this family, uid and (for AF_INET) address. */
bool
HasListener(const std::vector<SockDiagListener> &listeners, int family, uid_t uid, const char *ipv4 = nullptr)
{
   for (const SockDiagListener &l : listeners) {
      struct in_addr address;
      if (l.family == family && l.uid == uid &&
          (ipv4 == nullptr || (inet_pton(AF_INET, ipv4, &address) == 1 && memcmp(l.address, &address, 4) == 0))) {
         return true;
      }
   }
   return false;
}

/* The owner of the socket at the other end of an accepted connection. */
bool
PeerOwner(int accepted, uid_t *owner)
{
   struct sockaddr_storage local;
   struct sockaddr_storage peer;
   socklen_t localLength = sizeof local;
   socklen_t peerLength = sizeof peer;
   if (getsockname(accepted, reinterpret_cast<struct sockaddr *>(&local), &localLength) != 0 ||
       getpeername(accepted, reinterpret_cast<struct sockaddr *>(&peer), &peerLength) != 0) {
      return false;
   }
   return SockDiag_TcpOwner(&peer, &local, owner);
}

TEST(SockDiag, FindsTheOwnerOfBothEndsOfOurConnection)
{
   int port = 0;
   int listener = ListenLoopback(&port);
   ASSERT_GE(listener, 0);
   int client = ConnectLoopback(port);
   ASSERT_GE(client, 0);
   int accepted = accept(listener, nullptr, nullptr);
   ASSERT_GE(accepted, 0);
   uid_t owner = 12345;
   EXPECT_TRUE(PeerOwner(accepted, &owner));
   EXPECT_EQ(geteuid(), owner);

   close(client);
   close(accepted);
   // A connection that does not exist has no owner.
   struct sockaddr_storage a = {};
   struct sockaddr_in *in = reinterpret_cast<struct sockaddr_in *>(&a);
   in->sin_family = AF_INET;
   in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   in->sin_port = htons(1);
   EXPECT_FALSE(SockDiag_TcpOwner(&a, &a, &owner));
   close(listener);
}

TEST(SockDiag, TellsAnotherUsersSocketsFromOurs)
{
   SKIP_UNLESS_ROOT();
   ScratchDir dir;
   int port = 0;
   int listener = ListenLoopback(&port);
   ASSERT_GE(listener, 0);
   ChildProcess client;
   ChildSpawn spawn;
   spawn.stdoutPath = dir.Join("client.out");
   ASSERT_TRUE(client.Start(SocketPeerCommand(true, {"silent", std::to_string(port), "1", "30"}), spawn));
   int accepted = accept(listener, nullptr, nullptr);
   ASSERT_GE(accepted, 0);
   uid_t owner = 0;
   EXPECT_TRUE(PeerOwner(accepted, &owner));
   EXPECT_EQ(kNobody, owner);
   close(accepted);
   close(listener);

   // Another user listening at both loopback addresses of a port (at 127.0.0.1 alone where there is no ::1), and
   // we at neither.
   const std::string noIpv6 = WhyNoLoopbackAddress("::1");
   std::vector<std::string> addresses = {"127.0.0.1", "::1"};
   if (!noIpv6.empty()) {
      printf("the other user listens at 127.0.0.1 alone: %s\n", noIpv6.c_str());
      addresses.pop_back();
   }
   int free = FreeLoopbackPort();
   ChildProcess strangerListens;
   ASSERT_TRUE(StartStrangerListener(&strangerListens, dir.Join("listen.out"), free, addresses))
      << "awaited the listener of uid 65534: " << dir.ReadFile("listen.out");
   std::vector<SockDiagListener> found = ListenersOn(free);
   EXPECT_EQ(addresses.size(), found.size());
   EXPECT_TRUE(HasListener(found, AF_INET, kNobody, "127.0.0.1"));
   EXPECT_EQ(noIpv6.empty(), HasListener(found, AF_INET6, kNobody));
   EXPECT_FALSE(HasListener(found, AF_INET, geteuid()));
}

TEST(SockDiag, ListsOnlyTheListenersOfThePort)
{
   int port = 0;
   int listener = ListenLoopback(&port);
   ASSERT_GE(listener, 0);
   int client = ConnectLoopback(port);  // a connected socket on the port is not a listener
   ASSERT_GE(client, 0);
   std::vector<SockDiagListener> found = ListenersOn(port);
   ASSERT_EQ(1u, found.size());
   EXPECT_TRUE(HasListener(found, AF_INET, geteuid(), "127.0.0.1"));
   close(client);
   close(listener);
   EXPECT_TRUE(ListenersOn(port).empty());

   // A walk that the visitor ends is a lookup that worked, and the rest of
   // its answer (the IPv6 table's too, where the loopback has ::1) does not
   // leak into the next lookup.
   const std::string noIpv6 = WhyNoLoopbackAddress("::1");
   if (!noIpv6.empty()) {
      printf("the third listener is at 127.0.0.3: %s\n", noIpv6.c_str());
   }
   ScratchDir dir;
   const int shared = FreeLoopbackPort();
   ChildProcess three;
   PeerListenerOptions asUs;
   asUs.asNobody = false;
   ASSERT_TRUE(StartPeerListener(&three, dir.Join("three.out"), shared,
                                 {"127.0.0.1", "127.0.0.2", noIpv6.empty() ? "::1" : "127.0.0.3"}, asUs))
      << dir.ReadFile("three.out");
   for (int round = 0; round < 2; round++) {
      std::vector<SockDiagListener> first;
      EXPECT_TRUE(SockDiag_TcpListeners(static_cast<uint16_t>(shared), TakeFirst, &first));
      EXPECT_EQ(1u, first.size());
      EXPECT_EQ(3u, ListenersOn(shared).size());
   }
   three.Stop(SIGKILL, 0);
}

/*
 * Where a connection to a loopback address lands, as the kernel picks it:
 * the address before a wildcard, an IPv6 socket that takes IPv4 too for
 * 127.0.0.1, nothing for a listener that neither connection reaches, one
 * member of a SO_REUSEPORT group.
 */
TEST(SockDiag, ALookupFindsTheListenerAConnectionReaches)
{
   struct Row {
      const char *address;
      int v6only;       // for an IPv6 address
      int sockets;      // more than one: a SO_REUSEPORT group
      int fromIpv4;     // the family of the listener found for 127.0.0.1, 0 for none
      int fromIpv6;     // and for ::1
   } rows[] = {
      {"127.0.0.1", 0, 1, AF_INET, 0},
      {"0.0.0.0", 0, 1, AF_INET, 0},
      {"::", 0, 1, AF_INET6, AF_INET6},
      {"::", 1, 1, 0, AF_INET6},
      {"::1", 1, 1, 0, AF_INET6},
      {"::ffff:127.0.0.1", 0, 1, AF_INET6, 0},
      {"127.0.0.2", 0, 1, 0, 0},
      {"127.0.0.1", 0, 3, AF_INET, 0},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(std::string(row.address) + (row.v6only ? " IPv6 only" : "") + " x" +
                   std::to_string(row.sockets));
      const std::string missing = WhyNoLoopbackAddress(row.address);
      if (!missing.empty()) {
         printf("skipped %s: %s\n", row.address, missing.c_str());
         continue;
      }
      const int port = FreeLoopbackPort();
      const bool ipv6 = strchr(row.address, ':') != nullptr;
      std::vector<int> held;
      for (int i = 0; i < row.sockets; i++) {
         int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         int one = 1;
         struct sockaddr_storage at = {};
         socklen_t length;
         if (ipv6) {
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &row.v6only, sizeof row.v6only);
            struct sockaddr_in6 *in6 = reinterpret_cast<struct sockaddr_in6 *>(&at);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET6, row.address, &in6->sin6_addr);
            length = sizeof *in6;
         } else {
            struct sockaddr_in *in = reinterpret_cast<struct sockaddr_in *>(&at);
            in->sin_family = AF_INET;
            in->sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, row.address, &in->sin_addr);
            length = sizeof *in;
         }
         if (row.sockets > 1) {
            setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
         }
         ASSERT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr *>(&at), length)) << strerror(errno);
         ASSERT_EQ(0, listen(fd, 1));
         held.push_back(fd);
      }
      for (int family : {AF_INET, AF_INET6}) {
         const int expected = family == AF_INET ? row.fromIpv4 : row.fromIpv6;
         struct sockaddr_storage asked = LoopbackAt(family, port);
         SockDiagListener found = {};
         EXPECT_EQ(expected != 0 ? SOCKDIAG_LOOKUP_FOUND : SOCKDIAG_LOOKUP_NONE,
                   SockDiag_TcpListenerReached(&asked, &found))
            << (family == AF_INET ? "127.0.0.1" : "::1");
         if (expected != 0) {
            EXPECT_EQ(expected, found.family);
            EXPECT_EQ(geteuid(), found.uid);
            EXPECT_EQ(ipv6 ? row.v6only : -1, found.v6only);
         }
      }
      for (int fd : held) {
         close(fd);
      }
   }
}

/*
 * A check costs what the port's own listeners cost, however many sockets
 * listen at other ports: the lookups of the listeners that connections
 * reach cost what they cost alone; the walk of the port's listeners that
 * stands in where the kernel does not look up costs that plus the kernel's
 * walk past the others (it hands back only those of the port asked for).
 * Each is weighed against itself alone and against a check that has them
 * all handed back, on the same machine at the same time. The others listen
 * at another loopback address, on ports the system does not pick, so that
 * other programs' ports are left alone.
 */
TEST(SockDiag, ListenersAtOtherPortsAddLittleToACheck)
{
   const std::string noLimit = RaiseFileLimit(8000 + 64);
   if (!noLimit.empty()) {
      GTEST_SKIP() << noLimit;
   }
   int port = 0;
   int listener = ListenLoopback(&port);
   ASSERT_GE(listener, 0);
   const int kChecks = 40;
   const double alone = ThreadSecondsOf([&] { CheckPort(port, kChecks); });
   const double lookedUpAlone = ThreadSecondsOf([&] { LookUpPort(port, kChecks); });

   std::vector<int> others;
   for (int otherPort = 20000; otherPort < 28000; otherPort++) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in addr = {};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(otherPort));
      inet_pton(AF_INET, "127.0.0.3", &addr.sin_addr);
      if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0) {
         others.push_back(fd);
      } else if (fd >= 0) {
         close(fd);
      }
   }
   ASSERT_GE(others.size(), 4000u) << "too few other listeners";
   const double crowded = ThreadSecondsOf([&] { CheckPort(port, kChecks); });
   const double lookedUpCrowded = ThreadSecondsOf([&] { LookUpPort(port, kChecks); });
   size_t handedBack = 0;
   const double everyOne = ThreadSecondsOf([&] { handedBack = DumpEveryListener(kChecks); });
   for (int fd : others) {
      close(fd);
   }
   close(listener);
   EXPECT_GE(handedBack, others.size());
   EXPECT_LT(crowded, 2 * alone + everyOne / 2)
      << kChecks << " walks alone " << alone << " s, beside " << others.size() << " other listeners " << crowded
      << " s, with every listener handed back " << everyOne << " s";
   // The bridge's check: about what it costs alone, the slack a small part of one walk past them all.
   EXPECT_LT(lookedUpCrowded, 2 * lookedUpAlone + everyOne / 20)
      << kChecks << " lookups alone " << lookedUpAlone << " s, beside " << others.size() << " other listeners "
      << lookedUpCrowded << " s, with every listener handed back " << everyOne << " s";
}

TEST(SockDiag, AnswersWithNoDescriptorLeftOnceReserved)
{
   ChildResult r = RunInChild([] {
      int port = 0;
      int listener = ListenLoopback(&port);
      if (listener < 0 || !SockDiag_Reserve()) {
         printf("setup failed\n");
         return;
      }
      // Every descriptor taken.
      struct rlimit limit;
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = 64;
      setrlimit(RLIMIT_NOFILE, &limit);
      while (dup(0) >= 0) {
      }
      int spare = socket(AF_NETLINK, SOCK_DGRAM, 0);
      std::vector<SockDiagListener> found;
      found.reserve(2);
      bool asked = SockDiag_TcpListeners(static_cast<uint16_t>(port), Collect, &found);
      printf("spare %d asked %d count %zu uid %d\n", spare >= 0 ? 1 : 0, asked ? 1 : 0, found.size(),
             found.size() == 1 && found[0].uid == geteuid() ? 1 : 0);
   });
   ASSERT_TRUE(r.exited) << r.err;
   EXPECT_EQ("spare 0 asked 1 count 1 uid 1\n", r.out);
}

}  // namespace
