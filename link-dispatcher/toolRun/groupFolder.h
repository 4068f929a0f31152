/*
 * Where a process's control group shows in this process's mount table: its
 * path in one hierarchy, from its cgroup list (/proc/PID/cgroup, which
 * names it as this process's cgroup namespace sees it), and the folder of
 * the mount that shows it. Only a folder of root's alone is opened: one
 * that another user may change is no group that root makes one in.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_GROUPFOLDER_H
#define QV_LINKDISPATCHER_TOOLRUN_GROUPFOLDER_H

#include <errno.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "link-dispatcher/toolRun/mountInfo.h"

struct GroupFolder {
   int fd = -1;             // the group's folder, O_DIRECTORY; the caller closes it
   std::string folder;      // its path
   std::string mountPoint;  // where the hierarchy is mounted: the top of it that this process sees
   int error = ENOENT;      // fd -1: no such hierarchy (ENOENT), a folder that is not root's alone (EPERM), or a
                            // group that no mount here shows (EXDEV: above this cgroup namespace's root)
};

/*
 * The group that the cgroup list names in the hierarchy mounted as type
 * ("cgroup2", or "cgroup" with controller), whose file system has magic.
 */
GroupFolder GroupFolder_Find(const std::vector<MountEntry> &table, const std::string &groups, const char *type,
                             const char *controller, unsigned long magic);

/*
 * Opens the folder name in dirFd (AT_FDCWD: a path) as Find opens a
 * group's: not through a link at its end, on a file system of magic, and
 * root's without any of the mode bits forbidden (022: no one else may
 * change it). -1 with error: EPERM for another owner or mode.
 */
int GroupFolder_OpenAt(int dirFd, const std::string &name, unsigned long magic, mode_t forbidden, int &error);

#endif
