/*
 * Drives the poll loop through its public calls, with real pipes and sockets, and checks which
 * callbacks run, in what order and how often. A fixture test starts with a freshly installed
 * implementation, registers callbacks and then runs single passes on its own thread or hands the
 * loop to LoopThreads. The callbacks report through a Counter, a shared vector or fields of their
 * own data. Tests of exact deadlines replace the clock by fakeNow, which stands still until a test
 * moves it. TearDown drops the registrations before it closes the descriptors they name.
 */
#include "pollDefault/pollDefault.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lock/mxuser.h"
#include "support/fileLimit.h"
#include "support/panicCapture.h"
#include "support/runInChild.h"
#include "support/logCapture.h"

namespace {

using Clock = std::chrono::steady_clock;

/* A count that callbacks raise and tests await. */
class Counter {
public:
   // Notifies while the mutex is still held, so a waiter cannot return and let the Counter go out
   // of scope between the increment and the notification.
   void Add()
   {
      std::lock_guard<std::mutex> hold(mutex_);
      count_++;
      cv_.notify_all();
   }
   // Returns false when the limit passes first. The count is tested before waiting and after each
   // wakeup, so an Add that came earlier is not missed.
   bool AwaitAtLeast(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
   {
      std::unique_lock<std::mutex> hold(mutex_);
      return cv_.wait_for(hold, limit, [&] { return count_ >= n; });
   }
   int Value()
   {
      std::lock_guard<std::mutex> hold(mutex_);
      return count_;
   }

private:
   std::mutex mutex_;
   std::condition_variable cv_;
   int count_ = 0;
};

// The client data has to be a Counter that lives until the registration is gone or the loops have
// stopped.
void
CountCallback(void *data)
{
   static_cast<Counter *>(data)->Add();
}

/* Threads that run the loop of one class until stopped. */
class LoopThreads {
public:
   // The loops start at once and share one stop flag. Declare the object after the counters its
   // callbacks use, so that it is destroyed, and its threads joined, before they are.
   LoopThreads(int n, uint32_t pollClass = 0)
   {
      for (int i = 0; i < n; i++) {
         threads_.emplace_back([this, pollClass] { Poll_RunLoop(true, &stop_, pollClass); });
      }
   }
   ~LoopThreads() { Stop(); }
   // Can be called early and again by the destructor: the second call finds no threads left.
   void Stop()
   {
      // The loops read this flag from other threads through the pointer they were given, so it is
      // stored atomically although it is a plain bool.
      __atomic_store_n(&stop_, true, __ATOMIC_RELEASE);
      for (std::thread &t : threads_) {
         // A loop asleep in poll looks at the flag only after it wakes, so a notification goes out
         // before each join.
         Poll_NotifyChange(POLL_CS_MAIN);
         t.join();
      }
      threads_.clear();
   }

private:
   bool stop_ = false;
   std::vector<std::thread> threads_;
};

// Time in microseconds, the unit that the timer delays use.
int64_t fakeNow = 0;

// Given to PollDefault_SetClock. Deadlines then depend only on the steps a test makes, not on how
// fast the machine is.
int64_t
FakeClock(void)
{
   return __atomic_load_n(&fakeNow, __ATOMIC_RELAXED);
}

class PollDefaultTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The capture is in place before the installation, so the lines logged from then on can be
      // counted.
      log = std::make_unique<LogCapture>();
      PollDefault_Install(nullptr);
   }
   void TearDown() override
   {
      // The order matters: registrations go first, while the descriptors they name are open and
      // the capture still takes log lines. The clock is set back so that the next test does not
      // inherit FakeClock.
      Poll_Exit();
      PollDefault_SetClock(nullptr);
      log.reset();
      for (int fd : fds) {
         close(fd);
      }
   }

   /* One pass of class c without waiting. */
   static void Pass(uint32_t pollClass = 0) { Poll_Loop(false, nullptr, pollClass, 0); }

   std::vector<std::string> Lines() { return log->Lines(); }
   int LinesStartingWith(const std::string &prefix) { return log->CountStartingWith(prefix); }

   // Both ends are closed in TearDown. A test that closes an end itself must not get it from here,
   // or the number would be closed twice.
   void MakePipe(int ends[2])
   {
      ASSERT_EQ(0, pipe(ends));
      fds.push_back(ends[0]);
      fds.push_back(ends[1]);
   }

   std::unique_ptr<LogCapture> log;
   // Descriptors for TearDown to close.
   std::vector<int> fds;
};

/* Callbacks that record their name into a shared order. */
struct Recorder {
   // Not guarded by a lock, so recorders are for tests that run their passes on the test thread.
   std::vector<std::string> *order;
   std::string name;
};

void
RecordCallback(void *data)
{
   Recorder *r = static_cast<Recorder *>(data);
   r->order->push_back(r->name);
}

TEST_F(PollDefaultTest, ZeroDelayTimerFromAnotherThreadWakesTheLoopAndRunsOnce)
{
   // started shows that the loop thread is up and serving timers; ran belongs to the timer under
   // test.
   Counter started, ran;
   LoopThreads loop(1);
   ASSERT_EQ(POLL_STATUS_OK, Poll_AddTimer(CountCallback, &started, 0, false, nullptr));
   ASSERT_TRUE(started.AwaitAtLeast(1));

   // The loop now waits in poll(2) for up to a second; the timer must wake it.
   Clock::time_point before = Clock::now();
   std::thread adder([&] { EXPECT_EQ(POLL_STATUS_OK, Poll_AddTimer(CountCallback, &ran, 0, false, nullptr)); });
   adder.join();
   ASSERT_TRUE(ran.AwaitAtLeast(1));
   // Half of the one-second wait: a timer that was only noticed when the wait ran out would miss
   // this limit.
   EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(500));
   loop.Stop();
   EXPECT_EQ(1, ran.Value());
   // A one-shot timer leaves the table when it runs, so there is nothing left to remove.
   EXPECT_FALSE(Poll_RemoveTimer(CountCallback, &ran, false));
}

