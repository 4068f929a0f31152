/*
 * The dispatch behind the real web front: a python3-websockets client on the
 * secure WebSocket sends the extension's commands and hostile texts and
 * prints what comes back; the service and the connection must stay up.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "html5mmr/server/buildSettings.h"
#include "html5mmr/server/mediaHub.h"
#include "asyncsocket/socketTestKit.h"
#include "replyRecorder.h"
#include "support/childProcess.h"
#include "support/costBound.h"
#include "support/logCapture.h"
#include "webFrontFixture.h"

namespace {

/* What the client printed: one parsed JSON line per message or close. */
std::vector<Json::Value>
ParsePeerLines(const std::string &out)
{
   std::vector<Json::Value> lines;
   std::istringstream in(out);
   std::string line;
   Json::CharReaderBuilder builder;
   while (std::getline(in, line)) {
      Json::Value value;
      std::string errors;
      std::istringstream one(line);
      EXPECT_TRUE(Json::parseFromStream(builder, one, &value, &errors)) << line;
      lines.push_back(value);
   }
   return lines;
}

class CommandDispatchWebTest : public WebFrontFixture {
protected:
   /* The web front started with the HTML5 multimedia feature on. */
   bool StartWithHtml5mmr(MediaHub &hub)
   {
      FeatureFlags flags;
      flags.html5mmr = 1;
      channel.SetFeatureFlags(flags);
      return hub.StartServer();
   }

   /* Runs the client over the steps (one JSON line each) against the hub; what it printed. */
   std::vector<Json::Value> Exchange(MediaHub &hub, const std::vector<std::string> &steps)
   {
      std::string input = dir.Join("steps.json");
      {
         std::ofstream file(input);
         for (const std::string &step : steps) file << step << "\n";
      }
      int in = open(input.c_str(), O_RDONLY);
      ChildSpawn spawn;
      spawn.stdinFd = in;
      std::string out;
      int status = RunCommand({"/usr/bin/python3", PeerScript(), "exchange", std::to_string(hub.WebSocketPort()),
                               cert.cert, MEDIAHUB_EXTENSION_ORIGIN_1},
                              &out, spawn, 120000);
      close(in);
      EXPECT_EQ(0, status) << out;
      return ParsePeerLines(out);
   }
};

/* A field of /proc/self/status, in KiB. */
long
StatusKiB(const std::string &field)
{
   std::ifstream status("/proc/self/status");
   std::string line;
   while (std::getline(status, line)) {
      if (line.compare(0, field.size() + 1, field + ":") == 0) {
         return std::stol(line.substr(field.size() + 1));
      }
   }
   ADD_FAILURE() << field << " not in /proc/self/status";
   return 0;
}

/* Starts the process's peak of resident memory (VmHWM) again from what it holds now. */
void
ResetPeakMemory()
{
   std::ofstream clear("/proc/self/clear_refs");
   clear << "5";
}

/* What the burden client saw; seconds. */
struct BurdenRun {
   double unloaded = 0;
   double longest = 0;
   int rounds = 0;
   std::string reply;
   std::vector<std::string> before;
   int failures = 0;
};

/* The answer to the burden client's feature query after its big text. */
const char kBurdenQueryReply[] = "{\"allow\":\"true\",\"commandId\":39,\"feature\":1,\"forceBinary\":null,\"seqNum\":7}\n";

/*
 * Runs the burden client against the hub: one connection sends a big text of the kind while another keeps asking.
 * peakGrowth, when given, gets the peak of resident memory during the run beyond what the process held before, KiB.
 */
