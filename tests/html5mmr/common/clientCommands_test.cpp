#include "html5mmr/common/html5mmrObj.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "html5mmr/common/channelJson.h"
#include "jsonText/outsideJson.h"
#include "support/costBound.h"
#include "userServiceFakes.h"

namespace {

class ClientCommandsTest : public ChannelObjectTest {
protected:
   void SetUp() override
   {
      ChannelObjectTest::SetUp();
      ASSERT_TRUE(StartWithReadyPeer());
      mainId = peer->ObjectId("HTML5MMRMainObj");
   }

   /* The client's web text on the main object; null text is sent as a null parameter. */
   bool SendWebText(uint32_t instance, uint32_t command, const char *text)
   {
      return peer->Send(mainId, HTML5MMR_CMD_WEBTEXT,
                        {NumberParam(instance), NumberParam(0), NumberParam(command), TextParam(text)});
   }

   /* What the fakes saw once the pump has run the client's commands and one marker after them. */
   std::vector<std::string> Handled()
   {
      SendWebText(999, 4242, "marker");
      std::vector<std::string> seen;
      RunMainLoopUntil([&] {
         for (const std::string &e : services.Take()) {
            seen.push_back(e);
         }
         return !seen.empty() && seen.back() == "text 999 marker";
      });
      if (!seen.empty() && seen.back() == "text 999 marker") {
         seen.pop_back();
      }
      return seen;
   }

   /*
    * Sends a large text of browser 5 (command 3) from a thread of its own while the main loop reads it, and
    * gives what the fakes saw; the clock's seconds over the whole exchange.
    */
   template <class Clock>
   double SendLargeWebText(const std::string &text, std::vector<std::string> &handled, Clock clock)
   {
      double start = clock();
      std::atomic<bool> sent{false};
      bool ok = false;
      std::thread sender([&] {
         ok = SendWebText(5, 3, text.c_str());
         sent = true;
      });
      RunMainLoopUntil([&] { return sent.load(); }, 120000);
      sender.join();
      EXPECT_TRUE(ok);
      handled = Handled();
      return clock() - start;
   }

