/*
 * Carries log lines from free functions to a logger. The printf-style entry points hold an
 * ObjectLogCall, which takes the log mutex and counts the thread's nesting, and only the outermost
 * call writes. The default logger is fetched through a registered source function; until one is
 * set, lines meant for it are dropped.
 */
#include "object/objectLog.h"

#include "log/logAux.h"

std::atomic<int> GlobalLogLevel{0};

static std::atomic<DefaultLoggerSource> gDefaultLoggerSource{nullptr};

/* Only the owner of the log mutex changes its own depth, so it is per thread. */
static thread_local int tLogDepth = 0;

RtMutex &
GetLogMutex(void)
{
   // Never deleted, so code that logs while the process exits still finds the mutex.
   static RtMutex *mutex = new RtMutex(false, "");
   return *mutex;
}

void
ObjectLog_SetDefaultLoggerSource(DefaultLoggerSource source)
{
   gDefaultLoggerSource.store(source);
}

RCPtr<Logger>
ObjectLog_GetDefaultLogger(void)
{
   DefaultLoggerSource source = gDefaultLoggerSource.load();
   return source != nullptr ? source() : RCPtr<Logger>();
}

ObjectLogCall::ObjectLogCall()
{
   // A nested call on the same thread acquires the mutex again before its depth is tested, so the
   // mutex must admit its owner repeatedly.
   GetLogMutex().Acquire(RT_INFINITE);
   tLogDepth++;
}

ObjectLogCall::~ObjectLogCall()
{
   tLogDepth--;
   GetLogMutex().Release();
}

bool
ObjectLogCall::MayWrite() const
{
   // The outermost call sees 1; a line logged from inside LogV sees 2 and is dropped instead of
   // recursing.
   return tLogDepth <= 1;
}

/* With onlyIfOn, the default logger's own level decides too. */
static void
LogThroughDefault(bool onlyIfOn, const char *function, int level, const char *format, va_list args)
{
   ObjectLogCall call;
   if (!call.MayWrite()) {
      return;
   }
   RCPtr<Logger> logger = ObjectLog_GetDefaultLogger();
   if (logger && (!onlyIfOn || logger->IsOn(level))) {
      logger->LogV(function, level, format, args);
   }
}

void
LogPrintfV(const char *function, int level, const char *format, va_list args)
{
   LogThroughDefault(false, function, level, format, args);
}

void
LogPrintf(const char *function, int level, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   LogPrintfV(function, level, format, args);
   va_end(args);
}

void
LogPrintfIfEnabledV(const char *function, int level, const char *format, va_list args)
{
   LogThroughDefault(true, function, level, format, args);
}

void
LogPrintfIfEnabled(const char *function, int level, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   LogPrintfIfEnabledV(function, level, format, args);
   va_end(args);
}

void
LogPrintfWithV(const RCPtr<Logger> &logger, const char *function, int level, const char *format, va_list args)
{
   // The depth is not kept per logger: a line for a second logger, logged during a write to the
   // first, is dropped too.
   ObjectLogCall call;
   if (call.MayWrite() && logger) {
      logger->LogV(function, level, format, args);
   }
}

void
LogPrintfWith(const RCPtr<Logger> &logger, const char *function, int level, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   LogPrintfWithV(logger, function, level, format, args);
   va_end(args);
}

void
EmitLogLine(LogLine **slot)
{
   if (slot != nullptr && *slot != nullptr) {
      LogLine_Emit(*slot, LOG_INFO);
      *slot = nullptr;
   }
}
