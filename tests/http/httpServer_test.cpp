/*
 * The HTTPS server against curl and raw TLS requests: subscribed paths, the
 * 404 page byte for byte, keep-alive, a table of request heads (request
 * lines, headers, bodies, the 2047-byte limit, pipelining), answers of
 * every size and shape through one connection, and a refused request's close
 * behind an answer larger than the socket buffers.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../websocket/webHarness.h"
#include "server/http/httpServerImpl.h"

namespace {

const char k404[] =
   "HTTP/1.1 404 Not found\r\nContent-length: 31\r\nContent-type: text/html\r\n\r\n<html><body>Error</body></html>";

class HttpServerTest : public harness::WebHarnessTest {
protected:
   void SetUp() override
   {
      WebHarnessTest::SetUp();
      port = web->http->GetPort();
   }

   std::string Curl(const std::vector<std::string> &paths)
   {
      std::vector<std::string> argv = {"curl", "-sS", "--cacert", cert.cert, "-D", "-", "--http1.1"};
      for (size_t i = 0; i < paths.size(); i++) {
         if (i > 0) {
            argv.push_back("--next");
            argv.insert(argv.end(), {"-sS", "--cacert", cert.cert, "-D", "-", "--http1.1"});
         }
         argv.push_back("https://localhost:" + std::to_string(port) + paths[i]);
      }
      argv.insert(argv.end(), {"-w", "\nconnects=%{num_connects}\n"});
      kit::Child peer(argv, dir->Join("curl.out"));
      EXPECT_TRUE(kit::PollUntil([&] { return peer.Poll(); }, 30000));
      return peer.Output();
   }

   /* Raw request bytes, one connection each: the answers, and whether the server closed. */
   std::vector<harness::RawResult> Raw(const std::vector<std::string> &requests)
   {
      std::vector<std::vector<std::string>> cases;
      for (const std::string &r : requests) {
         cases.push_back({r});
      }
      return RunRaw(port, cases, 0, 600);
   }

   int port = 0;
};

std::string
Hello(const std::string &query)
{
   std::string body = "hello " + query;
   return "HTTP/1.1 200 OK\r\nContent-length: " + std::to_string(body.size()) + "\r\nContent-type: text/html\r\n\r\n" +
          body;
}

TEST_F(HttpServerTest, CurlGetsSubscribedPathsAndThe404PageOnOneConnection)
{
   std::string out = Curl({"/a?x=1", "/missing", "/page"});
   EXPECT_NE(std::string::npos, out.find(Hello("x=1"))) << out;
   EXPECT_NE(std::string::npos, out.find(k404)) << out;
   EXPECT_NE(std::string::npos, out.find("<html><body>page</body></html>")) << out;
   // Keep-alive: the last transfer made no connection of its own.
   EXPECT_NE(std::string::npos, out.find("connects=0\n")) << out;
}

