/*
 * Starts a channel against a connected ClientPeer and checks what its operations do on three
 * sides: the calls recorded by the service fakes, the log, and the invokes that reach the peer.
 * StartReady has to succeed before the channel is fetched. The fakes share one record of calls, so
 * a test empties it with services.Take() before the step it wants to observe. Stopping the channel
 * inside a test shows how the same operations behave once the services are gone.
 */
#include "html5mmr/common/mainServerChannel.h"

#include "userServiceFakes.h"

namespace {

class MainChannelOpsTest : public ChannelObjectTest {
protected:
   // Adds an empty record under the key (instance, peer). The map is written under its lock; the
   // content does not matter, because the tests count records.
   void AddStats(MainServerChannel &channel, uint32_t instance, int32_t peer)
   {
      RtMutexLock hold(channel.StatsLock());
      channel.WebRtcStats()[std::make_pair(instance, peer)] = Json::Value(Json::objectValue);
   }
};

TEST_F(MainChannelOpsTest, DisconnectOfAClosedBrowserConnectionCleansUpEvenWhenNothingIsSent)
{
   nqswire::Hello hello = ClientPeer::DefaultHello();
   ClientPeer peer(SocketPath(), &hello);
   ASSERT_TRUE(StartReady(peer));
   MainServerChannel *channel = GetMainServerChannel();
   // The channel drops; the services keep running until the object reports 0.
   ASSERT_TRUE(peer.SendChannelState(1));
   ASSERT_TRUE(UntilChannelState(1));
   // Two records for instance 7 and one for instance 8: cleaning up 7 has to remove exactly two
   // and leave the third.
   AddStats(*channel, 7, 1);
   AddStats(*channel, 7, 2);
   AddStats(*channel, 8, 1);
   Json::Value values(Json::objectValue);
   // Differs from the fallback of 1 used below, so reading 1 after the disconnect proves that the
   // stored values were dropped.
   values["getstat"] = 3;
   channel->SetInstanceValues(7, values);
   services.Take();
   log.NewLines();

   // The result reports whether the message was sent, not whether the clean-up ran. With the
   // channel down it is false, yet the checks below expect all state of instance 7 to be gone.
   EXPECT_FALSE(channel->SendDisconnect(7, false));
   EXPECT_EQ((std::vector<std::string>{"remove 7/", "unlisten 7"}), services.Take());
   EXPECT_EQ(1u, channel->WebRtcStats().size());
   EXPECT_EQ(1u, channel->WebRtcStats().count(std::make_pair(8u, 1)));
   EXPECT_EQ(1u, channel->GetInstanceValue(7, "getstat", 1));
   std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("][SendDisconnect] this = 0x")) << text;
   EXPECT_NE(std::string::npos, text.find("[id=7]Failed to send disconnect\n")) << text;
   EXPECT_NE(std::string::npos, text.find("] = [id=7]Cleared 2 WebRTC stats records\n")) << text;
   // An instance without any records takes the same path and logs a count of 0.
   EXPECT_FALSE(channel->SendDisconnect(9, false));
   EXPECT_TRUE(Logged("] = [id=9]Cleared 0 WebRTC stats records\n"));
   // Gives a message that was sent by mistake time to arrive before the peer is checked for its
   // absence.
   RunMainLoopFor(200);
   for (const nqswire::Invoke &invoke : peer.Invokes()) {
      EXPECT_NE(static_cast<uint32_t>(HTML5MMR_CMD_DISCONNECT), invoke.command);
   }

   // closeSocket: only the web front's close, nothing else touched.
   services.Take();
   // With true, the call returns the web front's result and leaves the instance's data alone: the
   // record of instance 8 is still counted afterwards.
   EXPECT_TRUE(channel->SendDisconnect(8, true));
   EXPECT_EQ(std::vector<std::string>{"close 8"}, services.Take());
   EXPECT_EQ(1u, channel->WebRtcStats().size());
   channel->Stop();
   EXPECT_FALSE(channel->SendDisconnect(8, true));  // no web front
   EXPECT_EQ(1u, channel->WebRtcStats().size());
}

