/*
 * The SOCKS version 4 parser and the proxy manager's queue to the poll loop.
 */
#include "server/proxy/proxyManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pollDefault/pollDefault.h"
#include "support/logCapture.h"

namespace {

// Each row feeds raw request bytes to a fresh connection and checks the result, the host text and
// the port together. Refused rows expect an empty host and port 0, so a rejected request must not
// leave half-parsed values behind.
TEST(SocketConnTest, ParseSocksCmdTable)
{
   struct Case {
      std::vector<uint8_t> bytes;
      bool ok;
      const char *host;
      int port;
   };
   // The port is the third and fourth byte, high byte first: 0, 80 gives 0 * 256 + 80 = 80. The
   // second row has just the 8 fixed bytes with no closing zero and still passes, which pins the
   // minimum length from the accepting side.
   for (const Case &c : std::vector<Case>{
           {{4, 1, 0, 80, 127, 0, 0, 1, 0}, true, "127.0.0.1", 80},
           {{4, 1, 0xff, 0xff, 255, 255, 255, 255}, true, "255.255.255.255", 65535},
           {{5, 1, 0, 80, 127, 0, 0, 1, 0}, false, "", 0},
           {{4, 2, 0, 80, 127, 0, 0, 1, 0}, false, "", 0},  // BIND
           {{4, 1, 0, 80, 127, 0, 0}, false, "", 0},        // 7 bytes
        }) {
      LogCapture log;
      SocketConn conn(nullptr);
      EXPECT_EQ(conn.ParseSocksCmd((uint32_t)c.bytes.size(), c.bytes.data()), c.ok);
      EXPECT_STREQ(reinterpret_cast<const char *>(conn.GetTargetHost()), c.host);
      EXPECT_EQ(conn.GetTargetPort(), c.port);
      if (c.bytes[0] == 5) {
         EXPECT_NE(log.Text().find("SOCKS version 5 is not supported"), std::string::npos);
      }
      if (c.bytes.size() == 7) {
         EXPECT_NE(log.Text().find("Data length 7 is less than minimum length 8"), std::string::npos);
      }
   }
   SocketConn conn(nullptr);
   // The claimed length of 9 would pass the length check, so the null pointer needs a refusal of
   // its own.
   EXPECT_FALSE(conn.ParseSocksCmd(9, nullptr));
}

/* Drains the queue on the poll loop, counting items and registrations. */
class CountingManager : public ProxyManagerImpl {
public:
   bool OnDataReceived(void *, int, AsyncSocket *) override { return true; }
   // The lock is held for the whole drain, and the drain owns what it pops: the data is freed
   // first because the item holds the pointer to it.
   void ProcessQueue() override
   {
      queueLock_.Acquire(RT_INFINITE);
      passes++;
      while (!queue_.empty()) {
         ProxyPollData *item = queue_.front();
         queue_.pop_front();
         (item->kind == PROXY_POLL_SEND ? sends : disconnects)++;
         free(item->data);
         free(item);
      }
      // Cleared before the lock is released, so a producer that gets the lock next finds an empty
      // queue and a clear flag and registers again. Cleared after the release, an item queued in
      // between could wait with no callback to fetch it.
      callbackRegistered_ = false;
      queueLock_.Release();
   }
   bool IsRegistered() { return callbackRegistered_; }
   std::atomic<int> sends{0};
   std::atomic<int> disconnects{0};
   std::atomic<int> passes{0};
};

TEST(ProxyManagerTest, QueueFromFourThreadsLosesNothingAndRegistersOncePerEmptyQueue)
{
   PollDefault_Install(nullptr);
   {
      CountingManager manager;
      const int perThread = 2000;
      std::vector<std::thread> producers;
      for (int t = 0; t < 4; t++) {
         // The thread number is captured by value because the loop changes it while the threads
         // run. Threads 0 and 2 send, 1 and 3 disconnect, which gives 2 * 2000 of each kind.
         producers.emplace_back([&manager, t] {
            for (int i = 0; i < perThread; i++) {
               uint8_t byte = (uint8_t)i;
               // false means queued.
               EXPECT_FALSE(t % 2 == 0 ? manager.Send(i, 1, &byte, false) : manager.Disconnect(i, 0, 3));
            }
         });
      }
      std::atomic<bool> done{false};
      std::thread consumer([&] {
         // Both conditions are needed: the flag alone could end the loop with items still queued,
         // and the count alone says nothing about whether producers are still running.
         while (!done || manager.sends + manager.disconnects < 4 * perThread) {
            Poll_Loop(false, nullptr, 0, 1000);
         }
      });
      for (std::thread &p : producers) {
         p.join();
      }
      done = true;
      consumer.join();
      EXPECT_EQ(manager.sends, 2 * perThread);
      EXPECT_EQ(manager.disconnects, 2 * perThread);
      EXPECT_FALSE(manager.IsRegistered());
      // One pass per registration: a second registration while one was pending would run an empty pass.
      EXPECT_GE(manager.passes, 1);
      // If each pass takes at least one item, 8000 items allow at most 8000 passes.
      EXPECT_LE(manager.passes, 4 * perThread);
   }
   Poll_Exit();
}

TEST(ProxyManagerTest, TwoItemsInARowRegisterOnceAndUnknownSidsAreRefused)
{
   PollDefault_Install(nullptr);
   {
      LogCapture log;
      CountingManager manager;
      uint8_t bytes[2] = {1, 2};
      EXPECT_FALSE(manager.Send(7, 2, bytes, true));
      // No poll loop runs between the two calls, so this item joins a queue whose callback is
      // still pending.
      EXPECT_FALSE(manager.QueueDisconnect(7));
      std::string text = log.Text();
      size_t first = text.find("Registering poll queue callback");
      EXPECT_NE(first, std::string::npos);
      // The search restarts one character past the first hit, so only a second registration
      // message could be found.
      EXPECT_EQ(text.find("Registering poll queue callback", first + 1), std::string::npos);
      Poll_Loop(false, nullptr, 0, 1000);
      EXPECT_EQ(manager.sends + manager.disconnects, 2);
      EXPECT_FALSE(manager.CloseClearFromSockMap(99, true));
      EXPECT_NE(log.Text().find("Invalid iterator provided"), std::string::npos);
      EXPECT_EQ(manager.FindSocketConn(99), nullptr);
   }
   Poll_Exit();
}

} // namespace
