/*
 * Parses the kernel's mount table into entries and answers lookups on them. A line is split at
 * blanks first and its paths unescaped afterwards, and a line that lacks an expected field is
 * skipped. MountAt and HasMountOption work on what was read, while MountIdOf asks the kernel about
 * an open descriptor.
 */
#include "link-dispatcher/toolRun/mountInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

/* The kernel writes blanks, tabs, new lines and backslashes in paths as three octal digits after a backslash. */
static std::string
Unescaped(const std::string &text)
{
   std::string plain;
   for (size_t i = 0; i < text.size(); i++) {
      // A first digit of at most 3 keeps the value within one byte; anything else after a
      // backslash is copied as it stands.
      if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
          text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
         // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. The result isn't scanned again, so
         // "\134040" becomes the plain text "\040".
         plain += (char)((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
         i += 3;
      } else {
         plain += text[i];
      }
   }
   return plain;
}

std::vector<MountEntry>
ReadMountTable()
{
   return ReadMountTableAt(-1);
}

std::vector<MountEntry>
ReadMountTableAt(int procFd)
{
   std::vector<MountEntry> table;
   const int fd = openat(procFd >= 0 ? procFd : AT_FDCWD, procFd >= 0 ? "self/mountinfo" : "/proc/self/mountinfo",
                         O_RDONLY | O_CLOEXEC);
   // From here the stream owns fd and fclose closes it; only when fdopen fails is fd closed by
   // hand.
   FILE *file = fd >= 0 ? fdopen(fd, "re") : nullptr;
   if (file == nullptr) {
      if (fd >= 0) {
         close(fd);
      }
      return table;
   }
   // getline allocates this buffer and reuses it for each line, so it is freed once, after the
   // loop.
   char *line = nullptr;
   size_t size = 0;
   // "id parent major:minor root point options [optional fields...] - type source super-options"
   while (getline(&line, &size, file) > 0) {
      std::istringstream in(line);
      MountEntry entry;
      std::string device, root, point, field, source;
      if (!(in >> entry.id >> entry.parentId >> device >> root >> point >> entry.options)) {
         continue;
      }
      // There may be no optional field or several; only the lone "-" tells where the type begins.
      while (in >> field && field != "-") {
         entry.shared = entry.shared || field.compare(0, 7, "shared:") == 0;
      }
      if (field != "-" || !(in >> entry.type >> source >> entry.superOptions)) {
         continue;
      }
      entry.root = Unescaped(root);
      entry.point = Unescaped(point);
      table.push_back(entry);
   }
   free(line);
   fclose(file);
   return table;
}

const MountEntry *
MountAt(const std::vector<MountEntry> &table, const std::string &point)
{
   const MountEntry *last = nullptr;
   for (const MountEntry &entry : table) {
      if (entry.point == point) {
         // No break: of several mounts stacked on one point the last shows. The pointer is good
         // only while the table is unchanged.
         last = &entry;
      }
   }
   return last;
}

bool
HasMountOption(const std::string &options, const std::string &option)
{
   std::istringstream in(options);
   // "hidepid=" finds "hidepid=2", while "rw" must match an item in full.
   const bool prefix = !option.empty() && option.back() == '=';
   for (std::string item; std::getline(in, item, ',');) {
      if (prefix ? item.compare(0, option.size(), option) == 0 : item == option) {
         return true;
      }
   }
   return false;
}

long
MountIdOf(int fd)
{
   struct statx info = {};
   // The empty path asks about fd itself. A kernel that doesn't know the mount id can still
   // succeed, so the returned mask is checked as well.
   if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &info) != 0 ||
       (info.stx_mask & STATX_MNT_ID) == 0) {
      return -1;
   }
   return (long)info.stx_mnt_id;
}
