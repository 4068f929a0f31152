/*
 * Both web servers over TLS on the test thread's poll loop, as the service
 * runs them: a WebSocket echo (texts back as they came, binary messages back
 * whole once complete) and an HTTPS server with one page, plus what a test
 * checks afterwards (close reasons per connection, texts received).
 */
#ifndef QV_TESTS_WEBSOCKET_WEBHARNESS_H
#define QV_TESTS_WEBSOCKET_WEBHARNESS_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../websocket/frameBytes.h"
#include "asyncsocket/socketTestKit.h"
#include "pollDefault/pollDefault.h"
#include "server/http/httpServer.h"
#include "server/websocket/webLogLine.h"
#include "server/websocket/webSocketImpl.h"
#include "support/runInChild.h"

namespace harness {

inline std::string
PeerScript()
{
   return kit::SourceDir() + "/../websocket/webPeer.py";
}

/* A plain TCP client socket connected to the loopback port, that sends nothing. */
inline int
ConnectTo(int port)
{
   return kit::ConnectLoopback(port);
}

/* The text that makes the echo send one last reply and then close the connection. */
static const char kCloseAfterReply[] = "close-after-reply";
/* An Origin the header check refuses. */
static const char kRefusedOrigin[] = "https://refused.test";

class WebHarness {
public:
   /*
    * With ownPollThread the WebSocket server's own thread runs the poll loop,
    * and serves the HTTP server too; otherwise the caller runs it. (Two own
    * threads would both run the same poll class.)
    */
   explicit WebHarness(SSL_CTX *ctx, bool ownPollThread = false) : page_("<html><body>page</body></html>")
   {
      // Everything is set up before the server that may run the poll loop starts it.
      http = HttpServer::CreateAndStart("", 0, false, ctx);
      http->Subscribe({"/page", "/a"}, OnRequest, this);
      ws = new WebSocketServerImpl("", 0, ownPollThread, ctx);
      ws->SetAcceptCallback(OnAccept, this);
      ws->StartServer();
   }
   ~WebHarness()
   {
      delete ws;
      delete http;
   }

   WebSocketServer *ws;
   HttpServer *http;
   std::map<int, std::vector<int>> closeReasons;  // socket id -> every reason its close callback got
   std::vector<std::string> texts;
   std::vector<uint64_t> unsentAfterEcho;  // the connection's unsent bytes as each text echo's send returned
   std::vector<WebSocketHeaders> headersSeen;
   int accepted = 0;
   uint32_t lastSockId = 0;
   bool refuseAll = false;

   void SetPage(const std::string &page) { page_ = page; }

   /* The reasons in the order the connections were made. */
   std::vector<int> ReasonsInOrder() const
   {
      std::vector<int> all;
      for (const auto &entry : closeReasons) {
         all.insert(all.end(), entry.second.begin(), entry.second.end());
      }
      return all;
   }
   int Closed() const
   {
      int n = 0;
      for (const auto &entry : closeReasons) {
         n += static_cast<int>(entry.second.size());
      }
      return n;
   }

private:
   static bool OnAccept(WebSocketConn *conn, void *data)
   {
      WebHarness *self = static_cast<WebHarness *>(data);
      self->accepted++;
      self->lastSockId = conn->GetSocketId();
      // As the service does: only our own user's peers.
      if (!conn->IsFromSameSession()) {
         WebLog_Plain("[sockId=%d] rejected due to different session.\n", conn->GetSocketId());
         return false;
      }
      conn->SetCallbacks(self, OnText, OnBinary, OnClose, OnHeaders, nullptr);
      return !self->refuseAll;
   }
   static bool OnHeaders(int, WebSocketHeaders *headers, void *data)
   {
      WebHarness *self = static_cast<WebHarness *>(data);
      self->headersSeen.push_back(*headers);
      auto origin = headers->find("Origin");
      return origin == headers->end() || origin->second != kRefusedOrigin;
   }
   static void OnText(int sockId, const char *text, int length, void *data)
   {
      WebHarness *self = static_cast<WebHarness *>(data);
      std::string message(text != nullptr ? text : "", length);
      self->texts.push_back(message);
      WebSocketConn *conn = self->ws->FindConnection(sockId);
      if (conn == nullptr) {
         return;
      }
      if (message == kCloseAfterReply) {
         conn->SendText(std::string(64 * 1024, 'z') + "bye");
         conn->Close();
         return;
      }
      conn->SendText(message);
      self->unsentAfterEcho.push_back(static_cast<WebSocketConnImpl *>(conn)->UnsentBytes());
   }
   static void OnBinary(int sockId, bool isLast, const char *bytes, int length, void *data)
   {
      WebHarness *self = static_cast<WebHarness *>(data);
      std::string &message = self->binary_[sockId];
      if (!isLast) {
         message.append(bytes, length);
         return;
      }
      WebSocketConn *conn = self->ws->FindConnection(sockId);
      if (conn != nullptr) {
         conn->SendBinary(message.data(), static_cast<int>(message.size()));
      }
      message.clear();
   }
   static void OnClose(int sockId, int reason, void *data)
   {
      static_cast<WebHarness *>(data)->closeReasons[sockId].push_back(reason);
   }
   static void OnRequest(HttpRequest *request, HttpResponse *response, void *data)
   {
      WebHarness *self = static_cast<WebHarness *>(data);
      std::string body = request->GetPath() == "/page" ? self->page_ : "hello " + request->GetQueryString();
      response->SetStatus(200);
      response->SetHeader("Content-type", "text/html");
      response->SetHeader("Content-length", std::to_string(body.size()));
      response->SendResponse();
      response->SendBody(body);
   }

