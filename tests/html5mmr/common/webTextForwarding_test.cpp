/*
 * Sends web texts by command number through a started channel and checks where they end up: in the
 * frames the peer receives, in the calls the fake overlay manager records, or in both. Some
 * commands also touch the stored WebRTC statistics. services.Take() empties the record, so a
 * comparison covers the calls since the previous one.
 */
#include "html5mmr/common/mainServerChannel.h"

#include "userServiceFakes.h"

namespace {

class WebTextForwardingTest : public ChannelObjectTest {
protected:
   void SetUp() override
   {
      ChannelObjectTest::SetUp();
      ASSERT_TRUE(StartWithReadyPeer());
      channel = GetMainServerChannel();
   }

   /* The web texts the peer received after the features sync: "id text". */
   std::vector<std::string> WebTexts() { return WebTextsOf(peer->Frames()); }
   // Leaves out the features sync, recognised by 17 in the third parameter, because it belongs to
   // start-up. The rest keeps the order of the frames.
   static std::vector<std::string> WebTextsOf(const std::vector<nqswire::Frame> &frames)
   {
      std::vector<std::string> texts;
      for (const nqswire::Frame &frame : frames) {
         nqswire::Invoke invoke;
         if (frame.kind != nqswire::KIND_INVOKE || !nqswire::DecodeInvoke(frame.body, invoke)) {
            continue;
         }
         if (invoke.command == HTML5MMR_CMD_WEBTEXT && invoke.params.size() == 4 && invoke.params[2].number != 17) {
            texts.push_back(std::to_string(invoke.params[2].number) + " " + invoke.params[3].bytes);
         }
      }
      return texts;
   }

   bool WaitForWebTexts(size_t count)
   {
      return peer->WaitFor(
         [&](const std::vector<nqswire::Frame> &frames) { return WebTextsOf(frames).size() >= count; }, 10000);
   }

