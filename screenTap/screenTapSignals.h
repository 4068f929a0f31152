/*
 * The capture agent's signal handlers. They run on whichever thread the
 * signal hits, possibly one that holds the log lock or is inside malloc, so
 * they never take a lock, allocate or call exit: their lines and the
 * backtrace are written straight to the log file's descriptor, and they end
 * the process with _exit or by the signal itself.
 */
#ifndef QV_SCREENTAP_SCREENTAPSIGNALS_H
#define QV_SCREENTAP_SCREENTAPSIGNALS_H

#include <signal.h>

/*
 * Writes the warning line and a backtrace, then ends the process by the same
 * signal (its action was reset to the default on entry).
 */
void OnFatalSignal(int signalNumber);

/*
 * SIGTERM from another process: _exit(0), nothing logged. From the process
 * itself: a line, then _exit(0). Without a sender (sent by the kernel): a
 * line, then _exit(1).
 */
void OnSigterm(int signalNumber, siginfo_t *info, void *context);

/*
 * Installs OnFatalSignal for SIGSEGV, SIGABRT, SIGFPE, SIGBUS and SIGILL (reset
 * on delivery) and OnSigterm for SIGTERM; a failed installation is logged and
 * the others go on.
 */
void ScreenTapSignals_Install(void);

/* Where the handlers write: the log file's descriptor (standard error until set). */
void ScreenTapSignals_SetLogDescriptor(int fd);

#endif
