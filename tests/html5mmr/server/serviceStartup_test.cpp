/*
 * Loads TLS server contexts from certificate and key files made for the suite and checks both the
 * failure messages and the protocols a loaded context accepts, using a loopback server thread and
 * the openssl command as client. Further tests follow the process-wide context through changed
 * settings, and the lookup of configuration values with the log lines it writes. Log lines are
 * compared exactly or counted, so a LogCapture has to exist before the call under test.
 */
#include "html5mmr/server/serviceStartup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>
#include <thread>
#include <vector>

#include "asyncsocket/socketTestKit.h"
#include "config/config.h"
#include "support/childProcess.h"
#include "support/logCapture.h"
#include "support/scratchDir.h"

namespace {

// Adds two pairs to the one the base class makes: another RSA pair, for a key of the right type
// that does not match, and an elliptic-curve pair, for a key of the wrong type. They are static
// because making keys is slow and the tests just read them.
class ServiceStartupTest : public kit::TlsSuiteTest {
protected:
   static void SetUpTestSuite()
   {
      // The base suite is set up first and torn down last, around the extra pairs.
      kit::TlsSuiteTest::SetUpTestSuite();
      otherDir = new ScratchDir();
      other = kit::MakeTestCert(*otherDir);
      ecDir = new ScratchDir();
      ec = kit::MakeTestCert(*ecDir, "ec -pkeyopt ec_paramgen_curve:prime256v1");
   }
   static void TearDownTestSuite()
   {
      delete otherDir;
      otherDir = nullptr;
      delete ecDir;
      ecDir = nullptr;
      kit::TlsSuiteTest::TearDownTestSuite();
   }
   void SetUp() override
   {
      // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
      // path.
      ASSERT_FALSE(cert.cert.empty());
      ASSERT_FALSE(other.cert.empty());
      ASSERT_FALSE(ec.cert.empty());
   }

   inline static ScratchDir *otherDir = nullptr;
   inline static kit::TestCert other;  // another RSA pair
   inline static ScratchDir *ecDir = nullptr;
   inline static kit::TestCert ec;
};

/* The one line a failed load writes, without its thread prefix. */
std::string
FailureLine(const char *cert, const char *key)
{
   // Capturing begins before the load, so that its message is caught.
   LogCapture capture;
   SSL_CTX *ctx = LoadSslCtx(cert, key);
   EXPECT_EQ(nullptr, ctx);
   // Does nothing for the expected null, and releases the context if the load succeeded against
   // expectation.
   SSL_CTX_free(ctx);
   std::vector<std::string> lines = capture.Lines();
   // Any other number of lines is returned as text, so the failed comparison in the caller shows
   // how many there were.
   if (lines.size() != 1) {
      return "lines: " + std::to_string(lines.size());
   }
   // The message starts after the four characters "] = "; a line without them is returned whole.
   size_t prefixEnd = lines[0].find("] = ");
   return prefixEnd == std::string::npos ? lines[0] : lines[0].substr(prefixEnd + 4);
}

TEST_F(ServiceStartupTest, LoadSslCtxNamesWhatItCouldNotLoad)
{
   const std::string missing = dir->Join("absent.pem");
   EXPECT_EQ("LoadSslCtx: Failed to load certificate " + missing + "\n",
             FailureLine(missing.c_str(), cert.key.c_str()));
   // A file that exists but holds a key instead of a certificate gets the same message as a
   // missing one.
   EXPECT_EQ("LoadSslCtx: Failed to load certificate " + cert.key + "\n",
             FailureLine(cert.key.c_str(), cert.key.c_str()));
   EXPECT_EQ("LoadSslCtx: Failed to load private key " + missing + "\n",
             FailureLine(cert.cert.c_str(), missing.c_str()));
   // OpenSSL refuses a key of the certificate's type that does not match it as it loads the key;
   // a key of another type loads, and only the final check finds the certificate without its key.
   EXPECT_EQ("LoadSslCtx: Failed to load private key " + other.key + "\n",
             FailureLine(cert.cert.c_str(), other.key.c_str()));
   EXPECT_EQ("LoadSslCtx: Private key " + ec.key + " is invalid\n", FailureLine(cert.cert.c_str(), ec.key.c_str()));
   // The failed loads must leave OpenSSL's per-thread error queue empty, since a leftover entry
   // could be taken for the error of a later, unrelated call on this thread.
   EXPECT_EQ(0u, ERR_peek_error());
}

/* Accepts count TLS connections on a loopback port with the context, noting each accept's protocol (0 when refused). */
class LoopbackTlsServer {
public:
   // The port is left at 0, so the kernel picks a free one and getsockname reports it; port_ stays
   // 0 if any step fails, which the test checks. Listening starts before the thread does, so a
   // client may connect before the first accept.
   LoopbackTlsServer(SSL_CTX *ctx, int count)
   {
      listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      if (bind(listener_, (sockaddr *)&address, sizeof address) == 0 && listen(listener_, 4) == 0 &&
          getsockname(listener_, (sockaddr *)&address, &length) == 0) {
         port_ = ntohs(address.sin_port);
      }
      thread_ = std::thread([this, ctx, count] {
         for (int i = 0; i < count; i++) {
            pollfd ready = {listener_, POLLIN, 0};
            // The wait is limited to 30 seconds per client, so that Join does not hang when a
            // client never connects; versions_ is then shorter than count.
            if (poll(&ready, 1, 30000) != 1) {
               return;
            }
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            SSL *ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            // The thread appends without a lock, which holds because versions_ is read elsewhere
            // after Join.
            versions_.push_back(SSL_accept(ssl) == 1 ? SSL_version(ssl) : 0);
            SSL_shutdown(ssl);
            SSL_free(ssl);
            close(fd);
         }
      });
   }
   // The thread uses the listener and the members, so it has to end before the socket is closed
   // and the members go.
   ~LoopbackTlsServer()
   {
      Join();
      close(listener_);
   }

