/*
 * The process's panic routine: where every failed check, allocation failure
 * and fatal error of the base library and system services ends.
 *
 * The routine is one process-wide function pointer. By default it is
 * PanicExitV, which prints nothing and exits with status -1 (255 as the parent
 * sees it) through exit(), so exit handlers run and buffered output is flushed.
 * A program that wants to report its fatal errors (the capture agent) installs
 * its own routine at start-up with Panic_SetRoutine.
 */
#ifndef QV_MISC_PANICROUTINE_H
#define QV_MISC_PANICROUTINE_H

#include <stdarg.h>

#define QV_PRINTF_FORMAT(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

typedef void (*PanicRoutine)(const char *fmt, va_list args);

/* Installs the routine that Panic calls; null restores PanicExitV. */
void Panic_SetRoutine(PanicRoutine routine);
PanicRoutine Panic_GetRoutine(void);

/*
 * Hands the format and its arguments to the installed routine. Never returns:
 * should the routine come back, the process exits with status -1 anyway.
 */
[[noreturn]] void Panic(const char *fmt, ...) QV_PRINTF_FORMAT(1, 2);
[[noreturn]] void PanicV(const char *fmt, va_list args);

/* Ignores the format and its arguments and calls exit(-1). */
[[noreturn]] void PanicExit(const char *fmt, ...) QV_PRINTF_FORMAT(1, 2);
[[noreturn]] void PanicExitV(const char *fmt, va_list args);

#endif
