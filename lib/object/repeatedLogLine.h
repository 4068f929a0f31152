/*
 * A log line that a peer or a polling loop can make the process write at any
 * rate: a refused connection, a handshake that failed, a property that is not
 * there yet. Left alone such lines fill the system log's byte budget, and
 * the lines after them are lost.
 *
 * The first line of a run is written as usual. The lines of the same kind
 * that follow within REPEATED_LOG_INTERVAL_MS of it are only counted, and
 * their number is written once per interval as one info line of the thread
 * ("[0x%08X] = "): "<what>: <n> more in the last <s.s> s.". A run ends once a
 * whole interval passes without a line of its kind; the next one is then
 * written again.
 *
 *    static RepeatedLogLine refused("rejected due to different session");
 *    if (refused.Admit()) {
 *       WebLog_Method(...);  // the line as it always was
 *    }
 *
 * The counts of an interval are written by the next line of the kind that
 * comes after it, or by FlushIfDue from a caller that ticks anyway, or at
 * once by Finish. Any thread may use one object.
 */
#ifndef QV_OBJECT_REPEATEDLOGLINE_H
#define QV_OBJECT_REPEATEDLOGLINE_H

#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>

/* How long lines of one kind are only counted before their number is written. */
const uint32_t REPEATED_LOG_INTERVAL_MS = 5000;

class RepeatedLogLine {
public:
   /* Milliseconds of a monotonic clock; the steady clock when empty. */
   typedef std::function<uint64_t()> Clock;

   explicit RepeatedLogLine(const std::string &what, uint32_t intervalMs = REPEATED_LOG_INTERVAL_MS,
                            Clock clock = Clock());
   RepeatedLogLine(const RepeatedLogLine &) = delete;
   RepeatedLogLine &operator=(const RepeatedLogLine &) = delete;

   /* One more line of the kind: true when the caller writes it now, false when it is counted instead. */
   bool Admit();
   /* Writes the count of the lines held back once their interval is over. */
   void FlushIfDue();
   /* Writes the count of the lines held back now, and ends the run. */
   void Finish();

private:
   /* Lines held back and the time they were held over; nothing to write when held is 0. */
   struct Count {
      uint32_t held = 0;
      uint64_t elapsedMs = 0;
   };

   uint64_t Now() const;
   /* Counts one line, or starts a run with it (true: the caller writes it); a due count goes to *count. */
   bool Note(uint64_t now, Count *count);
   /* Takes the count to write and starts a new interval; with the lock held. */
   Count TakeHeld(uint64_t now);
   void WriteCount(const Count &count) const;

   const std::string what_;
   const uint32_t intervalMs_;
   const Clock clock_;
   std::mutex mutex_;
   bool inRun_ = false;
   uint64_t intervalStart_ = 0;  // of the written line, or of the last count
   uint32_t held_ = 0;
};

#endif
