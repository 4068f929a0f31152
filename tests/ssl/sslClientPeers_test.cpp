/*
 * Client TLS connections against `openssl s_server` peers with certificates
 * of a test CA made by `openssl req/ca`: the verification decision over mode,
 * pin, host, chain and usage; the error flags a context's own verification
 * callback gets for weak keys, SHA-1 signatures and missing usage; ALPN
 * refused by an h2-only server; and revocation
 * through CRLs from `openssl ca -gencrl`, served by Python's http.server,
 * with the CRL cache in between.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asyncsocket/asyncsocket.h"
#include "asyncsocket/socketTestKit.h"
#include "pollDefault/pollDefault.h"
#include "ssl/ssl.h"
#include "ssl/sslCrl.h"
#include "ssl/sslInt.h"
#include "ssl/sslVerify.h"

namespace {

/* Whether a peer listens on port within a minute: a peer's start-up on a busy machine takes seconds. */
bool
WaitForListener(int port)
{
   // The deadline is checked after a connect attempt, so at least one attempt is made however long
   // the first one takes.
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
   for (;;) {
      // The probe is a real TCP connection that is closed again without a byte sent. A peer waited
      // for in this way must therefore keep accepting afterwards, as s_server and http.server do;
      // H2OnlyServer, which accepts just once, is not probed.
      int fd = kit::ConnectLoopback(port);
      if (fd >= 0) {
         close(fd);
         return true;
      }
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      usleep(50000);
   }
}

