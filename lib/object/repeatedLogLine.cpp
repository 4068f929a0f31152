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

uint32_t
RepeatedLogLine::TakeHeld(uint64_t now, uint64_t *elapsedMs)
{
   uint32_t held = held_;
   *elapsedMs = now - intervalStart_;
   held_ = 0;
   intervalStart_ = now;
   return held;
}

void
RepeatedLogLine::WriteCount(uint32_t held, uint64_t elapsedMs) const
{
   if (held > 0) {
      unsigned tenths = static_cast<unsigned>((elapsedMs + 50) / 100);
      ThreadLog_Info("%s: %u more in the last %u.%u s.\n", what_.c_str(), held, tenths / 10, tenths % 10);
   }
}

bool
RepeatedLogLine::Admit()
{
   uint64_t now = Now();
   uint32_t held = 0;
   uint64_t elapsed = 0;
   {
      std::lock_guard<std::mutex> hold(mutex_);
      bool intervalOver = now - intervalStart_ >= intervalMs_;
      if (!inRun_ || (intervalOver && held_ == 0)) {
         inRun_ = true;
         intervalStart_ = now;
         return true;
      }
      held_++;
      if (!intervalOver) {
         return false;
      }
      held = TakeHeld(now, &elapsed);
   }
   WriteCount(held, elapsed);
   return false;
}

void
RepeatedLogLine::FlushIfDue()
{
   uint64_t now = Now();
   uint32_t held = 0;
   uint64_t elapsed = 0;
   {
      std::lock_guard<std::mutex> hold(mutex_);
      if (!inRun_ || now - intervalStart_ < intervalMs_) {
         return;
      }
      if (held_ == 0) {
         inRun_ = false;  // a quiet interval ends the run
         return;
      }
      held = TakeHeld(now, &elapsed);
   }
   WriteCount(held, elapsed);
}

void
RepeatedLogLine::Finish()
{
   uint64_t now = Now();
   uint32_t held = 0;
   uint64_t elapsed = 0;
   {
      std::lock_guard<std::mutex> hold(mutex_);
      if (!inRun_) {
         return;
      }
      held = TakeHeld(now, &elapsed);
      inRun_ = false;
   }
   WriteCount(held, elapsed);
}
