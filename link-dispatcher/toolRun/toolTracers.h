/*
 * The tracers of a tool run. A tracer may hold a process at any stop (its
 * exit's among them, which SIGKILL does not end) for as long as it likes,
 * and an ended traced process reaches its parent only once its tracer has
 * let it go: a tracer of the user's could so keep the run's helper, and
 * root's caller that waits for all below it, from ending.
 *
 * | case                      | what holds                                                              |
 * |---------------------------|-------------------------------------------------------------------------|
 * | the helper traces         | where it holds CAP_SYS_PTRACE: it seizes the tool's child at its gate,  |
 * |                           | with the options that make every process and thread of the run its      |
 * |                           | tracee as it is made and kill them when it ends, and lets every stop go |
 * |                           | on; a process has one tracer, so none of the user's can attach (the     |
 * |                           | user still signals its processes and writes their memory)               |
 * | its filter                | on the helper before it forks the tool: clone with CLONE_UNTRACED is    |
 * |                           | refused (EPERM), clone3 and io_uring are absent (ENOSYS: the C library  |
 * |                           | falls back to clone); kept by the tool where the seize is then refused  |
 * | the runner ends           | the helper kills and collects every tracee before it ends, so no tracer |
 * |                           | of the user's that seizes in a loop takes one at its exit's stop        |
 * | the helper cannot trace   | (ptrace refused, root's caller's tracer, no CAP_SYS_PTRACE) the runner  |
 * |                           | looks, in a /proc of its own PID namespace, for every process of the    |
 * |                           | run that another tracer holds; TracerPid is resolved to its thread      |
 * |                           | group, whose pidfd is opened before its ids are read and checked after; |
 * |                           | a tracer that runs as the run's account alone (every uid, never root)   |
 * |                           | is ended, one of another account's or out of sight (TracerPid 0) is     |
 * |                           | named and left alone                                                    |
 * | left: the helper killed   | SIGKILL, which nothing catches (root's, or the runner's where the       |
 * |                           | helper does not report), hands its live tracees to whoever seizes them  |
 * |                           | first; in the run's PID namespace the helper's end then waits for them  |
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_TOOLTRACERS_H
#define QV_LINKDISPATCHER_TOOLRUN_TOOLTRACERS_H

#include <sys/types.h>

#include <vector>

#include "link-dispatcher/toolRun/procView.h"

/*
 * In the helper: 0 where it can be the tracer of the run, else why not (an
 * errno): it traces only with CAP_SYS_PTRACE, as under a tracer without
 * it a traced exec of a set-user-ID program (sudo) gains none of its
 * rights. noneCanTrace: no process at all may attach here (Yama's scope
 * 3), so neither the helper nor any tracer of the user's can.
 */
int ToolRunTraceRefusal(bool &noneCanTrace);

/* In the helper, before it forks the tool: the filter above, on itself and all it forks. 0, or why not (errno). */
int KeepToolRunTraced();

/* In the helper: seizes its child, which waits at its gate, with the options above. 0, or errno. */
int SeizeToolRun(pid_t child);

/*
 * In the helper: lets the tracee whose wait status says it stopped go on,
 * as it would untraced: a signal's stop with that signal, a group-stop
 * staying one.
 */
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
