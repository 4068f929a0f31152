/*
 * Runs the signal handlers in child processes, because each tested signal ends the process that
 * receives it. The child points the log at a scratch file and installs the handlers before any
 * signal is raised. The parent then compares how the child ended with what ReadAll finds in that
 * file.
 */
#include "screenTap/screenTapSignals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/runInChild.h"
#include "support/scratchDir.h"

namespace {

std::string
ReadAll(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

/* In the child: the handlers write to logPath. */
void
InstallWithLog(const std::string &logPath)
{
   int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   // Status 90 matches no expected ending, so a log that can't be opened fails the test.
   if (fd < 0) {
      _exit(90);
   }
   ScreenTapSignals_SetLogDescriptor(fd);
   ScreenTapSignals_Install();
}

/* SIGTERM to the calling process from a separate process, as the parent would send it. */
void
TermFromAnotherProcess()
{
   // Taken before the fork, since getpid() in the helper would name the helper itself.
   pid_t target = getpid();
   pid_t helper = fork();
   if (helper == 0) {
      kill(target, SIGTERM);
      _exit(0);
   }
   // Never returns, so an exit status of 0 can only come from the handler.
   for (;;) {
      pause();
   }
}

TEST(ScreenTapSignalsTest, SigtermEndsByItsSender)
{
   ScratchDir scratch;
   struct Case {
      const char *what;
      void (*send)();
      int status;
      const char *line;  // null: nothing may be logged
   } cases[] = {
      {"another process", TermFromAnotherProcess, 0, nullptr},
      {"itself", [] { kill(getpid(), SIGTERM); for (;;) pause(); }, 0,
       "ScreenTapMain: Received SIGTERM from self, exiting cleanly.\n"},
      {"the kernel", [] {
          // kill() can't produce a kernel-sent SIGTERM, so the handler is called directly with a
          // made-up si_code.
          siginfo_t info = {};
          info.si_code = SI_KERNEL;
          OnSigterm(SIGTERM, &info, nullptr);
       }, 1, "ScreenTapMain: Received SIGTERM, exiting cleanly.\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Cases share this path; O_TRUNC in InstallWithLog drops the previous case's text.
      std::string log = scratch.Path() + "/term.log";
      ChildResult child = RunInChild([&] {
         InstallWithLog(log);
         c.send();
      });
      EXPECT_TRUE(child.exited);
      EXPECT_EQ(child.exitStatus, c.status);
      EXPECT_EQ(ReadAll(log), c.line != nullptr ? c.line : "");
   }
}

TEST(ScreenTapSignalsTest, CrashLogsLineAndBacktraceThenDiesByTheSignal)
{
   ScratchDir scratch;
   std::string log = scratch.Path() + "/crash.log";
   for (int signalNumber : {SIGSEGV, SIGABRT}) {
      SCOPED_TRACE(signalNumber);
      ChildResult child = RunInChild([&] {
         InstallWithLog(log);
         raise(signalNumber);
         _exit(91);  // the handler must not return into normal flow
      });
      EXPECT_FALSE(child.exited);
      EXPECT_EQ(child.signal, signalNumber);
      std::string text = ReadAll(log);
      std::string line = "ScreenTapMain: Received fatal signal " + std::to_string(signalNumber) +
                         ", dumping backtrace.\n";
      // With position 0, rfind matches only at the start, so nothing may be logged before this
      // line.
      EXPECT_EQ(text.rfind(line, 0), 0u) << text;
      // backtrace_symbols_fd writes one line per frame, at least the handler's and the raise's.
      size_t frames = 0;
      for (char ch : text.substr(line.size())) {
         frames += ch == '\n';
      }
      EXPECT_GE(frames, 2u) << text;
   }
}

}  // namespace
