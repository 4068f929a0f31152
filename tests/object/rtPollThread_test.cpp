#include "object/rtPollThread.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "captureLogger.h"
#include "pollPass.h"
#include "object/cookie.h"

namespace {

using Clock = std::chrono::steady_clock;

/* An item that counts its runs, remembers how it was woken and may do something inside Run. */
class TestItem : public RtPollItem {
public:
   explicit TestItem(const std::string &name, bool again = true) : RtPollItem(name), again_(again) {}

   bool Run(bool timedOut) override
   {
      lastTimedOut_ = timedOut;
      {
         std::lock_guard<std::mutex> guard(mutex_);
         order_.push_back(GetName());
      }
      if (body_) {
         body_();
      }
      runs_++;
      return again_;
   }

   std::atomic<int> runs_{0};
   std::atomic<bool> lastTimedOut_{false};
   std::function<void()> body_;
   bool again_;
   static std::mutex mutex_;
   static std::vector<std::string> order_;
};
std::mutex TestItem::mutex_;
std::vector<std::string> TestItem::order_;

bool
WaitUntil(const std::function<bool()> &condition, int timeoutMs = 10000)
{
   auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
   while (!condition()) {
      if (Clock::now() > deadline) {
         return false;
      }
      usleep(1000);
   }
   return true;
}

/* A started poll thread that is stopped when the test ends. */
struct Started {
   RCPtr<RtPollThread> thread;
   explicit Started(const std::string &name, RtMutex *lock = nullptr) : thread(new RtPollThread(name))
   {
      if (lock != nullptr) {
         thread->SetMutex(lock);
      }
      EXPECT_TRUE(thread->StartScheduler());
   }
   ~Started()
   {
      thread->StopScheduler();
      thread->RemoveAllItems(true);
   }
   RtPollThread *operator->() const { return thread.Get(); }
};

} // namespace

TEST(RtPollThread, ItemWithoutTimeoutRunsAtOnceAndOneShotLeaves)
{
   Started poll("oneShot");
   RCPtr<TestItem> item(new TestItem("once", false));
   ASSERT_TRUE(poll->AddItem(item.Get()));
   ASSERT_TRUE(WaitUntil([&] { return item->runs_ == 1 && !poll->OwnsItem(item.Get()); }));
   EXPECT_TRUE(item->lastTimedOut_);
   EXPECT_EQ(poll->GetItemCount(), 0);
   EXPECT_FALSE(item->GetPollThread());
   usleep(50000);
   EXPECT_EQ(item->runs_, 1);
}

TEST(RtPollThread, PeriodicItemIsRearmedAfterEachRun)
{
   Started poll("periodic");
   RCPtr<TestItem> item(new TestItem("tick"));
   item->body_ = [] { usleep(20000); };
   auto start = Clock::now();
   ASSERT_TRUE(poll->AddItem(item.Get(), 100));
   ASSERT_TRUE(WaitUntil([&] { return item->runs_ >= 5; }));
   double perRun = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / item->runs_;
   // The period is re-armed after Run: about timeout + run time, never shorter.
   EXPECT_GE(perRun, 115.0);
   EXPECT_LT(perRun, 400.0);
   EXPECT_TRUE(item->lastTimedOut_);
}

TEST(RtPollThread, EventItemRunsOnlyWhenSignalled)
{
   RtEvent event(false, false, "");
   Started poll("events");
   RCPtr<TestItem> item(new TestItem("event"));
   ASSERT_TRUE(poll->AddItem(item.Get(), &event, -1));
   usleep(100000);
   EXPECT_EQ(item->runs_, 0);
   event.Set();
   ASSERT_TRUE(WaitUntil([&] { return item->runs_ == 1; }));
   EXPECT_FALSE(item->lastTimedOut_);
   usleep(50000);
   EXPECT_EQ(item->runs_, 1) << "an automatic-reset signal is used once";
}

