/*
 * Turns the plain values that a run's helper reported, and what the runner found out itself, into
 * log lines and texts of refusal. Most functions take the head that ToolRunLines_Head builds and
 * put it in front of their text, so that the lines of one run can be told from another's.
 * ToolRunLines_Refusal and ToolRunLines_Budgets write nothing themselves: they return text, the
 * latter in the form that ToolRunLines_Run logs from its budgets. An error field of 0 means that
 * there is nothing to say about that step, and other values go through strerror. The only state
 * kept between calls is two flags, each of which holds a warning to once per process.
 */
#include "link-dispatcher/toolRun/toolRunLines.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sstream>

#include "link-dispatcher/toolRun/procView.h"
#include "link-dispatcher/toolRun/toolRunFolderSearch.h"
#include "log/unitLog.h"

// The command "ip link" with the name "net" gives "RunToolCommand: ip link (as net)"; an empty
// name gives "(as the running account)". The result may hold percent signs from the command line,
// so it is passed on as an argument for %s and not as a format.
std::string
ToolRunLines_Head(const std::string &commandLine, const std::string &runAsName)
{
   return "RunToolCommand: " + commandLine + " (as " +
          (runAsName.empty() ? std::string("the running account") : runAsName) + ")";
}

void
ToolRunLines_NotRun(const std::string &head, const std::string &why)
{
   UnitLog_Error("%s not run: %s\n", head.c_str(), why.c_str());
}

// Only two of the supervisor values write a line; for any other the call is silent. The first line
// says that the tool was not run, the second that it ran, so the caller must have acted
// accordingly: nothing is decided or returned here. The reason in why is used for the unknown case
// alone.
void
ToolRunLines_Supervisor(const std::string &head, SeccompSupervisor supervisor, const std::string &why)
{
   if (supervisor == SECCOMP_SUPERVISOR_LISTENS) {
      UnitLog_Error("%s not run: a seccomp filter of root's caller's hands system calls to a supervisor "
                    "(SECCOMP_RET_USER_NOTIF), which would carry them out for the tool with its own rights\n",
                    head.c_str());
   } else if (supervisor == SECCOMP_SUPERVISOR_UNKNOWN) {
      UnitLog_Warning("%s ran beside a seccomp filter of root's caller's that may hand system calls to a "
                      "supervisor: whether one listens could not be told (%s)\n",
                      head.c_str(), why.c_str());
   }
}

/* The limits of the run's own, as its line names them. */
static std::string
BudgetBounds(const ToolRunGroup &group)
{
   // A limit of 0 counts as none and is left out. With pidsMax 512 and memoryMax 1073741824 the
   // result is "at most 512 processes and 1024 MB"; with the memory limit alone it is "at most
   // 1024 MB". The shift by 20 rounds down to whole units of 1048576 bytes.
   std::string bounds;
   if (group.pidsMax > 0) {
      bounds = std::to_string(group.pidsMax) + " processes";
   }
   if (group.memoryMax > 0) {
      bounds += (bounds.empty() ? "" : " and ") + std::to_string(group.memoryMax >> 20) + " MB";
   }
   return bounds.empty() ? "no limit of its own" : "at most " + bounds;
}

// The first entry says where the run was placed, the later ones what it lacked there. The flag in
// front of each text makes ToolRunLines_Run log it as a warning instead of as information, and the
// texts carry no head because that function adds it.
std::vector<ToolRunBudgetLine>
ToolRunLines_Budgets(const ToolRunGroup &group)
{
   // Without a folder there is no group to carry limits, so this one line replaces all the others,
   // and the reasons for single missing limits are not listed.
   if (group.folderCount == 0) {
      return {{true, "ran in root's caller's control group (" + group.noGroup +
                        "): its processes and memory counted against root's caller's limits"}};
   }
   std::vector<ToolRunBudgetLine> lines;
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
      // The text in noMemory has two uses. With no memory limit it is the reason, given in
      // brackets above; with a limit set it names what is still lacking, so it has to read on
      // after "ran without".
      lines.push_back({true, "ran without a memory limit of its own (" + group.noMemory + ")"});
   } else if (!group.noMemory.empty()) {
      lines.push_back({true, "ran without " + group.noMemory});
   }
   if (!group.noSums.empty()) {
      lines.push_back({true, "ran without a bound on what its account's runs hold together: " + group.noSums});
   }
   return lines;
}