TEST_F(PollDefaultTest, TimersRunByDeadlineAndEqualDeadlinesNewestFirst)
{
   PollDefault_SetClock(FakeClock);
   fakeNow = 1000000;
   std::vector<std::string> order;
   struct Case {
      const char *name;
      int64_t delay;
   } cases[] = {{"late", 300}, {"firstAt100", 100}, {"secondAt100", 100}, {"early", 50}};
   std::vector<Recorder> recorders;
   // The timers keep pointers into this vector. Without the reserve a later push_back could move
   // the recorders away from under them.
   recorders.reserve(4);
   for (const Case &c : cases) {
      recorders.push_back({&order, c.name});
      ASSERT_EQ(POLL_STATUS_OK, Poll_AddTimer(RecordCallback, &recorders.back(), c.delay, false, nullptr));
   }
   // The clock is now at 1000049, one microsecond before the earliest deadline of 1000050.
   fakeNow += 49;
   Pass();
   EXPECT_TRUE(order.empty());  // one-shot timers never run early
   // Now at 1000300, exactly the last deadline, so all four are due in a single pass.
   fakeNow += 251;
   Pass();
   EXPECT_EQ((std::vector<std::string>{"early", "secondAt100", "firstAt100", "late"}), order);
}

/* Registered only to be matched: the test's runner records the calls instead. */
void
RunnerRecords(void *)
{
}

TEST_F(PollDefaultTest, ManyTimersRunInTheOrderOfASortedListWhateverWasRemoved)
{
   // Thousands of timers with colliding deadlines, shared callbacks and data, removed at random; the model is the
   // plain sorted list: earliest deadline first, the newest first among equal ones, and a removal takes the first
   // matching registration in that order.
   PollDefault_SetClock(FakeClock);
   fakeNow = 1000000;
   // A fixed seed gives the same sequence of adds and removals in each run.
   std::mt19937 gen(19);
   struct Registration {
      int64_t deadline;
      // Counts up with each add and decides between equal deadlines, where the higher number goes
      // first.
      uint64_t sequence;
      int data;
      // Whether the flag value 2 was passed. A removal has to name the same flags, so this is part
      // of the match.
      bool periodicFlag;
   };
   std::vector<Registration> model;
   // Static, so that the runner, which captures nothing, can still turn an address back into an
   // index.
   static int data[16];
   std::vector<int> ran;
   // Notes which data element a timer carried and does not call the timer's own function.
   auto runner = [](PollerFunction, void *clientData, void *runnerData) {
      static_cast<std::vector<int> *>(runnerData)->push_back((int)(static_cast<int *>(clientData) - data));
   };
   // SetUp has already installed the default settings. They have to go before an installation with
   // a runner can take their place.
   Poll_Exit();
   PollDefaultSettings settings = {};
   settings.runner = runner;
   settings.runnerData = &ran;
   PollDefault_Install(&settings);
   auto before = [](const Registration &a, const Registration &b) {
      return a.deadline < b.deadline || (a.deadline == b.deadline && a.sequence > b.sequence);
   };
   uint64_t sequence = 0;
   for (int step = 0; step < 6000; step++) {
      int which = (int)(gen() % 16);
      bool flag = gen() % 2 == 0;  // one-shot registrations that differ only in their flags
      // About two steps in three add a timer and the rest remove one, so the table grows while it
      // is being disturbed.
      if (gen() % 3 != 0) {
         // The clock stands still during the steps, so thousands of timers share just 50
         // deadlines, from 0 to 49000 microseconds away.
         int64_t delay = (int64_t)(gen() % 50) * 1000;
         PollFlags flags = flag ? 2 : 0;
         ASSERT_EQ(POLL_STATUS_OK,
                   Poll_AddCallback(POLL_CS_MAIN, flags, RunnerRecords, &data[which], POLL_REALTIME, delay, nullptr));
         model.push_back({fakeNow + delay, ++sequence, which, flag});
      } else {
         // Finds the match that comes first in running order, or end when no registration has this
         // data and flag.
         auto first = model.end();
         for (auto it = model.begin(); it != model.end(); ++it) {
            if (it->data == which && it->periodicFlag == flag && (first == model.end() || before(*it, *first))) {
               first = it;
            }
         }
         // The removal must succeed exactly when the model has a match. A difference shows at this
         // step and not only in the final order.
         ASSERT_EQ(first != model.end(),
                   Poll_RemoveCallback(POLL_CS_MAIN, flag ? 2 : 0, RunnerRecords, &data[which], POLL_REALTIME));
         if (first != model.end()) {
            model.erase(first);
         }
      }
   }
   std::sort(model.begin(), model.end(), before);
   std::vector<int> expected;
   for (const Registration &r : model) {
      expected.push_back(r.data);
   }
   // Past the largest delay of 49000, so one pass runs everything that is left.
   fakeNow += 50000;
   Pass();
   EXPECT_EQ(expected, ran);
}

TEST_F(PollDefaultTest, PeriodicTimerRunsEveryPeriodAtMostTwoMillisecondsEarly)
{
   std::mutex mutex;
   std::vector<Clock::time_point> runs;
   Counter count;
   struct Ctx {
      std::mutex *mutex;
      std::vector<Clock::time_point> *runs;
      Counter *count;
   } ctx{&mutex, &runs, &count};
   auto callback = [](void *data) {
      Ctx *c = static_cast<Ctx *>(data);
      {
         // The callback runs on the loop's thread, so the vector needs a lock of its own.
         std::lock_guard<std::mutex> hold(*c->mutex);
         c->runs->push_back(Clock::now());
      }
      c->count->Add();
   };
   LoopThreads loop(1);
   ASSERT_EQ(POLL_STATUS_OK, Poll_AddTimer(callback, &ctx, 10000, true, nullptr));
   ASSERT_TRUE(count.AwaitAtLeast(30));
   // Removed and the loop stopped before the times are read, so no further run is added.
   EXPECT_TRUE(Poll_RemoveTimer(callback, &ctx, true));
   loop.Stop();
   std::lock_guard<std::mutex> hold(mutex);
   for (size_t i = 1; i < runs.size(); i++) {
      // The period is 10000 microseconds and a run may come 2000 early, which gives 8000. The
      // limit of 7900 leaves another 100 for the reading of the clock.
      EXPECT_GE(runs[i] - runs[i - 1], std::chrono::microseconds(7900)) << "run " << i;
   }
   // A loose upper limit of 40 ms for each of 30 runs, which still shows a timer that runs far too
   // seldom.
   EXPECT_LT(runs.back() - runs.front(), std::chrono::milliseconds(30 * 40));
}

