/*
 * The two kinds of log line of the desktop tracking: lines of the system log
 * facility at info level, prefixed with the calling thread's number (and, for
 * an object's line, the operation and the object), and object-logger lines at
 * INFO that are written only while the logger is at INFO or above.
 */
#ifndef QV_HTML5MMR_TRACKING_TRACKINGLOG_H
#define QV_HTML5MMR_TRACKING_TRACKINGLOG_H

#include "misc/panicRoutine.h"

/* "[0x%08X] = " and the text, at the system log's info level. */
void TrackLog_Line(const char *format, ...) QV_PRINTF_FORMAT(1, 2);

/* "[0x%08X][%s] this = 0x%p " and the text, at the system log's info level. */
void TrackLog_ObjectLine(const char *operation, const void *object, const char *format, ...)
   QV_PRINTF_FORMAT(3, 4);

/* An object-logger line at INFO, only while that level is enabled. */
void TrackLog_Info(const char *function, const char *format, ...) QV_PRINTF_FORMAT(2, 3);

#endif
