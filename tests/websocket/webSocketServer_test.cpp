/*
 * The WebSocket server against real TLS peers: raw requests and frames from
 * Python's ssl module (the upgrade table and the RFC 6455 rows, each with the
 * result this server gives), the websockets package as a client, the stop
 * with connections in every state, and the peer-user check.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "frameBytes.h"
#include "public/sanitizerBuild.h"
#include "server/websocket/webSocketImpl.h"
#include "support/privilegedTest.h"
#include "support/runInChild.h"
#include "support/socketPeer.h"
#include "webHarness.h"

namespace {

using frames::Hex;
using frames::Make;

const char kUpgrade[] =
   "GET /chat HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: https://localhost\r\nSec-WebSocket-Version: 13\r\n\r\n";
const char k101[] =
   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
   "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

/* The WebSocket port's raw peer; the last connections' closes are seen on the next passes. */
class WebSocketServerTest : public harness::WebHarnessTest {
protected:
   std::vector<harness::RawResult> RunRaw(const std::vector<std::vector<std::string>> &cases, int pauseMs = 0,
                                          int waitMs = 1500)
   {
      std::vector<harness::RawResult> results = WebHarnessTest::RunRaw(web->ws->GetPort(), cases, pauseMs, waitMs);
      kit::PollUntil([&] { return web->Closed() >= static_cast<int>(cases.size()); }, 3000);
      return results;
   }
};

std::string
Request(const std::string &requestLine, const std::string &headers)
{
   return requestLine + "\r\n" + headers + "\r\n";
}

TEST_F(WebSocketServerTest, UpgradeIsAnsweredByteForByteOrClosedUnanswered)
{
   const std::string h = "Host: localhost\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
   const std::string threeLines = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
   struct Row {
      const char *what;
      std::vector<std::string> chunks;
      std::string answer;  // empty: closed unanswered with reason 2
   };
   const std::vector<Row> rows = {
      {"the RFC sample key", {kUpgrade}, k101},
      {"no key: the three fixed lines", {Request("GET / HTTP/1.1", "Upgrade: websocket\r\n")}, threeLines},
      {"HTTP/1.0 and any path pass", {Request("GET /any/where HTTP/1.0", h + "Upgrade: websocket\r\n")}, k101},
      {"the Upgrade value ignores case", {Request("GET / HTTP/1.1", h + "Upgrade: WebSocket\r\n")}, k101},
      {"lower-case method", {Request("get / HTTP/1.1", h + "Upgrade: websocket\r\n")}, ""},
      {"lower-case header name", {Request("GET / HTTP/1.1", h + "upgrade: websocket\r\n")}, ""},
      {"empty Upgrade value", {Request("GET / HTTP/1.1", h + "Upgrade:\r\n")}, ""},
      {"no HTTP version", {Request("GET /", h + "Upgrade: websocket\r\n")}, ""},
      {"header check refuses", {Request("GET / HTTP/1.1", h + "Upgrade: websocket\r\nOrigin: https://refused.test\r\n")},
       ""},
      {"head split over two reads", {std::string(kUpgrade).substr(0, 40), std::string(kUpgrade).substr(40)}, ""},
   };
   std::vector<std::vector<std::string>> cases;
   for (const Row &row : rows) {
      cases.push_back(row.chunks);
   }
   std::vector<harness::RawResult> results = RunRaw(cases, 300, 800);
   ASSERT_EQ(rows.size(), results.size());
   std::vector<int> reasons = web->ReasonsInOrder();
   ASSERT_EQ(rows.size(), reasons.size()) << kit::LogTail(*log);
   for (size_t i = 0; i < rows.size(); i++) {
      SCOPED_TRACE(rows[i].what);
      EXPECT_EQ(rows[i].answer, results[i].recv);
      if (rows[i].answer.empty()) {
         EXPECT_TRUE(results[i].closed);
         EXPECT_EQ(WEBSOCKET_CLOSE_HANDSHAKE, reasons[i]);
      } else {
         EXPECT_FALSE(results[i].closed);
         EXPECT_EQ(WEBSOCKET_CLOSE_ERROR, reasons[i]);  // the peer went away later
      }
   }
}

