#include "link-dispatcher/toolCommand.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <set>

#include "link-dispatcher/toolChild.h"
#include "link-dispatcher/unitLog.h"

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
 * children are reaped at once, so that no wait ever sees the tool's status
 * and the pid of a leftover could be taken by another process between its
 * listing and its kill. (The child gives every signal its default action
 * for the tool itself.)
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

/*
 * Makes this process the subreaper of its runs: what a tool starts and
 * leaves behind (a background child, a daemon that has called setsid and
 * forked again) is orphaned to it rather than to init, and so can still be
 * ended once the run is over. The caller's setting comes back afterwards.
 */
class RunSubreaper {
public:
   RunSubreaper()
   {
      int before = 0;
      if (prctl(PR_GET_CHILD_SUBREAPER, &before) != 0) {
         error_ = errno;
         return;
      }
      already_ = before != 0;
      if (!already_ && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
         error_ = errno;
      }
   }
   ~RunSubreaper()
   {
      if (error_ == 0 && !already_) {
         prctl(PR_SET_CHILD_SUBREAPER, 0);
      }
   }
   RunSubreaper(const RunSubreaper &) = delete;
   RunSubreaper &operator=(const RunSubreaper &) = delete;

   /* 0, or why this process could not become the subreaper. */
   int Error() const { return error_; }

private:
   bool already_ = false;
   int error_ = 0;
};

/* The children of this process by a scan of every process's parent: for kernels without the children lists. */
static std::set<pid_t>
ChildrenByScan()
{
   std::set<pid_t> children;
   DIR *proc = opendir("/proc");
   if (proc == nullptr) {
      return children;
   }
   const long self = (long)getpid();
   for (struct dirent *entry; (entry = readdir(proc)) != nullptr;) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
         continue;
      }
      FILE *stat = fopen((std::string("/proc/") + entry->d_name + "/stat").c_str(), "re");
      if (stat == nullptr) {
         continue;
      }
      char text[512];
      size_t got = fread(text, 1, sizeof text - 1, stat);
      fclose(stat);
      text[got] = '\0';
      // The command name in parentheses may hold anything: the state and the parent follow its last ')'.
      const char *close = strrchr(text, ')');
      char state = 0;
      long parent = 0;
      if (close != nullptr && sscanf(close + 1, " %c %ld", &state, &parent) == 2 && parent == self) {
         children.insert((pid_t)atol(entry->d_name));
      }
   }
   closedir(proc);
   return children;
}

/* The children of this process: those of each of its threads (an orphan goes to any live thread of its reaper). */
static std::set<pid_t>
Children()
{
   std::set<pid_t> children;
   DIR *tasks = opendir("/proc/self/task");
   if (tasks == nullptr) {
      return ChildrenByScan();
   }
   for (struct dirent *task; (task = readdir(tasks)) != nullptr;) {
      if (task->d_name[0] == '.') {
         continue;
      }
      FILE *list = fopen((std::string("/proc/self/task/") + task->d_name + "/children").c_str(), "re");
      if (list == nullptr) {
         closedir(tasks);
         return ChildrenByScan();
      }
      for (long pid = 0; fscanf(list, "%ld", &pid) == 1;) {
         children.insert((pid_t)pid);
      }
      fclose(list);
   }
   closedir(tasks);
   return children;
}

/* Whether the child has ended but is held by a tracer of its own, which its parent cannot collect it past. */
static bool
HeldByTracer(pid_t pid)
{
   FILE *status = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
   if (status == nullptr) {
      return false;
   }
   char line[256];
   char state = 0;
   long tracer = 0;
   while (fgets(line, sizeof line, status) != nullptr) {
      if (sscanf(line, "State: %c", &state) != 1) {
         sscanf(line, "TracerPid: %ld", &tracer);
      }
   }
   fclose(status);
   return state == 'Z' && tracer != 0;
}

