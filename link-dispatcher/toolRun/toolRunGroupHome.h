/*
 * The groups of link-dispatcher's own in which the runs' control groups
 * are made where the service manager is not systemd (toolRunGroup.h): in
 * each hierarchy one at its top, as root's caller's cgroup namespace shows
 * it (TOOL_RUN_GROUP_HOME: every run together, TOOL_RUN_ALL_PIDS_MAX), and one
 * per account below it ("uid" and its uid: the account's runs and what it
 * keeps of them, TOOL_RUN_ACCOUNT_*). A page stays charged to the group it
 * was charged in, and once that is removed to its parent: what an account
 * keeps past a run stays charged to the account's group, which lies beside
 * root's caller's group and never below it, and bounds only that account.
 *
 * Both are made once, root's alone (0700), and kept; a limit is written
 * where the group has none, so that one an administrator set holds. On v2
 * the top hands the pids and memory controllers on where it does already
 * or is the hierarchy's root (enabled there, and kept); a group of ours
 * holds no process and hands them on. Runs in the runner.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_TOOLRUNGROUPHOME_H
#define QV_LINKDISPATCHER_TOOLRUN_TOOLRUNGROUPHOME_H

#include <sys/types.h>

#include <string>

#define TOOL_RUN_GROUP_HOME "link-dispatcher"

struct ToolRunGroupHome {
   int fd = -1;         // the account's group, to make the run's in; -1: none, and why says why
   std::string folder;  // its path
   std::string why;     // why there is none, or (fd >= 0) what of the sums' limits could not be had
   bool pids = false;   // v2: the controller reaches the runs' groups (a v1 hierarchy has its own)
   bool memory = false;
   std::string noPids;  // v2: why it does not
   std::string noMemory;
};

/*
 * The account's group in the hierarchy whose top this process sees at
 * mountPoint (a file system of magic; v2 or v1), made where missing. The
 * caller closes fd.
 */
ToolRunGroupHome ToolRunGroupHome_Open(const std::string &mountPoint, unsigned long magic, bool v2, uid_t account);

/* The account's group's name below TOOL_RUN_GROUP_HOME: "uid" and the uid. */
std::string ToolRunGroupHome_AccountName(uid_t account);

#endif
