#include "link-dispatcher/install/desktopUser.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "link-dispatcher/install/accountFiles.h"
#include "link-dispatcher/toolRun/folderWalk.h"

/*
 * The folder of path, reached by the walk that follows no link below a
 * folder that someone but root may write (folderWalk.h), and its last
 * name; the folder's descriptor (O_PATH), or -1.
 */
static int
OpenFolderOf(const std::string &path, std::string &name)
{
   std::string whole = path;
   if (whole[0] != '/') {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof cwd) == nullptr) {
         return -1;
      }
      whole = std::string(cwd) + "/" + whole;
   }
   const size_t slash = whole.rfind('/');
   name = whole.substr(slash + 1);
   if (name.empty() || name == "." || name == "..") {
      return -1;
   }
   FolderWalkRules rules;
   rules.guardWritable = true;
   FolderWalk walk = FolderWalk_Open(slash == 0 ? "/" : whole.substr(0, slash), rules);
   return walk.Reached() ? dup(walk.Folder().fd) : -1;
}

/* How much of a desktop-id file is read: a few lines are real, the rest of a larger file is not read. */
static const size_t kDesktopIdReadLimit = 64 * 1024;

/* The text of a regular file at path, never through a link there nor waiting on a FIFO; "" where there is none. */
static std::string
ReadSmallFile(const std::string &path)
{
   std::string name, text;
   const int folder = path.empty() ? -1 : OpenFolderOf(path, name);
   if (folder < 0) {
      return text;
   }
   off_t size = 0;
   if (ReadAccountFileAt(folder, name.c_str(), kDesktopIdReadLimit, text, size) != ACCOUNT_FILE_READ) {
      text.clear();
   }
   close(folder);
   return text;
}

static bool
IsSpace(char c)
{
   return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string
GetDesktopUserNameIn(const std::string &path)
{
   static const std::string kKey = "USERNAME=";
   // The agent's folder is one that the session's users write (their port files): root reads only what is there.
   std::istringstream in(ReadSmallFile(path));
   for (std::string line; std::getline(in, line);) {
      size_t start = 0;
      while (start < line.size() && IsSpace(line[start])) {
         start++;
      }
      if (start == line.size() || line[start] == '#' || line.compare(start, kKey.size(), kKey) != 0) {
         continue;
      }
      std::string value = line.substr(start + kKey.size());
      while (!value.empty() && IsSpace(value.back())) {
         value.pop_back();
      }
      if (!value.empty()) {
         return value;
      }
   }
   return std::string();
}

std::string
GetDesktopUserName(const std::string &displayNumber)
{
   return GetDesktopUserNameIn(DESKTOP_ID_FILE_PREFIX + displayNumber);
}

std::string
DisplayNumberFromSuffix(const std::string &text)
{
   size_t underscore = text.rfind('_');
   if (underscore == std::string::npos || underscore + 1 == text.size()) {
      return std::string();
   }
   std::string digits = text.substr(underscore + 1);
   for (char c : digits) {
      if (c < '0' || c > '9') {
         return std::string();
      }
   }
   return digits;
}

std::string
GetDesktopUserNameFromSuffix(const std::string &text)
{
   std::string number = DisplayNumberFromSuffix(text);
   return number.empty() ? std::string() : GetDesktopUserName(number);
}

/* The highest uid of the system accounts, which are never given files. */
static const uid_t kLastSystemUid = 999;

bool
ChownToUser(const std::string &path, const std::string &userName)
{
   if (path.empty() || userName.empty()) {
      return false;
   }
   struct passwd entry;
   struct passwd *found = nullptr;
   std::vector<char> buffer(16384);
   if (getpwnam_r(userName.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
       found->pw_uid <= kLastSystemUid) {
      return false;
   }
   // A user may have put a link where the path was expected, or on the way there: change the link, never what
   // it names, and follow none below a folder that someone but root may write.
   std::string name;
   const int folder = OpenFolderOf(path, name);
   if (folder < 0) {
      return false;
   }
   const bool changed = fchownat(folder, name.c_str(), found->pw_uid, found->pw_gid, AT_SYMLINK_NOFOLLOW) == 0;
   close(folder);
   return changed;
}
