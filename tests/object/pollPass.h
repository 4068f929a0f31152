/*
 * Waiting for one pass of a poll thread: an item that runs once and says so.
 * A scheduler that has just started has logged its start before its first
 * pass, so tests that read the log lines wait for this instead of sleeping.
 */
#ifndef QV_TESTS_OBJECT_POLLPASS_H
#define QV_TESTS_OBJECT_POLLPASS_H

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "object/rtPollThread.h"

class PollPassMarker : public RtPollItem {
public:
   PollPassMarker() : RtPollItem("PollPassMarker") {}
   bool Run(bool) override
   {
      runs++;
      return false;
   }
   std::atomic<int> runs{0};
};

/* True once thread has run a pass after the call; false when none came within timeoutMs. */
inline bool
WaitForPollPass(const RCPtr<RtPollThread> &thread, int timeoutMs = 30000)
{
   RCPtr<PollPassMarker> marker(new PollPassMarker);
   if (!thread || !thread->AddItem(marker.Get(), 0)) {
      return false;
   }
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   while (marker->runs.load() == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
         marker->Remove(false);
         return false;
      }
      usleep(1000);
   }
   return true;
}

#endif
