/*
 * Measures elapsed time as the distance from a stored start tick to the tick of the pause or,
 * while running, to now. GetTimerCount alone changes those two values; the seconds and
 * milliseconds forms convert its answer. RtElapsedTimer supplies ticks and their rate from
 * CLOCK_MONOTONIC, so setting the wall clock does not disturb a measurement.
 */
#include "object/rtTimer.h"

#include <time.h>

#include "object/objectLog.h"

static const uint64_t kNanosPerSecond = 1000000000ull;

int64_t
RtTimer::GetTimerCount(Mode mode, int64_t now)
{
   if (now == 0) {
      now = GetCurrentTicks();
      if (now < 0) {
         if (IsLogLevelEnabled(LOGGER_ERROR)) {
            LogPrintf("__int64 RtTimer::GetTimerCount(Mode, __int64)", LOGGER_ERROR, "clock_gettime() failed\n");
         }
         return -1;
      }
   }
   // Measured before the switch changes start_ or pausedAt_, so a Restart still answers the time
   // that has just ended.
   int64_t elapsed = (pausedAt_ != 0 ? pausedAt_ : now) - start_;
   switch (mode) {
   case Mode::Restart:
      start_ = now;
      // A paused timer must stay paused: moving its pause point to the new start makes it read 0
      // until Resume.
      if (pausedAt_ != 0) {
         pausedAt_ = now;
      }
      break;
   case Mode::Resume:
      if (pausedAt_ != 0) {
         // Shifts the start by the length of the pause. Started at 100, paused at 150 and resumed
         // at 400, start_ becomes 350, so the count goes on from 50.
         start_ += now - pausedAt_;
         pausedAt_ = 0;
      }
      break;
   case Mode::Pause:
      if (pausedAt_ == 0) {
         pausedAt_ = now;
      }
      break;
   case Mode::Start:
      start_ = now;
      pausedAt_ = 0;
      break;
   case Mode::StartPaused:
      start_ = now;
      pausedAt_ = now;
      break;
   default:
      break;
   }
   return elapsed;
}

double
RtTimer::GetTimerSeconds(Mode mode, int64_t now)
{
   int64_t count = GetTimerCount(mode, now);
   int64_t frequency = GetTimerFrequency();
   if (count < 0 || frequency <= 0) {
      return 0.0;
   }
   return (double)(uint64_t)count / (double)(uint64_t)frequency;
}

uint64_t
RtTimer::GetTimerMS(Mode mode, int64_t now)
{
   // A failed clock read gives -1: as unsigned it would be about 1.8e13 ms,
   // and every deadline would look long passed.
   int64_t count = GetTimerCount(mode, now);
   if (count < 0) {
      return 0;
   }
   return (uint64_t)count * 1000 / kNanosPerSecond;
}

int64_t
RtElapsedTimer::GetTimerNow()
{
   static const char *const kFunction = "static __int64 RtElapsedTimer::GetTimerNow()";
   struct timespec now;
   if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
      if (IsLogLevelEnabled(LOGGER_ERROR)) {
         LogPrintf(kFunction, LOGGER_ERROR, "clock_gettime() failed\n");
      }
      return -1;
   }
   struct timespec resolution;
   if (clock_getres(CLOCK_MONOTONIC, &resolution) != 0) {
      if (IsLogLevelEnabled(LOGGER_ERROR)) {
         LogPrintf(kFunction, LOGGER_ERROR, "clock_getres() failed\n");
      }
      return -1;
   }
   uint64_t resolutionNs = (uint64_t)resolution.tv_sec * kNanosPerSecond + (uint64_t)resolution.tv_nsec;
   uint64_t nanos = (uint64_t)now.tv_sec * kNanosPerSecond + (uint64_t)now.tv_nsec;
   // One tick is one resolution step: at 4000000 ns a second has 250 ticks, which is also what
   // GetTimerFrequency answers. The test for 0 avoids a division by zero.
   return (int64_t)(nanos / (resolutionNs != 0 ? resolutionNs : 1));
}

int64_t
RtElapsedTimer::GetTimerFrequency()
{
   struct timespec resolution;
   if (clock_getres(CLOCK_MONOTONIC, &resolution) != 0) {
      if (IsLogLevelEnabled(LOGGER_ERROR)) {
         LogPrintf("virtual __int64 RtElapsedTimer::GetTimerFrequency()", LOGGER_ERROR, "clock_getres() failed\n");
      }
      return -1;
   }
   if (resolution.tv_sec != 0 || resolution.tv_nsec == 0) {
      return 1;
   }
   return (int64_t)(kNanosPerSecond / (uint64_t)resolution.tv_nsec);
}
