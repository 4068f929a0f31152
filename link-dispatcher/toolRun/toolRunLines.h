/*
 * The log lines of a tool run, written by the runner (toolCommand.h lists
 * their texts). Each line of a run opens with its head.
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
