#include "link-dispatcher/toolRun/toolRunHelper.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "link-dispatcher/toolRun/procView.h"
#include "link-dispatcher/toolRun/processHandle.h"
#include "link-dispatcher/toolRun/toolRunFolderEmptying.h"
#include "link-dispatcher/toolRun/toolRunSpace.h"
#include "link-dispatcher/toolRun/toolRunSweep.h"
#include "link-dispatcher/toolRun/toolTracers.h"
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
 * What the helper watches of its run while it waits: the tool, and every
 * process that it is the parent or the tracer of.
 */
struct RunWatch {
   pid_t tool = 0;
   int toolPidFd = -1;         // readable once the tool has ended (-1: none)
   bool traced = false;        // the helper is the tracer of the run's processes
   int wakeFd = -1;            // a signalfd of SIGCHLD, which every change of a child or a tracee sends; -1: naps
   bool toolCollected = false;
   int toolStatus = 0;
   std::set<pid_t> *collected = nullptr;  // where set: every other process collected (or given to its parent)
   int view = -1;                          // the run's processes, to tell a child from a tracee (-1: none)
   bool ending = false;                    // the tool is gone: every process of the run that ends was left
   std::set<pid_t> left;                   // the processes that the run left behind, seen to end
   bool endAsked = false;                  // a signal that ends the run came (kEndSignals)
};

/*
 * The signals that end a run before its time: what a service manager's
 * stop (SIGTERM, SIGHUP) and a terminal (SIGINT, SIGQUIT, SIGHUP) send to
 * every process of the runner's, the helper among them. The helper blocks
 * them and reads them with SIGCHLD: its own end would let its tracees go
 * (toolTracers.h) before they are gone.
 */
static const int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

/*
 * Whether the tracee that has ended, and waits to be collected (it is still
 * there), is a process that the run left behind: a process (not one of its
 * threads) orphaned to this one, or, once the tool is gone, any process.
 * One that cannot be looked at counts once the tool is gone.
 */
static bool
LeftBehind(const RunWatch &watch, pid_t pid)
{
   ProcViewStatus status;
   if (watch.view < 0 || (!ProcView_ReadStatus(watch.view, std::to_string(pid), status) && !status.opened)) {
      return watch.ending;
   }
   return status.group == (long)pid && (watch.ending || status.parent == (long)getpid());
}

/*
 * Collects every ended process that waits for this one, a child or a
 * tracee (whose end its tracer sees first; the tracer's wait hands it on to
 * its parent), and lets every stopped tracee go on; the tool's status is
 * kept. Never blocks. Whether any is left to wait for.
 */
static bool
Serve(RunWatch &watch)
{
   for (;;) {
      // A tracee's end is seen first here, also where this process is not its parent: it is looked at while it
      // still waits, before it is collected (or handed on to its parent).
      bool left = !watch.traced;
      pid_t which = -1;
      if (watch.traced) {
         siginfo_t info = {};
         if (waitid(P_ALL, 0, &info, WEXITED | __WALL | WNOHANG | WNOWAIT) < 0) {
            if (errno == EINTR) {
               continue;
            }
            return false;
         }
         if (info.si_pid == 0) {
            return true;
         }
         left = (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) &&
                info.si_pid != watch.tool && LeftBehind(watch, info.si_pid);
         which = info.si_pid;
      }
      int status = 0;
      const pid_t pid = waitpid(which, &status, __WALL | WNOHANG);
      if (pid < 0 && errno == EINTR) {
         continue;
      }
      if (pid == 0 && which > 0) {
         continue;  // gone on before it was collected: looked at again
      }
      if (pid <= 0) {
         return pid == 0;
      }
      if (WIFSTOPPED(status)) {
         if (watch.traced) {
            ResumeToolRunTracee(pid, status);
         }
         continue;
      }
      if (pid == watch.tool) {
         watch.toolCollected = true;
         watch.toolStatus = status;
      } else {
         if (left) {
            watch.left.insert(pid);
         }
         if (watch.collected != nullptr) {
            watch.collected->insert(pid);
         }
      }
   }
}

/* Whether the tool has ended: collected, or ended and held by a tracer that is not this process. */
static bool
ToolEnded(RunWatch &watch)
{
   Serve(watch);
   return watch.toolCollected || (watch.toolPidFd >= 0 && !ProcessHandle_StillThere(watch.toolPidFd));
}

/*
 * Serves the run (Serve) until done() holds or deadline (ToolRunNowMs) has
 * passed; a runner that goes away, or a signal that ends the run, ends the
 * wait too (lifelineFd >= 0, and runnerGone is set). Whether done() held.
 */