TEST_F(MainChannelOpsTest, TrackItemOperationsGoToTheOverlayManagerWhileItRuns)
{
   nqswire::Hello hello = ClientPeer::DefaultHello();
   ClientPeer peer(SocketPath(), &hello);
   ASSERT_TRUE(StartReady(peer));
   MainChannel *channel = GetMainChannel();
   services.Take();
   RtRect rect;
   // Four different edges, so a swapped pair would show up in the recorded text.
   rect.left = 1;
   rect.top = 2;
   rect.right = 3;
   rect.bottom = 4;
   TrackAreaId area;
   area.instanceId = 5;
   area.name = "frame";
   EXPECT_TRUE(channel->UpdateTrackItemRect(5, rect));
   EXPECT_TRUE(channel->UpdateTrackItemTitle(5, "Title", true));
   EXPECT_TRUE(channel->SendTrackItemMessage(5, "{\"m\":1}"));
   // Returns 7 while the service runs and 0 after Stop below, so the result tells whether the call
   // got through. It adds no line to the record.
   EXPECT_EQ(7, channel->UpdateTrackAreaCustomClipRect(area, CUSTOM_CLIP_RECT_NONE, Json::Value()));
   // The rect entry ends with -1 and an empty rectangle, although the caller passed neither.
   EXPECT_EQ((std::vector<std::string>{"rect 5/ 1,2,3,4 -1 0,0,0,0", "title 5/ Title 1", "message 5/ {\"m\":1}"}),
             services.Take());
   // The callers' defaults: nothing stores instance values in the service.
   EXPECT_EQ(1u, channel->GetInstanceValue(5, "getstat", 1));
   EXPECT_EQ(0u, channel->GetInstanceValue(5, "getScreens", 0));
   EXPECT_EQ(0, channel->GetCounter());

   GetMainServerChannel()->Stop();
   services.Take();
   // The channel pointer stays usable after Stop; the operations then return false or 0 and no
   // service call is recorded.
   EXPECT_FALSE(channel->UpdateTrackItemRect(5, rect));
   EXPECT_FALSE(channel->UpdateTrackItemTitle(5, "Title", true));
   EXPECT_FALSE(channel->SendTrackItemMessage(5, "{}"));
   EXPECT_EQ(0, channel->UpdateTrackAreaCustomClipRect(area, CUSTOM_CLIP_RECT_NONE, Json::Value()));
   EXPECT_EQ(std::vector<std::string>(), services.Take());
}

TEST_F(MainChannelOpsTest, BinaryDataAndOverlayBlocksArriveWhole)
{
   nqswire::Hello hello = ClientPeer::DefaultHello();
   ClientPeer peer(SocketPath(), &hello);
   ASSERT_TRUE(StartReady(peer));
   MainChannel *channel = GetMainChannel();
   // One mebibyte, filled with i * 7 cut to a byte, so index 37 holds 259 - 256 = 3. Neighbouring
   // bytes differ, which exposes a shifted or damaged part.
   std::string big(1 << 20, '\0');
   for (size_t i = 0; i < big.size(); i++) {
      big[i] = static_cast<char>(i * 7);
   }
   // 16 * 4322 = 69152 bytes, more than a 16-bit length could hold.
   std::string regions(16 * 4322, '\x5a');
   // Start-up may already have sent invokes, so the three sends below are located relative to this
   // count.
   size_t before = peer.Invokes().size();
   ASSERT_TRUE(channel->SendBinaryData(3, 1, 0, reinterpret_cast<const uint8_t *>(big.data()), big.size()));
   ASSERT_TRUE(channel->SendBinaryData(3, 1, 1, nullptr, 0));  // the last, empty frame
   ASSERT_TRUE(channel->SendOverlayUpdate(3, 0, true, true, 0, 10, 20, 30, 40, 4320,
                                          static_cast<uint32_t>(regions.size()),
                                          reinterpret_cast<const uint8_t *>(regions.data())));
   ASSERT_TRUE(peer.WaitForCount(nqswire::KIND_INVOKE, before + 3, 20000));
   std::vector<nqswire::Invoke> invokes = peer.Invokes();
   ASSERT_EQ(before + 3, invokes.size());
   const nqswire::Invoke &data = invokes[before];
   // Five integers and the blob; the integer at index 4 is the size.
   ASSERT_EQ(6u, data.params.size());
   EXPECT_EQ(big.size(), data.params[4].number);
   EXPECT_TRUE(data.params[5].bytes == big);
   const nqswire::Invoke &last = invokes[before + 1];
   EXPECT_EQ(5u, last.params.size());  // no blob without bytes
   // The third argument of the second send arrives at index 3, after the two leading values and
   // one that the caller does not pass.
   EXPECT_EQ(1u, last.params[3].number);
   const nqswire::Invoke &overlay = invokes[before + 2];
   EXPECT_EQ(static_cast<uint32_t>(HTML5MMR_CMD_OVERLAY_UPDATE), overlay.command);
   EXPECT_TRUE(overlay.params.back().bytes == regions);
}

} // namespace
