/*
 * An exclusive lock that root's runs take on a lock file of their own: the
 * file is root's, mode 0600, in the plug-in folder that only root may
 * write, so no user can open it, and none can hold the lock and keep root
 * waiting (flock needs no more than a read-only descriptor). The lock is
 * held from construction to destruction; it never waits for a user.
 */
#ifndef QV_LINKDISPATCHER_INSTALL_ROOTLOCK_H
#define QV_LINKDISPATCHER_INSTALL_ROOTLOCK_H

class RootLock {
public:
   /*
    * Opens the lock file at path (made mode 0600 when missing, never through
    * a link) and waits for its exclusive lock. Where the file is not a
    * regular file of the caller's (root's) with no group or other rights, or
    * the lock cannot be had, logs at warning level "<name>: Cannot lock
    * <path> (<why>): <withoutLock>" and Held() is false.
    */
   RootLock(const char *path, const char *name, const char *withoutLock);
   ~RootLock();
   RootLock(const RootLock &) = delete;
   RootLock &operator=(const RootLock &) = delete;

   bool Held() const { return fd_ >= 0; }

private:
   int fd_ = -1;
};

#endif