BurdenRun
Burden(MediaHub &hub, const std::string &cafile, const char *kind, int count, long *peakGrowth = nullptr)
{
   ResetPeakMemory();
   long residentBefore = StatusKiB("VmRSS");
   std::string out;
   int status = RunCommand({"/usr/bin/python3", PeerScript(), "burden", std::to_string(hub.WebSocketPort()), cafile,
                            MEDIAHUB_EXTENSION_ORIGIN_1, kind, std::to_string(count)},
                           &out, ChildSpawn(), 300000);
   if (peakGrowth != nullptr) {
      *peakGrowth = StatusKiB("VmHWM") - residentBefore;
   }
   EXPECT_EQ(0, status) << out;
   std::vector<Json::Value> lines = ParsePeerLines(out);
   BurdenRun run;
   if (lines.size() == 1) {
      run.unloaded = lines[0]["unloaded"].asDouble();
      run.longest = lines[0]["longest"].asDouble();
      run.rounds = lines[0]["rounds"].asInt();
      run.reply = lines[0]["reply"].asString();
      for (const Json::Value &text : lines[0]["before"]) run.before.push_back(text.asString());
      run.failures = lines[0]["failures"].asInt();
   }
   return run;
}

/* A step that sends text and waits for replies messages. */
std::string
Step(const std::string &text, int replies)
{
   Json::Value step;
   step["send"] = text;
   step["replies"] = replies;
   Json::StreamWriterBuilder writer;
   writer["indentation"] = "";
   return Json::writeString(writer, step);
}

TEST_F(CommandDispatchWebTest, RepliesArriveByteForByteAndHostileTextsLeaveTheConnectionUp)
{
   MediaHub hub;
   ASSERT_TRUE(StartWithHtml5mmr(hub));
   const std::string query = R"({"commandId":38,"feature":1})";
   const std::string queryReply = "{\"allow\":\"true\",\"commandId\":39,\"feature\":1,\"forceBinary\":null,\"seqNum\":null}\n";
   const std::string forwarded = R"({ "commandId" : 5000, "x" : [1, 2] })";
   std::string deep = std::string(1200, '[') + std::string(1200, ']');
   std::vector<std::string> steps = {
      Step(query, 1),
      Step(R"({"commandId":38,"feature":5,"seqNum":3})", 1),
      Step(R"({"commandId":35})", 1),
      Step(R"({"commandId":2})", 1),
      Step(R"({"commandId":2})", 1),
      Step(forwarded, 0),
      Step("{\"commandId\":", 0),
      Step("[1,2]", 0),
      Step(deep, 0),
      Step(R"({"commandId":99,"seqNum":"x"})", 0),
      Step(R"({"commandId":2,"uid":1e30})", 0),
      Step(R"({"feature":4,"commandId":38})", 0),
      "{\"big\": 15000000}",
      Step(query, 1),
      // Beyond the web server's message limit: that connection goes, the service stays.
      "{\"big\": 20000000, \"replies\": 1}",
      Step(query, 1),
   };
   std::vector<Json::Value> got = Exchange(hub, steps);
   ASSERT_EQ(8u, got.size());
   EXPECT_EQ(queryReply, got[0]["text"].asString());
   EXPECT_EQ("{\"allow\":\"false\",\"commandId\":39,\"feature\":5,\"forceBinary\":null,\"seqNum\":3}\n",
             got[1]["text"].asString());
   EXPECT_EQ("{\"allow\":\"false\",\"clientScript\":\"\",\"command\":\"createInstanceDone\",\"commandId\":3,"
             "\"forceBinary\":null,\"seqNum\":null}\n",
             got[2]["text"].asString());
   std::string refused = "\",\"command\":\"createInstanceDone\",\"commandId\":3,\"forceBinary\":null,"
                         "\"guestorigin-x\":0,\"guestorigin-y\":0,\"seqNum\":null,\"serverCapability\":0,"
                         "\"serverVersion\":1,\"url\":null}\n";
   std::string text3 = got[3]["text"].asString(), text4 = got[4]["text"].asString();
   std::string key3 = ColorKeyOf(text3), key4 = ColorKeyOf(text4);
   EXPECT_EQ("{\"allow\":\"false\",\"colorKey\":\"" + key3 + refused, text3);
   EXPECT_EQ("{\"allow\":\"false\",\"colorKey\":\"" + key4 + refused, text4);
   EXPECT_EQ(7u, key3.size());
   EXPECT_NE(key3, key4);
   EXPECT_EQ(queryReply, got[5]["text"].asString());
   EXPECT_TRUE(got[6]["closed"].asBool());
   EXPECT_EQ(queryReply, got[7]["text"].asString());

   std::vector<RecordedCall> sent = channel.CallsOf("SendWebText");
   ASSERT_EQ(2u, sent.size());
   EXPECT_EQ(forwarded, sent[0].text);
   EXPECT_EQ((std::vector<int64_t>{5000, 0, 0}), sent[0].numbers);
   EXPECT_EQ(15000000u + 26u, sent[1].text.size());
   hub.Stop();
}