// Runs the command through the shell with its output thrown away; true means exit status 0. The
// callers paste paths in without quoting, so these must hold no blanks or shell characters.
bool
RunQuiet(const std::string &command)
{
   return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

/* A leaf certificate of the test CA: its extra extension, its key and its signature's digest. */
struct Leaf {
   // One line for the leaf's section of the CA configuration, or empty. The upper-case words HTTP
   // and CLOSED are placeholders that MakeCa replaces by port numbers.
   std::string extension;
   // Pasted after -newkey, so it may carry further options behind the algorithm, as this default
   // does.
   std::string key = "ec -pkeyopt ec_paramgen_curve:prime256v1";
   std::string digest = "sha256";
};

// Each key serves as the name of the configuration section, of the .key, .csr and .pem files and
// of the s_server that presents the leaf. The leaves "good" and "revoked" name the same CRL
// address, so one download covers both.
const std::map<std::string, Leaf> kLeaves = {
   {"good", {"crlDistributionPoints=URI:http://127.0.0.1:HTTP/ca.crl"}},
   {"revoked", {"crlDistributionPoints=URI:http://127.0.0.1:HTTP/ca.crl"}},
   {"stale", {"crlDistributionPoints=URI:http://127.0.0.1:HTTP/expired.crl"}},
   {"https", {"crlDistributionPoints=URI:https://127.0.0.1:HTTP/ca.crl"}},
   {"closed", {"crlDistributionPoints=URI:http://127.0.0.1:CLOSED/ca.crl"}},
   {"nocdp", {""}},
   {"noauth", {"extendedKeyUsage=clientAuth"}},
   {"weak", {"", "rsa:1024"}},
   {"sha1", {"", "rsa:2048", "sha1"}},
};

// The CA, the HTTP server and one s_server per leaf live as long as the suite, while the log
// capture and the CRL cache are per test. SslCrlPeersTest inherits the static functions and
// members, so googletest runs this whole set-up again for that suite.
class SslClientPeersTest : public kit::TlsSuiteTest {
protected:
   static void SetUpTestSuite()
   {
      // The base class comes first because MakeCa and the peers work in its folder, dir.
      kit::TlsSuiteTest::SetUpTestSuite();
      // Both ports are chosen before MakeCa, which writes them into the certificates. Nothing is
      // started on closedPort, so connecting to it is refused.
      httpPort = kit::FreeLoopbackPort();
      closedPort = kit::FreeLoopbackPort();
      made = MakeCa();
      if (!made) {
         // With http still null and no servers started, the tear-down has nothing to delete, and
         // the assertion in SetUp reports the failure in each test.
         return;
      }
      http = new kit::Child({"/usr/bin/python3", "-m", "http.server", std::to_string(httpPort), "--bind", "127.0.0.1",
                             "--directory", dir->Join("www")},
                            dir->Join("http.out"));
      made = WaitForListener(httpPort);
      for (const auto &leaf : kLeaves) {
         StartServer(leaf.first, leaf.first, {});
      }
      // OpenSSL keeps retrying a refused connect until its time-out: short ones keep the closed-port rows quick.
      SslCrlSetDownloadTimeouts(2, 2);
   }
   static void TearDownTestSuite()
   {
      // The peers go before the base class's tear-down because their certificates, CRLs and output
      // files lie in its folder.
      for (auto &server : servers) {
         delete server.second.child;
      }
      // The map and http are emptied because the derived suite uses the same static members for
      // its own set-up.
      servers.clear();
      delete http;
      http = nullptr;
      kit::TlsSuiteTest::TearDownTestSuite();
   }
   void SetUp() override
   {
      ASSERT_TRUE(made) << "the test CA or its peers could not be set up";
      log = std::make_unique<LogCapture>();
      // These strings are members because the parameters made by Params point into them. The
      // certificate in cert.pem is not one that MakeCa issues, so trusting it alone leaves the
      // peers' chains untrusted.
      caPem = dir->ReadFile("ca.pem");
      otherPem = dir->ReadFile("cert.pem");
   }
   void TearDown() override
   {
      // Ends the cache a test may have started, so that no CRL held in memory reaches the next
      // test.
      SSLUninitCrlCache();
      log.reset();
   }

   // The child is owned by the servers map and deleted in TearDownTestSuite.
   struct Server {
      kit::Child *child;
      int port;
   };

   // Makes the CA, the leaves and two CRLs, stopping at the first step that fails. The order
   // matters: the configuration must exist before `openssl ca` runs, the CA's key before a leaf is
   // signed, and the revoked leaf before it is entered as revoked and the CRLs are generated.
   static bool MakeCa()
   {
      std::string d = dir->Path();
      // The folder www holds what the HTTP server hands out, apart from the CA's private key; new
      // receives the copies that `openssl ca` keeps of the certificates it issues.
      if (mkdir(dir->Join("www").c_str(), 0700) != 0 || mkdir(dir->Join("new").c_str(), 0700) != 0) {
         return false;
      }
      // `openssl ca` expects its database and number files to exist: an empty index means nothing
      // has been issued, and the two numbers are the first serial and the first CRL number, in
      // hexadecimal.
      dir->WriteFile("index.txt", "");
      dir->WriteFile("serial", "1000\n");
      dir->WriteFile("crlnumber", "1000\n");
      // unique_subject=no is needed because each leaf has the same subject, CN=localhost;
      // otherwise the second one would be refused as a duplicate.
      std::string conf = "[ca]\ndefault_ca=d\n[d]\ndatabase=" + d + "/index.txt\nnew_certs_dir=" + d +
                         "/new\nserial=" + d + "/serial\ncrlnumber=" + d + "/crlnumber\ncertificate=" + d +
                         "/ca.pem\nprivate_key=" + d +
                         "/ca.key\ndefault_md=sha256\ndefault_days=2\ndefault_crl_days=1\npolicy=any\n"
                         "unique_subject=no\n[any]\ncommonName=supplied\n";
      for (const auto &leaf : kLeaves) {
         std::string extra = leaf.second.extension;
         for (const char *port : {"HTTP", "CLOSED"}) {
            size_t at = extra.find(port);
            if (at != std::string::npos) {
               extra.replace(at, strlen(port), std::to_string(port[0] == 'H' ? httpPort : closedPort));
            }
         }
         // The section named after the leaf is picked later with -extensions. The leaf "noauth"
         // brings its own extendedKeyUsage line through extra, so the serverAuth line is left out
         // for it.
         conf += "[" + leaf.first + "]\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\n"
                 "subjectAltName=DNS:localhost,IP:127.0.0.1\n" +
                 (leaf.first == "noauth" ? "" : "extendedKeyUsage=serverAuth\n") + extra + "\n";
      }
      std::string cnf = dir->WriteFile("ca.cnf", conf);
      std::string ca = "openssl ca -batch -config " + cnf;
      // The CA signs itself. It needs cRLSign beside keyCertSign, since OpenSSL does not accept a
      // CRL from an issuer whose key usage leaves it out.
      if (!RunQuiet("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=TestCA"
               " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
               d + "/ca.key -out " + d + "/ca.pem")) {
         return false;
      }
      for (const auto &leaf : kLeaves) {
         std::string base = d + "/" + leaf.first;
         // First a key and a request, then the CA's signature with the leaf's own digest. The
         // option -notext keeps the readable dump out of the .pem file, whose whole content one
         // test uses as a PEM pin.
         if (!RunQuiet("openssl req -newkey " + leaf.second.key + " -nodes -subj /CN=localhost -keyout " + base +
                       ".key -out " + base + ".csr") ||
             !RunQuiet(ca + " -md " + leaf.second.digest + " -extensions " + leaf.first + " -notext -in " + base +
                       ".csr -out " + base + ".pem")) {
            return false;
         }
      }
      // One CRL revoking "revoked", one whose next update has passed.
      return RunQuiet(ca + " -revoke " + d + "/revoked.pem") &&
             RunQuiet(ca + " -gencrl -out " + d + "/ca.crl.pem") &&
             RunQuiet("openssl crl -in " + d + "/ca.crl.pem -outform DER -out " + d + "/www/ca.crl") &&
             RunQuiet(ca + " -gencrl -crl_lastupdate 20200101000000Z -crl_nextupdate 20200102000000Z -out " + d +
                 "/expired.crl.pem") &&
             RunQuiet("openssl crl -in " + d + "/expired.crl.pem -outform DER -out " + d + "/www/expired.crl");
   }

   // Starts an s_server under a name not yet in servers, with the files of the given leaf; extra
   // is appended to its arguments.
   static void StartServer(const std::string &name, const std::string &leaf, const std::vector<std::string> &extra)
   {
      int port = kit::FreeLoopbackPort();
      // Security level 0, so that the weak key and the SHA-1 signature can be served at all.
      std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                       "-cert", dir->Join(leaf + ".pem"), "-key", dir->Join(leaf + ".key"),
                                       "-cipher", "DEFAULT@SECLEVEL=0"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      // Recorded before the wait, so that the tear-down finds the child even when it never
      // listens.
      servers[name] = {new kit::Child(argv, dir->Join("s_server." + name + ".out")), port};
      // Once made is false the wait is skipped, so a broken set-up does not cost a minute for each
      // further peer.
      made = made && WaitForListener(port);
   }

   /* The CRL requests the HTTP server has logged so far. */
   static int CrlRequests(const std::string &file = "/ca.crl")
   {
      // Python's http.server logs its requests to standard error. The count runs from the start of
      // the suite, so a test that expects an exact number compares it with an earlier count.
      std::string log = http->Errors();
      int n = 0;
      // The blank after the name ends the match: "GET /ca.crl " does not count a request for
      // "/ca.crl.pem".
      for (size_t at = log.find("GET " + file + " "); at != std::string::npos;
           at = log.find("GET " + file + " ", at + 1)) {
         n++;
      }
      return n;
   }

   /* Parameters with the test CA (or another certificate) as the only trusted one. */
   SslVerifyParams Params(const char *host, uint32_t mode, bool trustCa)
   {
      SslVerifyParams params = {};
      snprintf(params.hostName, sizeof params.hostName, "%s", host);
      params.verifyMode = mode;
      // The parameters hold the address of the member trusted, not a copy. A later call of Params
      // with another trustCa therefore changes what earlier parameters trust as well: finish their
      // handshake first, and do not keep them beyond the test.
      trusted = trustCa ? caPem.c_str() : otherPem.c_str();
      params.trustedCerts = &trusted;
      params.trustedCertCount = 1;
      return params;
   }

   /* One blocking client handshake with the server of that name. */
   bool Handshake(const std::string &server, SslVerifyParams &params)
   {
      int fd = kit::ConnectLoopback(servers[server].port);
      if (fd < 0) {
         // Recorded as a failure of its own, because a bare false would look like the refusal that
         // many rows expect.
         ADD_FAILURE() << "no server " << server;
         return false;
      }
      SslSocket *ssock = SSL_WrapSocket(fd, true);
      // A new context for each handshake, so that no session or setting carries over from the one
      // before.
      SSL_CTX *ctx = SSL_NewDefaultClientContext();
      // The verdict's details come back in params, where the tests read them after the socket and
      // the context are gone.
      bool ok = SSL_ConnectAndVerifyWithContext(ssock, &params, params.hostName, ctx);
      SSL_FreeSocket(ssock);
      SSL_FreeContext(ctx);
      return ok;
   }

   // Has the openssl tool compute the thumbprint, so that the library's own result is compared
   // with an independent one. Empty when the output has no '='.
   static std::string Sha256Thumbprint(const std::string &leaf)
   {
      std::string out = dir->Join(leaf + ".fp");
      RunQuiet("openssl x509 -in " + dir->Join(leaf + ".pem") + " -noout -fingerprint -sha256 -out " + out);
      std::string text = dir->ReadFile(leaf + ".fp");
      size_t eq = text.find('=');
      // A SHA-256 digest has 32 bytes: 64 hex digits and 31 colons make 95 characters. The label
      // before '=' and the line's end are cut off.
      return eq == std::string::npos ? "" : text.substr(eq + 1, 95);
   }

   inline static int httpPort = 0;
   inline static int closedPort = 0;
   inline static bool made = false;
   inline static kit::Child *http = nullptr;
   inline static std::map<std::string, Server> servers;
   std::unique_ptr<LogCapture> log;
   std::string caPem;
   std::string otherPem;
   // The one-element list that trustedCerts points at; set by Params.
   const char *trusted = nullptr;
};

// Each row is one handshake. The labels tell the modes apart: 3 is standard, 0 either, 2 pin only,
// 4 pin and standard, 1 record only.
TEST_F(SslClientPeersTest, DecisionOverModePinHostChainAndUsage)
{
   const std::string goodPin = Sha256Thumbprint("good");
   const std::string noauthPin = Sha256Thumbprint("noauth");
   ASSERT_EQ(95u, goodPin.size());
   const std::string goodPem = dir->ReadFile("good.pem");
   // WRONG is the thumbprint of the "noauth" leaf, well formed but of another certificate, so a
   // row using it must not connect to that server.
   enum Pin { NONE, THUMB, PEM, WRONG };
   struct Row {
      const char *what;
      uint32_t mode;
      Pin pin;
      const char *host;
      bool trustCa;
      const char *server;
      bool ok;
      // In the rows, 16 goes with acceptance by the chain, 8 with acceptance by the pin and 24 =
      // 16 + 8 with both; 4 is the record-only acceptance and 1 each refusal.
      uint32_t outcome;
      int proceed;
      uint64_t flags;  // that must be among the error flags of a failure
   };
   const std::vector<Row> rows = {
      {"standard: all good", 3, NONE, "localhost", true, "good", true, 16, 1, 0},
      {"standard: IP literal", 3, NONE, "127.0.0.1", true, "good", true, 16, 1, 0},
      // A failure leaves proceed at "the chain and signature were good", whatever else failed.
      {"standard: host mismatch", 3, NONE, "other.test", true, "good", false, 1, 1, SSL_CERTERR_HOST_MISMATCH},
      {"standard: untrusted chain", 3, NONE, "localhost", false, "good", false, 1, 0, 0x8000000},
      {"standard: a pin does not count", 3, THUMB, "localhost", false, "good", false, 1, 0, 0x8000000},
      {"standard: no serverAuth", 3, NONE, "localhost", true, "noauth", false, 1, 0, SSL_CERTERR_NO_SERVER_AUTH},
      {"either: thumbprint on an untrusted chain", 0, THUMB, "localhost", false, "good", true, 8, 0, 0},
      {"either: PEM pin with a host mismatch", 0, PEM, "other.test", false, "good", true, 8, 0, 0},
      {"either: thumbprint of another certificate", 0, WRONG, "localhost", false, "good", false, 1, 0, 0},
      {"either: no pin, untrusted", 0, NONE, "localhost", false, "good", false, 1, 0, 0x8000000},
      {"either: no pin, trusted", 0, NONE, "localhost", true, "good", true, 16, 1, 0},
      {"either: pinned without serverAuth", 0, THUMB, "localhost", true, "noauth", true, 8, 0, 0},
      {"pin only: pinned", 2, THUMB, "other.test", false, "good", true, 8, 0, 0},
      {"pin only: no pin", 2, NONE, "localhost", true, "good", false, 1, 1, 0},
      {"pin and standard: both", 4, THUMB, "localhost", true, "good", true, 24, 1, 0},
      {"pin and standard: host mismatch", 4, THUMB, "other.test", true, "good", false, 1, 1,
       SSL_CERTERR_HOST_MISMATCH},
      {"record only: accepted with problems", 1, NONE, "localhost", false, "good", true, 4, 0, 0},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.what);
      SslVerifyParams params = Params(row.host, row.mode, row.trustCa);
      // The matching pin follows the server of the row, so THUMB means the right thumbprint for
      // "noauth" as well.
      const std::string &pin = std::string(row.server) == "noauth" ? noauthPin : goodPin;
      if (row.pin == THUMB) {
         snprintf(params.expectedThumbprint, sizeof params.expectedThumbprint, "%s", pin.c_str());
      } else if (row.pin == WRONG) {
         snprintf(params.expectedThumbprint, sizeof params.expectedThumbprint, "%s", noauthPin.c_str());
      } else if (row.pin == PEM) {
         snprintf(params.expectedCert, sizeof params.expectedCert, "%s", goodPem.c_str());
      }
      EXPECT_EQ(row.ok, Handshake(row.server, params)) << params.errorText;
      EXPECT_EQ(row.outcome, params.outcome);
      EXPECT_EQ(row.proceed, params.proceed);
      // Compares just the bits the row names. With 0x8000000 expected, 0xa000000 passes too, since
      // the mask drops the extra 0x2000000; a row with 0 checks no flag.
      EXPECT_EQ(row.flags, params.errorFlags & row.flags) << std::hex << params.errorFlags;
      EXPECT_LE(strlen(params.errorText), 511u);
      // The computed thumbprint must be there in the refused rows as well, for instance when the
      // pin matches but the host does not.
      if (row.pin == THUMB) {
         EXPECT_STRCASEEQ(pin.c_str(), params.computedThumbprint);  // against the independent oracle
      }
   }
   // The usage problem is named in the text.
   SslVerifyParams params = Params("localhost", 3, true);
   // The result is not looked at, as a row above already expects this refusal; here the text
   // counts.
   Handshake("noauth", params);
   EXPECT_NE(nullptr, strstr(params.errorText, "Invalid certificate usage. Non server auth key usage."));
}

