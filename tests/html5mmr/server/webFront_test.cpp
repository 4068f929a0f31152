#include "html5mmr/server/mediaHub.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "asyncsocket/socketTestKit.h"
#include "config/config.h"
#include "html5mmr/server/buildSettings.h"
#include "html5mmr/server/webPortFile.h"
#include "pollDefault/pollDefault.h"
#include "support/childProcess.h"
#include "support/recordingMainChannel.h"
#include "support/runInChild.h"
#include "support/scopedEnv.h"
#include "support/scratchDir.h"
#include "webFrontFixture.h"

namespace {

class WebFrontTest : public WebFrontFixture {};

TEST_F(WebFrontTest, PortFilePathFollowsTheDisplay)
{
   const std::pair<const char *, const char *> cases[] = {
      {":0", "mrd_mmr.0"}, {"host:11.0", "mrd_mmr.11.0"}, {"5", "mrd_mmr.5"}, {":", "mrd_mmr."}, {"a:b:c", "mrd_mmr.b:c"},
   };
   for (const auto &c : cases) {
      env.Set("DISPLAY", c.first);
      EXPECT_EQ(dir.Join(c.second), GetWebPortPath()) << c.first;
   }
   env.Set("DISPLAY", "");
   EXPECT_EQ("", GetWebPortPath());
   EXPECT_FALSE(WriteWebPortFile(1, 2));
   env.Set("DISPLAY", nullptr);
   EXPECT_EQ("", GetWebPortPath());
}

TEST_F(WebFrontTest, PortFileHoldsBothPortsReadOnly)
{
   ASSERT_TRUE(WriteWebPortFile(40123, 0));
   EXPECT_EQ("secureWebPort=40123\nHttpsPort=0\n", dir.ReadFile("mrd_mmr.77"));
   struct stat info;
   ASSERT_EQ(0, stat(PortFile().c_str(), &info));
   EXPECT_EQ(0444u, info.st_mode & 07777);
   EXPECT_TRUE(RemoveWebPortFile());
   EXPECT_FALSE(RemoveWebPortFile());
}

/* As root a read-only file never stops a write, so these run as another user. */
TEST_F(WebFrontTest, AsAUserAStaleFileIsReplacedAndALinkIsNotFollowed)
{
   std::string target = dir.Join("target");
   ChildOptions nobody;
   nobody.dropToNobody = true;
   ChildResult run = RunInChild(
      [&] {
         if (!WriteWebPortFile(1, 0) || !WriteWebPortFile(2, 0)) _exit(10);
         if (dir.ReadFile("mrd_mmr.77") != "secureWebPort=2\nHttpsPort=0\n") _exit(11);
         unlink(PortFile().c_str());
         int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0644);
         if (fd < 0 || write(fd, "keep", 4) != 4) _exit(12);
         close(fd);
         if (symlink(target.c_str(), PortFile().c_str()) != 0) _exit(13);
         if (WriteWebPortFile(3, 0)) _exit(14);
         if (dir.ReadFile("target") != "keep") _exit(15);
         _exit(0);
      },
      nobody);
   EXPECT_TRUE(run.exited);
   EXPECT_EQ(0, run.exitStatus) << run.out << run.err;
}

TEST_F(WebFrontTest, StartPublishesThePortAndStopRemovesIt)
{
   for (int cycle = 0; cycle < 20; cycle++) {
      MediaHub hub;
      ASSERT_TRUE(hub.StartServer()) << cycle;
      ASSERT_NE(0, hub.WebSocketPort());
      EXPECT_EQ("secureWebPort=" + std::to_string(hub.WebSocketPort()) + "\nHttpsPort=0\n", dir.ReadFile("mrd_mmr.77"));
      // Frames for no connection are queued and must be dropped with the queue.
      EXPECT_TRUE(hub.SendText(12345, "queued"));
      EXPECT_TRUE(hub.CloseConnection(12345));
      EXPECT_TRUE(hub.Stop());
      EXPECT_NE(0, access(PortFile().c_str(), F_OK));
      EXPECT_EQ(0, hub.WebSocketPort());
      // Queued after the stop: the next cycle's poll thread must not drain this freed object.
      EXPECT_TRUE(hub.SendText(12345, "after stop"));
   }
}

