#include "link-dispatcher/toolRunGroup.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "link-dispatcher/mountInfo.h"
#include "link-dispatcher/toolRunClock.h"

/* How many names a run tries for its group (a process of the same pid, killed, may have left one). */
static const int kGroupNameTries = 8;

const char *
ToolRunGroupWay(int kind)
{
   switch (kind) {
   case TOOL_RUN_GROUP_KILL:
      return "cgroup.kill";
   case TOOL_RUN_GROUP_FREEZE:
      return "cgroup.freeze";
   case TOOL_RUN_GROUP_FREEZER:
      return "the v1 freezer";
   }
   return "none";
}

/* This process's group in one hierarchy, from /proc/self/cgroup: v2's "0::PATH", or a v1 line naming controller. */
static bool
OwnGroupPath(const char *controller, std::string &path)
{
   std::ifstream in("/proc/self/cgroup");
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

/* The folder of this process's group in the hierarchy mounted as type (with controller), or an errno. */
static int
OwnGroupFolder(const std::vector<MountEntry> &table, const char *type, const char *controller,
               unsigned long magic, int &fd)
{
   std::string path;
   if (!OwnGroupPath(controller, path)) {
      return ENOENT;
   }
   for (auto entry = table.rbegin(); entry != table.rend(); ++entry) {
      if (entry->type != type || (controller != nullptr && !HasMountOption(entry->superOptions, controller))) {
         continue;
      }
      // The mount shows the hierarchy from its root on: the group must lie below it.
      const std::string &root = entry->root;
      if (root != "/" && path != root && path.compare(0, root.size() + 1, root + "/") != 0) {
         continue;
      }
      const std::string folder = entry->point + (root == "/" ? path : path.substr(root.size()));
      fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
         continue;
      }
      struct statfs fs;
      struct stat st;
      // Covered by another mount, or a folder that another user may change: not a group to make one in.
      if (fstatfs(fd, &fs) != 0 || (unsigned long)fs.f_type != magic || fstat(fd, &st) != 0) {
         close(fd);
         fd = -1;
         continue;
      }
      if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
         close(fd);
         fd = -1;
         return EPERM;
      }
      return 0;
   }
   return ENOENT;
}

static bool
HasFile(int folderFd, const char *name)
{
   return faccessat(folderFd, name, W_OK, 0) == 0;
}

/* Makes a folder of a new name in parentFd and opens it; the kind's own file must be there. */
static int
MakeGroup(int parentFd, int kind, const char *needed, ToolRunGroup &group)
{
   static unsigned made = 0;
   int error = EEXIST;
   for (int tries = 0; tries < kGroupNameTries; tries++) {
      const std::string name = "link-dispatcher-run-" + std::to_string(getpid()) + "-" + std::to_string(made++);
      if (mkdirat(parentFd, name.c_str(), 0755) != 0) {
         error = errno;
         if (error == EEXIST) {
            continue;
         }
         return error;
      }
      int folder = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int procs = folder < 0 ? -1 : openat(folder, "cgroup.procs", O_WRONLY | O_CLOEXEC);
      if (procs < 0 || !HasFile(folder, needed)) {
         error = procs < 0 ? errno : ENOTSUP;
         if (procs >= 0) {
            close(procs);
         }
         if (folder >= 0) {
            close(folder);
         }
         unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
         return error;
      }
      group.kind = kind;
      group.folderFd = folder;
      group.procsFd = procs;
      group.parentFd = parentFd;
      group.name = name;
      return 0;
   }
   return error;
}

int
CreateToolRunGroup(ToolRunGroup &group)
{
   group = ToolRunGroup();
   const std::vector<MountEntry> table = ReadMountTable();
   if (table.empty()) {
      return ENOENT;
   }
   int parent = -1;
   int v2 = OwnGroupFolder(table, "cgroup2", nullptr, CGROUP2_SUPER_MAGIC, parent);
   if (v2 == 0) {
      v2 = MakeGroup(parent, TOOL_RUN_GROUP_KILL, "cgroup.kill", group);
      if (v2 == ENOTSUP) {
         v2 = MakeGroup(parent, TOOL_RUN_GROUP_FREEZE, "cgroup.freeze", group);
      }
      if (v2 == 0) {
         return 0;
      }
      close(parent);
   }
   int v1 = OwnGroupFolder(table, "cgroup", "freezer", CGROUP_SUPER_MAGIC, parent);
   if (v1 == 0) {
      v1 = MakeGroup(parent, TOOL_RUN_GROUP_FREEZER, "freezer.state", group);
      if (v1 == 0) {
         return 0;
      }
      close(parent);
   }
   group = ToolRunGroup();
   // The v2 answer says more where there is a v2 hierarchy at all.
   return v2 != ENOENT ? v2 : v1;
}

