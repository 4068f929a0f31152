/*
 * Reads one-line files that steer a privileged process, and turns the text of one into a uid.
 * Opening goes from folder to file by descriptor, with the ownership tests made on what was
 * opened, and reading starts only after they pass. Parsing is separate and touches no file, so a
 * caller reads the line first and hands its text on.
 */
#include "screenTap/sessionFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log.h"

namespace {

/* Root's and writable by no one else. */
bool
IsRootsAlone(const struct stat &info)
{
   return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Closes its descriptor when the scope ends, on every return path. Copying is deleted because two
// owners would close the same number twice.
class Descriptor {
public:
   explicit Descriptor(int fd) : fd_(fd) {}
   ~Descriptor()
   {
      if (fd_ >= 0) {
         close(fd_);
      }
   }
   Descriptor(const Descriptor &) = delete;
   Descriptor &operator=(const Descriptor &) = delete;
   int Get() const { return fd_; }

private:
   int fd_;
};

/* The open file, or -1 with the reason logged when it is missing or unsafe. */
int
OpenTrusted(const char *folder, const char *name)
{
   // The folder stays open while the file is opened relative to it, so the folder that was checked
   // is the one used, even if its path is renamed meanwhile.
   Descriptor directory(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
   struct stat info;
   if (directory.Get() < 0 || fstat(directory.Get(), &info) != 0) {
      return -1;
   }
   if (!IsRootsAlone(info)) {
      Log_Warning("ScreenTapRemote: Refusing session folder %s: not root's alone\n", folder);
      return -1;
   }
   // O_NONBLOCK: a FIFO planted in place of the file must not hang the open.
   int fd = openat(directory.Get(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
   if (fd < 0) {
      if (errno == ELOOP) {
         Log_Warning("ScreenTapRemote: Refusing session file %s/%s: a symbolic link\n", folder, name);
      }
      return -1;
   }
   // fstat looks at the open file itself, so the answer cannot refer to another file that has
   // since taken the name.
   if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !IsRootsAlone(info)) {
      Log_Warning("ScreenTapRemote: Refusing session file %s/%s: not a regular file of root's alone\n", folder,
                  name);
      close(fd);
      return -1;
   }
   return fd;
}

}  // namespace

SessionFileResult
SessionFile_ReadLine(const char *folder, const char *name, std::string *line)
{
   Descriptor file(OpenTrusted(folder, name));
   if (file.Get() < 0) {
      return SESSION_FILE_CANNOT_OPEN;
   }
   char buffer[SESSION_FILE_LINE_MAX];
   size_t have = 0;
   // A read may return fewer bytes than asked for, so reading goes on until the buffer is full or
   // the file ends.
   while (have < sizeof buffer) {
      ssize_t got = read(file.Get(), buffer + have, sizeof buffer - have);
      if (got < 0 && errno == EINTR) {
         continue;
      }
      if (got < 0) {
         return SESSION_FILE_CANNOT_READ;
      }
      if (got == 0) {
         break;
      }
      have += (size_t)got;
   }
   // An empty file is an error, but a file that starts with a line break succeeds with an empty
   // line.
   if (have == 0) {
      return SESSION_FILE_CANNOT_READ;
   }
   size_t length = 0;
   while (length < have && buffer[length] != '\n' && buffer[length] != '\r' && buffer[length] != '\0') {
      length++;
   }
   line->assign(buffer, length);
   return SESSION_FILE_OK;
}

SessionUidResult
SessionFile_ParseUid(const std::string &text, uid_t *uid)
{
   if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
      return SESSION_UID_INVALID;
   }
   // Leading zeros add nothing ("007" is 7); ten digits then hold every valid uid, and more would overflow
   // the conversion.
   size_t first = text.find_first_not_of('0');
   std::string digits = first == std::string::npos ? "0" : text.substr(first);
   // "0000000000042" has become "42" by now and passes. "4294967295" has ten digits and passes
   // here, but is one above SESSION_UID_MAX and fails below.
   if (digits.size() > 10) {
      return SESSION_UID_OUT_OF_RANGE;
   }
   unsigned long long value = strtoull(digits.c_str(), nullptr, 10);
   if (value > SESSION_UID_MAX) {
      return SESSION_UID_OUT_OF_RANGE;
   }
   *uid = (uid_t)value;
   return SESSION_UID_OK;
}
