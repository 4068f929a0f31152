#include "link-dispatcher/toolCommand.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "link-dispatcher/unitLog.h"
#include "misc/childFds.h"

std::string
ToolCommandLine(const std::vector<std::string> &argv)
{
   std::string line;
   for (const std::string &arg : argv) {
      line += (line.empty() ? "" : " ") + arg;
   }
   return line;
}

static std::vector<std::string>
ToolEnvironment(const UserAccount *runAs)
{
   UserAccount self;
   const UserAccount *account = runAs;
   if (account == nullptr && LookUpAccountByUid(getuid(), self)) {
      account = &self;
   }
   std::vector<std::string> env = {"PATH=" TOOL_COMMAND_PATH};
   if (account != nullptr) {
      env.push_back("HOME=" + account->home);
      env.push_back("USER=" + account->name);
      env.push_back("LOGNAME=" + account->name);
   }
   return env;
}

static std::vector<char *>
Pointers(std::vector<std::string> &texts)
{
   std::vector<char *> pointers;
   for (std::string &text : texts) {
      pointers.push_back(&text[0]);
   }
   pointers.push_back(nullptr);
   return pointers;
}

/* In the child: report errno through the pipe and end; the parent then answers -1. */
[[noreturn]] static void
FailInChild(int reportFd)
{
   int error = errno;
   ssize_t ignored = write(reportFd, &error, sizeof error);
   (void)ignored;
   _exit(127);
}

/*
 * In the child: every descriptor from 3 up but the report pipe closes at
 * exec, also those that root's caller handed down without close-on-exec;
 * until then the account lookups of initgroups may still use what the
 * system library holds open. Where that cannot be made sure, the tool does
 * not run.
 */
static void
CloseInheritedDescriptors(int reportFd)
{
   int error = ChildFds_CloseAtExecAllBut(&reportFd, 1);
   if (error != 0) {
      errno = error;
      FailInChild(reportFd);
   }
}

static void
RedirectTo(const char *path, int flags, int target, int reportFd)
{
   int fd = open(path, flags | O_CLOEXEC);
   if (fd < 0 || dup2(fd, target) < 0) {
      FailInChild(reportFd);
   }
   close(fd);
}

int
ToolCommandTimeoutMs()
{
   const char *text = getenv(TOOL_COMMAND_TEST_TIMEOUT_VARIABLE);
   if (text == nullptr || *text == '\0') {
      return TOOL_COMMAND_TIMEOUT_MS;
   }
   long value = 0;
   for (const char *c = text; *c != '\0'; c++) {
      if (*c < '0' || *c > '9' || value >= TOOL_COMMAND_TIMEOUT_MS) {
         return TOOL_COMMAND_TIMEOUT_MS;
      }
      value = value * 10 + (*c - '0');
   }
   return value >= 1 && value < TOOL_COMMAND_TIMEOUT_MS ? (int)value : TOOL_COMMAND_TIMEOUT_MS;
}

static long long
NowMs()
{
   struct timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/*
 * Waits up to timeoutMs for the child to end, without reaping it: while it
 * is an unreaped zombie its pid, and so its process group id, cannot be
 * given to another process, which keeps a later kill of the group safe.
 */
static bool
WaitForExit(pid_t pid, int pidFd, int timeoutMs)
{
   long long deadline = NowMs() + timeoutMs;
   for (;;) {
      long long left = deadline - NowMs();
      if (pidFd >= 0) {
         struct pollfd item = {pidFd, POLLIN, 0};
         int ready = poll(&item, 1, left > 0 ? (int)left : 0);
         if (ready > 0) {
            return true;
         }
         if (ready < 0 && errno != EINTR) {
            pidFd = -1;  // fall back to asking
            continue;
         }
      } else {
         siginfo_t info = {};
         if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            return true;
         }
         struct timespec nap = {0, 10 * 1000 * 1000};
         nanosleep(&nap, nullptr);
      }
      if (left <= 0) {
         return false;
      }
   }
}

/*
 * Collects the child's wait status without ever blocking on it, polling
 * until deadline. A tool that runs as a user can be traced by any process
 * of that user (PTRACE_SEIZE), and an ended tracee reaches its parent only
 * once its tracer has collected it, which that tracer need never do.
 */
static bool
CollectBy(pid_t pid, long long deadline, int &status)
{
   for (long long napMs = 1;; napMs = napMs < 50 ? napMs * 2 : 50) {
      pid_t waited = waitpid(pid, &status, WNOHANG);
      if (waited == pid) {
         return true;
      }
      if (waited < 0 && errno != EINTR) {
         return false;
      }
      long long left = deadline - NowMs();
      if (left <= 0) {
         return false;
      }
      long long sleepMs = napMs < left ? napMs : left;
      struct timespec nap = {(time_t)(sleepMs / 1000), (long)(sleepMs % 1000) * 1000 * 1000};
      nanosleep(&nap, nullptr);
   }
}

/*
 * Sends signal to the run: to the tool itself and to its session's group.
 * The child makes that group with setsid; until then the group does not
 * exist, but then the child has started nothing either, and the signal to
 * the tool reaches it. Its pid, not yet collected, names no other process.
 */
static void
SignalRun(pid_t pid, int signal)
{
   kill(pid, signal);
   kill(-pid, signal);
}

