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

#include <map>

#include "link-dispatcher/toolRun/childCollection.h"
#include "link-dispatcher/toolRun/procView.h"
#include "link-dispatcher/toolRun/processHandle.h"
#include "link-dispatcher/toolRun/seccompSupervisor.h"
#include "link-dispatcher/toolRun/toolRunHelper.h"
#include "link-dispatcher/toolRun/toolRunSweep.h"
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

/*
 * Starts the run's helper as the init of a new PID namespace where the
 * kernel allows it: a clone with CLONE_NEWPID forks this process's copy
 * into that namespace and changes nothing of this process, so nothing has
 * to be undone (and no /proc is needed) for what it forks later. The program
 * has one thread, so the copy may use the C library as a fork's child does.
 * Where the namespace is refused (no right to it in a container, no room
 * for one more), the helper is a plain child. Either way the run has a
 * control group of its own where one can be made (groupPlan): its limits
 * hold in a PID namespace too, and without one it ends the run whole.
 * namespaceError and groupError say why there is no namespace or no way to
 * end the group (0 where each holds).
 */
static pid_t
StartHelper(ToolRunHelperPlan &plan, int lifeline[2], int outcome[2], const ToolRunGroupPlan &groupPlan,
            int &namespaceError, int &groupError)
{
   groupError = CreateToolRunGroup(plan.group, groupPlan);
   plan.child.group = plan.group.folderCount > 0 ? &plan.group : nullptr;
   plan.pidNamespace = true;
   pid_t pid = (pid_t)syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
   namespaceError = pid < 0 ? errno : 0;
   if (pid < 0) {
      plan.pidNamespace = false;
      pid = fork();
   }
   if (pid == 0) {
      close(lifeline[1]);
      close(outcome[0]);
      RunToolHelper(plan);
   }
   return pid;
}

/* A line of what the run's group gave it, or could not (toolRunGroup.h). */
struct BudgetLine {
   bool warning;
   std::string text;
};

/* The limits of the run's own, as its line names them. */
static std::string
BudgetBounds(const ToolRunGroup &group)
{
   std::string bounds;
   if (group.pidsMax > 0) {
      bounds = std::to_string(group.pidsMax) + " processes";
   }
   if (group.memoryMax > 0) {
      bounds += (bounds.empty() ? "" : " and ") + std::to_string(group.memoryMax >> 20) + " MB";
   }
   return bounds.empty() ? "no limit of its own" : "at most " + bounds;
}

/* Where the run's group lay and what it got: one line each run, and one for each budget it could not have. */
static std::vector<BudgetLine>
BudgetLines(const ToolRunGroup &group)
{
   if (group.folderCount == 0) {
      return {{true, "ran in root's caller's control group (" + group.noGroup +
                        "): its processes and memory counted against root's caller's limits"}};
   }
   std::vector<BudgetLine> lines;
   if (group.place == TOOL_RUN_GROUP_BELOW_CALLER) {
      lines.push_back({true, "ran in a control group below root's caller's (" + group.belowCaller +
                                "): what it is charged counts against root's caller's limits, " +
                                BudgetBounds(group)});
   } else {
      lines.push_back({false, "ran in " + group.where + ", outside root's caller's control group: " +
                                 BudgetBounds(group)});
   }
   if (group.pidsMax == 0) {
      lines.push_back({true, "ran without a process limit of its own (" + group.noPids + ")"});
   }
   if (group.memoryMax == 0) {
      lines.push_back({true, "ran without a memory limit of its own (" + group.noMemory + ")"});
   } else if (!group.noMemory.empty()) {
      lines.push_back({true, "ran without " + group.noMemory});
   }
   if (!group.noSums.empty()) {
      lines.push_back({true, "ran without a bound on what its account's runs hold together: " + group.noSums});
   }
   return lines;
}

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

/* Reads size bytes, waiting no longer than deadline; false when they did not all come (the helper is gone or late). */
static bool
ReadFromHelper(int fd, long long deadline, void *data, size_t size)
{
   size_t have = 0;
   char *bytes = static_cast<char *>(data);
   while (have < size) {
      long long left = deadline - ToolRunNowMs();
      struct pollfd item = {fd, POLLIN, 0};
      int ready = poll(&item, 1, left > 0 ? (int)left : 0);
      if (ready < 0 && errno == EINTR) {
         continue;
      }
      if (ready <= 0) {
         return false;
      }
      ssize_t got = read(fd, bytes + have, size - have);
      if (got < 0 && errno == EINTR) {
         continue;
      }
      if (got <= 0) {
         return false;
      }
      have += (size_t)got;
   }
   return true;
}

