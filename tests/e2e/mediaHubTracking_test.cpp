/*
 * A tracked video area through the whole program: the browser extension
 * (python3-websockets over wss) asks mediaHub for a browser content
 * redirection instance of a window title, the client peer sees the request
 * with its colour key and allows it, a GTK window paints that key, and the
 * overlay updates (RPC 24) that reach the peer follow the window as it is
 * covered, minimised and restored on a real X server with openbox. The port
 * file is the program's own, so these tests need root.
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
#include "html5mmr/common/colorKey.h"
#include "html5mmr/common/html5mmrMsg.h"
#include "html5mmr/server/buildSettings.h"
#include "support/childProcess.h"
#include "support/clientPeer.h"
#include "support/mediaHubProcess.h"
#include "support/privilegedTest.h"
#include "support/recordingMainChannel.h"
#include "support/rtRectTesting.h"
#include "support/scratchDir.h"
#include "support/xvfbServer.h"

namespace {

const uint32_t kWebCommandTrackedInstance = 35;

std::string ReadText(const std::string &path)
{
   std::ifstream in(path);
   return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/* The overlay updates (RPC 24) received so far, oldest first. */
std::vector<RecordedOverlay> OverlaysOf(const ClientPeer &peer)
{
   std::vector<RecordedOverlay> out;
   for (const nqswire::Invoke &invoke : peer.Invokes()) {
      // Without regions the block is left out, and with it the last parameter.
      if (invoke.command != HTML5MMR_CMD_OVERLAY_UPDATE || invoke.params.size() < 11) {
         continue;
      }
      const std::vector<nqswire::Param> &p = invoke.params;
      RecordedOverlay o;
      o.instanceId = p[0].number;
      o.videoId = p[1].number;
      o.enable = p[2].number != 0;
      o.visible = p[3].number != 0;
      o.left = static_cast<int32_t>(p[5].number);
      o.top = static_cast<int32_t>(p[6].number);
      o.width = static_cast<int32_t>(p[7].number);
      o.height = static_cast<int32_t>(p[8].number);
      o.regionCount = p[9].number;
      if (p.size() > 11) {
         o.regionData.assign(p[11].bytes.begin(), p[11].bytes.end());
      }
      out.push_back(o);
   }
   return out;
}

class MediaHubTrackingTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      SKIP_UNLESS_ROOT();
      ASSERT_TRUE(x.Ok());
      ASSERT_TRUE(x.StartWindowManager());
   }

   void TearDown() override
   {
      extension.Stop();
      cover.Stop();
      key.Stop();
      if (hub.Pid() > 0) {
         int status = hub.Stop(SIGTERM, 20000);
         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << hub.Stderr();
      }
      if (!hub.PortFile().empty()) {
         unlink(hub.PortFile().c_str());
      }
   }

   /* Starts mediaHub and waits for its port; 0 when none was published. */
   int StartHub()
   {
      MediaHubOptions options;
      options.display = x.Display();
      return hub.Start(options) ? hub.Port() : 0;
   }

   bool StartExtension(int port, const std::string &text)
   {
      ChildSpawn spawn;
      spawn.stdoutPath = dir.Join("extension.out");
      spawn.stderrPath = dir.Join("extension.err");
      return extension.Start({"/usr/bin/python3", kit::SourceDir() + "/../e2e/trackingExtension.py",
                              std::to_string(port), hub.CertPath(), MEDIAHUB_EXTENSION_ORIGIN_1, text},
                             spawn);
   }

   /* The colour key that the service gave the tracked instance, from the request the client received. */
   bool WaitForForwardedKey(uint32_t *instance, uint32_t *colorKey)
   {
      return WaitUntil(20000, [&] {
         for (const nqswire::Invoke &invoke : hub.Peer().Invokes()) {
            if (invoke.command == HTML5MMR_CMD_WEBTEXT && invoke.params.size() == 4 &&
                invoke.params[2].number == kWebCommandTrackedInstance) {
               const std::string &text = invoke.params[3].bytes;
               size_t at = text.find("\"colorKey\":\"");
               *instance = invoke.params[0].number;
               return at != std::string::npos && ParseColorKey(text.substr(at + 12), *colorKey);
            }
         }
         return false;
      });
   }

   /* Starts tests/support/keyWindow.c and waits until it is drawn; its window id in decimal, empty on failure. */
   std::string ShowKeyWindow(ChildProcess &process, const std::string &title, int width, int height, uint32_t keyRgb,
                             int keyLeft, int keyWidth, int keyHeight)
   {
      char keyText[16];
      snprintf(keyText, sizeof keyText, "%06x", keyRgb);
      std::string out = dir.Join(title + ".out");
      ChildSpawn spawn;
      spawn.env = {x.DisplayEnv(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"};
      spawn.stdoutPath = out;
      spawn.stderrPath = "/dev/null";
      if (!process.Start({QV_KEY_WINDOW, title, std::to_string(width), std::to_string(height), keyText,
                          std::to_string(keyLeft), std::to_string(keyWidth), std::to_string(keyHeight)},
                         spawn)) {
         return "";
      }
      std::string id;
      WaitUntil(15000, [&] {
         if (ReadText(out).find("ready") == std::string::npos ||
             XTool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, &id) != 0) {
            return false;
         }
         id = id.substr(0, id.find('\n'));
         return !id.empty();
      });
      return id;
   }

   int XTool(const std::vector<std::string> &argv, std::string *out = nullptr)
   {
      ChildSpawn spawn;
      spawn.env = {x.DisplayEnv()};
      spawn.stderrPath = "/dev/null";
      return RunCommand(argv, out, spawn, 20000);
   }

   /* Waits for an update after the first `seen` ones that satisfies predicate; a failure lists what came. */
   ::testing::AssertionResult WaitForOverlay(size_t seen, const std::function<bool(const RecordedOverlay &)> &predicate,
                                             RecordedOverlay *found)
   {
      bool ok = WaitUntil(20000, [&] {
         std::vector<RecordedOverlay> sent = OverlaysOf(hub.Peer());
         for (size_t i = seen; i < sent.size(); i++) {
            if (predicate(sent[i])) {
               *found = sent[i];
               return true;
            }
         }
         return false;
      });
      if (ok) {
         return ::testing::AssertionSuccess();
      }
      ::testing::AssertionResult failure = ::testing::AssertionFailure();
      failure << "updates after the first " << seen << ":";
      std::vector<RecordedOverlay> sent = OverlaysOf(hub.Peer());
      for (size_t i = seen; i < sent.size(); i++) {
         const RecordedOverlay &o = sent[i];
         failure << "\n  visible=" << o.visible << " at " << o.left << "," << o.top << " " << o.width << "x" << o.height
                 << " regions " << ::testing::PrintToString(o.Regions());
      }
      return failure;
   }

   XvfbServer x;
   ScratchDir dir;
   MediaHubProcess hub;
   ChildProcess extension;
   ChildProcess key;
   ChildProcess cover;
};

