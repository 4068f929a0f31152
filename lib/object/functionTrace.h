/*
 * FunctionTrace: a scope object that logs "Enter" when a traced function
 * starts and "Exit" when the scope ends, optionally with the elapsed
 * milliseconds and a closing text. Without a logger of its own it uses the
 * default logger, and only when the global level admits the trace level at
 * construction. A trace belongs to one thread; it holds its logger until it
 * ends.
 */
#ifndef QV_OBJECT_FUNCTIONTRACE_H
#define QV_OBJECT_FUNCTIONTRACE_H

#include <stdint.h>

#include "misc/panicRoutine.h"
#include "object/logger.h"
#include "object/rcObject.h"
#include "object/rtTimer.h"

/* Size of the buffers of the opening and closing texts; longer texts are cut. */
const size_t FUNCTION_TRACE_TEXT_SIZE = 1024;

class FunctionTrace {
public:
   /* An empty or null format logs "Enter\n"; otherwise "Enter - <text>". */
   FunctionTrace(int32_t level, const char *function, const RCPtr<Logger> &logger, const char *format, ...)
      QV_PRINTF_FORMAT(5, 6);
   virtual ~FunctionTrace();
   FunctionTrace(const FunctionTrace &) = delete;
   FunctionTrace &operator=(const FunctionTrace &) = delete;

   /* The text of the exit line and its level. */
   void SetExitText(int32_t level, const char *format, ...) QV_PRINTF_FORMAT(3, 4);

   /* Set directly before the scope ends: the exit line then carries "(<n>ms)". */
   bool showElapsed;

private:
   bool TakeLoggerFor(int32_t level);

   const char *function_;  // the caller's constant text, not copied
   char closingText_[FUNCTION_TRACE_TEXT_SIZE];
   int32_t traceLevel_;
   int32_t closingLevel_;
   RtElapsedTimer timer_;
   RCPtr<Logger> logger_;
};

#endif
