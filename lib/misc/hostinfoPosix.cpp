/*
 * Launches programs in a reset child process or as a daemon, and reports on the host: its names,
 * processors, memory, clocks, hardware address and distribution. Both launchers convert path and
 * arguments before forking and run Hostinfo_ResetProcessState in the child before exec; the daemon
 * path adds a second fork and a pipe that carries failures back. Several answers are cached in
 * static atomics, where the first thread to install a value wins and the others adopt it. The
 * distribution functions share static field buffers, which HostinfoOSData fills before it builds
 * the detailed text.
 */
#include "misc/hostinfoPosix.h"

#include <ctype.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <pwd.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "log/log.h"
#include "misc/childFds.h"
#include "misc/err.h"
#include "misc/idLinux.h"
#include "misc/msgfmt.h"
#include "misc/posix.h"
#include "misc/utilMem.h"
#include "public/verify.h"
#include "string/str.h"
#include "unicode/unicodeSimpleBase.h"
#include "unicode/unicodeSimpleTypes.h"

/* Signal numbers run from 1 up to here; the ones that cannot be changed are passed over. */
#define HOSTINFO_LAST_SIGNAL 65

// Puts the calling process into a neutral state before it execs another program. The steps carry
// on past failures; just the result of closing descriptors is returned, and both callers in this
// module refuse to go on when it is not 0.
int
Hostinfo_ResetProcessState(const int *keepFds, size_t numKeepFds)
{
   // A zeroed itimerval disarms a timer. Interval timers keep running across exec, where one left
   // armed would send its signal to a program that did not set it.
   struct itimerval stopped;
   memset(&stopped, 0, sizeof stopped);
   setitimer(ITIMER_REAL, &stopped, nullptr);
   setitimer(ITIMER_VIRTUAL, &stopped, nullptr);
   setitimer(ITIMER_PROF, &stopped, nullptr);

   // exec puts caught signals back to the default by itself but leaves ignored ones ignored, so
   // the default is set here for each number. The calls for SIGKILL and SIGSTOP fail, and their
   // result is not looked at.
   for (int sig = 1; sig <= HOSTINFO_LAST_SIGNAL; sig++) {
      struct sigaction action;
      memset(&action, 0, sizeof action);
      action.sa_handler = SIG_DFL;
      sigfillset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      sigaction(sig, &action, nullptr);
   }

   int closeError = ChildFds_CloseAllBut(keepFds, numKeepFds);

   struct rlimit limit;
   // The soft address-space limit rises to the hard one, which needs no privilege, so that a lower
   // limit of the caller's does not bind the new program.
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
   return closeError;
}

/* The path and argument list in the current code set, made before a fork. */
struct HostinfoCommand {
   // Conversion allocates memory, and in the child of a threaded process another thread's
   // allocator lock may stay held for good; converting first spares the child that. args is null
   // when the caller gave no list, and otherwise ends with a null pointer.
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

// errno is put back at the end because Hostinfo_Execute frees the command between a failed fork
// and its return, and its caller reads the fork's error.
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

// Forks, resets the child and runs path through execvp, which searches PATH for a name without a
// slash. Answers 1 for a null path, -1 with errno when conversion, fork or waiting fails, and 0 at
// once without wait. With wait the answer is the raw wait status, to be taken apart with
// WEXITSTATUS and its kin: a child that ends with 127 gives 127 << 8 = 32512.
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
      if (Hostinfo_ResetProcessState(keepFds, numKeepFds) != 0) {
         // _exit leaves without running the exit handlers or flushing the stdio buffers copied
         // from the parent, which could otherwise write the parent's pending output twice.
         _exit(127);
      }
      execvp(command.path, command.args != nullptr ? command.args : emptyArgs);
      _exit(127);
   }
   CommandFree(&command);

   if (!wait) {
      return 0;
   }
   int status;
   for (;;) {
      // EINTR means that a signal cut the wait short. ECHILD means that there is no child left to
      // collect, as when the process ignores SIGCHLD and the kernel reaps by itself; the exit
      // status is lost then and 0 is answered.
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
   // O_NONBLOCK keeps the open from blocking on a FIFO without a reader, before fstat can tell
   // what was opened. The checks work on the descriptor rather than the path, so they concern the
   // very file that will be written.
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
   // Emptied first, since a shorter id would leave the tail of an older one: 99 and a newline
   // written over 12345 would otherwise leave 45 on a second line.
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

// Opens path and moves it onto the descriptor number target. When target was closed, open may hand
// out that very number; closing fd then would undo the work, hence the comparison. A failed open
// leaves target as it was.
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
   // The id is written here because this process is the daemon: exec keeps its process id, while
   // the caller and the first child have other ones. With LOCKPID the descriptor stays open across
   // exec, so that the lock lasts as long as the daemon holds it.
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
   int closeError = Hostinfo_ResetProcessState(keepFds, numKeepFds);
   if (closeError != 0) {
      // The daemon would run with descriptors of the caller's that nobody meant it to have.
      Log_Warning("%s: Couldn't close the inherited descriptors, error %d.\n", xDaemonize, closeError);
      int32_t code = closeError;
      ssize_t ignored = write(pipeFd, &code, sizeof code);
      (void)ignored;
      _exit(1);
   }
   // A signal mask is inherited over fork and exec; signals the caller had blocked would stay
   // blocked in the daemon.
   sigset_t none;
   sigemptyset(&none);
   sigprocmask(SIG_SETMASK, &none, nullptr);

   // setsid fails for a process group leader, which a freshly forked child is not. The new session
   // cuts the daemon off from the caller's terminal; NOCLOSE skips it.
   if ((flags & HOSTINFO_DAEMONIZE_NOCLOSE) == 0 && setsid() == -1) {
      Log_Warning("%s: Couldn't create new session, error %d.\n", xDaemonize, errno);
      _exit(1);
   }
   // After setsid, the second fork yields a process that is not the session leader, so opening a
   // terminal later cannot make that its controlling terminal.
   pid_t pid = fork();
   if (pid == -1) {
      Log_Warning("%s: Couldn't fork second child, error %d.\n", xDaemonize, errno);
      _exit(1);
   }
   if (pid == 0) {
      DaemonRun(path, command, flags, pidPath, pidFd, pipeFd);
   }
   // Leaving at once lets the caller's waitpid return and hands the daemon to init or a subreaper,
   // so the caller has no daemon process to collect later.
   _exit(0);
}

/* Reads a child's error code from the pipe; the bytes read (0 when the pipe closed without one). */
static size_t
DaemonReadCode(int readFd, int32_t *code)
{
   size_t got = 0;
   while (got < sizeof *code) {
      ssize_t n = read(readFd, (char *)code + got, sizeof *code - got);
      if (n > 0) {
         got += (size_t)n;
      } else if (n == -1 && errno == EINTR) {
         continue;
      } else {
         break;
      }
   }
   return got;
}

/* Waits for the first child and reads the daemon's report. The error code for the caller, 0 when it runs. */
static int
DaemonAwait(const char *path, pid_t child, int readFd)
{
   // This collects the first child, which exits as soon as it has forked, and not the daemon. A
   // child that failed without sending a code, as after setsid or fork, yields EINVAL.
   int status = 0;
   pid_t waited;
   do {
      waited = waitpid(child, &status, 0);
   } while (waited == -1 && errno == EINTR);

   int32_t code = 0;
   if (waited != -1 && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      Log_Warning("%s: Child %d exited with error %d.\n", xDaemonize, (int)child, WEXITSTATUS(status));
      // The first child reports why where it knows (descriptors it could not close).
      return DaemonReadCode(readFd, &code) == sizeof code && code != 0 ? code : EINVAL;
   }
   if (waited != -1 && WIFSIGNALED(status)) {
      Log_Warning("%s: Child %d exited with signal %d.\n", xDaemonize, (int)child, WTERMSIG(status));
      return EINVAL;
   }

   /* The daemon's write end closes on a successful exec, so the read ends without data. */
   size_t got = DaemonReadCode(readFd, &code);
   // No data means that the last copy of the write end closed without a report, as on a successful
   // exec; the read blocks until then.
   if (got == 0) {
      return 0;
   }
   int err = got == sizeof code && code != 0 ? code : EINVAL;
   Log_Warning("%s: Child could not exec %s, read %d, error %u.\n", xDaemonize, path, (int)got, (unsigned)err);
   return err;
}

