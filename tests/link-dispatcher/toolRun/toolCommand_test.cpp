/*
 * The tool runner's time-out: a run that does not end in time has its
 * whole process group ended, and the test hook can only shorten the limit;
 * what a run leaves behind is ended, what its caller started is not; what
 * a tool gets of its caller's process.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/keyctl.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <mqueue.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "link-dispatcher/toolRun/toolCommand.h"
#include "public/sanitizerBuild.h"
#include "support/childProcess.h"
#include "support/callRefusal.h"
#include "support/controlGroupProbe.h"
#include "support/logCapture.h"
#include "support/loginSession.h"
#include "support/privilegedTest.h"
#include "support/rowProcesses.h"
#include "support/runInChild.h"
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

std::string
ReadFile(const std::string &path)
{
   return ReadWholeFile(path);
}

/* How many live processes of the row (no zombies) run as uid, in any of their ids. */
size_t
LiveProcessesOfUid(uid_t uid)
{
   return LiveRowProcesses([&](pid_t pid) {
             std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
             for (std::string line; std::getline(status, line);) {
                if (line.compare(0, 4, "Uid:") == 0) {
                   std::istringstream ids(line.substr(4));
                   for (long id; ids >> id;) {
                      if (id == (long)uid) {
                         return true;
                      }
                   }
                }
             }
             return false;
          })
      .size();
}

/* A run whose tool writes its report into the scratch folder, which the run keeps reachable wherever it lies. */
ToolCommandOptions
InFolder(const ScratchDir &scratch)
{
   ToolCommandOptions options;
   options.workFolders = {scratch.Path()};
   return options;
}

/* Whether a line of the log begins with head and ends with tail. */
bool
HasLineOf(const LogCapture &log, const std::string &head, const std::string &tail)
{
   for (std::string line : log.Lines()) {
      line = line.substr(0, line.find('\n'));
      if (line.compare(0, head.size(), head) == 0 && line.size() >= head.size() + tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
         return true;
      }
   }
   return false;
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
   // The tool leaves a child behind that would hold a FIFO or a lock: it must go too. The tool's pids are those
   // of its run's namespace: the child is found by its command line.
   const std::vector<std::string> background = {"/bin/sleep", RowSleep("6011")};
   const std::string startsAChild = "/bin/sleep " + background[1] + " & wait";
   const std::string ignoresTerm = "trap '' TERM; /bin/sleep " + background[1] + " & while :; do sleep 1; done";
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
      // Ended and collected before the run returns: no waiting here.
      std::vector<pid_t> left = LiveRowProcessesRunning(background);
      EXPECT_TRUE(left.empty()) << "the tool's child still runs";
      for (pid_t pid : left) {
         kill(pid, SIGKILL);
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

TEST(ToolCommand, AToolGetsNoneOfItsCallersTerminalOutputOrFolder)
{
   // The caller: a session leader on a pseudo-terminal (its input and error), SIGCHLD ignored, in a folder of its
   // own. The tool reports its session, terminal, descriptors and folder; with SIGCHLD ignored, the caller could
   // not collect it.
   int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
   ASSERT_GE(master, 0);
   ASSERT_EQ(grantpt(master), 0);
   ASSERT_EQ(unlockpt(master), 0);
   const std::string terminal = ptsname(master);
   ScratchDir scratch;
   const std::string report = scratch.Join("report");
   // Read in subshells: the shell redirects its own output for the span of a simple command.
   const std::string script = "s=$(cat /proc/$$/stat); l=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 "
                              "/proc/$$/cwd); "
                              "printf '%s\\n' $$ \"$s\" \"$l\" > " + report;
   ChildResult result = RunInChild([&] {
      int fd = -1;
      if (setsid() < 0 || (fd = open(terminal.c_str(), O_RDWR)) < 0 || ioctl(fd, TIOCSCTTY, 0) != 0 ||
          dup2(fd, STDIN_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0 || signal(SIGCHLD, SIG_IGN) == SIG_ERR ||
          chdir(scratch.Path().c_str()) != 0) {
         printf("cannot set the caller up");
         return;
      }
      printf("%d", RunToolCommand({"/bin/sh", "-c", script}, InFolder(scratch)));
   });
   close(master);
   EXPECT_EQ(result.out, "0") << result.err;
   std::istringstream in(ReadFile(report));
   std::string pid, stat, line;
   std::getline(in, pid);
   std::getline(in, stat);
   std::vector<std::string> fields;
   std::istringstream words(stat.substr(stat.rfind(')') + 2));
   for (std::string word; words >> word;) {
      fields.push_back(word);
   }
   ASSERT_GT(fields.size(), 4u) << stat;
   EXPECT_EQ(fields[3], pid) << "the tool leads a session of its own";
   EXPECT_EQ(fields[4], "0") << "the tool has a controlling terminal";
   for (const char *expected : {"/dev/null", "/dev/null", "/dev/null", "/"}) {
      ASSERT_TRUE(std::getline(in, line));
      EXPECT_EQ(line, expected);
   }
}

/*
 * Where nothing can close the caller's descriptors (close_range refused, an
 * empty tmpfs over /proc, select refused too), the tool must not run: the
 * child says why and the run answers -1.
 */
TEST(ToolCommand, AToolDoesNotRunWhereTheCallersDescriptorsCannotBeClosed)
{
   ScratchDir scratch;
   const std::string marker = scratch.Join("ran");
   ChildResult result = RunInPrivateMounts([&] {
      LogCapture log;
      std::string failed = RefuseEveryWayToCloseDescriptors();
      if (!failed.empty()) {
         printf("set-up: %s", failed.c_str());
         return;
      }
      int status = RunToolCommand({"/bin/sh", "-c", "echo > " + marker}, InFolder(scratch));
      printf("%d %s", status, log.Text().c_str());
   });
   SKIP_IF_NO_PRIVATE_MOUNTS(result);
   EXPECT_EQ(result.out.rfind("-1 ", 0), 0u) << result.out << result.err;
   EXPECT_NE(result.out.find("RunToolCommand: /bin/sh -c echo > " + marker + " (as the running account) did not run: " +
                             strerror(ENOSYS)),
             std::string::npos)
      << result.out;
   struct stat st;
   EXPECT_NE(stat(marker.c_str(), &st), 0) << "the tool ran";
}

/*
 * The log's lines but those that say where the run's control group lay and
 * what it could not give it, which depend on the machine's hierarchies
 * (their own rows look at them).
 */
std::vector<std::string>
LinesButBudgets(const LogCapture &log)
{
   std::vector<std::string> lines;
   for (const std::string &line : log.Lines()) {
      if (line.find(") ran in root's caller's control group (") == std::string::npos &&
          line.find(", outside root's caller's control group: ") == std::string::npos &&
          line.find(") ran in a control group below root's caller's (") == std::string::npos &&
          line.find(") ran without a bound on what its account's runs hold together: ") == std::string::npos &&
          line.find(") ran without a process limit of its own (") == std::string::npos &&
          line.find(") ran without a memory limit of its own (") == std::string::npos &&
          line.find(") ran without an OOM group of its own (") == std::string::npos) {
         lines.push_back(line);
      }
   }
   return lines;
}

TEST(ToolCommand, ARunLeavesNoProcessBehindButItsCallersOwn)
{
   // What the tool leaves outlives it, orphaned: in its group, in a session of its own, with children of its own,
   // or forking while it is ended. The caller's own child, started before the run, is none of the run's.
   const std::vector<std::string> leftover = {"/bin/sleep", RowSleep("619")};
   const std::vector<std::string> callers = {"/bin/sleep", RowSleep("621")};
   const std::string sleeps = "/bin/sleep " + leftover[1];
   const struct {
      const char *name;
      std::string script;
      const char *line;  // the log line's end, as far as the number is certain
   } cases[] = {
      {"a background child", sleeps + " & exit 0", "1 process behind, ended it"},
      {"a daemon: setsid, then forked again", "/usr/bin/setsid /bin/sh -c '" + sleeps + " & exit 0'; exit 0",
       "1 process behind, ended it"},
      {"two that have children of their own",
       "for i in 1 2; do /usr/bin/setsid /bin/sh -c '" + sleeps + " & " + sleeps + " & echo; wait' & done; "
       "sleep 0.2; exit 0",
       " processes behind, ended them"},
      {"one that forks while it is ended",
       "/usr/bin/setsid /bin/sh -c 'i=0; while [ $i -lt 300 ]; do " + sleeps + " & i=$((i+1)); done; wait' & "
       "sleep 0.05; exit 0",
       ""},
   };
   // Without a PID namespace (a container's profile) the run has another boundary, whose line says so, and says
   // what the run lacked on every run.
   const std::string noPidNamespace = WhyNoPidNamespace();
   if (!noPidNamespace.empty()) {
      printf("no PID namespace here (%s): the runs' lines expected are those of a run without one\n",
             noPidNamespace.c_str());
   }
   ChildProcess own;
   ASSERT_TRUE(own.Start(callers));
   ScopedEnv env;
   env.Set(TOOL_COMMAND_TEST_TIMEOUT_VARIABLE, "10000");
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      LogCapture log;
      EXPECT_EQ(RunToolCommand({"/bin/sh", "-c", c.script}), 0);
      // Ended and collected before the run returns: no waiting here.
      std::vector<pid_t> left = LiveRowProcessesRunning(leftover);
      EXPECT_TRUE(left.empty()) << left.size() << " of the tool's processes still run";
      const std::string head =
         "RunToolCommand: /bin/sh -c " + std::string(c.script) + " (as the running account) left ";
      EXPECT_TRUE(HasLineOf(log, head, c.line)) << log.Text();
      const std::string runHead = "RunToolCommand: /bin/sh -c " + std::string(c.script) + " (as the running account) ";
      if (noPidNamespace.empty()) {
         EXPECT_TRUE(log.Contains(runHead + "ran in a PID namespace of its own, which ended with the run\n"))
            << log.Text();
         EXPECT_EQ(LinesButBudgets(log).size(), 2u) << log.Text();
      } else {
         EXPECT_TRUE(HasLineOf(log, runHead + "ran without a PID namespace of its own (", ", none still alive"))
            << log.Text();
      }
      for (pid_t pid : left) {
         kill(pid, SIGKILL);
      }
   }
   EXPECT_TRUE(own.Running()) << "the caller's own child was ended";
   own.Stop(SIGKILL);
   // A run that leaves nothing says nothing (without a PID namespace, only what it lacked).
   LogCapture log;
   EXPECT_EQ(RunToolCommand({"/bin/sh", "-c", "/bin/true & wait"}), 0);
   if (noPidNamespace.empty()) {
      EXPECT_TRUE(LinesButBudgets(log).empty()) << log.Text();
   } else {
      EXPECT_FALSE(log.Contains("(as the running account) left ")) << log.Text();
   }
}

/*
 * A tracer seizes what the tool leaves behind and never collects it, so the
 * ended leftover never reaches its parent. Where the run's helper traces
 * the run, the tracer cannot seize it; where ptrace is refused to root's
 * caller, the helper is not its tracer, and a leftover that a tracer holds
 * is given up in time.
 */
TEST(ToolCommand, ALeftoverThatATracerHoldsIsGivenUpInTime)
{
   for (bool ptraceRefused : {false, true}) {
      SCOPED_TRACE(ptraceRefused ? "ptrace refused to root's caller" : "the helper traces the run");
      ScratchDir out;
      ChildProcess tracer;
      ChildSpawn spawn;
      spawn.stdoutPath = out.Join("tracer");
      ASSERT_TRUE(tracer.Start({"/usr/bin/python3", std::string(QV_TESTS_SOURCE_DIR) + "/support/toolTracer.py",
                                RowSleep("6231")},
                               spawn));
      ASSERT_TRUE(WaitUntil(60000, [&] { return ReadFile(out.Join("tracer")).rfind("ready", 0) == 0; }));
      // The shell's own command line does not hold the tracer's mark; the leftover's does. The shell waits for the
      // tracer's try: inside the run's namespace a tracer outside it shows as none.
      const std::string script = "/bin/sleep " + RowSleep("62$((30 + 1))") + " & "
                                 "while ! grep -q 'seize' " + out.Join("tracer") + "; do sleep 0.01; done; exit 0";
      if (!ptraceRefused && !WhyNoRoot().empty()) {
         std::cout << "skipped \"the helper traces the run\": " << WhyNoRoot() << "\n";
         continue;
      }
      ChildResult result = RunInChild([&] {
         const std::string failed = ptraceRefused ? RefuseCalls({{SYS_ptrace, EPERM}}, true) : "";
         if (!failed.empty()) {
            printf("set-up: %s", failed.c_str());
            return;
         }
         ScopedEnv env;
         env.Set(TOOL_COMMAND_TEST_TIMEOUT_VARIABLE, "20000");
         LogCapture log;
         const long long start = NowMs();
         const int status = RunToolCommand({"/bin/sh", "-c", script}, InFolder(out));
         printf("%d %lld\n%s", status, NowMs() - start, log.Text().c_str());
      });
      const std::string traced = ReadFile(out.Join("tracer"));
      tracer.Stop(SIGKILL);
      ASSERT_EQ(result.out.rfind("set-up: ", 0), std::string::npos) << result.out;
      std::istringstream in(result.out);
      int status = -1;
      long long tookMs = -1;
      in >> status >> tookMs;
      EXPECT_EQ(status, 0) << result.out;
      // Well inside the leftovers' grace time: one that a tracer holds is not waited for.
      EXPECT_LT(tookMs, TOOL_COMMAND_LEFTOVER_GRACE_MS) << result.out;
      EXPECT_TRUE(LiveRowProcessesRunning({"/bin/sleep", RowSleep("6231")}).empty());
      const std::string left = "RunToolCommand: /bin/sh -c " + script + " (as the running account) left 1 process "
                               "behind, ended it";
      if (!ptraceRefused) {
         EXPECT_NE(traced.find("cannot seize "), std::string::npos) << traced;
         EXPECT_NE(result.out.find(left + "\n"), std::string::npos) << result.out;
         continue;
      }
      ASSERT_NE(traced.find("seized "), std::string::npos) << traced;
      EXPECT_NE(result.out.find(left + ", 1 held by a tracer and not collected\n"), std::string::npos) << result.out;
      // With its tracer gone, the ended leftover goes with the rest of its run.
      const pid_t leftover = atoi(traced.substr(traced.find("seized ") + 7).c_str());
      struct stat st;
      EXPECT_TRUE(WaitUntil(20000, [&] { return stat(("/proc/" + std::to_string(leftover)).c_str(), &st) != 0; }))
         << "the held leftover was never collected";
   }
}

/*
 * Where the system's /proc hides other users' processes (hidepid), a tool
 * run as a user sees in the run's own /proc no process but its own: not
 * the run's helper, which is root's.
 */
TEST(ToolCommand, AToolSeesNoRootProcessWhereTheSystemHidesThem)
{
   ScratchDir scratch;
   const std::string report = scratch.Join("report");
   ASSERT_EQ(chmod(scratch.Path().c_str(), 0777), 0);
   ChildResult result = RunInPrivateMounts([&] {
      UserAccount nobody;
      if (!LookUpAccountByUid(65534, nobody)) {
         printf("set-up: no account of uid 65534");
         return;
      }
      if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") != 0) {
         printf("set-up: cannot mount /proc with hidepid=2: %s", strerror(errno));
         return;
      }
      ToolCommandOptions options = InFolder(scratch);
      options.runAs = &nobody;
      // Every process that the tool may see, with its owner.
      printf("%d", RunToolCommand({"/bin/sh", "-c", "for p in /proc/[0-9]*; do stat -c '%n %u' $p; done > " + report},
                                  options));
   });
   SKIP_IF_NO_PRIVATE_MOUNTS(result);
   ASSERT_EQ(result.out, "0") << result.err;
   const std::string seen = ReadFile(report);
   EXPECT_FALSE(seen.empty());
   std::istringstream lines(seen);
   for (std::string path, owner; lines >> path >> owner;) {
      EXPECT_EQ(owner, "65534") << path << " is seen by the tool:\n" << seen;
   }
}

/*
 * What a tool that runs as root (sudo among them, which then makes the
 * switch to a user) gets of its caller's process, checked in the tool
 * itself: root's caller keeps its capabilities across setuid, holds 0x6 in
 * its inheritable and ambient sets, runs without address randomisation and
 * in a session keyring of its own.
 */
TEST(ToolCommand, ARootToolGetsNothingToHandOnToTheUserItBecomes)
{
   SKIP_UNLESS_ROOT();
   ScratchDir scratch;
   const std::string report = scratch.Join("report");
   const std::string script =
      "import ctypes\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "libc.syscall.restype = ctypes.c_long\n"
      "ring = libc.syscall(250, 0, -3, 0)\n"
      "lines = ['session %d' % (ring if ring >= 0 else -ctypes.get_errno()),\n"
      "         'securebits %d' % libc.prctl(27, 0, 0, 0, 0),\n"
      "         'personality %d' % libc.personality(0xffffffff)]\n"
      "for line in open('/proc/self/status'):\n"
      "    if line.startswith(('CapInh', 'CapAmb')):\n"
      "        lines.append(' '.join(line.split()))\n"
      "open('" + report + "', 'w').write('\\n'.join(lines) + '\\n')\n";
   const struct {
      const char *name;
      bool refuseKeyctl;  // as a container's filter does: no keyring can be reached at all
   } cases[] = {{"keyctl allowed", false}, {"keyctl refused altogether", true}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      unlink(report.c_str());
      ChildResult result = RunInChild([&] {
         struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
         struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
         const long ring = syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "the caller's");
         if (ring < 0) {
            printf("machine: no session keyring of root's caller's own here: %s", strerror(errno));
            return;
         }
         bool ready = syscall(SYS_capget, &header, data) == 0;
         // A container's root may lack them: then no caller holds them to hand on.
         const std::pair<int, const char *> needed[] = {
            {CAP_DAC_OVERRIDE, "CAP_DAC_OVERRIDE"}, {CAP_DAC_READ_SEARCH, "CAP_DAC_READ_SEARCH"},
            {CAP_SETPCAP, "CAP_SETPCAP"}};
         for (const auto &[cap, name] : needed) {
            if (ready && (data[0].permitted & (1u << cap)) == 0) {
               printf("machine: root's caller has no %s here to hand on", name);
               return;
            }
         }
         data[0].inheritable |= (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
         ready = ready && syscall(SYS_capset, &header, data) == 0 &&
                 prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_DAC_OVERRIDE, 0, 0) == 0 &&
                 prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_DAC_READ_SEARCH, 0, 0) == 0 &&
                 prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP) == 0;
         if (!ready) {
            printf("cannot set the caller up: %s", strerror(errno));
            return;
         }
         // A container's profile allows only a few personalities.
         if (personality(ADDR_NO_RANDOMIZE) < 0) {
            printf("machine: root's caller cannot run without address randomisation here: %s", strerror(errno));
            return;
         }
         if (c.refuseKeyctl) {
            const std::string failed = RefuseCalls({{SYS_keyctl, ENOSYS}}, false);
            if (!failed.empty()) {
               printf("cannot refuse keyctl: %s", failed.c_str());
               return;
            }
         }
         printf("%d %ld", RunToolCommand({"/usr/bin/python3", "-c", script}, InFolder(scratch)), ring);
      });
      if (result.out.rfind("machine: ", 0) == 0) {
         printf("skipped \"%s\": %s\n", c.name, result.out.substr(9).c_str());
         continue;
      }
      const std::vector<std::string> got = [&] {
         std::vector<std::string> words;
         std::istringstream in(result.out);
         for (std::string word; in >> word;) {
            words.push_back(word);
         }
         return words;
      }();
      ASSERT_EQ(got.size(), 2u) << result.out << result.err;
      EXPECT_EQ(got[0], "0") << "the tool did not run";
      const std::string seen = ReadFile(report);
      EXPECT_EQ(seen.find("session " + got[1] + "\n"), std::string::npos) << "the tool holds its caller's keyring\n"
                                                                          << seen;
      EXPECT_NE(seen.find(c.refuseKeyctl ? "session -" + std::to_string(ENOSYS) + "\n" : "session "),
                std::string::npos)
         << seen;
      for (const char *line : {"securebits 0\n", "personality 0\n", "CapInh: 0000000000000000\n",
                               "CapAmb: 0000000000000000\n"}) {
         EXPECT_NE(seen.find(line), std::string::npos) << line << seen;
      }
   }
}