static std::string
PathIn(const char (&field)[TOOL_RUN_SPACE_PATH_ROOM])
{
   // A path that fills its field completely has no terminating zero, so the length is looked for
   // within the field only. The parameter is a reference to the array because sizeof on a pointer
   // would give the size of the pointer.
   return std::string(field, strnlen(field, sizeof field));
}

/* Why a kept folder was refused. */
static std::string
KeepProblem(const ToolRunSpace &space)
{
   // May be empty: only the default case below allows for a failure that names no path.
   const std::string at = PathIn(space.keepAt);
   switch (space.keepReason) {
   case TOOL_RUN_KEEP_LINK:
      return at + " is a link, and the run follows none below a temporary or world-writable folder";
   case TOOL_RUN_KEEP_OWNER:
      return at + " belongs to uid " + std::to_string(space.keepOwner) + ", neither the account nor root";
   case TOOL_RUN_KEEP_ACCESS:
      return "the access lists of " + at + " cannot be given to its copy (" + strerror(space.keepFailed) + ")";
   case TOOL_RUN_KEEP_UNREPLACED:
      return "it holds " + at + ", a world-writable mount of root's caller's that cannot be replaced (" +
             strerror(space.keepFailed) + ")";
   // Any other reason is a plain failed call: the path and its error, or the error alone where no
   // path was recorded.
   default:
      return (at.empty() ? std::string() : at + ": ") + strerror(space.keepFailed);
   }
}

/* Why the tool does not run in the space: a kept folder refused (named by workFolders), or a folder that moved. */
static std::string
SpaceRefusal(const ToolRunSpace &space, const std::vector<std::string> &workFolders)
{
   // Called only for a refused space, so a keepFailed of 0 leaves the moved folder as the cause,
   // and movedAt is the field that is filled.
   if (space.keepFailed != 0) {
      // The index counts in the list of work folders, so workFolders must have the same order as
      // the list the helper was given. An index outside the list, such as -1, gives the general
      // words instead of a read past its end.
      const std::string kept = space.keepIndex >= 0 && (size_t)space.keepIndex < workFolders.size()
                                  ? workFolders[(size_t)space.keepIndex]
                                  : std::string("a work folder");
      return "cannot keep " + kept + " reachable in the run's own temporary folders: " + KeepProblem(space);
   }
   return "root's caller's mounts changed while the run looked for the folders to cover: " +
          PathIn(space.movedAt) + " no longer shows what the mount table lists, or what the run found, there";
}

/* Why the first folder left stayed. */
static std::string
LeftReason(const ToolRunSpace &space)
{
   // The two named reasons explain themselves without an error number; for every other one the
   // number in temporaryFolders is the explanation.
   if (space.leftReason == TOOL_RUN_LEFT_MOVED) {
      return "it lies below a folder that another account may change, and no longer shows where the run found it";
   }
   return space.leftReason == TOOL_RUN_LEFT_SHARED
             ? "it lies on a mount that would share the run's folder with root's caller's"
             : strerror(space.temporaryFolders);
}

// An empty result means that the tool was started. It may still have failed before its exec, which
// ToolRunLines_Tool reports from childError.
std::string
ToolRunLines_Refusal(const ToolRunOutcome &outcome, const std::vector<std::string> &workFolders)
{
   if (outcome.subreaperRefused) {
      return std::string("cannot collect what it leaves behind (no subreaper: ") + strerror(outcome.setupError) + ")";
   }
   // Asked before started is looked at, because the cause of a refused space lies in the fields of
   // the space and not in setupError, whose text would name the wrong cause or none.
   if (ToolRunSpace_Refused(outcome.space)) {
      return SpaceRefusal(outcome.space, workFolders);
   }
   return outcome.started ? std::string() : strerror(outcome.setupError);
}