TEST_F(WebSocketServerTest, HeaderCheckSeesTheLastOfRepeatedHeaders)
{
   std::string request = Request("GET / HTTP/1.1", "Upgrade: websocket\r\nOrigin: https://first\r\nOrigin: https://second\r\n");
   RunRaw({{request}}, 0, 500);
   ASSERT_EQ(1u, web->headersSeen.size());
   EXPECT_EQ("https://second", web->headersSeen[0]["Origin"]);
}

/* RFC 6455 rows sent after a good upgrade: what the rule says, and what this server does. */
TEST_F(WebSocketServerTest, FramesFollowTheRfcWhereThisServerDoes)
{
   const std::string pong = std::string("\x8a\x00", 2);
   const std::string closeEcho = std::string("\x88\x00", 2);
   auto text = [](const std::string &t) { return std::string("\x81", 1) + static_cast<char>(t.size()) + t; };
   std::string blob(1000, 'b');
   struct Row {
      const char *rule;  // the RFC's rule; the answer below is this server's
      std::string frames;
      std::string answer;
      bool closed;
      int reason;
   };
   const std::vector<Row> rows = {
      {"5.3 masked client text is unmasked", Make({1, "hello"}), text("hello"), false, 1},
      {"5.1 an unmasked client frame should fail; accepted here", Make({1, "bare", true, false}), text("bare"), false, 1},
      {"5.2 reserved bits without an extension fail; ignored here", Make({1, "rsv", true, true, 5}), text("rsv"), false, 1},
      {"5.5.2 a ping is answered with a pong of its data", Make({9, "data"}), std::string("\x8a\x04", 2) + "data", false,
       1},
      {"5.5 control frames are at most 125 bytes; a longer ping gets an empty pong", Make({9, std::string(200, 'p')}),
       pong, false, 1},
      {"5.5.3 an unsolicited pong is ignored", Make({10, "x"}) + Make({1, "after"}), text("after"), false, 1},
      {"5.2 opcode 3 is reserved: fail", Make({3, "x"}), "", true, 1},
      {"5.2 opcode 11 is reserved: fail", Make({11, ""}), "", true, 1},
      {"5.4 fragments with a ping between", Make({1, "fr", false}) + Make({9, ""}) + Make({0, "ag"}), pong + text("frag"),
       false, 1},
      {"5.6 invalid UTF-8 text should fail; delivered unchanged here", Make({1, "\xff\xfe"}), text("\xff\xfe"), false, 1},
      {"5.2 a zero-length text is a message", Make({1, ""}), text(""), false, 1},
      {"5.2 a binary message in fragments", Make({2, blob.substr(0, 10), false}) + Make({0, blob.substr(10)}),
       std::string("\x82\x7e\x03\xe8", 4) + blob, false, 1},
      {"5.5.1 a close is echoed, then the connection closes", Make({8, "\x03\xe8"}), closeEcho, true, 3},
      {"7.4 close code 999 is invalid; echoed alike", Make({8, "\x03\xe7"}), closeEcho, true, 3},
      {"5.5.1 nothing after a close is acted on", Make({8, ""}) + Make({1, "late"}), closeEcho, true, 3},
      {"10.4 a text above the limit fails", Make({1, "", true, true, 0, WEBSOCKET_MAX_BUFFERED_MESSAGE + 1}), "", true,
       1},
      {"5.2 the 64-bit length's top bit must be 0; any high half fails", Make({2, "", true, true, 0, 1ull << 40}), "",
       true, 1},
   };
   std::vector<std::vector<std::string>> cases;
   for (const Row &row : rows) {
      cases.push_back({kUpgrade, row.frames});
   }
   std::vector<harness::RawResult> results = RunRaw(cases, 200, 800);
   ASSERT_EQ(rows.size(), results.size());
   std::vector<int> reasons = web->ReasonsInOrder();
   ASSERT_EQ(rows.size(), reasons.size()) << kit::LogTail(*log);
   for (size_t i = 0; i < rows.size(); i++) {
      SCOPED_TRACE(rows[i].rule);
      ASSERT_EQ(0u, results[i].recv.rfind(k101, 0));
      EXPECT_EQ(Hex(rows[i].answer), Hex(results[i].recv.substr(strlen(k101))));
      EXPECT_EQ(rows[i].closed, results[i].closed);
      EXPECT_EQ(rows[i].reason, reasons[i]);
   }
}