/*
 * The forms jsoncpp's classic reader refuses, which the extension's commands
 * never take: a '+' before a number, a comma before a closing bracket and a
 * byte-order mark. Each is a text that does not parse, neither answered nor
 * passed on to the client; the query after them is the first text answered.
 */
TEST_F(CommandDispatchWebTest, TextsInFormsTheClassicReaderRefusesAreNeitherAnsweredNorForwarded)
{
   LogCapture log;
   MediaHub hub;
   ASSERT_TRUE(StartWithHtml5mmr(hub));
   const std::string refused[] = {
      R"({"commandId":38,"feature":+1,"seqNum":+7})",
      R"({"commandId":5000,"x":[1,2],})",
      R"({"commandId":5000,"x":[1,2,]})",
      "\xEF\xBB\xBF{\"commandId\":5000}",
   };
   std::vector<std::string> steps;
   for (const std::string &text : refused) steps.push_back(Step(text, 0));
   steps.push_back(Step(R"({"commandId":38,"feature":1,"seqNum":7})", 1));
   std::vector<Json::Value> got = Exchange(hub, steps);
   hub.Stop();

   ASSERT_EQ(1u, got.size());
   EXPECT_EQ(kBurdenQueryReply, got[0]["text"].asString());
   EXPECT_EQ(0u, channel.CountOf("SendWebText"));
   EXPECT_EQ(4, kit::LogCount(log, "Failed to parse message")) << kit::LogTail(log);
}

/*
 * A text of many small values (8 million zeros, about 16 MB, within the web
 * server's message limit) costs what its bytes cost, not what the parser would
 * build: it is refused in one line, the connection goes on, and another
 * client's handshake and query are answered meanwhile no slower than while a
 * plain string of the same size is handled.
 */
TEST_F(CommandDispatchWebTest, ATextOfManySmallValuesIsRefusedWithoutStallingOthers)
{
   LogCapture log;
   MediaHub hub;
   ASSERT_TRUE(StartWithHtml5mmr(hub));
   const int zeros = 8000000;
   const long textBytes = 2L * zeros + 25;

   long plainGrowth = 0;
   BurdenRun plain = Burden(hub, cert.cert, "plain", zeros, &plainGrowth);
   EXPECT_EQ(kBurdenQueryReply, plain.reply);
   ASSERT_EQ(1u, channel.CountOf("SendWebText"));
   EXPECT_EQ((size_t)textBytes + 1, channel.CallsOf("SendWebText")[0].text.size());

   long valuesGrowth = 0;
   BurdenRun values = Burden(hub, cert.cert, "values", zeros, &valuesGrowth);
   hub.Stop();

   EXPECT_EQ(kBurdenQueryReply, values.reply) << "the connection serves on after the refusal";
   EXPECT_EQ(1u, channel.CountOf("SendWebText")) << "the refused text reached the client";
   EXPECT_EQ(1, kit::LogCount(log, "Refused a text of " + std::to_string(textBytes) + " bytes")) << kit::LogTail(log);
   // The plain string is parsed whole: what any text of this size may cost the other clients.
   double reference = std::max(plain.longest, plain.unloaded);
   EXPECT_EQ(0, values.failures) << "handshakes that failed";
   EXPECT_LE(values.longest, 3 * reference)
      << "unloaded " << values.unloaded << " s, during the plain text " << plain.longest << " s in " << plain.rounds
      << " rounds, during the values " << values.longest << " s in " << values.rounds << " rounds";
   // The plain string is received, parsed, copied and forwarded; the parser would take about 50 times the text of
   // values, where the refusal takes the received message alone. Measured in the same run, a sanitizer's own memory
   // weighs on both alike.
   EXPECT_LE(valuesGrowth, plainGrowth) << "KiB beyond the resident memory before, text of " << textBytes / 1024
                                        << " KiB";
}

