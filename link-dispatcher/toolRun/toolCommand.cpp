#include "link-dispatcher/toolRun/toolCommand.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "link-dispatcher/toolRun/childCollection.h"
#include "link-dispatcher/toolRun/procView.h"
#include "link-dispatcher/toolRun/seccompSupervisor.h"
#include "link-dispatcher/toolRun/toolRunClock.h"
#include "link-dispatcher/toolRun/toolRunHelper.h"
#include "link-dispatcher/toolRun/toolRunLines.h"
#include "link-dispatcher/toolRun/toolRunPipes.h"
#include "link-dispatcher/toolRun/toolRunWithoutHelper.h"
#include "link-dispatcher/toolRun/toolTracers.h"

std::string
ToolCommandLine(const std::vector<std::string> &argv)
{
   std::string line;
   for (const std::string &arg : argv) {
      line += (line.empty() ? "" : " ") + arg;
   }
   return line;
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
   RunProcViews() = default;
   void Open()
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
 * What one run is planned with, built before the helper's fork (the tool's
 * child makes only async-signal-safe calls): the strings that the helper's
 * plan points into, and the process file systems that the tool's child and
 * the run's group go through, held for the run.
 */
class RunPlan {
public:
   RunPlan(const std::vector<std::string> &argv, const ToolCommandOptions &options);
   RunPlan(const RunPlan &) = delete;
   RunPlan &operator=(const RunPlan &) = delete;

   /* Plans what the tool's child writes through a process file system; "" where the tool may run, else why not. */
   std::string PlanProc();
   /* How long the runner gives the helper to report: the time-out, the graces and TOOL_COMMAND_HELPER_GRACE_MS. */
   long long BoundMs() const;
   ToolRunGroupPlan GroupPlan() const;
   /* What the run's lines tell of its plan. */
   ToolRunLinesOfRun Lines() const;

   ToolRunHelperPlan helper;
   const UserAccount *account = nullptr;  // the account the tool works for (runAs, else forAccount)
   std::vector<std::string> workFolders;  // the account's home first
   std::string head;

private:
   std::vector<std::string> args_;
   std::vector<std::string> env_;
   std::vector<char *> argPointers_;
   std::vector<char *> envPointers_;
   std::vector<char *> workPointers_;
   std::string runAsName_;
   bool underSudo_ = false;
   RunProcViews proc_;
};

RunPlan::RunPlan(const std::vector<std::string> &argv, const ToolCommandOptions &options)
{
   args_ = argv;
   env_ = ToolEnvironment(options.runAs);
   argPointers_ = Pointers(args_);
   envPointers_ = Pointers(env_);
   runAsName_ = options.runAs != nullptr ? options.runAs->name : "";
   underSudo_ = options.forAccount != nullptr;
   account = options.runAs != nullptr ? options.runAs : options.forAccount;
   workFolders = options.workFolders;
   if (account != nullptr) {
      workFolders.insert(workFolders.begin(), account->home);
   }
   workPointers_ = Pointers(workFolders);
   head = ToolRunLines_Head(ToolCommandLine(argv), runAsName_);
   helper.child.argv = argPointers_.data();
   helper.child.envp = envPointers_.data();
   helper.child.runAs = options.runAs;
   helper.child.runAsName = runAsName_.c_str();
   helper.child.forAccount = account != nullptr && account->uid != 0;
}

std::string
RunPlan::PlanProc()
{
   // Root's caller's /proc may be read-only, or none: what the child writes goes through a view of the run's.
   proc_.Open();
   const std::string refused =
      ToolChildPlanProc(helper.child, account, proc_.Writable(), proc_.Readable(), proc_.WhyNotWritable());
   if (!refused.empty()) {
      return refused;
   }
   helper.timeoutMs = ToolCommandTimeoutMs();
   helper.killGraceMs = TOOL_COMMAND_KILL_GRACE_MS;
   helper.collectGraceMs = TOOL_COMMAND_COLLECT_GRACE_MS;
   helper.leftoverGraceMs = TOOL_COMMAND_LEFTOVER_GRACE_MS;
   helper.space.workFolders = workPointers_.data();
   helper.space.homeFirst = account != nullptr;
   helper.space.homeOwner = account != nullptr ? account->uid : 0;
   helper.space.ownProc = ProcIsProcfs();
   return std::string();
}

long long
RunPlan::BoundMs() const
{
   return (long long)helper.timeoutMs + helper.killGraceMs + helper.collectGraceMs + helper.leftoverGraceMs +
          TOOL_COMMAND_HELPER_GRACE_MS;
}

ToolRunGroupPlan
RunPlan::GroupPlan() const
{
   ToolRunGroupPlan group;
   group.procFd = proc_.Readable();
   group.account = account != nullptr ? account->uid : 0;
   // The run's bound, and the second chance of a subreaper that did not report, at the most.
   group.lifetimeMs = 2 * BoundMs();
   return group;
}

ToolRunLinesOfRun
RunPlan::Lines() const
{
   ToolRunLinesOfRun lines;
   lines.account = account;
   lines.underSudo = underSudo_;
   lines.timeoutMs = helper.timeoutMs;
   lines.leftoverGraceMs = helper.leftoverGraceMs;
   return lines;
}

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

/* How the runner saw its run end. */
struct RunSeen {
   bool reported = false;  // the helper reported the outcome
   ToolRunOutcome outcome;
   std::string endedHow;   // where it did not: what the line adds to "its run was ended"
};

