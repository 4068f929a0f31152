#include "misc/hostinfoPosix.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log/log.h"
#include "misc/idLinux.h"
#include "misc/posix.h"
#include "unicode/unicodeSimpleBase.h"
#include "unicode/unicodeSimpleTypes.h"

/* Signal numbers run from 1 up to here; the ones that cannot be changed are passed over. */
#define HOSTINFO_LAST_SIGNAL 65

static void
CloseRange(int first, int last)
{
#ifdef SYS_close_range
   if (syscall(SYS_close_range, (unsigned)first, (unsigned)last, 0u) == 0) {
      return;
   }
#endif
   for (int fd = last; fd >= first; fd--) {
      close(fd);
   }
}

/* Closes every descriptor from 3 below limit that the list does not keep, a gap at a time. */
static void
CloseUnkeptDescriptors(const int *keepFds, size_t numKeepFds, int limit)
{
   int next = 3;
   while (next < limit) {
      int stop = limit;
      for (size_t i = 0; i < numKeepFds; i++) {
         if (keepFds[i] >= next && keepFds[i] < stop) {
            stop = keepFds[i];
         }
      }
      if (stop > next) {
         CloseRange(next, stop - 1);
      }
      next = stop + 1;
   }
}

void
Hostinfo_ResetProcessState(const int *keepFds, size_t numKeepFds)
{
   struct itimerval stopped;
   memset(&stopped, 0, sizeof stopped);
   setitimer(ITIMER_REAL, &stopped, nullptr);
   setitimer(ITIMER_VIRTUAL, &stopped, nullptr);
   setitimer(ITIMER_PROF, &stopped, nullptr);

   for (int sig = 1; sig <= HOSTINFO_LAST_SIGNAL; sig++) {
      struct sigaction action;
      memset(&action, 0, sizeof action);
      action.sa_handler = SIG_DFL;
      sigfillset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      sigaction(sig, &action, nullptr);
   }

   long openMax = sysconf(_SC_OPEN_MAX);
   if (openMax > 3) {
      CloseUnkeptDescriptors(keepFds, numKeepFds, openMax > INT32_MAX ? INT32_MAX : (int)openMax);
   }

   struct rlimit limit;
   if (getrlimit(RLIMIT_AS, &limit) == 0) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_AS, &limit);
   }

   /*
    * Dropping the I/O privilege level needs root for a moment. Kernels without
    * the call (ENOSYS) and sandboxes that filter it refuse it; the child has no
    * port access to lose then, so a refusal must not stop it from running.
    */
   uid_t euid = geteuid();
   Id_SysSetresuid((uid_t)-1, 0, (uid_t)-1);
#ifdef SYS_iopl
   syscall(SYS_iopl, 0);
#endif
   Id_SysSetresuid((uid_t)-1, euid, (uid_t)-1);
}

/* The path and argument list in the current code set, made before a fork. */
struct HostinfoCommand {
   char *path;
   char **args;
};

static bool
CommandConvert(const char *path, char *const *args, HostinfoCommand *command)
{
   command->path = (char *)Unicode_ToEncodingAlloc(path, STRING_ENCODING_DEFAULT);
   command->args = nullptr;
   if (command->path == nullptr) {
      return false;
   }
   if (args != nullptr) {
      command->args = (char **)Unicode_ListToEncoding(args, -1, STRING_ENCODING_DEFAULT);
      if (command->args == nullptr) {
         free(command->path);
         command->path = nullptr;
         return false;
      }
   }
   return true;
}

static void
CommandFree(HostinfoCommand *command)
{
   int savedErrno = errno;
   free(command->path);
   if (command->args != nullptr) {
      for (char **arg = command->args; *arg != nullptr; arg++) {
         free(*arg);
      }
      free(command->args);
   }
   command->path = nullptr;
   command->args = nullptr;
   errno = savedErrno;
}

int
Hostinfo_Execute(const char *path, char *const *args, bool wait, const int *keepFds, size_t numKeepFds)
{
   if (path == nullptr) {
      return 1;
   }
   HostinfoCommand command;
   if (!CommandConvert(path, args, &command)) {
      errno = ERANGE;
      return -1;
   }
   char *emptyArgs[] = {nullptr};

   pid_t pid = fork();
   if (pid == -1) {
      CommandFree(&command);
      return -1;
   }
   if (pid == 0) {
      Hostinfo_ResetProcessState(keepFds, numKeepFds);
      execvp(command.path, command.args != nullptr ? command.args : emptyArgs);
      _exit(127);
   }
   CommandFree(&command);

   if (!wait) {
      return 0;
   }
   int status;
   for (;;) {
      if (waitpid(pid, &status, 0) != -1) {
         return status;
      }
      if (errno == EINTR) {
         continue;
      }
      return errno == ECHILD ? 0 : -1;
   }
}

static const char xDaemonize[] = "Hostinfo_Daemonize";

/*
 * A PID file opened for writing without following a link at its end, and
 * refused unless it is a regular file (a device, a FIFO or a directory there
 * would be written to, or blocked on, in place of a PID file). -1 with errno.
 */
