#include "object/rtSpinLock.h"

#include <sched.h>
#include <time.h>

namespace {

/* Reads of the lock word between tries before the waiter yields. */
const int kSpinsBeforeYield = 64;
/* Yields before the waiter sleeps between tries: the holder is not running. */
const int kYieldsBeforeSleep = 16;
const long kSleepNs = 50 * 1000;

inline void
CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
   __builtin_ia32_pause();
#endif
}

} // namespace

void
RtSpinLock::AcquireContended()
{
   for (int round = 0;; round++) {
      for (int spin = 0; spin < kSpinsBeforeYield; spin++) {
         if (!held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire)) {
            return;
         }
         CpuRelax();
      }
      if (round < kYieldsBeforeSleep) {
         sched_yield();
      } else {
         struct timespec pause = {0, kSleepNs};
         nanosleep(&pause, nullptr);
      }
   }
}
