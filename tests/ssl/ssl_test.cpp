/*
 * The TLS module: settings, the version gate, default certificate loading,
 * SslSocket results after each kind of TLS end, thumbprints and PEM/DER
 * against the openssl command, and the profiles.
 */
#include "ssl/ssl.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <string>

#include "asyncsocket/socketTestKit.h"
#include "config/config.h"
#include "misc/idLinux.h"
#include "public/dynbuf.h"
#include "ssl/sslCert.h"
#include "support/logCapture.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"

namespace {

// Drives the TLS module directly, using children for calls that may end the process or change its
// user. TlsPair joins a server SslSocket to a plain OpenSSL client: Open comes first, then
// Handshake, and only then can application data pass. Several tests set errno just before a call,
// so that the value they check must come from that call. CommandOutput collects what a shell
// command prints, as the reference for thumbprints, and returns an empty string when the pipe
// cannot be opened.
std::string
CommandOutput(const std::string &command)
{
   std::string out;
   FILE *pipe = popen(command.c_str(), "r");
   char buf[512];
   size_t n;
   while (pipe != nullptr && (n = fread(buf, 1, sizeof buf, pipe)) > 0) {
      out.append(buf, n);
   }
   if (pipe != nullptr) {
      pclose(pipe);
   }
   return out;
}

class SslTest : public kit::TlsSuiteTest {
protected:
   // A fatal failure here keeps the test body from running without a certificate.
   void SetUp() override { ASSERT_FALSE(cert.cert.empty()); }
};

TEST_F(SslTest, ProtocolListShapesTheOptionBits)
{
   // Letter case, blanks, an empty item and an unknown word do not upset the list. A tls1.3 item
   // alone clears no bit and leaves both limits at 0.
   const struct {
      const char *assignment;  // null: tls.protocols unset
      long enabledBits;        // protocol-disable bits cleared
      const char *minMaxLine;
   } cases[] = {
      {nullptr, SSL_OP_NO_TLSv1_2, "lib/ssl: protocol min 0x303 max 0x303\n"},
      {"tls.protocols=TLS1.1, tls1.2", SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2, "lib/ssl: protocol min 0x302 max 0x303\n"},
      {"tls.protocols=tls1.3", 0, "lib/ssl: protocol min 0 max 0\n"},
      {"tls.protocols=ssl3,,Tls1.0 bogus", SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1, "lib/ssl: protocol min 0x300 max 0x301\n"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.assignment != nullptr ? c.assignment : "unset");
      if (c.assignment != nullptr) {
         // Nothing takes an assignment back, so the unset row has to come first; each later row
         // replaces the value before it.
         Preference_SetAssignment(c.assignment, true);
      }
      LogCapture log;
      TlsSettings *settings = SSL_NewTlsSettings(true);
      // The options are the protocol-disable bits less those the row enables, plus a fixed rest.
      // For the unset row, clearing 0x08000000 from 0x3e000000 leaves 0x36000000, and the sum is
      // 0x36424800.
      EXPECT_EQ((0x3e000000L & ~c.enabledBits) | 0x424800L, settings->options);
      EXPECT_TRUE(log.Contains(c.minMaxLine));
      EXPECT_TRUE(kit::LogHas(log, "lib/ssl: Server usage"));
      EXPECT_STREQ("ECDHE+AESGCM:RSA+AESGCM:ECDHE+AES:RSA+AES", settings->ciphers);
      SSL_FreeTlsSettings(settings);
   }
}

TEST(SslGateTest, OlderRunTimeEndsTheProcessSilentlyWith255)
{
   // Asking for one more than the running version makes any OpenSSL too old. The second child asks
   // for exactly that version, which shows that an equal one is accepted.
   ChildResult older = RunInChild([] { SSL_CheckLibraryVersion(OpenSSL_version_num() + 1); });
   EXPECT_TRUE(older.exited);
   EXPECT_EQ(255, older.exitStatus);
   EXPECT_EQ("", older.out);
   EXPECT_EQ("", older.err);
   ChildResult same = RunInChild([] { SSL_CheckLibraryVersion(OpenSSL_version_num()); });
   EXPECT_EQ(0, same.exitStatus);
}

TEST_F(SslTest, DefaultCertificateLoadsAsRootAndEveryPathDropsBack)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to raise and drop the effective user";
   }
   // Readable by root only, in a folder only root may enter: loading works only with the raised user.
   ScratchDir own;
   kit::TestCert good = kit::MakeTestCert(own);
   ASSERT_FALSE(good.cert.empty());
   // A valid key of its own, but not the certificate's: only the check that the two belong
   // together can fail.
   std::string otherKey = own.Join("other.key");
   ASSERT_EQ(0, system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out " + otherKey +
                        " 2>/dev/null")
                          .c_str()));
   chmod(own.Path().c_str(), 0700);
   const struct {
      const char *name;
      std::string cert;
      std::string key;
      bool ok;
      const char *line;
   } cases[] = {
      {"good", good.cert, good.key, true, nullptr},
      {"missing", own.Join("none.crt"), good.key, false, "Error loading server certificate\n"},
      {"mismatched key", good.cert, otherKey, false, "Error verifying server certificate\n"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // Each case gets its own child, so neither its certificate paths nor its lowered user
      // reaches the next case.
      ChildResult r = RunInChild([&] {
         LogCapture log;
         SSL_SetDefaultCertPaths(c.cert.c_str(), c.key.c_str());
         SSL_CTX *ctx = SSL_NewDefaultServerContext();
         // The -1 arguments leave the real and saved user ids alone. Only the effective one
         // becomes 65534, and the saved root id is what allows the load to raise it again.
         Id_SysSetresuid((uid_t)-1, 65534, (uid_t)-1);
         bool ok = SSL_LoadDefaultServerCert(ctx);
         // Checked whatever the load returned: a failure that left the process running as root
         // would fail the case.
         bool dropped = geteuid() == 65534;
         bool logged = c.line == nullptr || log.Contains(c.line);
         _exit(ok == c.ok && dropped && logged ? 0 : 1);
      });
      EXPECT_EQ(0, r.exitStatus);
   }
}