static int
OpenPidFile(const char *pidPath)
{
   int fd = Posix_OpenUtf8(pidPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
   if (fd == -1) {
      return -1;
   }
   struct stat info;
   if (fstat(fd, &info) != 0) {
      int savedErrno = errno;
      close(fd);
      errno = savedErrno;
      return -1;
   }
   if (!S_ISREG(info.st_mode)) {
      close(fd);
      errno = EINVAL;
      return -1;
   }
   int statusFlags = fcntl(fd, F_GETFL);
   if (statusFlags != -1) {
      fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK);
   }
   return fd;
}

/* Writes the process id and a newline, and makes it durable. 0, or the error number. */
static int
DaemonWritePid(int pidFd, const char *pidPath)
{
   if (ftruncate(pidFd, 0) != 0) {
      int err = errno;
      Log_Warning("%s: Couldn't truncate path [%s], error %d.\n", xDaemonize, pidPath, err);
      return err;
   }
   char text[32];
   int length = snprintf(text, sizeof text, "%ld\n", (long)getpid());
   if (write(pidFd, text, (size_t)length) != (ssize_t)length) {
      int err = errno;
      Log_Warning("%s: Couldn't write PID to path [%s], error %d.\n", xDaemonize, pidPath, err);
      return err;
   }
   if (fsync(pidFd) != 0) {
      int err = errno;
      Log_Warning("%s: Couldn't flush PID to path [%s], error %d.\n", xDaemonize, pidPath, err);
      return err;
   }
   return 0;
}

static void
ReopenOnto(const char *path, int flags, int target)
{
   int fd = open(path, flags);
   if (fd == -1) {
      return;
   }
   if (fd != target) {
      dup2(fd, target);
      close(fd);
   }
}

/* The second child: becomes the program, or reports why not over the pipe and ends. */
[[noreturn]] static void
DaemonRun(const char *path, const HostinfoCommand *command, int flags, const char *pidPath, int pidFd, int pipeFd)
{
   char *emptyArgs[] = {nullptr};
   int err = 0;

   if ((flags & HOSTINFO_DAEMONIZE_NOCHDIR) == 0 && chdir("/") != 0) {
      err = errno;
      Log_Warning("%s: Couldn't chdir to /, error %u.\n", xDaemonize, (unsigned)err);
   }
   if (err == 0 && (flags & HOSTINFO_DAEMONIZE_NOCLOSE) == 0) {
      ReopenOnto("/dev/null", O_RDONLY, STDIN_FILENO);
      ReopenOnto("/dev/null", O_WRONLY, STDOUT_FILENO);
      ReopenOnto("/dev/null", O_WRONLY, STDERR_FILENO);
   }
   if (err == 0 && pidFd != -1) {
      err = DaemonWritePid(pidFd, pidPath);
      if (err == 0 && (flags & HOSTINFO_DAEMONIZE_LOCKPID) == 0) {
         close(pidFd);
      }
   }
   if (err == 0) {
      execv(command->path, command->args != nullptr ? command->args : emptyArgs);
      err = errno;
      Log_Warning("%s: Couldn't exec %s, error %d.\n", xDaemonize, path, err);
   }

   int32_t code = err;
   if (write(pipeFd, &code, sizeof code) != (ssize_t)sizeof code) {
      Log_Warning("%s: Couldn't write to parent pipe: %u, original error: %u.\n", xDaemonize, (unsigned)errno,
                  (unsigned)err);
   }
   _exit(1);
}

/* The first child: a new session, then the daemon's fork; ends at once either way. */
[[noreturn]] static void
DaemonFirstChild(const char *path, const HostinfoCommand *command, int flags, const char *pidPath, int pidFd,
                 int pipeFd, const int *keepFds, size_t numKeepFds)
{
   Hostinfo_ResetProcessState(keepFds, numKeepFds);
   sigset_t none;
   sigemptyset(&none);
   sigprocmask(SIG_SETMASK, &none, nullptr);

   if ((flags & HOSTINFO_DAEMONIZE_NOCLOSE) == 0 && setsid() == -1) {
      Log_Warning("%s: Couldn't create new session, error %d.\n", xDaemonize, errno);
      _exit(1);
   }
   pid_t pid = fork();
   if (pid == -1) {
      Log_Warning("%s: Couldn't fork second child, error %d.\n", xDaemonize, errno);
      _exit(1);
   }
   if (pid == 0) {
      DaemonRun(path, command, flags, pidPath, pidFd, pipeFd);
   }
   _exit(0);
}

