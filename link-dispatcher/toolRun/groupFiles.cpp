/*
 * Reads a control group's files whole and answers questions by parsing the text, with each file
 * opened anew relative to the folder's descriptor. A file that can't be opened reads as empty
 * text, which the callers turn into false, no members or ENOENT.
 */
#include "link-dispatcher/toolRun/groupFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

std::string
GroupFiles_Read(int folderFd, const char *name)
{
   std::string text;
   const int fd = openat(folderFd, name, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return text;
   }
   char buffer[4096];
   for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
      // A signal only repeats the read; another error ends the loop with the text gathered so far.
      if (got < 0 && errno == EINTR) {
         continue;
      }
      if (got < 0) {
         break;
      }
      text.append(buffer, (size_t)got);
   }
   close(fd);
   return text;
}

int
GroupFiles_Write(int folderFd, const char *name, const std::string &text)
{
   // Neither O_CREAT nor O_TRUNC: the file must already exist.
   const int fd = openat(folderFd, name, O_WRONLY | O_CLOEXEC);
   if (fd < 0) {
      return errno;
   }
   ssize_t written;
   do {
      written = write(fd, text.data(), text.size());
   } while (written < 0 && errno == EINTR);
   // A short write counts as EIO and the rest isn't sent, as a second write would be a request of
   // its own. errno is taken before close.
   const int error = written == (ssize_t)text.size() ? 0 : (written < 0 ? errno : EIO);
   close(fd);
   return error;
}

bool
GroupFiles_Has(int folderFd, const char *name)
{
   return faccessat(folderFd, name, W_OK, 0) == 0;
}

bool
GroupFiles_HasWord(const std::string &text, const char *word)
{
   std::istringstream in(text);
   for (std::string item; in >> item;) {
      // Whole words only: "cpu" is not found in "cpuset".
      if (item == word) {
         return true;
      }
   }
   return false;
}

bool
GroupFiles_Limit(int folderFd, const char *name, long long &value)
{
   const std::string text = GroupFiles_Read(folderFd, name);
   char *end = nullptr;
   // strtoll reports overflow only through errno, so an older error must not linger.
   errno = 0;
   value = strtoll(text.c_str(), &end, 10);
   // "max" leaves end at the start of the text, and v1's largest value lies above the 2^60 bound.
   // value is written even when the answer is false.
   return !text.empty() && end != text.c_str() && errno == 0 && value >= 0 && value < (1ll << 60);
}

int
GroupFiles_HandOn(int folderFd, const char *controller)
{
   // Asked first, so that a controller already handed on needs no write, which the kernel could
   // refuse.
   if (GroupFiles_HasWord(GroupFiles_Read(folderFd, "cgroup.subtree_control"), controller)) {
      return 0;
   }
   if (!GroupFiles_HasWord(GroupFiles_Read(folderFd, "cgroup.controllers"), controller)) {
      return ENOENT;
   }
   return GroupFiles_Write(folderFd, "cgroup.subtree_control", std::string("+") + controller);
}

std::vector<pid_t>
GroupFiles_Members(int folderFd)
{
   std::vector<pid_t> pids;
   std::istringstream in(GroupFiles_Read(folderFd, "cgroup.procs"));
   for (long pid; in >> pid;) {
      pids.push_back((pid_t)pid);
   }
   return pids;
}

bool
GroupFiles_EventIs(int folderFd, const std::string &key, const char *value)
{
   std::istringstream in(GroupFiles_Read(folderFd, "cgroup.events"));
   for (std::string name, got; in >> name >> got;) {
      if (name == key) {
         // For "populated 1" and "frozen 0", key "frozen" with "0" is true. A missing key is false
         // for any value, so false doesn't prove the opposite.
         return got == value;
      }
   }
   return false;
}
