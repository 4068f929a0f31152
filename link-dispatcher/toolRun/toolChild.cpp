#include "link-dispatcher/toolRun/toolChild.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "link-dispatcher/toolRun/procView.h"
#include "link-dispatcher/toolRun/speculationFence.h"
#include "link-dispatcher/toolRun/toolRunGroup.h"
#include "log/unitLog.h"
#include "misc/childFds.h"

/* The first line of a file below the view, or "" (errno set) where it cannot be read. */
static std::string
ReadEntry(int viewFd, const char *path)
{
   const int fd = openat(viewFd, path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return std::string();
   }
   char text[64] = {};
   const ssize_t got = read(fd, text, sizeof text - 1);
   const int error = errno;
   close(fd);
   errno = got < 0 ? error : 0;
   std::string line(text, got > 0 ? (size_t)got : 0);
   return line.substr(0, line.find('\n'));
}

/* Says once per process what the tools keep of root's caller's because no process file system can be written. */
static void
SayOnce(const std::string &line)
{
   static bool said = false;
   if (!said) {
      said = true;
      UnitLog_Warning("RunToolCommand: %s\n", line.c_str());
   }
}

/* The text root's caller's loginuid holds where it has no audit login id. */
static const char kUnsetLoginId[] = "4294967295";

std::string
ToolChildPlanProc(ToolChildPlan &plan, const UserAccount *account, int procFd, int viewFd, const std::string &why)
{
   plan.procFd = procFd;
   plan.loginUid = -1;
   if (viewFd < 0) {
      // Root's caller's login id cannot be known to be set: unset, it would be the account's tool's to choose.
      if (account != nullptr) {
         return "its audit login id cannot be read or set: no process file system can be had here (" + why + ")";
      }
      SayOnce("no process file system can be had here (" + why + "): the tools' OOM adjustment cannot be read or "
              "reset and stays as root's caller left it");
      return std::string();
   }
   // Without the file the kernel keeps no login ids (no audit support): there is none the tool could set.
   if (account != nullptr && ReadEntry(viewFd, "self/loginuid") == kUnsetLoginId) {
      plan.loginUid = (long)account->uid;
   }
   if (procFd >= 0) {
      return std::string();
   }
   const std::string oom = ReadEntry(viewFd, "self/oom_score_adj");
   if (oom.empty() || oom[0] == '-') {
      return "its OOM adjustment (" + (oom.empty() ? std::string(strerror(errno)) : oom) +
             ") cannot be reset: no process file system can be written here (" + why + ")";
   }
   if (plan.loginUid >= 0) {
      return "its audit login id cannot be set to " + account->name +
             "'s: no process file system can be written here (" + why + ")";
   }
   SayOnce("no process file system can be written here (" + why + "): the tools' OOM adjustment (" + oom +
           ") stays as root's caller left it, and with it the floor that root's caller may have");
   return std::string();
}

static void
WriteReport(int reportFd, int step, int error)
{
   const ToolChildReport record = {step, error};
   ssize_t ignored = write(reportFd, &record, sizeof record);
   (void)ignored;
}

/* In the child: report errno through the pipe and end; the parent then answers -1. */
[[noreturn]] static void
FailInChild(int reportFd)
{
   WriteReport(reportFd, TOOL_CHILD_REPORT_FAILED, errno);
   _exit(127);
}

/*
 * In the child: every descriptor from 3 up but the report pipe closes at
 * exec, also those that root's caller handed down without close-on-exec;
 * until then the account lookups of initgroups may still use what the
 * system library holds open. Where that cannot be made sure, the tool does
 * not run.
 */
static void
CloseInheritedDescriptors(int reportFd)
{
   int error = ChildFds_CloseAtExecAllBut(&reportFd, 1);
   if (error != 0) {
      errno = error;
      FailInChild(reportFd);
   }
}

