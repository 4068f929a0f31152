/*
 * The one gate of tests that need root or a private mount namespace (tmpfs,
 * bind and read-only mounts that vanish with the child). Where the machine
 * does not allow it (an ordinary user, a container without the capabilities,
 * a chroot whose root is not a mount point) the test skips and says why.
 *
 *    SKIP_UNLESS_ROOT();
 *
 *    ChildResult r = RunInPrivateMounts([&] { mount("tmpfs", dir, ...); ... });
 *    SKIP_IF_NO_PRIVATE_MOUNTS(r);
 */
#ifndef QV_TESTS_SUPPORT_PRIVILEGEDTEST_H
#define QV_TESTS_SUPPORT_PRIVILEGEDTEST_H

#include <gtest/gtest.h>

#include <sys/types.h>

#include <functional>
#include <string>

#include "support/runInChild.h"

/*
 * Why this process cannot act as root towards other users (switch a child to
 * uid 65534, give files away with chown); empty when it can. Asked once.
 */
std::string WhyNoRoot();

#define SKIP_UNLESS_ROOT()                 \
   do {                                    \
      std::string whyNoRoot_ = WhyNoRoot(); \
      if (!whyNoRoot_.empty()) {           \
         GTEST_SKIP() << whyNoRoot_;       \
      }                                    \
   } while (0)

/*
 * Why this process cannot have a PID namespace of its own (a container's
 * profile, no CAP_SYS_ADMIN, no room for one more); empty when a child made
 * one and forked into it. Asked once, so that rows of code that takes one
 * where it can expect what the machine allows.
 */
std::string WhyNoPidNamespace();

/* Whether this process's effective set holds the capability (CAP_...): a container's root lacks some. */
bool HoldsCapability(int capability);

/* A uid that names no account on this machine: a switch to it fails. */
uid_t UidWithoutAccount();

/*
 * Runs body in a child with a private mount namespace in which a tmpfs could
 * be mounted. When the machine refuses that, the child ends before the body
 * with a status that WhyNoPrivateMounts recognises.
 */
ChildResult RunInPrivateMounts(const std::function<void()> &body, const ChildOptions &options = ChildOptions());

/* Why a RunInPrivateMounts child could not run its body; empty when it ran. */
std::string WhyNoPrivateMounts(const ChildResult &result);

#define SKIP_IF_NO_PRIVATE_MOUNTS(result)                        \
   do {                                                          \
      std::string whyNoMounts_ = WhyNoPrivateMounts(result);     \
      if (!whyNoMounts_.empty()) {                               \
         GTEST_SKIP() << whyNoMounts_;                           \
      }                                                          \
   } while (0)

#endif