// Answers true once the daemon's exec has gone through, or does not return at all with the EXIT
// flag; a failure gives false with errno set. Control passes from here to DaemonFirstChild and
// DaemonRun, and the outcome comes back through the pipe to DaemonAwait.
bool
Hostinfo_Daemonize(const char *path, char *const *args, int flags, const char *pidPath, const int *keepFds,
                   size_t numKeepFds)
{
   // Holds for the failures that bring no errno of their own, the two conversions below; the other
   // paths overwrite it.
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
      // LOCK_NB turns a lock held elsewhere into an immediate failure. That return leaves the file
      // in place, since it belongs to the running holder, whereas the later failure path unlinks
      // it. The lock belongs to the open file description that fork shares, so the daemon keeps it
      // after this process closes its own descriptor.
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
      // The block scopes these variables, as C++ forbids a goto past their initialisation into the
      // same scope. Two extra slots take the pipe's write end and the PID file: 3 kept descriptors
      // make 5 slots, or a count of 4 without a PID file.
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

      // Close-on-exec is the success signal: the keep list carries the descriptor through the
      // reset, and a successful exec then closes it.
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

      // The caller's own write end has to go before the read; with it open the pipe would not end,
      // and DaemonAwait would block after a successful start.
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

   // The file was opened for a daemon that did not start, so it is removed. err, kept apart from
   // errno, survives the logging and closing here and is handed over at the end.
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

/* ---- Host and process information ---- */

#define HOSTINFO_PAGE_SIZE       4096
#define HOSTINFO_RELEASE_MAX     64
#define HOSTINFO_HOSTENT_BUFSIZE 1024
#define HOSTINFO_PWBUF_SIZE      8192
#define HOSTINFO_MEMINFO_MAX     4095
#define HOSTINFO_UPTIME_MAX      255
#define HOSTINFO_STATM_MAX       64
#define HOSTINFO_LINK_MAX        4096
#define HOSTINFO_NUM_ETH         8

struct HostinfoProcessQuery {
   int unused;
};

static HostinfoProcessQuery hostinfoQueryToken;

int
Hostinfo_ProcessAlive(int pid)
{
   /* kill() reads 0 as the caller's process group and -1 as every process: neither is one process. */
   if (pid <= 0) {
      return HOSTINFO_PROCESS_DEAD;
   }
   // Signal 0 checks the target without sending anything. EPERM means that the process exists but
   // may not be signalled, so it counts as alive; a zombie not yet collected is found too.
   if (kill(pid, 0) == 0 || errno == EPERM) {
      return HOSTINFO_PROCESS_ALIVE;
   }
   return errno == ESRCH ? HOSTINFO_PROCESS_DEAD : HOSTINFO_PROCESS_UNKNOWN;
}

int
Hostinfo_ProcessExists(int pid)
{
   return Hostinfo_ProcessAlive(pid);
}

HostinfoProcessQuery *
Hostinfo_ProcessQueryOpen(void)
{
   return &hostinfoQueryToken;
}

int
Hostinfo_ProcessQueryIsAlive(HostinfoProcessQuery *query, int pid)
{
   (void)query;
   return Hostinfo_ProcessAlive(pid);
}

void
Hostinfo_ProcessQueryClose(HostinfoProcessQuery *query)
{
   VERIFY(query == NULL || query == &hostinfoQueryToken);
}

// A copy for the caller to free. The resolver's name for the host is preferred; when the lookup
// fails, the kernel's node name stands. Null when there is no node name or the chosen text is not
// valid UTF-8.
char *
Hostinfo_HostName(void)
{
   struct utsname un;
   if (uname(&un) != 0 || un.nodename[0] == '\0') {
      return NULL;
   }
   const char *name = un.nodename;
   struct hostent he;
   struct hostent *found = NULL;
   char work[HOSTINFO_HOSTENT_BUFSIZE];
   int herr = 0;
   if (gethostbyname_r(un.nodename, &he, work, sizeof work, &found, &herr) == 0 && found != NULL &&
       found->h_name != NULL) {
      name = found->h_name;
   }
   if (!Unicode_IsValidUtf8(name)) {
      return NULL;
   }
   return Util_StrdupOrDie(name);
}

// Threads may compute the name at the same time, and the first to install its copy wins. On a lost
// exchange name is loaded with the winner's pointer and the loser frees its own. The string stays
// for the life of the process, so callers must not free it. A failure is not cached, and a later
// call tries again.
const char *
Hostinfo_CachedHostName(void)
{
   static std::atomic<char *> cached{NULL};
   char *name = cached.load();
   if (name == NULL) {
      char *mine = Hostinfo_HostName();
      if (mine == NULL) {
         return NULL;
      }
      if (cached.compare_exchange_strong(name, mine)) {
         name = mine;
      } else {
         free(mine);
      }
   }
   return name;
}

char *
Hostinfo_UserName(void)
{
   struct passwd pw;
   struct passwd *found = NULL;
   char *buf = (char *)Util_MallocOrDie(HOSTINFO_PWBUF_SIZE);
   char *name = NULL;
   if (Posix_GetpwuidRUtf8(getuid(), &pw, buf, HOSTINFO_PWBUF_SIZE, &found) == 0 && found != NULL &&
       found->pw_name != NULL) {
      name = Util_StrdupOrDie(found->pw_name);
   }
   free(buf);
   if (name == NULL) {
      name = Util_StrdupOrDie(Posix_GetenvUtf8("USER"));
   }
   return name;
}

typedef struct HostinfoKernelVersion {
   int32_t part[4];
   char *release;
} HostinfoKernelVersion;

static std::atomic<HostinfoKernelVersion *> hostinfoKernelVersion{NULL};

// Parses the release once and shares it by the same first-wins exchange as the cached host name.
// 5.15.0-91-generic fills the parts with 5, 15 and 0; rest holds -91-generic, whose first digits
// give 91. A short release such as 6.1 leaves the other parts at the 0 from calloc, and one number
// is enough for success.
static HostinfoKernelVersion *
HostinfoOSVersionInit(void)
{
   HostinfoKernelVersion *version = hostinfoKernelVersion.load();
   if (version != NULL) {
      return version;
   }
   struct utsname un;
   if (uname(&un) != 0) {
      Log_Warning("%s: unable to get host OS version (uname): %s\n", "HostinfoOSVersionInit",
                  Err_ErrnoToText(errno));
      NOT_IMPLEMENTED();
   }
   HostinfoKernelVersion *mine = (HostinfoKernelVersion *)Util_CallocOrDie(1, sizeof *mine);
   mine->release = Util_StrndupOrDie(un.release, HOSTINFO_RELEASE_MAX);
   char rest[HOSTINFO_RELEASE_MAX + 1] = "";
   if (sscanf(mine->release, "%d.%d.%d%64s", &mine->part[0], &mine->part[1], &mine->part[2], rest) < 1) {
      Log_Warning("%s: unable to parse host OS version string: %s\n", "HostinfoOSVersionInit", mine->release);
      NOT_IMPLEMENTED();
   }
   const char *digit = rest;
   while (*digit != '\0' && !(*digit >= '0' && *digit <= '9')) {
      digit++;
   }
   if (*digit != '\0') {
      sscanf(digit, "%d", &mine->part[3]);
   }
   if (hostinfoKernelVersion.compare_exchange_strong(version, mine)) {
      return mine;
   }
   free(mine->release);
   free(mine);
   return version;
}

const char *
Hostinfo_OSVersionString(void)
{
   return HostinfoOSVersionInit()->release;
}

int32_t
Hostinfo_KernelVersionPart(unsigned index)
{
   return index < 4 ? HostinfoOSVersionInit()->part[index] : 0;
}

int
Hostinfo_Bitness(void)
{
   struct utsname un;
   if (uname(&un) != 0) {
      return -1;
   }
   return strstr(un.machine, "x86_64") != NULL || strstr(un.machine, "aarch64") != NULL ? 64 : 32;
}

// Counts the lines of /proc/cpuinfo that begin with "processor". Just a positive count is cached,
// so a failed read answers -1 and is tried again on the next call.
int
Hostinfo_NumCPUs(void)
{
   static std::atomic<int> count{0};
   int n = count.load();
   if (n > 0) {
      return n;
   }
   FILE *f = Posix_FopenUtf8("/proc/cpuinfo", "r");
   if (f == NULL) {
      return -1;
   }
   char *line = NULL;
   size_t size = 0;
   n = 0;
   while (getline(&line, &size, f) != -1) {
      if (strncmp(line, "processor", 9) == 0) {
         n++;
      }
   }
   free(line);
   fclose(f);
   if (n == 0) {
      return -1;
   }
   count.store(n);
   return n;
}

// Returns the trimmed text after the colon on matching line cpuNumber, counted from 0. For
// cpuNumber 1 the first match is stored, then freed and replaced by the second, which ends the
// loop. With fewer matches the last one found is returned, and NULL with none. The caller frees
// the text.
static char *
HostinfoGetCpuInfo(int cpuNumber, const char *field)
{
   FILE *f = Posix_FopenUtf8("/proc/cpuinfo", "r");
   if (f == NULL) {
      Log_Warning("HOSTINFO: %s: Unable to open /proc/cpuinfo\n", "HostinfoGetCpuInfo");
      return NULL;
   }
   char *line = NULL;
   size_t size = 0;
   char *value = NULL;
   int seen = 0;
   while (seen <= cpuNumber && getline(&line, &size, f) != -1) {
      char *at = strstr(line, field);
      char *colon = at != NULL ? strchr(at + strlen(field), ':') : NULL;
      if (colon == NULL) {
         continue;
      }
      char *start = colon + 1;
      while (*start == ' ' || *start == '\t') {
         start++;
      }
      char *end = start + strlen(start);
      while (end > start && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\n' || end[-1] == '\r')) {
         end--;
      }
      free(value);
      value = Util_StrndupOrDie(start, (size_t)(end - start));
      seen++;
   }
   free(line);
   fclose(f);
   return value;
}

bool
Hostinfo_CpuMHz(int cpuNumber, uint32_t *mhz)
{
   char *text = HostinfoGetCpuInfo(cpuNumber, "cpu MHz");
   if (text == NULL) {
      return false;
   }
   double value;
   // Adding 0.5 before the cut to an integer rounds to the nearest: 2399.998 becomes 2400.
   if (sscanf(text, "%lf", &value) == 1) {
      *mhz = (uint32_t)(value + 0.5);
   }
   free(text);
   return true;
}

char *
Hostinfo_CpuModelName(int cpuNumber)
{
   return HostinfoGetCpuInfo(cpuNumber, "model name");
}

// Reads the page cache size in KiB. On a failure *cachedKiB is left as it was, which is why the
// caller sets it to 0 first.
static void
HostinfoGetMemInfo(uint64_t *cachedKiB)
{
   int fd = Posix_OpenUtf8("/proc/meminfo", O_RDONLY);
   if (fd < 0) {
      Log_Warning("HOSTINFO: %s: Unable to open /proc/meminfo\n", "HostinfoGetMemInfo");
      return;
   }
   char text[HOSTINFO_MEMINFO_MAX + 1];
   size_t got = 0;
   ssize_t n;
   while (got < HOSTINFO_MEMINFO_MAX && (n = read(fd, text + got, HOSTINFO_MEMINFO_MAX - got)) > 0) {
      got += (size_t)n;
   }
   close(fd);
   text[got] = '\0';
   // "SwapCached:" contains the same text, so this relies on the kernel listing "Cached:" before
   // it. A digit is demanded below because strtoull would also take a sign.
   const char *at = strstr(text, "Cached:");
   if (at == NULL) {
      return;
   }
   at += strlen("Cached:");
   while (*at == ' ' || *at == '\t') {
      at++;
   }
   if (*at < '0' || *at > '9') {
      return;
   }
   errno = 0;
   char *end;
   unsigned long long value = strtoull(at, &end, 10);
   if (errno == 0 && end != at) {
      *cachedKiB = value;
   }
}

/* Raises to the next multiple of step (a power of two); a value on a multiple stays. */
static uint64_t
RoundUp(uint64_t value, uint64_t step)
{
   // Adding step - 1 carries any remainder into the next multiple, and the mask clears the low
   // bits: for 100 and 8, 107 & ~7 = 104.
   return (value + step - 1) & ~(step - 1);
}

bool
Hostinfo_GetMemoryInfoInPages(uint32_t *minSize, uint32_t *maxSize, uint32_t *currentSize)
{
   struct sysinfo si;
   if (sysinfo(&si) != 0) {
      return false;
   }
   // sysinfo counts in units of mem_unit bytes; a unit of 0 is read as 1, since the products would
   // otherwise be 0. The products are made in 64 bits before they are narrowed to page counts.
   uint64_t unit = si.mem_unit == 0 ? 1 : si.mem_unit;
   uint64_t total = (uint64_t)si.totalram * unit;
   const uint64_t mib = 1024 * 1024;
   // Totals below 128 MiB round up to 8 MiB steps and others to 32 MiB steps. 100 MiB becomes 104
   // MiB, or 26624 pages; 8010 MiB becomes 8032 MiB, or 2056192 pages.
   total = total < 128 * mib ? RoundUp(total, 8 * mib) : RoundUp(total, 32 * mib);
   *minSize = 128;
   *maxSize = (uint32_t)(total / HOSTINFO_PAGE_SIZE);
   // Free memory plus the page cache. The cache comes in KiB, so dividing by 4 gives pages of 4096
   // bytes: 2000000 KiB are 500000 pages.
   if (currentSize != NULL) {
      uint64_t cachedKiB = 0;
      HostinfoGetMemInfo(&cachedKiB);
      *currentSize = (uint32_t)((uint64_t)si.freeram * unit / HOSTINFO_PAGE_SIZE + cachedKiB / 4);
   }
   return true;
}

bool
Hostinfo_GetSwapInfoInPages(uint32_t *totalSwap, uint32_t *freeSwap)
{
   struct sysinfo si;
   if (sysinfo(&si) != 0) {
      return false;
   }
   uint64_t unit = si.mem_unit == 0 ? 1 : si.mem_unit;
   if (totalSwap != NULL) {
      *totalSwap = (uint32_t)((uint64_t)si.totalswap * unit / HOSTINFO_PAGE_SIZE);
   }
   if (freeSwap != NULL) {
      *freeSwap = (uint32_t)((uint64_t)si.freeswap * unit / HOSTINFO_PAGE_SIZE);
   }
   return true;
}

bool
Hostinfo_LoadAverage(uint32_t *load)
{
   double avg[3];
   if (getloadavg(avg, 3) != 3) {
      return false;
   }
   *load = (uint32_t)(avg[0] * 100);
   return true;
}

void
Hostinfo_LogLoadAverage(void)
{
   double avg[3];
   if (getloadavg(avg, 3) == 3) {
      Log_Info("LOADAVG: %.2f %.2f %.2f\n", avg[0], avg[1], avg[2]);
   }
}

void
Hostinfo_LogMemUsage(void)
{
   int fd = Posix_OpenUtf8("/proc/self/statm", O_RDONLY);
   if (fd < 0) {
      return;
   }
   char text[HOSTINFO_STATM_MAX + 1];
   ssize_t n = read(fd, text, HOSTINFO_STATM_MAX);
   close(fd);
   if (n <= 0) {
      return;
   }
   text[n] = '\0';
   int v[7] = {0, 0, 0, 0, 0, 0, 0};
   sscanf(text, "%d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
   Log_Info("RUSAGE size=%d resident=%d share=%d trs=%d lrs=%d drs=%d dt=%d\n", v[0], v[1], v[2], v[3], v[4], v[5],
            v[6]);
}

uint64_t
Hostinfo_MonotonicNanos(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

int64_t
Hostinfo_WallClockMicros(int64_t *out)
{
   struct timeval tv;
   gettimeofday(&tv, NULL);
   int64_t micros = (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
   if (out != NULL) {
      *out = micros;
   }
   return micros;
}

uint64_t
Hostinfo_UptimeMicros(void)
{
   // The descriptor is opened once and stays open for the life of the process. A thread that loses
   // the exchange closes its own and uses the winner's, which the exchange put into fd.
   static std::atomic<int> uptimeFd{-1};
   static std::atomic<bool> logPreadFailure{true};
   int fd = uptimeFd.load();
   if (fd < 0) {
      int mine = Posix_OpenUtf8("/proc/uptime", O_RDONLY | O_CLOEXEC);
      if (mine < 0) {
         Log_Warning("HOSTINFO: Failed to open /proc/uptime: %s\n", Err_ErrnoToText(errno));
         return 0;
      }
      if (uptimeFd.compare_exchange_strong(fd, mine)) {
         fd = mine;
      } else {
         close(mine);
      }
   }
   char text[HOSTINFO_UPTIME_MAX + 1];
   // pread at offset 0 reads from the start on each call and does not move a shared file position,
   // so threads can use one descriptor together.
   ssize_t n = pread(fd, text, HOSTINFO_UPTIME_MAX, 0);
   if (n < 0) {
      bool first = true;
      if (logPreadFailure.compare_exchange_strong(first, false)) {
         Log_Warning("HOSTINFO: Failed to pread /proc/uptime: %s\n", Err_ErrnoToText(errno));
      }
      int again = Posix_OpenUtf8("/proc/uptime", O_RDONLY | O_CLOEXEC);
      if (again < 0) {
         Log_Warning("HOSTINFO: Failed to retry open /proc/uptime: %s\n", Err_ErrnoToText(errno));
         return 0;
      }
      n = read(again, text, HOSTINFO_UPTIME_MAX);
      int err = errno;
      close(again);
      if (n < 0) {
         Log_Warning("HOSTINFO: Failed to read /proc/uptime: %s\n", Err_ErrnoToText(err));
         return 0;
      }
   }
   text[n] = '\0';
   double seconds;
   // The first number in the file is the uptime in seconds: 12.50 gives 12500000 microseconds. An
   // answer of 0 stands for failure.
   if (sscanf(text, "%lf", &seconds) != 1) {
      Log_Warning("HOSTINFO: Failed to parse /proc/uptime\n");
      return 0;
   }
   return (uint64_t)(seconds * 1000000);
}

// Reads the link /proc/self/exe, as root when asked to. errno is saved before the privileges are
// dropped, since that step could replace the reason for a failed readlink. NULL on failure or for
// an unknown privilege value.
char *
Hostinfo_GetModulePath(int privilege)
{
   if (privilege != HOSTINFO_MODULEPATH_AS_ROOT && privilege != HOSTINFO_MODULEPATH_AS_CALLER) {
      Log_Warning("%s: invalid privilege parameter\n", "Hostinfo_GetModulePath");
      return NULL;
   }
   uid_t saved = privilege == HOSTINFO_MODULEPATH_AS_ROOT ? Id_RaiseToRoot() : (uid_t)-1;
   char *path = Posix_ReadLinkUtf8("/proc/self/exe");
   int err = errno;
   if (privilege == HOSTINFO_MODULEPATH_AS_ROOT) {
      Id_DropFromRoot(saved);
   }
   if (path == NULL) {
      Log_Warning("HOSTINFO: %s: readlink failed: %s\n", "Hostinfo_GetModulePath", Err_ErrnoToText(err));
   }
   return path;
}

/* Parses "start-end" in hexadecimal; both numbers must convert completely. */
static bool
ParseMapRange(const char *name, uintptr_t *start, uintptr_t *end)
{
   char *stop;
   // errno tells an overflow from a real maximum value, so it is cleared first; stop == name
   // catches text without digits. 400000-452000 gives 0x400000 and 0x452000.
   errno = 0;
   unsigned long long s = strtoull(name, &stop, 16);
   if (errno != 0 || stop == name || *stop != '-') {
      return false;
   }
   const char *second = stop + 1;
   unsigned long long e = strtoull(second, &stop, 16);
   if (errno != 0 || stop == second || *stop != '\0') {
      return false;
   }
   *start = (uintptr_t)s;
   *end = (uintptr_t)e;
   return true;
}

// dladdr answers for objects known to the dynamic linker. A name that does not begin with a slash
// is not a full path, so the search then goes to /proc/self/map_files, whose links are named after
// address ranges and point at the mapped files. Null when neither gives a path.
char *
Hostinfo_ObjectPathOfAddress(const void *address)
{
   Dl_info info;
   if (dladdr(address, &info) != 0 && info.dli_fname != NULL && info.dli_fname[0] == '/') {
      return Unicode_AllocWithLength(info.dli_fname, -1, STRING_ENCODING_DEFAULT);
   }
   DIR *dir = Posix_OpenDirUtf8("/proc/self/map_files");
   if (dir == NULL) {
      return NULL;
   }
   uintptr_t addr = (uintptr_t)address;
   char *path = NULL;
   struct dirent *entry;
   while ((entry = readdir(dir)) != NULL) {
      uintptr_t start;
      uintptr_t end;
      if (entry->d_type != DT_LNK || !ParseMapRange(entry->d_name, &start, &end)) {
         continue;
      }
      /* A mapping's end is the first address past it, which may start the next object. */
      if (addr < start || addr >= end) {
         continue;
      }
      char linkPath[64 + sizeof entry->d_name];
      snprintf(linkPath, sizeof linkPath, "/proc/self/map_files/%s", entry->d_name);
      char target[HOSTINFO_LINK_MAX];
      ssize_t n = readlink(linkPath, target, sizeof target);
      // readlink adds no NUL and cuts silently at the buffer size, so a result that fills the
      // buffer may be incomplete and is dropped.
      if (n >= 0 && n < HOSTINFO_LINK_MAX) {
         target[n] = '\0';
         path = Unicode_AllocWithLength(target, -1, STRING_ENCODING_DEFAULT);
      }
      break;
   }
   closedir(dir);
   return path;
}

/* The first hardware address of eth0..eth7, its six bytes followed by two zero bytes. */
static bool
ObtainHardwareID(uint64_t *id, int *error)
{
   *id = 0;
   *error = 0;
   // ENODEV means that there is no interface of this name, and the next one is tried; another
   // error ends the search with false. When none of the eight exists the answer is true with an id
   // of 0.
   for (unsigned i = 0; i < HOSTINFO_NUM_ETH; i++) {
      int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (sock < 0) {
         *error = errno;
         Log_Warning("%s unexpected failure: %d.\n", "ObtainHardwareID", *error);
         return false;
      }
      struct ifreq req;
      memset(&req, 0, sizeof req);
      snprintf(req.ifr_name, sizeof req.ifr_name, "eth%u", i);
      int rc = ioctl(sock, SIOCGIFHWADDR, &req);
      int err = errno;
      close(sock);
      if (rc == 0) {
         uint8_t bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
         memcpy(bytes, req.ifr_hwaddr.sa_data, 6);
         memcpy(id, bytes, sizeof bytes);
         return true;
      }
      if (err != ENODEV) {
         *error = err;
         Log_Warning("%s unexpected failure: %d.\n", "ObtainHardwareID", err);
         return false;
      }
   }
   return true;
}

// Both values are worked out once and then kept, defaults included: without a host name the hash
// stays 0, and without a hardware address the id stays 0, for the life of the process.
void
Hostinfo_MachineID(uint32_t *hostNameHash, uint64_t *hostHardwareID)
{
   /* The hash is kept with bit 32 set so that 0 can stand for "not yet computed". */
   static std::atomic<uint64_t> hashValue{0};
   static std::atomic<uint64_t *> hwValue{NULL};

   uint64_t hash = hashValue.load();
   if (hash == 0) {
      uint32_t computed = 0;
      char *name = Hostinfo_HostName();
      if (name == NULL) {
         Log_Warning("%s Hostinfo_HostName failure; providing default.\n", "Hostinfo_MachineID");
      } else {
         computed = 5381;
         // Multiplies by 33 and adds the byte, wrapping at 32 bits. For "ab": 5381 * 33 + 97 =
         // 177670, then 177670 * 33 + 98 = 5863208.
         for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; p++) {
            computed = computed * 33 + *p;
         }
         free(name);
      }
      uint64_t mine = (1ull << 32) | computed;
      hash = hashValue.compare_exchange_strong(hash, mine) ? mine : hash;
   }
   uint64_t *hw = hwValue.load();
   if (hw == NULL) {
      uint64_t *mine = (uint64_t *)Util_MallocOrDie(sizeof *mine);
      int err;
      if (!ObtainHardwareID(mine, &err)) {
         Log_Warning("%s ObtainHardwareID failure (%s); providing default.\n", "Hostinfo_MachineID",
                     Err_ErrnoToText(err));
         *mine = 0;
      }
      if (hwValue.compare_exchange_strong(hw, mine)) {
         hw = mine;
      } else {
         free(mine);
      }
   }
   *hostNameHash = (uint32_t)hash;
   *hostHardwareID = *hw;
}

/* ---- Operating system and distribution ---- */

#define HOSTINFO_SHORTNAME_SIZE  128
#define HOSTINFO_FULLNAME_SIZE   512
#define HOSTINFO_FIELD_SIZE      1024
#define HOSTINFO_DISTRO_SIZE     1024
#define HOSTINFO_DETAILED_SIZE   10240
#define HOSTINFO_DISTRO_LINE_MAX 1024

static std::string hostinfoOSRoot = "/";

// Has an effect until the names are cached: once hostinfoOSNamesSet is true, the files are not
// read again. Nothing guards the string, so set it before threads ask for names.
void
Hostinfo_SetOSRoot(const char *root)
{
   hostinfoOSRoot = root == NULL || root[0] == '\0' ? "/" : root;
}

/* The absolute path as seen under the OS root. */
static std::string
RootedPath(const char *path)
{
   // Trailing slashes are dropped, as path brings its own: /mnt/guest/ and /etc/os-release give
   // /mnt/guest/etc/os-release. A root of / would double the slash, so the path is then returned
   // alone.
   std::string root = hostinfoOSRoot;
   while (root.size() > 1 && root.back() == '/') {
      root.pop_back();
   }
   return root == "/" ? std::string(path) : root + path;
}

/* Copies with the bound of a field, cutting an over-long text at a character boundary rather than failing. */
static void
CopyBounded(char *destination, const char *source, size_t size)
{
   (void)Str_Format(destination, size, "%s", source);
}

static char hostinfoCachedShortName[HOSTINFO_SHORTNAME_SIZE];
static char hostinfoCachedFullName[HOSTINFO_FULLNAME_SIZE];
static std::atomic<bool> hostinfoOSNamesSet{false};
static std::atomic_flag hostinfoOSNamesLock = ATOMIC_FLAG_INIT;

// One list feeds both the index enum and the name table, so the two cannot fall out of step. Its
// order is also the order of the fields in the detailed text.
#define HOSTINFO_FIELDS(X)                                                                                             \
   X(BITNESS, "bitness")                                                                                               \
   X(BUILD_NUMBER, "buildNumber")                                                                                      \
   X(CPE_STRING, "cpeString")                                                                                          \
   X(DISTRO_ADDL_VERSION, "distroAddlVersion")                                                                         \
   X(DISTRO_NAME, "distroName")                                                                                        \
   X(DISTRO_VERSION, "distroVersion")                                                                                  \
   X(FAMILY_NAME, "familyName")                                                                                        \
   X(KERNEL_VERSION, "kernelVersion")                                                                                  \
   X(PRETTY_NAME, "prettyName")                                                                                        \
   X(VERSION, "version")

enum HostinfoFieldIndex {
#define HOSTINFO_FIELD_ENUM(id, name) HOSTINFO_FIELD_##id,
   HOSTINFO_FIELDS(HOSTINFO_FIELD_ENUM)
#undef HOSTINFO_FIELD_ENUM
   HOSTINFO_NUM_FIELDS
};

static const char *const hostinfoFieldNames[HOSTINFO_NUM_FIELDS] = {
#define HOSTINFO_FIELD_NAME(id, name) name,
   HOSTINFO_FIELDS(HOSTINFO_FIELD_NAME)
#undef HOSTINFO_FIELD_NAME
};

static char hostinfoFields[HOSTINFO_NUM_FIELDS][HOSTINFO_FIELD_SIZE];
static char hostinfoDetailedData[HOSTINFO_DETAILED_SIZE];

// Tried in this order until one yields a record, so the position decides when a system has
// several.
static const char *const hostinfoReleaseFiles[] = {
   "/etc/altlinux-release",      "/etc/annvix-release",      "/etc/arch-release",        "/etc/arklinux-release",
   "/etc/asianux-release",       "/etc/aurox-release",       "/etc/blackcat-release",    "/etc/cobalt-release",
   "/etc/centos-release",        "/etc/conectiva-release",   "/etc/debian_release",      "/etc/debian_version",
   "/etc/fedora-release",        "/etc/gentoo-release",      "/etc/immunix-release",     "/etc/knoppix_version",
   "/etc/lfs-release",           "/etc/linuxppc-release",    "/etc/mandrakelinux-release",
   "/etc/mandrake-release",      "/etc/mandriva-release",    "/etc/mklinux-release",     "/etc/nld-release",
   "/etc/oracle-release",        "/etc/lsb-release",         "/etc/pld-release",         "/etc/redhat-release",
   "/etc/redhat_version",        "/etc/slackware-release",   "/etc/slackware-version",   "/etc/e-smith-release",
   "/etc/release",               "/etc/sun-release",         "/etc/novell-release",      "/etc/sles-release",
   "/etc/SuSE-release",          "/etc/tinysofa-release",    "/etc/turbolinux-release",  "/etc/lsb-release",
   "/etc/ultrapenguin-release",  "/etc/UnitedLinux-release", "/etc/va-release",          "/etc/yellowdog-release",
};

// The order must match LSB_ID to LSB_DESCRIPTION in HostinfoLinux, which index the values read
// with these keys. The same bond ties the next enum to hostinfoOSReleaseKeys.
static const char *const hostinfoReleaseKeys[] = {"DISTRIB_ID=", "DISTRIB_RELEASE=", "DISTRIB_CODENAME=",
                                                  "DISTRIB_DESCRIPTION="};

enum { OS_PRETTY_NAME, OS_NAME, OS_VERSION_ID, OS_BUILD_ID, OS_VERSION, OS_CPE_NAME, OS_NUM_KEYS };
static const char *const hostinfoOSReleaseKeys[OS_NUM_KEYS] = {"PRETTY_NAME=", "NAME=",    "VERSION_ID=",
                                                               "BUILD_ID=",    "VERSION=", "CPE_NAME="};

#define HOSTINFO_LSB_PATH "/usr/bin/lsb_release"

// Frees count values and the joined text behind them, hence the <=. free ignores the NULL of a key
// that was not seen.
static void
FreeValues(char **values, size_t count)
{
   if (values != NULL) {
      for (size_t i = 0; i <= count; i++) {
         free(values[i]);
      }
      free(values);
   }
}

/*
 * One value per key (NULL where unseen) and then the joined text, or NULL. In
 * release-file mode a file without any key stands whole as the joined text.
 */
static char **
HostinfoReadDistroFile(bool osReleaseMode, const char *path, const char *const *keys, size_t numKeys)
{
   static const char *const name = "HostinfoReadDistroFile";
   int fd = Posix_OpenUtf8(path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return NULL;
   }
   struct stat st;
   if (fstat(fd, &st) != 0) {
      Log_Warning("%s: could not stat file '%s': %d\n", name, path, errno);
      close(fd);
      return NULL;
   }
   if (st.st_size == 0) {
      Log_Warning("%s: Cannot work with empty file.\n", name);
      close(fd);
      return NULL;
   }
   // Kept for release files that hold plain text instead of keys. Reading it moved the offset, so
   // the lseek below goes back to the start before the lines are read.
   std::string whole((size_t)st.st_size, '\0');
   ssize_t got = read(fd, &whole[0], whole.size());
   if (got != (ssize_t)whole.size()) {
      Log_Warning("%s: could not read file '%s': %d\n", name, path, errno);
      close(fd);
      return NULL;
   }
   FILE *stream = lseek(fd, 0, SEEK_SET) == 0 ? fdopen(fd, "r") : NULL;
   if (stream == NULL) {
      Log_Warning("%s: fdopen conversion failed.\n", name);
      close(fd);
      return NULL;
   }
   char **values = (char **)Util_CallocOrDie(numKeys + 1, sizeof *values);
   std::string joined;
   bool appended = false;
   bool failed = false;
   char line[HOSTINFO_DISTRO_LINE_MAX];
   while (!failed && fgets(line, sizeof line, stream) != NULL) {
      for (size_t k = 0; k < numKeys && !failed; k++) {
         size_t keyLength = strlen(keys[k]);
         // The key must open the line, so NAME= does not match PRETTY_NAME=, and the = in the key
         // keeps VERSION= apart from VERSION_ID=.
         if (strncmp(line, keys[k], keyLength) != 0) {
            continue;
         }
         const char *start = line + keyLength;
         const char *end;
         // A quoted value runs to the last quote of the line and an unquoted one to the newline:
         // NAME="Debian GNU/Linux" gives Debian GNU/Linux. A missing end refuses the whole file
         // rather than storing a cut value.
         if (*start == '"') {
            start++;
            end = strrchr(start, '"');
            if (end == NULL) {
               Log_Warning("%s: Invalid os-release file.", name);
               failed = true;
               break;
            }
         } else {
            end = strchr(start, '\n');
            if (end == NULL) {
               Log_Warning("%s: os-release file line too long.", name);
               failed = true;
               break;
            }
         }
         free(values[k]);
         values[k] = Util_StrndupOrDie(start, (size_t)(end - start));
         // joined gathers the values in file order, parted by blanks; the short name is later
         // looked up in it. appended is tracked apart from it, because an empty value also counts
         // as found.
         if (appended) {
            joined += ' ';
         }
         joined += values[k];
         appended = true;
      }
   }
   if (!failed && ferror(stream)) {
      Log_Warning("%s: Error occurred while reading '%s'\n", name, path);
      failed = true;
   }
   fclose(stream);
   if (!failed && !appended) {
      if (osReleaseMode) {
         failed = true;
      } else {
         joined = whole;
      }
   }
   if (failed) {
      FreeValues(values, numKeys);
      return NULL;
   }
   values[numKeys] = Util_StrdupOrDie(joined.c_str());
   return values;
}

/* The command's output with its lines run together; NULL when it gives nothing. */
static char *
HostinfoGetCmdOutput(const char *command)
{
   // With an effective id of root, the command runs under the real user id instead; root is taken
   // back after the stream is closed, whether or not the command worked.
   uid_t rootEuid = (uid_t)-1;
   if (geteuid() == 0) {
      rootEuid = 0;
      Id_DropFromRoot(getuid());
   }
   char *result = NULL;
   FILE *stream = Posix_PopenUtf8(command, "r");
   if (stream == NULL) {
      Log_Warning("Unable to get output of command \"%s\"\n", command);
   } else {
      std::string text;
      bool ok = true;
      for (;;) {
         char *line = NULL;
         size_t length = 0;
         int rc = TextFile_ReadLine(stream, &line, 0, &length);
         // 2 brings a line, 1 is the end and 0 a failure, which discards the text gathered so far.
         // line is owned here and freed after each append.
         if (rc == 2) {
            text.append(line, length);
            free(line);
         } else if (rc == 1) {
            break;
         } else if (rc == 0) {
            ok = false;
            break;
         } else {
            NOT_IMPLEMENTED();
         }
      }
      pclose(stream);
      if (ok && !text.empty()) {
         result = Util_StrdupOrDie(text.c_str());
      }
   }
   if (rootEuid == 0) {
      Id_RaiseToRoot();
   }
   return result;
}

/* The tool's answer without the double quotes around it. */
static char *
LsbOutput(const std::string &tool, const char *option)
{
   std::string command = tool + " " + option + " 2>/dev/null";
   char *text = HostinfoGetCmdOutput(command.c_str());
   if (text == NULL) {
      return NULL;
   }
   const char *start = text[0] == '"' ? text + 1 : text;
   char *value = Util_StrndupOrDie(start, strcspn(start, "\""));
   free(text);
   return value;
}

static void
HostinfoGenericOSNames(char *longName, size_t longSize, char *shortName, size_t shortSize)
{
   int major = Hostinfo_KernelVersionPart(0);
   int minor = Hostinfo_KernelVersionPart(1);
   char generic[64];
   const char *longText = generic;
   const char *shortText;
   if (major == 1 || (major == 2 && minor <= 3)) {
      longText = "Other OSes";
      shortText = "other";
   } else if (major == 2 && minor <= 5) {
      longText = "Other Linux 2.4.x kernel";
      shortText = "other24xlinux";
   } else if (major == 2) {
      longText = "Other Linux 2.6.x kernel";
      shortText = "other26xlinux";
   } else if (major >= 3 && major <= 6) {
      static const char *const longs[] = {"Other Linux 3.x kernel", "Other Linux 4.x kernel",
                                          "Other Linux 5.x kernel", "Other Linux 6.x kernel"};
      static const char *const shorts[] = {"other3xlinux", "other4xlinux", "other5xlinux", "other6xlinux"};
      longText = longs[major - 3];
      shortText = shorts[major - 3];
   } else {
      Str_Format(generic, sizeof generic, "Other Linux %d.%d kernel", major, minor);
      shortText = "other5xlinux";
   }
   if (longName != NULL) {
      CopyBounded(longName, longText, longSize);
   }
   if (shortName != NULL) {
      CopyBounded(shortName, shortText, shortSize);
   }
}

typedef enum {
   SHORT_FIXED,
   SHORT_AMAZON,
   SHORT_ASIANUX,
   SHORT_GENERIC,
   SHORT_CENTOS,
   SHORT_DEBIAN,
   SHORT_REDHAT,
   SHORT_ORACLE,
   SHORT_SUSE,
} HostinfoShortRule;

// Searched from the top for a key contained in the lower-cased text, and the first hit wins, so
// order matters: opensuse stands before suse, and red hat before enterprise linux, because Red Hat
// Enterprise Linux contains both. Keys must be lower case.
static const struct {
   const char *key;
   HostinfoShortRule rule;
   const char *name;
} hostinfoShortNames[] = {
   {"almalinux", SHORT_FIXED, "almaLinux"},
   {"amazon", SHORT_AMAZON, NULL},
   {"annvix", SHORT_FIXED, "Annvix"},
   {"arch", SHORT_FIXED, "Arch"},
   {"arklinux", SHORT_FIXED, "Arklinux"},
   {"asianux", SHORT_ASIANUX, NULL},
   {"aurox", SHORT_FIXED, "Aurox"},
   {"bigcloud", SHORT_GENERIC, NULL},
   {"black cat", SHORT_FIXED, "BlackCat"},
   {"centos", SHORT_CENTOS, NULL},
   {"cobalt", SHORT_FIXED, "Cobalt"},
   {"conectiva", SHORT_FIXED, "Conectiva"},
   {"debian", SHORT_DEBIAN, NULL},
   {"red hat", SHORT_REDHAT, NULL},
   {"enterprise linux", SHORT_ORACLE, NULL},
   {"fedora", SHORT_FIXED, "Fedora"},
   {"gentoo", SHORT_FIXED, "Gentoo"},
   {"immunix", SHORT_FIXED, "Immunix"},
   {"linux-from-scratch", SHORT_FIXED, "Linux-From-Scratch"},
   {"linux-ppc", SHORT_FIXED, "Linux-PPC"},
   {"mandrake", SHORT_FIXED, "mandrake"},
   {"mandriva", SHORT_FIXED, "mandriva"},
   {"miracle linux", SHORT_ASIANUX, NULL},
   {"mklinux", SHORT_FIXED, "MkLinux"},
   {"opensuse", SHORT_FIXED, "opensuse"},
   {"oracle", SHORT_ORACLE, NULL},
   {"pld", SHORT_FIXED, "PLD"},
   {"rocky linux", SHORT_FIXED, "rockyLinux"},
   {"slackware", SHORT_FIXED, "Slackware"},
   {"sme server", SHORT_FIXED, "SMEServer"},
   {"suse", SHORT_SUSE, NULL},
   {"tiny sofa", SHORT_FIXED, "Tiny Sofa"},
   {"turbolinux", SHORT_FIXED, "turbolinux"},
   {"ubuntu", SHORT_FIXED, "ubuntu"},
   {"ultra penguin", SHORT_FIXED, "UltraPenguin"},
   {"united linux", SHORT_FIXED, "UnitedLinux"},
   {"va linux", SHORT_FIXED, "VALinux"},
   {"tessary pelion", SHORT_FIXED, "tessary-pelion"},
   {"yellow dog", SHORT_FIXED, "Yellow Dog"},
};

// The first key found in the text gives the name: SUSE Linux Enterprise Server 15 contains "server
// 15" and becomes sles15. The desktop releases map to the same names.
static const struct {
   const char *key;
   const char *name;
} hostinfoSuseEnterprise[] = {
   {"desktop 10", "sles10"}, {"desktop 11", "sles11"}, {"desktop 12", "sles12"},
   {"desktop 15", "sles15"}, {"desktop 16", "sles16"}, {"server 10", "sles10"},
   {"server 11", "sles11"},  {"server 12", "sles12"},  {"server 15", "sles15"},
   {"server 16", "sles16"},  {"server for sap applications 12", "sles12"},
};

static const struct {
   const char *key;
   const char *name;
} hostinfoSuseOther[] = {{"sun", "sjds"}, {"novell", "nld9"}};

/* False when no row names the distribution. */
static bool
HostinfoDistroShortName(const char *distro, const char *version, char *out, size_t outSize)
{
   // Lowered by hand for A to Z alone, so the locale has no influence on the match.
   std::string lowered = distro;
   for (char &c : lowered) {
      if (c >= 'A' && c <= 'Z') {
         c = (char)(c - 'A' + 'a');
      }
   }
   // strtoul stops at the first character that is no digit, so a version of 9.3 gives 9. With no
   // version given, the first digits anywhere in the text are used, and 0 when there are none.
   unsigned long n = 0;
   if (version != NULL) {
      n = strtoul(version, NULL, 10);
   } else {
      const char *digit = strpbrk(lowered.c_str(), "0123456789");
      n = digit != NULL ? strtoul(digit, NULL, 10) : 0;
   }
   const char *text = lowered.c_str();
   for (const auto &row : hostinfoShortNames) {
      if (strstr(text, row.key) == NULL) {
         continue;
      }
      // The number appears where a rule allows it: CentOS 7 gives centos7 but 5 plain centos,
      // Debian 12 gives debian12 but 4 and lower debian4, and Red Hat Enterprise 9 gives rhel9, or
      // rhel when the number is 0. Amazon raises 0 and 1 to 2. The OrDie calls expect an output
      // buffer large enough for the name.
      switch (row.rule) {
      case SHORT_FIXED:
         Str_FormatOrDie(out, outSize, "%s", row.name);
         break;
      case SHORT_AMAZON:
         Str_FormatOrDie(out, outSize, "amazonlinux%lu", n < 2 ? 2 : n);
         break;
      case SHORT_ASIANUX:
         n > 2 ? Str_FormatOrDie(out, outSize, "asianux%lu", n) : Str_FormatOrDie(out, outSize, "asianux");
         break;
      case SHORT_GENERIC:
         HostinfoGenericOSNames(NULL, 0, out, outSize);
         break;
      case SHORT_CENTOS:
         n > 5 ? Str_FormatOrDie(out, outSize, "centos%lu", n) : Str_FormatOrDie(out, outSize, "centos");
         break;
      case SHORT_DEBIAN:
         n > 4 ? Str_FormatOrDie(out, outSize, "debian%lu", n) : Str_FormatOrDie(out, outSize, "debian4");
         break;
      case SHORT_REDHAT:
         if (strstr(text, "enterprise") == NULL) {
            Str_FormatOrDie(out, outSize, "redhat");
         } else {
            n != 0 ? Str_FormatOrDie(out, outSize, "rhel%lu", n) : Str_FormatOrDie(out, outSize, "rhel");
         }
         break;
      case SHORT_ORACLE:
         n != 0 ? Str_FormatOrDie(out, outSize, "oraclelinux%lu", n) : Str_FormatOrDie(out, outSize, "oraclelinux");
         break;
      case SHORT_SUSE: {
         const char *name = strstr(text, "enterprise") != NULL ? "sles" : "suse";
         if (strstr(text, "enterprise") != NULL) {
            for (const auto &s : hostinfoSuseEnterprise) {
               if (strstr(text, s.key) != NULL) {
                  name = s.name;
                  break;
               }
            }
         } else {
            for (const auto &s : hostinfoSuseOther) {
               if (strstr(text, s.key) != NULL) {
                  name = s.name;
                  break;
               }
            }
         }
         Str_FormatOrDie(out, outSize, "%s", name);
         break;
      }
      }
      return true;
   }
   return false;
}

// The first names stored stay; a later caller finds the flag set and changes nothing. The flag
// turns true after both copies are complete, so a reader that sees it finds whole names. One
// trailing newline is cut from the full name.
static void
HostinfoCacheOSNames(const char *shortName, const char *fullName)
{
   std::string full = fullName;
   if (!full.empty() && full.back() == '\n') {
      full.pop_back();
   }
   while (hostinfoOSNamesLock.test_and_set(std::memory_order_acquire)) {
   }
   if (!hostinfoOSNamesSet.load()) {
      CopyBounded(hostinfoCachedShortName, shortName, sizeof hostinfoCachedShortName);
      CopyBounded(hostinfoCachedFullName, full.c_str(), sizeof hostinfoCachedFullName);
      hostinfoOSNamesSet.store(true);
   }
   hostinfoOSNamesLock.clear(std::memory_order_release);
}

static int
CountSet(char *const *values, size_t count)
{
   int score = 0;
   for (size_t i = 0; i < count; i++) {
      score += values[i] != NULL;
   }
   return score;
}

typedef struct HostinfoFieldCopy {
   int key;
   int field;
} HostinfoFieldCopy;

/*
 * Takes the chosen record's values into the fields and its joined text (after
 * its numKeys values) as the distribution text, with the short name it gives.
 */
static void
TakeDistroRecord(char *const *values, size_t numKeys, const HostinfoFieldCopy *copies, size_t numCopies,
                 const char *version, char *distro, size_t distroSize, char *shortName, size_t shortSize)
{
   // Missing values are skipped, so a field keeps what HostinfoOSData put there first: the
   // distribution name stays the kernel's system name when the record has none.
   for (size_t i = 0; i < numCopies; i++) {
      if (values[copies[i].key] != NULL) {
         CopyBounded(hostinfoFields[copies[i].field], values[copies[i].key], HOSTINFO_FIELD_SIZE);
      }
   }
   CopyBounded(distro, values[numKeys], distroSize);
   if (!HostinfoDistroShortName(distro, version, shortName, shortSize)) {
      HostinfoGenericOSNames(NULL, 0, shortName, shortSize);
   }
}

/* Caches the names unless one of them did not fit its buffer. */
static bool
HostinfoCacheFitted(bool tooSmall, const char *who, const char *shortName, const char *fullName)
{
   if (tooSmall) {
      Log_Warning("%s: Error: buffer too small\n", who);
      return false;
   }
   HostinfoCacheOSNames(shortName, fullName);
   return true;
}

static bool
HostinfoLinux(const struct utsname *un)
{
   /* LSB record: id, release, codename, description copy, then the distribution text. */
   enum { LSB_ID, LSB_RELEASE, LSB_CODENAME, LSB_DESCRIPTION, LSB_NUM };
   char **lsb = NULL;
   int lsbScore = -1;
   std::string tool = RootedPath(HOSTINFO_LSB_PATH);
   if (Posix_AccessUtf8(tool.c_str(), X_OK) == 0) {
      // When the tool gives no description, the release files are read in its place. The tool's
      // record leaves the codename NULL, so it scores 3 at most. description itself becomes the
      // joined text and is freed with the record.
      char *description = LsbOutput(tool, "-sd");
      if (description != NULL) {
         lsb = (char **)Util_CallocOrDie(LSB_NUM + 1, sizeof *lsb);
         lsb[LSB_ID] = LsbOutput(tool, "-si");
         lsb[LSB_RELEASE] = LsbOutput(tool, "-sr");
         lsb[LSB_DESCRIPTION] = Util_StrdupOrDie(description);
         lsb[LSB_NUM] = description;
      } else {
         for (const char *file : hostinfoReleaseFiles) {
            lsb = HostinfoReadDistroFile(false, RootedPath(file).c_str(), hostinfoReleaseKeys, LSB_NUM);
            if (lsb != NULL) {
               break;
            }
         }
      }
      if (lsb != NULL) {
         lsbScore = CountSet(lsb, LSB_NUM);
      }
   }

   char **os = HostinfoReadDistroFile(true, RootedPath("/etc/os-release").c_str(), hostinfoOSReleaseKeys,
                                      OS_NUM_KEYS);
   if (os == NULL) {
      os = HostinfoReadDistroFile(true, RootedPath("/usr/lib/os-release").c_str(), hostinfoOSReleaseKeys,
                                  OS_NUM_KEYS);
   }
   int osScore = os != NULL ? CountSet(os, OS_NUM_KEYS) : -1;

   char distro[HOSTINFO_DISTRO_SIZE] = "";
   char shortName[HOSTINFO_DISTRO_SIZE] = "";
   // The source with more values wins, and os-release wins a tie: six keys found there beat the
   // tool's three. A source that could not be read scores -1. When neither has a value, the
   // generic kernel names stand in.
   if (os != NULL && osScore >= lsbScore) {
      if (osScore > 0) {
         static const HostinfoFieldCopy copies[] = {
            {OS_PRETTY_NAME, HOSTINFO_FIELD_PRETTY_NAME},   {OS_NAME, HOSTINFO_FIELD_DISTRO_NAME},
            {OS_VERSION_ID, HOSTINFO_FIELD_DISTRO_VERSION}, {OS_BUILD_ID, HOSTINFO_FIELD_BUILD_NUMBER},
            {OS_VERSION, HOSTINFO_FIELD_DISTRO_ADDL_VERSION}, {OS_CPE_NAME, HOSTINFO_FIELD_CPE_STRING},
         };
         TakeDistroRecord(os, OS_NUM_KEYS, copies, sizeof copies / sizeof copies[0], os[OS_VERSION_ID], distro,
                          sizeof distro, shortName, sizeof shortName);
      } else {
         HostinfoGenericOSNames(distro, sizeof distro, shortName, sizeof shortName);
      }
   } else if (lsb != NULL && (os != NULL || lsbScore > 0)) {
      static const HostinfoFieldCopy copies[] = {
         {LSB_ID, HOSTINFO_FIELD_DISTRO_NAME},
         {LSB_RELEASE, HOSTINFO_FIELD_DISTRO_VERSION},
         {LSB_DESCRIPTION, HOSTINFO_FIELD_PRETTY_NAME},
      };
      TakeDistroRecord(lsb, LSB_NUM, copies, sizeof copies / sizeof copies[0], lsb[LSB_RELEASE], distro,
                       sizeof distro, shortName, sizeof shortName);
   } else {
      HostinfoGenericOSNames(distro, sizeof distro, shortName, sizeof shortName);
   }
   FreeValues(lsb, LSB_NUM);
   FreeValues(os, OS_NUM_KEYS);

   char fullName[HOSTINFO_FULLNAME_SIZE];
   char shortFull[HOSTINFO_SHORTNAME_SIZE];
   // The short name carries the word size at its end, as in ubuntu-64, and the full name puts the
   // kernel's name and release before the distribution text.
   const char *bits = Hostinfo_Bitness() == 64 ? "-64" : "";
   bool tooSmall = Str_Format(fullName, sizeof fullName, "%s %s %s", un->sysname, un->release, distro) < 0 ||
                   Str_Format(shortFull, sizeof shortFull, "%s%s", shortName, bits) < 0;
   return HostinfoCacheFitted(tooSmall, "HostinfoLinux", shortFull, fullName);
}

static bool
HostinfoBSD(const struct utsname *un)
{
   char fullName[HOSTINFO_FULLNAME_SIZE];
   char shortName[HOSTINFO_SHORTNAME_SIZE];
   int major = Hostinfo_KernelVersionPart(0);
   const char *bits = Hostinfo_Bitness() == 64 ? "-64" : "";
   // The number is part of the name from 11 on: 13.2 gives freeBSD13 and 9.1 plain freeBSD, with
   // -64 added on a 64-bit machine.
   int rc = major > 10 ? Str_Format(shortName, sizeof shortName, "freeBSD%d%s", major, bits)
                       : Str_Format(shortName, sizeof shortName, "freeBSD%s", bits);
   bool tooSmall = rc < 0 || Str_Format(fullName, sizeof fullName, "%s %s", un->sysname, un->release) < 0;
   return HostinfoCacheFitted(tooSmall, "HostinfoBSD", shortName, fullName);
}

static bool
HostinfoSun(const struct utsname *un)
{
   // Two digits and the NUL fill the array, and the 2 in the format holds sscanf to that. Release
   // 5.11 gives solaris11; a release that does not start with "5." and a digit fails.
   char digits[3];
   if (sscanf(un->release, "5.%2[0-9]", digits) != 1) {
      return false;
   }
   char fullName[HOSTINFO_FULLNAME_SIZE];
   char shortName[HOSTINFO_SHORTNAME_SIZE];
   bool tooSmall =
      Str_Format(fullName, sizeof fullName, "%s %s", un->sysname, un->release) < 0 ||
      Str_Format(shortName, sizeof shortName, "solaris%s%s", digits, Hostinfo_Bitness() == 64 ? "-64" : "") < 0;
   return HostinfoCacheFitted(tooSmall, "HostinfoSun", shortName, fullName);
}

/*
 * Builds the "name='value'" text of the set fields. A field that would carry
 * the text past its limit is left out with the ones after it, so that what
 * the text holds stays whole.
 */
static void
HostinfoOSDetailedData(void)
{
   static const char *const name = "HostinfoOSDetailedData";
   hostinfoDetailedData[0] = '\0';
   size_t used = 0;
   for (int i = 0; i < HOSTINFO_NUM_FIELDS; i++) {
      const char *value = hostinfoFields[i];
      if (value[0] == '\0') {
         continue;
      }
      std::string escaped;
      // The added backslashes let a reader find the closing quote of a value: O'S is written as
      // O\'S. Trailing white space is trimmed after that.
      for (const char *p = value; *p != '\0'; p++) {
         if (*p == '\'' || *p == '\\') {
            escaped += '\\';
         }
         escaped += *p;
      }
      while (!escaped.empty() && isspace((unsigned char)escaped.back())) {
         escaped.pop_back();
      }
      std::string text = std::string(hostinfoFieldNames[i]) + "='" + escaped + "'";
      // A single field over its limit empties the whole text, unlike the overflow of the total
      // below, which keeps the fields already written. Both limits leave a byte for the NUL.
      if (text.size() > HOSTINFO_FIELD_SIZE - 1) {
         Log_Warning("%s: Error: detailed data field too large\n", name);
         hostinfoDetailedData[0] = '\0';
         return;
      }
      size_t needed = text.size() + (used > 0 ? 1 : 0);
      if (used + needed > HOSTINFO_DETAILED_SIZE - 1) {
         Log_Warning("%s: detailed data full, %s and later fields left out\n", name, hostinfoFieldNames[i]);
         return;
      }
      if (used > 0) {
         hostinfoDetailedData[used++] = ' ';
      }
      // The NUL is copied with the text, so the buffer is a complete string after each field; used
      // does not count it, and the next field starts over it.
      memcpy(hostinfoDetailedData + used, text.c_str(), text.size() + 1);
      used += text.size();
   }
}

static bool
HostinfoOSData(void)
{
   struct utsname un;
   if (uname(&un) != 0) {
      Log_Warning("%s: uname failed %d\n", "HostinfoOSData", errno);
      return false;
   }
   // Emptied first, since an earlier attempt that failed may have left values here. The values
   // from uname go in next, so that a distribution record can then overwrite the distribution
   // name.
   for (int i = 0; i < HOSTINFO_NUM_FIELDS; i++) {
      hostinfoFields[i][0] = '\0';
   }
   CopyBounded(hostinfoFields[HOSTINFO_FIELD_FAMILY_NAME], un.sysname, HOSTINFO_FIELD_SIZE);
   CopyBounded(hostinfoFields[HOSTINFO_FIELD_DISTRO_NAME], un.sysname, HOSTINFO_FIELD_SIZE);
   CopyBounded(hostinfoFields[HOSTINFO_FIELD_KERNEL_VERSION], un.release, HOSTINFO_FIELD_SIZE);
   CopyBounded(hostinfoFields[HOSTINFO_FIELD_VERSION], un.version, HOSTINFO_FIELD_SIZE);
   CopyBounded(hostinfoFields[HOSTINFO_FIELD_BITNESS], Hostinfo_Bitness() == 64 ? "64" : "32", HOSTINFO_FIELD_SIZE);

   bool ok = false;
   if (strstr(un.sysname, "Linux") != NULL) {
      ok = HostinfoLinux(&un);
   } else if (strstr(un.sysname, "FreeBSD") != NULL) {
      ok = HostinfoBSD(&un);
   } else if (strstr(un.sysname, "SunOS") != NULL) {
      ok = HostinfoSun(&un);
   }
   // Built last because the distribution step may still fill fields; it is built even when that
   // step failed.
   HostinfoOSDetailedData();
   return ok;
}

/* A copy of what the cache holds, once the names are set or can be worked out. */
static char *
HostinfoOSNameCopy(const char *cache)
{
   // A failed attempt is not remembered, so the next call tries again. After a success the buffers
   // are copied without another look at the system, and the caller frees the copy.
   if (!hostinfoOSNamesSet.load() && !HostinfoOSData()) {
      return NULL;
   }
   return Util_StrdupOrDie(cache);
}

char *
Hostinfo_OSFullName(void)
{
   return HostinfoOSNameCopy(hostinfoCachedFullName);
}

char *
Hostinfo_OSShortName(void)
{
   return HostinfoOSNameCopy(hostinfoCachedShortName);
}

char *
Hostinfo_OSDetailedData(void)
{
   return HostinfoOSNameCopy(hostinfoDetailedData);
}
