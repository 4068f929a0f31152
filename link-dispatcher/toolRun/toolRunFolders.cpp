#include "link-dispatcher/toolRun/toolRunFolders.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "link-dispatcher/toolRun/folderWalk.h"
#include "link-dispatcher/toolRun/mountInfo.h"

#define Text(x) #x
#define NumberText(x) Text(x)

/* The folders that hold what processes share for a while, whatever their mode: a hardened caller has private ones. */
static const char *const kTemporaryFolders[] = {"/tmp", "/var/tmp", "/dev/shm"};
/* The file systems held in memory, where a caller of its own keeps its runtime folders (a /run of its own). */
static const char *const kMemoryFileSystems[] = {"tmpfs", "ramfs", "devtmpfs"};
/* The access lists of a folder beside its mode: a named user's or group's entry may open it wider or narrower. */
static const char *const kAccessLists[] = {"system.posix_acl_access", "system.posix_acl_default"};
/* How deep a scan of an in-memory mount goes. */
static const int kScanDepthLimit = 64;
/* How often the mount table is read while what it lists does not show where it says. */
static const int kTableReads = 3;

/* A folder of root's caller's that the run covers with an empty one of its own. */
struct Cover {
   enum State { PENDING, COVERED, HIDDEN, LEFT };

   std::string path;
   long mountId = 0;      // the mount that must show there (a mount point's own, or the one a scan found it on)
   bool scanned = false;  // found by a scan: inside a kept folder it is the tool's work
   FolderWalk walk;
   State state = PENDING;
   int rootFd = -1;       // the run's folder over it, once mounted
};

/* A folder the tool works on, as its walk reached it. */
struct Kept {
   size_t index = 0;  // into the plan's folders
   FolderWalk walk;

   const std::string &Path() const { return walk.Folder().path; }
};

static size_t
Depth(const std::string &path)
{
   return path == "/" ? 0 : (size_t)std::count(path.begin(), path.end(), '/');
}

static std::string
BaseName(const std::string &path)
{
   return path.substr(path.rfind('/') + 1);
}

/* The mount that the descriptor lies on, by the id that statx gives; -1 where the kernel gives none. */
static long
MountIdOf(int fd)
{
   struct statx info = {};
   if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &info) != 0 ||
       (info.stx_mask & STATX_MNT_ID) == 0) {
      return -1;
   }
   return (long)info.stx_mnt_id;
}

/* The table's entry of the mount that holds the folder: by its id, else the last one mounted at or above its path. */
static const MountEntry *
HoldingMount(const std::vector<MountEntry> &table, int fd, const std::string &path)
{
   const long id = MountIdOf(fd);
   const MountEntry *found = nullptr;
   for (const MountEntry &entry : table) {
      if (id >= 0 ? entry.id == id
                  : (entry.point == path || FolderWalk_Below(path, entry.point)) &&
                       (found == nullptr || entry.point.size() >= found->point.size())) {
         found = &entry;
      }
   }
   return found;
}

