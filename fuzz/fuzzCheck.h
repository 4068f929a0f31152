// A property that a fuzz target checks: a failure aborts, which the fuzzer and
// the replay test both report as a crash with the input that caused it.
#ifndef QV_FUZZ_FUZZCHECK_H
#define QV_FUZZ_FUZZCHECK_H

#include <stdlib.h>

static inline void
FuzzCheck(bool condition)
{
   if (!condition) {
      abort();
   }
}

#endif
