/*
 * The default server context as outside scanners see it: a TLS echo server
 * on a context from SSL_NewDefaultServerContext, once per "tls.protocols"
 * value (each in its own child, since the settings are read once per
 * process), probed by sslscan, testssl and `openssl s_client`.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "asyncsocket/socketTestKit.h"
#include "config/config.h"
#include "pollDefault/pollDefault.h"
#include "support/logCapture.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"

namespace {

bool
Have(const char *program)
{
   return system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

/* Serves the default-shaped context while each scanner runs; prints the scanners' outputs one after another. */
void
ServeAndScan(const ScratchDir &dir, const kit::TestCert &cert, const char *protocols, bool withTestssl)
{
   PollDefault_Install(nullptr);
   LogCapture log;
   std::string assignment = std::string("tls.protocols=") + (protocols != nullptr ? protocols : "");
   kit::StartTlsProcess(dir, protocols != nullptr ? assignment.c_str() : nullptr);
   SSL_CTX *ctx = kit::ServerContext(cert);
   {
      kit::EchoServer server(ctx);
      std::string target = "127.0.0.1:" + std::to_string(server.Port());
      std::vector<std::vector<std::string>> scans = {
         {"sslscan", "--no-colour", "--no-cipher-details", "--no-groups", "--no-heartbleed", "--timeout=15",
          target},
         {"sh", "-c", "openssl s_client -connect " + target + " -tls1_2 -CAfile " + cert.cert + " </dev/null"},
      };
      if (withTestssl) {
         scans.push_back({"testssl", "--quiet", "--color", "0", "--warnings", "off", "-p", "-C", target});
      }
      for (const auto &argv : scans) {
         // A scanner whose probe times out on a loaded machine stops its report short; one that ends without
         // its last protocol line is run again, up to three times.
         bool done = false;
         std::string output;
         for (int attempt = 0; attempt < 3; attempt++) {
            kit::Child scanner(argv, dir.Join("scan.out"));
            done = kit::PollUntil([&] { return scanner.Poll(); }, 90000);
            output = scanner.Output();
            if (!done || argv[0] != "sslscan" || output.find("TLSv1.3 ") != std::string::npos) {
               break;
            }
         }
         printf("=== %s %s\n%s", argv[0].c_str(), done ? "done" : "timed out", output.c_str());
      }
   }
   SSL_CTX_free(ctx);
   fflush(stdout);
   _exit(0);
}

std::string
Section(const std::string &out, const std::string &scanner)
{
   size_t start = out.find("=== " + scanner + " ");
   if (start == std::string::npos) {
      return "";
   }
   size_t end = out.find("=== ", start + 4);
   return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(TlsScanTest, DefaultServerContextOffersWhatTheProtocolListAllows)
{
   if (!Have("sslscan")) {
      GTEST_SKIP() << "sslscan is not installed";
   }
   ScratchDir dir;
   kit::TestCert cert = kit::MakeTestCert(dir);
   ASSERT_FALSE(cert.cert.empty());
   const struct {
      const char *protocols;
      bool tls12;
      bool testssl;
   } rows[] = {
      {nullptr, true, true},
      {"TLS1.1, tls1.2", true, false},
      {"tls1.3", false, false},
   };
   for (const auto &row : rows) {
      SCOPED_TRACE(row.protocols != nullptr ? row.protocols : "unset");
      bool testssl = row.testssl && Have("testssl");
      ChildResult r = RunInChild([&] { ServeAndScan(dir, cert, row.protocols, testssl); }, ChildOptions{false, 200});
      ASSERT_TRUE(r.exited) << r.out;
      std::string scan = Section(r.out, "sslscan");
      EXPECT_NE(std::string::npos, scan.find(row.tls12 ? "TLSv1.2   enabled" : "TLSv1.2   disabled")) << scan;
      // No word of the list turns TLS 1.3 on, and nothing older than the list is offered.
      EXPECT_NE(std::string::npos, scan.find("TLSv1.3   disabled")) << scan;
      EXPECT_NE(std::string::npos, scan.find("TLSv1.0   disabled")) << scan;
      EXPECT_NE(std::string::npos, scan.find("SSLv3     disabled")) << scan;
      std::string client = Section(r.out, "sh");
      if (row.tls12) {
         EXPECT_NE(std::string::npos, client.find("Protocol  : TLSv1.2")) << client;
         EXPECT_EQ(std::string::npos, client.find("TLS session ticket:")) << client;
         EXPECT_NE(std::string::npos, client.find("Compression: NONE")) << client;
      }
      if (testssl) {
         std::string report = Section(r.out, "testssl");
         EXPECT_NE(std::string::npos, report.find("TLS 1.2    offered")) << report;
         EXPECT_NE(std::string::npos, report.find("TLS 1.3    not offered")) << report;
         EXPECT_NE(std::string::npos, report.find("TLS 1.1    not offered")) << report;
         EXPECT_NE(std::string::npos, report.find("not vulnerable (OK)")) << report;  // CRIME: no compression
      }
   }
}

}  // namespace
