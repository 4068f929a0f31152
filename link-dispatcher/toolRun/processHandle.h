/*
 * A process by its pidfd: the one way the tool run opens, signals and asks
 * after the processes it ends, so that a pid that an ended process left and
 * another one took is never signalled. A pidfd names the process it was
 * opened for until it is closed, an ended one not yet collected too.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_PROCESSHANDLE_H
#define QV_LINKDISPATCHER_TOOLRUN_PROCESSHANDLE_H

#include <sys/types.h>

/*
 * A pidfd of pid (close-on-exec by the kernel's rule), or -1 with errno set
 * as pidfd_open sets it (ESRCH: no such process; ENOSYS: a kernel without
 * pidfds). The caller closes it.
 */
int ProcessHandle_Open(pid_t pid);

/* Sends signal through the pidfd (0: none, only the check); 0, or -1 with errno set as pidfd_send_signal sets it. */
int ProcessHandle_Signal(int pidFd, int signal);

/* Whether the process behind the pidfd has not ended yet: while it lives, its pid is its own. */
bool ProcessHandle_StillThere(int pidFd);

/* Whether the process behind the pidfd has ended by deadline (ToolRunNowMs): waited for until then. */
bool ProcessHandle_EndsBy(int pidFd, long long deadline);

/* Whether the pidfd still names its process, an ended one not yet collected too. */
bool ProcessHandle_StillNamed(int pidFd);

#endif
