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
 *   goes back to root's caller's (every mount a slave of the caller's). In
 *   it the temporary folders (/tmp, /var/tmp, /dev/shm) are empty ones of
 *   the run's own, so a private folder of root's caller's is not reached;
 *   they end with the run's last process, and are emptied at its end. The folders the tool works on
 *   (the account's home, the caller's work folders) stay reachable where
 *   they lie below one of them: each is bound back at its own path.
 * - /proc: in a PID namespace of the run's own, a process file system of
 *   that namespace, so that the pids the helper lists are the ones it can
 *   signal and the tool's own pids agree with what it reads there. It takes
 *   the options and the masks of the /proc it covers (hidepid, a read-only
 *   mount, a file bound over an entry), so the tool sees no more of the
 *   system than root's caller lets its own processes see; where a mask
 *   cannot be copied, the caller's /proc stays.
 *
 * Where the kernel refuses a step, the run goes on without it and the
 * runner logs which (ToolRunSpace); only a work folder that cannot be kept
 * reachable stops the tool. Runs in the helper, a forked child of a
 * process with one thread.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUNSPACE_H
#define QV_LINKDISPATCHER_TOOLRUNSPACE_H

/*
 * The size of each temporary folder of a run, in bytes and in files: the
 * tools keep a few small files there for seconds. What is written there is
 * charged to the run's control group (toolRunGroup.h), and a file that
 * outlives the run (held open by a descriptor that the tool handed out)
 * keeps the whole folder's pages and files.
 */
#define TOOL_RUN_TEMPORARY_FOLDER_SIZE "4m"
#define TOOL_RUN_TEMPORARY_FOLDER_FILES 1024
/* How deep below a temporary folder its emptying goes (each level holds a descriptor). */
#define TOOL_RUN_TEMPORARY_FOLDER_DEPTH 64

/* What the run got, as errno values: 0 where the step holds. Plain ints, sent through a pipe. */
struct ToolRunSpace {
   int network = 0;           // no network namespace of its own
   int loopback = 0;          // the namespace's loopback device stayed down
   int ipc = 0;               // no IPC namespace of its own
   int queues = 0;            // /dev/mqueue still shows root's caller's message queues
   int mounts = 0;            // no mount namespace of its own that keeps its mounts: no folders, no /proc below
   int temporaryFolders = 0;  // root's caller's temporary folders (some or all) stayed
   int ownProc = 0;           // the caller's /proc stayed (where the run has a PID namespace and /proc is procfs)
   int keepFailed = 0;        // a work folder could not be kept reachable: the tool must not run
   int keepIndex = -1;        // which one (an index into ToolRunSpacePlan::workFolders)
};

struct ToolRunSpacePlan {
   const char *const *workFolders = nullptr;  // null-terminated absolute paths; what does not exist is skipped
   bool ownProc = false;                      // this process is the init of a PID namespace and /proc is procfs
};

/* In the helper: moves it into the run's namespaces; its children get them. */
void EnterToolRunSpace(const ToolRunSpacePlan &plan, ToolRunSpace &space);

/*
 * In the helper, once every process of the run has ended: empties the
 * run's own temporary folders, so that a descriptor of one of their files
 * that the tool handed out (to a process of its user's outside the run)
 * holds no pages past the run, and no other file of the folder either:
 * every regular file is truncated and every entry removed, walked without
 * following a link and without leaving the folder's own file system (the
 * folders bound back into it stay untouched), TOOL_RUN_TEMPORARY_FOLDER_DEPTH
 * levels deep. A file that the tool removed while it held it open is not
 * found: the folder's size bounds what it keeps.
 */
void EmptyToolRunTemporaryFolders();

#endif
