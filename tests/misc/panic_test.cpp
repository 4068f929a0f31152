/*
 * Checks the fatal panic path from the first message to the end of the process, together with its
 * settings and the address space reserved for a core dump. Fatal cases run in child processes set
 * up by SetUpChild, which sends the log to standard output, so the parent can tell the message on
 * standard error from the logged report. The settings tests change state of the test process
 * itself and therefore put back what could disturb later tests. The configuration tests read from
 * a scratch directory instead of the real settings.
 */
#include "misc/panic.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "log/memOutput.h"
#include "misc/panicRoutine.h"
#include "public/sanitizerBuild.h"
#include "public/verify.h"
#include "support/logCapture.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"
#include "support/textCount.h"

namespace {

/* Unbuffered: the panic path ends the child with _exit. */
void
Echo(const std::string &text)
{
   ssize_t ignored = write(STDOUT_FILENO, text.data(), text.size());
   (void)ignored;
}

/* A nested panic from inside the log output, while the first is being reported. */
void
PanicOnFirstReport(LogOutput *, const char *text, void *)
{
   Echo(text);
   // Only the report line starts the second panic; other log lines are echoed and nothing more.
   if (strncmp(text, "PANIC: ", 7) == 0) {
      Panic("second %d\n", 2);
   }
}

/* The child's log goes to its standard output; the capture lives until the child ends. */
LogCapture *
SetUpChild()
{
   LogCapture *capture = new LogCapture();
   capture->EchoToStdout();
   // Routes Panic and the failing checks into the fatal path, and keeps children from dumping core
   // unless a test turns that on again.
   Panic_SetRoutine(Panic_FatalV);
   Panic_SetCoreDumpOnPanic(false);
   // A marker for the parent: its absence from the output shows that the fatal path leaves without
   // running exit handlers.
   atexit([] { Echo("exit handler ran\n"); });
   return capture;
}

TEST(PanicFatal, ReportsLogsTwoBacktracesAndExitsWith255)
{
   // Has to match the line of the VERIFY call, three below this one.
   const int line = __LINE__ + 3;
   ChildResult result = RunInChild([] {
      SetUpChild();
      VERIFY(strlen("x") == 0);
   });
   std::string message = "VERIFY tests/misc/panic_test:" + std::to_string(line) + "\n";
   ASSERT_TRUE(result.exited) << result.err;
   EXPECT_EQ(255, result.exitStatus);
   EXPECT_EQ(0u, result.err.find(message));
   // The unrecoverable-error message for the user follows (the built-in callbacks post to standard error).
   EXPECT_NE(std::string::npos, result.err.find(" unrecoverable error: (host-")) << result.err;
   EXPECT_NE(std::string::npos, result.err.find(")\n" + message)) << result.err;
   EXPECT_EQ(0u, result.out.find("PANIC: " + message + "Backtrace:\nBacktrace[0] ")) << result.out;
   EXPECT_NE(std::string::npos, result.out.find("\nSymBacktrace[0] "));
   // Both traces must have the same number of frames. The newline in the search text keeps
   // "SymBacktrace[" from being counted as "Backtrace[".
   EXPECT_EQ(CountOf(result.out, "\nBacktrace["), CountOf(result.out, "\nSymBacktrace["));
   EXPECT_NE(std::string::npos, result.out.rfind("Exiting\n"));
   EXPECT_EQ(std::string::npos, result.out.find("exit handler ran"));
}

TEST(PanicFatal, MessageIsCutAtItsBuffer)
{
   ChildResult result = RunInChild([] {
      SetUpChild();
      // With the flag off no user message follows the panic text, so standard error can be
      // compared as a whole.
      Panic_SetFlag(false);
      std::string longText(3000, 'm');
      Panic_Fatal("%s", longText.c_str());
   });
   EXPECT_EQ(255, result.exitStatus);
   // One byte of the buffer goes to the NUL. The input of 3000 characters has to stay longer than
   // the buffer for this to test the cut.
   EXPECT_EQ(std::string(PANIC_MESSAGE_SIZE - 1, 'm'), result.err);
}

TEST(PanicFatal, PanicDuringThePanicEndsWithStatus1)
{
   ChildResult result = RunInChild([] {
      // The hook has to be in place before the panic, since it fires while the first one is being
      // logged.
      MemOutput_SetWriteHook(SetUpChild()->Output(), PanicOnFirstReport, nullptr);
      Panic("first\n");
   });
   ASSERT_TRUE(result.exited) << result.err;
   EXPECT_EQ(1, result.exitStatus);
   // The nested panic still prints its own message, then the loop is noticed and the process ends
   // with 1 instead of 255, before a backtrace is logged.
   EXPECT_EQ("first\nsecond 2\nPanic loop\n", result.err);
   EXPECT_EQ(std::string::npos, result.out.find("Backtrace"));
   EXPECT_EQ(std::string::npos, result.out.find("exit handler ran"));
}

TEST(PanicFatal, LoopsUntilTheSettingIsCleared)
{
   ChildResult result = RunInChild([] {
      SetUpChild();
      Panic_SetFlag(false);
      Panic_SetLoopOnPanic(true);
      // Has to be installed before the alarm is set, as the default action of SIGALRM would kill
      // the child. The handler clears the setting from inside the waiting process, which then goes
      // on to exit.
      signal(SIGALRM, [](int) { Panic_SetLoopOnPanic(false); });
      alarm(1);
      Echo("pid " + std::to_string(getpid()) + "\n");
      Panic_Fatal("stuck\n");
   });
   EXPECT_EQ(255, result.exitStatus);
   // Skips the four characters of "pid " and stops at the newline. The child has to print this
   // line first, because the parent does not learn the number in another way.
   std::string pid = result.out.substr(4, result.out.find('\n') - 4);
   EXPECT_EQ("stuck\nLooping pid=" + pid + "\n", result.err);
}

std::string
ReadCorePattern()
{
   std::ifstream file("/proc/sys/kernel/core_pattern");
   std::string pattern;
   std::getline(file, pattern);
   return pattern;
}

TEST(PanicFatal, DumpsCoreAndGoesOnToExit)
{
#if QV_SANITIZER_BUILD
   GTEST_SKIP() << "sanitizer processes are not dumped";
#endif
   ScratchDir dir;
   ChildResult result = RunInChild([&] {
      SetUpChild();
      Panic_SetFlag(false);
      Panic_SetCoreDumpOnPanic(true);
      // 64 << 20 is 64 MiB, for the soft and the hard limit. If the limit or the directory cannot
      // be set, the child ends with 3 and the test fails at the status check.
      struct rlimit limit = {64u << 20, 64u << 20};
      if (chdir(dir.Path().c_str()) != 0 || setrlimit(RLIMIT_CORE, &limit) != 0) {
         _exit(3);
      }
      Panic_Fatal("dump\n");
   });
   // The dump must not cost the process its life: it has to exit by itself with 255, not die from
   // a signal.
   ASSERT_TRUE(result.exited);
   EXPECT_EQ(255, result.exitStatus);
   EXPECT_NE(std::string::npos, result.out.find("A core file is available in \"")) << result.out;
   struct stat core;
   // The kernel's pattern decides where a core file goes. Only the plain name "core" puts it in
   // the child's working directory, so the file is looked for in that case alone.
   if (ReadCorePattern() == "core") {
      EXPECT_EQ(0, stat(dir.Join("core").c_str(), &core));
   }
   EXPECT_NE(std::string::npos, result.out.rfind("Exiting\n"));
}

TEST(PanicSettings, LoadSettingsAppliesTheDefaultsOfUnsetKeys)
{
   // Each setting is first moved away from its default, so the checks below can pass only if
   // loading overwrites it.
   Panic_SetCoreDumpOnPanic(false);
   Panic_SetLoopOnPanic(true);
   Panic_SetCoreDumpFlags(9);
   Panic_SetBreakOnPanic(2);
   EXPECT_TRUE(Panic_BreakIsDebuggerTrap());
   Panic_LoadSettings();
   EXPECT_TRUE(Panic_GetCoreDumpOnPanic());
   EXPECT_FALSE(Panic_GetLoopOnPanic());
   EXPECT_EQ(0, Panic_GetCoreDumpFlags());
   EXPECT_EQ(0, Panic_GetBreakOnPanic());
   EXPECT_FALSE(Panic_BreakIsDebuggerTrap());
   EXPECT_TRUE(Panic_GetFlag());
}

TEST(PanicBreak, TrapSignalIsIgnoredAndTheActionPutBack)
{
   // Static because a lambda used as a signal handler cannot capture; set to 0 separately so that
   // a repeated run starts afresh.
   static int trapped;
   trapped = 0;
   struct sigaction counting = {};
   struct sigaction previous;
   counting.sa_handler = [](int) { trapped++; };
   sigaction(SIGTRAP, &counting, &previous);

   Panic_SetBreakOnPanic(0);
   Panic_BreakOnPanic();
   Panic_SetBreakOnPanic(1);
   Panic_BreakOnPanic();
   EXPECT_EQ(0, trapped);
   // Raised by hand to show that the counting handler is active again. A count of exactly 1 also
   // proves that the break itself did not reach it.
   raise(SIGTRAP);
   EXPECT_EQ(1, trapped);

   sigaction(SIGTRAP, &previous, nullptr);
   Panic_SetBreakOnPanic(0);
}

TEST(PanicBreak, DebuggerModeExecutesABreakpoint)
{
   ChildResult result = RunInChild([] {
      SetUpChild();
      // With the default action the breakpoint kills the child, which the parent sees as an end by
      // SIGTRAP.
      signal(SIGTRAP, SIG_DFL);
      Panic_SetBreakOnPanic(2);
      Panic_BreakOnPanic();
   });
   EXPECT_FALSE(result.exited);
   EXPECT_EQ(SIGTRAP, result.signal);
   EXPECT_EQ("Panic: breaking into debugger\n", result.out);
}

}  // namespace

