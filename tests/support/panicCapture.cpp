#include "support/panicCapture.h"

#include <stdio.h>
#include <unistd.h>

#include "misc/panicRoutine.h"

void
PanicCapture_Routine(const char *fmt, va_list args)
{
   vfprintf(stderr, fmt, args);
   fflush(stderr);
   _exit(kPanicCaptureStatus);
}

void
PanicCapture_Install()
{
   Panic_SetRoutine(PanicCapture_Routine);
}
