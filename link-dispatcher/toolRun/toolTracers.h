/*
 * The tracers of a tool run. An ended process that is traced reaches its
 * parent only once its tracer has collected it, and a tracer may hold a
 * live one at any stop (its exit's among them, which SIGKILL does not end)
 * for as long as it likes: a tracer of the user's could so keep the run's
 * helper (the init of the run's PID namespace, or its subreaper) from
 * ending, and root's caller, if it waits for everything below it, waiting.
 *
 * So the helper (toolRunHelper.h) is the tracer of every process and
 * thread of the run, and a process has only one. It seizes the tool's child
 * while that still waits at its gate, before it does anything, with the
 * options that make every process and thread it starts the helper's tracee
 * as it is made (fork, vfork, clone) and that kill every tracee when the
 * helper ends. It lets every stop go on at once (a signal's stop with that
 * signal; a group-stop stays one, as untraced), so the tool runs as it
 * would untraced, and no tracer of the user's can attach, wherever it lives
 * (in another PID namespace too). The user can still signal its processes,
 * and read and write their memory (that needs no tracer). The helper traces
 * only where it holds CAP_SYS_PTRACE: under a tracer without it, a traced
 * process's exec of a set-user-ID program (sudo) does not gain its rights.
 * A seccomp filter that the helper puts on itself before it forks the tool
 * keeps the run from making a task that its tracer would not follow: clone
 * with CLONE_UNTRACED is refused (EPERM); clone3, whose flags a filter
 * cannot read, and io_uring, whose workers are threads of their process
 * made untraced, are not there (ENOSYS; the C library falls back to clone).
 * Where the seize is refused after the filter is in place, the tool keeps
 * the filter.
 *
 * The helper never ends while a tracee of its lives: a tracer's end kills
 * its tracees (PTRACE_O_EXITKILL) but detaches them first, and a tracer of
 * the user's that seizes in a loop would take one at its exit's stop. So
 * the runner's end (SIGKILL, or a service manager's SIGTERM to both) ends
 * the run in the helper, which kills and collects every process of it while
 * still their tracer (toolRunHelper.h). What is left: a helper that is
 * itself killed (SIGKILL, which nothing catches: root's, or the runner's
 * at its bound where the helper does not report) hands its live tracees to
 * whoever seizes them first; in the run's PID namespace the helper's end
 * then waits for them, and so does a caller that waits for all below it.
 *
 * Where the helper cannot be the tracer (ptrace refused by a filter or a
 * security module of root's caller's, root's caller's own tracer that
 * follows its forks, no CAP_SYS_PTRACE), the runner (toolCommand.h) looks
 * at every process of the run that a tracer other than the helper holds,
 * in any state, in a process file system of its own PID namespace
 * (procView.h). A tracer's TracerPid may name one of its threads: it is
 * resolved to its thread group, whose pidfd is opened before any id of it
 * is read and checked after, so that a pid that another process took
 * meanwhile is never signalled. A tracer whose every thread runs as the
 * run's account (every uid, and never root) is ended; one of another
 * account is left alone and named, and so is one that this process cannot
 * see (in another PID namespace, where TracerPid reads 0). Only the runner
 * ends them: a runner that is gone leaves what they hold to them.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_TOOLTRACERS_H
#define QV_LINKDISPATCHER_TOOLRUN_TOOLTRACERS_H

#include <sys/types.h>

#include <vector>

#include "link-dispatcher/toolRun/procView.h"

/*
 * In the helper: 0 where it can be the tracer of the run, else why not (an
 * errno). noneCanTrace: no process at all may attach here (Yama's scope 3),
 * so neither the helper nor any tracer of the user's can.
 */
int ToolRunTraceRefusal(bool &noneCanTrace);

/* In the helper, before it forks the tool: the filter above, on itself and all it forks. 0, or why not (errno). */
int KeepToolRunTraced();

/* In the helper: seizes its child, which waits at its gate, with the options above. 0, or errno. */
int SeizeToolRun(pid_t child);

/* In the helper: lets the tracee whose wait status says it stopped go on, as above. */
void ResumeToolRunTracee(pid_t tid, int status);

/*
 * Whether a process of the run that its parent could not collect, as its
 * status file shows it, is held by a tracer other than helper (as the view
 * that status was read through shows the helper): at a tracer's stop (one
 * out of sight among them), or ended and still uncollectable once its
 * threads are gone. An ended leader whose threads still end waits for them:
 * it is not held.
 */
bool ToolRunHeldByAnother(const ProcViewStatus &status, pid_t helper);

struct RunHold {
   pid_t held = 0;      // the process of the run that a tracer holds, as this process sees it
   pid_t tracer = 0;    // its tracer's process (thread group); 0: one that this process cannot see
   long tracerUid = -1; // the real uid of the tracer's thread that traces; -1 unknown
   bool ended = false;  // the tracer was sent SIGKILL
};

/*
 * In the runner: ends the tracers of account (not root) that hold a
 * process below helper (its child), as the process file system at view
 * (ProcView_Open) shows them; holds lists every process of the run that a
 * tracer other than the helper holds. 0, or the errno of why the run's
 * processes could not be looked at.
 */
int EndTracersOfRun(int view, pid_t helper, uid_t account, std::vector<RunHold> &holds);

#endif