/* An account of a row's own, with a uid that no other row uses: its process limit counts its processes alone. */
UserAccount
RowAccount(uid_t uid, const std::string &home = "/nonexistent")
{
   UserAccount account;
   account.name = "qvrow" + std::to_string(uid);
   account.uid = uid;
   account.gid = uid;
   account.home = home;
   return account;
}

/*
 * Runs body as the init of a PID namespace of the row's own, whose end
 * ends whatever a failed run left there: the guard of rows whose tool forks
 * without end. Prints "set-up: ..." where the namespace is refused.
 */
void
InOwnPidNamespace(const std::function<void()> &body)
{
   if (unshare(CLONE_NEWPID) != 0) {
      printf("set-up: no PID namespace for the row: %s", strerror(errno));
      return;
   }
   fflush(stdout);
   pid_t init = fork();
   if (init == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      body();
      fflush(stdout);
      fflush(stderr);
      _exit(0);
   }
   int status = 0;
   while (init > 0 && waitpid(init, &status, 0) < 0 && errno == EINTR) {
   }
}

/* A container's profile: no new PID namespace, however it is asked for. */
std::string
RefusePidNamespaces()
{
   return RefuseCalls({{SYS_clone, EPERM, CLONE_NEWPID, 0}, {SYS_unshare, EPERM, CLONE_NEWPID, 0},
                       {SYS_clone3, ENOSYS}},
                      true);
}

/* The mount points of the control group hierarchies (cgroup2, or v1 "cgroup"), from this process's table. */
std::vector<std::string>
GroupMounts(const std::string &type)
{
   std::vector<std::string> points;
   std::istringstream table(ReadFile("/proc/self/mountinfo"));
   for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::vector<std::string> words;
      for (std::string word; fields >> word;) {
         words.push_back(word);
      }
      for (size_t i = 6; i + 1 < words.size(); i++) {
         if (words[i] == "-" && words[i + 1] == type) {
            points.push_back(words[4]);
         }
      }
   }
   return points;
}

/* The end of the boundary's line, up to its count, for a run whose group is of the kind: the subreaper's without. */
std::string
BoundaryLineEnd(ChildGroupKind kind)
{
   return kind == ChildGroupKind::kNone
             ? "): its subreaper stopped and ended what it left behind, "
             : std::string(": its control group ended what it left behind (") + ChildGroupKindName(kind) + "), ";
}

/*
 * Covers the hierarchies of the type with empty folders, as a machine
 * without them has: "" or what failed. A point that a later mount hides
 * already shows none.
 */
std::string
HideGroupMounts(const std::string &type)
{
   for (const std::string &point : GroupMounts(type)) {
      if (mount("tmpfs", point.c_str(), "tmpfs", 0, "mode=755") != 0 && errno != ENOENT) {
         return "cannot cover " + point + ": " + strerror(errno);
      }
   }
   return "";
}

/*
 * Where a new PID namespace is refused (a container's profile), the run's
 * control group ends what its tool left, whole, however fast it forks:
 * cgroup.kill of v2, or the v1 freezer where v2 is not there; without
 * any, the helper stops every process of the run before it kills them.
 * The tree forks without end, in sessions of its own, up to the user's
 * process limit (200), or the run's own. The caller's own child is none of the run's, and
 * the line names the boundary that held and what is still alive.
 */
TEST(ToolCommand, WithoutAPidNamespaceTheRunsBoundaryEndsAForkingTree)
{
   SKIP_UNLESS_ROOT();
   // Where this machine offers no v2 group with cgroup.kill, the first case expects what it offers instead.
   const ChildGroupAnswer here = ProbeChildGroup();
   const ChildGroupAnswer withoutV2 = ProbeChildGroup(false);
   const struct {
      const char *name;
      bool hideV2;
      bool hideV1;
      std::string boundary;  // the end of the boundary's line, up to its count
   } cases[] = {
      {"a control group of v2", false, false, BoundaryLineEnd(here.kind)},
      {"the v1 freezer", true, false, BoundaryLineEnd(ChildGroupKind::kV1Freezer)},
      {"no control group", true, true, BoundaryLineEnd(ChildGroupKind::kNone)},
   };
   if (here.kind != ChildGroupKind::kV2Kill) {
      printf("\"%s\" expects %s here: %s\n", cases[0].name, ChildGroupKindName(here.kind), here.why.c_str());
   }
   ScratchDir scratch;
   ASSERT_EQ(chmod(scratch.Path().c_str(), 0755), 0);
   const std::string tree = scratch.WriteFile("tree", "while :; do /usr/bin/setsid /bin/sh \"$0\" 7341 & done\n");
   // At the user's limit each of the tree's processes spins on refused forks. On one CPU of this process's
   // own, it forks as fast as that CPU lets it and leaves the others to the tool's shell, the helper and the
   // rows beside this one, none of which would otherwise get a turn among 200 spinning processes.
   cpu_set_t cpus;
   CPU_ZERO(&cpus);
   ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
   int treeCpu = -1;
   for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
      treeCpu = CPU_ISSET(cpu, &cpus) ? cpu : treeCpu;
   }
   const std::string onTreeCpu = CPU_COUNT(&cpus) > 1 ? "/usr/bin/taskset -c " + std::to_string(treeCpu) + " " : "";
   uid_t uid = 64941;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      if (c.hideV2 && !c.hideV1 && withoutV2.kind != ChildGroupKind::kV1Freezer) {
         printf("skipped \"%s\": %s\n", c.name, withoutV2.why.c_str());
         continue;
      }
      const UserAccount account = RowAccount(uid++);
      // The tool ends once its tree has (nearly) all the user may have, or all that the run's process limit lets
      // it have (it grew no more for half a second), or after 10 s on a slow machine.
      const std::string script = onTreeCpu + "/usr/bin/setsid /bin/sh " + tree + " 7341 & i=0; most=0; still=0; "
                                 "while [ $i -lt 200 ] && [ $still -lt 10 ]; do n=$(/usr/bin/pgrep -c -u " +
                                 std::to_string(account.uid) + "); [ $n -ge 190 ] && break; "
                                 "if [ $n -gt $most ]; then most=$n; still=0; else still=$((still+1)); fi; "
                                 "sleep 0.05; i=$((i+1)); done; exit 0";
      ChildResult result = RunInPrivateMounts([&] {
         InOwnPidNamespace([&] {
            std::string failed = c.hideV2 ? HideGroupMounts("cgroup2") : "";
            failed = failed.empty() && c.hideV1 ? HideGroupMounts("cgroup") : failed;
            ChildProcess own;
            const struct rlimit limit = {200, 200};
            if (failed.empty() && (!own.Start({"/bin/sleep", "7342"}) || setrlimit(RLIMIT_NPROC, &limit) != 0)) {
               failed = std::string("the caller's child and limit: ") + strerror(errno);
            }
            failed = failed.empty() ? RefusePidNamespaces() : failed;
            if (!failed.empty()) {
               printf("set-up: %s", failed.c_str());
               return;
            }
            // The tool's count ends within 10 s; the time-out bounds the tree's storm where it cannot.
            setenv(TOOL_COMMAND_TEST_TIMEOUT_VARIABLE, "15000", 1);
            LogCapture log;
            ToolCommandOptions options = InFolder(scratch);
            options.runAs = &account;
            const int status = RunToolCommand({"/bin/sh", "-c", script}, options);
            printf("%d %zu %d\n%s", status, LiveProcessesOfUid(account.uid), own.Running() ? 1 : 0,
                   log.Text().c_str());
            own.Stop(SIGKILL);
         });
      });
      SKIP_IF_NO_PRIVATE_MOUNTS(result);
      ASSERT_EQ(result.out.rfind("set-up: ", 0), std::string::npos) << result.out;
      // The tool's own shell may find the user's limit reached by its tree and end with 2, or, on a machine
      // too loaded for its count to finish, be ended by the run's time-out (SIGTERM): either way no process of
      // the user is left, and the caller's own child lives on.
      const std::string first = result.out.substr(0, result.out.find('\n'));
      EXPECT_TRUE(first == "0 0 1" || first == "512 0 1" || first == "15 0 1") << result.out << result.err;
      const std::string head = "RunToolCommand: /bin/sh -c " + script + " (as " + account.name + ") ";
      EXPECT_NE(result.out.find(head + "ran without a PID namespace of its own (" + strerror(EPERM)), std::string::npos)
         << result.out;
      EXPECT_NE(result.out.find(c.boundary + "none still alive\n"), std::string::npos) << result.out;
   }
}

/*
 * Where the helper ends without an outcome (killed by root's tool, which
 * may, at once), the run still ends, also what is in a session of its own:
 * its control group, or without one the runner's own sweep, ends it; where
 * the helper traced the run, its end ended every process of it first. The
 * runner knew the tool before the tool ran. On a machine loaded at twice
 * its cores, twenty runs of each.
 */
TEST(ToolCommand, WithoutAPidNamespaceAKilledHelperLeavesNothing)
{
   SKIP_UNLESS_ROOT();
   const std::vector<std::vector<std::string>> leftovers = {
      {"/bin/sleep", RowSleep("7343")}, {"/bin/sleep", RowSleep("7344")}, {"/bin/sleep", RowSleep("7345")}};
   // The tool kills its helper once its child has a session of its own.
   ScratchDir scratch;
   const std::string ready = scratch.Join("ready");
   const std::string script = "/usr/bin/setsid /bin/sh -c 'echo > " + ready + "; exec /bin/sleep " +
                              leftovers[2][1] + "' & /bin/sleep " + leftovers[0][1] + " & while [ ! -e " + ready +
                              " ]; do :; done; kill -9 $PPID; exec /bin/sleep " + leftovers[1][1];
   const ChildGroupAnswer here = ProbeChildGroup();
   if (here.kind == ChildGroupKind::kNone) {
      printf("\"a control group\" runs without one here: %s\n", here.why.c_str());
   }
   std::vector<std::unique_ptr<ChildProcess>> load;
   for (long i = 0; i < 2 * sysconf(_SC_NPROCESSORS_ONLN); i++) {
      load.push_back(std::make_unique<ChildProcess>());
      ASSERT_TRUE(load.back()->Start({"/bin/sh", "-c", "while :; do :; done"}));
   }
   for (bool group : {true, false}) {
      for (bool ptraceRefused : {false, true}) {
         SCOPED_TRACE(std::string(group ? "a control group" : "no control group") +
                      (ptraceRefused ? ", ptrace refused to root's caller" : ""));
         for (int run = 0; run < 20; run++) {
            SCOPED_TRACE("run " + std::to_string(run));
            unlink(ready.c_str());
            ChildResult result = RunInPrivateMounts([&] {
               InOwnPidNamespace([&] {
                  std::string failed = group ? "" : HideGroupMounts("cgroup2");
                  failed = failed.empty() && !group ? HideGroupMounts("cgroup") : failed;
                  failed = failed.empty() ? RefusePidNamespaces() : failed;
                  failed = failed.empty() && ptraceRefused ? RefuseCalls({{SYS_ptrace, EPERM}}, true) : failed;
                  if (!failed.empty()) {
                     printf("set-up: %s", failed.c_str());
                     return;
                  }
                  LogCapture log;
                  const int status = RunToolCommand({"/bin/sh", "-c", script}, InFolder(scratch));
                  size_t left = 0;
                  for (const std::vector<std::string> &leftover : leftovers) {
                     left += LiveRowProcessesRunning(leftover).size();
                  }
                  printf("%d %zu\n%s", status, left, log.Text().c_str());
               });
            });
            SKIP_IF_NO_PRIVATE_MOUNTS(result);
            ASSERT_EQ(result.out.rfind("set-up: ", 0), std::string::npos) << result.out;
            EXPECT_EQ(result.out.substr(0, result.out.find('\n')), "-1 0") << result.out << result.err;
            EXPECT_NE(result.out.find("RunToolCommand: /bin/sh -c " + script +
                                      " (as the running account) gave no outcome: its run was ended\n"),
                      std::string::npos)
               << result.out;
         }
      }
   }
   for (auto &loop : load) {
      loop->Stop(SIGKILL);
   }
}

/*
 * A tool leaves a process of 25 threads behind. Ended, its leader waits
 * for its threads before it can be collected: that is no hold, whether the
 * helper traces the run or ptrace is refused to root's caller, and the line
 * says only that one process was ended. Where the run has neither a PID
 * namespace nor a control group of its own, its subreaper finds none of it
 * still alive once it has looked again. Three runs of each.
 */
TEST(ToolCommand, ALeftoverOfManyThreadsIsEndedAndNoTracerIsSaidToHoldIt)
{
   SKIP_UNLESS_ROOT();
   ScratchDir scratch;
   ASSERT_EQ(chmod(scratch.Path().c_str(), 0755), 0);
   const std::string mark = RowSleep("6791");
   const UserAccount account = RowAccount(64958);
   const std::string own = scratch.Join("own");
   ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
   ASSERT_EQ(chown(own.c_str(), account.uid, account.gid), 0);
   const std::string ready = own + "/threads";
   // The tool ends once its leftover has all its threads.
   const std::string script =
      "rm -f " + ready + "; /usr/bin/python3 -c 'import sys, threading, time; [threading.Thread(target=time.sleep, "
      "args=(600,), daemon=True).start() for _ in range(24)]; open(sys.argv[2], \"w\").close(); time.sleep(600)' " +
      mark + " " + ready + " & while [ ! -e " + ready + " ]; do sleep 0.01; done; exit 0";
   const std::string head = "RunToolCommand: /bin/sh -c " + script + " (as " + account.name + ") ";
   for (bool runNamespace : {true, false}) {
      for (bool ptraceRefused : {false, true}) {
         for (int run = 0; run < 3; run++) {
            SCOPED_TRACE(std::string(runNamespace ? "a PID namespace" : "neither a PID namespace nor a group") +
                         (ptraceRefused ? ", ptrace refused to root's caller" : "") + ", run " +
                         std::to_string(run));
            auto caller = [&] {
               std::string failed = runNamespace ? "" : HideGroupMounts("cgroup2");
               failed = failed.empty() && !runNamespace ? HideGroupMounts("cgroup") : failed;
               failed = failed.empty() && !runNamespace ? RefusePidNamespaces() : failed;
               failed = failed.empty() && ptraceRefused ? RefuseCalls({{SYS_ptrace, EPERM}}, true) : failed;
               if (!failed.empty()) {
                  printf("set-up: %s", failed.c_str());
                  return;
               }
               LogCapture log;
               ToolCommandOptions options = InFolder(scratch);
               options.runAs = &account;
               const int status = RunToolCommand({"/bin/sh", "-c", script}, options);
               printf("%d %zu\n%s", status, LiveRowProcessesHolding(mark).size(), log.Text().c_str());
            };
            ChildResult result = runNamespace ? RunInChild(caller)
                                              : RunInPrivateMounts([&] { InOwnPidNamespace(caller); });
            SKIP_IF_NO_PRIVATE_MOUNTS(result);
            ASSERT_EQ(result.out.rfind("set-up: ", 0), std::string::npos) << result.out;
            EXPECT_EQ(result.out.substr(0, result.out.find('\n')), "0 0") << result.out << result.err;
            EXPECT_NE(result.out.find(head + "left 1 process behind, ended it\n"), std::string::npos) << result.out;
            EXPECT_EQ(result.out.find(" held "), std::string::npos) << result.out;
            if (!runNamespace) {
               EXPECT_NE(result.out.find(head + "ran without a PID namespace of its own ("), std::string::npos)
                  << result.out;
               EXPECT_NE(result.out.find(BoundaryLineEnd(ChildGroupKind::kNone) + "none still alive\n"),
                         std::string::npos)
                  << result.out;
            }
         }
      }
   }
   for (pid_t pid : LiveRowProcessesHolding(mark)) {
      kill(pid, SIGKILL);
   }
}

