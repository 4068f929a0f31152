#include "link-dispatcher/toolRun/toolCommand.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "link-dispatcher/toolRun/childCollection.h"
#include "link-dispatcher/toolRun/procView.h"
#include "link-dispatcher/toolRun/processHandle.h"
#include "link-dispatcher/toolRun/seccompSupervisor.h"
#include "link-dispatcher/toolRun/toolRunHelper.h"
#include "link-dispatcher/toolRun/toolRunLines.h"
#include "link-dispatcher/toolRun/toolRunPipes.h"
#include "link-dispatcher/toolRun/toolRunWithoutHelper.h"
#include "link-dispatcher/toolRun/toolTracers.h"
#include "log/unitLog.h"

std::string
ToolCommandLine(const std::vector<std::string> &argv)
{
   std::string line;
   for (const std::string &arg : argv) {
      line += (line.empty() ? "" : " ") + arg;
   }
   return line;
}

static std::vector<std::string>
ToolEnvironment(const UserAccount *runAs)
{
   UserAccount self;
   const UserAccount *account = runAs;
   if (account == nullptr && LookUpAccountByUid(getuid(), self)) {
      account = &self;
   }
   std::vector<std::string> env = {"PATH=" TOOL_COMMAND_PATH};
   if (account != nullptr) {
      env.push_back("HOME=" + account->home);
      env.push_back("USER=" + account->name);
      env.push_back("LOGNAME=" + account->name);
   }
   return env;
}

static std::vector<char *>
Pointers(std::vector<std::string> &texts)
{
   std::vector<char *> pointers;
   for (std::string &text : texts) {
      pointers.push_back(&text[0]);
   }
   pointers.push_back(nullptr);
   return pointers;
}

int
ToolCommandTimeoutMs()
{
   const char *text = getenv(TOOL_COMMAND_TEST_TIMEOUT_VARIABLE);
   if (text == nullptr || *text == '\0') {
      return TOOL_COMMAND_TIMEOUT_MS;
   }
   long value = 0;
   for (const char *c = text; *c != '\0'; c++) {
      if (*c < '0' || *c > '9' || value >= TOOL_COMMAND_TIMEOUT_MS) {
         return TOOL_COMMAND_TIMEOUT_MS;
      }
      value = value * 10 + (*c - '0');
   }
   return value >= 1 && value < TOOL_COMMAND_TIMEOUT_MS ? (int)value : TOOL_COMMAND_TIMEOUT_MS;
}

/*
 * Gives SIGCHLD its default action for as long as it lives: with SIGCHLD
 * ignored (a disposition that the caller may hand down through exec) ended
 * children are reaped at once, so that no wait ever sees the helper's or
 * the tool's status and the pid of a leftover could be taken by another
 * process between its listing and its kill. The helper forked meanwhile
 * keeps the default action. (The child gives every signal its default
 * action for the tool itself.)
 */
class DefaultChildSignal {
public:
   DefaultChildSignal()
   {
      struct sigaction byDefault = {};
      byDefault.sa_handler = SIG_DFL;
      sigemptyset(&byDefault.sa_mask);
      saved_ = sigaction(SIGCHLD, &byDefault, &before_) == 0;
   }
   ~DefaultChildSignal()
   {
      if (saved_) {
         sigaction(SIGCHLD, &before_, nullptr);
      }
   }
   DefaultChildSignal(const DefaultChildSignal &) = delete;
   DefaultChildSignal &operator=(const DefaultChildSignal &) = delete;

private:
   struct sigaction before_ = {};
   bool saved_ = false;
};

/* Whether "/proc" itself is a process file system: only one is covered by the run's own. */
static bool
ProcIsProcfs()
{
   const int proc = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
   const bool procfs = proc >= 0 && ProcView_IsProcfs(proc);
   if (proc >= 0) {
      close(proc);
   }
   return procfs;
}

/* The process file systems of a run's set-up, closed with it: one to write through, one to read. */
class RunProcViews {
public:
   RunProcViews()
   {
      writable_ = ProcView_OpenWritable(noWritable_);
      readable_ = writable_ >= 0 ? writable_ : ProcView_Open(noReadable_);
   }
   ~RunProcViews()
   {
      if (readable_ >= 0 && readable_ != writable_) {
         close(readable_);
      }
      if (writable_ >= 0) {
         close(writable_);
      }
   }
   RunProcViews(const RunProcViews &) = delete;
   RunProcViews &operator=(const RunProcViews &) = delete;

   int Writable() const { return writable_; }
   int Readable() const { return readable_; }
   /* Why none can be written: and, where none can be read either, why not. */
   std::string WhyNotWritable() const
   {
      return readable_ < 0 && noReadable_ != noWritable_ ? noWritable_ + "; to read: " + noReadable_ : noWritable_;
   }

private:
   int writable_ = -1;
   int readable_ = -1;
   std::string noWritable_;
   std::string noReadable_;
};

