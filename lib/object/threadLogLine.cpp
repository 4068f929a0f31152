#include "object/threadLogLine.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>

#include "log/logAux.h"
#include "object/platform.h"
#include "string/str.h"

/*
 * Whether the facility would hand an info line to anyone now: standard error,
 * or a registered output whose level takes it. Without either, the line is
 * not formatted at all; a process with no log output pays nothing for it.
 */
static bool
InfoLineTaken(void)
{
   return Log_GetModuleStderrLevel(0) >= LOG_INFO || (Log_HasOutputs() && Log_GetModuleLevel(0) >= LOG_INFO);
}

static void
EmitWithMessage(LogLine *line, const char *format, va_list args)
{
   char *message = Str_VFormatAllocOrDie(nullptr, format, args);
   LogLine_Append(line, "%s", message);
   LogLine_Emit(line, LOG_INFO);
   free(message);
}

void
ThreadLog_InfoV(const char *format, va_list args)
{
   if (!InfoLineTaken()) {
      return;
   }
   LogLine *line = LogLine_Create();
   LogLine_Append(line, "[0x%08X] = ", (uint32_t)CurrentThreadId());
   EmitWithMessage(line, format, args);
}

void
ThreadLog_Info(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   ThreadLog_InfoV(format, args);
   va_end(args);
}

void
ThreadLog_ObjectInfoV(const char *operation, const void *object, const char *format, va_list args)
{
   if (!InfoLineTaken()) {
      return;
   }
   LogLine *line = LogLine_Create();
   LogLine_Append(line, "[0x%08X][%s] this = 0x%p ", (uint32_t)CurrentThreadId(), operation, object);
   EmitWithMessage(line, format, args);
}

void
ThreadLog_ObjectInfo(const char *operation, const void *object, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   ThreadLog_ObjectInfoV(operation, object, format, args);
   va_end(args);
}
