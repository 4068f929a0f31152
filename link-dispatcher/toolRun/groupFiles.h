/*
 * The files of a control group's folder (cgroup v2 or v1), read and
 * written through the folder's descriptor, so that no path is resolved
 * again once the folder is open.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_GROUPFILES_H
#define QV_LINKDISPATCHER_TOOLRUN_GROUPFILES_H

#include <sys/types.h>

#include <string>
#include <vector>

/* The file's text; "" where it cannot be read. */
std::string GroupFiles_Read(int folderFd, const char *name);

/* Writes text to the file in one write; 0 or errno. */
int GroupFiles_Write(int folderFd, const char *name, const std::string &text);

/* Whether the folder has the file, writable by this process. */
bool GroupFiles_Has(int folderFd, const char *name);

/* Whether a list of blank-separated words (cgroup.controllers, cgroup.subtree_control) holds word. */
bool GroupFiles_HasWord(const std::string &text, const char *word);

/* A limit's value: false where it is unlimited ("max", v1's largest value) or cannot be read. */
bool GroupFiles_Limit(int folderFd, const char *name, long long &value);

/* The processes in the group (cgroup.procs), as this process's PID namespace numbers them. */
std::vector<pid_t> GroupFiles_Members(int folderFd);

/*
 * Makes the v2 group hand controller on to the groups below it where it
 * does not yet (cgroup.subtree_control): the kernel allows that only in a
 * group that holds no process of its own, or in the hierarchy's root. 0,
 * ENOENT where the group has no such controller, or the write's errno.
 */
int GroupFiles_HandOn(int folderFd, const char *controller);

/* Whether the key of cgroup.events ("populated", "frozen") has the value. */
bool GroupFiles_EventIs(int folderFd, const std::string &key, const char *value);

#endif
