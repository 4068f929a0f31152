/*
 * Drives the server side of the channel against a ClientPeer that plays the client over a socket,
 * then checks which frames the peer received and how the channel and its two objects changed
 * state. Tests usually set up a Hello, create the peer from it, start the channel and pump the
 * main loop until a condition holds. The peer can then send channel or object states back, which
 * take effect only while the loop is pumped. Service starts and stops are read from the shared
 * services log, which is emptied between steps so that each expectation covers one step alone.
 */
#include "html5mmr/common/html5mmrObj.h"

#include <algorithm>

#include "html5mmr/common/featureSync.h"
#include "userServiceFakes.h"

namespace {

/* The RPC commands the peer received, with the object each came on. */
struct SeenInvoke {
   uint32_t objectId;
   uint32_t command;
   uint32_t opsFlag;
   std::string text;   // the last text parameter, if any
};

// Keeps the order of arrival, so callers may compare by index and cut off earlier commands by
// count.
std::vector<SeenInvoke> SeenInvokes(const ClientPeer &peer)
{
   std::vector<SeenInvoke> seen;
   for (const nqswire::Invoke &invoke : peer.Invokes()) {
      SeenInvoke s{invoke.objectId, invoke.command, invoke.opsFlag, std::string()};
      // Later text parameters overwrite earlier ones. A command without a text parameter, such as
      // binary data, leaves the text empty.
      for (const nqswire::Param &p : invoke.params) {
         if (p.vt == NQS_VT_LPSTR) {
            s.text = p.bytes;
         }
      }
      seen.push_back(s);
   }
   return seen;
}

class ChannelObjectsTest : public ChannelObjectTest {};

TEST_F(ChannelObjectsTest, SideChannelIsRequestedWithDowngradeToNative)
{
   // Bit n of the mask offers side channel type n. Type 2 is preferred: a mask of 6 offers both 1
   // and 2 and yields a request for 2, while a mask of 2 offers type 1 alone and yields a request
   // for 1.
   const struct {
      uint32_t sideTypes;
      int requestedType;   // -1: no request
   } cases[] = {
      {1u << 2, 2},
      {1u << 1, 1},          // tcp refused, native there: downgraded
      {(1u << 1) | (1u << 2), 2},
      {0, -1},               // neither: the side object stays at 2
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.sideTypes);
      nqswire::Hello hello = ClientPeer::DefaultHello();
      hello.sideTypeMask = c.sideTypes;
      ClientPeer peer(SocketPath(), &hello);
      Play(peer, Script());
      // Two creations, the main object and the side object, must have reached the peer before the
      // side object is looked at.
      ASSERT_TRUE(StartUntil([&] { return peer.Count(nqswire::KIND_CREATE_OBJECT) == 2; }));
      RCPtr<HTML5MMRObj> side;
      ASSERT_TRUE(RunMainLoopUntil([&] {
         side = GetMainServerChannel()->SideObject();
         return side.Get() != nullptr && side->ObjectState() >= 2;
      }));
      // Leaves time for a second or unwanted request to arrive; without it the check for no
      // request could pass too early.
      RunMainLoopFor(300);
      std::vector<nqswire::Frame> frames = peer.Frames();
      std::vector<int> requested;
      for (const nqswire::Frame &f : frames) {
         if (f.kind == nqswire::KIND_REQUEST_SIDE) {
            // The reader consumes the body in sequence, so these reads must stay in this order:
            // object id, requested type, then name.
            nqswire::Reader r(f.body);
            EXPECT_EQ(peer.ObjectId("HTML5MMRSideChannelObj"), r.U32());
            requested.push_back(static_cast<int>(r.U32()));
            EXPECT_EQ("html5mmr", r.Text());
         }
      }
      if (c.requestedType < 0) {
         EXPECT_TRUE(requested.empty());
         EXPECT_EQ(2, side->ObjectState());
         // The type ends at 1 although no request went out, so the type alone does not tell that a
         // side channel was opened. The object state does, and binary data is refused while it
         // stays at 2.
         EXPECT_EQ(1u, side->SideChannelType());
         uint8_t byte = 1;
         EXPECT_FALSE(GetMainChannel()->SendBinaryData(1, 1, 1, &byte, 1));
      } else {
         EXPECT_EQ(std::vector<int>{c.requestedType}, requested);
         EXPECT_EQ(static_cast<uint32_t>(c.requestedType), side->SideChannelType());
      }
      // The main object asks for nothing of its own.
      EXPECT_EQ(c.requestedType < 0 ? 0u : 1u, peer.Count(nqswire::KIND_REQUEST_SIDE));
      // Gives up the test's own reference before the channel is stopped, so that it does not keep
      // the object past this round.
      side.Reset();
      StopServerChannel();
   }
}

