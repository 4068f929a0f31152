#include "object/threadLogLine.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>

#include "log/logAux.h"
#include "object/platform.h"
#include "string/str.h"

void
ThreadLog_Info(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *message = Str_VFormatAllocOrDie(nullptr, format, args);
   va_end(args);

   LogLine *line = LogLine_Create();
   LogLine_Append(line, "[0x%08X] = ", (uint32_t)CurrentThreadId());
   LogLine_Append(line, "%s", message);
   LogLine_Emit(line, LOG_INFO);
   free(message);
}
