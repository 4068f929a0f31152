#include "link-dispatcher/toolChild.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "misc/childFds.h"

/* In the child: report errno through the pipe and end; the parent then answers -1. */
[[noreturn]] static void
FailInChild(int reportFd)
{
   int error = errno;
   ssize_t ignored = write(reportFd, &error, sizeof error);
   (void)ignored;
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
 * ordinary process's. A negative value becomes 0; a positive one stays.
 * The value is written back in either case: written by root, it is also
 * the floor below which the user's tool may not lower it again (otherwise
 * root's caller's floor would stay, and the tool could go back down to it).
 */
static bool
ResetOomScoreAdj()
{
   int fd = open("/proc/self/oom_score_adj", O_RDWR | O_CLOEXEC);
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
 * In the child, before the switch to the tool's account: none of root's
 * caller's process state that favours or shields a process reaches the
 * tool. Every ignored signal gets its default action (an ignored one stays
 * ignored through exec, and the user's tool could not be ended by it; exec
 * itself gives a caught one its default action) and the mask is emptied;
 * the raw calls reach the signals that the C library keeps for itself too. Nice value, real-time scheduling, real-time I/O class and OOM
 * adjustment become no better than an ordinary process's. Kept, as sudo
 * keeps them: the audit login id, the resource limits, the control group.
 */
static void
ResetProcessStateForTool(int reportFd)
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
   int policy = sched_getscheduler(0);
   if (policy < 0) {
      FailInChild(reportFd);
   }
   policy &= ~SCHED_RESET_ON_FORK;
   struct sched_param ordinary = {};
   if ((policy == SCHED_FIFO || policy == SCHED_RR || policy == 6 /* SCHED_DEADLINE */) &&
       sched_setscheduler(0, SCHED_OTHER, &ordinary) != 0) {
      FailInChild(reportFd);
   }
   // ioprio_get/ioprio_set of this process; class 1 is real-time, 0 follows the nice value. A kernel without
   // a block layer has no I/O priorities at all.
   const int ioprioWhoProcess = 1, ioprioClassShift = 13, ioprioClassRealTime = 1;
   long ioPriority = syscall(SYS_ioprio_get, ioprioWhoProcess, 0);
   if (ioPriority < 0 && errno != ENOSYS) {
      FailInChild(reportFd);
   }
   if (ioPriority >= 0 && (ioPriority >> ioprioClassShift) == ioprioClassRealTime &&
       syscall(SYS_ioprio_set, ioprioWhoProcess, 0, 0) != 0) {
      FailInChild(reportFd);
   }
   if (!ResetOomScoreAdj()) {
      FailInChild(reportFd);
   }
}

void
ExecToolInChild(const ToolChildPlan &plan, int reportFd)
{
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
   ResetProcessStateForTool(reportFd);
   // The program has one thread, so the account lookups of initgroups are safe here.
   if (plan.runAs != nullptr &&
       (initgroups(plan.runAsName, plan.runAs->gid) != 0 || setgid(plan.runAs->gid) != 0 ||
        setuid(plan.runAs->uid) != 0)) {
      FailInChild(reportFd);
   }
   execve(plan.argv[0], plan.argv, plan.envp);
   FailInChild(reportFd);
}
