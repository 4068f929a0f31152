/*
 * A control group of a tool run's own, made by the runner before the
 * helper starts. The tool's child joins it before its exec (still root's),
 * so all that the tool starts is in it; moving out needs write access to
 * files of root's. Nothing it is charged counts in root's caller's group,
 * also what the account keeps past the run (a page stays charged to its
 * group, and once that is removed to the parent):
 *
 * | where it lies (place)          | when                                                            |
 * |--------------------------------|-----------------------------------------------------------------|
 * | IN_SCOPE: a scope of the       | systemd is the service manager; the run's first process joins   |
 * | manager's (toolRunScope.h)     | while a holder keeps it (SettleToolRunGroup)                    |
 * | IN_OWN: below link-dispatcher's| elsewhere: one folder in each hierarchy that gives it something |
 * | groups (toolRunGroupHome.h)    |                                                                 |
 * | BELOW_CALLER: below root's     | neither can be had: charged to root's caller, and on v2 no      |
 * | caller's group                 | domain controller (a group that holds processes hands none on)  |
 *
 * | what it gets   |                                                                             |
 * |----------------|-----------------------------------------------------------------------------|
 * | its whole end  | cgroup.kill (v2, Linux 5.14), else a freeze, a kill through pidfds of what  |
 * |                | is seen frozen in it, and a thaw (v2's cgroup.freeze, v1's freezer)         |
 * | its budgets    | toolRunBudgets.h; no swap; on v2 an OOM group; in a group of its own making |
 * |                | at most half of what the groups above that this process sees have left      |
 * | what it lacks  | in the group's why-texts, which the runner logs (toolRunLines.h); no folder |
 * |                | at all where no /proc shows this process's groups or none is mounted        |
 *
 * Each folder of ours is root's alone (0700) and locked (flock) through
 * descriptors that the runner and the helper hold for the run; the runner
 * removes it after the run (the manager removes an empty scope), and a run
 * made in the same place removes every folder of ours there that a killed
 * runner left, whose lock it can have and that no process is in.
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
