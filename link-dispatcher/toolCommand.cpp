#include "link-dispatcher/toolCommand.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "link-dispatcher/toolRunHelper.h"
#include "link-dispatcher/unitLog.h"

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
 * Starts the run's helper, as the init of a new PID namespace where the
 * kernel allows it: only the helper is forked into that namespace, and this
 * process goes back to its own for whatever it forks later. Where the
 * namespace is refused (no right to it in a container, no process file
 * system to come back by, no room for one more), the helper is a plain
 * child; namespaceError says why (0 when the namespace holds).
 */
static pid_t
StartHelper(ToolRunHelperPlan &plan, int lifeline[2], int outcome[2], int &namespaceError)
{
   namespaceError = 0;
   int own = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
   if (own < 0) {
      namespaceError = errno;
   } else if (unshare(CLONE_NEWPID) != 0) {
      namespaceError = errno;
   }
   plan.pidNamespace = namespaceError == 0;
   pid_t pid = fork();
   if (pid == 0) {
      close(lifeline[1]);
      close(outcome[0]);
      RunToolHelper(plan);
   }
   int forkError = errno;
   if (plan.pidNamespace && setns(own, CLONE_NEWPID) != 0) {
      UnitLog_Error("%s: cannot go back to this process's own PID namespace: %s\n", "RunToolCommand",
                    strerror(errno));
   }
   if (own >= 0) {
      close(own);
   }
   errno = forkError;
   return pid;
}

