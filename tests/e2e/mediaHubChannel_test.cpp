/*
 * The program mediaHub between its two real peers: the client peer on the
 * protocol service stand-in's socket, and the browser extension played by
 * python3-websockets (Debian's own python3) over wss. The port file is the
 * program's own, "/var/quorvane/mrd_desktop/mrd_mmr." and the test's X
 * display number, so these tests need root.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "asyncsocket/socketTestKit.h"
#include "html5mmr/server/buildSettings.h"
#include "support/childProcess.h"
#include "support/clientPeer.h"
#include "support/privilegedTest.h"
#include "support/scratchDir.h"
#include "support/xvfbServer.h"

namespace {

std::string ReadText(const std::string &path)
{
   std::ifstream in(path);
   return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Has(const std::string &text, const std::string &part)
{
   return text.find(part) != std::string::npos;
}

nqswire::Param Number(uint32_t value)
{
   nqswire::Param p;
   p.vt = NQS_VT_UI4;
   p.number = value;
   return p;
}

nqswire::Param Text(const std::string &text)
{
   nqswire::Param p;
   p.vt = NQS_VT_LPSTR;
   p.bytes = text;
   return p;
}

class MediaHubChannelTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      SKIP_UNLESS_ROOT();
      ASSERT_TRUE(x.Ok());
      cert = kit::MakeTestCert(certDir);
      ASSERT_FALSE(cert.cert.empty());
      mkdir(MEDIAHUB_PORT_FILE_DIR, 0755);
      std::string display = x.Display();
      portFile = std::string(MEDIAHUB_PORT_FILE_DIR "/" MEDIAHUB_PORT_FILE_PREFIX) +
                 display.substr(display.find(':') + 1);
      unlink(portFile.c_str());
      for (const char *sub : {"home", "home/.quorvane", "tmp"}) {
         mkdir(dir.Join(sub).c_str(), 0700);
      }
      dir.WriteFile("home/.quorvane/config", "html5mmr.certpath = \"" + cert.cert + "\"\nhtml5mmr.keypath = \"" +
                                                cert.key + "\"\nhtml5mmr.bcr.enableBCR = \"TRUE\"\n");
   }

   void TearDown() override
   {
      extension.Stop();
      if (hub.Pid() > 0) {
         // SIGTERM runs the whole shutdown, the channel's teardown with it;
         // a sanitizer build reports what went wrong there in the status.
         int status = hub.Stop(SIGTERM, 20000);
         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << status << "\n" << ReadText(dir.Join("stderr"));
      }
      if (!portFile.empty()) {
         unlink(portFile.c_str());
      }
   }

   bool StartHub(ClientPeer &peer)
   {
      ChildSpawn spawn;
      spawn.env = {x.DisplayEnv(), "HOME=" + dir.Join("home"), "TMPDIR=" + dir.Join("tmp"), "NO_AT_BRIDGE=1",
                   "NQS_STANDIN_SOCKET=" + peer.Path()};
      spawn.unsetEnv = {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER"};
      spawn.stdoutPath = dir.Join("stdout");
      spawn.stderrPath = dir.Join("stderr");
      return hub.Start({QV_MEDIAHUB_PATH}, spawn);
   }

   /* The port of the port file once it holds one; 0 at the time-out. */
   int WaitForPort(int timeoutMs = 30000)
   {
      int port = 0;
      WaitUntil(timeoutMs, [&] {
         std::string text = ReadText(portFile);
         const std::string key = "secureWebPort=";
         if (text.compare(0, key.size(), key) == 0) {
            port = atoi(text.c_str() + key.size());
         }
         return port > 0;
      });
      return port;
   }

   bool StartExtension(int port, int closeAfterSeconds = 0)
   {
      ChildSpawn spawn;
      spawn.stdoutPath = dir.Join("extension.out");
      spawn.stderrPath = dir.Join("extension.err");
      return extension.Start({"/usr/bin/python3", kit::SourceDir() + "/../e2e/extensionPeer.py", std::to_string(port),
                              cert.cert, MEDIAHUB_EXTENSION_ORIGIN_1, std::to_string(closeAfterSeconds)},
                             spawn);
   }

   std::string ExtensionOut() const { return ReadText(dir.Join("extension.out")); }
   bool WaitForExtension(const std::string &part, int timeoutMs = 20000) const
   {
      return WaitUntil(timeoutMs, [&] { return Has(ExtensionOut(), part); });
   }

   /* The system log of the program, from its temporary folder. */
   std::string SystemLog() const
   {
      std::string out;
      RunCommand({"sh", "-c", "find \"$0\"/tmp -name '*mediaHub-extra*' -exec cat {} +", dir.Path()},
                 &out);
      return out;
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
   ScratchDir certDir;
   kit::TestCert cert;
   ScratchDir dir;
   std::string portFile;
   ChildProcess hub;
   ChildProcess extension;
};