/*
 * What makes a process the run's once its helper is gone, taken while the
 * tool's child still waits at its gate: its pidfd, and the namespaces of the
 * run's own (toolRunSweep.h). Only without a PID namespace: with one, the
 * helper's end ends the run.
 */
struct RunMarks {
   bool gateOpened = false;  // the tool may have run
   int view = -1;
   std::string noView;  // why there is no view
   int toolPidFd = -1;
   std::vector<ToolRunNamespace> namespaces;

   RunMarks() = default;
   RunMarks(const RunMarks &) = delete;
   RunMarks &operator=(const RunMarks &) = delete;
   ~RunMarks()
   {
      if (toolPidFd >= 0) {
         close(toolPidFd);
      }
      if (view >= 0) {
         close(view);
      }
   }
};

/* The tool's pidfd once it shows the helper's child (its pid then names the tool), and the run's namespaces. */
static void
MarkRun(pid_t helper, pid_t tool, RunMarks &marks)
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
   if (ProcView_Parent(marks.view, std::to_string(tool)) != helper || !ProcessHandle_StillThere(pidFd)) {
      // Ended already (a helper that ended takes its traced child with it): the tool does not run.
      close(pidFd);
      return;
   }
   marks.toolPidFd = pidFd;
   marks.namespaces = namespaces;
}

/*
 * A run whose helper gave no outcome still ends: in a PID namespace the
 * helper's end ended it; a control group is ended here; without either,
 * what the run left is swept here (toolRunSweep.h), and waited for to end.
 * What the line adds to "its run was ended": "" where nothing is left.
 */
static std::string
EndRunWithoutHelper(const ToolRunHelperPlan &plan, pid_t helper, pid_t tool, const RunMarks &marks)
{
   if (plan.pidNamespace) {
      return "";
   }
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
      if (!sweptAll && alive == 0) {
         return ", some of it may still be alive";
      }
   }
   return alive > 0 ? ", " + std::to_string(alive) + " of it still alive" : "";
}

/* Lets the tool's child, which waits at its gate, go on: one byte, taken while this process holds the read end too. */
static void
OpenGate(int gate[2])
{
   ssize_t written;
   do {
      written = write(gate[1], "1", 1);
   } while (written < 0 && errno == EINTR);
}

static void
CloseGate(int gate[2])
{
   for (int i = 0; i < 2; i++) {
      if (gate[i] >= 0) {
         close(gate[i]);
         gate[i] = -1;
      }
   }
}

/* The boundary that held the run, and what is still alive of it. */
static void
LogBoundary(const ToolRunOutcome &outcome, bool pidNamespace, int groupKind, int namespaceError, int groupError,
            const std::string &head)
{
   std::string alive = outcome.notEnded > 0   ? std::to_string(outcome.notEnded) + " still alive"
                       : outcome.notEnded < 0 ? "some may still be alive"
                                              : "none still alive";
   if (pidNamespace) {
      if (outcome.ended > 0 || outcome.notEnded < 0) {
         UnitLog_Info("%s ran in a PID namespace of its own, which ended with the run\n", head.c_str());
      }
      return;
   }
   std::string line = head + " ran without a PID namespace of its own (" + strerror(namespaceError) + ")";
   if (groupKind != TOOL_RUN_GROUP_NONE) {
      line += std::string(": its control group ended what it left behind (") + ToolRunGroupWay(groupKind) +
              "), " + alive;
   } else if (outcome.stopped) {
      line += std::string(" or a control group (") + strerror(groupError) +
              "): its subreaper stopped and ended what it left behind, " + alive;
   } else {
      line += std::string(" or a control group (") + strerror(groupError) +
              "), and no process file system shows its pids: what it left behind could not be looked for";
   }
   UnitLog_Warning("%s\n", line.c_str());
}

