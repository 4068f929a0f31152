/*
 * Starting other programs: a child that runs a program, and a detached daemon
 * with an optional PID file. Paths and arguments are UTF-8; both are converted
 * to the current code set before the fork, so a child does no more than reset
 * its state and exec. A child never returns into the caller's code and never
 * runs the caller's exit handlers.
 */
#ifndef QV_MISC_HOSTINFOPOSIX_H
#define QV_MISC_HOSTINFOPOSIX_H

#include <stddef.h>
#include <stdint.h>

/* Flags of Hostinfo_Daemonize. */
#define HOSTINFO_DAEMONIZE_NOCHDIR 0x1  // keep the working directory instead of "/"
#define HOSTINFO_DAEMONIZE_NOCLOSE 0x2  // no new session, and keep the standard descriptors
#define HOSTINFO_DAEMONIZE_EXIT    0x4  // once the daemon runs, the caller ends with _exit(0)
#define HOSTINFO_DAEMONIZE_LOCKPID 0x8  // lock the PID file; the daemon keeps it open and locked

/*
 * Puts a freshly forked child into a clean state: interval timers stopped,
 * every signal at its default action, every descriptor above 2 closed except
 * those in keepFds (ChildFds_CloseAllBut), the address-space limit raised to
 * its hard limit, the I/O privilege level dropped. Only async-signal-safe
 * calls. 0, or the errno of why the descriptors could not all be closed (the
 * rest is done): the child must then not run a program.
 */
int Hostinfo_ResetProcessState(const int *keepFds, size_t numKeepFds);

/*
 * Runs the program (searched along PATH like execvp) with the null-terminated
 * argument list in a child. 1 for a null path; -1 when the fork fails, or with
 * errno ERANGE when the path or an argument cannot be converted. Without wait,
 * 0 once the child is started; with wait, the child's wait status (a failed
 * exec, or descriptors the child could not close, exit with 127), 0 when it
 * cannot be waited for, -1 on another failure.
 */
int Hostinfo_Execute(const char *path, char *const *args, bool wait, const int *keepFds, size_t numKeepFds);

/*
 * Starts the program (a path, not searched) as a detached daemon: two forks,
 * a new session, "/" as its working directory and "/dev/null" as its standard
 * descriptors unless the flags say otherwise. With pidPath, the daemon writes
 * its process id and a newline there before it execs; the PID file must be a
 * regular file and is never reached through a symbolic link. True once the
 * daemon runs its program; false with errno when it does not (the PID file
 * is then removed), every failure logged at warning.
 */
bool Hostinfo_Daemonize(const char *path, char *const *args, int flags, const char *pidPath, const int *keepFds,
                        size_t numKeepFds);

/*
 * Host and process information. Texts are UTF-8; a "new" answer is freed by
 * the caller with free(). Caches are computed on first use and kept for the
 * process; every routine may be called from any thread.
 */

/* Answers of Hostinfo_ProcessAlive. */
#define HOSTINFO_PROCESS_DEAD    0
#define HOSTINFO_PROCESS_ALIVE   1
#define HOSTINFO_PROCESS_UNKNOWN 2

/*
 * 1 when the process exists (also one of another user), 0 when it does not,
 * 2 when the kernel gives another error. A pid of 0 or less names no single
 * process and answers 0.
 */
int Hostinfo_ProcessAlive(int pid);
int Hostinfo_ProcessExists(int pid);

typedef struct HostinfoProcessQuery HostinfoProcessQuery;
HostinfoProcessQuery *Hostinfo_ProcessQueryOpen(void);
int Hostinfo_ProcessQueryIsAlive(HostinfoProcessQuery *query, int pid);
/* Accepts NULL or the token of Hostinfo_ProcessQueryOpen; anything else fails a VERIFY. */
void Hostinfo_ProcessQueryClose(HostinfoProcessQuery *query);

/* New text: the canonical name of the node name, else the node name; NULL when unknown or not UTF-8. */
char *Hostinfo_HostName(void);
/* Computed once; never freed by the caller. NULL when the host name is unknown. */
const char *Hostinfo_CachedHostName(void);
/* New text: the real user's name from the password database, else $USER, else NULL. */
char *Hostinfo_UserName(void);

/* The kernel release as uname gives it (not to be freed). */
const char *Hostinfo_OSVersionString(void);
/* 0 major, 1 minor, 2 patch, 3 the number after the patch (91 in 5.15.0-91-generic); 0 for other indexes. */
int32_t Hostinfo_KernelVersionPart(unsigned index);
/* 64 or 32 by the machine name; -1 when uname fails. */
int Hostinfo_Bitness(void);

/* Processor lines of /proc/cpuinfo; -1 when there are none or it cannot be read. */
int Hostinfo_NumCPUs(void);
/* CPU n's clock rounded to MHz; false when /proc/cpuinfo has no "cpu MHz". */
bool Hostinfo_CpuMHz(int cpuNumber, uint32_t *mhz);
/* New text, or NULL. */
char *Hostinfo_CpuModelName(int cpuNumber);

/* Pages of 4096 bytes; current may be NULL. False when sysinfo fails. */
bool Hostinfo_GetMemoryInfoInPages(uint32_t *minSize, uint32_t *maxSize, uint32_t *currentSize);
/* Pages of 4096 bytes; either output may be NULL. False when sysinfo fails. */
bool Hostinfo_GetSwapInfoInPages(uint32_t *totalSwap, uint32_t *freeSwap);
/* The one-minute load times 100. */
bool Hostinfo_LoadAverage(uint32_t *load);
void Hostinfo_LogLoadAverage(void);
void Hostinfo_LogMemUsage(void);

uint64_t Hostinfo_MonotonicNanos(void);
/* Microseconds since the epoch, also stored in out when it is not NULL. */
int64_t Hostinfo_WallClockMicros(int64_t *out);
/* Microseconds since boot; 0 when /proc/uptime cannot be read. */
uint64_t Hostinfo_UptimeMicros(void);

/* Privilege of Hostinfo_GetModulePath. */
#define HOSTINFO_MODULEPATH_AS_ROOT   0
#define HOSTINFO_MODULEPATH_AS_CALLER 1
/* New text: the path of the running executable, or NULL. */
char *Hostinfo_GetModulePath(int privilege);
/* New text: the path of the loaded object that holds the address, or NULL. */
char *Hostinfo_ObjectPathOfAddress(const void *address);

/* The djb2 hash of the host name and the first of eth0..eth7's hardware address (0 when none). */
void Hostinfo_MachineID(uint32_t *hostNameHash, uint64_t *hostHardwareID);

/*
 * New texts: the full OS name, the short name used as the OS identifier and
 * the "name='value'" details; NULL when they cannot be worked out.
 */
char *Hostinfo_OSFullName(void);
char *Hostinfo_OSShortName(void);
char *Hostinfo_OSDetailedData(void);
/*
 * The folder under which the distribution files and the LSB tool are looked
 * for ("/" by default; NULL restores it). Set it before the first OS query:
 * the names are worked out once per process.
 */
void Hostinfo_SetOSRoot(const char *root);

#endif
