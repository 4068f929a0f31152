/*
 * The program mediaHub between its two real peers: the client peer on the
 * protocol service stand-in's socket, and the browser extension played by
 * python3-websockets (Debian's own python3) over wss. The port file is the
 * program's own, "/var/quorvane/mrd_desktop/mrd_mmr." and the test's X
 * display number, so these tests need root.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "asyncsocket/socketTestKit.h"
#include "html5mmr/server/buildSettings.h"
#include "html5mmr/server/mediaHub.h"
#include "support/childProcess.h"
#include "support/clientPeer.h"
#include "support/mediaHubProcess.h"
#include "support/privilegedTest.h"
#include "support/scratchDir.h"
#include "support/textCount.h"
#include "support/xvfbServer.h"

namespace {

bool Has(const std::string &text, const std::string &part)
{
   return text.find(part) != std::string::npos;
}

class MediaHubChannelTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      SKIP_UNLESS_ROOT();
      ASSERT_TRUE(x.Ok());
      options.display = x.Display();
   }

   void TearDown() override
   {
      extension.Stop();
      if (hub.Pid() > 0) {
         // SIGTERM runs the whole shutdown, the channel's teardown with it;
         // a sanitizer build reports what went wrong there in the status.
         int status = hub.Stop(SIGTERM, 20000);
         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << hub.Stderr();
      }
   }

   /* The port of the port file once it holds one; 0 at the time-out. */
   int WaitForPort(int timeoutMs = 30000)
   {
      int port = 0;
      WaitUntil(timeoutMs, [&] { return (port = SecureWebPortOf(ReadWholeFile(hub.PortFile()))) > 0; });
      return port;
   }

   /* The extension: its binary "hello", then texts, in order. */
   bool StartExtension(int closeAfterSeconds = 0, const std::vector<std::string> &texts = {})
   {
      ChildSpawn spawn;
      spawn.stdoutPath = dir.Join("extension.out");
      spawn.stderrPath = dir.Join("extension.err");
      std::vector<std::string> argv = {"/usr/bin/python3", kit::SourceDir() + "/../e2e/extensionPeer.py",
                                       std::to_string(hub.Port()), hub.CertPath(), MEDIAHUB_EXTENSION_ORIGIN_1,
                                       std::to_string(closeAfterSeconds)};
      argv.insert(argv.end(), texts.begin(), texts.end());
      return extension.Start(argv, spawn);
   }

   std::string ExtensionOut() const { return ReadWholeFile(dir.Join("extension.out")); }
   bool WaitForExtension(const std::string &part, int timeoutMs = 20000) const
   {
      return WaitUntil(timeoutMs, [&] { return Has(ExtensionOut(), part); });
   }

   /* The instance id of the first binary data command on the side object. */
   uint32_t WaitForBinaryData(ClientPeer &peer)
   {
      uint32_t instance = 0;
      WaitUntil(20000, [&] {
         uint32_t side = peer.ObjectId("HTML5MMRSideChannelObj");
         for (const nqswire::Invoke &invoke : peer.Invokes()) {
            if (invoke.command == 23 && invoke.objectId == side && invoke.params.size() == 6 &&
                invoke.params[5].bytes == "hello") {
               instance = invoke.params[0].number;
               return true;
            }
         }
         return false;
      });
      return instance;
   }

   bool WaitForInvoke(ClientPeer &peer, uint32_t command, uint32_t instance)
   {
      return WaitUntil(20000, [&] {
         for (const nqswire::Invoke &invoke : peer.Invokes()) {
            if (invoke.command == command && !invoke.params.empty() && invoke.params[0].number == instance) {
               return true;
            }
         }
         return false;
      });
   }

   XvfbServer x;
   ScratchDir dir;
   MediaHubOptions options;
   MediaHubProcess hub;
   ChildProcess extension;
};

