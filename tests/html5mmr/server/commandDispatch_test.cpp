/*
 * The dispatch of the extension's commands, driven in-process on a recording
 * web front and the recording channel: the replies byte for byte, where each
 * command goes, and hostile texts that must leave everything standing.
 */
#include "html5mmr/server/commandDispatch.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "html5mmr/server/serviceCore.h"
#include "jsonText/outsideJson.h"
#include "replyRecorder.h"
#include "support/logCapture.h"
#include "support/recordingMainChannel.h"
#include "support/scratchDir.h"

namespace {

/* What the channel was asked, one line a call; the flag and instance-value reads are left out. */
std::vector<std::string>
ChannelActions(const RecordingMainChannel &channel)
{
   // Each call becomes one string that starts with the method name and the instance id, so a test
   // can compare a whole list and thereby fix the order and number of calls as well as their
   // contents.
   std::vector<std::string> actions;
   for (const RecordedCall &call : channel.Calls()) {
      std::string line = call.method + " " + std::to_string(call.instanceId);
      // These two calls are reads that the dispatch may make while deciding. Leaving them out
      // keeps the expected lists to calls that act on something.
      if (call.method == "GetFeatureFlags" || call.method == "GetInstanceValue") {
         continue;
      } else if (call.method == "UpdateTrackItemRect") {
         line += " " + std::to_string(call.rect.left) + "," + std::to_string(call.rect.top) + "," +
                 std::to_string(call.rect.right) + "," + std::to_string(call.rect.bottom);
      } else if (call.method == "UpdateTrackAreaCustomClipRect") {
         Json::StreamWriterBuilder writer;
         // An empty indentation makes jsoncpp write the value on one line. Object members come out
         // in key order, so {"x":1,"w":2} is compared as {"w":2,"x":1}.
         writer["indentation"] = "";
         line += " frame=" + call.area.name + " op=" + std::to_string(call.numbers[0]) + " " +
                 Json::writeString(writer, call.json);
      } else {
         // Other calls list their numbers and then their text. For SendWebText the numbers are
         // command id, binary wish and sequence number, as in "SendWebText 7 77 1 9 {...}". A call
         // without text still ends in a blank.
         for (int64_t number : call.numbers) {
            line += " " + std::to_string(number);
         }
         line += " " + call.text;
      }
      actions.push_back(line);
   }
   return actions;
}

// Gives each test its own preferences, a recording channel installed as the main channel, and a
// connection whose replies are kept. A test sends a text through the connection, then looks at the
// replies, the channel's calls or the log.
class CommandDispatchTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The roots must point into the scratch folder before Preference_Setup runs, so that the
      // preferences are set up from there. A test that needs a policy sets it afterwards.
      Preference_SetRootsForTest(root.Join("etc").c_str(), root.Join("lib").c_str(), root.Join("home").c_str());
      Preference_Setup();
      SetMainChannelForTest(&channel);
   }
   void TearDown() override
   {
      // The global pointer refers to a member of this fixture, so it has to be cleared before the
      // fixture is destroyed, or it would dangle into the next test.
      SetMainChannelForTest(nullptr);
      Preference_Teardown();
   }

   std::vector<std::string> Texts() const
   {
      std::vector<std::string> texts;
      for (const RecordedReply &reply : connection.hub.replies) {
         // Besides collecting the data, this checks that each reply is a text and goes back to the
         // socket that asked. The EXPECT macros don't stop the loop, so the full list is still
         // returned.
         EXPECT_FALSE(reply.binary);
         EXPECT_EQ(connection.context.socketId, reply.sockId);
         texts.push_back(reply.data);
      }
      return texts;
   }

   ScratchDir root;
   RecordingMainChannel channel;
   RecordedConnection connection;
};

/* Whether some log line holds the fragment. */
bool
Logged(const LogCapture &log, const std::string &fragment)
{
   return log.Text().find(fragment) != std::string::npos;
}

