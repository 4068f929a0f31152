/*
 * The helper process of one tool run: the tool's parent, its tracer, and
 * the only process that what the tool starts can be orphaned to. The
 * runner (toolCommand.h) starts it as the init of a PID namespace of its
 * own where the kernel allows: its end then ends every process of the run
 * at once, and nothing of the run can be forked past it. Where a new PID
 * namespace is refused, the helper is the subreaper of the run instead, and
 * the run has a control group of its own (toolRunGroup.h), which ends all
 * of the run at once too; where there is none either, the helper sweeps
 * the run (toolRunSweep.h), so that no tree within the user's process limit
 * can fork past it. The helper has no children but the tool, so nothing of
 * the runner's caller is ever in its sweep.
 *
 * Right after its fork it closes every descriptor that it does not need
 * (root's caller's files and the locks they hold stay with the runner), and
 * before it starts the tool it enters the run's own network, IPC and mount
 * namespaces (toolRunSpace.h). It looks for what the tool left in a process
 * file system of its own PID namespace (procView.h), never by pids that a
 * /proc of another namespace lists.
 *
 * The helper outlives the runner until its run has ended: a lifeline pipe
 * whose write end only the runner holds tells it when the runner has gone,
 * and the signals of a stop (SIGTERM, SIGHUP, SIGINT, SIGQUIT), which a
 * service manager or a terminal sends to every process of the runner's, are
 * read, not obeyed. Either ends the run as the time-out does, and the helper
 * that traces the run ends only once every process of it has been killed
 * and collected (toolTracers.h).
 *
 * It forks the tool's child (toolChild.h), which waits at a gate before it
 * does anything; seizes it where it can be the run's tracer (toolTracers.h:
 * every process and thread of the run is then its tracee, ended when the
 * helper ends, and no other tracer can attach); tells the runner the
 * child's pid, after which the runner opens the gate, so that the runner
 * knows the tool before it runs; waits for it no longer than the time-out,
 * letting every stop of its tracees go on meanwhile; ends its process group
 * at the time-out (SIGTERM, then SIGKILL); collects it without ever
 * blocking on it (where the helper is not its tracer, a tracer may hold the
 * ended tool for as long as it likes); ends what the tool left behind;
 * empties the run's own folders (toolRunFolders.h); and reports the outcome
 * to the runner through a pipe; the runner writes the log lines. Where a
 * tracer other than the helper holds something of the run, the helper
 * waits for the runner's word (the lifeline's hang-up), which comes once
 * the runner has ended the tracers that it may end (toolTracers.h),
 * collects what they let go, and ends.
 * It runs in a forked child of a process with one thread.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_TOOLRUNHELPER_H
#define QV_LINKDISPATCHER_TOOLRUN_TOOLRUNHELPER_H

#include <sys/types.h>

#include "link-dispatcher/toolRun/toolChild.h"
#include "link-dispatcher/toolRun/toolRunClock.h"
#include "link-dispatcher/toolRun/toolRunGroup.h"
#include "link-dispatcher/toolRun/toolRunSpaceReport.h"

/* How the run went: written once by the helper, read by the runner. Plain values, one pipe write. */
struct ToolRunOutcome {
   int started = 0;          // the tool was forked
   int setupError = 0;       // why the helper could not run the tool (no subreaper, no fork): errno
   int subreaperRefused = 0; // setupError came from the subreaper request
   int childError = 0;       // errno that the tool's child reported before its exec; 0: it ran
   int loginIdError = 0;     // errno of the audit login id that the child could not write; the tool ran
   int portRightsKept = 0;   // errno of a refused drop of the I/O port rights; the tool ran
   int collected = 0;        // the tool's wait status was collected
   int status = 0;           // the raw wait status, when collected
   int timedOut = 0;         // the time-out ended the tool's group
   int listable = 1;         // the helper could list what the tool left (a process file system of its own view)
   int stopped = 0;          // the leftovers were swept: stopped and killed (no namespace, no group)
   int traced = 0;           // the helper was the tracer of every process of the run
   int traceError = 0;       // why it was not (errno); 0 also where no process at all may trace here
   int filterError = 0;      // why the filter that keeps the run's tasks traced is not in place (errno)
   long ended = 0;           // leftovers ended
   long heldByTracer = 0;    // of them, ended but held by a tracer, not collected
   long notEnded = 0;        // of them, still alive at the end of the grace time; -1: some, not counted
   ToolRunSpace space;       // the run's own namespaces
};

struct ToolRunHelperPlan {
   ToolChildPlan child;
   int timeoutMs = 0;
   int killGraceMs = 0;      // after SIGTERM, before SIGKILL
   int collectGraceMs = 0;   // for a killed tool to become collectable
   int leftoverGraceMs = 0;  // for the leftovers to be ended and collected
   int lifelineFd = -1;      // read end; hangs up when the runner is gone, or has ended what held the run
   int outcomeFd = -1;       // write end: the tool's pid, then the outcome
   int gateFd = -1;          // read end: the tool's child waits for one byte of the runner's here
   bool pidNamespace = false; // this process is the init of a new PID namespace
   ToolRunGroup group;       // the run's control group, where it has one
   ToolRunSpacePlan space;    // its own /proc only where it has a PID namespace of its own
};

/* In the forked helper: runs the tool as planned, reports, and ends. */
[[noreturn]] void RunToolHelper(const ToolRunHelperPlan &plan);

/*
 * In the runner: starts the helper of plan, the init of a new PID
 * namespace where the kernel allows it (plan.pidNamespace says whether),
 * else a plain child (no right to a namespace in a container, no room for
 * one more; namespaceError says why). The helper closes the runner's ends
 * of its pipes first. The helper's pid, or -1.
 */
pid_t StartToolRunHelper(ToolRunHelperPlan &plan, int runnerLifeline, int runnerOutcome, int &namespaceError);

#endif