static void
RedirectTo(const char *path, int flags, int target, int reportFd)
{
   int fd = open(path, flags | O_CLOEXEC);
   if (fd < 0 || dup2(fd, target) < 0) {
      FailInChild(reportFd);
   }
   close(fd);
}

/* In the child: the text of an oom_score_adj value, without stdio (only async-signal-safe calls here). */
static size_t
NumberText(long value, char *text, size_t size)
{
   char digits[24];
   size_t count = 0;
   unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
   do {
      digits[count++] = (char)('0' + magnitude % 10);
      magnitude /= 10;
   } while (magnitude != 0 && count < sizeof digits);
   size_t length = 0;
   if (value < 0 && length < size) {
      text[length++] = '-';
   }
   while (count > 0 && length < size) {
      text[length++] = digits[--count];
   }
   return length;
}

/*
 * In the child: an OOM score adjustment no more protective than an
 * ordinary process's, through the parent's process file system. A
 * negative value becomes 0; a positive one stays. The value is written
 * back in either case: written by root, it is also the floor below which
 * the user's tool may not lower it again (otherwise root's caller's floor
 * would stay, and the tool could go back down to it).
 */
static bool
ResetOomScoreAdj(int procFd)
{
   int fd = openat(procFd, "self/oom_score_adj", O_RDWR | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   char text[24];
   ssize_t got = read(fd, text, sizeof text - 1);
   long value = 0;
   bool negative = got > 0 && text[0] == '-';
   bool number = false;
   for (ssize_t i = negative ? 1 : 0; i < got && text[i] >= '0' && text[i] <= '9'; i++) {
      value = value * 10 + (text[i] - '0');
      number = true;
   }
   if (!number) {
      close(fd);
      errno = EINVAL;
      return false;
   }
   size_t length = NumberText(negative ? 0 : value, text, sizeof text);
   bool written = pwrite(fd, text, length, 0) == (ssize_t)length;
   int error = errno;
   close(fd);
   errno = error;
   return written;
}

/*
 * The resource limits that would let a process take back the priority that
 * ResetProcessStateForTool removes (a raised RLIMIT_NICE lets an
 * unprivileged process lower its nice value, a raised RLIMIT_RTPRIO lets it
 * choose real-time scheduling) go down to 0, soft and hard, as an ordinary
 * process has them.
 */
int
LowerToolPriorityLimits()
{
   for (int resource : {RLIMIT_RTPRIO, RLIMIT_NICE}) {
      struct rlimit now = {};
      if (syscall(SYS_prlimit64, 0, resource, nullptr, &now) != 0) {
         return errno;
      }
      const struct rlimit none = {0, 0};
      if ((now.rlim_cur > 0 || now.rlim_max > 0) && syscall(SYS_prlimit64, 0, resource, &none, nullptr) != 0) {
         return errno;
      }
   }
   return 0;
}

/*
 * In the child: no I/O port rights (iopl's level, ioperm's ports), which
 * would give the account's tool the hardware through every port. The
 * manual pages disagree on what a child gets (iopl(2): the level passes no
 * fork since Linux 3.7; fork(2): ioperm's ports pass no fork; ioperm(2):
 * they pass fork and exec), so both are dropped whatever the kernel hands
 * on. Dropping needs no right, so the kernel itself answers only ENOSYS,
 * where it has no such calls (or the architecture none): there are none to
 * hold. EPERM is a filter's answer (a container's profile, a service's
 * PrivateDevices=), and a filter may have been put in place by a process
 * that held rights, which nothing else shows: the tool runs, as a tool in
 * such a container must, and the parent logs that it may keep them. Any
 * other failure: the tool does not run.
 */
static void
DropPortRights(int reportFd)
{
#if defined(SYS_iopl) && defined(SYS_ioperm)
   const unsigned long allPorts = 0x10000;
   bool refused = false;
   for (int call = 0; call < 2; call++) {
      const long dropped = call == 0 ? syscall(SYS_iopl, 0) : syscall(SYS_ioperm, 0ul, allPorts, 0);
      if (dropped != 0 && errno == EPERM) {
         refused = true;
      } else if (dropped != 0 && errno != ENOSYS) {
         FailInChild(reportFd);
      }
   }
   if (refused) {
      WriteReport(reportFd, TOOL_CHILD_REPORT_PORT_RIGHTS, EPERM);
   }
#else
   (void)reportFd;
#endif
}

/*
 * In the child: not an I/O flusher (PR_SET_IO_FLUSHER), a right that
 * passes fork and exec: its allocations skip I/O reclaim and its writes
 * escape the system's dirty-page throttling. A kernel before Linux 5.6 has
 * no such flag (EINVAL). Reading or changing it needs CAP_SYS_RESOURCE:
 * where this process lacks it (EPERM) the flag cannot be cleared, and only
 * an ancestor that held the right can have handed it down; the tool runs
 * then. Any other failure: the tool does not run.
 */
static void
ClearIoFlusher(int reportFd)
{
   if (prctl(PR_SET_IO_FLUSHER, 0, 0, 0, 0) != 0 && errno != EINVAL && errno != EPERM) {
      FailInChild(reportFd);
   }
}

/*
 * In the child: no core-scheduling cookie of root's caller's. The cookie
 * passes fork and exec, and the tasks that hold the same one are trusted
 * to share a core (SMT siblings, and with them what a cross-thread attack
 * reads). The kernel has no call that clears one, other than pulling "none"
 * from a task known to have none (PR_SCHED_CORE_SHARE_FROM), which the
 * run's PID namespace need not show; so where there is one, the child takes
 * a new cookie of its own (PR_SCHED_CORE_CREATE): the tool then shares a
 * core with nothing of root's caller's, a restriction of its own process
 * only (any process may take one). A kernel before Linux 5.14, or without
 * CONFIG_SCHED_CORE, has no cookies (EINVAL); a machine without SMT
 * siblings has no core to share and refuses the calls (ENODEV). Any other
 * failure: the tool does not run.
 */
static void
TakeOwnCoreCookie(int reportFd)
{
   alignas(8) unsigned long long cookie = 0;  // the kernel refuses an address that is not 8-aligned
   if (prctl(PR_SCHED_CORE, PR_SCHED_CORE_GET, 0ul, (unsigned long)PR_SCHED_CORE_SCOPE_THREAD, &cookie) != 0) {
      if (errno != EINVAL && errno != ENODEV) {
         FailInChild(reportFd);
      }
      return;
   }
   if (cookie != 0 &&
       prctl(PR_SCHED_CORE, PR_SCHED_CORE_CREATE, 0ul, (unsigned long)PR_SCHED_CORE_SCOPE_THREAD, 0ul) != 0) {
      FailInChild(reportFd);
   }
}

/* KSM's process-wide merge of prctl(2), from Linux 6.4, which the headers of Debian 12 predate. */
enum {
   kPrSetMemoryMerge = 67,
   kPrGetMemoryMerge = 68,
};

/*
 * In the child: no process-wide KSM merging (PR_SET_MEMORY_MERGE), which
 * passes fork and exec and offers every page of the tool for merging with
 * other processes' identical pages, which lets them time whether the tool
 * holds a page they guess. The tool may ask for it itself. A kernel before
 * Linux 6.4, or without KSM, has no such setting (EINVAL). Any other
 * failure: the tool does not run.
 */
static void
StopMemoryMerge(int reportFd)
{
   const int merging = prctl(kPrGetMemoryMerge, 0ul, 0ul, 0ul, 0ul);
   if ((merging < 0 && errno != EINVAL) || (merging > 0 && prctl(kPrSetMemoryMerge, 0ul, 0ul, 0ul, 0ul) != 0)) {
      FailInChild(reportFd);
   }
}

/*
 * In the child, before the switch (or sudo's exec): the account's uid as
 * the audit login id, where root's caller has none (plan.loginUid). An
 * unset login id may be set by its process without any right, so the
 * account's tool could name any account, root among them, as the one that
 * logged in; once set, it takes CAP_AUDIT_CONTROL to change it. A write
 * that is refused does not stop the tool: the parent logs it.
 */
static void
WriteLoginId(const ToolChildPlan &plan, int reportFd)
{
   if (plan.loginUid < 0) {
      return;
   }
   char text[24];
   const size_t length = NumberText(plan.loginUid, text, sizeof text);
   int fd = plan.procFd >= 0 ? openat(plan.procFd, "self/loginuid", O_WRONLY | O_CLOEXEC) : -1;
   errno = fd < 0 && plan.procFd < 0 ? EROFS : errno;
   const ssize_t written = fd >= 0 ? write(fd, text, length) : -1;
   if (written != (ssize_t)length) {
      WriteReport(reportFd, TOOL_CHILD_REPORT_LOGIN_ID, written >= 0 ? EIO : errno);
   }
   if (fd >= 0) {
      close(fd);
   }
}

/*
 * The I/O priority values of ioprio_get(2) and ioprio_set(2), as the kernel's ABI fixes them: some
 * versions of <linux/ioprio.h> do not compile as C++ (a parameter named "class").
 */
enum {
   kIoPrioWhoProcess = 1,
   kIoPrioClassNone = 0,
   kIoPrioClassRealTime = 1,
   kIoPrioClassShift = 13,
   kIoPrioClassMask = 0x7,
};

/*
 * In the child, before the switch to the tool's account: none of root's
 * caller's process state that favours or shields a process reaches the
 * tool. Every ignored signal gets its default action (an ignored one stays
 * ignored through exec, and the user's tool could not be ended by it; exec
 * itself gives a caught one its default action) and the mask is emptied;
 * the raw calls reach the signals that the C library keeps for itself too.
 * Nice value, real-time scheduling, real-time I/O class, OOM adjustment
 * (where a process file system can be written) and the limits that would
 * undo them become no better than an ordinary process's, and the
 * personality an ordinary one;
 * I/O port rights and the I/O flusher flag are dropped, root's caller's
 * core-scheduling cookie replaced and KSM's process-wide merge stopped;
 * an account's tool has its indirect branch speculation fenced off.
 */
static void
ResetProcessStateForTool(const ToolChildPlan &plan, int reportFd)
{
   const unsigned long byDefault[8] = {};  // a kernel sigaction: SIG_DFL, no flags, an empty mask
   for (int signal = 1; signal < _NSIG; signal++) {
      unsigned long now[8] = {};
      if (signal == SIGKILL || signal == SIGSTOP) {
         continue;
      }
      if (syscall(SYS_rt_sigaction, signal, nullptr, now, (_NSIG - 1) / 8) != 0) {
         FailInChild(reportFd);
      }
      // Only an ignored signal outlives exec; a caught one is at its default action there anyway, and a handler
      // of the C library's own (the one that carries setgid and setuid to every thread) must keep working
      // until then.
      if (now[0] == (unsigned long)SIG_IGN &&
          syscall(SYS_rt_sigaction, signal, byDefault, nullptr, (_NSIG - 1) / 8) != 0) {
         FailInChild(reportFd);
      }
   }
   if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, byDefault, nullptr, (_NSIG - 1) / 8) != 0) {
      FailInChild(reportFd);
   }
   errno = 0;
   int niceValue = getpriority(PRIO_PROCESS, 0);
   if ((niceValue == -1 && errno != 0) || (niceValue < 0 && setpriority(PRIO_PROCESS, 0, 0) != 0)) {
      FailInChild(reportFd);
   }
   // SCHED_DEADLINE is not among them: a deadline process cannot fork at all unless it asked for
   // reset-on-fork, and then its child starts under SCHED_OTHER.
   int policy = sched_getscheduler(0);
   if (policy < 0) {
      FailInChild(reportFd);
   }
   policy &= ~SCHED_RESET_ON_FORK;
   struct sched_param ordinary = {};
   if ((policy == SCHED_FIFO || policy == SCHED_RR) && sched_setscheduler(0, SCHED_OTHER, &ordinary) != 0) {
      FailInChild(reportFd);
   }
   // A kernel without a block layer has no I/O priorities at all. Class "none" follows the nice value.
   long ioPriority = syscall(SYS_ioprio_get, kIoPrioWhoProcess, 0);
   if (ioPriority < 0 && errno != ENOSYS) {
      FailInChild(reportFd);
   }
   if (ioPriority >= 0 && ((ioPriority >> kIoPrioClassShift) & kIoPrioClassMask) == kIoPrioClassRealTime &&
       syscall(SYS_ioprio_set, kIoPrioWhoProcess, 0, kIoPrioClassNone << kIoPrioClassShift) != 0) {
      FailInChild(reportFd);
   }
   if (plan.procFd >= 0 && !ResetOomScoreAdj(plan.procFd)) {
      FailInChild(reportFd);
   }
   if ((errno = LowerToolPriorityLimits()) != 0) {
      FailInChild(reportFd);
   }
   DropPortRights(reportFd);
   ClearIoFlusher(reportFd);
   TakeOwnCoreCookie(reportFd);
   StopMemoryMerge(reportFd);
   if (plan.forAccount && (errno = SpeculationFence_OffForTask()) != 0) {
      FailInChild(reportFd);
   }
   // An address space without randomisation, or readable memory that is executable, weakens a tool that
   // parses files its user controls.
   long persona = syscall(SYS_personality, 0xffffffffUL);
   if (persona < 0 || (persona != PER_LINUX && syscall(SYS_personality, (unsigned long)PER_LINUX) < 0)) {
      FailInChild(reportFd);
   }
}