/* Periods within the early allowance must still let a pass end, running the timer once per pass. */
TEST_F(PollDefaultTest, ShortPeriodTimerRunsOncePerPass)
{
   PollDefault_SetClock(FakeClock);
   fakeNow = 5000000;
   // All of these are within the allowance of 2000 microseconds, the last one exactly at its edge.
   for (int64_t period : {0, 1, 500, 1999, 2000}) {
      Counter count;
      ASSERT_EQ(POLL_STATUS_OK, Poll_AddTimer(CountCallback, &count, period, true, nullptr));
      Pass();
      EXPECT_EQ(1, count.Value()) << "period " << period;
      // The clock has not moved. The next deadline is at most 2000 microseconds ahead, so the
      // timer counts as due again in the new pass.
      Pass();
      EXPECT_EQ(2, count.Value()) << "period " << period;
      EXPECT_TRUE(Poll_RemoveTimer(CountCallback, &count, true));
   }
}

struct SelfRemover {
   bool periodic;
   int runs = 0;
   // Holds the result of the removal made inside the callback; -1 means that the callback did not
   // run.
   int removedInside = -1;
};

// Removes its own registration while it is being run. The flag has to be the one it was added
// with, or nothing would match.
void
RemoveSelfTimer(void *data)
{
   SelfRemover *s = static_cast<SelfRemover *>(data);
   s->runs++;
   s->removedInside = Poll_RemoveTimer(RemoveSelfTimer, s, s->periodic);
}

void
RemoveSelfDevice(void *data)
{
   SelfRemover *s = static_cast<SelfRemover *>(data);
   s->runs++;
   s->removedInside = Poll_RemoveDeviceRead(RemoveSelfDevice, s, s->periodic);
}

TEST_F(PollDefaultTest, CallbackRemovingItselfIsNotRunAgain)
{
   int ends[2];
   MakePipe(ends);
   // The byte is not read in this test, so the descriptor is ready in each of the passes.
   ASSERT_EQ(1, write(ends[1], "x", 1));
   for (bool periodic : {true, false}) {
      SelfRemover timer{periodic}, device{periodic};
      ASSERT_EQ(POLL_STATUS_OK, Poll_AddTimer(RemoveSelfTimer, &timer, 0, periodic, nullptr));
      ASSERT_EQ(POLL_STATUS_OK, Poll_AddDeviceRead(RemoveSelfDevice, &device, ends[0], periodic));
      // One pass would be enough to run both callbacks. The further ones would run a registration
      // again that had outlived its removal.
      for (int i = 0; i < 3; i++) {
         Pass();
      }
      // A one-shot registration was taken out before it ran.
      EXPECT_EQ(periodic ? 1 : 0, timer.removedInside) << "periodic " << periodic;
      EXPECT_EQ(periodic ? 1 : 0, device.removedInside) << "periodic " << periodic;
      EXPECT_EQ(1, timer.runs);
      EXPECT_EQ(1, device.runs);
   }
}

