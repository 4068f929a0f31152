/*
 * A control group of a tool run's own, made by the runner before the
 * helper starts, in every run: a tool that runs as a user may be taken
 * over by that user, so its processes and its memory count against limits
 * of the run's own (toolRunBudgets.h), never against root's caller's, and
 * where the run has no PID namespace the group is the boundary that the
 * kernel keeps. The tool's child joins it before its exec (still root's),
 * so everything the tool starts is in it, and no process of the tool's
 * user can leave it: moving a process needs write access to the group's
 * files and to those of the common parent, which are root's.
 *
 * Where it lies, so that nothing it is charged (also what the account
 * keeps past the run: a page stays charged to its group, and once that is
 * removed to the parent) counts in root's caller's group:
 * - where systemd is the service manager, in a scope of the manager's
 *   beside root's caller's unit (toolRunScope.h); the run's first process
 *   joins it while a holder keeps it (SettleToolRunGroup);
 * - elsewhere, below link-dispatcher's own groups for the run's account at
 *   the top of each hierarchy (toolRunGroupHome.h), one folder in each that
 *   gives it something;
 * - where neither can be had (the manager refused the scope, the top of a
 *   hierarchy is root's caller's own group or not root's alone), below
 *   root's caller's group, as its line says: there what it is charged
 *   counts against root's caller's limits, and on v2 a group that holds
 *   processes (root's caller's, unless it is the root) hands no domain
 *   controller on (memory: EBUSY) and a threaded one (pids) only by
 *   becoming a threaded domain; neither is asked for.
 * What it gets:
 * - the way it is ended whole, however fast it forks: cgroup.kill (cgroup
 *   v2, Linux 5.14), else a freeze, a kill of every frozen process through
 *   a pidfd opened while it is seen in the group, and a thaw (cgroup.freeze
 *   of v2, or v1's freezer);
 * - TOOL_RUN_GROUP_PIDS_MAX processes and TOOL_RUN_GROUP_MEMORY_MAX of
 *   memory, no swap, and on v2 an OOM group (memory.oom.group: an OOM in
 *   the run ends the whole run); in a group of its own making at most half
 *   of what the groups above link-dispatcher's (or root's caller's) that
 *   this process can see have left. Limits above root's caller's cgroup
 *   namespace cannot be seen. What could not be had is kept in the group's
 *   why-texts, which the runner logs.
 *
 * The runner holds the group too, so the run ends also where its helper
 * is gone without an outcome; the runner removes its folders after the run
 * (the manager removes the scope once it is empty). Each folder of ours
 * (mode 0700: root's alone to open) is locked (flock) through its
 * descriptors, which the runner and the helper hold for the run; where the
 * runner was killed, no one removes it, and the next run made in the same
 * group removes every folder of ours there whose lock it can have and that
 * no process is in. No folder is made where no process file system shows
 * this process's groups or no hierarchy is mounted.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_TOOLRUNGROUP_H
#define QV_LINKDISPATCHER_TOOLRUN_TOOLRUNGROUP_H

#include <sys/types.h>

#include <string>

#include "link-dispatcher/toolRun/toolRunBudgets.h"
#include "link-dispatcher/toolRun/toolRunScope.h"

/* The hierarchies a run's group may lie in: v2, v1's freezer, pids and memory. */
#define TOOL_RUN_GROUP_HIERARCHIES 4

enum ToolRunGroupKind {
   TOOL_RUN_GROUP_NONE = 0,
   TOOL_RUN_GROUP_KILL = 1,     // cgroup v2 with cgroup.kill
   TOOL_RUN_GROUP_FREEZE = 2,   // cgroup v2 with cgroup.freeze
   TOOL_RUN_GROUP_FREEZER = 3,  // the v1 freezer hierarchy
};

/* Where the group lies. */
enum ToolRunGroupPlace {
   TOOL_RUN_GROUP_IN_SCOPE = 0,      // the service manager's scope
   TOOL_RUN_GROUP_IN_OWN = 1,        // below link-dispatcher's own groups
   TOOL_RUN_GROUP_BELOW_CALLER = 2,  // below root's caller's group (belowCaller says why)
};

/* The group's folder in one hierarchy: descriptors kept across the helper's fork, closed at the tool's exec. */
struct ToolRunGroupFolder {
   int folderFd = -1;  // the group's folder
   int procsFd = -1;   // its cgroup.procs, opened for writing by root: a child writes "0" to join
   int parentFd = -1;  // the folder it was made in, to remove it; -1: the scope's, which the manager removes
   std::string name;
};

struct ToolRunGroup {
   int kind = TOOL_RUN_GROUP_NONE;  // how it is ended whole
   ToolRunGroupFolder folders[TOOL_RUN_GROUP_HIERARCHIES];
   int folderCount = 0;            // 0: the run has no group of its own
   int endFolder = -1;             // the folder it is ended through (kind not NONE)
   long pidsMax = 0;               // its process limit; 0: none of its own
   long long memoryMax = 0;        // its memory limit in bytes; 0: none of its own
   int place = TOOL_RUN_GROUP_BELOW_CALLER;
   std::string where;              // the scope and its slice, or the path of link-dispatcher's group it lies in
   std::string belowCaller;        // why it lies below root's caller's group (place BELOW_CALLER)
   std::string noSums;             // what of the limits of link-dispatcher's own groups could not be had
   std::string noGroup;            // why it has no folder at all
   std::string noPids;             // why it has no process limit of its own
   std::string noMemory;           // why it has no memory limit of its own (or on v2 no OOM group)
   ToolRunScope scope;             // the service manager's scope (place IN_SCOPE), with its holder until settled
};

/* What a run's group is made for. */
struct ToolRunGroupPlan {
   int procFd = -1;           // a process file system of this process's (procView.h); -1: none
   uid_t account = 0;         // the account the tool works for (0: root's own tools)
   long long lifetimeMs = 0;  // the longest the run can last: the manager stops a scope after it
};

/* What the log lines call the way the group is ended. */
const char *ToolRunGroupWay(int kind);

/*
 * Makes the run's group as planned. 0, or the errno of why it cannot be
 * ended whole (kind NONE); whatever else could not be had is in its
 * why-texts.
 */
int CreateToolRunGroup(ToolRunGroup &group, const ToolRunGroupPlan &plan);

/*
 * In the runner, once the tool's child may join: where a holder keeps the
 * group (the scope), waits until another process is in it, watchFd is
 * readable (the run has ended) or the deadline (ToolRunNowMs) has passed,
 * and lets the holder go.
 */
void SettleToolRunGroup(ToolRunGroup &group, int watchFd, long long deadline);

/* The group's descriptors, for the helper to keep: up to room of them in fds; how many. */
int ToolRunGroupDescriptors(const ToolRunGroup &group, int *fds, int room);

/* In the tool's child, async-signal-safe: moves the calling process into every folder of the group; 0 or errno. */
int JoinToolRunGroup(const ToolRunGroup &group);

/*
 * Ends every process in the group and waits until the group is empty or
 * the deadline (ToolRunNowMs) has passed. found: how many processes were in
 * it when the end began; stillAlive: how many are still in it at the end
 * (the scope's holder, which may still be there, counts in neither).
 */
void EndToolRunGroup(const ToolRunGroup &group, long long deadline, long &found, long &stillAlive);

/* Removes the group, which must be empty by now (zombies do not count), and closes its descriptors. */
void RemoveToolRunGroup(ToolRunGroup &group);

#endif
