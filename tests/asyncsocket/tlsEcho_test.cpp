/*
 * TLS and plain echo through the asynchronous TCP sockets against real peers:
 * Debian's Python ssl module and `openssl s_client`.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "asyncsocket/socketTestKit.h"
#include "config/config.h"
#include "pollDefault/pollDefault.h"
#include "support/logCapture.h"
#include "support/scratchDir.h"

namespace {

// Each test gets its own log capture, poll loop and server context. The test certificate and the
// scratch directory are inherited from the base. Sockets and servers need the poll loop and the
// context, so they have to be gone before TearDown runs.
class TlsEchoTest : public kit::TlsSuiteTest {
protected:
   void SetUp() override
   {
      // A fatal failure here keeps the test body from running, but gtest still calls TearDown,
      // where ctx may then be null; SSL_CTX_free accepts that.
      ASSERT_FALSE(cert.cert.empty()) << "openssl req failed";
      // The capture is set up before the poll loop and dropped after Poll_Exit, so that messages
      // from both ends of the loop's life are still collected.
      log = std::make_unique<LogCapture>();
      PollDefault_Install(nullptr);
      ctx = kit::ServerContext(cert);
      ASSERT_NE(nullptr, ctx);
   }
   void TearDown() override
   {
      SSL_CTX_free(ctx);
      Poll_Exit();
      log.reset();
   }

   /* Runs a peer of tlsPeer.py to its end while the poll loop serves; its output. */
   std::string RunPeer(const std::vector<std::string> &args, int timeoutMs = 60000)
   {
      std::vector<std::string> argv = {"/usr/bin/python3", kit::PeerScript()};
      argv.insert(argv.end(), args.begin(), args.end());
      kit::Child peer(argv, dir->Join("peer.out"));
      // The servers' callbacks run on this thread inside the poll loop. A plain blocking wait for
      // the child would leave its connection unserved and both sides stuck, so the wait itself has
      // to keep polling.
      EXPECT_TRUE(kit::PollUntil([&] { return peer.Poll(); }, timeoutMs)) << "peer did not finish";
      // Error output is appended so that a failing peer's message shows up in the assertion. A
      // test that compares the whole result therefore also demands that the peer wrote nothing to
      // its error stream.
      return peer.Output() + peer.Errors();
   }

   std::unique_ptr<LogCapture> log;
   // Owned by the fixture and freed in TearDown; the servers and callbacks only borrow it.
   SSL_CTX *ctx = nullptr;
};

// One round trip: size bytes are echoed, readChunk and pauseMs shape how the peer reads them back,
// and serverBuffer sizes the server's receives.
struct EchoCase {
   bool tls;
   int size;
   int readChunk;
   int pauseMs;
   int serverBuffer;
};

TEST_F(TlsEchoTest, BytesArriveIntactWithCompletionsOnceAndInOrder)
{
   // The sizes run from a single byte to 8 MiB (8 << 20 = 8388608). In the slow rows 1 MiB read in
   // pieces of 4096 takes at least 256 reads, so the echo backs up behind the peer. In the 1500
   // byte row a 1024 byte buffer leaves 476 decoded bytes that no new network input will announce.
   const EchoCase cases[] = {
      {true, 1, 4096, 0, 4096},
      {true, 8 << 20, 65536, 0, 4096},
      {true, 1 << 20, 4096, 10, 4096},    // a slow reader: the server's sends block and resume
      {true, 1500, 4096, 0, 1024},        // one record through a smaller buffer: no further input needed
      {false, 8 << 20, 65536, 0, 4096},
      {false, 1 << 20, 4096, 10, 4096},
   };
   for (const EchoCase &c : cases) {
      SCOPED_TRACE("tls " + std::to_string(c.tls) + " size " + std::to_string(c.size) + " chunk " +
                   std::to_string(c.readChunk) + " pause " + std::to_string(c.pauseMs));
      // A null context makes the server echo in plain text. The server is built anew for each row,
      // so its counters start from zero.
      kit::EchoServer server(c.tls ? ctx : nullptr, c.serverBuffer);
      ASSERT_GT(server.Port(), 0);
      std::string out = RunPeer({"echo", std::to_string(server.Port()), c.tls ? "1" : "0", cert.cert,
                                 std::to_string(c.size), std::to_string(c.readChunk), std::to_string(c.pauseMs)});
      // find() returning 0 means that the output starts with the expected text; whatever follows
      // it is not compared.
      EXPECT_EQ(0u, out.find("OK " + std::to_string(c.size))) << out << kit::LogTail(*log);
      EXPECT_EQ(0, server.orderFaults);
      EXPECT_EQ(static_cast<uint64_t>(c.size), server.bytesEchoed);
      EXPECT_EQ(0, server.tlsFailures);
   }
}

