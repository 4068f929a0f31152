/*
 * Turns a panic in a child process into text that the parent can compare. PanicCapture_TextOf
 * installs the routine inside the child only, and the routine's exit status tells a panic from any
 * other end.
 */
#include "support/panicCapture.h"

#include <stdio.h>
#include <unistd.h>

#include "misc/panicRoutine.h"
#include "support/runInChild.h"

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

std::string
PanicCapture_TextOf(const std::function<void()> &body)
{
   ChildResult r = RunInChild([&] {
      PanicCapture_Install();
      body();
   });
   if (!r.exited || r.exitStatus != kPanicCaptureStatus) {
      // A signal shows as a negative number: a child killed by signal 11 gives "status -11".
      return "no panic, status " + std::to_string(r.exited ? r.exitStatus : -r.signal) + ": " + r.err;
   }
   std::string text;
   size_t start = 0;
   while (start < r.err.size()) {
      size_t end = r.err.find('\n', start);
      // A last line without a line feed runs to the end of the text.
      end = end == std::string::npos ? r.err.size() : end + 1;
      if (r.err.compare(start, 2, "==") != 0) {
         text += r.err.substr(start, end - start);
      }
      start = end;
   }
   return text;
}
