/*
 * Turns a list of refused system calls into a seccomp filter and installs it on the calling
 * thread, so that tests can see how code copes where a kernel or sandbox denies those calls. A
 * filter cannot be removed and passes on to children and across exec, so it belongs in a process
 * that the test can give up. The remaining functions supply ready refusals of close_range and one
 * combined setup that also covers /proc.
 */
#include "support/callRefusal.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "public/sanitizerBuild.h"

#if defined(__x86_64__)
#define QV_TEST_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define QV_TEST_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif

#ifdef QV_TEST_AUDIT_ARCH
/*
 * The leak checker of an address-sanitizer build stops the exiting
 * program's threads with ptrace, and fails the program where ptrace is
 * refused: the programs started from here on check no leaks then.
 */
static void
KeepLeakCheckerOutOfRefusedPtrace(const std::vector<CallRefusal> &calls)
{
#if QV_ADDRESS_SANITIZER
   // Appended last, the option overrides an earlier detect_leaks.
   for (const CallRefusal &refusal : calls) {
      if (refusal.call == SYS_ptrace) {
         const char *options = getenv("ASAN_OPTIONS");
         setenv("ASAN_OPTIONS", (std::string(options != nullptr ? options : "") + ":detect_leaks=0").c_str(), 1);
         return;
      }
   }
#else
   (void)calls;
#endif
}
#endif

std::string
RefuseCalls(const std::vector<CallRefusal> &calls, bool noNewPrivs)
{
#ifndef QV_TEST_AUDIT_ARCH
   (void)calls;
   (void)noNewPrivs;
   return "no seccomp architecture known for this machine";
#else
   const unsigned allow = SECCOMP_RET_ALLOW;
   // Call numbers mean something only for one architecture, so that is tested first: a match skips
   // the next instruction, and any other architecture is allowed everything.
   std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, QV_TEST_AUDIT_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, allow),
   };
   for (const CallRefusal &refusal : calls) {
      const sock_filter refuse = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (unsigned)refusal.error);
      // The number is loaded again for each refusal, since the one before may have left its flags
      // in the accumulator.
      program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
      if (refusal.onlyWithFlag == 0) {
         program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)refusal.call, 0, 1));
         program.push_back(refuse);
         continue;
      }
      // The flags' low word on either byte order; a call without the flag goes on to the next refusal.
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)refusal.call, 0, 3));
      // A different call number skips the three instructions that load, test and refuse. For
      // flagsArgument 2 the offset is 16 + 2 * 8 = 32 on a little-endian machine and 36 on a
      // big-endian one. JSET matches when any bit of onlyWithFlag is set.
      const unsigned flagsOffset = (unsigned)(offsetof(struct seccomp_data, args[0]) +
                                              refusal.flagsArgument * sizeof(__u64) +
                                              (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0));
      program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flagsOffset));
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, refusal.onlyWithFlag, 0, 1));
      program.push_back(refuse);
   }
   program.push_back(BPF_STMT(BPF_RET | BPF_K, allow));
   // Without this flag the kernel accepts a filter only from a thread with CAP_SYS_ADMIN. Once set
   // it cannot be cleared.
   if (noNewPrivs && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      return std::string("PR_SET_NO_NEW_PRIVS: ") + strerror(errno);
   }
   struct sock_fprog fprog = {(unsigned short)program.size(), program.data()};
   // With flags 0 the filter covers this thread and what it starts later, not threads already
   // running.
   if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0) {
      return std::string("installing the seccomp filter: ") + strerror(errno);
   }
   // Reached only with the filter in place, so a failed installation leaves the environment alone.
   KeepLeakCheckerOutOfRefusedPtrace(calls);
   return std::string();
#endif
}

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

CallRefusal
CloseRangeRefused(CloseRangeRefusal how)
{
   switch (how) {
   case CloseRangeRefusal::kNoSuchCall:
      return {SYS_close_range, ENOSYS};
   case CloseRangeRefusal::kNotPermitted:
      return {SYS_close_range, EPERM};
   case CloseRangeRefusal::kCloexecFlag:
      break;
   }
   // The flags are the third argument of close_range, hence index 2; calls without the flag still
   // go through.
   return {SYS_close_range, EINVAL, CLOSE_RANGE_CLOEXEC, 2};
}

std::string
RefuseEveryWayToCloseDescriptors()
{
   // The empty tmpfs hides /proc/self/fd for the caller's whole mount namespace, and needs the
   // right to mount.
   if (mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
      return std::string("a tmpfs over /proc: ") + strerror(errno);
   }
   return RefuseCalls({CloseRangeRefused(CloseRangeRefusal::kNoSuchCall), {SYS_pselect6, ENOSYS}}, true);
}
