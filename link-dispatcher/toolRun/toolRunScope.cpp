#include "link-dispatcher/toolRun/toolRunScope.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "link-dispatcher/toolRun/childCollection.h"
#include "link-dispatcher/toolRun/groupFiles.h"
#include "link-dispatcher/toolRun/groupFolder.h"
#include "link-dispatcher/toolRun/serviceManagerUnits.h"
#include "link-dispatcher/toolRun/toolRunBudgets.h"
#include "link-dispatcher/toolRun/toolRunClock.h"
#include "misc/childFds.h"

bool
ToolRunScope_ManagerIsSystemd()
{
   struct stat st;
   return lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::string
ToolRunScope_AccountSlice(uid_t account)
{
   return "link\\x2ddispatcher-uid" + std::to_string((unsigned long)account) + ".slice";
}

static const char kUnitPrefix[] = "link-dispatcher-run-";

static std::string
NewUnitName()
{
   static unsigned made = 0;
   unsigned random = 0;
   if (getrandom(&random, sizeof random, GRND_NONBLOCK) != (ssize_t)sizeof random) {
      random = 0;
   }
   return kUnitPrefix + std::to_string(getpid()) + "-" + std::to_string(made++) + "-" + std::to_string(random) +
          ".scope";
}

/*
 * Forks a child of the scope's, which keeps one end of a new pipe (the
 * read end where it reads, else the write end) and runs body on it: nothing
 * of root's caller's stays open in it, and it ends with the runner. The
 * child's pid, with the other end in parentEnd; -1 with errno.
 */
template <typename Body>
static pid_t
StartScopeChild(bool childReads, int &parentEnd, Body body)
{
   int ends[2];
   if (pipe2(ends, O_CLOEXEC) != 0) {
      return -1;
   }
   const int childEnd = ends[childReads ? 0 : 1];
   const pid_t runner = getpid();
   const pid_t pid = fork();
   if (pid == 0) {
      if (ChildFds_CloseAllBut(&childEnd, 1) != 0) {
         _exit(1);
      }
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != runner) {
         _exit(0);
      }
      body(childEnd);
      _exit(0);
   }
   const int error = errno;
   close(childEnd);
   parentEnd = ends[childReads ? 1 : 0];
   if (pid < 0) {
      close(parentEnd);
      parentEnd = -1;
      errno = error;
   }
   return pid;
}

/* The holder: one thread that waits until the runner closes the pipe's other end, or ends. */
static pid_t
StartHolder(int &holderFd)
{
   return StartScopeChild(true, holderFd, [](int fd) {
      char byte = 0;
      for (ssize_t got; (got = read(fd, &byte, 1)) != 0;) {
         if (got < 0 && errno != EINTR) {
            return;
         }
      }
   });
}

/* What the bus's child reports: one write, within PIPE_BUF. */
struct ScopeReport {
   int error;
   char why[1024];
};

/* The bus's child: makes the units with itself in the scope, reports, and waits to be ended. */
static pid_t
StartBusChild(const ServiceManagerScopePlan &plan, long long deadline, int &reportFd)
{
   return StartScopeChild(false, reportFd, [&](int fd) {
      ScopeReport done = {};
      std::string why;
      done.error = ServiceManagerUnits_EnterScope(plan, deadline, why);
      snprintf(done.why, sizeof done.why, "%s", why.c_str());
      ssize_t written;
      do {
         written = write(fd, &done, sizeof done);
      } while (written < 0 && errno == EINTR);
      pause();
   });
}

/* Reads the report, waiting no longer than deadline; false where none came. */
static bool
ReadReport(int fd, long long deadline, ScopeReport &report)
{
   for (;;) {
      const long long left = deadline - ToolRunNowMs();
      struct pollfd item = {fd, POLLIN, 0};
      const int ready = poll(&item, 1, left > 0 ? (int)left : 0);
      if (ready < 0 && errno == EINTR) {
         continue;
      }
      if (ready <= 0) {
         return false;
      }
      ssize_t got;
      do {
         got = read(fd, &report, sizeof report);
      } while (got < 0 && errno == EINTR);
      return got == (ssize_t)sizeof report;
   }
}

/* How long a child of the scope's that is ended may take to be collected. */
static const int kChildEndMs = 1000;

