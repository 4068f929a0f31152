/*
 * The log functions of one source unit: each passes its fixed level and the
 * caller's printf-style format to the log facility. They are static, so every
 * unit that includes this header has its own set. By link-dispatcher's
 * convention every text begins with "%s: " and the operation's name.
 */
#ifndef QV_LOG_UNITLOG_H
#define QV_LOG_UNITLOG_H

#include <stdarg.h>

#include "log/log.h"

#define UNITLOG_DEFINE(function, level)                                     \
   static inline void function(const char *fmt, ...) QV_PRINTF_FORMAT(1, 2); \
   static inline void function(const char *fmt, ...)                        \
   {                                                                        \
      va_list args;                                                         \
      va_start(args, fmt);                                                  \
      Log_EmitV(LOG_ROUTE(0, level), fmt, args);                            \
      va_end(args);                                                         \
   }

UNITLOG_DEFINE(UnitLog_Error, LOG_ERROR)
UNITLOG_DEFINE(UnitLog_Warning, LOG_WARNING)
UNITLOG_DEFINE(UnitLog_Info, LOG_INFO)
UNITLOG_DEFINE(UnitLog_Verbose, LOG_VERBOSE)

#undef UNITLOG_DEFINE

#endif
