/*
 * A kernel that refuses close_range, as an older kernel or a container
 * runtime's seccomp profile does: a seccomp filter in the calling process,
 * kept by everything it starts from then on.
 *
 *    std::string failed = RefuseCloseRange(CloseRangeRefusal::kNoSuchCall, false);
 *    std::string failed = RefuseEveryWayToCloseDescriptors();
 */
#ifndef QV_TESTS_SUPPORT_CLOSERANGEREFUSAL_H
#define QV_TESTS_SUPPORT_CLOSERANGEREFUSAL_H

#include <string>
#include <vector>

enum class CloseRangeRefusal {
   kNoSuchCall,    // ENOSYS, a kernel before 5.9 or a profile that does not know the call
   kNotPermitted,  // EPERM, a profile that denies it
   kCloexecFlag,   // EINVAL for CLOSE_RANGE_CLOEXEC only, a kernel of 5.9 or 5.10
};

/* The refusal's name, for traces. */
const char *CloseRangeRefusalName(CloseRangeRefusal how);

/*
 * Installs the filter; alsoNoSuchCall are more system call numbers answered
 * with ENOSYS. With noNewPrivs the process and what it starts gain no rights
 * by exec; without, setuid programs (sudo) keep working, but installing the
 * filter needs CAP_SYS_ADMIN (root). "" once installed, else what failed.
 */
std::string RefuseCloseRange(CloseRangeRefusal how, bool noNewPrivs, const std::vector<long> &alsoNoSuchCall = {});

/*
 * Leaves a child nothing to close its descriptors with: an empty tmpfs over
 * /proc (the caller runs in mounts of its own, RunInPrivateMounts), then
 * close_range and pselect6 (select, which finds the table's end) answered
 * with ENOSYS, without new privileges. "" once in place, else what failed.
 */
std::string RefuseEveryWayToCloseDescriptors();

#endif
