#include "link-dispatcher/toolRun/userAccount.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "log/unitLog.h"

/* The account record's scratch buffer; a record that does not fit is not retried. */
static const size_t kAccountBufferSize = 8192;

static void
CopyRecord(const struct passwd &record, UserAccount &account)
{
   account.name = record.pw_name != nullptr ? record.pw_name : "";
   account.uid = record.pw_uid;
   account.gid = record.pw_gid;
   account.home = record.pw_dir != nullptr ? record.pw_dir : "";
}

bool
LookUpAccount(const std::string &userName, UserAccount &account)
{
   static const char kName[] = "GetHomeDir";
   if (userName.empty()) {
      UnitLog_Error("%s: Empty username provided\n", kName);
      return false;
   }
   std::vector<char> buffer(kAccountBufferSize, 0);
   struct passwd record;
   struct passwd *found = nullptr;
   int error = getpwnam_r(userName.c_str(), &record, buffer.data(), buffer.size(), &found);
   if (error != 0) {
      UnitLog_Error("%s: getpwnam_r failed for user '%s': %s\n", kName, PrintableText(userName).c_str(),
                    strerror(error));
      return false;
   }
   if (found == nullptr) {
      UnitLog_Error("%s: User '%s' not found\n", kName, PrintableText(userName).c_str());
      return false;
   }
   if (record.pw_dir == nullptr || record.pw_dir[0] == '\0') {
      UnitLog_Error("%s: User '%s' has invalid home directory\n", kName, PrintableText(userName).c_str());
      return false;
   }
   CopyRecord(record, account);
   return true;
}

std::string
GetHomeDir(const std::string &userName)
{
   UserAccount account;
   return LookUpAccount(userName, account) ? account.home : std::string();
}

bool
LookUpUid(const std::string &userName, uid_t &uid)
{
   std::vector<char> buffer(kAccountBufferSize, 0);
   struct passwd record;
   struct passwd *found = nullptr;
   if (userName.empty() || getpwnam_r(userName.c_str(), &record, buffer.data(), buffer.size(), &found) != 0 ||
       found == nullptr) {
      return false;
   }
   uid = record.pw_uid;
   return true;
}

bool
LookUpAccountByUid(uid_t uid, UserAccount &account)
{
   std::vector<char> buffer(kAccountBufferSize, 0);
   struct passwd record;
   struct passwd *found = nullptr;
   if (getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
      return false;
   }
   CopyRecord(record, account);
   return true;
}

static bool
IsControlOrSpace(unsigned char c)
{
   return c < 0x20 || c == 0x7f || c == ' ';
}

bool
IsAcceptableUserName(const std::string &userName)
{
   if (userName.empty()) {
      return false;
   }
   for (char c : userName) {
      if (IsControlOrSpace((unsigned char)c)) {
         return false;
      }
   }
   return true;
}

const char *
UserNameProblem(const std::string &userName)
{
   if (!IsAcceptableUserName(userName)) {
      return "it holds white space or control characters";
   }
   UserAccount account;
   return LookUpAccount(userName, account) ? nullptr : "no such account";
}

std::string
PrintableText(const std::string &text)
{
   std::string shown = text;
   for (char &c : shown) {
      if ((unsigned char)c < 0x20 || c == 0x7f) {
         c = '?';
      }
   }
   return shown;
}

/* A folder on the way may belong to the account or to root; anyone else could redirect root. */
static bool
OwnedByAccountOrRoot(int fd, const UserAccount &account)
{
   struct stat st;
   if (fstat(fd, &st) != 0) {
      return false;
   }
   if (st.st_uid != account.uid && st.st_uid != 0) {
      errno = EPERM;
      return false;
   }
   return true;
}

int
OpenFolderOfAccount(const UserAccount &account, const std::vector<std::string> &components)
{
   // The home's own path comes from the account database, which only root writes.
   int fd = open(account.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd < 0) {
      return -1;
   }
   if (!OwnedByAccountOrRoot(fd, account)) {
      int saved = errno;
      close(fd);
      errno = saved;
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
      if (!OwnedByAccountOrRoot(fd, account)) {
         saved = errno;
         close(fd);
         errno = saved;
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