/* Ends a child of the scope's and collects it; one that a tracer holds is left to whoever adopts it. */
static void
EndScopeChild(pid_t &pid)
{
   if (pid > 0) {
      kill(pid, SIGKILL);  // this process's child, not collected yet: its pid is its own
      int status = 0;
      CollectWithoutBlocking(pid, ToolRunNowMs() + kChildEndMs, status);
   }
   pid = -1;
}

/* The scope's group, as the bus's child's cgroup list shows it here; -1 with why. */
static int
OpenScopeGroup(const ToolRunScope &scope, pid_t member, int procFd, const std::vector<MountEntry> &table,
               std::string &folder, std::string &why)
{
   const std::string groups = GroupFiles_Read(procFd, (std::to_string(member) + "/cgroup").c_str());
   GroupFolder group = GroupFolder_Find(table, groups, "cgroup2", nullptr, CGROUP2_SUPER_MAGIC);
   const std::string tail = "/" TOOL_RUN_SCOPE_SLICE "/" + scope.slice + "/" + scope.unit;
   if (group.fd >= 0 && (group.folder.size() < tail.size() ||
                         group.folder.compare(group.folder.size() - tail.size(), tail.size(), tail) != 0)) {
      close(group.fd);
      group.fd = -1;
      group.error = ESRCH;
   }
   if (group.fd < 0) {
      why = group.error == EXDEV  ? "the scope lies outside root's caller's cgroup namespace"
            : group.error == ESRCH ? "the process the manager put into the scope is not in it"
                                   : std::string("no mount here shows the scope's control group (") +
                                        strerror(group.error) + ")";
      return -1;
   }
   folder = group.folder;
   return group.fd;
}

int
ToolRunScope_Start(ToolRunScope &scope, uid_t account, long long lifetimeMs, int procFd,
                   const std::vector<MountEntry> &table, std::string &why)
{
   scope = ToolRunScope();
   scope.unit = NewUnitName();
   scope.slice = ToolRunScope_AccountSlice(account);
   ServiceManagerScopePlan plan;
   plan.slices = {{TOOL_RUN_SCOPE_SLICE, "link-dispatcher's tool runs",
                   {TOOL_RUN_ALL_PIDS_MAX, 0}},
                  {scope.slice, "link-dispatcher's tool runs for uid " + std::to_string((unsigned long)account),
                   {TOOL_RUN_ACCOUNT_PIDS_MAX, TOOL_RUN_ACCOUNT_MEMORY_MAX}}};
   plan.scope = scope.unit;
   plan.description = "link-dispatcher's run of a desktop tool";
   plan.limits = {TOOL_RUN_GROUP_PIDS_MAX, TOOL_RUN_GROUP_MEMORY_MAX};
   plan.runtimeMaxUs = lifetimeMs * 1000;
   const long long deadline = ToolRunNowMs() + TOOL_RUN_SCOPE_START_MS;

   scope.holder = StartHolder(scope.holderFd);
   int reportFd = -1;
   pid_t bus = scope.holder < 0 ? -1 : StartBusChild(plan, deadline, reportFd);
   if (bus < 0) {
      const int error = errno;
      why = std::string("cannot start the scope's processes (") + strerror(error) + ")";
      ToolRunScope_Release(scope);
      return error;
   }
   ScopeReport report = {};
   int error = 0;
   if (!ReadReport(reportFd, deadline, report)) {
      error = ETIMEDOUT;
      why = "the service manager did not make the scope within " + std::to_string(TOOL_RUN_SCOPE_START_MS) + " ms";
   } else if (report.error != 0) {
      error = report.error;
      why = report.why;
   } else if ((scope.folderFd = OpenScopeGroup(scope, bus, procFd, table, scope.folder, why)) < 0) {
      error = ENOENT;
   } else if ((error = GroupFiles_Write(scope.folderFd, "cgroup.procs", std::to_string(scope.holder))) != 0) {
      why = std::string("cannot move its holder into the scope (") + strerror(error) + ")";
   }
   close(reportFd);
   // Ended once the holder is in the scope, so that the scope is never empty before the run joins it.
   EndScopeChild(bus);
   if (error != 0) {
      if (scope.folderFd >= 0) {
         close(scope.folderFd);
      }
      scope.folderFd = -1;
      ToolRunScope_Release(scope);
   }
   return error;
}

void
ToolRunScope_Release(ToolRunScope &scope)
{
   if (scope.holderFd >= 0) {
      close(scope.holderFd);
      scope.holderFd = -1;
   }
   EndScopeChild(scope.holder);
}
