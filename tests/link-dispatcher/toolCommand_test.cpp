/*
 * The tool runner's time-out: a run that does not end in time has its
 * whole process group ended, and the test hook can only shorten the limit.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "link-dispatcher/toolCommand.h"
#include "support/childProcess.h"
#include "support/scopedEnv.h"
#include "support/scratchDir.h"

namespace {

long long
NowMs()
{
   struct timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Gone, or a zombie that only waits for whoever adopted it to reap it. */
bool
ProcessGone(pid_t pid)
{
   std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
   std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
   size_t close = text.rfind(')');
   return text.empty() || (close != std::string::npos && text.compare(close, 3, ") Z") == 0);
}

TEST(ToolCommand, TestHookOnlyShortensTheTimeOut)
{
   const struct {
      const char *value;  // null: unset
      int timeoutMs;
   } cases[] = {
      {nullptr, TOOL_COMMAND_TIMEOUT_MS},
      {"", TOOL_COMMAND_TIMEOUT_MS},
      {"250", 250},
      {"0", TOOL_COMMAND_TIMEOUT_MS},
      {"30000", TOOL_COMMAND_TIMEOUT_MS},
      {"99999999999999999999", TOOL_COMMAND_TIMEOUT_MS},
      {"-5", TOOL_COMMAND_TIMEOUT_MS},
      {"250ms", TOOL_COMMAND_TIMEOUT_MS},
      {" 250", TOOL_COMMAND_TIMEOUT_MS},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
      ScopedEnv env;
      env.Set(TOOL_COMMAND_TEST_TIMEOUT_VARIABLE, c.value);
      EXPECT_EQ(ToolCommandTimeoutMs(), c.timeoutMs);
   }
}

TEST(ToolCommand, TimeOutEndsTheWholeProcessGroup)
{
   ScratchDir scratch;
   const std::string pidFile = scratch.Join("background");
   // The tool leaves a child behind that would hold a FIFO or a lock: it must go too.
   const std::string startsAChild = "sleep 600 & echo $! > " + pidFile + "; wait";
   const std::string ignoresTerm = "trap '' TERM; sleep 600 & echo $! > " + pidFile + "; while :; do sleep 1; done";
   const struct {
      const char *name;
      std::string script;
      int endSignal;
   } cases[] = {
      {"a shell waiting for its child", startsAChild, SIGTERM},
      // The group's SIGKILL after the grace time ends what ignores SIGTERM.
      {"a shell that ignores SIGTERM", ignoresTerm, SIGKILL},
   };
   ScopedEnv env;
   env.Set(TOOL_COMMAND_TEST_TIMEOUT_VARIABLE, "300");
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      unlink(pidFile.c_str());
      bool timedOut = false;
      ToolCommandOptions options;
      options.timedOut = &timedOut;
      long long start = NowMs();
      int status = RunToolCommand({"/bin/sh", "-c", c.script}, options);
      long long tookMs = NowMs() - start;
      EXPECT_TRUE(timedOut);
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.endSignal);
      // Time-out and grace time, with room for a loaded machine; far below the 600 s the tool would take.
      EXPECT_LT(tookMs, 300 + TOOL_COMMAND_KILL_GRACE_MS + 20000);
      pid_t background = 0;
      std::ifstream(pidFile) >> background;
      ASSERT_GT(background, 0);
      // A signal is delivered at once but acted on when the process next runs: wait for that.
      EXPECT_TRUE(WaitUntil(20000, [&] { return ProcessGone(background); })) << "the tool's child still runs";
      if (!ProcessGone(background)) {
         kill(background, SIGKILL);
      }
   }
}

TEST(ToolCommand, ARunThatEndsInTimeKeepsItsStatus)
{
   ScopedEnv env;
   env.Set(TOOL_COMMAND_TEST_TIMEOUT_VARIABLE, "5000");
   const struct {
      const char *script;
      int status;
   } cases[] = {
      {"exit 0", 0},
      {"exit 1", 256},
      {"sleep 0.2; exit 3", 3 << 8},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.script);
      bool timedOut = true;
      ToolCommandOptions options;
      options.timedOut = &timedOut;
      EXPECT_EQ(RunToolCommand({"/bin/sh", "-c", c.script}, options), c.status);
      EXPECT_FALSE(timedOut);
   }
   EXPECT_EQ(RunToolCommand({"/nonexistent/tool"}), -1);
}

}  // namespace
