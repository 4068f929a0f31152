/*
 * A tool run's scope, where systemd is the machine's service manager (its
 * runtime folder /run/systemd/system is there): a unit of the run's own
 * that the manager keeps beside root's caller's unit, never below it, in
 * a slice of the run's account's ("link\x2ddispatcher-uid" and the uid)
 * below one of link-dispatcher's own for every run (TOOL_RUN_SCOPE_SLICE),
 * each bounded as toolRunBudgets.h says. What a run is charged stays in
 * its account's slice once the scope is gone; the manager stops the scope
 * once it is empty, and at the latest after its lifetime.
 *
 * The bus's calls (serviceManagerUnits.h) run in a child of the runner's
 * own, with GDBus's thread, which the manager puts into the new scope; a
 * holder of the runner's (one thread, which only waits) is moved in after
 * it, and the bus's child ends. The holder keeps the scope from ending
 * empty until the run's first process has joined it (toolRunGroup.h), and
 * is then let go. Both children close every descriptor they do not need at
 * once, and end with the runner. Unit and slice names are made of this
 * process's pid, a count, a random part and the account's uid alone.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_TOOLRUNSCOPE_H
#define QV_LINKDISPATCHER_TOOLRUN_TOOLRUNSCOPE_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "link-dispatcher/toolRun/mountInfo.h"

#define TOOL_RUN_SCOPE_SLICE "link\\x2ddispatcher.slice"
/* How long the manager may take to make the scope (a loaded machine). */
#define TOOL_RUN_SCOPE_START_MS 10000

struct ToolRunScope {
   std::string unit;      // "link-dispatcher-run-PID-N-R.scope"
   std::string slice;     // its account's slice
   int folderFd = -1;     // the scope's group (cgroup v2), open
   std::string folder;    // its path
   pid_t holder = -1;     // the holder, until it is let go
   int holderFd = -1;     // the write end of its pipe: closed, the holder ends
};

/* Whether systemd is the machine's service manager. */
bool ToolRunScope_ManagerIsSystemd();

/* The account's slice: "link\x2ddispatcher-uid" and the uid, ".slice". */
std::string ToolRunScope_AccountSlice(uid_t account);

/*
 * Makes the scope for a run of account's that lasts no longer than
 * lifetimeMs, with the holder in it, and opens its group through the
 * process file system at procFd and the mount table. 0, or an errno with
 * why; on failure nothing of it is left of ours (the manager drops a
 * scope that ends empty).
 */
int ToolRunScope_Start(ToolRunScope &scope, uid_t account, long long lifetimeMs, int procFd,
                       const std::vector<MountEntry> &table, std::string &why);

/* Lets the holder go and collects it. */
void ToolRunScope_Release(ToolRunScope &scope);

#endif
