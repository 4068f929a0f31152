/*
 * Forwards printf-style messages to the thread log or the object logger, packing the variable
 * arguments into a va_list for the functions that take one.
 */
#include "html5mmr/tracking/trackingLog.h"

#include <stdarg.h>

#include "log/log.h"
#include "log/logAux.h"
#include "object/objectLog.h"
#include "object/threadLogLine.h"

void
TrackLog_Line(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   ThreadLog_InfoV(format, args);
   va_end(args);
}

void
TrackLog_ObjectLine(const char *operation, const void *object, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   ThreadLog_ObjectInfoV(operation, object, format, args);
   va_end(args);
}

void
TrackLog_Info(const char *function, const char *format, ...)
{
   // Tested before any formatting, so a disabled level costs little more than the call.
   if (!IsLogLevelEnabled(LOGGER_INFO)) {
      return;
   }
   va_list args;
   va_start(args, format);
   LogPrintfV(function, LOGGER_INFO, format, args);
   va_end(args);
}