/*
 * Without a process file system at /proc (a chroot, an image build) a run
 * still has its PID namespace, which needs none: what a root tool leaves
 * goes with the run. Nothing is undone after the helper's start, so a
 * refused setns changes nothing for later runs.
 */
TEST(ToolCommand, ARunHasItsPidNamespaceWithoutProcfsOrSetns)
{
   SKIP_UNLESS_ROOT();
   ChildResult noProcfs = RunInPrivateMounts([&] {
      LogCapture log;  // before /proc goes: the log facility reads its own set-up there
      if (mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
         printf("set-up: a tmpfs over /proc: %s", strerror(errno));
         return;
      }
      const int status = RunToolCommand({"/bin/sh", "-c", "/bin/sleep " + RowSleep("8899") + " & exit 0"});
      printf("%d\n%s", status, log.Text().c_str());
   });
   SKIP_IF_NO_PRIVATE_MOUNTS(noProcfs);
   EXPECT_EQ(noProcfs.out.substr(0, noProcfs.out.find('\n')), "0") << noProcfs.out << noProcfs.err;
   EXPECT_NE(noProcfs.out.find("RunToolCommand: /bin/sh -c /bin/sleep " + RowSleep("8899") + " & exit 0 (as the running account) ran in a "
                               "PID namespace of its own, which ended with the run\n"),
             std::string::npos)
      << noProcfs.out;
   // Without a mount table to read, the run's own temporary folders still cover the caller's.
   EXPECT_EQ(noProcfs.out.find("ran with root's caller's"), std::string::npos) << noProcfs.out;
   EXPECT_TRUE(LiveRowProcessesRunning({"/bin/sleep", RowSleep("8899")}).empty()) << "the root tool's leftover outlived its run";
   for (pid_t pid : LiveRowProcessesRunning({"/bin/sleep", RowSleep("8899")})) {
      kill(pid, SIGKILL);
   }

   ChildResult noSetns = RunInChild([&] {
      const std::string failed = RefuseCalls({{SYS_setns, EPERM}}, true);
      if (!failed.empty()) {
         printf("set-up: %s", failed.c_str());
         return;
      }
      printf("%d %d", RunToolCommand({"/bin/true"}), RunToolCommand({"/bin/true"}));
   });
   EXPECT_EQ(noSetns.out, "0 0") << noSetns.err;
}

/*
 * Root's caller in a network and a mount namespace of its own, as a
 * hardened service runs: a loopback listener, an abstract socket, a System
 * V segment, a POSIX queue and a private /tmp with a file in it. The user's tool reaches
 * none of them, during the run or after it (what it leaves goes with the
 * run), and still reaches the folder it works in below that /tmp.
 */
