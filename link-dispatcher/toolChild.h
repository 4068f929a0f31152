/*
 * The child side of a tool run: what a tool gets of root's process between
 * the fork and the exec. Everything here runs in the forked child of a
 * process with one thread, so it makes only async-signal-safe calls (the
 * account lookups of initgroups aside) and allocates nothing.
 * The tool runs in a session of its own without a controlling terminal,
 * from "/", with standard input, output and error on /dev/null and every
 * other descriptor closed. Every signal is at its default action with an
 * empty mask, and the nice value, scheduling, I/O class and OOM adjustment
 * are no better than an ordinary process's (a negative nice value or
 * oom_score_adj becomes 0, a positive one stays). The audit login id, the
 * resource limits and the control group stay root's caller's, as sudo
 * keeps them.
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
};

/*
 * In the forked child: gives the process the tool's state and executes the
 * tool. Never returns: where a step fails, its errno is written to reportFd
 * (a close-on-exec pipe, so that the parent reads nothing once the exec
 * succeeded) and the child exits with status 127.
 */
[[noreturn]] void ExecToolInChild(const ToolChildPlan &plan, int reportFd);

#endif
