/*
 * Marks a run's processes while the tool is held back, and ends them by those marks if the helper
 * is lost. Marking stores a pidfd and the run's namespaces in ToolRunMarks; ending uses the
 * control group if there is one, else a sweep from these marks. The result is a text for the
 * runner's line.
 */
#include "link-dispatcher/toolRun/toolRunWithoutHelper.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <map>

#include "link-dispatcher/toolRun/procView.h"
#include "link-dispatcher/toolRun/processHandle.h"
#include "link-dispatcher/toolRun/toolRunClock.h"

ToolRunMarks::~ToolRunMarks()
{
   if (toolPidFd >= 0) {
      close(toolPidFd);
   }
   if (view >= 0) {
      close(view);
   }
}

void
ToolRunWithoutHelper_Mark(pid_t helper, pid_t tool, ToolRunMarks &marks)
{
   marks.view = ProcView_Open(marks.noView);
   const int pidFd = marks.view >= 0 ? ProcessHandle_Open(tool) : -1;
   if (marks.view >= 0 && pidFd < 0) {
      marks.noView = std::string("no pidfd of the tool: ") + strerror(errno);
   }
   if (pidFd < 0) {
      return;
   }
   std::vector<ToolRunNamespace> namespaces = ToolRunOwnNamespaces(marks.view, tool);
   // Checked after the namespaces were read: a live pidfd and the helper as parent show that they
   // were the tool's.
   if (ProcView_Parent(marks.view, std::to_string(tool)) != helper || !ProcessHandle_StillThere(pidFd)) {
      // Ended already (a helper that ended takes its traced child with it): the tool does not run.
      close(pidFd);
      // noView stays empty here, so the end does not report a failed search.
      return;
   }
   marks.toolPidFd = pidFd;
   marks.namespaces = namespaces;
}

std::string
ToolRunWithoutHelper_End(const ToolRunHelperPlan &plan, pid_t helper, pid_t tool, const ToolRunMarks &marks)
{
   if (plan.pidNamespace) {
      return "";
   }
   // The sweep and the wait for survivors share this one deadline.
   const long long deadline = ToolRunNowMs() + plan.leftoverGraceMs;
   long alive = 0;
   if (plan.group.kind != TOOL_RUN_GROUP_NONE) {
      long found = 0;
      EndToolRunGroup(plan.group, deadline, found, alive);
   } else if (!marks.gateOpened) {
      // The tool's child waited at the gate, which closed: nothing of the run ran.
      return "";
   } else if (marks.view < 0 || (marks.toolPidFd < 0 && marks.namespaces.empty() && !marks.noView.empty())) {
      return ", but what it left behind could not be looked for (" + marks.noView + ")";
   } else {
      std::map<pid_t, int> swept;
      const bool sweptAll =
         SweepToolRunLeftBehind(marks.view, helper, tool, marks.toolPidFd, marks.namespaces, deadline, swept);
      alive = ToolRunSurvivors(swept, deadline);
      // A sweep cut off by the deadline may have missed processes, so zero survivors does not
      // prove that none is left.
      if (!sweptAll && alive == 0) {
         return ", some of it may still be alive";
      }
   }
   return alive > 0 ? ", " + std::to_string(alive) + " of it still alive" : "";
}
