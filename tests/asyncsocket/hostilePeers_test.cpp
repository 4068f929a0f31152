/*
 * The TCP and TLS listeners under hostile and exhausting peers, each case in
 * a child process limited to 256 descriptors. The child serves on the poll
 * loop, runs the peers (tlsPeer.py) and prints what it measured as
 * "name value" lines, which the parent checks.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

#include "asyncsocket/socketTestKit.h"
#include "config/config.h"
#include "pollDefault/pollDefault.h"
#include "public/sanitizerBuild.h"
#include "support/logCapture.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"

namespace {

const rlim_t kDescriptorLimit = 256;

double
Number(const std::map<std::string, std::string> &report, const std::string &key)
{
   auto found = report.find(key);
   return found == report.end() ? -1 : atof(found->second.c_str());
}

/* What every child does first: the descriptor limit, the poll loop, logging to memory, TLS. */
void
ChildSetUp(const ScratchDir &dir)
{
   // The soft limit only: the peers this child starts raise theirs again.
   struct rlimit limit;
   getrlimit(RLIMIT_NOFILE, &limit);
   limit.rlim_cur = kDescriptorLimit;
   setrlimit(RLIMIT_NOFILE, &limit);
   PollDefault_Install(nullptr);
   kit::StartTlsProcess(dir);
}

std::vector<std::string>
Peer(const std::vector<std::string> &args)
{
   std::vector<std::string> argv = {"/usr/bin/python3", kit::PeerScript()};
   argv.insert(argv.end(), args.begin(), args.end());
   return argv;
}

void
CloseAll(kit::EchoServer &server)
{
   for (auto &conn : server.conns_) {
      if (!conn->closed) {
         conn->closed = true;
         AsyncSocket_CloseSocket(conn->sock);
      }
   }
}

TEST(HostilePeersTest, ListenerSurvivesDescriptorExhaustionAndAcceptsAgain)
{
   ScratchDir dir;
   ChildResult r = RunInChild(
      [&] {
         ChildSetUp(dir);
         LogCapture log;
         int baseline = kit::OpenDescriptors();
         {
            kit::EchoServer server(nullptr);
            std::string port = std::to_string(server.Port());
            kit::Child hold(Peer({"hold", port, "300", "3"}), dir.Join("hold.out"));
            bool done = kit::ServeUntilDone({&hold}, 60000);
            kit::PollUntil([&] { return server.OpenConnections() == 0; }, 10000);
            kit::Child probe(Peer({"echo", port, "0", "-", "1000", "4096", "0"}), dir.Join("probe.out"));
            bool probed = kit::ServeUntilDone({&probe}, 20000);
            printf("done %d\nprobed %d\n", done, probed);
            printf("held %s", hold.Output().substr(5).c_str());
            printf("probe %s", probe.Output().c_str());
            int sevens = 0;
            for (int e : server.listenerErrors) {
               sevens += e == ASOCKERR_ACCEPT;
            }
            printf("accepterrors %d\n", sevens);
            printf("acceptlines %d\n", kit::LogCount(log, "accept failed on fd"));
            printf("listenerstate %d\n", AsyncSocket_QueryState(server.Listener()));
            printf("accepted %d\n", server.accepted);
            CloseAll(server);
         }
         printf("descriptors %d\n", kit::OpenDescriptors() - baseline);
         fflush(stdout);
         _exit(0);
      },
      ChildOptions{false, 120});
   ASSERT_TRUE(r.exited) << r.err;
   std::map<std::string, std::string> report = kit::ParseReport(r.out);
   EXPECT_EQ(1, Number(report, "done")) << r.out;
   EXPECT_EQ(1, Number(report, "probed")) << r.out;
   EXPECT_GE(Number(report, "held"), 250) << r.out;
   EXPECT_EQ(0u, report["probe"].find("OK 1000")) << r.out;
   EXPECT_GE(Number(report, "accepterrors"), 1) << r.out;
   // Accepting rests 100 ms after running out: a few failures a second, not one per pass.
   EXPECT_LE(Number(report, "acceptlines"), 100) << r.out;
   EXPECT_EQ(AsyncSocketListening, Number(report, "listenerstate")) << r.out;
   EXPECT_EQ(0, Number(report, "descriptors")) << r.out;
}

/*
 * A probe peer's "worst W median M served S failures F": its round trips in
 * seconds, the slowest TLS handshake and echo after the TCP connect, and the
 * rounds not served.
 */
struct ProbeRounds {
   double worst = -1;
   double median = -1;
   double served = -1;
   int failures = -1;
};

ProbeRounds
ParseProbe(const std::string &line)
{
   ProbeRounds rounds;
   if (sscanf(line.c_str(), "worst %lf median %lf served %lf failures %d", &rounds.worst, &rounds.median,
              &rounds.served, &rounds.failures) != 4) {
      return ProbeRounds();
   }
   return rounds;
}

