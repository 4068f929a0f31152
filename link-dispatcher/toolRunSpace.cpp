#include "link-dispatcher/toolRunSpace.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "link-dispatcher/mountInfo.h"

#define Text(x) #x
#define NumberText(x) Text(x)

/* The folders that hold what processes share for a while: a hardened caller has private ones of its own. */
static const char *const kTemporaryFolders[] = {"/tmp", "/var/tmp", "/dev/shm"};

static int
BringUpLoopback()
{
   int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return errno;
   }
   struct ifreq request = {};
   strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
   int error = 0;
   if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
      error = errno;
   } else if ((request.ifr_flags & IFF_UP) == 0) {
      request.ifr_flags |= IFF_UP;
      error = ioctl(fd, SIOCSIFFLAGS, &request) != 0 ? errno : 0;
   }
   close(fd);
   return error;
}


static std::string
RealPathOf(const std::string &path)
{
   char *real = realpath(path.c_str(), nullptr);
   if (real == nullptr) {
      return std::string();
   }
   std::string result = real;
   free(real);
   return result;
}

static bool
Below(const std::string &path, const std::string &folder)
{
   return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          (folder == "/" || path[folder.size()] == '/');
}

/*
 * A detached copy of the mounts at path (and below it), to be attached
 * again once what covers them is in place. The copy needs no /proc; where
 * the kernel has no such call, an O_PATH descriptor stands in, attached
 * through /proc/self/fd.
 */
struct MountCopy {
   int fd = -1;
   bool tree = false;  // from open_tree; else an O_PATH descriptor
};