template <typename Done>
static bool
WaitServing(RunWatch &watch, long long deadline, int lifelineFd, bool &runnerGone, Done done)
{
   for (ToolRunBackOff backOff;;) {
      if (done()) {
         return true;
      }
      if (lifelineFd >= 0 && watch.endAsked) {
         runnerGone = true;
         return false;
      }
      const long long left = deadline - ToolRunNowMs();
      if (left <= 0) {
         return false;
      }
      // The tool's pidfd wakes the wait where the tool's end goes to another tracer first.
      const int toolFd = watch.toolCollected ? -1 : watch.toolPidFd;
      struct pollfd items[3] = {{watch.wakeFd, POLLIN, 0}, {lifelineFd, POLLIN, 0}, {toolFd, POLLIN, 0}};
      const long long waitMs = watch.wakeFd >= 0 ? left : backOff.NextMs(left);
      const int ready = poll(items, 3, (int)waitMs);
      if (ready > 0 && items[1].revents != 0) {
         runnerGone = true;
         return false;
      }
      if (ready > 0 && items[0].revents != 0) {
         struct signalfd_siginfo info[8];
         for (ssize_t got; (got = read(watch.wakeFd, info, sizeof info)) > 0;) {
            for (size_t i = 0; i < (size_t)got / sizeof info[0]; i++) {
               watch.endAsked = watch.endAsked || info[i].ssi_signo != SIGCHLD;
            }
         }
      }
      if (ready > 0 && items[2].revents != 0) {
         // Ended and held: only done() can tell, and it is asked at once.
         continue;
      }
   }
}

/*
 * Sends signal to the run: to the tool itself and to its session's group,
 * while the tool is not collected, so that its pid names no other process.
 * The child makes that group with setsid; until then the group does not
 * exist, but then the child has started nothing either, and the signal to
 * the tool reaches it.
 */
static void
SignalRun(const RunWatch &watch, int signal)
{
   if (!watch.toolCollected) {
      kill(watch.tool, signal);
      kill(-watch.tool, signal);
   }
}

/* Ends the tool's group: SIGTERM, and SIGKILL after the grace time (what the tool started is ended later). */
static void
EndProcessGroup(RunWatch &watch, int graceMs)
{
   SignalRun(watch, SIGTERM);
   bool ignored = false;
   WaitServing(watch, ToolRunNowMs() + graceMs, -1, ignored, [&] { return ToolEnded(watch); });
   // Also when the tool has ended but is held: what it started may still be there.
   SignalRun(watch, SIGKILL);
}

/*
 * Whether the child, which its parent could not collect, is held by a
 * tracer that is not this process (toolTracers.h): an ended child that is
 * not traced is its parent's to collect once its threads are gone.
 */
static bool
HeldByTracer(int view, pid_t pid)
{
   ProcViewStatus status;
   return ProcView_ReadStatus(view, std::to_string(pid), status) && ToolRunHeldByAnother(status, getpid());
}

/*
 * Ends what the run left behind: once the tool's own process is gone,
 * every process that it started and that still lives has been orphaned to
 * this process, or is below one that was. In a PID namespace one kill of
 * every process of the namespace ends them all at once, also those that
 * fork meanwhile (a fork that has not completed when its parent is killed
 * fails); without one, the run's control group is ended whole, or, where
 * there is none, the run is swept (toolRunSweep.h). Every child but the
 * held tool gets SIGKILL, and everything ended is collected without
 * blocking, again and again, since an ended one orphans its own children to
 * this process, until none is left or the grace time has passed. One that
 * another tracer holds is ended but cannot be collected, and is given up,
 * as a held tool is.
 */
