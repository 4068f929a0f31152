/*
 * The host against the real service: mediaHub, started under an X server of
 * the test's own, publishes its port in the port file of that display; the
 * host, run through pipes under the same display, tells the browser, and
 * tells it again when a restarted mediaHub publishes another port. The port
 * file that a killed mediaHub leaves behind is not handed out, even when
 * another user takes its port. A live mediaHub holds both loopback
 * addresses of its port, so another user can neither take the one a
 * browser tries first nor, by listening at another loopback address,
 * make the host withhold the port. Nor can another user's file at the port
 * file's name keep the port from the host.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridgeHost.h"
#include "support/childProcess.h"
#include "support/mediaHubProcess.h"
#include "support/privilegedTest.h"
#include "support/scratchDir.h"
#include "support/socketPeer.h"
#include "support/xvfbServer.h"

namespace {

/* Skips a row where the port folder cannot be made. */
#define SKIP_UNLESS_PORT_FOLDER()          \
   do {                                    \
      std::string why = WhyNoPortFolder(); \
      if (!why.empty()) {                  \
         GTEST_SKIP() << why;              \
      }                                    \
   } while (0)

const int kArrivesMs = 10000;

bool
ExitedWithZero(int status)
{
   return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Ends the host's input: it must say nothing more and exit with 0. */
void
ExpectHostEndsQuietly(BridgeHost *host)
{
   host->CloseInput();
   EXPECT_TRUE(host->ReadUntilEnd(kArrivesMs).empty());
   EXPECT_TRUE(ExitedWithZero(host->Wait(10000)));
}

/* Starts the host and says a browser-redirection hello; the answer has the port (none while no service holds one). */
void
StartWithBrowserRedirHello(BridgeHost *host, const BridgeOptions &options, const std::string &port = "")
{
   ASSERT_TRUE(host->Start(options));
   ASSERT_TRUE(host->SendMessage("{\"type\":3,\"feature\":5,\"browsertype\":1}"));
   std::string message;
   ASSERT_TRUE(host->ReadMessage(&message, kArrivesMs));
   EXPECT_EQ(BrowserRedirMessage(port), message);
}

TEST(MediaHubPort, TheServicesPortAndItsRestartOnAnotherReachTheBrowser)
{
   SKIP_UNLESS_PORT_FOLDER();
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

   EXPECT_TRUE(ExitedWithZero(hub.Stop()));
   EXPECT_NE(0, access(portFile.c_str(), F_OK));
   ExpectHostEndsQuietly(&host);
}

TEST(MediaHubPort, AKilledServicesPortIsNotHandedOutButItsSuccessorsIs)
{
   SKIP_UNLESS_PORT_FOLDER();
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
   ExpectHostEndsQuietly(&host);
}

/*
 * Another user made a file at the port file's name before the session (as
 * anyone may, the folder being shared): the service publishes in the
 * user's runtime folder instead, the host finds it there, and the stop
 * removes it and leaves the other user's file alone.
 */
TEST(MediaHubPort, AnotherUsersFileAtTheNameMovesThePortToTheRuntimeFolder)
{
   SKIP_UNLESS_PORT_FOLDER();
   SKIP_UNLESS_ROOT();
   XvfbServer x;
   ASSERT_TRUE(x.Ok());
   ScratchDir scratch;
   const std::string runtimeDir = MakeRuntimeDir(scratch.Join("run"));
   MediaHubOptions options;
   options.display = x.Display();
   options.runtimeDir = runtimeDir;
   std::string portFile;
   options.beforeRun = [&](const std::string &path) {
      portFile = path;
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(0, fchown(fd, 65534, 65534));
      close(fd);
   };
   MediaHubProcess hub;
   ASSERT_TRUE(hub.Start(options)) << hub.SystemLog();
   const std::string privateFile = PrivatePortFilePath(runtimeDir, x.Display());
   EXPECT_EQ(privateFile, hub.PortFoundIn());
   EXPECT_NE(std::string::npos, hub.SystemLog().find(portFile + " is held by user 65534: the port is written to " +
                                                     privateFile + " instead.")) << hub.SystemLog();

   BridgeOptions bridgeOptions = OwnDisplayOptions(scratch.Path());
   bridgeOptions.display = x.Display();
   bridgeOptions.runtimeDir = runtimeDir;
   BridgeHost host;
   StartWithBrowserRedirHello(&host, bridgeOptions, std::to_string(hub.Port()));

   // The next session of the display meets the other user's file again (made anew by beforeRun).
   ASSERT_TRUE(hub.RestartOnAnotherPort(options)) << hub.SystemLog();
   EXPECT_EQ(privateFile, hub.PortFoundIn());
   std::string message;
   ASSERT_TRUE(host.ReadMessage(&message, kArrivesMs));
   EXPECT_EQ(BrowserRedirMessage(std::to_string(hub.Port())), message);

   EXPECT_TRUE(ExitedWithZero(hub.Stop()));
   EXPECT_NE(0, access(privateFile.c_str(), F_OK));
   struct stat info;
   EXPECT_TRUE(lstat(portFile.c_str(), &info) == 0 && info.st_uid == 65534) << "the other user's file was touched";
   unlink(portFile.c_str());
   ExpectHostEndsQuietly(&host);
}

/* The host's first answer after a browser-redirection hello: it reads the port file itself. */
std::string
FirstAnswer(BridgeHost *host, const BridgeOptions &options)
{
   std::string message;
   if (!host->Start(options) || !host->SendMessage("{\"type\":3,\"feature\":5,\"browsertype\":1}") ||
       !host->ReadMessage(&message, kArrivesMs)) {
      return "(no answer)";
   }
   host->CloseInput();
   return message;
}

TEST(MediaHubPort, AnotherUserCanNeitherTakeTheOtherLoopbackAddressNorWithholdThePort)
{
   SKIP_UNLESS_PORT_FOLDER();
   SKIP_UNLESS_ROOT();
   XvfbServer x;
   ASSERT_TRUE(x.Ok());
   ScratchDir scratch;
   MediaHubOptions options;
   options.display = x.Display();
   MediaHubProcess hub;
   ASSERT_TRUE(hub.Start(options)) << hub.SystemLog();
   const int port = hub.Port();

   // Both addresses that "localhost" names are the service's; another loopback address is anyone's.
   const std::string out = scratch.Join("stranger.out");
   for (const char *held : {"::1", "127.0.0.1"}) {
      ChildProcess stranger;
      EXPECT_FALSE(StartStrangerListener(&stranger, out, port, {held})) << held << " was free at " << port;
   }
   ChildProcess elsewhere;
   ASSERT_TRUE(StartStrangerListener(&elsewhere, out, port, {"127.0.0.2"})) << scratch.ReadFile("stranger.out");

   BridgeOptions bridgeOptions = OwnDisplayOptions(scratch.Path());
   bridgeOptions.display = x.Display();
   BridgeHost host;
   EXPECT_EQ(BrowserRedirMessage(std::to_string(port)), FirstAnswer(&host, bridgeOptions));
   EXPECT_TRUE(ExitedWithZero(host.Wait(10000)));
   EXPECT_TRUE(ExitedWithZero(hub.Stop()));
}

/*
 * In a network namespace whose system-chosen ports are 40000 and 40001
 * alone, another user holds 127.0.0.1 at 40001, the port the system offers
 * first: the service holds both addresses at 40000 instead.
 */
TEST(MediaHubPort, AnAddressOfThePairTakenBeforeTheStartMovesTheServiceToAnotherPort)
{
   SKIP_UNLESS_PORT_FOLDER();
   SKIP_UNLESS_ROOT();
   ScratchDir scratch;
   ChildProcess net;
   ChildSpawn spawn;
   spawn.stdoutPath = scratch.Join("net.out");
   spawn.stderrPath = scratch.Join("net.out");
   std::vector<std::string> holder = {"unshare", "--net"};
   for (const std::string &arg : SocketPeerCommand(false, {"loopbacknet", "40000", "40001", "120"})) {
      holder.push_back(arg);
   }
   ASSERT_TRUE(net.Start(holder, spawn));
   if (!WaitUntil(20000, [&] { return scratch.ReadFile("net.out").find("ready") != std::string::npos ||
                                      !net.Running(); }) ||
       !net.Running()) {
      GTEST_SKIP() << "no network namespace of our own: " << scratch.ReadFile("net.out");
   }
   PeerListenerOptions inNet;
   inNet.wrapper = {"nsenter", "--net=/proc/" + std::to_string(net.Pid()) + "/ns/net", "--"};

   ChildProcess stranger;
   const std::string out = scratch.Join("stranger.out");
   ASSERT_TRUE(StartPeerListener(&stranger, out, 40001, {"127.0.0.1"}, inNet)) << scratch.ReadFile("stranger.out");

   XvfbServer x;
   ASSERT_TRUE(x.Ok());
   MediaHubOptions options;
   options.display = x.Display();
   options.wrapper = inNet.wrapper;
   MediaHubProcess hub;
   ASSERT_TRUE(hub.Start(options)) << hub.SystemLog() << hub.Stderr();
   EXPECT_EQ(40000, hub.Port());
   for (const char *held : {"::1", "127.0.0.1"}) {
      ChildProcess late;
      EXPECT_FALSE(StartPeerListener(&late, out, hub.Port(), {held}, inNet)) << held << " was free";
   }

   BridgeOptions bridgeOptions = OwnDisplayOptions(scratch.Path());
   bridgeOptions.display = x.Display();
   bridgeOptions.wrapper = inNet.wrapper;
   BridgeHost host;
   EXPECT_EQ(BrowserRedirMessage(std::to_string(hub.Port())), FirstAnswer(&host, bridgeOptions));
   EXPECT_TRUE(ExitedWithZero(host.Wait(10000)));
   EXPECT_TRUE(ExitedWithZero(hub.Stop()));
   stranger.Stop(SIGKILL, 0);
   net.Stop(SIGKILL, 0);
}

}  // namespace
