/*
 * The browser session end to end, one session a test: headless Chromium's
 * test extension, which learns mediaHub's port through extensionBridge,
 * against mediaHub and the client peer on an X server of the test's own.
 * Here: the screen picker's thumbnails of a screen in four known colours,
 * the client's WebRTC statistics merged on their way to the extension, the
 * connections the web front refuses (an https page's origin, a client of
 * another user), and a client without the features-sync option. The port
 * file is the program's own, so these tests need root.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "asyncsocket/socketTestKit.h"
#include "html5mmr/common/html5mmrMsg.h"
#include "support/browserSession.h"
#include "support/browserSessionFixture.h"
#include "support/childProcess.h"
#include "support/clientPeer.h"
#include "support/fourColours.h"
#include "support/mediaHubProcess.h"
#include "support/scratchDir.h"

namespace {

const int kWait = 20000;
const uint32_t kWebCommandGetScreens = 71;
const uint32_t kWebCommandStatistics = 51;

bool
Has(const std::string &text, const std::string &part)
{
   return text.find(part) != std::string::npos;
}

size_t
Occurrences(const std::string &text, const std::string &part)
{
   size_t count = 0;
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
      count++;
   }
   return count;
}

uint32_t
BigEndian32(const std::string &data, size_t offset)
{
   const uint8_t *p = reinterpret_cast<const uint8_t *>(data.data()) + offset;
   return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

class BrowserScreensTest : public BrowserSessionFixture {
protected:
   ClientPeer &Peer() { return session.Peer(); }
   ExtensionControl &Extension() { return session.Extension(); }

   /* The web texts (RPC 22) of that web command the client received so far. */
   std::vector<nqswire::Invoke> WebTexts(uint32_t webCommand)
   {
      std::vector<nqswire::Invoke> out;
      for (const nqswire::Invoke &invoke : Peer().Invokes()) {
         if (invoke.command == HTML5MMR_CMD_WEBTEXT && invoke.params.size() == 4 &&
             invoke.params[2].number == webCommand) {
            out.push_back(invoke);
         }
      }
      return out;
   }

   /* The extension's instance id on the client's side: a text it sends is forwarded with it; 0 when none came. */
   uint32_t ExtensionInstance()
   {
      const uint32_t probe = 100;
      Extension().SendText("{\"feature\":5,\"commandId\":100,\"probe\":true}");
      uint32_t instance = 0;
      WaitUntil(kWait, [&] {
         std::vector<nqswire::Invoke> sent = WebTexts(probe);
         instance = sent.empty() ? 0 : sent[0].params[0].number;
         return instance != 0;
      });
      return instance;
   }

   /* The text the extension received whose start is that; empty at the time-out. */
   std::string WaitForText(const std::string &start)
   {
      std::string body;
      Extension().WaitFor("text", [&](const std::string &text) { return text.compare(0, start.size(), start) == 0; },
                          kWait, &body);
      return body;
   }

   ScratchDir dir;
};

