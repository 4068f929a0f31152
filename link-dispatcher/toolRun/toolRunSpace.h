/*
 * The run's own namespaces, made by its helper (toolRunHelper.h) before it
 * starts the tool: a tool that runs as a user may be taken over by that
 * user (a tracer), so nothing that root's caller reaches only through its
 * own namespaces may reach the tool.
 *
 * - Network: a namespace of the run's own with loopback alone, so no
 *   listener of root's caller's (a private network, a loopback service, an
 *   abstract socket) can be connected to.
 * - IPC: a namespace of the run's own (System V objects, POSIX queues),
 *   with a queue file system of its own where root's caller has one at
 *   /dev/mqueue (that one shows the caller's queues whatever the reader's
 *   namespace).
 * - Mounts: a namespace of the run's own in which nothing the run mounts
 *   goes back to root's caller's (every mount a slave of the caller's).
 *   Where "/" is no mount point (a chroot of a plain folder) each mount of
 *   the table is made a slave one by one, and nothing is mounted on the
 *   mount that holds "/" (the table cannot show it, and it may share what
 *   is mounted on it with root's caller's): its folders stay as they are.
 * - Folders: the temporary folders (/tmp, /var/tmp, /dev/shm) and every
 *   world-writable folder (found by its mode) that is a mount point of the
 *   caller's table or that lies on a file system held in memory (tmpfs,
 *   ramfs, devtmpfs: where a caller keeps a /run of its own, with a plain
 *   /run/lock) are empty ones of the run's own, each with the owner, mode
 *   and access lists of the one it covers, and room for a few small files
 *   (TOOL_RUN_TEMPORARY_FOLDER_SIZE); they end with the run's last process,
 *   and the helper empties them at the run's end
 *   (EmptyToolRunTemporaryFolders). A world-writable folder that is no mount point on a file
 *   system on disk is the system's own, which the account's sessions see as
 *   well: it stays. Root does not look into a FUSE mount (its owner's
 *   daemon answers, or holds, every look) nor into an automount point.
 *   The caller's other private mounts stay visible, each with its own
 *   permissions.
 * - Kept folders: the account's home and the caller's work folders stay
 *   reachable where they lie below a replaced folder: each is bound back at
 *   its path from the descriptor of a walk that resolves no path as root
 *   (folderWalk.h), with the folders above it made anew with the owners,
 *   modes and access lists of the real ones, so that the tool reaches there
 *   what the account reaches outside the run and nothing more. Below a
 *   replaced folder no link is followed: a kept folder reached through one
 *   stops the tool, as does a folder on the home's way there that is
 *   neither the account's nor root's. Work folders (root's, given by the
 *   program) are held to no owner: a folder that someone moved into their
 *   place is one that he could reach, and it opens no wider in the run. A
 *   world-writable mount inside a kept folder gets an empty folder of the
 *   run's too; what else a kept folder holds is the tool's work, kept as it
 *   is. A kept folder that is a replaced folder keeps that folder as it is;
 *   one reached through a link that someone but root made, above the
 *   replaced folders, is not bound (the tool follows that link with its own
 *   rights, into the run's own folders); one that does not exist is skipped.
 * - /proc: in a PID namespace of the run's own, a process file system of
 *   that namespace, so that the pids the helper lists are the ones it can
 *   signal and the tool's own pids agree with what it reads there. It takes
 *   the options and the masks of the /proc it covers (hidepid, a read-only
 *   mount, a file bound over an entry), so the tool sees no more of the
 *   system than root's caller lets its own processes see; where a mask
 *   cannot be copied, the caller's /proc stays.
 *
 * A mount that another hides (a /run of root's caller's own over the
 * machine's /run/lock) keeps nothing: the folder that shows at its path is
 * covered by its mode, as any other. Where the kernel refuses a step, the
 * run goes on without it and the runner logs which (ToolRunSpace); only a
 * kept folder that cannot be kept reachable as it is, and a mount table
 * that no longer says what shows where (read three times), stop the tool. Runs in the helper, a forked child of
 * a process with one thread.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_TOOLRUNSPACE_H
#define QV_LINKDISPATCHER_TOOLRUN_TOOLRUNSPACE_H

#include <sys/types.h>

#include <string>
#include <vector>

/* The room for a path in ToolRunSpace; a longer one is cut, ending in "...". */
#define TOOL_RUN_SPACE_PATH_ROOM 256

/* Why a kept folder could not be kept reachable as it is (ToolRunSpace::keepReason). */
enum ToolRunKeepReason {
   TOOL_RUN_KEEP_FAILED,      // a call failed (keepFailed) at keepAt
   TOOL_RUN_KEEP_LINK,        // keepAt, below a replaced folder, is a link
   TOOL_RUN_KEEP_OWNER,       // keepAt, on the home's way below a replaced folder, is keepOwner's
   TOOL_RUN_KEEP_ACCESS,      // the access list of keepAt could not be given to its copy (keepFailed)
   TOOL_RUN_KEEP_UNREPLACED,  // keepAt, a world-writable mount in it, could not be replaced (keepFailed)
};

/* Why the first of the folders left stayed (ToolRunSpace::leftReason). */
enum ToolRunLeftReason {
   TOOL_RUN_LEFT_FAILED,  // a call failed (temporaryFolders)
   TOOL_RUN_LEFT_SHARED,  // it lies on a mount that shares what is mounted on it (the one that holds "/")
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
   long long emptiedLeftKb = 0;     // what the run's own folders still held once emptied (EmptyToolRunTemporaryFolders)
   char emptiedLeftAt[TOOL_RUN_SPACE_PATH_ROOM] = {};  // the first of them
};

struct ToolRunSpacePlan {
   const char *const *workFolders = nullptr;  // null-terminated absolute paths; what does not exist is skipped
   bool homeFirst = false;                    // the first is the account's home, held to homeOwner
   uid_t homeOwner = 0;
   bool ownProc = false;                      // this process is the init of a PID namespace and /proc is procfs
};

/* In the helper: moves it into the run's namespaces; its children get them. */
void EnterToolRunSpace(const ToolRunSpacePlan &plan, ToolRunSpace &space);

/* Whether the tool must not run in the space (a kept folder refused, a folder that moved). */
bool ToolRunSpace_Refused(const ToolRunSpace &space);

/* Copies text into a ToolRunSpace path field, cut to fit. */
void ToolRunSpace_SetPath(char (&field)[TOOL_RUN_SPACE_PATH_ROOM], const std::string &text);

#endif