/* A connection whose receive the test controls, to see bytes TLS decoded before a receive existed. */
struct HeldConn {
   AsyncSocket *sock = nullptr;
   bool tlsDone = false;
   uint8_t first[1000];
   uint8_t rest[1000];
   int firstCount = 0;
   int restCount = 0;
   int errors = 0;
   int lastError = 0;
};

// Only records the error and leaves the socket open, because the test still uses it and closes it
// itself.
void
HeldOnError(int error, AsyncSocket *, void *data)
{
   HeldConn *held = static_cast<HeldConn *>(data);
   held->errors++;
   held->lastError = error;
}

// Cancelling from inside the completion leaves the socket without a receive. The rest of the
// decoded record then has no owner buffer to go to until the test posts a new receive with
// HeldOnRest.
void
HeldOnFirst(void *, int len, AsyncSocket *sock, void *data)
{
   HeldConn *held = static_cast<HeldConn *>(data);
   held->firstCount += len;
   AsyncSocket_CancelReceive(sock, nullptr, nullptr, nullptr);
}

// Unlike HeldOnFirst this one does not cancel, so its receive stays in place; the count adds up
// over calls.
void
HeldOnRest(void *, int len, AsyncSocket *, void *data)
{
   static_cast<HeldConn *>(data)->restCount += len;
}

// Posts the first receive as soon as the handshake has reported. RecvAll completes when the whole
// buffer is full, so firstCount goes from 0 to 1000 in one step.
void
HeldOnTls(bool ok, AsyncSocket *sock, void *data)
{
   HeldConn *held = static_cast<HeldConn *>(data);
   held->tlsDone = ok;
   AsyncSocket_RecvAll(sock, held->first, sizeof held->first, HeldOnFirst, held);
}

// The accept callback gets a single data pointer, so this bundles the context with the
// connection's state. The later callbacks are handed &conn directly. It lives on the test's stack,
// which is why the test ends by closing both sockets that point into it.
struct HeldListener {
   SSL_CTX *ctx;
   HeldConn conn;
};

// The error handler goes in before the handshake begins, so that an error from then on is counted
// in conn.errors.
void
HeldOnAccept(AsyncSocket *sock, void *data)
{
   HeldListener *l = static_cast<HeldListener *>(data);
   l->conn.sock = sock;
   AsyncSocket_SetErrorHandler(sock, HeldOnError, &l->conn);
   AsyncSocket_BeginSslAccept(sock, l->ctx, HeldOnTls, &l->conn);
}

TEST_F(TlsEchoTest, DecodedBytesReachALaterReceiveWithoutMoreInput)
{
   HeldListener l;
   l.ctx = ctx;
   // Port 0 lets the kernel choose a free port; the peer is told the real one through
   // AsyncSocket_GetLocalPort.
   AsyncSocket *listener = AsyncSocket_ListenOnHost("127.0.0.1", 0, HeldOnAccept, &l, nullptr, nullptr);
   ASSERT_NE(nullptr, listener);
   // The peer sends 1500 bytes in one record and then waits for an echo that never comes.
   std::vector<std::string> argv = {"/usr/bin/python3", kit::PeerScript(), "echo",
                                    std::to_string(AsyncSocket_GetLocalPort(listener)), "1", cert.cert, "1500",
                                    "4096", "0"};
   // Started directly and not through RunPeer, which waits for the peer's end: this peer gets no
   // echo and would not finish.
   kit::Child peer(argv, dir->Join("held.out"));
   ASSERT_TRUE(kit::PollUntil([&] { return l.conn.firstCount == 1000; }));
   // Polling on for 300 ms gives a delivery despite the cancel the time to show up; checking at
   // once would prove little.
   kit::PollFor(300);
   EXPECT_EQ(0, l.conn.restCount);  // cancelled: the 500 decoded bytes wait inside TLS

   // RecvSome completes with whatever is there. RecvAll would go on waiting here, since only 500
   // of the 1000 bytes asked for exist.
   ASSERT_EQ(ASOCKERR_SUCCESS, AsyncSocket_RecvSome(l.conn.sock, l.conn.rest, sizeof l.conn.rest, HeldOnRest, &l.conn));
   // The whole record has already left the kernel's socket buffer, so poll(2) reports nothing for
   // these 500 bytes. The receive has to schedule its own callback, and the log line checked next
   // shows that it took that path.
   EXPECT_TRUE(kit::PollUntil([&] { return l.conn.restCount == 500; }, 5000));
   EXPECT_TRUE(kit::LogHas(*log, "installing recv RTime poll callback"));
   EXPECT_EQ(0, l.conn.errors) << "error " << l.conn.lastError << "\n" << peer.Output() << peer.Errors();
   peer.Kill();
   AsyncSocket_CloseSocket(l.conn.sock);
   AsyncSocket_CloseSocket(listener);
}

