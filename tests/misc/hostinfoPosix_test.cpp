/*
 * Runs the Hostinfo calls against the live system and compares their answers with independent
 * sources: shell tools, /proc and direct system calls. Calls that change the process, end it or
 * fill a once-per-process cache run in a forked child; the child prints its findings or exits with
 * them, and the parent checks the captured text and status. Programs started by the tests report
 * through files in a scratch directory, which the parent reads or waits for. The distribution
 * tests build a small root directory, point the code at it before the first name is asked for, and
 * compare the names with the fixture's values.
 */
#include "misc/hostinfoPosix.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "public/sanitizerBuild.h"
#include "support/callRefusal.h"
#include "support/privilegedTest.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"
#include "support/logCapture.h"


// Runs a script through /bin/sh, waits for it and returns the raw wait status, so callers decode
// it with WIFEXITED and WEXITSTATUS: "exit 3" comes back as 3 * 256 = 768. Descriptors listed in
// keep are the ones the shell should still have open.
static int
RunShell(const std::string &script, const std::vector<int> &keep = {})
{
   char *args[] = {(char *)"sh", (char *)"-c", (char *)script.c_str(), nullptr};
   return Hostinfo_Execute("/bin/sh", args, true, keep.data(), keep.size());
}

/* A failing iopl (ENOSYS on some kernels, filtered in sandboxes) must not stop the child, as root or not. */
TEST(HostinfoExecute, WaitGivesTheChildsStatus)
{
   // Without a program the result is the bare value 1. It is not a wait status for exit code 1,
   // which would be 256.
   EXPECT_EQ(Hostinfo_Execute(nullptr, nullptr, true, nullptr, 0), 1);

   int status = RunShell("exit 3");
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;

   // The inner status becomes this child's own exit status. _exit is used so that the forked copy
   // of the test program does not run its exit handlers.
   ChildResult asNobody = RunInChild([] { _exit(WEXITSTATUS(RunShell("exit 3"))); }, ChildOptions{true, 60});
   EXPECT_TRUE(asNobody.exited && asNobody.exitStatus == 3) << asNobody.exitStatus << asNobody.err;

   char *args[] = {(char *)"missing", nullptr};
   status = Hostinfo_Execute("qv-no-such-program", args, true, nullptr, 0);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;

   // Without waiting, the result is 0 whatever the program does later. The loop below then reaps
   // the child that was left behind, until wait fails because none remain.
   EXPECT_EQ(Hostinfo_Execute("/bin/true", args, false, nullptr, 0), 0);
   while (wait(nullptr) > 0) {
   }
}

TEST(HostinfoExecute, ChildKeepsOnlyTheListedDescriptors)
{
   int kept = open("/dev/null", O_RDONLY);
   int other = open("/dev/null", O_RDONLY);
   // open returns the lowest free number, so a value below 3 would mean that a standard stream was
   // closed here, and the checks could not tell it from the streams the shell has anyway.
   ASSERT_GE(kept, 3);
   ASSERT_GE(other, 3);
   // One && chain, so exit status 0 needs all three at once: the listed descriptor is open, the
   // unlisted one is gone, and standard error is there although nobody listed it.
   std::string check = "[ -e /proc/self/fd/" + std::to_string(kept) + " ] && [ ! -e /proc/self/fd/" +
                       std::to_string(other) + " ] && [ -e /proc/self/fd/2 ]";
   int status = RunShell(check, {kept});
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   // The same descriptor without a list must be gone, which shows that the list kept it open
   // before and not plain inheritance.
   status = RunShell("[ ! -e /proc/self/fd/" + std::to_string(kept) + " ]");
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   close(kept);
   close(other);
}

/*
 * A descriptor opened while the soft file limit was high stays open once the
 * limit is set back (as service managers do before they exec): the child
 * closes it all the same, also where close_range is refused.
 */
TEST(HostinfoExecute, ChildClosesDescriptorsAboveTheLoweredFileLimit)
{
   // Lies above the soft limit of 1024 set below, so closing descriptors only up to the soft limit
   // would miss it.
   const int high = 3000;
   struct rlimit limit;
   ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
   // dup2 accepts only a target below the soft limit, and the soft limit can be raised no further
   // than the hard one.
   if (limit.rlim_max <= (rlim_t)high) {
      GTEST_SKIP() << "needs a hard file limit above " << high;
   }
   for (bool refuse : {false, true}) {
      SCOPED_TRACE(refuse ? "close_range refused" : "close_range");
      // The limits and the refused system call stay with this child, so the second round and later
      // tests start from an unchanged process.
      ChildResult result = RunInChild([&] {
         struct rlimit raised = limit;
         raised.rlim_cur = raised.rlim_max;
         int fd = open("/dev/null", O_RDONLY);
         struct rlimit lowered = raised;
         lowered.rlim_cur = 1024;
         // The order matters: dup2 onto 3000 works only under the raised limit, and lowering the
         // limit afterwards leaves that descriptor open. The || chain stops at the first failing
         // step, whose errno becomes the message. An empty string means that the set-up, including
         // the refusal when asked for, is complete.
         std::string failed = setrlimit(RLIMIT_NOFILE, &raised) != 0 || fd < 0 || dup2(fd, high) != high ||
                                    setrlimit(RLIMIT_NOFILE, &lowered) != 0
                                 ? strerror(errno)
                                 : refuse ? RefuseCalls({CloseRangeRefused(CloseRangeRefusal::kNoSuchCall)}, true) : "";
         if (!failed.empty()) {
            printf("set-up: %s", failed.c_str());
            return;
         }
         // The listing is there for the failure message only. After the semicolon, the status of
         // the script is that of the two absence checks.
         int status = RunShell("ls /proc/self/fd; [ ! -e /proc/self/fd/" + std::to_string(high) + " ] && [ ! -e "
                               "/proc/self/fd/" + std::to_string(fd) + " ]");
         printf("status %d", status);
      });
      // The child's descriptors as ls saw them, then the status.
      const std::string end = "\nstatus 0";
      // Only the end is compared, because the descriptor list varies. The size must be strictly
      // greater, so that compare gets a valid start and ls must have printed something.
      EXPECT_TRUE(result.out.size() > end.size() && result.out.compare(result.out.size() - end.size(), end.size(),
                                                                         end) == 0)
         << result.out << result.err;
   }
}

/*
 * Where nothing can close the caller's descriptors (close_range refused, an
 * empty tmpfs over /proc, select refused too), neither a child nor a daemon
 * runs its program.
 */