// The server name extension carries DNS names and not IP addresses, so the IPv4 and IPv6 literals
// must leave it unset.
TEST_F(SslClientPeersTest, ServerNameIsSentForHostNamesOnly)
{
   for (const char *host : {"localhost", "127.0.0.1", "::1"}) {
      SCOPED_TRACE(host);
      SslSocket *ssock = SSL_WrapSocket(-1, false);
      SSL_CTX *ctx = SSL_NewDefaultClientContext();
      SslVerifyParams params = Params(host, 3, true);
      // Binding a descriptor of -1 fails after the name is set; the name is what is looked at.
      SSL_SetupClient(ssock, &params, host, ctx);
      // Without a connection object the name counts as not sent, which fails the "localhost" pass.
      const char *sent = ssock->conn != nullptr ? SSL_get_servername(ssock->conn, TLSEXT_NAMETYPE_host_name) : nullptr;
      if (std::string(host) == "localhost") {
         EXPECT_STREQ("localhost", sent);
      } else {
         EXPECT_EQ(nullptr, sent);
      }
      SSL_FreeSocket(ssock);
      SSL_FreeContext(ctx);
   }
}

/*
 * A TLS server that speaks h2 only and, as RFC 7301 asks, ends a handshake
 * that offers no protocol it speaks with the no_application_protocol alert
 * (openssl s_server and Python's ssl only leave ALPN out). It serves one
 * connection on its own thread.
 */
