/*
 * What a run's own space is made for (ToolRunSpacePlan) and what it got
 * (ToolRunSpace), in plain values that the helper sends the runner.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_TOOLRUNSPACEREPORT_H
#define QV_LINKDISPATCHER_TOOLRUN_TOOLRUNSPACEREPORT_H

#include <sys/types.h>

#include <string>

/* The room for a path in ToolRunSpace; a longer one is cut, ending in "...". */
#define TOOL_RUN_SPACE_PATH_ROOM 256

/* Why a kept folder could not be kept reachable as it is (ToolRunSpace::keepReason). */
enum ToolRunKeepReason {
   TOOL_RUN_KEEP_FAILED,      // a call failed (keepFailed) at keepAt
   TOOL_RUN_KEEP_LINK,        // keepAt, below a covered folder, is a link
   TOOL_RUN_KEEP_OWNER,       // keepAt, on the home's way below a covered folder, is keepOwner's
   TOOL_RUN_KEEP_ACCESS,      // the access list of keepAt could not be given to its copy (keepFailed)
   TOOL_RUN_KEEP_UNREPLACED,  // keepAt, a world-writable mount in it, could not be covered (keepFailed)
};

/* Why the first of the folders left stayed (ToolRunSpace::leftReason). */
enum ToolRunLeftReason {
   TOOL_RUN_LEFT_FAILED,  // a call failed (temporaryFolders)
   TOOL_RUN_LEFT_SHARED,  // it lies on a mount that shares what is mounted on it (the one that holds "/")
   TOOL_RUN_LEFT_MOVED,   // below a folder that another account may change, it moved while the run looked
};

/* What the run got, as errno values: 0 where the step holds. Plain values, sent through a pipe. */
struct ToolRunSpace {
   int network = 0;           // no network namespace of its own
   int loopback = 0;          // the namespace's loopback device stayed down
   int ipc = 0;               // no IPC namespace of its own
   int queues = 0;            // /dev/mqueue still shows root's caller's message queues
   int mounts = 0;            // no mount namespace of its own whose mounts stay its own: nothing mounted
   int rootShared = 0;        // "/" is no mount point: why it could not be made a slave whole
   int temporaryFolders = 0;  // root's caller's temporary or world-writable folders (foldersLeft) stayed
   int foldersLeft = 0;
   int leftReason = TOOL_RUN_LEFT_FAILED;
   char firstLeft[TOOL_RUN_SPACE_PATH_ROOM] = {};
   int unscanned = 0;         // in-memory mounts looked through only in part (more than the scan limit)
   int ownProc = 0;           // the caller's /proc stayed (where the run has a PID namespace and /proc is procfs)
   int keepFailed = 0;        // a kept folder could not be kept reachable as it is: the tool must not run
   int keepIndex = -1;        // which one (an index into ToolRunSpacePlan::workFolders)
   int keepReason = TOOL_RUN_KEEP_FAILED;
   long keepOwner = -1;
   char keepAt[TOOL_RUN_SPACE_PATH_ROOM] = {};
   int moved = 0;             // what shows at movedAt is no longer what the mount table or the run found there,
                              // however often the table was read: the tool must not run
   char movedAt[TOOL_RUN_SPACE_PATH_ROOM] = {};
   long long emptiedLeftKb = 0;     // what the run's own folders still held once emptied (toolRunFolderEmptying.h)
   char emptiedLeftAt[TOOL_RUN_SPACE_PATH_ROOM] = {};  // the first of them
};

struct ToolRunSpacePlan {
   const char *const *workFolders = nullptr;  // null-terminated absolute paths; what does not exist is skipped
   bool homeFirst = false;                    // the first is the account's home, held to homeOwner
   uid_t homeOwner = 0;
   bool ownProc = false;                      // this process is the init of a PID namespace and /proc is procfs
};

/* Whether the tool must not run in the space (a kept folder refused, a folder that moved). */
bool ToolRunSpace_Refused(const ToolRunSpace &space);

/* Copies text into a ToolRunSpace path field, cut to fit. */
void ToolRunSpace_SetPath(char (&field)[TOOL_RUN_SPACE_PATH_ROOM], const std::string &text);

#endif