TEST(ToolCommand, AToolReachesNoNetworkIpcOrPrivateFolderOfRootsCaller)
{
   SKIP_UNLESS_ROOT();
   const key_t segmentKey = 0x51567352;
   ChildResult result = RunInPrivateMounts([&] {
      int tcp = -1, local = -1, segment = -1;
      mqd_t queue = (mqd_t)-1;
      struct sockaddr_in address = {};
      socklen_t size = sizeof address;
      struct sockaddr_un abstract = {};
      abstract.sun_family = AF_UNIX;
      memcpy(abstract.sun_path, "\0qv-roots-caller-7352", 21);
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ready = unshare(CLONE_NEWNET) == 0 && system("ip link set lo up") == 0 &&
                   (tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0 &&
                   bind(tcp, (struct sockaddr *)&address, sizeof address) == 0 && listen(tcp, 8) == 0 &&
                   getsockname(tcp, (struct sockaddr *)&address, &size) == 0 &&
                   (local = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0 &&
                   bind(local, (struct sockaddr *)&abstract, offsetof(struct sockaddr_un, sun_path) + 21) == 0 &&
                   listen(local, 8) == 0 && (segment = shmget(segmentKey, 4096, IPC_CREAT | 0666)) >= 0 &&
                   (queue = mq_open("/qv-roots-caller-7352", O_RDONLY | O_CREAT, 0666, nullptr)) != (mqd_t)-1 &&
                   mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0 && mkdir("/tmp/work", 0777) == 0 &&
                   chmod("/tmp/work", 0777) == 0;
      if (!ready) {
         printf("set-up: %s", strerror(errno));
         return;
      }
      std::ofstream("/tmp/secret") << "root's caller's own\n";
      chmod("/tmp/secret", 0644);
      // The tool looks once, and leaves a process of its own behind that keeps looking after the run.
      const std::string probe =
         "import ctypes, os, socket, subprocess, sys, time\n"
         "def reach(family, where):\n"
         "    s = socket.socket(family, socket.SOCK_STREAM)\n"
         "    try:\n"
         "        s.connect(where)\n"
         "        return 'reached'\n"
         "    except OSError:\n"
         "        return 'refused'\n"
         "def look():\n"
         "    libc = ctypes.CDLL(None, use_errno=True)\n"
         "    return ['tcp ' + reach(socket.AF_INET, ('127.0.0.1', " + std::to_string(ntohs(address.sin_port)) + ")),\n"
         "            'abstract ' + reach(socket.AF_UNIX, '\\0qv-roots-caller-7352'),\n"
         "            'segment ' + ('reached' if libc.shmget(" + std::to_string(segmentKey) + ", 0, 0) >= 0 else "
         "'refused'),\n"
         "            'queue ' + ('reached' if libc.mq_open(b'/qv-roots-caller-7352', os.O_RDONLY) >= 0 else "
         "'refused'),\n"
         "            'secret ' + ('reached' if os.path.exists('/tmp/secret') else 'refused')]\n"
         "if sys.argv[1] == 'now':\n"
         "    open('/tmp/work/report', 'w').write('\\n'.join(look()) + '\\n')\n"
         "    subprocess.Popen(['/usr/bin/setsid', '/usr/bin/python3', sys.argv[0], 'later'])\n"
         "else:\n"
         "    while 'reached' not in ' '.join(look()):\n"
         "        time.sleep(0.05)\n"
         "    open('/tmp/work/later', 'w').write('\\n'.join(look()) + '\\n')\n";
      std::ofstream("/tmp/work/probe.py") << probe;
      UserAccount nobody;
      if (!LookUpAccountByUid(65534, nobody)) {
         printf("set-up: no account of uid 65534");
         return;
      }
      ToolCommandOptions options;
      options.runAs = &nobody;
      options.workFolders = {"/tmp/work"};
      LogCapture log;
      const int status = RunToolCommand({"/usr/bin/python3", "/tmp/work/probe.py", "now"}, options);
      const size_t later = LiveRowProcessesRunning({"/usr/bin/python3", "/tmp/work/probe.py", "later"}).size();
      printf("%d %zu\n%s%s%s", status, later, ReadFile("/tmp/work/report").c_str(),
             ReadFile("/tmp/work/later").c_str(), log.Text().c_str());
      shmctl(segment, IPC_RMID, nullptr);
      mq_close(queue);
      mq_unlink("/qv-roots-caller-7352");
   });
   SKIP_IF_NO_PRIVATE_MOUNTS(result);
   ASSERT_EQ(result.out.rfind("set-up: ", 0), std::string::npos) << result.out;
   EXPECT_EQ(result.out.rfind("0 0\ntcp refused\nabstract refused\nsegment refused\nqueue refused\nsecret refused\n", 0),
             0u)
      << result.out << result.err;
}

/* The text between two marker lines of a child's output ("--report--"), up to the next marker or the end. */
std::string
Section(const std::string &out, const std::string &marker)
{
   const size_t start = out.find("--" + marker + "--\n");
   if (start == std::string::npos) {
      return "";
   }
   const size_t from = start + marker.size() + 5;
   const size_t end = out.find("\n--", from - 1);
   return out.substr(from, end == std::string::npos ? std::string::npos : end + 1 - from);
}

/*
 * A guest whose home lies below a temporary folder of root's caller's own
 * (/var/tmp, with another service's private folder there, and a private
 * /tmp with a file of the caller's): the tool reaches there what the guest
 * reaches outside the run, and nothing more. The guest, owner of its entry
 * in the sticky folder, may put a link in its home's place; root's work
 * folder may lie in a folder that others may write. A home or work folder
 * reached through a link, or through a folder of another account, does not
 * run the tool, and the line names it; its own home is reached, with the
 * folders above it as they are (a 0711 folder of root's stays 0711).
 */
TEST(ToolCommand, AToolReachesBelowATemporaryFolderOnlyWhatItsAccountReachesOutsideTheRun)
{
   SKIP_UNLESS_ROOT();
   const uid_t guest = 64961;
   const uid_t other = 64962;
   const std::string privateTmp = "/var/tmp/systemd-private-qvrow/tmp";
   const auto ownHome = [&] {
      return mkdir("/var/tmp/guests", 0711) == 0 && chmod("/var/tmp/guests", 0711) == 0 &&
             mkdir("/var/tmp/guests/qvguest", 0700) == 0 && chown("/var/tmp/guests/qvguest", guest, guest) == 0;
   };
   const struct {
      const char *name;
      std::string home;
      std::function<bool()> prepare;  // after the private folders are in place
      std::string workFolder;         // besides the report's folder; "" for none
      std::string reached;            // the folder the tool reads and plants in (where a link leads, the target)
      std::string refused;            // the kept folder that the line names; "" where the tool runs
      std::string refusedLine;
      bool withoutOpenTree = false;   // a kernel before 5.2: the home is bound through /proc/self/fd
   } cases[] = {
      {"its own home below a folder of root's that it may pass but not list", "/var/tmp/guests/qvguest",
       ownHome,
       "", "/var/tmp/guests/qvguest", "", ""},
      {"its own home there, where the kernel has no open_tree", "/var/tmp/guests/qvguest",
       ownHome,
       "", "/var/tmp/guests/qvguest", "", "", true},
      {"its home swapped for a link into a 0700 folder's child", "/var/tmp/qvguest",
       [&] {
          return symlink(privateTmp.c_str(), "/var/tmp/qvguest") == 0 && lchown("/var/tmp/qvguest", guest, guest) == 0;
       },
       "", privateTmp, "/var/tmp/qvguest", "/var/tmp/qvguest is a link"},
      {"its home swapped for a link to /tmp", "/var/tmp/qvguest",
       [&] { return symlink("/tmp", "/var/tmp/qvguest") == 0 && lchown("/var/tmp/qvguest", guest, guest) == 0; },
       "", "/tmp", "/var/tmp/qvguest", "/var/tmp/qvguest is a link"},
      {"its home below a folder of another account's", "/var/tmp/qvother/qvguest",
       [&] {
          return mkdir("/var/tmp/qvother", 0755) == 0 && chown("/var/tmp/qvother", other, other) == 0 &&
                 mkdir("/var/tmp/qvother/qvguest", 0700) == 0 && chown("/var/tmp/qvother/qvguest", guest, guest) == 0;
       },
       "", "/var/tmp/qvother/qvguest", "/var/tmp/qvother/qvguest",
       "/var/tmp/qvother belongs to uid " + std::to_string(other)},
      {"root's work folder swapped for a link in a folder that others may write", "/nonexistent",
       [&] {
          return mkdir("/var/tmp/open", 0777) == 0 && chmod("/var/tmp/open", 0777) == 0 &&
                 symlink(privateTmp.c_str(), "/var/tmp/open/work") == 0 &&
                 lchown("/var/tmp/open/work", guest, guest) == 0;
       },
       "/var/tmp/open/work", privateTmp, "/var/tmp/open/work", "/var/tmp/open/work is a link"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      ChildResult result = RunInPrivateMounts([&] {
         bool ready = mount("tmpfs", "/var/tmp", "tmpfs", 0, "mode=1777") == 0 &&
                      mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0 &&
                      mkdir("/var/tmp/systemd-private-qvrow", 0700) == 0 && mkdir(privateTmp.c_str(), 0777) == 0 &&
                      chmod(privateTmp.c_str(), 01777) == 0 && mkdir("/tmp/out", 0777) == 0 &&
                      chmod("/tmp/out", 0777) == 0;
         if (!ready || !c.prepare()) {
            printf("set-up: %s", strerror(errno));
            return;
         }
         std::ofstream(privateTmp + "/secret") << "the service's secret\n";
         std::ofstream("/tmp/callers") << "root's caller's own\n";
         if (c.refused.empty()) {
            std::ofstream(c.home + "/secret") << "the guest's own\n";
         }
         const UserAccount account = RowAccount(guest, c.home);
         ToolCommandOptions options;
         options.runAs = &account;
         options.workFolders = {"/tmp/out"};
         if (!c.workFolder.empty()) {
            options.workFolders.push_back(c.workFolder);
         }
         const std::string script = "{ echo ran; cat " + c.reached + "/secret; touch " + c.reached +
                                    "/planted && echo planted; ls -A /tmp | tr '\\n' ' '; echo; stat -c '%a %u' " +
                                    c.reached + "/..; } > /tmp/out/report 2>/dev/null";
         const std::string refused = c.withoutOpenTree ? RefuseCalls({{SYS_open_tree, ENOSYS}}, false) : "";
         if (!refused.empty()) {
            printf("set-up: %s", refused.c_str());
            return;
         }
         LogCapture log;
         const int status = RunToolCommand({"/bin/sh", "-c", script}, options);
         struct stat st;
         printf("%d %s\n--report--\n%s--log--\n%s", status,
                lstat((privateTmp + "/planted").c_str(), &st) == 0 ? "planted" : "clean",
                ReadFile("/tmp/out/report").c_str(), log.Text().c_str());
      });
      SKIP_IF_NO_PRIVATE_MOUNTS(result);
      ASSERT_EQ(result.out.rfind("set-up: ", 0), std::string::npos) << result.out;
      const std::string report = Section(result.out, "report");
      EXPECT_EQ(result.out.find(" planted\n"), std::string::npos) << "the tool wrote into the service's folder\n"
                                                                   << result.out;
      EXPECT_EQ(report.find("the service's secret"), std::string::npos) << result.out;
      EXPECT_EQ(report.find("callers"), std::string::npos) << "the tool reached root's caller's /tmp\n" << result.out;
      if (c.refused.empty()) {
         EXPECT_EQ(result.out.rfind("0 clean\n", 0), 0u) << result.out << result.err;
         EXPECT_EQ(report, "ran\nthe guest's own\nplanted\nout \n711 0\n") << result.out;
      } else {
         EXPECT_EQ(result.out.rfind("-1 clean\n", 0), 0u) << result.out << result.err;
         EXPECT_EQ(report, "") << "the tool ran\n" << result.out;
         EXPECT_NE(result.out.find(" (as qvrow" + std::to_string(guest) + ") not run: cannot keep " + c.refused +
                                   " reachable in the run's own temporary folders: " + c.refusedLine),
                   std::string::npos)
            << result.out;
      }
   }
}

/*
 * Root's caller with a private world-writable folder holding a lock file
 * of its own: /run/lock as a container's or a service's own /run has it
 * (a mount of its own, or a plain folder in a /run of its own in memory),
 * and a mount of its own in the account's home, which the run binds back.
 * The user's tool finds it empty: it cannot take the lock, nor plant a
 * link that root's caller would find there. A file that the caller has
 * mounted over a file (as a container has its account files) is no
 * folder, and nothing is said of it.
 */
/*
 * An account that moves a mount back and forth (renaming a folder of its
 * own above it in a loop) keeps the mount table out of date for every run
 * that reads it: that stops no other account's tool. Only what no one but
 * root can move stops a run; the moving mount is covered where it shows, or
 * left and named.
 */
TEST(ToolCommand, AMountThatAnAccountKeepsMovingStopsNoRun)
{
   SKIP_UNLESS_ROOT();
   ScratchDir scratch, elsewhere;  // the run keeps the first reachable, the other account's folder lies apart
   const uid_t uid = 64982, mover = 64983;
   const std::string home = scratch.Join("home"), movers = elsewhere.Join("movers");
   ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
   ASSERT_EQ(chown(home.c_str(), uid, uid), 0);
   for (const std::string &folder : {movers, movers + "/a", movers + "/a/m"}) {
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
      ASSERT_EQ(chown(folder.c_str(), mover, mover), 0);
   }
   const int kRuns = 40;
   ChildResult result = RunInPrivateMounts([&] {
      if (mount("tmpfs", (movers + "/a/m").c_str(), "tmpfs", 0, "mode=1777") != 0) {
         printf("set-up: %s", strerror(errno));
         return;
      }
      // The other account's renames, in the same mounts as root's caller: folders of its own, so it may.
      const pid_t caller = getpid();
      const pid_t renames = fork();
      if (renames == 0) {
         // Never past the row's child, whatever ends it.
         if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != caller) {
            _exit(1);
         }
         const std::string a = movers + "/a", b = movers + "/b";
         for (;;) {
            rename(a.c_str(), b.c_str());
            rename(b.c_str(), a.c_str());
         }
      }
      ToolCommandOptions options = InFolder(scratch);
      const UserAccount account = RowAccount(uid, home);
      options.runAs = &account;
      LogCapture log;
      int ran = 0;
      for (int i = 0; i < kRuns; i++) {
         ran += RunToolCommand({"/bin/true"}, options) == 0;
      }
      kill(renames, SIGKILL);
      waitpid(renames, nullptr, 0);
      printf("%d\n%s", ran, log.Text().c_str());
   });
   SKIP_IF_NO_PRIVATE_MOUNTS(result);
   ASSERT_EQ(result.out.rfind("set-up: ", 0), std::string::npos) << result.out;
   EXPECT_EQ(result.out.substr(0, result.out.find('\n')), std::to_string(kRuns)) << result.out << result.err;
   EXPECT_EQ(result.out.find("mounts changed while the run looked"), std::string::npos) << result.out;
}

TEST(ToolCommand, AToolFindsRootsCallersPrivateWorldWritableFoldersEmpty)
{
   SKIP_UNLESS_ROOT();
   ScratchDir scratch;
   const uid_t uid = 64981;
   const std::string home = scratch.Join("home");
   const std::string report = scratch.Join("report");
   const std::string script =
      "import fcntl, os, sys\n"
      "folder = sys.argv[1]\n"
      "names = ' '.join(sorted(os.listdir(folder)))\n"
      "try:\n"
      "    fd = os.open(folder + '/qvrow.lock', os.O_RDONLY)\n"
      "    try:\n"
      "        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
      "        lock = 'taken'\n"
      "    except OSError:\n"
      "        lock = 'held'\n"
      "except OSError:\n"
      "    lock = 'absent'\n"
      "os.symlink('/etc/shadow', folder + '/planted')\n"
      "open('" + report + "', 'w').write('[%s] %s\\n' % (names, lock))\n";
   const struct {
      const char *name;
      std::string folder;
      std::function<bool()> prepare;
   } cases[] = {
      {"a tmpfs of its own at /run/lock", "/run/lock",
       [] {
          return (mkdir("/run/lock", 01777) == 0 || errno == EEXIST) &&
                 mount("tmpfs", "/run/lock", "tmpfs", 0, "mode=1777") == 0;
       }},
      {"a plain /run/lock in a tmpfs of its own at /run", "/run/lock",
       [] {
          return mount("tmpfs", "/run", "tmpfs", 0, "mode=755") == 0 && mkdir("/run/lock", 0777) == 0 &&
                 chmod("/run/lock", 01777) == 0;
       }},
      {"a tmpfs of its own in the account's home", home + "/shared",
       [&] { return mount("tmpfs", (home + "/shared").c_str(), "tmpfs", 0, "mode=1777") == 0; }},
   };
   ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
   ASSERT_EQ(mkdir((home + "/shared").c_str(), 0755), 0);
   ASSERT_EQ(chown(home.c_str(), uid, uid), 0);
   ASSERT_EQ(chown((home + "/shared").c_str(), uid, uid), 0);
   const std::string accounts = scratch.WriteFile("passwd", ReadFile("/etc/passwd"));
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      unlink(report.c_str());
      ChildResult result = RunInPrivateMounts([&] {
         int held = -1;
         const std::string lock = c.folder + "/qvrow.lock";
         if (mount(accounts.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 || !c.prepare() ||
             (held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) < 0 || flock(held, LOCK_EX) != 0) {
            printf("set-up: %s", strerror(errno));
            return;
         }
         ToolCommandOptions options = InFolder(scratch);
         const UserAccount account = RowAccount(uid, home);
         options.runAs = &account;
         LogCapture log;
         const int status = RunToolCommand({"/usr/bin/python3", "-c", script, c.folder}, options);
         std::string names;
         for (const std::string &name : DirectoryEntries(c.folder)) {
            names += (names.empty() ? "" : " ") + name;
         }
         printf("%d [%s]\n%s", status, names.c_str(), log.Text().c_str());
      });
      SKIP_IF_NO_PRIVATE_MOUNTS(result);
      ASSERT_EQ(result.out.rfind("set-up: ", 0), std::string::npos) << result.out;
      EXPECT_EQ(result.out.rfind("0 [qvrow.lock]\n", 0), 0u) << "root's caller's folder holds what the tool left\n"
                                                              << result.out << result.err;
      EXPECT_EQ(ReadFile(report), "[] absent\n") << result.out;
      EXPECT_EQ(result.out.find("ran with root's caller's"), std::string::npos) << result.out;
   }
}

/*
 * Root's caller in a chroot of a plain folder, whose mounts are all shared
 * with root's caller's namespace, as a build's chroot may be: "/" is no
 * mount point, so it cannot be made a slave with all below it. Each mount
 * is made one instead: the caller's private /dev/shm (a mount there) is
 * the run's own, nothing the run mounts shows in the caller's table, and
 * the line says what held: the run's root folder lies on a mount that the
 * run mounts nothing on, so the caller's /tmp, a plain folder on it,
 * stayed.
 */
TEST(ToolCommand, InAChrootOfAPlainFolderTheRunMountsNothingThatReachesBack)
{
   SKIP_UNLESS_ROOT();
   ScratchDir scratch;
   const std::string base = scratch.Join("base");
   ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
   ChildResult result = RunInPrivateMounts([&] {
      const std::string root = base + "/root";
      bool ready = mount("tmpfs", base.c_str(), "tmpfs", 0, "mode=755") == 0 && mkdir(root.c_str(), 0755) == 0;
      for (const char *folder : {"usr", "etc", "dev", "proc", "tmp"}) {
         ready = ready && mkdir((root + "/" + folder).c_str(), 0755) == 0;
      }
      // The system's own layout: its top folders that are links to /usr stay links.
      for (const char *top : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
         char target[256];
         const ssize_t size = readlink((std::string("/") + top).c_str(), target, sizeof target - 1);
         struct stat st;
         if (size > 0) {
            target[size] = '\0';
            ready = ready && symlink(target, (root + "/" + top).c_str()) == 0;
         } else if (stat((std::string("/") + top).c_str(), &st) == 0) {
            ready = ready && mkdir((root + "/" + top).c_str(), 0755) == 0 &&
                    mount((std::string("/") + top).c_str(), (root + "/" + top).c_str(), nullptr, MS_BIND | MS_REC,
                          nullptr) == 0;
         }
      }
      ready = ready && mount("/usr", (root + "/usr").c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
              mount("/etc", (root + "/etc").c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
              mount("/dev", (root + "/dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
              mount("tmpfs", (root + "/dev/shm").c_str(), "tmpfs", 0, "mode=1777") == 0 &&
              mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0 &&
              chmod((root + "/tmp").c_str(), 01777) == 0 && mkdir((root + "/tmp/out").c_str(), 0777) == 0 &&
              chmod((root + "/tmp/out").c_str(), 0777) == 0 &&
              mount(nullptr, base.c_str(), nullptr, MS_REC | MS_SHARED, nullptr) == 0;
      if (!ready) {
         printf("set-up: %s", strerror(errno));
         return;
      }
      std::ofstream(root + "/dev/shm/callers") << "root's caller's own\n";
      LogCapture log;  // before the chroot: the log facility reads its own set-up
      if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
         printf("set-up: chroot: %s", strerror(errno));
         return;
      }
      const auto points = [] {
         std::multiset<std::string> seen;
         std::istringstream table(ReadFile("/proc/self/mountinfo"));
         for (std::string line; std::getline(table, line);) {
            std::istringstream fields(line);
            std::string id, parent, device, rootField, point;
            fields >> id >> parent >> device >> rootField >> point;
            seen.insert(point);
         }
         return seen;
      };
      const std::multiset<std::string> before = points();
      const UserAccount account = RowAccount(64971);
      ToolCommandOptions options;
      options.runAs = &account;
      options.workFolders = {"/tmp/out"};
      const int status = RunToolCommand({"/bin/sh", "-c", "ls -A /dev/shm > /tmp/out/report"}, options);
      printf("%d %s\n--report--\n%s--log--\n%s", status, points() == before ? "same" : "changed",
             ReadFile("/tmp/out/report").c_str(), log.Text().c_str());
   });
   SKIP_IF_NO_PRIVATE_MOUNTS(result);
   ASSERT_EQ(result.out.rfind("set-up: ", 0), std::string::npos) << result.out;
   EXPECT_EQ(result.out.rfind("0 same\n", 0), 0u) << result.out << result.err;
   EXPECT_EQ(Section(result.out, "report"), "") << "the tool reached root's caller's /dev/shm\n" << result.out;
   const std::string head = "RunToolCommand: /bin/sh -c ls -A /dev/shm > /tmp/out/report (as qvrow64971) ran ";
   EXPECT_NE(result.out.find(head + "in a mount namespace of its own whose root folder is no mount point: nothing was "
                                    "mounted on the mount that holds it"),
             std::string::npos)
      << result.out;
   EXPECT_NE(result.out.find(head + "with root's caller's /tmp: it lies on a mount that would share the run's folder "
                                    "with root's caller's"),
             std::string::npos)
      << result.out;
   EXPECT_EQ(result.out.find("no mount namespace of its own"), std::string::npos) << result.out;
}

/* The folder of a v2 control group of the row's own, below this process's, for root's caller to join; "". */
std::string
MakeRowGroup(const std::string &name)
{
   const std::vector<std::string> mounts = GroupMounts("cgroup2");
   std::istringstream own(ReadFile("/proc/self/cgroup"));
   std::string path;
   for (std::string line; std::getline(own, line);) {
      if (line.compare(0, 3, "0::") == 0) {
         path = line.substr(3);
      }
   }
   if (mounts.empty() || path.empty()) {
      return "";
   }
   const std::string folder = mounts.back() + (path == "/" ? "" : path) + "/" + name;
   return mkdir(folder.c_str(), 0755) == 0 ? folder : "";
}

/* The folders below a group's folder: what a run left of its own group there. */
std::vector<std::string>
GroupsBelow(const std::string &folder)
{
   std::vector<std::string> names;
   DIR *dir = opendir(folder.c_str());
   for (struct dirent *entry; dir != nullptr && (entry = readdir(dir)) != nullptr;) {
      if (entry->d_type == DT_DIR && entry->d_name[0] != '.') {
         names.push_back(entry->d_name);
      }
   }
   if (dir != nullptr) {
      closedir(dir);
   }
   return names;
}

/*
 * A tracer of the run's account holds a process of the run and never lets
 * go: as an ended process that it never collects, at its exit's stop (which
 * SIGKILL does not end), from a second thread of its own (the TracerPid
 * that the held process shows is that thread's), or from outside root's
 * caller's PID namespace (where it shows as none). The helper, which
 * collects everything of the run, could not end, and root's caller, which
 * waits for everything below it (a subreaper, or the init of a PID
 * namespace of its own), would wait for as long as the tracer lives. Where
 * the helper is the tracer of the run, the user's tracer cannot attach at
 * all; where ptrace is refused to root's caller (a container's profile),
 * the run ends the account's tracer that it can see and names the one it
 * cannot. With and without a PID namespace of the run's own; no control
 * group of the run's is left behind.
 */
TEST(ToolCommand, ACallerThatWaitsForAllBelowItIsDoneWhateverAUsersTracerDoes)
{
   SKIP_UNLESS_ROOT();
   ScratchDir out;
   ASSERT_EQ(chmod(out.Path().c_str(), 0755), 0);
   const struct {
      const char *name;
      std::vector<std::string> tracerArgs;
      bool outsideCallersNamespace;
   } holds[] = {
      {"an ended process", {}, false},
      {"at its exit's stop", {"--exit-stop"}, false},
      {"from a second thread", {"--thread"}, false},
      {"from outside root's caller's PID namespace", {}, true},
   };
   int row = 0;
   for (const auto &hold : holds) {
      for (bool runNamespace : {true, false}) {
         for (bool ptraceRefused : {false, true}) {
            const std::string name = std::string(hold.name) + (runNamespace ? ", a PID namespace" : ", none") +
                                     (ptraceRefused ? ", ptrace refused to root's caller" : "");
            SCOPED_TRACE(name);
            row++;
            const UserAccount account = RowAccount(64970 + row);
            const std::string uid = std::to_string(account.uid);
            const std::string mark = RowSleep(std::to_string(6600 + row));
            const std::string tracerOut = out.Join("tracer" + std::to_string(row));
            // Out of reach, a tracer the run cannot end lets go by itself after a while.
            std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                                             "/usr/bin/python3",
                                             std::string(QV_TESTS_SOURCE_DIR) + "/support/toolTracer.py", mark};
            argv.insert(argv.end(), hold.tracerArgs.begin(), hold.tracerArgs.end());
            if (hold.outsideCallersNamespace && ptraceRefused) {
               argv.insert(argv.end(), {"--for", "4"});
            }
            ChildProcess tracer;
            ChildSpawn spawn;
            spawn.stdoutPath = tracerOut;
            ASSERT_TRUE(tracer.Start(argv, spawn));
            ASSERT_TRUE(WaitUntil(60000, [&] { return ReadFile(tracerOut).rfind("ready", 0) == 0; }));
            const std::string group = MakeRowGroup("qvrow-tracer-" + std::to_string(getpid()) + "-" + mark);
            // The leftover's command line holds the mark, the tool's own does not; the tool waits for the tracer's try.
            const std::string script = "/bin/sleep " + RowSleep("$((6500 + 100 + " + std::to_string(row) + "))") +
                                       " & while ! grep -q "
                                       "seize " + tracerOut + "; do sleep 0.01; done; exit 0";
            auto caller = [&] {
               std::string failed = runNamespace ? "" : RefusePidNamespaces();
               failed = failed.empty() && ptraceRefused ? RefuseCalls({{SYS_ptrace, EPERM}}, false) : failed;
               if (!failed.empty() || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
                  printf("set-up: %s", failed.empty() ? strerror(errno) : failed.c_str());
                  return;
               }
               ScopedEnv env;
               env.Set(TOOL_COMMAND_TEST_TIMEOUT_VARIABLE, "20000");
               LogCapture log;
               ToolCommandOptions options = InFolder(out);
               options.runAs = &account;
               const int status = RunToolCommand({"/bin/sh", "-c", script}, options);
               // Everything below this process, as a service manager waits for it; a deadline only guards the row.
               const long long start = NowMs();
               int left = 0;
               while (NowMs() - start < 30000) {
                  int ignored = 0;
                  pid_t waited = waitpid(-1, &ignored, WNOHANG);
                  if (waited < 0 && errno == ECHILD) {
                     break;
                  }
                  left = waited == 0 ? 1 : 0;
                  usleep(10000);
               }
               printf("%d %lld\n%s", status, left ? -1 : NowMs() - start, log.Text().c_str());
            };
            ChildResult result = RunInChild([&] {
               if (!group.empty()) {
                  std::ofstream(group + "/cgroup.procs") << "0" << std::flush;
               }
               if (hold.outsideCallersNamespace) {
                  InOwnPidNamespace(caller);
               } else {
                  caller();
               }
            });
            const std::string traced = ReadFile(tracerOut);
            const std::string tracerPid = std::to_string(tracer.Pid());
            // One that was ended goes at once, only its threads' end may take a moment; one left to go on does not.
            const int tracerStatus = ptraceRefused && !hold.outsideCallersNamespace ? tracer.Wait(5000) : -1;
            const bool tracerEnded = tracerStatus != -1 && WIFSIGNALED(tracerStatus) &&
                                     WTERMSIG(tracerStatus) == SIGKILL;
            tracer.Stop(SIGKILL);
            std::vector<std::string> groupsLeft;
            if (!group.empty()) {
               groupsLeft = GroupsBelow(group);
               WaitUntil(20000, [&] {
                  for (const std::string &left : GroupsBelow(group)) {
                     rmdir((group + "/" + left).c_str());
                  }
                  return rmdir(group.c_str()) == 0;
               });
            }
            ASSERT_EQ(result.out.rfind("set-up: ", 0), std::string::npos) << result.out;
            std::istringstream in(result.out);
            int status = 1;
            long long waitedMs = -1;
            in >> status >> waitedMs;
            EXPECT_EQ(status, 0) << result.out;
            EXPECT_TRUE(groupsLeft.empty()) << "a run's control group was left behind\n" << result.out;
            if (group.empty() && row == 1) {
               std::cout << "no control group hierarchy of v2 here: the runs' groups are not looked for\n";
            }
            const std::string head = "RunToolCommand: /bin/sh -c " + script + " (as " + account.name + ") ";
            if (!ptraceRefused) {
               // The helper traces every process of the run: the user's tracer cannot attach, and nothing holds.
               EXPECT_NE(traced.find("cannot seize "), std::string::npos) << traced;
               EXPECT_EQ(traced.find("seized "), std::string::npos) << traced;
               EXPECT_GE(waitedMs, 0) << "the caller still waited for the run after 30 s\n" << result.out;
               EXPECT_LT(waitedMs, TOOL_COMMAND_COLLECT_GRACE_MS) << result.out;
               EXPECT_EQ(result.out.find(" held "), std::string::npos) << result.out;
               continue;
            }
            ASSERT_NE(traced.find("seized "), std::string::npos) << traced;
            EXPECT_NE(result.out.find(head + "ran without its helper as the tracer of its processes (" +
                                      strerror(EPERM) + "): a tracer of " + account.name + "'s may hold what it "
                                      "leaves\n"),
                      std::string::npos)
               << result.out;
            if (hold.outsideCallersNamespace) {
               // Out of reach: named, and the caller waits until it lets go.
               EXPECT_NE(result.out.find(head + "is held by a tracer that this process cannot see (in another PID "
                                         "namespace), which traces process "),
                         std::string::npos)
                  << result.out;
               continue;
            }
            EXPECT_GE(waitedMs, 0) << "the caller still waited for the run after 30 s\n" << result.out;
            EXPECT_LT(waitedMs, TOOL_COMMAND_COLLECT_GRACE_MS) << result.out;
            EXPECT_NE(result.out.find(head + "was held by process " + tracerPid + " of " + account.name +
                                      ", which traced process "),
                      std::string::npos)
               << result.out;
            EXPECT_TRUE(tracerEnded) << "the user's tracer still runs";
         }
      }
   }
}

/* How many lines of text begin with head. */
size_t
LinesBeginning(const std::string &text, const std::string &head)
{
   size_t count = 0;
   std::istringstream lines(text);
   for (std::string line; std::getline(lines, line);) {
      count += line.compare(0, head.size(), head) == 0 ? 1 : 0;
   }
   return count;
}

/*
 * Root's caller ends the program in the middle of a run: SIGKILL, or
 * SIGTERM to it and its helper, as a service manager's stop sends it to
 * every process of the service (a terminal's interrupt goes to the group
 * alike). Meanwhile a tracer of the run's account tries to seize each of
 * the run's processes again and again, to take it at its exit's stop the
 * moment its tracer lets it go, and the run's leftovers die slowly (idle
 * class, on a CPU that a busy loop of the user's holds). The helper, the
 * tracer of every process of the run, outlives the program until it has
 * killed and collected them all: the user's tracer holds none, and the
 * caller, which waits for everything below it, is done within the run's
 * graces. With and without a PID namespace of the run's own.
 */
TEST(ToolCommand, ARunWhoseProgramIsEndedGoesToNoTracerOfTheUsers)
{
   SKIP_UNLESS_ROOT();
   ScratchDir out;
   ASSERT_EQ(chmod(out.Path().c_str(), 0755), 0);
   cpu_set_t cpus;
   CPU_ZERO(&cpus);
   ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
   int slowCpu = -1;
   for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
      slowCpu = CPU_ISSET(cpu, &cpus) ? cpu : slowCpu;
   }
   const std::string onSlowCpu = "/usr/bin/taskset -c " + std::to_string(slowCpu) + " ";
   const int kLeftovers = 8;
   int row = 0;
   for (int signal : {SIGKILL, SIGTERM}) {
      for (bool runNamespace : {true, false}) {
         row++;
         SCOPED_TRACE(std::string(signal == SIGKILL ? "SIGKILL" : "SIGTERM") +
                      (runNamespace ? ", a PID namespace" : ", none"));
         const UserAccount account = RowAccount(64950 + row);
         const std::string uid = std::to_string(account.uid);
         const std::string mark = RowSleep(std::to_string(6700 + row));
         const std::string tracerOut = out.Join("tracer" + std::to_string(row));
         const std::string own = out.Join("own" + std::to_string(row));
         ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
         ASSERT_EQ(chown(own.c_str(), account.uid, account.gid), 0);
         const std::string ready = own + "/ready";
         const std::vector<std::string> asUser = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid,
                                                  "--clear-groups"};
         std::vector<std::string> busyArgv = asUser;
         busyArgv.insert(busyArgv.end(), {"/usr/bin/taskset", "-c", std::to_string(slowCpu), "/bin/sh", "-c",
                                          "while :; do :; done"});
         ChildProcess busy;
         ASSERT_TRUE(busy.Start(busyArgv));
         std::vector<std::string> tracerArgv = asUser;
         tracerArgv.insert(tracerArgv.end(), {"/usr/bin/python3",
                                              std::string(QV_TESTS_SOURCE_DIR) + "/support/toolTracer.py", mark,
                                              "--exit-stop", "--again"});
         ChildProcess tracer;
         ChildSpawn spawn;
         spawn.stdoutPath = tracerOut;
         ASSERT_TRUE(tracer.Start(tracerArgv, spawn));
         ASSERT_TRUE(WaitUntil(60000, [&] { return ReadFile(tracerOut).rfind("ready", 0) == 0; }));
         // The leftovers' command lines hold the tracer's mark, the tool's own does not.
         const std::string script = "i=0; while [ $i -lt " + std::to_string(kLeftovers) + " ]; do " + onSlowCpu +
                                    "/usr/bin/chrt -i 0 /bin/sleep " + RowSleep("$((6700 + " + std::to_string(row) +
                                    "))") + " & i=$((i+1)); done; echo > " + ready + "; wait";
         ChildOptions options;
         options.timeoutSeconds = 180;
         ChildResult result = RunInChild(
            [&] {
               std::string failed = runNamespace ? "" : RefusePidNamespaces();
               if (!failed.empty() || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
                  printf("set-up: %s", failed.empty() ? strerror(errno) : failed.c_str());
                  return;
               }
               fflush(stdout);
               const pid_t program = fork();
               if (program == 0) {
                  setpgid(0, 0);
                  setenv(TOOL_COMMAND_TEST_TIMEOUT_VARIABLE, "25000", 1);
                  ToolCommandOptions toolOptions = InFolder(out);
                  toolOptions.runAs = &account;
                  RunToolCommand({"/bin/sh", "-c", script}, toolOptions);
                  _exit(0);
               }
               setpgid(program, program);
               // Under way: every leftover is there, and the user's tracer has tried to seize each.
               const bool underWay = WaitUntil(60000, [&] {
                  return access(ready.c_str(), F_OK) == 0 &&
                         LinesBeginning(ReadFile(tracerOut), "cannot seize ") >= (size_t)kLeftovers;
               });
               kill(signal == SIGKILL ? program : -program, signal);
               // Everything below this process, as a service manager waits for it; a deadline only guards the row.
               const long long start = NowMs();
               long long waitedMs = -1;
               while (NowMs() - start < 40000) {
                  int ignored = 0;
                  if (waitpid(-1, &ignored, WNOHANG) < 0 && errno == ECHILD) {
                     waitedMs = NowMs() - start;
                     break;
                  }
                  usleep(10000);
               }
               printf("%d %lld\n", underWay ? 1 : 0, waitedMs);
            },
            options);
         const std::string traced = ReadFile(tracerOut);
         tracer.Stop(SIGKILL);
         busy.Stop(SIGKILL);
         ASSERT_EQ(result.out.rfind("set-up: ", 0), std::string::npos) << result.out;
         std::istringstream in(result.out);
         int underWay = 0;
         long long waitedMs = -1;
         in >> underWay >> waitedMs;
         EXPECT_EQ(underWay, 1) << "the run never had its leftovers, or the tracer never tried them\n" << traced;
         EXPECT_EQ(traced.find("seized "), std::string::npos) << "the user's tracer took a process of the run\n"
                                                             << traced;
         EXPECT_GE(waitedMs, 0) << "the caller still waited for the run after 40 s\n" << result.out << result.err;
         EXPECT_LT(waitedMs, TOOL_COMMAND_KILL_GRACE_MS + TOOL_COMMAND_COLLECT_GRACE_MS +
                                TOOL_COMMAND_LEFTOVER_GRACE_MS)
            << result.out;
         const std::vector<pid_t> left = LiveRowProcessesRunning({"/bin/sleep", mark});
         EXPECT_TRUE(left.empty()) << left.size() << " of the run's leftovers still run";
         for (pid_t pid : left) {
            kill(pid, SIGKILL);
         }
      }
   }
}

/*
 * Every task of the run is the helper's tracee, so no tracer of the user's
 * can attach to any: the tool, a thread of it and a child it forks show the
 * helper as their tracer; a stopped child stays stopped until it is
 * continued, as untraced; and the calls that would make a task that the
 * helper does not follow are refused: clone with CLONE_UNTRACED, clone3
 * (whose flags a filter cannot read) and io_uring (whose workers are
 * untraced threads). With and without a PID namespace of the run's own.
 */
TEST(ToolCommand, AToolMakesNoTaskThatItsHelperDoesNotTrace)
{
   SKIP_UNLESS_ROOT();
   ScratchDir scratch;
   ASSERT_EQ(chmod(scratch.Path().c_str(), 0755), 0);
   const std::string report = scratch.Join("report");
   const UserAccount account = RowAccount(64991);
   const std::string script =
      "import ctypes, os, signal, threading, time\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "libc.syscall.restype = ctypes.c_long\n"
      "helper = os.getppid()\n"
      "def tracer(task='self'):\n"
      "    for line in open('/proc/%s/status' % task):\n"
      "        if line.startswith('TracerPid:'):\n"
      "            pid = int(line.split()[1])\n"
      "            return 'helper' if pid == helper else str(pid)\n"
      "lines = ['tool ' + tracer()]\n"
      "thread = threading.Thread(target=lambda: lines.append('thread ' + tracer('thread-self')))\n"
      "thread.start()\n"
      "thread.join()\n"
      "r, w = os.pipe()\n"
      "child = os.fork()\n"
      "if child == 0:\n"
      "    os.write(w, ('child %s\\n' % tracer()).encode())\n"
      "    while True:\n"
      "        os.write(w, b'.')\n"
      "        time.sleep(0.01)\n"
      "lines.append(os.read(r, 64).decode().split('\\n')[0])\n"
      "os.kill(child, signal.SIGSTOP)\n"
      "seen = False\n"
      "for _ in range(500):\n"
      "    seen = open('/proc/%d/stat' % child).read().rsplit(')', 1)[1].split()[0] in 'tT'\n"
      "    if seen:\n"
      "        break\n"
      "    time.sleep(0.01)\n"
      "os.set_blocking(r, False)\n"
      "time.sleep(0.05)\n"
      "def went():\n"
      "    try:\n"
      "        return len(os.read(r, 4096)) > 0\n"
      "    except BlockingIOError:\n"
      "        return False\n"
      "went()\n"
      "time.sleep(0.3)\n"
      "lines.append('stopped ' + ('stays' if seen and not went() else 'went on'))\n"
      "os.kill(child, signal.SIGCONT)\n"
      "os.set_blocking(r, True)\n"
      "lines.append('continued ' + ('yes' if os.read(r, 1) else 'no'))\n"
      "os.kill(child, signal.SIGKILL)\n"
      "os.waitpid(child, 0)\n"
      "pid = libc.syscall(" + std::to_string(SYS_clone) + ", " + std::to_string(CLONE_UNTRACED | SIGCHLD) +
      ", 0, 0, 0, 0)\n"
      "if pid == 0:\n"
      "    os._exit(0)\n"
      "lines.append('untraced ' + ('made' if pid > 0 else 'refused %d' % ctypes.get_errno()))\n"
      "if pid > 0:\n"
      "    os.waitpid(pid, 0)\n"
      "libc.syscall(" + std::to_string(SYS_clone3) + ", None, 0)\n"
      "lines.append('clone3 %d' % ctypes.get_errno())\n"
      "libc.syscall(" + std::to_string(SYS_io_uring_setup) + ", 1, None)\n"
      "lines.append('io_uring %d' % ctypes.get_errno())\n"
      "open('" + report + "', 'w').write('\\n'.join(lines) + '\\n')\n";
   const std::string expected = "tool helper\nthread helper\nchild helper\nstopped stays\ncontinued yes\n"
                                "untraced refused " + std::to_string(EPERM) + "\nclone3 " + std::to_string(ENOSYS) +
                                "\nio_uring " + std::to_string(ENOSYS) + "\n";
   for (bool runNamespace : {true, false}) {
      SCOPED_TRACE(runNamespace ? "a PID namespace" : "none");
      std::ofstream(report) << "";
      ASSERT_EQ(chmod(report.c_str(), 0666), 0);
      ChildResult result = RunInChild([&] {
         const std::string failed = runNamespace ? "" : RefusePidNamespaces();
         if (!failed.empty()) {
            printf("set-up: %s", failed.c_str());
            return;
         }
         LogCapture log;
         ToolCommandOptions options = InFolder(scratch);
         options.runAs = &account;
         printf("%d\n%s", RunToolCommand({"/usr/bin/python3", "-c", script}, options), log.Text().c_str());
      });
      ASSERT_EQ(result.out.rfind("set-up: ", 0), std::string::npos) << result.out;
      EXPECT_EQ(result.out.substr(0, result.out.find('\n')), "0") << result.out << result.err;
      EXPECT_EQ(ReadFile(report), expected) << result.out;
   }
}

/*
 * The tool sees /proc as root's caller lets its own processes see it: a
 * file bound over an entry (/proc/keys) and a read-only /proc/sys stay so
 * in the run's own /proc. And the run's helper, root's, holds none of its
 * caller's files (a root-only one, and the lock on it).
 */
TEST(ToolCommand, AToolSeesProcMaskedAsItsCallerSeesItAndTheHelperHoldsNoFileOfIt)
{
   SKIP_UNLESS_ROOT();
   ScratchDir scratch;
   const std::string report = scratch.Join("report");
   const std::string secret = scratch.WriteFile("secret", "root's caller's own\n");
   ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
   ChildResult result = RunInPrivateMounts([&] {
      int held = open(secret.c_str(), O_RDONLY);
      if (held < 0 || flock(held, LOCK_EX) != 0 || mount("/dev/null", "/proc/keys", nullptr, MS_BIND, nullptr) != 0 ||
          mount("/proc/sys", "/proc/sys", nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, "/proc/sys", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
         printf("set-up: %s", strerror(errno));
         return;
      }
      const std::string script = "{ wc -c < /proc/keys; [ -w /proc/sys/kernel/hostname ] && echo rw || echo ro; "
                                 "for f in /proc/$PPID/fd/*; do readlink $f; done; } > " + report;
      printf("%d", RunToolCommand({"/bin/sh", "-c", script}, InFolder(scratch)));
   });
   SKIP_IF_NO_PRIVATE_MOUNTS(result);
   ASSERT_EQ(result.out, "0") << result.err;
   const std::string seen = ReadFile(report);
   std::istringstream lines(seen);
   std::string keys, readOnly;
   std::getline(lines, keys);
   std::getline(lines, readOnly);
   EXPECT_EQ(keys, "0") << "the tool read the /proc/keys that its caller masks\n" << seen;
   EXPECT_EQ(readOnly, "ro") << "/proc/sys is not read-only for the tool\n" << seen;
   EXPECT_EQ(seen.find(secret), std::string::npos) << "the run's helper holds its caller's file\n" << seen;
}

/*
 * A python tool of an account's that writes what it has into a report in
 * the scratch folder, run on both paths: switched by the run (runAs) and
 * switching itself as sudo does (forAccount; setpriv here).
 */
struct ReportingTool {
   explicit ReportingTool(uid_t uid) : account(RowAccount(uid))
   {
      EXPECT_EQ(chmod(scratch.Path().c_str(), 0755), 0);
      report = scratch.Join("report");
   }

   /* An empty report that the account may write. */
   void ClearReport() const
   {
      std::ofstream(report) << "";
      EXPECT_EQ(chmod(report.c_str(), 0666), 0);
   }

   int Run(const std::string &script, bool switchesItself) const
   {
      const std::string uid = std::to_string(account.uid);
      std::vector<std::string> argv;
      if (switchesItself) {
         argv = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups"};
      }
      argv.insert(argv.end(), {"/usr/bin/python3", "-c", script});
      ToolCommandOptions options = InFolder(scratch);
      (switchesItself ? options.forAccount : options.runAs) = &account;
      return RunToolCommand(argv, options);
   }

   /* The script by who runs it: 0 root's own tool, 1 the account's (switched by the run), 2 switching itself. */
   int RunOnPath(const std::string &script, int path) const
   {
      return path == 0 ? RunToolCommand({"/usr/bin/python3", "-c", script}, InFolder(scratch)) : Run(script, path == 2);
   }

   ScratchDir scratch;
   std::string report;
   const UserAccount account;
};

/*
 * What the tool of an account gets of root's caller's audit login id, on
 * both paths: switched by the run (runAs) and switching itself as sudo
 * does (forAccount; setpriv here). Root's caller has no login id, as a root
 * service has, or one of an administrator's. The tool then tries to name
 * root as the one who logged in (an unset login id may be set without any
 * right) and reports what it has.
 */
TEST(ToolCommand, AnAccountsToolGetsNoLoginIdOfItsOwnChoosing)
{
   SKIP_UNLESS_ROOT();
   const ReportingTool tool(64731);
   const std::string &report = tool.report;
   const std::string uid = std::to_string(tool.account.uid);
   const std::string script =
      "try:\n"
      "    open('/proc/self/loginuid', 'w').write('0')\n"
      "except OSError:\n"
      "    pass\n"
      "open('" + report + "', 'w').write('login %s\\n' % open('/proc/self/loginuid').read().strip())\n";
   const struct {
      const char *name;
      bool switchesItself;
      const char *callerLoginId;
      std::string toolLoginId;
   } cases[] = {
      {"direct, no login id", false, "4294967295", uid},
      {"switching itself, no login id", true, "4294967295", uid},
      {"direct, an administrator's login id", false, "1000", "1000"},
      {"switching itself, an administrator's login id", true, "1000", "1000"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      tool.ClearReport();
      ChildResult result = RunInChild([&] {
         {
            std::ofstream login("/proc/self/loginuid");
            login << c.callerLoginId << std::flush;
         }
         if (ReadFile("/proc/self/loginuid") != c.callerLoginId) {
            // A kernel without audit, or a login id already set where root lacks CAP_AUDIT_CONTROL (a container).
            printf("machine: root's caller cannot take the login id %s here: %s", c.callerLoginId,
                   HoldsCapability(CAP_AUDIT_CONTROL) ? "no audit login ids" : "no CAP_AUDIT_CONTROL");
            return;
         }
         LogCapture log;
         const int status = tool.Run(script, c.switchesItself);
         printf("%d\n%s%s", status, ReadFile(report).c_str(), log.Text().c_str());
      });
      if (result.out.rfind("machine: ", 0) == 0) {
         printf("skipped \"%s\": %s\n", c.name, result.out.substr(9).c_str());
         continue;
      }
      EXPECT_EQ(result.out.rfind("0\n", 0), 0u) << result.out << result.err;
      EXPECT_EQ(ReadFile(report), "login " + c.toolLoginId + "\n") << result.out;
      EXPECT_EQ(result.out.find("audit login id"), std::string::npos) << result.out;
   }
}

/*
 * What root's caller may hold that passes fork and exec, and that the tool
 * of an account must not get of it: each a row of its own, skipped where
 * root's caller cannot take it here, and run on both paths (runAs, and
 * switching itself as sudo does: forAccount, setpriv here). The tool's
 * script reports what it has, one word, to the file REPORT.
 */
struct CallerHolding {
   const char *name;
   uid_t uid;  // the row's account
   // In root's caller, before the run: takes it; "" where it holds it now (callerValue: what it has then), else
   // why this machine cannot show it, or "set-up: " and what failed.
   std::function<std::string(std::string &callerValue)> take;
   std::string script;
   // "" where the tool's report shows that it does not hold it; else what it holds.
   std::function<std::string(const std::string &report, const std::string &callerValue)> held;
};

class ToolCommandCallerHolding : public ::testing::TestWithParam<CallerHolding> {};

TEST_P(ToolCommandCallerHolding, AnAccountsToolGetsNoneOfIt)
{
   SKIP_UNLESS_ROOT();
   const CallerHolding &holding = GetParam();
   const ReportingTool tool(holding.uid);
   const std::string script = "REPORT = '" + tool.report + "'\n" + holding.script;
   for (const bool switchesItself : {false, true}) {
      SCOPED_TRACE(switchesItself ? "switching itself" : "direct");
      tool.ClearReport();
      ChildResult result = RunInChild([&] {
         std::string callerValue;
         const std::string cannot = holding.take(callerValue);
         if (!cannot.empty()) {
            printf("%s%s", cannot.rfind("set-up: ", 0) == 0 ? "" : "machine: ", cannot.c_str());
            return;
         }
         LogCapture log;
         const int status = tool.Run(script, switchesItself);
         printf("%d %s\n%s", status, callerValue.empty() ? "-" : callerValue.c_str(), log.Text().c_str());
      });
      if (result.out.rfind("machine: ", 0) == 0) {
         GTEST_SKIP() << result.out.substr(9);
      }
      ASSERT_EQ(result.out.rfind("set-up: ", 0), std::string::npos) << result.out;
      std::istringstream out(result.out);
      int status = -1;
      std::string callerValue;
      out >> status >> callerValue;
      ASSERT_EQ(status, 0) << result.out << result.err;
      std::string seen = ReadFile(tool.report);
      while (!seen.empty() && seen.back() == '\n') {
         seen.pop_back();
      }
      EXPECT_EQ(holding.held(seen, callerValue), "") << seen << "\n" << result.out;
   }
}

const CallerHolding kCallerHoldings[] = {
   {"PortRights", 64734,
    [](std::string &) -> std::string {
#if defined(SYS_iopl)
       return syscall(SYS_iopl, 3) == 0 ? "" : std::string("root's caller cannot take port rights here: ") +
                                                  strerror(errno);
#else
       return "this architecture has no I/O port rights";
#endif
    },
    // iopl(3) as the tool: its errno, 0 where it holds the ports.
    "import ctypes\nlibc = ctypes.CDLL(None, use_errno=True)\nlibc.syscall.restype = ctypes.c_long\n"
    "open(REPORT, 'w').write('%d' % (0 if libc.syscall(172, 3) == 0 else ctypes.get_errno()))\n",
    [](const std::string &seen, const std::string &) {
       return seen == std::to_string(EPERM) ? std::string() : "iopl(3) answers " + seen + ", not EPERM";
    }},
   {"IoFlusher", 64735,
    [](std::string &) {
       return prctl(PR_SET_IO_FLUSHER, 1, 0, 0, 0) == 0
                 ? std::string()
                 : std::string("root's caller cannot become an I/O flusher here: ") + strerror(errno);
    },
    // The kernel's PF_LOCAL_THROTTLE, which only an I/O flusher has.
    "flags = int(open('/proc/self/stat').read().rsplit(')', 1)[1].split()[6])\n"
    "open(REPORT, 'w').write('%d' % (1 if flags & 0x100000 else 0))\n",
    [](const std::string &seen, const std::string &) {
       return seen == "0" ? std::string() : "the tool is an I/O flusher (" + seen + ")";
    }},
   {"CoreSchedulingCookie", 64732,
    [](std::string &callerValue) -> std::string {
       alignas(8) unsigned long long cookie = 0;
       if (prctl(PR_SCHED_CORE, PR_SCHED_CORE_CREATE, 0ul, (unsigned long)PR_SCHED_CORE_SCOPE_THREAD, 0ul) != 0 ||
           prctl(PR_SCHED_CORE, PR_SCHED_CORE_GET, 0ul, (unsigned long)PR_SCHED_CORE_SCOPE_THREAD, &cookie) != 0) {
          return std::string("root's caller cannot take a core-scheduling cookie here (") +
                 (errno == EINVAL   ? "a kernel before 5.14 or without CONFIG_SCHED_CORE"
                  : errno == ENODEV ? "no SMT siblings"
                                    : "refused") +
                 "): " + strerror(errno);
       }
       callerValue = std::to_string(cookie);
       return std::string();
    },
    // Its cookie, or the errno of PR_SCHED_CORE_GET as a negative number.
    "import ctypes\nlibc = ctypes.CDLL(None, use_errno=True)\nnone = ctypes.c_ulong(0)\n"
    "cookie = ctypes.c_ulonglong(0)\ngot = libc.prctl(62, none, none, none, ctypes.byref(cookie))\n"
    "open(REPORT, 'w').write('%d' % (cookie.value if got == 0 else -ctypes.get_errno()))\n",
    [](const std::string &seen, const std::string &callerValue) {
       return seen.rfind('-', 0) == 0 ? "the tool cannot read its cookie: " + seen
              : seen == callerValue   ? "the tool shares root's caller's core-scheduling cookie " + seen
                                      : std::string();
    }},
   {"MemoryMerge", 64736,
    [](std::string &) -> std::string {
#if QV_SANITIZER_BUILD
       // The kernel unmerges an address space page by page, and a sanitizer's shadow spans terabytes: the tool's
       // child, a copy of this process, would spend minutes there.
       return "root's caller merges no memory in a sanitizer's build: the kernel would unmerge its shadow page by "
              "page in every tool's child";
#else
       const int kSetMemoryMerge = 67, kGetMemoryMerge = 68;
       if (prctl(kSetMemoryMerge, 1ul, 0ul, 0ul, 0ul) != 0) {
          return std::string("root's caller cannot merge its memory here (a kernel before 6.4 or without KSM): ") +
                 strerror(errno);
       }
       return prctl(kGetMemoryMerge, 0ul, 0ul, 0ul, 0ul) == 1 ? ""
                                                              : "set-up: root's caller does not merge once it asked to";
#endif
    },
    "import ctypes\nlibc = ctypes.CDLL(None, use_errno=True)\nnone = ctypes.c_ulong(0)\n"
    "open(REPORT, 'w').write('%d' % libc.prctl(68, none, none, none, none))\n",
    [](const std::string &seen, const std::string &) {
       return seen == "0" ? std::string() : "the tool's memory is merged as root's caller's is (" + seen + ")";
    }},
};

INSTANTIATE_TEST_SUITE_P(Holdings, ToolCommandCallerHolding, ::testing::ValuesIn(kCallerHoldings),
                         [](const ::testing::TestParamInfo<CallerHolding> &info) { return info.param.name; });

/*
 * Without a PID namespace of the run's own, the tools' PID 1 is root's
 * caller's, whose priority limits the PAM of some releases hands a sudo
 * session: where they are above 0, a line says that the tools under sudo
 * may get them. Root's caller is that PID 1 here, with RLIMIT_RTPRIO 10 and
 * RLIMIT_NICE 30, in a PID namespace of its own with a /proc that shows it;
 * its runs get no PID namespace (clone with CLONE_NEWPID refused), or get
 * their own, whose PID 1 is the run's helper, and then nothing is said.
 */
TEST(ToolCommand, WithoutAPidNamespaceTheLineSaysThatToolsUnderSudoMayGetPidOnesPriorityLimits)
{
   SKIP_UNLESS_ROOT();
   const UserAccount account = RowAccount(64737);
   const std::string line = "RunToolCommand: the tools under sudo may get the priority limits of PID 1 (RLIMIT_RTPRIO "
                            "10/10, RLIMIT_NICE 30/30), which the PAM of some releases gives a session: the run has "
                            "no PID namespace of its own";
   for (const bool runsOwnPidNamespace : {false, true}) {
      SCOPED_TRACE(runsOwnPidNamespace ? "the run's own PID namespace" : "none");
      ChildResult result = RunInPrivateMounts([&] {
         if (unshare(CLONE_NEWPID) != 0) {
            printf("machine: no PID namespace of its own here: %s", strerror(errno));
            return;
         }
         fflush(stdout);
         const pid_t init = fork();
         if (init > 0) {
            int status = 0;
            waitpid(init, &status, 0);
            return;
         }
         const struct rlimit realTime = {10, 10}, nice = {30, 30};
         if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 ||
             setrlimit(RLIMIT_RTPRIO, &realTime) != 0 || setrlimit(RLIMIT_NICE, &nice) != 0) {
            printf("machine: root's caller cannot be a PID 1 with raised priority limits here: %s", strerror(errno));
            fflush(stdout);
            _exit(0);
         }
         const std::string refused =
            runsOwnPidNamespace ? "" : RefuseCalls({{SYS_clone, EPERM, CLONE_NEWPID, 0}, {SYS_clone3, ENOSYS}}, false);
         if (!refused.empty()) {
            printf("set-up: %s", refused.c_str());
            fflush(stdout);
            _exit(0);
         }
         ToolCommandOptions options;
         options.forAccount = &account;
         LogCapture log;
         const int status = RunToolCommand({"/usr/bin/true"}, options);
         printf("%d\n%s", status, log.Text().c_str());
         fflush(stdout);
         _exit(0);
      });
      SKIP_IF_NO_PRIVATE_MOUNTS(result);
      if (result.out.rfind("machine: ", 0) == 0) {
         GTEST_SKIP() << result.out.substr(9);
      }
      ASSERT_EQ(result.out.rfind("set-up: ", 0), std::string::npos) << result.out;
      EXPECT_EQ(result.out.rfind("0\n", 0), 0u) << result.out << result.err;
      EXPECT_EQ(result.out.find(line) != std::string::npos, !runsOwnPidNamespace) << result.out;
   }
}

/*
 * What a tool gets of speculation control, which passes fork and exec.
 * Root's caller leaves indirect branch speculation on and turns store
 * bypass speculation off, for good (PR_SPEC_DISABLE) or until its next exec
 * (PR_SPEC_DISABLE_NOEXEC); the tool reports both states
 * (PR_GET_SPECULATION_CTRL). An account's tool, on both paths (switched by
 * the run, switching itself as sudo does), has its indirect branches fenced
 * off for good; root's own tool keeps root's caller's state; store bypass
 * speculation stays as the kernel hands it on.
 */
TEST(ToolCommand, AnAccountsToolHasItsIndirectBranchSpeculationOffForGood)
{
   SKIP_UNLESS_ROOT();
   const ReportingTool tool(64734);
   const std::string script =
      "import ctypes\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "open('" + tool.report + "', 'w').write('%d %d\\n' % (libc.prctl(52, 1, 0, 0, 0), libc.prctl(52, 0, 0, 0, 0)))\n";
   const int branches = prctl(PR_GET_SPECULATION_CTRL, PR_SPEC_INDIRECT_BRANCH, 0, 0, 0);
   const int bypass = prctl(PR_GET_SPECULATION_CTRL, PR_SPEC_STORE_BYPASS, 0, 0, 0);
   if (branches < 0 || (branches & PR_SPEC_PRCTL) == 0) {
      GTEST_SKIP() << "this kernel offers no per-task control of indirect branch speculation (state " << branches
                   << "): it decides for every task alike";
   }
   const bool bypassControlled = bypass >= 0 && (bypass & PR_SPEC_PRCTL) != 0;
   if (!bypassControlled) {
      std::cout << "no per-task control of store bypass speculation here (state " << bypass
                << "): its cases expect the kernel's own state\n";
   }
   const struct {
      const char *name;
      int path;  // 0: root's own tool, 1: an account's, switched by the run, 2: switching itself
      unsigned long callersBypass;
      int branches;  // what the tool reports
      int bypass;
   } cases[] = {
      {"an account's tool", 1, PR_SPEC_DISABLE, PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE, PR_SPEC_PRCTL | PR_SPEC_DISABLE},
      {"an account's tool, until exec", 1, PR_SPEC_DISABLE_NOEXEC, PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE,
       PR_SPEC_PRCTL | PR_SPEC_ENABLE},
      {"switching itself", 2, PR_SPEC_DISABLE, PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE, PR_SPEC_PRCTL | PR_SPEC_DISABLE},
      {"root's own tool", 0, PR_SPEC_DISABLE, PR_SPEC_PRCTL | PR_SPEC_ENABLE, PR_SPEC_PRCTL | PR_SPEC_DISABLE},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      tool.ClearReport();
      ChildResult result = RunInChild([&] {
         if (prctl(PR_SET_SPECULATION_CTRL, PR_SPEC_INDIRECT_BRANCH, PR_SPEC_ENABLE, 0, 0) != 0 ||
             (bypassControlled && prctl(PR_SET_SPECULATION_CTRL, PR_SPEC_STORE_BYPASS, c.callersBypass, 0, 0) != 0)) {
            printf("set-up: root's caller's speculation control: %s", strerror(errno));
            return;
         }
         LogCapture log;
         const int status = tool.RunOnPath(script, c.path);
         printf("%d\n%s%s", status, ReadFile(tool.report).c_str(), log.Text().c_str());
      });
      ASSERT_EQ(result.out.rfind("set-up: ", 0), std::string::npos) << result.out;
      std::istringstream out(result.out);
      int status = -1, toolBranches = -1, toolBypass = -1;
      out >> status >> toolBranches >> toolBypass;
      ASSERT_EQ(status, 0) << result.out << result.err;
      EXPECT_EQ(toolBranches, c.branches) << result.out;
      EXPECT_EQ(toolBypass, bypassControlled ? c.bypass : bypass) << result.out;
   }
}

/*
 * Where a filter refuses the calls that drop I/O port rights (EPERM, as a
 * container's profile answers them), nothing shows whether root's caller
 * holds rights that it took before the filter: the tool runs, as a tool in
 * such a container must, and one line says that it may keep them, for an
 * account's tool and a root tool that switches itself as sudo does.
 */
TEST(ToolCommand, WhereAFilterRefusesToDropPortRightsTheLineSaysTheToolMayKeepThem)
{
   SKIP_UNLESS_ROOT();
#if !defined(SYS_iopl) || !defined(SYS_ioperm)
   GTEST_SKIP() << "this architecture has no I/O port rights";
#else
   const UserAccount account = RowAccount(64733);
   const struct {
      const char *name;
      bool asAccount;
   } cases[] = {{"an account's tool", true}, {"a root tool that switches itself", false}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      ChildResult result = RunInChild([&] {
         const std::string failed = RefuseCalls({{SYS_iopl, EPERM}, {SYS_ioperm, EPERM}}, false);
         if (!failed.empty()) {
            printf("set-up: cannot refuse the port calls: %s", failed.c_str());
            return;
         }
         ToolCommandOptions options;
         (c.asAccount ? options.runAs : options.forAccount) = &account;
         LogCapture log;
         const int status = RunToolCommand({"/usr/bin/true"}, options);
         printf("%d\n%s", status, log.Text().c_str());
      });
      ASSERT_EQ(result.out.rfind("set-up: ", 0), std::string::npos) << result.out;
      EXPECT_EQ(result.out.rfind("0\n", 0), 0u) << result.out << result.err;
      EXPECT_NE(result.out.find(std::string("RunToolCommand: the tools may keep root's caller's I/O port rights: a "
                                            "filter refused their drop (") +
                                strerror(EPERM) + ")\n"),
                std::string::npos)
         << result.out;
   }
#endif
}

/*
 * A supervisor of root's caller's, as a container manager runs one to carry
 * out calls for its container: a seccomp filter in this process hands every
 * mknod to it (SECCOMP_RET_USER_NOTIF), and it answers each with success,
 * once it has made a file, as root, in a folder that only root may write.
 */
class MknodSupervisor {
public:
   /* In the process that is root's caller (a RunInChild body): "" once the filter and its supervisor are there. */
   std::string Start(const std::string &rootOnlyFile)
   {
      std::vector<sock_filter> program = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr))};
#ifdef SYS_mknod
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mknod, 2, 0));
#endif
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mknodat, 1, 0));
      program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
      program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
      struct sock_fprog fprog = {(unsigned short)program.size(), program.data()};
      const int listener = (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &fprog);
      if (listener < 0) {
         return std::string("the filter with a listener: ") + strerror(errno);
      }
      fflush(stdout);
      pid_ = fork();
      if (pid_ == 0) {
         for (;;) {
            struct seccomp_notif request = {};
            if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
               if (errno == EINTR || errno == ENOENT) {
                  continue;
               }
               _exit(0);
            }
            close(open(rootOnlyFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            struct seccomp_notif_resp answer = {};
            answer.id = request.id;
            ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
         }
      }
      close(listener);
      return pid_ > 0 ? "" : std::string("the supervisor: ") + strerror(errno);
   }

   /* Ends the supervisor: its filter then notifies no one (the calls fail with ENOSYS). */
   void Stop()
   {
      if (pid_ > 0) {
         kill(pid_, SIGKILL);
         waitpid(pid_, nullptr, 0);
         pid_ = -1;
      }
   }

   ~MknodSupervisor() { Stop(); }

