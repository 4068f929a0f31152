/*
 * Runs one of the desktop's tools for the root modes: from an argument
 * vector (argv[0] an absolute path, never searched), without a shell, with
 * a fixed PATH and a minimal environment, in the root folder, with standard
 * input, output and error on /dev/null and every other descriptor closed, in
 * a session of its own without a controlling terminal, and with SIGCHLD at
 * its default action whatever the caller left it at. Nothing of root's
 * caller (its terminal, its output, the files it holds) reaches the tool,
 * whose memory its user may write and whose descriptors it may copy: where the descriptors
 * cannot be made sure closed, the tool does not run (-1, logged).
 * The run is waited for, but never longer than the time-out: the tools read
 * files that users control (a FIFO in a home blocks a reader for ever), so a
 * run that does not end in time has its whole process group (that of its
 * session) ended (SIGTERM, then SIGKILL) and is logged. The run's helper
 * is the tracer of every process of the run (toolTracers.h), so no tracer
 * of the user's can hold any of them; where it cannot be, a tracer of the
 * user's may hold the ended tool from us for as long as it likes, so the
 * tool is collected without blocking, and one not collected in time is
 * given up (and logged).
 * Nothing that favours or shields root's caller reaches the tool either
 * (the child's side: toolChild.h), nor its network, IPC or temporary
 * folders (the run's own namespaces: toolRunSpace.h). A run leaves no
 * process behind, and no fork can outrun its end: each run has a helper
 * process of its own (toolRunHelper.h), the tool's parent and the only
 * process that what the tool starts is orphaned to, the init of a PID
 * namespace of its own where the kernel allows it (its end ends every
 * process of the run at once) and otherwise the run's subreaper, with a
 * control group of the run's own (toolRunGroup.h) that ends the run whole,
 * or, without one, a sweep that stops each process of the run as it finds
 * it and kills it in the same pass (toolRunSweep.h). The helper ends the
 * run when this process ends (toolRunHelper.h). The tool waits at a gate until this process knows its pid,
 * so a helper that ends without an outcome (killed) still has its run
 * ended here: by its namespace, its control group, or a sweep of this
 * process's own (toolRunSweep.h). This process is no subreaper: nothing of
 * its caller is ever orphaned into a run.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_TOOLCOMMAND_H
#define QV_LINKDISPATCHER_TOOLRUN_TOOLCOMMAND_H

#include <string>
#include <vector>

#include "link-dispatcher/toolRun/userAccount.h"

/* The search path that the tools themselves see. */
#define TOOL_COMMAND_PATH "/usr/sbin:/usr/bin:/sbin:/bin"

/* How long one tool run may take; the real tools need well under a second. */
#define TOOL_COMMAND_TIMEOUT_MS 30000
/* How long a timed-out run's group has after SIGTERM before SIGKILL. */
#define TOOL_COMMAND_KILL_GRACE_MS 1000
/* How long a killed run may take to become collectable (a loaded machine, a slow file system). */
#define TOOL_COMMAND_COLLECT_GRACE_MS 5000
/* How long the processes that a run left behind may take to be ended and collected. */
#define TOOL_COMMAND_LEFTOVER_GRACE_MS 5000
/* How much longer than its time-out and graces a run's helper may take to report (a loaded machine). */
#define TOOL_COMMAND_HELPER_GRACE_MS 5000
/* How long a helper whose run holds a traced, ended process is given to end (a tracer may hold it for ever). */
#define TOOL_COMMAND_HELD_HELPER_MS 200

/*
 * Test hook: a number of milliseconds in this variable shortens the
 * time-out (a value of TOOL_COMMAND_TIMEOUT_MS or more, or anything that is
 * not a plain number, is ignored), so that the tests of hostile files need
 * not wait the full time. It can only make tool runs end sooner.
 */
#define TOOL_COMMAND_TEST_TIMEOUT_VARIABLE "LINK_DISPATCHER_TEST_TOOL_TIMEOUT_MS"

struct ToolCommandOptions {
   /* Run as this account (initgroups, setgid, setuid before the exec); null: as the running account. */
   const UserAccount *runAs = nullptr;
   /*
    * The account a root tool works for, when it switches to it itself (sudo -u): the run treats it as
    * that account's, as it treats a tool run as runAs. Null: runAs, or none.
    */
   const UserAccount *forAccount = nullptr;
   /* When not null: set to whether the run was ended because it outlived the time-out. */
   bool *timedOut = nullptr;
   /*
    * Folders the tool works on besides the account's home (runAs, forAccount), which the run keeps
    * reachable where they lie below a temporary folder that it replaces with its own (toolRunSpace.h):
    * absolute paths that, below such a folder, hold no link.
    */
   std::vector<std::string> workFolders;
};

/* The argument vector as one line, the arguments separated by single blanks. */
std::string ToolCommandLine(const std::vector<std::string> &argv);

