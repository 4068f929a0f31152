/*
 * The client side of the WebSocket connection and the named-pipe variants:
 * the client against this project's server and against the websockets
 * package's server (which refuses unmasked frames), the answer check as a
 * table, crafted answers from a raw peer, and a named-pipe client fed over a
 * socketpair.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frameBytes.h"
#include "misc/random.h"
#include "server/websocket/webSocketImpl.h"
#include "webHarness.h"

namespace {

/* What a client connection's callbacks saw. */
struct ClientRecord {
   // A count and not a flag, so that a connected callback that runs twice fails the tests'
   // comparisons with 1.
   int connected = 0;
   std::vector<std::string> texts;
   std::string binary;
   int binaryMessages = 0;
   std::vector<int> closes;

   // The callbacks get this record's address as their data and cast it back, so the record must
   // stay in place for as long as polling can still run them.
   void Attach(WebSocketConn *conn) { conn->SetCallbacks(this, OnText, OnBinary, OnClose, nullptr, OnConnected); }

   static void OnConnected(int, void *data) { static_cast<ClientRecord *>(data)->connected++; }
   static void OnText(int, const char *text, int length, void *data)
   {
      // The explicit length keeps zero bytes inside a text. A null text stands for an empty one
      // and must come with length 0, since the constructor reads length bytes from the literal.
      static_cast<ClientRecord *>(data)->texts.emplace_back(text != nullptr ? text : "", length);
   }
   static void OnBinary(int, bool isLast, const char *bytes, int length, void *data)
   {
      // The last call counts as an end mark and its bytes are not kept, so a message is the sum of
      // the calls before it. The buffer is not emptied between messages: a second one would be
      // appended to the first.
      ClientRecord *self = static_cast<ClientRecord *>(data);
      if (isLast) {
         self->binaryMessages++;
      } else {
         self->binary.append(bytes, length);
      }
   }
   static void OnClose(int, int reason, void *data) { static_cast<ClientRecord *>(data)->closes.push_back(reason); }
};

// The generator's state is released with free, where the default deleter of unique_ptr would use
// delete.
struct GeneratorFree {
   void operator()(Tt800State *state) const { free(state); }
};
typedef std::unique_ptr<Tt800State, GeneratorFree> Generator;

class WebSocketClientTest : public kit::TlsSuiteTest {
protected:
   // The log capture comes first and, in TearDown, goes last, so what the poll loop logs while it
   // starts and ends is captured too. One generator serves the connections of a test, which get it
   // as a plain pointer.
   void SetUp() override
   {
      log = std::make_unique<LogCapture>();
      PollDefault_Install(nullptr);
      generator.reset(CreateMaskKeyGenerator());
      ASSERT_NE(nullptr, generator);
   }
   void TearDown() override
   {
      Poll_Exit();
      log.reset();
   }

   /* Connects, sends rounds texts one after the other (each after the last echo) and waits for the echoes. */
   void EchoRounds(WebSocketConn *client, ClientRecord &record, int rounds)
   {
      // A close ends the wait as well, so a refused handshake fails at the next check instead of
      // after 20 seconds.
      ASSERT_TRUE(kit::PollUntil([&] { return record.connected == 1 || !record.closes.empty(); }, 20000))
         << kit::LogTail(*log);
      // An ASSERT in this helper leaves the helper and not the test, so the caller still runs its
      // own checks after a failure here.
      ASSERT_EQ(1, record.connected) << kit::LogTail(*log);
      for (int i = 0; i < rounds; i++) {
         // The growing tail takes the texts past the 125 bytes a frame's short length form can
         // hold: round 16 sends 10 + 112 = 122 bytes, round 17 sends 129, and round 99 ends at
         // 703.
         std::string text = "message " + std::to_string(i) + std::string(i * 7, 'x');
         ASSERT_TRUE(client->SendText(text));
         // The count starts from zero, so the record must not hold texts from an earlier exchange.
         ASSERT_TRUE(kit::PollUntil([&] { return record.texts.size() == static_cast<size_t>(i + 1); }, 10000))
            << "round " << i << kit::LogTail(*log);
         ASSERT_EQ(text, record.texts.back());
      }
   }

