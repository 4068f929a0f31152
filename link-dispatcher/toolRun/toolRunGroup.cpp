#include "link-dispatcher/toolRun/toolRunGroup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "link-dispatcher/toolRun/groupFiles.h"
#include "link-dispatcher/toolRun/groupFolder.h"
#include "link-dispatcher/toolRun/mountInfo.h"
#include "link-dispatcher/toolRun/processHandle.h"
#include "link-dispatcher/toolRun/toolRunClock.h"
#include "link-dispatcher/toolRun/toolRunGroupHome.h"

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

/* The group that a run's folder is made in, in one hierarchy: link-dispatcher's own, or root's caller's. */
struct Parent {
   int fd = -1;
   std::string mountPoint;
   std::string roomFolder;  // this group's limits and those above it, up to the mount, bound the run's
   int error = ENOENT;      // fd -1: as GroupFolder's, or the errno of why no group of ours could be made
   bool own = false;
   bool pids = false;       // v2: the controller reaches a folder made here
   bool memory = false;
   std::string noPids;      // v2: why not
   std::string noMemory;
};

/* What the look through the hierarchies found, for the lines of the run. */
struct GroupSearch {
   uid_t account = 0;
   bool atHome = true;      // the runs' groups go below link-dispatcher's own where they can
   bool mounted = false;    // some hierarchy shows root's caller's group
   bool delegated = false;  // some shows one that is not root's alone
   bool hidden = false;     // some is mounted above root's caller's cgroup namespace
   int notMade = 0;         // errno of a folder that could not be made
   std::string belowCaller; // why a folder was made below root's caller's group
   std::string noSums;
};

/*
 * Whether root's caller's v2 group hands controller on, enabled where that
 * group is the hierarchy's root and does not hand it on yet; why not where
 * it does not. Only the root may hand a controller on while it holds
 * processes; elsewhere a threaded controller (pids) could be had by making
 * root's caller's group a threaded domain, in which no group but a
 * threaded one (which cannot be killed whole) holds processes: left alone.
 */
static bool
CallerHandsOn(int callerFd, const char *controller, std::string &why)
{
   if (GroupFiles_HasWord(GroupFiles_Read(callerFd, "cgroup.subtree_control"), controller)) {
      return true;
   }
   if (!GroupFiles_HasWord(GroupFiles_Read(callerFd, "cgroup.controllers"), controller)) {
      why = std::string("root's caller's control group has no ") + controller + " controller";
      return false;
   }
   const int error = faccessat(callerFd, "cgroup.type", F_OK, 0) == 0 ? EBUSY : GroupFiles_HandOn(callerFd, controller);
   if (error != 0) {
      why = std::string("root's caller's control group does not hand its ") + controller + " controller on" +
            (error == EBUSY ? ", and holds processes of its own" : std::string(" (") + strerror(error) + ")");
      return false;
   }
   return true;
}

/*
 * The parent of the run's folder in the hierarchy that shows root's
 * caller's group: the account's group of link-dispatcher's own at its top,
 * else root's caller's group itself. Takes caller's descriptor.
 */
static Parent
ParentIn(GroupFolder &caller, GroupSearch &search, bool v2, unsigned long magic)
{
   Parent parent;
   parent.error = caller.error;
   if (caller.fd < 0) {
      return parent;
   }
   parent.mountPoint = caller.mountPoint;
   // A cgroup namespace whose top is root's caller's own group, and no hierarchy's root, has nothing beside it.
   const bool callerAtTop =
      caller.folder == caller.mountPoint && v2 && faccessat(caller.fd, "cgroup.type", F_OK, 0) == 0;
   if (search.atHome && callerAtTop && search.belowCaller.empty()) {
      search.belowCaller = "root's caller's cgroup namespace shows no group beside its own";
   }
   if (search.atHome && !callerAtTop) {
      ToolRunGroupHome home = ToolRunGroupHome_Open(caller.mountPoint, magic, v2, search.account);
      if (home.fd >= 0) {
         close(caller.fd);
         caller.fd = -1;
         parent.fd = home.fd;
         parent.roomFolder = caller.mountPoint;
         parent.error = 0;
         parent.own = true;
         parent.pids = home.pids;
         parent.memory = home.memory;
         parent.noPids = home.noPids;
         parent.noMemory = home.noMemory;
         if (!home.why.empty() && search.noSums.empty()) {
            search.noSums = home.why;
         }
         return parent;
      }
      if (search.belowCaller.empty()) {
         search.belowCaller = home.why;
      }
   }
   parent.fd = caller.fd;
   caller.fd = -1;
   parent.roomFolder = caller.folder;
   parent.error = 0;
   if (v2) {
      // The controllers first: a folder made once they are handed on has their files.
      parent.pids = CallerHandsOn(parent.fd, "pids", parent.noPids);
      parent.memory = CallerHandsOn(parent.fd, "memory", parent.noMemory);
   }
   return parent;
}

