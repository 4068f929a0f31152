/*
 * The run's own folders over root's caller's temporary and world-writable
 * ones (toolRunFolderSearch.h), with the kept folders (the account's home,
 * the work folders) bound back below them. Runs in the run's helper, in the
 * run's mount namespace once its mounts are slaves of root's caller's (or,
 * where "/" is no mount point, once each mount of the table is); it mounts
 * only on a mount that the table shows is no peer of another.
 *
 * Each folder covered gets an empty tmpfs of the run's own
 * (toolRunFolderEmptying.h) with the owner and mode of the one it covers,
 * outermost first: one below a covered folder is hidden by it. A kept
 * folder, walked from "/" without resolving a path as root (folderWalk.h):
 *
 * | the kept folder                                   | in the run                                           |
 * |---------------------------------------------------|------------------------------------------------------|
 * | below no covered folder, or reached through a     | as it is: the tool follows that link with its own    |
 * | link of someone but root's above them             | rights                                               |
 * | below a covered folder                            | bound back at its path from the walk's descriptor;   |
 * |                                                   | the folders above it made with the real ones' owners,|
 * |                                                   | modes and access lists                               |
 * | ... reached through a link there                  | the tool does not run (TOOL_RUN_KEEP_LINK)           |
 * | ... that cannot be reached or bound so            | the tool does not run (TOOL_RUN_KEEP_FAILED, and     |
 * |                                                   | TOOL_RUN_KEEP_ACCESS for the access lists)           |
 * | the home, through a folder there of neither the   | the tool does not run (TOOL_RUN_KEEP_OWNER); a work  |
 * | account nor root                                  | folder, root's own, is held to no owner              |
 * | a covered folder                                  | that folder stays root's caller's, as it is          |
 * | one that holds a world-writable mount             | that mount is covered too; where it cannot be, the   |
 * |                                                   | tool does not run (TOOL_RUN_KEEP_UNREPLACED)         |
 * | missing                                           | skipped                                              |
 *
 * What else a kept folder holds is the tool's work, kept as it is.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_TOOLRUNFOLDERCOVER_H
#define QV_LINKDISPATCHER_TOOLRUN_TOOLRUNFOLDERCOVER_H

#include "link-dispatcher/toolRun/toolRunSpaceReport.h"

/*
 * Covers the folders and binds the kept ones back. The tool must not run
 * where space.keepFailed is set (a kept folder that cannot be kept
 * reachable as it is, and what goes with it) or space.moved (a mount that
 * neither shows at its path nor is hidden there, however often the table
 * was read, up to three times; or a folder that is no longer what the run
 * found when it covers it). A folder that stays root's caller's (a call
 * refused, a mount that would share the run's folder) counts in
 * space.foldersLeft.
 */
void ReplaceRunFolders(const ToolRunSpacePlan &plan, ToolRunSpace &space);

#endif
