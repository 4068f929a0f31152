/*
 * The processes of a tool run as a process file system of this process's
 * own PID namespace shows them (procView.h), and the sweep that ends a run
 * which has no boundary of the kernel's: no PID namespace and no control
 * group of its own.
 *
 * A sweep goes pass after pass. Each pass stops (SIGSTOP) every process
 * that it finds as it finds it, so that it forks no more while the pass
 * lists its children, and kills (SIGKILL) every one it stopped at the
 * pass's end: none is left stopped for a later pass, in which a process of
 * the user's could have let it go on (SIGCONT). What a process forked
 * before its stop, or after a SIGCONT, outlives it and is found by the
 * next pass; the sweep ends with a pass that finds nothing new, or at its
 * deadline. Every process is signalled through a pidfd opened before what
 * makes it one of the run's was read and checked after, so that a pid that
 * another process took meanwhile is never signalled.
 *
 * - The helper (toolRunHelper.h) sweeps its own descendants: it is the
 *   run's subreaper, so every process of the run that is orphaned comes to
 *   it and is found again in the next pass.
 * - The runner (toolCommand.h) sweeps a run whose helper is gone: the
 *   tool's tree (its pidfd was opened while the tool still waited at its
 *   gate), and every process in one of the run's own namespaces (mount,
 *   network, IPC), which what the tool forks keeps wherever it is orphaned
 *   to, and which no process of root's caller's is in. A process of the
 *   run that left each of them (a user namespace of its own, say) and was
 *   orphaned out of the tool's tree is not found.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_TOOLRUNSWEEP_H
#define QV_LINKDISPATCHER_TOOLRUN_TOOLRUNSWEEP_H

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

/* The children of pid (0: this process), of every thread of it; a kernel without the lists is read by parents. */
std::set<pid_t> ToolRunChildren(int view, pid_t pid);

/* One namespace of the run's own, as its nsfs file identifies it ("mnt", "net", "ipc"). */
struct ToolRunNamespace {
   std::string kind;
   unsigned long long device = 0;
   unsigned long long inode = 0;
};

/* The namespaces of pid (0: this process) that are not this process's own: those the run has of its own. */
std::vector<ToolRunNamespace> ToolRunOwnNamespaces(int view, pid_t pid);

/*
 * The helper's sweep of its descendants, until deadline (ToolRunNowMs).
 * swept: every process signalled, with its pidfd (the caller closes them),
 * so that what is still alive can be counted at the end.
 */
void SweepToolRunDescendants(int view, long long deadline, std::map<pid_t, int> &swept);

/*
 * How many of the processes that a sweep signalled are still alive at
 * deadline: each is waited for until then (one on its way out, a leader
 * whose threads still end, is not counted), and looked at once more. The
 * pidfds are closed.
 */
long ToolRunSurvivors(std::map<pid_t, int> &swept, long long deadline);

/*
 * The runner's sweep of a run whose helper (its child, not yet collected)
 * is gone: the tree below the tool (toolPidFd, -1 where there is none) and
 * every process in one of namespaces. swept as above. False where it ended
 * at its deadline with passes still finding new ones: some of the run may
 * be left that none found.
 */
bool SweepToolRunLeftBehind(int view, pid_t helper, pid_t tool, int toolPidFd,
                            const std::vector<ToolRunNamespace> &namespaces, long long deadline,
                            std::map<pid_t, int> &swept);

#endif