TEST_F(WebSocketServerTest, AnEchoIsWrittenBeforeItsSendReturns)
{
   std::vector<harness::RawResult> results = RunRaw({{kUpgrade, Make({1, "hello"}) + Make({1, "again"})}});
   ASSERT_EQ(1u, results.size());
   EXPECT_EQ(Hex(std::string(k101) + "\x81\x05" "hello" "\x81\x05" "again"), Hex(results[0].recv));
   // Sent from the receive callback without waiting for a poll pass: nothing was left queued.
   EXPECT_EQ((std::vector<uint64_t>{0, 0}), web->unsentAfterEcho);
}

TEST_F(WebSocketServerTest, WebSocketsClientRoundTripsAndCloses)
{
   kit::Child peer({"/usr/bin/python3", harness::PeerScript(), "ws", std::to_string(web->ws->GetPort()), cert.cert,
                    "1000"},
                   dir->Join("ws.out"));
   ASSERT_TRUE(kit::PollUntil([&] { return peer.Poll(); }, 90000));
   kit::PollUntil([&] { return web->Closed() >= 2; }, 3000);
   std::string out = peer.Output();
   if (out.find("No module named 'websockets'") != std::string::npos ||
       peer.Errors().find("No module named 'websockets'") != std::string::npos) {
      GTEST_SKIP() << "python3-websockets is not installed";
   }
   EXPECT_NE(std::string::npos, out.find("roundtrips=1000")) << out << peer.Errors();
   EXPECT_NE(std::string::npos, out.find("fragmented=fragmented")) << out;
   EXPECT_NE(std::string::npos, out.find("binary=True")) << out;
   EXPECT_NE(std::string::npos, out.find("pong=1")) << out;
   // The last reply before a local close arrives whole.
   EXPECT_NE(std::string::npos, out.find("lastreply=65539:bye")) << out;
   // The client's close is answered with a close frame: it sees 1005 (no status), not 1006 (dropped).
   EXPECT_NE(std::string::npos, out.find("close=1005")) << out << peer.Errors();
   std::vector<int> reasons = web->ReasonsInOrder();
   EXPECT_EQ((std::vector<int>{WEBSOCKET_CLOSE_LOCAL, WEBSOCKET_CLOSE_PEER}), reasons);
}

TEST_F(WebSocketServerTest, StopServerLeavesNoCallbackBehind)
{
   // Open, closing and half-handshaken (TLS never started) connections at once.
   int silent = harness::ConnectTo(web->ws->GetPort());
   int silent2 = harness::ConnectTo(web->ws->GetPort());
   kit::Child peer({"/usr/bin/python3", harness::PeerScript(), "raw", std::to_string(web->ws->GetPort()), cert.cert},
                   dir->Join("stop.out"),
                   "{\"chunks\": [\"" + Hex(kUpgrade) + "\"], \"wait_ms\": 20000}\nEND\n");
   auto *server = static_cast<WebSocketServerImpl *>(web->ws);
   ASSERT_TRUE(kit::PollUntil([&] { return server->ConnectionCount() == 1 && server->PendingTlsCount() == 2; }))
      << server->ConnectionCount() << " " << server->PendingTlsCount();
   int closedBefore = web->Closed();
   // Queue a close, then stop before the poll loop runs it.
   ASSERT_NE(nullptr, server->FindConnection(web->lastSockId));
   server->FindConnection(web->lastSockId)->Close();
   EXPECT_TRUE(web->ws->StopServer());
   EXPECT_EQ(0u, server->ConnectionCount());
   EXPECT_EQ(0u, server->PendingTlsCount());
   kit::PollFor(500);
   EXPECT_EQ(closedBefore, web->Closed());
   EXPECT_TRUE(web->ws->StopServer());
   close(silent);
   close(silent2);
}

