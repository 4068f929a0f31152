/*
 * Whether a seccomp filter of this process hands system calls to a
 * supervisor (SECCOMP_RET_USER_NOTIF). Filters pass fork and exec, and no
 * process can remove one; a call that such a filter notifies is answered
 * by the supervisor, a process of whoever installed the filter, which may
 * carry it out with its own rights, for every process that inherited the
 * filter. A process's chain of filters holds at most one with a listener:
 * a new filter asked for with SECCOMP_FILTER_FLAG_NEW_LISTENER, in a child
 * forked for the question alone, is refused (EBUSY) exactly where one of
 * them has a supervisor listening (one whose listener was closed notifies
 * no one: its calls fail with ENOSYS).
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_SECCOMPSUPERVISOR_H
#define QV_LINKDISPATCHER_TOOLRUN_SECCOMPSUPERVISOR_H

#include <string>

enum SeccompSupervisor {
   SECCOMP_SUPERVISOR_NONE = 0,  // no filter, or none with a listener (a kernel before 5.0 has no listeners)
   SECCOMP_SUPERVISOR_LISTENS,   // a filter of this process's has a supervisor listening
   SECCOMP_SUPERVISOR_UNKNOWN,   // this process has a filter, and the question could not be asked (why)
};

/* Asks, by a forked child of this process, which must have one thread. why: what was refused, where UNKNOWN. */
SeccompSupervisor SeccompSupervisor_Find(std::string &why);

#endif
