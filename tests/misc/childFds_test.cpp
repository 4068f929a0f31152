/*
 * Closing what a forked child inherited, in a child that holds descriptors
 * above file limits lowered since they were opened, with close_range refused
 * in each way the kernels and seccomp profiles refuse it, and with /proc
 * hidden behind an empty tmpfs.
 */
#include "misc/childFds.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/callRefusal.h"
#include "support/privilegedTest.h"
#include "support/runInChild.h"

namespace {

/* Descriptors of the child: a few low ones, one kept among them, and two above the limits it lowers, one kept. */
const int kLowKept = 6;
const int kHigh = 3000;
const int kHighKept = 3001;

/* Why the child cannot have its descriptors here: a hard file limit (a container's, a login's) of kHighKept or less. */
std::string
WhyNoHighDescriptors()
{
   struct rlimit limit;
   if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max <= (rlim_t)kHighKept) {
      return "needs a hard file limit above " + std::to_string(kHighKept) + "; this one is " +
             std::to_string(limit.rlim_max);
   }
   return "";
}

/*
 * In the child: opens the descriptors, lowers both file limits below them,
 * and prints the answer of ChildFds_CloseAllBut (or, atExec, of
 * ChildFds_CloseAtExecAllBut) and the descriptors left open (atExec: that an
 * exec would leave open), "0 open 0 1 2 6 3001"; "set-up: ..." when it could
 * not.
 */
void
CloseInChild(bool atExec, bool refuse, CloseRangeRefusal how, bool hideProc, std::vector<CallRefusal> alsoRefused)
{
   struct rlimit limit;
   if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max <= (rlim_t)kHighKept) {
      printf("set-up: a hard file limit above %d is needed", kHighKept);
      return;
   }
   limit.rlim_cur = limit.rlim_max;
   int fd = open("/dev/null", O_RDONLY);
   if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || fd < 0) {
      printf("set-up: %s", strerror(errno));
      return;
   }
   for (int target : {3, 4, 5, kLowKept, 7, 9, kHigh, kHighKept}) {
      if (fd != target && dup2(fd, target) != target) {
         printf("set-up: dup2 to %d: %s", target, strerror(errno));
         return;
      }
   }
   // Both limits far below the high descriptors, as a caller may leave them.
   limit.rlim_cur = limit.rlim_max = 64;
   if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      printf("set-up: lowering the file limits: %s", strerror(errno));
      return;
   }
   if (hideProc && mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
      printf("set-up: a tmpfs over /proc: %s", strerror(errno));
      return;
   }
   if (refuse) {
      alsoRefused.push_back(CloseRangeRefused(how));
      std::string failed = RefuseCalls(alsoRefused, true);
      if (!failed.empty()) {
         printf("set-up: %s", failed.c_str());
         return;
      }
   }
   const int keep[] = {kLowKept, kHighKept};
   int error = atExec ? ChildFds_CloseAtExecAllBut(keep, 2) : ChildFds_CloseAllBut(keep, 2);
   std::string text = std::to_string(error) + " open";
   for (int n = 0; n < 2 * kHighKept; n++) {
      int flags = fcntl(n, F_GETFD);
      if (flags != -1 && !(atExec && (flags & FD_CLOEXEC) != 0)) {
         text += " " + std::to_string(n);
      }
   }
   printf("%s", text.c_str());
   fflush(stdout);
}

TEST(ChildFds, ClosesAllButTheKeptAboveLoweredLimitsHoweverCloseRangeIsRefused)
{
   const std::string noDescriptors = WhyNoHighDescriptors();
   if (!noDescriptors.empty()) {
      GTEST_SKIP() << noDescriptors;
   }
   const std::string allClosed = "0 open 0 1 2 " + std::to_string(kLowKept) + " " + std::to_string(kHighKept);
   const struct {
      const char *name;
      bool refuse;
      CloseRangeRefusal how;
      bool hideProc;
   } cases[] = {
      {"close_range", false, CloseRangeRefusal::kNoSuchCall, false},
      {"ENOSYS, listing /proc/self/fd", true, CloseRangeRefusal::kNoSuchCall, false},
      {"EPERM, listing /proc/self/fd", true, CloseRangeRefusal::kNotPermitted, false},
      {"EINVAL for the flag, plain close_range", true, CloseRangeRefusal::kCloexecFlag, false},
      {"ENOSYS, no procfs: every slot of the table", true, CloseRangeRefusal::kNoSuchCall, true},
      {"EPERM, no procfs: every slot of the table", true, CloseRangeRefusal::kNotPermitted, true},
   };
   for (bool atExec : {false, true}) {
      for (const auto &c : cases) {
         SCOPED_TRACE(std::string(c.name) + (atExec ? ", at exec" : ", now"));
         auto body = [&] { CloseInChild(atExec, c.refuse, c.how, c.hideProc, {}); };
         ChildResult result = c.hideProc ? RunInPrivateMounts(body) : RunInChild(body);
         if (c.hideProc) {
            SKIP_IF_NO_PRIVATE_MOUNTS(result);
         }
         EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err;
         EXPECT_EQ(result.out, allClosed) << result.err;
      }
   }
}

TEST(ChildFds, AChildThatCannotCloseThemAllSaysSo)
{
   // No close_range, no procfs, and no select to find the table's end: nothing can make sure.
   const std::string noDescriptors = WhyNoHighDescriptors();
   if (!noDescriptors.empty()) {
      GTEST_SKIP() << noDescriptors;
   }
   ChildResult result = RunInPrivateMounts(
      [] { CloseInChild(false, true, CloseRangeRefusal::kNoSuchCall, true, {{SYS_pselect6, ENOSYS}}); });
   SKIP_IF_NO_PRIVATE_MOUNTS(result);
   EXPECT_EQ(result.out.rfind(std::to_string(ENOSYS) + " open", 0), 0u) << result.out << result.err;
}

}  // namespace