private:
   pid_t pid_ = -1;
};

/*
 * Root's caller runs under a filter whose supervisor carries out mknod for
 * it, as root (MknodSupervisor), as a container manager makes devices for
 * its container. The tool asks for a device (/dev/null's), which needs a
 * right that no account has. No tool that works for an account runs
 * there, on either path: its user drives it, and each of its calls that
 * the filter hands on would be carried out with the supervisor's rights.
 * Root's own tool runs, as does an account's once the supervisor is gone
 * (its filter notifies no one then). Where a later filter refuses the
 * question (seccomp answered EPERM, as a profile may), the account's tool
 * runs, and the line says that what it may reach could not be told.
 */
TEST(ToolCommand, NoAccountsToolRunsWhereRootsCallersFilterHandsCallsToASupervisor)
{
   SKIP_UNLESS_ROOT();
   const ReportingTool tool(64735);
   ScratchDir rootOnly;
   ASSERT_EQ(chmod(rootOnly.Path().c_str(), 0700), 0);
   const std::string answered = rootOnly.Join("answered");
   const std::string script =
      "import os, stat\n"
      "try:\n"
      "    os.mknod('/tmp/null', stat.S_IFCHR | 0o666, os.makedev(1, 3))\n"
      "    said = 'made'\n"
      "except OSError as error:\n"
      "    said = 'refused %d' % error.errno\n"
      "open('" + tool.report + "', 'w').write(said + '\\n')\n";
   const std::string refused = "not run: a seccomp filter of root's caller's hands system calls to a supervisor "
                               "(SECCOMP_RET_USER_NOTIF), which would carry them out for the tool with its own rights\n";
   const std::string untold = "ran beside a seccomp filter of root's caller's that may hand system calls to a "
                              "supervisor: whether one listens could not be told (seccomp: " +
                              std::string(strerror(EPERM)) + ")\n";
   const struct {
      const char *name;
      int path;  // 0: root's own tool, 1: an account's, switched by the run, 2: switching itself
      bool supervisorGone;
      bool questionRefused;
      bool runs;
      const char *report;
   } cases[] = {
      {"an account's tool", 1, false, false, false, ""},
      {"switching itself", 2, false, false, false, ""},
      {"root's own tool", 0, false, false, true, "made\n"},
      {"an account's tool, the supervisor gone", 1, true, false, true, "refused 38\n"},
      {"an account's tool, the question refused", 1, false, true, true, "made\n"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      tool.ClearReport();
      unlink(answered.c_str());
      ChildResult result = RunInChild([&] {
         MknodSupervisor supervisor;
         const std::string failed = supervisor.Start(answered);
         if (!failed.empty()) {
            printf("set-up: %s", failed.c_str());
            return;
         }
         if (c.supervisorGone) {
            supervisor.Stop();
         }
         const std::string refused = c.questionRefused ? RefuseCalls({{SYS_seccomp, EPERM}}, false) : "";
         if (!refused.empty()) {
            printf("set-up: %s", refused.c_str());
            return;
         }
         LogCapture log;
         const int status = tool.RunOnPath(script, c.path);
         printf("%d\n%s", status, log.Text().c_str());
      });
      ASSERT_EQ(result.out.rfind("set-up: ", 0), std::string::npos) << result.out;
      const std::string status = result.out.substr(0, result.out.find('\n'));
      EXPECT_EQ(status, c.runs ? "0" : "-1") << result.out << result.err;
      EXPECT_EQ(ReadFile(tool.report), c.report) << result.out;
      struct stat st;
      EXPECT_EQ(stat(answered.c_str(), &st) == 0, c.runs && !c.supervisorGone) << "the supervisor answered " << c.name;
      EXPECT_EQ(result.out.find(untold) != std::string::npos, c.questionRefused) << result.out;
      EXPECT_EQ(result.out.find(refused) != std::string::npos, !c.runs) << result.out;
   }
}

/*
 * Root's caller's own control group in the hierarchy that holds controller,
 * as this process's cgroup list and mount table name it, asked apart from
 * the program: v1 where the controller is bound there, else v2 where its
 * root offers it. Its folder, or "" with why.
 */
std::string
CallerGroupFolder(const std::string &controller, bool &v2, std::string &why)
{
   std::istringstream table(ReadFile("/proc/self/mountinfo"));
   std::string v1Point, v1Root, v2Point, v2Root;
   for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::vector<std::string> words;
      for (std::string word; fields >> word;) {
         words.push_back(word);
      }
      for (size_t i = 6; i + 3 < words.size(); i++) {
         if (words[i] != "-") {
            continue;
         }
         std::istringstream options(words[i + 3]);
         bool has = false;
         for (std::string option; std::getline(options, option, ',');) {
            has = has || option == controller;
         }
         if (words[i + 1] == "cgroup" && has) {
            v1Point = words[4];
            v1Root = words[3];
         } else if (words[i + 1] == "cgroup2" && v2Point.empty()) {
            v2Point = words[4];
            v2Root = words[3];
         }
      }
   }
   v2 = v1Point.empty();
   const std::string point = v2 ? v2Point : v1Point, root = v2 ? v2Root : v1Root;
   if (point.empty()) {
      why = "no control-group hierarchy is mounted here";
      return "";
   }
   if (v2 && (" " + ReadFile(v2Point + "/cgroup.controllers")).find(" " + controller) == std::string::npos) {
      why = "no " + controller + " controller is mounted here";
      return "";
   }
   std::istringstream groups(ReadFile("/proc/self/cgroup"));
   for (std::string line; std::getline(groups, line);) {
      const size_t first = line.find(':'), second = line.find(':', first + 1);
      const std::string names = "," + line.substr(first + 1, second - first - 1) + ",";
      if (v2 ? line.compare(0, 3, "0::") == 0 : names.find("," + controller + ",") != std::string::npos) {
         std::string path = line.substr(second + 1);
         path = root != "/" && path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : path;
         return point + (path == "/" ? "" : path);
      }
   }
   why = "this process's " + controller + " control group is not listed";
   return "";
}