/* The odd securebits are the locks of the even ones below them; a lock bit can never be cleared. */
static const unsigned long kSecurebitLocks = 0xaaaaaaaaUL;

/* In the child: the capability sets of this process (v3: two words per set). */
static bool
CapabilitySets(struct __user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3])
{
   struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
   return syscall(SYS_capget, &header, data) == 0;
}

/*
 * In the child, before the switch (or sudo's exec): nothing lets a
 * capability of root's caller outlive the switch of ids. With
 * SECBIT_NO_SETUID_FIXUP or SECBIT_KEEP_CAPS, setuid (ours or sudo's) keeps
 * the permitted set; the ambient set, which needs the inheritable one, is
 * raised again at every exec of an ordinary program. So every securebit is
 * cleared (where one is locked set, or this process may not change them,
 * the tool does not run), and the ambient and inheritable sets are emptied.
 */
static void
ClearCapabilityInheritance(int reportFd)
{
   long bits = prctl(PR_GET_SECUREBITS);
   if (bits < 0) {
      FailInChild(reportFd);
   }
   const unsigned long locks = (unsigned long)bits & kSecurebitLocks;
   if (((unsigned long)bits & ~locks) != 0 && prctl(PR_SET_SECUREBITS, locks) != 0) {
      FailInChild(reportFd);
   }
   bits = prctl(PR_GET_SECUREBITS);
   if (bits < 0 || ((unsigned long)bits & ~kSecurebitLocks) != 0) {
      errno = bits < 0 ? errno : EPERM;
      FailInChild(reportFd);
   }
   // A kernel without ambient capabilities (EINVAL) has none to hand on.
   if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
      FailInChild(reportFd);
   }
   struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
   if (!CapabilitySets(data)) {
      FailInChild(reportFd);
   }
   if (data[0].inheritable != 0 || data[1].inheritable != 0) {
      data[0].inheritable = 0;
      data[1].inheritable = 0;
      struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
      if (syscall(SYS_capset, &header, data) != 0) {
         FailInChild(reportFd);
      }
   }
}