/* Ends a timed-out run: the whole group gets SIGTERM, and SIGKILL after the grace time. */
static void
EndProcessGroup(pid_t pid, int pidFd)
{
   SignalRun(pid, SIGTERM);
   WaitForExit(pid, pidFd, TOOL_COMMAND_KILL_GRACE_MS);
   // Also when the tool itself is gone: what it started may still be there.
   SignalRun(pid, SIGKILL);
}

/*
 * Gives SIGCHLD its default action for as long as it lives: with SIGCHLD
 * ignored (a disposition that the caller may hand down through exec) ended
 * children are reaped at once and no wait ever sees the tool's status, and
 * the tool, which inherits the disposition, could not wait for its own.
 */
class DefaultChildSignal {
public:
   DefaultChildSignal()
   {
      struct sigaction byDefault = {};
      byDefault.sa_handler = SIG_DFL;
      sigemptyset(&byDefault.sa_mask);
      saved_ = sigaction(SIGCHLD, &byDefault, &before_) == 0;
   }
   ~DefaultChildSignal()
   {
      if (saved_) {
         sigaction(SIGCHLD, &before_, nullptr);
      }
   }
   DefaultChildSignal(const DefaultChildSignal &) = delete;
   DefaultChildSignal &operator=(const DefaultChildSignal &) = delete;

private:
   struct sigaction before_ = {};
   bool saved_ = false;
};

int
RunToolCommand(const std::vector<std::string> &argv, const ToolCommandOptions &options)
{
   if (argv.empty()) {
      return -1;
   }
   // Everything the child needs is built before the fork: after it, only async-signal-safe calls.
   std::vector<std::string> args = argv;
   std::vector<std::string> env = ToolEnvironment(options.runAs);
   std::vector<char *> argPointers = Pointers(args);
   std::vector<char *> envPointers = Pointers(env);
   std::string runAsName = options.runAs != nullptr ? options.runAs->name : "";

   DefaultChildSignal childSignal;
   int report[2];
   if (pipe2(report, O_CLOEXEC) != 0) {
      return -1;
   }
   pid_t pid = fork();
   if (pid < 0) {
      close(report[0]);
      close(report[1]);
      return -1;
   }
   if (pid == 0) {
      close(report[0]);
      // A session of its own, with no controlling terminal: the tool (or what sudo starts as the user) is a
      // process that its user may trace, and through it that user would reach root's terminal. The session's
      // group, whose id is the tool's pid, takes whatever it starts (sudo, a shell, awk) for a time-out.
      if (setsid() < 0) {
         FailInChild(report[1]);
      }
      // Nothing of the program's own reaches the tool: not its log file, not the terminal, output or
      // error stream of whoever started root (a descriptor that the user copies out of the tool would hold
      // root's caller and write into its output), not its working folder.
      CloseInheritedDescriptors(report[1]);
      RedirectTo("/dev/null", O_RDONLY, STDIN_FILENO, report[1]);
      RedirectTo("/dev/null", O_WRONLY, STDOUT_FILENO, report[1]);
      RedirectTo("/dev/null", O_WRONLY, STDERR_FILENO, report[1]);
      if (chdir("/") != 0) {
         FailInChild(report[1]);
      }
      // The program has one thread, so the account lookups of initgroups are safe here.
      if (options.runAs != nullptr &&
          (initgroups(runAsName.c_str(), options.runAs->gid) != 0 || setgid(options.runAs->gid) != 0 ||
           setuid(options.runAs->uid) != 0)) {
         FailInChild(report[1]);
      }
      execve(argPointers[0], argPointers.data(), envPointers.data());
      FailInChild(report[1]);
   }
   close(report[1]);
   int pidFd = (int)syscall(SYS_pidfd_open, pid, 0);
   const int timeoutMs = ToolCommandTimeoutMs();
   const long long deadline = NowMs() + timeoutMs;
   const char *account = runAsName.empty() ? "the running account" : runAsName.c_str();
   bool timedOut = !WaitForExit(pid, pidFd, timeoutMs);
   if (timedOut) {
      UnitLog_Error("%s: %s (as %s) timed out after %d ms, ending its process group\n", "RunToolCommand",
                    ToolCommandLine(argv).c_str(), account, timeoutMs);
      EndProcessGroup(pid, pidFd);
   }
   if (pidFd >= 0) {
      close(pidFd);
   }
   if (options.timedOut != nullptr) {
      *options.timedOut = timedOut;
   }
   int status = 0;
   // A run that ended by itself has what is left of its time-out to be collected; a killed one, a grace time.
   if (!CollectBy(pid, timedOut ? NowMs() + TOOL_COMMAND_COLLECT_GRACE_MS : deadline, status)) {
      UnitLog_Error("%s: %s (as %s) could not be collected within its time-out: another process holds it (a "
                    "tracer), going on without it\n",
                    "RunToolCommand", ToolCommandLine(argv).c_str(), account);
      // Its pid, never collected, still names the group: what the tool started goes too.
      SignalRun(pid, SIGKILL);
      close(report[0]);
      return -1;
   }
   // The child has ended, and exec closed the pipe's other end: this read never waits.
   int childError = 0;
   ssize_t got;
   do {
      got = read(report[0], &childError, sizeof childError);
   } while (got < 0 && errno == EINTR);
   close(report[0]);
   if (got > 0) {
      UnitLog_Error("%s: %s (as %s) did not run: %s\n", "RunToolCommand", ToolCommandLine(argv).c_str(), account,
                    strerror(childError));
      return -1;
   }
   return status;
}