TEST_F(WebSocketServerTest, StalledTlsAcceptIsClosedAfterTenSeconds)
{
   int silent = harness::ConnectTo(web->ws->GetPort());
   auto *server = static_cast<WebSocketServerImpl *>(web->ws);
   ASSERT_TRUE(kit::PollUntil([&] { return server->PendingTlsCount() == 1; }));
   EXPECT_FALSE(kit::PollUntil([&] { return server->PendingTlsCount() == 0; }, 8000));
   EXPECT_TRUE(kit::PollUntil([&] { return server->PendingTlsCount() == 0; }, 5000));
   char byte;
   EXPECT_EQ(0, recv(silent, &byte, 1, 0));  // the server closed its end
   close(silent);
}

/* Another user's silent peers: each closed at the TCP accept, before the server does any TLS work. */
TEST_F(WebSocketServerTest, AnotherUsersPeersAreClosedAtTheTcpAccept)
{
   SKIP_UNLESS_ROOT();
   const int strangers = 40;
   std::string port = std::to_string(web->ws->GetPort());
   kit::Child silent(SocketPeerCommand(true, {"silent", port, std::to_string(strangers), "60"}),
                     dir->Join("silent.out"));
   ASSERT_TRUE(kit::ServeUntilDone({&silent}, 90000)) << "socketPeer.py silent did not end";
   std::string out = silent.Output();
   EXPECT_NE(std::string::npos, out.find("closed " + std::to_string(strangers) + "\n")) << out << silent.Errors();
   EXPECT_EQ(0, web->accepted);
   EXPECT_FALSE(kit::LogHas(*log, "TLS accept not done in time")) << kit::LogTail(*log);
   // One line for the first, and the number of the rest once the interval is over.
   EXPECT_EQ(1, kit::LogCount(*log, "rejected due to different session.\n")) << kit::LogTail(*log);
   std::string count = "rejected due to different session: " + std::to_string(strangers - 1) + " more in the last ";
   EXPECT_TRUE(kit::PollUntil([&] { return kit::LogHas(*log, count); }, 20000)) << "awaited: " << count;

   // Our own user's peer goes on to its TLS accept.
   int ours = harness::ConnectTo(web->ws->GetPort());
   auto *server = static_cast<WebSocketServerImpl *>(web->ws);
   EXPECT_TRUE(kit::PollUntil([&] { return server->PendingTlsCount() == 1; })) << "awaited our TLS accept";
   close(ours);
}

/* The lines of one kind written in full, and the number of those only counted ("<what>: <n> more in ..."). */
struct LinesOfKind {
   int written = 0;
   int counted = 0;
};

LinesOfKind
LinesOf(const LogCapture &log, const std::string &line, const std::string &what)
{
   LinesOfKind kind;
   for (const std::string &l : log.Lines()) {
      kind.written += l.find(line) != std::string::npos;
      size_t at = l.find(what + ": ");
      if (at != std::string::npos) {
         kind.counted += atoi(l.c_str() + at + what.size() + 2);
      }
   }
   return kind;
}

