/*
 * This process's mount table, as /proc/self/mountinfo lists it: what the
 * run's own /proc copies of the system's (its options, the masks over its
 * entries), where the control groups are mounted, and which mounts the run
 * replaces and may mount on. The paths are those of this process's root,
 * unescaped ("\040" is a blank); a mount whose root folder lies outside
 * this process's root (the one that holds the folder of a chroot) is not
 * listed.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_MOUNTINFO_H
#define QV_LINKDISPATCHER_TOOLRUN_MOUNTINFO_H

#include <string>
#include <vector>

struct MountEntry {
   int id = 0;
   int parentId = 0;
   std::string root;          // the mounted folder's path inside its file system
   std::string point;         // where it is mounted
   std::string options;       // per mount: "rw,nosuid,..."
   std::string type;          // "proc", "cgroup2", ...
   std::string superOptions;  // of the file system: "rw,hidepid=2", "rw,freezer", ...
   bool shared = false;       // in a peer group: what is mounted on it is mounted on its peers too
};

/* The entries in the table's order (a mount comes after the one it is mounted on); empty where it cannot be read. */
std::vector<MountEntry> ReadMountTable();

/* The same, read through the process file system at procFd (procView.h), where /proc may be none. */
std::vector<MountEntry> ReadMountTableAt(int procFd);

/* The last entry mounted at point (the one that shows there), or null. */
const MountEntry *MountAt(const std::vector<MountEntry> &table, const std::string &point);

/* The id of the mount that fd lies on, as the table lists it (statx); -1 where the kernel gives none. */
long MountIdOf(int fd);

/* Whether a comma-separated option list holds option, or an option that starts with prefix when it ends in '='. */
bool HasMountOption(const std::string &options, const std::string &option);

#endif