   std::unique_ptr<LogCapture> log;
   Generator generator;
};

TEST_F(WebSocketClientTest, EchoesThroughThisProjectsServer)
{
   harness::WebHarness web(nullptr);
   ASSERT_NE(0, web.ws->GetPort());
   std::unique_ptr<WebSocketConn> client(WebSocketConn::CreateClient());
   EXPECT_EQ(0xFFFFFFFFu, client->GetSocketId());
   ClientRecord record;
   record.Attach(client.get());
   ASSERT_TRUE(client->Connect("localhost", web.ws->GetPort(), generator.get()));
   EXPECT_FALSE(client->Connect("localhost", web.ws->GetPort(), generator.get()));  // one socket per connection
   EchoRounds(client.get(), record, 100);
   EXPECT_EQ(100u, web.texts.size());

   // The server's echo sends a binary message back whole; a 70000-byte one takes the 8-byte length form.
   std::string blob;
   for (int i = 0; i < 70000; i++) {
      // 31 is odd, so the bytes run through all 256 values before they repeat, and a lost or
      // shifted piece shows up in the comparison.
      blob += static_cast<char>(i * 31);
   }
   ASSERT_TRUE(client->SendBinary(blob.data(), static_cast<int>(blob.size())));
   ASSERT_TRUE(kit::PollUntil([&] { return record.binaryMessages == 1; }));
   EXPECT_TRUE(record.binary == blob);

   // The server's "Host" saw our host and port, and its headers our request.
   ASSERT_EQ(1u, web.headersSeen.size());
   EXPECT_EQ("localhost:" + std::to_string(web.ws->GetPort()), web.headersSeen[0]["Host"]);
   EXPECT_EQ("13", web.headersSeen[0]["Sec-WebSocket-Version"]);
   // The key is 16 bytes in base64: six groups of four characters, 24 with padding.
   EXPECT_EQ(24u, web.headersSeen[0]["Sec-WebSocket-Key"].size());
   // Destroying the client is the close under test: the server has to notice it, while the
   // client's own close callback stays silent.
   client.reset();
   EXPECT_TRUE(kit::PollUntil([&] { return web.Closed() == 1; }));
   EXPECT_TRUE(record.closes.empty());
}

TEST_F(WebSocketClientTest, EchoesThroughTheWebsocketsPackagesServer)
{
   kit::Child server({"/usr/bin/python3", harness::PeerScript(), "serve", "60"}, dir->Join("serve.out"));
   std::map<std::string, std::string> report;
   ASSERT_TRUE(kit::PollUntil(
      [&] {
         // The output is parsed afresh on each pass because the port line may not be there yet. A
         // server that has exited also ends the wait, and the check below then shows its errors.
         report = kit::ParseReport(server.Output());
         return report.count("port") == 1 || server.Poll();
      },
      20000));
   ASSERT_EQ(1u, report.count("port")) << server.Errors();
   std::unique_ptr<WebSocketConn> client(WebSocketConn::CreateClient());
   ClientRecord record;
   record.Attach(client.get());
   ASSERT_TRUE(client->Connect("127.0.0.1", static_cast<uint16_t>(std::stoi(report["port"])), generator.get()));
   EchoRounds(client.get(), record, 100);

   // A ping is answered; the server's close frame gets our empty close back.
   ASSERT_TRUE(client->SendPing());
   ASSERT_TRUE(client->SendClose());
   // The close code exists once the server has printed it, so the test waits for the line and then
   // parses the output again.
   ASSERT_TRUE(kit::PollUntil([&] { return kit::ParseReport(server.Output()).count("closed") == 1; }, 10000))
      << server.Output() << server.Errors();
   // 1005: our close frame carries no code; an unmasked frame would have given 1002.
   EXPECT_EQ("1005", kit::ParseReport(server.Output())["closed"]);
   EXPECT_TRUE(record.closes.empty() || record.closes[0] == WEBSOCKET_CLOSE_ERROR);  // the server may hang up
}