TEST_F(BrowserScreensTest, TheScreenPickersThumbnailsShowTheScreensColoursInBothForms)
{
   ASSERT_TRUE(Start());
   // The screen in four colours, on top of everything the session shows.
   typedef std::unique_ptr<Display, int (*)(Display *)> DisplayHandle;
   DisplayHandle probe(XOpenDisplay(session.X().Display().c_str()), XCloseDisplay);
   ASSERT_NE(nullptr, probe);
   int width = DisplayWidth(probe.get(), DefaultScreen(probe.get()));
   int height = DisplayHeight(probe.get(), DefaultScreen(probe.get()));
   DisplayHandle shown(ShowFourColours(session.X().Display().c_str(), width, height), XCloseDisplay);
   ASSERT_NE(nullptr, shown);
   // Pictures are 160 rows high unless that makes them wider than 320.
   uint32_t thumbWidth = (uint32_t)(width * 160 / height), thumbHeight = 160;
   if (thumbWidth > 320) {
      thumbWidth = 320;
      thumbHeight = (uint32_t)(height * 320 / width);
   }

   // Without "bounds": the packed binary form, "SCRN", 32 zero bytes, the
   // request id, then the one screen's id, width, height and JPEG.
   Extension().SendText("{\"feature\":5,\"commandId\":71,\"id\":21}");
   std::string base64;
   ASSERT_TRUE(Extension().WaitFor("binary", {}, kWait, &base64)) << session.Hub().SystemLog();
   std::string packed = ExtensionControl::DecodeBinary(base64);
   ASSERT_GT(packed.size(), 52u) << base64;
   EXPECT_EQ(std::string("SCRN") + std::string(32, '\0'), packed.substr(0, 36));
   EXPECT_EQ(21u, BigEndian32(packed, 36));
   EXPECT_EQ(1u, BigEndian32(packed, 40));
   EXPECT_EQ(thumbWidth, BigEndian32(packed, 44));
   EXPECT_EQ(thumbHeight, BigEndian32(packed, 48));
   std::ofstream(dir.Join("packed.jpg"), std::ios::binary) << packed.substr(52);
   Picture fromPacked = Djpeg(dir.Join("packed.jpg"));
   EXPECT_EQ(thumbWidth, (uint32_t)fromPacked.width);
   EXPECT_EQ(thumbHeight, (uint32_t)fromPacked.height);
   ExpectFourColours(fromPacked, "packed");

   // With "bounds": the JSON form, the local screen's bounds all 0.
   Extension().SendText("{\"feature\":5,\"commandId\":71,\"id\":22,\"bounds\":1}");
   std::string text = WaitForText("{\"evt\":\"getScreens\",\"id\":22,");
   Json::Value reply = ParseJson(text);
   ASSERT_EQ(1u, reply["screens"].size()) << text;
   const Json::Value &screen = reply["screens"][0];
   EXPECT_EQ(1u, screen["id"].asUInt());
   EXPECT_EQ(thumbWidth, screen["w"].asUInt());
   EXPECT_EQ(thumbHeight, screen["h"].asUInt());
   for (const char *key : {"x", "y", "width", "height"}) {
      EXPECT_EQ(Json::Value(0), screen["bounds"][key]) << key;
   }
   std::string jpeg = ExtensionControl::DecodeBinary(screen["imageData"].asString());
   std::ofstream(dir.Join("json.jpg"), std::ios::binary) << jpeg;
   ExpectFourColours(Djpeg(dir.Join("json.jpg")), "json");

   // The service answers the picker itself: nothing of it reaches the client.
   EXPECT_TRUE(WebTexts(kWebCommandGetScreens).empty());
}

TEST_F(BrowserScreensTest, TheClientsStatisticsReachTheExtensionMergedPerPeer)
{
   ASSERT_TRUE(Start());
   uint32_t instance = ExtensionInstance();
   ASSERT_NE(0u, instance) << session.Hub().SystemLog();

   // Peer 1's first record comes as sent, peer 2's is a record of its own,
   // and peer 1's second is merged with its first: members only the first
   // had stay, new text and whole numbers win, other kinds are left out,
   // elements no longer listed go, and so do members beyond the four.
   const std::vector<std::string> sent = {
      R"({"peer":1,"id":"s1","evt":"stats","stats":[{"id":"a","n":1,"t":"x"},{"id":"b","n":5}]})",
      R"({"peer":2,"id":"s2","evt":"stats","stats":[{"id":"a","n":9}]})",
      R"({"peer":1,"id":"s3","evt":"stats","extra":true,)"
      R"("stats":[{"id":"a","m":2,"t":"y","f":1.5,"b":true},{"id":"c","k":"new","f":0.5}]})",
   };
   const std::vector<std::string> expected = {
      R"({"evt":"stats","id":"s1","peer":1,"stats":[{"id":"a","n":1,"t":"x"},{"id":"b","n":5}]})" "\n",
      R"({"evt":"stats","id":"s2","peer":2,"stats":[{"id":"a","n":9}]})" "\n",
      R"({"evt":"stats","id":"s3","peer":1,"stats":[{"id":"a","m":2,"n":1,"t":"y"},{"id":"c","k":"new"}]})" "\n",
   };
   for (const std::string &record : sent) {
      ASSERT_TRUE(SendWebText(instance, kWebCommandStatistics, record));
   }
   std::vector<std::string> received;
   EXPECT_TRUE(WaitUntil(kWait, [&] {
      received.clear();
      for (const std::string &text : Extension().BodiesOf("text")) {
         if (Has(text, "\"evt\":\"stats\"")) {
            received.push_back(text);
         }
      }
      return received.size() >= expected.size();
   })) << ::testing::PrintToString(received);
   EXPECT_EQ(expected, received);
}

