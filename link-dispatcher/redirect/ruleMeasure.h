/*
 * A rule's ECMAScript pattern measured as std::wregex (libstdc++) would build
 * it, before it is built: the library copies a counted repetition's operand
 * once per count, and each copy of a class copies all of the class, so a
 * short pattern may unroll into millions of states and gigabytes. The
 * measure reads the pattern the way the library's compiler does, far enough
 * to count: it never refuses a pattern for its syntax (the library does
 * that), and it counts at least what the library builds.
 */
#ifndef QV_LINKDISPATCHER_REDIRECT_RULEMEASURE_H
#define QV_LINKDISPATCHER_REDIRECT_RULEMEASURE_H

#include <stddef.h>

#include <string>

struct RuleMeasure {
   /* The automaton's states: one per character, class, assertion, group bound, branch and repetition, copies included. */
   size_t states = 0;
   /* The characters of every class, counted once for each copy of the class. */
   size_t classItems = 0;
   /* The deepest nesting of groups. */
   size_t nesting = 0;
};

/* The measure of the pattern; numbers that grow past what a size_t holds saturate. */
RuleMeasure MeasureRule(const std::wstring &pattern);

#endif