/*
 * In the child: whether the capability sets are as the table says, checked
 * rather than trusted: after the switch to an account every set is empty
 * (ambient ones lie inside the permitted set); a root tool keeps its
 * permitted and effective sets but has nothing inheritable.
 */
static void
CheckCapabilities(bool switched, int reportFd)
{
   struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
   if (!CapabilitySets(data)) {
      FailInChild(reportFd);
   }
   bool clear = true;
   for (const struct __user_cap_data_struct &word : data) {
      clear = clear && word.inheritable == 0 && (!switched || (word.permitted == 0 && word.effective == 0));
   }
   long bits = prctl(PR_GET_SECUREBITS);
   if (!clear || bits < 0 || ((unsigned long)bits & ~kSecurebitLocks) != 0) {
      errno = EPERM;
      FailInChild(reportFd);
   }
}

/*
 * In the child: a new, empty session keyring in place of root's caller's,
 * which every process that holds it possesses (and so may read, change and
 * link its keys, whatever its uid). Joined after the switch, it is the
 * account's own; joined before sudo's exec, it is an empty one of root's that
 * root never reads. Where keyctl is refused altogether (a kernel without
 * keys, a filter that denies it, which the tool inherits), no keyring can
 * be reached and none is joined; any other failure: the tool does not run.
 */