TEST_F(PollDefaultTest, ReadAndWriteOnOneDescriptorRunReaderThenWriter)
{
   int pair[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
   fds.push_back(pair[0]);
   fds.push_back(pair[1]);
   // The waiting byte makes pair[0] readable and its free send buffer makes it writable, so both
   // events arrive in the same pass.
   ASSERT_EQ(1, write(pair[1], "x", 1));
   std::vector<std::string> order;
   Recorder reader{&order, "reader"}, writer{&order, "writer"};
   const PollFlags readFlags = POLL_FLAG_PERIODIC | POLL_FLAG_READ | POLL_FLAG_SOCKET;
   const PollFlags writeFlags = POLL_FLAG_PERIODIC | POLL_FLAG_WRITE | POLL_FLAG_SOCKET;
   ASSERT_EQ(POLL_STATUS_OK,
             Poll_AddCallback(POLL_CS_MAIN, readFlags, RecordCallback, &reader, POLL_DEVICE, pair[0], nullptr));
   ASSERT_EQ(POLL_STATUS_OK,
             Poll_AddCallback(POLL_CS_MAIN, writeFlags, RecordCallback, &writer, POLL_DEVICE, pair[0], nullptr));
   Pass();
   EXPECT_EQ((std::vector<std::string>{"reader", "writer"}), order);

   // Removal matches the flags exactly.
   EXPECT_FALSE(Poll_RemoveCallback(POLL_CS_MAIN, readFlags & ~POLL_FLAG_SOCKET, RecordCallback, &reader,
                                    POLL_DEVICE));
   EXPECT_TRUE(Poll_RemoveCallback(POLL_CS_MAIN, readFlags, RecordCallback, &reader, POLL_DEVICE));
   order.clear();
   Pass();
   EXPECT_EQ((std::vector<std::string>{"writer"}), order);
   void *data = nullptr;
   // Finds the registration without being told its client data, and hands that data back.
   EXPECT_TRUE(Poll_RemoveCallbackReturnData(POLL_CS_MAIN, writeFlags, RecordCallback, POLL_DEVICE, &data));
   EXPECT_EQ(&writer, data);
}

/*
 * Random adds and removals of readers and writers over many descriptors,
 * some in two classes: after each round a pass of each class runs exactly
 * the registrations a plain list says are there. Every descriptor is both
 * readable and writable, so a table slot, index or event mask that went
 * wrong shows as a callback missing, extra or run for the wrong descriptor.
 */
TEST_F(PollDefaultTest, PassesRunWhatIsRegisteredThroughManyAddsAndRemovals)
{
   const int kDescriptors = 150;
   // The highest number asked for below is 3000 + 97 * 149 = 17453, within the limit of 17551. A
   // text that is not empty says why the limit could not be raised, and the test is skipped.
   const std::string noLimit = RaiseFileLimit(3000 + 97 * kDescriptors + 1);
   if (!noLimit.empty()) {
      GTEST_SKIP() << noLimit;
   }
   std::vector<int> ends;
   for (int i = 0; i < kDescriptors; i += 2) {
      int pair[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
      fds.push_back(pair[0]);
      fds.push_back(pair[1]);
      for (int fd : pair) {
         // Far-apart numbers as well as neighbours.
         int high = fcntl(fd, F_DUPFD, 3000 + 97 * (int)ends.size());
         ASSERT_GE(high, 0);
         fds.push_back(high);
         // Every other pair is registered under its high duplicates and the rest under their
         // original numbers, so the table sees both kinds.
         ends.push_back(i % 4 == 0 ? high : fd);
      }
      // Each side writes to the other and nobody reads, so all descriptors stay readable and
      // writable through all rounds.
      ASSERT_EQ(1, write(pair[0], "x", 1));
      ASSERT_EQ(1, write(pair[1], "x", 1));
   }
   struct Registration {
      int fd;
      bool writer;
      PollClassSet classSet;
      bool registered = false;
      int runs = 0;
   };
   // The addresses of the elements serve as client data, so the vector is filled completely before
   // the first registration.
   std::vector<Registration> regs;
   for (int fd : ends) {
      for (bool writer : {false, true}) {
         // Descriptors whose number divides by 3 go into classes 0 and 5, the others into class 0
         // alone.
         regs.push_back({fd, writer, fd % 3 == 0 ? (POLL_CLASS_SET(0) | POLL_CLASS_SET(5)) : POLL_CLASS_SET(0)});
      }
   }
   auto callback = [](void *data) { static_cast<Registration *>(data)->runs++; };
   auto flagsOf = [](const Registration &r) {
      return POLL_FLAG_PERIODIC | (r.writer ? POLL_FLAG_WRITE : POLL_FLAG_READ);
   };
   std::mt19937 gen(11);
   for (int round = 0; round < 60; round++) {
      for (int op = 0; op < 40; op++) {
         // Each step turns one registration on or off, so the expected state is always known from
         // its registered field.
         Registration &r = regs[gen() % regs.size()];
         if (r.registered) {
            ASSERT_TRUE(Poll_RemoveCallback(r.classSet, flagsOf(r), callback, &r, POLL_DEVICE));
         } else {
            ASSERT_EQ(POLL_STATUS_OK, Poll_AddCallback(r.classSet, flagsOf(r), callback, &r, POLL_DEVICE, r.fd,
                                                       nullptr));
         }
         r.registered = !r.registered;
      }
      for (uint32_t pollClass : {0u, 5u}) {
         for (Registration &r : regs) {
            // Counted afresh for each pass, since a registration in both classes runs once in
            // either.
            r.runs = 0;
         }
         Pass(pollClass);
         for (const Registration &r : regs) {
            bool expected = r.registered && (r.classSet & POLL_CLASS_SET(pollClass)) != 0;
            ASSERT_EQ(expected ? 1 : 0, r.runs)
               << "round " << round << " class " << pollClass << " fd " << r.fd << (r.writer ? " writer" : " reader");
         }
      }
   }
}

TEST_F(PollDefaultTest, RemovalTakesTheNewestOfEqualDeviceRegistrations)
{
   int older[2], newer[2];
   MakePipe(older);
   MakePipe(newer);
   Counter ran;
   ASSERT_EQ(POLL_STATUS_OK, Poll_AddDeviceRead(CountCallback, &ran, older[0], true));
   // Equal in function, data and flags. A removal is not told the descriptor, so these two look
   // the same to it.
   ASSERT_EQ(POLL_STATUS_OK, Poll_AddDeviceRead(CountCallback, &ran, newer[0], true));
   ASSERT_TRUE(Poll_RemoveDeviceRead(CountCallback, &ran, true));
   ASSERT_EQ(1, write(older[1], "x", 1));
   Pass();
   EXPECT_EQ(1, ran.Value());  // the older registration is still there
   char byte;
   // Empties the older pipe, so that a run in the next pass could come only from the newer one.
   ASSERT_EQ(1, read(older[0], &byte, 1));
   ASSERT_EQ(1, write(newer[1], "x", 1));
   Pass();
   EXPECT_EQ(1, ran.Value());  // the newer one is gone
   EXPECT_TRUE(Poll_RemoveDeviceRead(CountCallback, &ran, true));
   EXPECT_FALSE(Poll_RemoveDeviceRead(CountCallback, &ran, true));
}

TEST_F(PollDefaultTest, ClosedDescriptorLosesItsRegistrations)
{
   struct Case {
      PollFlags extra;
      // How many lines about the invalid descriptor are expected; the quiet flag brings it to
      // none. The line about the deleted entry comes in both cases.
      int invalidLines;
   } cases[] = {{0, 1}, {POLL_FLAG_QUIET_INVALID_FD, 0}};
   for (const Case &c : cases) {
      log.reset();  // a fresh capture for each case
      log = std::make_unique<LogCapture>();
      int ends[2];
      // Made directly and not with MakePipe, because the test closes both ends itself.
      ASSERT_EQ(0, pipe(ends));
      Counter ran;
      const PollFlags flags = POLL_FLAG_PERIODIC | POLL_FLAG_READ | c.extra;
      ASSERT_EQ(POLL_STATUS_OK,
                Poll_AddCallback(POLL_CS_MAIN, flags, CountCallback, &ran, POLL_DEVICE, ends[0], nullptr));
      close(ends[0]);
      close(ends[1]);
      Pass();
      // The second pass shows that the entry went with the first: each message is still there only
      // once.
      Pass();
      EXPECT_EQ(0, ran.Value());
      EXPECT_EQ(c.invalidLines, LinesStartingWith("POLL invalid fd "));
      EXPECT_EQ(1, LinesStartingWith("POLL: deleting entry "));
      EXPECT_FALSE(Poll_RemoveCallback(POLL_CS_MAIN, flags, CountCallback, &ran, POLL_DEVICE));
   }
}

TEST_F(PollDefaultTest, ClassHoldsAtMost4095Descriptors)
{
   // One descriptor more than a class holds, and 64 to spare for those the process already has
   // open.
   const std::string noLimit = RaiseFileLimit(POLL_MAX_DESCRIPTORS + 1 + 64);
   if (!noLimit.empty()) {
      GTEST_SKIP() << noLimit;
   }
   std::vector<int> many;
   for (int i = 0; i < POLL_MAX_DESCRIPTORS + 1; i += 2) {
      int ends[2];
      MakePipe(ends);
      many.push_back(ends[0]);
      many.push_back(ends[1]);
   }
   Counter ran;
   const PollClassSet class1 = POLL_CLASS_SET(1);
   const PollFlags flags = POLL_FLAG_READ;
   for (int i = 0; i < POLL_MAX_DESCRIPTORS; i++) {
      ASSERT_EQ(POLL_STATUS_OK,
                Poll_AddCallback(class1, flags, CountCallback, &many[i], POLL_DEVICE, many[i], nullptr));
   }
   int extra = many[POLL_MAX_DESCRIPTORS];
   EXPECT_EQ(POLL_STATUS_LIMIT, Poll_AddCallback(class1, flags, CountCallback, &ran, POLL_DEVICE, extra, nullptr));
   EXPECT_EQ(1, LinesStartingWith("POLL: reached limit of 4095 events in class 1\n"));

   // A set whose second class is full registers nothing, also in its first class.
   int ends[2];
   MakePipe(ends);
   ASSERT_EQ(1, write(ends[1], "x", 1));
   // This descriptor has data waiting, so a registration left behind in class 0 would run in the
   // next pass.
   EXPECT_EQ(POLL_STATUS_LIMIT, Poll_AddCallback(POLL_CLASS_SET(0) | class1, flags, CountCallback, &ran,
                                                 POLL_DEVICE, ends[0], nullptr));
   Pass(0);
   EXPECT_EQ(0, ran.Value());
   EXPECT_EQ(POLL_STATUS_OK, Poll_AddCallback(POLL_CLASS_SET(0), flags, CountCallback, &ran, POLL_DEVICE, ends[0],
                                              nullptr));
   Pass(0);
   EXPECT_EQ(1, ran.Value());

   // A freed slot takes the next descriptor.
   EXPECT_TRUE(Poll_RemoveCallback(class1, flags, CountCallback, &many[7], POLL_DEVICE));
   EXPECT_EQ(POLL_STATUS_OK, Poll_AddCallback(class1, flags, CountCallback, &ran, POLL_DEVICE, extra, nullptr));
}

TEST_F(PollDefaultTest, OneShotDeviceCallbacksRunExactlyOnceAcrossThreads)
{
   const int kPipes = 1000;
   const std::string noLimit = RaiseFileLimit(2 * kPipes + 64);
   if (!noLimit.empty()) {
      GTEST_SKIP() << noLimit;
   }
   // Atomic because the callbacks run on four loop threads at once.
   std::vector<std::atomic<int>> runs(kPipes);
   std::vector<int> readEnds, writeEnds;
   for (int i = 0; i < kPipes; i++) {
      int ends[2];
      MakePipe(ends);
      readEnds.push_back(ends[0]);
      writeEnds.push_back(ends[1]);
   }
   Counter total;
   struct Ctx {
      std::atomic<int> *run;
      Counter *total;
   };
   std::vector<Ctx> ctx(kPipes);
   auto callback = [](void *data) {
      Ctx *c = static_cast<Ctx *>(data);
      // The run is counted before the total, so when the total is reached each counted callback
      // has marked its own slot.
      c->run->fetch_add(1);
      c->total->Add();
   };
   for (int i = 0; i < kPipes; i++) {
      ctx[i] = {&runs[i], &total};
      ASSERT_EQ(POLL_STATUS_OK, Poll_AddDeviceRead(callback, &ctx[i], readEnds[i], false));
   }
   // All four threads serve the same class. The bytes are not read, so a pipe stays ready and a
   // registration left in the table could be run by a second thread.
   LoopThreads loop(4);
   for (int i = 0; i < kPipes; i++) {
      ASSERT_EQ(1, write(writeEnds[i], "x", 1));
   }
   ASSERT_TRUE(total.AwaitAtLeast(kPipes));
   // Give a double dispatch the chance to show: a few more passes of every thread.
   Counter later;
   for (int i = 0; i < 8; i++) {
      ASSERT_EQ(POLL_STATUS_OK, Poll_AddTimer(CountCallback, &later, 0, false, nullptr));
   }
   ASSERT_TRUE(later.AwaitAtLeast(8));
   // No callback can run after this, so the counts below are final.
   loop.Stop();
   for (int i = 0; i < kPipes; i++) {
      EXPECT_EQ(1, runs[i].load()) << "pipe " << i;
   }
}

/* What the asynchronous sockets lean on: registrations with the socket flag and zero-delay timers. */
TEST_F(PollDefaultTest, SocketFlagRegistrationsAndZeroDelayTimersServeTheSocketLayer)
{
   int ends[2];
   MakePipe(ends);
   Counter reads;
   const PollFlags socketRead = POLL_FLAG_READ | POLL_FLAG_PERIODIC | POLL_FLAG_SOCKET;
   ASSERT_EQ(POLL_STATUS_OK,
             Poll_AddCallback(POLL_CS_MAIN, socketRead, CountCallback, &reads, POLL_DEVICE, ends[0], nullptr));
   Pass();
   EXPECT_EQ(0, reads.Value());
   ASSERT_EQ(1, write(ends[1], "x", 1));
   Pass();
   Pass();
   EXPECT_EQ(2, reads.Value());  // periodic: every pass while readable
   // Removal matches the flags the registration carried, the socket flag included.
   EXPECT_FALSE(Poll_RemoveCallback(POLL_CS_MAIN, POLL_FLAG_READ | POLL_FLAG_PERIODIC, CountCallback, &reads,
                                    POLL_DEVICE));
   EXPECT_TRUE(Poll_RemoveCallback(POLL_CS_MAIN, socketRead, CountCallback, &reads, POLL_DEVICE));
   Pass();
   EXPECT_EQ(2, reads.Value());

   // A zero-delay one-shot timer added from a callback runs at the next pass, once.
   struct Chain {
      Counter added;
      Counter ran;
   } chain;
   auto addTimer = [](void *data) {
      Chain *c = static_cast<Chain *>(data);
      c->added.Add();
      // Registers from inside a callback, which must work while the loop is in the middle of a
      // pass.
      Poll_AddCallback(POLL_CS_MAIN, 0, CountCallback, &c->ran, POLL_REALTIME, 0, nullptr);
   };
   // A pipe with this much room is writable straight away, so the callback runs in the next pass,
   // and only in that one, as the flags do not say periodic.
   ASSERT_EQ(POLL_STATUS_OK, Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_WRITE | POLL_FLAG_SOCKET, addTimer, &chain,
                                              POLL_DEVICE, ends[1], nullptr));
   Pass();
   EXPECT_EQ(1, chain.added.Value());
   // The timer was added during this pass and has to wait for the next.
   EXPECT_EQ(0, chain.ran.Value());
   Pass();
   Pass();
   EXPECT_EQ(1, chain.ran.Value());
}

TEST_F(PollDefaultTest, TimersAddedFromSeveralThreadsEachRunOnce)
{
   const int kThreads = 4, kEach = 250;
   std::vector<std::atomic<int>> runs(kThreads * kEach);
   Counter total;
   struct Ctx {
      std::atomic<int> *run;
      Counter *total;
   };
   std::vector<Ctx> ctx(kThreads * kEach);
   auto callback = [](void *data) {
      Ctx *c = static_cast<Ctx *>(data);
      c->run->fetch_add(1);
      c->total->Add();
   };
   LoopThreads loop(3);
   std::vector<std::thread> adders;
   for (int t = 0; t < kThreads; t++) {
      // t is captured by value because the loop changes it while the threads are running; the rest
      // outlives them and is taken by reference.
      adders.emplace_back([&, t] {
         // Each thread has its own range, 250 to 499 for t = 1, so the entries need no lock. An
         // entry is filled before its timer is added, since a loop thread may run it at once.
         for (int i = t * kEach; i < (t + 1) * kEach; i++) {
            ctx[i] = {&runs[i], &total};
            // Every third timer is due immediately and the others after a millisecond, so both
            // kinds are added side by side.
            EXPECT_EQ(POLL_STATUS_OK, Poll_AddTimer(callback, &ctx[i], i % 3 == 0 ? 0 : 1000, false, nullptr));
         }
      });
   }
   for (std::thread &t : adders) {
      t.join();
   }
   ASSERT_TRUE(total.AwaitAtLeast(kThreads * kEach));
   loop.Stop();
   for (size_t i = 0; i < runs.size(); i++) {
      EXPECT_EQ(1, runs[i].load()) << "timer " << i;
   }
}

/* True once the thread sleeps in poll(2) (or ppoll, as the C library may call it). */
bool
InPoll(pid_t tid)
{
   std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
   // The file starts with the number of the system call a sleeping thread is in. For a running
   // thread it holds a word instead, the read fails and the answer is false.
   long number = -1;
   in >> number;
   return in && (number == SYS_poll || number == SYS_ppoll);
}

void
AwaitInPoll(const std::atomic<pid_t> &tid)
{
   // A tid of 0 means that the thread has not stored its own yet. Waits without a time limit.
   while (tid.load() == 0 || !InPoll(tid.load())) {
      std::this_thread::yield();
   }
}

/*
 * Two threads poll one class. The first polls an array built before a
 * removal reordered the table; the second entered poll(2) after the removal.
 * A descriptor of the stale array becoming ready must not run the callback
 * that now sits in its slot.
 */
TEST_F(PollDefaultTest, StaleArrayOfOnePollerIsNotDispatchedAfterAnotherEnteredPoll)
{
   int p1[2], p2[2], p3[2];
   MakePipe(p1);
   MakePipe(p2);
   MakePipe(p3);
   Counter r1, r2, r3;
   // The order of these three calls sets the order of the slots that the removal below changes.
   ASSERT_EQ(POLL_STATUS_OK, Poll_AddDeviceRead(CountCallback, &r1, p1[0], false));
   ASSERT_EQ(POLL_STATUS_OK, Poll_AddDeviceRead(CountCallback, &r2, p2[0], false));
   ASSERT_EQ(POLL_STATUS_OK, Poll_AddDeviceRead(CountCallback, &r3, p3[0], false));

   std::atomic<pid_t> tidA{0}, tidB{0};
   auto onePass = [](std::atomic<pid_t> *tid) {
      // Stored before the pass begins, so that the test can look this thread up in /proc.
      tid->store((pid_t)syscall(SYS_gettid));
      // Waits up to 20 seconds for one event, far longer than the test needs, so neither thread
      // leaves poll by itself.
      Poll_Loop(false, nullptr, 0, 20000000);
   };
   std::thread a(onePass, &tidA);
   // The first thread has to be asleep in poll before the removal, or its array would already be
   // the new one.
   AwaitInPoll(tidA);
   ASSERT_TRUE(Poll_RemoveDeviceRead(CountCallback, &r1, false));  // moves p3 into p1's slot
   std::thread b(onePass, &tidB);
   AwaitInPoll(tidB);

   ASSERT_EQ(1, write(p1[1], "x", 1));  // only the first thread still polls p1
   // The byte in p1 wakes the first thread, whose single pass then ends. By the old slot number it
   // would now find r3.
   a.join();
   EXPECT_EQ(0, r3.Value());
   // Nothing the second thread polls becomes ready, so without this it would sleep for its full 20
   // seconds.
   Poll_NotifyChange(POLL_CS_MAIN);
   b.join();
   EXPECT_EQ(0, r1.Value());
   EXPECT_EQ(0, r2.Value());
   EXPECT_EQ(0, r3.Value());
}

/* Holds a lock on a thread of its own until released. */
class LockHolder {
public:
   // Returns once the other thread has the lock. It has to be another thread, since the lock is
   // recursive and would let its own holder in again.
   explicit LockHolder(MXUserRecLock *lock)
      : thread_([this, lock] {
           MXUser_AcquireRecLock(lock);
           held_.Add();
           // Waits no longer than the Counter's default of 10 seconds, after which the lock is
           // given back even without a Release.
           release_.AwaitAtLeast(1);
           MXUser_ReleaseRecLock(lock);
        })
   {
      held_.AwaitAtLeast(1);
   }
   // Has to be called once before the object is destroyed, because a std::thread must be joined by
   // then. The lock is free when this returns.
   void Release()
   {
      release_.Add();
      thread_.join();
   }

private:
   // Declared before the thread, which uses both counters as soon as it starts: members are set up
   // in the order of their declaration.
   Counter held_, release_;
   std::thread thread_;
};

TEST_F(PollDefaultTest, CallbackWhoseLockIsBusyRunsInALaterPass)
{
   MXUserRecLock *lock = MXUser_CreateRecLock("pollTestLock", 0x1000);
   int ends[2];
   MakePipe(ends);
   ASSERT_EQ(1, write(ends[1], "x", 1));
   Counter timer, device;
   ASSERT_EQ(POLL_STATUS_OK, Poll_AddTimer(CountCallback, &timer, 0, false, lock));
   ASSERT_EQ(POLL_STATUS_OK,
             Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_READ, CountCallback, &device, POLL_DEVICE, ends[0], lock));
   LockHolder holder(lock);
   Pass();
   // Both registrations are one-shot. A pass that finds the lock taken must leave them in place,
   // or they would be lost.
   Pass();
   EXPECT_EQ(0, timer.Value());
   EXPECT_EQ(0, device.Value());
   holder.Release();
   Pass();
   EXPECT_EQ(1, timer.Value());
   EXPECT_EQ(1, device.Value());
   // Once they have run they are gone, even though the byte is still in the pipe.
   Pass();
   EXPECT_EQ(1, timer.Value());
   EXPECT_EQ(1, device.Value());
   // Comes last, when the lock is free and no registration refers to it any more.
   MXUser_DestroyRecLock(lock);
}