/*
 * Where a tracer holds what is left of the run, its tracers of the run's
 * account are ended (toolTracers.h); true when one was, so that the helper
 * can collect what they held.
 */
static bool
EndHoldingTracers(pid_t helper, const UserAccount *account, const std::string &head)
{
   if (account == nullptr || account->uid == 0) {
      return false;
   }
   std::string noView;
   const int view = ProcView_Open(noView);
   std::vector<RunHold> holds;
   const int error = view >= 0 ? EndTracersOfRun(view, helper, account->uid, holds) : 0;
   if (view >= 0) {
      close(view);
   }
   if (view < 0 || error != 0) {
      ToolRunLines_NoHoldLook(head, view < 0 ? noView : strerror(error));
      return false;
   }
   ToolRunLines_Holds(head, holds, account->name);
   return std::any_of(holds.begin(), holds.end(), [](const RunHold &hold) { return hold.tracer != 0 && hold.ended; });
}

/*
 * Whether a tool that works for an account may run beside root's caller's
 * seccomp filters: not where one hands calls to a supervisor
 * (seccompSupervisor.h), which would answer the calls of a tool that its
 * user drives with its own rights. Where that cannot be told, the tool
 * runs and the line says so. Root's own tools run either way.
 */
static bool
MayRunBesideSupervisor(const UserAccount *account, const std::string &head)
{
   if (account == nullptr || account->uid == 0) {
      return true;
   }
   std::string why;
   const SeccompSupervisor supervisor = SeccompSupervisor_Find(why);
   ToolRunLines_Supervisor(head, supervisor, why);
   return supervisor != SECCOMP_SUPERVISOR_LISTENS;
}