TEST_F(CommandDispatchTest, LocalAnswersAreTheRequestRewrittenInKeyOrder)
{
   // With html5mmr set, a query for feature 1 is answered "true". browserRedir stays unset, so the
   // query for feature 5 is answered "false".
   FeatureFlags flags;
   flags.html5mmr = 1;
   channel.SetFeatureFlags(flags);
   // The reply keeps the members of the request, even unknown ones such as "page" or "zeta", and
   // sorts them at each level. A missing "seqNum" or "forceBinary" appears as null, while a
   // missing "feature" isn't added. Command 38 is answered as 39, and the refused command 35 as 3.
   struct Case {
      const char *request;
      const char *reply;
   } cases[] = {
      {R"({"commandId":38,"feature":1})",
       "{\"allow\":\"true\",\"commandId\":39,\"feature\":1,\"forceBinary\":null,\"seqNum\":null}\n"},
      {R"({"commandId":38,"feature":5,"seqNum":7,"page":{"b":1,"a":2}})",
       "{\"allow\":\"false\",\"commandId\":39,\"feature\":5,\"forceBinary\":null,\"page\":{\"a\":2,\"b\":1},"
       "\"seqNum\":7}\n"},
      // Without "feature" the query is of feature 1.
      {R"({"commandId":38, "forceBinary":false})",
       "{\"allow\":\"true\",\"commandId\":39,\"forceBinary\":false,\"seqNum\":null}\n"},
      {R"({"commandId":35,"url":"https://a.test/v","zeta":[1,2]})",
       "{\"allow\":\"false\",\"clientScript\":\"\",\"command\":\"createInstanceDone\",\"commandId\":3,"
       "\"forceBinary\":null,\"seqNum\":null,\"url\":\"https://a.test/v\",\"zeta\":[1,2]}\n"},
   };
   for (const Case &c : cases) {
      // Dropping the earlier replies lets the comparison below demand exactly one reply for this
      // request.
      connection.hub.replies.clear();
      connection.Send(c.request);
      EXPECT_EQ(std::vector<std::string>{c.reply}, Texts()) << c.request;
   }
   // The calls are never cleared in this test, so the empty list covers all the requests: they
   // were answered without any channel action.
   EXPECT_EQ(std::vector<std::string>{}, ChannelActions(channel));
}

