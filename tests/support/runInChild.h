/*
 * Runs a piece of a test in a forked child and reports how it ended, for
 * checks that end the process (panics, failed assertions) and for cases that
 * need another user's rights. The child's standard output and error are
 * captured; a body that returns makes the child exit with status 0.
 */
#ifndef QV_TESTS_SUPPORT_RUNINCHILD_H
#define QV_TESTS_SUPPORT_RUNINCHILD_H

#include <functional>
#include <string>

struct ChildOptions {
   /* Switch to uid and gid 65534 (no supplementary groups) before the body. */
   bool dropToNobody = false;
   /* Seconds before the child is killed with SIGKILL; 0 for no limit. */
   unsigned timeoutSeconds = 60;
};

struct ChildResult {
   bool exited = false;     // ended through exit/_exit
   int exitStatus = -1;     // valid when exited
   int signal = 0;          // the signal that ended it, when !exited
   bool timedOut = false;
   /* The peak resident memory of the child and of its waited-for descendants, in KiB (ru_maxrss). */
   long peakRssKib = 0;
   std::string out;
   std::string err;
};

ChildResult RunInChild(const std::function<void()> &body, const ChildOptions &options = ChildOptions());

#endif
