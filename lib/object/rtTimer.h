/*
 * RtTimer measures elapsed time in ticks of a clock, with pause and resume;
 * RtElapsedTimer is its form over the system's monotonic clock (ticks of the
 * clock's resolution: nanoseconds on Linux). Timers are plain values, not
 * synchronised: their owner guards them.
 */
#ifndef QV_OBJECT_RTTIMER_H
#define QV_OBJECT_RTTIMER_H

#include <stdint.h>

class RtTimer {
public:
   /* What GetTimerCount does after it has measured; any other value reads only. */
   enum class Mode : int {
      Read = 0,
      Restart = 1,      // elapsed back to 0, running or paused as before
      Resume = 2,       // a paused timer runs on from its paused count
      Pause = 3,        // a running timer stops counting
      Start = 4,        // running from now
      StartPaused = 5,  // paused at 0
   };

   virtual ~RtTimer() {}

   /*
    * The elapsed count (paused at, or now, minus start) measured before the
    * mode's action. now = 0 reads the clock; callers that measure several
    * timers at one instant pass the same now to each. -1, with an ERROR line
    * and the timer unchanged, when the clock cannot be read.
    */
   int64_t GetTimerCount(Mode mode, int64_t now);
   /* The count in seconds; 0 when the clock failed. */
   double GetTimerSeconds(Mode mode, int64_t now);
   /* The count (taken as nanoseconds) in whole milliseconds; 0 when the clock failed. */
   uint64_t GetTimerMS(Mode mode, int64_t now);

   /* Ticks per second; -1 when the clock's resolution cannot be read. */
   virtual int64_t GetTimerFrequency() = 0;

protected:
   RtTimer() : start_(0), pausedAt_(0) {}
   /* The clock's current tick count, or -1 when it cannot be read. */
   virtual int64_t GetCurrentTicks() = 0;

private:
   int64_t start_;
   int64_t pausedAt_;  // 0 while running
};

class RtElapsedTimer : public RtTimer {
public:
   /* Every caller passes Mode::Start: running from now. */
   explicit RtElapsedTimer(Mode mode = Mode::Start) { GetTimerCount(mode, 0); }
   ~RtElapsedTimer() override {}

   /* The monotonic clock in ticks: nanoseconds divided by its resolution; -1 on failure. */
   static int64_t GetTimerNow();
   int64_t GetTimerFrequency() override;

protected:
   int64_t GetCurrentTicks() override { return GetTimerNow(); }
};

#endif