TEST_F(CommandDispatchTest, RefusedCreateInstancesGetTheNextColourKeysAndTheLow31BitsOfTheUid)
{
   FeatureFlags flags;
   flags.html5mmr = 1;  // The URL allow list is empty, so even an offered feature refuses.
   channel.SetFeatureFlags(flags);
   // 4294967298 is 2^32 + 2, whose low 31 bits are 2, the uid expected in the first reply. In the
   // second request -1 has all bits set, so 31 of them give 2147483647.
   connection.Send(R"({"commandId":2,"uid":4294967298,"src":"x"})");
   connection.Send(R"({"commandId":2,"uid":-1,"url":"https://v.test/a.mp4","seqNum":3})");
   std::vector<std::string> texts = Texts();
   ASSERT_EQ(2u, texts.size());
   // The key sequence starts with blue alone, then green alone, at one level.
   std::string key1 = ColorKeyOf(texts[0]), key2 = ColorKeyOf(texts[1]);
   // The length has to be checked with ASSERT, because substr(5) below throws on a string shorter
   // than five characters.
   ASSERT_EQ(7u, key1.size()) << texts[0];
   // A key has the form #RRGGBB, so the two digits from position 5 are the blue part. The same
   // level is then expected as green in the second key: if the first were #000010, the second
   // would be #001000.
   std::string level = key1.substr(5);
   EXPECT_EQ("#0000" + level, key1);
   EXPECT_EQ("#00" + level + "00", key2);
   EXPECT_NE("00", level);
   // The first request has no "url", which is answered as null, and its "src" is carried over. The
   // second has no "src", and none is added.
   EXPECT_EQ("{\"allow\":\"false\",\"colorKey\":\"" + key1 +
                "\",\"command\":\"createInstanceDone\",\"commandId\":3,\"forceBinary\":null,\"guestorigin-x\":0,"
                "\"guestorigin-y\":0,\"seqNum\":null,\"serverCapability\":0,\"serverVersion\":1,\"src\":\"x\","
                "\"uid\":2,\"url\":null}\n",
             texts[0]);
   EXPECT_EQ("{\"allow\":\"false\",\"colorKey\":\"" + key2 +
                "\",\"command\":\"createInstanceDone\",\"commandId\":3,\"forceBinary\":null,\"guestorigin-x\":0,"
                "\"guestorigin-y\":0,\"seqNum\":3,\"serverCapability\":0,\"serverVersion\":1,\"uid\":2147483647,"
                "\"url\":\"https://v.test/a.mp4\"}\n",
             texts[1]);
   EXPECT_EQ(std::vector<std::string>{}, ChannelActions(channel));
}

TEST_F(CommandDispatchTest, BrowserRedirectionInstanceIsForwardedOnlyWithTheFlagAndThePolicy)
{
   // The flag alone isn't enough. The first request goes out with the flag set but the policy off
   // and must be refused; the same text is sent again once the policy is on.
   FeatureFlags flags;
   flags.browserRedir = 1;
   channel.SetFeatureFlags(flags);
   const char *request = R"({"commandId":35,"feature":5,"seqNum":4,"forceBinary":true})";
   connection.Send(request);  // policy off
   Preference_SetAssignment("html5mmr.bcr.enableBCR=TRUE", true);
   connection.Send(request);
   // Two requests were sent but one reply is expected, so the forwarded request gets no local
   // answer.
   ASSERT_EQ(1u, Texts().size());
   EXPECT_NE(std::string::npos, Texts()[0].find("\"allow\":\"false\",\"clientScript\":\"\""));
   std::vector<RecordedCall> sent = channel.CallsOf("SendWebText");
   ASSERT_EQ(1u, sent.size());
   // These are command id 35, the binary wish as 1 and sequence number 4, all taken from the
   // request.
   EXPECT_EQ((std::vector<int64_t>{35, 1, 4}), sent[0].numbers);
   std::string key = ColorKeyOf(sent[0].text);
   EXPECT_EQ(7u, key.size()) << sent[0].text;
   // The forwarded text isn't the request as it came: a colour key and the guest origin are added,
   // the members are sorted and a newline ends it. The key is read back from the text itself
   // because its value depends on the key sequence.
   EXPECT_EQ("{\"colorKey\":\"" + key +
                "\",\"commandId\":35,\"feature\":5,\"forceBinary\":true,\"guestorigin-x\":0,\"guestorigin-y\":0,"
                "\"seqNum\":4}\n",
             sent[0].text);
}

TEST_F(CommandDispatchTest, EachCommandReachesItsChannelOperation)
{
   // Each row gives a text and the full list of calls it may cause, where an empty list means no
   // action at all. Features 2, 3 and 4 stop a command that feature 5 lets through. A title is
   // also forwarded unless "checkWindow" is true. A clip has to be an object; a missing "op"
   // becomes -1 and a missing "frame" an empty name. A text without "commandId" is forwarded as
   // command 0.
   struct Case {
      const char *text;
      std::vector<std::string> actions;
   } cases[] = {
      // Forwarded unchanged, spaces and all, with the sequence number and the binary wish.
      {R"({ "commandId" : 5000 , "x":1 })", {R"(SendWebText 7 5000 0 0 { "commandId" : 5000 , "x":1 })"}},
      {R"({"commandId":77,"seqNum":9,"forceBinary":true,"feature":5})",
       {R"(SendWebText 7 77 1 9 {"commandId":77,"seqNum":9,"forceBinary":true,"feature":5})"}},
      {R"({"id":1})", {R"(SendWebText 7 0 0 0 {"id":1})"}},
      {R"({"feature":2,"commandId":77})", {}},
      {R"({"feature":3,"commandId":77})", {}},
      {R"({"feature":4,"commandId":77})", {}},
      {R"({"commandId":6,"left":1,"top":-2,"right":30,"bottom":40})", {"UpdateTrackItemRect 7 1,-2,30,40"}},
      {R"({"commandId":13,"title":"Video - Browser"})",
       {"UpdateTrackItemTitle 7 0 Video - Browser",
        "SendWebText 7 13 0 0 {\"commandId\":13,\"forceBinary\":null,\"seqNum\":null,\"title\":\"Video - Browser\"}\n"}},
      {R"({"commandId":13,"title":"T","checkWindow":true})", {"UpdateTrackItemTitle 7 1 T"}},
      {R"({"commandId":13,"title":"T","checkWindow":false,"seqNum":2})",
       {"UpdateTrackItemTitle 7 0 T",
        "SendWebText 7 13 0 2 {\"checkWindow\":false,\"commandId\":13,\"forceBinary\":null,\"seqNum\":2,\"title\":\"T\"}\n"}},
      {R"({"commandId":32,"v":1})", {"SendWebText 7 32 0 0 {\"commandId\":32,\"forceBinary\":null,\"seqNum\":null,\"v\":1}\n"}},
      {R"({"commandId":69,"clip":{"x":1,"w":2},"op":2,"frame":"f1"})",
       {R"(UpdateTrackAreaCustomClipRect 7 frame=f1 op=2 {"w":2,"x":1})"}},
      {R"({"commandId":69,"clip":{}})", {"UpdateTrackAreaCustomClipRect 7 frame= op=-1 {}"}},
      {R"({"commandId":69,"clip":[1,2],"op":2})", {}},
      {R"({"commandId":69,"clip":5})", {}},
      {R"({"commandId":69})", {}},
      {R"({"commandId":217,"payload":{"a":1}})", {R"(SendTrackItemMessage 7 {"commandId":217,"payload":{"a":1}})"}},
      {R"({"commandId":217})", {}},
      {R"({"commandId":30})", {}},
      {R"({"commandId":55})", {}},
      {R"({"commandId":65})", {}},
      {R"({"commandId":72})", {}},
      {R"({"commandId":304})", {}},
   };
   for (const Case &c : cases) {
      // Without this the calls of the earlier rows would be counted for this one.
      channel.Clear();
      connection.Send(c.text);
      EXPECT_EQ(c.actions, ChannelActions(channel)) << c.text;
   }
   // The replies are never cleared in this test, so this holds for all rows together: none of
   // these commands is answered to the sender.
   EXPECT_TRUE(connection.hub.replies.empty());
}

TEST_F(CommandDispatchTest, RefusedFeaturesAndIgnoredCommandsAreLoggedOnly)
{
   // A fragment that starts with "] = " must follow the log prefix directly, and one that ends in
   // a newline must close the line. The others fix only a part of the message.
   struct Case {
      const char *text;
      const char *line;
   } cases[] = {
      {R"({"feature":2})", "Unsupport GPS_REDIRECTION_FEATURE\n"},
      {R"({"feature":3})", "Unsupport WEBRTC_REDIRECTION_FEATURE"},
      {R"({"commandId":30})", "] = Unsupport HTML5MMR_WEB_COMMAND_CREATEWEBRTC_INSTANCE\n"},
      {R"({"commandId":61})", "] = Unsupport HTML5MMR_WEB_COMMAND_MEDIA_STREM_CLONE"},
      {R"({"commandId":303})", "] = Unsupport HTML5MMR_WEB_COMMAND_CONTROL_INJECTOR_CMD"},
      {R"({"commandId":217})", "No payload key found in check overlay message"},
   };
   for (const Case &c : cases) {
      // A fresh capture for each case keeps a line logged by an earlier case from satisfying the
      // check.
      LogCapture log;
      connection.Send(c.text);
      EXPECT_TRUE(Logged(log, c.line)) << c.text << "\n" << log.Text();
   }
}

TEST_F(CommandDispatchTest, WithoutAChannelTextsAreDropped)
{
   // This replaces the channel that SetUp installed. Command 38 is answered locally when a channel
   // is there, so the missing reply shows that the channel is needed even for commands that would
   // not be forwarded.
   SetMainChannelForTest(nullptr);
   LogCapture log;
   connection.Send(R"({"commandId":38})");
   EXPECT_TRUE(connection.hub.replies.empty());
   EXPECT_TRUE(Logged(log, "no channel found 16\n")) << log.Text();
}

TEST_F(CommandDispatchTest, HostileTextsAreDroppedAndTheNextCommandIsServed)
{
   // 1200 nested arrays go beyond jsoncpp's default nesting limit of 1000. The brackets are
   // balanced, so the depth and not the syntax is what must make the parse fail, both at the top
   // level and inside an object.
   std::string deep(1200, '[');
   deep += std::string(1200, ']');
   std::string deepInObject = "{\"commandId\":99,\"a\":" + deep + "}";
   // The first rows don't parse or aren't objects. The rest have one member of the wrong kind or
   // range: 18446744073709551615 is 2^64 - 1 and exceeds a signed 64-bit uid, 3000000000 exceeds
   // the 32-bit maximum of 2147483647 for "left", and "seqNum" and "feature" take no negative
   // numbers. The log has to name the member at fault.
   struct Case {
      std::string text;
      const char *line;
   } cases[] = {
      {"{\"commandId\":", "Failed to parse message\n"},
      {"", "Failed to parse message\n"},
      {"[1,2]", "Parsed message isn't of type objectValue\n"},
      {"42", "Parsed message isn't of type objectValue\n"},
      {deep, "Failed to parse message\n"},
      {deepInObject, "Failed to parse message\n"},
      {R"({"feature":"1"})", "Dropped message: member \"feature\""},
      {R"({"feature":-5})", "Dropped message: member \"feature\""},
      {R"({"commandId":"2"})", "Dropped message: member \"commandId\""},
      {R"({"commandId":99,"seqNum":"x"})", "Dropped message: member \"seqNum\""},
      {R"({"commandId":99,"seqNum":-1})", "Dropped message: member \"seqNum\""},
      {R"({"commandId":99,"forceBinary":"yes"})", "Dropped message: member \"forceBinary\""},
      {R"({"commandId":2,"uid":1e30})", "Dropped message: member \"uid\""},
      {R"({"commandId":2,"uid":18446744073709551615})", "Dropped message: member \"uid\""},
      {R"({"commandId":2,"url":{"a":1}})", "Dropped message: member \"url\""},
      {R"({"commandId":6,"left":"a"})", "Dropped message: member \"left\""},
      {R"({"commandId":6,"left":3000000000})", "Dropped message: member \"left\""},
      {R"({"commandId":13,"title":[1]})", "Dropped message: member \"title\""},
      {R"({"commandId":13,"checkWindow":"no"})", "Dropped message: member \"checkWindow\""},
      {R"({"commandId":69,"clip":{},"op":"x"})", "Dropped message: member \"op\""},
      {R"({"commandId":69,"clip":{},"frame":[]})", "Dropped message: member \"frame\""},
      {R"({"commandId":71,"bounds":"1"})", "Dropped message: member \"bounds\""},
      {R"({"commandId":38,"feature":1,"seqNum":{}})", "Dropped message: member \"seqNum\""},
   };
   for (const Case &c : cases) {
      LogCapture log;
      channel.Clear();
      connection.hub.replies.clear();
      connection.Send(c.text);
      // The text and log are cut in the failure message because the deeply nested cases are over
      // 2400 characters long.
      EXPECT_TRUE(Logged(log, c.line)) << c.text.substr(0, 80) << "\n" << log.Text().substr(0, 400);
      // A dropped text must leave no partial effect, so neither a channel action nor a reply may
      // come from it.
      EXPECT_EQ(std::vector<std::string>{}, ChannelActions(channel)) << c.text.substr(0, 80);
      EXPECT_TRUE(connection.hub.replies.empty()) << c.text.substr(0, 80);
   }
   // Kinds that jsoncpp converts without loss are taken.
   connection.Send(R"({"commandId":38.0,"forceBinary":1,"seqNum":null})");
   // The last pass of the loop cleared the replies, so this is the sole answer on a connection
   // that has just seen all the dropped texts. No flags are set in this test, hence "false". The 1
   // given for "forceBinary" is echoed as a number, not turned into true.
   EXPECT_EQ(std::vector<std::string>{"{\"allow\":\"false\",\"commandId\":39,\"forceBinary\":1,\"seqNum\":null}\n"},
             Texts());
}

TEST_F(CommandDispatchTest, ABigTextIsForwardedWhole)
{
   // The blob is 15 MiB long but a single string, so the text is large in bytes while holding very
   // few values.
   std::string text = "{\"commandId\":99,\"blob\":\"" + std::string(15 * 1024 * 1024, 'x') + "\"}";
   connection.Send(text);
   std::vector<RecordedCall> sent = channel.CallsOf("SendWebText");
   ASSERT_EQ(1u, sent.size());
   EXPECT_EQ(text, sent[0].text);
}

/* Texts of up to OUTSIDE_JSON_MAX_VALUES values of any shape are handled; one value more is refused unparsed. */
TEST_F(CommandDispatchTest, TextsBeyondTheValueBoundAreRefusedWhateverTheirShape)
{
   // "{", ":", ",", ":" and "[" before the zeros, one "," between two.
   auto zeros = [](size_t count) {
      // The first zero is already in the text, so the loop starts at 1. With count zeros there are
      // 5 + (count - 1) counted characters: OUTSIDE_JSON_MAX_VALUES - 4 zeros land exactly on the
      // bound, and one zero more goes one beyond.
      std::string text = "{\"commandId\":99,\"a\":[0";
      for (size_t i = 1; i < count; i++) text += ",0";
      return text + "]}";
   };
   // The opening brace and the first colon count two, and each member adds three: a comma, a colon
   // and a brace. With a bound of 1000, for example, 333 members would come to 1001.
   auto members = [](size_t count) {
      std::string text = "{\"commandId\":99";
      for (size_t i = 0; i < count; i++) text += ",\"k" + std::to_string(i) + "\":{}";
      return text + "}";
   };
   // Fills one string with structural characters and escaped quotes. If the count took an escaped
   // quote for the end of the string, the brackets after it would be counted and the text refused.
   // Only the four characters outside the strings may count.
   std::string brackets = "{\"commandId\":99,\"a\":\"";
   for (size_t i = 0; i < OUTSIDE_JSON_MAX_VALUES; i++) brackets += "[,{:\\\"";
   brackets += "\"}";
   struct Case {
      const char *name;
      std::string text;
      bool handled;
   } cases[] = {
      {"an array at the bound", zeros(OUTSIDE_JSON_MAX_VALUES - 4), true},
      {"an array one value beyond", zeros(OUTSIDE_JSON_MAX_VALUES - 3), false},
      {"members beyond the bound", members(OUTSIDE_JSON_MAX_VALUES / 3), false},
      {"structure inside a string counts nothing", brackets, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      LogCapture log;
      channel.Clear();
      connection.Send(c.text);
      EXPECT_EQ(c.handled ? 1u : 0u, channel.CountOf("SendWebText"));
      // A refused text must be logged exactly once, with the socket and its size in bytes, and a
      // handled one not at all. Each matching line adds one.
      int refusals = 0;
      for (const std::string &line : log.Lines()) {
         refusals += line.find("[sockId=7] Refused a text of " + std::to_string(c.text.size()) + " bytes") !=
                     std::string::npos;
      }
      EXPECT_EQ(c.handled ? 0 : 1, refusals) << log.Text().substr(0, 400);
   }
}

TEST_F(CommandDispatchTest, ExtensionTextTraceLogsShortenedCreateInstanceAndRedactedOthers)
{
   // The flags are global to the process, so they are put back before the checks and later tests
   // see the old value.
   uint32_t saved = TraceLogFlags;
   TraceLogFlags = TRACE_EXTENSION_TEXT;
   LogCapture log;
   connection.Send(R"({"commandId":2,"clientScript":"long script"})");
   connection.Send(R"({"commandId":303,"code":"KeyA"})");
   TraceLogFlags = saved;
   // The create command is parsed and written again, which sorts its members and shortens the
   // script. Command 303 is masked within its text instead, so "commandId" stays ahead of "code"
   // and the mask stands without quotes.
   EXPECT_TRUE(Logged(log, "[sockId=7] text = {\"clientScript\":\"...\",\"commandId\":2}\n")) << log.Text();
   EXPECT_TRUE(Logged(log, "[sockId=7] text = {\"commandId\":303,\"code\":********}\n")) << log.Text();
}

}  // namespace
