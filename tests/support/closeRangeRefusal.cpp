/*
 * Builds seccomp filters in classic BPF that make chosen system calls fail with a chosen errno
 * while other calls go through. RefuseCloseRange puts the program together at run time, as its
 * length depends on the arguments, and hands it to the kernel; RefuseEveryWayToCloseDescriptors
 * covers /proc first and then uses it. Both report a failure as text. An installed filter cannot
 * be taken off, so the calling process keeps it until it ends.
 */
#include "support/closeRangeRefusal.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define QV_TEST_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define QV_TEST_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif

const char *
CloseRangeRefusalName(CloseRangeRefusal how)
{
   switch (how) {
   case CloseRangeRefusal::kNoSuchCall:
      return "ENOSYS";
   case CloseRangeRefusal::kNotPermitted:
      return "EPERM";
   case CloseRangeRefusal::kCloexecFlag:
      return "EINVAL for CLOSE_RANGE_CLOEXEC";
   }
   return "?";
}

std::string
RefuseCloseRange(CloseRangeRefusal how, bool noNewPrivs, const std::vector<long> &alsoNoSuchCall)
{
#ifndef QV_TEST_AUDIT_ARCH
   (void)how;
   (void)noNewPrivs;
   (void)alsoNoSuchCall;
   return "no seccomp architecture known for this machine";
#else
   const unsigned allow = SECCOMP_RET_ALLOW;
   const unsigned noSuchCall = SECCOMP_RET_ERRNO | ENOSYS;
   // The two numbers ending a jump count the instructions to skip, on a match and on a mismatch. A
   // call number means another call on another architecture, so those are allowed before nr is
   // loaded; nr then stays in the accumulator for the comparisons below.
   std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, QV_TEST_AUDIT_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, allow),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
   };
   for (long nr : alsoNoSuchCall) {
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)nr, 0, 1));
      program.push_back(BPF_STMT(BPF_RET | BPF_K, noSuchCall));
   }
   // Only close_range jumps over this allow and reaches the verdict that how selects.
   program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 1, 0));
   program.push_back(BPF_STMT(BPF_RET | BPF_K, allow));
   switch (how) {
   case CloseRangeRefusal::kNoSuchCall:
      program.push_back(BPF_STMT(BPF_RET | BPF_K, noSuchCall));
      break;
   case CloseRangeRefusal::kNotPermitted:
      program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
      break;
   case CloseRangeRefusal::kCloexecFlag:
      // The flags are the third argument; their low word on either byte order.
      program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2]) +
                                                              (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0)));
      // JSET tests bits, not equality, so the flag is refused in company of others too; flags of 0
      // skip one instruction and reach the allow.
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLOSE_RANGE_CLOEXEC, 0, 1));
      program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL));
      program.push_back(BPF_STMT(BPF_RET | BPF_K, allow));
      break;
   }
   if (noNewPrivs && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      return std::string("PR_SET_NO_NEW_PRIVS: ") + strerror(errno);
   }
   struct sock_fprog fprog = {(unsigned short)program.size(), program.data()};
   if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0) {
      return std::string("installing the seccomp filter: ") + strerror(errno);
   }
   return std::string();
#endif
}

std::string
RefuseEveryWayToCloseDescriptors()
{
   if (mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
      return std::string("a tmpfs over /proc: ") + strerror(errno);
   }
   return RefuseCloseRange(CloseRangeRefusal::kNoSuchCall, true, {SYS_pselect6});
}