TEST_F(BrowserScreensTest, AnHttpsPageAndAClientOfAnotherUserAreRefused)
{
   ASSERT_TRUE(Start());
   int port = session.Hub().Port();
   ASSERT_GT(port, 0);

   // The https page of a python TLS server opens a WebSocket to the web
   // front; its origin is not on the allow list, so the upgrade gets no
   // answer and the page sees the connection fail.
   ChildProcess pageServer;
   ChildSpawn serverSpawn;
   serverSpawn.stdoutPath = dir.Join("page.out");
   serverSpawn.stderrPath = dir.Join("page.err");
   ASSERT_TRUE(pageServer.Start({"/usr/bin/python3", kit::SourceDir() + "/../e2e/pageServer.py", session.CertPath(),
                                 session.KeyPath(), std::to_string(port)},
                                serverSpawn));
   int pagePort = 0;
   ASSERT_TRUE(WaitUntil(kWait, [&] {
      std::string text = dir.ReadFile("page.out");
      if (text.compare(0, 5, "port ") == 0 && Has(text, "\n")) {
         pagePort = atoi(text.c_str() + 5);
      }
      return pagePort > 0;
   })) << dir.ReadFile("page.err");
   std::string page = "https://localhost:" + std::to_string(pagePort) + "/";
   ASSERT_TRUE(session.OpenPage(page));
   std::string reports;
   EXPECT_TRUE(WaitUntil(45000, [&] {
      reports = dir.ReadFile("page.out");
      return Has(reports, "report page-close-");
   })) << reports;
   EXPECT_TRUE(Has(reports, "report page-close-1006\n")) << reports;
   EXPECT_FALSE(Has(reports, "report page-open")) << reports;
   std::string log = session.Hub().SystemLog();
   EXPECT_TRUE(Has(log, "URL = https://localhost:" + std::to_string(pagePort) + " is blocked.\n")) << log;
   pageServer.Stop(15, 5000);

   // A client with the extension's own origin, once as this user and once as
   // nobody: only the first is let in; the other is refused at accept.
   std::string shared = dir.Join("shared");
   ASSERT_EQ(0, mkdir(shared.c_str(), 0755));
   std::string cert = shared + "/cert.pem";
   ASSERT_EQ(0, RunCommand({"cp", session.CertPath(), cert}));
   ASSERT_EQ(0, chmod(cert.c_str(), 0644));
   ASSERT_EQ(0, chmod(dir.Path().c_str(), 0755));
   struct Client {
      std::vector<std::string> as;
      bool admitted;
   } clients[] = {
      {{}, true},
      {{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, false},
   };
   for (const Client &client : clients) {
      SCOPED_TRACE(client.admitted ? "this user" : "nobody");
      std::vector<std::string> argv = client.as;
      for (const std::string &arg :
           {std::string("/usr/bin/python3"), kit::SourceDir() + "/../e2e/extensionPeer.py", std::to_string(port), cert,
            std::string(BrowserSession::ExtensionOrigin()), std::string("1")}) {
         argv.push_back(arg);
      }
      std::string out;
      ChildSpawn spawn;
      spawn.stderrPath = dir.Join("client.err");
      int status = RunCommand(argv, &out, spawn, kWait);
      EXPECT_EQ(client.admitted, Has(out, "open\n")) << out << dir.ReadFile("client.err");
      EXPECT_EQ(client.admitted, WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   }
   log = session.Hub().SystemLog();
   EXPECT_EQ(1u, Occurrences(log, "rejected due to different session.\n")) << log;

   // The session's own extension stays connected throughout.
   EXPECT_TRUE(Extension().BodiesOf("close").empty()) << ::testing::PrintToString(Extension().BodiesOf("close"));
}

TEST_F(BrowserScreensTest, AClientWithoutTheSyncOptionRunsTheSessionAtOnceWithEveryFeatureOff)
{
   BrowserSessionOptions options;
   options.hub.hello = ClientPeer::DefaultHello();
   options.hub.hello->objectOptions = 0;
   // The extension connects: the web front ran without a features sync.
   ASSERT_TRUE(Start(options));
   EXPECT_TRUE(WebTexts(17).empty()) << "a features sync was sent";
   std::string log = session.Hub().SystemLog();
   EXPECT_TRUE(Has(log, "Snappy is not supported, enable backward compatible features only\n")) << log;

   // Browser redirection is off: the feature query says so, and an instance
   // is refused by the service without a word to the client.
   Extension().SendText("{\"feature\":5,\"commandId\":38,\"seqNum\":4}");
   EXPECT_EQ("{\"allow\":\"false\",\"commandId\":39,\"feature\":5,\"forceBinary\":null,\"seqNum\":4}\n",
             WaitForText("{\"allow\":"));
   Extension().SendText("{\"feature\":5,\"commandId\":35,\"title\":\"Meeting\",\"browser\":\"chrome\","
                        "\"left\":10,\"top\":0,\"right\":110,\"bottom\":50}");
   std::string refused = WaitForText("{\"allow\":\"false\",\"bottom\":50,");
   EXPECT_TRUE(Has(refused, "\"command\":\"createInstanceDone\",\"commandId\":3,")) << refused;
   // The client hears of none of it; a text for it still reaches it.
   ASSERT_NE(0u, ExtensionInstance());
   EXPECT_TRUE(WebTexts(35).empty());
   EXPECT_TRUE(WebTexts(38).empty());
}

}  // namespace
