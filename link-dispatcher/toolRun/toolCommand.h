/*
 * Runs one of the desktop's tools for the root modes, as an account or as
 * root, so that neither the tool nor what its user does with it reaches
 * root's caller, and nothing of the run outlives it:
 *
 * | what                | the run's                                                          |
 * |---------------------|--------------------------------------------------------------------|
 * | command             | an argument vector (argv[0] an absolute path, never searched), no  |
 * |                     | shell; PATH, HOME, USER and LOGNAME alone; "/" as its folder       |
 * | child               | what it gets of root's process, attribute by attribute:            |
 * |                     | toolChild.h                                                        |
 * | space               | its own network, IPC and mount namespaces and temporary folders:   |
 * |                     | toolRunSpace.h                                                     |
 * | processes           | a helper of the run's own, the tool's parent, tracer and init      |
 * |                     | (toolRunHelper.h, toolTracers.h), in a control group of the run's  |
 * |                     | own (toolRunGroup.h); the tool waits at a gate until this process  |
 * |                     | knows its pid, so a helper killed without an outcome still has its |
 * |                     | run ended here (toolRunWithoutHelper.h)                            |
 * | time                | TOOL_COMMAND_TIMEOUT_MS, then its process group is ended (SIGTERM, |
 * |                     | then SIGKILL); a tool that a tracer keeps from being collected is  |
 * |                     | given up, never waited for                                         |
 * | lines               | every run logs what it had and lacked: toolRunLines.h              |
 *
 * This process is no subreaper: nothing of its caller is ever orphaned into
 * a run, and the processes of its caller are none of the run's.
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
 * Runs argv as options say and waits for it, never longer than the
 * time-out and its graces. The tool's raw wait status (exit status 1 is
 * 256); a run ended at the time-out answers the status of its end (a
 * signal). -1 where the tool did not run (a step that the run cannot do
 * without was refused, or the child failed before its exec), could not be
 * collected, or its helper gave no outcome. Each case has its line
 * (toolRunLines.h).
 */
int RunToolCommand(const std::vector<std::string> &argv, const ToolCommandOptions &options = ToolCommandOptions());

/* The time-out that RunToolCommand applies, in milliseconds (the test hook taken into account). */
int ToolCommandTimeoutMs();

#endif
