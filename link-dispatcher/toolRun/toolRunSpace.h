/*
 * The run's own namespaces, made by its helper (toolRunHelper.h) before it
 * starts the tool, which its user may take over: nothing that root's
 * caller reaches only through its own namespaces may reach the tool.
 *
 * | what     | the run's                                                                               |
 * |----------|-----------------------------------------------------------------------------------------|
 * | network  | a namespace of its own with loopback alone (up): no listener of root's caller's (a     |
 * |          | private network, a loopback service, an abstract socket) can be connected to            |
 * | IPC      | a namespace of its own (System V objects, POSIX queues), with a queue file system of   |
 * |          | its own where root's caller has one at /dev/mqueue, which shows the caller's queues    |
 * |          | whatever the reader's namespace                                                         |
 * | mounts   | a namespace of its own, every mount a slave of root's caller's, so that nothing the    |
 * |          | run mounts goes back; where "/" is no mount point (a chroot of a plain folder) each    |
 * |          | mount of the table is made a slave, and nothing is mounted on the mount that holds     |
 * |          | "/" (the table cannot show it, and it may share what is mounted on it)                  |
 * | folders  | the temporary and world-writable ones covered by empty ones of the run's own, the      |
 * |          | kept folders bound back (toolRunFolderSearch.h, toolRunFolderCover.h)                   |
 * | /proc    | in a PID namespace of the run's own, a process file system of that namespace, so that  |
 * |          | the pids the helper lists are those it can signal and the tool's pids agree with what  |
 * |          | it reads; with the options and masks of the /proc it covers (hidepid, a read-only      |
 * |          | mount, a file bound over an entry); where a mask cannot be copied, root's caller's     |
 * |          | /proc stays                                                                             |
 *
 * Where the kernel refuses a step, the run goes on without it and the
 * runner's line names it (ToolRunSpace); only what ToolRunSpace_Refused
 * says stops the tool.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_TOOLRUNSPACE_H
#define QV_LINKDISPATCHER_TOOLRUN_TOOLRUNSPACE_H

#include "link-dispatcher/toolRun/toolRunSpaceReport.h"

/* In the helper, a forked child of a process with one thread: moves it into the run's namespaces, as its children. */
void EnterToolRunSpace(const ToolRunSpacePlan &plan, ToolRunSpace &space);

#endif