TEST_F(ChannelObjectsTest, ReadySideObjectSyncsFeaturesOrStartsAtOnce)
{
   for (uint32_t options : {NQS_OBJECT_OPTION_SNAPPY, 0u}) {
      SCOPED_TRACE(options);
      nqswire::Hello hello = ClientPeer::DefaultHello();
      hello.objectOptions = options;
      ClientPeer peer(SocketPath(), &hello);
      Script script;
      // Withholds the peer's answer so that the stage between sending the sync and starting the
      // services can be observed. The answer is sent by hand further down.
      script.answerFeatures = false;
      Play(peer, script);
      ASSERT_TRUE(StartUntil([&] {
         RCPtr<HTML5MMRObj> side = GetMainServerChannel()->SideObject();
         return side.Get() != nullptr && side->ObjectState() == 4;
      }));
      MainServerChannel *channel = GetMainServerChannel();
      RunMainLoopFor(300);
      std::vector<SeenInvoke> seen = SeenInvokes(peer);
      if (options != 0) {
         // The sync goes on the side object (which always marks its contexts) and nothing starts yet.
         ASSERT_EQ(1u, seen.size());
         EXPECT_EQ(peer.ObjectId("HTML5MMRSideChannelObj"), seen[0].objectId);
         EXPECT_EQ(static_cast<uint32_t>(HTML5MMR_CMD_WEBTEXT), seen[0].command);
         EXPECT_EQ(1u, seen[0].opsFlag);
         EXPECT_EQ(FeaturesSyncText(), seen[0].text);
         EXPECT_FALSE(channel->Started());
         // The feature already reads 1 while the answer is pending, so a set flag does not mean
         // that the sync is complete; Started() tells that.
         EXPECT_EQ(1u, channel->Features().browserRedir);
         ASSERT_TRUE(peer.AnswerFeatures(ClientPeer::DefaultFeaturesAnswer()));
         ASSERT_TRUE(RunMainLoopUntil([&] { return channel->Started(); }));
      } else {
         // A client without the option: no sync, every feature off, the services start all the same.
         EXPECT_TRUE(seen.empty());
         EXPECT_TRUE(channel->Started());
         EXPECT_EQ(0u, channel->Features().browserRedir);
         EXPECT_EQ(0u, channel->Features().webRTC);
         EXPECT_EQ(0u, channel->Features().html5mmr);
      }
      EXPECT_EQ((std::vector<std::string>{"overlay start", "volume start", "hub start"}), services.Take());

      // A state 4 of the main object starts nothing and syncs nothing more.
      channel->Stop();
      // Throws away the entries left by the stop.
      services.Take();
      size_t before = peer.Invokes().size();
      ASSERT_TRUE(peer.SendObjectState(peer.ObjectId("HTML5MMRMainObj"), 4));
      RunMainLoopFor(300);
      EXPECT_FALSE(channel->Started());
      EXPECT_EQ(before, peer.Invokes().size());
      StopServerChannel();
      services.Take();
   }
}

