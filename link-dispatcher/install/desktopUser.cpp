#include "link-dispatcher/install/desktopUser.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <vector>

/* The highest uid of the system accounts, which are never given files. */
static const uid_t kLastSystemUid = 999;

static bool
IsSpace(char c)
{
   return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string
GetDesktopUserNameIn(const std::string &path)
{
   static const std::string kKey = "USERNAME=";
   std::ifstream in(path);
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
   // A user may have put a link where the path was expected: change the link, never what it names.
   return fchownat(AT_FDCWD, path.c_str(), found->pw_uid, found->pw_gid, AT_SYMLINK_NOFOLLOW) == 0;
}