   std::string page_;
   std::map<int, std::string> binary_;
};

/* What one raw TLS connection of the peer got back, and whether the server closed it. */
struct RawResult {
   std::string recv;
   bool closed = false;
};

/* The results that the peer's raw mode printed, one a line. */
inline std::vector<RawResult>
ParseRaw(const std::string &output)
{
   std::vector<RawResult> results;
   std::istringstream lines(output);
   std::string line;
   while (std::getline(lines, line)) {
      RawResult r;
      size_t at = line.find("\"recv\": \"") + 9;
      std::string hex = line.substr(at, line.find('"', at) - at);
      auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
      r.recv.reserve(hex.size() / 2);
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
         r.recv += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
      }
      r.closed = line.find("\"closed\": true") != std::string::npos;
      results.push_back(r);
   }
   return results;
}

/* A test with both servers up on the test thread's poll loop. */
class WebHarnessTest : public kit::TlsSuiteTest {
protected:
   void SetUp() override
   {
      ASSERT_FALSE(cert.cert.empty()) << "openssl req failed";
      log = std::make_unique<LogCapture>();
      PollDefault_Install(nullptr);
      ctx = kit::ServerContext(cert);
      ASSERT_NE(nullptr, ctx);
      web = std::make_unique<WebHarness>(ctx);
      ASSERT_NE(0, web->ws->GetPort());
      ASSERT_NE(0, web->http->GetPort());
   }
   void TearDown() override
   {
      web.reset();
      SSL_CTX_free(ctx);
      Poll_Exit();
      log.reset();
   }

   /* One raw TLS connection per case to the port, in order, the chunks pauseMs apart, while the poll loop serves. */
   std::vector<RawResult> RunRaw(int port, const std::vector<std::vector<std::string>> &cases, int pauseMs,
                                 int waitMs)
   {
      std::string input;
      for (const auto &chunks : cases) {
         input += "{\"chunks\": [";
         for (size_t i = 0; i < chunks.size(); i++) {
            input += (i ? ", \"" : "\"") + frames::Hex(chunks[i]) + "\"";
         }
         input += "], \"pause_ms\": " + std::to_string(pauseMs) + ", \"wait_ms\": " + std::to_string(waitMs) + "}\n";
      }
      kit::Child peer({"/usr/bin/python3", PeerScript(), "raw", std::to_string(port), cert.cert}, dir->Join("raw.out"),
                      input + "END\n");
      EXPECT_TRUE(kit::PollUntil([&] { return peer.Poll(); }, 120000)) << "peer did not finish";
      std::vector<RawResult> results = ParseRaw(peer.Output());
      EXPECT_EQ(cases.size(), results.size()) << peer.Errors();
      return results;
   }

   std::unique_ptr<LogCapture> log;
   SSL_CTX *ctx = nullptr;
   std::unique_ptr<WebHarness> web;
};

/* What a TLS-serving child gets: its scratch folder, the test certificate, a server context with it, its log. */
struct TlsChild {
   const ScratchDir &dir;
   const kit::TestCert &cert;
   SSL_CTX *ctx;
   LogCapture &log;
};

/*
 * Runs body in a child (RunInChild) set up as a process that serves TLS: a
 * scratch folder with a test certificate, the poll loop installed, the TLS
 * process started there, every log line captured, and a server context with
 * the certificate (freed after body). The child exits with status 0 once
 * body returns; its standard output is the report. Not exited, with the
 * reason in err, when no certificate could be made.
 */
inline ChildResult
RunTlsServerInChild(const std::function<void(const TlsChild &tls)> &body, unsigned timeoutSeconds)
{
   ScratchDir dir;
   kit::TestCert cert = kit::MakeTestCert(dir);
   if (cert.cert.empty()) {
      ChildResult none;
      none.err = "openssl req failed";
      return none;
   }
   return RunInChild(
      [&] {
         PollDefault_Install(nullptr);
         kit::StartTlsProcess(dir);
         LogCapture log;
         SSL_CTX *ctx = kit::ServerContext(cert);
         body(TlsChild{dir, cert, ctx, log});
         SSL_CTX_free(ctx);
         fflush(stdout);
         _exit(0);
      },
      ChildOptions{false, timeoutSeconds});
}

}  // namespace harness

#endif