static void
EndLeftovers(int view, RunWatch &watch, const ToolRunHelperPlan &plan, ToolRunOutcome &outcome)
{
   const pid_t held = watch.toolCollected ? 0 : watch.tool;
   const long long deadline = ToolRunNowMs() + plan.leftoverGraceMs;
   long groupFound = 0, groupAlive = 0;
   std::map<pid_t, int> swept;
   if (!plan.pidNamespace && plan.group.kind != TOOL_RUN_GROUP_NONE) {
      EndToolRunGroup(plan.group, deadline, groupFound, groupAlive);
   } else if (!plan.pidNamespace && outcome.listable) {
      SweepToolRunDescendants(view, deadline, swept);
      outcome.stopped = 1;
   }
   std::set<pid_t> leftovers;  // every process found or collected here
   std::set<pid_t> collected;
   watch.collected = &collected;
   watch.ending = true;
   for (ToolRunBackOff backOff;;) {
      if (plan.pidNamespace) {
         kill(-1, SIGKILL);
      }
      std::set<pid_t> children = outcome.listable ? ToolRunChildren(view, 0) : std::set<pid_t>();
      children.erase(held);
      for (pid_t pid : children) {
         leftovers.insert(pid);
         kill(pid, SIGKILL);  // a child of this process, not collected yet: its pid is its own
      }
      collected.clear();
      const bool more = Serve(watch);
      long heldByTracer = 0;
      long waiting = 0;
      for (pid_t pid : children) {
         if (collected.count(pid) != 0) {
            continue;
         }
         // It may have ended only after it was asked for: only one that still cannot be collected is held.
         if (HeldByTracer(view, pid) && (Serve(watch), collected.count(pid) == 0)) {
            heldByTracer++;
         } else if (collected.count(pid) == 0) {
            waiting++;
         }
      }
      // Also those that ended before: orphaned to this process, or ended with the tool's group.
      leftovers.insert(watch.left.begin(), watch.left.end());
      if (!outcome.listable && (plan.pidNamespace || plan.group.kind != TOOL_RUN_GROUP_NONE)) {
         // Nothing to list them by, but every one of them ends as this process's child (or tracee): some are
         // left (the held tool among them, maybe), or none at all.
         waiting = more ? -1 : 0;
      }
      outcome.ended = (long)leftovers.size();
      outcome.heldByTracer = heldByTracer;
      outcome.notEnded = waiting;
      // One that was collected may have orphaned children to us after the list was read: only a list with
      // nothing to end in it ends the loop.
      const long long left = deadline - ToolRunNowMs();
      const long long napMs = backOff.NextMs(left);  // a step each round, napped or not
      if ((waiting == 0 && collected.empty()) || left <= 0) {
         break;
      }
      if (waiting == 0) {
         continue;
      }
      ToolRunNapMs(napMs);
   }
   watch.collected = nullptr;
   // What is still alive at the end, where the boundary counts it better than this process's children do.
   long alive = ToolRunSurvivors(swept, deadline);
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

/*
 * In the tool's child: waits until the runner, which now knows this
 * process's pid, opens the gate (one byte); where the runner has gone
 * instead (the pipe's end), nothing runs.
 */
static void
WaitAtGate(int gateFd)
{
   char word = 0;
   ssize_t got;
   do {
      got = read(gateFd, &word, 1);
   } while (got < 0 && errno == EINTR);
   if (got != 1) {
      _exit(127);
   }
}

[[noreturn]] static void
ReportAndEnd(const ToolRunHelperPlan &plan, const ToolRunOutcome &outcome)
{
   Report(plan, outcome, false);
   _exit(0);
}

/*
 * A tracer's end lets its tracees go: the kernel kills them
 * (PTRACE_O_EXITKILL) but detaches them first, and a tracer of the user's
 * that seizes in a loop may take one before it has gone, and hold it at its
 * exit's stop for as long as it likes. So a helper that traces its run ends
 * only once nothing of it is left, however long that takes: every process
 * of the run is killed and collected while this process is still its
 * tracer. In the run's PID namespace one kill reaches them all; without
 * one, every child is killed, round after round, and what each leaves is
 * orphaned to this process, the run's subreaper, for the next round. Where
 * no child can be listed either, the wait ends after the leftovers' grace.
 */
static void
EndEveryTracee(int view, RunWatch &watch, const ToolRunHelperPlan &plan)
{
   if (!watch.traced) {
      return;
   }
   const bool listed = plan.pidNamespace || view >= 0;
   const long long giveUp = ToolRunNowMs() + plan.leftoverGraceMs;
   for (ToolRunBackOff backOff;;) {
      if (plan.pidNamespace) {
         kill(-1, SIGKILL);
      } else if (view >= 0) {
         for (pid_t pid : ToolRunChildren(view, 0)) {
            kill(pid, SIGKILL);  // a child of this process, not collected yet: its pid is its own
         }
      }
      if (!Serve(watch) || (!listed && ToolRunNowMs() >= giveUp)) {
         return;
      }
      backOff.Nap();
   }
}

/* Blocks the signals that the helper reads (SIGCHLD, kEndSignals) and SIGPIPE, which a gone runner's pipe sends. */
static bool
BlockHelperSignals(sigset_t &read)
{
   sigemptyset(&read);
   sigaddset(&read, SIGCHLD);
   for (int signal : kEndSignals) {
      sigaddset(&read, signal);
   }
   sigset_t blocked = read;
   sigaddset(&blocked, SIGPIPE);
   return sigprocmask(SIG_BLOCK, &blocked, nullptr) == 0;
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
   // The run's own: its pipes, its gate, the process file system the tool's child writes through, its group's
   // folders.
   int keep[4 + 2 * TOOL_RUN_GROUP_HIERARCHIES] = {plan.lifelineFd, plan.outcomeFd, plan.gateFd, plan.child.procFd};
   const int kept = 4 + ToolRunGroupDescriptors(plan.group, keep + 4, 2 * TOOL_RUN_GROUP_HIERARCHIES);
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
   // Neither the runner's end nor a signal of a stop ends the helper: it watches the lifeline and reads the
   // signals, and ends the run itself first (its end would hand its tracees on, and, as a subreaper, orphan the
   // run's processes past it). SIGCHLD, blocked, wakes the waits through the same signalfd; the tool's child
   // empties its mask before its exec.
   sigset_t helperSignals;
   const bool blocked = BlockHelperSignals(helperSignals);
   CloseAllButNeeded(plan);
   // The PID 1 of the tools, whose priority limits the PAM of some releases gives a sudo session (toolChild.h).
   if ((outcome.setupError = LowerToolPriorityLimits()) != 0) {
      ReportAndEnd(plan, outcome);
   }
   if (!plan.pidNamespace && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      outcome.setupError = errno;
      outcome.subreaperRefused = 1;
      ReportAndEnd(plan, outcome);
   }
   if (RunnerGone(plan.lifelineFd, 0)) {
      _exit(0);
   }
   // Only in the run's PID namespace does /proc need to be another than the caller's.
   ToolRunSpacePlan space = plan.space;
   space.ownProc = space.ownProc && plan.pidNamespace;
   EnterToolRunSpace(space, outcome.space);
   if (ToolRunSpace_Refused(outcome.space)) {
      ReportAndEnd(plan, outcome);
   }
   // Only a process file system of this process's PID namespace shows the pids that it can signal.
   std::string noView;
   const int view = ProcView_Open(noView);
   outcome.listable = view >= 0;

   // The helper as the one tracer of the run, where it can be: the filter goes before the fork, so that the
   // tool's child has it from the start.
   bool noneCanTrace = false;
   outcome.traceError = ToolRunTraceRefusal(noneCanTrace);
   const bool trace = outcome.traceError == 0;
   if (noneCanTrace) {
      outcome.traceError = 0;
   }
   if (trace) {
      outcome.filterError = KeepToolRunTraced();
   }
   RunWatch watch;
   if (blocked) {
      watch.wakeFd = signalfd(-1, &helperSignals, SFD_NONBLOCK | SFD_CLOEXEC);
   }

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
      WaitAtGate(plan.gateFd);
      ExecToolInChild(plan.child, report[1]);
   }
   close(report[1]);
   close(plan.gateFd);
   if (trace) {
      outcome.traceError = SeizeToolRun(pid);
      outcome.traced = outcome.traceError == 0 ? 1 : 0;
   }
   watch.tool = pid;
   watch.traced = outcome.traced != 0;
   watch.view = view;
   watch.toolPidFd = ProcessHandle_Open(pid);
   // Once the runner has the pid, it opens the gate: the runner knows the tool before the tool runs.
   Write(plan.outcomeFd, &pid, sizeof pid);
   outcome.started = 1;
   const long long deadline = ToolRunNowMs() + plan.timeoutMs;
   bool runnerGone = false;
   const bool ended = WaitServing(watch, deadline, plan.lifelineFd, runnerGone, [&] { return ToolEnded(watch); });
   if (!ended) {
      // The time-out, or a runner that is gone and can no longer bound the run: the run ends now.
      outcome.timedOut = runnerGone ? 0 : 1;
      EndProcessGroup(watch, plan.killGraceMs);
   }
   // A run that ended by itself has what is left of its time-out to be collected; a killed one, a grace time.
   const long long collectBy = ended ? deadline : ToolRunNowMs() + plan.collectGraceMs;
   bool ignored = false;
   WaitServing(watch, collectBy, -1, ignored, [&] { return Serve(watch), watch.toolCollected; });
   // Its pid, never collected, still names the group: what the tool started goes too.
   SignalRun(watch, SIGKILL);
   EndLeftovers(view, watch, plan, outcome);
   EmptyToolRunTemporaryFolders(outcome.space);
   outcome.collected = watch.toolCollected ? 1 : 0;
   outcome.status = watch.toolStatus;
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
      WaitServing(watch, ToolRunNowMs() + plan.collectGraceMs, -1, ignored, [&] { return !Serve(watch); });
   }
   EndEveryTracee(view, watch, plan);
   _exit(0);
}

pid_t
StartToolRunHelper(ToolRunHelperPlan &plan, int runnerLifeline, int runnerOutcome, int &namespaceError)
{
   // A clone with CLONE_NEWPID forks this process's copy into the new namespace and changes nothing of this
   // process, so nothing has to be undone (and no /proc is needed) for what it forks later. The program has one
   // thread, so the copy may use the C library as a fork's child does.
   plan.pidNamespace = true;
   pid_t pid = (pid_t)syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
   namespaceError = pid < 0 ? errno : 0;
   if (pid < 0) {
      plan.pidNamespace = false;
      pid = fork();
   }
   if (pid == 0) {
      close(runnerLifeline);
      close(runnerOutcome);
      RunToolHelper(plan);
   }
   return pid;
}