class H2OnlyServer {
public:
   H2OnlyServer(const std::string &certPath, const std::string &keyPath)
   {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_file(ctx_, certPath.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx_, keyPath.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_set_alpn_select_cb(ctx_, SelectH2, nullptr);
      // The socket listens before the constructor returns, so a client may connect at once: the
      // connection waits in the queue until the thread accepts it. The thread starts last because
      // Serve uses both the context and the listener.
      listener_ = kit::ListenLoopback(&port);
      thread_ = std::thread([this] { Serve(); });
   }
   ~H2OnlyServer()
   {
      // Shutting the listener down wakes an accept that no client has reached, so that the join
      // can end. The descriptor and the context are released after the join, as the thread uses
      // them until then.
      shutdown(listener_, SHUT_RDWR);
      thread_.join();
      close(listener_);
      SSL_CTX_free(ctx_);
   }
   int port = 0;

private:
   static int SelectH2(SSL *, const unsigned char **out, unsigned char *outLength, const unsigned char *in,
                       unsigned int inLength, void *)
   {
      // The wire form of a protocol list: a length byte, here 2, before each name. It is static
      // because the selected pointer refers into it after this function has returned.
      static const unsigned char h2[] = {2, 'h', '2'};
      unsigned char *selected = nullptr;
      // The return value has to decide: without a common protocol OpenSSL still sets the output,
      // to the client's first offer. For an offer of http/1.1 and quorvane nothing matches h2, and
      // the handshake ends with the fatal alert.
      if (SSL_select_next_proto(&selected, outLength, h2, sizeof h2, in, inLength) != OPENSSL_NPN_NEGOTIATED) {
         return SSL_TLSEXT_ERR_ALERT_FATAL;
      }
      *out = selected;
      return SSL_TLSEXT_ERR_OK;
   }
   void Serve()
   {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) {
         return;
      }
      // Limits each blocking read to 20 seconds, so that a silent client cannot hold up the
      // destructor's join for good.
      struct timeval limit = {20, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL *ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // A refused ALPN offer makes SSL_accept fail; the thread then skips the read and goes
      // straight to the clean-up.
      if (SSL_accept(ssl) == 1) {
         char byte;
         SSL_read(ssl, &byte, 1);  // until the client goes
      }
      SSL_free(ssl);
      close(fd);
   }

   SSL_CTX *ctx_;
   int listener_;
   std::thread thread_;
};

// The data pointer shared by the socket callbacks. It owns neither params nor ctx, and both must
// stay valid until the handshake has reported.
struct AlpnSide {
   SslVerifyParams *params;
   SSL_CTX *ctx;
   // Stays -1 until AlpnOnTls stores the handshake's result, which is what the test polls for.
   int result = -1;
};

void
AlpnOnTls(int error, AsyncSocket *, void *data)
{
   static_cast<AlpnSide *>(data)->result = error;
}

// TLS begins once the TCP connection is up. The host given here is the certificate's "localhost",
// although the connection was made to 127.0.0.1.
void
AlpnOnConnected(AsyncSocket *sock, void *data)
{
   AlpnSide *side = static_cast<AlpnSide *>(data);
   AsyncSocket_BeginSslConnect(sock, side->params, "localhost", side->ctx, AlpnOnTls, side);
}

// Ignores socket errors: the test judges the result that AlpnOnTls stores, and a connection that
// never gets so far fails the wait.
void
AlpnOnError(int, AsyncSocket *, void *)
{
}

TEST_F(SslClientPeersTest, AlpnRefusedByTheServerGives23)
{
   PollDefault_Install(nullptr);
   for (const char *protocol : {"h2", "quorvane"}) {
      SCOPED_TRACE(protocol);
      // A new server for each protocol, because one serves a single connection.
      H2OnlyServer server(dir->Join("good.pem"), dir->Join("good.key"));
      SslVerifyParams params = Params("localhost", 3, true);
      snprintf(params.appProtocol, sizeof params.appProtocol, "%s", protocol);
      AlpnSide side{&params, SSL_NewDefaultClientContext()};
      int error = 0;
      AsyncSocket *sock =
         AsyncSocket_ConnectToHost("127.0.0.1", server.port, AlpnOnConnected, &side, 0, nullptr, &error);
      ASSERT_NE(nullptr, sock);
      AsyncSocket_SetErrorHandler(sock, AlpnOnError, &side);
      // The condition relies on neither expected result, success or 23, being negative.
      ASSERT_TRUE(kit::PollUntil([&] { return side.result >= 0; }));
      // Offered after http/1.1, h2 is agreed; without it the server refuses with its alert.
      EXPECT_EQ(std::string(protocol) == "h2" ? ASOCKERR_SUCCESS : 23, side.result);
      // Closed before the context it uses is freed, and before the server leaves the scope, whose
      // thread may still be reading until the client goes.
      AsyncSocket_CloseSocket(sock);
      SSL_FreeContext(side.ctx);
   }
   Poll_Exit();
}

/* What the caller's callback of SSL_SetVerifyCallback saw of the server's certificate. */
struct CertErrorsSeen {
   const char *host;
   const char *thumbprint;
   int calls = 0;
   // Holds the flags of the last call; the test expects exactly one call.
   uint64_t flags = 0;
};

int
RecordCertErrors(X509_STORE_CTX *storeCtx, X509 *cert, void *data)
{
   CertErrorsSeen *seen = static_cast<CertErrorsSeen *>(data);
   seen->calls++;
   seen->flags = SSL_GetCertErrors(storeCtx, cert, nullptr, seen->host, seen->thumbprint);
   // Returning 1 accepts the certificate whatever was found, so the handshake completes and the
   // test can look at the flags.
   return 1;
}

TEST_F(SslClientPeersTest, CertErrorsOfTheServersCertificate)
{
   const std::string weakPin = Sha256Thumbprint("weak");
   struct Row {
      const char *what;
      const char *server;
      const char *host;
      bool trustCa;
      const char *thumbprint;
      uint64_t flags;
   };
   // These flags are compared exactly, unlike those of the decision table: the unknown issuer must
   // give 0x8000000 | 0x2000000 = 0xa000000 and nothing else.
   const std::vector<Row> rows = {
      {"a good certificate", "good", "localhost", true, nullptr, 0},
      {"by its IP address", "good", "127.0.0.1", true, nullptr, 0},
      {"another host", "good", "other.test", true, nullptr, SSL_CERTERR_HOST_MISMATCH},
      {"a 1024-bit RSA key", "weak", "localhost", true, nullptr, SSL_CERTERR_WEAK_KEY},
      {"signed with SHA-1", "sha1", "localhost", true, nullptr, SSL_CERTERR_UNSAFE_DIGEST},
      // With OpenSSL's own purpose check (26): an invalid purpose, mapped for the leaf.
      {"no serverAuth usage", "noauth", "localhost", true, nullptr, SSL_CERTERR_NO_SERVER_AUTH | 0x4000000},
      // Unable to get the local issuer (20), then unable to verify the leaf's signature (21), mapped for the leaf.
      {"an unknown issuer", "good", "localhost", false, nullptr, 0x8000000 | 0x2000000},
      {"a matching thumbprint clears everything", "weak", "other.test", false, weakPin.c_str(), 0},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.what);
      CertErrorsSeen seen{row.host, row.thumbprint};
      SSL_CTX *ctx = SSL_NewDefaultClientContext();
      // At a higher security level OpenSSL could itself reject the short key or the SHA-1
      // signature, and the flags would no longer be those of the callback's own checks.
      SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
      SSL_SetVerifyCallback(ctx, RecordCertErrors, &seen);
      if (row.trustCa) {
         ASSERT_TRUE(SSL_LoadVerifyLocations(ctx, dir->Join("ca.pem").c_str(), nullptr));
      }
      // A plain OpenSSL client of the context: the context's own verification runs.
      int fd = kit::ConnectLoopback(servers[row.server].port);
      ASSERT_GE(fd, 0);
      // The row's host is not given to OpenSSL here; it reaches the check through seen, so a
      // mismatch shows up in the flags alone.
      SSL *ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      EXPECT_EQ(1, SSL_connect(ssl));
      SSL_free(ssl);
      close(fd);
      SSL_FreeContext(ctx);
      // One call per handshake, also for the unknown issuer, where two errors are gathered in the
      // one set of flags.
      EXPECT_EQ(1, seen.calls);
      EXPECT_EQ(row.flags, seen.flags) << std::hex << seen.flags;
   }
}

