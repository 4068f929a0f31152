/*
 * Checks the feature negotiation between server and client without a real peer. The fixture starts
 * the server channel, builds the command a client's answer would arrive in and hands it straight
 * to ReceiveFeaturesSyncResult. Results are then read from the channel's feature and capability
 * flags, the events the fake services recorded and the captured log. An accepted feature leaves
 * the channel started, so tests that need a fresh start call Stop() first and empty the recorded
 * events with Take().
 */
#include "html5mmr/common/featureSync.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include "html5mmr/common/channelJson.h"
#include "html5mmr/common/featurePolicy.h"
#include "jsonText/outsideJson.h"
#include "support/costBound.h"
#include "userServiceFakes.h"

namespace {

class FeatureSyncTest : public ChannelObjectTest {
protected:
   void SetUp() override
   {
      ChannelObjectTest::SetUp();
      // Assignments go into shared preferences and TearDown does not undo them, so lists set by an
      // earlier test are emptied before the channel starts.
      SetList("html5mmr.bcr.urlWhiteList", "");
      SetList("html5mmr.bcr.navUrlWhiteList", "");
      // A channel with no client behind it: enough for the negotiation's own steps.
      ASSERT_TRUE(StartServerChannel());
      channel = GetMainServerChannel();
      object = new VIVI5DAROrerovObj({nullptr, "HTML5MMRSideChannelObj", true, true, 2});
   }

   // The object's reference is dropped first, while the channel it was made beside has not yet
   // been taken down by the base class.
   void TearDown() override
   {
      object.Reset();
      ChannelObjectTest::TearDown();
   }

   static void SetList(const std::string &key, const std::string &value)
   {
      Preference_SetAssignment((key + "=" + value).c_str(), true);
   }

   // Runs synchronously, past the peer and the main loop, so the caller can check flags and events
   // on the next line. The command only points at the caller's text, which must outlive the call.
   // Instance 0 is what shows as "[id=0]" in the expected log lines.
   void Answer(const char *text)
   {
      HTML5MMRCMD cmd{};
      cmd.type = HTML5MMR_CMD_WEBTEXT;
      cmd.webText.instanceId = 0;
      cmd.webText.webCommandId = HTML5MMR_WEB_COMMAND_FEATURES_SYNC_RESULT;
      cmd.webText.jsonText = const_cast<char *>(text);
      ReceiveFeaturesSyncResult(*object, &cmd);
   }

