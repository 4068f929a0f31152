/*
 * Backtraces of the calling thread and the list of loaded objects, for the
 * panic path and for diagnosis. Lines go out one by one through a caller's
 * output function, so nothing is gathered in memory first.
 */
#ifndef QV_MISC_BACKTRACE_H
#define QV_MISC_BACKTRACE_H

#include <stdarg.h>
#include <stdint.h>

#include "misc/panicRoutine.h"

/* Lines per walk at most, and callee frames passed over before the first line. */
#define BACKTRACE_MAX_LINES 500
#define BACKTRACE_MAX_SKIPPED 10
/* Bytes of one logged line, NUL included; a longer line is cut. */
#define BACKTRACE_LOG_LINE_SIZE 509

typedef void (*BacktraceOutputFn)(void *data, const char *fmt, ...);

/*
 * Writes "Backtrace for bugNr=<n>" (or "Backtrace:" for 0), then two walks
 * of the stack from the caller outwards: one line per frame with its frame
 * address, instruction pointer and callee-saved registers, then one per frame
 * with the function and object that dladdr names.
 */
void Util_Backtrace(int32_t bugNumber, BacktraceOutputFn output, void *data);

/* Util_Backtrace into the log at info level. */
void Util_LogBacktrace(int32_t bugNumber);

/* Logs one formatted line at info level, cut to fit and ending in a newline. */
void UtilLogBacktraceLine(void *data, const char *fmt, ...) QV_PRINTF_FORMAT(2, 3);

/*
 * Logs "[0x<start>-0x<end>): <name>" for the read-only loadable range of the
 * main program and, with printAll, of every other loaded object between a
 * header and a footer line.
 */
void Util_PrintLoadedObjects(bool printAll);

#endif
