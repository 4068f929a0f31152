#include "link-dispatcher/toolRun/procView.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

FILE *
ProcView_Fopen(int viewFd, const std::string &path)
{
   int fd = openat(viewFd, path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return nullptr;
   }
   FILE *file = fdopen(fd, "re");
   if (file == nullptr) {
      int error = errno;
      close(fd);
      errno = error;
   }
   return file;
}

DIR *
ProcView_Opendir(int viewFd, const std::string &path)
{
   int fd = openat(viewFd, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd < 0) {
      return nullptr;
   }
   DIR *folder = fdopendir(fd);
   if (folder == nullptr) {
      int error = errno;
      close(fd);
      errno = error;
   }
   return folder;
}

bool
ProcView_IsProcfs(int dirFd)
{
   struct statfs fs;
   return fstatfs(dirFd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

/* The pids of an "NSpid:" line after its name: how many, and the first; 0 where it is not a list of them. */
static int
ReadPidList(const char *text, long &first)
{
   int count = 0;
   for (const char *at = text;;) {
      char *end = nullptr;
      const long pid = strtol(at, &end, 10);
      if (end == at) {
         while (*at == ' ' || *at == '\t') {
            at++;
         }
         return *at == '\n' || *at == '\0' ? count : 0;
      }
      first = count == 0 ? pid : first;
      count++;
      at = end;
   }
}

bool
ProcView_ReadStatus(int viewFd, const std::string &entry, ProcViewStatus &status)
{
   FILE *in = ProcView_Fopen(viewFd, entry + "/status");
   status.opened = in != nullptr;
   if (in == nullptr) {
      return false;
   }
   bool any = false;
   for (char line[256]; fgets(line, sizeof line, in) != nullptr;) {
      any = true;
      const bool field = sscanf(line, "State: %c", &status.state) == 1 ||
                         sscanf(line, "Tgid: %ld", &status.group) == 1 ||
                         sscanf(line, "PPid: %ld", &status.parent) == 1 ||
                         sscanf(line, "TracerPid: %ld", &status.tracer) == 1 ||
                         sscanf(line, "Threads: %ld", &status.threads) == 1 ||
                         sscanf(line, "Uid: %ld %ld %ld %ld", &status.uids[0], &status.uids[1], &status.uids[2],
                                &status.uids[3]) >= 1;
      if (!field && strncmp(line, "NSpid:", 6) == 0 && status.nsPidLevels < 0) {
         status.nsPidLevels = ReadPidList(line + 6, status.nsPid);
      }
   }
   fclose(in);
   return any;
}

pid_t
ProcView_Parent(int viewFd, const std::string &entry)
{
   ProcViewStatus status;
   return ProcView_ReadStatus(viewFd, entry, status) && status.parent > 0 ? (pid_t)status.parent : 0;
}

/* One "NSpid:" entry, and that getpid(), says the two are the same; a kernel without the line: the "self" link. */
bool
ProcView_ShowsOwnPids(int dirFd)
{
   if (!ProcView_IsProcfs(dirFd)) {
      return false;
   }
   const long own = (long)getpid();
   ProcViewStatus status;
   ProcView_ReadStatus(dirFd, "self", status);
   if (status.nsPidLevels >= 0) {
      return status.nsPidLevels == 1 && status.nsPid == own;
   }
   char link[32];
   ssize_t got = readlinkat(dirFd, "self", link, sizeof link - 1);
   if (got <= 0) {
      return false;
   }
   link[got] = '\0';
   return strtol(link, nullptr, 10) == own;
}

bool
ProcView_IsWritable(int dirFd)
{
   struct statvfs fs;
   return fstatvfs(dirFd, &fs) == 0 && (fs.f_flag & ST_RDONLY) == 0;
}

/* A process file system of this process's PID namespace, attached nowhere. */
static int
OpenDetachedProc(int &error)
{
   int context = fsopen("proc", FSOPEN_CLOEXEC);
   if (context < 0) {
      error = errno;
      return -1;
   }
   int mount = -1;
   if (fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0) {
      mount = fsmount(context, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
   }
   error = mount < 0 ? errno : 0;
   close(context);
   return mount;
}

/*
 * In the child of OpenProcOfOwnNamespace: a process file system mounted
 * over /proc in a mount namespace of its own. Its mounts are made private
 * first, from "/" or, where "/" is no mount point (a chroot of a plain
 * folder), from /proc itself, so that the new mount reaches no other
 * namespace; where neither can be made private nothing is mounted.
 */
static int
MountProcInOwnNamespace(int &error)
{
   if (unshare(CLONE_NEWNS) != 0 || (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
                                     mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
      error = errno;
      return -1;
   }
   if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      error = errno;
      return -1;
   }
   const int proc = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
   error = proc < 0 ? errno : 0;
   return proc;
}

/*
 * Where fsopen is refused: a process file system that a child mounts in a
 * mount namespace of its own and hands back through a socket. The child's
 * end ends its namespace; the mount stays, detached, for as long as the
 * descriptor is open. The program has one thread, so the child may use the
 * C library as a fork's child does.
 */
static int
OpenProcOfOwnNamespace(int &error)
{
   int pair[2];
   if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      error = errno;
      return -1;
   }
   const pid_t child = fork();
   if (child < 0) {
      error = errno;
      close(pair[0]);
      close(pair[1]);
      return -1;
   }
   if (child == 0) {
      close(pair[0]);
      int childError = 0;
      const int proc = MountProcInOwnNamespace(childError);
      char control[CMSG_SPACE(sizeof(int))] = {};
      struct iovec data = {&childError, sizeof childError};
      struct msghdr message = {};
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      if (proc >= 0) {
         message.msg_control = control;
         message.msg_controllen = sizeof control;
         struct cmsghdr *header = CMSG_FIRSTHDR(&message);
         header->cmsg_level = SOL_SOCKET;
         header->cmsg_type = SCM_RIGHTS;
         header->cmsg_len = CMSG_LEN(sizeof(int));
         memcpy(CMSG_DATA(header), &proc, sizeof proc);
      }
      _exit(sendmsg(pair[1], &message, MSG_NOSIGNAL) < 0 ? 1 : 0);
   }
   close(pair[1]);
   int childError = ENOTSUP;
   char control[CMSG_SPACE(sizeof(int))] = {};
   struct iovec data = {&childError, sizeof childError};
   struct msghdr message = {};
   message.msg_iov = &data;
   message.msg_iovlen = 1;
   message.msg_control = control;
   message.msg_controllen = sizeof control;
   ssize_t got;
   do {
      got = recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC);
   } while (got < 0 && errno == EINTR);
   int proc = -1;
   const struct cmsghdr *header = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
   if (header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
       header->cmsg_len == CMSG_LEN(sizeof(int))) {
      memcpy(&proc, CMSG_DATA(header), sizeof proc);
   }
   error = proc >= 0 ? 0 : (got == (ssize_t)sizeof childError && childError != 0 ? childError : ENOTSUP);
   close(pair[0]);
   int status = 0;
   while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
   }
   return proc;
}

