#include "link-dispatcher/toolRun/toolRunGroup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "link-dispatcher/toolRun/mountInfo.h"
#include "link-dispatcher/toolRun/toolRunClock.h"

/* How many names a run tries for its group (a process of the same pid, killed, may have left one). */
static const int kGroupNameTries = 8;
/* The names of the runs' folders: the prefix, then pid, count and a random part. */
static const char kFolderPrefix[] = "link-dispatcher-run-";
/* How many folders of ended runs one run looks at in a hierarchy. */
static const int kSweepMost = 64;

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

/* This process's group in one hierarchy, from its cgroup list: v2's "0::PATH", or a v1 line naming controller. */
static bool
OwnGroupPath(const std::string &groups, const char *controller, std::string &path)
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

/* Root's caller's group in one hierarchy: its folder, open, and the mount that shows it. */
struct CallerGroup {
   int fd = -1;
   std::string folder;      // its path
   std::string mountPoint;  // where the hierarchy is mounted, from its visible root on
   int error = ENOENT;      // fd -1: no such hierarchy (ENOENT), one whose group is not root's alone (EPERM), or
                            // one that shows the group nowhere (EXDEV: mounted above its cgroup namespace's root)
};

/* This process's group in the hierarchy mounted as type (with controller). */
static CallerGroup
FindCallerGroup(const std::vector<MountEntry> &table, const std::string &groups, const char *type,
                const char *controller, unsigned long magic)
{
   CallerGroup group;
   std::string path;
   if (!OwnGroupPath(groups, controller, path)) {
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
      int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
         continue;
      }
      struct statfs fs;
      struct stat st;
      // Covered by another mount, or a folder that another user may change: not a group to make one in.
      if (fstatfs(fd, &fs) != 0 || (unsigned long)fs.f_type != magic || fstat(fd, &st) != 0) {
         close(fd);
         continue;
      }
      if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
         close(fd);
         group.error = EPERM;
         return group;
      }
      group.fd = fd;
      group.folder = folder;
      group.mountPoint = entry->point;
      group.error = 0;
      return group;
   }
   return group;
}

