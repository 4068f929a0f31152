/*
 * Lets the first line of a burst through and counts the rest until an interval ends. The public
 * calls read the clock, change the run under the mutex and write the count they took only after
 * releasing it, so no logging happens with the mutex held.
 */
#include "object/repeatedLogLine.h"

#include <chrono>

#include "object/threadLogLine.h"

RepeatedLogLine::RepeatedLogLine(const std::string &what, uint32_t intervalMs, Clock clock)
   : what_(what), intervalMs_(intervalMs), clock_(clock)
{
}

uint64_t
RepeatedLogLine::Now() const
{
   if (clock_) {
      return clock_();
   }
   return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

RepeatedLogLine::Count
RepeatedLogLine::TakeHeld(uint64_t now)
{
   Count count{held_, now - intervalStart_};
   held_ = 0;
   intervalStart_ = now;
   return count;
}

void
RepeatedLogLine::WriteCount(const Count &count) const
{
   if (count.held > 0) {
      // Rounded to the nearest tenth: 5049 ms prints as 5.0 and 5050 ms as 5.1.
      unsigned tenths = static_cast<unsigned>((count.elapsedMs + 50) / 100);
      ThreadLog_Info("%s: %u more in the last %u.%u s.\n", what_.c_str(), count.held, tenths / 10, tenths % 10);
   }
}

bool
RepeatedLogLine::Note(uint64_t now, Count *count)
{
   std::lock_guard<std::mutex> hold(mutex_);
   bool intervalOver = now - intervalStart_ >= intervalMs_;
   if (!inRun_ || (intervalOver && held_ == 0)) {
      inRun_ = true;
      intervalStart_ = now;
      return true;
   }
   held_++;
   if (intervalOver) {
      *count = TakeHeld(now);
   }
   return false;
}

bool
RepeatedLogLine::Admit()
{
   Count count;
   bool write = Note(Now(), &count);
   WriteCount(count);
   return write;
}

void
RepeatedLogLine::FlushIfDue()
{
   uint64_t now = Now();
   Count count;
   {
      std::lock_guard<std::mutex> hold(mutex_);
      if (inRun_ && now - intervalStart_ >= intervalMs_) {
         // A quiet interval ends the run.
         inRun_ = held_ > 0;
         // Must follow the test of held_ above, since TakeHeld clears it.
         count = TakeHeld(now);
      }
   }
   WriteCount(count);
}

void
RepeatedLogLine::Finish()
{
   uint64_t now = Now();
   Count count;
   {
      std::lock_guard<std::mutex> hold(mutex_);
      if (inRun_) {
         count = TakeHeld(now);
         inRun_ = false;
      }
   }
   WriteCount(count);
}
