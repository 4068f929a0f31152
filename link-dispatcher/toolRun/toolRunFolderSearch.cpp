#include "link-dispatcher/toolRun/toolRunFolderSearch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "link-dispatcher/toolRun/folderWalk.h"

static void
AddCover(std::vector<RunFolderToCover> &covers, const std::string &path, long mountId, bool scanned)
{
   for (RunFolderToCover &cover : covers) {
      if (cover.path == path) {
         cover.mountId = cover.mountId != 0 ? cover.mountId : mountId;
         cover.scanned = cover.scanned && scanned;
         return;
      }
   }
   RunFolderToCover cover;
   cover.path = path;
   cover.mountId = mountId;
   cover.scanned = scanned;
   covers.push_back(std::move(cover));
}

static bool
WorldWritable(const struct stat &st)
{
   return S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH) != 0;
}

/* How deep a scan of an in-memory mount goes. */
static const int kScanDepthLimit = 64;

/*
 * Looks through one folder of an in-memory mount for world-writable
 * folders, depth first, not into other mounts nor into what it finds
 * (that is covered whole). Takes fd. False once budget is spent.
 */
static bool
ScanFolder(int fd, const std::string &path, long mountId, dev_t device, int depth, long &budget,
           std::vector<RunFolderToCover> &covers)
{
   DIR *dir = fdopendir(fd);
   if (dir == nullptr) {
      close(fd);
      return true;
   }
   bool whole = true;
   for (struct dirent *entry; whole && (entry = readdir(dir)) != nullptr;) {
      if (--budget < 0) {
         whole = false;
         break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) {
         continue;
      }
      const int child = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct stat st;
      if (child < 0) {
         continue;
      }
      const long childMount = MountIdOf(child);
      if (fstat(child, &st) != 0 || st.st_dev != device || (childMount >= 0 && childMount != mountId)) {
         close(child);
         continue;
      }
      const std::string childPath = (path == "/" ? "" : path) + "/" + name;
      if (WorldWritable(st)) {
         AddCover(covers, childPath, mountId, true);
         close(child);
      } else if (depth + 1 >= kScanDepthLimit) {
         close(child);
         whole = false;
      } else {
         whole = ScanFolder(child, childPath, mountId, device, depth + 1, budget, covers);
      }
   }
   closedir(dir);
   return whole;
}

/* False where the mount holds more than the scan looks through. */
static bool
ScanMemoryMount(const MountEntry &mount, const FolderWalkRules &rules, std::vector<RunFolderToCover> &covers)
{
   FolderWalk walk = FolderWalk_Open(mount.point, rules);
   // A mount of a user's own holds what that user made; one that no longer shows at its path is not looked at.
   if (!walk.Reached() || walk.Folder().st.st_uid != 0 ||
       (MountIdOf(walk.Folder().fd) >= 0 && MountIdOf(walk.Folder().fd) != mount.id)) {
      return true;
   }
   const int fd = openat(walk.Folder().fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd < 0) {
      return true;
   }
   long budget = TOOL_RUN_FOLDER_SCAN_LIMIT;
   return ScanFolder(fd, mount.point, mount.id, walk.Folder().st.st_dev, 0, budget, covers);
}

/* The file systems held in memory, where a caller of its own keeps its runtime folders (a /run of its own). */
static const char *const kMemoryFileSystems[] = {"tmpfs", "ramfs", "devtmpfs"};

static bool
InMemory(const std::string &type)
{
   for (const char *memory : kMemoryFileSystems) {
      if (type == memory) {
         return true;
      }
   }
   return false;
}

static bool
InFuseMount(const std::vector<MountEntry> &table, const MountEntry &entry)
{
   for (const MountEntry &other : table) {
      if (other.type.compare(0, 4, "fuse") == 0 &&
          (&other == &entry || FolderWalk_Below(entry.point, other.point))) {
         return true;
      }
   }
   return false;
}

/*
 * A file mounted over a file (an account file, resolv.conf): what shows at
 * its path is that mount, and no folder. Looked at from the folder the walk
 * reached, so that no link on the way is followed.
 */
static bool
IsFileMount(const MountEntry &entry, const FolderWalk &walk)
{
   if (walk.end != FOLDER_WALK_MISSING || walk.error != ENOTDIR || walk.at != entry.point || walk.steps.empty()) {
      return false;
   }
   const std::string name = entry.point.substr(entry.point.rfind('/') + 1);
   struct statx info = {};
   return statx(walk.steps.back().fd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID,
                &info) == 0 &&
          !S_ISDIR(info.stx_mode) && ((info.stx_mask & STATX_MNT_ID) == 0 || (long)info.stx_mnt_id == entry.id);
}