/* A server SslSocket and an OpenSSL client over a socket pair, stepped on one thread. */
struct TlsPair {
   // -1 marks a descriptor that is not open. After Open, fds[0] belongs to the server socket and
   // fds[1] to this struct.
   int fds[2] = {-1, -1};
   SSL_CTX *serverCtx = nullptr;
   SSL_CTX *clientCtx = nullptr;
   SslSocket *server = nullptr;
   SSL *client = nullptr;

   // Both ends are non-blocking, which is what lets one thread step them in turn. The client keeps
   // OpenSSL's default of not verifying its peer, so the self-made certificate needs no trust
   // setup.
   bool Open(const kit::TestCert &cert)
   {
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) {
         return false;
      }
      serverCtx = kit::ServerContext(cert);
      clientCtx = SSL_CTX_new(TLS_client_method());
      server = SSL_WrapSocket(fds[0], true);
      client = SSL_new(clientCtx);
      SSL_set_fd(client, fds[1]);
      SSL_set_connect_state(client);
      return serverCtx != nullptr && SSL_SetupServer(server, serverCtx);
   }
   // Lets each side go as far as it can, the client first because it sends the opening message. A
   // negative server step ends the loop at once; a client error is just tried again until the 100
   // rounds are used up.
   bool Handshake()
   {
      bool serverDone = false;
      bool clientDone = false;
      for (int i = 0; i < 100 && !(serverDone && clientDone); i++) {
         if (!clientDone) {
            clientDone = SSL_do_handshake(client) == 1;
         }
         if (!serverDone) {
            int step = SSL_AcceptStep(server);
            if (step < 0) {
               return false;
            }
            serverDone = step == 1;
         }
      }
      return serverDone && clientDone;
   }
   // SSL_set_fd does not hand over the descriptor, so SSL_free leaves fds[1] open and it is closed
   // here. fds[0] is left to SSL_FreeSocket, since the socket was wrapped as its owner.
   ~TlsPair()
   {
      SSL_FreeSocket(server);
      if (client != nullptr) {
         SSL_free(client);
      }
      if (fds[1] >= 0) {
         close(fds[1]);
      }
      SSL_CTX_free(serverCtx);
      SSL_CTX_free(clientCtx);
   }
};

