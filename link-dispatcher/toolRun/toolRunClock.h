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

#endif
