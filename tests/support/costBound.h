/*
 * The bound of the cost rows that measure how a text is handled against a
 * plain text of its size in the same run. An instrumented build checks every
 * access of a loop over the bytes, while the plain text goes through a copy
 * that the sanitizer's runtime checks once, so such a build may take twice
 * the ratio of a plain one.
 */
#ifndef QV_TESTS_SUPPORT_COSTBOUND_H
#define QV_TESTS_SUPPORT_COSTBOUND_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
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

#endif