TEST_F(MediaHubChannelTest, TheClientsAnswersReachTheExtensionAndTheChannelRulesTheWebFront)
{
   // The features sync accepted: the web front runs and publishes its port.
   ASSERT_TRUE(hub.Start(options)) << hub.Stderr() << hub.SystemLog();
   ClientPeer &peer = hub.Peer();

   ASSERT_TRUE(StartExtension());
   uint32_t instance = WaitForBinaryData(peer);
   ASSERT_NE(0u, instance) << ExtensionOut() << hub.SystemLog();

   // The client's answers: 3 gains "serverhint", 51 is merged with the last
   // record, 5001 is dropped.
   auto webText = [&](uint32_t command, const std::string &text) {
      return peer.SendWebText(instance, command, text);
   };
   ASSERT_TRUE(webText(3, "{\"allow\":false}"));
   ASSERT_TRUE(webText(51, "{\"peer\":1,\"stats\":[{\"id\":\"a\",\"n\":1}]}"));
   ASSERT_TRUE(webText(51, "{\"peer\":1,\"stats\":[{\"id\":\"a\",\"m\":2}]}"));
   ASSERT_TRUE(webText(5001, "{\"dropped\":true}"));
   ASSERT_TRUE(webText(100, "{\"last\":1}"));
   ASSERT_TRUE(WaitForExtension("text {\"last\":1}")) << ExtensionOut();
   std::string out = ExtensionOut();
   EXPECT_TRUE(Has(out, "text {\"allow\":false,\"serverhint\":" + std::to_string(hub.Pid()) + "}\n")) << out;
   EXPECT_TRUE(Has(out, "text {\"evt\":null,\"id\":null,\"peer\":1,\"stats\":[{\"id\":\"a\",\"m\":2,\"n\":1}]}\n"))
      << out;
   EXPECT_FALSE(Has(out, "dropped")) << out;

   // The client ends the instance: the extension's socket closes, and the
   // closed connection goes back to the client as its disconnect.
   HTML5MMRCMD end{};
   end.type = HTML5MMR_CMD_DISCONNECT;
   end.disconnect.instanceId = instance;
   ASSERT_TRUE(peer.Send(peer.ObjectId("HTML5MMRMainObj"), end));
   EXPECT_TRUE(WaitForExtension("closed\n")) << ExtensionOut();
   EXPECT_TRUE(WaitForInvoke(peer, HTML5MMR_CMD_DISCONNECT, instance));
   extension.Wait(10000);

   // The extension closing its socket itself gives the client a disconnect.
   ASSERT_TRUE(StartExtension(1));
   ASSERT_TRUE(WaitForExtension("closing\n")) << ExtensionOut();
   uint32_t second = 0;
   ASSERT_TRUE(WaitUntil(20000, [&] {
      for (const nqswire::Invoke &invoke : peer.Invokes()) {
         if (invoke.command == 23 && invoke.params[0].number != instance) {
            second = invoke.params[0].number;
         }
      }
      return second != 0;
   }));
   EXPECT_TRUE(WaitForInvoke(peer, HTML5MMR_CMD_DISCONNECT, second));

   // Channel 0 stops the web front and its poll thread; 2 builds it anew.
   ASSERT_TRUE(peer.SendChannelState(0));
   EXPECT_TRUE(WaitUntil(20000, [&] { return access(hub.PortFile().c_str(), F_OK) != 0; }));
   EXPECT_TRUE(WaitUntil(20000, [&] { return Has(hub.SystemLog(), "Websocket poll thread Exit\n"); })) << hub.SystemLog();
   // The channel's own line follows the overlay and volume managers' stop, which come after the web front's.
   EXPECT_TRUE(WaitUntil(20000, [&] { return Has(hub.SystemLog(), "][Stop] this = 0x"); })) << hub.SystemLog();
   ASSERT_TRUE(peer.SendChannelState(2));
   EXPECT_GT(WaitForPort(), 0) << hub.SystemLog();
   EXPECT_EQ(4u, peer.Count(nqswire::KIND_CREATE_OBJECT));
   EXPECT_TRUE(hub.Running());
}

TEST_F(MediaHubChannelTest, TheExtensionsTextsReachTheClientOnTheObjectTheyAskFor)
{
   ASSERT_TRUE(hub.Start(options)) << hub.Stderr() << hub.SystemLog();
   ClientPeer &peer = hub.Peer();
   // What each text becomes: the web text (RPC 22) the client receives on
   // the main and on the side object; "" for none. A forwarded text is the
   // exact text received; a forceBinary one with a sequence number leaves a
   // marked copy on the main object, ahead of it, so the client can keep the
   // order.
   struct Row {
      uint32_t commandId;
      std::string text;
      std::string onMain;
      std::string onSide;
   };
   const std::string sequenced = "{\"commandId\":102,\"forceBinary\":true,\"seqNum\":7}";
   const std::vector<Row> rows = {
      {100, "{\"commandId\": 100, \"note\": \"as sent\"}", "{\"commandId\": 100, \"note\": \"as sent\"}", ""},
      {101, "{\"commandId\":101,\"forceBinary\":true}", "", "{\"commandId\":101,\"forceBinary\":true}"},
      {102, sequenced, "{\"commandId\":102,\"forceBinary\":true,\"reference\":\"true\",\"seqNum\":7}\n", sequenced},
      {103, "{\"commandId\":103,\"forceBinary\":false,\"seqNum\":8}", "{\"commandId\":103,\"forceBinary\":false,\"seqNum\":8}",
       ""},
   };
   std::vector<std::string> texts;
   for (const Row &row : rows) {
      texts.push_back(row.text);
   }
   ASSERT_TRUE(StartExtension(0, texts));
   uint32_t instance = WaitForBinaryData(peer);
   ASSERT_NE(0u, instance) << ExtensionOut() << hub.SystemLog();
   ASSERT_TRUE(WaitUntil(20000, [&] {
      for (const nqswire::Invoke &invoke : peer.Invokes()) {
         if (invoke.command == HTML5MMR_CMD_WEBTEXT && invoke.params.size() == 4 && invoke.params[2].number == 103) {
            return true;
         }
      }
      return false;
   })) << ExtensionOut() << hub.SystemLog();

   uint32_t main = peer.ObjectId("HTML5MMRMainObj");
   uint32_t side = peer.ObjectId("HTML5MMRSideChannelObj");
   std::vector<nqswire::Invoke> invokes = peer.Invokes();
   for (const nqswire::Invoke &invoke : invokes) {
      if (invoke.command == HTML5MMR_CMD_BINARY_DATA) {
         EXPECT_EQ(side, invoke.objectId) << "binary data on the main object";
      }
   }
   for (const Row &row : rows) {
      SCOPED_TRACE(row.commandId);
      std::vector<std::string> onMain, onSide;
      int mainAt = -1, sideAt = -1;
      for (size_t i = 0; i < invokes.size(); i++) {
         const nqswire::Invoke &invoke = invokes[i];
         if (invoke.command != HTML5MMR_CMD_WEBTEXT || invoke.params.size() != 4 ||
             invoke.params[2].number != row.commandId) {
            continue;
         }
         EXPECT_EQ(instance, invoke.params[0].number);
         (invoke.objectId == main ? onMain : onSide).push_back(invoke.params[3].bytes);
         (invoke.objectId == main ? mainAt : sideAt) = (int)i;
      }
      EXPECT_EQ(row.onMain.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.onMain}, onMain);
      EXPECT_EQ(row.onSide.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.onSide}, onSide);
      if (!row.onMain.empty() && !row.onSide.empty()) {
         EXPECT_LT(mainAt, sideAt) << "the marked copy comes first";
      }
   }
}