   uint32_t mainId = 0;
};

TEST_F(ClientCommandsTest, WebTextAnswersReachTheExtensionAfterTheirLocalStep)
{
   const std::string pid = std::to_string(getpid());
   const struct {
      uint32_t command;
      const char *text;
      std::vector<std::string> handled;
   } cases[] = {
      {3, R"({"allow":true,"x":1})", {"refresh 5/", "listen 5", "text 5 {\"allow\":true,\"serverhint\":" + pid + ",\"x\":1}\n"}},
      {3, R"({"allow":"true","serverhint":7})", {"refresh 5/", "listen 5", "text 5 {\"allow\":\"true\",\"serverhint\":7}"}},
      {3, R"({"allow":"false"})", {"remove 5/", "text 5 {\"allow\":\"false\",\"serverhint\":" + pid + "}\n"}},
      {3, R"({"allow":{}})", {"remove 5/", "text 5 {\"allow\":{},\"serverhint\":" + pid + "}\n"}},
      {3, R"([1])", {"text 5 [1]"}},
      {3, "not json", {"text 5 not json"}},
      {12, R"({"error":"x"})", {"text 5 {\"error\":\"x\"}"}},
      {63, "{}", {"text 5 {}"}},
      {0xFFFFFFFFu, "{}", {"text 5 {}"}},
      {5001, "{}", {}},
      {100, nullptr, {"text 5 "}},   // a null text reads as ""
      {51, R"({"peer":2,"stats":[{"id":"a","n":1}]})", {"text 5 {\"peer\":2,\"stats\":[{\"id\":\"a\",\"n\":1}]}\n"}},
      {51, R"({"peer":2,"stats":[{"id":"a","m":2}]})",
       {"text 5 {\"evt\":null,\"id\":null,\"peer\":2,\"stats\":[{\"id\":\"a\",\"m\":2,\"n\":1}]}\n"}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
      ASSERT_TRUE(SendWebText(5, c.command, c.text));
      EXPECT_EQ(c.handled, Handled());
   }
   EXPECT_TRUE(Logged("] = HandleCmd: Unsupport HTML5MMR_WEBRTC_EVENT_HIGHLIGHTER_CHANGE command\n"));
   EXPECT_TRUE(Logged("[id=5] Peer html fatal error Webtext:{\"error\":\"x\"}\n"));
}

TEST_F(ClientCommandsTest, ClientTextsAreReadWithinTheBoundsOfTheBrowsersTexts)
{
   const std::string pid = std::to_string(getpid());
   const std::string allowed = "{\"allow\":\"true\",\"serverhint\":" + pid + "}\n";
   // 512 KiB of comments on one line; a reader that collects comments scans back to the last value for each, which
   // held the main thread for over 10 s.
   const size_t comments = 131072;
   std::string commentText = "{\"allow\":\"true\"";
   for (size_t i = 0; i < comments; i++) commentText += "/**/";
   commentText += "}";
   std::string plainText = "{\"allow\":\"true\",\"a\":\"" + std::string(4 * comments - 7, 'x') + "\"}";
   ASSERT_EQ(commentText.size(), plainText.size());
   std::string values = "{\"allow\":\"true\",\"a\":[0";
   for (size_t i = 0; i < OUTSIDE_JSON_MAX_VALUES; i++) values += ",0";
   values += "]}";

   // The peer writes a text this long from a thread of its own while the main loop reads it.
   auto timed = [this](const std::string &text, std::vector<std::string> &handled) {
      return SendLargeWebText(text, handled, [] {
         return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      });
   };
   std::vector<std::string> handled;
   double plainSeconds = timed(plainText, handled);
   ASSERT_EQ(3u, handled.size());
   EXPECT_EQ("text 5 {\"a\":\"" + std::string(4 * comments - 7, 'x') + "\",\"allow\":\"true\",\"serverhint\":" + pid +
                "}\n",
             handled[2]);

   double commentSeconds = timed(commentText, handled);
   EXPECT_EQ((std::vector<std::string>{"refresh 5/", "listen 5", "text 5 " + allowed}), handled);
   // The plain string of the same size is what any text of it may cost; the second is room for a loaded machine.
   EXPECT_LE(commentSeconds, 3 * plainSeconds + 1.0) << "the plain text took " << plainSeconds << " s";

   // More values than a browser's text may hold: passed on as it came, without its local step.
   timed(values, handled);
   EXPECT_EQ(std::vector<std::string>{"text 5 " + values}, handled);
}

/* CPU seconds of the calling thread, which runs the main loop and so the client's commands. */
double
ThreadCpuSeconds()
{
   struct timespec now;
   clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
   return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/*
 * An answer written again after its local step ("serverhint" added) costs the
 * main thread about what a plain string of its size costs, whatever its
 * strings hold; written out beyond the largest text read (six times for
 * control bytes, three times for 4-byte characters), it is not passed on.
 */
TEST_F(ClientCommandsTest, AnswersWrittenAgainCostAboutAPlainTextAndBeyondTheBoundAreDropped)
{
   const size_t large = 15u * 1024 * 1024;
   auto cpu = [this](const std::string &text, std::vector<std::string> &handled) {
      return SendLargeWebText(text, handled, ThreadCpuSeconds);
   };
   std::vector<std::string> handled;
   const std::string plainScript(large, 'x');
   double plainSeconds = cpu("{\"allow\":\"true\",\"clientScript\":\"" + plainScript + "\"}", handled);
   ASSERT_EQ(3u, handled.size());
   EXPECT_TRUE(handled[2] == "text 5 {\"allow\":\"true\",\"clientScript\":\"" + plainScript +
                                "\",\"serverhint\":" + std::to_string(getpid()) + "}\n");

   const std::string dropped = "[id=5] Dropped web command 3: written out it is more than";
   const struct {
      const char *kind;
      std::string fill;
      size_t count;
   } cases[] = {
      {"control bytes", "\x01", large},
      {"4-byte characters", "\xF0\x9F\x98\x80", large / 4},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.kind);
      std::string script;
      for (size_t i = 0; i < c.count; i++) script += c.fill;
      size_t before = log.Lines().size();
      double seconds = cpu("{\"allow\":\"true\",\"clientScript\":\"" + script + "\"}", handled);
      ASSERT_LE(2u, handled.size());
      EXPECT_EQ(2u, handled.size()) << "the local step, no text";
      EXPECT_EQ((std::vector<std::string>{"refresh 5/", "listen 5"}),
                std::vector<std::string>(handled.begin(), handled.begin() + 2));
      std::vector<std::string> all = log.Lines();
      EXPECT_EQ(1, std::count_if(all.begin() + (long)before, all.end(),
                                 [&](const std::string &line) { return line.find(dropped) != std::string::npos; }));
      EXPECT_LE(seconds, AboutAPlainText(plainSeconds)) << "the plain text took " << plainSeconds << " s CPU";
   }
}

TEST_F(ClientCommandsTest, ClientEndingAnInstanceClosesItsConnection)
{
   MainServerChannel *channel = GetMainServerChannel();
   Json::Value values(Json::objectValue);
   values["getScreens"] = 8;
   channel->SetInstanceValues(9, values);
   HTML5MMRCMD cmd{};
   cmd.type = HTML5MMR_CMD_DISCONNECT;
   cmd.disconnect.instanceId = 9;
   ASSERT_TRUE(peer->Send(mainId, cmd));
   EXPECT_EQ(std::vector<std::string>{"close 9"}, Handled());
   EXPECT_EQ(0u, channel->GetInstanceValue(9, "getScreens", 0));
   // Commands the service does not take are dropped; a record that does not decode too.
   HTML5MMRCMD mouse{};
   mouse.type = HTML5MMR_CMD_UPDATE_MOUSE_KEYBOARD;
   ASSERT_TRUE(peer->Send(mainId, mouse));
   ASSERT_TRUE(peer->Send(mainId, HTML5MMR_CMD_WEBTEXT, {NumberParam(1)}));
   EXPECT_EQ(std::vector<std::string>(), Handled());
   EXPECT_TRUE(Logged("OnInvoked: Failed to decode RPC command, dropping message.\n"));
}

TEST_F(ClientCommandsTest, AnswersWhileTheServicesAreDownAreDroppedButTheFeaturesResult)
{
   MainServerChannel *channel = GetMainServerChannel();
   channel->Stop();
   services.Take();
   ASSERT_TRUE(SendWebText(5, 100, "{}"));
   ASSERT_TRUE(peer->AnswerFeatures(ClientPeer::DefaultFeaturesAnswer()));
   ASSERT_TRUE(RunMainLoopUntil([&] { return channel->Started(); }));
   // The web text came before the services and never reached a web front.
   EXPECT_EQ((std::vector<std::string>{"overlay start", "volume start", "hub start"}), services.Take());
}

TEST_F(ClientCommandsTest, ThumbnailAnswersChooseTheirReply)
{
   auto screens = [this](const char *text, uint32_t items) {
      std::vector<nqswire::Param> params = {NumberParam(5), NumberParam(0), TextParam(text), NumberParam(items)};
      for (uint32_t i = 0; i < items; i++) {
         for (uint32_t value : {i, 2u, 0u, 0u, 4u, 4u}) {
            params.push_back(NumberParam(value));
         }
         params.push_back(NumberParam(3));
         nqswire::Param blob;
         blob.vt = NQS_VT_BLOB;
         blob.bytes = "abc";
         params.push_back(blob);
      }
      return peer->Send(mainId, HTML5MMR_CMD_SCREENS, params);
   };
   using Bounds = std::vector<std::vector<int>>;  // x, y, width, height of each screen of a JSON reply
   const struct {
      const char *text;
      uint32_t items;
      const char *reply;   // the kind of the reply; null: none
      Bounds bounds;
   } cases[] = {
      {R"({"id":-1})", 0, nullptr, {}},
      {R"({"x":1})", 0, nullptr, {}},
      {R"([1])", 0, nullptr, {}},
      {R"({"id":4,"error":"denied"})", 2, "text 5 {\"id\":4,\"error\":\"denied\"}", {}},
      // Items always: with none the desktop's own screens are taken, which
      // needs an X display (the web front's thumbnail tests cover that).
      {R"({"id":4})", 1, "binary", {}},
      {R"({"id":4,"bounds":[{"x":1,"y":2,"width":3,"height":4}]})", 1, "text", {{1, 2, 3, 4}}},
      {R"({"id":4,"bounds":[{"x":10,"y":11,"width":12,"height":13},{"x":20,"y":21,"width":22,"height":23},)"
       R"({"x":30,"y":31,"width":32,"height":33}]})",
       3, "text", {{10, 11, 12, 13}, {20, 21, 22, 23}, {30, 31, 32, 33}}},
      // Bounds must count exactly as many entries as the items, fewer or more.
      {R"({"id":4,"bounds":[{"x":1},{"x":2}]})", 3, "binary", {}},
      {R"({"id":4,"bounds":[{"x":1},{"x":2}]})", 1, "binary", {}},
      // Members that are no integers read as 0; the others are copied all the same.
      {R"({"id":4,"bounds":[{"x":"a","y":7},{"width":8,"height":{}}]})", 2, "text", {{0, 7, 0, 0}, {0, 0, 8, 0}}},
      {R"({"id":4,"bounds":{"x":1}})", 1, "binary", {}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.text);
      ASSERT_TRUE(screens(c.text, c.items));
      std::vector<std::string> handled = Handled();
      if (c.reply == nullptr) {
         EXPECT_EQ(std::vector<std::string>(), handled);
         continue;
      }
      ASSERT_EQ(1u, handled.size());
      EXPECT_EQ(0u, handled[0].find(std::string(c.reply) + (std::string(c.reply).find(' ') == std::string::npos ? " 5 " : "")))
         << handled[0];
      if (c.bounds.empty()) {
         continue;
      }
      Json::Value reply;
      ASSERT_TRUE(ChannelJson_ParseObject(handled[0].substr(strlen("text 5 ")), reply)) << handled[0];
      const Json::Value &screensSent = reply["screens"];
      ASSERT_EQ(c.bounds.size(), screensSent.size()) << handled[0];
      for (Json::ArrayIndex i = 0; i < screensSent.size(); i++) {
         const Json::Value &b = screensSent[i]["bounds"];
         EXPECT_EQ(i, screensSent[i]["id"].asUInt());
         EXPECT_EQ(c.bounds[i], (std::vector<int>{b["x"].asInt(), b["y"].asInt(), b["width"].asInt(),
                                                  b["height"].asInt()}))
            << "screen " << i;
      }
   }
   EXPECT_TRUE(Logged("][OnGetClientThumbnails] this = 0x"));
   EXPECT_TRUE(Logged(" Invalid request id.\n"));
}

} // namespace
