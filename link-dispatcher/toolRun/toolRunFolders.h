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
 * with it), and a mount that shows neither at the path where the table
 * lists it nor is hidden there by another mount (the table is read up to
 * three times) sets space.moved, as does a folder that is no longer what
 * the run found when it covers it: the tool must not run. A mount that
 * another hides is no folder of its own: the folder that shows at its path
 * is covered by its mode, as any other. A folder that stays root's
 * caller's is counted in space.foldersLeft.
 */
void ReplaceRunFolders(const ToolRunSpacePlan &plan, ToolRunSpace &space);

#endif
