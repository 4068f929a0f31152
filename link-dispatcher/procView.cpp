/*
 * Finds a process file system that numbers processes the way this process does, and opens files
 * and folders inside it. ProcView_Open tries the mounted /proc first and falls back to a detached
 * mount of its own; either one must pass ProcView_ShowsOwnPids before its descriptor is handed
 * out. The other functions take such a descriptor and leave it open, so closing it stays with
 * whoever called ProcView_Open.
 */
#include "link-dispatcher/procView.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

// A relative path is resolved below viewFd; an absolute one would ignore it. On success the stream
// owns the new descriptor, so fclose releases both.
FILE *
ProcView_Fopen(int viewFd, const std::string &path)
{
   int fd = openat(viewFd, path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return nullptr;
   }
   FILE *file = fdopen(fd, "re");
   if (file == nullptr) {
      // close may overwrite errno, and the caller should see why fdopen failed.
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

/*
 * "NSpid:" lists this process's pid in every namespace from the one of the
 * file system down to its own: one entry, and that getpid(), says the two
 * are the same. A kernel without the line: the "self" link names the pid.
 */
bool
ProcView_IsProcfs(int dirFd)
{
   struct statfs fs;
   return fstatfs(dirFd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

bool
ProcView_ShowsOwnPids(int dirFd)
{
   if (!ProcView_IsProcfs(dirFd)) {
      return false;
   }
   const long own = (long)getpid();
   FILE *status = ProcView_Fopen(dirFd, "self/status");
   if (status != nullptr) {
      char line[256];
      while (fgets(line, sizeof line, status) != nullptr) {
         if (strncmp(line, "NSpid:", 6) != 0) {
            continue;
         }
         fclose(status);
         char *end = nullptr;
         long first = strtol(line + 6, &end, 10);
         // With pid 4211, "NSpid: 4211" leaves end at the line feed and passes; "NSpid: 4211 7"
         // leaves it at the 7 and fails, although the first number matches.
         while (*end == ' ' || *end == '\t') {
            end++;
         }
         return end != line + 6 && first == own && (*end == '\n' || *end == '\0');
      }
      fclose(status);
   }
   char link[32];
   ssize_t got = readlinkat(dirFd, "self", link, sizeof link - 1);
   if (got <= 0) {
      return false;
   }
   // readlinkat writes no terminator, which is why one byte of the buffer was held back.
   link[got] = '\0';
   return strtol(link, nullptr, 10) == own;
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
   // Read before close can change errno. If the create step failed, fsmount was skipped and errno
   // still tells of fsconfig.
   error = mount < 0 ? errno : 0;
   close(context);
   return mount;
}

int
ProcView_Open(std::string &why)
{
   int proc = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
   if (proc >= 0 && ProcView_ShowsOwnPids(proc)) {
      return proc;
   }
   // Worked out while proc is still open, because ProcView_IsProcfs needs the descriptor.
   const char *seen = proc < 0                  ? strerror(errno)
                      : !ProcView_IsProcfs(proc) ? "no process file system"
                                                 : "the pids of another PID namespace";
   if (proc >= 0) {
      close(proc);
   }
   int error = 0;
   int detached = OpenDetachedProc(error);
   if (detached >= 0 && ProcView_ShowsOwnPids(detached)) {
      return detached;
   }
   if (detached >= 0) {
      close(detached);
      // The mount itself succeeded, so error is 0 here; without a value of its own the message
      // would end in "Success".
      error = ENOTSUP;
   }
   why = std::string("/proc: ") + seen + "; a process file system of its own: " + strerror(error);
   return -1;
}
