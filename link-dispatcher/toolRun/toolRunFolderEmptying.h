/*
 * The run's own folders over root's caller's temporary and world-writable
 * ones (toolRunFolderCover.h): what each may hold, and their emptying at
 * the run's end, so that a descriptor of one of their files that the tool
 * handed out (to a process of its user's outside the run) holds no pages
 * past the run, nor any other file of the folder. Runs in the run's helper.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_TOOLRUNFOLDEREMPTYING_H
#define QV_LINKDISPATCHER_TOOLRUN_TOOLRUNFOLDEREMPTYING_H

#include <string>

#include "link-dispatcher/toolRun/toolRunSpaceReport.h"

/*
 * The size of each of the run's own folders, in bytes and in files: the
 * tools keep a few small files there for seconds. What is written there is
 * charged to the run's control group (toolRunGroup.h).
 */
#define TOOL_RUN_TEMPORARY_FOLDER_SIZE "4m"
#define TOOL_RUN_TEMPORARY_FOLDER_FILES 1024
/* How deep below a folder of the run its emptying goes before it moves a folder up (each level holds a descriptor). */
#define TOOL_RUN_TEMPORARY_FOLDER_DEPTH 64

/* Holds the root of one of the run's own folders, at path, for its emptying; takes rootFd. */
void ToolRunFolderEmptying_Hold(int rootFd, const std::string &path);

/*
 * Once every process of the run has ended: empties each folder held, and
 * closes it. Every regular file is truncated and every entry removed, walked
 * without following a link and without leaving the folder's own file system
 * (the folders bound back into it stay untouched), however deep. A file that
 * the tool removed while it held it open is not found: the folder's size
 * bounds what it keeps, and what the folders still hold is counted in space
 * (emptiedLeftKb, emptiedLeftAt).
 */
void EmptyToolRunTemporaryFolders(ToolRunSpace &space);

#endif
