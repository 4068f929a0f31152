/*
 * The text tables of the kernel's TCP sockets against real sockets, with the
 * socket diagnostics as the independent oracle: both views of the same
 * kernel must name the same listeners. Another user's listener needs root.
 */
#include "misc/procNetTcp.h"

#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "misc/sockDiag.h"
#include "support/childProcess.h"
#include "support/loopback.h"
#include "support/privilegedTest.h"
#include "support/scratchDir.h"
#include "support/socketPeer.h"

namespace {

using Listener = std::tuple<int, std::string, uid_t>;

bool
Collect(const SockDiagListener *listener, void *data)
{
   // The entry is copied, so the vector does not depend on the pointer staying valid after the
   // visitor returns. Returning true below asks for the next one.
   static_cast<std::vector<SockDiagListener> *>(data)->push_back(*listener);
   return true;
}

// Turns entries into tuples that can be compared and puts them in order, since the two sources
// need not list sockets in the same sequence.
std::vector<Listener>
Sorted(const std::vector<SockDiagListener> &found)
{
   std::vector<Listener> out;
   for (const SockDiagListener &l : found) {
      out.emplace_back(l.family, std::string(reinterpret_cast<const char *>(l.address), 16), l.uid);
   }
   std::sort(out.begin(), out.end());
   return out;
}

/* The listeners of port as each way of asking sees them. */
void
ExpectBothViewsAgree(int port, size_t expectedCount)
{
   // The two sources are read one after the other, not as one snapshot, so callers must keep the
   // port's listeners unchanged during the call.
   std::vector<SockDiagListener> fromText;
   std::vector<SockDiagListener> fromDiag;
   ASSERT_TRUE(ProcNetTcp_Listeners(static_cast<uint16_t>(port), Collect, &fromText));
   ASSERT_TRUE(SockDiag_TcpListeners(static_cast<uint16_t>(port), Collect, &fromDiag));
   // Agreement alone would also hold if both lists were empty, so the number is checked
   // separately.
   EXPECT_EQ(expectedCount, fromText.size());
   EXPECT_EQ(Sorted(fromDiag), Sorted(fromText));
}

TEST(ProcNetTcp, NamesTheSameListenersAsTheSocketDiagnostics)
{
   int port = 0;
   int listener = ListenLoopback(&port);
   ASSERT_GE(listener, 0);
   int client = ConnectLoopback(port);  // a connected socket on the port is not a listener
   ASSERT_GE(client, 0);
   ExpectBothViewsAgree(port, 1);
   close(client);
   close(listener);
   // Whatever the closed connection leaves behind on the port is not in the listening state and
   // must not be counted.
   ExpectBothViewsAgree(port, 0);
}

/* Takes the first listener it is handed and ends the walk. */
bool
TakeFirst(const SockDiagListener *listener, void *data)
{
   Collect(listener, data);
   return false;
}

/* A walk that the visitor ends stops there, the IPv6 table left unread, and the lookup still worked. */
TEST(ProcNetTcp, AWalkTheVisitorEndsStopsThere)
{
   const std::string noIpv6 = WhyNoLoopbackAddress("::1");
   if (!noIpv6.empty()) {
      GTEST_SKIP() << noIpv6;
   }
   ScratchDir dir;
   const int port = FreeLoopbackPort();
   ChildProcess ours;
   PeerListenerOptions asUs;
   // Keeps the listener under our own user, so this test can run without root.
   asUs.asNobody = false;
   ASSERT_TRUE(StartPeerListener(&ours, dir.Join("ours.out"), port, {"127.0.0.1", "127.0.0.2", "::1"}, asUs))
      << dir.ReadFile("ours.out");
   std::vector<SockDiagListener> first;
   // True reports that the lookup worked, not that it was complete; a visitor that stops early is
   // no failure.
   EXPECT_TRUE(ProcNetTcp_Listeners(static_cast<uint16_t>(port), TakeFirst, &first));
   ASSERT_EQ(1u, first.size());
   // The first entry is IPv4 because that table is read before the IPv6 one.
   EXPECT_EQ(AF_INET, first[0].family);
   // Shows that three listeners were really there, so the single entry above came from stopping
   // and not from a short table.
   ExpectBothViewsAgree(port, 3);
   ours.Stop(SIGKILL, 0);
}

TEST(ProcNetTcp, TellsAnotherUsersListenersOfEitherFamilyFromOurs)
{
   SKIP_UNLESS_ROOT();
   const std::string noIpv6 = WhyNoLoopbackAddress("::1");
   if (!noIpv6.empty()) {
      GTEST_SKIP() << noIpv6;
   }
   ScratchDir dir;
   int port = FreeLoopbackPort();
   ChildProcess stranger;
   ASSERT_TRUE(StartStrangerListener(&stranger, dir.Join("listen.out"), port, {"127.0.0.1", "::1"}))
      << dir.ReadFile("listen.out");
   ExpectBothViewsAgree(port, 2);
   std::vector<SockDiagListener> found;
   ASSERT_TRUE(ProcNetTcp_Listeners(static_cast<uint16_t>(port), Collect, &found));
   for (const SockDiagListener &l : found) {
      // Checked for both families, because each comes from a table of its own and the uid has to
      // be read correctly from either.
      EXPECT_EQ(65534u, l.uid);
   }
}

TEST(ProcNetTcp, ReadsOnlyWellFormedListenLines)
{
   struct Row {
      const char *name;
      const char *line;
      int family;
      bool listener;
   };
   const char kListen4[] = "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1";
   const std::vector<Row> rows = {
      {"IPv4 listener", kListen4, AF_INET, true},
      {"heading", "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
       AF_INET, false},
      {"established", "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000 0 2 1",
       AF_INET, false},
      {"IPv4 line read as IPv6", kListen4, AF_INET6, false},
      {"address cut", "   0: 0100007:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 1 1",
       AF_INET, false},
      {"no uid", "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000", AF_INET, false},
      {"uid not a number", "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 x1 0",
       AF_INET, false},
      {"IPv6 loopback listener",
       "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
       "00000000:00000000 00:00000000 00000000     0        0 3 1",
       AF_INET6, true},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.name);
      SockDiagListener listener;
      uint16_t port = 0;
      bool parsed = ProcNetTcp_ParseListener(row.line, row.family, &listener, &port);
      EXPECT_EQ(row.listener, parsed);
      // The outputs are looked at only after success; nothing is expected of them for a refused
      // line.
      if (parsed) {
         EXPECT_EQ(8080, port);
         EXPECT_EQ(row.family, listener.family);
      }
   }
   // Addresses come out in network byte order, as the socket diagnostics give them.
   SockDiagListener listener;
   uint16_t port = 0;
   ASSERT_TRUE(ProcNetTcp_ParseListener(kListen4, AF_INET, &listener, &port));
   // The text's 0100007F has to come out as the bytes 7F 00 00 01, the reverse of the order in
   // which its digits are printed.
   const unsigned char loopback4[4] = {127, 0, 0, 1};
   EXPECT_EQ(0, memcmp(listener.address, loopback4, 4));
   EXPECT_EQ(1000u, listener.uid);
}

}  // namespace
