/*
 * A run whose helper gave no outcome, where it has no PID namespace (in one
 * the helper's end ends the run): what marks its processes, taken by the
 * runner while the tool's child still waits at its gate, and their end.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_TOOLRUNWITHOUTHELPER_H
#define QV_LINKDISPATCHER_TOOLRUN_TOOLRUNWITHOUTHELPER_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "link-dispatcher/toolRun/toolRunHelper.h"
#include "link-dispatcher/toolRun/toolRunSweep.h"

/* What makes a process the run's once its helper is gone; its descriptors are closed with it. */
struct ToolRunMarks {
   bool gateOpened = false;  // the tool may have run (set by the runner)
   int view = -1;            // a process file system of this process's pids (procView.h)
   std::string noView;       // why there is no view, or no pidfd of the tool
   int toolPidFd = -1;
   std::vector<ToolRunNamespace> namespaces;  // the run's own

   ToolRunMarks() = default;
   ToolRunMarks(const ToolRunMarks &) = delete;
   ToolRunMarks &operator=(const ToolRunMarks &) = delete;
   ~ToolRunMarks();
};

/* Takes the tool's pidfd, once the tool shows as helper's child (its pid then names the tool), and the namespaces. */
void ToolRunWithoutHelper_Mark(pid_t helper, pid_t tool, ToolRunMarks &marks);

/*
 * Ends the run: its control group, else (the gate opened) a sweep of what
 * the marks reach (toolRunSweep.h), waited for until plan.leftoverGraceMs
 * has passed. What the line adds to "its run was ended": "" where nothing
 * is left.
 */
std::string ToolRunWithoutHelper_End(const ToolRunHelperPlan &plan, pid_t helper, pid_t tool,
                                     const ToolRunMarks &marks);

#endif
