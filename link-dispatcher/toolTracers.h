/*
 * The tracers that hold what is left of a run. A tool that runs as a user
 * may be traced by any process of that user, and an ended process that is
 * traced reaches its parent only once its tracer has collected it, which
 * the tracer need never do: the run's helper (the init of the run's PID
 * namespace, or its subreaper) could then not end, and root's caller, if
 * it waits for everything below it, would wait for as long as the user
 * likes. The runner looks at the helper's children in a process file
 * system of its own PID namespace (procView.h): an
 * ended one with a tracer that runs as the run's account (every id, and
 * never root) has that tracer ended, through a pidfd opened before its
 * ids are read, so that a pid that another process took meanwhile is
 * never signalled. A tracer of another account, or one this process cannot
 * see (another PID namespace), is left alone and named.
 */
#ifndef QV_LINKDISPATCHER_TOOLTRACERS_H
#define QV_LINKDISPATCHER_TOOLTRACERS_H

#include <sys/types.h>

#include <vector>

struct RunHold {
   pid_t held = 0;      // the ended process of the run, as this process sees it
   pid_t tracer = 0;    // its tracer
   long tracerUid = -1; // its real uid; -1 unknown
   bool ended = false;  // the tracer was sent SIGKILL
};

/*
 * Ends the tracers of account (not root) that hold ended children of
 * helper, as the process file system at view (ProcView_Open) shows them;
 * holds lists every ended child with a tracer that this process can see
 * (one it cannot see shows as none). 0, or the errno of why the children
 * could not be looked at.
 */
int EndTracersOfRun(int view, pid_t helper, uid_t account, std::vector<RunHold> &holds);

#endif