TEST(HostinfoExecute, NoProgramRunsWhereTheCallersDescriptorsCannotBeClosed)
{
   ScratchDir dir;
   const std::string marker = dir.Join("ran");
   const std::string script = "echo > " + marker;
   ChildResult result = RunInPrivateMounts([&] {
      std::string failed = RefuseEveryWayToCloseDescriptors();
      if (!failed.empty()) {
         printf("set-up: %s", failed.c_str());
         return;
      }
      int status = RunShell(script);
      char *args[] = {(char *)"sh", (char *)"-c", (char *)script.c_str(), nullptr};
      bool daemonRuns = Hostinfo_Daemonize("/bin/sh", args, 0, nullptr, nullptr, 0);
      // For the daemon call the result and errno are both reported, so the parent can tell a
      // refusal with the right cause from some other failure.
      printf("%d %d %d", status, daemonRuns, errno);
   });
   // Must come before the checks: where private mounts are not available the child could not set
   // up the situation, and its output says nothing about the code.
   SKIP_IF_NO_PRIVATE_MOUNTS(result);
   // 32512 is 127 * 256, the wait status of a child that exited with 127. The 0 is the false
   // result of the daemon call.
   EXPECT_EQ(result.out, "32512 0 " + std::to_string(ENOSYS)) << result.err;
   struct stat st;
   EXPECT_NE(stat(marker.c_str(), &st), 0) << "a program ran";
}

/* A child whose exec fails must neither run the caller's exit handlers nor flush the caller's buffered output. */
TEST(HostinfoExecute, FailedExecLeavesTheCallersExitWorkAlone)
{
   ChildResult result = RunInChild([] {
      // A forked child inherits both this handler and the unflushed text below. If it ended
      // through exit instead of _exit, each would show up a second time in the output.
      atexit([] { fputs("[exit handler]", stdout); });
      fputs("[buffered]", stdout);
      char *args[] = {(char *)"missing", nullptr};
      int status = Hostinfo_Execute("/qv/no/such/program", args, true, nullptr, 0);
      printf("[status %d]", WEXITSTATUS(status));
      // exit, not _exit: the caller's own handler has to run and its buffer has to be flushed
      // once, or the expected text would be missing.
      exit(0);
   });
   ASSERT_TRUE(result.exited) << result.err;
#if QV_THREAD_SANITIZER
   // The thread sanitizer's own _exit flushes stdio, so only the exit handler can be checked there.
   EXPECT_EQ(result.out.find("[exit handler]"), result.out.rfind("[exit handler]")) << result.out;
#else
   // The handler writes last because exit runs it after the status was printed. The exact match
   // also rules out a second copy of any piece.
   EXPECT_EQ(result.out, "[buffered][status 127][exit handler]");
#endif
}

/* Waits up to ten seconds for a file that another process writes; its content, or "" when it never came. */
static std::string
AwaitFile(const std::string &path)
{
   // 1000 tries with 10 ms between them make the ten seconds. The file is read as soon as it
   // exists, so its writer must rename a finished file into place, as the scripts below do with
   // their .tmp files. A file written in place could be read half done.
   for (int i = 0; i < 1000; i++) {
      if (access(path.c_str(), F_OK) == 0) {
         std::ifstream in(path);
         std::stringstream text;
         text << in.rdbuf();
         return text.str();
      }
      usleep(10000);
   }
   return "";
}

/*
 * The daemon writes its own view of itself (pid, parent, session, working
 * directory) into a file; the caller reports its own pid, session and result.
 */
TEST(HostinfoDaemonize, DaemonRunsDetachedAndWritesItsPid)
{
   ScratchDir dir;
   std::string pidPath = dir.Join("daemon.pid");
   std::string report = dir.Join("report");
   // $$ is the shell's own pid, and its stat line starts with pid, command, state, parent, group
   // and session, so read can split it at the blanks; rest takes the remainder. Splitting works
   // because the command name "(sh)" has no blank in it.
   std::string script = "read pid comm state ppid pgrp sid rest < /proc/$$/stat; "
                        "echo \"$pid $ppid $sid $(pwd)\" > " +
                        report + ".tmp; mv " + report + ".tmp " + report;
   ChildResult caller = RunInChild([&] {
      char *args[] = {(char *)"sh", (char *)"-c", (char *)script.c_str(), nullptr};
      bool ok = Hostinfo_Daemonize("/bin/sh", args, 0, pidPath.c_str(), nullptr, 0);
      // Four numbers in a fixed order; the parent reads them back in the same order below.
      printf("%d %d %d %d", ok, errno, (int)getpid(), (int)getsid(0));
   });
   ASSERT_TRUE(caller.exited) << caller.err;
   int ok = 0, err = 0, callerPid = 0, callerSid = 0;
   std::istringstream(caller.out) >> ok >> err >> callerPid >> callerSid;
   ASSERT_EQ(ok, 1) << caller.out;

   std::istringstream seen(AwaitFile(report));
   long pid = 0, ppid = 0, sid = 0;
   std::string cwd;
   ASSERT_TRUE(seen >> pid >> ppid >> sid >> cwd);
   // The pid in the file must be the one the final program sees for itself, not that of a process
   // in between that has already gone.
   EXPECT_EQ(dir.ReadFile("daemon.pid"), std::to_string(pid) + "\n");
   EXPECT_NE(ppid, callerPid);
   EXPECT_NE(sid, callerSid);
   // Zero would also differ from the caller's session, so it is ruled out separately to make the
   // check above mean something.
   EXPECT_NE(sid, 0);
   // Without the no-chdir flag the daemon runs in the root directory. The flags test further down
   // checks the opposite case.
   EXPECT_EQ(cwd, "/");
}

TEST(HostinfoDaemonize, MissingProgramReportsItsErrorAndRemovesThePidFile)
{
   ScratchDir dir;
   std::string pidPath = dir.Join("daemon.pid");
   ChildResult caller = RunInChild([&] {
      LogCapture log(LogCapture::kAllLevels);
      char *args[] = {(char *)"missing", nullptr};
      bool ok = Hostinfo_Daemonize("/qv/no/such/program", args, 0, pidPath.c_str(), nullptr, 0);
      // errno is saved first, because reading the log text and formatting the output may change
      // it.
      int err = errno;
      printf("%d %s\n%s", ok, strerrorname_np(err), log.Text().c_str());
   });
   ASSERT_TRUE(caller.exited) << caller.err;
   // Error 2 in the message is the number of ENOENT on Linux, so the log and errno must name the
   // same cause.
   EXPECT_EQ(caller.out, "0 ENOENT\nHostinfo_Daemonize: Child could not exec /qv/no/such/program, read 4, error 2.\n");
   // No PID file may remain, or a later reader would take its number for a running daemon.
   EXPECT_NE(access(pidPath.c_str(), F_OK), 0);
}

