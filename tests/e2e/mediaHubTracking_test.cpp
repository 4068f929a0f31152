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

#include <string>
#include <vector>

#include "asyncsocket/socketTestKit.h"
#include "html5mmr/common/html5mmrMsg.h"
#include "html5mmr/server/buildSettings.h"
#include "support/childProcess.h"
#include "support/clientPeer.h"
#include "support/mediaHubProcess.h"
#include "support/privilegedTest.h"
#include "support/recordingMainChannel.h"
#include "support/rtRectTesting.h"
#include "support/scratchDir.h"
#include "support/trackedWindow.h"
#include "support/xvfbServer.h"

namespace {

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
      return WaitUntil(20000, [&] { return ForwardedColorKey(hub.Peer(), instance, colorKey); });
   }

   std::string ShowWindow(ChildProcess &process, const KeyWindowSpec &spec)
   {
      return ShowKeyWindow(process, x.Display(), dir.Join(spec.title + ".out"), spec);
   }

   int XTool(const std::vector<std::string> &argv, std::string *out = nullptr)
   {
      ChildSpawn spawn;
      spawn.env = {x.DisplayEnv()};
      spawn.stderrPath = "/dev/null";
      return RunCommand(argv, out, spawn, 20000);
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
   ASSERT_TRUE(WaitForForwardedKey(&instance, &colorKey)) << ReadWholeFile(dir.Join("extension.err"));
   // The client allows the instance; its answer reaches the extension.
   ASSERT_TRUE(hub.Peer().SendWebText(instance, 3, "{\"allow\":\"true\"}"));
   EXPECT_TRUE(WaitUntil(20000, [&] {
      return ReadWholeFile(dir.Join("extension.out")).find("text {\"allow\":\"true\",\"serverhint\":") != std::string::npos;
   })) << ReadWholeFile(dir.Join("extension.out"));

   std::string window = ShowWindow(key, {"Meeting - Chrome", 400, 300, colorKey, 10, 100, 50});
   ASSERT_FALSE(window.empty());
   RecordedOverlay first;
   ASSERT_TRUE(WaitForOverlay(hub.Peer(), 0, ShowsKey, &first));
   EXPECT_EQ(first.instanceId, instance);
   EXPECT_TRUE(first.enable);
   EXPECT_EQ(first.width, 100);
   EXPECT_EQ(first.height, 50);
   EXPECT_EQ(first.regionCount, 1u);
   EXPECT_EQ(first.Regions(), std::vector<RtRect>({{0, 0, 99, 50}}));

   // A window moved over the lower rows leaves a region of the top rows only.
   size_t seen = OverlaysOf(hub.Peer()).size();
   std::string coverId = ShowWindow(cover, {"Cover", 300, 200, 0x000000, 0, 0, 0});
   ASSERT_FALSE(coverId.empty());
   ASSERT_EQ(XTool({"xdotool", "windowmove", coverId, std::to_string(first.left - 50), std::to_string(first.top + 30)}),
             0);
   XTool({"xdotool", "windowraise", coverId});
   RecordedOverlay covered;
   ASSERT_TRUE(WaitForOverlay(
      hub.Peer(), seen,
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
   ASSERT_TRUE(WaitForOverlay(hub.Peer(), seen, [](const RecordedOverlay &o) { return !o.visible; }, &hidden));
   EXPECT_EQ(hidden.instanceId, instance);
   EXPECT_TRUE(hidden.enable);
   EXPECT_EQ(hidden.width, 0);
   EXPECT_EQ(hidden.regionCount, 0u);
   EXPECT_TRUE(hidden.Regions().empty());

   seen = OverlaysOf(hub.Peer()).size();
   ASSERT_EQ(XTool({"xdotool", "windowactivate", window}), 0);
   RecordedOverlay restored;
   ASSERT_TRUE(WaitForOverlay(hub.Peer(), seen, ShowsKey, &restored));
   EXPECT_EQ(restored.instanceId, instance);
   EXPECT_GE(restored.regionCount, 1u);
   EXPECT_TRUE(hub.Running());
}

} // namespace
