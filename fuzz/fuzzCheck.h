// A property that a fuzz target checks: a failure aborts, which the fuzzer and
// the replay test both report as a crash with the input that caused it.
#ifndef QV_FUZZ_FUZZCHECK_H
#define QV_FUZZ_FUZZCHECK_H

#include <stdlib.h>
#include <time.h>

static inline void
FuzzCheck(bool condition)
{
   if (!condition) {
      abort();
   }
}

/* The calling thread's CPU time in seconds, for the targets whose property is a bound on cost. */
static inline double
FuzzThreadCpuSeconds()
{
   struct timespec now;
   clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
   return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

#endif
