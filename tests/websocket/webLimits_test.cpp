/*
 * The WebSocket server's bounds on what one peer may make it hold, against
 * real TLS peers: the fragments of one message (counted as they come, capped
 * in number and bytes).
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "frameBytes.h"
#include "server/websocket/webSocketImpl.h"
#include "webHarness.h"

namespace {

using frames::Make;

std::string
LimitsPeer()
{
   return kit::SourceDir() + "/../websocket/limitsPeer.py";
}

/* A message sent as its head, a run of empty continuation frames and its tail. */
struct Fragmented {
   std::string head;
   size_t empty;
   std::string tail;
};

/* What one upgraded connection got back after the 101, and whether the server closed it. */
struct Reply {
   bool closed;
   std::string recv;
};

class WebLimitsTest : public harness::WebHarnessTest {
protected:
   /* Each message on a connection of its own, while the poll loop serves. */
   std::vector<Reply> SendFragmented(const std::vector<Fragmented> &messages)
   {
      std::string input;
      for (const Fragmented &m : messages) {
         input += "{\"head\": \"" + frames::Hex(m.head) + "\", \"empty\": " + std::to_string(m.empty) +
                  ", \"tail\": \"" + frames::Hex(m.tail) + "\"}\n";
      }
      kit::Child peer({"/usr/bin/python3", LimitsPeer(), "fragments", std::to_string(web->ws->GetPort()), cert.cert,
                       "https://localhost"},
                      dir->Join("fragments.out"), input + "END\n");
      EXPECT_TRUE(kit::PollUntil([&] { return peer.Poll(); }, 120000)) << "the fragments peer to finish";
      std::vector<Reply> replies;
      std::istringstream lines(peer.Output());
      std::string closed, recvWord, hex;
      while (lines >> closed >> closed >> recvWord && std::getline(lines, hex)) {
         Reply r{closed == "True", ""};
         for (size_t i = 1; i + 1 < hex.size(); i += 2) {  // after the blank
            r.recv += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
         }
         replies.push_back(r);
      }
      EXPECT_EQ(messages.size(), replies.size()) << peer.Errors();
      return replies;
   }
};

TEST_F(WebLimitsTest, FragmentsOfOneMessageAreCountedAsTheyComeAndCapped)
{
   std::string blob(300, 'q');
   struct Row {
      const char *what;
      Fragmented message;
      std::string answer;
      bool aborted;  // closed with reason 1
   };
   const std::vector<Row> rows = {
      {"a text in the most fragments a message may have arrives whole",
       {Make({1, "ab", false}), WEBSOCKET_MAX_MESSAGE_FRAGMENTS - 2, Make({0, "cd"})},
       std::string("\x81\x04", 2) + "abcd", false},
      {"one fragment more aborts the connection",
       {Make({1, "ab", false}), WEBSOCKET_MAX_MESSAGE_FRAGMENTS - 1, Make({0, "cd"})}, "", true},
      {"a binary message streams through any number of fragments",
       {Make({2, blob, false}), WEBSOCKET_MAX_MESSAGE_FRAGMENTS, Make({0, ""})},
       std::string("\x82\x7e\x01\x2c", 4) + blob, false},
      {"a data frame inside a fragmented text counts toward its size",
       {Make({1, "a", false}) + Make({1, "", false, true, 0, WEBSOCKET_MAX_BUFFERED_MESSAGE}), 0, ""}, "", true},
   };
   std::vector<Fragmented> messages;
   for (const Row &row : rows) {
      messages.push_back(row.message);
   }
   double before = kit::CpuSeconds();
   std::vector<Reply> replies = SendFragmented(messages);
   double cpu = kit::CpuSeconds() - before;
   ASSERT_EQ(rows.size(), replies.size());
   ASSERT_TRUE(kit::PollUntil([&] { return web->Closed() >= static_cast<int>(rows.size()); }, 10000))
      << "every connection's close callback" << kit::LogTail(*log);
   std::vector<int> reasons = web->ReasonsInOrder();
   for (size_t i = 0; i < rows.size(); i++) {
      SCOPED_TRACE(rows[i].what);
      EXPECT_EQ(frames::Hex(rows[i].answer), frames::Hex(replies[i].recv));
      EXPECT_EQ(rows[i].aborted, replies[i].closed);
      EXPECT_EQ(WEBSOCKET_CLOSE_ERROR, reasons[i]);  // the abort, or the peer leaving afterwards
   }
   EXPECT_EQ(1, kit::LogCount(*log, "fragments, abort"));
   // About 200,000 frames in all: counted one by one they cost milliseconds; summed again for each, many seconds.
   EXPECT_LT(cpu, 3.0);
}

}  // namespace