/* A context of the web front's shape: TLS 1.2 and 1.3, OpenSSL's defaults otherwise. */
SSL_CTX *
WebFrontContext(const kit::TestCert &cert)
{
   SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
   // The checks run left to right and stop at the first failure, so one branch cleans up for all
   // of them, also when the context itself is null. On success the caller owns the context.
   if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
       SSL_CTX_use_certificate_file(ctx, cert.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
       SSL_CTX_use_PrivateKey_file(ctx, cert.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      return nullptr;
   }
   return ctx;
}

/*
 * Records that arrive in one segment are taken in by one read, and poll(2)
 * then sees nothing more to read: every one of them must still reach the
 * owner. With TLS 1.3 the client's Finished message leads the segment, so
 * the records are taken in by the handshake, before a receive exists.
 */
TEST_F(TlsEchoTest, RecordsArrivingTogetherAreAllDeliveredWithoutMoreInput)
{
   SSL_CTX *webFront = WebFrontContext(cert);
   ASSERT_NE(nullptr, webFront);
   // Each context is paired with the protocol version that the peer has to report, which proves
   // that the row really ran the handshake it is meant to cover.
   const struct {
      const char *version;
      SSL_CTX *context;
   } cases[] = {{"TLSv1.2", ctx}, {"TLSv1.3", webFront}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.version);
      kit::EchoServer server(c.context);
      ASSERT_GT(server.Port(), 0);
      std::string out = RunPeer({"burst", std::to_string(server.Port()), cert.cert, "12"});
      // The whole output is compared, so a missing record, another protocol version or any error
      // output fails the row. Both rows move 120 bytes.
      EXPECT_EQ(std::string("OK 120 ") + c.version + "\n", out) << kit::LogTail(*log);
      EXPECT_EQ(120u, server.bytesEchoed);
   }
   // Can be freed only here: the server that borrows it is destroyed at the end of its loop pass.
   SSL_CTX_free(webFront);
}

// One way for a connection to end, with the error the server's handler should see. Where the end
// is not an orderly one, either of two codes is accepted.
struct EofCase {
   const char *name;
   bool tls;
   const char *how;  // tlsPeer.py eof mode, or "s_client"
   // Negative means no single code is required; the test then accepts ASOCKERR_GENERIC or
   // ASOCKERR_REMOTE_DISCONNECT.
   int expected;     // -1: 1 or 4
};

