#include "link-dispatcher/toolRun/toolRunFolderCover.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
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
#include "link-dispatcher/toolRun/toolRunFolderEmptying.h"
#include "link-dispatcher/toolRun/toolRunFolderSearch.h"

#define Text(x) #x
#define NumberText(x) Text(x)

/* A folder of root's caller's that the run covers with an empty one of its own. */
struct Cover : RunFolderToCover {
   enum State { PENDING, COVERED, HIDDEN, LEFT };

   explicit Cover(const RunFolderToCover &found) : RunFolderToCover(found) {}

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
   rules.guarded = ToolRunFolderSearch_Paths(covers);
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

/* The access lists of a folder beside its mode: a named user's or group's entry may open it wider or narrower. */
static const char *const kAccessLists[] = {"system.posix_acl_access", "system.posix_acl_default"};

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
   // What no longer shows as the run found it stops the tool where only root could have moved it; where
   // another account may, that account could stop every account's tools so: the folder is left, named.
   const bool rootsPath = !cover.walk.steps.empty() && cover.walk.steps.back().rootsPath;
   if (!cover.walk.Reached()) {
      if (cover.walk.end != FOLDER_WALK_FAILED) {
         moved = rootsPath;
         reason = rootsPath ? reason : TOOL_RUN_LEFT_MOVED;
      }
      return cover.walk.error != 0 ? cover.walk.error : ESTALE;
   }
   const FolderWalkStep &real = cover.walk.Folder();
   // Mounted on a peer, the run's folder would show in root's caller's namespace too.
   const MountEntry *holder = HoldingMount(table, real.fd, real.path);
   if (!wholeSlave && (holder == nullptr || holder->shared)) {
      reason = TOOL_RUN_LEFT_SHARED;
      return EINVAL;
   }
   if (cover.mountId != 0 && MountIdOf(real.fd) >= 0 && (holder == nullptr || holder->id != cover.mountId)) {
      moved = rootsPath;
      reason = rootsPath ? reason : TOOL_RUN_LEFT_MOVED;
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
   rules.guarded = ToolRunFolderSearch_Paths(covers);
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

/* How often the mount table is read while what it lists does not show where it says. */
static const int kTableReads = 3;

void
ReplaceRunFolders(const ToolRunSpacePlan &plan, ToolRunSpace &space)
{
   // A table read while a folder above a mount moved lists the mount where it no longer is: read again.
   std::vector<MountEntry> table;
   std::vector<RunFolderToCover> found;
   std::string moved;
   for (int read = 0; read < kTableReads && (read == 0 || !moved.empty()); read++) {
      space.unscanned = 0;
      table = ReadMountTable();
      found = ToolRunFolderSearch_Find(table, space, moved);
   }
   if (!moved.empty()) {
      Moved(space, moved);
      return;
   }
   std::vector<Cover> covers(found.begin(), found.end());
   std::vector<Kept> kept;
   if (WalkKeptFolders(plan, covers, kept, space)) {
      DropCoversKept(covers, kept);
      if (CoverFolders(table, covers, kept, space)) {
         BindKeptFolders(covers, kept, space);
      }
   }
   for (Cover &cover : covers) {
      if (cover.rootFd >= 0) {
         ToolRunFolderEmptying_Hold(cover.rootFd, cover.path);
      }
   }
}
