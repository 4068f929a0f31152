/*
 * Opens or creates the lock file, checks it through the open descriptor and blocks in flock; the
 * descriptor is kept only on success, so closing it in the destructor releases the lock.
 */
#include "link-dispatcher/install/rootLock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/unitLog.h"

RootLock::RootLock(const char *path, const char *name, const char *withoutLock)
{
   // O_NONBLOCK: something other than a regular file at the path must not hold the open itself.
   int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
   struct stat st;
   const char *problem = nullptr;
   if (fd < 0) {
      problem = strerror(errno);
   } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
      problem = "not a regular file of root's that only root may open";
   } else {
      int locked;
      // A signal can interrupt the wait with EINTR, which is no failure, so the wait starts again.
      while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (locked == 0) {
         fd_ = fd;
         return;
      }
      problem = strerror(errno);
   }
   if (fd >= 0) {
      close(fd);
   }
   UnitLog_Warning("%s: Cannot lock %s (%s): %s\n", name, path, problem, withoutLock);
}

RootLock::~RootLock()
{
   if (fd_ >= 0) {
      close(fd_);
   }
}