// The text in endedHow follows the word "ended" directly, so it must bring its own leading space
// or punctuation; an empty one leaves a complete sentence.
void
ToolRunLines_NoOutcome(const std::string &head, const std::string &endedHow)
{
   UnitLog_Error("%s gave no outcome: its run was ended%s\n", head.c_str(), endedHow.c_str());
}

void
ToolRunLines_NoHoldLook(const std::string &head, const std::string &why)
{
   UnitLog_Warning("%s could not look for the tracer that holds it: %s\n", head.c_str(), why.c_str());
}

// Writes one line for each entry, and nothing for an empty list. The account name serves both to
// say whose tracer was ended and to say why another was left alone.
void
ToolRunLines_Holds(const std::string &head, const std::vector<RunHold> &holds, const std::string &account)
{
   for (const RunHold &hold : holds) {
      // Tested first because a tracer of 0 is no pid that a line could name; only the held process
      // can be given.
      if (hold.tracer == 0) {
         UnitLog_Warning("%s is held by a tracer that this process cannot see (in another PID namespace), which traces "
                         "process %d of the run: left to it\n",
                         head.c_str(), (int)hold.held);
      } else if (hold.ended) {
         UnitLog_Warning("%s was held by process %d of %s, which traced process %d of the run: ended it\n",
                         head.c_str(), (int)hold.tracer, account.c_str(), (int)hold.held);
      } else {
         UnitLog_Warning("%s is held by process %d (uid %ld), which traces process %d of the run and does not run "
                         "as %s alone: left to it\n",
                         head.c_str(), (int)hold.tracer, hold.tracerUid, (int)hold.held, account.c_str());
      }
   }
}

