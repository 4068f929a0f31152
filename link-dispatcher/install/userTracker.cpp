#include "link-dispatcher/install/userTracker.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <sstream>

#include "link-dispatcher/install/accountNames.h"
#include "link-dispatcher/install/desktopEntry.h"
#include "link-dispatcher/install/installPaths.h"
#include "link-dispatcher/install/replaceFile.h"
#include "link-dispatcher/install/rootLock.h"
#include "log/unitLog.h"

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

/* What a read of a tracker file found. */
struct TrackerFile {
   // READ: a regular file of root's, read whole. UNREADABLE: one that could not be read, to be kept as it is.
   enum { MISSING, NOT_ROOTS, UNREADABLE, READ } state = MISSING;
   std::string text;
   mode_t mode = 0;
};

/*
 * Reads the file at path without following a link, and only a regular file
 * of root's: the tracker's names decide whose homes root works in. A FIFO
 * there must not hold the open (O_NONBLOCK).
 */
static TrackerFile
ReadTrackerText(const char *path)
{
   TrackerFile file;
   int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      file.state = errno == ENOENT ? TrackerFile::MISSING : errno == ELOOP ? TrackerFile::NOT_ROOTS
                                                                          : TrackerFile::UNREADABLE;
      return file;
   }
   struct stat st;
   if (fstat(fd, &st) != 0) {
      file.state = TrackerFile::UNREADABLE;
      close(fd);
      return file;
   }
   if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      file.state = TrackerFile::NOT_ROOTS;
      close(fd);
      return file;
   }
   char buffer[4096];
   ssize_t got;
   while ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
      if (got > 0) {
         file.text.append(buffer, (size_t)got);
      }
   }
   close(fd);
   if (got < 0) {
      file.text.clear();
      file.state = TrackerFile::UNREADABLE;
      return file;
   }
   file.state = TrackerFile::READ;
   file.mode = st.st_mode & 07777;
   return file;
}

/* The same, with GetTrackedUsersForURLRedirection's line where nothing is read. */
static TrackerFile
ReadTrackerFile(const char *path)
{
   static const char kName[] = "GetTrackedUsersForURLRedirection";
   TrackerFile file = ReadTrackerText(path);
   if (file.state == TrackerFile::MISSING || file.state == TrackerFile::UNREADABLE) {
      UnitLog_Info("%s: Tracker file not found: %s\n", kName, path);
   } else if (file.state == TrackerFile::NOT_ROOTS) {
      UnitLog_Warning("%s: Ignoring tracker file %s: not a regular file of root's\n", kName, path);
   }
   return file;
}

/* The names of a tracker file that was read, each logged as the reading rules accept it; none otherwise. */
static std::vector<std::string>
LoggedNamesOf(const TrackerFile &file)
{
   static const char kName[] = "GetTrackedUsersForURLRedirection";
   if (file.state != TrackerFile::READ) {
      return {};
   }
   std::vector<std::string> names = TrackedUsersOfText(file.text);
   for (const std::string &name : names) {
      UnitLog_Info("%s: Found tracked user: '%s'\n", kName, PrintableText(name).c_str());
   }
   UnitLog_Info("%s: Total tracked users found: %zu\n", kName, names.size());
   return names;
}

