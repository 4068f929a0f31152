/*
 * The budgets of the tool runs: what one run may hold at once, what the
 * runs of one account may hold together with what the account keeps of
 * them past their end (a memory file it was handed, a file in its runtime
 * folder), and how many processes every run together may have. Swap is no
 * part of any: what a run holds stays in memory, within these bounds. The
 * tools need a handful of processes (sudo, a shell and what it starts) and a
 * few MB each. Memory has no bound over every account's runs together: what
 * an account keeps past its runs would count there, and a few accounts could
 * then leave no room for another's run.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_TOOLRUNBUDGETS_H
#define QV_LINKDISPATCHER_TOOLRUN_TOOLRUNBUDGETS_H

#define TOOL_RUN_GROUP_PIDS_MAX 32
#define TOOL_RUN_GROUP_MEMORY_MAX (128ll << 20)
#define TOOL_RUN_ACCOUNT_PIDS_MAX (2 * TOOL_RUN_GROUP_PIDS_MAX)
#define TOOL_RUN_ACCOUNT_MEMORY_MAX (2 * TOOL_RUN_GROUP_MEMORY_MAX)
#define TOOL_RUN_ALL_PIDS_MAX (8 * TOOL_RUN_GROUP_PIDS_MAX)

#endif
