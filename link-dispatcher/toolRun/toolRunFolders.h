/*
 * The run's own folders over root's caller's temporary and world-writable
 * ones, with the kept folders (the account's home, the work folders) bound
 * back below them: the rules are in toolRunSpace.h. Runs in the run's
 * helper, in the run's new mount namespace once its mounts are slaves (or,
 * where "/" is no mount point, once each mount of the table is): it
 * mounts only on mounts that the table shows are no peer of another.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_TOOLRUNFOLDERS_H
#define QV_LINKDISPATCHER_TOOLRUN_TOOLRUNFOLDERS_H

#include "link-dispatcher/toolRun/toolRunSpace.h"

/*
 * Replaces the folders and binds the kept ones back. A kept folder that
 * cannot be kept reachable as it is sets space.keepFailed (and what goes
 * with it): the tool must not run. A folder that stays root's caller's is
 * counted in space.foldersLeft.
 */
void ReplaceRunFolders(const ToolRunSpacePlan &plan, ToolRunSpace &space);

#endif
