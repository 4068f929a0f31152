#include "html5mmr/server/webPortFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "html5mmr/server/buildSettings.h"
#include "hubBridge/runtimePortFile.h"
#include "misc/err.h"
#include "object/threadLogLine.h"

namespace {

std::string portDirForTest;

/* A port file this process made, known by its inode so that a file put in its place is never removed as ours. */
struct WrittenFile {
   std::string path;
   dev_t device;
   ino_t inode;
};

/* What the last successful write made, for RemoveWebPortFile. */
std::mutex publishedLock;
std::vector<WrittenFile> publishedFiles;

/* The display number of DISPLAY: the text after its first ":", or the whole value; false when unset or empty. */
bool
DisplaySuffix(std::string *suffix)
{
   const char *display = getenv("DISPLAY");
   if (display == nullptr || display[0] == '\0') {
      return false;
   }
   std::string value(display);
   size_t colon = value.find(':');
   *suffix = colon == std::string::npos ? value : value.substr(colon + 1);
   return true;
}

std::string
BaseName(const std::string &path)
{
   return path.substr(path.rfind('/') + 1);
}

/* Opens the folder of the absolute path; -1 with errno set. */
int
OpenFolderOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) {
      errno = ENOENT;
      return -1;
   }
   std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
   return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

/* Clears the way for a new file: a regular file of ours left behind (read-only, so O_CREAT would fail) is removed. */
void
RemoveStaleFileOfOurs(int dirFd, const char *name)
{
   struct stat info;
   if (fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid()) {
      unlinkat(dirFd, name, 0);
   }
}

/* Makes a new port file at name in dirFd; -1 with errno set. */
int
CreatePortFile(int dirFd, const char *name)
{
   RemoveStaleFileOfOurs(dirFd, name);
   return openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
}

/* Removes name from dirFd while it is still the file opened as fd: what another user put there instead stays. */
void
RemoveIfStillOurs(int dirFd, const char *name, int fd)
{
   struct stat ours;
   struct stat there;
   if (fstat(fd, &ours) == 0 && fstatat(dirFd, name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
       ours.st_dev == there.st_dev && ours.st_ino == there.st_ino && there.st_uid == geteuid()) {
      unlinkat(dirFd, name, 0);
   }
}

/* The uid of the entry at path when it is not ours (root's included), which we cannot clear; -1 otherwise. */
long
StrangerHolding(const std::string &path)
{
   struct stat info;
   if (lstat(path.c_str(), &info) != 0 || info.st_uid == geteuid()) {
      return -1;
   }
   return static_cast<long>(info.st_uid);
}

/* Why the path could not be created, for whoever must clear it: what stands there, or the system's error. */
std::string
CreateFailure(const std::string &path, int error)
{
   std::string why;
   struct stat info;
   if (!path.empty() && error == EEXIST && lstat(path.c_str(), &info) == 0) {
      if (S_ISLNK(info.st_mode)) {
         why = "a link is there";
      } else if (info.st_uid != geteuid()) {
         why = "a file of user " + std::to_string(info.st_uid) + " is there";
      }
   }
   if (why.empty()) {
      why = path.empty() ? "no path" : Err_ErrnoToText(error);
   }
   return "Failed to create file " + path + " (" + why + ")";
}

/*
 * Makes the port file at path (its folder open as dirFd) and writes content
 * whole. On failure the file it made is removed again, so no cut port file
 * is left, and why (and *error, the system's error) says what failed.
 */
bool
WriteNewPortFile(int dirFd, const std::string &path, const std::string &content, WrittenFile *made,
                 std::string *why, int *error)
{
   const std::string name = BaseName(path);
   int fd = CreatePortFile(dirFd, name.c_str());
   if (fd < 0) {
      *error = errno;
      *why = CreateFailure(path, *error);
      return false;
   }
   size_t written = 0;
   int failed = 0;
   while (written < content.size() && failed == 0) {
      ssize_t n = write(fd, content.data() + written, content.size() - written);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         failed = n < 0 ? errno : EIO;
      } else {
         written += static_cast<size_t>(n);
      }
   }
   struct stat info;
   if (failed == 0 && fstat(fd, &info) != 0) {
      failed = errno;
   }
   if (failed != 0) {
      RemoveIfStillOurs(dirFd, name.c_str(), fd);
      close(fd);
   } else if (close(fd) != 0 && errno != EINTR) {
      // A file system that reserves its blocks late (a network one, say) says so only here.
      failed = errno;
      struct stat there;
      if (fstatat(dirFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == info.st_dev &&
          there.st_ino == info.st_ino && there.st_uid == geteuid()) {
         unlinkat(dirFd, name.c_str(), 0);
      }
   }
   if (failed != 0) {
      *error = failed;
      *why = "Failed to write port to file " + path + " (" + Err_ErrnoToText(failed) + ")";
      return false;
   }
   *made = WrittenFile{path, info.st_dev, info.st_ino};
   return true;
}

/*
 * Removes a port file of ours that an earlier run left in the runtime folder
 * (one killed before its stop): extensionBridge reads that file before the
 * shared one, so a run that publishes only the shared file must not leave
 * it there. Nothing is done where the folder is not one that only we may
 * write, since the reader does not take a file there.
 */
void
ClearPrivatePortFile(const std::string &path)
{
   if (path.empty()) {
      return;
   }
   int dirFd = RuntimePortFile_OpenFolder(path, nullptr);
   if (dirFd < 0) {
      return;
   }
   RemoveStaleFileOfOurs(dirFd, BaseName(path).c_str());
   close(dirFd);
}

/* Writes the port file in the runtime folder, when it is a folder that only we may write in; false, with why. */
bool
WritePrivatePortFile(const std::string &path, const std::string &content, WrittenFile *made, std::string *why)
{
   if (path.empty()) {
      *why = "XDG_RUNTIME_DIR is unset or not an absolute path";
      return false;
   }
   int dirFd = RuntimePortFile_OpenFolder(path, why);
   if (dirFd < 0) {
      return false;
   }
   int error = 0;
   bool written = WriteNewPortFile(dirFd, path, content, made, why, &error);
   close(dirFd);
   return written;
}

}  // namespace

