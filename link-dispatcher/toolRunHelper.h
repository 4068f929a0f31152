/*
 * The helper process of one tool run: the tool's parent and the only
 * process that what the tool starts can be orphaned to. The runner
 * (toolCommand.h) starts it as the init of a PID namespace of its own where
 * the kernel allows: its end then ends every process of the run at once,
 * and nothing of the run can be forked past it. Where a new PID namespace
 * is refused, the helper is the subreaper of the run instead and sweeps up
 * what the tool leaves behind. It has no children but the tool, so nothing
 * of the runner's caller is ever in its sweep.
 *
 * The helper ends with the runner: a lifeline pipe whose write end only the
 * runner holds tells it when the runner has gone (also when that happened
 * before the helper could ask for a parent-death signal); in a namespace the
 * parent-death signal itself ends the helper, and with it the run; as a
 * subreaper the helper ends the run's group and sweeps before it ends.
 *
 * It forks the tool (toolChild.h), waits for it no longer than the time-out,
 * ends its process group at the time-out (SIGTERM, then SIGKILL), collects
 * it without ever blocking on it (a tracer may hold the ended tool for as
 * long as it likes), ends what the tool left behind, and reports the
 * outcome to the runner through a pipe; the runner writes the log lines.
 * It runs in a forked child of a process with one thread.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUNHELPER_H
#define QV_LINKDISPATCHER_TOOLRUNHELPER_H

#include <sys/types.h>

#include "link-dispatcher/toolChild.h"

/* How the run went: written once by the helper, read by the runner. Plain ints, one pipe write. */
struct ToolRunOutcome {
   int started = 0;          // the tool was forked
   int setupError = 0;       // why the helper could not run the tool (no subreaper, no fork): errno
   int subreaperRefused = 0; // setupError came from the subreaper request
   int childError = 0;       // errno that the tool's child reported before its exec; 0: it ran
   int collected = 0;        // the tool's wait status was collected
   int status = 0;           // the raw wait status, when collected
   int timedOut = 0;         // the time-out ended the tool's group
   int listable = 1;         // the helper could list what the tool left (a process file system at /proc)
   long ended = 0;           // leftovers ended
   long heldByTracer = 0;    // of them, ended but held by a tracer, not collected
   long notEnded = 0;        // of them, not ended in the grace time; -1: some, not counted (no listing)
};

struct ToolRunHelperPlan {
   ToolChildPlan child;
   int timeoutMs = 0;
   int killGraceMs = 0;      // after SIGTERM, before SIGKILL
   int collectGraceMs = 0;   // for a killed tool to become collectable
   int leftoverGraceMs = 0;  // for the leftovers to be ended and collected
   int lifelineFd = -1;      // read end; hangs up when the runner is gone
   int outcomeFd = -1;       // write end
   bool pidNamespace = false; // this process is the init of a new PID namespace
};

/* The monotonic clock in milliseconds, which every deadline of a run is on. */
long long ToolRunNowMs();

/*
 * Collects the child's wait status without ever blocking on it, polling
 * until deadline (ToolRunNowMs). A tool that runs as a user can be traced by
 * any process of that user, and an ended tracee reaches its parent only once
 * its tracer has collected it, which that tracer need never do; a helper
 * whose namespace holds such a tracee ends only then. False where the child
 * was not collected by then.
 */
bool CollectWithoutBlocking(pid_t pid, long long deadline, int &status);

/* In the forked helper: runs the tool as planned, reports, and ends. */
[[noreturn]] void RunToolHelper(const ToolRunHelperPlan &plan);

#endif
