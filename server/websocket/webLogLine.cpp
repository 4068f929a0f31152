/*
 * Passes printf-style arguments as a va_list to the thread log's builders, with or without a
 * method name and object pointer.
 */
#include "server/websocket/webLogLine.h"

#include <stdarg.h>

#include "object/threadLogLine.h"

void
WebLog_Method(const char *method, const void *self, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   ThreadLog_ObjectInfoV(method, self, format, args);
   va_end(args);
}

void
WebLog_Plain(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   ThreadLog_InfoV(format, args);
   va_end(args);
}