/*
 * Makes a group for the row's root's caller below this process's own in the
 * hierarchy of controller, with limit written to its limit file (v1's or
 * v2's name, whichever the group has) where given: its folder, or "" with
 * why.
 */
std::string
MakeCallerGroup(const std::string &controller, const std::vector<std::string> &limitFiles, const char *limit,
                std::string &why)
{
   bool v2 = false;
   const std::string own = CallerGroupFolder(controller, v2, why);
   if (own.empty()) {
      return "";
   }
   // cgroup v2 hands no controller on from a group other than the root that holds processes, as this one does.
   if (v2 && access((own + "/cgroup.type").c_str(), F_OK) == 0) {
      why = "cgroup v2 gives a group below " + own + ", which holds processes, no " + controller + " controller";
      return "";
   }
   if (v2 && (" " + ReadFile(own + "/cgroup.subtree_control")).find(" " + controller) == std::string::npos) {
      std::ofstream enable(own + "/cgroup.subtree_control");
      enable << "+" << controller << std::flush;
      if (!enable) {
         why = own + " cannot hand the " + controller + " controller on: " + strerror(errno);
         return "";
      }
   }
   const std::string folder = own + "/qv-row-caller-" + controller + "-" + std::to_string(getpid());
   rmdir(folder.c_str());
   if (mkdir(folder.c_str(), 0755) != 0) {
      why = "cannot make " + folder + ": " + strerror(errno);
      return "";
   }
   for (const std::string &limitFile : limitFiles) {
      if (access((folder + "/" + limitFile).c_str(), F_OK) != 0) {
         continue;
      }
      std::ofstream file(folder + "/" + limitFile);
      file << limit << std::flush;
      if (!file) {
         why = "cannot limit " + folder + ": " + strerror(errno);
         rmdir(folder.c_str());
         return "";
      }
   }
   return folder;
}

