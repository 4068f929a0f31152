/*
 * Which of root's caller's folders a run covers with empty ones of its own
 * (toolRunFolderCover.h), as the mount table shows them. Runs in the run's
 * helper, in the run's mount namespace.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_TOOLRUNFOLDERSEARCH_H
#define QV_LINKDISPATCHER_TOOLRUN_TOOLRUNFOLDERSEARCH_H

#include <string>
#include <vector>

#include "link-dispatcher/toolRun/mountInfo.h"
#include "link-dispatcher/toolRun/toolRunSpaceReport.h"

/* How many entries of one in-memory mount are looked through for world-writable folders. */
#define TOOL_RUN_FOLDER_SCAN_LIMIT 65536

/* A folder of root's caller's that the run covers. */
struct RunFolderToCover {
   std::string path;
   long mountId = 0;      // the mount that must show there (a mount point's own, or the one it lies on); 0: any
   bool scanned = false;  // found by a scan of an in-memory mount: inside a kept folder it is the tool's work
};

/*
 * What the run covers: the temporary folders (/tmp, /var/tmp, /dev/shm),
 * each world-writable mount point of the table (by the mode of what shows
 * there), and the world-writable folders of the in-memory mounts (tmpfs,
 * ramfs, devtmpfs) that lie outside those, each looked through up to
 * TOOL_RUN_FOLDER_SCAN_LIMIT entries (one looked through only in part
 * counts in space.unscanned). Neither "/", the queue file system at
 * /dev/mqueue, an automount point, a file mounted over a file, nor a FUSE
 * mount (its owner's daemon answers root's looks, or holds them), nor what
 * root could only reach through a link someone else may change. A mount
 * that another hides is no folder of its own: the folder that shows at its
 * path is taken by its mode, held to the mount it lies on. moved: a mount
 * that neither shows at its path nor is hidden there (the table is no
 * longer what shows: a folder above it moved after the read); "" where
 * each is. A world-writable folder that is no mount point, on a file
 * system on disk, is the system's own, which the account's sessions see as
 * well: it stays, as do root's caller's other mounts, each with its own
 * permissions.
 */
std::vector<RunFolderToCover> ToolRunFolderSearch_Find(const std::vector<MountEntry> &table, ToolRunSpace &space,
                                                       std::string &moved);

/* The folders' paths, for FolderWalkRules::guarded. */
template <typename Folder>
std::vector<std::string>
ToolRunFolderSearch_Paths(const std::vector<Folder> &folders)
{
   std::vector<std::string> paths;
   for (const RunFolderToCover &folder : folders) {
      paths.push_back(folder.path);
   }
   return paths;
}

#endif