TEST_F(ChannelObjectsTest, SideObjectGoingDownStopsTheServicesAndForgetsItsOptions)
{
   nqswire::Hello hello = ClientPeer::DefaultHello();
   ClientPeer peer(SocketPath(), &hello);
   ASSERT_TRUE(StartReady(peer));
   MainServerChannel *channel = GetMainServerChannel();
   RCPtr<HTML5MMRObj> side = channel->SideObject();
   EXPECT_EQ(NQS_OBJECT_OPTION_SNAPPY, side->ObjectOptions());
   // Drops the start entries, so that the list compared below holds only what the side object's
   // state 0 caused.
   services.Take();

   ASSERT_TRUE(peer.SendObjectState(peer.ObjectId("HTML5MMRSideChannelObj"), 0));
   ASSERT_TRUE(RunMainLoopUntil([&] { return !channel->Started(); }));
   // Each service is destroyed right after its own stop, before the next one is stopped. The order
   // is hub, overlay, volume, whereas the start order is overlay, volume, hub.
   EXPECT_EQ((std::vector<std::string>{"hub stop", "~hub", "overlay stop", "~overlay", "volume stop", "~volume"}),
             services.Take());
   // The test's reference keeps the object alive here, so its cleared handle and options can still
   // be read.
   EXPECT_EQ(0u, side->Handle());
   EXPECT_EQ(0u, side->ObjectOptions());
   ASSERT_TRUE(peer.WaitForCount(nqswire::KIND_DESTROY_OBJECT, 1, 10000));
   // The channel keeps the object; nothing makes its library object again
   // until the channel goes down and up.
   EXPECT_EQ(side, channel->SideObject());
   side.Reset();
   ASSERT_TRUE(peer.SendChannelState(0));
   ASSERT_TRUE(UntilChannelState(0));
   ASSERT_TRUE(peer.SendChannelState(2));
   ASSERT_TRUE(RunMainLoopUntil([&] { return channel->Started(); }));
   // Two creations from the first start plus two after the channel came back make 4. A higher
   // count would mean that the side object had been made again on its own.
   EXPECT_EQ(4u, peer.Count(nqswire::KIND_CREATE_OBJECT));
}