/* Waits for the first child and reads the daemon's report. The error code for the caller, 0 when it runs. */
static int
DaemonAwait(const char *path, pid_t child, int readFd)
{
   int status = 0;
   pid_t waited;
   do {
      waited = waitpid(child, &status, 0);
   } while (waited == -1 && errno == EINTR);

   if (waited != -1 && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      Log_Warning("%s: Child %d exited with error %d.\n", xDaemonize, (int)child, WEXITSTATUS(status));
      return EINVAL;
   }
   if (waited != -1 && WIFSIGNALED(status)) {
      Log_Warning("%s: Child %d exited with signal %d.\n", xDaemonize, (int)child, WTERMSIG(status));
      return EINVAL;
   }

   /* The daemon's write end closes on a successful exec, so the read ends without data. */
   int32_t code = 0;
   size_t got = 0;
   while (got < sizeof code) {
      ssize_t n = read(readFd, (char *)&code + got, sizeof code - got);
      if (n > 0) {
         got += (size_t)n;
      } else if (n == -1 && errno == EINTR) {
         continue;
      } else {
         break;
      }
   }
   if (got == 0) {
      return 0;
   }
   int err = got == sizeof code && code != 0 ? code : EINVAL;
   Log_Warning("%s: Child could not exec %s, read %d, error %u.\n", xDaemonize, path, (int)got, (unsigned)err);
   return err;
}

bool
Hostinfo_Daemonize(const char *path, char *const *args, int flags, const char *pidPath, const int *keepFds,
                   size_t numKeepFds)
{
   int err = EINVAL;
   int pidFd = -1;
   int pipeFds[2] = {-1, -1};
   int *childKeep = nullptr;
   HostinfoCommand command = {nullptr, nullptr};

   if (pidPath != nullptr) {
      pidFd = OpenPidFile(pidPath);
      if (pidFd == -1) {
         int savedErrno = errno;
         Log_Warning("%s: Couldn't open PID path [%s], error %u.\n", xDaemonize, pidPath, (unsigned)savedErrno);
         errno = savedErrno;
         return false;
      }
      if ((flags & HOSTINFO_DAEMONIZE_LOCKPID) != 0 && flock(pidFd, LOCK_EX | LOCK_NB) != 0) {
         int savedErrno = errno;
         Log_Warning("%s: Lock held on PID path [%s], error %u, not daemonizing.\n", xDaemonize, pidPath,
                     (unsigned)savedErrno);
         close(pidFd);
         errno = savedErrno;
         return false;
      }
   }

   if (pipe(pipeFds) != 0) {
      err = errno;
      Log_Warning("%s: Couldn't create pipe, error %u.\n", xDaemonize, (unsigned)err);
      goto cleanup;
   }

   {
      size_t numChildKeep = numKeepFds + 2;
      childKeep = (int *)malloc(numChildKeep * sizeof *childKeep);
      if (childKeep == nullptr) {
         err = errno;
         Log_Warning("%s: Couldn't allocate memory, error %u.\n", xDaemonize, (unsigned)err);
         goto cleanup;
      }
      for (size_t i = 0; i < numKeepFds; i++) {
         childKeep[i] = keepFds[i];
      }
      childKeep[numKeepFds] = pipeFds[1];
      if (pidFd != -1) {
         childKeep[numKeepFds + 1] = pidFd;
      } else {
         numChildKeep--;
      }

      if (fcntl(pipeFds[1], F_SETFD, FD_CLOEXEC) == -1) {
         err = errno;
         Log_Warning("%s: Couldn't set close-on-exec for fd %d, error %u.\n", xDaemonize, pipeFds[1], (unsigned)err);
         goto cleanup;
      }

      command.path = (char *)Unicode_ToEncodingAlloc(path, STRING_ENCODING_DEFAULT);
      if (command.path == nullptr) {
         Log_Warning("%s: Couldn't convert path [%s] to default encoding.\n", xDaemonize, path);
         goto cleanup;
      }
      if (args != nullptr) {
         command.args = (char **)Unicode_ListToEncoding(args, -1, STRING_ENCODING_DEFAULT);
         if (command.args == nullptr) {
            Log_Warning("%s: Couldn't convert arguments to default encoding.\n", xDaemonize);
            goto cleanup;
         }
      }

      pid_t child = fork();
      if (child == -1) {
         err = errno;
         Log_Warning("%s: Couldn't fork first child, error %u.\n", xDaemonize, (unsigned)err);
         goto cleanup;
      }
      if (child == 0) {
         DaemonFirstChild(path, &command, flags, pidPath, pidFd, pipeFds[1], childKeep, numChildKeep);
      }

      close(pipeFds[1]);
      pipeFds[1] = -1;
      err = DaemonAwait(path, child, pipeFds[0]);
   }

cleanup:
   {
      int savedErrno = errno;
      free(childKeep);
      CommandFree(&command);
      for (int fd : pipeFds) {
         if (fd != -1) {
            close(fd);
         }
      }
      errno = savedErrno;
   }

   if (err != 0) {
      if (pidFd != -1) {
         if (Posix_UnlinkUtf8(pidPath) != 0) {
            Log_Warning("%s: Unable to unlink %s: %u\n", xDaemonize, pidPath, (unsigned)errno);
         }
         close(pidFd);
      }
      errno = err;
      return false;
   }
   if ((flags & HOSTINFO_DAEMONIZE_EXIT) != 0) {
      _exit(0);
   }
   if (pidFd != -1) {
      close(pidFd);
   }
   return true;
}