namespace {

class PanicConfigTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(0, mkdir(root.Join("etc").c_str(), 0755));
      Preference_SetRootsForTest(root.Join("etc").c_str(), root.Join("lib").c_str(), root.Join("home").c_str());
   }
   void TearDown() override
   {
      Preference_Teardown();
      Preference_SetRootsForTest(nullptr, nullptr, nullptr);
   }

   ScratchDir root;
};

TEST_F(PanicConfigTest, LoadSettingsReadsTheFourKeys)
{
   // Two of the keys carry the "panic." prefix and two do not; the names must be kept as they are.
   root.WriteFile("etc/config", "coreDumpOnPanic = \"FALSE\"\npanic.loopOnPanic = \"TRUE\"\n"
                                "coreDumpFlags = \"6\"\npanic.breakOnPanic = \"1\"\n");
   // The preferences must be set up before the settings are loaded from them.
   Preference_Setup();
   Panic_LoadSettings();
   EXPECT_FALSE(Panic_GetCoreDumpOnPanic());
   EXPECT_TRUE(Panic_GetLoopOnPanic());
   EXPECT_EQ(6, Panic_GetCoreDumpFlags());
   EXPECT_EQ(1, Panic_GetBreakOnPanic());
   EXPECT_FALSE(Panic_BreakIsDebuggerTrap());
   // Loading changed the test process itself, and a loop setting left on would make a later fatal
   // panic here hang.
   Panic_SetLoopOnPanic(false);
   Panic_SetBreakOnPanic(0);
}