class SslCrlPeersTest : public SslClientPeersTest {
protected:
   void SetUp() override
   {
      SslClientPeersTest::SetUp();
      // An empty folder for each test, so that the first use of a CRL address has to download it.
      cacheDir = std::make_unique<ScratchDir>();
      ASSERT_TRUE(SSLInitCrlCache(cacheDir->Path().c_str(), 24));
   }
   void TearDown() override
   {
      // The base class stops the cache, so its folder is removed after that.
      SslClientPeersTest::TearDown();
      cacheDir.reset();
   }
   // Standard verification with the right host and the trusted CA, so that for a leaf with
   // serverAuth a refusal comes from the CRL check.
   SslVerifyParams CrlParams(uint32_t crlMode, bool required = false, bool extended = false)
   {
      SslVerifyParams params = Params("localhost", 3, true);
      params.crlCheck = 1;
      params.crlMode = crlMode;
      params.crlRequired = required;
      params.extendedCrlChecks = extended;
      return params;
   }
   // The path of the file that caches the CRL of this address; the name is the key the cache
   // derives from the URL, so the URL must match the certificate's exactly.
   std::string CacheFile(const std::string &url)
   {
      char key[SSL_CRL_CACHE_KEY_LENGTH + 1];
      SslCrlCacheKey(url.c_str(), key);
      return cacheDir->Join(key);
   }
   std::unique_ptr<ScratchDir> cacheDir;
};