static void
AddCover(std::vector<Cover> &covers, const std::string &path, long mountId, bool scanned)
{
   for (Cover &cover : covers) {
      if (cover.path == path) {
         cover.mountId = cover.mountId != 0 ? cover.mountId : mountId;
         cover.scanned = cover.scanned && scanned;
         return;
      }
   }
   Cover cover;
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

/*
 * Looks through one folder of an in-memory mount for world-writable
 * folders, depth first, not into other mounts nor into what it finds
 * (that is covered whole). Takes fd. False once budget is spent.
 */
static bool
ScanFolder(int fd, const std::string &path, long mountId, dev_t device, int depth, long &budget,
           std::vector<Cover> &covers)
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
ScanMemoryMount(const MountEntry &mount, const FolderWalkRules &rules, std::vector<Cover> &covers)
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

/* A file mounted over a file (an account file, resolv.conf): what shows at its path is that mount, and no folder. */
static bool
IsFileMount(const MountEntry &entry)
{
   struct statx info = {};
   return statx(AT_FDCWD, entry.point.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID,
                &info) == 0 &&
          !S_ISDIR(info.stx_mode) && ((info.stx_mask & STATX_MNT_ID) == 0 || (long)info.stx_mnt_id == entry.id);
}

static std::vector<std::string>
PathsOf(const std::vector<Cover> &covers)
{
   std::vector<std::string> paths;
   for (const Cover &cover : covers) {
      paths.push_back(cover.path);
   }
   return paths;
}

static bool
BelowAnyCover(const std::string &path, const std::vector<Cover> &covers)
{
   for (const Cover &cover : covers) {
      if (cover.path == path || FolderWalk_Below(path, cover.path)) {
         return true;
      }
   }
   return false;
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

/*
 * What the run covers: the temporary folders, each world-writable mount
 * point of the table (by the mode of what shows there), and the
 * world-writable folders of the in-memory mounts that lie outside those.
 * moved names a mount that shows neither at its path nor is hidden there
 * by another: the table is no longer what shows (a folder above it moved
 * after the read); "" where each is.
 */
static std::vector<Cover>
FoldersToCover(const std::vector<MountEntry> &table, ToolRunSpace &space, std::string &moved)
{
   moved.clear();
   std::vector<Cover> covers;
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
      if (IsFileMount(entry)) {
         continue;
      }
      // A mount that another hides keeps nothing: the folder that shows at its path is covered by its mode, as
      // any folder, held to the mount it lies on. One that root may not look into is not covered.
      FolderWalkRules rules;
      rules.guarded = PathsOf(covers);
      FolderWalk walk = FolderWalk_Open(entry.point, rules);
      const long id = walk.Reached() ? MountIdOf(walk.Folder().fd) : -1;
      if (!ShowsAtItsPath(table, entry)) {
         if (walk.Reached() && WorldWritable(walk.Folder().st)) {
            AddCover(covers, walk.Folder().path, id >= 0 ? id : 0, false);
         }
         continue;
      }
      if (walk.Reached() ? id >= 0 && id != entry.id : walk.end != FOLDER_WALK_FAILED) {
         moved = entry.point;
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
      rules.guarded = PathsOf(covers);
      if (outside && !ScanMemoryMount(entry, rules, covers)) {
         space.unscanned++;
      }
   }
   return covers;
}

static void
Refuse(ToolRunSpace &space, size_t index, int reason, int error, const std::string &at)
{
   space.keepFailed = error != 0 ? error : EPERM;
   space.keepIndex = (int)index;
   space.keepReason = reason;
   ToolRunSpace_SetPath(space.keepAt, at);
}

/* What the run found no longer as it was when it looked: the tool must not run. */
static void
Moved(ToolRunSpace &space, const std::string &at)
{
   space.moved = 1;
   ToolRunSpace_SetPath(space.movedAt, at);
}

static void
Left(ToolRunSpace &space, const std::string &path, int reason, int error)
{
   if (space.foldersLeft++ == 0) {
      space.temporaryFolders = error != 0 ? error : EINVAL;
      space.leftReason = reason;
      ToolRunSpace_SetPath(space.firstLeft, path);
   }
}

/* Walks to every kept folder; false where one must not be bound as it lies (space says why). */
static bool
WalkKeptFolders(const ToolRunSpacePlan &plan, const std::vector<Cover> &covers, std::vector<Kept> &kept,
                ToolRunSpace &space)
{
   FolderWalkRules rules;
   rules.guarded = PathsOf(covers);
   size_t index = 0;
   for (const char *const *folder = plan.workFolders; folder != nullptr && *folder != nullptr; folder++, index++) {
      rules.ownerChecked = index == 0 && plan.homeFirst;
      rules.owner = plan.homeOwner;
      FolderWalk walk = FolderWalk_Open(*folder, rules);
      switch (walk.end) {
      case FOLDER_WALK_REACHED: {
         Kept one;
         one.index = index;
         one.walk = std::move(walk);
         kept.push_back(std::move(one));
         break;
      }
      case FOLDER_WALK_LINK_BELOW:
         Refuse(space, index, TOOL_RUN_KEEP_LINK, ELOOP, walk.at);
         return false;
      case FOLDER_WALK_OWNER:
         Refuse(space, index, TOOL_RUN_KEEP_OWNER, EPERM, walk.at);
         space.keepOwner = (long)walk.atOwner;
         return false;
      case FOLDER_WALK_FAILED:
         // Above the covered folders nothing is bound: the tool reaches there what its own rights reach.
         if (BelowAnyCover(walk.at, covers)) {
            Refuse(space, index, TOOL_RUN_KEEP_FAILED, walk.error, walk.at);
            return false;
         }
         break;
      case FOLDER_WALK_MISSING:
      case FOLDER_WALK_OTHERS_LINK:
         break;
      }
   }
   return true;
}

/* A kept folder that is a covered one keeps it as it is; what a scan found inside one is the tool's work. */
static void
DropCoversKept(std::vector<Cover> &covers, const std::vector<Kept> &kept)
{
   std::vector<Cover> staying;
   for (Cover &cover : covers) {
      bool keptHere = false;
      for (const Kept &one : kept) {
         keptHere = keptHere || one.Path() == cover.path || (cover.scanned && FolderWalk_Below(cover.path, one.Path()));
      }
      if (!keptHere) {
         staying.push_back(std::move(cover));
      }
   }
   covers = std::move(staying);
}

/*
 * Gives a folder made in the run's own the owner, mode and (withLists)
 * access lists of the real one; 0, or errno with access set where the
 * lists could not be copied.
 */
static int
Imitate(int made, const FolderWalkStep &real, bool withLists, bool &access)
{
   access = false;
   if (fchown(made, real.st.st_uid, real.st.st_gid) != 0 || fchmod(made, real.st.st_mode & 07777) != 0) {
      return errno;
   }
   if (!withLists) {
      return 0;
   }
   access = true;
   const int readable = openat(real.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (readable < 0) {
      return errno;
   }
   int error = 0;
   for (const char *name : kAccessLists) {
      const ssize_t size = fgetxattr(readable, name, nullptr, 0);
      if (size < 0 && (errno == ENODATA || errno == ENOTSUP)) {
         continue;
      }
      std::vector<char> list(size > 0 ? (size_t)size : 1);
      const ssize_t got = size < 0 ? -1 : fgetxattr(readable, name, list.data(), list.size());
      if (got < 0 || fsetxattr(made, name, list.data(), (size_t)got, 0) != 0) {
         error = errno;
         break;
      }
   }
   close(readable);
   access = error != 0;
   return error;
}

/*
 * A tmpfs of the run's own on the mount that fd shows, through the new
 * mount calls, for a folder whose path someone but root could change; a
 * readable descriptor of its root, or -1 with errno.
 */
static int
MountOnDescriptor(int fd)
{
   const int fs = fsopen("tmpfs", FSOPEN_CLOEXEC);
   if (fs < 0) {
      return -1;
   }
   int mounted = -1;
   if (fsconfig(fs, FSCONFIG_SET_STRING, "size", TOOL_RUN_TEMPORARY_FOLDER_SIZE, 0) == 0 &&
       fsconfig(fs, FSCONFIG_SET_STRING, "nr_inodes", NumberText(TOOL_RUN_TEMPORARY_FOLDER_FILES), 0) == 0 &&
       fsconfig(fs, FSCONFIG_SET_STRING, "mode", "0700", 0) == 0 &&
       fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0) {
      mounted = fsmount(fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
   }
   int error = errno;
   close(fs);
   int root = -1;
   if (mounted >= 0) {
      if (move_mount(mounted, "", fd, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) == 0) {
         root = openat(mounted, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      }
      error = errno;
      close(mounted);
   }
   errno = error;
   return root;
}

/*
 * Covers one folder; 0, or errno with reason set, and moved where what
 * shows at its path is no longer what the run found there. Where "/" is a
 * slave with all below it (wholeSlave) every mount is one; else the table
 * says which are.
 */
static int
MountRunFolder(Cover &cover, const std::vector<MountEntry> &table, bool wholeSlave, int &reason, bool &moved)
{
   moved = false;
   reason = TOOL_RUN_LEFT_FAILED;
   if (!cover.walk.Reached()) {
      moved = cover.walk.end != FOLDER_WALK_FAILED;
      return cover.walk.error;
   }
   const FolderWalkStep &real = cover.walk.Folder();
   // Mounted on a peer, the run's folder would show in root's caller's namespace too.
   const MountEntry *holder = HoldingMount(table, real.fd, real.path);
   if (!wholeSlave && (holder == nullptr || holder->shared)) {
      reason = TOOL_RUN_LEFT_SHARED;
      return EINVAL;
   }
   if (cover.mountId != 0 && MountIdOf(real.fd) >= 0 && (holder == nullptr || holder->id != cover.mountId)) {
      moved = true;
      return ESTALE;
   }
   int root = -1;
   if (real.rootsPath) {
      if (mount("tmpfs", real.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                "mode=0700,size=" TOOL_RUN_TEMPORARY_FOLDER_SIZE
                ",nr_inodes=" NumberText(TOOL_RUN_TEMPORARY_FOLDER_FILES)) != 0) {
         return errno;
      }
      root = open(real.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   } else {
      root = MountOnDescriptor(real.fd);
   }
   if (root < 0) {
      return errno;
   }
   // An empty folder of the run's own: the real one's owner and mode, so that the tool may do there what it could.
   bool access = false;
   const int error = Imitate(root, real, false, access);
   if (error != 0) {
      close(root);
      return error;
   }
   cover.rootFd = root;
   return 0;
}

/* The nearest folder above path that is covered (or left, or hidden) or kept: one of the two, the other null. */
static void
NearestAbove(const std::string &path, const std::vector<Cover> &covers, const std::vector<Kept> &kept,
             const Cover *&cover, const Kept *&keptAbove)
{
   cover = nullptr;
   keptAbove = nullptr;
   size_t best = 0;
   for (const Cover &one : covers) {
      if (one.state != Cover::PENDING && FolderWalk_Below(path, one.path) && one.path.size() >= best) {
         best = one.path.size();
         cover = &one;
      }
   }
   for (const Kept &one : kept) {
      if (FolderWalk_Below(path, one.Path()) && one.Path().size() >= best) {
         best = one.Path().size();
         cover = nullptr;
         keptAbove = &one;
      }
   }
}

/*
 * Covers, outermost first, every folder that shows in the run: one that
 * lies in a covered one is hidden by it (the folders made to reach a kept
 * folder stand in for it). False where one inside a kept folder could not
 * be covered, or one no longer is what the run found (space says why).
 */
static bool
CoverFolders(const std::vector<MountEntry> &table, std::vector<Cover> &covers, const std::vector<Kept> &kept,
             ToolRunSpace &space)
{
   FolderWalkRules rules;
   rules.guarded = PathsOf(covers);
   std::stable_sort(covers.begin(), covers.end(),
                    [](const Cover &a, const Cover &b) { return Depth(a.path) < Depth(b.path); });
   // Every walk before the first mount: once a folder is covered, its paths lead into the run's own.
   for (Cover &cover : covers) {
      cover.walk = FolderWalk_Open(cover.path, rules);
   }
   for (Cover &cover : covers) {
      const Cover *coverAbove = nullptr;
      const Kept *keptAbove = nullptr;
      NearestAbove(cover.path, covers, kept, coverAbove, keptAbove);
      if (coverAbove != nullptr && coverAbove->state != Cover::LEFT) {
         cover.state = Cover::HIDDEN;
         continue;
      }
      int reason = TOOL_RUN_LEFT_FAILED;
      bool moved = false;
      const int error = MountRunFolder(cover, table, space.rootShared == 0, reason, moved);
      cover.state = error == 0 ? Cover::COVERED : Cover::LEFT;
      if (error == 0) {
         continue;
      }
      if (moved) {
         Moved(space, cover.path);
         return false;
      }
      const Kept *holder = nullptr;
      for (const Kept &one : kept) {
         if (FolderWalk_Below(cover.path, one.Path()) &&
             (holder == nullptr || one.Path().size() > holder->Path().size())) {
            holder = &one;
         }
      }
      if (holder != nullptr) {
         Refuse(space, holder->index, TOOL_RUN_KEEP_UNREPLACED, error, cover.path);
         return false;
      }
      Left(space, cover.path, reason, error);
   }
   return true;
}

/* Binds a copy of the mounts at fd (and below it) onto target, where the kernel has no open_tree through /proc. */
static int
BindThroughProc(int fd, int target)
{
   const int fds = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
   struct statfs info;
   const bool procfs = fds >= 0 && fstatfs(fds, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
   if (fds >= 0) {
      close(fds);
   }
   if (!procfs) {
      return ENOSYS;
   }
   const std::string source = "/proc/self/fd/" + std::to_string(fd);
   const std::string point = "/proc/self/fd/" + std::to_string(target);
   return mount(source.c_str(), point.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 ? 0 : errno;
}

/*
 * Binds the kept folder into the covered folder above it, from the walk's
 * descriptor, with the folders between made as the real ones are. False
 * where it could not be (space says why).
 */
static bool
BindKept(const Kept &kept, const Cover &anchor, ToolRunSpace &space)
{
   int at = dup(anchor.rootFd);
   int error = at < 0 ? errno : 0;
   std::string where = anchor.path;
   int reason = TOOL_RUN_KEEP_FAILED;
   for (size_t i = 0; error == 0 && i + 1 < kept.walk.steps.size(); i++) {
      const FolderWalkStep &step = kept.walk.steps[i];
      if (!FolderWalk_Below(step.path, anchor.path)) {
         continue;
      }
      where = step.path;
      const bool made = mkdirat(at, BaseName(step.path).c_str(), 0700) == 0;
      const int next = made || errno == EEXIST
                          ? openat(at, BaseName(step.path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                          : -1;
      error = next < 0 ? errno : 0;
      bool access = false;
      if (next >= 0 && made) {
         error = Imitate(next, step, true, access);
         reason = access ? TOOL_RUN_KEEP_ACCESS : TOOL_RUN_KEEP_FAILED;
      }
      close(at);
      at = next;
   }
   const FolderWalkStep &folder = kept.walk.Folder();
   const std::string name = BaseName(folder.path);
   int target = -1;
   if (error == 0) {
      where = folder.path;
      target = mkdirat(at, name.c_str(), 0700) == 0 || errno == EEXIST
                  ? openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                  : -1;
      error = target < 0 ? errno : 0;
   }
   if (error == 0) {
      const int copy = open_tree(folder.fd, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | AT_RECURSIVE);
      if (copy >= 0) {
         error = move_mount(copy, "", target, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) == 0 ? 0 : errno;
         close(copy);
      } else {
         error = errno == ENOSYS ? BindThroughProc(folder.fd, target) : errno;
      }
   }
   // What shows at the path now must be the folder that the walk reached.
   struct stat st;
   if (error == 0 && fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      error = errno;
   } else if (error == 0 && (st.st_dev != folder.st.st_dev || st.st_ino != folder.st.st_ino)) {
      error = EXDEV;
   }
   if (target >= 0) {
      close(target);
   }
   if (at >= 0) {
      close(at);
   }
   if (error != 0) {
      Refuse(space, kept.index, reason, error, where);
      return false;
   }
   return true;
}

/* Binds every kept folder that a covered folder hides, the deepest first, so that a copy holds what lies below it. */
static void
BindKeptFolders(const std::vector<Cover> &covers, std::vector<Kept> &kept, ToolRunSpace &space)
{
   std::stable_sort(kept.begin(), kept.end(),
                    [](const Kept &a, const Kept &b) { return Depth(a.Path()) > Depth(b.Path()); });
   for (const Kept &one : kept) {
      // Up from the folder: another kept folder above it brings it along; hidden covered folders are made on the
      // way; a folder left as root's caller's shows the real one, which holds it.
      std::string path = one.Path();
      const Cover *anchor = nullptr;
      for (;;) {
         const Cover *cover = nullptr;
         const Kept *keptAbove = nullptr;
         NearestAbove(path, covers, kept, cover, keptAbove);
         if (cover == nullptr || cover->state == Cover::LEFT) {
            break;
         }
         if (cover->state == Cover::COVERED) {
            anchor = cover;
            break;
         }
         path = cover->path;
      }
      if (anchor != nullptr && !BindKept(one, *anchor, space)) {
         return;
      }
   }
}

/* The roots of the run's own folders, held from their mount on for the helper to empty at the run's end. */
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

void
ReplaceRunFolders(const ToolRunSpacePlan &plan, ToolRunSpace &space)
{
   // A table read while a folder above a mount moved lists the mount where it no longer is: read again.
   std::vector<MountEntry> table;
   std::vector<Cover> covers;
   std::string moved;
   for (int read = 0; read < kTableReads && (read == 0 || !moved.empty()); read++) {
      space.unscanned = 0;
      table = ReadMountTable();
      covers = FoldersToCover(table, space, moved);
   }
   if (!moved.empty()) {
      Moved(space, moved);
      return;
   }
   std::vector<Kept> kept;
   if (WalkKeptFolders(plan, covers, kept, space)) {
      DropCoversKept(covers, kept);
      if (CoverFolders(table, covers, kept, space)) {
         BindKeptFolders(covers, kept, space);
      }
   }
   for (Cover &cover : covers) {
      if (cover.rootFd >= 0) {
         OwnFolders().push_back({cover.rootFd, cover.path});
      }
   }
}
