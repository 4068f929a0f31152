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
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "link-dispatcher/procView.h"
#include "misc/childFds.h"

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
         ToolRunNapMs(10);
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
      ToolRunNapMs(napMs < left ? napMs : left);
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

/* The parent of the process of the entry (its pid as a name), from its stat line; 0 where it cannot be read. */
static pid_t
ParentOf(int view, const std::string &entry)
{
   FILE *stat = ProcView_Fopen(view, entry + "/stat");
   if (stat == nullptr) {
      return 0;
   }
   char text[512];
   size_t got = fread(text, 1, sizeof text - 1, stat);
   fclose(stat);
   text[got] = '\0';
   // The command name in parentheses may hold anything: the state and the parent follow its last ')'.
   const char *close = strrchr(text, ')');
   char state = 0;
   long parent = 0;
   return close != nullptr && sscanf(close + 1, " %c %ld", &state, &parent) == 2 ? (pid_t)parent : 0;
}

/* The children of pid by a scan of every process's parent: for kernels without the children lists. */
static std::set<pid_t>
ChildrenByScan(int view, pid_t pid)
{
   std::set<pid_t> children;
   DIR *proc = ProcView_Opendir(view, ".");
   if (proc == nullptr) {
      return children;
   }
   for (struct dirent *entry; (entry = readdir(proc)) != nullptr;) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
         continue;
      }
      if (ParentOf(view, entry->d_name) == pid) {
         children.insert((pid_t)atol(entry->d_name));
      }
   }
   closedir(proc);
   return children;
}

/* The children of pid (0: this process): those of each of its threads (an orphan goes to any live thread of its reaper). */
static std::set<pid_t>
ChildrenOf(int view, pid_t pid)
{
   std::set<pid_t> children;
   const std::string folder = pid == 0 ? std::string("self/task") : std::to_string(pid) + "/task";
   DIR *tasks = ProcView_Opendir(view, folder);
   if (tasks == nullptr) {
      return ChildrenByScan(view, pid == 0 ? getpid() : pid);
   }
   for (struct dirent *task; (task = readdir(tasks)) != nullptr;) {
      if (task->d_name[0] == '.') {
         continue;
      }
      FILE *list = ProcView_Fopen(view, folder + "/" + task->d_name + "/children");
      if (list == nullptr) {
         closedir(tasks);
         return ChildrenByScan(view, pid == 0 ? getpid() : pid);
      }
      for (long child = 0; fscanf(list, "%ld", &child) == 1;) {
         children.insert((pid_t)child);
      }
      fclose(list);
   }
   closedir(tasks);
   return children;
}

/* The parent of pid, from its stat line; 0 where it cannot be read. */
static pid_t
ParentOf(int view, pid_t pid)
{
   return ParentOf(view, std::to_string(pid));
}

/*
 * Whether the child, which its parent could not collect, has ended but is
 * held by a tracer of its own. A tracer outside the run's PID namespace
 * shows there as no tracer at all (TracerPid 0): there an ended child that
 * cannot be collected is held by one.
 */
static bool
HeldByTracer(int view, pid_t pid, bool pidNamespace)
{
   FILE *status = ProcView_Fopen(view, std::to_string(pid) + "/status");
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

/* Whether the process behind the pidfd has not ended yet: while it lives, its pid is its own. */
static bool
StillThere(int pidFd)
{
   struct pollfd item = {pidFd, POLLIN, 0};
   return poll(&item, 1, 0) == 0;
}

static void
SignalThrough(int pidFd, int signal)
{
   syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0);
}

/*
 * Without a PID namespace or a control group: stops every process below
 * this one, pass after pass, until a pass finds none that is not stopped
 * yet (a stopped process forks no more, and one that a pass missed is
 * found through its parent in the next), then kills them all. Each is
 * signalled through a pidfd that was checked to name a child of a process
 * of the run (whose own pidfd was still live once its list was read), so a
 * pid that another process took meanwhile is never signalled. stillAlive:
 * those not yet ended by the deadline.
 */
