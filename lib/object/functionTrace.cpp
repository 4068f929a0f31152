/*
 * Logs the entry to a scope when a trace object is built and the exit when it is destroyed. Both
 * ends share one logger, the caller's or the default one, taken when first needed and then kept.
 * An exit text set in between replaces the plain exit line and brings its own level.
 */
#include "object/functionTrace.h"

#include <stdarg.h>
#include <stdio.h>

#include "object/objectLog.h"

/*
 * Without a logger, takes the default one when the global level admits level.
 * False when the trace is to log nothing.
 */
bool
FunctionTrace::TakeLoggerFor(int32_t level)
{
   if (!logger_) {
      if (!IsLogLevelEnabled(level)) {
         return false;
      }
      logger_ = ObjectLog_GetDefaultLogger();
   }
   return logger_ && logger_->IsOn(level);
}

FunctionTrace::FunctionTrace(int32_t level, const char *function, const RCPtr<Logger> &logger, const char *format,
                             ...)
   : showElapsed(false), function_(function), traceLevel_(level), closingLevel_(level), timer_(RtTimer::Mode::Start),
     logger_(logger)
{
   // Must precede the early return: the destructor takes a nonempty first character as an exit
   // text.
   closingText_[0] = '\0';
   if (!TakeLoggerFor(level)) {
      return;
   }
   if (format == nullptr || format[0] == '\0') {
      LogPrintfWith(logger_, function_, level, "Enter\n");
      return;
   }
   char text[FUNCTION_TRACE_TEXT_SIZE];
   va_list args;
   va_start(args, format);
   vsnprintf(text, sizeof text, format, args);
   va_end(args);
   LogPrintfWith(logger_, function_, level, "Enter - %s", text);
}

void
FunctionTrace::SetExitText(int32_t level, const char *format, ...)
{
   // A level that is off leaves any earlier exit text and its level in place.
   if (!TakeLoggerFor(level)) {
      return;
   }
   closingLevel_ = level;
   va_list args;
   va_start(args, format);
   vsnprintf(closingText_, sizeof closingText_, format, args);
   va_end(args);
}

FunctionTrace::~FunctionTrace()
{
   if (!logger_) {
      return;
   }
   // Asked anew, so a level changed since entry can leave an Enter without its Exit.
   bool traceOn = logger_->IsOn(traceLevel_);
   char elapsed[32] = "";
   if (showElapsed) {
      snprintf(elapsed, sizeof elapsed, "(%llums)", (unsigned long long)timer_.GetTimerMS(RtTimer::Mode::Read, 0));
   }
   // With a text set but its level off, not even the plain Exit is written.
   if (closingText_[0] != '\0') {
      if (logger_->IsOn(closingLevel_)) {
         if (!traceOn) {
            LogPrintfWith(logger_, function_, closingLevel_, "%s", closingText_);
         } else if (showElapsed) {
            // After 12 ms, the text "done" gives "Exit(12ms) - done".
            LogPrintfWith(logger_, function_, closingLevel_, "Exit%s - %s", elapsed, closingText_);
         } else {
            LogPrintfWith(logger_, function_, closingLevel_, "Exit - %s", closingText_);
         }
      }
   } else if (traceOn) {
      if (showElapsed) {
         LogPrintfWith(logger_, function_, traceLevel_, "Exit%s\n", elapsed);
      } else {
         LogPrintfWith(logger_, function_, traceLevel_, "Exit\n");
      }
   }
}