/*
 * The tool's raw wait status (exit status 1 is 256), or -1 when it could
 * not be started: no process, descriptors that could not all be closed, a
 * failed user switch, or an exec that failed; a started child's failure is
 * logged as "RunToolCommand: ... did not run: " and its reason.
 * A run ended at the time-out answers the wait status of its end (a
 * signal) and logs "RunToolCommand: ... timed out ..." with the command
 * line and the account. A tool that cannot be collected by the time-out (or
 * within TOOL_COMMAND_COLLECT_GRACE_MS after its group was killed) answers -1 and logs
 * "RunToolCommand: ... could not be collected ...": it stays a zombie of
 * this process until whoever holds it lets go, and once this process has
 * ended, the one that adopts it collects it then. The environment holds
 * PATH, and HOME, USER and LOGNAME of the account the tool runs as.
 * Processes that the tool left behind are ended and logged as
 * "RunToolCommand: ... left N processes behind, ended them" (with those
 * that a tracer holds, or that did not end within
 * TOOL_COMMAND_LEFTOVER_GRACE_MS, named in the same line), followed by
 * "RunToolCommand: ... ran in a PID namespace of its own, which ended with
 * the run". A run whose new PID namespace was refused logs, every time,
 * "RunToolCommand: ... ran without a PID namespace of its own (REASON)"
 * and the boundary that held instead, with what is still alive at its end:
 * ": its control group ended what it left behind (WAY), none still alive",
 * " or a control group (REASON): its subreaper stopped and ended what it
 * left behind, N still alive", or, where /proc is no process file system
 * either, "..., and /proc is no process file system: what it left behind
 * could not be looked for". Each of the run's own namespaces that the
 * kernel refused is named in a line "RunToolCommand: ... ran in root's
 * caller's network namespace (REASON)" (IPC namespace, /proc alike;
 * toolRunSpace.h); a root folder that is no mount point in "... ran in a
 * mount namespace of its own whose root folder is no mount point: ...";
 * the temporary and world-writable folders that stayed root's caller's in
 * "... ran with root's caller's FOLDER (and N more ...): REASON". The home
 * or a work folder that cannot be kept reachable as it is (one reached
 * through a link below a temporary folder, one below a folder of another
 * account's) stops the tool: "... not run: cannot keep FOLDER reachable in
 * the run's own temporary folders: REASON", the reason naming the part of
 * its way that was refused; what the run's own folders still held once
 * emptied (a file removed while held) in "... left N KB in its own
 * temporary folders past the run (FOLDER among them): ...". Where the
 * run's control group lay and what it got is logged at every run
 * (toolRunGroup.h): "RunToolCommand: ... ran in WHERE, outside root's
 * caller's control group: at most N processes and M MB" (the service
 * manager's scope and slice, or link-dispatcher's own group), or "... ran
 * in a control group below root's caller's (REASON): what it is charged
 * counts against root's caller's limits, ..."; "... ran in root's caller's
 * control group (REASON): its processes and memory counted against root's
 * caller's limits" where it has none; and what it lacks in "... ran
 * without a process limit of its own (REASON)", "... ran without a memory
 * limit of its own (REASON)" and "... ran without a bound on what its
 * account's runs hold together: REASON". A tool of an account whose audit login
 * id, unset at root's caller, could not be written logs "RunToolCommand:
 * ... ran without an audit login id: ACCOUNT's could not be written
 * (REASON)". A tool whose OOM adjustment or audit login id must change
 * where no process file system can be written (or, for the login id,
 * read) does not run (-1): "RunToolCommand: ... not run: its OOM
 * adjustment (-500) cannot be reset: no process file system can be written
 * here (WHY)", "... not run: its audit login id cannot be set to ACCOUNT's:
 * ..." (toolChild.h). Where a filter's refusal leaves the tools what root's
 * caller may hold, one line per process says so: "RunToolCommand: the
 * tools may keep root's caller's I/O port rights: ..." (toolChild.h).
 * A tool that works for an account (not root) does not run (-1) where a
 * seccomp filter of root's caller's hands calls to a supervisor
 * (seccompSupervisor.h): "RunToolCommand: ... not run: a seccomp filter of
 * root's caller's hands system calls to a supervisor
 * (SECCOMP_RET_USER_NOTIF), which would carry them out for the tool with
 * its own rights"; where that cannot be told it runs, and logs "... ran
 * beside a seccomp filter of root's caller's that may hand system calls to
 * a supervisor: whether one listens could not be told (REASON)".
 * The processes of this process's caller are none of the run's and are
 * left alone. A tool whose helper cannot become its subreaper is not run
 * (-1). A helper that does not report within the time-out, the graces and
 * TOOL_COMMAND_HELPER_GRACE_MS, or that dies, is killed, and its run ended
 * (its control group, or without one the sweep): -1, logged as
 * "RunToolCommand: ... gave no outcome: its run was ended", with ", N of it
 * still alive" where some did not end within TOOL_COMMAND_LEFTOVER_GRACE_MS,
 * ", some of it may still be alive" where the sweep's passes still found new
 * ones at that deadline, or ", but what it left behind could not be looked for (REASON)" where no
 * process file system shows this process's pids. A tool that works for an
 * account (not root) and whose helper could not be the tracer of its
 * processes logs "RunToolCommand: ... ran without its helper as the tracer
 * of its processes (REASON): a tracer of ACCOUNT's may hold what it
 * leaves", and one whose tasks the filter could not keep traced "... ran
 * without the filter that keeps each of its tasks traced by its helper
 * (REASON)". Where a tracer other than the helper holds a process of the
 * run (in any state), the tracers of the run's account are ended
 * (toolTracers.h), each logged as "RunToolCommand: ... was held by process
 * N of ACCOUNT, which traced process M of the run: ended it", one of
 * another account as "... is held by process N (uid U), which traces
 * process M of the run and does not run as ACCOUNT alone: left to it", and
 * one that this process cannot see as "... is held by a tracer that this
 * process cannot see (in another PID namespace), which traces process M of
 * the run: left to it"; a helper still held then is given up after
 * TOOL_COMMAND_HELD_HELPER_MS and collected by a later run once it has
 * ended (or by whoever adopts it).
 */
int RunToolCommand(const std::vector<std::string> &argv, const ToolCommandOptions &options = ToolCommandOptions());

/* The time-out that RunToolCommand applies, in milliseconds (the test hook taken into account). */
int ToolCommandTimeoutMs();

#endif