TEST_F(MediaHubTrackingTest, TheKeyWindowIsFollowedWhenCoveredMinimisedAndRestored)
{
   int port = StartHub();
   ASSERT_GT(port, 0) << hub.Stderr();
   // The page's video sits 10 pixels in, 100 wide, on the bottom 50 rows of the window.
   ASSERT_TRUE(StartExtension(port, "{\"feature\":5,\"commandId\":35,\"title\":\"Meeting\",\"browser\":\"chrome\","
                                    "\"left\":10,\"top\":0,\"right\":110,\"bottom\":50}"));
   uint32_t instance = 0;
   uint32_t colorKey = 0;
   ASSERT_TRUE(WaitForForwardedKey(&instance, &colorKey)) << ReadText(dir.Join("extension.err"));
   // The client allows the instance; its answer reaches the extension.
   HTML5MMRCMD allow{};
   allow.type = HTML5MMR_CMD_WEBTEXT;
   allow.webText.instanceId = instance;
   allow.webText.webCommandId = 3;
   std::string allowText = "{\"allow\":\"true\"}";
   allow.webText.jsonText = const_cast<char *>(allowText.c_str());
   ASSERT_TRUE(hub.Peer().Send(hub.Peer().ObjectId("HTML5MMRMainObj"), allow));
   EXPECT_TRUE(WaitUntil(20000, [&] {
      return ReadText(dir.Join("extension.out")).find("text {\"allow\":\"true\",\"serverhint\":") != std::string::npos;
   })) << ReadText(dir.Join("extension.out"));

   std::string window = ShowKeyWindow(key, "Meeting - Chrome", 400, 300, colorKey, 10, 100, 50);
   ASSERT_FALSE(window.empty());
   RecordedOverlay first;
   ASSERT_TRUE(WaitForOverlay(0, [](const RecordedOverlay &o) { return o.visible; }, &first));
   EXPECT_EQ(first.instanceId, instance);
   EXPECT_TRUE(first.enable);
   EXPECT_EQ(first.width, 100);
   EXPECT_EQ(first.height, 50);
   EXPECT_EQ(first.regionCount, 1u);
   EXPECT_EQ(first.Regions(), std::vector<RtRect>({{0, 0, 99, 50}}));

   // A window moved over the lower rows leaves a region of the top rows only.
   size_t seen = OverlaysOf(hub.Peer()).size();
   std::string coverId = ShowKeyWindow(cover, "Cover", 300, 200, 0x000000, 0, 0, 0);
   ASSERT_FALSE(coverId.empty());
   ASSERT_EQ(XTool({"xdotool", "windowmove", coverId, std::to_string(first.left - 50), std::to_string(first.top + 30)}),
             0);
   XTool({"xdotool", "windowraise", coverId});
   RecordedOverlay covered;
   ASSERT_TRUE(WaitForOverlay(
      seen,
      [](const RecordedOverlay &o) { return o.visible && o.Regions().size() == 1 && o.Regions()[0].bottom < 50; },
      &covered));
   RtRect top = covered.Regions()[0];
   EXPECT_EQ(top.left, 0);
   EXPECT_EQ(top.top, 0);
   EXPECT_EQ(top.right, 99);
   EXPECT_GT(top.bottom, 0);
   EXPECT_LE(top.bottom, 30);
   EXPECT_EQ(covered.left, first.left);
   EXPECT_EQ(covered.top, first.top);

   // Minimised: not visible, no regions; restored: visible again.
   seen = OverlaysOf(hub.Peer()).size();
   ASSERT_EQ(XTool({"xdotool", "windowminimize", window}), 0);
   RecordedOverlay hidden;
   ASSERT_TRUE(WaitForOverlay(seen, [](const RecordedOverlay &o) { return !o.visible; }, &hidden));
   EXPECT_EQ(hidden.instanceId, instance);
   EXPECT_TRUE(hidden.enable);
   EXPECT_EQ(hidden.width, 0);
   EXPECT_EQ(hidden.regionCount, 0u);
   EXPECT_TRUE(hidden.Regions().empty());

   seen = OverlaysOf(hub.Peer()).size();
   ASSERT_EQ(XTool({"xdotool", "windowactivate", window}), 0);
   RecordedOverlay restored;
   ASSERT_TRUE(WaitForOverlay(seen, [](const RecordedOverlay &o) { return o.visible; }, &restored));
   EXPECT_EQ(restored.instanceId, instance);
   EXPECT_GE(restored.regionCount, 1u);
   EXPECT_TRUE(hub.Running());
}

} // namespace