static void
JoinOwnSessionKeyring(int reportFd)
{
   if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) >= 0) {
      return;
   }
   const int error = errno;
   if ((error == ENOSYS || error == EPERM) &&
       syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0) < 0 && errno == error) {
      return;
   }
   errno = error;
   FailInChild(reportFd);
}

void
ExecToolInChild(const ToolChildPlan &plan, int reportFd)
{
   // Into the run's control group before anything else, so that all the tool starts is in it too.
   if (plan.group != nullptr && (errno = JoinToolRunGroup(*plan.group)) != 0) {
      FailInChild(reportFd);
   }
   // A session of its own, with no controlling terminal: the tool (or what sudo starts as the user) is a
   // process that its user may trace, and through it that user would reach root's terminal. The session's
   // group, whose id is the tool's pid, takes whatever it starts (sudo, a shell, awk) for a time-out.
   if (setsid() < 0) {
      FailInChild(reportFd);
   }
   // Nothing of the program's own reaches the tool: not its log file, not the terminal, output or
   // error stream of whoever started root (a descriptor that the user copies out of the tool would hold
   // root's caller and write into its output), not its working folder.
   CloseInheritedDescriptors(reportFd);
   RedirectTo("/dev/null", O_RDONLY, STDIN_FILENO, reportFd);
   RedirectTo("/dev/null", O_WRONLY, STDOUT_FILENO, reportFd);
   RedirectTo("/dev/null", O_WRONLY, STDERR_FILENO, reportFd);
   if (chdir("/") != 0) {
      FailInChild(reportFd);
   }
   ResetProcessStateForTool(plan, reportFd);
   WriteLoginId(plan, reportFd);
   ClearCapabilityInheritance(reportFd);
   // The program has one thread, so the account lookups of initgroups are safe here.
   if (plan.runAs != nullptr &&
       (initgroups(plan.runAsName, plan.runAs->gid) != 0 || setgid(plan.runAs->gid) != 0 ||
        setuid(plan.runAs->uid) != 0)) {
      FailInChild(reportFd);
   }
   CheckCapabilities(plan.runAs != nullptr && plan.runAs->uid != 0, reportFd);
   JoinOwnSessionKeyring(reportFd);
   // What the name-service modules opened for initgroups (a group file, a socket) without close-on-exec.
   CloseInheritedDescriptors(reportFd);
   execve(plan.argv[0], plan.argv, plan.envp);
   FailInChild(reportFd);
}