/*
 * Follows the run from the helper's start to its outcome. The tool runs
 * only once this process knows it: its child waits at the gate until the
 * pid is here. A helper that does not report by bound, or dies, is killed,
 * and its run ended here (toolRunWithoutHelper.h).
 */
static void
FollowRun(ToolRunPipes &pipes, ToolRunHelperPlan &plan, pid_t helper, long long bound, RunSeen &seen)
{
   pid_t tool = 0;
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
   seen.reported = toldTool && pipes.ReadOutcome(bound, &seen.outcome, sizeof seen.outcome);
   if (!seen.reported && !plan.pidNamespace) {
      // A subreaper that is killed orphans the run past itself: first it is told to end the run.
      pipes.HangUp();
      const long long again = ToolRunNowMs() + plan.killGraceMs + plan.leftoverGraceMs + TOOL_COMMAND_HELPER_GRACE_MS;
      seen.reported = (toldTool || pipes.ReadOutcome(again, &tool, sizeof tool)) &&
                      pipes.ReadOutcome(again, &seen.outcome, sizeof seen.outcome);
   }
   if (!seen.reported) {
      // The init of the run's namespace takes every process of the run with it; a group is ended here.
      kill(helper, SIGKILL);
      seen.endedHow = ToolRunWithoutHelper_End(plan, helper, tool, marks);
   }
   pipes.CloseOutcome();
}

/*
 * Lets the helper end, and collects it. A helper whose run holds an ended
 * process that a tracer keeps ends only once the tracer lets go: the
 * account's own tracers are ended first; a helper held by another is not
 * waited for, as a held tool is not, but given up (childCollection.h).
 */
static void
EndHelper(ToolRunPipes &pipes, pid_t helper, const RunSeen &seen, const RunPlan &run)
{
   const ToolRunOutcome &outcome = seen.outcome;
   const bool held = seen.reported && ((outcome.started && !outcome.collected) || outcome.heldByTracer > 0);
   const bool released = held && EndHoldingTracers(helper, run.account, run.head);
   pipes.HangUp();
   const int waitMs = held && !released ? TOOL_COMMAND_HELD_HELPER_MS : TOOL_COMMAND_COLLECT_GRACE_MS;
   CollectOrGiveUpHelper(helper, ToolRunNowMs() + waitMs);
}

/* Ends what is still in the run's group, and removes the group. */
static void
EndGroup(ToolRunGroup &group)
{
   if (group.kind != TOOL_RUN_GROUP_NONE) {
      long found = 0, alive = 0;
      EndToolRunGroup(group, ToolRunNowMs() + TOOL_COMMAND_HELD_HELPER_MS, found, alive);
   }
   RemoveToolRunGroup(group);
}

/* The run's answer (toolCommand.h), with its lines. */
static int
Answer(const RunPlan &run, const RunSeen &seen, ToolRunLinesOfRun &lines)
{
   if (!seen.reported) {
      ToolRunLines_NoOutcome(run.head, seen.endedHow);
      return -1;
   }
   const std::string notRun = ToolRunLines_Refusal(seen.outcome, run.workFolders);
   if (!notRun.empty()) {
      ToolRunLines_NotRun(run.head, notRun);
      return -1;
   }
   lines.outcome = &seen.outcome;
   ToolRunLines_Run(run.head, lines);
   if (!seen.outcome.collected) {
      return -1;
   }
   ToolRunLines_Tool(run.head, seen.outcome, run.account);
   return seen.outcome.childError != 0 ? -1 : seen.outcome.status;
}

int
RunToolCommand(const std::vector<std::string> &argv, const ToolCommandOptions &options)
{
   if (argv.empty()) {
      return -1;
   }
   CollectHelpersGivenUp();
   RunPlan run(argv, options);
   const std::string refused = run.PlanProc();
   if (!refused.empty()) {
      ToolRunLines_NotRun(run.head, refused);
      return -1;
   }
   DefaultChildSignal childSignal;
   if (!MayRunBesideSupervisor(run.account, run.head)) {
      return -1;
   }
   ToolRunPipes pipes;
   if (!pipes.Open()) {
      return -1;
   }
   ToolRunHelperPlan &plan = run.helper;
   plan.lifelineFd = pipes.HelperLifeline();
   plan.outcomeFd = pipes.HelperOutcome();
   plan.gateFd = pipes.HelperGate();
   ToolRunLinesOfRun lines = run.Lines();
   // The run's group, where one can be made: its limits hold in a PID namespace too, and without one it ends
   // the run whole.
   lines.groupError = CreateToolRunGroup(plan.group, run.GroupPlan());
   plan.child.group = plan.group.folderCount > 0 ? &plan.group : nullptr;
   const pid_t helper = StartToolRunHelper(plan, pipes.RunnerLifeline(), pipes.RunnerOutcome(), lines.namespaceError);
   lines.budgets = ToolRunLines_Budgets(plan.group);
   pipes.CloseHelperEnds();
   if (helper < 0) {
      RemoveToolRunGroup(plan.group);
      return -1;
   }
   RunSeen seen;
   // The helper bounds the run itself; this bound holds if the helper is held up.
   FollowRun(pipes, plan, helper, ToolRunNowMs() + run.BoundMs(), seen);
   EndHelper(pipes, helper, seen, run);
   lines.pidNamespace = plan.pidNamespace;
   lines.groupKind = plan.group.kind;
   EndGroup(plan.group);
   if (options.timedOut != nullptr) {
      *options.timedOut = seen.reported && seen.outcome.timedOut;
   }
   return Answer(run, seen, lines);
}
