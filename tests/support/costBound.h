/*
 * The bound of the cost rows that measure how a text is handled against a
 * plain text of its size in the same run. An instrumented build checks every
 * access of a loop over the bytes, while the plain text goes through a copy
 * that the sanitizer's runtime checks once, so such a build may take twice
 * the ratio of a plain one.
 */
#ifndef QV_TESTS_SUPPORT_COSTBOUND_H
#define QV_TESTS_SUPPORT_COSTBOUND_H

#include <time.h>

#include <functional>

#include "public/sanitizerBuild.h"

#if QV_SANITIZER_BUILD
constexpr double kInstrumentedLoopFactor = 2.0;
#else
constexpr double kInstrumentedLoopFactor = 1.0;
#endif

/* What a text may cost when a plain text of its size cost plainSeconds: twice that, with room for a loaded machine. */
constexpr double
AboutAPlainText(double plainSeconds)
{
   return 2 * kInstrumentedLoopFactor * plainSeconds + 0.5;
}

/* The process's CPU seconds that work takes. */
inline double
CpuSecondsOf(const std::function<void()> &work)
{
   struct timespec start, end;
   clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
   work();
   clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
   return (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
}

#endif