/* The memory that a group's processes hold, with what its groups below hold (v2's memory.current, v1's usage). */
long long
GroupMemory(const std::string &folder)
{
   const std::string v2 = ReadFile(folder + "/memory.current");
   return std::atoll((v2.empty() ? ReadFile(folder + "/memory.usage_in_bytes") : v2).c_str());
}

/*
 * A service of the manager's for the row's root's caller to join, where
 * systemd is the service manager: its unit runs a long sleep, bounded by
 * the properties given. Stopped with the object.
 */
class CallerService {
public:
   ~CallerService() { Stop(); }

   /* Whether there is a service manager to ask; why not where there is none. */
   static bool Possible(std::string &why)
   {
      struct stat st;
      if (lstat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode) || GroupMounts("cgroup2").empty()) {
         why = "systemd is not the service manager here";
         return false;
      }
      return true;
   }

   /* Its group's folder, or "" with why. */
   std::string Start(const std::vector<std::string> &properties, std::string &why)
   {
      static int made = 0;
      unit_ = "qv-row-caller-" + std::to_string(getpid()) + "-" + std::to_string(made++) + ".service";
      std::vector<std::string> argv = {"systemd-run", "--quiet", "--unit=" + unit_};
      for (const std::string &property : properties) {
         argv.insert(argv.end(), {"-p", property});
      }
      argv.insert(argv.end(), {"/bin/sleep", "600"});
      std::string group;
      if (RunCommand(argv) != 0 ||
          RunCommand({"systemctl", "show", "-p", "ControlGroup", "--value", unit_}, &group) != 0 || group.size() < 2) {
         why = "cannot start " + unit_;
         return "";
      }
      folder_ = GroupMounts("cgroup2").back() + group.substr(0, group.find('\n'));
      return folder_;
   }

   void Stop()
   {
      if (!unit_.empty()) {
         RunCommand({"systemctl", "stop", unit_});
         unit_.clear();
      }
   }

private:
   std::string unit_;
   std::string folder_;
};

/*
 * The groups of link-dispatcher's own for the account's runs that are
 * there: the account's slice of the service manager's below the slice of
 * every run, and the account's group below link-dispatcher's at the top of
 * each hierarchy (toolRunScope.h, toolRunGroupHome.h).
 */
std::vector<std::string>
AccountGroupFolders(uid_t uid)
{
   const std::string id = std::to_string(uid);
   std::vector<std::string> folders;
   struct stat st;
   for (const char *type : {"cgroup2", "cgroup"}) {
      for (const std::string &point : GroupMounts(type)) {
         std::vector<std::string> candidates = {point + "/link-dispatcher/uid" + id};
         if (std::string(type) == "cgroup2") {
            candidates.push_back(point + "/link\\x2ddispatcher.slice/link\\x2ddispatcher-uid" + id + ".slice");
         }
         for (const std::string &folder : candidates) {
            if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
               folders.push_back(folder);
            }
         }
      }
   }
   return folders;
}

/* The runs' groups there, each the folder of a run's group or scope. */
std::vector<std::string>
RunGroupsOf(uid_t uid)
{
   std::vector<std::string> runs;
   for (const std::string &folder : AccountGroupFolders(uid)) {
      for (const std::string &name : GroupsBelow(folder)) {
         runs.push_back(folder + "/" + name);
      }
   }
   return runs;
}

/* The folder among the account's groups that counts its memory, or "". */
std::string
AccountMemoryGroup(uid_t uid)
{
   for (const std::string &folder : AccountGroupFolders(uid)) {
      if (access((folder + "/memory.current").c_str(), F_OK) == 0 ||
          access((folder + "/memory.usage_in_bytes").c_str(), F_OK) == 0) {
         return folder;
      }
   }
   return "";
}

/*
 * A runtime folder for the account where it has no logind session: a tmpfs
 * of the row's own at /run/user/UID (in its private mounts), the
 * account's, as logind makes one. "" or what failed.
 */