   MainServerChannel *channel = nullptr;
};

TEST_F(WebTextForwardingTest, FrameTrackingStaysOnTheDesktop)
{
   std::string longName(300, 'n');
   // An expected line gives mode, area, browser, window value, title, rectangle and clip flag,
   // with blanks for empty fields. The frame name serves as both area name and window value. A
   // clip flag of true or 1 counts as set, the text "x" does not. Null means no overlay call,
   // although the send still returns true.
   const struct {
      uint32_t command;
      std::string text;
      const char *expected;
   } cases[] = {
      {36, R"({"browser":"chrome","customClipRect":true})", "addmode 2 4/ chrome   0,0,0,0 1"},
      {36, R"({"frame":"f1","customClipRect":1})", "addmode 2 4/f1  f1  0,0,0,0 1"},
      {36, R"({"frame":"f1","customClipRect":false})", "addmode 2 4/f1  f1  0,0,0,0 0"},
      {36, R"({"frame":"f1","customClipRect":0})", "addmode 2 4/f1  f1  0,0,0,0 0"},
      {36, R"({"frame":"f1","customClipRect":"x"})", "addmode 2 4/f1  f1  0,0,0,0 0"},
      {36, R"({"frame":{},"browser":[1]})", "addmode 2 4/    0,0,0,0 0"},
      {37, R"({"frame":"f1"})", "remove 4/f1"},
      {37, R"([1])", nullptr},
      {36, "not json", nullptr},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_TRUE(channel->SendWebText(4, c.command, c.text.c_str(), false, 0));
      std::vector<std::string> seen = services.Take();
      EXPECT_EQ(c.expected != nullptr ? std::vector<std::string>{c.expected} : std::vector<std::string>(), seen);
   }
   // A 300-byte name: the area keeps it whole, the label is cut to 255 bytes.
   EXPECT_TRUE(channel->SendWebText(4, 36, ("{\"frame\":\"" + longName + "\"}").c_str(), false, 0));
   std::vector<std::string> seen = services.Take();
   ASSERT_EQ(1u, seen.size());
   std::string key = FakeOverlay::Key(TrackAreaId{4, longName});
   // Key shortens the 300-byte name to its first 40 bytes and "#300", which still shows the full
   // length; the fake prints a long window value as its size, here 255.
   EXPECT_EQ("addmode 2 " + key + "  <255 bytes>  0,0,0,0 0", seen[0]);
   // The loop runs first, so a text sent by mistake would have time to arrive.
   RunMainLoopFor(200);
   EXPECT_EQ(std::vector<std::string>(), WebTexts());
}

TEST_F(WebTextForwardingTest, CreatedInstancesAreTrackedWithTheirColourKey)
{
   // Colour keys print in hex without leading zeros, so "#0a0b0c" becomes a0b0c. The "#" is
   // optional, but five digits are refused and nothing is tracked. A "left" given as text reads as
   // 0.
   const struct {
      uint32_t command;
      const char *text;
      bool result;
      const char *tracked;
   } cases[] = {
      {35, R"({"title":"T","colorKey":"#0a0b0c","left":1,"top":2,"right":3,"bottom":4,"browser":"chrome","windowValue":"w"})",
       true, "add 6/ chrome w T a0b0c 1,2,3,4"},
      {2, R"({"title":"T","colorKey":"ff8000"})", true, "add 6/   T ff8000 0,0,0,0"},
      {35, R"({"colorKey":"#0a0b0"})", false, nullptr},
      {35, R"({"colorKey":{"r":1}})", false, nullptr},   // wrong kind reads as "": invalid
      {35, R"({"title":{},"colorKey":"#000001","left":"x","browser":5})", true, "add 6/ 5   1 0,0,0,0"},
      {35, R"("just text")", true, nullptr},
   };
   // Refused keys count too: all six texts reach the client in spite of the two false results.
   size_t sent = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(c.result, channel->SendWebText(6, c.command, c.text, false, 0));
      EXPECT_EQ(c.tracked != nullptr ? std::vector<std::string>{c.tracked} : std::vector<std::string>(),
                services.Take());
      // The command reached the client first, whatever its key.
      ASSERT_TRUE(WaitForWebTexts(++sent));
      EXPECT_EQ(std::to_string(c.command) + " " + c.text, WebTexts().back());
   }
}

TEST_F(WebTextForwardingTest, UnsentCommandsLeaveTheDesktopAlone)
{
   ASSERT_TRUE(peer->SendChannelState(1));
   ASSERT_TRUE(UntilChannelState(1));
   // On a successful send, 35 would go on to add a track item and 33 to remove a sub-area; a
   // failed send must stop before that.
   EXPECT_FALSE(channel->SendWebText(6, 35, R"({"colorKey":"#0a0b0c"})", false, 0));
   EXPECT_FALSE(channel->SendWebText(6, 33, R"({"videoId":3})", false, 0));
   EXPECT_EQ(std::vector<std::string>(), services.Take());
   // 36 and 37 need no client.
   EXPECT_TRUE(channel->SendWebText(6, 37, R"({})", false, 0));
   EXPECT_EQ(std::vector<std::string>{"remove 6/"}, services.Take());
}

TEST_F(WebTextForwardingTest, StatisticsAreClearedPerPeerOrAll)
{
   auto add = [this](uint32_t instance, int32_t peerId) {
      RtMutexLock hold(channel->StatsLock());
      channel->WebRtcStats()[std::make_pair(instance, peerId)] = Json::Value(1);
   };
   add(6, 5);
   add(6, 6);
   add(6, 7);
   add(8, 5);
   EXPECT_TRUE(channel->SendWebText(6, 53, R"({"peer":5})", false, 0));
   EXPECT_TRUE(Logged("] = [id=6]Cleared 1 WebRTC stats records for peerId=5\n"));
   // Peer -1 stands for all peers of the instance: with peer 5 gone, 6 and 7 remain, hence 2.
   // Instance 8 keeps its record.
   EXPECT_TRUE(channel->SendWebText(6, 53, R"({"peer":-1})", false, 0));
   EXPECT_TRUE(Logged("] = [id=6]Cleared 2 WebRTC stats records for peerId=-1\n"));
   EXPECT_TRUE(channel->SendWebText(6, 53, R"({"peer":"x"})", false, 0));  // reads as peer 0
   EXPECT_TRUE(Logged("] = [id=6]Cleared 0 WebRTC stats records for peerId=0\n"));
   EXPECT_EQ(1u, channel->WebRtcStats().size());
   EXPECT_EQ(1u, channel->WebRtcStats().count(std::make_pair(8u, 5)));

   // 51 goes as it came while no instance value asks for 68; 33 removes a sub-area.
   EXPECT_TRUE(channel->SendWebText(6, 51, R"({"commandId":51})", false, 0));
   EXPECT_TRUE(channel->SendWebText(6, 33, R"({"frame":"f","videoId":3})", false, 0));
   EXPECT_EQ(std::vector<std::string>{"removesub 6/f 3"}, services.Take());
   // The three clears were forwarded as well, so 51 is the fourth text and 33 the fifth.
   ASSERT_TRUE(WaitForWebTexts(5));
   EXPECT_EQ("51 {\"commandId\":51}", WebTexts()[3]);
   channel->SetInstanceValues(6, Json::Value(Json::objectValue));
   Json::Value values(Json::objectValue);
   values["getstat"] = 2;
   channel->SetInstanceValues(6, values);
   EXPECT_TRUE(channel->SendWebText(6, 51, R"({"commandId":51,"x":1})", false, 0));
   ASSERT_TRUE(WaitForWebTexts(6));
   // With getstat at 2, command 51 goes out as 68 and the commandId inside changes with it. The
   // JSON is written anew, hence the trailing newline that the unchanged text above lacks.
   EXPECT_EQ("68 {\"commandId\":68,\"x\":1}\n", WebTexts()[5]);
}

} // namespace