void
SetWebPortDirForTest(const std::string &dir)
{
   portDirForTest = dir;
}

std::string
GetWebPortPath(void)
{
   std::string suffix;
   if (!DisplaySuffix(&suffix)) {
      ThreadLog_Info("%s: DISPLAY is empty.\n", "GetWebPortPath");
      return std::string();
   }
   std::string dir = portDirForTest.empty() ? std::string(MEDIAHUB_PORT_FILE_DIR) : portDirForTest;
   return dir + "/" MEDIAHUB_PORT_FILE_PREFIX + suffix;
}

std::string
GetPrivateWebPortPath(void)
{
   std::string suffix;
   return DisplaySuffix(&suffix) ? RuntimePortFile_Path(suffix) : std::string();
}

std::string
WebPortFileContent(uint16_t webSocketPort, uint16_t httpsPort)
{
   return "secureWebPort=" + std::to_string(webSocketPort) + "\nHttpsPort=" + std::to_string(httpsPort) + "\n";
}

bool
WriteWebPortFile(uint16_t webSocketPort, uint16_t httpsPort, std::string *failure)
{
   const std::string content = WebPortFileContent(webSocketPort, httpsPort);
   const std::string path = GetWebPortPath();
   const std::string privatePath = GetPrivateWebPortPath();
   // Before the shared file is there, so that no reader pairs it with an old run's port.
   ClearPrivatePortFile(privatePath);
   std::vector<WrittenFile> made;
   WrittenFile file;
   std::string why;
   int error = ENOENT;
   bool othersMayReplace = false;
   int dirFd = path.empty() ? -1 : OpenFolderOf(path);
   if (dirFd < 0) {
      error = errno;
      why = path.empty() ? CreateFailure(path, error) : "Failed to open the folder of " + path + " (" +
                                                           Err_ErrnoToText(error) + ")";
   } else {
      othersMayReplace = RuntimePortFile_OthersMayReplace(dirFd);
      if (WriteNewPortFile(dirFd, path, content, &file, &why, &error)) {
         made.push_back(file);
      }
      close(dirFd);
   }
   std::string privateWhy;
   if (!made.empty()) {
      if (othersMayReplace) {
         // Another user could swap the shared file once it is published; the bridge reads this one first.
         if (WritePrivatePortFile(privatePath, content, &file, &privateWhy)) {
            made.push_back(file);
            ThreadLog_Info("Others may replace entries of the folder of %s: the port is written to %s too.\n",
                           path.c_str(), privatePath.c_str());
         } else {
            ThreadLog_Info("Others may replace entries of the folder of %s, and the port is not written to the "
                           "runtime folder too (%s).\n", path.c_str(), privateWhy.c_str());
         }
      }
   } else if (!path.empty() && WritePrivatePortFile(privatePath, content, &file, &privateWhy)) {
      // Whatever keeps the shared name from us (root's file too, which we may not clear), the bridge
      // reads the runtime folder's file first.
      made.push_back(file);
      long holder = error == EEXIST ? StrangerHolding(path) : -1;
      if (holder >= 0) {
         ThreadLog_Info("%s is held by user %ld: the port is written to %s instead.\n", path.c_str(), holder,
                        privatePath.c_str());
      } else {
         ThreadLog_Info("%s: the port is written to %s instead.\n", why.c_str(), privatePath.c_str());
      }
   } else if (!path.empty()) {
      why += ", nor in the runtime folder (" + privateWhy + ")";
   }
   if (made.empty()) {
      if (failure != nullptr) {
         *failure = why;
      } else {
         ThreadLog_Info("%s", why.c_str());
      }
      return false;
   }
   std::lock_guard<std::mutex> lock(publishedLock);
   publishedFiles.swap(made);
   return true;
}

bool
RemoveWebPortFile(void)
{
   std::vector<WrittenFile> files;
   {
      std::lock_guard<std::mutex> lock(publishedLock);
      files.swap(publishedFiles);
   }
   if (files.empty()) {
      ThreadLog_Info("No port file of ours to remove\n");
      return false;
   }
   bool removed = true;
   for (const WrittenFile &file : files) {
      struct stat info;
      // The inode number of a removed file can come back on another user's file, so the owner is checked too.
      if (lstat(file.path.c_str(), &info) != 0 || info.st_dev != file.device || info.st_ino != file.inode ||
          info.st_uid != geteuid()) {
         // Gone, or another user's entry took its place in a folder that lets them: theirs stays.
         ThreadLog_Info("Failed to remove file %s: it is not the file written", file.path.c_str());
         removed = false;
      } else if (unlink(file.path.c_str()) != 0) {
         ThreadLog_Info("Failed to remove file %s", file.path.c_str());
         removed = false;
      }
   }
   return removed;
}
