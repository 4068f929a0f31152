/*
 * The program mediaHub while another user (the unused uid 65534) floods its
 * WebSocket port with connections that never speak: each is closed at the
 * TCP accept, so the strangers hold none of the service's descriptors and
 * cost it no TLS work; the session's own extension is served all the while,
 * and the system log tells of the flood in a few lines. Needs root.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asyncsocket/socketTestKit.h"
#include "html5mmr/server/buildSettings.h"
#include "support/childProcess.h"
#include "support/mediaHubProcess.h"
#include "support/privilegedTest.h"
#include "support/scratchDir.h"
#include "support/socketPeer.h"
#include "support/textCount.h"
#include "support/xvfbServer.h"

namespace {

/* Far more strangers than the descriptors the service may hold. */
const int kStrangers = 600;
const rlim_t kServiceDescriptors = 256;
const int kSessionConnections = 5;

TEST(MediaHubStrangers, AnotherUsersFloodLeavesTheSessionsConnectionsServed)
{
   SKIP_UNLESS_ROOT();
   XvfbServer x;
   ASSERT_TRUE(x.Ok());
   MediaHubOptions options;
   options.display = x.Display();
   MediaHubProcess hub;
   ASSERT_TRUE(hub.Start(options)) << hub.SystemLog();
   struct rlimit limit = {kServiceDescriptors, kServiceDescriptors};
   ASSERT_EQ(0, prlimit(hub.Pid(), RLIMIT_NOFILE, &limit, nullptr));

   ScratchDir dir;
   ChildProcess flood;
   ChildSpawn floodSpawn;
   floodSpawn.stdoutPath = dir.Join("flood.out");
   floodSpawn.stderrPath = dir.Join("flood.err");
   ASSERT_TRUE(flood.Start(
      SocketPeerCommand(true, {"silent", std::to_string(hub.Port()), std::to_string(kStrangers), "30"}), floodSpawn));
   ASSERT_TRUE(WaitUntil(60000, [&] { return dir.ReadFile("flood.out").find("first") != std::string::npos; }))
      << "awaited the strangers' first connection: " << dir.ReadFile("flood.err");

   // The session's extension, again and again while the strangers are at it.
   std::string cafile = hub.CertPath();
   for (int i = 0; i < kSessionConnections; i++) {
      SCOPED_TRACE(i);
      std::string out;
      ChildSpawn spawn;
      spawn.stderrPath = dir.Join("extension.err");
      int status = RunCommand({"/usr/bin/python3", kit::SourceDir() + "/../e2e/extensionPeer.py",
                               std::to_string(hub.Port()), cafile, MEDIAHUB_EXTENSION_ORIGIN_1, "0.2"},
                              &out, spawn, 60000);
      EXPECT_EQ("open\nclosing\n", out) << dir.ReadFile("extension.err");
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   }

   // Every stranger got in and was closed by the service, none after it sent anything.
   EXPECT_EQ(0, flood.Wait(90000)) << dir.ReadFile("flood.err");
   std::string report = dir.ReadFile("flood.out");
   EXPECT_NE(std::string::npos, report.find("connected " + std::to_string(kStrangers) + "\n")) << report;
   EXPECT_NE(std::string::npos, report.find("closed " + std::to_string(kStrangers) + "\n")) << report;
   EXPECT_NE(std::string::npos, report.find("data 0\n")) << report;

   // One line for the first stranger, then their number once the interval is over.
   const std::string counted = "rejected due to different session: ";
   EXPECT_TRUE(WaitUntil(30000, [&] { return hub.SystemLog().find(counted) != std::string::npos; }))
      << "awaited the count of refused peers";
   std::string log = hub.SystemLog();
   EXPECT_LE(CountOf(log, "rejected due to different session.\n"), 3u) << log.substr(0, 4000);
   EXPECT_EQ(0u, CountOf(log, "TLS accept not done in time")) << log.substr(0, 4000);
   EXPECT_EQ(0u, CountOf(log, "Accept failed with error")) << log.substr(0, 4000);
   int status = hub.Stop();
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
