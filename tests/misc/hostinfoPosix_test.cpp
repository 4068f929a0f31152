#include "misc/hostinfoPosix.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/memOutput.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"

/* Collects the log lines of a child's body, one per line of the answer. */
static LogOutput *
CaptureLog(void)
{
   LogOutput *out = MemOutput_Create(LOG_OUTPUT_TYPE_3, "mem", 31, true);
   Log_AddOutput(out);
   return out;
}

static std::string
LogText(LogOutput *out)
{
   std::string text;
   for (size_t i = 0; i < MemOutput_Count(out); i++) {
      char *line = MemOutput_Text(out, i);
      text += line;
      free(line);
   }
   return text;
}

static int
RunShell(const std::string &script, const std::vector<int> &keep = {})
{
   char *args[] = {(char *)"sh", (char *)"-c", (char *)script.c_str(), nullptr};
   return Hostinfo_Execute("/bin/sh", args, true, keep.data(), keep.size());
}

/* A failing iopl (ENOSYS on some kernels, filtered in sandboxes) must not stop the child, as root or not. */
TEST(HostinfoExecute, WaitGivesTheChildsStatus)
{
   EXPECT_EQ(Hostinfo_Execute(nullptr, nullptr, true, nullptr, 0), 1);

   int status = RunShell("exit 3");
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;

   ChildResult asNobody = RunInChild([] { _exit(WEXITSTATUS(RunShell("exit 3"))); }, ChildOptions{true, 60});
   EXPECT_TRUE(asNobody.exited && asNobody.exitStatus == 3) << asNobody.exitStatus << asNobody.err;

   char *args[] = {(char *)"missing", nullptr};
   status = Hostinfo_Execute("qv-no-such-program", args, true, nullptr, 0);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;

   EXPECT_EQ(Hostinfo_Execute("/bin/true", args, false, nullptr, 0), 0);
   while (wait(nullptr) > 0) {
   }
}

TEST(HostinfoExecute, ChildKeepsOnlyTheListedDescriptors)
{
   int kept = open("/dev/null", O_RDONLY);
   int other = open("/dev/null", O_RDONLY);
   ASSERT_GE(kept, 3);
   ASSERT_GE(other, 3);
   std::string check = "[ -e /proc/self/fd/" + std::to_string(kept) + " ] && [ ! -e /proc/self/fd/" +
                       std::to_string(other) + " ] && [ -e /proc/self/fd/2 ]";
   int status = RunShell(check, {kept});
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   status = RunShell("[ ! -e /proc/self/fd/" + std::to_string(kept) + " ]");
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   close(kept);
   close(other);
}

/* A child whose exec fails must neither run the caller's exit handlers nor flush the caller's buffered output. */
TEST(HostinfoExecute, FailedExecLeavesTheCallersExitWorkAlone)
{
   ChildResult result = RunInChild([] {
      atexit([] { fputs("[exit handler]", stdout); });
      fputs("[buffered]", stdout);
      char *args[] = {(char *)"missing", nullptr};
      int status = Hostinfo_Execute("/qv/no/such/program", args, true, nullptr, 0);
      printf("[status %d]", WEXITSTATUS(status));
      exit(0);
   });
   ASSERT_TRUE(result.exited) << result.err;
#ifdef __SANITIZE_THREAD__
   // The thread sanitizer's own _exit flushes stdio, so only the exit handler can be checked there.
   EXPECT_EQ(result.out.find("[exit handler]"), result.out.rfind("[exit handler]")) << result.out;
#else
   EXPECT_EQ(result.out, "[buffered][status 127][exit handler]");
#endif
}