   int Port() const { return port_; }
   /* After the thread ended (destruction or Join). */
   const std::vector<int> &Versions() { Join(); return versions_; }
   // May be called repeatedly: Versions joins first, and the destructor then finds nothing left to
   // join.
   void Join()
   {
      if (thread_.joinable()) {
         thread_.join();
      }
   }

private:
   int listener_ = -1;
   int port_ = 0;
   std::vector<int> versions_;
   std::thread thread_;
};

TEST_F(ServiceStartupTest, TheServerContextSpeaksTls13AndRefusesTls11)
{
   SSL_CTX *ctx = LoadSslCtx(cert.cert.c_str(), cert.key.c_str());
   ASSERT_NE(nullptr, ctx);
   EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(ctx));
   // Only the context's minimum version may refuse the old client, not the host's security level.
   SSL_CTX_set_security_level(ctx, 0);
   {
      // The inner scope ends the server, and with it the thread using ctx, before the context is
      // freed.
      LoopbackTlsServer server(ctx, 2);
      ASSERT_NE(0, server.Port());
      // An empty configuration keeps the host's OpenSSL settings from limiting which protocols the
      // client offers.
      const std::string emptyConf = dir->WriteFile("empty-openssl.cnf", "");
      const std::string target = "127.0.0.1:" + std::to_string(server.Port());
      ChildSpawn spawn;
      spawn.env = {"OPENSSL_CONF=" + emptyConf};
      std::string out;
      // Empty standard input makes s_client quit after the handshake instead of waiting for
      // something to send.
      int modern = RunCommand({"sh", "-c", "openssl s_client -connect " + target + " -tls1_3 </dev/null 2>/dev/null"}, &out, spawn);
      EXPECT_EQ(0, modern) << out;
      EXPECT_NE(std::string::npos, out.find("TLSv1.3")) << out;
      // Security level 0 on the client's side lets it offer TLS 1.1 at all, so the refusal comes
      // from the server.
      int old = RunCommand({"sh", "-c", "openssl s_client -connect " + target +
                                            " -tls1_1 -cipher DEFAULT@SECLEVEL=0 </dev/null 2>&1"},
                           &out, spawn);
      EXPECT_NE(0, old) << out;
      // One entry per command, in order. The 0 shows that the old client did reach the server and
      // failed in its handshake there.
      EXPECT_EQ((std::vector<int>{TLS1_3_VERSION, 0}), server.Versions());
   }
   SSL_CTX_free(ctx);
}

// The context is kept for the whole process, so this test needs to be the first to load it: one
// cached earlier would make the opening failure impossible.
TEST_F(ServiceStartupTest, GetSslCtxLoadsOnceFromTheSettingsAndRetriesAfterAFailure)
{
   Preference_SetAssignment(("html5mmr.certpath=" + dir->Join("absent.pem")).c_str(), true);
   Preference_SetAssignment(("html5mmr.keypath=" + cert.key).c_str(), true);
   {
      LogCapture capture;
      EXPECT_EQ(nullptr, GetSslCtx());
      EXPECT_EQ(1u, capture.Lines().size());
   }
   Preference_SetAssignment(("html5mmr.certpath=" + cert.cert).c_str(), true);
   SSL_CTX *first = GetSslCtx();
   ASSERT_NE(nullptr, first);
   Preference_SetAssignment(("html5mmr.certpath=" + dir->Join("absent.pem")).c_str(), true);
   // The path now names a missing file, yet the same pointer comes back: after a success the
   // settings are not consulted again.
   EXPECT_EQ(first, GetSslCtx());
}

TEST(GetConfigValue, AnswersACopyAndLogsOnlyWhatIsSet)
{
   ScratchDir root;
   Preference_SetRootsForTest(root.Join("etc").c_str(), root.Join("lib").c_str(), root.Join("home").c_str());
   Preference_Setup();
   Preference_SetAssignment("loglevel.html5mmr=Trace", true);
   LogCapture capture;
   char *value = GetConfigValue("loglevel.html5mmr");
   ASSERT_NE(nullptr, value);
   EXPECT_STREQ("Trace", value);
   // The value is the caller's own copy and is released with free.
   free(value);
   // Neither this lookup of an unset key nor the IsGpuDisabled call after it logs anything, as the
   // count of three lines below confirms.
   EXPECT_EQ(nullptr, GetConfigValue("disableGPU.html5mmr"));
   EXPECT_FALSE(IsGpuDisabled());
   Preference_SetAssignment("disableGPU.html5mmr=TRUE", true);
   EXPECT_TRUE(IsGpuDisabled());
   std::vector<std::string> lines = capture.Lines();
   // One line comes from the first lookup and two from the last IsGpuDisabled call, which logs the
   // value it read and then the decision.
   ASSERT_EQ(3u, lines.size());
   EXPECT_NE(std::string::npos, lines[0].find("] = Retrieved config value: Trace\n"));
   EXPECT_NE(std::string::npos, lines[1].find("] = Retrieved config value: TRUE\n"));
   EXPECT_NE(std::string::npos, lines[2].find("] = Disable html5mmr GPU\n"));
   Preference_Teardown();
   Preference_SetRootsForTest(nullptr, nullptr, nullptr);
}

}  // namespace