static void
StopAndKillDescendants(int view, long long deadline, std::map<pid_t, int> &stopped)
{
   for (bool foundNew = true; foundNew && ToolRunNowMs() < deadline;) {
      foundNew = false;
      // Stopped ones that a process of the user went on with are stopped again.
      for (const auto &known : stopped) {
         SignalThrough(known.second, SIGSTOP);
      }
      std::set<pid_t> seen;
      std::vector<pid_t> parents = {0};
      while (!parents.empty()) {
         const pid_t parent = parents.back();
         parents.pop_back();
         const std::set<pid_t> children = ChildrenOf(view, parent);
         if (parent != 0 && !StillThere(stopped[parent])) {
            continue;
         }
         for (pid_t child : children) {
            if (!seen.insert(child).second) {
               continue;
            }
            if (stopped.count(child) == 0) {
               int pidFd = (int)syscall(SYS_pidfd_open, child, 0);
               // A child of this process is its own until collected; a deeper one is checked.
               if (pidFd < 0 || (parent != 0 && (ParentOf(view, child) != parent || !StillThere(pidFd)))) {
                  if (pidFd >= 0) {
                     close(pidFd);
                  }
                  continue;
               }
               SignalThrough(pidFd, SIGSTOP);
               stopped[child] = pidFd;
               foundNew = true;
            }
            parents.push_back(child);
         }
      }
   }
   for (const auto &known : stopped) {
      SignalThrough(known.second, SIGKILL);
   }
}

/*
 * Ends what the run left behind: once the tool's own process is gone,
 * every process that it started and that still lives has been orphaned to
 * this process, or is below one that was. In a PID namespace one kill of
 * every process of the namespace ends them all at once, also those that
 * fork meanwhile (a fork that has not completed when its parent is killed
 * fails); without one, the run's control group is ended whole, or, where
 * there is none, the run's tree is stopped and then killed. Every child
 * but held (a tool that could not be collected) gets SIGKILL and is
 * collected without blocking, again and again, since an ended one orphans
 * its own children to this process, until none is left or the grace time
 * has passed. One that a tracer holds is ended but cannot be collected,
 * and is given up, as a held tool is.
 */
