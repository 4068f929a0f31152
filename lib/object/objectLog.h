/*
 * The object log's front end: the level scale, the process-wide level that
 * call sites test before they log, the log mutex and the printf-style entry
 * points of the object-oriented code.
 *
 * Call sites test the level first, so a disabled line costs one relaxed load:
 *
 *    if (IsLogLevelEnabled(LOGGER_INFO)) {
 *       LogPrintf("bool Foo::Bar(int)", LOGGER_INFO, "value %d", value);
 *    }
 *
 * Every entry point takes the log mutex without limit and counts the calling
 * thread's nesting depth; a call made while the same thread is already inside
 * one (from a writer, say) writes nothing. Until the logger module registers
 * the default logger's source, nothing is written.
 */
#ifndef QV_OBJECT_OBJECTLOG_H
#define QV_OBJECT_OBJECTLOG_H

#include <stdarg.h>

#include <atomic>

#include "misc/panicRoutine.h"
#include "object/logger.h"
#include "object/rcObject.h"
#include "object/rtMutex.h"

struct LogLine;

/* Smaller is more important; a line is written when its level is at most the logger's. */
enum LoggerLevel : int {
   LOGGER_ALWAYS = 0,
   LOGGER_ERROR = 1,
   LOGGER_WARN = 2,
   LOGGER_INFO = 3,
   LOGGER_DEBUG = 4,
   LOGGER_TRACE = 5,
   LOGGER_VERBOSE = 6,
   LOGGER_NEVER = 7,
};

/*
 * The default logger's level while it runs, else 0 (so only ALWAYS lines
 * pass before a logger has started). Written by the logger module under the
 * log mutex, read without it.
 */
extern std::atomic<int> GlobalLogLevel;

/* Whether a line of this level is wanted now. */
inline bool
IsLogLevelEnabled(int level)
{
   return level <= GlobalLogLevel.load(std::memory_order_relaxed);
}

/*
 * The process-wide recursive log mutex: unnamed, made on first use and never
 * destroyed, so threads may log while the process exits.
 */
RtMutex &GetLogMutex(void);

/* One line through the default logger; nothing when there is none. */
void LogPrintf(const char *function, int level, const char *format, ...) QV_PRINTF_FORMAT(3, 4);
void LogPrintfV(const char *function, int level, const char *format, va_list args);

/* As LogPrintf, but only when the default logger is on for the level. */
void LogPrintfIfEnabled(const char *function, int level, const char *format, ...) QV_PRINTF_FORMAT(3, 4);
void LogPrintfIfEnabledV(const char *function, int level, const char *format, va_list args);

/* One line through the given logger; nothing for an empty pointer. */
void LogPrintfWith(const RCPtr<Logger> &logger, const char *function, int level, const char *format, ...)
   QV_PRINTF_FORMAT(4, 5);
void LogPrintfWithV(const RCPtr<Logger> &logger, const char *function, int level, const char *format,
                    va_list args);

/*
 * Emits the line builder in *slot at the system log facility's info level and
 * frees it, leaving the slot empty; an empty slot does nothing. The scope-exit
 * step of a line that was started.
 */
void EmitLogLine(LogLine **slot);

/*
 * The seam to the logger module: it registers the function that answers the
 * default logger (an empty pointer when there is none). Null unregisters.
 */
typedef RCPtr<Logger> (*DefaultLoggerSource)(void);
void ObjectLog_SetDefaultLoggerSource(DefaultLoggerSource source);
/* The default logger through the registered source; empty without one. */
RCPtr<Logger> ObjectLog_GetDefaultLogger(void);

/*
 * One logging call: holds the log mutex and counts the thread's nesting depth
 * for its lifetime. Entry points of the logger module use it to keep the
 * same locking and re-entry rule.
 */
class ObjectLogCall {
public:
   ObjectLogCall();
   ~ObjectLogCall();
   ObjectLogCall(const ObjectLogCall &) = delete;
   ObjectLogCall &operator=(const ObjectLogCall &) = delete;

   /* False for a call nested in another logging call of the same thread. */
   bool MayWrite() const;
};

#endif