TEST_F(WebFrontTest, OnlyListedOriginsOpenAndEveryCloseIsReported)
{
   Preference_SetAssignment("html5mmr.bcr.urlWhiteList=http://ok.test/page; ;https://ok.test:8443/x;http://*ok.test;",
                            true);
   MediaHub hub;
   Preference_SetAssignment("html5mmr.bcr.urlWhiteList=", true);
   ASSERT_TRUE(hub.StartServer());
   struct Case {
      const char *json;
      bool open;
   } cases[] = {
      {R"({"origin": null})", false},
      {R"({"origin": "http://ok.test", "header": "origin"})", false},
      {R"({"origin": "http://ok.test"})", true},
      {R"({"origin": "https://ok.test:8443"})", true},
      {R"({"origin": "https://ok.test"})", false},
      {R"({"origin": "HTTPS://ok.test:8443"})", false},
      {R"({"origin": "http://OK.test"})", false},
      {R"({"origin": "http://ok.test."})", false},
      {R"({"origin": "http://ok.test:80"})", false},
      {R"({"origin": "https://ok.test@evil.test"})", false},
      {R"({"origin": "https://ok.test.evil.test"})", false},
      {R"({"origin": "null"})", false},
      {R"({"origin": "http://evilok.test"})", true},
      {R"({"origin": "http://xn--k-0ga.test"})", false},
      {R"({"origin": ")" MEDIAHUB_EXTENSION_ORIGIN_2 R"("})", true},
   };
   std::string input = dir.Join("cases.json");
   {
      std::ofstream file(input);
      for (const Case &c : cases) file << c.json << "\n";
   }
   int in = open(input.c_str(), O_RDONLY);
   ChildSpawn spawn;
   spawn.stdinFd = in;
   std::string out;
   ASSERT_EQ(0, RunCommand({"/usr/bin/python3", PeerScript(), "origins", std::to_string(hub.WebSocketPort()), cert.cert},
                           &out, spawn, 60000));
   close(in);
   std::istringstream lines(out);
   for (const Case &c : cases) {
      std::string line;
      std::getline(lines, line);
      EXPECT_EQ(c.open ? "open" : "refused", line) << c.json;
   }
   size_t count = sizeof cases / sizeof cases[0];
   EXPECT_TRUE(channel.WaitForCalls("SendDisconnect", count, 10000));
   hub.Stop();
   std::vector<RecordedCall> disconnects = channel.CallsOf("SendDisconnect");
   EXPECT_EQ(count, disconnects.size());
   std::set<uint32_t> ids;
   for (const RecordedCall &call : disconnects) {
      ids.insert(call.instanceId);
      EXPECT_EQ(std::vector<int64_t>{0}, call.numbers);
   }
   EXPECT_EQ(count, ids.size());
   // Binary messages reach the channel only from connections that opened.
   size_t opened = 0;
   for (const Case &c : cases) opened += c.open ? 1 : 0;
   EXPECT_EQ(opened, channel.CountOf("SendBinaryData") / 2);
}

TEST_F(WebFrontTest, AClientOfAnotherUserIsRefusedAtAccept)
{
   MediaHub hub;
   ASSERT_TRUE(hub.StartServer());
   std::string cafile = dir.Join("ca.pem");
   ASSERT_EQ(0, RunCommand({"cp", cert.cert, cafile}));
   chmod(cafile.c_str(), 0644);
   std::string input = dir.Join("case.json");
   {
      std::ofstream file(input);
      file << "{\"origin\": \"" MEDIAHUB_EXTENSION_ORIGIN_1 "\"}\n";
   }
   chmod(input.c_str(), 0644);
   const std::pair<bool, const char *> runs[] = {{false, "open"}, {true, "refused"}};
   for (const auto &run : runs) {
      int in = open(input.c_str(), O_RDONLY);
      ChildSpawn spawn;
      spawn.stdinFd = in;
      std::vector<std::string> argv = {"/usr/bin/python3", PeerScript(), "origins", std::to_string(hub.WebSocketPort()),
                                       cafile};
      if (run.first) {
         argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
      }
      std::string out;
      EXPECT_EQ(0, RunCommand(argv, &out, spawn, 60000));
      close(in);
      EXPECT_EQ(std::string(run.second) + "\n", out) << "as another user: " << run.first;
   }
   hub.Stop();
}

TEST_F(WebFrontTest, TextsFromFourThreadsArriveOnceAndInOrderPerThread)
{
   MediaHub hub;
   ASSERT_TRUE(hub.StartServer());
   const int threads = 4, perThread = 10000;
   ChildProcess peer;
   std::string received = dir.Join("received.txt");
   ChildSpawn spawn;
   spawn.stdoutPath = received;
   ASSERT_TRUE(peer.Start({"/usr/bin/python3", PeerScript(), "drain", std::to_string(hub.WebSocketPort()), cert.cert,
                           std::to_string(threads * perThread), MEDIAHUB_EXTENSION_ORIGIN_1},
                          spawn));
   ASSERT_TRUE(channel.WaitForCalls("SendBinaryData", 1, 20000));
   uint32_t id = channel.CallsOf("SendBinaryData")[0].instanceId;
   std::vector<std::thread> senders;
   for (int t = 0; t < threads; t++) {
      senders.emplace_back([&hub, id, t] {
         for (int i = 0; i < perThread; i++) hub.SendText(id, std::to_string(t) + " " + std::to_string(i));
      });
   }
   for (std::thread &sender : senders) sender.join();
   EXPECT_EQ(0, peer.Wait(90000));
   hub.Stop();
   std::istringstream lines(dir.ReadFile("received.txt"));
   std::vector<int> next(threads, 0);
   int t = 0, i = 0, total = 0;
   while (lines >> t >> i) {
      ASSERT_TRUE(t >= 0 && t < threads);
      ASSERT_EQ(next[t], i) << "thread " << t;
      next[t]++;
      total++;
   }
   EXPECT_EQ(threads * perThread, total);
}

}  // namespace