TEST_F(TlsEchoTest, PeerEndReachesTheHandlerOnceAndNothingSpins)
{
   const EofCase cases[] = {
      {"tls close notify", true, "notify", ASOCKERR_REMOTE_DISCONNECT},
      {"tls end without notify", true, "abrupt", -1},
      {"tls reset", true, "reset", -1},
      {"s_client ended", true, "s_client", -1},
      {"plain end", false, "abrupt", ASOCKERR_REMOTE_DISCONNECT},
      {"plain reset", false, "reset", -1},
   };
   for (const EofCase &c : cases) {
      SCOPED_TRACE(c.name);
      kit::EchoServer server(c.tls ? ctx : nullptr);
      server.keepOnError = true;  // an owner that ignores the error must still not make the loop spin
      ASSERT_GT(server.Port(), 0);
      std::string port = std::to_string(server.Port());
      if (strcmp(c.how, "s_client") == 0) {
         // With -quiet, s_client also ignores the end of its input, so it stays connected after
         // sending "ping" and the connection ends when the test kills it.
         kit::Child client({"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-CAfile", cert.cert,
                            "-verify_return_error", "-quiet"},
                           dir->Join("s_client.out"), "ping\n");
         // Seeing the echo first proves that handshake and traffic worked, so the SIGTERM ends an
         // established connection and not one still being set up.
         ASSERT_TRUE(kit::PollUntil([&] { return client.Output().find("ping") != std::string::npos; }));
         client.Kill(SIGTERM);
      } else {
         std::string out = RunPeer({"eof", port, c.tls ? "1" : "0", cert.cert, c.how});
         EXPECT_EQ("OK\n", out);
      }
      ASSERT_TRUE(kit::PollUntil([&] { return server.ErrorsSeen() > 0; }, 10000));
      // The ended socket is still open because of keepOnError, and poll(2) would report it ready
      // on every pass. A loop that kept reacting would burn close to 2 s of CPU time in these 2 s;
      // the limit of 0.3 s tells that apart from an idle loop.
      double before = kit::CpuSeconds();
      kit::PollFor(2000);
      EXPECT_LT(kit::CpuSeconds() - before, 0.3);
      // Both size checks are fatal because the next lines index element 0. As they run after the 2
      // s of polling, a repeated error call would show up here as a second entry.
      ASSERT_EQ(1u, server.conns_.size());
      ASSERT_EQ(1u, server.conns_[0]->errors.size());
      int error = server.conns_[0]->errors[0];
      if (c.expected >= 0) {
         EXPECT_EQ(c.expected, error);
      } else {
         EXPECT_TRUE(error == ASOCKERR_GENERIC || error == ASOCKERR_REMOTE_DISCONNECT) << error;
      }
   }
}

/* The outgoing side of TLS on a connected socket: here the peer connected, then plays the TLS server. */
struct ConnectSide {
   SSL_CTX *clientCtx;
   const char *hostName;
   AsyncSocket *sock = nullptr;
   int result = -1;
   uint8_t buf[5];
   int received = 0;
};

void
ConnectSideOnRecv(void *, int len, AsyncSocket *, void *data)
{
   static_cast<ConnectSide *>(data)->received += len;
}

// The receive is posted before the send, so it is in place when the echo comes back. The text is
// static because the send is asynchronous and has no completion callback: the bytes must stay
// valid after this function has returned.
void
ConnectSideOnTls(int error, AsyncSocket *sock, void *data)
{
   ConnectSide *side = static_cast<ConnectSide *>(data);
   side->result = error;
   if (error == ASOCKERR_SUCCESS) {
      static char hello[] = "hello";
      AsyncSocket_RecvAll(sock, side->buf, 5, ConnectSideOnRecv, side);
      AsyncSocket_SendBuffer(sock, hello, 5, nullptr, nullptr);
   }
}

// Deliberately empty: the handshake's outcome is judged from what ConnectSideOnTls stores.
void
ConnectSideOnError(int, AsyncSocket *, void *)
{
}

// Who opened the TCP connection does not fix the TLS roles. The accepted socket starts the
// handshake as the client, and hostName is the name that the peer's certificate has to carry.
void
ConnectSideOnAccept(AsyncSocket *sock, void *data)
{
   ConnectSide *side = static_cast<ConnectSide *>(data);
   side->sock = sock;
   AsyncSocket_SetErrorHandler(sock, ConnectSideOnError, side);
   AsyncSocket_BeginSslConnect(sock, nullptr, side->hostName, side->clientCtx, ConnectSideOnTls, side);
}

TEST_F(TlsEchoTest, TlsConnectVerifiesThePeerAndItsName)
{
   SSL_CTX *clientCtx = SSL_NewDefaultClientContext();
   // The peer's own certificate is loaded as a trusted one, so its chain verifies in both rows and
   // only the host name decides between success and ASOCKERR_CONNECTSSL.
   ASSERT_TRUE(SSL_LoadVerifyLocations(clientCtx, cert.cert.c_str(), nullptr));
   const struct {
      const char *hostName;
      int expected;
   } cases[] = {{"localhost", ASOCKERR_SUCCESS}, {"other.example", ASOCKERR_CONNECTSSL}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.hostName);
      ConnectSide side;
      side.clientCtx = clientCtx;
      side.hostName = c.hostName;
      AsyncSocket *listener = AsyncSocket_ListenOnHost("127.0.0.1", 0, ConnectSideOnAccept, &side, nullptr, nullptr);
      ASSERT_NE(nullptr, listener);
      kit::Child peer({"/usr/bin/python3", kit::PeerScript(), "reverse",
                       std::to_string(AsyncSocket_GetLocalPort(listener)), cert.cert, cert.key},
                      dir->Join("reverse.out"));
      ASSERT_TRUE(kit::PollUntil([&] { return side.result >= 0; }));
      EXPECT_EQ(c.expected, side.result);
      if (c.expected == ASOCKERR_SUCCESS) {
         EXPECT_TRUE(kit::PollUntil([&] { return side.received == 5; }));
         EXPECT_EQ(0, memcmp(side.buf, "hello", 5));
      }
      peer.Kill();
      // The socket's callbacks point to side, which ends with this loop pass, so the socket is
      // closed first.
      AsyncSocket_CloseSocket(side.sock);
      AsyncSocket_CloseSocket(listener);
   }
   SSL_FreeContext(clientCtx);
}

