/*
 * The child side of a tool run: what a tool gets of root's process between
 * the fork and the exec. Everything here runs in the forked child, so it
 * makes only async-signal-safe calls (the account lookups of initgroups
 * aside, safe because the program has one thread) and allocates nothing.
 *
 * A tool runs either as an account (`runAs`: initgroups, setgid and setuid
 * here, "direct") or as root, the running account; sudo is such a root tool,
 * and then sudo makes the switch to the user. Every attribute that a Linux
 * process hands on across fork, exec and the switch of ids is in this table;
 * the code follows it row by row. "Reset" rows are done for both kinds,
 * before the exec of the tool (of sudo), unless the row says otherwise.
 *
 * | Attribute                        | What the tool gets                                                    |
 * |----------------------------------|-----------------------------------------------------------------------|
 * | uids, gids, groups               | reset: the account's (direct); sudo's switch (sudo path); root's own  |
 * |                                  | for root's tools                                                      |
 * | permitted, effective caps        | reset: empty after the switch, checked with capget, else not run      |
 * |                                  | (direct); sudo's setuid empties them once securebits are clear (this  |
 * |                                  | Debian 12 sudo, 1.9.13, empties them itself too)                      |
 * | inheritable, ambient caps        | reset: emptied before the switch (before sudo's exec), checked        |
 * | securebits                       | reset: every bit cleared (lock bits, which cannot be cleared, stay    |
 * |                                  | only with their bits clear); a set bit that cannot be cleared: not    |
 * |                                  | run                                                                   |
 * | bounding set                     | kept: a limit only (an ordinary process's is full), and sudo needs it |
 * |                                  | to gain the rights of its switch                                      |
 * | session keyring                  | reset: a new empty one, joined after the switch (the account's own)   |
 * |                                  | or before sudo's exec (root's, which root never reads: Debian 12's    |
 * |                                  | sudo has no pam_keyinit and joins none); where that fails the tool    |
 * |                                  | does not run (a kernel without keys: nothing passes)                  |
 * | process, thread keyrings         | do not pass fork; the user keyring goes by uid, the account's own     |
 * | no_new_privs, seccomp filters    | kept: they only take rights away and cannot be undone                 |
 * | personality                      | reset to PER_LINUX (no ADDR_NO_RANDOMIZE, READ_IMPLIES_EXEC, ...)     |
 * | dumpable                         | set by the kernel: the switch clears it, the exec of the tool sets it |
 * |                                  | for the account (the user may trace its tool, by design)              |
 * | parent-death signal, subreaper   | do not pass fork (the run's own are the parent side's)                |
 * | descriptors                      | 0-2 on /dev/null; every other closed at exec, marked twice: after the |
 * |                                  | fork and just before the exec (after what initgroups opened)          |
 * | controlling terminal, session    | reset: a session of its own without a terminal                        |
 * | working folder                   | reset: "/"                                                            |
 * | root folder                      | kept: the tool lives in the tree the program lives in, as under sudo  |
 * | umask                            | kept: the root modes' own 022                                         |
 * | environment                      | reset: built by the parent (PATH, HOME, USER, LOGNAME)                |
 * | signal dispositions, mask        | reset: ignored ones to the default (exec resets caught ones), mask    |
 * |                                  | empty; pending signals and the alternate stack do not pass            |
 * | nice value                       | reset: a negative one to 0; a positive one stays                      |
 * | scheduling policy                | reset: real-time and deadline to SCHED_OTHER                          |
 * | CPU affinity                     | kept: it only narrows where the tool runs; sudo keeps it              |
 * | I/O class                        | reset: the real-time class to the one that follows the nice value     |
 * | OOM adjustment                   | reset: a negative one to 0, written back (the floor); not where /proc |
 * |                                  | is no procfs (said in one log line by the parent)                     |
 * | RLIMIT_RTPRIO, RLIMIT_NICE       | reset: soft and hard no higher than 0, else the tool could take back  |
 * |                                  | the priority reset above                                              |
 * | every other resource limit       | kept, as sudo keeps them (it restores the invoking limits for the     |
 * |                                  | command; pam_limits adds limits.conf): they bound the tool itself     |
 * | namespaces                       | PID and mount: the run's own where the kernel allows them (the parent |
 * |                                  | side, toolRunHelper.h); the others kept, as sudo keeps them           |
 * | control group                    | kept, as sudo keeps it                                                |
 * | audit login id, audit session    | kept, as sudo keeps them: they name who started root's mode           |
 * | security-module label            | kept; the policy's transition at exec decides, as under sudo          |
 * | timers, alarms, file locks,      | do not pass fork                                                      |
 * | memory locks                     |                                                                       |
 * | timer slack, other prctl flags   | kept: each only tunes or restricts the tool's own process             |
 */
#ifndef QV_LINKDISPATCHER_TOOLCHILD_H
#define QV_LINKDISPATCHER_TOOLCHILD_H

#include "link-dispatcher/userAccount.h"

/* Everything the child needs, built before the fork. */
struct ToolChildPlan {
   char *const *argv = nullptr;  // argv[0] an absolute path
   char *const *envp = nullptr;
   /* Switch to this account (initgroups, setgid, setuid) before the exec; null: stay the running account. */
   const UserAccount *runAs = nullptr;
   const char *runAsName = "";
   /* Whether "/proc" is procfs (ToolChildProcfs): without it the OOM adjustment is left alone. */
   bool procfs = true;
   /* The run's control group to join first (its cgroup.procs, toolRunGroup.h); -1: none. */
   int groupProcsFd = -1;
};

/*
 * In the parent, before the fork: whether "/proc" is procfs. Where it is not
 * (a chroot, an image build), the tools still run, and what the child cannot
 * read or reset there is logged once per process as
 * "RunToolCommand: /proc is not procfs here: ...".
 */
bool ToolChildProcfs();

/*
 * In the forked child: gives the process the tool's state and executes the
 * tool. Never returns: where a step fails, its errno is written to reportFd
 * (a close-on-exec pipe, so that the parent reads nothing once the exec
 * succeeded) and the child exits with status 127.
 */
[[noreturn]] void ExecToolInChild(const ToolChildPlan &plan, int reportFd);

#endif