TEST_F(SslCrlPeersTest, RevokedFailsGoodPassesAndTheCacheSavesTheSecondDownload)
{
   // Earlier tests of the suite may have fetched the CRL too, so the differences count: one
   // request after the first handshake, two after the expired file.
   int before = CrlRequests();
   SslVerifyParams good = CrlParams(SSL_CRL_MODE_LENIENT);
   EXPECT_TRUE(Handshake("good", good)) << good.errorText;
   EXPECT_EQ(before + 1, CrlRequests());
   std::string url = "http://127.0.0.1:" + std::to_string(httpPort) + "/ca.crl";
   struct stat info;
   ASSERT_EQ(0, stat(CacheFile(url).c_str(), &info));
   EXPECT_EQ(0600u, info.st_mode & 0777);

   // Both from the cache now: no further request.
   SslVerifyParams again = CrlParams(SSL_CRL_MODE_LENIENT);
   EXPECT_TRUE(Handshake("good", again)) << again.errorText;
   SslVerifyParams revoked = CrlParams(SSL_CRL_MODE_LENIENT);
   // This leaf has not been seen before, but its CRL address is that of "good", so the CRL already
   // cached decides.
   EXPECT_FALSE(Handshake("revoked", revoked));
   EXPECT_EQ(0x1000000u, revoked.errorFlags & 0x1000000u) << std::hex << revoked.errorFlags;
   EXPECT_NE(nullptr, strstr(revoked.errorText, "revoked")) << revoked.errorText;
   EXPECT_EQ(before + 1, CrlRequests());
   EXPECT_TRUE(kit::LogHas(*log, "from cache..."));

   // A file downloaded longer ago than the period is fetched anew, even when it was read just now.
   SSLUninitCrlCache();
   // The restart drops what is held in memory, so that the file and its age are consulted again.
   ASSERT_TRUE(SSLInitCrlCache(cacheDir->Path().c_str(), 24));
   // The access time is now and the modification time 48 hours back: the age must be taken from
   // the modification time, or the file would pass as fresh.
   struct utimbuf times = {time(nullptr), time(nullptr) - 48 * 3600};
   ASSERT_EQ(0, utime(CacheFile(url).c_str(), &times));
   SslVerifyParams stale = CrlParams(SSL_CRL_MODE_LENIENT);
   EXPECT_TRUE(Handshake("good", stale)) << stale.errorText;
   EXPECT_EQ(before + 2, CrlRequests());
   EXPECT_TRUE(kit::LogHas(*log, "has expired"));

   // A young file is read after a restart of the cache, without a download.
   SSLUninitCrlCache();
   ASSERT_TRUE(SSLInitCrlCache(cacheDir->Path().c_str(), 24));
   SslVerifyParams fromFile = CrlParams(SSL_CRL_MODE_LENIENT);
   // The refusal shows that the file's content was used: the request count stays the same, and
   // without a CRL the lenient mode would have let the leaf pass.
   EXPECT_FALSE(Handshake("revoked", fromFile));
   EXPECT_EQ(before + 2, CrlRequests());

   // A period of 0 stops a ready cache, and says so with true.
   EXPECT_TRUE(SSLInitCrlCache(cacheDir->Path().c_str(), 0));
   EXPECT_FALSE(SslCrlCacheIsReady());
}