int
JoinToolRunGroup(int procsFd)
{
   static const char kSelf[] = "0\n";
   ssize_t written;
   do {
      written = write(procsFd, kSelf, sizeof kSelf - 1);
   } while (written < 0 && errno == EINTR);
   return written == (ssize_t)(sizeof kSelf - 1) ? 0 : (written < 0 ? errno : EIO);
}

static std::string
ReadAt(int folderFd, const char *name)
{
   std::string text;
   int fd = openat(folderFd, name, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return text;
   }
   char buffer[4096];
   for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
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

static bool
WriteAt(int folderFd, const char *name, const char *text)
{
   int fd = openat(folderFd, name, O_WRONLY | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   ssize_t written;
   do {
      written = write(fd, text, strlen(text));
   } while (written < 0 && errno == EINTR);
   close(fd);
   return written == (ssize_t)strlen(text);
}

static std::vector<pid_t>
Members(const ToolRunGroup &group)
{
   std::vector<pid_t> pids;
   std::istringstream in(ReadAt(group.folderFd, "cgroup.procs"));
   for (long pid; in >> pid;) {
      pids.push_back((pid_t)pid);
   }
   return pids;
}

/* Whether the key of a "key value" file (cgroup.events) has the value. */
static bool
EventIs(const ToolRunGroup &group, const std::string &key, const char *value)
{
   std::istringstream in(ReadAt(group.folderFd, "cgroup.events"));
   for (std::string name, got; in >> name >> got;) {
      if (name == key) {
         return got == value;
      }
   }
   return false;
}

/* Waits until condition holds or the deadline has passed; whether it holds. */
template <typename Condition>
static bool
WaitFor(long long deadline, Condition condition)
{
   for (long long napMs = 1;; napMs = napMs < 50 ? napMs * 2 : 50) {
      if (condition()) {
         return true;
      }
      long long left = deadline - ToolRunNowMs();
      if (left <= 0) {
         return false;
      }
      ToolRunNapMs(napMs < left ? napMs : left);
   }
}

/* A frozen group forks no more: its members are every process of it, each killed before the thaw. */
static void
FreezeKillThaw(const ToolRunGroup &group, long long deadline)
{
   const bool v1 = group.kind == TOOL_RUN_GROUP_FREEZER;
   const char *file = v1 ? "freezer.state" : "cgroup.freeze";
   WriteAt(group.folderFd, file, v1 ? "FROZEN" : "1");
   WaitFor(deadline, [&] {
      // A v1 group may stay FREEZING while a member is busy in the kernel: asking again moves it on.
      if (v1 && ReadAt(group.folderFd, file).compare(0, 6, "FROZEN") != 0) {
         WriteAt(group.folderFd, file, "FROZEN");
         return false;
      }
      return v1 || EventIs(group, "frozen", "1");
   });
   for (pid_t pid : Members(group)) {
      kill(pid, SIGKILL);
   }
   WriteAt(group.folderFd, file, v1 ? "THAWED" : "0");
}

void
EndToolRunGroup(const ToolRunGroup &group, long long deadline, long &found, long &stillAlive)
{
   found = (long)Members(group).size();
   stillAlive = 0;
   if (group.kind == TOOL_RUN_GROUP_NONE || found == 0) {
      return;
   }
   if (group.kind == TOOL_RUN_GROUP_KILL) {
      WriteAt(group.folderFd, "cgroup.kill", "1");
   } else {
      FreezeKillThaw(group, deadline);
   }
   WaitFor(deadline, [&] { return Members(group).empty(); });
   stillAlive = (long)Members(group).size();
}

void
RemoveToolRunGroup(ToolRunGroup &group)
{
   if (group.kind == TOOL_RUN_GROUP_NONE) {
      return;
   }
   close(group.procsFd);
   close(group.folderFd);
   unlinkat(group.parentFd, group.name.c_str(), AT_REMOVEDIR);
   close(group.parentFd);
   group = ToolRunGroup();
}
