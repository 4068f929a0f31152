/*
 * Info lines of the system log facility that name the calling thread: the
 * form the service, its channel, tracking and web servers use for lines of plain functions, "[0x%08X] = "
 * with the low 32 bits of CurrentThreadId, then the message. Each call is one
 * line builder emitted at LOG_INFO; any thread may call it.
 *
 * A line is built only when the log facility would pass it on at once: to
 * standard error, or to a registered output whose level takes info lines.
 * Lines made while no output is registered are dropped, not kept for an
 * output added later.
 */
#ifndef QV_OBJECT_THREADLOGLINE_H
#define QV_OBJECT_THREADLOGLINE_H

#include "misc/panicRoutine.h"

#include <stdarg.h>

void ThreadLog_Info(const char *format, ...) QV_PRINTF_FORMAT(1, 2);
void ThreadLog_InfoV(const char *format, va_list args);

/* The form for lines of an operation on an object:
 * "[0x%08X][%s] this = 0x%p " (thread, operation, object), then the message. */
void ThreadLog_ObjectInfo(const char *operation, const void *object, const char *format, ...)
   QV_PRINTF_FORMAT(3, 4);
void ThreadLog_ObjectInfoV(const char *operation, const void *object, const char *format, va_list args);

#endif