/* Reads the helper's outcome, waiting no longer than deadline; false when none came (the helper is gone or late). */
static bool
ReadOutcome(int fd, long long deadline, ToolRunOutcome &outcome)
{
   size_t have = 0;
   char *bytes = reinterpret_cast<char *>(&outcome);
   while (have < sizeof outcome) {
      long long left = deadline - ToolRunNowMs();
      struct pollfd item = {fd, POLLIN, 0};
      int ready = poll(&item, 1, left > 0 ? (int)left : 0);
      if (ready < 0 && errno == EINTR) {
         continue;
      }
      if (ready <= 0) {
         return false;
      }
      ssize_t got = read(fd, bytes + have, sizeof outcome - have);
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

/* The log lines of a run's leftovers and of the boundary that held them. */
static void
LogLeftovers(const ToolRunOutcome &outcome, bool pidNamespace, int namespaceError, const std::string &line,
             const char *account)
{
   if (outcome.ended > 0 || outcome.notEnded < 0) {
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
      UnitLog_Error("%s: %s (as %s) left %ld %s behind, ended %s%s\n", "RunToolCommand", line.c_str(), account,
                    outcome.ended, outcome.ended == 1 ? "process" : "processes", outcome.ended == 1 ? "it" : "them",
                    notCollected.c_str());
      if (pidNamespace) {
         UnitLog_Info("%s: %s (as %s) ran in a PID namespace of its own, which ended with the run\n",
                      "RunToolCommand", line.c_str(), account);
      }
   }
   if (!pidNamespace) {
      UnitLog_Warning("%s: %s (as %s) ran without a PID namespace of its own (%s): its subreaper swept what it left "
                      "behind\n",
                      "RunToolCommand", line.c_str(), account, strerror(namespaceError));
      if (!outcome.listable) {
         UnitLog_Warning("%s: %s (as %s) could not look for what it left behind: /proc is no process file system\n",
                         "RunToolCommand", line.c_str(), account);
      }
   }
}
int
RunToolCommand(const std::vector<std::string> &argv, const ToolCommandOptions &options)
{
   if (argv.empty()) {
      return -1;
   }
   // Everything the helper and the tool's child need is built before the fork: the tool's child makes only
   // async-signal-safe calls.
   std::vector<std::string> args = argv;
   std::vector<std::string> env = ToolEnvironment(options.runAs);
   std::vector<char *> argPointers = Pointers(args);
   std::vector<char *> envPointers = Pointers(env);
   std::string runAsName = options.runAs != nullptr ? options.runAs->name : "";
   const std::string line = ToolCommandLine(argv);
   const char *account = runAsName.empty() ? "the running account" : runAsName.c_str();

   ToolRunHelperPlan plan;
   plan.child.argv = argPointers.data();
   plan.child.envp = envPointers.data();
   plan.child.runAs = options.runAs;
   plan.child.runAsName = runAsName.c_str();
   plan.child.procfs = ToolChildProcfs();
   plan.timeoutMs = ToolCommandTimeoutMs();
   plan.killGraceMs = TOOL_COMMAND_KILL_GRACE_MS;
   plan.collectGraceMs = TOOL_COMMAND_COLLECT_GRACE_MS;
   plan.leftoverGraceMs = TOOL_COMMAND_LEFTOVER_GRACE_MS;

   DefaultChildSignal childSignal;
   // The lifeline's write end stays with this process alone: its end, however it comes, hangs the helper's up.
   int lifeline[2];
   int outcomePipe[2];
   if (pipe2(lifeline, O_CLOEXEC) != 0) {
      return -1;
   }
   if (pipe2(outcomePipe, O_CLOEXEC) != 0) {
      close(lifeline[0]);
      close(lifeline[1]);
      return -1;
   }
   plan.lifelineFd = lifeline[0];
   plan.outcomeFd = outcomePipe[1];
   int namespaceError = 0;
   pid_t helper = StartHelper(plan, lifeline, outcomePipe, namespaceError);
   close(lifeline[0]);
   close(outcomePipe[1]);
   if (helper < 0) {
      close(lifeline[1]);
      close(outcomePipe[0]);
      return -1;
   }
   // The helper bounds the run itself; this bound holds if the helper is held up.
   const long long bound = ToolRunNowMs() + plan.timeoutMs + plan.killGraceMs + plan.collectGraceMs +
                           plan.leftoverGraceMs + TOOL_COMMAND_HELPER_GRACE_MS;
   ToolRunOutcome outcome;
   bool reported = ReadOutcome(outcomePipe[0], bound, outcome);
   if (!reported && !plan.pidNamespace) {
      // A subreaper that is killed orphans the run past itself: first it is told to end the run.
      close(lifeline[1]);
      lifeline[1] = -1;
      reported = ReadOutcome(outcomePipe[0], ToolRunNowMs() + plan.killGraceMs + plan.leftoverGraceMs +
                                                TOOL_COMMAND_HELPER_GRACE_MS, outcome);
   }
   if (!reported) {
      // The init of the run's namespace takes every process of the run with it.
      kill(helper, SIGKILL);
   }
   if (lifeline[1] >= 0) {
      close(lifeline[1]);
   }
   close(outcomePipe[0]);
   // A helper whose namespace holds an ended process that a tracer keeps ends only once the tracer lets go:
   // it is not waited for then, as a held tool is not.
   const bool held = reported && ((outcome.started && !outcome.collected) || outcome.heldByTracer > 0);
   int helperStatus = 0;
   CollectWithoutBlocking(helper, ToolRunNowMs() + (held ? TOOL_COMMAND_HELD_HELPER_MS : TOOL_COMMAND_COLLECT_GRACE_MS),
                          helperStatus);

   if (options.timedOut != nullptr) {
      *options.timedOut = reported && outcome.timedOut;
   }
   if (!reported) {
      UnitLog_Error("%s: %s (as %s) gave no outcome: its run was ended\n", "RunToolCommand", line.c_str(), account);
      return -1;
   }
   if (outcome.subreaperRefused) {
      UnitLog_Error("%s: %s (as %s) not run: cannot collect what it leaves behind (no subreaper: %s)\n",
                    "RunToolCommand", line.c_str(), account, strerror(outcome.setupError));
      return -1;
   }
   if (!outcome.started) {
      UnitLog_Error("%s: %s (as %s) not run: %s\n", "RunToolCommand", line.c_str(), account,
                    strerror(outcome.setupError));
      return -1;
   }
   if (outcome.timedOut) {
      UnitLog_Error("%s: %s (as %s) timed out after %d ms, ending its process group\n", "RunToolCommand",
                    line.c_str(), account, plan.timeoutMs);
   }
   if (!outcome.collected) {
      UnitLog_Error("%s: %s (as %s) could not be collected within its time-out: another process holds it (a "
                    "tracer), going on without it\n",
                    "RunToolCommand", line.c_str(), account);
   }
   LogLeftovers(outcome, plan.pidNamespace, namespaceError, line, account);
   if (!outcome.collected) {
      return -1;
   }
   if (outcome.childError != 0) {
      UnitLog_Error("%s: %s (as %s) did not run: %s\n", "RunToolCommand", line.c_str(), account,
                    strerror(outcome.childError));
      return -1;
   }
   return outcome.status;
}