std::vector<std::string>
GetTrackedUsersForURLRedirection()
{
   return LoggedNamesOf(ReadTrackerFile(USERS_TRACKER_PATH));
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
   if (!MakeFolders(PLUGIN_FOLDER, error)) {
      UnitLog_Error("%s: Failed to create tracker directory: %s\n", kName, error.c_str());
      return false;
   }
   // Another setup may be reading or writing at this moment: read, check and write one at a time. Without
   // the lock the user is still tracked: a user left out keeps the entry after uninstall.
   RootLock lock(USERS_TRACKER_LOCK_PATH, kName, "tracking without it (a concurrent run may lose or repeat a line)");
   int folder = open(PLUGIN_FOLDER, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (folder < 0) {
      UnitLog_Error("%s: Failed to open tracker file for writing: %s\n", kName, USERS_TRACKER_PATH);
      return false;
   }
   // Under the lock no live rewrite of another run has a temporary file: any there was cut short.
   if (lock.Held()) {
      for (const std::string &leftover : RemoveTemporaryLeftoversAt(folder, USERS_TRACKER_NAME)) {
         UnitLog_Info("%s: Removed %s/%s, left by an interrupted tracker write\n", kName, PLUGIN_FOLDER,
                      leftover.c_str());
      }
   }
   const TrackerFile file = ReadTrackerFile(USERS_TRACKER_PATH);
   const std::vector<std::string> tracked = LoggedNamesOf(file);
   if (Contains(tracked, userName)) {
      close(folder);
      UnitLog_Info("%s: User '%s' already tracked, skipping.\n", kName, userName.c_str());
      return true;
   }
   // A rewrite of what could not be read would drop every user in it.
   if (file.state == TrackerFile::UNREADABLE) {
      close(folder);
      UnitLog_Error("%s: Failed to write user '%s' to tracker file.\n", kName, userName.c_str());
      return false;
   }
   // The whole text anew: an append cut by a full disk would leave a part of a name, which the next line
   // would extend into a name of no one. A line that an older write left without its line feed is ended.
   // What is no regular file of root's is replaced, not read on.
   const bool read = file.state == TrackerFile::READ;
   std::string content = read ? file.text : std::string();
   if (!content.empty() && content.back() != '\n') {
      content += '\n';
   }
   if (tracked.empty()) {
      content += USERS_TRACKER_SECTION "\n";
   }
   content += "user=" + userName + "\n";
   int errorNumber = 0;
   ReplaceResult result = ReplaceFileContentAt(folder, USERS_TRACKER_NAME, content,
                                               read ? file.mode : DefaultFileMode(), error, errorNumber);
   close(folder);
   if (result == REPLACE_OPEN_FAILED) {
      UnitLog_Error("%s: Failed to open tracker file for writing: %s\n", kName, USERS_TRACKER_PATH);
      return false;
   }
   if (result != REPLACE_DONE) {
      UnitLog_Error("%s: Failed to write user '%s' to tracker file.\n", kName, userName.c_str());
      return false;
   }
   UnitLog_Info("%s: Successfully tracked user '%s'.\n", kName, userName.c_str());
   return true;
}

/* Removes what stands at path (the tracker, or the file it was moved to), with CleanupUserTrackerFile's lines. */
static void
RemoveTrackerFile(const char *path)
{
   static const char kName[] = "CleanupUserTrackerFile";
   bool removed = false;
   std::string error;
   if (!RemoveIfPresent(path, removed, error)) {
      UnitLog_Error("%s: Error removing tracker file: %s\n", kName, error.c_str());
   } else if (removed) {
      UnitLog_Info("%s: Tracker file removed: %s\n", kName, path);
   }
}

void
CleanupUserTrackerFile()
{
   RemoveTrackerFile(USERS_TRACKER_PATH);
}

/* Whether the tracker names the user now (read under its lock, without a line per name). */
static bool
TrackedNow(const std::string &userName)
{
   RootLock lock(USERS_TRACKER_LOCK_PATH, "CleanupTrackedUsers", "reading the tracker without it");
   return Contains(TrackedUsersOfText(ReadTrackerText(USERS_TRACKER_PATH).text), userName);
}

/*
 * Removes each user's entry and refreshes that user's MIME cache, under the
 * user's lock. With keepRetracked, a user that the tracker names again (a
 * setup tracked it after the tracker was moved aside, under the same lock)
 * keeps its entry.
 */
static void
WalkUsers(const std::vector<std::string> &names, bool keepRetracked)
{
   static const char kName[] = "CleanupTrackedUsers";
   // One user's files (a FIFO among them) must not keep the users behind from being cleaned.
   for (const std::string &name : names) {
      UserFoldersLock lock(kName, name);
      if (keepRetracked && TrackedNow(name)) {
         UnitLog_Info("%s: User '%s' was set up again during the uninstall, keeping its entry\n", kName,
                      PrintableText(name).c_str());
         continue;
      }
      bool removed = RemoveDesktopEntryFileForUser(name);
      bool refreshed = UpdateMimeDBForUser(name);
      if (!removed || !refreshed) {
         UnitLog_Warning("%s: Cleanup for user '%s' incomplete (%s), going on with the next user\n", kName,
                         PrintableText(name).c_str(),
                         !removed ? "desktop entry not removed" : "MIME cache refresh failed or timed out");
      }
   }
}

/*
 * Reads the moved tracker, lets go of the tracker's lock (when held here),
 * walks the names, and removes the moved file; one that cannot be read
 * stays for the next uninstall.
 */
static void
WalkAndRemoveMovedTracker(std::optional<RootLock> &trackerLock)
{
   const TrackerFile moved = ReadTrackerFile(USERS_TRACKER_ASIDE_PATH);
   trackerLock.reset();
   WalkUsers(LoggedNamesOf(moved), true);
   if (moved.state == TrackerFile::UNREADABLE) {
      UnitLog_Warning("CleanupTrackedUsers: Keeping %s, which could not be read, for the next uninstall\n",
                      USERS_TRACKER_ASIDE_PATH);
      return;
   }
   RemoveTrackerFile(USERS_TRACKER_ASIDE_PATH);
}

void
CleanupTrackedUsers()
{
   static const char kName[] = "CleanupTrackedUsers";
   // The moved file is this walk's alone: another uninstall that moved the tracker meanwhile would move it
   // over the list still being walked, and a walk that ends removes the moved file.
   RootLock walkLock(USERS_WALK_LOCK_PATH, kName, "cleaning up without it (a concurrent uninstall may lose a user)");
   // A list that an uninstall ended mid-walk left: its users keep their entries otherwise.
   struct stat st;
   if (lstat(USERS_TRACKER_ASIDE_PATH, &st) == 0) {
      UnitLog_Info("%s: Taking up %s, left by an interrupted uninstall\n", kName, USERS_TRACKER_ASIDE_PATH);
      std::optional<RootLock> none;
      WalkAndRemoveMovedTracker(none);
   }
   std::optional<RootLock> trackerLock;
   trackerLock.emplace(USERS_TRACKER_LOCK_PATH, kName,
                       "cleaning up without it (a user that a setup tracks meanwhile may be lost)");
   struct stat aside;
   std::string problem;
   if (lstat(USERS_TRACKER_ASIDE_PATH, &aside) == 0) {
      problem = std::string(USERS_TRACKER_ASIDE_PATH) + " is still there";
   } else if (rename(USERS_TRACKER_PATH, USERS_TRACKER_ASIDE_PATH) != 0) {
      if (errno == ENOENT) {
         UnitLog_Info("%s: Tracker file not found: %s\n", "GetTrackedUsersForURLRedirection", USERS_TRACKER_PATH);
         return;
      }
      problem = strerror(errno);
   }
   if (problem.empty()) {
      WalkAndRemoveMovedTracker(trackerLock);
      return;
   }
   // The tracker stays, naming users whose entries the walk removes: the next uninstall walks them again.
   // Holding its lock across the walk instead would let a setup that holds its user's lock and waits for the
   // tracker's wait for ever on this walk, which waits for that user's lock.
   UnitLog_Warning("%s: Cannot move %s aside (%s): it stays for the next uninstall\n", kName, USERS_TRACKER_PATH,
                   problem.c_str());
   const std::vector<std::string> names = GetTrackedUsersForURLRedirection();
   trackerLock.reset();
   WalkUsers(names, false);
}
