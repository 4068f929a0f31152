/*
 * A process file system that shows the pids of this process's own PID
 * namespace. The pids that /proc lists are those of the namespace that
 * mounted it, and root's caller may run in a PID namespace below the one
 * whose /proc it sees (an `unshare --pid --fork` without a /proc of its
 * own): there a pid read from /proc names another process than the same
 * number given to kill, waitpid or pidfd_open. Where /proc does not show
 * this process's own pids (or is no procfs at all), a process file system
 * of this process's namespace is mounted detached (fsopen, fsmount), seen by
 * no other process and gone with its last descriptor.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_PROCVIEW_H
#define QV_LINKDISPATCHER_TOOLRUN_PROCVIEW_H

#include <dirent.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>

/*
 * A close-on-exec descriptor of the root of such a process file system, or
 * -1 with why saying what was refused (both /proc and the detached mount).
 */
int ProcView_Open(std::string &why);

/*
 * As ProcView_Open, but one whose entries can be written (neither its
 * mount nor its file system read-only): a read-only /proc is passed over
 * for one of this process's own. -1 with why where none can be had.
 */
int ProcView_OpenWritable(std::string &why);

/* Whether dirFd is the root (or a folder) of a process file system. */
bool ProcView_IsProcfs(int dirFd);

/* Whether the file system at dirFd can be written: neither the mount nor the file system is read-only. */
bool ProcView_IsWritable(int dirFd);

/* Whether the process file system at dirFd shows this process by the pid that getpid() gives. */
bool ProcView_ShowsOwnPids(int dirFd);

/* Opens path (relative, "self/stat") below the view for reading; null with errno set. */
FILE *ProcView_Fopen(int viewFd, const std::string &path);

/* Opens a folder below the view ("self/task"); null with errno set. */
DIR *ProcView_Opendir(int viewFd, const std::string &path);

/* The fields of a process's (or a thread's) status file that a tool run reads; one the file lacks keeps its value. */
struct ProcViewStatus {
   bool opened = false;              // the file could be opened (else errno says why)
   char state = 0;                   // "State:": its letter
   long group = -1;                  // "Tgid:"
   long parent = -1;                 // "PPid:"
   long tracer = 0;                  // "TracerPid:": 0 for none, and for one in another PID namespace
   long threads = -1;                // "Threads:": its thread group's, an ended leader that waits for them among them
   long uids[4] = {-1, -1, -1, -1};  // "Uid:": real, effective, saved, file system
   /*
    * "NSpid:" lists the pid in every PID namespace from the one of the file
    * system down to the process's own: how many it lists (0: the line is no
    * such list; -1: no line, a kernel without it), and the first of them.
    */
   int nsPidLevels = -1;
   long nsPid = -1;
};

/*
 * Reads the status file of entry ("1234", "1234/task/1235", "self") below
 * the view. True where it was opened and held a line at least: a process
 * that has gone since its file was opened leaves it empty.
 */
bool ProcView_ReadStatus(int viewFd, const std::string &entry, ProcViewStatus &status);

/* The parent of entry's process ("PPid:"), as the view numbers it; 0 where its status cannot be read. */
pid_t ProcView_Parent(int viewFd, const std::string &entry);

#endif
