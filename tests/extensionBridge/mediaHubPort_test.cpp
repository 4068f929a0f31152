/*
 * The host against the real service: mediaHub, started under an X server of
 * the test's own, publishes its port in the port file of that display; the
 * host, run through pipes under the same display, tells the browser, and
 * tells it again when a restarted mediaHub publishes another port. The port
 * file that a killed mediaHub leaves behind is not handed out, even when
 * another user takes its port.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "bridgeHost.h"
#include "support/childProcess.h"
#include "support/mediaHubProcess.h"
#include "support/privilegedTest.h"
#include "support/scratchDir.h"
#include "support/socketPeer.h"
#include "support/xvfbServer.h"

namespace {

const int kArrivesMs = 10000;

/* Starts the host and says a browser-redirection hello; no service holds a port, so the answer has none. */
void
StartWithBrowserRedirHello(BridgeHost *host, const BridgeOptions &options)
{
   ASSERT_TRUE(host->Start(options));
   ASSERT_TRUE(host->SendMessage("{\"type\":3,\"feature\":5,\"browsertype\":1}"));
   std::string message;
   ASSERT_TRUE(host->ReadMessage(&message, kArrivesMs));
   EXPECT_EQ(BrowserRedirMessage(""), message);
}

TEST(MediaHubPort, TheServicesPortAndItsRestartOnAnotherReachTheBrowser)
{
   std::string why = WhyNoPortFolder();
   if (!why.empty()) {
      GTEST_SKIP() << why;
   }
   XvfbServer x;
   ASSERT_TRUE(x.Ok());
   ScratchDir scratch;
   BridgeOptions bridgeOptions = OwnDisplayOptions(scratch.Path());
   bridgeOptions.display = x.Display();
   std::string portFile = PortFilePath(x.Display());
   unlink(portFile.c_str());

   BridgeHost host;
   StartWithBrowserRedirHello(&host, bridgeOptions);
   std::string message;

   MediaHubOptions options;
   options.display = x.Display();
   MediaHubProcess hub;
   ASSERT_TRUE(hub.Start(options)) << hub.SystemLog();
   EXPECT_EQ(portFile, hub.PortFile());
   ASSERT_TRUE(host.ReadMessage(&message, kArrivesMs));
   EXPECT_EQ(BrowserRedirMessage(std::to_string(hub.Port())), message);

   ASSERT_TRUE(hub.RestartOnAnotherPort(options)) << hub.SystemLog();
   // A stop removes the file and says nothing; only the new port is told.
   ASSERT_TRUE(host.ReadMessage(&message, kArrivesMs));
   EXPECT_EQ(BrowserRedirMessage(std::to_string(hub.Port())), message);

   int status = hub.Stop();
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   EXPECT_NE(0, access(portFile.c_str(), F_OK));
   host.CloseInput();
   EXPECT_TRUE(host.ReadUntilEnd(kArrivesMs).empty());
   status = host.Wait(10000);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(MediaHubPort, AKilledServicesPortIsNotHandedOutButItsSuccessorsIs)
{
   std::string why = WhyNoPortFolder();
   if (!why.empty()) {
      GTEST_SKIP() << why;
   }
   SKIP_UNLESS_ROOT();
   XvfbServer x;
   ASSERT_TRUE(x.Ok());
   ScratchDir scratch;
   BridgeOptions bridgeOptions = OwnDisplayOptions(scratch.Path());
   bridgeOptions.display = x.Display();
   MediaHubOptions options;
   options.display = x.Display();
   MediaHubProcess hub;
   ASSERT_TRUE(hub.Start(options)) << hub.SystemLog();
   hub.Stop(SIGKILL);
   ASSERT_EQ(0, access(hub.PortFile().c_str(), F_OK)) << "a killed mediaHub leaves its port file";

   // Another user listens on the dead service's port, at both loopback addresses.
   ChildProcess stranger;
   ASSERT_TRUE(StartStrangerListener(&stranger, scratch.Join("stranger.out"), hub.Port(), {"127.0.0.1", "::1"}))
      << "awaited the listener of uid 65534: " << scratch.ReadFile("stranger.out");

   BridgeHost host;
   StartWithBrowserRedirHello(&host, bridgeOptions);
   stranger.Stop(SIGKILL, 0);
   std::string message;

   ASSERT_TRUE(hub.Start(options)) << hub.SystemLog();
   ASSERT_TRUE(host.ReadMessage(&message, kArrivesMs));
   EXPECT_EQ(BrowserRedirMessage(std::to_string(hub.Port())), message);
   hub.Stop();
   host.CloseInput();
   EXPECT_TRUE(host.ReadUntilEnd(kArrivesMs).empty());
   int status = host.Wait(10000);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
