#include "link-dispatcher/install/accountFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "link-dispatcher/toolRun/folderWalk.h"

/* A folder on the way may belong to the account or to root; anyone else could redirect root. */
static bool
OwnedByAccountOrRoot(const struct stat &st, const UserAccount &account)
{
   return st.st_uid == account.uid || st.st_uid == 0;
}

/* The errno that tells why a walk did not reach its folder. */
static int
ErrorOfWalk(const FolderWalk &walk)
{
   switch (walk.end) {
   case FOLDER_WALK_LINK_BELOW:
   case FOLDER_WALK_OTHERS_LINK:
      return ELOOP;
   case FOLDER_WALK_OWNER:
      return EPERM;
   default:
      return walk.error != 0 ? walk.error : EINVAL;
   }
}

int
OpenFolderOfAccount(const UserAccount &account, const std::vector<std::string> &components)
{
   // The home's path comes from the account database, which only root writes; what lies on it may be anyone's.
   FolderWalkRules rules;
   rules.guardWritable = true;
   rules.ownerChecked = true;
   rules.owner = account.uid;
   FolderWalk walk = FolderWalk_Open(account.home, rules);
   if (!walk.Reached()) {
      errno = ErrorOfWalk(walk);
      return -1;
   }
   if (!OwnedByAccountOrRoot(walk.Folder().st, account)) {
      errno = EPERM;
      return -1;
   }
   int fd = openat(walk.Folder().fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd < 0) {
      return -1;
   }
   for (const std::string &component : components) {
      int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int saved = errno;
      close(fd);
      if (next < 0) {
         errno = saved;
         return -1;
      }
      fd = next;
      struct stat st;
      const int error = fstat(fd, &st) != 0 ? errno : OwnedByAccountOrRoot(st, account) ? 0 : EPERM;
      if (error != 0) {
         close(fd);
         errno = error;
         return -1;
      }
   }
   return fd;
}

AccountFileRead
ReadAccountFileAt(int folder, const char *name, size_t limit, std::string &text, off_t &size)
{
   text.clear();
   size = 0;
   int fd = openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0) {
      return ACCOUNT_FILE_MISSING;
   }
   struct stat st;
   if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return ACCOUNT_FILE_NOT_REGULAR;
   }
   size = st.st_size;
   char chunk[4096];
   while (text.size() < limit) {
      size_t want = std::min(sizeof chunk, limit - text.size());
      ssize_t got = read(fd, chunk, want);
      if (got < 0 && errno == EINTR) {
         continue;
      }
      if (got <= 0) {
         break;
      }
      text.append(chunk, (size_t)got);
   }
   close(fd);
   return ACCOUNT_FILE_READ;
}

int
MakeFolderAsAccountAt(int folder, const char *name, mode_t mode, const UserAccount &account)
{
   struct stat st;
   if (fstat(folder, &st) != 0) {
      return errno;
   }
   // In a folder of the account's own the owner's bits alone decide, not root's groups.
   if (st.st_uid != account.uid) {
      return EPERM;
   }
   // The file-system ids alone, of this thread alone: the process keeps its own, and they come back at once.
   const uid_t previousFsUid = (uid_t)setfsuid((uid_t)-1);
   const gid_t previousFsGid = (gid_t)setfsgid((gid_t)-1);
   setfsgid(account.gid);
   setfsuid(account.uid);
   int result = 0;
   // setfsuid tells no failure; asked with an id that no account has, it answers the one in force.
   if ((uid_t)setfsuid((uid_t)-1) != account.uid || (gid_t)setfsgid((gid_t)-1) != account.gid) {
      result = EPERM;
   } else if (mkdirat(folder, name, mode) != 0) {
      result = errno;
   }
   setfsuid(previousFsUid);
   setfsgid(previousFsGid);
   return result;
}