TEST(RtPollThread, SchedulingOrder)
{
   struct Case {
      const char *what;
      std::function<void(RtPollThread *, TestItem *, TestItem *, RtEvent *)> setUp;
      std::vector<std::string> firstRuns;
      bool firstTimedOut;
   };
   const Case cases[] = {
      {"equal remaining time: queue order, then the other",
       [](RtPollThread *p, TestItem *a, TestItem *b, RtEvent *) {
          p->AddItem(a, 0);
          p->AddItem(b, 0);
       },
       {"a", "b", "a", "b"}, true},
      {"a due item whose event is signalled counts as signalled",
       [](RtPollThread *p, TestItem *a, TestItem *, RtEvent *e) {
          e->Set();
          a->again_ = false;
          p->AddItem(a, e, 0);
       },
       {"a"}, false},
      {"the earlier deadline wins over queue order",
       [](RtPollThread *p, TestItem *a, TestItem *b, RtEvent *) {
          a->again_ = b->again_ = false;
          p->AddItem(a, 150);
          p->AddItem(b, 30);
       },
       {"b", "a"}, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      {
         std::lock_guard<std::mutex> guard(TestItem::mutex_);
         TestItem::order_.clear();
      }
      RtEvent event(false, false, "");
      RCPtr<RtPollThread> poll(new RtPollThread("order"));
      RCPtr<TestItem> a(new TestItem("a")), b(new TestItem("b"));
      c.setUp(poll.Get(), a.Get(), b.Get(), &event);
      ASSERT_TRUE(poll->StartScheduler());
      ASSERT_TRUE(WaitUntil([&] {
         std::lock_guard<std::mutex> guard(TestItem::mutex_);
         return TestItem::order_.size() >= c.firstRuns.size();
      }));
      poll->StopScheduler();
      poll->RemoveAllItems(true);
      std::vector<std::string> order;
      {
         std::lock_guard<std::mutex> guard(TestItem::mutex_);
         order.assign(TestItem::order_.begin(), TestItem::order_.begin() + static_cast<long>(c.firstRuns.size()));
      }
      EXPECT_EQ(order, c.firstRuns);
      TestItem *first = order[0] == "a" ? a.Get() : b.Get();
      if (c.firstRuns.size() == 1 || first->runs_ == 1) {
         EXPECT_EQ(first->lastTimedOut_, c.firstTimedOut);
      }
   }
}

TEST(RtPollThread, DisabledAndPausedItemsDoNotRunUntilBack)
{
   RtEvent event(false, false, "");
   Started poll("disable");
   RCPtr<TestItem> item(new TestItem("item"));
   item->Disable(false);
   item->Disable(false);
   ASSERT_TRUE(poll->AddItem(item.Get(), &event, 0));
   event.Set();
   usleep(100000);
   EXPECT_EQ(item->runs_, 0);
   EXPECT_FALSE(item->Enable()) << "two disables need two enables";
   usleep(50000);
   EXPECT_EQ(item->runs_, 0);
   item->PauseTimer();
   EXPECT_TRUE(item->Enable());
   usleep(100000);
   EXPECT_EQ(item->runs_, 0) << "a paused item ran";
   item->ResumeTimer();
   ASSERT_TRUE(WaitUntil([&] { return item->runs_ >= 2; }));
   EXPECT_EQ(item->GetDisableCount(), 0);
}

TEST(RtPollThread, DisableWithWaitReturnsAfterTheRunningRun)
{
   Started poll("disableWait");
   std::atomic<bool> inRun{false}, runEnded{false};
   RCPtr<TestItem> item(new TestItem("slow"));
   item->body_ = [&] {
      inRun = true;
      usleep(200000);
      runEnded = true;
   };
   ASSERT_TRUE(poll->AddItem(item.Get(), 0));
   ASSERT_TRUE(WaitUntil([&] { return inRun.load(); }));
   item->Disable(true);
   EXPECT_TRUE(runEnded);
   int runs = item->runs_;
   usleep(100000);
   EXPECT_EQ(item->runs_, runs);
   EXPECT_EQ(item->GetDisableCount(), 1);
}

TEST(RtPollThread, WaitReleasesEveryLevelOfASharedLock)
{
   // The running item needs the shared lock; the waiter holds it twice.
   RtMutex shared(false, "");
   Started poll("sharedLock", &shared);
   std::atomic<bool> inRun{false};
   RCPtr<TestItem> item(new TestItem("needsLock"));
   item->body_ = [&] {
      inRun = true;
      usleep(50000);
      RtMutexLock guard(shared);
   };
   ASSERT_TRUE(poll->AddItem(item.Get(), 0));
   ASSERT_TRUE(WaitUntil([&] { return inRun.load(); }));
   std::atomic<bool> done{false};
   std::thread waiter([&] {
      RtMutexLock outer(shared);
      RtMutexLock inner(shared);
      item->Disable(true);
      done = true;
   });
   bool finished = WaitUntil([&] { return done.load(); }, 20000);
   EXPECT_TRUE(finished) << "Disable(true) under a doubly held lock deadlocked";
   if (!finished) {
      _exit(1);
   }
   waiter.join();
   EXPECT_TRUE(shared.Acquire(0)) << "the waiter's levels were not given back";
   shared.Release();
}

TEST(RtPollThread, WaitUndoesExactlyTheItemsItHeldBack)
{
   RtMutex shared(false, "");
   RtEvent never(false, false, "");
   Started poll("heldBack", &shared);
   std::atomic<bool> inRun{false}, release{false};
   RCPtr<TestItem> running(new TestItem("running", false));
   running->body_ = [&] {
      inRun = true;
      while (!release) {
         usleep(1000);
      }
   };
   RCPtr<TestItem> removed(new TestItem("removed"));
   ASSERT_TRUE(poll->AddItem(removed.Get(), &never, -1));
   ASSERT_TRUE(poll->AddItem(running.Get(), 0));
   ASSERT_TRUE(WaitUntil([&] { return inRun.load(); }));
   RCPtr<TestItem> added(new TestItem("added"));
   std::thread waiter([&] {
      RtMutexLock guard(shared);
      poll->WaitForItemToComplete(nullptr);
   });
   // While the waiter waits (lock free), one item joins and one leaves.
   ASSERT_TRUE(WaitUntil([&] { return removed->GetDisableCount() >= RT_POLL_WAIT_DISABLE; }));
   ASSERT_TRUE(poll->AddItem(added.Get(), &never, -1));
   ASSERT_TRUE(poll->RemoveItem(removed.Get(), false));
   release = true;
   waiter.join();
   EXPECT_EQ(added->GetDisableCount(), 0);
   EXPECT_EQ(removed->GetDisableCount(), 0);
   EXPECT_EQ(running->GetDisableCount(), 0);
}

TEST(RtPollThread, RemovalFromInsideRunAndWhileRunning)
{
   Started poll("removal");
   RCPtr<TestItem> self(new TestItem("self"));
   self->body_ = [&] { EXPECT_TRUE(self->Remove(false)); };
   ASSERT_TRUE(poll->AddItem(self.Get(), 0));
   ASSERT_TRUE(WaitUntil([&] { return self->runs_ == 1; }));
   usleep(50000);
   EXPECT_EQ(self->runs_, 1) << "an item that removed itself was queued again";
   EXPECT_FALSE(poll->OwnsItem(self.Get()));

   std::atomic<bool> inRun{false}, runEnded{false};
   RCPtr<TestItem> slow(new TestItem("slow"));
   slow->body_ = [&] {
      inRun = true;
      usleep(150000);
      runEnded = true;
   };
   ASSERT_TRUE(poll->AddItem(slow.Get(), 0));
   ASSERT_TRUE(WaitUntil([&] { return inRun.load(); }));
   EXPECT_TRUE(poll->RemoveItem(slow.Get(), true));
   EXPECT_TRUE(runEnded);
   int runs = slow->runs_;
   usleep(100000);
   EXPECT_EQ(slow->runs_, runs);
   EXPECT_FALSE(poll->RemoveItem(slow.Get(), false));
}

TEST(RtPollThread, ItemsBelongToOnePollThread)
{
   DefaultLoggerScope logger(LOGGER_DEBUG);
   RCPtr<RtPollThread> first(new RtPollThread("first")), second(new RtPollThread("second"));
   EXPECT_NE(first->GetCookie(), 0u);
   EXPECT_EQ(first->GetCookie() & ~uintptr_t(0xFFF), DefaultCookieBase());
   EXPECT_NE(first->GetCookie(), second->GetCookie());
   RCPtr<TestItem> item(new TestItem("shared"));
   ASSERT_TRUE(first->AddItem(item.Get(), -1));
   EXPECT_FALSE(second->AddItem(item.Get()));
   char cookie[32];
   snprintf(cookie, sizeof cookie, "0x%lx", static_cast<unsigned long>(first->GetCookie()));
   EXPECT_TRUE(logger->Contains("second: Item shared already belongs to " + std::string(cookie)));
   EXPECT_FALSE(second->AddItem(nullptr));
   EXPECT_TRUE(logger->Contains("second: item == NULL"));
   EXPECT_TRUE(first->AddItem(item.Get())) << "re-adding to the owner moves it to the end";
   EXPECT_EQ(first->GetItemCount(), 1);
}

TEST(RtPollThread, LastReferenceEndsThePollThreadOnItsOwnThread)
{
   DefaultLoggerScope logger(LOGGER_WARN);
   RCPtr<TestItem> item(new TestItem("orphan"));
   uintptr_t cookie;
   {
      RCPtr<RtPollThread> poll(new RtPollThread("dropped"));
      cookie = poll->GetCookie();
      ASSERT_TRUE(poll->AddItem(item.Get(), -1));
      ASSERT_TRUE(poll->StartScheduler());
      // Let the scheduler reach its wait, then drop the only other reference.
      usleep(50000);
      poll.Reset();
   }
   // The scheduler notices at its next pass; an item change wakes it.
   EXPECT_TRUE(WaitUntil([&] {
      item->ResetTimer();
      return !RtPollThread::FindByCookie(cookie);
   }));
   EXPECT_TRUE(WaitUntil([&] { return RtPollThreadRegistry().Find(cookie).Get() == nullptr; }));
   EXPECT_FALSE(item->GetPollThread());
   EXPECT_FALSE(item->GetPollThread());
   EXPECT_LE(logger->Count("has been deleted"), 1u);
}

TEST(RtPollThread, StopSchedulerEndsTheWaitingThread)
{
   DefaultLoggerScope logger(LOGGER_INFO);
   RCPtr<RtPollThread> poll(new RtPollThread("stopper"));
   ASSERT_TRUE(poll->StartScheduler());
   usleep(20000);
   poll->StopScheduler();
   EXPECT_FALSE(poll->IsSchedulerRunning());
   EXPECT_TRUE(logger->Contains("stopper: Exit event signaled"));
   EXPECT_TRUE(logger->Contains("Thread RtPoll-stopper exited by callback"));
   EXPECT_TRUE(poll->StartScheduler()) << "a stopped scheduler starts again";
   poll->StopScheduler();
}

TEST(RtPollThread, TasksCallTheirFunction)
{
   Started poll("tasks");
   std::atomic<int> calls{0};
   RtPollTask *task = poll->AddTask("task", static_cast<RtEvent *>(nullptr), 0, [&](RtPollTask *, bool timedOut) {
      EXPECT_TRUE(timedOut);
      return ++calls < 3;
   });
   ASSERT_NE(task, nullptr);
   ASSERT_TRUE(WaitUntil([&] { return calls == 3; }));
   EXPECT_TRUE(WaitUntil([&] { return poll->GetItemCount() == 0; }));
}

namespace {

double
ThreadCpuMs()
{
   struct timespec now;
   clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
   return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

} // namespace

TEST(RtPollThread, WaitsForAPeriodicItemSleepUntilTheirTimeOut)
{
   // A periodic item that has run once and waits 8 s for its next run: its
   // earlier run is no completion of the next one.
   RtEvent kick(false, false, "");
   Started poll("waits");
   RCPtr<TestItem> item(new TestItem("periodic"));
   ASSERT_TRUE(poll->AddItem(item.Get(), &kick, 8000));
   kick.Set();
   ASSERT_TRUE(WaitUntil([&] { return item->runs_ == 1 && !poll->IsRunning(item.Get()); }))
      << "the first run did not happen";
   const struct {
      const char *what;
      std::function<bool()> wait;
   } cases[] = {
      {"WaitForCompletion", [&] { return item->WaitForCompletion(300, nullptr); }},
      {"WaitForAllItems", [&] { return poll->WaitForAllItems(300, nullptr, false); }},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      // A wait that spins past its time-out would go on until the next run, 8 s on: taking the item
      // away after 4 s ends it sooner.
      RtEvent returned(true, false, "");
      std::thread watchdog([&] {
         if (returned.Wait(4000) == RT_WAIT_TIMEOUT) {
            poll->RemoveItem(item.Get(), false);
         }
      });
      double cpuBefore = ThreadCpuMs();
      auto start = Clock::now();
      EXPECT_FALSE(c.wait());
      double elapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      double cpuMs = ThreadCpuMs() - cpuBefore;
      returned.Set();
      watchdog.join();
      EXPECT_GE(elapsedMs, 250.0) << "returned before its time-out";
      EXPECT_LT(elapsedMs, 3500.0) << "did not return at its time-out";
      EXPECT_LT(cpuMs, 150.0) << "spun while it waited";
   }
   EXPECT_EQ(item->runs_, 1);
   EXPECT_TRUE(poll->OwnsItem(item.Get()));
}

namespace {

/*
 * Runs wait on a thread of its own, handing it an abort event that is never
 * set, and sets kick once the wait is registered on that event: the wait has
 * begun before the run it awaits is signalled, however late its thread
 * starts. Answers what the wait returned.
 */
bool
WaitThenKick(RtEvent &kick, const std::function<bool(RtEvent *abort)> &wait)
{
   RtEvent abort(true, false, "");
   bool returned = false;
   std::thread waiter([&] { returned = wait(&abort); });
   bool waiting = WaitUntil([&] { return abort.GetWaiterCount() > 0; }, 20000);
   kick.Set();
   waiter.join();
   EXPECT_TRUE(waiting) << "the wait never registered";
   return returned;
}

} // namespace

TEST(RtPollThread, WaitsEndWhenTheAwaitedRunCompletes)
{
   RtEvent kick(false, false, "");
   Started poll("completes");
   RCPtr<TestItem> periodic(new TestItem("periodic"));
   ASSERT_TRUE(poll->AddItem(periodic.Get(), &kick, -1));
   EXPECT_TRUE(WaitThenKick(kick, [&](RtEvent *abort) { return periodic->WaitForCompletion(20000, abort); }))
      << "the signalled run did not end the wait";
   EXPECT_EQ(periodic->runs_, 1);
   ASSERT_TRUE(poll->RemoveItem(periodic.Get(), true));

   // The queue empties once its one-shot items have run.
   RCPtr<TestItem> once(new TestItem("once", false));
   ASSERT_TRUE(poll->AddItem(once.Get(), &kick, -1));
   EXPECT_TRUE(WaitThenKick(kick, [&](RtEvent *abort) { return poll->WaitForAllItems(20000, abort, false); }));
   EXPECT_EQ(once->runs_, 1);
   EXPECT_EQ(poll->GetItemCount(), 0);
}

TEST(RtPollThread, SessionImpersonationIsRefusedAndTheSchedulerKeepsNone)
{
   RtImpersonateSession impersonation;
   EXPECT_EQ(impersonation.GetSessionId(), -1);
   EXPECT_FALSE(impersonation.Impersonate(3));
   EXPECT_FALSE(impersonation.IsImpersonating());
   EXPECT_FALSE(impersonation.StopImpersonating());
   impersonation.Clear();
   EXPECT_EQ(impersonation.GetSessionId(), -1);

   DefaultLoggerScope logger(LOGGER_ERROR);
   RCPtr<RtPollThread> poll(new RtPollThread("sessions"));
   EXPECT_FALSE(poll->ImpersonateSession(5));
   EXPECT_TRUE(logger->Contains("bool RtPollThread::ImpersonateSession(DWORD)|1|sessions: Invalid session ID 5"));
   // The scheduler's step: no session asked, nothing to do; a session asked is refused and dropped.
   EXPECT_EQ(poll->FollowSession(impersonation, -1), -1);
   EXPECT_EQ(logger->Lines().size(), 1u);
   EXPECT_EQ(poll->FollowSession(impersonation, 7), -1);
   EXPECT_TRUE(logger->Contains("bool RtPollThread::Scheduler(RtThread*)|1|sessions: Failed to impersonate session 7"));
   EXPECT_FALSE(logger->Contains("impersonating session"));
}

TEST(RtPollThread, WaitForARunThatEndsAsTheWaitBeginsReturns)
{
   // The running item needs the lock the waiter holds, so the run ends the moment the waiter lets
   // the lock go, before or after the waiter starts to wait: either way the wait must see that end.
   RtMutex shared(false, "");
   Started poll("runEnds", &shared);
   std::atomic<int> inRun{0};
   RCPtr<TestItem> item(new TestItem("needsLock"));
   item->body_ = [&] {
      inRun++;
      RtMutexLock guard(shared);
   };
   ASSERT_TRUE(poll->AddItem(item.Get(), 0));
   for (int round = 0; round < 300; round++) {
      std::atomic<bool> done{false};
      std::thread waiter([&] {
         RtMutexLock guard(shared);
         int seen = inRun;
         // Hold the lock until the next run has started and waits for it.
         while (inRun == seen) {
            shared.Release();
            usleep(100);
            shared.Acquire(RT_INFINITE);
         }
         item->Disable(true);
         done = true;
      });
      bool finished = WaitUntil([&] { return done.load(); }, 20000);
      EXPECT_TRUE(finished) << "Disable(true) missed the end of the run in round " << round;
      if (!finished) {
         _exit(1);
      }
      waiter.join();
      item->Enable();
   }
}

namespace {

/* An item whose runs and whose end are counted outside it, so they can be read after it is gone. */
class CountedItem : public RtPollItem {
public:
   CountedItem(std::atomic<int> &runs, std::atomic<int> &gone) : RtPollItem("counted"), runs_(runs), gone_(gone) {}
   ~CountedItem() override { gone_++; }
   bool Run(bool) override
   {
      runs_++;
      return true;
   }

private:
   std::atomic<int> &runs_;
   std::atomic<int> &gone_;
};

} // namespace

TEST(RtPollThread, AnItemRemovedAndReleasedWhileTheSchedulerWaitsIsNotReadAfterTheWait)
{
   // The scheduler's wait ends for the item, by its event or by its time-out, while this thread
   // holds the poll thread's lock; before the scheduler gets the lock back the item is removed
   // and its last reference dropped. Nothing of it may be read afterwards, and it must not run.
   const struct {
      const char *what;
      int32_t timeoutMs;
      bool signal;
   } cases[] = {
      {"its event is signalled", -1, true},
      {"its time-out passes", 50, false},
   };
   RtMutex shared(false, "");
   Started poll("released", &shared);
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      std::atomic<int> runs{0}, gone{0};
      for (int round = 0; round < 20; round++) {
         RtEvent event(false, false, "");
         RCPtr<RtPollItem> item(new CountedItem(runs, gone));
         ASSERT_TRUE(poll->AddItem(item.Get(), &event, c.timeoutMs));
         // The scheduler waits (lock free) once its wait is registered on the item's event.
         ASSERT_TRUE(WaitUntil([&] { return event.GetWaiterCount() == 1; }, 20000));
         shared.Acquire(RT_INFINITE);
         if (c.signal) {
            event.Set();
         }
         // The wait has ended once it left the event; the scheduler now needs the lock.
         bool ended = WaitUntil([&] { return event.GetWaiterCount() == 0; }, 20000);
         EXPECT_TRUE(poll->RemoveItem(item.Get(), false));
         item.Reset();
         shared.Release();
         ASSERT_TRUE(ended) << "round " << round;
         ASSERT_TRUE(WaitUntil([&] { return gone == round + 1; }, 20000))
            << "the scheduler kept the item in round " << round;
      }
      // A timed item may have run already when this thread was slow to take the lock.
      if (c.signal) {
         EXPECT_EQ(runs, 0) << "a removed item ran";
      }
      EXPECT_TRUE(WaitForPollPass(poll.thread)) << "the scheduler stopped";
   }
}

TEST(RtPollThread, AnItemsEventMayEndAsSoonAsTheItemIsRemoved)
{
   // An owner removes its item and at once destroys the event it waited on (its own, or the
   // item's held one with the item), while the scheduler goes from pass to pass: the scheduler
   // must neither read the gone event nor take its closing for a failed wait and end.
   const struct {
      const char *what;
      bool held;
   } cases[] = {
      {"an event the owner keeps", false},
      {"an event the item holds", true},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      // Outlive the poll thread: the scheduler may end the last items.
      std::atomic<int> runs{0}, gone{0};
      Started poll("eventEnds");
      // Keeps the scheduler passing, so removals come at every point of its pass.
      std::atomic<bool> stop{false};
      std::thread kicker([&] {
         RCPtr<RtPollItem> kick(new CountedItem(runs, gone));
         while (!stop) {
            poll->AddItem(kick.Get(), -1);
            poll->RemoveItem(kick.Get(), false);
         }
      });
      int round = 0;
      for (; round < 3000 && poll->IsSchedulerRunning(); round++) {
         RCPtr<RtPollItem> item(new CountedItem(runs, gone));
         RtEvent own(false, false, "");
         if (c.held) {
            poll->AddItem(item.Get(), RCPtr<RtEvent>(new RtEvent(false, false, "")), -1);
         } else {
            poll->AddItem(item.Get(), &own, -1);
         }
         for (int i = 0; i < round % 16; i++) {
            sched_yield();
         }
         poll->RemoveItem(item.Get(), false);
         item.Reset(); // the held event ends with the item, the owner's one at the end of the round
      }
      stop = true;
      kicker.join();
      EXPECT_EQ(round, 3000) << "the scheduler ended";
      EXPECT_TRUE(WaitForPollPass(poll.thread, 20000)) << "the scheduler stopped";
      EXPECT_EQ(runs, 0);
   }
}
