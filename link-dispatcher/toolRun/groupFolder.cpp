#include "link-dispatcher/toolRun/groupFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <sstream>

/* The group in one hierarchy, from a cgroup list: v2's "0::PATH", or a v1 line naming controller. */
static bool
GroupPath(const std::string &groups, const char *controller, std::string &path)
{
   std::istringstream in(groups);
   for (std::string line; std::getline(in, line);) {
      const size_t first = line.find(':');
      const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
      if (second == std::string::npos) {
         continue;
      }
      const std::string controllers = line.substr(first + 1, second - first - 1);
      const bool wanted = controller == nullptr ? line.compare(0, first, "0") == 0 && controllers.empty()
                                                : HasMountOption(controllers, controller);
      if (wanted) {
         path = line.substr(second + 1);
         return true;
      }
   }
   return false;
}

int
GroupFolder_OpenAt(int dirFd, const std::string &name, unsigned long magic, mode_t forbidden, int &error)
{
   const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   struct statfs fs;
   struct stat st;
   // Covered by another mount: no group of the hierarchy.
   if (fd < 0 || fstatfs(fd, &fs) != 0 || (unsigned long)fs.f_type != magic || fstat(fd, &st) != 0) {
      error = fd < 0 ? errno : ENOENT;
      if (fd >= 0) {
         close(fd);
      }
      return -1;
   }
   if (st.st_uid != 0 || (st.st_mode & forbidden) != 0) {
      close(fd);
      error = EPERM;
      return -1;
   }
   error = 0;
   return fd;
}

GroupFolder
GroupFolder_Find(const std::vector<MountEntry> &table, const std::string &groups, const char *type,
                 const char *controller, unsigned long magic)
{
   GroupFolder group;
   std::string path;
   if (!GroupPath(groups, controller, path)) {
      return group;
   }
   // A group outside this process's cgroup namespace is listed from the namespace's root up ("/../...").
   if (path.compare(0, 3, "/..") == 0) {
      group.error = EXDEV;
      return group;
   }
   for (auto entry = table.rbegin(); entry != table.rend(); ++entry) {
      if (entry->type != type || (controller != nullptr && !HasMountOption(entry->superOptions, controller))) {
         continue;
      }
      // The mount shows the hierarchy from its root on: the group must lie below it. A mount made above the
      // root of this process's cgroup namespace shows its root as "/..": there the group has no path in it.
      const std::string &root = entry->root;
      if (root.compare(0, 3, "/..") == 0) {
         group.error = EXDEV;
         continue;
      }
      if (root != "/" && path != root && path.compare(0, root.size() + 1, root + "/") != 0) {
         continue;
      }
      const std::string below = root == "/" ? path : path.substr(root.size());
      const std::string folder = entry->point == "/" ? (below.empty() ? "/" : below) : entry->point + below;
      int error = 0;
      const int fd = GroupFolder_OpenAt(AT_FDCWD, folder, magic, 022, error);
      if (fd < 0 && error == EPERM) {
         group.error = EPERM;
         return group;
      }
      if (fd < 0) {
         continue;
      }
      group.fd = fd;
      group.folder = folder;
      group.mountPoint = entry->point;
      group.error = 0;
      return group;
   }
   return group;
}
