/*
 * The whole chain as a user's desktop runs it: the client peer drives
 * mediaHub's channel through the protocol service stand-in, headless Chromium
 * runs the test extension, which learns mediaHub's port from extensionBridge
 * and talks to mediaHub over wss, and the desktop is a real X server with
 * openbox and PulseAudio. Each test runs a session of its own.
 */
#include <json/json.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "html5mmr/common/html5mmrMsg.h"
#include "support/browserSession.h"
#include "support/browserSessionFixture.h"
#include "support/clientPeer.h"
#include "support/rtRectTesting.h"
#include "support/scratchDir.h"
#include "support/trackedWindow.h"

namespace {

const int kWaitMs = 20000;
/* The page's video sits 10 pixels in, 100 wide, on the bottom 50 rows of the meeting window. */
const char kTrackedRequest[] = "{\"feature\":5,\"commandId\":35,\"title\":\"Meeting\",\"browser\":\"chrome\","
                               "\"left\":10,\"top\":0,\"right\":110,\"bottom\":50}";
const KeyWindowSpec kMeeting = {"Meeting - Chrome", 400, 300, 0, 10, 100, 50};

/* The web commands (RPC 22) the client received, as (web command id, text). */
std::vector<std::pair<uint32_t, std::string>>
WebTextsOf(const ClientPeer &peer)
{
   std::vector<std::pair<uint32_t, std::string>> out;
   for (const nqswire::Invoke &invoke : peer.Invokes()) {
      if (invoke.command == HTML5MMR_CMD_WEBTEXT && invoke.params.size() >= 4) {
         out.push_back({invoke.params[2].number, invoke.params[3].bytes});
      }
   }
   return out;
}

/* The texts of the environment updates (RPC 27) the client received, oldest first. */
std::vector<std::string>
EnvTextsOf(const ClientPeer &peer)
{
   std::vector<std::string> out;
   for (const nqswire::Invoke &invoke : peer.Invokes()) {
      if (invoke.command == HTML5MMR_CMD_ENV_TEXT && !invoke.params.empty()) {
         out.push_back(invoke.params.back().bytes);
      }
   }
   return out;
}

/* Where in the client's received invokes the first one of command is; -1 when none came. */
long
FirstInvokeOf(const ClientPeer &peer, uint32_t command)
{
   std::vector<nqswire::Invoke> invokes = peer.Invokes();
   for (size_t i = 0; i < invokes.size(); i++) {
      if (invokes[i].command == command) {
         return static_cast<long>(i);
      }
   }
   return -1;
}

class BrowserSessionTest : public BrowserSessionFixture {
protected:
   void TearDown() override
   {
      cover.Stop();
      meeting.Stop();
      BrowserSessionFixture::TearDown();
   }

   /*
    * The extension asks for a tracked instance; the client allows it once it saw the request with its colour key,
    * and the answer, with "serverhint" added, reaches the extension (its text in *echo when given).
    */
   ::testing::AssertionResult RequestTrackedInstance(uint32_t *instance, uint32_t *colorKey,
                                                     std::string *echo = nullptr)
   {
      ExtensionControl &extension = session.Extension();
      size_t before = extension.Reports().size();
      extension.SendText(kTrackedRequest);
      if (!WaitUntil(kWaitMs, [&] { return ForwardedColorKey(session.Peer(), instance, colorKey); })) {
         return ::testing::AssertionFailure() << "no tracked instance request reached the client; the extension saw\n"
                                              << extension.Describe();
      }
      if (!SendWebText(*instance, 3, "{\"allow\":true}")) {
         return ::testing::AssertionFailure() << "the client could not answer";
      }
      if (!extension.WaitForAfter(before, "text", [](const std::string &body) {
             return ParseJson(body).isMember("allow");
          }, kWaitMs, echo)) {
         return ::testing::AssertionFailure() << "the client's answer did not reach the extension:\n"
                                              << extension.Describe();
      }
      return ::testing::AssertionSuccess();
   }

   /* The meeting window painted with the key; its X window id, empty on failure. */
   std::string ShowMeeting(uint32_t colorKey)
   {
      KeyWindowSpec spec = kMeeting;
      spec.keyRgb = colorKey;
      return ShowKeyWindow(meeting, session.X().Display(), session.Dir().Join("meeting.out"), spec);
   }

