#include "html5mmr/common/channelLog.h"

#include <stdarg.h>
#include <stdlib.h>

#include "log/logAux.h"
#include "object/platform.h"
#include "string/str.h"

namespace {

void EmitWithPrefix(LogLine *line, const char *format, va_list args)
{
   char *message = Str_VFormatAllocOrDie(nullptr, format, args);
   LogLine_Append(line, "%s", message);
   free(message);
   LogLine_Emit(line, LOG_INFO);
}

} // namespace

void ChannelLog_Object(const char *operation, const void *self, const char *format, ...)
{
   LogLine *line = LogLine_Create();
   LogLine_Append(line, "[0x%08X][%s] this = 0x%p ", static_cast<unsigned>(CurrentThreadId()),
                  operation, self);
   va_list args;
   va_start(args, format);
   EmitWithPrefix(line, format, args);
   va_end(args);
}

void ChannelLog_Plain(const char *format, ...)
{
   LogLine *line = LogLine_Create();
   LogLine_Append(line, "[0x%08X] = ", static_cast<unsigned>(CurrentThreadId()));
   va_list args;
   va_start(args, format);
   EmitWithPrefix(line, format, args);
   va_end(args);
}

void ChannelLog_NotInitialized(const char *entry)
{
   Log_Info("%s not initialized\n", entry);
}
