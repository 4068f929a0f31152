#include "html5mmr/tracking/trackingLog.h"

#include <stdarg.h>

#include <string>

#include "log/log.h"
#include "log/logAux.h"
#include "object/objectLog.h"
#include "object/platform.h"

namespace {

void
EmitWithPrefix(LogLine *line, const char *format, va_list args)
{
   va_list copy;
   va_copy(copy, args);
   int length = vsnprintf(nullptr, 0, format, copy);
   va_end(copy);
   std::string text(length > 0 ? (size_t)length : 0, '\0');
   if (length > 0) {
      vsnprintf(&text[0], text.size() + 1, format, args);
   }
   LogLine_Append(line, "%s", text.c_str());
   LogLine_Emit(line, LOG_INFO);
}

}  // namespace

void
TrackLog_Line(const char *format, ...)
{
   LogLine *line = LogLine_Create();
   LogLine_Append(line, "[0x%08X] = ", (unsigned)CurrentThreadId());
   va_list args;
   va_start(args, format);
   EmitWithPrefix(line, format, args);
   va_end(args);
}

void
TrackLog_ObjectLine(const char *operation, const void *object, const char *format, ...)
{
   LogLine *line = LogLine_Create();
   LogLine_Append(line, "[0x%08X][%s] this = 0x%p ", (unsigned)CurrentThreadId(), operation, object);
   va_list args;
   va_start(args, format);
   EmitWithPrefix(line, format, args);
   va_end(args);
}

void
TrackLog_Info(const char *function, const char *format, ...)
{
   if (!IsLogLevelEnabled(LOGGER_INFO)) {
      return;
   }
   va_list args;
   va_start(args, format);
   LogPrintfV(function, LOGGER_INFO, format, args);
   va_end(args);
}