   /* Up to the first visible update of the meeting window: the tracked instance allowed and the window shown. */
   ::testing::AssertionResult ShowTrackedMeeting(uint32_t *instance, RecordedOverlay *first, std::string *window)
   {
      uint32_t colorKey = 0;
      ::testing::AssertionResult requested = RequestTrackedInstance(instance, &colorKey);
      if (!requested) {
         return requested;
      }
      *window = ShowMeeting(colorKey);
      if (window->empty()) {
         return ::testing::AssertionFailure() << "the key window did not show";
      }
      return WaitForOverlay(session.Peer(), 0, ShowsKey, first);
   }

   ChildProcess meeting;
   ChildProcess cover;
};

TEST_F(BrowserSessionTest, FeaturesSyncThenTheExtensionLearnsThePortThroughTheBridgeAndConnects)
{
   ASSERT_TRUE(Start());
   ClientPeer &peer = session.Peer();
   // The features sync (web command 17) went out and was answered before the web front published its port.
   bool synced = false;
   for (const auto &text : WebTextsOf(peer)) {
      synced = synced || text.first == 17;
   }
   EXPECT_TRUE(synced);
   int port = session.Hub().Port();
   ASSERT_GT(port, 0);
   EXPECT_EQ(port, SecureWebPortOf(ReadWholeFile(session.Hub().PortFile())));

   // The port came from extensionBridge's set-info, and the socket opened on it.
   std::vector<std::string> ports;
   for (const std::string &body : session.Extension().BodiesOf("native")) {
      Json::Value message = ParseJson(body);
      if (message.isObject() && message.isMember("portNumber")) {
         ports.push_back(message["portNumber"].asString());
      }
   }
   EXPECT_NE(ports.end(), std::find(ports.begin(), ports.end(), std::to_string(port))) << ::testing::PrintToString(ports);
   EXPECT_EQ(std::vector<std::string>{std::to_string(port)}, session.Extension().BodiesOf("open"));
   EXPECT_TRUE(session.Extension().BodiesOf("error").empty()) << session.Extension().Describe();

   // A binary frame of the extension reaches the client whole, as binary data on the side object.
   const std::string bytes("hello\0\xff\x80", 8);
   session.Extension().SendBinary(bytes);
   EXPECT_TRUE(WaitUntil(kWaitMs, [&] {
      uint32_t side = peer.ObjectId("HTML5MMRSideChannelObj");
      for (const nqswire::Invoke &invoke : peer.Invokes()) {
         if (invoke.command == HTML5MMR_CMD_BINARY_DATA && invoke.objectId == side && !invoke.params.empty() &&
             invoke.params.back().bytes == bytes) {
            return true;
         }
      }
      return false;
   })) << session.Extension().Describe();
   EXPECT_TRUE(session.Hub().Running());
}

TEST_F(BrowserSessionTest, ATrackedInstanceRequestCarriesTheWindowAndKeyAndTheClientsAllowReachesTheExtension)
{
   ASSERT_TRUE(Start());
   uint32_t instance = 0;
   uint32_t colorKey = 0;
   std::string echo;
   ASSERT_TRUE(RequestTrackedInstance(&instance, &colorKey, &echo));
   std::string request;
   for (const auto &text : WebTextsOf(session.Peer())) {
      if (text.first == kWebCommandTrackedInstance) {
         request = text.second;
      }
   }
   Json::Value forwarded = ParseJson(request);
   EXPECT_EQ("Meeting", forwarded["title"].asString()) << request;
   EXPECT_EQ(10, forwarded["left"].asInt()) << request;
   EXPECT_EQ(110, forwarded["right"].asInt()) << request;
   EXPECT_EQ(50, forwarded["bottom"].asInt()) << request;
   EXPECT_NE(0u, colorKey) << request;

   Json::Value answer = ParseJson(echo);
   EXPECT_TRUE(answer["allow"].asBool()) << echo;
   EXPECT_TRUE(answer.isMember("serverhint")) << echo;
}

TEST_F(BrowserSessionTest, TheInitialVolumeThenOneRegionAtTheKeyRectangle)
{
   ASSERT_TRUE(Start());
   uint32_t instance = 0;
   uint32_t colorKey = 0;
   ASSERT_TRUE(RequestTrackedInstance(&instance, &colorKey));
   // The allowed instance gets the volume watcher's first report at once.
   ClientPeer &peer = session.Peer();
   ASSERT_TRUE(WaitUntil(kWaitMs, [&] { return !EnvTextsOf(peer).empty(); })) << session.Hub().ObjectLog();
   std::string initial = EnvTextsOf(peer)[0];
   EXPECT_EQ(1, ParseJson(initial)["initialVolume"].asInt()) << initial;
   EXPECT_EQ(2, ParseJson(initial)["envFlag"].asInt()) << initial;
   size_t envAt = static_cast<size_t>(FirstInvokeOf(peer, HTML5MMR_CMD_ENV_TEXT));

   ASSERT_FALSE(ShowMeeting(colorKey).empty());
   RecordedOverlay first;
   ASSERT_TRUE(WaitForOverlay(peer, 0, ShowsKey, &first));
   EXPECT_EQ(instance, first.instanceId);
   EXPECT_TRUE(first.enable);
   EXPECT_EQ(100, first.width);
   EXPECT_EQ(50, first.height);
   EXPECT_EQ(1u, first.regionCount);
   EXPECT_EQ(std::vector<RtRect>({{0, 0, 99, 50}}), first.Regions());
   // Every update that shows the area came after the volume report.
   std::vector<nqswire::Invoke> invokes = peer.Invokes();
   for (size_t i = 0; i < envAt; i++) {
      EXPECT_FALSE(invokes[i].command == HTML5MMR_CMD_OVERLAY_UPDATE && invokes[i].params.size() > 3 &&
                   invokes[i].params[3].number != 0)
         << i;
   }
}

TEST_F(BrowserSessionTest, TheWindowCoveredMinimisedAndRestoredChangesItsRegions)
{
   ASSERT_TRUE(Start());
   uint32_t instance = 0;
   RecordedOverlay first;
   std::string window;
   ASSERT_TRUE(ShowTrackedMeeting(&instance, &first, &window));

   // A window moved over the lower rows leaves a region of the top rows only.
   const ClientPeer &peer = session.Peer();
   size_t seen = OverlaysOf(peer).size();
   std::string coverId = ShowKeyWindow(cover, session.X().Display(), session.Dir().Join("cover.out"),
                                       {"Cover", 300, 200, 0x000000, 0, 0, 0});
   ASSERT_FALSE(coverId.empty());
   ASSERT_EQ(0, session.XTool({"xdotool", "windowmove", coverId, std::to_string(first.left - 50),
                               std::to_string(first.top + 30)}));
   session.XTool({"xdotool", "windowraise", coverId});
   RecordedOverlay covered;
   ASSERT_TRUE(WaitForOverlay(
      peer, seen,
      [](const RecordedOverlay &o) { return o.visible && o.Regions().size() == 1 && o.Regions()[0].bottom < 50; },
      &covered));
   RtRect top = covered.Regions()[0];
   EXPECT_EQ(0, top.left);
   EXPECT_EQ(0, top.top);
   EXPECT_EQ(99, top.right);
   EXPECT_GT(top.bottom, 0);
   EXPECT_LE(top.bottom, 30);

   seen = OverlaysOf(peer).size();
   ASSERT_EQ(0, session.XTool({"xdotool", "windowminimize", window}));
   RecordedOverlay hidden;
   ASSERT_TRUE(WaitForOverlay(peer, seen, [](const RecordedOverlay &o) { return !o.visible; }, &hidden));
   EXPECT_EQ(instance, hidden.instanceId);
   EXPECT_EQ(0u, hidden.regionCount);

   seen = OverlaysOf(peer).size();
   ASSERT_EQ(0, session.XTool({"xdotool", "windowactivate", window}));
   RecordedOverlay restored;
   ASSERT_TRUE(WaitForOverlay(peer, seen, ShowsKey, &restored));
   EXPECT_EQ(instance, restored.instanceId);
   EXPECT_GE(restored.regionCount, 1u);
}

TEST_F(BrowserSessionTest, TheSinkVolumeSetByPactlReachesTheClient)
{
   ASSERT_TRUE(Start());
   uint32_t instance = 0;
   uint32_t colorKey = 0;
   ASSERT_TRUE(RequestTrackedInstance(&instance, &colorKey));
   ASSERT_TRUE(WaitUntil(kWaitMs, [&] { return !EnvTextsOf(session.Peer()).empty(); }));
   // The volume watcher follows the server announced on the root window.
   ASSERT_TRUE(WaitUntil(kWaitMs, [&] {
      std::string clients;
      session.Pulse().Pactl({"list", "clients"}, &clients);
      return clients.find("VolumeManager") != std::string::npos;
   })) << session.Hub().ObjectLog();

   ASSERT_EQ(0, session.Pulse().Pactl({"set-sink-volume", BrowserSession::SinkName(), "150%"}));
   std::string change;
   EXPECT_TRUE(WaitUntil(kWaitMs, [&] {
      for (const std::string &text : EnvTextsOf(session.Peer())) {
         Json::Value update = ParseJson(text);
         if (update["initialVolume"].asInt() == 0 && update["volume"].asDouble() == 1.5) {
            change = text;
            return true;
         }
      }
      return false;
   })) << ::testing::PrintToString(EnvTextsOf(session.Peer()));
   EXPECT_EQ(0, ParseJson(change)["mute"].asInt()) << change;
}

TEST_F(BrowserSessionTest, TheExtensionClosesThenTheChannelDropsAndEverythingComesBackOnTheNewPort)
{
   ASSERT_TRUE(Start());
   ClientPeer &peer = session.Peer();
   ExtensionControl &extension = session.Extension();
   uint32_t instance = 0;
   uint32_t colorKey = 0;
   ASSERT_TRUE(RequestTrackedInstance(&instance, &colorKey));

   // The extension's normal close ends its instance at the client. (mediaHub answers the close with an
   // empty close frame, which the browser reports as 1005.)
   extension.Close();
   ASSERT_TRUE(extension.WaitFor("close", nullptr, kWaitMs)) << extension.Describe();
   EXPECT_TRUE(WaitUntil(kWaitMs, [&] {
      for (const nqswire::Invoke &invoke : peer.Invokes()) {
         if (invoke.command == HTML5MMR_CMD_DISCONNECT && !invoke.params.empty() &&
             invoke.params[0].number == instance) {
            return true;
         }
      }
      return false;
   }));

   // Open again, then the client drops the channel: the web front stops, its socket and port file go.
   size_t before = extension.Reports().size();
   extension.Connect();
   ASSERT_TRUE(extension.WaitForAfter(before, "open", nullptr, kWaitMs));
   int oldPort = session.Hub().Port();
   const std::string portFile = session.Hub().PortFile();
   before = extension.Reports().size();
   peer.Drop();
   EXPECT_TRUE(extension.WaitForAfter(before, "close", nullptr, kWaitMs)) << extension.Describe();
   EXPECT_TRUE(WaitUntil(kWaitMs, [&] { return access(portFile.c_str(), F_OK) != 0; }));

   // The stand-in connects again, the features sync runs again and the web front comes back.
   ASSERT_TRUE(peer.WaitForConnections(2, kWaitMs));
   int newPort = 0;
   ASSERT_TRUE(WaitUntil(kWaitMs, [&] { return (newPort = SecureWebPortOf(ReadWholeFile(portFile))) > 0; }));
   size_t syncs = 0;
   for (const auto &text : WebTextsOf(peer)) {
      syncs += text.first == 17 ? 1 : 0;
   }
   EXPECT_EQ(2u, syncs);
   if (newPort == oldPort) {
      // The system handed the same port back (rare): the bridge tells only changes, so nothing comes to learn.
      extension.Connect();
      EXPECT_TRUE(extension.WaitForAfter(before, "open", nullptr, kWaitMs)) << extension.Describe();
      return;
   }
   // extensionBridge tells the extension the new port, and it connects there on its own.
   auto toldPort = [&](const std::string &body) { return ParseJson(body)["portNumber"].asString() ==
                                                         std::to_string(newPort); };
   EXPECT_TRUE(extension.WaitForAfter(before, "native", toldPort, kWaitMs))
      << oldPort << " -> " << newPort << ":\n" << extension.Describe();
   EXPECT_TRUE(extension.WaitForAfter(before, "open", [&](const std::string &port) {
      return port == std::to_string(newPort);
   }, kWaitMs)) << extension.Describe();
   EXPECT_TRUE(session.Hub().Running());
}

}  // namespace
