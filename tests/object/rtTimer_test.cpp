/*
 * Checks the timer's arithmetic on a clock the test controls, then the real timer against the
 * system's monotonic clock. FakeTimer replaces the clock and the frequency, so expected counts are
 * exact and no test has to sleep. Times go in as absolute clock readings and come back as ticks
 * elapsed since the timer's start, with paused time left out. Each call measures first and then
 * applies its mode, so a mode's effect shows only in the next call.
 */
#include "object/rtTimer.h"

#include <gtest/gtest.h>

#include <time.h>

#include "object/captureLogger.h"

namespace {

const int64_t kSecond = 1000000000;

/* A timer over a clock the test sets; -1 plays a clock that cannot be read. */
class FakeTimer : public RtTimer {
public:
   // Starting here, in the derived constructor, makes the timer use the fake clock: while the base
   // constructor runs, a virtual call does not reach this class's override. The ticks are set
   // before the body reads them.
   explicit FakeTimer(int64_t startTicks) : ticks(startTicks) { GetTimerCount(Mode::Start, 0); }
   int64_t GetTimerFrequency() override { return kSecond; }
   int64_t ticks;

protected:
   int64_t GetCurrentTicks() override { return ticks; }
};

}  // namespace

TEST(RtTimer, ModesActAfterMeasuring)
{
   using M = RtTimer::Mode;
   struct Step {
      int64_t atSecond;  // the clock, in seconds after the timer started at 100 s
      M mode;
      int64_t expectedSeconds;
   };
   struct Case {
      const char *name;
      std::vector<Step> steps;
   };
   const Case cases[] = {
      {"pause at 2 s, resume 5 s later, counts on from 2 s",
       {{2, M::Pause, 2}, {7, M::Read, 2}, {7, M::Resume, 2}, {8, M::Read, 3}}},
      {"restart answers the time so far, then counts from 0", {{3, M::Restart, 3}, {3, M::Read, 0}, {5, M::Read, 2}}},
      {"restart while paused stays paused at 0, resume runs from 0",
       {{2, M::Pause, 2}, {4, M::Restart, 2}, {6, M::Read, 0}, {6, M::Resume, 0}, {9, M::Read, 3}}},
      {"pause when paused and resume when running change nothing",
       {{1, M::Pause, 1}, {2, M::Pause, 1}, {3, M::Read, 1}, {3, M::Resume, 1}, {4, M::Resume, 2}, {5, M::Read, 3}}},
      {"start runs from now, start-paused holds at 0",
       {{4, M::Start, 4}, {6, M::Read, 2}, {6, M::StartPaused, 2}, {9, M::Read, 0}}},
      {"an unknown mode only reads", {{2, (M)17, 2}, {3, M::Read, 3}}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // A fresh timer for each case keeps a pause or restart from reaching the next one.
      FakeTimer timer(100 * kSecond);
      for (const Step &step : c.steps) {
         // In the first case the clock reads 102 s at the pause and 107 s at the resume, and both
         // answer 2 s. At 108 s the answer is 3 s, since the five paused seconds do not count.
         EXPECT_EQ(step.expectedSeconds * kSecond, timer.GetTimerCount(step.mode, (100 + step.atSecond) * kSecond));
      }
   }
}

TEST(RtTimer, MillisecondsAndSecondsOfOneCount)
{
   FakeTimer timer(kSecond);
   const int64_t now = kSecond + 2345678901;
   // 2345678901 ns is 2345.678901 ms, and the fraction is cut off, not rounded up to 2346.
   EXPECT_EQ(2345u, timer.GetTimerMS(RtTimer::Mode::Read, now));
   EXPECT_DOUBLE_EQ(2.345678901, timer.GetTimerSeconds(RtTimer::Mode::Read, now));
   timer.ticks = now;  // now = 0 reads the timer's own clock
   EXPECT_EQ(2345u, timer.GetTimerMS(RtTimer::Mode::Read, 0));
}

TEST(RtTimer, AFailedClockReadGivesNoElapsedTime)
{
   DefaultLoggerScope logger(LOGGER_ERROR);
   FakeTimer timer(10 * kSecond);
   timer.ticks = -1;
   // The raw count passes the failure on as -1, while the converted forms below answer 0, so -1
   // never becomes a huge unsigned number of milliseconds.
   EXPECT_EQ(-1, timer.GetTimerCount(RtTimer::Mode::Restart, 0));
   EXPECT_EQ(0u, timer.GetTimerMS(RtTimer::Mode::Read, 0));
   EXPECT_EQ(0.0, timer.GetTimerSeconds(RtTimer::Mode::Read, 0));
   // One line for each of the three calls above.
   EXPECT_EQ(3u, logger->Count("__int64 RtTimer::GetTimerCount(Mode, __int64)|1|clock_gettime() failed\n"));
   // Had the failed Restart taken effect, the start would have moved. It is still at 10 s, so a
   // reading of 11 s gives one second.
   EXPECT_EQ(kSecond, timer.GetTimerCount(RtTimer::Mode::Read, 11 * kSecond));  // unchanged by the failures
}

TEST(RtElapsedTimer, CountsTheMonotonicClockInNanoseconds)
{
   struct timespec resolution;
   ASSERT_EQ(0, clock_getres(CLOCK_MONOTONIC, &resolution));
   ASSERT_EQ(1, resolution.tv_nsec) << "these checks assume a 1 ns clock";
   RtElapsedTimer timer;
   EXPECT_EQ(kSecond, timer.GetTimerFrequency());
   struct timespec before;
   clock_gettime(CLOCK_MONOTONIC, &before);
   int64_t ticks = RtElapsedTimer::GetTimerNow();
   struct timespec after;
   clock_gettime(CLOCK_MONOTONIC, &after);
   // The reading must lie between two direct reads of the same clock; equality is allowed because
   // neighbouring reads may return the same value.
   EXPECT_GE(ticks, before.tv_sec * kSecond + before.tv_nsec);
   EXPECT_LE(ticks, after.tv_sec * kSecond + after.tv_nsec);
   int64_t count = timer.GetTimerCount(RtTimer::Mode::Read, 0);
   EXPECT_GT(count, 0);
   // The generous limit tolerates a busy machine, yet catches a count taken from the clock's own
   // origin on a system that has been up longer.
   EXPECT_LT(count, 60 * kSecond);
}
