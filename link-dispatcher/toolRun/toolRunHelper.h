/*
 * The helper process of one tool run: the tool's parent, its tracer, and
 * the only process that what the tool starts can be orphaned to. It runs
 * in a forked child of a process with one thread, and in order:
 *
 * | step         | what it does                                                                    |
 * |--------------|---------------------------------------------------------------------------------|
 * | start        | the init of a PID namespace of its own, whose end ends the whole run; else the  |
 * |              | run's subreaper, with the run's control group (toolRunGroup.h) to end it whole, |
 * |              | or without one a sweep (toolRunSweep.h); it has no child but the tool           |
 * | descriptors  | closes every one it does not need right after its fork: root's caller's files   |
 * |              | and their locks stay with the runner                                            |
 * | space        | enters the run's network, IPC and mount namespaces (toolRunSpace.h)             |
 * | tool         | forks the tool's child (toolChild.h), which waits at a gate; seizes it where it |
 * |              | can (toolTracers.h); tells the runner its pid, and the runner opens the gate    |
 * | wait         | no longer than the time-out, letting every stop of its tracees go on; then ends |
 * |              | the tool's process group (SIGTERM, then SIGKILL)                                |
 * | collect      | the tool, never blocking on it: a tracer of another may hold it                 |
 * | leftovers    | ends them, looked for in a /proc of its own PID namespace (procView.h)          |
 * | folders      | empties the run's own (toolRunFolderEmptying.h)                                 |
 * | report       | the outcome to the runner through a pipe; the runner writes the lines           |
 * | held         | where a tracer other than it holds part of the run: waits for the runner's word |
 * |              | (the lifeline's hang-up), which comes once the runner has ended the tracers it  |
 * |              | may end (toolTracers.h), collects what they let go, and ends                    |
 *
 * It outlives the runner until its run has ended: a lifeline pipe whose
 * write end only the runner holds hangs up when the runner is gone, and
 * the signals of a stop (SIGTERM, SIGHUP, SIGINT, SIGQUIT, which a service
 * manager or a terminal sends to all of the runner's processes) are read,
 * not obeyed. Either ends the run as the time-out does; while it traces
 * the run it ends only once every process of it is killed and collected.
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
