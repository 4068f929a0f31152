#include "link-dispatcher/toolRun/toolRunSpace.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "link-dispatcher/toolRun/mountInfo.h"
#include "link-dispatcher/toolRun/toolRunFolderCover.h"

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
   if (proc->shared) {
      return EINVAL;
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
   if (queues->shared) {
      return EINVAL;
   }
   return mount("mqueue", "/dev/mqueue", "mqueue", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0 ? 0 : errno;
}

/*
 * Where "/" is no mount point (a chroot of a plain folder) it cannot be
 * made a slave with all below it: each mount of the table is made one
 * instead. The mount that holds "/" is not in the table and stays as it
 * is; the run mounts nothing on a mount that the table still shows as
 * shared. False where "/" is a mount point (the slave was refused for
 * another reason) or the table cannot be read (no procfs at /proc): then
 * nothing is mounted.
 */
static bool
MakeEachMountASlave()
{
   const std::vector<MountEntry> table = ReadMountTable();
   if (table.empty() || MountAt(table, "/") != nullptr) {
      return false;
   }
   for (const MountEntry &entry : table) {
      mount(nullptr, entry.point.c_str(), nullptr, MS_SLAVE, nullptr);
   }
   return true;
}

void
EnterToolRunSpace(const ToolRunSpacePlan &plan, ToolRunSpace &space)
{
   // A new network namespace holds a loopback device that is down: the tools may use it, nothing else.
   space.network = unshare(CLONE_NEWNET) != 0 ? errno : 0;
   space.loopback = space.network == 0 ? BringUpLoopback() : 0;
   space.ipc = unshare(CLONE_NEWIPC) != 0 ? errno : 0;
   // Every mount of the new namespace becomes a slave of the caller's: what the run mounts never reaches back.
   if (unshare(CLONE_NEWNS) != 0) {
      space.mounts = errno;
      space.ownProc = plan.ownProc ? space.mounts : 0;
      return;
   }
   if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
      const int error = errno;
      if (!MakeEachMountASlave()) {
         // Nothing is mounted, so nothing of the run's reaches back; the tool sees the caller's folders as they are.
         space.mounts = error;
         space.ownProc = plan.ownProc ? space.mounts : 0;
         return;
      }
      space.rootShared = error;
   }
   ReplaceRunFolders(plan, space);
   if (!ToolRunSpace_Refused(space) && space.ipc == 0) {
      space.queues = MountOwnQueues();
   }
   if (!ToolRunSpace_Refused(space) && plan.ownProc) {
      space.ownProc = MountOwnProc();
   }
}