static bool
CopyMounts(int at, const std::string &path, MountCopy &copy)
{
   copy.fd = open_tree(at, path.c_str(),
                       OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW);
   copy.tree = copy.fd >= 0;
   if (copy.fd < 0 && errno == ENOSYS) {
      copy.fd = openat(at, path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
   }
   return copy.fd >= 0;
}

static bool
AttachCopy(const MountCopy &copy, const std::string &target)
{
   if (copy.tree) {
      return move_mount(copy.fd, "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) == 0;
   }
   const std::string source = "/proc/self/fd/" + std::to_string(copy.fd);
   return mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

static void
Close(std::vector<MountCopy> &copies)
{
   for (MountCopy &copy : copies) {
      if (copy.fd >= 0) {
         close(copy.fd);
      }
   }
   copies.clear();
}

/* The folders of path below the fresh folder top, made as root's: nothing else can reach that folder yet. */
static bool
MakeFoldersTo(const std::string &path, const std::string &top)
{
   for (size_t slash = path.find('/', top.size() + 1);; slash = path.find('/', slash + 1)) {
      const std::string part = path.substr(0, slash);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
         return false;
      }
      if (slash == std::string::npos) {
         return true;
      }
   }
}

/* The run's own temporary folders, opened as they were mounted: the helper empties them at the run's end. */
struct OwnTemporaryFolder {
   int fd = -1;
};
static OwnTemporaryFolder sOwnTemporaryFolders[sizeof kTemporaryFolders / sizeof kTemporaryFolders[0]];

static void
KeepOwnTemporaryFolder(const std::string &top)
{
   for (OwnTemporaryFolder &folder : sOwnTemporaryFolders) {
      if (folder.fd < 0) {
         folder.fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
         return;
      }
   }
}

/*
 * Empties the folder at dirFd, which lies on device: each regular file
 * truncated, then every entry removed; a folder is emptied first, an entry
 * of another file system (a mount point) left alone. A process of the
 * user's outside the run may still hold a folder of it and fill it while it
 * is emptied: budget bounds the entries that the walk takes on.
 */
static void
EmptyFolder(int dirFd, dev_t device, int depth, long &budget)
{
   const int listFd = dup(dirFd);
   DIR *folder = listFd >= 0 ? fdopendir(listFd) : nullptr;
   if (folder == nullptr) {
      if (listFd >= 0) {
         close(listFd);
      }
      return;
   }
   for (struct dirent *entry; budget > 0 && (entry = readdir(folder)) != nullptr;) {
      const char *name = entry->d_name;
      struct stat st;
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
          fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != device) {
         continue;
      }
      budget--;
      if (S_ISDIR(st.st_mode)) {
         const int inner = depth < TOOL_RUN_TEMPORARY_FOLDER_DEPTH
                              ? openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                              : -1;
         struct stat seen;
         if (inner >= 0 && fstat(inner, &seen) == 0 && seen.st_dev == device) {
            EmptyFolder(inner, device, depth + 1, budget);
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
EmptyToolRunTemporaryFolders()
{
   for (OwnTemporaryFolder &folder : sOwnTemporaryFolders) {
      struct stat st;
      // Every file the folder can hold, twice over: a walk that a process outside keeps filling still ends.
      long budget = 2 * TOOL_RUN_TEMPORARY_FOLDER_FILES;
      if (folder.fd >= 0 && fstat(folder.fd, &st) == 0) {
         EmptyFolder(folder.fd, st.st_dev, 0, budget);
      }
      if (folder.fd >= 0) {
         close(folder.fd);
      }
      folder.fd = -1;
   }
}

/*
 * An empty temporary folder of the run's own over each of the system's,
 * with the work folders that lie below one bound back at their paths (as
 * the tool would have found them: links resolved). A work folder that is
 * one of the temporary folders keeps that folder as it is.
 */
static void
ReplaceTemporaryFolders(const ToolRunSpacePlan &plan, ToolRunSpace &space)
{
   std::vector<std::string> work;
   for (const char *const *folder = plan.workFolders; folder != nullptr && *folder != nullptr; folder++) {
      work.push_back(RealPathOf(*folder));
   }
   std::vector<std::string> done;
   for (const char *name : kTemporaryFolders) {
      const std::string top = RealPathOf(name);
      struct stat st;
      bool seen = false;
      for (const std::string &other : done) {
         seen = seen || other == top;
      }
      if (top.empty() || seen || stat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
         continue;
      }
      done.push_back(top);
      bool workThere = false;
      std::vector<size_t> kept;
      for (size_t i = 0; i < work.size(); i++) {
         workThere = workThere || work[i] == top;
         bool inner = false;
         for (size_t j = 0; j < work.size(); j++) {
            inner = inner || (j != i && Below(work[i], work[j]) && Below(work[j], top));
         }
         if (Below(work[i], top) && !inner) {
            kept.push_back(i);
         }
      }
      if (workThere) {
         continue;
      }
      std::vector<MountCopy> copies(kept.size());
      for (size_t k = 0; k < kept.size(); k++) {
         if (!CopyMounts(AT_FDCWD, work[kept[k]], copies[k])) {
            space.keepFailed = errno;
            space.keepIndex = (int)kept[k];
            Close(copies);
            return;
         }
      }
      if (mount("tmpfs", top.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                "mode=1777,size=" TOOL_RUN_TEMPORARY_FOLDER_SIZE
                ",nr_inodes=" NumberText(TOOL_RUN_TEMPORARY_FOLDER_FILES)) != 0) {
         space.temporaryFolders = errno;
         Close(copies);
         continue;
      }
      KeepOwnTemporaryFolder(top);
      for (size_t k = 0; k < kept.size(); k++) {
         if (!MakeFoldersTo(work[kept[k]], top) || !AttachCopy(copies[k], work[kept[k]])) {
            space.keepFailed = errno;
            space.keepIndex = (int)kept[k];
            Close(copies);
            return;
         }
      }
      Close(copies);
   }
}

/* The options of a /proc that limit what a process sees of other users' processes, as a mount option text. */
static std::string
VisibilityOptions(const std::string &superOptions)
{
   std::string options;
   size_t start = 0;
   while (start <= superOptions.size()) {
      size_t end = superOptions.find(',', start);
      const std::string option = superOptions.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (option.compare(0, 8, "hidepid=") == 0 || option.compare(0, 4, "gid=") == 0 ||
          option.compare(0, 7, "subset=") == 0) {
         options += (options.empty() ? "" : ",") + option;
      }
      if (end == std::string::npos) {
         break;
      }
      start = end + 1;
   }
   return options;
}

/*
 * A process file system of the run's PID namespace over /proc, with the
 * visibility options and the per-mount flags of the one it covers, and the
 * mounts that root's caller has over that one's entries (a /dev/null over
 * /proc/keys, a read-only /proc/sys) copied onto the same entries. An
 * automount point there is no mask and is left out. Where a mask cannot be
 * copied, the new /proc goes again: the caller's, masks and all, stays.
 */
static int
MountOwnProc()
{
   const std::vector<MountEntry> table = ReadMountTable();
   const MountEntry *proc = MountAt(table, "/proc");
   if (proc == nullptr || proc->type != "proc") {
      return ENOENT;
   }
   unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
   if (HasMountOption(proc->options, "ro")) {
      flags |= MS_RDONLY;
   }
   const std::string options = VisibilityOptions(proc->superOptions);
   int old = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
   if (old < 0) {
      return errno;
   }
   std::vector<std::string> entries;
   std::vector<MountCopy> masks;
   for (const MountEntry &entry : table) {
      if (entry.parentId != proc->id || entry.point.compare(0, 6, "/proc/") != 0) {
         continue;
      }
      MountCopy copy;
      if (!CopyMounts(old, entry.point.substr(6), copy)) {
         if (entry.type == "autofs" || entry.type == "binfmt_misc") {
            continue;
         }
         int error = errno;
         close(old);
         Close(masks);
         return error;
      }
      entries.push_back(entry.point);
      masks.push_back(copy);
   }
   close(old);
   if (mount("proc", "/proc", "proc", flags, options.empty() ? nullptr : options.c_str()) != 0) {
      int error = errno;
      Close(masks);
      return error;
   }
   for (size_t i = 0; i < masks.size(); i++) {
      struct stat st;
      // An entry that the new /proc does not have (another namespace's pid) shows nothing to mask.
      if (lstat(entries[i].c_str(), &st) != 0 && errno == ENOENT) {
         continue;
      }
      if (!AttachCopy(masks[i], entries[i])) {
         int error = errno;
         Close(masks);
         umount2("/proc", MNT_DETACH);
         return error;
      }
   }
   Close(masks);
   return 0;
}

/* A queue file system shows the queues of the IPC namespace that mounted it: the run's own over the caller's. */
static int
MountOwnQueues()
{
   const std::vector<MountEntry> table = ReadMountTable();
   const MountEntry *queues = MountAt(table, "/dev/mqueue");
   if (queues == nullptr || queues->type != "mqueue") {
      return 0;
   }
   return mount("mqueue", "/dev/mqueue", "mqueue", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0 ? 0 : errno;
}

void
EnterToolRunSpace(const ToolRunSpacePlan &plan, ToolRunSpace &space)
{
   // A new network namespace holds a loopback device that is down: the tools may use it, nothing else.
   space.network = unshare(CLONE_NEWNET) != 0 ? errno : 0;
   space.loopback = space.network == 0 ? BringUpLoopback() : 0;
   space.ipc = unshare(CLONE_NEWIPC) != 0 ? errno : 0;
   // Every mount of the new namespace becomes a slave of the caller's: what the run mounts never reaches back.
   // A root folder that is no mount point (a chroot in a plain folder) cannot be made one: nothing is mounted.
   if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
      space.mounts = errno;
      space.ownProc = plan.ownProc ? space.mounts : 0;
      return;
   }
   ReplaceTemporaryFolders(plan, space);
   if (space.keepFailed == 0 && space.ipc == 0) {
      space.queues = MountOwnQueues();
   }
   if (space.keepFailed == 0 && plan.ownProc) {
      space.ownProc = MountOwnProc();
   }
}
