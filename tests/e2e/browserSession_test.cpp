/*
 * The whole chain as a user's desktop runs it: the client peer drives
 * mediaHub's channel through the protocol service stand-in, headless Chromium
 * runs the test extension, which learns mediaHub's port from extensionBridge
 * and talks to mediaHub over wss, and the desktop is a real X server with
 * openbox and PulseAudio. Each test runs a session of its own.
 */
#include <json/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "html5mmr/common/html5mmrMsg.h"
#include "support/browserSession.h"
#include "support/clientPeer.h"
#include "support/trackedWindow.h"

namespace {

const int kWaitMs = 20000;
/* The page's video sits 10 pixels in, 100 wide, on the bottom 50 rows of the meeting window. */
const char kTrackedRequest[] = "{\"feature\":5,\"commandId\":35,\"title\":\"Meeting\",\"browser\":\"chrome\","
                               "\"left\":10,\"top\":0,\"right\":110,\"bottom\":50}";
const KeyWindowSpec kMeeting = {"Meeting - Chrome", 400, 300, 0, 10, 100, 50};

std::string
ReadText(const std::string &path)
{
   std::ifstream in(path);
   return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Json::Value
ParseJson(const std::string &text)
{
   Json::Value root;
   std::istringstream in(text);
   if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr)) {
      return Json::Value();
   }
   return root;
}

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

class BrowserSessionTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      std::string missing = BrowserSession::MissingPackage();
      if (!missing.empty()) {
         GTEST_SKIP() << "the Debian package " << missing << " is not installed";
      }
      if (geteuid() != 0) {
         GTEST_SKIP() << "mediaHub's port file lives in a folder only root may write";
      }
   }

   void TearDown() override
   {
      meeting.Stop();
      if (started_) {
         int status = session.Stop();
         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << session.Hub().Stderr();
      }
   }

   ::testing::AssertionResult Start(const BrowserSessionOptions &options = BrowserSessionOptions())
   {
      std::string why;
      started_ = true;
      if (!session.Start(options, &why)) {
         return ::testing::AssertionFailure() << why;
      }
      return ::testing::AssertionSuccess();
   }

   /* The extension asks for a tracked instance; the client allows it once it saw the request with its colour key. */
   ::testing::AssertionResult RequestTrackedInstance(uint32_t *instance, uint32_t *colorKey)
   {
      session.Extension().SendText(kTrackedRequest);
      if (!WaitUntil(kWaitMs, [&] { return ForwardedColorKey(session.Peer(), instance, colorKey); })) {
         return ::testing::AssertionFailure() << "no tracked instance request reached the client; the extension saw "
                                              << ::testing::PrintToString(session.Extension().BodiesOf("error"));
      }
      if (!SendWebText(*instance, 3, "{\"allow\":true}")) {
         return ::testing::AssertionFailure() << "the client could not answer";
      }
      return ::testing::AssertionSuccess();
   }

   bool SendWebText(uint32_t instance, uint32_t command, const std::string &text)
   {
      HTML5MMRCMD record{};
      record.type = HTML5MMR_CMD_WEBTEXT;
      record.webText.instanceId = instance;
      record.webText.webCommandId = command;
      record.webText.jsonText = const_cast<char *>(text.c_str());
      return session.Peer().Send(session.Peer().ObjectId("HTML5MMRMainObj"), record);
   }

   /* The meeting window painted with the key; its X window id, empty on failure. */
   std::string ShowMeeting(uint32_t colorKey)
   {
      KeyWindowSpec spec = kMeeting;
      spec.keyRgb = colorKey;
      return ShowKeyWindow(meeting, session.X().Display(), session.Dir().Join("meeting.out"), spec);
   }

   BrowserSession session;
   ChildProcess meeting;

private:
   bool started_ = false;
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
   EXPECT_EQ(port, SecureWebPortOf(ReadText(session.Hub().PortFile())));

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
   EXPECT_TRUE(session.Extension().BodiesOf("error").empty())
      << ::testing::PrintToString(session.Extension().BodiesOf("error"));
   EXPECT_TRUE(session.Hub().Running());
}

TEST_F(BrowserSessionTest, ATrackedInstanceRequestCarriesTheWindowAndKeyAndTheClientsAllowReachesTheExtension)
{
   ASSERT_TRUE(Start());
   uint32_t instance = 0;
   uint32_t colorKey = 0;
   ASSERT_TRUE(RequestTrackedInstance(&instance, &colorKey));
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

   std::string echo;
   ASSERT_TRUE(session.Extension().WaitFor(
      "text", [](const std::string &body) { return ParseJson(body).isMember("allow"); }, kWaitMs, &echo))
      << ::testing::PrintToString(session.Extension().BodiesOf("text"));
   Json::Value answer = ParseJson(echo);
   EXPECT_TRUE(answer["allow"].asBool()) << echo;
   EXPECT_TRUE(answer.isMember("serverhint")) << echo;
}

}  // namespace