/*
 * The least that the group at roomFolder and each group above it that the
 * mount shows have left of a limit (its maximum less what is used); -1
 * where none of them is limited.
 */
static long long
RoomLeft(const Parent &parent, const char *maximum, const char *used)
{
   long long least = -1;
   const std::string below = parent.roomFolder.substr(parent.mountPoint.size());
   for (size_t end = 0; end <= below.size(); end++) {
      if (end < below.size() && below[end] != '/') {
         continue;
      }
      const std::string folder = parent.mountPoint + below.substr(0, end);
      const int fd = open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      long long most = 0, now = 0;
      if (fd >= 0 && GroupFiles_Limit(fd, maximum, most) && GroupFiles_Limit(fd, used, now)) {
         const long long room = most > now ? most - now : 0;
         least = least < 0 || room < least ? room : least;
      }
      if (fd >= 0) {
         close(fd);
      }
   }
   return least;
}

/* A limit of the run's own: at most most, and at most half of the room that the groups above have left (at least 1). */
static long long
RunLimit(const Parent &parent, const char *maximum, const char *used, long long most)
{
   const long long room = RoomLeft(parent, maximum, used);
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
Locked(int folder, int parentFd, const std::string &name)
{
   if (flock(folder, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      return false;
   }
   struct stat opened, named;
   return fstat(folder, &opened) == 0 && fstatat(parentFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

/* The names of the runs' folders: the prefix, then pid, count and a random part. */
static const char kFolderPrefix[] = "link-dispatcher-run-";
/* How many folders of ended runs one run looks at in a hierarchy. */
static const int kSweepMost = 64;

/*
 * Removes the folders that runs left in the parent when their program was
 * killed: a folder of ours whose lock can be had is held by no run, and
 * the kernel removes it only once no process is in it. Only names of the
 * form MakeFolder gives (pid, count, random part) are ours.
 */
static void
SweepEndedRuns(int parentFd)
{
   const int listed = openat(parentFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
      const int folder = openat(parentFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (folder >= 0 && flock(folder, LOCK_EX | LOCK_NB) == 0) {
         unlinkat(parentFd, entry->d_name, AT_REMOVEDIR);
      }
      if (folder >= 0) {
         close(folder);
      }
   }
   closedir(dir);
}

/* How many names a run tries for its group (a process of the same pid, killed, may have left one). */
static const int kGroupNameTries = 8;

/*
 * Makes a folder of a new name in the parent and opens it; its index, or
 * -1 with error. Runs of other PID namespaces may share the parent and the
 * same pid: a random part keeps their names apart. The folder is locked
 * (Locked), and folders that ended runs left are removed first
 * (SweepEndedRuns).
 */
static int
MakeFolder(ToolRunGroup &group, int parentFd, int &error)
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
      if (mkdirat(parentFd, name.c_str(), 0700) != 0) {
         error = errno;
         if (error == EEXIST) {
            continue;
         }
         return -1;
      }
      int folder = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (folder >= 0 && !Locked(folder, parentFd, name)) {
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
         unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
         return -1;
      }
      ToolRunGroupFolder &added = group.folders[group.folderCount];
      added.folderFd = folder;
      added.procsFd = procs;
      added.parentFd = parentFd;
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

/* Root's caller's group in one hierarchy, as Parent (ParentIn); what the search met on the way is noted. */
static Parent
Find(GroupSearch &search, const std::vector<MountEntry> &table, const std::string &groups, const char *type,
     const char *controller, unsigned long magic)
{
   GroupFolder caller = GroupFolder_Find(table, groups, type, controller, magic);
   search.mounted = search.mounted || caller.error != ENOENT;
   search.delegated = search.delegated || caller.error == EPERM;
   search.hidden = search.hidden || caller.error == EXDEV;
   return ParentIn(caller, search, controller == nullptr, magic);
}

/*
 * The run's folder in the hierarchy of the parent: the one made there
 * already (controllers mounted together), or a new one; -1 where there is
 * none (error: why, 0 where there is no such hierarchy). The parent's
 * descriptor goes to the folder, or is closed.
 */
static int
FolderIn(ToolRunGroup &group, Parent &parent, GroupSearch &search, int &error)
{
   error = parent.error == ENOENT ? 0 : parent.error;
   if (parent.fd < 0) {
      return -1;
   }
   const dev_t hierarchy = HierarchyOf(parent.fd);
   for (int i = 0; i < group.folderCount; i++) {
      if (HierarchyOf(group.folders[i].parentFd) == hierarchy) {
         close(parent.fd);
         parent.fd = -1;
         return i;
      }
   }
   SweepEndedRuns(parent.fd);
   const int index = MakeFolder(group, parent.fd, error);
   if (index < 0) {
      close(parent.fd);
      search.notMade = error;
   }
   parent.fd = -1;
   if (index >= 0 && !parent.own && group.belowCaller.empty()) {
      group.belowCaller =
         search.belowCaller.empty() ? "no group of link-dispatcher's own can be had" : search.belowCaller;
   }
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
      return std::string("cannot make one in its ") + controller + " control-group hierarchy (" + strerror(error) +
             ")";
   }
   return !v2Why.empty() ? v2Why : std::string("no ") + controller + " controller is mounted";
}

/* The folder that holds a controller: v2's where it reaches it, else one in the controller's v1 hierarchy. */
static int
ControllerFolder(ToolRunGroup &group, GroupSearch &search, int v2Folder, const Parent &v2,
                 const std::string &v2Why, const std::vector<MountEntry> &table, const std::string &groups,
                 const char *controller, Parent &parent, std::string &why)
{
   if (v2Folder >= 0) {
      parent = v2;
      return v2Folder;
   }
   parent = Find(search, table, groups, "cgroup", controller, CGROUP_SUPER_MAGIC);
   const Parent seen = parent;
   int error = 0;
   const int index = FolderIn(group, parent, search, error);
   parent = seen;
   parent.fd = -1;
   if (index < 0) {
      why = WhyNoFolder(error, v2Why, controller);
   }
   return index;
}

/* The process limit. */
static void
LimitProcesses(ToolRunGroup &group, int folder, const Parent &parent)
{
   const long long limit = RunLimit(parent, "pids.max", "pids.current", TOOL_RUN_GROUP_PIDS_MAX);
   const int error = GroupFiles_Write(group.folders[folder].folderFd, "pids.max", std::to_string(limit));
   if (error != 0) {
      group.noPids = std::string("pids.max: ") + strerror(error);
      return;
   }
   group.pidsMax = (long)limit;
}

/* The memory limit (v1's files, or v2's with its OOM group); no swap beyond it where the kernel counts swap. */
static void
LimitMemory(ToolRunGroup &group, int folder, const Parent &parent, bool v1)
{
   const int fd = group.folders[folder].folderFd;
   const char *maximum = v1 ? "memory.limit_in_bytes" : "memory.max";
   const long long limit =
      RunLimit(parent, maximum, v1 ? "memory.usage_in_bytes" : "memory.current", TOOL_RUN_GROUP_MEMORY_MAX);
   int error = GroupFiles_Write(fd, maximum, std::to_string(limit));
   if (error != 0) {
      group.noMemory = std::string(maximum) + ": " + strerror(error);
      return;
   }
   group.memoryMax = limit;
   // Without a bound of its own on swap, the run's files could go on into the machine's swap.
   if (v1 && GroupFiles_Has(fd, "memory.memsw.limit_in_bytes")) {
      GroupFiles_Write(fd, "memory.memsw.limit_in_bytes", std::to_string(limit));
   } else if (!v1 && GroupFiles_Has(fd, "memory.swap.max")) {
      GroupFiles_Write(fd, "memory.swap.max", "0");
   }
   if (!v1 && (error = GroupFiles_Write(fd, "memory.oom.group", "1")) != 0) {
      group.noMemory = std::string("an OOM group of its own (memory.oom.group: ") + strerror(error) + ")";
   }
}

/* Closes the folder's descriptors and removes it, where it is ours to remove. */
static void
RemoveFolder(ToolRunGroupFolder &folder)
{
   close(folder.procsFd);
   close(folder.folderFd);
   if (folder.parentFd >= 0) {
      unlinkat(folder.parentFd, folder.name.c_str(), AT_REMOVEDIR);
      close(folder.parentFd);
   }
   folder = ToolRunGroupFolder();
}

/* The way a v2 folder is ended whole: cgroup.kill, else cgroup.freeze. */
static int
V2Way(int folderFd)
{
   return GroupFiles_Has(folderFd, "cgroup.kill")     ? TOOL_RUN_GROUP_KILL
          : GroupFiles_Has(folderFd, "cgroup.freeze") ? TOOL_RUN_GROUP_FREEZE
                                                      : TOOL_RUN_GROUP_NONE;
}

/* The way the group is ended, from v2's folder or v1's freezer: 0, or the errno of why there is none. */
static int
EndWay(ToolRunGroup &group, GroupSearch &search, int v2Folder, int v2Error, const std::vector<MountEntry> &table,
       const std::string &groups)
{
   if (v2Folder >= 0) {
      group.kind = V2Way(group.folders[v2Folder].folderFd);
      if (group.kind != TOOL_RUN_GROUP_NONE) {
         group.endFolder = v2Folder;
         return 0;
      }
   }
   Parent freezer = Find(search, table, groups, "cgroup", "freezer", CGROUP_SUPER_MAGIC);
   int v1Error = 0;
   const int index = FolderIn(group, freezer, search, v1Error);
   if (index >= 0 && GroupFiles_Has(group.folders[index].folderFd, "freezer.state")) {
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

/*
 * The run's group in the service manager's scope: its one folder, ended
 * and bounded as the manager set it up. 0, or errno with why (nothing of
 * the scope is left then).
 */
static int
InScope(ToolRunGroup &group, const ToolRunGroupPlan &plan, const std::vector<MountEntry> &table, std::string &why)
{
   int error = ToolRunScope_Start(group.scope, plan.account, plan.lifetimeMs, plan.procFd, table, why);
   const int procs = error != 0 ? -1 : openat(group.scope.folderFd, "cgroup.procs", O_WRONLY | O_CLOEXEC);
   if (error == 0 && procs < 0) {
      error = errno;
      why = std::string("cannot open the scope's cgroup.procs (") + strerror(error) + ")";
      close(group.scope.folderFd);
      group.scope.folderFd = -1;
      ToolRunScope_Release(group.scope);
   }
   if (error != 0) {
      return error;
   }
   ToolRunGroupFolder &folder = group.folders[group.folderCount++];
   folder.folderFd = group.scope.folderFd;
   folder.procsFd = procs;
   folder.name = group.scope.unit;
   group.scope.folderFd = -1;
   group.kind = V2Way(folder.folderFd);
   group.endFolder = group.kind != TOOL_RUN_GROUP_NONE ? 0 : -1;
   group.place = TOOL_RUN_GROUP_IN_SCOPE;
   group.where = "the service manager's scope " + group.scope.unit + " in " + group.scope.slice;
   long long value = 0;
   if (GroupFiles_Limit(folder.folderFd, "pids.max", value)) {
      group.pidsMax = (long)value;
   } else {
      group.noPids = "the service manager set no TasksMax= on its scope";
   }
   if (GroupFiles_Limit(folder.folderFd, "memory.max", value)) {
      group.memoryMax = value;
   } else {
      group.noMemory = "the service manager set no MemoryMax= on its scope";
   }
   if (group.memoryMax > 0 && GroupFiles_Read(folder.folderFd, "memory.oom.group").compare(0, 1, "1") != 0) {
      const int oom = GroupFiles_Write(folder.folderFd, "memory.oom.group", "1");
      if (oom != 0) {
         group.noMemory = std::string("an OOM group of its own (memory.oom.group: ") + strerror(oom) + ")";
      }
   }
   return group.kind != TOOL_RUN_GROUP_NONE ? 0 : ENOTSUP;
}

/*
 * Whether systemd keeps the control groups that this process sees: it is
 * the service manager, or (where root's caller has a /run of its own) its
 * own unit shows at the top of the v2 hierarchy that holds root's caller.
 */
static bool
ManagerKeepsGroups(const GroupFolder &own)
{
   struct stat st;
   return ToolRunScope_ManagerIsSystemd() ||
          (own.fd >= 0 && stat((own.mountPoint + "/init.scope").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

int
CreateToolRunGroup(ToolRunGroup &group, const ToolRunGroupPlan &plan)
{
   group = ToolRunGroup();
   const int procFd = plan.procFd;
   const std::vector<MountEntry> table = procFd >= 0 ? ReadMountTableAt(procFd) : std::vector<MountEntry>();
   const std::string groups = procFd >= 0 ? GroupFiles_Read(procFd, "self/cgroup") : std::string();
   if (table.empty() || groups.empty()) {
      group.noGroup = group.noPids = group.noMemory = "no process file system shows its control groups";
      return ENOENT;
   }
   GroupSearch search;
   search.account = plan.account;
   // Where systemd keeps the machine's groups, a group of ours at their top is none of the manager's: the run
   // gets the manager's scope, or without one a group below root's caller's. A scope is of use only where this
   // process sees the manager's hierarchy (root's caller's group there may be another user's).
   GroupFolder own = GroupFolder_Find(table, groups, "cgroup2", nullptr, CGROUP2_SUPER_MAGIC);
   search.atHome = !ManagerKeepsGroups(own);
   if (own.fd >= 0) {
      close(own.fd);
   }
   if (!search.atHome && (own.error == 0 || own.error == EPERM)) {
      std::string why;
      const int error = InScope(group, plan, table, why);
      if (group.folderCount > 0) {
         return error;
      }
      search.belowCaller = "the service manager made it no scope: " + why;
   }
   Parent v2 = Find(search, table, groups, "cgroup2", nullptr, CGROUP2_SUPER_MAGIC);
   const Parent v2Seen = v2;
   int v2Error = 0;
   int v2Folder = FolderIn(group, v2, search, v2Error);
   if (v2Folder >= 0 &&
       GroupFiles_Read(group.folders[v2Folder].folderFd, "cgroup.type").compare(0, 7, "domain\n") != 0) {
      // Below a threaded domain a group of processes must be threaded: none that can be killed whole.
      RemoveFolder(group.folders[--group.folderCount]);
      v2Folder = -1;
      v2Error = EOPNOTSUPP;
      search.notMade = v2Error;
   }
   std::string v2NoPids = v2Seen.noPids, v2NoMemory = v2Seen.noMemory;
   if (v2Folder < 0 && v2Error != 0) {
      v2NoPids = WhyNoFolder(v2Error, "", "v2");
      v2NoMemory = v2NoPids;
   }
   const int endError = EndWay(group, search, v2Folder, v2Error, table, groups);
   Parent parent;
   int folder = ControllerFolder(group, search, v2Seen.pids ? v2Folder : -1, v2Seen, v2NoPids, table, groups, "pids",
                                 parent, group.noPids);
   if (folder >= 0) {
      LimitProcesses(group, folder, parent);
   }
   folder = ControllerFolder(group, search, v2Seen.memory ? v2Folder : -1, v2Seen, v2NoMemory, table, groups,
                             "memory", parent, group.noMemory);
   if (folder >= 0) {
      LimitMemory(group, folder, parent, !(v2Seen.memory && folder == v2Folder));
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
                         ? std::string("cannot make one in its control-group hierarchy (") +
                              strerror(search.notMade) + ")"
                         : "no hierarchy can end or bound a group of its own";
   }
   if (group.folderCount > 0) {
      group.place = group.belowCaller.empty() ? TOOL_RUN_GROUP_IN_OWN : TOOL_RUN_GROUP_BELOW_CALLER;
      group.where = group.place == TOOL_RUN_GROUP_IN_OWN
                       ? TOOL_RUN_GROUP_HOME "/" + ToolRunGroupHome_AccountName(plan.account) +
                            " at the top of each control-group hierarchy"
                       : "";
      group.noSums = search.noSums;
   }
   return endError;
}

void
SettleToolRunGroup(ToolRunGroup &group, int watchFd, long long deadline)
{
   if (group.scope.holder <= 0) {
      return;
   }
   const int fd = group.folders[0].folderFd;
   const pid_t holder = group.scope.holder;
   ToolRunWaitFor(deadline, [&] {
      struct pollfd item = {watchFd, POLLIN, 0};
      if (watchFd >= 0 && poll(&item, 1, 0) > 0) {
         return true;
      }
      for (pid_t pid : GroupFiles_Members(fd)) {
         if (pid != holder) {
            return true;
         }
      }
      return false;
   });
   ToolRunScope_Release(group.scope);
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

/* The folder through which the group is ended; -1 where it cannot be. */
static int
EndFolderFd(const ToolRunGroup &group)
{
   return group.kind != TOOL_RUN_GROUP_NONE && group.endFolder >= 0 ? group.folders[group.endFolder].folderFd : -1;
}

/*
 * Kills every process in the frozen group through a pidfd, opened while
 * the group is listed and checked against a listing read after it: a
 * process of v2's frozen group can still be ended (by its user), and its
 * pid taken by another process. One whose pidfd cannot be opened is left
 * (and counted as still alive), but in v1's freezer, where a frozen
 * process cannot end, its pid is its own.
 */
static void
KillFrozenMembers(int fd, bool v1)
{
   std::vector<std::pair<pid_t, int>> opened;
   std::vector<pid_t> unopened;
   for (pid_t pid : GroupFiles_Members(fd)) {
      const int pidFd = ProcessHandle_Open(pid);
      if (pidFd >= 0) {
         opened.push_back({pid, pidFd});
      } else if (v1 && errno != ESRCH) {
         unopened.push_back(pid);
      }
   }
   const std::vector<pid_t> listed = GroupFiles_Members(fd);
   const std::set<pid_t> still(listed.begin(), listed.end());
   for (const auto &member : opened) {
      if (still.count(member.first) != 0) {
         ProcessHandle_Signal(member.second, SIGKILL);
      }
      close(member.second);
   }
   for (pid_t pid : unopened) {
      kill(pid, SIGKILL);
   }
}

/* A frozen group forks no more: its members are every process of it, each killed before the thaw. */
static void
FreezeKillThaw(const ToolRunGroup &group, long long deadline)
{
   const int fd = EndFolderFd(group);
   const bool v1 = group.kind == TOOL_RUN_GROUP_FREEZER;
   const char *file = v1 ? "freezer.state" : "cgroup.freeze";
   GroupFiles_Write(fd, file, v1 ? "FROZEN" : "1");
   const bool frozen = ToolRunWaitFor(deadline, [&] {
      // A v1 group may stay FREEZING while a member is busy in the kernel: asking again moves it on.
      if (v1 && GroupFiles_Read(fd, file).compare(0, 6, "FROZEN") != 0) {
         GroupFiles_Write(fd, file, "FROZEN");
         return false;
      }
      return v1 || GroupFiles_EventIs(fd, "frozen", "1");
   });
   KillFrozenMembers(fd, v1 && frozen);
   GroupFiles_Write(fd, file, v1 ? "THAWED" : "0");
}

/* How many processes of the run are in the group: the scope's holder, which may still be there, is none. */
static long
RunMembers(const ToolRunGroup &group, int fd)
{
   long count = 0;
   for (pid_t pid : GroupFiles_Members(fd)) {
      count += pid != group.scope.holder ? 1 : 0;
   }
   return count;
}

void
EndToolRunGroup(const ToolRunGroup &group, long long deadline, long &found, long &stillAlive)
{
   const int fd = EndFolderFd(group);
   found = fd >= 0 ? RunMembers(group, fd) : 0;
   stillAlive = 0;
   if (found == 0) {
      return;
   }
   if (group.kind == TOOL_RUN_GROUP_KILL) {
      GroupFiles_Write(fd, "cgroup.kill", "1");
   } else {
      FreezeKillThaw(group, deadline);
   }
   ToolRunWaitFor(deadline, [&] { return RunMembers(group, fd) == 0; });
   stillAlive = RunMembers(group, fd);
}

void
RemoveToolRunGroup(ToolRunGroup &group)
{
   ToolRunScope_Release(group.scope);
   for (int i = 0; i < group.folderCount; i++) {
      RemoveFolder(group.folders[i]);
   }
   group = ToolRunGroup();
}