/* Waits up to ten seconds for a file that another process writes; its content, or "" when it never came. */
static std::string
AwaitFile(const std::string &path)
{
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
   std::string script = "read pid comm state ppid pgrp sid rest < /proc/$$/stat; "
                        "echo \"$pid $ppid $sid $(pwd)\" > " +
                        report + ".tmp; mv " + report + ".tmp " + report;
   ChildResult caller = RunInChild([&] {
      char *args[] = {(char *)"sh", (char *)"-c", (char *)script.c_str(), nullptr};
      bool ok = Hostinfo_Daemonize("/bin/sh", args, 0, pidPath.c_str(), nullptr, 0);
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
   EXPECT_EQ(dir.ReadFile("daemon.pid"), std::to_string(pid) + "\n");
   EXPECT_NE(ppid, callerPid);
   EXPECT_NE(sid, callerSid);
   EXPECT_NE(sid, 0);
   EXPECT_EQ(cwd, "/");
}

TEST(HostinfoDaemonize, MissingProgramReportsItsErrorAndRemovesThePidFile)
{
   ScratchDir dir;
   std::string pidPath = dir.Join("daemon.pid");
   ChildResult caller = RunInChild([&] {
      LogOutput *log = CaptureLog();
      char *args[] = {(char *)"missing", nullptr};
      bool ok = Hostinfo_Daemonize("/qv/no/such/program", args, 0, pidPath.c_str(), nullptr, 0);
      int err = errno;
      printf("%d %s\n%s", ok, strerrorname_np(err), LogText(log).c_str());
   });
   ASSERT_TRUE(caller.exited) << caller.err;
   EXPECT_EQ(caller.out, "0 ENOENT\nHostinfo_Daemonize: Child could not exec /qv/no/such/program, read 4, error 2.\n");
   EXPECT_NE(access(pidPath.c_str(), F_OK), 0);
}

TEST(HostinfoDaemonize, HeldLockStartsNothing)
{
   ScratchDir dir;
   std::string pidPath = dir.WriteFile("daemon.pid", "4242\n");
   std::string marker = dir.Join("started");
   int held = open(pidPath.c_str(), O_RDONLY);
   ASSERT_EQ(flock(held, LOCK_EX), 0);
   ChildResult caller = RunInChild([&] {
      LogOutput *log = CaptureLog();
      std::string script = "touch " + marker;
      char *args[] = {(char *)"sh", (char *)"-c", (char *)script.c_str(), nullptr};
      bool ok = Hostinfo_Daemonize("/bin/sh", args, HOSTINFO_DAEMONIZE_LOCKPID, pidPath.c_str(), nullptr, 0);
      int err = errno;
      printf("%d %s\n%s", ok, strerrorname_np(err), LogText(log).c_str());
   });
   close(held);
   ASSERT_TRUE(caller.exited) << caller.err;
   EXPECT_EQ(caller.out, "0 EAGAIN\nHostinfo_Daemonize: Lock held on PID path [" + pidPath +
                            "], error 11, not daemonizing.\n");
   usleep(100000);
   EXPECT_NE(access(marker.c_str(), F_OK), 0);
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
   ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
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
      EXPECT_EQ(lstat(pidPath.c_str(), &info), 0) << pidPath;
   }
   EXPECT_EQ(dir.ReadFile("target"), "precious\n");
}

/* The daemon keeps the caller's directory and holds the PID file's lock while it runs; the caller ends at once. */
TEST(HostinfoDaemonize, FlagsKeepDirectoryLockPidAndEndTheCaller)
{
   ScratchDir dir;
   std::string pidPath = dir.Join("daemon.pid");
   std::string report = dir.Join("report");
   std::string release = dir.Join("release");
   std::string script = "pwd > " + report + ".tmp; mv " + report + ".tmp " + report +
                        "; while [ ! -e " + release + " ]; do sleep 0.05; done";
   ChildResult caller = RunInChild([&] {
      if (chdir(dir.Path().c_str()) != 0) {
         _exit(3);
      }
      char *args[] = {(char *)"sh", (char *)"-c", (char *)script.c_str(), nullptr};
      int flags = HOSTINFO_DAEMONIZE_NOCHDIR | HOSTINFO_DAEMONIZE_LOCKPID | HOSTINFO_DAEMONIZE_EXIT;
      Hostinfo_Daemonize("/bin/sh", args, flags, pidPath.c_str(), nullptr, 0);
      printf("returned");
   });
   ASSERT_TRUE(caller.exited) << caller.err;
   EXPECT_EQ(caller.exitStatus, 0);
   EXPECT_EQ(caller.out, "");
   EXPECT_EQ(AwaitFile(report), dir.Path() + "\n");

   int probe = open(pidPath.c_str(), O_RDONLY);
   ASSERT_GE(probe, 0);
   EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
   dir.WriteFile("release", "");
   EXPECT_EQ(flock(probe, LOCK_EX), 0);
   close(probe);
}
