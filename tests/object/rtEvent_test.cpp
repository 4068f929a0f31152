/*
 * Checks the signalling rules of RtEvent and the ownership rules of RtMutex, mostly with real
 * threads. An event's first constructor flag makes it manual-reset and its second makes it start
 * signalled. A single wait answers 0 on success, a multiple wait the index of the event it took,
 * and both answer RT_WAIT_TIMEOUT or RT_WAIT_FAILED otherwise. Tests that depend on who waits
 * first call AwaitWaiters before they signal or close, instead of sleeping. Results written by a
 * thread are mostly read after its join.
 */
#include "object/rtEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "object/rtMutex.h"

using Clock = std::chrono::steady_clock;

// Measures on the steady clock, so a change of the system time cannot disturb the limits.
// Fractions of a millisecond are dropped, which is one reason the lower bounds below leave a few
// milliseconds of slack.
static long
MsSince(Clock::time_point start)
{
   return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

/* Waits until the event has n registered waits: the order of registration matters. */
static void
AwaitWaiters(const RtEvent &event, size_t n)
{
   Clock::time_point start = Clock::now();
   while (event.GetWaiterCount() < n) {
      // Bounds the spin, so a wait that never registers fails the test instead of hanging it.
      ASSERT_LT(MsSince(start), 60000) << "awaited " << n << " waits on the event";
      std::this_thread::yield();
   }
}

TEST(RtEvent, AutoResetEventStaysSignalledUntilOneWaitTakesIt)
{
   RtEvent event(false, false, "");
   EXPECT_EQ(RT_WAIT_TIMEOUT, event.Wait(0));
   ASSERT_TRUE(event.Set());
   EXPECT_EQ(0, event.Wait(0));
   Clock::time_point start = Clock::now();
   // The wait above consumed the signal, so this one has to run its full 50 ms.
   EXPECT_EQ(RT_WAIT_TIMEOUT, event.Wait(50));
   EXPECT_GE(MsSince(start), 45);
}

TEST(RtEvent, ManualResetEventReleasesEveryWaiterAndStaysSignalled)
{
   RtEvent event(true, false, "");
   std::atomic<int> released{0};
   std::vector<std::thread> waiters;
   for (int i = 0; i < 3; i++) {
      waiters.emplace_back([&] {
         if (event.Wait(RT_INFINITE) == 0) {
            released++;
         }
      });
   }
   // With all three registered, Set has to wake blocked waiters and not just satisfy late
   // arrivals.
   AwaitWaiters(event, 3);
   event.Set();
   for (std::thread &waiter : waiters) {
      waiter.join();
   }
   EXPECT_EQ(3, released.load());
   // Two waits in a row succeed because a wait does not clear a manual-reset event; only Reset
   // does.
   EXPECT_EQ(0, event.Wait(0));
   EXPECT_EQ(0, event.Wait(0));
   event.Reset();
   EXPECT_EQ(RT_WAIT_TIMEOUT, event.Wait(0));
}

TEST(RtEvent, AutoResetSignalGoesToTheEarliestRegisteredWaiter)
{
   RtEvent event(false, false, "");
   std::atomic<int> winner{-1};
   std::thread first([&] {
      if (event.Wait(RT_INFINITE) == 0) {
         winner = 1;
      }
   });
   // The second thread starts only once the first wait is registered, which fixes their order.
   AwaitWaiters(event, 1);
   std::thread second([&] {
      if (event.Wait(RT_INFINITE) == 0) {
         winner = 2;
      }
   });
   AwaitWaiters(event, 2);
   event.Set();
   first.join();
   // The second thread is still blocked here, so winner can only hold the first one's mark.
   EXPECT_EQ(1, winner.load());
   event.Set();  // releases the second waiter, which kept waiting
   second.join();
   EXPECT_EQ(2, winner.load());
}

TEST(RtEvent, WaitForMultipleTakesTheLowestSignalledIndexOnly)
{
   std::vector<std::unique_ptr<RtEvent>> events;
   std::vector<RtEvent *> list;
   for (int i = 0; i < 4; i++) {
      events.emplace_back(new RtEvent(false, false, ""));
      list.push_back(events.back().get());
   }
   events[1]->Set();
   events[3]->Set();
   // Events 1 and 3 are signalled. The first call answers 1 and clears only that event, the next
   // answers 3, and the last finds nothing.
   EXPECT_EQ(1, RtEvent::WaitForMultiple(list, false, 0, false, false));
   EXPECT_EQ(RT_WAIT_TIMEOUT, events[1]->Wait(0));
   EXPECT_EQ(3, RtEvent::WaitForMultiple(list, false, 0, false, false));
   EXPECT_EQ(RT_WAIT_TIMEOUT, RtEvent::WaitForMultiple(list, false, 0, false, false));
}

TEST(RtEvent, WaitForAllClearsNothingUntilEveryEventIsSignalled)
{
   RtEvent a(false, false, "");
   RtEvent b(false, false, "");
   RtEvent manual(true, false, "");
   std::vector<RtEvent *> list = {&a, &b, &manual};
   a.Set();
   manual.Set();
   // b is not signalled, so the wait for all fails even though the other two are ready.
   EXPECT_EQ(RT_WAIT_TIMEOUT, RtEvent::WaitForMultiple(list, true, 0, false, false));
   EXPECT_EQ(0, a.Wait(0));  // still signalled: nothing was cleared
   // The check above took a's signal, so it has to be set again.
   a.Set();
   b.Set();
   EXPECT_EQ(0, RtEvent::WaitForMultiple(list, true, 0, false, false));
   EXPECT_EQ(RT_WAIT_TIMEOUT, a.Wait(0));
   EXPECT_EQ(RT_WAIT_TIMEOUT, b.Wait(0));
   EXPECT_EQ(0, manual.Wait(0));
}

TEST(RtEvent, WaitForMultipleWakesOnALaterSignal)
{
   RtEvent a(false, false, "");
   RtEvent b(false, false, "");
   std::thread setter([&] {
      // The delay makes it likely that the wait is already blocked. If Set came first, the signal
      // would stay and the answer would still be 1.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      b.Set();
   });
   EXPECT_EQ(1, RtEvent::WaitForMultiple({&a, &b}, false, 10000, false, false));
   setter.join();
}

TEST(RtEvent, EmptyListAndMissingEvents)
{
   Clock::time_point start = Clock::now();
   // Waiting for any of no events can never succeed, so it lasts the whole timeout.
   EXPECT_EQ(RT_WAIT_TIMEOUT, RtEvent::WaitForMultiple({}, false, 30, false, false));
   EXPECT_GE(MsSince(start), 25);
   // Waiting for all of no events is met at once, even with an infinite timeout.
   EXPECT_EQ(0, RtEvent::WaitForMultiple({}, true, RT_INFINITE, false, false));
   RtEvent a(false, true, "");
   // A null entry fails the whole call, although a at index 0 is signalled and could have been
   // taken.
   EXPECT_EQ(RT_WAIT_FAILED, RtEvent::WaitForMultiple({&a, nullptr}, false, 0, false, false));
   EXPECT_EQ(0, a.Wait(0));  // nothing was registered or taken
}

TEST(RtEvent, ClosingTheLastHandleFailsEveryWaiter)
{
   auto single = std::make_unique<RtEvent>(false, false, "");
   auto multi = std::make_unique<RtEvent>(false, false, "");
   RtEvent other(false, false, "");
   // The threads use plain pointers, so they never read the unique_ptr objects that this thread
   // resets.
   RtEvent *singleHandle = single.get();
   RtEvent *multiHandle = multi.get();
   // Both results start at 0, a success value, so the failure must come from the waits themselves.
   int singleResult = 0;
   int multiResult = 0;
   std::thread a([&] {
      singleResult = singleHandle->Wait(RT_INFINITE);
   });
   std::thread b([&] {
      multiResult = RtEvent::WaitForMultiple({&other, multiHandle}, false, RT_INFINITE, false, false);
   });
   // Both waits must be registered before the handles close; a thread arriving later would call
   // through a destroyed handle.
   AwaitWaiters(*single, 1);
   AwaitWaiters(*multi, 1);
   single.reset();
   multi.reset();
   a.join();
   b.join();
   EXPECT_EQ(RT_WAIT_FAILED, singleResult);
   EXPECT_EQ(RT_WAIT_FAILED, multiResult);
}

TEST(RtEvent, CopiesShareTheDataUntilTheLastHandleCloses)
{
   auto original = std::make_unique<RtEvent>(false, false, "");
   RtEvent copy(*original);
   original->Set();
   EXPECT_EQ(0, copy.Wait(0));
   original.reset();
   EXPECT_TRUE(copy.IsValid());
   EXPECT_TRUE(copy.Set());
   RtEvent assigned(true, false, "");
   // assigned gives up its own manual-reset event and shares copy's, so it takes the signal set
   // through copy.
   assigned = copy;
   EXPECT_EQ(0, assigned.Wait(0));
   RtEvent empty(std::move(copy));
   // A moved-from handle stays callable: Set answers false and Wait fails instead of blocking.
   EXPECT_FALSE(copy.IsValid());
   EXPECT_FALSE(copy.Set());
   EXPECT_EQ(RT_WAIT_FAILED, copy.Wait(0));
}

TEST(RtEvent, EverySetIsTakenAtMostOnceAndNoWaiterSleepsThroughOne)
{
   // Producers set auto-reset events; consumers wait on all of them. Every
   // signal taken is accounted for, and with all producers done the
   // consumers drain what is left without hanging.
   const int kEvents = 4;
   const int kSetsPerProducer = 2000;
   std::vector<std::unique_ptr<RtEvent>> events;
   std::vector<RtEvent *> list;
   for (int i = 0; i < kEvents; i++) {
      events.emplace_back(new RtEvent(false, false, ""));
      list.push_back(events.back().get());
   }
   std::atomic<int> taken{0};
   std::atomic<bool> producing{true};
   std::vector<std::thread> threads;
   for (int c = 0; c < 3; c++) {
      threads.emplace_back([&] {
         for (;;) {
            // The short timeout lets an idle consumer look at producing again; an infinite wait
            // could outlast the last Set.
            int index = RtEvent::WaitForMultiple(list, false, 20, false, false);
            if (index >= 0) {
               taken++;
            } else if (!producing.load()) {
               return;
            }
         }
      });
   }
   std::atomic<int> sets{0};
   std::vector<std::thread> producers;
   for (int p = 0; p < kEvents; p++) {
      producers.emplace_back([&, p] {
         for (int i = 0; i < kSetsPerProducer; i++) {
            events[p]->Set();
            sets++;
            // Yields at i = 0, 64, up to 1984, 32 times per producer, to vary how sets and waits
            // interleave.
            if (i % 64 == 0) {
               std::this_thread::yield();
            }
         }
      });
   }
   for (std::thread &producer : producers) {
      producer.join();
   }
   // Cleared only after every producer is joined, so a consumer that reads false knows no further
   // Set will come.
   producing.store(false);
   for (std::thread &thread : threads) {
      thread.join();
   }
   // Sets on a signalled event coalesce, so at most one signal per Set is taken.
   EXPECT_LE(taken.load(), sets.load());
   EXPECT_GT(taken.load(), 0);
   for (RtEvent *event : list) {
      EXPECT_EQ(RT_WAIT_TIMEOUT, event->Wait(0));  // nothing left unseen
   }
}

TEST(RtMutex, RecursionAndOwnership)
{
   RtMutex mutex(false, "");
   ASSERT_TRUE(mutex.Acquire(RT_INFINITE));
   // The owner may acquire again without blocking, but each acquire needs its own release.
   ASSERT_TRUE(mutex.Acquire(0));
   EXPECT_TRUE(mutex.Release());
   // Both start true, so a false below must come from the other thread's calls.
   bool otherAcquired = true;
   bool otherReleased = true;
   std::thread([&] {
      // Only the owning thread can release, so this must fail and leave the hold count alone.
      otherReleased = mutex.Release();
      otherAcquired = mutex.Acquire(0);
   }).join();
   EXPECT_FALSE(otherReleased);
   EXPECT_FALSE(otherAcquired);  // still held after one of two releases
   EXPECT_TRUE(mutex.Release());
   // Two acquires were matched by two releases, so a third has nothing to give back.
   EXPECT_FALSE(mutex.Release());
   std::thread([&] {
      otherAcquired = mutex.Acquire(0);
      mutex.Release();
   }).join();
   EXPECT_TRUE(otherAcquired);
}

TEST(RtMutex, TimedAcquireGivesUpAgainstAHolder)
{
   RtMutex mutex(true, "");  // initially owned by this thread
   bool acquired = true;
   long waited = 0;
   // The attempt needs another thread, because the owner's own acquire would succeed as recursion.
   std::thread([&] {
      Clock::time_point start = Clock::now();
      acquired = mutex.Acquire(100);
      waited = MsSince(start);
   }).join();
   EXPECT_FALSE(acquired);
   EXPECT_GE(waited, 95);
   mutex.Release();
   RtMutex empty(std::move(mutex));
   // The move leaves the source without a mutex, so Acquire answers false at once.
   EXPECT_FALSE(mutex.IsValid());
   EXPECT_FALSE(mutex.Acquire(0));
}