/*
 * Ends what a run left behind: once the tool's own process is gone, every
 * process that it started and that still lives has been orphaned to this
 * process, its subreaper. Every child but those in held (the children
 * that this process had before the run, and a tool that could not be
 * collected) gets SIGKILL and is collected without blocking, again and
 * again, since an ended one orphans its own children to us and a user's
 * leftovers may fork while they are killed, until none is left or
 * TOOL_COMMAND_LEFTOVER_GRACE_MS has passed. One that a tracer holds is
 * ended but cannot be collected, and is given up, as a held tool is.
 */
static void
EndLeftovers(const std::set<pid_t> &held, const std::vector<std::string> &argv, const char *account)
{
   const long long deadline = NowMs() + TOOL_COMMAND_LEFTOVER_GRACE_MS;
   std::set<pid_t> pending;  // signalled and not yet collected: their pids name no other process
   size_t ended = 0;
   size_t heldByTracer = 0;
   size_t waiting = 0;
   for (long long napMs = 1;; napMs = napMs < 50 ? napMs * 2 : 50) {
      heldByTracer = 0;
      waiting = 0;
      size_t collected = 0;
      for (pid_t pid : Children()) {
         if (held.count(pid) != 0) {
            continue;
         }
         if (pending.insert(pid).second) {
            ended++;
         }
         kill(pid, SIGKILL);
         int status = 0;
         if (waitpid(pid, &status, WNOHANG) == pid) {
            pending.erase(pid);
            collected++;
         } else if (HeldByTracer(pid)) {
            heldByTracer++;
         } else {
            waiting++;
         }
      }
      // One that was collected may have orphaned children to us after the list was read: only a list with
      // nothing to end in it ends the loop.
      long long left = deadline - NowMs();
      if ((waiting == 0 && collected == 0) || left <= 0) {
         break;
      }
      if (waiting == 0) {
         continue;
      }
      long long sleepMs = napMs < left ? napMs : left;
      struct timespec nap = {(time_t)(sleepMs / 1000), (long)(sleepMs % 1000) * 1000 * 1000};
      nanosleep(&nap, nullptr);
   }
   if (ended == 0) {
      return;
   }
   std::string notCollected;
   if (heldByTracer > 0) {
      notCollected += ", " + std::to_string(heldByTracer) + " held by a tracer and not collected";
   }
   if (waiting > 0) {
      notCollected += ", " + std::to_string(waiting) + " not ended within " +
                      std::to_string(TOOL_COMMAND_LEFTOVER_GRACE_MS) + " ms";
   }
   UnitLog_Error("%s: %s (as %s) left %zu %s behind, ended %s%s\n", "RunToolCommand",
                 ToolCommandLine(argv).c_str(), account, ended, ended == 1 ? "process" : "processes",
                 ended == 1 ? "it" : "them", notCollected.c_str());
}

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
   ToolChildPlan child;
   child.argv = argPointers.data();
   child.envp = envPointers.data();
   child.runAs = options.runAs;
   child.runAsName = runAsName.c_str();
   child.procfs = ToolChildProcfs();

   const char *account = runAsName.empty() ? "the running account" : runAsName.c_str();

   DefaultChildSignal childSignal;
   RunSubreaper subreaper;
   if (subreaper.Error() != 0) {
      UnitLog_Error("%s: %s (as %s) not run: cannot collect what it leaves behind (no subreaper: %s)\n",
                    "RunToolCommand", ToolCommandLine(argv).c_str(), account, strerror(subreaper.Error()));
      return -1;
   }
   // Children that this process already has are not the run's.
   std::set<pid_t> held = Children();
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
      ExecToolInChild(child, report[1]);
   }
   close(report[1]);
   int pidFd = (int)syscall(SYS_pidfd_open, pid, 0);
   const int timeoutMs = ToolCommandTimeoutMs();
   const long long deadline = NowMs() + timeoutMs;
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
      held.insert(pid);
      EndLeftovers(held, argv, account);
      return -1;
   }
   EndLeftovers(held, argv, account);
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