TEST(HostilePeersTest, GoodClientIsServedWhileHostilePeersRun)
{
   ScratchDir dir;
   kit::TestCert cert = kit::MakeTestCert(dir);
   ASSERT_FALSE(cert.cert.empty());
   ChildResult r = RunInChild(
      [&] {
         // Line by line, so that a child killed at its time-out still leaves what it measured.
         setvbuf(stdout, nullptr, _IOLBF, 0);
         ChildSetUp(dir);
         LogCapture log;
         SSL_CTX *ctx = kit::ServerContext(cert);
         int baseline = kit::OpenDescriptors();
         {
            kit::EchoServer server(ctx);
            std::string port = std::to_string(server.Port());
            // The same rounds without hostile peers: what the machine's load alone makes of a round trip.
            kit::Child alone(Peer({"probe", port, cert.cert, "10", "300"}), dir.Join("alone.out"));
            kit::ServeUntilDone({&alone}, 60000);
            printf("alone %s", alone.Output().c_str());
            kit::Child hostile(Peer({"hostile", port, cert.cert, "6"}), dir.Join("hostile.out"));
            kit::PollFor(1000);
            kit::Child probe(Peer({"probe", port, cert.cert, "10", "300"}), dir.Join("probe.out"));
            bool done = kit::ServeUntilDone({&hostile, &probe}, 60000);
            printf("done %d\n", done);
            printf("hostile %s", hostile.Output().c_str());
            printf("acceptfailed %d spurious %d accepted %d maxopen %d\n", kit::LogCount(log, "accept failed"),
                   kit::LogCount(log, "spurious"), server.accepted, server.OpenConnections());
            printf("probe %s", probe.Output().c_str());

            kit::Child hold(Peer({"hold", port, "300", "2"}), dir.Join("hold.out"));
            kit::ServeUntilDone({&hold}, 60000);
            kit::PollUntil([&] { return server.OpenConnections() == 0; }, 10000);
            kit::Child after(Peer({"probe", port, cert.cert, "1", "0"}), dir.Join("after.out"));
            kit::ServeUntilDone({&after}, 20000);
            printf("after %s", after.Output().c_str());
            printf("hold %s", hold.Output().c_str());
            printf("listenerstate %d\n", AsyncSocket_QueryState(server.Listener()));
            printf("open %d\n", server.OpenConnections());
            CloseAll(server);
            double before = kit::CpuSeconds();
            kit::PollFor(1000);
            printf("idlecpu %.3f\n", kit::CpuSeconds() - before);
         }
         SSL_CTX_free(ctx);
         printf("descriptors %d\n", kit::OpenDescriptors() - baseline);
         fflush(stdout);
         _exit(0);
      },
      ChildOptions{false, 150});
   ASSERT_TRUE(r.exited) << r.out << r.err;
   std::map<std::string, std::string> report = kit::ParseReport(r.out);
   EXPECT_EQ(1, Number(report, "done")) << r.out;
   EXPECT_NE(std::string::npos, report["hostile"].find("connectclose=")) << r.out;
   ProbeRounds alone = ParseProbe(report["alone"]);
   ProbeRounds probe = ParseProbe(report["probe"]);
   ProbeRounds after = ParseProbe(report["after"]);
   // Every round served, among hostile peers and without them.
   EXPECT_EQ(0, alone.failures) << r.out;
   EXPECT_EQ(0, probe.failures) << r.out;
   EXPECT_EQ(0, after.failures) << r.out;
   EXPECT_GT(probe.served, 0) << r.out;
   // No round waits for a hostile peer: the slowest handshake and echo among them stays within a few
   // times the slowest one without them, which the machine's load slows as much. The TCP connect is
   // left out: while a flood of connects fills the listen queue on a loaded machine, the kernel drops
   // a SYN and the connect waits a second for its retransmission, wherever the server is; a listener
   // that stops accepting fails the round at the probe's 5 s instead. A server held by a hostile peer
   // keeps the handshake for the seconds that peer holds on.
   const double kSlowdown = 5.0;
   // The floor is the bound an unloaded machine meets; a sanitizer's instrumentation slows every
   // round trip several times over.
#if QV_SANITIZER_BUILD
   const double kFloorSeconds = 3.0;
#else
   const double kFloorSeconds = 1.0;
#endif
   double unhindered = std::max(alone.served, after.served);
   EXPECT_LT(probe.served, std::max(kFloorSeconds, kSlowdown * unhindered)) << r.out;
   EXPECT_EQ(AsyncSocketListening, Number(report, "listenerstate")) << r.out;
   // Process CPU, which other processes' load hardly adds to; a loop that spins takes far more.
   EXPECT_LT(Number(report, "idlecpu"), 0.1) << r.out;
   EXPECT_EQ(0, Number(report, "descriptors")) << r.out;
}

}  // namespace
