/*
 * The child side of a tool run: what a tool gets of root's process between
 * the fork and the exec. Everything here runs in the forked child, so it
 * makes only async-signal-safe calls (the account lookups of initgroups
 * aside, safe because the program has one thread) and allocates nothing.
 *
 * A tool runs either as an account (`runAs`: initgroups, setgid and setuid
 * here, "direct") or as root, the running account; sudo is such a root tool,
 * and then the child stays root and sudo makes the switch to the user. Every
 * attribute that a Linux process hands on across fork, exec and the switch of
 * ids is in this table, with what a desktop tool gets of it; the code and the
 * install-flow tests follow it row by row. "Reset" rows hold for both kinds,
 * done before the exec of the tool (of sudo), unless the row says otherwise.
 *
 * | Attribute                        | What the tool gets                                                           |
 * |----------------------------------|------------------------------------------------------------------------------|
 * | uids, gids, groups               | reset: the account's (direct), sudo's switch (sudo path); root's own for     |
 * |                                  | root's tools                                                                 |
 * | permitted, effective             | reset: empty after the switch, checked with capget, else the tool does not   |
 * | capabilities                     | run (direct); sudo's setuid empties them once the securebits are clear (this |
 * |                                  | Debian 12 sudo, 1.9.13, empties them itself too)                             |
 * | inheritable, ambient             | reset: emptied before the switch or sudo's exec, checked                     |
 * | capabilities                     |                                                                              |
 * | securebits                       | reset: every bit cleared (a lock bit, which cannot be cleared, stays only    |
 * |                                  | over a clear bit): KEEP_CAPS and NO_SETUID_FIXUP would let root's            |
 * |                                  | capabilities outlive the switch, NOROOT would keep sudo from gaining the     |
 * |                                  | rights of its switch; cleared, they give the account's tool no more than any |
 * |                                  | process of the account has. A set bit that cannot be cleared: the tool does  |
 * |                                  | not run                                                                      |
 * | bounding set                     | kept: a limit only (an ordinary process's is full), and sudo needs it to     |
 * |                                  | gain the rights of its switch                                                |
 * | session keyring                  | reset: a new empty one, joined after the switch (the account's own) or       |
 * |                                  | before sudo's exec (an empty one of root's that root never reads; this       |
 * |                                  | sudo's PAM stack has no pam_keyinit and joins none); where the join fails    |
 * |                                  | the tool does not run, unless keyctl is refused altogether (no keyring can   |
 * |                                  | be reached then)                                                             |
 * | process and thread keyrings      | do not pass fork; the user keyring goes by uid (the account's own)           |
 * | request-key default keyring      | kept: each choice names a keyring of the tool's own credentials (the session |
 * |                                  | keyring above, the account's user keyring)                                   |
 * | no_new_privs, seccomp filters    | kept: no process can lift them (the kernel has no call for it). A filter     |
 * |                                  | takes rights away, but one that returns SECCOMP_RET_USER_NOTIF hands calls   |
 * |                                  | to a supervisor of whoever installed it, which carries them out with its     |
 * |                                  | own rights (a container manager's mknod or mount): where a filter of root's  |
 * |                                  | caller's has a supervisor listening (seccompSupervisor.h), a tool that works |
 * |                                  | for an account does not run (its user drives it); where that cannot be told  |
 * |                                  | (the question refused), it runs and the line says so; root's own tools run.  |
 * |                                  | The run's helper adds a filter where it traces the run (tracers): clone with |
 * |                                  | CLONE_UNTRACED refused (EPERM), clone3 and io_uring absent (ENOSYS, the C    |
 * |                                  | library falls back to clone); under the kernel's seccomp mode of speculation |
 * |                                  | control (spec_store_bypass_disable=seccomp, spectre_v2_user=seccomp) that    |
 * |                                  | filter also turns speculation off for good for the run                       |
 * | Landlock domains                 | kept: they pass fork and exec, no process can leave one, and a domain only   |
 * |                                  | takes rights away                                                            |
 * | personality                      | reset to PER_LINUX (no ADDR_NO_RANDOMIZE, READ_IMPLIES_EXEC and the like)    |
 * | dumpable                         | set by the kernel: the switch clears it, the exec of the tool sets it for    |
 * |                                  | the account, which may read and write its tool's memory; but no tracer of    |
 * |                                  | the account's can attach (tracers)                                           |
 * | coredump_filter                  | kept: it picks which of the tool's own mappings its core dump holds, all of  |
 * |                                  | which the account may read anyway (its tool's memory)                        |
 * | parent-death signal, subreaper   | do not pass fork (the run's own are set on the parent side)                  |
 * | descriptors                      | the run's helper closes every one it does not need right after its fork, so  |
 * |                                  | root's caller's files stay with the program; in the tool's child 0 to 2 on   |
 * |                                  | /dev/null, every other (the helper's pipes, the run's group, the process     |
 * |                                  | file system it writes through) closed at exec, marked twice: after the fork  |
 * |                                  | and just before the exec (what a name-service module opened during           |
 * |                                  | initgroups)                                                                  |
 * | file locks                       | POSIX record locks do not pass fork; flock and open-file-description locks   |
 * |                                  | go with their open files' descriptors, which the helper closes right after   |
 * |                                  | its fork: the tool holds none of root's caller's, and a run that a tracer    |
 * |                                  | keeps alive keeps none of them held                                          |
 * | controlling terminal, session    | reset: a session of its own without a terminal                               |
 * | autogroup                        | reset with the session: setsid starts a new one, at nice 0                   |
 * | working folder                   | reset: "/"                                                                   |
 * | root folder                      | kept: the tool lives in the program's tree, as under sudo                    |
 * | umask                            | kept: the root modes' own 022                                                |
 * | environment                      | reset: PATH, HOME, USER and LOGNAME only, built by the parent                |
 * | signal dispositions and mask     | reset: ignored ones to the default (exec resets caught ones), the mask       |
 * |                                  | empty; pending signals and the alternate stack do not pass                   |
 * | nice value                       | reset: a negative one to 0; a positive one stays                             |
 * | scheduling policy                | reset: real-time policies to SCHED_OTHER (a SCHED_DEADLINE process cannot    |
 * |                                  | fork unless reset-on-fork, which starts its child under SCHED_OTHER)         |
 * | CPU affinity, NUMA memory policy | kept: they only narrow where the tool runs and allocates; sudo keeps them    |
 * | I/O class                        | reset: the real-time class to the one that follows the nice value            |
 * | I/O port rights (iopl, ioperm)   | reset: dropped before the switch, whatever passes: iopl(2) says the level    |
 * |                                  | passes no fork since Linux 3.7, fork(2) that ioperm's ports pass no fork,    |
 * |                                  | ioperm(2) that they pass fork and exec. ENOSYS: no such calls, none held.    |
 * |                                  | EPERM is a filter's answer (dropping needs no right: a container's profile,  |
 * |                                  | a service's PrivateDevices=), which a process that held rights may have put  |
 * |                                  | in place, and nothing shows whether they are held: the tool runs, and one    |
 * |                                  | log line says it may keep them; any other failure: the tool does not run     |
 * | I/O flusher (PR_SET_IO_FLUSHER)  | reset: cleared; a kernel without it (EINVAL) has none; without               |
 * |                                  | CAP_SYS_RESOURCE (EPERM) it can be neither read nor cleared, and only an     |
 * |                                  | ancestor that held the right can have set it: the tool runs                  |
 * | core-scheduling cookie           | reset where root's caller has one: a new one of the tool's own               |
 * | (PR_SCHED_CORE)                  | (PR_SCHED_CORE_CREATE; only pulling from a task known to have none clears    |
 * |                                  | one): it passes fork and exec, and tasks of one cookie share a core, so the  |
 * |                                  | tool shares one with none of root's caller's tasks. Linux 5.14 on, with      |
 * |                                  | CONFIG_SCHED_CORE; EINVAL: no cookies; ENODEV: no SMT siblings now, no core  |
 * |                                  | to share; any other failure: the tool does not run                           |
 * | KSM process-wide merge           | reset: stopped where it is on; it passes fork and exec and offers every page |
 * | (PR_SET_MEMORY_MERGE)            | of the tool for merging with other processes' (whose writes then time what   |
 * |                                  | the tool holds). Linux 6.4 on (Debian 12's 6.1: EINVAL, none); any other     |
 * |                                  | failure: the tool does not run                                               |
 * | OOM adjustment                   | reset: a negative one to 0, written back as the floor, through a process     |
 * |                                  | file system of the program's that can be written (procView.h: /proc where it |
 * |                                  | can be, else a detached one, else one mounted in a mount namespace of its    |
 * |                                  | own), so a read-only /proc is only read. Where none can be written, a        |
 * |                                  | negative one stops the tool (the line names the step) and another stays with |
 * |                                  | root's caller's floor (one log line); where none can be read, it stays as    |
 * |                                  | root's caller left it (one log line)                                         |
 * | RLIMIT_RTPRIO, RLIMIT_NICE       | reset: soft and hard no higher than 0, else the tool could take back the     |
 * |                                  | priority reset above; the run's helper, the PID 1 of the tools, lowers its   |
 * |                                  | own too, as the PAM of some releases (pam_limits of Linux-PAM 1.5.2, Debian  |
 * |                                  | 12) gives a sudo session the ones of PID 1. Without a PID namespace of the   |
 * |                                  | run's own, PID 1 is root's caller's namespace's init: where its are above 0, |
 * |                                  | a line says that the tools under sudo may get them                           |
 * | RLIMIT_NPROC, RLIMIT_SIGPENDING, | kept, as sudo keeps them (pam_limits then sets limits.conf's on the sudo     |
 * | RLIMIT_MSGQUEUE, RLIMIT_MEMLOCK  | path): each is checked against all that the tool's account holds (processes, |
 * | (as SHM_LOCK's bound)            | pending signals, queues, locked shared memory), so it is the account's       |
 * |                                  | bound, which only a login's PAM knows; what the tool makes under them ends   |
 * |                                  | with the run (its PID and IPC namespaces)                                    |
 * | every other resource limit       | kept, as sudo keeps them (it restores the invoking limits for the command;   |
 * |                                  | pam_limits adds limits.conf): they bound the tool's own process              |
 * | PID namespace                    | the run's own from the start: the helper is cloned with CLONE_NEWPID         |
 * |                                  | (toolRunHelper.h); where that is refused, the run's control group (below)    |
 * |                                  | ends the run whole, else a sweep that stops each process it finds and kills  |
 * |                                  | it in the same pass (toolRunSweep.h)                                         |
 * | network, IPC, mount namespaces   | the run's own (toolRunSpace.h): loopback only; System V objects and queues   |
 * |                                  | of its own; mounts that never go back to root's caller's (where "/" is no    |
 * |                                  | mount point, a chroot of a plain folder, each mount is made a slave one by   |
 * |                                  | one and nothing is mounted on the one that holds "/", which may share it:    |
 * |                                  | the log line says so)                                                        |
 * | temporary folders                | /tmp, /var/tmp, /dev/shm and every world-writable folder (by its mode) that  |
 * |                                  | is a mount point of root's caller's or lies on an in-memory mount (a private |
 * |                                  | /run with a plain /run/lock): empty ones of the run's own, with the real     |
 * |                                  | one's owner and mode, 4 MB and 1024 files each, emptied at the run's end     |
 * |                                  | (every file truncated and removed, however deep, so a descriptor that the    |
 * |                                  | tool handed out holds no pages past the run; what a file removed while held  |
 * |                                  | keeps, the line names); the account's home and the work folders below        |
 * |                                  | them are bound back at their paths from a descriptor of a walk that follows  |
 * |                                  | no link there (folderWalk.h), the folders above them made as the real ones   |
 * |                                  | are (owners, modes, access lists), so the tool reaches there what its        |
 * |                                  | account reaches outside the run; one reached through a link, or (the home)   |
 * |                                  | through a folder of neither the account nor root, or that cannot be bound:   |
 * |                                  | the tool does not run, and the line names it. A mount that another hides     |
 * |                                  | (the machine's /run/lock below a /run of root's caller's own) keeps nothing: |
 * |                                  | what shows at its path is covered by its mode; a mount table that does not   |
 * |                                  | say what shows where (read three times): the tool does not run, and the line |
 * |                                  | names the path. Root's caller's other private mounts stay visible, with      |
 * |                                  | their own permissions                                                        |
 * | /proc                            | in the run's PID namespace a procfs of its own, with the options and masks   |
 * |                                  | of root's caller's /proc (hidepid, read-only, a file bound over an entry);   |
 * |                                  | where a mask cannot be copied, root's caller's /proc stays                   |
 * | UTS, user, cgroup, time          | kept: UTS only names the host; the user namespace decides the ids and rights |
 * | namespaces                       | themselves (the tool gets no more than root's caller has); the cgroup and    |
 * |                                  | time namespaces only change how paths and clocks read                        |
 * | control group                    | reset: a group of the run's own in every run (toolRunGroup.h), which the     |
 * |                                  | tool's child joins first and only root may move it out of, and which never   |
 * |                                  | lies below root's caller's: nothing the run is charged, nor what the account |
 * |                                  | keeps of it past the run (a memory file, a file in its runtime folder),      |
 * |                                  | counts against root's caller's budgets. Where systemd is the service         |
 * |                                  | manager, a scope of the manager's beside root's caller's unit                |
 * |                                  | (StartTransientUnit, as systemd-run --scope does) in a slice of the          |
 * |                                  | account's below one of link-dispatcher's own (toolRunScope.h); elsewhere a   |
 * |                                  | group below link-dispatcher's own group for the account at the top of each   |
 * |                                  | hierarchy (toolRunGroupHome.h); where neither can be had, a group below      |
 * |                                  | root's caller's, which on cgroup v2 gets no controller (that group holds     |
 * |                                  | processes), and the line says that the budgets are root's caller's. A run:   |
 * |                                  | at most 32 processes and 128 MB, no swap, an OOM in it ending the run alone  |
 * |                                  | (v2's memory.oom.group); an account's runs with what it keeps of them: 64    |
 * |                                  | and 256 MB; every run: 256 processes (no memory bound over every account's:  |
 * |                                  | what one keeps would leave another's run no room). Without a PID namespace   |
 * |                                  | it is the way the run is ended whole. Shared for up to the time-out: the     |
 * |                                  | machine's CPU time and disks, by weight (no CPU or I/O limit of the run's    |
 * |                                  | own, at the default weight beside root's caller's unit); below root's        |
 * |                                  | caller's, root's caller's CPU quota and weight and I/O limits. The run's     |
 * |                                  | line says where it ran and what it got or could not have; its group goes at  |
 * |                                  | its end (the manager drops the scope), and that of a run whose program was   |
 * |                                  | killed with the next run of the account                                      |
 * | tracers                          | reset: the run's helper, where it holds CAP_SYS_PTRACE (a traced exec of a   |
 * |                                  | set-user-ID program gains its rights only then), seizes the tool's child     |
 * |                                  | before it runs (it waits at a gate) and is the tracer of every process and   |
 * |                                  | thread of the run (a process has one; the helper, which outlives the program |
 * |                                  | and a stop's SIGTERM, ends only once each has been killed and collected), so |
 * |                                  | no tracer of the account's can attach, wherever it lives, and the tool       |
 * |                                  | cannot trace its own children either; where it cannot be (ptrace refused, a  |
 * |                                  | tracer of root's caller's that follows its forks), a tracer of the account's |
 * |                                  | that holds a process of the run in any state is ended by the runner          |
 * |                                  | (toolTracers.h); one of another account, or out of sight (another PID        |
 * |                                  | namespace), is named in the log                                              |
 * | Yama ptracer exception           | does not pass fork: Yama keeps it for the process that declared it           |
 * | (PR_SET_PTRACER)                 |                                                                              |
 * | root's caller's own tracer       | kept: it follows into the run only where it asked to follow forks            |
 * |                                  | (PTRACE_O_TRACEFORK, strace -f), and it holds root's caller's rights (a      |
 * |                                  | tracer needs every capability of the process it traces, or CAP_SYS_PTRACE,   |
 * |                                  | in attach and TRACEME alike): none of the user's                             |
 * | audit login id and session       | reset where root's caller has none (a root service): the account's uid is    |
 * |                                  | written before the switch (before sudo's exec), through the process file     |
 * |                                  | system that the OOM adjustment is written through, as a login does (with a   |
 * |                                  | new audit session), since an unset one may be set by its own process without |
 * |                                  | any right, through any /proc, one that its user hands it among them; once    |
 * |                                  | set, only CAP_AUDIT_CONTROL changes it. Where no process file system can be  |
 * |                                  | written, or none read, an account's tool does not run (the line names the    |
 * |                                  | step); a refused write (a user namespace refuses it to every process): the   |
 * |                                  | tool runs and the log says so (the parent's line). One that root's caller    |
 * |                                  | has is kept, as sudo keeps it: it names who started root's mode. Root's own  |
 * |                                  | tools: kept                                                                  |
 * | security-module label            | kept; the policy's transition at exec decides, as under sudo                 |
 * | speculation control              | store bypass (PR_SPEC_STORE_BYPASS): kept; its state passes fork and exec    |
 * | (PR_SET_SPECULATION_CTRL)        | (PR_SPEC_DISABLE_NOEXEC's ends at exec), and it shields only the tool's own  |
 * |                                  | process from itself. Indirect branches (PR_SPEC_INDIRECT_BRANCH): reset for  |
 * |                                  | a tool that works for an account (sudo's too): force-disabled before the     |
 * |                                  | exec, so that the kernel flushes the branch predictor whenever a CPU         |
 * |                                  | switches to or from a process of the run, and the tool, which its user       |
 * |                                  | drives, trains none of the branches of root's helper or root's caller        |
 * |                                  | (speculationFence.h); it passes fork and exec and cannot be lifted. Where    |
 * |                                  | the kernel decides for every task alike (no PR_SPEC_PRCTL: the mitigation    |
 * |                                  | always on, or off) nothing changes; a refused call: the tool does not run.   |
 * |                                  | Root's own tools keep root's caller's state. L1D flush (PR_SPEC_L1D_FLUSH,   |
 * |                                  | an opt-in that the boot option l1d_flush=on allows): as the kernel hands it  |
 * |                                  | on                                                                           |
 * | timers, alarms, memory locks,    | do not pass fork (the CPU-time and usage counters start at 0)                |
 * | SEM_UNDO adjustments, AIO        |                                                                              |
 * | contexts, dnotify, rusage        |                                                                              |
 * | timer slack, other prctl         | kept: each only tunes or restricts the tool's own process                    |
 * | settings                         |                                                                              |
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_TOOLCHILD_H
#define QV_LINKDISPATCHER_TOOLRUN_TOOLCHILD_H

#include <string>

#include "link-dispatcher/toolRun/toolRunGroup.h"
#include "link-dispatcher/toolRun/userAccount.h"

/* Everything the child needs, built before the fork. */
struct ToolChildPlan {
   char *const *argv = nullptr;  // argv[0] an absolute path
   char *const *envp = nullptr;
   /* Switch to this account (initgroups, setgid, setuid) before the exec; null: stay the running account. */
   const UserAccount *runAs = nullptr;
   const char *runAsName = "";
   /*
    * A process file system of the runner's PID namespace that can be written (ProcView_OpenWritable), through
    * which the child resets its OOM adjustment and writes its audit login id; -1: none, and ToolChildPlanProc
    * found that nothing there must change.
    */
   int procFd = -1;
   /* The run's control group to join first (toolRunGroup.h); null: none. */
   const ToolRunGroup *group = nullptr;
   /* The audit login id to write before the switch (ToolChildPlanProc); -1: leave it as it is. */
   long loginUid = -1;
   /* The tool works for an account (not root), directly or through sudo: its indirect branches are fenced off. */
   bool forAccount = false;
};