/* What the run had of root's caller's namespaces and folders, where its own were refused. */
static void
LogRunSpace(const ToolRunSpace &space, bool pidNamespace, const std::string &head)
{
   // Each entry pairs the error of one step with the words that follow "ran". The steps are
   // independent, so one run can give several warnings, in this order. The /proc entry is forced
   // to 0 without a PID namespace, since a /proc of its own is planned only for a run that has
   // one.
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
   // Only the first folder left is recorded by name, the others just as a count: with foldersLeft
   // 3 the line names firstLeft " and 2 more".
   if (space.foldersLeft > 0) {
      const std::string more = space.foldersLeft > 1 ? " and " + std::to_string(space.foldersLeft - 1) +
                                                          " more of its temporary or world-writable folders"
                                                    : "";
      // The precision given to %.*s is the size of the field, which stops the read at its end even
      // when the path fills it without a terminating zero.
      UnitLog_Warning("%s ran with root's caller's %.*s%s: %s\n", head.c_str(), (int)sizeof space.firstLeft,
                      space.firstLeft, more.c_str(), LeftReason(space).c_str());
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

/* The soft and hard values of a line of a limits file ("Max nice priority  30  30"), or "" where it has none. */
static std::string
LimitValues(const std::string &limits, const std::string &name)
{
   // Takes the first place where the name stands and reads the two words after it; the unit column
   // is ignored. A line "Max nice priority 0 30" gives "0/30". The values stay text, so
   // "unlimited" passes through as it is.
   const size_t at = limits.find(name);
   if (at == std::string::npos) {
      return std::string();
   }
   // On a last line without a newline, find returns npos and the computed length is larger than
   // what is left, which substr cuts to the end of the text.
   std::istringstream line(limits.substr(at + name.size(), limits.find('\n', at) - at - name.size()));
   std::string soft, hard;
   line >> soft >> hard;
   return soft + "/" + hard;
}

/*
 * For a run without a PID namespace of its own, whose tools switch through
 * sudo: says once per process that they may get the priority limits of
 * PID 1 (toolChild.h), where those of "/proc/1/limits", which the tools'
 * PAM reads, are above 0.
 */
static void
SayInitPriorityLimits()
{
   // Set only when a warning is written. A run that finds both limits at 0 leaves it unset, so the
   // next such run reads the file again.
   static bool said = false;
   if (said) {
      return;
   }
   // Through a process file system that is one: a /proc of root's caller's that is none tells nothing.
   std::string why;
   const int view = ProcView_Open(why);
   FILE *file = view >= 0 ? ProcView_Fopen(view, "1/limits") : nullptr;
   // Only where no reason was given does errno supply one. It has to be read before the close
   // below, which may change it.
   if (file == nullptr && why.empty()) {
      why = strerror(errno);
   }
   // The file is still read after this, so it must not depend on the descriptor of the view.
   if (view >= 0) {
      close(view);
   }
   if (file == nullptr) {
      said = true;
      UnitLog_Warning("RunToolCommand: cannot tell whether the tools under sudo get the priority limits of PID 1, "
                      "which the PAM of some releases gives a session (%s): the run has no PID namespace of its "
                      "own\n",
                      why.c_str());
      return;
   }
   std::string limits;
   char chunk[4096];
   // Files of a process file system report no useful size, so the text is gathered in chunks until
   // a read returns nothing.
   for (size_t got; (got = fread(chunk, 1, sizeof chunk, file)) > 0;) {
      limits.append(chunk, got);
   }
   fclose(file);
   const std::string realTime = LimitValues(limits, "Max realtime priority");
   const std::string nice = LimitValues(limits, "Max nice priority");
   // An empty value means that the file has no such line, which tells nothing and raises no
   // warning. A value such as "0/30" does: a process may raise its soft limit up to the hard one.
   if ((!realTime.empty() && realTime != "0/0") || (!nice.empty() && nice != "0/0")) {
      said = true;
      UnitLog_Warning("RunToolCommand: the tools under sudo may get the priority limits of PID 1 (RLIMIT_RTPRIO %s, "
                      "RLIMIT_NICE %s), which the PAM of some releases gives a session: the run has no PID namespace "
                      "of its own\n",
                      realTime.c_str(), nice.c_str());
   }
}

/* Where the helper was not the one tracer of a tool that works for an account, and why. */
static void
LogTracing(const ToolRunOutcome &outcome, const UserAccount *account, const std::string &head)
{
   // The null test must stay first: the uid here and the name below are both read through the
   // pointer.
   if (account == nullptr || account->uid == 0) {
      return;
   }
   if (outcome.traceError != 0) {
      UnitLog_Warning("%s ran without its helper as the tracer of its processes (%s): a tracer of %s's may hold "
                      "what it leaves\n",
                      head.c_str(), strerror(outcome.traceError), account->name.c_str());
   } else if (outcome.traced && outcome.filterError != 0) {
      // The filter matters only while the helper traces, so its error is told only then. A run
      // that was not traced and has no traceError is silent: no process at all may trace there.
      UnitLog_Warning("%s ran without the filter that keeps each of its tasks traced by its helper (%s)\n",
                      head.c_str(), strerror(outcome.filterError));
   }
}

/* The log lines of a run's leftovers. */
static void
LogLeftovers(const ToolRunOutcome &outcome, int graceMs, const std::string &head)
{
   // A notEnded of -1 stands for some, not counted, so it needs a line even when ended is 0.
   if (outcome.ended <= 0 && outcome.notEnded >= 0) {
      return;
   }
   std::string notCollected;
   if (outcome.heldByTracer > 0) {
      notCollected += ", " + std::to_string(outcome.heldByTracer) + " held by a tracer and not collected";
   }
   if (outcome.notEnded > 0) {
      notCollected += ", " + std::to_string(outcome.notEnded) + " not ended within " +
                      std::to_string(graceMs) + " ms";
   } else if (outcome.notEnded < 0) {
      notCollected += ", others not collected within " + std::to_string(graceMs) + " ms";
   }
   // With ended 3, heldByTracer 1 and notEnded 0 the line reads "left 3 processes behind, ended
   // them, 1 held by a tracer and not collected".
   UnitLog_Error("%s left %ld %s behind, ended %s%s\n", head.c_str(), outcome.ended,
                 outcome.ended == 1 ? "process" : "processes", outcome.ended == 1 ? "it" : "them",
                 notCollected.c_str());
}

/* The boundary that held the run, and what is still alive of it. */
static void
LogBoundary(const ToolRunOutcome &outcome, bool pidNamespace, int groupKind, int namespaceError, int groupError,
            const std::string &head)
{
   std::string alive = outcome.notEnded > 0   ? std::to_string(outcome.notEnded) + " still alive"
                       : outcome.notEnded < 0 ? "some may still be alive"
                                              : "none still alive";
   // The end of the namespace ends everything in it, so no count of living processes is given, and
   // the line appears only when something was left behind.
   if (pidNamespace) {
      if (outcome.ended > 0 || outcome.notEnded < 0) {
         UnitLog_Info("%s ran in a PID namespace of its own, which ended with the run\n", head.c_str());
      }
      return;
   }
   // From here on a warning is written for each run, even one that left nothing, because the
   // boundary itself was weaker. The text is built in a string so that each strerror result is
   // copied before the next call can overwrite it.
   std::string line = head + " ran without a PID namespace of its own (" + strerror(namespaceError) + ")";
   if (groupKind != TOOL_RUN_GROUP_NONE) {
      line += std::string(": its control group ended what it left behind (") + ToolRunGroupWay(groupKind) +
              "), " + alive;
   } else if (outcome.stopped) {
      line += std::string(" or a control group (") + strerror(groupError) +
              "): its subreaper stopped and ended what it left behind, " + alive;
   } else {
      // Nothing was looked for in this case, so the wording about what is still alive would be
      // unfounded and is left out.
      line += std::string(" or a control group (") + strerror(groupError) +
              "), and no process file system shows its pids: what it left behind could not be looked for";
   }
   UnitLog_Warning("%s\n", line.c_str());
}

// What the run had around it comes first, then how it ended, then what it left. The checks do not
// exclude each other: a tool can have timed out and also not be collected. The outcome pointer
// must be set.
void
ToolRunLines_Run(const std::string &head, const ToolRunLinesOfRun &run)
{
   const ToolRunOutcome &outcome = *run.outcome;
   LogRunSpace(outcome.space, run.pidNamespace, head);
   // With a PID namespace of its own, PID 1 of the run is its helper, so the limits of the
   // system's PID 1 matter only without one.
   if (!run.pidNamespace && run.underSudo) {
      SayInitPriorityLimits();
   }
   for (const ToolRunBudgetLine &line : run.budgets) {
      if (line.warning) {
         UnitLog_Warning("%s %s\n", head.c_str(), line.text.c_str());
      } else {
         UnitLog_Info("%s %s\n", head.c_str(), line.text.c_str());
      }
   }
   LogTracing(outcome, run.account, head);
   if (outcome.timedOut) {
      UnitLog_Error("%s timed out after %d ms, ending its process group\n", head.c_str(), run.timeoutMs);
   }
   if (!outcome.collected) {
      UnitLog_Error("%s could not be collected within its time-out: another process holds it (a tracer), going on "
                    "without it\n",
                    head.c_str());
   }
   LogLeftovers(outcome, run.leftoverGraceMs, head);
   LogBoundary(outcome, run.pidNamespace, run.groupKind, run.namespaceError, run.groupError, head);
}

/*
 * What a tool may keep of root's caller's because a filter refused its
 * drop: said once per process, as it holds for every tool of this process
 * alike.
 */
static void
LogKeptRights(const ToolRunOutcome &outcome)
{
   // The line shows the error of the first run that had one; a later run with a different error
   // stays silent.
   static bool portRightsSaid = false;
   if (outcome.portRightsKept != 0 && !portRightsSaid) {
      portRightsSaid = true;
      UnitLog_Warning("RunToolCommand: the tools may keep root's caller's I/O port rights: a filter refused their "
                      "drop (%s)\n",
                      strerror(outcome.portRightsKept));
   }
}

void
ToolRunLines_Tool(const std::string &head, const ToolRunOutcome &outcome, const UserAccount *account)
{
   // The tool's program never ran, so neither kept rights nor a missing login id can have had an
   // effect on it.
   if (outcome.childError != 0) {
      UnitLog_Error("%s did not run: %s\n", head.c_str(), strerror(outcome.childError));
      return;
   }
   LogKeptRights(outcome);
   if (outcome.loginIdError != 0) {
      // The account is read nowhere else in this function, so it may be null only while
      // loginIdError is 0.
      UnitLog_Warning("%s ran without an audit login id: %s's could not be written (%s)\n", head.c_str(),
                      account->name.c_str(), strerror(outcome.loginIdError));
   }
}
