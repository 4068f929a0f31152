/*
 * The text tables of the kernel's TCP sockets against real sockets, with the
 * socket diagnostics as the independent oracle: both views of the same
 * kernel must name the same listeners. Another user's listener needs root.
 */
#include "misc/procNetTcp.h"

#include <netinet/in.h>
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

std::vector<Listener>
Sorted(const SockDiagListener *found, size_t count)
{
   std::vector<Listener> out;
   for (size_t i = 0; i < count; i++) {
      out.emplace_back(found[i].family, std::string(reinterpret_cast<const char *>(found[i].address), 16),
                       found[i].uid);
   }
   std::sort(out.begin(), out.end());
   return out;
}

/* The listeners of port as each way of asking sees them. */
void
ExpectBothViewsAgree(int port, size_t expectedCount)
{
   SockDiagListener fromText[8];
   SockDiagListener fromDiag[8];
   size_t textCount = 99;
   size_t diagCount = 99;
   ASSERT_TRUE(ProcNetTcp_Listeners(static_cast<uint16_t>(port), fromText, 8, &textCount));
   ASSERT_TRUE(SockDiag_TcpListeners(static_cast<uint16_t>(port), fromDiag, 8, &diagCount));
   EXPECT_EQ(expectedCount, textCount);
   ASSERT_EQ(diagCount, textCount);
   EXPECT_EQ(Sorted(fromDiag, diagCount), Sorted(fromText, textCount));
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
   ExpectBothViewsAgree(port, 0);
}

TEST(ProcNetTcp, TellsAnotherUsersListenersOfEitherFamilyFromOurs)
{
   SKIP_UNLESS_ROOT();
   ScratchDir dir;
   int port = FreeLoopbackPort();
   ChildProcess stranger;
   ASSERT_TRUE(StartStrangerListener(&stranger, dir.Join("listen.out"), port, {"127.0.0.1", "::1"}))
      << dir.ReadFile("listen.out");
   ExpectBothViewsAgree(port, 2);
   SockDiagListener found[2];
   size_t count = 0;
   ASSERT_TRUE(ProcNetTcp_Listeners(static_cast<uint16_t>(port), found, 2, &count));
   for (size_t i = 0; i < count; i++) {
      EXPECT_EQ(65534u, found[i].uid);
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
      if (parsed) {
         EXPECT_EQ(8080, port);
         EXPECT_EQ(row.family, listener.family);
      }
   }
   // Addresses come out in network byte order, as the socket diagnostics give them.
   SockDiagListener listener;
   uint16_t port = 0;
   ASSERT_TRUE(ProcNetTcp_ParseListener(kListen4, AF_INET, &listener, &port));
   const unsigned char loopback4[4] = {127, 0, 0, 1};
   EXPECT_EQ(0, memcmp(listener.address, loopback4, 4));
   EXPECT_EQ(1000u, listener.uid);
}

}  // namespace