TEST(HostinfoDaemonize, HeldLockStartsNothing)
{
   ScratchDir dir;
   std::string pidPath = dir.WriteFile("daemon.pid", "4242\n");
   std::string marker = dir.Join("started");
   // A flock lock belongs to the open file description. It therefore conflicts with a lock asked
   // for through another open of the same path, even in a child forked from this process. It is
   // held until the caller has finished.
   int held = open(pidPath.c_str(), O_RDONLY);
   ASSERT_EQ(flock(held, LOCK_EX), 0);
   ChildResult caller = RunInChild([&] {
      LogCapture log(LogCapture::kAllLevels);
      std::string script = "touch " + marker;
      char *args[] = {(char *)"sh", (char *)"-c", (char *)script.c_str(), nullptr};
      bool ok = Hostinfo_Daemonize("/bin/sh", args, HOSTINFO_DAEMONIZE_LOCKPID, pidPath.c_str(), nullptr, 0);
      int err = errno;
      printf("%d %s\n%s", ok, strerrorname_np(err), log.Text().c_str());
   });
   close(held);
   ASSERT_TRUE(caller.exited) << caller.err;
   EXPECT_EQ(caller.out, "0 EAGAIN\nHostinfo_Daemonize: Lock held on PID path [" + pidPath +
                            "], error 11, not daemonizing.\n");
   // Gives a wrongly started program a tenth of a second to create its marker before the check
   // that there is none.
   usleep(100000);
   EXPECT_NE(access(marker.c_str(), F_OK), 0);
   // The holder's pid must survive: the file may not be emptied or rewritten before the lock is
   // won.
   EXPECT_EQ(dir.ReadFile("daemon.pid"), "4242\n");
}

/* A PID path that is a link or not a regular file is refused and left exactly as it was. */
TEST(HostinfoDaemonize, PidPathMustBeARegularFileNotALink)
{
   ScratchDir dir;
   std::string target = dir.WriteFile("target", "precious\n");
   std::string link = dir.Join("link.pid");
   ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
   std::string device = dir.Join("device.pid");
   // Device 1, 3 is the Linux null device, which would swallow a written pid without an error.
   // Creating a device node needs privilege, so the test fails at this point without it.
   ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
   // A write-only open of a FIFO that has no reader blocks, so this case also shows that the
   // refusal comes without hanging.
   std::string fifo = dir.Join("fifo.pid");
   ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

   for (const std::string &pidPath : {link, device, fifo}) {
      ChildResult caller = RunInChild([&] {
         char *args[] = {(char *)"true", nullptr};
         bool ok = Hostinfo_Daemonize("/bin/true", args, 0, pidPath.c_str(), nullptr, 0);
         printf("%d", ok);
      });
      ASSERT_TRUE(caller.exited) << pidPath << caller.err;
      EXPECT_EQ(caller.out, "0") << pidPath;
      struct stat info;
      // lstat looks at the link itself. stat would follow it, and would not notice a removed link
      // as such but only a missing path or target.
      EXPECT_EQ(lstat(pidPath.c_str(), &info), 0) << pidPath;
   }
   // The file behind the link must not have been emptied or written through the link.
   EXPECT_EQ(dir.ReadFile("target"), "precious\n");
}

/* The daemon keeps the caller's directory and holds the PID file's lock while it runs; the caller ends at once. */
TEST(HostinfoDaemonize, FlagsKeepDirectoryLockPidAndEndTheCaller)
{
   ScratchDir dir;
   std::string pidPath = dir.Join("daemon.pid");
   std::string report = dir.Join("report");
   std::string release = dir.Join("release");
   // The daemon reports its directory first and then polls for the release file every 0.05
   // seconds, so it is certain to be alive while the parent tests the lock.
   std::string script = "pwd > " + report + ".tmp; mv " + report + ".tmp " + report +
                        "; while [ ! -e " + release + " ]; do sleep 0.05; done";
   ChildResult caller = RunInChild([&] {
      if (chdir(dir.Path().c_str()) != 0) {
         // A status other than the expected 0, so a failed chdir is not mistaken for the caller
         // being ended by the flag.
         _exit(3);
      }
      char *args[] = {(char *)"sh", (char *)"-c", (char *)script.c_str(), nullptr};
      int flags = HOSTINFO_DAEMONIZE_NOCHDIR | HOSTINFO_DAEMONIZE_LOCKPID | HOSTINFO_DAEMONIZE_EXIT;
      Hostinfo_Daemonize("/bin/sh", args, flags, pidPath.c_str(), nullptr, 0);
      // Reached only if the call returns. With the exit flag it must not, so the empty output
      // checked below is the proof.
      printf("returned");
   });
   ASSERT_TRUE(caller.exited) << caller.err;
   EXPECT_EQ(caller.exitStatus, 0);
   EXPECT_EQ(caller.out, "");
   EXPECT_EQ(AwaitFile(report), dir.Path() + "\n");

   // A separate open gives the probe its own lock owner, so it competes with the daemon's lock.
   int probe = open(pidPath.c_str(), O_RDONLY);
   ASSERT_GE(probe, 0);
   EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
   dir.WriteFile("release", "");
   // Blocks until the daemon has seen the release file and ended. Success shows that the lock
   // lasts as long as the daemon and no longer.
   EXPECT_EQ(flock(probe, LOCK_EX), 0);
   close(probe);
}

/* ---- Host and process information ---- */

static std::string
ReadAll(const std::string &path)
{
   // Files under /proc report a size of 0, so the text is read up to the end of the stream instead
   // of by size. A file that cannot be opened gives an empty string.
   std::ifstream in(path);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

// Returns what a shell command prints, without its trailing newlines, much like $(...) in the
// shell. The exit status is dropped and a failed popen gives "", so callers take an empty text to
// mean that the figure or tool is not there.
static std::string
CommandOutput(const std::string &command)
{
   std::string text;
   FILE *p = popen(command.c_str(), "r");
   char buf[512];
   size_t n;
   while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) {
      text.append(buf, n);
   }
   if (p != nullptr) {
      pclose(p);
   }
   while (!text.empty() && text.back() == '\n') {
      text.pop_back();
   }
   return text;
}