/* Peers of our own user that give up during their TLS accept: a few lines and a count, not lines for each. */
TEST_F(WebSocketServerTest, FailedTlsAcceptsAreCountedNotEachLogged)
{
   const int failures = 30;
   for (int i = 0; i < failures; i++) {
      close(harness::ConnectTo(web->ws->GetPort()));
   }
   auto *server = static_cast<WebSocketServerImpl *>(web->ws);
   LinesOfKind failed;
   LinesOfKind errors;
   EXPECT_TRUE(kit::PollUntil(
      [&] {
         failed = LinesOf(*log, "Fail to accept ssl connection.\n", "Fail to accept ssl connection");
         errors = LinesOf(*log, "SSL Error: ", "SSL Error of a failed TLS accept");
         return server->PendingTlsCount() == 0 && failed.written + failed.counted == failures &&
                errors.counted >= failures - failed.written;
      },
      20000))
      << "awaited " << failures << " failed accepts, written or counted: " << kit::LogTail(*log);
   // A machine slow enough to pass a whole interval between two failures writes a line again.
   EXPECT_LE(failed.written, 3);
   EXPECT_LE(errors.written, 2 * failed.written) << kit::LogTail(*log);
}

/*
 * With a single descriptor left, which the accept of our own client takes,
 * the peer-user check still knows our user: its socket was opened ahead.
 */
TEST(WebSocketPeerUser, OurUserIsKnownWithNoDescriptorLeft)
{
#if QV_SANITIZER_BUILD
   // The sanitizers' runtime opens a pipe to test that memory is readable before its type check of an object
   // with virtual functions reads it; with no descriptor left it takes every such object for a bad one.
   GTEST_SKIP() << "needs a process that can run out of descriptors on its own";
#endif
   ChildResult r = harness::RunTlsServerInChild(
      [](const harness::TlsChild &tls) {
         harness::WebHarness web(tls.ctx);
         std::string port = std::to_string(web.ws->GetPort());
         kit::Child client({"/usr/bin/python3", harness::PeerScript(), "ws", port, tls.cert.cert, "1"},
                           tls.dir.Join("client.out"));
         // Every descriptor but one taken; the client's connection waits to be accepted until the loop runs.
         struct rlimit limit;
         getrlimit(RLIMIT_NOFILE, &limit);
         limit.rlim_cur = static_cast<rlim_t>(kit::OpenDescriptors()) + 8;
         setrlimit(RLIMIT_NOFILE, &limit);
         std::vector<int> taken;
         for (int fd; (fd = dup(0)) >= 0;) {
            taken.push_back(fd);
         }
         close(taken.back());
         taken.pop_back();
         bool ended = kit::ServeUntilDone({&client}, 60000);
         // Given back for what runs at exit (a leak checker opens files).
         for (int fd : taken) {
            close(fd);
         }
         printf("ended %d\n", ended ? 1 : 0);
         printf("refused %d\n%s%s", kit::LogCount(tls.log, "rejected due to different session"),
                client.Output().c_str(), client.Errors().c_str());
      },
      90);
   ASSERT_TRUE(r.exited) << r.err;
   if (r.out.find("No module named 'websockets'") != std::string::npos) {
      GTEST_SKIP() << "python3-websockets is not installed";
   }
   std::map<std::string, std::string> report = kit::ParseReport(r.out);
   EXPECT_EQ("1", report["ended"]) << r.out << r.err;
   EXPECT_EQ("0", report["refused"]) << r.out;
   EXPECT_NE(std::string::npos, r.out.find("close=1005")) << r.out;
}

TEST(WebSocketListen, OnlyLoopbackHostsAreListenedOn)
{
   LogCapture log;
   PollDefault_Install(nullptr);
   struct Row {
      const char *host;
      bool listens;
   };
   for (Row row : {Row{"", true}, Row{"localhost", true}, Row{"127.0.0.2", true}, Row{"0.0.0.0", false},
                   Row{"::", false}, Row{"192.0.2.1", false}}) {
      SCOPED_TRACE(row.host);
      WebSocketServer *server = WebSocketServer::CreateAndStart(row.host, 0, false, nullptr);
      EXPECT_EQ(row.listens, server->GetPort() != 0);
      delete server;
   }
   Poll_Exit();
}

}  // namespace
