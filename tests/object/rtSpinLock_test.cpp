#include "object/rtSpinLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

TEST(RtSpinLock, ExcludesOtherThreadsAlsoWhenTheHolderIsSlow)
{
   // Plain counters changed only under the lock: a lost update shows as a
   // wrong total (and to the thread sanitizer as a race). Every 1000th turn
   // the holder sleeps, so the waiters go past spinning to yielding and
   // sleeping.
   RtSpinLock lock;
   long total = 0;
   long slowTurns = 0;
   const int kThreads = 8;
   const int kTurns = 20000;
   std::atomic<bool> go{false};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         while (!go.load()) {
         }
         for (int i = 0; i < kTurns; i++) {
            lock.Acquire();
            long seen = total;
            if ((i + t) % 1000 == 0) {
               slowTurns++;
               std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            total = seen + 1;
            lock.Release();
         }
      });
   }
   go.store(true);
   for (std::thread &thread : threads) {
      thread.join();
   }
   EXPECT_EQ(total, static_cast<long>(kThreads) * kTurns);
   EXPECT_EQ(slowTurns, static_cast<long>(kThreads) * (kTurns / 1000));
}
