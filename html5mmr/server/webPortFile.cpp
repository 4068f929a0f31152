#include "html5mmr/server/webPortFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "html5mmr/server/buildSettings.h"
#include "misc/err.h"
#include "object/runtimePortFile.h"
#include "object/threadLogLine.h"

namespace {

std::string portDirForTest;

/* Where the last successful write put the file, for RemoveWebPortFile; empty when none is known. */
std::mutex publishedLock;
std::string publishedPath;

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

/* Clears the way for a new file: a regular file of ours left behind (read-only, so O_CREAT would fail) is removed. */
void
RemoveStaleFileOfOurs(int dirFd, const char *name)
{
   struct stat info;
   if (fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid()) {
      unlinkat(dirFd, name, 0);
   }
}

/* Makes a new port file at name (relative to dirFd, or a whole path with AT_FDCWD); -1 with errno set. */
int
CreatePortFile(int dirFd, const char *name)
{
   RemoveStaleFileOfOurs(dirFd, name);
   return openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
}

/* The uid of the entry at path when it is neither ours nor root's, which we cannot clear; -1 otherwise. */
long
StrangerHolding(const std::string &path)
{
   struct stat info;
   if (lstat(path.c_str(), &info) != 0 || info.st_uid == geteuid() || info.st_uid == 0) {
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
   if (!path.empty() && lstat(path.c_str(), &info) == 0) {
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

/* Makes the port file in the runtime folder, when it is a folder that only we may write in; -1, with why. */
int
CreatePrivatePortFile(const std::string &path, std::string *why)
{
   if (path.empty()) {
      *why = "XDG_RUNTIME_DIR is unset or not an absolute path";
      return -1;
   }
   int dirFd = RuntimePortFile_OpenFolder(path, why);
   if (dirFd < 0) {
      return -1;
   }
   int fd = CreatePortFile(dirFd, path.substr(path.rfind('/') + 1).c_str());
   if (fd < 0) {
      *why = CreateFailure(path, errno);
   }
   close(dirFd);
   return fd;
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
   std::string content = WebPortFileContent(webSocketPort, httpsPort);
   std::string path = GetWebPortPath();
   std::string why;
   int fd = -1;
   if (!path.empty()) {
      fd = CreatePortFile(AT_FDCWD, path.c_str());
   }
   if (fd < 0) {
      int error = errno;
      why = CreateFailure(path, error);
      long holder = error == EEXIST ? StrangerHolding(path) : -1;
      if (holder >= 0) {
         // Another user holds the name: the port must reach our own bridge all the same.
         std::string privatePath = GetPrivateWebPortPath();
         std::string privateWhy;
         fd = CreatePrivatePortFile(privatePath, &privateWhy);
         if (fd >= 0) {
            ThreadLog_Info("%s is held by user %ld: the port is written to %s instead.\n", path.c_str(), holder,
                           privatePath.c_str());
            path = privatePath;
         } else {
            why += ", nor in the runtime folder (" + privateWhy + ")";
         }
      }
   }
   if (fd < 0) {
      if (failure != nullptr) {
         *failure = why;
      } else {
         ThreadLog_Info("%s", why.c_str());
      }
      return false;
   }
   size_t written = 0;
   while (written < content.size()) {
      ssize_t n = write(fd, content.data() + written, content.size() - written);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         if (failure != nullptr) {
            *failure = std::string("Failed to write port to file (") + Err_ErrnoToText(n < 0 ? errno : EIO) + ")";
         } else {
            ThreadLog_Info("Failed to write port to file");
         }
         close(fd);
         unlink(path.c_str());
         return false;
      }
      written += static_cast<size_t>(n);
   }
   close(fd);
   std::lock_guard<std::mutex> lock(publishedLock);
   publishedPath = path;
   return true;
}

bool
RemoveWebPortFile(void)
{
   std::string path;
   {
      std::lock_guard<std::mutex> lock(publishedLock);
      path.swap(publishedPath);
   }
   if (path.empty()) {
      path = GetWebPortPath();
   }
   if (path.empty()) {
      ThreadLog_Info("Failed to get web port information file path\n");
      return false;
   }
   if (unlink(path.c_str()) != 0) {
      ThreadLog_Info("Failed to remove file %s", path.c_str());
      return false;
   }
   return true;
}