/* One of this process's own pids, and writable where asked: from the first way that gives one. */
static int
OpenProc(bool writable, std::string &why)
{
   int proc = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
   if (proc >= 0 && ProcView_ShowsOwnPids(proc) && (!writable || ProcView_IsWritable(proc))) {
      return proc;
   }
   const char *seen = proc < 0                        ? strerror(errno)
                      : !ProcView_IsProcfs(proc)       ? "no process file system"
                      : !ProcView_ShowsOwnPids(proc)   ? "the pids of another PID namespace"
                                                       : "read-only";
   if (proc >= 0) {
      close(proc);
   }
   int detachedError = 0;
   int ownError = 0;
   for (int (*way)(int &) : {OpenDetachedProc, OpenProcOfOwnNamespace}) {
      int &error = way == OpenDetachedProc ? detachedError : ownError;
      int view = way(error);
      if (view >= 0 && ProcView_ShowsOwnPids(view) && (!writable || ProcView_IsWritable(view))) {
         return view;
      }
      if (view >= 0) {
         close(view);
         error = ENOTSUP;
      }
   }
   why = std::string("/proc: ") + seen + "; a process file system of its own: " + strerror(detachedError) +
         ", mounted in a mount namespace of its own: " + strerror(ownError);
   return -1;
}

int
ProcView_Open(std::string &why)
{
   return OpenProc(false, why);
}

int
ProcView_OpenWritable(std::string &why)
{
   return OpenProc(true, why);
}