/* A record that the child writes to its report pipe. */
enum ToolChildReportStep {
   TOOL_CHILD_REPORT_FAILED = 1,    // a step failed: the tool does not run (the child exits with 127)
   TOOL_CHILD_REPORT_LOGIN_ID = 2,  // the audit login id could not be written; the tool runs
   TOOL_CHILD_REPORT_PORT_RIGHTS = 3,  // a filter refused to drop the I/O port rights; the tool runs
};
struct ToolChildReport {
   int step;
   int error;  // errno
};

/*
 * In the parent, before the fork: plans the child's OOM and login-id steps.
 * procFd: a process file system that can be written, or -1; viewFd: one
 * that can at least be read (procFd where there is one), or -1; why: why
 * none can be written. Sets plan.procFd, and plan.loginUid: the account's
 * uid where root's caller has no audit login id and the tool works for an
 * account (a kernel without login ids has none to set). Values are only
 * read here, through viewFd. "" where the tool may run; else the step that
 * cannot be done, and the tool must not run: without a process file system
 * that can be written, a negative OOM adjustment ("its OOM adjustment (-500)
 * cannot be reset: ..."), and an unset audit login id of an account's tool,
 * cannot be reset; without one that can be read, the login id of an
 * account's tool cannot be known to be set. What stays as root's caller has
 * it is logged once per process ("RunToolCommand: no process file system
 * can be written here ...").
 */
std::string ToolChildPlanProc(ToolChildPlan &plan, const UserAccount *account, int procFd, int viewFd,
                              const std::string &why);

/*
 * Lowers this process's RLIMIT_RTPRIO and RLIMIT_NICE to 0, soft and hard,
 * where they are above it (lowering needs no right): in the tool's child,
 * and in the run's helper, which is PID 1 of the tools (the table). Makes
 * only async-signal-safe calls; 0, or the errno of the failure.
 */
int LowerToolPriorityLimits();

/*
 * In the forked child: gives the process the tool's state and executes the
 * tool. Never returns: where a step fails, its errno is written to reportFd
 * (a close-on-exec pipe, so that the parent reads nothing once the exec
 * succeeded) and the child exits with status 127.
 */
[[noreturn]] void ExecToolInChild(const ToolChildPlan &plan, int reportFd);

#endif