/* A step that sends a command whose "blob" is count times fill, then one that waits for a query's answer. */
std::vector<std::string>
BigCommandSteps(int command, const std::string &fill, int count)
{
   Json::Value big;
   big["big"] = count;
   big["fill"] = fill;
   big["command"] = command;
   Json::StreamWriterBuilder writer;
   writer["indentation"] = "";
   return {Json::writeString(writer, big), Step(R"({"commandId":38,"feature":1})", 1)};
}

/*
 * A command the service amends and writes again costs about what a plain
 * string of its size costs, whatever characters its strings hold, though each
 * control byte is written as six and each 4-byte character as twelve; written
 * out beyond the largest message, it is neither sent on nor answered.
 */
TEST_F(CommandDispatchWebTest, ReWrittenCommandsCostWhatAPlainTextOfTheirSizeCosts)
{
   LogCapture log;
   MediaHub hub;
   ASSERT_TRUE(StartWithHtml5mmr(hub));
   const std::string dropped = "Dropped command ";
   const std::string emoji = "\xF0\x9F\x98\x80";
   struct Run {
      double seconds = 0;
      std::vector<std::string> forwarded;
      std::vector<Json::Value> got;
   };
   auto run = [&](int command, const std::string &fill, int count) {
      channel.Clear();
      Run result;
      // The service's threads; the peer is a program of its own.
      double start = kit::CpuSeconds();
      result.got = Exchange(hub, BigCommandSteps(command, fill, count));
      result.seconds = kit::CpuSeconds() - start;
      for (const auto &call : channel.CallsOf("SendWebText")) result.forwarded.push_back(call.text);
      return result;
   };
   const std::string tail = "\",\"commandId\":32,\"forceBinary\":null,\"seqNum\":null}\n";

   // Written out within the bound: sent on, escaped as the classic writer escapes, at about the cost of a plain
   // string of the size written.
   const int fits = 2 * 1024 * 1024;
   Run plain = run(32, "x", 6 * fits);
   ASSERT_EQ(1u, plain.forwarded.size());
   EXPECT_TRUE(plain.forwarded[0] == "{\"blob\":\"" + std::string(6 * fits, 'x') + tail);
   std::string escaped;
   for (int i = 0; i < fits; i++) escaped += "\\u0001";
   std::string pairs;
   for (int i = 0; i < fits / 2; i++) pairs += "\\ud83d\\ude00";
   const struct {
      const char *kind;
      std::string fill;
      int count;
      std::string blob;
   } fitting[] = {
      {"control bytes", "\x01", fits, escaped},
      {"4-byte characters", emoji, fits / 2, pairs},
   };
   for (const auto &c : fitting) {
      SCOPED_TRACE(c.kind);
      Run amended = run(32, c.fill, c.count);
      ASSERT_EQ(1u, amended.forwarded.size());
      EXPECT_EQ(plain.forwarded[0].size(), amended.forwarded[0].size());
      EXPECT_TRUE(amended.forwarded[0] == "{\"blob\":\"" + c.blob + tail) << "the classic writer's escapes";
      ASSERT_EQ(1u, amended.got.size());
      EXPECT_LE(amended.seconds, AboutAPlainText(plain.seconds)) << "plain text " << plain.seconds << " s CPU";
   }

   // Beyond the bound written out (six times 15 MiB, three times): one line, nothing sent on or answered.
   const int large = 15 * 1024 * 1024;
   Run bigPlain = run(32, "x", large);
   ASSERT_EQ(1u, bigPlain.forwarded.size());
   EXPECT_EQ((size_t)large + 9 + tail.size(), bigPlain.forwarded[0].size());
   const struct {
      const char *kind;
      int command;
      std::string fill;
      int count;
   } refused[] = {
      {"control bytes", 32, "\x01", large},
      {"4-byte characters", 32, emoji, large / 4},
      {"control bytes of a refused instance", 35, "\x01", large},
   };
   for (const auto &c : refused) {
      SCOPED_TRACE(c.kind);
      int before = kit::LogCount(log, dropped);
      Run amended = run(c.command, c.fill, c.count);
      EXPECT_EQ(0u, amended.forwarded.size()) << "texts sent on";
      ASSERT_EQ(1u, amended.got.size()) << "the query's answer alone";
      EXPECT_EQ("{\"allow\":\"true\",\"commandId\":39,\"feature\":1,\"forceBinary\":null,\"seqNum\":null}\n",
                amended.got[0]["text"].asString());
      EXPECT_EQ(before + 1, kit::LogCount(log, dropped)) << kit::LogTail(log);
      EXPECT_LE(amended.seconds, AboutAPlainText(bigPlain.seconds)) << "plain text " << bigPlain.seconds << " s CPU";
   }
   hub.Stop();
}

