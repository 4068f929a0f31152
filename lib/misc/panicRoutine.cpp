/*
 * Sends fatal errors through one atomic function pointer, in which null stands for PanicExitV, and
 * calls exit itself should an installed routine return, so that no caller of Panic ever continues.
 */
#include "misc/panicRoutine.h"

#include <atomic>
#include <cstdlib>

static std::atomic<PanicRoutine> gPanicRoutine{nullptr};

void
Panic_SetRoutine(PanicRoutine routine)
{
   gPanicRoutine.store(routine);
}

PanicRoutine
Panic_GetRoutine(void)
{
   PanicRoutine routine = gPanicRoutine.load();
   return routine != nullptr ? routine : PanicExitV;
}

void
PanicV(const char *fmt, va_list args)
{
   Panic_GetRoutine()(fmt, args);
   exit(-1);
}

void
Panic(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   PanicV(fmt, args);
}

void
PanicExitV(const char *, va_list)
{
   exit(-1);
}

void
PanicExit(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   PanicExitV(fmt, args);
}
