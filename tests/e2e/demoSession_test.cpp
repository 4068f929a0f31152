/*
 * The main job's demonstration session as ./scripts/run.sh runs it: the
 * program ends cleanly, its transcript shows what passed between the peers
 * in order, the thumbnail it wrote decodes as a JPEG of the size it names,
 * and no peer it started is left running. The port file is the service's
 * own, so the session needs root.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/childProcess.h"
#include "support/privilegedTest.h"
#include "support/scratchDir.h"

namespace {

const int kSessionMs = 120000;

/* The numbers that follow each "pid " in text. */
std::vector<pid_t> PidsIn(const std::string &text)
{
   std::vector<pid_t> pids;
   for (size_t at = text.find("pid "); at != std::string::npos; at = text.find("pid ", at + 4)) {
      pid_t pid = static_cast<pid_t>(atoi(text.c_str() + at + 4));
      if (pid > 0) {
         pids.push_back(pid);
      }
   }
   return pids;
}

/* The peers the transcript names are all gone. */
::testing::AssertionResult NoPeerLeft(const std::string &transcript)
{
   std::vector<pid_t> pids = PidsIn(transcript);
   // Xvfb, PulseAudio and mediaHub at least.
   if (pids.size() < 3) {
      return ::testing::AssertionFailure() << "the transcript names " << pids.size() << " peers";
   }
   for (pid_t pid : pids) {
      if (kill(pid, 0) == 0 || errno != ESRCH) {
         return ::testing::AssertionFailure() << "pid " << pid << " still runs";
      }
   }
   return ::testing::AssertionSuccess();
}

/* The "WxH" that follows marker in text; empty when absent. */
std::string SizeAfter(const std::string &text, const std::string &marker)
{
   size_t at = text.find(marker);
   if (at == std::string::npos) {
      return "";
   }
   at += marker.size();
   size_t end = text.find_first_not_of("0123456789x", at);
   return text.substr(at, end - at);
}

TEST(DemoSession, ShowsWhatPassedWritesTheThumbnailAndStopsEveryPeer)
{
   SKIP_UNLESS_ROOT();
   ScratchDir scratch;
   std::string outDir = scratch.Join("demo");
   ChildSpawn spawn;
   spawn.stderrPath = scratch.Join("stderr");
   std::string out;
   int status = RunCommand({QV_DEMO_PEER, "--session", outDir}, &out, spawn, kSessionMs);
   std::string err = scratch.ReadFile("stderr");
   if (status == (3 << 8)) {
      GTEST_SKIP() << err;
   }
   ASSERT_EQ(0, status) << out << err;

   // One row per step, in the order the steps pass. The texts of a row may come in any order (the client's frames
   // and the extension's reports are printed as each arrives), but all after the row before.
   const std::vector<std::vector<std::string>> steps = {
      {"[features sync]"},
      {"[features sync result]"},
      {"extension <- extensionBridge: ", "extension: wss open to mediaHub on port"},
      {"features: mediaHub offers"},
      {"extension -> mediaHub: {"},
      {"[createInstance of browser content]"},
      {"\"colorKey\":\"#"},
      {"client -> INVOKE"},
      {"[createInstanceDone]"},
      {"\"serverhint\":", "\"initialVolume\":1"},
      {"== the key window"},
      {"regions (0,0,99,50)"},
      {"== volume"},
      {"\"volume\":1.5"},
      {"== thumbnails"},
      {"[getScreens]"},
      {"getScreens answer, request 7: screen 1"},
      {"thumbnail: screen 1"},
      {"[disconnect]"},
      {"stopped:"},
      {"exit status 0"},
      {"demo session: every step passed"},
   };
   size_t at = 0;
   for (const std::vector<std::string> &step : steps) {
      size_t end = at;
      for (const std::string &text : step) {
         size_t found = out.find(text, at);
         ASSERT_NE(std::string::npos, found) << "\"" << text << "\" after byte " << at << " of\n" << out;
         end = std::max(end, found + 1);
      }
      at = end;
   }
   EXPECT_EQ(out, scratch.ReadFile("demo/transcript.txt"));

   // An independent decoder reads the picture at the size the transcript gives.
   std::string size = SizeAfter(out, "thumbnail: screen 1 ");
   ASSERT_NE("", size) << out;
   std::string pnm;
   ASSERT_EQ(0, RunCommand({"djpeg", "-pnm", outDir + "/screen-thumbnail.jpg"}, &pnm));
   std::string width = size.substr(0, size.find('x'));
   std::string height = size.substr(size.find('x') + 1);
   EXPECT_EQ(0u, pnm.rfind("P6\n" + width + " " + height + "\n255\n", 0)) << pnm.substr(0, 20);

   EXPECT_TRUE(NoPeerLeft(out)) << out;
}

/* What ./scripts/run.sh's guard or an interrupt does: the session stops its peers and fails. */
TEST(DemoSession, ASignalStopsEveryPeerAndFailsTheSession)
{
   SKIP_UNLESS_ROOT();
   ScratchDir scratch;
   ChildSpawn spawn;
   spawn.stdoutPath = scratch.Join("out");
   spawn.stderrPath = scratch.Join("stderr");
   ChildProcess demo;
   ASSERT_TRUE(demo.Start({QV_DEMO_PEER, "--session", scratch.Join("demo")}, spawn));
   bool up = WaitUntil(kSessionMs, [&] {
      return scratch.ReadFile("out").find("\npeers: ") != std::string::npos || !demo.Running();
   });
   if (demo.Wait(0) == (3 << 8)) {
      GTEST_SKIP() << scratch.ReadFile("stderr");
   }
   ASSERT_TRUE(up && demo.Running()) << scratch.ReadFile("out") << scratch.ReadFile("stderr");
   kill(demo.Pid(), SIGTERM);
   int status = demo.Wait(kSessionMs);
   std::string out = scratch.ReadFile("out");
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << out;
   EXPECT_NE(std::string::npos, out.find("!! interrupted\n")) << out;
   EXPECT_NE(std::string::npos, out.find("demo session: FAILED\n")) << out;
   EXPECT_TRUE(NoPeerLeft(out)) << out;
}

TEST(DemoSession, RefusesASessionWithoutAnOutputFolder)
{
   EXPECT_EQ(2 << 8, RunCommand({QV_DEMO_PEER, "--session"}));
}

} // namespace