TEST_F(PollDefaultTest, MainLoopCallbacksRunByWeightAtEveryPass)
{
   std::vector<std::string> order;
   Recorder five{&order, "five"}, zero{&order, "zero"}, three{&order, "three"};
   ASSERT_EQ(POLL_STATUS_OK, Poll_AddCallback(POLL_CS_MAIN, 0, RecordCallback, &five, POLL_MAIN_LOOP, 5, nullptr));
   ASSERT_EQ(POLL_STATUS_OK, Poll_AddCallback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, RecordCallback, &zero,
                                              POLL_MAIN_LOOP, 0, nullptr));
   ASSERT_EQ(POLL_STATUS_OK, Poll_AddCallback(POLL_CS_MAIN, 0, RecordCallback, &three, POLL_MAIN_LOOP, 3, nullptr));
   Pass();
   // Neither the order of adding nor a plain rising order: weight 0 comes first, then 5, then 3.
   EXPECT_EQ((std::vector<std::string>{"zero", "five", "three"}), order);
   order.clear();
   Pass();
   EXPECT_EQ((std::vector<std::string>{"zero"}), order);  // only the periodic one stays
}

TEST_F(PollDefaultTest, LoopOfAClassServesOnlyRegistrationsOfThatClass)
{
   Counter timer5, device;
   ASSERT_EQ(POLL_STATUS_OK,
             Poll_AddCallback(POLL_CLASS_SET(5), 0, CountCallback, &timer5, POLL_REALTIME, 0, nullptr));
   // Due at once, but a pass of class 0 must neither run it nor take it out.
   Pass(0);
   EXPECT_EQ(0, timer5.Value());
   Pass(5);
   EXPECT_EQ(1, timer5.Value());

   // A descriptor registered in two classes is served by the loop of each.
   int ends[2];
   MakePipe(ends);
   ASSERT_EQ(1, write(ends[1], "x", 1));
   const PollClassSet both = POLL_CLASS_SET(0) | POLL_CLASS_SET(5);
   ASSERT_EQ(POLL_STATUS_OK, Poll_AddCallback(both, POLL_FLAG_PERIODIC | POLL_FLAG_READ, CountCallback, &device,
                                              POLL_DEVICE, ends[0], nullptr));
   // Class 3 is not in the set, so its pass leaves the readable descriptor alone.
   Pass(3);
   EXPECT_EQ(0, device.Value());
   Pass(0);
   Pass(5);
   // One run from the pass of class 0 and one from that of class 5.
   EXPECT_EQ(2, device.Value());
}