static void
EndLeftovers(int view, pid_t held, const ToolRunHelperPlan &plan, ToolRunOutcome &outcome)
{
   const long long deadline = ToolRunNowMs() + plan.leftoverGraceMs;
   long groupFound = 0, groupAlive = 0;
   std::map<pid_t, int> stopped;
   if (!plan.pidNamespace && plan.group.kind != TOOL_RUN_GROUP_NONE) {
      EndToolRunGroup(plan.group, deadline, groupFound, groupAlive);
   } else if (!plan.pidNamespace && outcome.listable) {
      StopAndKillDescendants(view, deadline, stopped);
      outcome.stopped = 1;
   }
   std::set<pid_t> pending;  // signalled and not yet collected: their pids name no other process
   for (long long napMs = 1;; napMs = napMs < 50 ? napMs * 2 : 50) {
      if (plan.pidNamespace) {
         kill(-1, SIGKILL);
      }
      long heldByTracer = 0;
      long waiting = 0;
      size_t collected = 0;
      if (outcome.listable) {
         for (pid_t pid : ChildrenOf(view, 0)) {
            if (pid == held) {
               continue;
            }
            if (pending.insert(pid).second) {
               outcome.ended++;
            }
            kill(pid, SIGKILL);
            int status = 0;
            bool ended = waitpid(pid, &status, WNOHANG) == pid;
            if (!ended && HeldByTracer(view, pid, plan.pidNamespace)) {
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
      } else if (plan.pidNamespace || plan.group.kind != TOOL_RUN_GROUP_NONE) {
         // Nothing to list them by, but every one of them ends as this process's child: collect what has ended.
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
      ToolRunNapMs(napMs < left ? napMs : left);
   }
   // What is still alive at the end, where the boundary counts it better than this process's children do.
   long alive = 0;
   for (const auto &known : stopped) {
      alive += StillThere(known.second) ? 1 : 0;
      close(known.second);
   }
   if (groupAlive > alive) {
      alive = groupAlive;
   }
   if (outcome.notEnded >= 0 && alive > outcome.notEnded) {
      outcome.notEnded = alive;
   }
   if (outcome.ended < groupFound) {
      outcome.ended = groupFound;
   }
}

static void
Write(int fd, const void *data, size_t size)
{
   ssize_t written;
   do {
      written = write(fd, data, size);
   } while (written < 0 && errno == EINTR);
}

/* The first record: no tool (0), or the tool's pid; then the outcome. */
static void
Report(const ToolRunHelperPlan &plan, const ToolRunOutcome &outcome, bool pidSent)
{
   if (!pidSent) {
      const int none = 0;
      Write(plan.outcomeFd, &none, sizeof none);
   }
   Write(plan.outcomeFd, &outcome, sizeof outcome);
}

[[noreturn]] static void
ReportAndEnd(const ToolRunHelperPlan &plan, const ToolRunOutcome &outcome)
{
   Report(plan, outcome, false);
   _exit(0);
}

/*
 * Root's caller's descriptors stay with the runner: a helper that a
 * tracer's hold keeps alive would otherwise keep a file of root's open, and
 * the locks on it held, for as long as the user likes. Standard input,
 * output and error go to /dev/null (where there is none they stay, so that
 * no later descriptor takes their numbers). Where nothing can close them
 * all, the tool's child cannot either, and does not run.
 */
static void
CloseAllButNeeded(const ToolRunHelperPlan &plan)
{
   // The run's own: its pipes, the process file system the tool's child writes through, its group's folders.
   int keep[3 + 2 * TOOL_RUN_GROUP_HIERARCHIES] = {plan.lifelineFd, plan.outcomeFd, plan.child.procFd};
   const int kept = 3 + ToolRunGroupDescriptors(plan.group, keep + 3, 2 * TOOL_RUN_GROUP_HIERARCHIES);
   ChildFds_CloseAllBut(keep, (size_t)kept);
   int null = open("/dev/null", O_RDWR | O_CLOEXEC);
   if (null >= 0) {
      for (int target = 0; target <= 2; target++) {
         if (null != target) {
            dup2(null, target);
         }
      }
      if (null > 2) {
         close(null);
      }
   }
}

void
RunToolHelper(const ToolRunHelperPlan &plan)
{
   ToolRunOutcome outcome;
   CloseAllButNeeded(plan);
   // As the init of the run's namespace, the helper's end is the run's end: it ends with the runner. As a
   // subreaper its end would orphan the run's processes past it, so it watches the lifeline instead and ends
   // the run itself first.
   if (plan.pidNamespace) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
   } else if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      outcome.setupError = errno;
      outcome.subreaperRefused = 1;
      ReportAndEnd(plan, outcome);
   }
   // A runner that went before the parent-death signal was asked for sends none: the lifeline tells.
   if (RunnerGone(plan.lifelineFd, 0)) {
      _exit(0);
   }
   // Only in the run's PID namespace does /proc need to be another than the caller's.
   ToolRunSpacePlan space = plan.space;
   space.ownProc = space.ownProc && plan.pidNamespace;
   EnterToolRunSpace(space, outcome.space);
   if (outcome.space.keepFailed != 0) {
      ReportAndEnd(plan, outcome);
   }
   // Only a process file system of this process's PID namespace shows the pids that it can signal.
   std::string noView;
   const int view = ProcView_Open(noView);
   outcome.listable = view >= 0;

   int report[2];
   if (pipe2(report, O_CLOEXEC) != 0) {
      outcome.setupError = errno;
      ReportAndEnd(plan, outcome);
   }
   pid_t pid = fork();
   if (pid < 0) {
      outcome.setupError = errno;
      ReportAndEnd(plan, outcome);
   }
   if (pid == 0) {
      close(report[0]);
      ExecToolInChild(plan.child, report[1]);
   }
   close(report[1]);
   Write(plan.outcomeFd, &pid, sizeof pid);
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
   EndLeftovers(view, outcome.collected ? 0 : pid, plan, outcome);
   EmptyToolRunTemporaryFolders();
   if (outcome.collected) {
      // The child has ended, and exec closed the pipe's other end: these reads never wait.
      for (;;) {
         ToolChildReport record = {};
         ssize_t got = read(report[0], &record, sizeof record);
         if (got < 0 && errno == EINTR) {
            continue;
         }
         if (got != (ssize_t)sizeof record) {
            break;
         }
         if (record.step == TOOL_CHILD_REPORT_FAILED) {
            outcome.childError = record.error;
         } else if (record.step == TOOL_CHILD_REPORT_LOGIN_ID) {
            outcome.loginIdError = record.error;
         } else if (record.step == TOOL_CHILD_REPORT_PORT_RIGHTS) {
            outcome.portRightsKept = record.error;
         }
      }
   }
   close(report[0]);
   Report(plan, outcome, true);
   if (!outcome.collected || outcome.heldByTracer > 0) {
      // The runner ends the tracers that it may end, then hangs up: what they held is collected now, so that
      // this end (which, in the namespace, waits for every process of it) need not wait for them.
      RunnerGone(plan.lifelineFd, -1);
      const long long by = ToolRunNowMs() + plan.collectGraceMs;
      for (long long napMs = 1; ToolRunNowMs() < by; napMs = napMs < 50 ? napMs * 2 : 50) {
         pid_t waited;
         while ((waited = waitpid(-1, &status, WNOHANG)) > 0) {
         }
         if (waited < 0) {
            break;
         }
         ToolRunNapMs(napMs);
      }
   }
   _exit(0);
}