TEST_F(SslTest, ReadsTellNoDataYetFromEveryKindOfEnd)
{
   enum End { kNothing, kCloseNotify, kAbrupt, kGarbageRecord };
   // The caller tells the ends apart by result and errno: -1 with EAGAIN means wait, 0 an orderly
   // end, and -1 with ECONNRESET a broken one, whether the peer vanished or sent rubbish.
   const struct {
      const char *name;
      End end;
      ptrdiff_t result;
      int error;
   } cases[] = {
      {"waiting for data", kNothing, -1, EAGAIN},
      {"close notification", kCloseNotify, 0, 0},
      {"end without notification", kAbrupt, -1, ECONNRESET},
      {"garbage record", kGarbageRecord, -1, ECONNRESET},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      LogCapture log;
      TlsPair pair;
      ASSERT_TRUE(pair.Open(cert));
      ASSERT_TRUE(pair.Handshake());
      // One good exchange first, so that a failure of the next read comes from the ending and not
      // from the connection.
      ASSERT_EQ(5, SSL_write(pair.client, "hello", 5));
      char buf[64];
      ASSERT_EQ(5, SSL_ReadData(pair.server, buf, sizeof buf));
      if (c.end == kCloseNotify) {
         SSL_shutdown(pair.client);
      } else if (c.end == kAbrupt) {
         close(pair.fds[1]);
         // Keeps the destructor from closing the number a second time, when it might already
         // belong to another file.
         pair.fds[1] = -1;
      } else if (c.end == kGarbageRecord) {
         // A well-formed record header announcing 0x10 = 16 bytes, then 16 bytes that cannot be
         // decrypted. The literal is split because "\x10" would otherwise take the following
         // digits into the escape.
         const char garbage[] = "\x17\x03\x03\x00\x10" "0123456789abcdef";
         ASSERT_EQ((ssize_t)sizeof garbage - 1, write(pair.fds[1], garbage, sizeof garbage - 1));
      }
      errno = EAGAIN;  // what a wait before would have left
      ptrdiff_t n = SSL_ReadData(pair.server, buf, sizeof buf);
      EXPECT_EQ(c.result, n);
      if (n < 0) {
         EXPECT_EQ(c.error, errno);
      }
      // A write after the end fails too, and never as "try again".
      if (c.end != kNothing) {
         errno = EAGAIN;
         ptrdiff_t w = SSL_WriteData(pair.server, "x", 1);
         // Only a failing write has its errno checked; the preset EAGAIN must have been replaced,
         // or a caller would wait and retry on a dead connection.
         if (w < 0) {
            EXPECT_NE(EAGAIN, errno);
         }
      }
   }
}

TEST_F(SslTest, RecordsReadAheadCountAsPendingUntilOnlyPartOfOneIsLeft)
{
   TlsPair pair;
   ASSERT_TRUE(pair.Open(cert));
   ASSERT_TRUE(pair.Handshake());
   // Three records, and the first half of a fourth, wait in the socket.
   for (const char *text : {"one", "two", "six"}) {
      ASSERT_EQ(3, SSL_write(pair.client, text, 3));
   }
   // From here the client writes into memory instead of the socket, so the test can send the
   // fourth record in two pieces. The client takes ownership of the BIO, and the record pointer
   // stays good as long as nothing more is written to it.
   BIO *held = BIO_new(BIO_s_mem());
   SSL_set0_wbio(pair.client, held);
   ASSERT_EQ(4, SSL_write(pair.client, "half", 4));
   char *record = nullptr;
   long length = BIO_get_mem_data(held, &record);
   // More than 10 bytes makes the first half at least 5, a complete record header, so what is
   // missing is body only.
   ASSERT_GT(length, 10);
   ASSERT_EQ(length / 2, write(pair.fds[1], record, length / 2));

   EXPECT_FALSE(SSL_HasPendingData(pair.server));  // nothing read yet: the descriptor is readable
   char buf[64];
   // The first read takes in everything that waits. After "six" only the half record is left, yet
   // it still counts as pending; the failed read below is what finds it incomplete and clears
   // that.
   for (const char *text : {"one", "two", "six"}) {
      ASSERT_EQ(3, SSL_ReadData(pair.server, buf, sizeof buf));
      EXPECT_EQ(text, std::string(buf, 3));
      EXPECT_EQ(0, SSL_PendingBytes(pair.server));    // nothing decoded is left
      EXPECT_TRUE(SSL_HasPendingData(pair.server));  // but what one read took in is
   }
   errno = 0;
   EXPECT_EQ(-1, SSL_ReadData(pair.server, buf, sizeof buf));
   EXPECT_EQ(EAGAIN, errno);
   EXPECT_FALSE(SSL_HasPendingData(pair.server));  // half a record: only the descriptor can finish it
   // Subtracting keeps an odd length whole: 33 bytes go out as 16 and 17.
   ASSERT_EQ(length - length / 2, write(pair.fds[1], record + length / 2, length - length / 2));
   ASSERT_EQ(4, SSL_ReadData(pair.server, buf, sizeof buf));
   EXPECT_EQ("half", std::string(buf, 4));
   EXPECT_FALSE(SSL_HasPendingData(pair.server));
}

