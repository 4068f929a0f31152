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

/* Opens the folder at path as Find opens a group's: on a file system of magic, root's alone; -1 with error. */
int GroupFolder_Open(const std::string &path, unsigned long magic, int &error);

#endif
