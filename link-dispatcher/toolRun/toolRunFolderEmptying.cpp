#include "link-dispatcher/toolRun/toolRunFolderEmptying.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <vector>

/* The roots of the run's own folders, held from their mount on. */
struct OwnFolder {
   int fd;
   std::string path;
};
static std::vector<OwnFolder> &
OwnFolders()
{
   static std::vector<OwnFolder> folders;
   return folders;
}

void
ToolRunFolderEmptying_Hold(int rootFd, const std::string &path)
{
   OwnFolders().push_back({rootFd, path});
}

/* Moves the folder name in dirFd up to the top folder under a name of its own; whether it was moved. */
static bool
MoveUp(int dirFd, const char *name, int topFd, unsigned &moved)
{
   for (int tries = 0; tries < 64; tries++) {
      const std::string newName = ".emptied-" + std::to_string(moved++);
      if (renameat2(dirFd, name, topFd, newName.c_str(), RENAME_NOREPLACE) == 0) {
         return true;
      }
      if (errno != EEXIST) {
         return false;
      }
   }
   return false;
}

/*
 * Empties the folder at dirFd, which lies on device: each regular file
 * truncated, then every entry removed; a folder is emptied first, an entry
 * of another file system (a mount point) left alone. A folder
 * TOOL_RUN_TEMPORARY_FOLDER_DEPTH levels down is moved up to the top folder
 * instead, for a later pass (movedUp counts them), so that no depth is out
 * of reach while the walk holds a few descriptors per level. A process of
 * the user's outside the run may still hold a folder of it and fill it
 * while it is emptied: budget bounds the entries that the walk takes on.
 */
static void
EmptyFolder(int dirFd, int topFd, dev_t device, int depth, long &budget, unsigned &moved, int &movedUp)
{
   const int listFd = dup(dirFd);
   DIR *folder = listFd >= 0 ? fdopendir(listFd) : nullptr;
   if (folder == nullptr) {
      if (listFd >= 0) {
         close(listFd);
      }
      return;
   }
   // The copy shares its offset with dirFd, which an earlier pass may have read to the end.
   rewinddir(folder);
   for (struct dirent *entry; budget > 0 && (entry = readdir(folder)) != nullptr;) {
      const char *name = entry->d_name;
      struct stat st;
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
          fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != device) {
         continue;
      }
      budget--;
      if (S_ISDIR(st.st_mode) && depth >= TOOL_RUN_TEMPORARY_FOLDER_DEPTH) {
         movedUp += MoveUp(dirFd, name, topFd, moved) ? 1 : 0;
         continue;
      }
      if (S_ISDIR(st.st_mode)) {
         const int inner = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
         struct stat seen;
         if (inner >= 0 && fstat(inner, &seen) == 0 && seen.st_dev == device) {
            EmptyFolder(inner, topFd, device, depth + 1, budget, moved, movedUp);
         }
         if (inner >= 0) {
            close(inner);
         }
         unlinkat(dirFd, name, AT_REMOVEDIR);
         continue;
      }
      if (S_ISREG(st.st_mode)) {
         // Opened without blocking: what is there by the time of the open may be a FIFO of the user's.
         const int file = openat(dirFd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
         struct stat seen;
         if (file >= 0 && fstat(file, &seen) == 0 && S_ISREG(seen.st_mode) && seen.st_dev == device) {
            const int truncated = ftruncate(file, 0);
            (void)truncated;
         }
         if (file >= 0) {
            close(file);
         }
      }
      unlinkat(dirFd, name, 0);
   }
   closedir(folder);
}

void
EmptyToolRunTemporaryFolders(ToolRunSpace &space)
{
   for (const OwnFolder &folder : OwnFolders()) {
      struct stat st;
      // Every file the folder can hold, twice over: a walk that a process outside keeps filling still ends.
      long budget = 2 * TOOL_RUN_TEMPORARY_FOLDER_FILES;
      unsigned moved = 0;
      if (fstat(folder.fd, &st) == 0) {
         for (int movedUp = 1; movedUp > 0 && budget > 0;) {
            movedUp = 0;
            EmptyFolder(folder.fd, folder.fd, st.st_dev, 0, budget, moved, movedUp);
         }
      }
      // What is still there: pages of files that a process outside holds open past their removal, or that it
      // filled while the walk went on. The folder's size bounds them.
      struct statfs fs;
      const long long usedKb = fstatfs(folder.fd, &fs) == 0
                                  ? (long long)(fs.f_blocks - fs.f_bfree) * (long long)fs.f_bsize / 1024
                                  : 0;
      if (usedKb > 0) {
         if (space.emptiedLeftKb == 0) {
            ToolRunSpace_SetPath(space.emptiedLeftAt, folder.path);
         }
         space.emptiedLeftKb += usedKb;
      }
      close(folder.fd);
   }
   OwnFolders().clear();
}