TEST_F(SslTest, FailedHandshakeMakesTheSocketFatal)
{
   LogCapture log;
   TlsPair pair;
   ASSERT_TRUE(pair.Open(cert));
   // With nothing sent yet the step returns 0, not an error, and the socket asks to be readable.
   ASSERT_EQ(0, SSL_AcceptStep(pair.server));
   EXPECT_TRUE(SSL_WantsRead(pair.server));
   const char junk[] = "GET / HTTP/1.1\r\n\r\n";
   ASSERT_EQ((ssize_t)sizeof junk - 1, write(pair.fds[1], junk, sizeof junk - 1));
   EXPECT_EQ(-1, SSL_AcceptStep(pair.server));
   char buf[8];
   errno = 0;
   // Once the handshake has failed, reads and writes both answer EPERM, so a caller cannot mistake
   // the state for one worth waiting on.
   EXPECT_EQ(-1, SSL_ReadData(pair.server, buf, sizeof buf));
   EXPECT_EQ(EPERM, errno);
   errno = 0;
   EXPECT_EQ(-1, SSL_WriteData(pair.server, buf, 1));
   EXPECT_EQ(EPERM, errno);
   EXPECT_TRUE(kit::LogHas(log, "SSL Error: "));
}

TEST_F(SslTest, PlainSocketsReadAndWriteTheDescriptor)
{
   int fds[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
   SslSocket *a = SSL_WrapSocket(fds[0], true);
   SslSocket *b = SSL_WrapSocket(fds[1], false);
   EXPECT_FALSE(SSL_IsEncrypted(a));
   EXPECT_EQ(3, SSL_WriteData(a, "abc", 3));
   char buf[8];
   // Starts at a value no result should have: the call must overwrite it with -1, since no
   // descriptor came along.
   int passed = 7;
   EXPECT_EQ(3, SSL_RecvWithFd(b, buf, sizeof buf, &passed));
   EXPECT_EQ(-1, passed);
   EXPECT_EQ(0, SSL_PendingBytes(b));
   errno = 0;
   EXPECT_EQ(-1, SSL_ReadData(b, buf, sizeof buf));
   EXPECT_EQ(EAGAIN, errno);
   SSL_FreeSocket(a);  // closes its descriptor
   EXPECT_EQ(0, SSL_ReadData(b, buf, sizeof buf));
   SSL_FreeSocket(b);
   EXPECT_EQ(0, close(fds[1]));  // b did not own it
}

TEST_F(SslTest, ThumbprintsEqualTheOpensslCommand)
{
   std::string pem = dir->ReadFile("cert.pem");
   for (const char *digest : {"sha1", "sha256", "sha512"}) {
      SCOPED_TRACE(digest);
      std::string line = CommandOutput("openssl x509 -in " + cert.cert + " -noout -fingerprint -" + digest);
      // The command prints a label, "=", the thumbprint and a newline. Without a "=", find gives
      // npos, and adding 1 wraps to 0, so the whole line would be compared and the test would fail
      // visibly.
      std::string expected = line.substr(line.find('=') + 1);
      expected.erase(expected.find_last_not_of("\n") + 1);
      char ours[200];
      ASSERT_TRUE(SSL_GetPemThumbprint(pem.c_str(), digest, ours, sizeof ours));
      EXPECT_EQ(expected, ours);
      EXPECT_TRUE(SSL_PemMatchesThumbprint(pem.c_str(), ours));
   }
   char sha1[64];
   ASSERT_TRUE(SSL_GetPemThumbprint(pem.c_str(), "sha1", sha1, sizeof sha1));
   // 20 bytes make 40 digits and 19 colons, 59 characters. One character more must not match, so
   // the comparison cannot be of a prefix only.
   ASSERT_EQ(59u, strlen(sha1));
   std::string sixty = std::string(sha1) + "0";
   EXPECT_FALSE(SSL_PemMatchesThumbprint(pem.c_str(), sixty.c_str()));
   // Swapped for another valid hex digit, so length and form stay right and only the value
   // differs.
   sha1[0] = sha1[0] == 'A' ? 'B' : 'A';
   EXPECT_FALSE(SSL_PemMatchesThumbprint(pem.c_str(), sha1));

   LogCapture log;
   char out[200];
   EXPECT_FALSE(SSL_GetPemThumbprint(pem.c_str(), "md-none", out, sizeof out));
   EXPECT_TRUE(kit::LogHas(log, "EVP_get_digestbyname failed for md-none"));
   int type = -1;
   EXPECT_TRUE(SSL_ThumbprintTypeFromName("sha384", &type));
   EXPECT_EQ(SSL_THUMBPRINT_SHA384, type);
   // Type names are matched with their letter case: "sha384" is known, "SHA1" is not.
   EXPECT_FALSE(SSL_ThumbprintTypeFromName("SHA1", &type));
   char name[SSL_DIGEST_NAME_SIZE];
   EXPECT_FALSE(SSL_ThumbprintTypeName(5, name, sizeof name));
   EXPECT_TRUE(log.Contains("SSL Error: Invalid thumbprint type:5\n"));
}

TEST_F(SslTest, DerAndPemConvertAsTheOpensslCommandDoes)
{
   std::string der = dir->Join("cert.der");
   ASSERT_EQ(0, system(("openssl x509 -in " + cert.cert + " -outform der -out " + der).c_str()));
   std::string derBytes = dir->ReadFile("cert.der");
   DynBuf pem;
   DynBuf_InitEmpty(&pem);
   ASSERT_TRUE(SSL_AppendDerAsPem(reinterpret_cast<const unsigned char *>(derBytes.data()), derBytes.size(), &pem));
   // Built from data and size, so the comparison does not count on a terminating zero in the
   // buffer.
   EXPECT_EQ(dir->ReadFile("cert.pem"),
             std::string(pem.data, pem.size));
   DynBuf_FreeStorage(&pem);

   X509 *x509 = SSL_PemToX509(dir->ReadFile("cert.pem").c_str());
   ASSERT_NE(nullptr, x509);
   SslDerCert *record = SSL_GetDERCert(x509);
   ASSERT_NE(nullptr, record);
   // DER is binary and may hold zero bytes, so the length has to come from the record.
   EXPECT_EQ(derBytes, std::string(reinterpret_cast<char *>(record->der), record->length));
   SslDerCert *copy = SSL_CopyDerCert(record);
   EXPECT_STREQ(record->thumbprint, copy->thumbprint);
   // The copy and the record are released separately; neither release covers the other.
   SSL_FreeDerCert(copy);
   SSL_FreeDerCert(record);
   X509_free(x509);

   char *cn = SSL_GetCommonName(dir->ReadFile("cert.pem").c_str());
   EXPECT_STREQ("localhost", cn);
   free(cn);
   LogCapture log;
   EXPECT_EQ(nullptr, SSL_PemToX509("not a certificate"));
   EXPECT_TRUE(log.Contains("SSL: Invalid certificate.\n"));
}

TEST(SslProfileTest, ProfilesAndTheirLookup)
{
   const char **names = nullptr;
   const char **descriptions = nullptr;
   int count = 0;
   SSL_ListTlsProfiles(TLS_PROFILE_FLAG_B, &names, &descriptions, &count);
   ASSERT_EQ(2, count);
   EXPECT_STREQ("COMPATIBLE", names[0]);
   EXPECT_STREQ("MANUAL", names[1]);
   // The caller frees the two arrays but not the strings in them, and does so before the next call
   // overwrites the pointers.
   free(names);
   free(descriptions);
   SSL_ListTlsProfiles(TLS_PROFILE_FLAG_A, &names, &descriptions, &count);
   EXPECT_EQ(3, count);
   free(names);
   free(descriptions);

   LogCapture log;
   const TlsProfile *nist = SSL_FindTlsProfile("nist_2024", TLS_PROFILE_FLAG_A);
   ASSERT_NE(nullptr, nist);
   EXPECT_STREQ("ECDHE+AESGCM", nist->ciphers);
   EXPECT_EQ(nullptr, SSL_FindTlsProfile("NIST_2024", TLS_PROFILE_FLAG_B));
   // "manual" gives null just as the unknown "strict" does, but without the log line, so null
   // alone does not mean that the name is unknown.
   EXPECT_EQ(nullptr, SSL_FindTlsProfile("manual", TLS_PROFILE_FLAG_A));
   EXPECT_FALSE(kit::LogHas(log, "Unknown profile name: manual"));
   EXPECT_EQ(nullptr, SSL_FindTlsProfile("strict", TLS_PROFILE_FLAG_A));
   EXPECT_TRUE(log.Contains("lib/ssl: Unknown profile name: strict\n"));
}

TEST(SslHelpersTest, IpLiteralsAndAbsolutePaths)
{
   // Null gives false, the same answer as a literal. "1.2.3" counts as a name because it lacks the
   // fourth part, although some older address parsers accept such short forms.
   const struct {
      const char *text;
      bool notLiteral;
   } cases[] = {{nullptr, false}, {"127.0.0.1", false}, {"::1", false}, {"localhost", true}, {"1.2.3", true}};
   for (const auto &c : cases) {
      EXPECT_EQ(c.notLiteral, SSL_IsNotIpLiteral(c.text)) << (c.text != nullptr ? c.text : "null");
   }
   EXPECT_TRUE(SSL_IsAbsolutePath("/etc"));
   EXPECT_FALSE(SSL_IsAbsolutePath("etc"));
}

}  // namespace
