/*
 * A control group of a tool run's own, made below root's caller's by the
 * runner before the helper starts, in every run: a tool that runs as a user
 * may be taken over by that user, so its processes and its memory count
 * against limits of the run's own and leave root's caller room, and where
 * the run has no PID namespace the group is the boundary that the kernel
 * keeps. The tool's child joins it before its exec (still root's), so
 * everything the tool starts is in it, and no process of the tool's user
 * can leave it: moving a process needs write access to the group's files
 * and to those of the common parent, which are root's.
 *
 * It lies in each hierarchy that gives it something, one folder in each:
 * - the way it is ended whole, however fast it forks: cgroup.kill (cgroup
 *   v2, Linux 5.14), else a freeze, a kill of every frozen process and a
 *   thaw (cgroup.freeze of v2, or v1's freezer);
 * - a process limit (pids.max, of v2 or of v1's pids hierarchy): at most
 *   TOOL_RUN_GROUP_PIDS_MAX, and at most half of what root's caller's
 *   group, and each group above it that this process can see, has left;
 * - a memory limit (memory.max of v2, or memory.limit_in_bytes of v1): at
 *   most TOOL_RUN_GROUP_MEMORY_MAX and half of what they have left, with
 *   swap inside the same bound where the kernel counts it, and on v2
 *   memory.oom.group, so that an OOM in the run ends the whole run and
 *   nothing of root's caller (v1's OOM killer ends a process of the group).
 * On v2 a controller that root's caller's group has but does not hand on is
 * enabled in its cgroup.subtree_control only where that group is the
 * hierarchy's root, and stays enabled. Any other group that holds
 * processes, as root's caller's own does, hands no domain controller
 * (memory) on (the kernel refuses it, EBUSY), and a threaded one (pids)
 * only by becoming a threaded domain, below which no group but a threaded
 * one (which cannot be killed whole) holds processes: neither is asked
 * for, and the why-texts say so.
 * Limits above root's caller's cgroup namespace cannot be seen. What could
 * not be had is kept in the group's why-texts, which the runner logs.
 *
 * The runner holds the group too, so the run ends also where its helper
 * is gone without an outcome; the runner removes it after the run. Each
 * folder (mode 0700: root's alone to open) is locked (flock) through its
 * descriptors, which the runner and the helper hold for the run; where the
 * runner was killed, no one removes it, and the next run made in the same
 * group removes every folder of ours there whose lock it can have and that
 * no process is in.
 *
 * No folder is made in a hierarchy where root's caller's group is not
 * root's alone (a delegated one: its user could move the run's processes
 * out), and none at all where no process file system shows this process's
 * groups or no hierarchy is mounted.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_TOOLRUNGROUP_H
#define QV_LINKDISPATCHER_TOOLRUN_TOOLRUNGROUP_H

#include <string>

/* The most processes a run may have at once: the tools need a handful (sudo, a shell and what it starts). */
#define TOOL_RUN_GROUP_PIDS_MAX 32
/* The most memory a run may hold, its temporary folders' files among it: the tools need a few MB each. */
#define TOOL_RUN_GROUP_MEMORY_MAX (128ll << 20)
/* The hierarchies a run's group may lie in: v2, v1's freezer, pids and memory. */
#define TOOL_RUN_GROUP_HIERARCHIES 4

enum ToolRunGroupKind {
   TOOL_RUN_GROUP_NONE = 0,
   TOOL_RUN_GROUP_KILL = 1,     // cgroup v2 with cgroup.kill
   TOOL_RUN_GROUP_FREEZE = 2,   // cgroup v2 with cgroup.freeze
   TOOL_RUN_GROUP_FREEZER = 3,  // the v1 freezer hierarchy
};

/* The group's folder in one hierarchy: descriptors kept across the helper's fork, closed at the tool's exec. */
struct ToolRunGroupFolder {
   int folderFd = -1;  // the group's folder
   int procsFd = -1;   // its cgroup.procs, opened for writing by root: a child writes "0" to join
   int parentFd = -1;  // the folder it was made in (root's caller's group), to remove it
   std::string name;
};

struct ToolRunGroup {
   int kind = TOOL_RUN_GROUP_NONE;  // how it is ended whole
   ToolRunGroupFolder folders[TOOL_RUN_GROUP_HIERARCHIES];
   int folderCount = 0;            // 0: the run has no group of its own
   int endFolder = -1;             // the folder it is ended through (kind not NONE)
   long pidsMax = 0;               // its process limit; 0: none of its own
   long long memoryMax = 0;        // its memory limit in bytes; 0: none of its own
   std::string noGroup;            // why it has no folder at all
   std::string noPids;             // why it has no process limit of its own
   std::string noMemory;           // why it has no memory limit of its own (or on v2 no OOM group)
};

/* What the log lines call the way the group is ended. */
const char *ToolRunGroupWay(int kind);

/*
 * Makes the run's group below this process's own, finding both through the
 * process file system at procFd (procView.h; -1: none). 0, or the errno of
 * why it cannot be ended whole (kind NONE); whatever else could not be had
 * is in its why-texts.
 */
int CreateToolRunGroup(ToolRunGroup &group, int procFd);

/* The group's descriptors, for the helper to keep: up to room of them in fds; how many. */
int ToolRunGroupDescriptors(const ToolRunGroup &group, int *fds, int room);

/* In the tool's child, async-signal-safe: moves the calling process into every folder of the group; 0 or errno. */
int JoinToolRunGroup(const ToolRunGroup &group);

/*
 * Ends every process in the group and waits until the group is empty or
 * the deadline (ToolRunNowMs) has passed. found: how many processes were in
 * it when the end began; stillAlive: how many are still in it at the end.
 */
void EndToolRunGroup(const ToolRunGroup &group, long long deadline, long &found, long &stillAlive);

/* Removes the group, which must be empty by now (zombies do not count), and closes its descriptors. */
void RemoveToolRunGroup(ToolRunGroup &group);

#endif