TEST_F(MediaHubChannelTest, TheClientsAnswersReachTheExtensionAndTheChannelRulesTheWebFront)
{
   ClientPeer peer(dir.Join("peer.sock"));
   peer.RunDefault();
   ASSERT_TRUE(StartHub(peer));
   // The features sync accepted: the web front runs and publishes its port.
   int port = WaitForPort();
   ASSERT_GT(port, 0) << SystemLog();

   // The extension's binary frame travels on the side object.
   ASSERT_TRUE(StartExtension(port));
   uint32_t instance = WaitForBinaryData(peer);
   ASSERT_NE(0u, instance) << ExtensionOut() << SystemLog();

   // The client's answers: 3 gains "serverhint", 51 is merged with the last
   // record, 5001 is dropped.
   uint32_t main = peer.ObjectId("HTML5MMRMainObj");
   auto webText = [&](uint32_t command, const std::string &text) {
      return peer.Send(main, HTML5MMR_CMD_WEBTEXT, {Number(instance), Number(0), Number(command), Text(text)});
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
   ASSERT_TRUE(peer.Send(main, end));
   EXPECT_TRUE(WaitForExtension("closed\n")) << ExtensionOut();
   EXPECT_TRUE(WaitForInvoke(peer, HTML5MMR_CMD_DISCONNECT, instance));
   extension.Wait(10000);

   // The extension closing its socket itself gives the client a disconnect.
   ASSERT_TRUE(StartExtension(port, 1));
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
   EXPECT_TRUE(WaitUntil(20000, [&] { return access(portFile.c_str(), F_OK) != 0; }));
   EXPECT_TRUE(WaitUntil(20000, [&] { return Has(SystemLog(), "Websocket poll thread Exit\n"); })) << SystemLog();
   EXPECT_TRUE(Has(SystemLog(), "][Stop] this = 0x"));
   ASSERT_TRUE(peer.SendChannelState(2));
   EXPECT_GT(WaitForPort(), 0) << SystemLog();
   EXPECT_EQ(4u, peer.Count(nqswire::KIND_CREATE_OBJECT));
   EXPECT_TRUE(hub.Running());
}

TEST_F(MediaHubChannelTest, AClientWithoutTheSyncOptionStartsAtOnceWithEveryFeatureOff)
{
   ClientPeer peer(dir.Join("peer.sock"));
   nqswire::Hello hello = ClientPeer::DefaultHello();
   hello.objectOptions = 0;
   peer.RunDefault(hello);
   ASSERT_TRUE(StartHub(peer));
   ASSERT_GT(WaitForPort(), 0) << SystemLog();
   for (const nqswire::Invoke &invoke : peer.Invokes()) {
      EXPECT_FALSE(invoke.command == HTML5MMR_CMD_WEBTEXT && invoke.params.size() > 2 && invoke.params[2].number == 17);
   }
   std::string log = SystemLog();
   EXPECT_TRUE(Has(log, "Snappy is not supported, enable backward compatible features only\n")) << log;
   EXPECT_TRUE(Has(log, "MediaHub started\n")) << log;
}

} // namespace
