#include "support/privilegedTest.h"

#include <errno.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <vector>

/* The exit status of a child that could not have its private mounts; its stdout holds the reason. */
static const int kNoPrivateMounts = 77;
static const char kNoPrivateMountsTag[] = "no private mounts: ";

/* In a probe's child: says why the probe fails, and ends the child with status 1. */
[[noreturn]] static void
FailProbe(const std::string &why)
{
   printf("%s", why.c_str());
   fflush(stdout);
   _exit(1);
}

/* Runs probe in a child of its own: "" where it ends with 0, else what it said (or fallback). */
static std::string
WhyProbeFails(const std::function<void()> &probe, const char *fallback)
{
   ChildResult result = RunInChild(probe);
   if (!result.exited || result.exitStatus != 0) {
      return result.out.empty() ? std::string(fallback) : result.out;
   }
   return std::string();
}

std::string
WhyNoRoot()
{
   static std::once_flag once;
   static std::string reason;
   std::call_once(once, [] {
      if (geteuid() != 0) {
         reason = "needs root; running as uid " + std::to_string(geteuid());
         return;
      }
      // Root inside a container may still lack the capabilities the tests use.
      reason = WhyProbeFails(
         [] {
            const gid_t nobody = 65534;
            if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                setresuid(nobody, nobody, nobody) != 0) {
               FailProbe(std::string("root cannot switch to uid 65534: ") + strerror(errno));
            }
         },
         "root cannot switch users");
   });
   return reason;
}

std::string
WhyNoPidNamespace()
{
   static std::once_flag once;
   static std::string reason;
   std::call_once(once, [] {
      reason = WhyProbeFails(
         [] {
            if (unshare(CLONE_NEWPID) != 0) {
               FailProbe(std::string("unshare(CLONE_NEWPID): ") + strerror(errno));
            }
            // The namespace exists only once its first process does.
            pid_t first = fork();
            if (first == 0) {
               _exit(getpid() == 1 ? 0 : 1);
            }
            int status = 0;
            if (first < 0) {
               FailProbe(std::string("a fork into a new PID namespace: ") + strerror(errno));
            }
            if (waitpid(first, &status, 0) != first || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
               FailProbe("the first process of a new PID namespace is not its pid 1");
            }
         },
         "no PID namespace of its own");
   });
   return reason;
}

bool
HoldsCapability(int capability)
{
   struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
   struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
   return capability >= 0 && capability < 32 * _LINUX_CAPABILITY_U32S_3 &&
          syscall(SYS_capget, &header, data) == 0 && (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

uid_t
UidWithoutAccount()
{
   uid_t uid = 1999999;
   while (getpwuid(uid) != nullptr) {
      uid++;
   }
   return uid;
}

/* In the child: a private namespace and one tmpfs mounted and removed again, or the reason it failed. */
static std::string
EnterPrivateMounts()
{
   if (unshare(CLONE_NEWNS) != 0) {
      return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
   }
   // Fails in a chroot whose root is not a mount point.
   if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("making / private: ") + strerror(errno);
   }
   const char *base = getenv("TMPDIR");
   std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qvmount-XXXXXX";
   std::vector<char> probe(pattern.begin(), pattern.end());
   probe.push_back('\0');
   if (mkdtemp(probe.data()) == nullptr) {
      return std::string("mkdtemp: ") + strerror(errno);
   }
   std::string reason;
   if (mount("tmpfs", probe.data(), "tmpfs", 0, "size=64k") != 0) {
      reason = std::string("mounting a tmpfs: ") + strerror(errno);
   } else {
      umount(probe.data());
   }
   rmdir(probe.data());
   return reason;
}

ChildResult
RunInPrivateMounts(const std::function<void()> &body, const ChildOptions &options)
{
   return RunInChild(
      [&] {
         std::string reason = EnterPrivateMounts();
         if (!reason.empty()) {
            printf("%s%s", kNoPrivateMountsTag, reason.c_str());
            fflush(stdout);
            _exit(kNoPrivateMounts);
         }
         body();
      },
      options);
}

std::string
WhyNoPrivateMounts(const ChildResult &result)
{
   if (result.exited && result.exitStatus == kNoPrivateMounts && result.out.rfind(kNoPrivateMountsTag, 0) == 0) {
      return result.out;
   }
   return std::string();
}
