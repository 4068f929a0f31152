/*
 * The WebSocket server's bounds on what one peer may make it hold, against
 * real TLS peers: the fragments of one message (counted as they come, capped
 * in number and bytes), and the bytes a connection leaves unsent (reading
 * pauses while its peer does not read; a reading peer is served whole).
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

/* The connection the server made last, once it is upgraded. */
WebSocketConnImpl *
LastUpgraded(harness::WebHarness &web)
{
   auto *conn = static_cast<WebSocketConnImpl *>(web.ws->FindConnection(web.lastSockId));
   return conn != nullptr && conn->IsUpgraded() ? conn : nullptr;
}

TEST_F(WebLimitsTest, APeerThatPingsWithoutReadingIsHeldAtTheBoundWhileOthersAreServed)
{
   kit::Child flood({"/usr/bin/python3", LimitsPeer(), "flood", std::to_string(web->ws->GetPort()), cert.cert,
                     "https://localhost", "256"},
                    dir->Join("flood.out"));
   ASSERT_TRUE(kit::PollUntil([&] { return !flood.Output().empty() || flood.Poll(); }, 120000))
      << "the flooding peer to be blocked or done";
   EXPECT_EQ(0u, flood.Output().rfind("blocked ", 0)) << flood.Output() << flood.Errors();
   WebSocketConnImpl *flooder = LastUpgraded(*web);
   ASSERT_NE(nullptr, flooder);
   uint32_t flooderId = web->lastSockId;
   EXPECT_TRUE(flooder->ReadPaused());
   // What one read of pings may add past the bound is at most that read's size.
   EXPECT_LT(flooder->UnsentBytes(), WEBSOCKET_UNSENT_PAUSE_BYTES + WEBSOCKET_READ_BUFFER_SIZE);

   kit::Child good({"/usr/bin/python3", harness::PeerScript(), "ws", std::to_string(web->ws->GetPort()), cert.cert,
                    "50"},
                   dir->Join("good.out"));
   ASSERT_TRUE(kit::ServeUntilDone({&good}, 90000)) << "the good client to finish";
   EXPECT_NE(std::string::npos, good.Output().find("roundtrips=50")) << good.Output() << good.Errors();
   EXPECT_NE(std::string::npos, good.Output().find("close=1005")) << good.Output();
   EXPECT_EQ(flooder, web->ws->FindConnection(flooderId)) << "the flooder is held, not closed";

   flood.Kill();
   EXPECT_TRUE(kit::PollUntil([&] { return web->ws->FindConnection(flooderId) == nullptr; }, 20000))
      << "the flooder's connection to go once its peer is gone";
}

TEST_F(WebLimitsTest, APeerThatReadsLateGetsEveryAnswerWholeAndInOrder)
{
   kit::Child slow({"/usr/bin/python3", LimitsPeer(), "slow", std::to_string(web->ws->GetPort()), cert.cert,
                    "https://localhost"},
                   dir->Join("slow.out"));
   // The peer reads nothing until told, so its echoes back up however slowly this side takes them in.
   // The pause count only grows: a pause is seen even when it ended within a poll pass.
   uint32_t pauses = 0;
   EXPECT_TRUE(kit::PollUntil(
      [&] {
         if (WebSocketConnImpl *conn = LastUpgraded(*web)) {
            pauses = conn->ReadPauses();
         }
         return pauses >= 1 || slow.Poll();
      },
      120000))
      << "a read pause or the peer's end";
   EXPECT_GE(pauses, 1u) << "the 12 MiB echo waiting for the peer paused reading";
   ASSERT_TRUE(slow.Write("read\n")) << "the slow peer ended early: " << slow.Output() << slow.Errors();
   ASSERT_TRUE(kit::PollUntil([&] { return slow.Poll(); }, 120000)) << "the slow peer to finish";
   EXPECT_EQ("echoes 11 whole True\npong 1\n", slow.Output()) << slow.Errors();
   EXPECT_EQ(11u, web->texts.size());
}

}  // namespace
