/*
 * Both servers under the socket tests' hostile peers (half-open and stalled
 * TLS connections, slow and garbage writers, connect-and-close storms) and
 * then short of descriptors: good clients are served throughout, the
 * listeners keep listening, and nothing is left open afterwards. Runs in a
 * child process, which prints what it measured as "name value" lines.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>

#include <map>
#include <sstream>
#include <string>

#include "server/websocket/peerCheck.h"
#include "support/runInChild.h"
#include "webHarness.h"

namespace {

// The parent starts the child and judges its report; limits, servers and peers live in the child,
// so the lowered descriptor limit leaves the test process alone. In the child the hostile peers
// start first and the good clients a second later, and one loop serves them all until they are
// done. Then the limit drops to just above what is open, goes back up, and two fresh clients show
// whether the servers recovered. The limit helper moves the soft limit and clamps it to the hard
// one, so it can go down and up again.
void
SetDescriptorLimit(rlim_t soft)
{
   struct rlimit limit;
   getrlimit(RLIMIT_NOFILE, &limit);
   limit.rlim_cur = soft < limit.rlim_max ? soft : limit.rlim_max;
   setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(WebHostilePeers, GoodClientsAreServedThroughHostileAndExhaustingPeers)
{
   ChildResult r = harness::RunTlsServerInChild(
      [](const harness::TlsChild &tls) {
         const ScratchDir &dir = tls.dir;
         const kit::TestCert &cert = tls.cert;
         LogCapture &log = tls.log;
         SetDescriptorLimit(1024);
         // The peer-user check keeps its one descriptor for the life of the process.
         PeerCheck_Reserve();
         // Counted before the harness exists, so the difference printed after its scope closes is
         // whatever the servers and peers left open.
         int baseline = kit::OpenDescriptors();
         {
            harness::WebHarness web(tls.ctx);
            std::string wsPort = std::to_string(web.ws->GetPort());
            std::string httpPort = std::to_string(web.http->GetPort());
            auto goodWs = [&](const char *name) {
               return kit::Child({"/usr/bin/python3", harness::PeerScript(), "ws", wsPort, cert.cert, "50"},
                                 dir.Join(name));
            };
            auto goodHttp = [&](const char *name) {
               return kit::Child({"curl", "-sS", "--cacert", cert.cert, "https://localhost:" + httpPort + "/a?ok"},
                                 dir.Join(name));
            };

            kit::Child hostileWs({"/usr/bin/python3", kit::PeerScript(), "hostile", wsPort, cert.cert, "5"},
                                 dir.Join("hostileWs.out"));
            kit::Child hostileHttp({"/usr/bin/python3", kit::PeerScript(), "hostile", httpPort, cert.cert, "5"},
                                   dir.Join("hostileHttp.out"));
            kit::PollFor(1000);
            kit::Child ws = goodWs("ws.out");
            kit::Child http = goodHttp("http.out");
            printf("during %d\n", kit::ServeUntilDone({&ws, &http, &hostileWs, &hostileHttp}, 90000));
            // There is no newline in this format: the peer's output has to end with its own, or
            // the next report line would join this one.
            printf("hostile %s", hostileWs.Output().c_str());
            printf("wsduring %s\n", ws.Output().find("close=1005") != std::string::npos ? "ok" : "failed");
            printf("httpduring %s\n", http.Output().c_str());

            // Short of descriptors: the held connections make accepts fail until they go.
            SetDescriptorLimit(kit::OpenDescriptors() + 32);
            kit::Child hold({"/usr/bin/python3", kit::PeerScript(), "hold", wsPort, "100", "2"},
                            dir.Join("hold.out"));
            kit::ServeUntilDone({&hold}, 60000);
            // Were 20 descriptors open, the lowered limit was 52. It goes back up before the next
            // good clients start, so they test recovery and not the shortage.
            SetDescriptorLimit(1024);
            kit::PollFor(1000);
            kit::Child wsAfter = goodWs("wsAfter.out");
            kit::Child httpAfter = goodHttp("httpAfter.out");
            kit::ServeUntilDone({&wsAfter, &httpAfter}, 60000);
            printf("acceptfailures %d\n", kit::LogCount(log, "still listening"));
            printf("wsafter %s\n", wsAfter.Output().find("close=1005") != std::string::npos ? "ok" : "failed");
            printf("httpafter %s\n", httpAfter.Output().c_str());
            // A listener that retried a failing accept without pause would burn much of this idle
            // second; the parent allows a tenth of it.
            double before = kit::CpuSeconds();
            kit::PollFor(1000);
            printf("idlecpu %.3f\n", kit::CpuSeconds() - before);
         }
         printf("descriptors %d\n", kit::OpenDescriptors() - baseline);
      },
      200);
   ASSERT_TRUE(r.exited) << r.err;
   // A name the child did not print reads as an empty string, which fails the text comparisons;
   // atoi makes it 0, below the one accept failure required.
   std::map<std::string, std::string> report = kit::ParseReport(r.out);
   EXPECT_EQ("1", report["during"]) << r.out;
   EXPECT_NE(std::string::npos, report["hostile"].find("connectclose=")) << r.out;
   EXPECT_EQ("ok", report["wsduring"]) << r.out;
   EXPECT_EQ("hello ok", report["httpduring"]) << r.out;
   EXPECT_GE(atoi(report["acceptfailures"].c_str()), 1) << r.out;
   EXPECT_EQ("ok", report["wsafter"]) << r.out;
   EXPECT_EQ("hello ok", report["httpafter"]) << r.out;
   EXPECT_LT(atof(report["idlecpu"].c_str()), 0.1) << r.out;
   EXPECT_EQ("0", report["descriptors"]) << r.out;
}

}  // namespace
