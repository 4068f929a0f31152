/*
 * Signals and core dumps.
 *
 * Sig_Init installs one process-wide handler that turns signals into work: a
 * registered callback runs either inside the handler (SigKindImmediate) or
 * later on a thread running the poll loop (SigKindQueued), after the signal's
 * information has crossed the signal pipe. A signal without a callback gets the
 * crash treatment: the crash state goes to the log and the process ends
 * through the panic routine (SIGHUP, SIGINT, SIGTERM and SIGTSTP take their
 * default action instead). Sig_Init needs the poll loop installed.
 *
 * Queued callbacks of one signal run one at a time and in the order the
 * signals arrived: after a callback the signal stays busy until Sig_Continue,
 * and the signals that arrive meanwhile wait in memory (at most
 * SIG_MAX_PENDING each) and are delivered, one per Sig_Continue, on a poll
 * thread.
 *
 * Sig_CoreDump writes a core file of the running process without ending it: a
 * copy of the process made with a raw clone aborts, and the caller waits for
 * it and logs the file's name as the kernel's core pattern gives it.
 *
 * The mask operations act on the calling thread only.
 */
#ifndef QV_SIG_SIGPOSIX_H
#define QV_SIG_SIGPOSIX_H

#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <sys/types.h>
#include <ucontext.h>

/* Signal numbers the table covers: 1 to SIG_MAX_SIGNAL. */
#define SIG_MAX_SIGNAL 64

/* Size of one signal pipe record: the kernel's siginfo_t. */
#define SIG_RECORD_SIZE 128

/* Signals of one number that may wait behind a busy callback; later ones are lost with a log line. */
#define SIG_MAX_PENDING 512

/* Bytes of the crash context kept for a core dump of the process. */
#define SIG_CONTEXT_SAVE_SIZE 936

/* Bytes kept of a file read from the kernel settings folder, newline and NUL included. */
#define SIG_CORE_PATTERN_SIZE 256
#define SIG_CORE_USES_PID_SIZE 32

/* The buffer the core file name is built in. */
#define SIG_CORE_NAME_SIZE 4196

/* Where core_pattern and core_uses_pid are read by default. */
#define SIG_KERNEL_SETTINGS_DIR "/proc/sys/kernel"

typedef enum SigHandlerKind {
   SigKindDefault = 1,    // the crash treatment; with SigFlagChain only the previous handler
   SigKindQueued = 2,     // the callback runs later on a poll thread
   SigKindImmediate = 4,  // the callback runs inside the handler
   SigKindNone = 5,       // nothing happens
} SigHandlerKind;

/* Or'ed into the kind of a registration: the handler that was installed before Sig_Init runs too. */
#define SigFlagChain 16

/*
 * A signal's callback. context is the interrupted thread's context for an
 * immediate callback, null for a queued one; info points to the signal's
 * record, valid for the call.
 */
typedef void (*SigCallbackFunc)(int sig, siginfo_t *info, ucontext_t *context, void *data);

/* Installs the handler, the signal pipe and its poll callback once; true. */
bool Sig_Init(void);
/* Takes the pipe, its poll callback and the core-dump regions down; the handlers stay. */
void Sig_Exit(void);

/*
 * Registers a callback (kind SigKindQueued or SigKindImmediate, possibly with
 * SigFlagChain) for a signal that has none, or removes it (SigKindDefault).
 * Registering over a callback, removing none, or chaining to a handler that
 * cannot be called with siginfo ends the process through a failed check.
 * A removal drops the signals still waiting for the old callback.
 */
void Sig_Callback(int sig, int kindAndFlags, SigCallbackFunc callback, void *data);
/* Ends the work of a queued callback: the signal's next waiting record is delivered. */
void Sig_Continue(int sig);
/* A callback for signals to be ignored: logs the signal (and the reason text in data, when not null) and continues. */
void Sig_IgnoredCallback(int sig, siginfo_t *info, ucontext_t *context, void *data);

/*
 * The calling thread's recovery point: a SIGILL, SIGABRT, SIGBUS or SIGSEGV
 * on the thread jumps there (the value is the signal number, the thread's mask
 * that of the interrupted code) and clears it. Null clears it.
 */
void Sig_SetRecoveryPoint(sigjmp_buf *jumpBuffer);

/* Lets the core-dump copy of a process that is not dumpable mark itself dumpable once it cannot regain root. */
void Sig_AllowDumpable(void);

/*
 * Marks [start, start + length) for the core dump (start page-aligned): an
 * omitted region is unmapped in the dumping copy, any other is turned into
 * private memory there so that its content is in the core file. A start
 * already present keeps its entry. Nothing without Sig_Init.
 */
void Sig_CoreDumpRegion(bool add, bool omit, void *start, size_t length);

/* Writes a core file of the process through an aborting copy; the outcome goes to the log. */
void Sig_CoreDump(void);

/*
 * The name the kernel gives the core file of process pid, worked out from
 * core_pattern and core_uses_pid and the working directory; null when a wild
 * card in it matches several files. The caller frees it.
 */
char *SigGetCoreFileName(pid_t pid);

/* The folder core_pattern and core_uses_pid are read from; null restores SIG_KERNEL_SETTINGS_DIR. */
void Sig_SetKernelSettingsDir(const char *dir);

/* oldMask may be null. */
void Sig_UnblockSignal(int sig, sigset_t *oldMask);
void Sig_BlockAll(sigset_t *oldMask);
void Sig_SetMask(const sigset_t *mask);
/* After Sig_Init only: blocks the terminal, timer and termination signals, so that other threads take them. */
void Sig_BlockTermSignals(void);
bool Sig_IgnoreSigpipe(void);

void Sig_ContextRegisters(const ucontext_t *context, uintptr_t *instructionPointer, uintptr_t *framePointer,
                          uintptr_t *stackPointer);

#endif
