/*
 * The one clock of a tool run: every deadline of the runner, its helper and
 * the run's control group is on the monotonic clock, in milliseconds.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_TOOLRUNCLOCK_H
#define QV_LINKDISPATCHER_TOOLRUN_TOOLRUNCLOCK_H

#include <time.h>

inline long long
ToolRunNowMs()
{
   struct timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

inline void
ToolRunNapMs(long long ms)
{
   struct timespec nap = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000 * 1000};
   nanosleep(&nap, nullptr);
}

/*
 * The naps of a wait that looks again and again, where nothing wakes it:
 * 1 ms, doubled while under 50 ms, then 50 ms. Each NextMs takes one step.
 */
class ToolRunBackOff {
public:
   /* The next nap. */
   long long NextMs()
   {
      const long long nap = napMs_;
      napMs_ = napMs_ * 2 < 50 ? napMs_ * 2 : 50;
      return nap;
   }
   /* The next nap, no longer than leftMs. */
   long long NextMs(long long leftMs)
   {
      const long long nap = NextMs();
      return nap < leftMs ? nap : leftMs;
   }
   /* Naps the next nap, no longer than leftMs where given. */
   void Nap() { ToolRunNapMs(NextMs()); }
   void Nap(long long leftMs) { ToolRunNapMs(NextMs(leftMs)); }

private:
   long long napMs_ = 1;
};

/* Looks at condition until it holds or deadline (ToolRunNowMs) has passed, napping between looks; whether it holds. */
template <typename Condition>
inline bool
ToolRunWaitFor(long long deadline, Condition condition)
{
   for (ToolRunBackOff backOff;;) {
      if (condition()) {
         return true;
      }
      const long long left = deadline - ToolRunNowMs();
      if (left <= 0) {
         return false;
      }
      backOff.Nap(left);
   }
}

#endif