TEST_F(SslCrlPeersTest, PointsThatGiveNoUsableCrl)
{
   struct Row {
      const char *what;
      const char *server;
      // The rows for "stale" show the difference: with extended checks an expired CRL fails the
      // handshake in strict mode and is merely logged in lenient mode.
      uint32_t crlMode;
      bool required;
      bool extended;
      bool ok;
      // A line the log must contain, or null when the row checks none.
      const char *logLine;
   };
   const std::vector<Row> rows = {
      {"past nextUpdate, plain checks", "stale", SSL_CRL_MODE_STRICT, false, false, true, nullptr},
      {"past nextUpdate, extended checks, strict", "stale", SSL_CRL_MODE_STRICT, false, true, false,
       "CRL verification failed with error: CRL has expired"},
      {"past nextUpdate, extended checks, lenient", "stale", SSL_CRL_MODE_LENIENT, false, true, true,
       "CRL verification failed with error: CRL has expired"},
      {"an https point is skipped", "https", SSL_CRL_MODE_LENIENT, false, false, true,
       "Illegal CRL Distribution Point URL: https://"},
      {"a closed port: retried, then given up", "closed", SSL_CRL_MODE_LENIENT, false, false, true,
       "Retry downloading CRL from http://127.0.0.1:"},
      {"a closed port with the CRL required", "closed", SSL_CRL_MODE_LENIENT, true, false, false,
       "Failed to download CRL from http://127.0.0.1:"},
      {"no point, lenient", "nocdp", SSL_CRL_MODE_LENIENT, false, false, true, nullptr},
      {"no point with the CRL required", "nocdp", SSL_CRL_MODE_LENIENT, true, false, false, nullptr},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.what);
      // Needed before the assignment, since make_unique would build the new capture while the old
      // one still exists. It also keeps a row from matching a line logged by an earlier one.
      log.reset();  // one capture at a time
      log = std::make_unique<LogCapture>();
      SslVerifyParams params = CrlParams(row.crlMode, row.required, row.extended);
      EXPECT_EQ(row.ok, Handshake(row.server, params)) << params.errorText << kit::LogTail(*log);
      if (!row.ok) {
         // Unable to get the CRL (error 3): the leaf's flag of an unusable CRL.
         EXPECT_EQ(0x10000000u, params.errorFlags & 0x10000000u) << std::hex << params.errorFlags;
      }
      if (row.logLine != nullptr) {
         EXPECT_TRUE(kit::LogHas(*log, row.logLine)) << kit::LogTail(*log);
      }
   }
   // A lower bound, because the cache lasts through the rows and the three "stale" rows need not
   // each cause a download.
   EXPECT_GE(CrlRequests("/expired.crl"), 1);
}

}  // namespace
