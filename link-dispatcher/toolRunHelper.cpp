#include "link-dispatcher/toolRunHelper.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>

#ifndef PROC_SUPER_MAGIC
#define PROC_SUPER_MAGIC 0x9fa0
#endif

long long
ToolRunNowMs()
{
   struct timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void
NapMs(long long ms)
{
   struct timespec nap = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000 * 1000};
   nanosleep(&nap, nullptr);
}

/* Whether the runner has gone: only it holds the lifeline's write end, so a hang-up (or anything readable) says so. */
static bool
RunnerGone(int lifelineFd, int timeoutMs)
{
   struct pollfd item = {lifelineFd, POLLIN, 0};
   int ready;
   do {
      ready = poll(&item, 1, timeoutMs);
   } while (ready < 0 && errno == EINTR);
   return ready > 0;
}

/*
 * Waits up to timeoutMs for the tool to end, without reaping it: while it
 * is an unreaped zombie its pid, and so its process group id, cannot be
 * given to another process, which keeps a later kill of the group safe.
 * A runner that goes away ends the wait too (lifelineFd >= 0).
 */
static bool
WaitForExit(pid_t pid, int pidFd, int timeoutMs, int lifelineFd, bool &runnerGone)
{
   long long deadline = ToolRunNowMs() + timeoutMs;
   for (;;) {
      long long left = deadline - ToolRunNowMs();
      if (pidFd >= 0) {
         struct pollfd items[2] = {{pidFd, POLLIN, 0}, {lifelineFd, POLLIN, 0}};
         int ready = poll(items, lifelineFd >= 0 ? 2 : 1, left > 0 ? (int)left : 0);
         if (ready > 0 && (items[0].revents & POLLIN) != 0) {
            return true;
         }
         if (ready > 0 && lifelineFd >= 0 && items[1].revents != 0) {
            runnerGone = true;
            return false;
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
         if (lifelineFd >= 0 && RunnerGone(lifelineFd, 0)) {
            runnerGone = true;
            return false;
         }
         NapMs(10);
      }
      if (left <= 0) {
         return false;
      }
   }
}

bool
CollectWithoutBlocking(pid_t pid, long long deadline, int &status)
{
   for (long long napMs = 1;; napMs = napMs < 50 ? napMs * 2 : 50) {
      pid_t waited = waitpid(pid, &status, WNOHANG);
      if (waited == pid) {
         return true;
      }
      if (waited < 0 && errno != EINTR) {
         return false;
      }
      long long left = deadline - ToolRunNowMs();
      if (left <= 0) {
         return false;
      }
      NapMs(napMs < left ? napMs : left);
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

/* Ends the tool's group: SIGTERM, and SIGKILL after the grace time. */
static void
EndProcessGroup(pid_t pid, int pidFd, int graceMs)
{
   SignalRun(pid, SIGTERM);
   bool ignored = false;
   WaitForExit(pid, pidFd, graceMs, -1, ignored);
   // Also when the tool itself is gone: what it started may still be there.
   SignalRun(pid, SIGKILL);
}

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

/*
 * Whether the child, which its parent could not collect, has ended but is
 * held by a tracer of its own. A tracer outside the run's PID namespace
 * shows there as no tracer at all (TracerPid 0): there an ended child that
 * cannot be collected is held by one.
 */
static bool
HeldByTracer(pid_t pid, bool pidNamespace)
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
   return state == 'Z' && (tracer != 0 || pidNamespace);
}

/* Whether /proc is a process file system: a chroot may have none, or a plain folder there. */
static bool
ProcIsProcfs()
{
   struct statfs fs;
   return statfs("/proc", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

/*
 * In a new PID namespace, /proc still shows the processes of the runner's
 * namespace, by their pids there. A mount namespace of the run's own gets a
 * process file system of the run's namespace over /proc, so that the pids
 * listed there are the ones this process can signal and wait for, and the
 * tool's own pids agree with what it reads there. Mounts of the runner's
 * namespace still reach the run's; nothing of the run's goes back. False
 * where the run's processes cannot be listed.
 */
/*
 * The options of the system's /proc that limit what a process sees of
 * other users' processes (hidepid, its exempt group, subset), as a mount
 * option text. The run's own /proc gets the same, so that a tool that may
 * not see root's processes outside does not see this helper inside.
 */
static std::string
ProcVisibilityOptions()
{
   std::string options;
   FILE *mounts = fopen("/proc/self/mountinfo", "re");
   if (mounts == nullptr) {
      return options;
   }
   char *line = nullptr;
   size_t size = 0;
   while (getline(&line, &size, mounts) > 0) {
      // "id parent major:minor root mount-point options [optional fields] - type source super-options"
      char point[4096], type[64], superOptions[1024];
      const char *separator = strstr(line, " - ");
      if (separator == nullptr || sscanf(line, "%*s %*s %*s %*s %4095s", point) != 1 ||
          sscanf(separator, " - %63s %*s %1023s", type, superOptions) != 2 || strcmp(point, "/proc") != 0 ||
          strcmp(type, "proc") != 0) {
         continue;
      }
      // The last mount at /proc is the one that shows.
      options.clear();
      for (char *save = nullptr, *option = strtok_r(superOptions, ",", &save); option != nullptr;
           option = strtok_r(nullptr, ",", &save)) {
         if (strncmp(option, "hidepid=", 8) == 0 || strncmp(option, "gid=", 4) == 0 ||
             strncmp(option, "subset=", 7) == 0) {
            options += (options.empty() ? "" : ",") + std::string(option);
         }
      }
   }
   free(line);
   fclose(mounts);
   return options;
}

static bool
MountRunProc()
{
   if (!ProcIsProcfs()) {
      return false;
   }
   const std::string options = ProcVisibilityOptions();
   if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
      return false;
   }
   return mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                options.empty() ? nullptr : options.c_str()) == 0;
}

/*
 * Ends what the run left behind: once the tool's own process is gone,
 * every process that it started and that still lives has been orphaned to
 * this process. In a PID namespace one kill of every process of the
 * namespace ends them all at once, also those that fork meanwhile (a fork
 * that has not completed when its parent is killed fails). Every child
 * but held (a tool that could not be collected) gets SIGKILL and is
 * collected without blocking, again and again, since an ended one orphans
 * its own children to this process and a user's leftovers may fork while
 * they are killed, until none is left or the grace time has passed. One
 * that a tracer holds is ended but cannot be collected, and is given up,
 * as a held tool is.
 */
static void
EndLeftovers(pid_t held, const ToolRunHelperPlan &plan, ToolRunOutcome &outcome)
{
   const long long deadline = ToolRunNowMs() + plan.leftoverGraceMs;
   std::set<pid_t> pending;  // signalled and not yet collected: their pids name no other process
   for (long long napMs = 1;; napMs = napMs < 50 ? napMs * 2 : 50) {
      if (plan.pidNamespace) {
         kill(-1, SIGKILL);
      }
      long heldByTracer = 0;
      long waiting = 0;
      size_t collected = 0;
      if (outcome.listable) {
         for (pid_t pid : Children()) {
            if (pid == held) {
               continue;
            }
            if (pending.insert(pid).second) {
               outcome.ended++;
            }
            kill(pid, SIGKILL);
            int status = 0;
            bool ended = waitpid(pid, &status, WNOHANG) == pid;
            if (!ended && HeldByTracer(pid, plan.pidNamespace)) {
               // It may have become a zombie only after it was asked for: only one that still cannot be
               // collected now is held.
               ended = waitpid(pid, &status, WNOHANG) == pid;
               heldByTracer += ended ? 0 : 1;
            } else if (!ended) {
               waiting++;
            }
            if (ended) {
               pending.erase(pid);
               collected++;
            }
         }
      } else if (plan.pidNamespace) {
         // Nothing to list them by, but every one of them is this process's child: collect what has ended.
         pid_t pid;
         int status = 0;
         while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            if (pid != held) {
               outcome.ended++;
               collected++;
            }
         }
         // Some are left (the held tool among them, maybe), or none at all.
         waiting = pid == 0 ? -1 : 0;
      }
      outcome.heldByTracer = heldByTracer;
      outcome.notEnded = waiting;
      // One that was collected may have orphaned children to us after the list was read: only a list with
      // nothing to end in it ends the loop.
      long long left = deadline - ToolRunNowMs();
      if ((waiting == 0 && collected == 0) || left <= 0) {
         break;
      }
      if (waiting == 0) {
         continue;
      }
      NapMs(napMs < left ? napMs : left);
   }
}

static void
Report(int outcomeFd, const ToolRunOutcome &outcome)
{
   ssize_t written;
   do {
      written = write(outcomeFd, &outcome, sizeof outcome);
   } while (written < 0 && errno == EINTR);
}

void
RunToolHelper(const ToolRunHelperPlan &plan)
{
   ToolRunOutcome outcome;
   // As the init of the run's namespace, the helper's end is the run's end: it ends with the runner. As a
   // subreaper its end would orphan the run's processes past it, so it watches the lifeline instead and ends
   // the run itself first.
   if (plan.pidNamespace) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
   } else if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      outcome.setupError = errno;
      outcome.subreaperRefused = 1;
      Report(plan.outcomeFd, outcome);
      _exit(0);
   }
   // A runner that went before the parent-death signal was asked for sends none: the lifeline tells.
   if (RunnerGone(plan.lifelineFd, 0)) {
      _exit(0);
   }
   outcome.listable = plan.pidNamespace ? MountRunProc() : ProcIsProcfs();

   int report[2];
   if (pipe2(report, O_CLOEXEC) != 0) {
      outcome.setupError = errno;
      Report(plan.outcomeFd, outcome);
      _exit(0);
   }
   pid_t pid = fork();
   if (pid < 0) {
      outcome.setupError = errno;
      Report(plan.outcomeFd, outcome);
      _exit(0);
   }
   if (pid == 0) {
      close(report[0]);
      ExecToolInChild(plan.child, report[1]);
   }
   close(report[1]);
   outcome.started = 1;
   int pidFd = (int)syscall(SYS_pidfd_open, pid, 0);
   const long long deadline = ToolRunNowMs() + plan.timeoutMs;
   bool runnerGone = false;
   bool ended = WaitForExit(pid, pidFd, plan.timeoutMs, plan.lifelineFd, runnerGone);
   if (!ended) {
      // The time-out, or a runner that is gone and can no longer bound the run: the run ends now.
      outcome.timedOut = runnerGone ? 0 : 1;
      EndProcessGroup(pid, pidFd, plan.killGraceMs);
   }
   if (pidFd >= 0) {
      close(pidFd);
   }
   int status = 0;
   // A run that ended by itself has what is left of its time-out to be collected; a killed one, a grace time.
   const long long collectBy = ended ? deadline : ToolRunNowMs() + plan.collectGraceMs;
   outcome.collected = CollectWithoutBlocking(pid, collectBy, status) ? 1 : 0;
   if (!outcome.collected) {
      // Its pid, never collected, still names the group: what the tool started goes too.
      SignalRun(pid, SIGKILL);
   } else {
      outcome.status = status;
   }
   EndLeftovers(outcome.collected ? 0 : pid, plan, outcome);
   if (outcome.collected) {
      // The child has ended, and exec closed the pipe's other end: this read never waits.
      ssize_t got;
      int childError = 0;
      do {
         got = read(report[0], &childError, sizeof childError);
      } while (got < 0 && errno == EINTR);
      outcome.childError = got > 0 ? childError : 0;
   }
   close(report[0]);
   Report(plan.outcomeFd, outcome);
   // In the namespace, this end kills whatever is still there; a tracer that holds an ended one holds this end
   // too, which the runner does not wait for.
   _exit(0);
}