static bool
HasFile(int folderFd, const char *name)
{
   return faccessat(folderFd, name, W_OK, 0) == 0;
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

static std::vector<pid_t>
Members(int folderFd)
{
   std::vector<pid_t> pids;
   std::istringstream in(ReadAt(folderFd, "cgroup.procs"));
   for (long pid; in >> pid;) {
      pids.push_back((pid_t)pid);
   }
   return pids;
}

/* Whether the key of a "key value" file (cgroup.events) has the value. */
static bool
EventIs(int folderFd, const std::string &key, const char *value)
{
   std::istringstream in(ReadAt(folderFd, "cgroup.events"));
   for (std::string name, got; in >> name >> got;) {
      if (name == key) {
         return got == value;
      }
   }
   return false;
}

/* Writes text to the file of the folder; 0 or errno. */
static int
WriteError(int folderFd, const char *name, const std::string &text)
{
   int fd = openat(folderFd, name, O_WRONLY | O_CLOEXEC);
   if (fd < 0) {
      return errno;
   }
   ssize_t written;
   do {
      written = write(fd, text.data(), text.size());
   } while (written < 0 && errno == EINTR);
   const int error = written == (ssize_t)text.size() ? 0 : (written < 0 ? errno : EIO);
   close(fd);
   return error;
}

static bool
WriteAt(int folderFd, const char *name, const char *text)
{
   return WriteError(folderFd, name, text) == 0;
}

static bool
HasWord(const std::string &text, const char *word)
{
   std::istringstream in(text);
   for (std::string item; in >> item;) {
      if (item == word) {
         return true;
      }
   }
   return false;
}

/*
 * Whether the v2 group at callerFd hands controller on to a group below
 * it, enabled here where it is the hierarchy's root and does not hand it
 * on yet; why not where it does not. A group other than the root holds
 * this process, and cgroup v2 hands no domain controller (memory) on from
 * a group with processes of its own; a threaded one (pids) it would, but
 * only by making root's caller's group a threaded domain, in which no
 * group but a threaded one can hold processes (none that can be killed
 * whole, and none of root's caller's own making): that is left alone too.
 */
static bool
HandsOn(int callerFd, const char *controller, std::string &why)
{
   if (HasWord(ReadAt(callerFd, "cgroup.subtree_control"), controller)) {
      return true;
   }
   if (!HasWord(ReadAt(callerFd, "cgroup.controllers"), controller)) {
      why = std::string("root's caller's control group has no ") + controller + " controller";
      return false;
   }
   // Only the root has no type: it alone may hand controllers on while it holds processes.
   const int error = faccessat(callerFd, "cgroup.type", F_OK, 0) == 0
                        ? EBUSY
                        : WriteError(callerFd, "cgroup.subtree_control", std::string("+") + controller);
   if (error != 0) {
      why = std::string("root's caller's control group does not hand its ") + controller + " controller on" +
            (error == EBUSY ? ", and holds processes of its own" : std::string(" (") + strerror(error) + ")");
      return false;
   }
   return true;
}

/* A limit's value in the folder's file: false where it is unlimited ("max", v1's largest) or cannot be read. */
static bool
LimitValue(int folderFd, const char *name, long long &value)
{
   const std::string text = ReadAt(folderFd, name);
   char *end = nullptr;
   errno = 0;
   value = strtoll(text.c_str(), &end, 10);
   return !text.empty() && end != text.c_str() && errno == 0 && value >= 0 && value < (1ll << 60);
}

/*
 * The least that the caller's group and each group above it that the mount
 * shows have left of a limit (its maximum less what is used); -1 where
 * none of them is limited.
 */
static long long
RoomLeft(const CallerGroup &caller, const char *maximum, const char *used)
{
   long long least = -1;
   const std::string below = caller.folder.substr(caller.mountPoint.size());
   for (size_t end = 0; end <= below.size(); end++) {
      if (end < below.size() && below[end] != '/') {
         continue;
      }
      const std::string folder = caller.mountPoint + below.substr(0, end);
      const int fd = open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      long long most = 0, now = 0;
      if (fd >= 0 && LimitValue(fd, maximum, most) && LimitValue(fd, used, now)) {
         const long long room = most > now ? most - now : 0;
         least = least < 0 || room < least ? room : least;
      }
      if (fd >= 0) {
         close(fd);
      }
   }
   return least;
}

/* A limit of the run's own: at most most, and at most half of the room that root's caller has left (at least 1). */
static long long
RunLimit(const CallerGroup &caller, const char *maximum, const char *used, long long most)
{
   const long long room = RoomLeft(caller, maximum, used);
   if (room >= 0 && room / 2 < most) {
      return room / 2 > 0 ? room / 2 : 1;
   }
   return most;
}

/*
 * Locks a run's new folder for as long as the run holds its descriptor
 * (forks share it), so that no other run's sweep removes it: false where
 * a sweep took it first (it holds the lock, or the name is gone). A lock
 * the file system refuses leaves the folder unlocked, as no sweep has it.
 */
static bool
Locked(int folder, int callerFd, const std::string &name)
{
   if (flock(folder, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      return false;
   }
   struct stat opened, named;
   return fstat(folder, &opened) == 0 && fstatat(callerFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

/*
 * Removes the folders that runs left in the caller's group when their
 * program was killed: a folder of ours whose lock can be had is held by
 * no run, and the kernel removes it only once no process is in it. Only
 * names of the form MakeFolder gives (pid, count, random part) are ours.
 */
static void
SweepEndedRuns(int callerFd)
{
   const int listed = openat(callerFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   DIR *dir = listed < 0 ? nullptr : fdopendir(listed);
   if (dir == nullptr) {
      if (listed >= 0) {
         close(listed);
      }
      return;
   }
   int looked = 0;
   for (struct dirent *entry = readdir(dir); entry != nullptr && looked < kSweepMost; entry = readdir(dir)) {
      const char *rest = entry->d_name;
      if (entry->d_type != DT_DIR || strncmp(rest, kFolderPrefix, sizeof kFolderPrefix - 1) != 0) {
         continue;
      }
      int dashes = 0;
      for (rest += sizeof kFolderPrefix - 1; *rest != '\0'; rest++) {
         dashes += *rest == '-';
      }
      if (dashes != 2) {
         continue;
      }
      looked++;
      const int folder = openat(callerFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (folder >= 0 && flock(folder, LOCK_EX | LOCK_NB) == 0) {
         unlinkat(callerFd, entry->d_name, AT_REMOVEDIR);
      }
      if (folder >= 0) {
         close(folder);
      }
   }
   closedir(dir);
}

/*
 * Makes a folder of a new name in the caller's group and opens it; its
 * index, or -1 with error. Runs of other PID namespaces may share the
 * caller's group and the same pid: a random part keeps their names apart.
 * The folder is locked (Locked), and folders that ended runs left are
 * removed first (SweepEndedRuns).
 */
static int
MakeFolder(ToolRunGroup &group, int callerFd, int &error)
{
   static unsigned made = 0;
   error = EEXIST;
   if (group.folderCount >= TOOL_RUN_GROUP_HIERARCHIES) {
      error = ENOSPC;
      return -1;
   }
   for (int tries = 0; tries < kGroupNameTries; tries++) {
      unsigned random = 0;
      if (getrandom(&random, sizeof random, GRND_NONBLOCK) != (ssize_t)sizeof random) {
         random = 0;
      }
      const std::string name = kFolderPrefix + std::to_string(getpid()) + "-" + std::to_string(made++) + "-" +
                               std::to_string(random % 1000000);
      // Root's alone to open: no process of the tool's user holds its lock, nor that of a killed run's folder.
      if (mkdirat(callerFd, name.c_str(), 0700) != 0) {
         error = errno;
         if (error == EEXIST) {
            continue;
         }
         return -1;
      }
      int folder = openat(callerFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (folder >= 0 && !Locked(folder, callerFd, name)) {
         // Another run's sweep took it before its lock was ours: it removes it.
         close(folder);
         continue;
      }
      int procs = folder < 0 ? -1 : openat(folder, "cgroup.procs", O_WRONLY | O_CLOEXEC);
      if (procs < 0) {
         error = errno;
         if (folder >= 0) {
            close(folder);
         }
         unlinkat(callerFd, name.c_str(), AT_REMOVEDIR);
         return -1;
      }
      ToolRunGroupFolder &added = group.folders[group.folderCount];
      added.folderFd = folder;
      added.procsFd = procs;
      added.parentFd = callerFd;
      added.name = name;
      error = 0;
      return group.folderCount++;
   }
   return -1;
}

/* The device of the hierarchy that fd lies in: each hierarchy is a file system of its own. */
static dev_t
HierarchyOf(int fd)
{
   struct stat st;
   return fstat(fd, &st) == 0 ? st.st_dev : 0;
}

/* What the look through the hierarchies found, for the line of a run that has no group at all. */
struct GroupSearch {
   bool mounted = false;    // some hierarchy shows root's caller's group
   bool delegated = false;  // some shows one that is not root's alone
   bool hidden = false;     // some is mounted above root's caller's cgroup namespace
   int notMade = 0;         // errno of a folder that could not be made
};

static CallerGroup
Find(GroupSearch &search, const std::vector<MountEntry> &table, const std::string &groups, const char *type,
     const char *controller, unsigned long magic)
{
   CallerGroup caller = FindCallerGroup(table, groups, type, controller, magic);
   search.mounted = search.mounted || caller.error != ENOENT;
   search.delegated = search.delegated || caller.error == EPERM;
   search.hidden = search.hidden || caller.error == EXDEV;
   return caller;
}

/*
 * The run's folder in the hierarchy of the caller's group: the one made
 * there already (controllers mounted together), or a new one; -1 where
 * there is none (error: why, 0 where there is no such hierarchy). The
 * caller's descriptor goes to the folder, or is closed.
 */
static int
FolderIn(ToolRunGroup &group, CallerGroup &caller, GroupSearch &search, int &error)
{
   error = caller.error == ENOENT ? 0 : caller.error;
   if (caller.fd < 0) {
      return -1;
   }
   const dev_t hierarchy = HierarchyOf(caller.fd);
   for (int i = 0; i < group.folderCount; i++) {
      if (HierarchyOf(group.folders[i].parentFd) == hierarchy) {
         close(caller.fd);
         caller.fd = -1;
         return i;
      }
   }
   SweepEndedRuns(caller.fd);
   const int index = MakeFolder(group, caller.fd, error);
   if (index < 0) {
      close(caller.fd);
      search.notMade = error;
   }
   caller.fd = -1;
   return index;
}

/* Why a controller's hierarchy gave the run no folder; v2Why: why v2 did not hand it on, where v2 is there. */
static std::string
WhyNoFolder(int error, const std::string &v2Why, const char *controller)
{
   if (error == EPERM) {
      return std::string("root's caller's ") + controller + " control group is not root's alone";
   }
   if (error == EXDEV) {
      return std::string("root's caller's cgroup namespace shows its ") + controller +
             " control group in no mount of it";
   }
   if (error != 0) {
      return std::string("cannot make one in root's caller's ") + controller + " control group (" +
             strerror(error) + ")";
   }
   return !v2Why.empty() ? v2Why : std::string("no ") + controller + " controller is mounted";
}

/* The folder that holds a controller: v2's where it hands it on, else one in the controller's v1 hierarchy. */
static int
ControllerFolder(ToolRunGroup &group, GroupSearch &search, int v2Folder, const CallerGroup &v2,
                 const std::string &v2Why, const std::vector<MountEntry> &table, const std::string &groups,
                 const char *controller, CallerGroup &caller, std::string &why)
{
   if (v2Folder >= 0) {
      caller = v2;
      return v2Folder;
   }
   caller = Find(search, table, groups, "cgroup", controller, CGROUP_SUPER_MAGIC);
   const std::string folder = caller.folder, point = caller.mountPoint;
   int error = 0;
   const int index = FolderIn(group, caller, search, error);
   caller.folder = folder;
   caller.mountPoint = point;
   if (index < 0) {
      why = WhyNoFolder(error, v2Why, controller);
   }
   return index;
}

/* The process limit. */
static void
LimitProcesses(ToolRunGroup &group, int folder, const CallerGroup &caller)
{
   const long long limit = RunLimit(caller, "pids.max", "pids.current", TOOL_RUN_GROUP_PIDS_MAX);
   const int error = WriteError(group.folders[folder].folderFd, "pids.max", std::to_string(limit));
   if (error != 0) {
      group.noPids = std::string("pids.max: ") + strerror(error);
      return;
   }
   group.pidsMax = (long)limit;
}

/* The memory limit (v1's files, or v2's with its OOM group); swap within the same bound where the kernel counts it. */
static void
LimitMemory(ToolRunGroup &group, int folder, const CallerGroup &caller, bool v1)
{
   const int fd = group.folders[folder].folderFd;
   const char *maximum = v1 ? "memory.limit_in_bytes" : "memory.max";
   const long long limit =
      RunLimit(caller, maximum, v1 ? "memory.usage_in_bytes" : "memory.current", TOOL_RUN_GROUP_MEMORY_MAX);
   int error = WriteError(fd, maximum, std::to_string(limit));
   if (error != 0) {
      group.noMemory = std::string(maximum) + ": " + strerror(error);
      return;
   }
   group.memoryMax = limit;
   // Without a bound of its own on swap, the run's files could go on into root's caller's swap.
   if (v1 && HasFile(fd, "memory.memsw.limit_in_bytes")) {
      WriteError(fd, "memory.memsw.limit_in_bytes", std::to_string(limit));
   } else if (!v1 && HasFile(fd, "memory.swap.max")) {
      WriteError(fd, "memory.swap.max", "0");
   }
   if (!v1 && (error = WriteError(fd, "memory.oom.group", "1")) != 0) {
      group.noMemory = std::string("an OOM group of its own (memory.oom.group: ") + strerror(error) + ")";
   }
}

/* Closes the folder's descriptors and removes it. */
static void
RemoveFolder(ToolRunGroupFolder &folder)
{
   close(folder.procsFd);
   close(folder.folderFd);
   unlinkat(folder.parentFd, folder.name.c_str(), AT_REMOVEDIR);
   close(folder.parentFd);
   folder = ToolRunGroupFolder();
}

/* The way the group is ended, from v2's folder or v1's freezer: 0, or the errno of why there is none. */
static int
EndWay(ToolRunGroup &group, GroupSearch &search, int v2Folder, int v2Error, const std::vector<MountEntry> &table,
       const std::string &groups)
{
   if (v2Folder >= 0) {
      const int fd = group.folders[v2Folder].folderFd;
      group.kind = HasFile(fd, "cgroup.kill")     ? TOOL_RUN_GROUP_KILL
                   : HasFile(fd, "cgroup.freeze") ? TOOL_RUN_GROUP_FREEZE
                                                  : TOOL_RUN_GROUP_NONE;
      if (group.kind != TOOL_RUN_GROUP_NONE) {
         group.endFolder = v2Folder;
         return 0;
      }
   }
   CallerGroup freezer = Find(search, table, groups, "cgroup", "freezer", CGROUP_SUPER_MAGIC);
   int v1Error = 0;
   const int index = FolderIn(group, freezer, search, v1Error);
   if (index >= 0 && HasFile(group.folders[index].folderFd, "freezer.state")) {
      group.kind = TOOL_RUN_GROUP_FREEZER;
      group.endFolder = index;
      return 0;
   }
   // The v2 answer says more where there is a v2 hierarchy at all.
   if (v2Folder >= 0 || index >= 0) {
      return ENOTSUP;
   }
   return v2Error != 0 ? v2Error : v1Error != 0 ? v1Error : ENOENT;
}

int
CreateToolRunGroup(ToolRunGroup &group, int procFd)
{
   group = ToolRunGroup();
   const std::vector<MountEntry> table = procFd >= 0 ? ReadMountTableAt(procFd) : std::vector<MountEntry>();
   const std::string groups = procFd >= 0 ? ReadAt(procFd, "self/cgroup") : std::string();
   if (table.empty() || groups.empty()) {
      group.noGroup = group.noPids = group.noMemory = "no process file system shows its control groups";
      return ENOENT;
   }
   GroupSearch search;
   CallerGroup v2 = Find(search, table, groups, "cgroup2", nullptr, CGROUP2_SUPER_MAGIC);
   const CallerGroup v2Seen = v2;
   std::string v2NoPids, v2NoMemory;
   bool pids = false, memory = false;
   if (v2.fd >= 0) {
      // The controllers first: a folder made once they are handed on has their files.
      pids = HandsOn(v2.fd, "pids", v2NoPids);
      memory = HandsOn(v2.fd, "memory", v2NoMemory);
   }
   int v2Error = 0;
   int v2Folder = FolderIn(group, v2, search, v2Error);
   if (v2Folder >= 0 && ReadAt(group.folders[v2Folder].folderFd, "cgroup.type").compare(0, 7, "domain\n") != 0) {
      // Below a threaded domain a group of processes must be threaded: none that can be killed whole.
      RemoveFolder(group.folders[--group.folderCount]);
      v2Folder = -1;
      v2Error = EOPNOTSUPP;
      search.notMade = v2Error;
   }
   if (v2Folder < 0 && v2Error != 0) {
      v2NoPids = WhyNoFolder(v2Error, "", "v2");
      v2NoMemory = v2NoPids;
   }
   const int endError = EndWay(group, search, v2Folder, v2Error, table, groups);
   CallerGroup caller;
   int folder = ControllerFolder(group, search, pids ? v2Folder : -1, v2Seen, v2NoPids, table, groups, "pids",
                                 caller, group.noPids);
   if (folder >= 0) {
      LimitProcesses(group, folder, caller);
   }
   folder = ControllerFolder(group, search, memory ? v2Folder : -1, v2Seen, v2NoMemory, table, groups, "memory",
                             caller, group.noMemory);
   if (folder >= 0) {
      LimitMemory(group, folder, caller, !(memory && folder == v2Folder));
   }
   // A folder that neither ends the run nor bounds it serves nothing.
   if (group.kind == TOOL_RUN_GROUP_NONE && group.pidsMax == 0 && group.memoryMax == 0) {
      for (int i = 0; i < group.folderCount; i++) {
         RemoveFolder(group.folders[i]);
      }
      group.folderCount = 0;
      group.noGroup = !search.mounted     ? "no control-group hierarchy is mounted"
                      : search.delegated  ? "root's caller's control group is not root's alone"
                      : search.hidden     ? "root's caller's cgroup namespace shows its control group in no mount"
                      : search.notMade != 0
                         ? std::string("cannot make one in root's caller's control group (") +
                              strerror(search.notMade) + ")"
                         : "no hierarchy can end or bound a group of its own";
   }
   return endError;
}

int
ToolRunGroupDescriptors(const ToolRunGroup &group, int *fds, int room)
{
   int count = 0;
   for (int i = 0; i < group.folderCount && count + 2 <= room; i++) {
      fds[count++] = group.folders[i].folderFd;
      fds[count++] = group.folders[i].procsFd;
   }
   return count;
}

int
JoinToolRunGroup(const ToolRunGroup &group)
{
   static const char kSelf[] = "0\n";
   for (int i = 0; i < group.folderCount; i++) {
      ssize_t written;
      do {
         written = write(group.folders[i].procsFd, kSelf, sizeof kSelf - 1);
      } while (written < 0 && errno == EINTR);
      if (written != (ssize_t)(sizeof kSelf - 1)) {
         return written < 0 ? errno : EIO;
      }
   }
   return 0;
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

/* The folder through which the group is ended; -1 where it cannot be. */
static int
EndFolderFd(const ToolRunGroup &group)
{
   return group.kind != TOOL_RUN_GROUP_NONE && group.endFolder >= 0 ? group.folders[group.endFolder].folderFd : -1;
}

/* A frozen group forks no more: its members are every process of it, each killed before the thaw. */
static void
FreezeKillThaw(const ToolRunGroup &group, long long deadline)
{
   const int fd = EndFolderFd(group);
   const bool v1 = group.kind == TOOL_RUN_GROUP_FREEZER;
   const char *file = v1 ? "freezer.state" : "cgroup.freeze";
   WriteAt(fd, file, v1 ? "FROZEN" : "1");
   WaitFor(deadline, [&] {
      // A v1 group may stay FREEZING while a member is busy in the kernel: asking again moves it on.
      if (v1 && ReadAt(fd, file).compare(0, 6, "FROZEN") != 0) {
         WriteAt(fd, file, "FROZEN");
         return false;
      }
      return v1 || EventIs(fd, "frozen", "1");
   });
   for (pid_t pid : Members(fd)) {
      kill(pid, SIGKILL);
   }
   WriteAt(fd, file, v1 ? "THAWED" : "0");
}

void
EndToolRunGroup(const ToolRunGroup &group, long long deadline, long &found, long &stillAlive)
{
   const int fd = EndFolderFd(group);
   found = fd >= 0 ? (long)Members(fd).size() : 0;
   stillAlive = 0;
   if (found == 0) {
      return;
   }
   if (group.kind == TOOL_RUN_GROUP_KILL) {
      WriteAt(fd, "cgroup.kill", "1");
   } else {
      FreezeKillThaw(group, deadline);
   }
   WaitFor(deadline, [&] { return Members(fd).empty(); });
   stillAlive = (long)Members(fd).size();
}

void
RemoveToolRunGroup(ToolRunGroup &group)
{
   for (int i = 0; i < group.folderCount; i++) {
      RemoveFolder(group.folders[i]);
   }
   group = ToolRunGroup();
}
