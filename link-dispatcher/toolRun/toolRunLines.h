/*
 * The log lines of a tool run, written by the runner (toolCommand.h). Each
 * opens with the run's head, "RunToolCommand: COMMAND (as ACCOUNT)", HEAD
 * below; a word in capitals is filled in. E: error, W: warning, I: info.
 *
 * | when                        |   | line                                                                  |
 * |-----------------------------|---|-----------------------------------------------------------------------|
 * | a step the run needs was    | E | "HEAD not run: " and why: "cannot collect what it leaves behind (no   |
 * | refused: the tool does not  |   | subreaper: REASON)"; "cannot keep FOLDER reachable in the run's own   |
 * | run                         |   | temporary folders: " and the part of its way refused (a link, another |
 * |                             |   | account's folder, access lists, a mount that cannot be replaced);     |
 * |                             |   | "root's caller's mounts changed while the run looked for the folders  |
 * |                             |   | to cover: PATH ..."; "its OOM adjustment (VALUE) cannot be reset:     |
 * |                             |   | ...", "its audit login id cannot be set to ACCOUNT's: ..."            |
 * |                             |   | (toolChild.h);                                                        |
 * |                             |   | "a seccomp filter of root's caller's hands system calls to a          |
 * |                             |   | supervisor (SECCOMP_RET_USER_NOTIF), ..." (seccompSupervisor.h)       |
 * | the child failed before its | E | "HEAD did not run: REASON"                                            |
 * | exec                        |   |                                                                       |
 * | the helper gave no outcome  | E | "HEAD gave no outcome: its run was ended", with ", N of it still      |
 * |                             |   | alive", ", some of it may still be alive" or ", but what it left      |
 * |                             |   | behind could not be looked for (REASON)"                              |
 * | every run: its group        | I | "HEAD ran in WHERE, outside root's caller's control group: at most N  |
 * | (toolRunGroup.h)            |   | processes and M MB" (the manager's scope, or link-dispatcher's group) |
 * |                             | W | "HEAD ran in a control group below root's caller's (REASON): what it  |
 * |                             |   | is charged counts against root's caller's limits, ..."; "HEAD ran in  |
 * |                             |   | root's caller's control group (REASON): its processes and memory      |
 * |                             |   | counted against root's caller's limits"; "HEAD ran without a process  |
 * |                             |   | limit of its own (REASON)", "... a memory limit of its own (REASON)", |
 * |                             |   | "HEAD ran without a bound on what its account's runs hold together:   |
 * |                             |   | REASON"                                                               |
 * | every run: its PID space    | I | "HEAD ran in a PID namespace of its own, which ended with the run"    |
 * |                             | W | "HEAD ran without a PID namespace of its own (REASON)" and what held  |
 * |                             |   | instead: ": its control group ended what it left behind (WAY), ALIVE",|
 * |                             |   | " or a control group (REASON): its subreaper stopped and ended what it|
 * |                             |   | left behind, ALIVE", or "..., and no process file system shows its    |
 * |                             |   | pids: what it left behind could not be looked for"                    |
 * | a namespace or folder of    | W | "HEAD ran in root's caller's network namespace (REASON)", and alike   |
 * | the run's own was refused   |   | for loopback, IPC, /dev/mqueue, mounts, a root folder that is no      |
 * | (toolRunSpace.h)            |   | mount point, /proc; "HEAD ran with root's caller's FOLDER (and N more |
 * |                             |   | of its temporary or world-writable folders): REASON" (one that another|
 * |                             |   | account may move is left so where it moved); "HEAD ran with N         |
 * |                             |   | of root's caller's in-memory mounts looked through only in part ..."  |
 * | the run's folders kept data | W | "HEAD left N KB in its own temporary folders past the run (FOLDER     |
 * | past their emptying         |   | among them): ..."                                                     |
 * | an account's tool was not   | W | "HEAD ran without its helper as the tracer of its processes (REASON): |
 * | traced by the helper alone  |   | a tracer of ACCOUNT's may hold what it leaves"; "HEAD ran without the |
 * |                             |   | filter that keeps each of its tasks traced by its helper (REASON)"    |
 * | a tracer held the run       | W | "HEAD was held by process N of ACCOUNT, which traced process M of the |
 * | (toolTracers.h)             |   | run: ended it"; "HEAD is held by process N (uid U), which traces      |
 * |                             |   | process M of the run and does not run as ACCOUNT alone: left to it";  |
 * |                             |   | "HEAD is held by a tracer that this process cannot see (in another PID|
 * |                             |   | namespace), ...: left to it"; "HEAD could not look for the tracer that|
 * |                             |   | holds it: WHY"                                                        |
 * | the time-out                | E | "HEAD timed out after N ms, ending its process group"                 |
 * | the tool not collectable    | E | "HEAD could not be collected within its time-out: another process     |
 * |                             |   | holds it (a tracer), going on without it"                             |
 * | leftovers                   | E | "HEAD left N processes behind, ended them", with ", K held by a tracer|
 * |                             |   | and not collected", ", K not ended within G ms"                       |
 * | no audit login id written   | W | "HEAD ran without an audit login id: ACCOUNT's could not be written   |
 * |                             |   | (REASON)"                                                             |
 * | a seccomp supervisor that   | W | "HEAD ran beside a seccomp filter of root's caller's that may hand    |
 * | cannot be told              |   | system calls to a supervisor: whether one listens could not be told   |
 * |                             |   | (REASON)"                                                             |
 * | once per process, for every | W | "RunToolCommand: the tools may keep root's caller's I/O port rights:  |
 * | tool alike                  |   | a filter refused their drop (REASON)"; "RunToolCommand: the tools     |
 * |                             |   | under sudo may get the priority limits of PID 1 (...)", or "cannot    |
 * |                             |   | tell whether ..." where no process file system shows them; "...: the  |
 * |                             |   | tools' OOM adjustment ... stays as root's caller left it"             |
 * |                             |   | (toolChild.h)                                                         |
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_TOOLRUNLINES_H
#define QV_LINKDISPATCHER_TOOLRUN_TOOLRUNLINES_H

#include <string>
#include <vector>

#include "link-dispatcher/toolRun/seccompSupervisor.h"
#include "link-dispatcher/toolRun/toolRunGroup.h"
#include "link-dispatcher/toolRun/toolRunHelper.h"
#include "link-dispatcher/toolRun/toolTracers.h"
#include "link-dispatcher/toolRun/userAccount.h"

/* "RunToolCommand: COMMAND (as ACCOUNT)"; runAsName "": as the running account. */
std::string ToolRunLines_Head(const std::string &commandLine, const std::string &runAsName);