TEST_F(PollDefaultTest, MainLoopQueueHoldsAtMost4095)
{
   Counter c;
   for (int i = 0; i < POLL_MAX_MAIN_LOOP; i++) {
      // The entries are all alike, and yet each one takes up a place: equal registrations are not
      // merged.
      ASSERT_EQ(POLL_STATUS_OK, Poll_AddCallback(POLL_CS_MAIN, 0, CountCallback, &c, POLL_MAIN_LOOP, 0, nullptr));
   }
   EXPECT_EQ(POLL_STATUS_LIMIT, Poll_AddCallback(POLL_CS_MAIN, 0, CountCallback, &c, POLL_MAIN_LOOP, 0, nullptr));
}

TEST_F(PollDefaultTest, LoopEnteredWithExitSetRunsNothing)
{
   Counter ran;
   ASSERT_EQ(POLL_STATUS_OK, Poll_AddTimer(CountCallback, &ran, 0, false, nullptr));
   bool stop = true;
   // The flag is looked at before the first pass, so even a timer that is due stays untouched and
   // one line is logged.
   Poll_RunLoop(true, &stop, 0);
   EXPECT_EQ(0, ran.Value());
   EXPECT_EQ((std::vector<std::string>{"Poll: Asked to return before even starting!\n"}), Lines());
}