/*
 * Whether the mount shows at its path: no mount on the same parent, at a
 * folder above its point or (mounted after it) at its point, is over it or
 * over a mount that it lies on (root's caller's own /run, mounted on the
 * machine's, hides the machine's /run/lock on it). One that lies on a mount
 * the table does not list (outside this process's root) shows.
 */
static bool
ShowsAtItsPath(const std::vector<MountEntry> &table, const MountEntry &entry)
{
   const MountEntry *mount = &entry;
   for (size_t depth = 0; mount != nullptr && depth <= table.size(); depth++) {
      const MountEntry *parent = nullptr;
      bool after = false;
      for (const MountEntry &other : table) {
         if (&other == mount) {
            after = true;
            continue;
         }
         parent = other.id == mount->parentId ? &other : parent;
         if (other.parentId == mount->parentId &&
             (FolderWalk_Below(mount->point, other.point) || (after && other.point == mount->point))) {
            return false;
         }
      }
      mount = parent;
   }
   return true;
}

/* The folders that hold what processes share for a while, whatever their mode: a hardened caller has private ones. */
static const char *const kTemporaryFolders[] = {"/tmp", "/var/tmp", "/dev/shm"};

std::vector<RunFolderToCover>
ToolRunFolderSearch_Find(const std::vector<MountEntry> &table, ToolRunSpace &space, std::string &moved)
{
   moved.clear();
   std::vector<RunFolderToCover> covers;
   for (const char *name : kTemporaryFolders) {
      FolderWalk walk = FolderWalk_Open(name, FolderWalkRules());
      if (walk.Reached()) {
         AddCover(covers, walk.Folder().path, 0, false);
      }
   }
   for (const MountEntry &entry : table) {
      // The queue file system at /dev/mqueue is replaced with the run's own (toolRunSpace.cpp), not covered. An
      // automount point is a trigger, not a folder (what it mounts is listed on its own once mounted); a FUSE
      // mount is its owner's, whose daemon answers root's looks into it, or holds them.
      if (MountAt(table, entry.point) != &entry || entry.point == "/" ||
          (entry.type == "mqueue" && entry.point == "/dev/mqueue") || entry.type == "autofs" ||
          InFuseMount(table, entry)) {
         continue;
      }
      // A mount that another hides keeps nothing: the folder that shows at its path is covered by its mode, as
      // any folder, held to the mount it lies on. One that root may not look into is not covered.
      FolderWalkRules rules;
      rules.guarded = ToolRunFolderSearch_Paths(covers);
      FolderWalk walk = FolderWalk_Open(entry.point, rules);
      if (IsFileMount(entry, walk)) {
         continue;
      }
      const long id = walk.Reached() ? MountIdOf(walk.Folder().fd) : -1;
      if (!ShowsAtItsPath(table, entry)) {
         if (walk.Reached() && WorldWritable(walk.Folder().st)) {
            AddCover(covers, walk.Folder().path, id >= 0 ? id : 0, false);
         }
         continue;
      }
      if (walk.Reached() ? id >= 0 && id != entry.id : walk.end != FOLDER_WALK_FAILED) {
         // Only root moves a mount whose path is root's alone: the table is read again. One that another
         // account may move at will is tried where it shows, and left with its line where it is not there.
         if (walk.steps.empty() || walk.steps.back().rootsPath) {
            moved = entry.point;
         } else {
            AddCover(covers, entry.point, entry.id, false);
         }
         continue;
      }
      if (walk.Reached() && WorldWritable(walk.Folder().st)) {
         AddCover(covers, entry.point, entry.id, false);
      }
   }
   const size_t found = covers.size();
   for (const MountEntry &entry : table) {
      if (MountAt(table, entry.point) != &entry || !InMemory(entry.type)) {
         continue;
      }
      bool outside = true;
      for (size_t i = 0; i < found; i++) {
         outside = outside && entry.point != covers[i].path && !FolderWalk_Below(entry.point, covers[i].path);
      }
      FolderWalkRules rules;
      rules.guarded = ToolRunFolderSearch_Paths(covers);
      if (outside && !ScanMemoryMount(entry, rules, covers)) {
         space.unscanned++;
      }
   }
   return covers;
}