TEST(HostinfoProcess, AliveAnswersByPid)
{
   pid_t child = fork();
   if (child == 0) {
      _exit(0);
   }
   ASSERT_GT(child, 0);
   // The child must be reaped first: a zombie still has its pid and would answer a signal probe as
   // if it were alive.
   ASSERT_EQ(waitpid(child, nullptr, 0), child);

   struct Case {
      int pid;
      int alive;
   } cases[] = {
      {(int)getpid(), HOSTINFO_PROCESS_ALIVE},
      {1, HOSTINFO_PROCESS_ALIVE},
      {(int)child, HOSTINFO_PROCESS_DEAD},
      {0, HOSTINFO_PROCESS_DEAD},   // our own process group to kill()
      {-1, HOSTINFO_PROCESS_DEAD},  // every process to kill()
      {-(int)getpgrp(), HOSTINFO_PROCESS_DEAD},
   };
   // One query serves all pids in the table, and its answers must agree with both calls that need
   // no query.
   HostinfoProcessQuery *query = Hostinfo_ProcessQueryOpen();
   for (const Case &c : cases) {
      EXPECT_EQ(Hostinfo_ProcessAlive(c.pid), c.alive) << c.pid;
      EXPECT_EQ(Hostinfo_ProcessExists(c.pid), c.alive) << c.pid;
      EXPECT_EQ(Hostinfo_ProcessQueryIsAlive(query, c.pid), c.alive) << c.pid;
   }
   Hostinfo_ProcessQueryClose(query);
   // Closing a null query must be harmless.
   Hostinfo_ProcessQueryClose(nullptr);
}

TEST(HostinfoProcess, OtherUsersProcessIsAliveAndForeignQueryTokenFails)
{
   ChildOptions asNobody;
   asNobody.dropToNobody = true;
   // A signal to process 1 is refused for this user, but being refused proves that the process
   // exists. The answer travels as the exit status, which carries only the low eight bits.
   ChildResult other = RunInChild([] { _exit(Hostinfo_ProcessAlive(1)); }, asNobody);
   ASSERT_TRUE(other.exited) << other.err;
   EXPECT_EQ(other.exitStatus, HOSTINFO_PROCESS_ALIVE);

   // The address is valid memory that the open call did not hand out. Closing it is expected to
   // end the process with status 255, hence the child.
   ChildResult bogus = RunInChild([] {
      static int notAToken;
      Hostinfo_ProcessQueryClose((HostinfoProcessQuery *)&notAToken);
   });
   ASSERT_TRUE(bogus.exited);
   EXPECT_EQ(bogus.exitStatus, 255);
}

TEST(HostinfoNames, HostNameIsTheNodeNameOrItsCanonicalForm)
{
   char *name = Hostinfo_HostName();
   ASSERT_NE(name, nullptr);
   std::string node = CommandOutput("uname -n");
   // getent prints the address first and the canonical name second. If the name does not resolve,
   // this is empty and only the node name can match.
   std::string canonical = CommandOutput("getent hosts " + node + " | awk '{print $2}' | head -n1");
   EXPECT_TRUE(name == node || name == canonical) << name;
   const char *cached = Hostinfo_CachedHostName();
   EXPECT_STREQ(cached, name);
   // Compares pointers, not text: repeated calls must give the same cached string. That string
   // belongs to the cache, so only name is freed.
   EXPECT_EQ(Hostinfo_CachedHostName(), cached);
   free(name);
}

TEST(HostinfoNames, UserNameIsTheRealUsersName)
{
   char *name = Hostinfo_UserName();
   ASSERT_NE(name, nullptr);
   EXPECT_EQ(std::string(name), CommandOutput("id -run"));
   free(name);

   ChildOptions asNobody;
   asNobody.dropToNobody = true;
   ChildResult other = RunInChild([] {
      char *n = Hostinfo_UserName();
      printf("%s", n == nullptr ? "(null)" : n);
   }, asNobody);
   // 65534 is the usual uid of nobody on Linux. Its name is looked up because distributions may
   // differ in it.
   EXPECT_EQ(other.out, CommandOutput("getent passwd 65534 | cut -d: -f1"));
}

TEST(HostinfoKernel, VersionPartsMatchUnameRelease)
{
   std::string release = CommandOutput("uname -r");
   EXPECT_EQ(std::string(Hostinfo_OSVersionString()), release.substr(0, 64));
   int expected[4] = {0, 0, 0, 0};
   char rest[128] = "";
   // For "6.1.0-18-amd64" this reads 6, 1 and 0 and leaves "-18-amd64" in rest, whose first digits
   // give 18 as the fourth part. For "6.8-rc1" the scan stops after 6 and 8, rest stays empty and
   // the last two parts stay 0.
   sscanf(release.c_str(), "%d.%d.%d%127s", &expected[0], &expected[1], &expected[2], rest);
   const char *digit = strpbrk(rest, "0123456789");
   if (digit != nullptr) {
      expected[3] = atoi(digit);
   }
   for (unsigned i = 0; i < 4; i++) {
      EXPECT_EQ(Hostinfo_KernelVersionPart(i), expected[i]) << i;
   }
   // An index past the last of the four parts answers 0.
   EXPECT_EQ(Hostinfo_KernelVersionPart(4), 0);
   std::string machine = CommandOutput("uname -m");
   EXPECT_EQ(Hostinfo_Bitness(), machine == "x86_64" || machine == "aarch64" ? 64 : 32);
}

TEST(HostinfoFigures, CpuFiguresMatchProcCpuinfo)
{
   int processors = atoi(CommandOutput("grep -c '^processor' /proc/cpuinfo").c_str());
   EXPECT_EQ(Hostinfo_NumCPUs(), processors);
   EXPECT_EQ(Hostinfo_NumCPUs(), processors);

   std::string model = CommandOutput("grep -m1 'model name' /proc/cpuinfo | sed 's/^[^:]*: *//; s/ *$//'");
   std::string lastModel = CommandOutput("grep 'model name' /proc/cpuinfo | tail -n1 | sed 's/^[^:]*: *//; s/ *$//'");
   char *first = Hostinfo_CpuModelName(0);
   // An index past the last processor gives the last model in the list, not null.
   char *beyond = Hostinfo_CpuModelName(processors + 5);
   // On some architectures cpuinfo has no model name line; the call must then return null.
   if (model.empty()) {
      EXPECT_EQ(first, nullptr);
   } else {
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(std::string(first), model);
      ASSERT_NE(beyond, nullptr);
      EXPECT_EQ(std::string(beyond), lastModel);
   }
   free(first);
   free(beyond);

   std::string mhz = CommandOutput("grep -m1 'cpu MHz' /proc/cpuinfo | sed 's/^[^:]*: *//'");
   uint32_t value = 0;
   EXPECT_EQ(Hostinfo_CpuMHz(0, &value), !mhz.empty());
   if (!mhz.empty()) {
      // Rounded to the nearest whole number: 2399.998 becomes 2400.
      EXPECT_EQ(value, (uint32_t)(atof(mhz.c_str()) + 0.5));
   }
}

