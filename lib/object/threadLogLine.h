/*
 * Info lines of the system log facility that name the calling thread: the
 * form the service and its channel use for lines of plain functions, "[0x%08X] = "
 * with the low 32 bits of CurrentThreadId, then the message. Each call is one
 * line builder emitted at LOG_INFO; any thread may call it.
 */
#ifndef QV_OBJECT_THREADLOGLINE_H
#define QV_OBJECT_THREADLOGLINE_H

#include "misc/panicRoutine.h"

void ThreadLog_Info(const char *format, ...) QV_PRINTF_FORMAT(1, 2);

#endif