/* "HEAD not run: WHY". */
void ToolRunLines_NotRun(const std::string &head, const std::string &why);

/* What a seccomp supervisor of root's caller's means for a tool that works for an account: a line where not NONE. */
void ToolRunLines_Supervisor(const std::string &head, SeccompSupervisor supervisor, const std::string &why);

/* A line of where the run's group lay and what it got, or could not have. */
struct ToolRunBudgetLine {
   bool warning;
   std::string text;
};

/* The group's lines, taken while it is as made: one each run, and one for each budget it could not have. */
std::vector<ToolRunBudgetLine> ToolRunLines_Budgets(const ToolRunGroup &group);

/*
 * Why a run that reported did not start its tool, as "not run: " goes on;
 * "" where it started. workFolders: the plan's, by which a kept folder
 * that was refused is named.
 */
std::string ToolRunLines_Refusal(const ToolRunOutcome &outcome, const std::vector<std::string> &workFolders);

/* A helper that gave no outcome: "HEAD gave no outcome: its run was ended" and endedHow. */
void ToolRunLines_NoOutcome(const std::string &head, const std::string &endedHow);

/* Where the tracers that hold a run could not be looked for, and why. */
void ToolRunLines_NoHoldLook(const std::string &head, const std::string &why);

/* A line for each hold of a tracer's on the run (toolTracers.h); account: the run's. */
void ToolRunLines_Holds(const std::string &head, const std::vector<RunHold> &holds, const std::string &account);

/* What the lines of a run whose tool started tell. */
struct ToolRunLinesOfRun {
   const ToolRunOutcome *outcome = nullptr;
   bool pidNamespace = false;
   int namespaceError = 0;  // why there is no PID namespace
   int groupKind = 0;       // how the run's group ended it (ToolRunGroupKind)
   int groupError = 0;      // why there is no group to end it
   std::vector<ToolRunBudgetLine> budgets;
   const UserAccount *account = nullptr;  // the account the tool works for; null: none
   bool underSudo = false;                // a root tool that switches to account itself
   int timeoutMs = 0;
   int leftoverGraceMs = 0;
};

/*
 * The lines of a run whose tool started: what it had of root's caller's
 * space, its budgets, its tracing, its time-out, a tool not collected, its
 * leftovers and its boundary, in that order.
 */
void ToolRunLines_Run(const std::string &head, const ToolRunLinesOfRun &run);

/* The lines of a tool that was collected: "did not run: " where its child failed before the exec, else what it kept. */
void ToolRunLines_Tool(const std::string &head, const ToolRunOutcome &outcome, const UserAccount *account);

#endif