TEST(HostinfoFigures, MemoryPagesAreRoundedSysinfoFigures)
{
   struct sysinfo si;
   ASSERT_EQ(sysinfo(&si), 0);
   // A unit of 0 is taken as one byte, so that the products below do not all become 0.
   uint64_t unit = si.mem_unit == 0 ? 1 : si.mem_unit;
   uint64_t total = (uint64_t)si.totalram * unit;
   // Memory is rounded up to a multiple of 8 MiB below 128 MiB and of 32 MiB from there on. With
   // 1000 MiB the step is 32 MiB, the result 1024 MiB, and the maximum 262144 pages of 4096 bytes.
   uint64_t step = total < (128ull << 20) ? (8ull << 20) : (32ull << 20);
   uint32_t minPages = 0;
   uint32_t maxPages = 0;
   uint32_t current = 0;
   ASSERT_TRUE(Hostinfo_GetMemoryInfoInPages(&minPages, &maxPages, &current));
   EXPECT_EQ(minPages, 128u);
   EXPECT_EQ(maxPages, (uint32_t)((total + step - 1) / step * step / 4096));

   uint64_t cachedKiB = atoll(CommandOutput("awk '/^Cached:/ {print $2}' /proc/meminfo").c_str());
   // Free memory plus the page cache. The cache figure is in KiB, so a quarter of it is its number
   // of 4 KiB pages.
   uint64_t expectedCurrent = (uint64_t)si.freeram * unit / 4096 + cachedKiB / 4;
   // Free memory moves between the two readings, so a tenth plus 4096 pages (16 MiB) of difference
   // is allowed.
   EXPECT_NEAR((double)current, (double)expectedCurrent, (double)expectedCurrent * 0.1 + 4096);

   uint32_t swapTotal = 1;
   // The second result may be left out by passing null.
   ASSERT_TRUE(Hostinfo_GetSwapInfoInPages(&swapTotal, nullptr));
   EXPECT_EQ(swapTotal, (uint32_t)((uint64_t)si.totalswap * unit / 4096));

   uint32_t load = 0;
   double avg[3];
   ASSERT_EQ(getloadavg(avg, 3), 3);
   ASSERT_TRUE(Hostinfo_LoadAverage(&load));
   // The load comes in hundredths: 1.25 is reported as 125. The margin of 100 allows a change of
   // one whole load unit between the readings.
   EXPECT_NEAR((double)load, avg[0] * 100, 100);
}

TEST(HostinfoFigures, LogLinesCarryLoadAndMemoryUsage)
{
   ChildResult child = RunInChild([] {
      LogCapture out(LogCapture::kAllLevels);
      Hostinfo_LogLoadAverage();
      Hostinfo_LogMemUsage();
      printf("%s", out.Text().c_str());
   });
   // Only the fixed labels are searched for, since the figures differ from run to run.
   EXPECT_NE(child.out.find("LOADAVG: "), std::string::npos) << child.out;
   EXPECT_NE(child.out.find("RUSAGE size="), std::string::npos) << child.out;
   EXPECT_NE(child.out.find(" dt="), std::string::npos) << child.out;
}

TEST(HostinfoClocks, ClocksFollowTheSystemClocks)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   uint64_t before = (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
   uint64_t mono = Hostinfo_MonotonicNanos();
   // Not before the reading above and less than a second after it, which a clock with another
   // starting point or unit would not meet.
   EXPECT_GE(mono, before);
   EXPECT_LT(mono - before, 1000000000ull);

   int64_t stored = 0;
   int64_t wall = Hostinfo_WallClockMicros(&stored);
   EXPECT_EQ(wall, stored);
   // time gives whole seconds only, so up to one second of the difference is rounding.
   EXPECT_NEAR((double)wall / 1e6, (double)time(nullptr), 2.0);

   // /proc/uptime holds two numbers; atof stops at the blank and takes the first, the uptime.
   double seconds = atof(ReadAll("/proc/uptime").c_str());
   uint64_t uptime = Hostinfo_UptimeMicros();
   EXPECT_NEAR((double)uptime / 1e6, seconds, 2.0);
   EXPECT_GE(Hostinfo_UptimeMicros(), uptime);
}

TEST(HostinfoPaths, ModulePathIsTheRunningExecutable)
{
   char target[4096];
   // readlink does not terminate the text. One byte is held back for the terminator written below.
   ssize_t n = readlink("/proc/self/exe", target, sizeof target - 1);
   ASSERT_GT(n, 0);
   target[n] = '\0';
   for (int privilege : {HOSTINFO_MODULEPATH_AS_ROOT, HOSTINFO_MODULEPATH_AS_CALLER}) {
      char *path = Hostinfo_GetModulePath(privilege);
      ASSERT_NE(path, nullptr);
      EXPECT_STREQ(path, target);
      free(path);
   }
   // A privilege value other than the two known ones gives null.
   EXPECT_EQ(Hostinfo_GetModulePath(2), nullptr);
}

TEST(HostinfoPaths, ObjectPathOfAddressNamesTheLoadedObject)
{
   char *libc = Hostinfo_ObjectPathOfAddress((const void *)&printf);
   ASSERT_NE(libc, nullptr);
   /* The loader's name may take another route (/lib against /usr/lib) to the file that the maps show. */
   std::istringstream maps(ReadAll("/proc/self/maps"));
   std::string line;
   std::string mapped;
   // The expected file is looked up by address, so the test need not assume which loaded object
   // provides printf.
   uintptr_t address = (uintptr_t)&printf;
   while (std::getline(maps, line)) {
      unsigned long long start = 0;
      unsigned long long end = 0;
      // The end of a map line is exclusive: an address equal to it belongs to whatever follows.
      // The path is the part of the line from the first slash on.
      if (sscanf(line.c_str(), "%llx-%llx", &start, &end) == 2 && address >= start && address < end) {
         mapped = line.substr(line.find('/'));
      }
   }
   // Resolving both names removes links on either route, so the comparison is about the file and
   // not its spelling.
   char *want = realpath(mapped.c_str(), nullptr);
   char *got = realpath(libc, nullptr);
   ASSERT_NE(want, nullptr) << mapped;
   ASSERT_NE(got, nullptr) << libc;
   EXPECT_STREQ(got, want);
   free(want);
   free(got);
   free(libc);
}

