/*
 * The default server context as outside scanners see it: a TLS echo server
 * on a context from SSL_NewDefaultServerContext, once per "tls.protocols"
 * value (each in its own child, since the settings are read once per
 * process), probed by sslscan, testssl and `openssl s_client`.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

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

/*
 * A scanner's report is awaited for as long as it takes: testssl alone needs
 * half a minute on an idle machine and several minutes at a load of twice the
 * cores (most of it its own start-up, which no option shortens). The limits
 * only guard against a scanner that hangs.
 */
const int kSslscanHangMs = 5 * 60 * 1000;
const int kTestsslHangMs = 12 * 60 * 1000;
const unsigned kChildHangSeconds = 15 * 60;

struct Scan {
   std::vector<std::string> argv;
   int hangMs;
};

/*
 * Serves the default-shaped context while each scanner runs; prints the
 * scanners' outputs one after another, each headed "=== <scanner> done" or
 * "=== <scanner> timed out".
 */
void
ServeAndScan(const ScratchDir &dir, const kit::TestCert &cert, const char *protocols,
             const std::function<std::vector<Scan>(const std::string &target)> &scansOf)
{
   PollDefault_Install(nullptr);
   LogCapture log;
   std::string assignment = std::string("tls.protocols=") + (protocols != nullptr ? protocols : "");
   kit::StartTlsProcess(dir, protocols != nullptr ? assignment.c_str() : nullptr);
   SSL_CTX *ctx = kit::ServerContext(cert);
   {
      kit::EchoServer server(ctx);
      std::string target = "127.0.0.1:" + std::to_string(server.Port());
      for (const Scan &scan : scansOf(target)) {
         // A scanner whose probe times out on a loaded machine stops its report short; one that ends without
         // its last protocol line is run again, up to three times.
         bool done = false;
         std::string output;
         for (int attempt = 0; attempt < 3; attempt++) {
            kit::Child scanner(scan.argv, dir.Join("scan.out"));
            done = kit::PollUntil([&] { return scanner.Poll(); }, scan.hangMs);
            output = scanner.Output();
            if (!done || scan.argv[0] != "sslscan" || output.find("TLSv1.3 ") != std::string::npos) {
               break;
            }
         }
         printf("=== %s %s\n%s", scan.argv[0].c_str(), done ? "done" : "timed out", output.c_str());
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

/* The report of one scanner; a failure, with what was awaited, when it did not finish. */
std::string
FinishedSection(const ChildResult &r, const std::string &scanner)
{
   std::string section = Section(r.out, scanner);
   EXPECT_EQ(section.rfind("=== " + scanner + " done", 0), 0u)
      << "awaited the report of " << scanner << (r.timedOut ? " (the serving child was stopped)" : "") << ":\n"
      << section << r.err;
   return section;
}

ChildOptions
ScanChildOptions()
{
   ChildOptions options;
   options.timeoutSeconds = kChildHangSeconds;
   return options;
}

/* A scratch folder with the test certificate; the test skips when its scanner is not installed. */
class TlsScanTest : public ::testing::Test {
protected:
   void Prepare(const char *scanner)
   {
      if (!Have(scanner)) {
         GTEST_SKIP() << scanner << " is not installed";
      }
      cert = kit::MakeTestCert(dir);
      ASSERT_FALSE(cert.cert.empty());
   }

   ScratchDir dir;
   kit::TestCert cert;
};

TEST_F(TlsScanTest, DefaultServerContextOffersWhatTheProtocolListAllows)
{
   Prepare("sslscan");
   if (IsSkipped() || HasFatalFailure()) {
      return;
   }
   const struct {
      const char *protocols;
      bool tls12;
   } rows[] = {
      {nullptr, true},
      {"TLS1.1, tls1.2", true},
      {"tls1.3", false},
   };
   for (const auto &row : rows) {
      SCOPED_TRACE(row.protocols != nullptr ? row.protocols : "unset");
      ChildResult r = RunInChild(
         [&] {
            ServeAndScan(dir, cert, row.protocols, [&](const std::string &target) {
               return std::vector<Scan>{
                  {{"sslscan", "--no-colour", "--no-cipher-details", "--no-groups", "--no-heartbleed",
                    "--timeout=15", target},
                   kSslscanHangMs},
                  {{"sh", "-c", "openssl s_client -connect " + target + " -tls1_2 -CAfile " + cert.cert + " </dev/null"},
                   kSslscanHangMs},
               };
            });
         },
         ScanChildOptions());
      ASSERT_TRUE(r.exited) << r.out;
      std::string scan = FinishedSection(r, "sslscan");
      EXPECT_NE(std::string::npos, scan.find(row.tls12 ? "TLSv1.2   enabled" : "TLSv1.2   disabled")) << scan;
      // No word of the list turns TLS 1.3 on, and nothing older than the list is offered.
      EXPECT_NE(std::string::npos, scan.find("TLSv1.3   disabled")) << scan;
      EXPECT_NE(std::string::npos, scan.find("TLSv1.0   disabled")) << scan;
      EXPECT_NE(std::string::npos, scan.find("SSLv3     disabled")) << scan;
      std::string client = FinishedSection(r, "sh");
      if (row.tls12) {
         EXPECT_NE(std::string::npos, client.find("Protocol  : TLSv1.2")) << client;
         EXPECT_EQ(std::string::npos, client.find("TLS session ticket:")) << client;
         EXPECT_NE(std::string::npos, client.find("Compression: NONE")) << client;
      }
   }
}

TEST_F(TlsScanTest, TestsslSeesOnlyTls12AndNoCompressionOnTheDefaultContext)
{
   Prepare("testssl");
   if (IsSkipped() || HasFatalFailure()) {
      return;
   }
   ChildResult r = RunInChild(
      [&] {
         ServeAndScan(dir, cert, nullptr, [](const std::string &target) {
            // Only the sections asserted on: the protocols (-p) and compression (-C); a loopback address needs
            // no DNS lookups.
            return std::vector<Scan>{{{"testssl", "--quiet", "--color", "0", "--warnings", "off", "--nodns", "none",
                                       "-p", "-C", target},
                                      kTestsslHangMs}};
         });
      },
      ScanChildOptions());
   ASSERT_TRUE(r.exited) << r.out;
   std::string report = FinishedSection(r, "testssl");
   EXPECT_NE(std::string::npos, report.find("TLS 1.2    offered")) << report;
   EXPECT_NE(std::string::npos, report.find("TLS 1.3    not offered")) << report;
   EXPECT_NE(std::string::npos, report.find("TLS 1.1    not offered")) << report;
   EXPECT_NE(std::string::npos, report.find("not vulnerable (OK)")) << report;  // CRIME: no compression
}

}  // namespace
