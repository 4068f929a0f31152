/*
 * A rule's ECMAScript pattern measured as std::wregex (libstdc++) would build
 * it, before it is built: the library copies a counted repetition's operand
 * once per count, and each copy of a class copies all of the class, so a
 * short pattern may unroll into millions of states and gigabytes; and both
 * its compile and its search recurse, on the thread's stack. The measure
 * reads the pattern the way the library's compiler does, far enough to
 * count: it never refuses a pattern for its syntax (the library does that),
 * and it counts at least what the library builds and stacks.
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
   /* The deepest nesting of lookaheads, each of which runs a search of its own on top of the one under way. */
   size_t lookaheadNesting = 0;
   /*
    * The most terms the compile holds at once: its parser recurses once for
    * each term of a branch, and holds the terms before every group it is in.
    */
   size_t openTerms = 0;
   /*
    * The most states the executor may pass between two looks at the text,
    * in frames of one state: it recurses for every state it passes, and
    * passes branches, group bounds, a repetition's first round (two frames)
    * and the start of a lookahead (four, its own search's set-up among them)
    * without a look, as it does an unmatched back-reference before it
    * gives up on it.
    */
   size_t silentFrames = 0;
};

/* The measure of the pattern; numbers that grow past what a size_t holds saturate. */
RuleMeasure MeasureRule(const std::wstring &pattern);

/* The most stack that the library's compile of the measured pattern takes, in this build (saturating). */
size_t RuleCompileStackBytes(const RuleMeasure &measure);

/* The most stack that its search takes between two looks at the text, in this build (saturating). */
size_t RuleSearchStackBytes(const RuleMeasure &measure);

#endif