/*
 * Two files mapped back to back, where no loaded object knows the addresses:
 * the first address of the second is the end of the first and belongs to the
 * second only.
 */
TEST(HostinfoPaths, ObjectPathOfMappedFilesTreatsTheEndAsOutside)
{
   ScratchDir dir;
   long page = sysconf(_SC_PAGESIZE);
   std::string first = dir.WriteFile("first", std::string((size_t)page, 'a'));
   std::string second = dir.WriteFile("second", std::string((size_t)page, 'b'));
   // Reserving both pages first keeps them adjacent and makes the fixed mappings below replace
   // only memory that this test owns.
   char *base = (char *)mmap(nullptr, (size_t)page * 2, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   ASSERT_NE(base, MAP_FAILED);
   int fd1 = open(first.c_str(), O_RDONLY);
   int fd2 = open(second.c_str(), O_RDONLY);
   ASSERT_NE(mmap(base, (size_t)page, PROT_READ, MAP_SHARED | MAP_FIXED, fd1, 0), MAP_FAILED);
   ASSERT_NE(mmap(base + page, (size_t)page, PROT_READ, MAP_SHARED | MAP_FIXED, fd2, 0), MAP_FAILED);
   // A mapping outlives its descriptor, so both can be closed before the lookups.
   close(fd1);
   close(fd2);

   // The first and last byte of each page. With 4096-byte pages, offset 4095 is still the first
   // file and 4096 already the second.
   struct Case {
      const char *address;
      std::string path;
   } cases[] = {
      {base, first},
      {base + page - 1, first},
      {base + page, second},
      {base + 2 * page - 1, second},
   };
   for (const Case &c : cases) {
      char *path = Hostinfo_ObjectPathOfAddress(c.address);
      ASSERT_NE(path, nullptr) << (c.address - base);
      EXPECT_EQ(std::string(path), c.path) << (c.address - base);
      free(path);
   }
   munmap(base, (size_t)page * 2);
}

TEST(HostinfoMachineId, HashOfHostNameAndFirstEthernetAddress)
{
   // Both start at 1 so that an output left unwritten shows up, also where the expected hardware
   // value is 0.
   uint32_t hash = 1;
   uint64_t hardware = 1;
   Hostinfo_MachineID(&hash, &hardware);
   char *name = Hostinfo_HostName();
   ASSERT_NE(name, nullptr);
   // Each step multiplies by 33 and adds the next byte, wrapping at 32 bits: the name "a" gives
   // 5381 * 33 + 97 = 177670. Reading through unsigned char keeps bytes above 127 from being added
   // as negative numbers.
   uint32_t expected = 5381;
   for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; p++) {
      expected = expected * 33 + *p;
   }
   free(name);
   EXPECT_EQ(hash, expected);

   // The devices of this process's own network namespace, asked over netlink: /sys/class/net shows those of the
   // namespace that mounted /sys, which need not be ours. The first ethN that exists is the one; one without a
   // hardware address ("link/none") reads as zeros.
   ASSERT_NE(CommandOutput("ip -o link show dev lo"), "") << "ip cannot list this namespace's devices";
   std::string address;
   for (int i = 0; i < 8; i++) {
      std::istringstream line(CommandOutput("ip -o link show dev eth" + std::to_string(i) + " 2>/dev/null"));
      std::string word;
      bool exists = false;
      while (line >> word) {
         exists = true;
         if (word.compare(0, 5, "link/") == 0) {
            line >> address;
            address = address.find(':') != std::string::npos ? address : "";
            break;
         }
      }
      if (exists) {
         break;
      }
   }
   // Six address bytes and two zero bytes, copied as they lie in memory and not by value. Bytes 1
   // to 6 read as 0x060504030201 on a little-endian machine.
   uint8_t bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
   if (!address.empty()) {
      unsigned b[6];
      ASSERT_EQ(sscanf(address.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]), 6);
      for (int i = 0; i < 6; i++) {
         bytes[i] = (uint8_t)b[i];
      }
   }
   uint64_t expectedHardware;
   memcpy(&expectedHardware, bytes, sizeof bytes);
   EXPECT_EQ(hardware, expectedHardware);

   uint32_t again = 0;
   uint64_t againHardware = 0;
   Hostinfo_MachineID(&again, &againHardware);
   EXPECT_EQ(again, hash);
   EXPECT_EQ(againHardware, hardware);
}

/* ---- Operating system and distribution ---- */

struct OSNames {
   // The three names hold the text "(null)" where the call returned a null pointer, so tests can
   // check for that as for other strings.
   std::string full;
   std::string shortName;
   std::string detailed;
   std::string log;
};

/* The OS names are worked out once per process, so each root is asked in a child of its own. */
static OSNames
OSNamesUnder(const std::string &root)
{
   ChildResult child = RunInChild([&] {
      LogCapture out(LogCapture::kAllLevels);
      // The root has to be set before the first name is asked for, since the result is kept
      // afterwards. An empty root leaves the setting alone and asks about the real machine.
      if (!root.empty()) {
         Hostinfo_SetOSRoot(root.c_str());
      }
      char *full = Hostinfo_OSFullName();
      char *shortName = Hostinfo_OSShortName();
      char *detailed = Hostinfo_OSDetailedData();
      printf("%s\x1f%s\x1f%s\x1f%s", full ? full : "(null)", shortName ? shortName : "(null)",
             detailed ? detailed : "(null)", out.Text().c_str());
   });
   OSNames names;
   std::vector<std::string> parts;
   std::string rest = child.out;
   // Splits at the unit separator printed between the four texts. What follows the last separator
   // is the log.
   for (size_t at; (at = rest.find('\x1f')) != std::string::npos; rest = rest.substr(at + 1)) {
      parts.push_back(rest.substr(0, at));
   }
   parts.push_back(rest);
   EXPECT_EQ(parts.size(), 4u) << child.out << child.err;
   // A failed EXPECT does not stop the function, so missing parts are filled with empty strings to
   // keep the indexing below valid.
   parts.resize(4);
   names.full = parts[0];
   names.shortName = parts[1];
   names.detailed = parts[2];
   names.log = parts[3];
   return names;
}

// The ending that 64-bit systems add to the short name; 32-bit ones add nothing.
static std::string
Bits(void)
{
   return Hostinfo_Bitness() == 64 ? "-64" : "";
}