// The data is the flag that the running loop watches, stored atomically as LoopThreads does.
void
SetExitFlag(void *data)
{
   __atomic_store_n(static_cast<bool *>(data), true, __ATOMIC_RELEASE);
}

TEST_F(PollDefaultTest, RunLoopReturnsAfterItsExitFlagIsSet)
{
   // Set by a callback of the loop itself: at once.
   bool stop = false;
   // The timer is due in the first pass, and the loop must return after it without another wait.
   ASSERT_EQ(POLL_STATUS_OK, Poll_AddTimer(SetExitFlag, &stop, 0, false, nullptr));
   Clock::time_point before = Clock::now();
   Poll_RunLoop(true, &stop, 0);
   EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(200));

   // Set by another thread, with nothing registered: within a pass of a second.
   stop = false;
   Counter setAt;
   std::thread setter([&] {
      // Holds the store back until the test is about to enter the loop. Whether it lands just
      // before or during the wait, the limit below applies.
      setAt.AwaitAtLeast(1);
      __atomic_store_n(&stop, true, __ATOMIC_RELEASE);
   });
   setAt.Add();
   before = Clock::now();
   Poll_RunLoop(true, &stop, 0);
   // One full wait of a second, plus half a second for slow machines.
   EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(1500));
   setter.join();
}