   // Not owned; fetched anew after each test's StartServerChannel().
   MainServerChannel *channel = nullptr;
   RCPtr<HTML5MMRObj> object;
};

TEST_F(FeatureSyncTest, RequestTextIsExact)
{
   const std::string pid = std::to_string(getpid());
   // Both lists travel as strings that hold a JSON array, so an empty list is the text "[]" and
   // not an empty array. The serverhint is this process's id.
   EXPECT_EQ("{\"browserRedir\":{\"navWhitelist\":\"[]\",\"result\":\"[]\"},\"features\":{\"browserRedir\":"
             "{\"minClientVersion\":\"1\",\"status\":\"enabled\",\"version\":\"2\"},\"html5mmr\":{\"minClientVersion\":"
             "\"1\",\"status\":\"disabled\",\"version\":\"1\"},\"webRTCRedir\":{\"minClientVersion\":\"1\",\"status\":"
             "\"disabled\",\"version\":\"1\"}},\"serverhint\":" + pid + ",\"version\":\"1\"}\n",
             FeaturesSyncText());

   SetList("html5mmr.bcr.urlWhiteList", "https://A.com/X;<all_urls>");
   SetList("html5mmr.bcr.navUrlWhiteList", "http://b.org");
   std::string text = FeaturesSyncText();
   EXPECT_EQ(0u, text.find("{\"browserRedir\":{\"navWhitelist\":\"[\\\"http://b.org\\\"]\",\"result\":"
                           "\"[\\\"https://a.com/X\\\",\\\"<all_urls>\\\"]\"},\"features\""))
      << text;

   // Without browser redirection nothing is offered and no list is sent.
   channel->Features().browserRedir = 0;
   text = FeaturesSyncText();
   // "browserRedir" occurs twice in a full text. The list object begins with "navWhitelist" and
   // the feature entry with "minClientVersion", so the one letter after the brace tells them
   // apart.
   EXPECT_EQ(std::string::npos, text.find("\"browserRedir\":{\"n"));
   EXPECT_NE(std::string::npos, text.find("\"browserRedir\":{\"minClientVersion\":\"1\",\"status\":\"disabled\""));
}

TEST_F(FeatureSyncTest, AllowListTextHoldsTheConvertedEntries)
{
   const struct {
      const char *value;
      bool normalise;
      bool lowerWholeEntry;
      const char *expected;
   } cases[] = {
      {"  HTTPS://Ex.COM/PaTh ; ;<all_urls>;", true, false, R"(["https://ex.com/PaTh","<all_urls>"])"},
      {"HTTPS://Ex.COM/PaTh", true, true, R"(["https://ex.com/path"])"},
      {" HTTPS://Ex.COM/PaTh ;x", false, false, R"(["HTTPS://Ex.COM/PaTh","x"])"},
      {"example.com;https://;https://ok.test", true, false, R"(["https://ok.test"])"},
      {"", true, false, "[]"},
      // A quote or a backslash cannot break the array.
      {R"(https://q.test/a"b\c)", true, false, R"(["https://q.test/a\"b\\c"])"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.value);
      SetList("html5mmr.bcr.urlWhiteList", c.value);
      EXPECT_EQ(c.expected, RetrieveWhitelist("html5mmr.bcr.urlWhiteList", c.normalise, c.lowerWholeEntry));
   }
   // A key that was never set reads like an empty list.
   EXPECT_EQ("[]", RetrieveWhitelist("html5mmr.bcr.noSuchList", true, false));
   EXPECT_TRUE(Logged("] = RetrieveWhitelist: Url white list is empty.\n"));
   EXPECT_TRUE(Logged("No protocol found in whitelisted URL = example.com"));
}

TEST_F(FeatureSyncTest, OnlyAnExactEnabledAcceptsAndStartsTheServices)
{
   // An object under "features" that lacks a browserRedir status counts as a refusal, even if it
   // enables another feature. Only answers without such an object leave the offer alone.
   const struct {
      const char *answer;
      bool starts;
      bool withdrawn;   // browser redirection no longer offered
   } cases[] = {
      {R"({"features":{"browserRedir":{"status":"enabled"}}})", true, false},
      {R"({"features":{"browserRedir":{"status":"Enabled"}}})", false, true},
      {R"({"features":{"browserRedir":{}}})", false, true},
      {R"({"features":{"browserRedir":{"status":{"x":1}}}})", false, true},
      {R"({"features":{"browserRedir":"enabled"}})", false, true},
      {R"({"features":{"html5mmr":{"status":"enabled"}}})", false, true},   // html5mmr was not offered
      {R"({"features":"enabled"})", false, false},
      {R"({"nothing":1})", false, false},
      {R"([{"features":{"browserRedir":{"status":"enabled"}}}])", false, false},
      {"not json", false, false},
      {"", false, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.answer);
      channel->Stop();
      // An earlier refusal cleared the offer; rereading the policy restores it. The accepted flag
      // is then set by hand, so a refusal must be seen to clear it.
      SetFeaturesFromPolicy(*channel);
      channel->Capabilities().browserRedirAccepted = 1;
      // Discards the events of the stop above, so whatever is recorded next comes from the answer.
      services.Take();
      Answer(c.answer);
      EXPECT_EQ(c.starts, channel->Started());
      EXPECT_EQ(c.starts, !services.Take().empty());
      // A refusal withdraws the offer; an answer that is no object with
      // "features" changes nothing.
      EXPECT_EQ(c.withdrawn ? 0 : 1, channel->Features().browserRedir);
      EXPECT_EQ(c.withdrawn ? 0 : 1, channel->Capabilities().browserRedirAccepted);
   }
   EXPECT_TRUE(Logged("[id=0] BrowserRedir rejected, client status = Enabled\n"));
   EXPECT_TRUE(Logged("[id=0] BrowserRedir rejected, client status = \n"));
   EXPECT_TRUE(Logged("[id=0] ReceiveFeaturesSyncResult no features object: {\"features\":\"enabled\"}\n"));
   EXPECT_TRUE(Logged("[id=0] ReceiveFeaturesSyncResult json parse fail: not json\n"));

   // The same acceptance twice starts once.
   channel->Stop();
   SetFeaturesFromPolicy(*channel);
   // Relies on the first row of the table being the accepting answer.
   Answer(cases[0].answer);
   services.Take();
   Answer(cases[0].answer);
   EXPECT_TRUE(channel->Started());
   EXPECT_EQ(std::vector<std::string>(), services.Take());
   EXPECT_TRUE(Logged("][StartUser] this = 0x"));
   EXPECT_TRUE(Logged(" MediaHub already started.\n"));
}

TEST_F(FeatureSyncTest, WebRtcAcceptanceKeepsTheClientInfoAndARefusalKeepsTheOffer)
{
   // The policy leaves this feature off, so the offer is made by hand. Accepting it is enough to
   // start the services although browser redirection is refused in the same answer.
   channel->Features().webRTC = 1;
   Answer(R"({"features":{"webRTCRedir":{"status":"enabled","clientInfo":{"v":3}},"browserRedir":{"status":"no"}}})");
   EXPECT_EQ(1u, channel->Capabilities().webRtcAccepted);
   EXPECT_EQ(3, channel->GetClientInfo()["v"].asInt());
   EXPECT_EQ(0u, channel->Features().browserRedir);
   EXPECT_TRUE(channel->Started());

   channel->Stop();
   Answer(R"({"features":{"webRTCRedir":{"status":"disabled"}}})");
   EXPECT_EQ(0u, channel->Capabilities().webRtcAccepted);
   EXPECT_EQ(1u, channel->Features().webRTC);
   EXPECT_FALSE(channel->Started());
}

// The client's info is logged in the styled form, but a client that sends megabytes of control bytes gets a
// line of a bounded length for them, at a cost that a plain text of the answer's size bounds.
TEST_F(FeatureSyncTest, AHugeClientInfoOfControlBytesIsLoggedCutAtItsBound)
{
   channel->Features().webRTC = 1;
   Answer(R"({"features":{"webRTCRedir":{"status":"enabled","clientInfo":{"v":[1,"a"]}}}})");
   EXPECT_TRUE(Logged("webRTCRedir enabled, info = {\n\t\"v\" : \n\t[\n\t\t1,\n\t\t\"a\"\n\t]\n}\n"));
   channel->Stop();

   std::string units;
   // Each turn adds a six-character escape that decodes to one control byte. The 100 bytes held
   // back leave room for the 71 characters of JSON around it, keeping the answer below the largest
   // text read.
   for (size_t i = 0; units.size() + 6 < OUTSIDE_JSON_MAX_BYTES - 100; i++) {
      units += i % 2 ? "\\u0001" : "\\u001f";
   }
   const std::string answer =
      R"({"features":{"webRTCRedir":{"status":"enabled","clientInfo":{"s":")" + units + R"("}}}})";
   std::string plain;
   double plainSeconds = CpuSecondsOf([&] { plain = answer + answer; });
   Json::Value parsed;
   double parseSeconds = CpuSecondsOf([&] { ASSERT_TRUE(ChannelJson_ParseObject(answer, parsed)); });
   double answerSeconds = CpuSecondsOf([&] { Answer(answer.c_str()); });
   EXPECT_EQ(1u, channel->Capabilities().webRtcAccepted);
   EXPECT_EQ(units.size() / 6, channel->GetClientInfo()["s"].asString().size()) << "the info is kept whole";

   std::string line;
   for (const std::string &text : log.Lines()) {
      // The small answer above logged a line of the same kind; its info holds "v", so "s" picks
      // out the large one.
      if (text.find("webRTCRedir enabled, info = {") != std::string::npos && text.find("\"s\"") != std::string::npos) {
         line = text;
      }
   }
   ASSERT_FALSE(line.empty());
   EXPECT_GT(1000u + FEATURE_SYNC_CLIENT_INFO_LOG_MAX, line.size());
   EXPECT_NE(std::string::npos, line.find("\\u0001\\u001f")) << "the styled form, escapes as the library's";
   EXPECT_NE(std::string::npos, line.find(FEATURE_SYNC_CUT_MARK "\n"));
   // The answer's parse is most of its cost; the line adds no more than a plain text of the answer's size.
   EXPECT_LT(answerSeconds, 2 * parseSeconds + AboutAPlainText(plainSeconds));
}

// The web front copies the offered features on its own thread while the main
// thread rereads the policy and applies answers; the thread sanitizer shows
// any access that is not atomic.
TEST_F(FeatureSyncTest, TheWebFrontReadsTheFlagsWhileTheMainThreadRewritesThem)
{
   MainChannel *front = GetMainChannel();
   std::atomic<bool> reading{false}, stop{false};
   std::atomic<int> offeredSeen{0};
   std::thread webFront([&] {
      while (!stop) {
         FeatureFlags flags = *front->GetFeatureFlags();
         offeredSeen += flags.browserRedir;
         reading = true;
      }
   });
   // The first copy is finished before any rewrite, so it sees the offer still on, which makes the
   // final count above zero certain.
   while (!reading) {
      std::this_thread::yield();
   }
   // Each round turns the offer on from the policy and off by a refusal, so no services are
   // started meanwhile.
   for (int i = 0; i < 300; i++) {
      SetFeaturesFromPolicy(*channel);
      Answer(R"({"features":{"browserRedir":{"status":"no"}}})");
   }
   SetFeaturesFromPolicy(*channel);
   stop = true;
   webFront.join();
   FeatureFlags last = *front->GetFeatureFlags();
   EXPECT_EQ(1u, last.browserRedir);
   EXPECT_EQ(0u, last.webRTC);
   EXPECT_GT(offeredSeen.load(), 0);
}

TEST_F(FeatureSyncTest, AFailedStartStopsWhatAlreadyRuns)
{
   // The answers stand for overlay, volume and web front, in starting order. Overlay and web front
   // are required, volume is not. Stopping goes hub, overlay, volume, which is not the start order
   // reversed, and the service that failed is stopped and destroyed too.
   const struct {
      const char *name;
      FakeAnswers answers;
      bool started;
      std::vector<std::string> events;
   } cases[] = {
      {"web front fails", {true, true, false}, false,
       {"overlay start", "volume start", "hub start", "hub stop", "~hub", "overlay stop", "~overlay", "volume stop",
        "~volume"}},
      {"overlay fails", {false, true, true}, false, {"overlay start", "overlay stop", "~overlay"}},
      {"volume fails, the start goes on", {true, false, true}, true, {"overlay start", "volume start", "hub start"}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      channel->Stop();
      services.Take();
      answers = c.answers;
      EXPECT_EQ(c.started, channel->StartUser());
      EXPECT_EQ(c.started, channel->Started());
      EXPECT_EQ(c.events, services.Take());
      EXPECT_EQ(c.started, channel->Hub() != nullptr);
      EXPECT_EQ(c.started, channel->Overlay() != nullptr);
   }
   EXPECT_TRUE(Logged("Fail to start, stop all the server objects.\n"));
   // After a failure a later start goes through.
   channel->Stop();
   answers = FakeAnswers();
   EXPECT_TRUE(channel->StartUser());
}

} // namespace
