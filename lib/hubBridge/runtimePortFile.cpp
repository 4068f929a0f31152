/*
 * Builds the port file's path and judges folders through open descriptors, so a verdict holds for
 * the folder opened, whatever its name points to later. RuntimePortFile_OpenFolder passes the
 * checked descriptor to its caller, who must close it. The empty path RuntimePortFile_Path gives
 * on refusal has no slash and is answered there with -1.
 */
#include "hubBridge/runtimePortFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "misc/err.h"

std::string
RuntimePortFile_Path(const std::string &displayNumber)
{
   const char *runtimeDir = getenv("XDG_RUNTIME_DIR");
   if (runtimeDir == nullptr || runtimeDir[0] != '/' || displayNumber.find('/') != std::string::npos) {
      return std::string();
   }
   std::string dir(runtimeDir);
   // Stops at one character so that "/" survives; the return below then turns it into an empty
   // string, keeping the result from starting with "//".
   while (dir.size() > 1 && dir.back() == '/') {
      dir.pop_back();
   }
   return (dir == "/" ? std::string() : dir) + "/" RUNTIME_PORT_FILE_PREFIX + displayNumber;
}

int
RuntimePortFile_OpenFolder(const std::string &path, std::string *why)
{
   std::string reason;
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) {
      reason = "no runtime folder in " + path;
      if (why != nullptr) {
         *why = reason;
      }
      return -1;
   }
   std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
   int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   struct stat info;
   // fstat runs only after a successful open, so info is filled before the later branches read it.
   if (fd < 0 || fstat(fd, &info) != 0) {
      reason = "runtime folder " + dir + ": " + Err_ErrnoToText(errno);
   } else if (info.st_uid != geteuid()) {
      reason = "runtime folder " + dir + " belongs to user " + std::to_string(info.st_uid);
   } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      reason = "runtime folder " + dir + " may be written by others";
   } else {
      return fd;
   }
   if (fd >= 0) {
      close(fd);
   }
   if (why != nullptr) {
      *why = reason;
   }
   return -1;
}

bool
RuntimePortFile_OthersMayReplace(int dirFd)
{
   struct stat info;
   if (fstat(dirFd, &info) != 0) {
      return true;
   }
   // Tested ahead of the mode because a folder's owner can rename entries in it even under the
   // sticky bit.
   if (info.st_uid != 0 && info.st_uid != geteuid()) {
      return true;
   }
   // Mode 01777 gives false, while 0777 and 0775 give true.
   return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0;
}
