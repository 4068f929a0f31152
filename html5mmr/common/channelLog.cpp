/*
 * Thin forwarders to the log library: the two variadic ones hand their arguments on as a va_list,
 * and the third formats its one line itself.
 */
#include "html5mmr/common/channelLog.h"

#include <stdarg.h>

#include "log/logAux.h"
#include "object/threadLogLine.h"

void ChannelLog_Object(const char *operation, const void *self, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   ThreadLog_ObjectInfoV(operation, self, format, args);
   va_end(args);
}

void ChannelLog_Plain(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   ThreadLog_InfoV(format, args);
   va_end(args);
}

void ChannelLog_NotInitialized(const char *entry)
{
   Log_Info("%s not initialized\n", entry);
}
