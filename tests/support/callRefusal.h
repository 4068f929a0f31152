/*
 * A kernel or a container runtime's seccomp profile that refuses system
 * calls: a seccomp filter in the calling process, kept by everything it
 * starts from then on. Each refusal names one call and the errno it is
 * answered with, so that a row refuses exactly the condition it is about.
 *
 *    std::string failed = RefuseCalls({{SYS_unshare, EPERM}}, true);
 *    std::string failed = RefuseCalls({CloseRangeRefused(CloseRangeRefusal::kNoSuchCall)}, false);
 *    std::string failed = RefuseEveryWayToCloseDescriptors();
 */
#ifndef QV_TESTS_SUPPORT_CALLREFUSAL_H
#define QV_TESTS_SUPPORT_CALLREFUSAL_H

#include <string>
#include <vector>

/* One refused call: answered with error, or, with onlyWithFlag, only when its flags argument has that bit. */
struct CallRefusal {
   long call;                   // the SYS_ number
   int error;                   // the errno it answers
   unsigned onlyWithFlag = 0;   // 0: every call
   unsigned flagsArgument = 0;  // which argument holds the flags
};

/*
 * Installs the filter. With noNewPrivs the process and what it starts gain
 * no rights by exec; without, setuid programs (sudo) keep working, but
 * installing the filter needs CAP_SYS_ADMIN (root). "" once installed, else
 * what failed.
 */
std::string RefuseCalls(const std::vector<CallRefusal> &calls, bool noNewPrivs);

/* How close_range is refused by the kernels and profiles that refuse it. */
enum class CloseRangeRefusal {
   kNoSuchCall,    // ENOSYS, a kernel before 5.9 or a profile that does not know the call
   kNotPermitted,  // EPERM, a profile that denies it
   kCloexecFlag,   // EINVAL for CLOSE_RANGE_CLOEXEC only, a kernel of 5.9 or 5.10
};

/* The refusal's name, for traces. */
const char *CloseRangeRefusalName(CloseRangeRefusal how);

/* close_range refused that way. */
CallRefusal CloseRangeRefused(CloseRangeRefusal how);

/*
 * Leaves a child nothing to close its descriptors with: an empty tmpfs over
 * /proc (the caller runs in mounts of its own, RunInPrivateMounts), then
 * close_range and pselect6 (select, which finds the table's end) answered
 * with ENOSYS, without new privileges. "" once in place, else what failed.
 */
std::string RefuseEveryWayToCloseDescriptors();

#endif