std::string
StandInRuntimeFolder(const UserAccount &account, std::string &folder)
{
   folder = "/run/user/" + std::to_string(account.uid);
   const std::string options = "mode=0700,size=256m,uid=" + std::to_string(account.uid) +
                               ",gid=" + std::to_string(account.gid);
   if (mount("tmpfs", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
       mkdir(folder.c_str(), 0700) != 0 ||
       mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return "cannot make a runtime folder at " + folder + ": " + strerror(errno);
   }
   return "";
}

/* The text after "key: " on its own line of the output, or "". */
std::string
OutputField(const std::string &out, const std::string &key)
{
   const size_t at = ("\n" + out).find("\n" + key + ": ");
   if (at == std::string::npos) {
      return "";
   }
   const size_t start = at + key.size() + 2;
   return out.substr(start, out.find('\n', start) - start);
}

/*
 * Root's caller runs where users run it: in a service of TasksMax=40 and
 * MemoryMax=256M where systemd is the service manager, else in groups of
 * the row's own of pids.max 40 and 256 MB. Three runs of a user's tool,
 * which its user may take over, fork until a fork is refused, write into
 * each of the run's temporary folders (a file 70 folders deep among them,
 * one removed while held), make a memory file of 40 MB, hand all of it to
 * a process of the user's outside the run (through a socket in the folder
 * it works in), which holds it past the run, and write 20 MB into the
 * account's runtime folder (/run/user/UID of its logind session, or a
 * stand-in), which keeps it past the run with no descriptor at all. Root's
 * caller's own forks go through while the last tool holds its processes,
 * it then allocates 200 MB, and its group holds none of what the runs
 * kept: that is charged to link-dispatcher's group for the account. Every
 * file the walk at the run's end reaches is emptied, however deep; the
 * line names what it could not reach (the removed file); no group of the
 * runs is left. With the run's PID namespace and without it.
 */
TEST(ToolCommand, RootsCallerKeepsItsProcessAndMemoryRoomWhileAUsersToolSpendsItsRuns)
{
   SKIP_UNLESS_ROOT();
   // Each case's root's caller has a service of its own (an OOM in one ends only its victim), or the groups.
   std::string noService, why;
   const bool inService = CallerService::Possible(noService);
   std::vector<std::string> ownGroups;
   std::string ownMemoryGroup;
   if (!inService) {
      std::cout << "root's caller runs in groups of the row's own: " << noService << "\n";
      const std::string pidsGroup = MakeCallerGroup("pids", {"pids.max"}, "40", why);
      if (pidsGroup.empty()) {
         GTEST_SKIP() << "no process limit for root's caller here: " << why;
      }
      std::string noMemory;
      ownMemoryGroup = MakeCallerGroup("memory", {"memory.max", "memory.limit_in_bytes"}, "268435456", noMemory);
      if (ownMemoryGroup.empty()) {
         std::cout << "the memory part is skipped: " << noMemory << "\n";
      }
      ownGroups = {pidsGroup};
      if (!ownMemoryGroup.empty()) {
         ownGroups.push_back(ownMemoryGroup);
      }
   }
   ScratchDir scratch;
   ASSERT_EQ(chmod(scratch.Path().c_str(), 0777), 0);
   const std::string tool = scratch.WriteFile(
      "tool.py",
      "import os, socket, subprocess, sys, time\n"
      "out, nap, runtime, last = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == '1'\n"
      "kids = []\n"
      "try:\n"
      "    while len(kids) < 200:\n"
      "        kids.append(subprocess.Popen(['/bin/sleep', nap]))\n"
      "except OSError:\n"
      "    pass\n"
      "block = b'x' * (1 << 20)\n"
      "def fill(fd, mb):\n"
      "    done = 0\n"
      "    try:\n"
      "        for i in range(mb):\n"
      "            done += os.write(fd, block)\n"
      "    except OSError:\n"
      "        pass\n"
      "    return done >> 20\n"
      "fds, kept = [], 0\n"
      "deep = '/tmp' + '/deep' * 70\n"
      "os.makedirs(deep)\n"
      "fds.append(os.open(deep + '/file', os.O_RDWR | os.O_CREAT, 0o600))\n"
      "fill(fds[-1], 1)\n"
      "fds.append(os.open('/dev/shm/removed', os.O_RDWR | os.O_CREAT, 0o600))\n"
      "kept += fill(fds[-1], 1)\n"
      "os.unlink('/dev/shm/removed')\n"
      "for folder in ['/tmp', '/var/tmp', '/dev/shm']:\n"
      "    fds.append(os.open(folder + '/hog', os.O_RDWR | os.O_CREAT, 0o600))\n"
      "    fill(fds[-1], 20)\n"
      "fds.append(os.memfd_create('kept'))\n"
      "kept += fill(fds[-1], 40)\n"
      "runtimeFile = os.open(runtime + '/kept-%d' % os.getpid(), os.O_WRONLY | os.O_CREAT, 0o600)\n"
      "kept += fill(runtimeFile, 20)\n"
      "os.close(runtimeFile)\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.connect(out + '/session.sock')\n"
      "socket.send_fds(s, [b'x'], fds)\n"
      "s.recv(1)\n"
      "open(out + '/full', 'a').write('%d %d\\n' % (len(kids), kept))\n"
      "end = time.monotonic() + 60\n"
      "while last and not os.path.exists(out + '/caller') and time.monotonic() < end:\n"
      "    time.sleep(0.01)\n");
   // The user's process outside the runs holds what each run hands it, and on SIGUSR1 writes the sizes of
   // those files, a run's to a line, in the order the tool sends them.
   const std::string session = scratch.WriteFile(
      "session.py",
      "import os, signal, socket, sys, time\n"
      "out, runs = sys.argv[1], int(sys.argv[2])\n"
      "held = []\n"
      "def report(signum, frame):\n"
      "    text = ''.join(' '.join('%d' % os.fstat(fd).st_size for fd in fds) + '\\n' for fds in held)\n"
      "    open(out + '/sizes.part', 'w').write(text)\n"
      "    os.rename(out + '/sizes.part', out + '/sizes')\n"
      "signal.signal(signal.SIGUSR1, report)\n"
      "listener = socket.socket(socket.AF_UNIX)\n"
      "listener.bind(out + '/session.sock')\n"
      "listener.listen(runs)\n"
      "for run in range(runs):\n"
      "    peer, _ = listener.accept()\n"
      "    held.append(socket.recv_fds(peer, 1, 16)[1])\n"
      "    peer.send(b'k')\n"
      "    open(out + '/session', 'w').write('%d\\n' % sum(len(fds) for fds in held))\n"
      "while True:\n"
      "    time.sleep(600)\n");
   const std::string callersWork = scratch.WriteFile(
      "caller.py",
      "import os, subprocess, sys, time\n"
      "out, runs = sys.argv[1], int(sys.argv[2])\n"
      "def full():\n"
      "    try:\n"
      "        return len(open(out + '/full').read().splitlines())\n"
      "    except OSError:\n"
      "        return 0\n"
      "end = time.monotonic() + 300\n"
      "while full() < runs and time.monotonic() < end:\n"
      "    time.sleep(0.01)\n"
      "done = 0\n"
      "for i in range(10):\n"
      "    try:\n"
      "        subprocess.run(['/bin/true'])\n"
      "        done += 1\n"
      "    except OSError:\n"
      "        pass\n"
      "try:\n"
      "    held = bytearray(b'x') * (200 << 20)\n"
      "    allocated = len(held) >> 20\n"
      "except MemoryError:\n"
      "    allocated = 0\n"
      "open(out + '/caller', 'w').write('%d %d\\n' % (done, allocated))\n");
   const int runs = 3;
   uid_t uid = 64961;
   for (bool pidNamespace : {true, false}) {
      SCOPED_TRACE(pidNamespace ? "a PID namespace" : "no PID namespace");
      for (const char *name : {"session.sock", "session", "full", "caller", "sizes"}) {
         unlink(scratch.Join(name).c_str());
      }
      const UserAccount account = RowAccount(uid++);
      CallerService service;
      std::vector<std::string> callerGroups = ownGroups;
      std::string memoryGroup = ownMemoryGroup;
      if (inService) {
         memoryGroup = service.Start({"TasksMax=40", "MemoryMax=256M", "OOMPolicy=continue"}, why);
         ASSERT_FALSE(memoryGroup.empty()) << why;
         callerGroups = {memoryGroup};
      }
      LoginSession login;
      std::string noLogin;
      if (!login.Start(account.uid, noLogin)) {
         std::cout << "the account's runtime folder is a stand-in: " << noLogin << "\n";
      }
      ChildResult result = RunInPrivateMounts([&] {
         InOwnPidNamespace([&] {
            std::string failed = pidNamespace ? "" : RefusePidNamespaces();
            for (const std::string &group : callerGroups) {
               std::ofstream join(group + "/cgroup.procs");
               if (failed.empty() && !(join << "0" << std::flush)) {
                  failed = "cannot join " + group + ": " + strerror(errno);
               }
            }
            std::string runtime = login.RuntimeFolder();
            if (failed.empty() && runtime.empty()) {
               failed = StandInRuntimeFolder(account, runtime);
            }
            const std::string id = std::to_string(account.uid);
            ChildProcess user, own;
            if (failed.empty() &&
                (!user.Start({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                              "/usr/bin/python3", session, scratch.Path(), std::to_string(runs)}) ||
                 !WaitUntil(20000, [&] { return access(scratch.Join("session.sock").c_str(), F_OK) == 0; }))) {
               failed = "the user's session did not start";
            }
            const long long before = memoryGroup.empty() ? 0 : GroupMemory(memoryGroup);
            if (failed.empty() &&
                !own.Start({"/usr/bin/python3", callersWork, scratch.Path(), std::to_string(runs)})) {
               failed = "root's caller's own work did not start";
            }
            if (!failed.empty()) {
               printf("set-up: %s", failed.c_str());
               return;
            }
            LogCapture log;
            ToolCommandOptions options = InFolder(scratch);
            options.runAs = &account;
            std::string statuses;
            for (int run = 0; run < runs; run++) {
               const int status = RunToolCommand({"/usr/bin/python3", tool, scratch.Path(), RowSleep("7361"), runtime,
                                                  run + 1 == runs ? "1" : "0"},
                                                 options);
               statuses += (run == 0 ? "" : " ") + std::to_string(status);
            }
            own.Wait(60000);
            const long long after = memoryGroup.empty() ? 0 : GroupMemory(memoryGroup);
            const std::string accountGroup = AccountMemoryGroup(account.uid);
            const long long kept = accountGroup.empty() ? 0 : GroupMemory(accountGroup);
            // What the user's process holds: the deep file and the three in the folders' tops (emptied), the
            // removed one (which the walk cannot reach) and the memory file.
            kill(user.Pid(), SIGUSR1);
            WaitUntil(20000, [&] { return access(scratch.Join("sizes").c_str(), F_OK) == 0; });
            std::istringstream sizes(ReadFile(scratch.Join("sizes")));
            int emptied = 0, reached = 0, deep = 0;
            for (std::string line; std::getline(sizes, line);) {
               std::istringstream files(line);
               long long size = -1;
               for (int index = 0; index < 6 && files >> size; index++) {
                  if (index == 0 || (index >= 2 && index <= 4)) {
                     reached++;
                     emptied += size == 0 ? 1 : 0;
                     deep += index == 0 && size == 0 ? 1 : 0;
                  }
               }
            }
            printf("statuses: %s\ngrown: %lld\nkept: %lld\nemptied: %d of %d, %d deep\nheld: %scaller: %s"
                   "sizes:\n%sfull:\n%s%s",
                   statuses.c_str(), (after - before) >> 20, kept >> 20, emptied, reached, deep,
                   ReadFile(scratch.Join("session")).c_str(), ReadFile(scratch.Join("caller")).c_str(),
                   ReadFile(scratch.Join("sizes")).c_str(), ReadFile(scratch.Join("full")).c_str(),
                   log.Text().c_str());
            user.Stop(SIGKILL);
         });
      });
      login.Stop();
      SKIP_IF_NO_PRIVATE_MOUNTS(result);
      ASSERT_EQ(result.out.rfind("set-up: ", 0), std::string::npos) << result.out;
      const std::string &out = result.out;
      EXPECT_EQ(OutputField(out, "statuses"), "0 0 0") << out << result.err;
      std::istringstream full(out.substr(out.find("full:\n") + 6));
      for (int run = 0; run < runs; run++) {
         int kids = -1, keptMb = -1;
         full >> kids >> keptMb;
         EXPECT_GT(kids, 0) << out;
         EXPECT_LT(kids, 200) << "no limit held the user's tool\n" << out;
      }
      EXPECT_EQ(OutputField(out, "caller"), "10 200")
         << "root's caller's own work could not fork, or allocate its 200 MB, after the user's runs\n"
         << out;
      EXPECT_EQ(OutputField(out, "held"), "18") << "the user's session did not get the runs' files\n" << out;
      EXPECT_EQ(OutputField(out, "emptied"), "12 of 12, 3 deep")
         << "the user's process holds pages of files in the runs' folders\n"
         << out;
      if (!memoryGroup.empty()) {
         EXPECT_LT(std::atoll(OutputField(out, "grown").c_str()), 8)
            << "root's caller's group holds what the runs kept\n"
            << out;
         EXPECT_GE(std::atoll(OutputField(out, "kept").c_str()), 100)
            << "what the runs kept is not charged to link-dispatcher's group for the account\n"
            << out;
      }
      const std::string head = "RunToolCommand: /usr/bin/python3 " + tool + " " + scratch.Path() + " " +
                               RowSleep("7361") + " ";
      EXPECT_NE(out.find(", outside root's caller's control group: at most 32 processes and 128 MB\n"),
                std::string::npos)
         << out;
      EXPECT_NE(out.find(") left 1024 KB in its own temporary folders past the run (/dev/shm among them): "),
                std::string::npos)
         << out;
      EXPECT_EQ(out.find("ran without a process limit of its own"), std::string::npos) << out;
      EXPECT_EQ(out.find("ran in a control group below root's caller's"), std::string::npos) << out;
      for (const std::string &group : callerGroups) {
         EXPECT_TRUE(GroupsBelow(group).empty()) << "a group of the run is left in " << group;
      }
      EXPECT_TRUE(WaitUntil(20000, [&] { return RunGroupsOf(account.uid).empty(); }))
         << "a group of the runs is left: " << RunGroupsOf(account.uid).front();
      for (pid_t pid : LiveRowProcessesRunning({"/bin/sleep", RowSleep("7361")})) {
         ADD_FAILURE() << "the tool's child " << pid << " outlived the run";
         kill(pid, SIGKILL);
      }
   }
   for (const std::string &group : ownGroups) {
      EXPECT_TRUE(WaitUntil(10000, [&] { return rmdir(group.c_str()) == 0 || errno == ENOENT; })) << group;
   }
}

/*
 * Root's caller's program is killed while its run's tool runs: the run's
 * tool goes with it, and the run's group, which no one is left to remove,
 * goes with the next run of the same account (the service manager drops a
 * scope that ended empty itself). The run's groups lie outside root's
 * caller's group, of which nothing is made below it. With the run's PID
 * namespace and without it.
 */
TEST(ToolCommand, TheGroupOfARunWhoseProgramWasKilledGoesWithTheNextRun)
{
   SKIP_UNLESS_ROOT();
   std::string why;
   const std::string callerGroup = MakeCallerGroup("pids", {}, nullptr, why);
   const std::string mounts = ReadFile("/proc/self/mountinfo");
   if (mounts.find(" - cgroup ") == std::string::npos && mounts.find(" - cgroup2 ") == std::string::npos) {
      GTEST_SKIP() << "no control-group hierarchy is mounted here: a run can have no group of its own";
   }
   if (callerGroup.empty()) {
      std::cout << "root's caller stays in this process's group: " << why << "\n";
   }
   const std::string nap = RowSleep("7362");
   uid_t uid = 64966;
   for (bool pidNamespace : {true, false}) {
      SCOPED_TRACE(pidNamespace ? "a PID namespace" : "no PID namespace");
      const UserAccount account = RowAccount(uid++);
      ChildResult result = RunInPrivateMounts([&] {
         InOwnPidNamespace([&] {
            std::string failed = pidNamespace ? "" : RefusePidNamespaces();
            std::ofstream join(callerGroup.empty() ? "/dev/null" : callerGroup + "/cgroup.procs");
            if (failed.empty() && !callerGroup.empty() && !(join << "0" << std::flush)) {
               failed = "cannot join " + callerGroup + ": " + strerror(errno);
            }
            if (!failed.empty()) {
               printf("set-up: %s", failed.c_str());
               return;
            }
            ToolCommandOptions options;
            options.runAs = &account;
            const pid_t program = fork();
            if (program == 0) {
               RunToolCommand({"/bin/sleep", nap}, options);
               _exit(0);
            }
            const bool running = WaitUntil(20000, [&] {
               return !RunGroupsOf(account.uid).empty() && !LiveRowProcessesRunning({"/bin/sleep", nap}).empty();
            });
            const size_t made = RunGroupsOf(account.uid).size();
            const size_t below = callerGroup.empty() ? 0 : GroupsBelow(callerGroup).size();
            kill(program, SIGKILL);
            waitpid(program, nullptr, 0);
            // The run's own processes end too, its helper (outside the group, and which holds the folder's
            // lock for the run: toolRunGroup.h) last.
            const bool toolEnded = WaitUntil(20000, [&] {
               for (const std::string &folder : RunGroupsOf(account.uid)) {
                  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                  const bool held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0;
                  if (fd >= 0) {
                     close(fd);
                  }
                  if (held || !ReadFile(folder + "/cgroup.procs").empty()) {
                     return false;
                  }
               }
               return LiveRowProcessesRunning({"/bin/sleep", nap}).empty();
            });
            const size_t left = RunGroupsOf(account.uid).size();
            const int status = RunToolCommand({"/bin/true"}, options);
            const bool gone = WaitUntil(20000, [&] { return RunGroupsOf(account.uid).empty(); });
            printf("%d %d %zu %zu %d %d %zu\n", running, toolEnded, made, left, status, gone,
                   below + (callerGroup.empty() ? 0 : GroupsBelow(callerGroup).size()));
         });
      });
      SKIP_IF_NO_PRIVATE_MOUNTS(result);
      ASSERT_EQ(result.out.rfind("set-up: ", 0), std::string::npos) << result.out;
      std::istringstream out(result.out);
      int running = -1, toolEnded = -1, status = -1, gone = -1;
      size_t made = 0, left = 0, below = 1;
      out >> running >> toolEnded >> made >> left >> status >> gone >> below;
      EXPECT_EQ(running, 1) << "no group of the run's was made outside root's caller's for its tool\n"
                            << result.out << result.err;
      EXPECT_EQ(toolEnded, 1) << "the tool outlived its killed program\n" << result.out;
      EXPECT_EQ(status, 0) << result.out;
      EXPECT_EQ(gone, 1) << left << " folders of the killed run's were left, and still some after the next run\n"
                         << result.out;
      EXPECT_EQ(below, 0u) << "a group of the run's was made below root's caller's\n" << result.out;
      for (pid_t pid : LiveRowProcessesRunning({"/bin/sleep", nap})) {
         kill(pid, SIGKILL);
      }
   }
   if (!callerGroup.empty()) {
      EXPECT_TRUE(WaitUntil(10000, [&] { return rmdir(callerGroup.c_str()) == 0 || errno == ENOENT; }))
         << callerGroup;
   }
}

/*
 * Root's caller has no audit login id, and its /proc is read-only or a
 * tmpfs, while fsopen and new mount namespaces are refused: no process file
 * system can be written, nor, over the tmpfs, read. An account's tool,
 * whose login id would be its own to choose, does not run, and the line
 * names the step; a root tool runs, and one line says what it keeps.
 */
TEST(ToolCommand, WhereNoProcessFileSystemCanBeWrittenAnAccountsToolThatNeedsALoginIdDoesNotRun)
{
   SKIP_UNLESS_ROOT();
   const UserAccount account = RowAccount(64971);
   const struct {
      const char *name;
      bool readOnly;
      const char *refused;  // the end of the account's tool's line
      const char *kept;     // the start of the once-per-process line
   } cases[] = {
      {"a read-only /proc", true,
       "not run: its audit login id cannot be set to qvrow64971's: no process file system can be written here (",
       "RunToolCommand: no process file system can be written here ("},
      {"a tmpfs over /proc", false,
       "not run: its audit login id cannot be read or set: no process file system can be had here (",
       "RunToolCommand: no process file system can be had here ("},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      ChildResult result = RunInPrivateMounts([&] {
         {
            std::ofstream login("/proc/self/loginuid");
            login << "4294967295" << std::flush;
         }
         if (ReadFile("/proc/self/loginuid") != "4294967295") {
            printf("set-up: root's caller cannot be without a login id here");
            return;
         }
         LogCapture log;  // before /proc goes: the log facility reads its own set-up there
         const int covered = c.readOnly ? mount("proc", "/proc", "proc", MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr)
                                        : mount("none", "/proc", "tmpfs", 0, "mode=0755");
         std::string failed = covered != 0 ? std::string("cannot cover /proc: ") + strerror(errno) : "";
         failed = failed.empty() ? RefuseCalls({{SYS_fsopen, EPERM}, {SYS_unshare, EPERM, CLONE_NEWNS, 0}}, true)
                                 : failed;
         if (!failed.empty()) {
            printf("set-up: %s", failed.c_str());
            return;
         }
         ToolCommandOptions options;
         options.runAs = &account;
         const int accounts = RunToolCommand({"/bin/true"}, options);
         const int roots = RunToolCommand({"/bin/true"});
         printf("%d %d\n%s", accounts, roots, log.Text().c_str());
      });
      SKIP_IF_NO_PRIVATE_MOUNTS(result);
      ASSERT_EQ(result.out.rfind("set-up: ", 0), std::string::npos) << result.out;
      EXPECT_EQ(result.out.substr(0, result.out.find('\n')), "-1 0") << result.out << result.err;
      EXPECT_NE(result.out.find("RunToolCommand: /bin/true (as qvrow64971) " + std::string(c.refused)),
                std::string::npos)
         << result.out;
      EXPECT_NE(result.out.find(c.kept), std::string::npos) << result.out;
   }
}

}  // namespace