TEST_F(WebSocketClientTest, AnswerCheckTable)
{
   const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
   // The expected value comes from the same function that the check is given below, so the table
   // tests how headers are read and compared, not the hash itself.
   const std::string accept = "Sec-WebSocket-Accept: " + ComputeWebSocketAccept(key) + "\r\n";
   const std::string status = "HTTP/1.1 101 Switching Protocols\r\n";
   struct Row {
      const char *what;
      std::string answer;
      bool accepted;
   };
   // Each row changes one thing in the plain answer, so a wrong verdict points at that one header
   // or the status line.
   const std::vector<Row> rows = {
      {"the plain answer", status + "Upgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n", true},
      {"Connection in capitals", status + "Upgrade: websocket\r\nConnection: UPGRADE\r\n" + accept + "\r\n", true},
      {"Connection in lower case", status + "Upgrade: websocket\r\nConnection: upgrade\r\n" + accept + "\r\n", true},
      {"Upgrade in any case", status + "Upgrade: WebSocket\r\nConnection: Upgrade\r\n" + accept + "\r\n", true},
      {"the status code is not read", "HTTP/1.1 200 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                                         accept + "\r\n",
       true},
      {"a token list beside upgrade",
       status + "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n" + accept + "\r\n", false},
      {"no Accept", status + "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false},
      {"the Accept of another key",
       status + "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
          ComputeWebSocketAccept("AAAAAAAAAAAAAAAAAAAAAA==") + "\r\n\r\n",
       false},
      {"no Switching Protocols", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n",
       false},
      {"no Upgrade", status + "Connection: Upgrade\r\n" + accept + "\r\n", false},
      {"Upgrade not UTF-8", status + "Upgrade: websocket\xff\r\nConnection: Upgrade\r\n" + accept + "\r\n", false},
   };
   // The parser needs no socket: it works on the bytes it is given and on the Accept value stored
   // in the connection.
   WebSocketConnImpl conn;
   for (const Row &row : rows) {
      SCOPED_TRACE(row.what);
      // The rows share one connection, so the expectation is set anew for each and no row depends
      // on what the one before left behind.
      conn.SetExpectedAccept(ComputeWebSocketAccept(key));
      EXPECT_EQ(row.accepted, ParseHttpWebSocketResponseHeader(&conn, row.answer.data(),
                                                                static_cast<uint32_t>(row.answer.size())));
   }
   // Without a key sent, even an answer without Accept is refused.
   conn.SetExpectedAccept("");
   std::string bare = status + "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
   EXPECT_FALSE(ParseHttpWebSocketResponseHeader(&conn, bare.data(), static_cast<uint32_t>(bare.size())));
   EXPECT_TRUE(kit::LogHas(*log, "Parse error: No Switching Protocols"));
}

/*
 * A raw peer on its own thread: accepts one connection, reads the request,
 * and writes an answer made from the request's key, then holds the
 * connection until the client goes.
 */
class RawAnswerPeer {
public:
   // A plain function pointer, so the lambdas in the table cannot capture anything; the key is all
   // they get.
   typedef std::string (*AnswerFn)(const std::string &key);

   explicit RawAnswerPeer(AnswerFn answer)
   {
      // The listener is open and its port known before the thread starts, so a client may connect
      // at once and wait in the backlog until accept runs.
      listener_ = kit::ListenLoopback(&port);
      thread_ = std::thread([this, answer] { Serve(answer); });
   }
   ~RawAnswerPeer()
   {
      // The shutdown wakes an accept that no client ever reached, which lets the join return. The
      // descriptor is closed after the join, so its number cannot be reused while the thread still
      // holds it.
      shutdown(listener_, SHUT_RDWR);
      thread_.join();
      close(listener_);
   }
   int port = 0;
   // The thread fills this before it sends the answer, so the test reads it after the client has
   // reacted to that answer.
   std::string request;

private:
   void Serve(AnswerFn answer)
   {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) {
         return;
      }
      // A read that gets nothing for 20 seconds fails and ends its loop, so a client that stays
      // silent cannot block the destructor's join for good.
      struct timeval limit = {20, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char buf[4096];
      ssize_t n;
      // The request may arrive in pieces, so reading goes on until the empty line that ends the
      // head, or until the client closes or the limit runs out.
      while (request.find("\r\n\r\n") == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0) {
         request.append(buf, n);
      }
      size_t at = request.find("Sec-WebSocket-Key:");
      // "Sec-WebSocket-Key:" is 18 characters and the key is taken right behind the colon, so a
      // blank there would shift it by one. Without the header the answer is made from an empty
      // key.
      std::string key = at == std::string::npos ? "" : request.substr(at + 18, 24);
      std::string reply = answer(key);
      // Head and any frame behind it go out in one write, which is what lets a row test bytes that
      // follow the answer directly.
      ssize_t ignored = write(fd, reply.data(), reply.size());
      (void)ignored;
      // Closing here first would give the client a close to record, and the row that expects none
      // would fail.
      while (read(fd, buf, sizeof buf) > 0) {
      }
      close(fd);
   }

   int listener_;
   std::thread thread_;
};

// Given a key other than the one sent, this yields an answer that is well formed but carries the
// wrong Accept.
std::string
GoodAnswer(const std::string &key)
{
   return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
          ComputeWebSocketAccept(key) + "\r\n\r\n";
}

TEST_F(WebSocketClientTest, CraftedAnswersEndOrOpenTheConnection)
{
   struct Row {
      const char *what;
      RawAnswerPeer::AnswerFn answer;
      int connected;
      std::vector<std::string> texts;
      std::vector<int> closes;
   };
   // The early frame's payload contains an empty line of its own, so the head has to end at the
   // first one found, not the last. The frame is unmasked, as a server's frames are.
   const std::vector<Row> rows = {
      {"a frame right behind the answer is delivered",
       [](const std::string &key) { return GoodAnswer(key) + frames::Make({1, "early\r\n\r\n", true, false}); }, 1,
       {"early\r\n\r\n"}, {}},
      {"a token list in Connection is refused",
       [](const std::string &key) {
          std::string good = GoodAnswer(key);
          // "Connection: Upgrade" is 19 characters, so exactly that header is swapped and the
          // Accept stays right; the refusal can come from the token list alone.
          return good.replace(good.find("Connection: Upgrade"), 19, "Connection: keep-alive, Upgrade");
       },
       0, {}, {WEBSOCKET_CLOSE_HANDSHAKE}},
      {"a wrong Accept is refused",
       [](const std::string &) { return GoodAnswer("AAAAAAAAAAAAAAAAAAAAAA=="); }, 0, {}, {WEBSOCKET_CLOSE_HANDSHAKE}},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.what);
      RawAnswerPeer peer(row.answer);
      std::unique_ptr<WebSocketConn> client(WebSocketConn::CreateClient());
      ClientRecord record;
      record.Attach(client.get());
      ASSERT_TRUE(client->Connect("127.0.0.1", static_cast<uint16_t>(peer.port), generator.get()));
      // Both kinds of event count toward the sum, so an unwanted close ends the wait as surely as
      // the wanted text. Each row here waits for one event.
      ASSERT_TRUE(kit::PollUntil(
         [&] { return record.closes.size() + record.texts.size() >= row.closes.size() + row.texts.size(); }));
      // A surplus callback gets a little time to arrive before the records are compared for
      // equality.
      kit::PollFor(100);
      EXPECT_EQ(row.connected, record.connected);
      EXPECT_EQ(row.texts, record.texts);
      EXPECT_EQ(row.closes, record.closes);
      // The peer's thread reads until the client goes, so this close is what lets the peer's
      // destructor join without waiting for its time limit.
      client.reset();
      EXPECT_EQ(0u, peer.request.find("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port) + "\r\n"))
         << peer.request;
      EXPECT_NE(std::string::npos, peer.request.find("\r\nSec-WebSocket-Version:13\r\nSec-WebSocket-Key:"));
   }
   // Two of the three rows are refusals, and each logs once.
   EXPECT_EQ(2, kit::LogCount(*log, "Invalid response"));
}

TEST_F(WebSocketClientTest, ConnectRefusesWhatCannotWork)
{
   std::unique_ptr<WebSocketConn> client(WebSocketConn::CreateClient());
   ClientRecord record;
   record.Attach(client.get());
   // A host that would not fit the request buffer, and no generator (frames would go unmasked).
   EXPECT_FALSE(client->Connect(std::string(WEBSOCKET_CLIENT_MAX_HOST + 1, 'h'), 80, generator.get()));
   EXPECT_FALSE(client->Connect("127.0.0.1", 80, nullptr));
   // A refused call leaves no socket behind, which is why the same client can try again below
   // although a connection takes one socket.
   EXPECT_EQ(0xFFFFFFFFu, client->GetSocketId());

   // A closed port: refused at once, or by the socket's error handler with reason 1.
   if (client->Connect("127.0.0.1", static_cast<uint16_t>(kit::FreeLoopbackPort()), generator.get())) {
      ASSERT_TRUE(kit::PollUntil([&] { return !record.closes.empty(); }));
      EXPECT_EQ(std::vector<int>{WEBSOCKET_CLOSE_ERROR}, record.closes);
   } else {
      EXPECT_TRUE(kit::LogHas(*log, "Failed to connect 127.0.0.1:"));
   }
   // This holds on both paths: a port that refuses must not lead to a connected callback,
   // whichever way the failure is reported.
   EXPECT_EQ(0, record.connected);
}

TEST_F(WebSocketClientTest, MaskKeysCannotBeForeseen)
{
   // Seeded from the clock, two generators made in the same second would give the same keys.
   Generator other(CreateMaskKeyGenerator());
   ASSERT_NE(nullptr, other);
   // Four 32-bit values from each generator are compared as a sequence, so a single chance match
   // between them does not fail the test.
   std::vector<uint32_t> a;
   std::vector<uint32_t> b;
   for (int i = 0; i < 4; i++) {
      a.push_back(Random_Tt800Next(generator.get()));
      b.push_back(Random_Tt800Next(other.get()));
   }
   EXPECT_NE(a, b);
}

TEST_F(WebSocketClientTest, NamedPipeServerNeverListens)
{
   EXPECT_EQ(nullptr, WebSocketServer::CreateServer("", false));
   EXPECT_TRUE(kit::LogHas(*log, "missing server name.."));
   std::unique_ptr<WebSocketServer> server(WebSocketServer::CreateServer("quorvane-pipe", false));
   ASSERT_NE(nullptr, server);
   EXPECT_TRUE(server->IsNamedPipe());
   EXPECT_EQ(0, server->GetPort());
   EXPECT_FALSE(server->StartServer());
   EXPECT_TRUE(kit::LogHas(*log, "Unsupported."));
   // Stopping succeeds even though starting was refused, so a caller can stop the server without
   // knowing whether it ever ran.
   EXPECT_TRUE(server->StopServer());
   // Its own poll thread runs all the same, and stopping the server ends it.
   std::unique_ptr<WebSocketServer> threaded(WebSocketServer::CreateServer("quorvane-pipe", true));
   ASSERT_NE(nullptr, threaded);
   EXPECT_TRUE(threaded->StopServer());
   threaded.reset();

   std::unique_ptr<WebSocketConn> client(WebSocketConn::CreateNamedPipeClient("quorvane-pipe"));
   // No socket has been attached to this client, so Start has nothing to read from and must fail.
   EXPECT_FALSE(client->IsSocketValid());
   EXPECT_FALSE(client->Start());
   EXPECT_TRUE(kit::LogHas(*log, "Failed to connect quorvane-pipe:0 error=-1"));
}

TEST_F(WebSocketClientTest, NamedPipeClientBuffersTheAnswersHead)
{
   const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
   const std::string head = GoodAnswer(key);
   // Unmasked, as a server sends; its payload holds an empty line of its own.
   const std::string frame = frames::Make({1, "a\r\n\r\nb", true, false});
   struct Row {
      const char *what;
      std::vector<std::string> deliveries;
      int connected;
      std::vector<std::string> texts;
      std::vector<int> closes;
   };
   // The second row cuts two bytes before the head's end: the first piece ends with one line
   // break, and the empty line is complete once the next piece brings the other, along with a
   // frame. The oversized row has no line break at all, so the size is what ends it.
   const std::vector<Row> rows = {
      {"head in two pieces", {head.substr(0, 30), head.substr(30)}, 1, {}, {}},
      {"head split inside its empty line, then a frame", {head.substr(0, head.size() - 2), head.substr(head.size() - 2) + frame},
       1, {"a\r\n\r\nb"}, {}},
      {"head with a frame in one piece", {head + frame}, 1, {"a\r\n\r\nb"}, {}},
      {"more than the buffer holds", {std::string(5000, 'x'), std::string(5000, 'y')}, 0, {}, {WEBSOCKET_CLOSE_HANDSHAKE}},
      {"a refused head", {"HTTP/1.1 403 Forbidden\r\n\r\n"}, 0, {}, {WEBSOCKET_CLOSE_HANDSHAKE}},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.what);
      int pair[2];
      // The connection gets pair[0] and the test plays the server on pair[1], so each row decides
      // exactly how the bytes are cut.
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
      std::unique_ptr<WebSocketNamedPipeConnImpl> conn(new WebSocketNamedPipeConnImpl("pipe"));
      ClientRecord record;
      record.Attach(conn.get());
      // This test sends no request, so the expected Accept is set by hand to match the key that
      // the head was made from.
      conn->SetExpectedAccept(ComputeWebSocketAccept(key));
      int error = 0;
      AsyncSocket *socket = AsyncSocket_AttachDescriptor(pair[0], nullptr, &error);
      ASSERT_NE(nullptr, socket);
      ASSERT_TRUE(conn->AttachSocket(socket, generator.get()));
      EXPECT_TRUE(conn->IsSocketValid());
      // Reading starts after the callbacks, the expected Accept and the socket are in place,
      // because the first bytes may already complete the handshake.
      ASSERT_TRUE(conn->IssueRead());
      for (const std::string &piece : row.deliveries) {
         ASSERT_EQ(static_cast<ssize_t>(piece.size()), write(pair[1], piece.data(), piece.size()));
         // Without a poll between the writes, the stream would join the pieces and the split rows
         // would test the same as the whole one.
         kit::PollFor(150);  // each piece is its own delivery
      }
      EXPECT_EQ(row.connected, record.connected);
      EXPECT_EQ(row.texts, record.texts);
      EXPECT_EQ(row.closes, record.closes);
      if (row.connected == 1) {
         // Frames after the handshake go on through the frame loop; the client's own are masked.
         std::string later = frames::Make({1, "later", true, false});
         ASSERT_EQ(static_cast<ssize_t>(later.size()), write(pair[1], later.data(), later.size()));
         // The row's own text may already be in the record, so the wait looks at the last entry
         // and not at whether one exists.
         EXPECT_TRUE(kit::PollUntil([&] { return !record.texts.empty() && record.texts.back() == "later"; }, 5000));
         ASSERT_TRUE(conn->SendText(std::string("up")));
         kit::PollFor(50);
         unsigned char sent[16];
         // Two header bytes, four of mask key and the two of "up" make 8. The larger buffer would
         // show anything sent beyond that frame.
         ASSERT_EQ(8, read(pair[1], sent, sizeof sent));
         EXPECT_EQ(0x81, sent[0]);
         EXPECT_EQ(0x82, sent[1]);  // masked, two bytes
      }
      // The connection goes before the other end closes and before the record leaves scope, so
      // that closing pair[1] cannot run a callback on it.
      conn.reset();
      close(pair[1]);
   }
}

}  // namespace