TEST_F(ChannelObjectsTest, CommandsTravelOnTheirObjects)
{
   nqswire::Hello hello = ClientPeer::DefaultHello();
   ClientPeer peer(SocketPath(), &hello);
   ASSERT_TRUE(StartReady(peer));
   MainServerChannel *channel = GetMainServerChannel();
   const uint32_t mainId = peer.ObjectId("HTML5MMRMainObj");
   const uint32_t sideId = peer.ObjectId("HTML5MMRSideChannelObj");
   const struct {
      const char *name;
      std::function<bool()> send;
      // Forced binary text goes out on the side object unchanged. Only when the sequence number is
      // not 0 and the text parses as a JSON object does a copy with an added reference member go
      // first on the main object, with opsFlag 0. So sequence number 5 with {"a":1} gives two
      // commands, while [1,2] or broken JSON gives one.
      std::vector<SeenInvoke> expected;
   } cases[] = {
      {"forceBinary with a seqNum", [&] { return channel->SendWebText(7, 100, "{\"a\":1}", true, 5); },
       {{mainId, 22, 0, "{\"a\":1,\"reference\":\"true\"}\n"}, {sideId, 22, 1, "{\"a\":1}"}}},
      {"forceBinary, seqNum 0", [&] { return channel->SendWebText(7, 100, "{\"a\":1}", true, 0); },
       {{sideId, 22, 1, "{\"a\":1}"}}},
      {"forceBinary, an array", [&] { return channel->SendWebText(7, 100, "[1,2]", true, 5); },
       {{sideId, 22, 1, "[1,2]"}}},
      {"forceBinary, no JSON", [&] { return channel->SendWebText(7, 100, "{\"a\":", true, 5); },
       {{sideId, 22, 1, "{\"a\":"}}},
      {"plain web text", [&] { return channel->SendWebText(7, 100, "{}", false, 5); }, {{mainId, 22, 1, "{}"}}},
      {"binary data", [&] {
          uint8_t bytes[3] = {1, 2, 3};
          return channel->SendBinaryData(7, 1, 1, bytes, 3);
       }, {{sideId, 23, 1, ""}}},
      {"env text", [&] { return channel->SendEnvText(7, 2, "{\"volume\":1}"); }, {{mainId, 27, 1, "{\"volume\":1}"}}},
      {"disconnect", [&] { return channel->SendDisconnect(7, false); }, {{mainId, 21, 1, ""}}},
      {"screens request", [&] { return channel->SendScreensRequest(7, "{}", true); }, {{mainId, 29, 1, "{}"}}},
      {"instance values", [&] { return channel->SendInstanceValues(7, 1, 2); }, {{mainId, 25, 1, ""}}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // The start has already produced commands, such as the feature sync, so each case counts
      // from here. WaitForCount takes the running total, not the number of new commands.
      size_t before = peer.Invokes().size();
      ASSERT_TRUE(c.send());
      ASSERT_TRUE(peer.WaitForCount(nqswire::KIND_INVOKE, before + c.expected.size(), 10000));
      std::vector<SeenInvoke> seen = SeenInvokes(peer);
      seen.erase(seen.begin(), seen.begin() + static_cast<long>(before));
      // Must be an ASSERT, since the loop below indexes both lists by the same position.
      ASSERT_EQ(c.expected.size(), seen.size());
      for (size_t i = 0; i < seen.size(); i++) {
         EXPECT_EQ(c.expected[i].objectId, seen[i].objectId) << i;
         EXPECT_EQ(c.expected[i].command, seen[i].command) << i;
         EXPECT_EQ(c.expected[i].opsFlag, seen[i].opsFlag) << i;
         EXPECT_EQ(c.expected[i].text, seen[i].text) << i;
      }
   }
}

TEST_F(ChannelObjectsTest, NothingIsSentWithoutBothObjectsOnAConnectedChannel)
{
   // The factory makes the main object only.
   MainServerChannel::SetObjectFactory([](const ChannelObjectParams &params) {
      return params.isSideChannel ? RCPtr<HTML5MMRObj>() : RCPtr<HTML5MMRObj>(new VIVI5DAROrerovObj(params));
   });
   nqswire::Hello hello = ClientPeer::DefaultHello();
   ClientPeer peer(SocketPath(), &hello);
   Play(peer, Script());
   ASSERT_TRUE(StartServerChannel());
   MainChannel *channel = GetMainChannel();
   // The calls are joined by ||, so a false result proves that every one of them was refused. A
   // true result stops at the first call accepted and does not say which it was.
   auto sendAll = [channel] {
      uint8_t byte = 0;
      return channel->SendWebText(1, 100, "{}", false, 0) || channel->SendBinaryData(1, 1, 1, &byte, 1) ||
             channel->SendOverlayUpdate(1, 0, true, true, 0, 0, 0, 1, 1, 0, 0, nullptr) ||
             channel->SendInstanceValues(1, 0, 0) || channel->SendEnvText(1, 2, "{}") ||
             channel->SendScreensRequest(1, "{}", false) || channel->SendDisconnect(1, false);
   };
   EXPECT_FALSE(sendAll());  // before the channel is up
   ASSERT_TRUE(RunMainLoopUntil([&] {
      RCPtr<HTML5MMRObj> main = GetMainServerChannel()->MainObject();
      return main.Get() != nullptr && main->ObjectState() == 2;
   }));
   EXPECT_FALSE(sendAll());  // the main object is ready, the side object missing
   ASSERT_TRUE(peer.SendChannelState(0));
   ASSERT_TRUE(UntilChannelState(0));
   EXPECT_FALSE(sendAll());  // after the channel went
   // Gives a stray command time to reach the peer before the count is taken as final.
   RunMainLoopFor(200);
   EXPECT_EQ(0u, peer.Count(nqswire::KIND_INVOKE));
}

TEST_F(ChannelObjectsTest, CallbacksOfAReleasedObjectAreDropped)
{
   nqswire::Hello hello = ClientPeer::DefaultHello();
   ClientPeer peer(SocketPath(), &hello);
   ASSERT_TRUE(StartReady(peer));
   uint32_t side = peer.ObjectId("HTML5MMRSideChannelObj");
   // One batch for one pump: the channel goes, then the late state of an
   // object it released and a command for it.
   ASSERT_TRUE(peer.SendChannelState(0));
   ASSERT_TRUE(peer.SendObjectState(side, 4));
   HTML5MMRCMD cmd{};
   cmd.type = HTML5MMR_CMD_DISCONNECT;
   ASSERT_TRUE(peer.Send(side, cmd));
   ASSERT_TRUE(UntilChannelState(0));
   RunMainLoopFor(300);
   // Had the late state 4 been acted on, the services could have started again; the channel must
   // stay stopped and hold no side object.
   EXPECT_EQ(nullptr, GetMainServerChannel()->SideObject().Get());
   EXPECT_FALSE(GetMainServerChannel()->Started());
}

} // namespace