/* The size in KiB of the inaccessible private mapping at start, from the maps file; 0 when there is none. */
unsigned long
ReservedKb(unsigned long start)
{
   std::ifstream maps("/proc/self/maps");
   std::string line;
   while (std::getline(maps, line)) {
      unsigned long from = 0;
      unsigned long to = 0;
      // Four permission characters and the NUL, matching the %4s below.
      char perms[5] = {};
      // The mapping must begin exactly at start and be private without any access. A range
      // 1000-1a000 is 0x19000 bytes, or 100 KiB.
      if (sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) == 3 && from == start &&
          std::string(perms) == "---p") {
         return (to - from) / 1024;
      }
   }
   return 0;
}

TEST_F(PanicConfigTest, ReserveIsCappedAndMadeOnce)
{
   // Both 30000 and the negative value come out as the maximum, 100 is kept, and 0 means no
   // reserve and no log line.
   struct Case {
      const char *setting;
      unsigned long expectedKb;
   } cases[] = {{"30000", PANIC_RESERVE_MAX_KB}, {"-5", PANIC_RESERVE_MAX_KB}, {"100", 100}, {"0", 0}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.setting);
      root.WriteFile("etc/config", std::string("panic.addrSpaceReservedKB = \"") + c.setting + "\"\n");
      ChildResult result = RunInChild([] {
         SetUpChild();
         Preference_Setup();
         Panic_ReserveCoreDumpSpace();
         // The second call must find the reserve already made; the parent searches for another log
         // line after the first.
         Panic_ReserveCoreDumpSpace();
      });
      ASSERT_EQ(0, result.exitStatus) << result.err;
      void *start = nullptr;
      size_t kb = 0;
      const char *line = strstr(result.out.c_str(), "Reserved virtual address space for CoreDump(");
      if (c.expectedKb == 0) {
         EXPECT_EQ(nullptr, line) << result.out;
         continue;
      }
      ASSERT_NE(nullptr, line) << result.out;
      EXPECT_EQ(nullptr, strstr(line + 1, "Reserved virtual")) << "a second reserve";
      ASSERT_EQ(2, sscanf(line, "Reserved virtual address space for CoreDump(addr:%p, size:%zuKB)", &start, &kb));
      EXPECT_EQ(c.expectedKb, kb);
   }
}

TEST_F(PanicConfigTest, ReserveIsAnInaccessibleMappingGivenBackForTheDump)
{
   root.WriteFile("etc/config", "panic.addrSpaceReservedKB = \"30000\"\n");
   ChildResult result = RunInChild([] {
      // Not echoed, because the child reads the address from the log itself.
      LogCapture capture;
      struct rlimit noCore = {0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      Preference_Setup();
      Panic_ReserveCoreDumpSpace();
      std::vector<std::string> lines = capture.Lines();
      void *start = nullptr;
      size_t kb = 0;
      if (lines.empty() || sscanf(lines.back().c_str(), "Reserved virtual address space for CoreDump(addr:%p, size:%zuKB)",
                                  &start, &kb) != 2) {
         // The exit codes tell the failures apart: 2 for a missing log line, 1 for a wrong
         // mapping, 4 for a reserve that is still there after the dump call.
         _exit(2);
      }
      if (ReservedKb((unsigned long)start) != PANIC_RESERVE_MAX_KB) {
         _exit(1);
      }
      Panic_CoreDump();  // no core here (the size limit is 0), but the reserve goes back first
      _exit(ReservedKb((unsigned long)start) == 0 ? 0 : 4);
   });
   EXPECT_EQ(0, result.exitStatus);
}

}  // namespace
