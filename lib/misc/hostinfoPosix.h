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

/* Flags of Hostinfo_Daemonize. */
#define HOSTINFO_DAEMONIZE_NOCHDIR 0x1  // keep the working directory instead of "/"
#define HOSTINFO_DAEMONIZE_NOCLOSE 0x2  // no new session, and keep the standard descriptors
#define HOSTINFO_DAEMONIZE_EXIT    0x4  // once the daemon runs, the caller ends with _exit(0)
#define HOSTINFO_DAEMONIZE_LOCKPID 0x8  // lock the PID file; the daemon keeps it open and locked

/*
 * Puts a freshly forked child into a clean state: interval timers stopped,
 * every signal at its default action, every descriptor above 2 closed except
 * those in keepFds, the address-space limit raised to its hard limit, the I/O
 * privilege level dropped. Only async-signal-safe calls.
 */
void Hostinfo_ResetProcessState(const int *keepFds, size_t numKeepFds);

/*
 * Runs the program (searched along PATH like execvp) with the null-terminated
 * argument list in a child. 1 for a null path; -1 when the fork fails, or with
 * errno ERANGE when the path or an argument cannot be converted. Without wait,
 * 0 once the child is started; with wait, the child's wait status (a failed
 * exec exits with 127), 0 when it cannot be waited for, -1 on another failure.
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

#endif