// Records what two handshake starts on the same socket return. lastOk starts as true, so finding
// it false proves that the callback ran and reported failure.
struct AcceptProbe {
   SSL_CTX *ctx;
   AsyncSocket *sock = nullptr;
   int callbacks = 0;
   bool lastOk = true;
   int first = -1;
   int second = -1;
   bool calledBeforeReturn = false;
};

void
ProbeOnTls(bool ok, AsyncSocket *, void *data)
{
   AcceptProbe *probe = static_cast<AcceptProbe *>(data);
   probe->callbacks++;
   probe->lastOk = ok;
}

// calledBeforeReturn is sampled between the two calls, so it speaks for the first call alone: it
// tells whether the callback already ran inside BeginSslAccept and not later from the poll loop.
void
ProbeOnAccept(AsyncSocket *sock, void *data)
{
   AcceptProbe *probe = static_cast<AcceptProbe *>(data);
   probe->sock = sock;
   probe->first = AsyncSocket_BeginSslAccept(sock, probe->ctx, ProbeOnTls, probe);
   probe->calledBeforeReturn = probe->callbacks > 0;
   probe->second = AsyncSocket_BeginSslAccept(sock, probe->ctx, ProbeOnTls, probe);
}

TEST_F(TlsEchoTest, TlsAcceptGuardsAndSetupFailures)
{
   // A context without a certificate still sets up; the default one without its files does not.
   SSL_SetDefaultCertPaths(dir->Join("missing.crt").c_str(), dir->Join("missing.key").c_str());
   // The default context is fetched while this table is built, so the missing paths have to be set
   // before it.
   const struct {
      const char *name;
      SSL_CTX *context;
      int first;
      int second;
   } cases[] = {
      {"usable context", ctx, ASOCKERR_SUCCESS, ASOCKERR_GENERIC},
      {"default context without its files", SSL_GetDefaultServerContext(), ASOCKERR_GENERIC, ASOCKERR_GENERIC},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      AcceptProbe probe;
      probe.ctx = c.context;
      AsyncSocket *listener = AsyncSocket_ListenOnHost("127.0.0.1", 0, ProbeOnAccept, &probe, nullptr, nullptr);
      ASSERT_NE(nullptr, listener);
      kit::Child peer({"/usr/bin/python3", kit::PeerScript(), "hold", std::to_string(AsyncSocket_GetLocalPort(listener)),
                       "1", "3"},
                      dir->Join("hold.out"));
      // The callback sets sock first, but it runs to its end within the poll loop on this thread.
      // Once the condition holds, the other fields are filled in too.
      ASSERT_TRUE(kit::PollUntil([&] { return probe.sock != nullptr; }));
      EXPECT_EQ(c.first, probe.first);
      EXPECT_EQ(c.second, probe.second);
      if (c.first == ASOCKERR_GENERIC) {
         EXPECT_TRUE(probe.calledBeforeReturn);
         EXPECT_FALSE(probe.lastOk);
         EXPECT_TRUE(kit::LogHas(*log, "Error loading server certificate"));
      } else {
         EXPECT_TRUE(kit::LogHas(*log, "An SSL operation was already initiated."));
      }
      peer.Kill();
      AsyncSocket_CloseSocket(probe.sock);
      AsyncSocket_CloseSocket(listener);
   }
}

// Only hands over the socket; it starts no handshake, because the test runs the blocking one
// itself.
void
StoreAccepted(AsyncSocket *sock, void *data)
{
   *static_cast<AsyncSocket **>(data) = sock;
}