int
RunToolCommand(const std::vector<std::string> &argv, const ToolCommandOptions &options)
{
   if (argv.empty()) {
      return -1;
   }
   CollectHelpersGivenUp();
   // Everything the helper and the tool's child need is built before the fork: the tool's child makes only
   // async-signal-safe calls.
   std::vector<std::string> args = argv;
   std::vector<std::string> env = ToolEnvironment(options.runAs);
   std::vector<char *> argPointers = Pointers(args);
   std::vector<char *> envPointers = Pointers(env);
   std::string runAsName = options.runAs != nullptr ? options.runAs->name : "";
   const UserAccount *account = options.runAs != nullptr ? options.runAs : options.forAccount;
   std::vector<std::string> workFolders = options.workFolders;
   if (account != nullptr) {
      workFolders.insert(workFolders.begin(), account->home);
   }
   std::vector<char *> workPointers = Pointers(workFolders);
   const std::string head = ToolRunLines_Head(ToolCommandLine(argv), runAsName);

   ToolRunHelperPlan plan;
   plan.child.argv = argPointers.data();
   plan.child.envp = envPointers.data();
   plan.child.runAs = options.runAs;
   plan.child.runAsName = runAsName.c_str();
   plan.child.forAccount = account != nullptr && account->uid != 0;
   // Root's caller's /proc may be read-only, or none: what the child writes goes through a view of the run's.
   const RunProcViews proc;
   const std::string refused =
      ToolChildPlanProc(plan.child, account, proc.Writable(), proc.Readable(), proc.WhyNotWritable());
   if (!refused.empty()) {
      ToolRunLines_NotRun(head, refused);
      return -1;
   }
   plan.timeoutMs = ToolCommandTimeoutMs();
   plan.killGraceMs = TOOL_COMMAND_KILL_GRACE_MS;
   plan.collectGraceMs = TOOL_COMMAND_COLLECT_GRACE_MS;
   plan.leftoverGraceMs = TOOL_COMMAND_LEFTOVER_GRACE_MS;
   plan.space.workFolders = workPointers.data();
   plan.space.homeFirst = account != nullptr;
   plan.space.homeOwner = account != nullptr ? account->uid : 0;
   plan.space.ownProc = ProcIsProcfs();

   DefaultChildSignal childSignal;
   if (!MayRunBesideSupervisor(account, head)) {
      return -1;
   }
   // The lifeline's write end stays with this process alone: its end, however it comes, hangs the helper's up.
   ToolRunPipes pipes;
   if (!pipes.Open()) {
      return -1;
   }
   plan.lifelineFd = pipes.HelperLifeline();
   plan.outcomeFd = pipes.HelperOutcome();
   plan.gateFd = pipes.HelperGate();
   int namespaceError = 0;
   ToolRunGroupPlan groupPlan;
   groupPlan.procFd = proc.Readable();
   groupPlan.account = account != nullptr ? account->uid : 0;
   // The run's bound, and the second chance of a subreaper that did not report, at the most.
   groupPlan.lifetimeMs = 2 * ((long long)plan.timeoutMs + plan.killGraceMs + plan.collectGraceMs +
                               plan.leftoverGraceMs + TOOL_COMMAND_HELPER_GRACE_MS);
   // The run's group, where one can be made: its limits hold in a PID namespace too, and without one it ends
   // the run whole.
   const int groupError = CreateToolRunGroup(plan.group, groupPlan);
   plan.child.group = plan.group.folderCount > 0 ? &plan.group : nullptr;
   pid_t helper = StartToolRunHelper(plan, pipes.RunnerLifeline(), pipes.RunnerOutcome(), namespaceError);
   const std::vector<ToolRunBudgetLine> budgetLines = ToolRunLines_Budgets(plan.group);
   pipes.CloseHelperEnds();
   if (helper < 0) {
      RemoveToolRunGroup(plan.group);
      return -1;
   }
   // The helper bounds the run itself; this bound holds if the helper is held up.
   const long long bound = ToolRunNowMs() + plan.timeoutMs + plan.killGraceMs + plan.collectGraceMs +
                           plan.leftoverGraceMs + TOOL_COMMAND_HELPER_GRACE_MS;
   pid_t tool = 0;
   // The tool runs only once this process knows it: its child waits at the gate until the pid is here.
   const bool toldTool = pipes.ReadOutcome(bound, &tool, sizeof tool);
   ToolRunMarks marks;
   if (toldTool && tool > 0) {
      if (!plan.pidNamespace) {
         ToolRunWithoutHelper_Mark(helper, tool, marks);
      }
      pipes.OpenGate();
      marks.gateOpened = true;
   }
   pipes.CloseGate();
   // The manager's scope is held for the run until the tool's child has joined it.
   SettleToolRunGroup(plan.group, pipes.RunnerOutcome(), marks.gateOpened ? bound : ToolRunNowMs());
   ToolRunOutcome outcome;
   bool reported = toldTool && pipes.ReadOutcome(bound, &outcome, sizeof outcome);
   if (!reported && !plan.pidNamespace) {
      // A subreaper that is killed orphans the run past itself: first it is told to end the run.
      pipes.HangUp();
      const long long again = ToolRunNowMs() + plan.killGraceMs + plan.leftoverGraceMs + TOOL_COMMAND_HELPER_GRACE_MS;
      reported = (toldTool || pipes.ReadOutcome(again, &tool, sizeof tool)) &&
                 pipes.ReadOutcome(again, &outcome, sizeof outcome);
   }
   std::string endedHow;
   if (!reported) {
      // The init of the run's namespace takes every process of the run with it; a group is ended here.
      kill(helper, SIGKILL);
      endedHow = ToolRunWithoutHelper_End(plan, helper, tool, marks);
   }
   pipes.CloseOutcome();
   // A helper whose run holds an ended process that a tracer keeps ends only once the tracer lets go: the
   // account's own tracers are ended; a helper held by another is not waited for, as a held tool is not.
   const bool held = reported && ((outcome.started && !outcome.collected) || outcome.heldByTracer > 0);
   const bool released = held && EndHoldingTracers(helper, account, head);
   pipes.HangUp();
   const int helperWaitMs = held && !released ? TOOL_COMMAND_HELD_HELPER_MS : TOOL_COMMAND_COLLECT_GRACE_MS;
   CollectOrGiveUpHelper(helper, ToolRunNowMs() + helperWaitMs);
   const int groupKind = plan.group.kind;
   if (groupKind != TOOL_RUN_GROUP_NONE) {
      long found = 0, alive = 0;
      EndToolRunGroup(plan.group, ToolRunNowMs() + TOOL_COMMAND_HELD_HELPER_MS, found, alive);
   }
   RemoveToolRunGroup(plan.group);

   if (options.timedOut != nullptr) {
      *options.timedOut = reported && outcome.timedOut;
   }
   if (!reported) {
      ToolRunLines_NoOutcome(head, endedHow);
      return -1;
   }
   const std::string notRun = ToolRunLines_Refusal(outcome, workFolders);
   if (!notRun.empty()) {
      ToolRunLines_NotRun(head, notRun);
      return -1;
   }
   ToolRunLinesOfRun lines;
   lines.outcome = &outcome;
   lines.pidNamespace = plan.pidNamespace;
   lines.namespaceError = namespaceError;
   lines.groupKind = groupKind;
   lines.groupError = groupError;
   lines.budgets = budgetLines;
   lines.account = account;
   lines.underSudo = options.forAccount != nullptr;
   lines.timeoutMs = plan.timeoutMs;
   lines.leftoverGraceMs = plan.leftoverGraceMs;
   ToolRunLines_Run(head, lines);
   if (!outcome.collected) {
      return -1;
   }
   ToolRunLines_Tool(head, outcome, account);
   return outcome.childError != 0 ? -1 : outcome.status;
}
