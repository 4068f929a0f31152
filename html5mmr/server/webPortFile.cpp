#include "html5mmr/server/webPortFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "html5mmr/server/buildSettings.h"
#include "misc/err.h"
#include "object/threadLogLine.h"

namespace {

std::string portDirForTest;

/* Clears the way for a new file: a regular file of ours left behind (read-only, so O_CREAT would fail) is removed. */
void
RemoveStaleFileOfOurs(const std::string &path)
{
   struct stat info;
   if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid()) {
      unlink(path.c_str());
   }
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

}  // namespace

void
SetWebPortDirForTest(const std::string &dir)
{
   portDirForTest = dir;
}

std::string
GetWebPortPath(void)
{
   const char *display = getenv("DISPLAY");
   if (display == nullptr || display[0] == '\0') {
      ThreadLog_Info("%s: DISPLAY is empty.\n", "GetWebPortPath");
      return std::string();
   }
   std::string value(display);
   size_t colon = value.find(':');
   std::string suffix = colon == std::string::npos ? value : value.substr(colon + 1);
   std::string dir = portDirForTest.empty() ? std::string(MEDIAHUB_PORT_FILE_DIR) : portDirForTest;
   return dir + "/" MEDIAHUB_PORT_FILE_PREFIX + suffix;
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
   int fd = -1;
   if (!path.empty()) {
      RemoveStaleFileOfOurs(path);
      fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
   }
   if (fd < 0) {
      if (failure != nullptr) {
         *failure = CreateFailure(path, errno);
      } else {
         ThreadLog_Info("Failed to create file %s", path.c_str());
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
   return true;
}

bool
RemoveWebPortFile(void)
{
   std::string path = GetWebPortPath();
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