TEST_F(TlsEchoTest, BlockingTlsOnAConnectedSocketCompletesTheHandshakeOrFails)
{
   // The second certificate gets a directory of its own, next to the fixture's. A peer that trusts
   // only this one has to refuse the server's certificate.
   ScratchDir otherDir;
   kit::TestCert other = kit::MakeTestCert(otherDir);
   ASSERT_FALSE(other.cert.empty());
   SSL_CTX *clientCtx = SSL_NewDefaultClientContext();
   ASSERT_TRUE(SSL_LoadVerifyLocations(clientCtx, cert.cert.c_str(), nullptr));
   // The accepting rows' peer sends "hello" and reads it back; the connecting rows' peer (a TLS server
   // on the connection it made) echoes what it reads.
   const struct {
      const char *what;
      std::vector<std::string> peer;  // after the mode: the port, then these
      std::function<bool(AsyncSocket *)> handshake;
      bool completes;
   } cases[] = {
      {"accept from a client that trusts the certificate", {"eof", "1", cert.cert, "notify"},
       [&](AsyncSocket *sock) { return AsyncSocket_AcceptSslBlocking(sock, ctx); }, true},
      {"accept from a client that refuses the certificate", {"eof", "1", other.cert, "notify"},
       [&](AsyncSocket *sock) { return AsyncSocket_AcceptSslBlocking(sock, ctx); }, false},
      {"connect to a server of the name asked for", {"reverse", cert.cert, cert.key},
       [&](AsyncSocket *sock) { return AsyncSocket_ConnectSslBlocking(sock, nullptr, "localhost", clientCtx); },
       true},
      {"connect to a server of another name", {"reverse", cert.cert, cert.key},
       [&](AsyncSocket *sock) { return AsyncSocket_ConnectSslBlocking(sock, nullptr, "other.example", clientCtx); },
       false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      AsyncSocket *sock = nullptr;
      AsyncSocket *listener = AsyncSocket_ListenOnHost("127.0.0.1", 0, StoreAccepted, &sock, nullptr, nullptr);
      ASSERT_NE(nullptr, listener);
      std::vector<std::string> argv = {"/usr/bin/python3", kit::PeerScript(), c.peer[0],
                                       std::to_string(AsyncSocket_GetLocalPort(listener))};
      // The port goes between the mode and the remaining arguments: {"eof", "1", cert, "notify"}
      // becomes eof, port, 1, cert, notify.
      argv.insert(argv.end(), c.peer.begin() + 1, c.peer.end());
      kit::Child peer(argv, dir->Join("blockingTls.out"));
      ASSERT_TRUE(kit::PollUntil([&] { return sock != nullptr; })) << "the peer did not connect";
      AsyncSocket_CloseSocket(listener);

      // The handshake blocks this thread without the poll loop. It can still finish because the
      // peer is a process of its own.
      EXPECT_EQ(c.handshake(sock), c.completes) << kit::LogTail(*log) << peer.Errors();
      if (c.completes) {
         // The order of the transfers has to mirror the peer. The "eof" peer speaks first, so this
         // side receives and then sends; the "reverse" peer waits for input, so this side sends
         // first. The wrong order would leave both ends waiting until the 20 s timeout.
         bool accepting = c.peer[0] == "eof";
         char hello[] = "hello";
         char got[5] = {};
         int moved = 0;
         if (!accepting) {
            EXPECT_EQ(AsyncSocket_BlockingSendAll(sock, hello, 5, &moved, 20000), ASOCKERR_SUCCESS);
         }
         EXPECT_EQ(AsyncSocket_BlockingRecvAll(sock, got, 5, &moved, 20000), ASOCKERR_SUCCESS);
         EXPECT_EQ(std::string(got, 5), "hello");
         if (accepting) {
            EXPECT_EQ(AsyncSocket_BlockingSendAll(sock, hello, 5, &moved, 20000), ASOCKERR_SUCCESS);
         }
         EXPECT_TRUE(kit::PollUntil([&] { return peer.Poll(); })) << "the peer did not finish";
         EXPECT_EQ(0u, peer.Output().find("OK")) << peer.Output() << peer.Errors();
         // TLS runs once per connection.
         EXPECT_FALSE(c.handshake(sock));
         EXPECT_TRUE(kit::LogHas(*log, "An SSL operation was already initiated."));
      }
      peer.Kill();
      AsyncSocket_CloseSocket(sock);
   }
   SSL_FreeContext(clientCtx);
}

}  // namespace