TEST_F(HttpServerTest, RequestHeadsAreAnsweredOrRefusedWithoutAnAnswer)
{
   const std::string get = "GET /a?b=c HTTP/1.1\r\nHost: x\r\n\r\n";
   struct Row {
      const char *what;
      std::string request;
      std::string answer;
      bool closed;
   };
   const std::vector<Row> rows = {
      {"subscribed path with a query", get, Hello("b=c"), false},
      {"a second ? stays in the query", "GET /a?b?c HTTP/1.1\r\n\r\n", Hello("b?c"), false},
      {"POST is dispatched like GET", "POST /a HTTP/1.1\r\n\r\n", Hello(""), false},
      {"a space inside the target", "GET /a b HTTP/1.1\r\n\r\n", k404, false},
      {"HTTP/1.0 is refused", "GET /a HTTP/1.0\r\n\r\n", "", true},
      {"lower-case version is refused", "GET /a http/1.1\r\n\r\n", "", true},
      {"one space only", "GET HTTP/1.1\r\n\r\n", "", true},
      {"no space", "GETHTTP/1.1\r\n\r\n", "", true},
      {"an empty method is refused, so no header is taken for the request line",
       " /zz HTTP/1.1\r\nX: / HTTP/1.1\r\n\r\n", "", true},
      {"an empty method's query is not kept for a later line", " ?a HTTP/1.1\r\n / HTTP/1.1\r\n\r\n", "", true},
      {"a method that is no token is refused", "G\"T /a HTTP/1.1\r\n\r\n", "", true},
      {"every token character is a method", "!#$%&'*+-.^_`|~09azAZ /a HTTP/1.1\r\n\r\n", Hello(""), false},
      {"a second request line is a header line without a colon", "GET /a HTTP/1.1\r\nGET /a HTTP/1.1\r\n\r\n",
       "", true},
      {"a header line without a colon", "GET /a HTTP/1.1\r\nbroken\r\n\r\n", "", true},
      {"a header line ending in its colon has an empty value", "GET /a HTTP/1.1\r\nX-Empty:\r\n\r\n", Hello(""),
       false},
      {"Content-Length 0 is dispatched", "GET /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Hello(""), false},
      {"Content-Length 5 is refused", "GET /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", "", true},
      {"lower-case content-length is an ordinary header; its body starts the next request",
       "GET /a HTTP/1.1\r\ncontent-length: 4\r\n\r\nGET /a?n HTTP/1.1\r\n\r\n", Hello("") + Hello("n"), false},
      {"a bare empty head gets the 404 page", "\r\n\r\n", k404, false},
      {"two requests together are answered in order", get + "GET /zz HTTP/1.1\r\n\r\n", Hello("b=c") + k404, false},
      {"an answered request keeps its answer when a refused one follows in the same read",
       get + "GET /a HTTP/1.0\r\n\r\n", Hello("b=c"), true},
      {"2047 bytes without the delimiter wait", std::string(2047, 'a'), "", false},
      {"2048 bytes close", std::string(2048, 'a'), "", true},
      {"a head of exactly 2047 bytes is answered",
       "GET /a HTTP/1.1\r\nX: " + std::string(2047 - 24, 'v') + "\r\n\r\n", Hello(""), false},
   };
   ASSERT_EQ(2047u, rows.back().request.size());
   std::vector<std::string> requests;
   for (const Row &row : rows) {
      requests.push_back(row.request);
   }
   auto results = Raw(requests);
   ASSERT_EQ(rows.size(), results.size());
   for (size_t i = 0; i < rows.size(); i++) {
      SCOPED_TRACE(rows[i].what);
      EXPECT_EQ(rows[i].answer, results[i].recv);
      EXPECT_EQ(rows[i].closed, results[i].closed);
   }
}

TEST_F(HttpServerTest, HeaderValuesAndTheCallbackAsTheyAreReceived)
{
   HttpRequestImpl request;
   ASSERT_TRUE(request.ParseLine("GET /p?q HTTP/1.1"));
   for (const char *line : {"Host:localhost", "X-Space: ", "Accept: one", "Accept: two", "Tail:"}) {
      ASSERT_TRUE(request.ParseLine(line)) << line;
   }
   EXPECT_EQ("ocalhost", request.headers["Host"]);
   EXPECT_EQ("", request.headers["X-Space"]);
   EXPECT_EQ("two", request.headers["Accept"]);
   EXPECT_EQ("", request.headers["Tail"]);
   std::string value = "kept";
   EXPECT_FALSE(request.GetHeader("host", value));
   EXPECT_EQ("kept", value);

   // Without a callback a subscribed path is left unanswered and the connection stays.
   web->http->ClearCallback();
   auto results = Raw({"GET /a HTTP/1.1\r\n\r\n"});
   ASSERT_EQ(1u, results.size());
   EXPECT_EQ("", results[0].recv);
   EXPECT_FALSE(results[0].closed);
   EXPECT_EQ(nullptr, web->http->FindConnection(0xFFFFFFFFu));
}

/* Bytes that repeat every 251, so that a piece lost, doubled or moved at a record boundary shows. */
std::string
Pattern(size_t size)
{
   std::string bytes(size, '\0');
   for (size_t i = 0; i < size; i++) {
      bytes[i] = static_cast<char>(i % 251);
   }
   return bytes;
}

std::string
SizedHead(size_t size)
{
   return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
}

/*
 * "/sized?<how><size>": b, the body in one SendBody; s, in two; h, the head
 * alone without SendBody; d, the head sent twice before the body. Records
 * what each SendBody answered.
 */
void
OnSized(HttpRequest *request, HttpResponse *response, void *data)
{
   std::vector<bool> *answers = static_cast<std::vector<bool> *>(data);
   const std::string &query = request->GetQueryString();
   char how = query.empty() ? 'b' : query[0];
   std::string body = Pattern(strtoul(query.c_str() + 1, nullptr, 10));
   response->SetStatus(200);
   response->SetHeader("Content-Length", std::to_string(body.size()));
   response->SendResponse();
   if (how == 'd') {
      response->SendResponse();
   }
   if (how == 'b' || how == 'd') {
      answers->push_back(response->SendBody(body));
   } else if (how == 's') {
      size_t half = body.size() / 2;
      answers->push_back(response->SendBody(body.data(), static_cast<int>(half)));
      answers->push_back(response->SendBody(body.data() + half, static_cast<int>(body.size() - half)));
   }
}

TEST_F(HttpServerTest, AnswersOfEverySizeArriveWholeAndInOrderOnOneConnection)
{
   std::vector<bool> answers;
   web->http->Subscribe({"/sized"}, OnSized, &answers);
   struct Row {
      std::string query;
      std::string answer;
   };
   const size_t kRecord = 16 * 1024;  // the largest TLS record's payload
   const std::vector<Row> rows = {
      {"b0", SizedHead(0)},
      {"b1", SizedHead(1) + Pattern(1)},
      {"b" + std::to_string(kRecord - 1), SizedHead(kRecord - 1) + Pattern(kRecord - 1)},
      {"b" + std::to_string(kRecord), SizedHead(kRecord) + Pattern(kRecord)},
      {"b1048576", SizedHead(1048576) + Pattern(1048576)},
      {"s40000", SizedHead(40000) + Pattern(40000)},
      {"h7", SizedHead(7)},
      {"d5", SizedHead(5) + SizedHead(5) + Pattern(5)},
   };
   std::string requests;
   std::string expected;
   for (const Row &row : rows) {
      requests += "GET /sized?" + row.query + " HTTP/1.1\r\nHost: x\r\n\r\n";
      expected += row.answer + k404;  // each followed by a request for a path nobody serves
      requests += "GET /none HTTP/1.1\r\n\r\n";
   }
   ASSERT_LE(requests.size(), static_cast<size_t>(HTTP_MAX_BUFFERED));
   auto results = RunRaw(port, {{requests}}, 0, 3000);
   ASSERT_EQ(1u, results.size());
   EXPECT_FALSE(results[0].closed);
   ASSERT_EQ(expected.size(), results[0].recv.size());
   EXPECT_TRUE(expected == results[0].recv) << "the bytes differ at "
                                             << std::mismatch(expected.begin(), expected.end(),
                                                              results[0].recv.begin()).first - expected.begin();
   // An empty body sends nothing of its own and answers false, as it always did; its head still went out.
   EXPECT_EQ((std::vector<bool>{false, true, true, true, true, true, true, true}), answers);
   // The log still tells of every piece written (head, body piece), gathered or not: 16 for the rows, 16 for the 404s.
   int sent = 0;
   for (const std::string &line : log->Lines()) {
      sent += line.find("[OnAsyncSocketDataSent]") != std::string::npos &&
              line.find("] Response has been sent\n") != std::string::npos;
   }
   EXPECT_EQ(32, sent);
}

/* Counts, as each SendBody returns, the answers the log says were already written. */
struct SentAtReturn {
   LogCapture *log;
   std::vector<int> counts;
};

void
OnAnswerNow(HttpRequest *, HttpResponse *response, void *data)
{
   SentAtReturn *seen = static_cast<SentAtReturn *>(data);
   response->SetStatus(200);
   response->SetHeader("Content-Length", "2");
   response->SendResponse();
   response->SendBody("ok");
   int sent = 0;
   for (const std::string &line : seen->log->Lines()) {
      sent += line.find("] Response has been sent\n") != std::string::npos;
   }
   seen->counts.push_back(sent);
}

TEST_F(HttpServerTest, AnAnswerIsWrittenBeforeTheRequestCallbackReturns)
{
   SentAtReturn seen{log.get(), {}};
   web->http->Subscribe({"/now"}, OnAnswerNow, &seen);
   std::string request = "GET /now HTTP/1.1\r\n\r\n";
   auto results = RunRaw(port, {{request + request}}, 0, 600);
   ASSERT_EQ(1u, results.size());
   EXPECT_EQ(SizedHead(2) + "ok" + SizedHead(2) + "ok", results[0].recv);
   EXPECT_FALSE(results[0].closed);
   // Written from the callback, without a turn of the poll loop: both pieces of each (head, body) before it returns.
   EXPECT_EQ((std::vector<int>{2, 4}), seen.counts);
}

/*
 * An answer twice what the sockets of both ends can buffer: the sender's
 * buffer grows to 4 MiB on loopback, and the peer's is kept small.
 */
const size_t kBigAnswer = 8u << 20;
const int kSmallReceiveBuffer = 64 * 1024;

void
OnBig(HttpRequest *, HttpResponse *response, void *)
{
   static const std::string body = Pattern(kBigAnswer);
   response->SetStatus(200);
   response->SetHeader("Content-Length", std::to_string(body.size()));
   response->SendResponse();
   response->SendBody(body);
}

/* A request for the big answer and a refused one behind it, in one write. */
class HttpRefusedAfterABigAnswerTest : public HttpServerTest {
protected:
   void SetUp() override
   {
      HttpServerTest::SetUp();
      web->http->Subscribe({"/big"}, OnBig, nullptr);
      server = static_cast<HttpServerImpl *>(web->http);
   }

   /* The peer's case; with readAfter it reads nothing until that file exists. */
   std::unique_ptr<kit::Child> StartPeer(const std::string &readAfter = "")
   {
      std::string input = "{\"chunks\": [\"" + frames::Hex("GET /big HTTP/1.1\r\n\r\nGET /a HTTP/1.0\r\n\r\n") +
                          "\"], \"rcvbuf\": " + std::to_string(kSmallReceiveBuffer) + ", \"wait_ms\": 60000";
      if (!readAfter.empty()) {
         input += ", \"read_after\": \"" + readAfter + "\"";
      }
      input += "}\nEND\n";
      return std::make_unique<kit::Child>(
         std::vector<std::string>{"/usr/bin/python3", harness::PeerScript(), "raw", std::to_string(port), cert.cert},
         dir->Join("big.out"), input);
   }

   std::string Expected() const { return SizedHead(kBigAnswer) + Pattern(kBigAnswer); }
   bool Logged(const std::string &text) const { return log->Text().find(text) != std::string::npos; }

   HttpServerImpl *server = nullptr;
};

TEST_F(HttpRefusedAfterABigAnswerTest, TheAnswerArrivesWholeBeforeTheClose)
{
   auto peer = StartPeer();
   ASSERT_TRUE(kit::PollUntil([&] { return peer->Poll(); }, 120000)) << "peer did not finish";
   auto results = harness::ParseRaw(peer->Output());
   ASSERT_EQ(1u, results.size()) << peer->Errors();
   EXPECT_TRUE(results[0].closed);
   const std::string expected = Expected();
   ASSERT_EQ(expected.size(), results[0].recv.size());
   EXPECT_TRUE(expected == results[0].recv) << "the bytes differ at "
                                             << std::mismatch(expected.begin(), expected.end(),
                                                              results[0].recv.begin()).first - expected.begin();
   EXPECT_FALSE(Logged("not sent in time")) << "the peer read too slowly for the bound";
   EXPECT_EQ(0u, server->ConnectionCount());
}

TEST_F(HttpRefusedAfterABigAnswerTest, APeerThatDoesNotReadIsClosedWithinTheBound)
{
   const std::string readNow = dir->Join("read-now");
   const auto started = std::chrono::steady_clock::now();
   auto peer = StartPeer(readNow);
   ASSERT_TRUE(kit::PollUntil([&] { return Logged("] Closing connection due to bad request.\n"); }, 30000));
   EXPECT_EQ(1u, server->ConnectionCount()) << "the close waits for the answer";
   const auto slack = std::chrono::seconds(20);  // a loaded machine's turns of the poll loop
   ASSERT_TRUE(kit::PollUntil([&] { return server->ConnectionCount() == 0; },
                              std::chrono::duration_cast<std::chrono::milliseconds>(HTTP_CLOSE_DRAIN_LIMIT + slack)
                                 .count()))
      << "the unread answer held the connection past the bound";
   const auto closed = std::chrono::steady_clock::now();
   auto ms = [](std::chrono::steady_clock::duration d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
   };
   // The bound starts after the peer did, so this holds however loaded the machine is.
   EXPECT_GE(ms(closed - started), ms(HTTP_CLOSE_DRAIN_LIMIT)) << "closed before the bound";
   EXPECT_TRUE(Logged("] Queued answer not sent in time, closing.\n"));

   // Reading late, the peer finds the server's end closed after a part of the answer.
   FILE *mark = fopen(readNow.c_str(), "w");
   ASSERT_NE(nullptr, mark);
   fclose(mark);
   ASSERT_TRUE(kit::PollUntil([&] { return peer->Poll(); }, 120000)) << "peer did not finish";
   auto results = harness::ParseRaw(peer->Output());
   ASSERT_EQ(1u, results.size()) << peer->Errors();
   EXPECT_TRUE(results[0].closed);
   const std::string expected = Expected();
   EXPECT_LT(results[0].recv.size(), expected.size());
   EXPECT_TRUE(expected.compare(0, results[0].recv.size(), results[0].recv) == 0);
}

TEST_F(HttpServerTest, StopWithAPendingTlsAcceptAndAnOpenConnection)
{
   auto *server = static_cast<HttpServerImpl *>(web->http);
   int silent = harness::ConnectTo(port);
   kit::Child peer({"/usr/bin/python3", harness::PeerScript(), "raw", std::to_string(port), cert.cert},
                   dir->Join("hold.out"), "{\"chunks\": [\"" + frames::Hex("GET /a") + "\"], \"wait_ms\": 20000}\nEND\n");
   ASSERT_TRUE(kit::PollUntil([&] { return server->PendingTlsCount() == 1 && server->ConnectionCount() == 1; }));
   EXPECT_TRUE(web->http->StopServer());
   EXPECT_EQ(0u, server->PendingTlsCount());
   EXPECT_EQ(0u, server->ConnectionCount());
   kit::PollFor(300);
   EXPECT_TRUE(web->http->StopServer());
   close(silent);
}

}  // namespace