// The kernel name and release, such as "Linux 6.1.0", which stand before the distribution in the
// full name.
static std::string
Kernel(void)
{
   return CommandOutput("uname -s") + " " + CommandOutput("uname -r");
}

/* The generic names of the running kernel. */
static void
GenericNames(std::string *longName, std::string *shortName)
{
   // Majors 3 to 6 have names of their own: 6.1 gives "Other Linux 6.x kernel" and "other6xlinux".
   // Others show major and minor in the long name and share one short name, so 7.0 gives "Other
   // Linux 7.0 kernel" with "other5xlinux".
   int major = Hostinfo_KernelVersionPart(0);
   int minor = Hostinfo_KernelVersionPart(1);
   if (major >= 3 && major <= 6) {
      *longName = "Other Linux " + std::to_string(major) + ".x kernel";
      *shortName = "other" + std::to_string(major) + "xlinux";
   } else {
      *longName = "Other Linux " + std::to_string(major) + "." + std::to_string(minor) + " kernel";
      *shortName = "other5xlinux";
   }
}

static void
ExpectGenericNames(const OSNames &names)
{
   std::string longName;
   std::string shortName;
   GenericNames(&longName, &shortName);
   EXPECT_EQ(names.full, Kernel() + " " + longName);
   EXPECT_EQ(names.shortName, shortName + Bits());
}

/* A fixture root with an etc folder and, when asked, an LSB tool that answers nothing. */
static void
MakeRoot(const ScratchDir &root, bool silentLsb)
{
   mkdir(root.Join("etc").c_str(), 0755);
   if (silentLsb) {
      mkdir(root.Join("usr").c_str(), 0755);
      mkdir(root.Join("usr/bin").c_str(), 0755);
      // /bin/true succeeds and prints nothing, so the tool is found but yields no distribution.
      ASSERT_EQ(symlink("/bin/true", root.Join("usr/bin/lsb_release").c_str()), 0);
   }
}

TEST(HostinfoOS, OsReleaseNamesTheDistribution)
{
   // In each row the expected distro text is the file's values without quotes, joined by blanks in
   // file order. The short name takes the major version in some rows only: 8.6 gives rhel8, while
   // Ubuntu 22.04 stays plain ubuntu.
   struct Case {
      const char *osRelease;
      const char *shortName;
      const char *distro;
   } cases[] = {
      {"NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nPRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\n", "ubuntu",
       "Ubuntu 22.04 Ubuntu 22.04.3 LTS"},
      {"NAME=\"Red Hat Enterprise Linux\"\nVERSION_ID=\"8.6\"\n", "rhel8", "Red Hat Enterprise Linux 8.6"},
      {"NAME=\"Fedora Linux\"\nVERSION_ID=39\n", "Fedora", "Fedora Linux 39"},
      {"PRETTY_NAME=\"SUSE Linux Enterprise Server 15 SP5\"\nVERSION_ID=\"15.5\"\n", "sles15",
       "SUSE Linux Enterprise Server 15 SP5 15.5"},
      {"NAME=\"MIRACLE LINUX\"\nVERSION_ID=\"8.4\"\n", "asianux8", "MIRACLE LINUX 8.4"},
      {"NAME=\"Amazon Linux AMI\"\nVERSION_ID=\"1\"\n", "amazonlinux2", "Amazon Linux AMI 1"},
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"4\"\n", "debian4", "Debian GNU/Linux 4"},
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "debian12", "Debian GNU/Linux 12"},
      {"NAME=\"CentOS\"\nVERSION_ID=\"5\"\n", "centos", "CentOS 5"},
      {"NAME=\"Oracle Linux Server\"\nVERSION_ID=\"9.3\"\n", "oraclelinux9", "Oracle Linux Server 9.3"},
      {"NAME=\"openSUSE Leap\"\nVERSION_ID=\"15.5\"\n", "opensuse", "openSUSE Leap 15.5"},
   };
   for (const Case &c : cases) {
      // A new directory for each row, so no file from the row before can influence the search.
      ScratchDir root;
      MakeRoot(root, false);
      root.WriteFile("etc/os-release", c.osRelease);
      OSNames names = OSNamesUnder(root.Path());
      EXPECT_EQ(names.shortName, c.shortName + Bits()) << c.osRelease;
      EXPECT_EQ(names.full, Kernel() + " " + c.distro) << c.osRelease;
   }
}

TEST(HostinfoOS, UnreadableOsReleaseFallsBackToUsrLibThenToTheKernel)
{
   ScratchDir root;
   MakeRoot(root, false);
   mkdir(root.Join("usr").c_str(), 0755);
   mkdir(root.Join("usr/lib").c_str(), 0755);
   // The last line has no newline, which makes the reader reject the file as having a line too
   // long. The search then goes on to the copy under usr/lib.
   root.WriteFile("etc/os-release", "NAME=\"Fedora Linux\"\nVERSION_ID=39");
   root.WriteFile("usr/lib/os-release", "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n");
   OSNames names = OSNamesUnder(root.Path());
   EXPECT_EQ(names.shortName, "ubuntu" + Bits());
   EXPECT_NE(names.log.find("HostinfoReadDistroFile: os-release file line too long."), std::string::npos)
      << names.log;

   /* Neither file reads: the generic names of the running kernel. */
   root.WriteFile("usr/lib/os-release", "NAME=\"unterminated\n");
   names = OSNamesUnder(root.Path());
   EXPECT_NE(names.log.find("HostinfoReadDistroFile: Invalid os-release file."), std::string::npos) << names.log;
   ExpectGenericNames(names);
}

/* A present but silent LSB tool sends the search through the release files, scored against os-release. */
TEST(HostinfoOS, ReleaseFileRecordAgainstOsReleaseByScore)
{
   // In the first row both files supply two values and tie. In the second os-release supplies one
   // and the release file three, so the release file is used.
   struct Case {
      const char *osRelease;  // NULL: none
      const char *releaseFile;
      const char *releaseText;
      const char *shortName;
      const char *distro;
   } cases[] = {
      /* Equal scores: os-release wins. */
      {"NAME=\"Fedora Linux\"\nVERSION_ID=39\n", "etc/lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\n",
       "Fedora", "Fedora Linux 39"},
      /* The release file scores higher. */
      {"NAME=\"Fedora Linux\"\n", "etc/lsb-release",
       "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\nDISTRIB_DESCRIPTION=\"Ubuntu 22.04 LTS\"\n", "ubuntu",
       "Ubuntu 22.04 Ubuntu 22.04 LTS"},
      /* Release-file values name the distribution when there is no os-release. */
      {NULL, "etc/lsb-release", "DISTRIB_ID=CentOS\nDISTRIB_RELEASE=7\n", "centos7", "CentOS 7"},
   };
   for (const Case &c : cases) {
      ScratchDir root;
      MakeRoot(root, true);
      if (c.osRelease != NULL) {
         root.WriteFile("etc/os-release", c.osRelease);
      }
      root.WriteFile(c.releaseFile, c.releaseText);
      OSNames names = OSNamesUnder(root.Path());
      EXPECT_EQ(names.shortName, c.shortName + Bits()) << c.releaseText;
      EXPECT_EQ(names.full, Kernel() + " " + c.distro) << c.releaseText;
   }

   /* A release file without keys scores 0, so its whole text never beats the generic names. */
   ScratchDir root;
   MakeRoot(root, true);
   root.WriteFile("etc/redhat-release", "CentOS release 7.9\n");
   OSNames names = OSNamesUnder(root.Path());
   ExpectGenericNames(names);
}

