/*
 * The socket-table lookups against real sockets: this process's own, and
 * those of a peer run as the unused uid 65534 (needs root).
 */
#include "misc/sockDiag.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/childProcess.h"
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

   // Another user listening at both loopback addresses of a port, and we at neither.
   int free = FreeLoopbackPort();
   ChildProcess strangerListens;
   ASSERT_TRUE(StartStrangerListener(&strangerListens, dir.Join("listen.out"), free, {"127.0.0.1", "::1"}))
      << "awaited the listener of uid 65534: " << dir.ReadFile("listen.out");
   std::vector<SockDiagListener> found = ListenersOn(free);
   EXPECT_EQ(2u, found.size());
   EXPECT_TRUE(HasListener(found, AF_INET, kNobody, "127.0.0.1"));
   EXPECT_TRUE(HasListener(found, AF_INET6, kNobody));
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
   // its answer does not leak into the next lookup.
   ScratchDir dir;
   const int shared = FreeLoopbackPort();
   ChildProcess three;
   PeerListenerOptions asUs;
   asUs.asNobody = false;
   ASSERT_TRUE(StartPeerListener(&three, dir.Join("three.out"), shared, {"127.0.0.1", "127.0.0.2", "::1"}, asUs))
      << dir.ReadFile("three.out");
   for (int round = 0; round < 2; round++) {
      std::vector<SockDiagListener> first;
      EXPECT_TRUE(SockDiag_TcpListeners(static_cast<uint16_t>(shared), TakeFirst, &first));
      EXPECT_EQ(1u, first.size());
      EXPECT_EQ(3u, ListenersOn(shared).size());
   }
   three.Stop(SIGKILL, 0);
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