TEST_F(MediaHubChannelTest, AClientWithoutTheSyncOptionStartsAtOnceWithEveryFeatureOff)
{
   options.hello = ClientPeer::DefaultHello();
   options.hello->objectOptions = 0;
   ASSERT_TRUE(hub.Start(options)) << hub.Stderr() << hub.SystemLog();
   for (const nqswire::Invoke &invoke : hub.Peer().Invokes()) {
      EXPECT_FALSE(invoke.command == HTML5MMR_CMD_WEBTEXT && invoke.params.size() > 2 && invoke.params[2].number == 17);
   }
   // The line follows the web front's start, which publishes the port: it may come just after.
   std::string log;
   EXPECT_TRUE(WaitUntil(10000, [&] { return Has(log = hub.SystemLog(), "MediaHub started\n"); })) << log;
   EXPECT_TRUE(Has(log, "Snappy is not supported, enable backward compatible features only\n")) << log;
}

/* A link, then another user's file, at the port file's path: the web front tries again, says why once per
 * reason, follows no link, and serves the extension once the path is clear. */
TEST_F(MediaHubChannelTest, ABlockedPortFileIsTriedAgainWithOneLinePerReasonAndServedOnceClear)
{
   std::string portFile;
   options.awaitPort = false;
   options.beforeRun = [&](const std::string &path) {
      portFile = path;
      ASSERT_EQ(0, symlink(dir.Join("target").c_str(), path.c_str()));
   };
   ASSERT_TRUE(hub.Start(options)) << hub.Stderr();
   // No runtime folder is set, so the port has nowhere else to go.
   const std::string noRuntimeFolder =
      ", nor in the runtime folder (XDG_RUNTIME_DIR is unset or not an absolute path); trying again every 1000 ms.";
   const std::string linkLine = "(a link is there)" + noRuntimeFolder;
   const std::string otherLine = "(a file of user 65534 is there)" + noRuntimeFolder;
   auto waitForLog = [&](const std::string &part) {
      return WaitUntil(30000, [&] { return Has(hub.SystemLog(), part); });
   };
   // Each reason holds the path for three intervals of tries; a try that fails alike adds no line.
   const auto hold = std::chrono::microseconds(3 * MEDIAHUB_PORT_RETRY_MICROS);
   ASSERT_TRUE(waitForLog(linkLine)) << hub.SystemLog();
   std::this_thread::sleep_for(hold);
   // Renamed over the link in one step, so that no try finds the path free meanwhile.
   std::string spare = portFile + ".other";
   int fd = open(spare.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
   ASSERT_GE(fd, 0);
   EXPECT_EQ(0, fchown(fd, 65534, 65534));
   close(fd);
   ASSERT_EQ(0, rename(spare.c_str(), portFile.c_str()));
   ASSERT_TRUE(waitForLog(otherLine)) << hub.SystemLog();
   std::this_thread::sleep_for(hold);
   ASSERT_EQ(0, unlink(portFile.c_str()));

   ASSERT_TRUE(hub.WaitForPort()) << hub.SystemLog();
   std::string log = hub.SystemLog();
   EXPECT_EQ(1u, CountOf(log, linkLine)) << log;
   EXPECT_EQ(1u, CountOf(log, otherLine)) << log;
   const std::string written = "written to the port file at attempt ";
   size_t at = log.find(written);
   ASSERT_NE(std::string::npos, at) << log;
   EXPECT_GE(atoi(log.c_str() + at + written.size()), 5) << "a first try and a retry for each reason, then the one that wrote";
   EXPECT_NE(0, access(dir.Join("target").c_str(), F_OK)) << "the link was followed";

   ASSERT_TRUE(StartExtension(0, {"{\"feature\":1,\"commandId\":38}"}));
   EXPECT_TRUE(WaitForExtension("\"commandId\":39")) << ExtensionOut() << hub.SystemLog();
}

} // namespace
