#include "extensionBridge/webPortFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "extensionBridge/bridgeLog.h"
#include "extensionBridge/bridgeState.h"
#include "extensionBridge/webPortListener.h"
#include "hubBridge/runtimePortFile.h"

namespace {

const size_t kMaxPortDigits = 5;
const unsigned long kMaxPort = 65535;

bool
IsTrusted(const struct stat &info)
{
   return S_ISREG(info.st_mode) && (info.st_uid == getuid() || info.st_uid == 0) &&
          (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && info.st_size <= WEB_PORT_FILE_MAX_BYTES;
}

/* The whole file, at most WEB_PORT_FILE_MAX_BYTES; false when a read fails or it is longer. */
bool
ReadSmallFile(int fd, std::string *text)
{
   char buffer[WEB_PORT_FILE_MAX_BYTES + 1];
   size_t done = 0;
   for (;;) {
      ssize_t n = read(fd, buffer + done, sizeof buffer - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         return false;
      }
      if (n == 0) {
         break;
      }
      done += static_cast<size_t>(n);
      if (done == sizeof buffer) {
         return false;
      }
   }
   text->assign(buffer, done);
   return true;
}

/* Whether the folder of path is a folder of ours (not a link) that neither group nor others may write. */
bool
PrivateFolderIsOurs(const std::string &path)
{
   int fd = RuntimePortFile_OpenFolder(path, nullptr);
   if (fd < 0) {
      return false;
   }
   close(fd);
   return true;
}

/* Reads the port from an opened port file and closes it; the ERROR line when there is none. */
std::string
ReadPortFrom(int fd, const char *operation)
{
   std::string text;
   bool read = ReadSmallFile(fd, &text);
   close(fd);
   std::string port = read ? WebPortFile_ParsePort(text) : std::string();
   if (port.empty()) {
      BRIDGE_LOG(LOGGER_ERROR, "%s: Failed to retrive the port number", operation);
   }
   return port;
}

/* The ERROR line of a port file that could not be opened (errno as the open left it). */
void
LogOpenFailure(const std::string &path, const char *operation)
{
   if (errno == EPERM) {
      BRIDGE_LOG(LOGGER_ERROR, "%s: Refused websocket port file %s: not a regular file of ours or root, "
                 "writable by others, or too long\n", operation, path.c_str());
   } else {
      BRIDGE_LOG(LOGGER_ERROR, "%s: Failed to open websocket port file %s\n", operation, path.c_str());
   }
}

/* Its lines keep the name of the operation that reads. */
const char kReadOperation[] = "RetrievePortNumber";

}  // namespace

std::string
GetPrivateWebPortPath()
{
   const char *display = getenv("DISPLAY");
   if (display == nullptr || display[0] == '\0') {
      return std::string();
   }
   const char *colon = strchr(display, ':');
   return RuntimePortFile_Path(colon != nullptr ? colon + 1 : display);
}

std::string
GetWebPortPath()
{
   const char *display = getenv("DISPLAY");
   if (display == nullptr || display[0] == '\0') {
      BRIDGE_LOG(LOGGER_ERROR, "%s: DISPLAY is empty.\n", __func__);
      return std::string();
   }
   const char *colon = strchr(display, ':');
   return std::string(WEB_PORT_FILE_PREFIX) + (colon != nullptr ? colon + 1 : display);
}

int
WebPortFile_OpenTrusted(const std::string &path)
{
   int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      return -1;
   }
   struct stat info;
   if (fstat(fd, &info) != 0 || !IsTrusted(info)) {
      close(fd);
      errno = EPERM;
      return -1;
   }
   return fd;
}

std::string
WebPortFile_ParsePort(const std::string &text)
{
   const size_t keyLength = strlen(WEB_PORT_LINE_KEY);
   size_t lineStart = 0;
   while (lineStart < text.size()) {
      size_t lineEnd = text.find('\n', lineStart);
      if (lineEnd == std::string::npos) {
         lineEnd = text.size();
      }
      if (text.compare(lineStart, keyLength, WEB_PORT_LINE_KEY) == 0 && lineEnd - lineStart >= keyLength) {
         std::string port = text.substr(lineStart + keyLength, lineEnd - lineStart - keyLength);
         if (port.empty() || port.size() > kMaxPortDigits ||
             port.find_first_not_of("0123456789") != std::string::npos) {
            return std::string();
         }
         unsigned long value = strtoul(port.c_str(), nullptr, 10);
         return value >= 1 && value <= kMaxPort ? port : std::string();
      }
      lineStart = lineEnd + 1;
   }
   return std::string();
}

int
WebPortFile_OpenPublished(std::string *path)
{
   // The runtime folder's file first: no other user can make or swap an entry there, while the shared name may
   // hold what another user put there (root's file among it), and mediaHub writes here whenever it may not have
   // the shared name to itself.
   if (!webPortPrivatePath.empty() && PrivateFolderIsOurs(webPortPrivatePath)) {
      int privateFd = WebPortFile_OpenTrusted(webPortPrivatePath);
      if (privateFd >= 0) {
         *path = webPortPrivatePath;
         return privateFd;
      }
   }
   *path = webPortPath;
   return WebPortFile_OpenTrusted(webPortPath);
}

std::string
WebPortFile_ReadPort()
{
   std::string path;
   int fd = WebPortFile_OpenPublished(&path);
   if (fd < 0) {
      LogOpenFailure(path, kReadOperation);
      return std::string();
   }
   return ReadPortFrom(fd, kReadOperation);
}

std::string
WebPortFile_ReadPortAt(const std::string &path)
{
   int fd = WebPortFile_OpenTrusted(path);
   if (fd < 0) {
      LogOpenFailure(path, kReadOperation);
      return std::string();
   }
   return ReadPortFrom(fd, kReadOperation);
}

std::string
RetrievePortNumber()
{
   std::string port = WebPortFile_ReadPort();
   if (port.empty()) {
      return port;
   }
   WebPortHolder holder = WebPortListener_Holder(port);
   if (holder == WebPortHolder::NOT_OURS) {
      BRIDGE_LOG(LOGGER_INFO, "%s: Port %s is not held by a listener of ours, not handed out.\n", __func__,
                 port.c_str());
   }
   if (holder != WebPortHolder::OURS) {
      return std::string();
   }
   return port;
}