/* What the run had of root's caller's namespaces and folders, where its own were refused. */
static void
LogRunSpace(const ToolRunSpace &space, bool pidNamespace, const std::string &head)
{
   const struct {
      int error;
      const char *what;
   } steps[] = {
      {space.network, "in root's caller's network namespace"},
      {space.loopback, "without loopback in its network namespace"},
      {space.ipc, "in root's caller's IPC namespace"},
      {space.queues, "with root's caller's message queues at /dev/mqueue"},
      {space.mounts, "with root's caller's temporary folders and /proc: no mount namespace of its own whose mounts "
                     "stay its own, so nothing was mounted"},
      {space.rootShared, "in a mount namespace of its own whose root folder is no mount point: nothing was mounted "
                         "on the mount that holds it, which may share what is mounted on it with root's caller's"},
      {pidNamespace ? space.ownProc : 0, "with root's caller's /proc, whose pids are not the run's"},
   };
   for (const auto &step : steps) {
      if (step.error != 0) {
         UnitLog_Warning("%s ran %s (%s)\n", head.c_str(), step.what, strerror(step.error));
      }
   }
   if (space.foldersLeft > 0) {
      const std::string more = space.foldersLeft > 1 ? " and " + std::to_string(space.foldersLeft - 1) +
                                                          " more of its temporary or world-writable folders"
                                                    : "";
      UnitLog_Warning("%s ran with root's caller's %.*s%s: %s\n", head.c_str(), (int)sizeof space.firstLeft,
                      space.firstLeft, more.c_str(), ToolRunSpace_LeftReason(space).c_str());
   }
   if (space.emptiedLeftKb > 0) {
      UnitLog_Warning("%s left %lld KB in its own temporary folders past the run (%.*s among them): files held open "
                      "outside the run after their removal, or filled while they were emptied\n",
                      head.c_str(), space.emptiedLeftKb, (int)sizeof space.emptiedLeftAt, space.emptiedLeftAt);
   }
   if (space.unscanned > 0) {
      UnitLog_Warning("%s ran with %d of root's caller's in-memory mounts looked through only in part (more than %d "
                      "entries): a world-writable folder deeper in one may reach the tool\n",
                      head.c_str(), space.unscanned, TOOL_RUN_FOLDER_SCAN_LIMIT);
   }
}

/* Where the helper was not the one tracer of a tool that works for an account, and why. */
static void
LogTracing(const ToolRunOutcome &outcome, const UserAccount *account, const std::string &head)
{
   if (account == nullptr || account->uid == 0) {
      return;
   }
   if (outcome.traceError != 0) {
      UnitLog_Warning("%s ran without its helper as the tracer of its processes (%s): a tracer of %s's may hold "
                      "what it leaves\n",
                      head.c_str(), strerror(outcome.traceError), account->name.c_str());
   } else if (outcome.traced && outcome.filterError != 0) {
      UnitLog_Warning("%s ran without the filter that keeps each of its tasks traced by its helper (%s)\n",
                      head.c_str(), strerror(outcome.filterError));
   }
}

/* The log lines of a run's leftovers. */
static void
LogLeftovers(const ToolRunOutcome &outcome, const std::string &head)
{
   if (outcome.ended <= 0 && outcome.notEnded >= 0) {
      return;
   }
   std::string notCollected;
   if (outcome.heldByTracer > 0) {
      notCollected += ", " + std::to_string(outcome.heldByTracer) + " held by a tracer and not collected";
   }
   if (outcome.notEnded > 0) {
      notCollected += ", " + std::to_string(outcome.notEnded) + " not ended within " +
                      std::to_string(TOOL_COMMAND_LEFTOVER_GRACE_MS) + " ms";
   } else if (outcome.notEnded < 0) {
      notCollected += ", others not collected within " + std::to_string(TOOL_COMMAND_LEFTOVER_GRACE_MS) + " ms";
   }
   UnitLog_Error("%s left %ld %s behind, ended %s%s\n", head.c_str(), outcome.ended,
                 outcome.ended == 1 ? "process" : "processes", outcome.ended == 1 ? "it" : "them",
                 notCollected.c_str());
}

/*
 * What a tool may keep of root's caller's because a filter refused its
 * drop: said once per process, as it holds for every tool of this process
 * alike.
 */
