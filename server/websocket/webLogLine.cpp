#include "server/websocket/webLogLine.h"

#include <stdarg.h>

#include <string>

#include "log/logAux.h"
#include "object/platform.h"
#include "object/stringUtils.h"

static void
EmitWithPrefix(LogLine *line, const char *format, va_list args)
{
   std::string message = StringUtils::FormatV(format, args);
   LogLine_Append(line, "%s", message.c_str());
   LogLine_Emit(line, LOG_INFO);
}

void
WebLog_Method(const char *method, const void *self, const char *format, ...)
{
   LogLine *line = LogLine_Create();
   LogLine_Append(line, "[0x%08X][%s] this = 0x%p ", (unsigned)CurrentThreadId(), method, self);
   va_list args;
   va_start(args, format);
   EmitWithPrefix(line, format, args);
   va_end(args);
}

void
WebLog_Plain(const char *format, ...)
{
   LogLine *line = LogLine_Create();
   LogLine_Append(line, "[0x%08X] = ", (unsigned)CurrentThreadId());
   va_list args;
   va_start(args, format);
   EmitWithPrefix(line, format, args);
   va_end(args);
}