TEST(HostinfoOS, DetailedDataEscapesQuotesAndBackslashes)
{
   ScratchDir root;
   MakeRoot(root, false);
   root.WriteFile("etc/os-release",
                  "PRETTY_NAME=\"It's \\\\ here  \"\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nBUILD_ID=b7\n"
                  "VERSION=\"22.04 LTS\"\nCPE_NAME=\"cpe:/o:x\"\n");
   OSNames names = OSNamesUnder(root.Path());
   std::string d = names.detailed;
   // The fields come in alphabetical order, and position 0 anchors the comparison at the start. In
   // prettyName the quote gains a backslash, the file's two backslashes become four, and the
   // trailing blanks are dropped. The text of version is left open, as it depends on the machine.
   EXPECT_EQ(d.find("bitness='" + std::string(Hostinfo_Bitness() == 64 ? "64" : "32") + "' buildNumber='b7' "
                    "cpeString='cpe:/o:x' distroAddlVersion='22.04 LTS' distroName='Ubuntu' distroVersion='22.04' "
                    "familyName='Linux' kernelVersion='" + CommandOutput("uname -r") +
                    "' prettyName='It\\'s \\\\\\\\ here' version='"),
             0u)
      << d;
   EXPECT_EQ(d.back(), '\'');
}

/* Texts past their limits are refused or cut, and the process goes on. */
TEST(HostinfoOS, OverlongDistributionTextsDoNotEndTheProcess)
{
   ScratchDir root;
   MakeRoot(root, false);
   // Each quote needs a backslash, so 700 of them grow to 1400 characters when escaped. The
   // detailed data must allow for the escaped length, not the length in the file.
   std::string quotes(700, '\'');
   root.WriteFile("etc/os-release", "PRETTY_NAME=\"" + quotes + "\"\nNAME=\"" + std::string(900, 'n') +
                                       "\"\nVERSION_ID=\"" + std::string(900, '7') + "\"\n");
   OSNames names = OSNamesUnder(root.Path());
   EXPECT_EQ(names.full, "(null)");
   EXPECT_EQ(names.shortName, "(null)");
   EXPECT_NE(names.log.find("HostinfoLinux: Error: buffer too small"), std::string::npos) << names.log;
   EXPECT_NE(names.log.find("HostinfoOSDetailedData: Error: detailed data field too large"), std::string::npos);
}

/* This machine's own files and LSB tool. */
TEST(HostinfoOS, RealHostNamesAgreeWithUnameAndLsbRelease)
{
   OSNames names = OSNamesUnder("");
   // rfind with position 0 can match only at the start, so this is a test for the prefix.
   EXPECT_EQ(names.full.rfind(Kernel() + " ", 0), 0u) << names.full;
   // The size is checked first, because the subtraction in compare would wrap around for a name
   // shorter than the ending.
   EXPECT_EQ(names.shortName.size() >= Bits().size() &&
                names.shortName.compare(names.shortName.size() - Bits().size(), Bits().size(), Bits()) == 0,
             true)
      << names.shortName;
   // Empty where the tool is missing or silent, and the comparison is then skipped.
   std::string pretty = CommandOutput("/usr/bin/lsb_release -sd 2>/dev/null | tr -d '\"'");
   if (!pretty.empty()) {
      EXPECT_NE(names.full.find(pretty), std::string::npos) << names.full;
      EXPECT_NE(names.detailed.find("prettyName='" + pretty + "'"), std::string::npos) << names.detailed;
   }
   EXPECT_NE(names.detailed.find("kernelVersion='" + CommandOutput("uname -r") + "'"), std::string::npos);
   EXPECT_NE(names.detailed.find("familyName='Linux'"), std::string::npos);
   // Reads the file as shell assignments and joins two of them: ID=debian and VERSION_ID="12" give
   // "debian12". The exact short name is checked on that system only.
   std::string id = CommandOutput(". /etc/os-release 2>/dev/null && echo $ID$VERSION_ID");
   if (id == "debian12") {
      EXPECT_EQ(names.shortName, "debian12" + Bits());
   }
}

/* Racing first calls settle on one cached value each (run in a child, so the caches start empty). */
TEST(HostinfoCaches, RacingFirstCallsAgreeOnOneValue)
{
   ChildResult child = RunInChild([] {
      const int numThreads = 8;
      const char *names[numThreads];
      const char *releases[numThreads];
      uint32_t hashes[numThreads];
      uint64_t hardware[numThreads];
      std::vector<std::thread> threads;
      for (int i = 0; i < numThreads; i++) {
         // i is captured by value because the loop changes it while threads are running. The
         // arrays are shared, but each thread writes only its own element, so they need no lock.
         threads.emplace_back([&, i] {
            names[i] = Hostinfo_CachedHostName();
            releases[i] = Hostinfo_OSVersionString();
            Hostinfo_MachineID(&hashes[i], &hardware[i]);
            (void)Hostinfo_UptimeMicros();
            (void)Hostinfo_NumCPUs();
         });
      }
      // The results may be read only after all threads have been joined.
      for (std::thread &t : threads) {
         t.join();
      }
      for (int i = 1; i < numThreads; i++) {
         // The names and releases are compared as pointers: equal text in two different buffers
         // would mean that two threads each kept a value of their own.
         if (names[i] != names[0] || releases[i] != releases[0] || hashes[i] != hashes[0] ||
             hardware[i] != hardware[0]) {
            _exit(1);
         }
      }
      _exit(0);
   });
   ASSERT_TRUE(child.exited) << child.err;
   EXPECT_EQ(child.exitStatus, 0) << child.err;
}
