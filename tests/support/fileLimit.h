/*
 * For rows that hold thousands of descriptors at once or use high
 * descriptor numbers: a login's soft file limit is 1024 on Debian (its hard
 * limit far higher), so such a row raises the soft limit first, as any
 * process may, and skips only where the hard limit is too low.
 *
 *    const std::string why = RaiseFileLimit(9000);
 *    if (!why.empty()) { GTEST_SKIP() << why; }
 */
#ifndef QV_TESTS_SUPPORT_FILELIMIT_H
#define QV_TESTS_SUPPORT_FILELIMIT_H

#include <errno.h>
#include <string.h>
#include <sys/resource.h>

#include <string>

/* Raises this process's soft file limit to at least wanted: "" once it holds, else why it cannot. */
inline std::string
RaiseFileLimit(rlim_t wanted)
{
   struct rlimit limit;
   if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return std::string("getrlimit(RLIMIT_NOFILE): ") + strerror(errno);
   }
   if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
      if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
         return "needs a file limit of " + std::to_string(wanted) + "; the hard limit here is " +
                std::to_string(limit.rlim_max);
      }
      limit.rlim_cur = wanted;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
         return std::string("raising the soft file limit: ") + strerror(errno);
      }
   }
   return "";
}

#endif