/* Block comments on the line of a text's last value, inside the object and after it. */
TEST_F(CommandDispatchWebTest, TextsOfCommentsAreReadWithoutStallingOthers)
{
   MediaHub hub;
   ASSERT_TRUE(StartWithHtml5mmr(hub));
   // 512 KiB of comments; a reader that collects comments scans back to the last value for each: over 10 s.
   const int comments = 131072;
   std::string commentRun;
   for (int i = 0; i < comments; i++) commentRun += "/**/";

   BurdenRun plain = Burden(hub, cert.cert, "plain", 2 * comments);
   EXPECT_EQ(kBurdenQueryReply, plain.reply);
   // The plain string of about the same size is parsed whole: what any text of this size may cost the others. The
   // second is room for a loaded machine over a reference this short.
   double allowed = 3 * std::max(plain.longest, plain.unloaded) + 1.0;

   const struct {
      const char *kind;
      std::string forwarded;
      std::vector<std::string> before;
   } cases[] = {
      {"comments", "{\"feature\":1,\"commandId\":999,\"a\":1" + commentRun + "}", {}},
      {"trailing-comments", "",
       {"{\"allow\":\"false\",\"commandId\":39,\"feature\":5,\"forceBinary\":null,\"seqNum\":null}\n"}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.kind);
      channel.Clear();
      BurdenRun run = Burden(hub, cert.cert, c.kind, comments);
      EXPECT_EQ(kBurdenQueryReply, run.reply);
      EXPECT_EQ(c.before, run.before);
      std::vector<std::string> forwarded;
      for (const auto &call : channel.CallsOf("SendWebText")) forwarded.push_back(call.text);
      EXPECT_EQ(c.forwarded.empty() ? std::vector<std::string>() : std::vector<std::string>{c.forwarded}, forwarded)
         << "a forwarded text is the bytes received";
      EXPECT_EQ(0, run.failures) << "handshakes that failed";
      EXPECT_LE(run.longest, allowed) << "unloaded " << run.unloaded << " s, during the plain text " << plain.longest
                                      << " s, during the comments " << run.longest << " s in " << run.rounds
                                      << " rounds";
   }
   hub.Stop();
}

}  // namespace
