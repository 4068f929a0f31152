/*
 * Three threads send while the client flips the channel up and down: no
 * sender may meet a freed object or use a library handle the teardown has
 * destroyed (the stand-in runs strict, so such a use ends the test), and
 * every command that reaches the client must be whole and come before its
 * object's destruction. Meant to run under ASan and TSan as well.
 */
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "userServiceFakes.h"

namespace {

const char kWebText[] = "{\"commandId\":100,\"payload\":\"stress\"}";
const char kEnvText[] = "{\"envFlag\":2,\"volume\":0.5}";

/* Whether one received command is one of the senders' commands, whole. */
bool WellFormed(const nqswire::Invoke &invoke, const std::string &regions)
{
   const std::vector<nqswire::Param> &p = invoke.params;
   switch (invoke.command) {
   case HTML5MMR_CMD_WEBTEXT:
      return p.size() == 4 && p[0].vt == NQS_VT_UI4 && p[3].vt == NQS_VT_LPSTR &&
             ((p[2].number == 100 && p[3].bytes == kWebText) || p[2].number == 17);
   case HTML5MMR_CMD_ENV_TEXT:
      return p.size() == 4 && p[2].number == 2 && p[3].bytes == kEnvText;
   case HTML5MMR_CMD_OVERLAY_UPDATE:
      return p.size() == 12 && p[11].vt == NQS_VT_BLOB && p[11].bytes == regions && p[9].number == 2;
   default:
      return false;
   }
}

class ChannelStressTest : public ChannelObjectTest {
protected:
   void SetUp() override
   {
      ChannelObjectTest::SetUp();
      env.Set("NQS_STANDIN_STRICT", "1");
   }
};

TEST_F(ChannelStressTest, SendersSurviveTheChannelFlippingUnderThem)
{
   nqswire::Hello hello = ClientPeer::DefaultHello();
   ClientPeer peer(SocketPath(), &hello);
   ASSERT_TRUE(StartReady(peer));
   MainChannel *channel = GetMainChannel();
   const std::string regions(64, '\x11');

   std::atomic<bool> stop{false};
   std::atomic<long> accepted{0};
   std::vector<std::thread> senders;
   senders.emplace_back([&] {
      while (!stop) {
         accepted += channel->SendWebText(3, 100, kWebText, false, 0);
      }
   });
   senders.emplace_back([&] {
      while (!stop) {
         accepted += channel->SendEnvText(3, 2, kEnvText);
      }
   });
   senders.emplace_back([&] {
      while (!stop) {
         accepted += channel->SendOverlayUpdate(3, 0, true, true, 0, 1, 2, 3, 4, 2,
                                                static_cast<uint32_t>(regions.size()),
                                                reinterpret_cast<const uint8_t *>(regions.data()));
      }
   });
   std::thread flipper([&] {
      for (int i = 0; !stop; i++) {
         peer.SendChannelState(i % 2 == 0 ? 0 : 2);
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
   });
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   // Pumped far more often than the 200 ms timer does, so that each flip is
   // seen on its own rather than several in one batch.
   RunMainLoopUntil([&] {
      PumpServiceEvents(nullptr);
      return std::chrono::steady_clock::now() >= end;
   }, 20000);
   stop = true;
   for (std::thread &t : senders) {
      t.join();
   }
   flipper.join();
   RunMainLoopFor(300);
   StopServerChannel();

   std::vector<nqswire::Frame> frames = peer.Frames();
   size_t invokes = 0, malformed = 0, afterDestroy = 0;
   std::set<uint32_t> destroyed;
   for (const nqswire::Frame &frame : frames) {
      if (frame.kind == nqswire::KIND_DESTROY_OBJECT) {
         destroyed.insert(nqswire::Reader(frame.body).U32());
      }
      if (frame.kind != nqswire::KIND_INVOKE) {
         continue;
      }
      invokes++;
      nqswire::Invoke invoke;
      if (!nqswire::DecodeInvoke(frame.body, invoke) || !WellFormed(invoke, regions)) {
         malformed++;
      }
      afterDestroy += destroyed.count(invoke.objectId);
   }
   EXPECT_EQ(0u, malformed) << "of " << invokes;
   EXPECT_EQ(0u, afterDestroy) << "commands sent on an object after its destruction, of " << invokes;
   // The channel really went up again and again while the senders ran.
   EXPECT_GT(peer.Count(nqswire::KIND_CREATE_OBJECT), 20u);
   EXPECT_GT(accepted.load(), 0);
   EXPECT_GE(static_cast<long>(invokes), accepted.load());
}

} // namespace
