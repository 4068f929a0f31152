#include "support/scratchDir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

ScratchDir::ScratchDir()
{
   const char *base = getenv("TMPDIR");
   std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qvtest-XXXXXX";
   std::vector<char> buffer;
   // The log masks the tag word "tsy" in any case, so a random name holding it
   // would not read back from a captured log line: draw its random part again.
   do {
      buffer.assign(pattern.begin(), pattern.end());
      buffer.push_back('\0');
      if (mkdtemp(buffer.data()) == nullptr) {
         throw std::runtime_error("mkdtemp failed for " + pattern);
      }
      if (strcasestr(buffer.data() + pattern.size() - 6, "tsy") == nullptr) {
         break;
      }
      rmdir(buffer.data());
   } while (true);
   // Tests that drop to another user in a child still need to reach it.
   chmod(buffer.data(), 0777);
   path_ = buffer.data();
}

ScratchDir::~ScratchDir()
{
   RemoveTree(path_);
}

std::string
ScratchDir::Join(const std::string &relative) const
{
   return path_ + "/" + relative;
}

std::string
ScratchDir::WriteFile(const std::string &relative, const std::string &content) const
{
   std::string path = Join(relative);
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << content;
   if (!out) {
      throw std::runtime_error("cannot write " + path);
   }
   return path;
}

std::string
ScratchDir::ReadFile(const std::string &relative) const
{
   return ReadWholeFile(Join(relative));
}

std::string
ReadWholeFile(const std::string &path)
{
   // Plain reads: a file of /proc whose process ends while it is read answers ESRCH, which a stream's buffer
   // throws rather than reports.
   std::string text;
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return text;
   }
   char block[65536];
   for (;;) {
      ssize_t got = read(fd, block, sizeof block);
      if (got < 0 && errno == EINTR) {
         continue;
      }
      if (got <= 0) {
         break;
      }
      text.append(block, (size_t)got);
   }
   close(fd);
   return text;
}

static int
RemoveOne(const char *path, const struct stat *, int, struct FTW *)
{
   // Folders a test made read-only still have to go.
   struct stat st;
   if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
      chmod(path, 0700);
   }
   remove(path);
   return 0;
}

void
RemoveTree(const std::string &path)
{
   // Open up every folder first so that the depth-first removal can enter it.
   nftw(path.c_str(), [](const char *p, const struct stat *st, int type, struct FTW *) {
           if (type == FTW_D || type == FTW_DNR) {
              chmod(p, 0700);
           }
           (void)st;
           return 0;
        }, 64, FTW_PHYS);
   nftw(path.c_str(), RemoveOne, 64, FTW_DEPTH | FTW_PHYS);
}

std::set<std::string>
DirectoryEntries(const std::string &dir)
{
   std::set<std::string> names;
   DIR *d = opendir(dir.c_str());
   if (d == nullptr) {
      return names;
   }
   while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
         names.insert(e->d_name);
      }
   }
   closedir(d);
   return names;
}

std::string
FindFileBelow(const std::string &dir, const std::string &part)
{
   for (const std::string &name : DirectoryEntries(dir)) {
      std::string path = dir + "/" + name;
      struct stat info;
      if (lstat(path.c_str(), &info) != 0) {
         continue;
      }
      if (S_ISDIR(info.st_mode)) {
         std::string found = FindFileBelow(path, part);
         if (!found.empty()) {
            return found;
         }
      } else if (name.find(part) != std::string::npos) {
         return path;
      }
   }
   return "";
}