void
SetExitByte(void *data)
{
   // Not 1: the byte that ends the loop may hold any non-zero value.
   __atomic_store_n(static_cast<unsigned char *>(data), 0x80, __ATOMIC_RELEASE);
}

TEST_F(PollDefaultTest, AnyNonZeroExitByteEndsTheLoop)
{
   // In a child with a time limit: a loop that misses the byte would never return.
   ChildOptions limit;
   limit.timeoutSeconds = 20;
   ChildResult r = RunInChild(
      [this] {
         // Values set before the loop starts: each must be refused at once, which the child counts
         // by the log lines.
         for (unsigned char value : {2, 0x80, 0xFE}) {
            unsigned char stop = value;
            // The byte is neither 0 nor 1 though it is passed as a bool, so the loop has to test
            // for non-zero and not compare with true.
            Poll_RunLoop(true, reinterpret_cast<const bool *>(&stop), 0);
         }
         unsigned char stop = 0;
         Poll_AddTimer(SetExitByte, &stop, 0, false, nullptr);
         Poll_RunLoop(true, reinterpret_cast<const bool *>(&stop), 0);
         // The child reports through its standard output, because its memory is not shared with
         // the test. The fourth loop starts with the byte at 0 and so logs no such line, which
         // leaves 3.
         printf("returned, %d refused at once\n", LinesStartingWith("Poll: Asked to return before even starting!"));
      },
      limit);
   EXPECT_FALSE(r.timedOut);
   EXPECT_EQ("returned, 3 refused at once\n", r.out) << r.err;
}

TEST_F(PollDefaultTest, RunnerCallsEveryCallback)
{
   // Replaces the installation made by SetUp, which has no runner.
   Poll_Exit();
   struct Seen {
      int calls = 0;
      void *data = nullptr;
   } seen;
   PollDefaultSettings settings = {};
   // Captures nothing, so that it can be a plain function pointer; its state comes in through
   // runnerData. The runner has to make the call itself, or the callback would not happen.
   settings.runner = [](PollerFunction callback, void *clientData, void *runnerData) {
      Seen *s = static_cast<Seen *>(runnerData);
      s->calls++;
      s->data = clientData;
      callback(clientData);
   };
   settings.runnerData = &seen;
   PollDefault_Install(&settings);
   Counter ran;
   ASSERT_EQ(POLL_STATUS_OK, Poll_AddTimer(CountCallback, &ran, 0, false, nullptr));
   Pass();
   EXPECT_EQ(1, ran.Value());
   EXPECT_EQ(1, seen.calls);
   EXPECT_EQ(&ran, seen.data);
   EXPECT_TRUE(Poll_ImplQuery());
}

// Does without the fixture, whose SetUp would already have installed an implementation.
TEST(PollFrontEndTest, InstallAndExit)
{
   EXPECT_FALSE(Poll_IsInstalled());
   Poll_Exit();  // nothing installed: nothing happens
   PollDefault_Init();
   EXPECT_TRUE(Poll_IsInstalled());
   Poll_Exit();
   EXPECT_FALSE(Poll_IsInstalled());
}

TEST(PollPanicTest, BadRegistrationsEndTheProcess)
{
   // Each case breaks one rule: an empty class set, a class that is not accepted, and three types
   // that are not valid. The last type is stopped by a different check than the others, as its
   // prefix shows.
   struct Case {
      PollClassSet classSet;
      // An int and not the enumeration, so that the table can hold values such as -1 and 4.
      int type;
      const char *prefix;
   } cases[] = {
      {0, POLL_REALTIME, "VERIFY lib/pollDefault/pollDefault:"},
      {POLL_CLASS_SET(6), POLL_REALTIME, "VERIFY lib/pollDefault/pollDefault:"},
      {POLL_CS_MAIN, 0, "VERIFY lib/pollDefault/pollDefault:"},
      {POLL_CS_MAIN, -1, "VERIFY lib/pollDefault/pollDefault:"},
      {POLL_CS_MAIN, 4, "NOT_REACHED lib/pollDefault/pollDefault:"},
   };
   for (const Case &c : cases) {
      // The installation is made inside the captured function, together with the call that is
      // expected to end the process.
      std::string text = PanicCapture_TextOf([&] {
         PollDefault_Init();
         Poll_AddCallback(c.classSet, 0, CountCallback, nullptr, (PollEventType)c.type, 0, nullptr);
      });
      // Position 0 means that the text starts with the prefix; what follows it is left open.
      EXPECT_EQ(0u, text.find(c.prefix)) << text;
   }
}

}  // namespace
