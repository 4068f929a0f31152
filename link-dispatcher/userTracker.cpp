#include "link-dispatcher/userTracker.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "link-dispatcher/desktopEntry.h"
#include "link-dispatcher/installPaths.h"
#include "link-dispatcher/replaceFile.h"
#include "link-dispatcher/rootLock.h"
#include "link-dispatcher/unitLog.h"
#include "link-dispatcher/userAccount.h"

static bool
IsSpace(char c)
{
   return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string>
TrackedUsersOfText(const std::string &text)
{
   static const std::string kKey = "user=";
   std::vector<std::string> names;
   std::istringstream in(text);
   for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '[' || line[0] == '#' || line.compare(0, kKey.size(), kKey) != 0) {
         continue;
      }
      std::string name;
      for (char c : line.substr(kKey.size())) {
         if (!IsSpace(c)) {
            name += c;
         }
      }
      if (!name.empty()) {
         names.push_back(name);
      }
   }
   return names;
}

std::vector<std::string>
GetTrackedUsersForURLRedirection()
{
   static const char kName[] = "GetTrackedUsersForURLRedirection";
   std::ifstream in(USERS_TRACKER_PATH);
   if (!in.is_open()) {
      UnitLog_Info("%s: Tracker file not found: %s\n", kName, USERS_TRACKER_PATH);
      return {};
   }
   std::ostringstream text;
   text << in.rdbuf();
   std::vector<std::string> names = TrackedUsersOfText(text.str());
   for (const std::string &name : names) {
      UnitLog_Info("%s: Found tracked user: '%s'\n", kName, PrintableText(name).c_str());
   }
   UnitLog_Info("%s: Total tracked users found: %zu\n", kName, names.size());
   return names;
}

static bool
Contains(const std::vector<std::string> &names, const std::string &name)
{
   for (const std::string &known : names) {
      if (known == name) {
         return true;
      }
   }
   return false;
}

bool
TrackUserForURLRedirection(const std::string &userName)
{
   static const char kName[] = "TrackUserForURLRedirection";
   if (userName.empty()) {
      UnitLog_Error("%s: Empty username provided.\n", kName);
      return false;
   }
   // The reader drops white space and splits lines: only names that read back as written, of real accounts.
   const char *problem = UserNameProblem(userName);
   if (problem != nullptr) {
      UnitLog_Error("%s: Refusing to track '%s': %s.\n", kName, PrintableText(userName).c_str(), problem);
      return false;
   }
   UnitLog_Info("%s: Tracking user '%s' for URL redirection.\n", kName, userName.c_str());
   std::string error;
   const std::string path = USERS_TRACKER_PATH;
   if (!MakeFolders(path.substr(0, path.rfind('/')), error)) {
      UnitLog_Error("%s: Failed to create tracker directory: %s\n", kName, error.c_str());
      return false;
   }
   // Another setup may be reading or appending at this moment: read, check and append one at a time. Without
   // the lock the user is still tracked: a concurrent run may then add a second line for the same name, which
   // the reader and the uninstall take in their stride, whereas a user left out keeps the entry after uninstall.
   RootLock lock(USERS_TRACKER_LOCK_PATH, kName, "tracking without it (a concurrent run may repeat a line)");
   std::vector<std::string> tracked = GetTrackedUsersForURLRedirection();
   if (Contains(tracked, userName)) {
      UnitLog_Info("%s: User '%s' already tracked, skipping.\n", kName, userName.c_str());
      return true;
   }
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, DefaultFileMode());
   if (fd < 0) {
      UnitLog_Error("%s: Failed to open tracker file for writing: %s\n", kName, path.c_str());
      return false;
   }
   std::string lines = tracked.empty() ? USERS_TRACKER_SECTION "\n" : "";
   lines += "user=" + userName + "\n";
   // Both lines in one append, so that a run without the lock cannot put its line between them.
   bool written = WriteAllBytes(fd, lines);
   written = close(fd) == 0 && written;
   if (!written) {
      UnitLog_Error("%s: Failed to write user '%s' to tracker file.\n", kName, userName.c_str());
      return false;
   }
   UnitLog_Info("%s: Successfully tracked user '%s'.\n", kName, userName.c_str());
   return true;
}

void
CleanupUserTrackerFile()
{
   static const char kName[] = "CleanupUserTrackerFile";
   bool removed = false;
   std::string error;
   if (!RemoveIfPresent(USERS_TRACKER_PATH, removed, error)) {
      UnitLog_Error("%s: Error removing tracker file: %s\n", kName, error.c_str());
   } else if (removed) {
      UnitLog_Info("%s: Tracker file removed: %s\n", kName, USERS_TRACKER_PATH);
   }
}

void
CleanupTrackedUsers()
{
   static const char kName[] = "CleanupTrackedUsers";
   // From the read to the removal: a user tracked in between would go with the file and keep its entry for good.
   RootLock trackerLock(USERS_TRACKER_LOCK_PATH, kName,
                        "cleaning up without it (a user that a setup tracks meanwhile may be lost)");
   // One user's files (a FIFO among them) must not keep the users behind from being cleaned.
   for (const std::string &name : GetTrackedUsersForURLRedirection()) {
      UserFoldersLock lock(kName, name);
      bool removed = RemoveDesktopEntryFileForUser(name);
      bool refreshed = UpdateMimeDBForUser(name);
      if (!removed || !refreshed) {
         UnitLog_Warning("%s: Cleanup for user '%s' incomplete (%s), going on with the next user\n", kName,
                         PrintableText(name).c_str(),
                         !removed ? "desktop entry not removed" : "MIME cache refresh failed or timed out");
      }
   }
   CleanupUserTrackerFile();
}
