/*
 * A control group of a tool run's own: the boundary that the kernel keeps
 * where the run cannot have a PID namespace. The runner makes it below its
 * own control group before the helper starts; the tool's child joins it
 * before its exec (still root's), so everything the tool starts is in it,
 * and no process of the tool's user can leave it: moving a process needs
 * write access to the group's files and to those of the common parent,
 * which are root's. Ending the group ends all of it at once, however fast
 * it forks: cgroup.kill (cgroup v2, Linux 5.14), else a freeze, a kill of
 * every frozen process and a thaw (cgroup.freeze of v2, or v1's freezer).
 * The runner holds the group too, so the run ends also where its helper
 * is gone without an outcome; the runner removes it after the run.
 *
 * None is made where this process's control group cannot be found (no
 * process file system), is not root's alone (a delegated one: its user
 * could move the run's processes out), or no hierarchy offers a way to end
 * a group whole.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUNGROUP_H
#define QV_LINKDISPATCHER_TOOLRUNGROUP_H

#include <string>

enum ToolRunGroupKind {
   TOOL_RUN_GROUP_NONE = 0,
   TOOL_RUN_GROUP_KILL = 1,     // cgroup v2 with cgroup.kill
   TOOL_RUN_GROUP_FREEZE = 2,   // cgroup v2 with cgroup.freeze
   TOOL_RUN_GROUP_FREEZER = 3,  // the v1 freezer hierarchy
};

/* Descriptors, kept across the helper's fork; the tool's child closes them at its exec. */
struct ToolRunGroup {
   int kind = TOOL_RUN_GROUP_NONE;
   int folderFd = -1;  // the group's folder
   int procsFd = -1;   // its cgroup.procs, opened for writing by root: a child writes "0" to join
   int parentFd = -1;  // the folder it was made in, to remove it
   std::string name;
};

/* What the log lines call the way the group is ended. */
const char *ToolRunGroupWay(int kind);

/* Makes the run's group below this process's own: 0, or the errno of why there is none (kind NONE). */
int CreateToolRunGroup(ToolRunGroup &group);

/* In the tool's child, async-signal-safe: moves the calling process into the group; 0 or errno. */
int JoinToolRunGroup(int procsFd);

/*
 * Ends every process in the group and waits until the group is empty or
 * the deadline (ToolRunNowMs) has passed. found: how many processes were in
 * it when the end began; stillAlive: how many are still in it at the end.
 */
void EndToolRunGroup(const ToolRunGroup &group, long long deadline, long &found, long &stillAlive);

/* Removes the group, which must be empty by now (zombies do not count), and closes its descriptors. */
void RemoveToolRunGroup(ToolRunGroup &group);

#endif
