/*
 * The fatal-error path for programs that report their panics (the capture
 * agent installs Panic_FatalV with Panic_SetRoutine), its settings and the
 * address-space reserve that is handed back just before a core dump.
 *
 * The settings are process-wide values written at start-up
 * (Panic_LoadSettings, after the preferences are set up) and read on the
 * panic path; each is an atomic, so a debugger or a signal handler may clear
 * the loop setting to let a looping process go on.
 */
#ifndef QV_MISC_PANIC_H
#define QV_MISC_PANIC_H

#include <stdarg.h>
#include <stdint.h>

#include "misc/panicRoutine.h"

#define PANIC_MESSAGE_SIZE 1024
/* The most address space the core-dump reserve takes, in KiB. */
#define PANIC_RESERVE_MAX_KB 20480u

/*
 * Reads "coreDumpOnPanic" (default true), "panic.loopOnPanic" (false),
 * "coreDumpFlags" (0) and "panic.breakOnPanic" (0).
 */
void Panic_LoadSettings(void);

/* Whether the unrecoverable-error message is posted to the user (initially true). */
void Panic_SetFlag(bool post);
bool Panic_GetFlag(void);
void Panic_SetCoreDumpOnPanic(bool dump);
bool Panic_GetCoreDumpOnPanic(void);
/* Kept for callers; the panic path does not read them. */
void Panic_SetCoreDumpFlags(int32_t flags);
int32_t Panic_GetCoreDumpFlags(void);
void Panic_SetLoopOnPanic(bool loop);
bool Panic_GetLoopOnPanic(void);
/* 0 off, 1 send SIGTRAP to the process, 2 or more break into a debugger. */
void Panic_SetBreakOnPanic(int32_t mode);
int32_t Panic_GetBreakOnPanic(void);
bool Panic_BreakIsDebuggerTrap(void);

/*
 * While the loop setting is on: "Looping pid=<pid>" on standard error, then
 * one-second sleeps until someone clears the setting.
 */
void Panic_LoopOnPanic(void);

/*
 * Mode 1: SIGTRAP to the own process with its action set to ignore for the
 * time (an attached debugger stops there). Mode 2 and more: a breakpoint
 * instruction after a warning "Panic: breaking into debugger".
 */
void Panic_BreakOnPanic(void);

/*
 * Reports a fatal error and ends the process: the message (cut to
 * PANIC_MESSAGE_SIZE bytes) to standard error, the log flushed, "PANIC: "
 * and the message logged at panic level, a backtrace, a core dump and the
 * loop when the settings ask, the unrecoverable-error message, then
 * _exit with status 255 (exit handlers do not run).
 *
 * Only the first panic of the process reports. One raised while it runs, in
 * any thread (a lock, the log or the dump failing), writes "Panic loop" to
 * standard error and ends the process with status 1.
 */
[[noreturn]] void Panic_Fatal(const char *fmt, ...) QV_PRINTF_FORMAT(1, 2);
/* The form that a panic routine (PanicRoutine) hands its va_list to. */
[[noreturn]] void Panic_FatalV(const char *fmt, va_list args) QV_PRINTF_FORMAT(1, 0);

/*
 * On its first call only, reserves "panic.addrSpaceReservedKB" KiB (default
 * 0: none; at most PANIC_RESERVE_MAX_KB, negative values included) of
 * inaccessible address space, so that a process that ran out of it still
 * has room to write its core.
 */
void Panic_ReserveCoreDumpSpace(void);

/* Gives the reserve back and dumps core; the process goes on. */
void Panic_CoreDump(void);

#endif