static void
LogKeptRights(const ToolRunOutcome &outcome)
{
   static bool portRightsSaid = false;
   if (outcome.portRightsKept != 0 && !portRightsSaid) {
      portRightsSaid = true;
      UnitLog_Warning("RunToolCommand: the tools may keep root's caller's I/O port rights: a filter refused their "
                      "drop (%s)\n",
                      strerror(outcome.portRightsKept));
   }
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
      UnitLog_Warning("%s could not look for the tracer that holds it: %s\n", head.c_str(),
                      view < 0 ? noView.c_str() : strerror(error));
      return false;
   }
   bool ended = false;
   for (const RunHold &hold : holds) {
      if (hold.tracer == 0) {
         UnitLog_Warning("%s is held by a tracer that this process cannot see (in another PID namespace), which traces "
                         "process %d of the run: left to it\n",
                         head.c_str(), (int)hold.held);
      } else if (hold.ended) {
         UnitLog_Warning("%s was held by process %d of %s, which traced process %d of the run: ended it\n",
                         head.c_str(), (int)hold.tracer, account->name.c_str(), (int)hold.held);
         ended = true;
      } else {
         UnitLog_Warning("%s is held by process %d (uid %ld), which traces process %d of the run and does not run "
                         "as %s alone: left to it\n",
                         head.c_str(), (int)hold.tracer, hold.tracerUid, (int)hold.held, account->name.c_str());
      }
   }
   return ended;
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
   if (supervisor == SECCOMP_SUPERVISOR_LISTENS) {
      UnitLog_Error("%s not run: a seccomp filter of root's caller's hands system calls to a supervisor "
                    "(SECCOMP_RET_USER_NOTIF), which would carry them out for the tool with its own rights\n",
                    head.c_str());
      return false;
   }
   if (supervisor == SECCOMP_SUPERVISOR_UNKNOWN) {
      UnitLog_Warning("%s ran beside a seccomp filter of root's caller's that may hand system calls to a "
                      "supervisor: whether one listens could not be told (%s)\n",
                      head.c_str(), why.c_str());
   }
   return true;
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
   const std::string head = "RunToolCommand: " + ToolCommandLine(argv) + " (as " +
                            (runAsName.empty() ? std::string("the running account") : runAsName) + ")";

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
      UnitLog_Error("%s not run: %s\n", head.c_str(), refused.c_str());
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
   int lifeline[2];
   int outcomePipe[2];
   int gate[2] = {-1, -1};
   if (pipe2(lifeline, O_CLOEXEC) != 0) {
      return -1;
   }
   if (pipe2(outcomePipe, O_CLOEXEC) != 0) {
      close(lifeline[0]);
      close(lifeline[1]);
      return -1;
   }
   if (pipe2(gate, O_CLOEXEC) != 0) {
      for (int fd : {lifeline[0], lifeline[1], outcomePipe[0], outcomePipe[1]}) {
         close(fd);
      }
      return -1;
   }
   plan.lifelineFd = lifeline[0];
   plan.outcomeFd = outcomePipe[1];
   plan.gateFd = gate[0];
   int namespaceError = 0;
   int groupError = 0;
   ToolRunGroupPlan groupPlan;
   groupPlan.procFd = proc.Readable();
   groupPlan.account = account != nullptr ? account->uid : 0;
   // The run's bound, and the second chance of a subreaper that did not report, at the most.
   groupPlan.lifetimeMs = 2 * ((long long)plan.timeoutMs + plan.killGraceMs + plan.collectGraceMs +
                               plan.leftoverGraceMs + TOOL_COMMAND_HELPER_GRACE_MS);
   pid_t helper = StartHelper(plan, lifeline, outcomePipe, groupPlan, namespaceError, groupError);
   const std::vector<BudgetLine> budgetLines = BudgetLines(plan.group);
   close(lifeline[0]);
   close(outcomePipe[1]);
   if (helper < 0) {
      RemoveToolRunGroup(plan.group);
      close(lifeline[1]);
      close(outcomePipe[0]);
      CloseGate(gate);
      return -1;
   }
   // The helper bounds the run itself; this bound holds if the helper is held up.
   const long long bound = ToolRunNowMs() + plan.timeoutMs + plan.killGraceMs + plan.collectGraceMs +
                           plan.leftoverGraceMs + TOOL_COMMAND_HELPER_GRACE_MS;
   pid_t tool = 0;
   // The tool runs only once this process knows it: its child waits at the gate until the pid is here.
   const bool toldTool = ReadFromHelper(outcomePipe[0], bound, &tool, sizeof tool);
   RunMarks marks;
   if (toldTool && tool > 0) {
      if (!plan.pidNamespace) {
         MarkRun(helper, tool, marks);
      }
      OpenGate(gate);
      marks.gateOpened = true;
   }
   CloseGate(gate);
   // The manager's scope is held for the run until the tool's child has joined it.
   SettleToolRunGroup(plan.group, outcomePipe[0], marks.gateOpened ? bound : ToolRunNowMs());
   ToolRunOutcome outcome;
   bool reported = toldTool && ReadFromHelper(outcomePipe[0], bound, &outcome, sizeof outcome);
   if (!reported && !plan.pidNamespace) {
      // A subreaper that is killed orphans the run past itself: first it is told to end the run.
      close(lifeline[1]);
      lifeline[1] = -1;
      const long long again = ToolRunNowMs() + plan.killGraceMs + plan.leftoverGraceMs + TOOL_COMMAND_HELPER_GRACE_MS;
      reported = (toldTool || ReadFromHelper(outcomePipe[0], again, &tool, sizeof tool)) &&
                 ReadFromHelper(outcomePipe[0], again, &outcome, sizeof outcome);
   }
   std::string endedHow;
   if (!reported) {
      // The init of the run's namespace takes every process of the run with it; a group is ended here.
      kill(helper, SIGKILL);
      endedHow = EndRunWithoutHelper(plan, helper, tool, marks);
   }
   close(outcomePipe[0]);
   // A helper whose run holds an ended process that a tracer keeps ends only once the tracer lets go: the
   // account's own tracers are ended; a helper held by another is not waited for, as a held tool is not.
   const bool held = reported && ((outcome.started && !outcome.collected) || outcome.heldByTracer > 0);
   const bool released = held && EndHoldingTracers(helper, account, head);
   if (lifeline[1] >= 0) {
      close(lifeline[1]);
   }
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
      UnitLog_Error("%s gave no outcome: its run was ended%s\n", head.c_str(), endedHow.c_str());
      return -1;
   }
   if (outcome.subreaperRefused) {
      UnitLog_Error("%s not run: cannot collect what it leaves behind (no subreaper: %s)\n", head.c_str(),
                    strerror(outcome.setupError));
      return -1;
   }
   if (ToolRunSpace_Refused(outcome.space)) {
      UnitLog_Error("%s not run: %s\n", head.c_str(), ToolRunSpace_Refusal(outcome.space, workFolders).c_str());
      return -1;
   }
   if (!outcome.started) {
      UnitLog_Error("%s not run: %s\n", head.c_str(), strerror(outcome.setupError));
      return -1;
   }
   LogRunSpace(outcome.space, plan.pidNamespace, head);
   if (!plan.pidNamespace && options.forAccount != nullptr) {
      SayInitPriorityLimits();
   }
   for (const BudgetLine &line : budgetLines) {
      if (line.warning) {
         UnitLog_Warning("%s %s\n", head.c_str(), line.text.c_str());
      } else {
         UnitLog_Info("%s %s\n", head.c_str(), line.text.c_str());
      }
   }
   LogTracing(outcome, account, head);
   if (outcome.timedOut) {
      UnitLog_Error("%s timed out after %d ms, ending its process group\n", head.c_str(), plan.timeoutMs);
   }
   if (!outcome.collected) {
      UnitLog_Error("%s could not be collected within its time-out: another process holds it (a tracer), going on "
                    "without it\n",
                    head.c_str());
   }
   LogLeftovers(outcome, head);
   LogBoundary(outcome, plan.pidNamespace, groupKind, namespaceError, groupError, head);
   if (!outcome.collected) {
      return -1;
   }
   if (outcome.childError != 0) {
      UnitLog_Error("%s did not run: %s\n", head.c_str(), strerror(outcome.childError));
      return -1;
   }
   LogKeptRights(outcome);
   if (outcome.loginIdError != 0) {
      UnitLog_Warning("%s ran without an audit login id: %s's could not be written (%s)\n", head.c_str(),
                      account->name.c_str(), strerror(outcome.loginIdError));
   }
   return outcome.status;
}
