/*
 * Exercises the recursive, exclusive and read-write locks and their condition variables, from
 * nested holding and wake-ups to misuse that ends the process. kLockKinds puts the recursive and
 * the exclusive lock behind one set of function pointers, so that shared tests run the same steps
 * on both. Whether a lock is free is asked from a second thread, since the holder's own attempt
 * would succeed. Tests that could hang, that panic or that need a fresh process run in a child and
 * judge its output and exit status. Locks enter a process-wide list, so the tests that walk it
 * filter by name.
 */
#include "lock/mxuser.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "support/logCapture.h"
#include "support/panicCapture.h"
#include "support/runInChild.h"

namespace {

/* The recursive and the exclusive lock behave alike: one table of both. */
struct LockOps {
   // Goes into failure messages and into the text the children print, so the expected output
   // strings depend on it.
   const char *kind;
   // The lock is passed around as an untyped pointer. It may go only to functions of the same row,
   // which cast it back to their own type.
   void *(*create)(const char *name);
   void (*acquire)(void *);
   bool (*tryAcquire)(void *);
   void (*release)(void *);
   bool (*isHeld)(void *);
   // For the recursive lock this drops a reference, which destroys the lock only because the tests
   // using it hold just the one from creation.
   void (*destroy)(void *);
   MXUserCondVar *(*createCondVar)(void *);
   void (*timedWait)(void *, MXUserCondVar *, uint32_t msecWait);
};

// The order of the rows matters: later tests take index 0 as recursive and index 1 as exclusive.
// The lambdas capture nothing, which is what allows them to become plain function pointers.
const LockOps kLockKinds[] = {
   {"recursive", [](const char *n) { return (void *)MXUser_CreateRecLock(n, 0x1000); },
    [](void *l) { MXUser_AcquireRecLock((MXUserRecLock *)l); },
    [](void *l) { return MXUser_TryAcquireRecLock((MXUserRecLock *)l); },
    [](void *l) { MXUser_ReleaseRecLock((MXUserRecLock *)l); },
    [](void *l) { return MXUser_IsCurThreadHoldingRecLock((MXUserRecLock *)l); },
    [](void *l) { MXUser_ReleaseRecLockRef((MXUserRecLock *)l); },
    [](void *l) { return MXUser_CreateCondVarRecLock((MXUserRecLock *)l); },
    [](void *l, MXUserCondVar *cv, uint32_t ms) { MXUser_TimedWaitCondVarRecLock((MXUserRecLock *)l, cv, ms); }},
   {"exclusive", [](const char *n) { return (void *)MXUser_CreateExclLock(n, 0x1000); },
    [](void *l) { MXUser_AcquireExclLock((MXUserExclLock *)l); },
    [](void *l) { return MXUser_TryAcquireExclLock((MXUserExclLock *)l); },
    [](void *l) { MXUser_ReleaseExclLock((MXUserExclLock *)l); },
    [](void *l) { return MXUser_IsCurThreadHoldingExclLock((MXUserExclLock *)l); },
    [](void *l) { MXUser_DestroyExclLock((MXUserExclLock *)l); },
    [](void *l) { return MXUser_CreateCondVarExclLock((MXUserExclLock *)l); },
    [](void *l, MXUserCondVar *cv, uint32_t ms) { MXUser_TimedWaitCondVarExclLock((MXUserExclLock *)l, cv, ms); }},
};

// Tries the lock from a new thread and leaves it as it was found. The release has to happen on the
// thread that took the lock. The join comes before the result is read, so a plain bool is enough.
bool
OtherThreadCanTake(const LockOps &ops, void *lock)
{
   bool took = false;
   std::thread t([&] {
      took = ops.tryAcquire(lock);
      if (took) {
         ops.release(lock);
      }
   });
   t.join();
   return took;
}

/* In a child: panic text to stderr (exit 42), and every log line to stderr before it. */
void
InstallChildCapture()
{
   PanicCapture_Install();
   static LogCapture log;  // for the rest of the child's life
   log.EchoToStderr();
}

// The name is borrowed and must outlive the walk. The serials are kept in the order in which the
// walk visits the locks.
struct ListScan {
   const char *name;
   int count;
   std::vector<uint64_t> serials;
};

// Callback for MXUserForEachLock. It compares the text of the names, so several locks with equal
// names are counted together.
void
CountByName(MXUserHeader *header, void *data)
{
   ListScan *scan = (ListScan *)data;
   if (strcmp(header->name, scan->name) == 0) {
      scan->count++;
      scan->serials.push_back(header->serialNumber);
   }
}

}  // namespace

// The two acquires and the try make a depth of three. After two releases one hold is left and the
// other thread is still refused; only the third release lets it in.
TEST(MXUser, HolderReacquiresAndOthersWaitForTheLastRelease)
{
   for (const LockOps &ops : kLockKinds) {
      void *lock = ops.create("depth");
      ops.acquire(lock);
      ops.acquire(lock);
      EXPECT_TRUE(ops.tryAcquire(lock)) << ops.kind;  // the holder deepens its count
      EXPECT_TRUE(ops.isHeld(lock)) << ops.kind;
      EXPECT_FALSE(OtherThreadCanTake(ops, lock)) << ops.kind;
      ops.release(lock);
      ops.release(lock);
      EXPECT_FALSE(OtherThreadCanTake(ops, lock)) << ops.kind;
      ops.release(lock);
      EXPECT_FALSE(ops.isHeld(lock)) << ops.kind;
      EXPECT_TRUE(OtherThreadCanTake(ops, lock)) << ops.kind;
      ops.destroy(lock);
   }
}

// The increment sits inside two nested acquisitions, so an inner release that gave the lock up, or
// an inner acquire that upset its state, would also let increments get lost. The counter is a
// plain long on purpose: the lock is its only protection, and 4 * 50000 = 200000 must come out.
TEST(MXUser, ThreadsCountingUnderTheLockLoseNoIncrement)
{
   const int kThreads = 4;
   const int kRounds = 50000;
   for (const LockOps &ops : kLockKinds) {
      void *lock = ops.create("counter");
      long counter = 0;
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; t++) {
         threads.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
               ops.acquire(lock);
               ops.acquire(lock);
               counter++;
               ops.release(lock);
               ops.release(lock);
            }
         });
      }
      for (std::thread &t : threads) {
         t.join();
      }
      EXPECT_EQ((long)kThreads * kRounds, counter) << ops.kind;
      ops.destroy(lock);
   }
}

TEST(MXUser, WaitersPushedIntoTheKernelAreAllWokenAgain)
{
   // Holders that now and then sleep with the lock held drive the other threads past their spin and into the
   // kernel; zero-length condition waits give the lock up and take it back between them. A lost wake-up leaves a
   // thread asleep for good, which the child's time limit reports.
   const unsigned kHangGuardSeconds = 120;
   ChildOptions options;
   options.timeoutSeconds = kHangGuardSeconds;
   ChildResult r = RunInChild(
      [] {
         const int kThreads = 8;
         const int kRounds = 2000;
         const int kSleepEvery = 16;
         const int kCondWaitEvery = 5;
         // Each kind must end at 8 * 2000 = 16000.
         for (const LockOps &ops : kLockKinds) {
            void *lock = ops.create("sleepy holders");
            MXUserCondVar *cv = ops.createCondVar(lock);
            long counter = 0;
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; t++) {
               threads.emplace_back([&, t] {
                  for (int i = 0; i < kRounds; i++) {
                     ops.acquire(lock);
                     // The value is read here and written back only after the wait and the sleep.
                     // That wide gap makes a second holder overwrite a count, so broken exclusion
                     // shows in the total.
                     long seen = counter;
                     // Adding the thread's number staggers the rounds, so that the threads do not
                     // all wait or sleep at the same step.
                     if ((i + t) % kCondWaitEvery == 0) {
                        ops.timedWait(lock, cv, 0);
                        seen = counter;  // others may have counted meanwhile
                     }
                     if ((i + t) % kSleepEvery == 0) {
                        usleep(100);
                     }
                     counter = seen + 1;
                     ops.release(lock);
                  }
               });
            }
            for (std::thread &t : threads) {
               t.join();
            }
            printf("%s: %ld\n", ops.kind, counter);
            // The threads have been joined by now, so nobody waits on the condition variable;
            // destroying it with a waiter would panic.
            MXUser_DestroyCondVar(cv);
            ops.destroy(lock);
         }
      },
      options);
   EXPECT_FALSE(r.timedOut) << "threads still waited for the lock after " << kHangGuardSeconds
                            << " s: a wake-up was lost";
   EXPECT_EQ("recursive: 16000\nexclusive: 16000\n", r.out) << r.err;
}

TEST(MXUser, LockTakenBeforeTheFirstThreadStillExcludesIt)
{
   // In a child, so that the process surely has had one thread only when the lock is taken.
   ChildResult r = RunInChild([] {
      for (const LockOps &ops : kLockKinds) {
         void *lock = ops.create("early");
         ops.acquire(lock);
         std::atomic<bool> took{false};
         std::thread other([&] {
            ops.acquire(lock);
            took = true;
            ops.release(lock);
         });
         // Gives the other thread time to reach the lock and go to sleep on it.
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         // Must be read before the release, after which the other thread may rightly take the
         // lock.
         bool tookWhileHeld = took.load();
         ops.release(lock);  // must wake the sleeper
         other.join();
         printf("%s: %s\n", ops.kind, tookWhileHeld ? "taken while held" : "waited");
         ops.destroy(lock);
      }
   });
   EXPECT_EQ("recursive: waited\nexclusive: waited\n", r.out) << r.err;
   EXPECT_FALSE(r.timedOut);
}

TEST(MXUser, SignalsAndBroadcastsWakeEveryWaiterTheyOwe)
{
   // A queue of items handed through signals, then one broadcast for all: a lost wake-up shows as a waiter still
   // asleep when the 10-second timed waits would have to end it.
   MXUserExclLock *lock = MXUser_CreateExclLock("queue", 1);
   MXUserCondVar *cv = MXUser_CreateCondVarExclLock(lock);
   int items = 0;
   bool closed = false;
   std::atomic<int> taken{0};
   auto start = std::chrono::steady_clock::now();
   std::vector<std::thread> waiters;
   for (int t = 0; t < 4; t++) {
      waiters.emplace_back([&] {
         MXUser_AcquireExclLock(lock);
         for (;;) {
            // The condition is checked again after each wake-up, because another waiter may have
            // taken the item first, or the wait may have ended without a signal.
            while (items == 0 && !closed) {
               MXUser_TimedWaitCondVarExclLock(lock, cv, 10000);
            }
            // Reached with no items only once the queue is closed. Items still queued at closing
            // are taken first, which is why the total can be exactly 2000.
            if (items == 0) {
               break;
            }
            items--;
            taken++;
         }
         MXUser_ReleaseExclLock(lock);
      });
   }
   for (int i = 0; i < 2000; i++) {
      MXUser_AcquireExclLock(lock);
      items++;
      MXUser_SignalCondVar(cv);
      MXUser_ReleaseExclLock(lock);
   }
   MXUser_AcquireExclLock(lock);
   closed = true;
   MXUser_BroadcastCondVar(cv);
   MXUser_ReleaseExclLock(lock);
   for (std::thread &t : waiters) {
      t.join();
   }
   EXPECT_EQ(2000, taken.load());
   // Five seconds is half of one timed wait, so a waiter that had to sleep out its full time
   // cannot slip through.
   EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
   MXUser_DestroyCondVar(cv);
   MXUser_DestroyExclLock(lock);
}

/* One call site for every lock it makes. */
__attribute__((noinline)) static MXUserRecLock *
MakeUnnamedRecLock()
{
   // A lock created without a name gets one made up from the calling place, so the two locks made
   // here must share it. As a tail call this would return straight to the test, whose two calls
   // lie at different addresses.
   MXUserRecLock *lock = MXUser_CreateRecLock(nullptr, 0x42);
   asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
   return lock;
}

TEST(MXUser, HeaderCarriesNameSignatureAndSerial)
{
   MXUserRecLock *locks[2] = {MakeUnnamedRecLock(), MakeUnnamedRecLock()};
   MXUserExclLock *excl = MXUser_CreateExclLock(nullptr, 0x43);
   MXUserRWLock *rw = MXUser_CreateRWLock(nullptr, 0x44);
   MXUserHeader *h0 = (MXUserHeader *)locks[0];
   MXUserHeader *h1 = (MXUserHeader *)locks[1];
   MXUserHeader *hx = (MXUserHeader *)excl;
   MXUserHeader *hrw = (MXUserHeader *)rw;

   EXPECT_EQ(0, strncmp(h0->name, "R-0x", 4)) << h0->name;
   EXPECT_STREQ(h0->name, h1->name);
   EXPECT_EQ(0, strncmp(hx->name, "X-0x", 4)) << hx->name;
   EXPECT_EQ(0, strncmp(hrw->name, "RW-0x", 5)) << hrw->name;
   // Serial numbers follow the order of creation without gaps. This holds only while nothing else
   // creates a lock between these calls.
   EXPECT_EQ(h0->serialNumber + 1, h1->serialNumber);
   EXPECT_EQ(h1->serialNumber + 1, hx->serialNumber);
   // The top four bits of the signature tell the kind: 2 recursive, 4 exclusive, 1 read-write. The
   // lower 28 bits are the same for the recursive and the exclusive lock.
   EXPECT_EQ(2u, h0->signature >> 28);
   EXPECT_EQ(4u, hx->signature >> 28);
   EXPECT_EQ(1u, hrw->signature >> 28);
   EXPECT_EQ(h0->signature & 0x0FFFFFFFu, hx->signature & 0x0FFFFFFFu);
   EXPECT_EQ(0x42u, MXUser_GetRecLockRank(locks[0]));
   EXPECT_EQ(nullptr, MXUser_GetExternalLock(locks[0]));

   // Creation gives one reference and this adds a second, so two releases are needed to end the
   // lock.
   MXUser_AddRecLockRef(locks[0]);
   MXUser_ReleaseRecLockRef(locks[0]);
   MXUser_ReleaseRecLockRef(locks[0]);
   MXUser_DestroyRecLock(locks[1]);
   MXUser_DestroyExclLock(excl);
   MXUser_DestroyRWLock(rw);
   // The release and destroy calls must accept null.
   MXUser_ReleaseRecLockRef(nullptr);
   MXUser_DestroyExclLock(nullptr);
   MXUser_DestroyRWLock(nullptr);
}

TEST(MXUser, RanksDoNotRestrictTheOrderOfAcquisition)
{
   // Taking locks against their ranks must neither panic nor block: the child ends normally and says nothing.
   ChildResult r = RunInChild([] {
      InstallChildCapture();
      /* Two pairs, so that the test itself makes no lock-order cycle. */
      MXUserExclLock *high = MXUser_CreateExclLock("high", 0xF0000000);
      MXUserRecLock *low = MXUser_CreateRecLock("low", 0x10);
      // The first pair is taken from the higher rank to the lower, the second pair the other way
      // round.
      MXUser_AcquireExclLock(high);
      MXUser_AcquireRecLock(low);
      MXUser_ReleaseRecLock(low);
      MXUser_ReleaseExclLock(high);

      MXUserExclLock *high2 = MXUser_CreateExclLock("high2", 0xF0000000);
      MXUserRecLock *low2 = MXUser_CreateRecLock("low2", 0x10);
      MXUser_AcquireRecLock(low2);
      MXUser_AcquireExclLock(high2);
      MXUser_ReleaseExclLock(high2);
      MXUser_ReleaseRecLock(low2);

      MXUser_DestroyExclLock(high);
      MXUser_DestroyExclLock(high2);
      MXUser_ReleaseRecLockRef(low);
      MXUser_ReleaseRecLockRef(low2);
   });
   EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.err;
   // The child echoes its log to stderr, so an empty text shows that no warning was logged either.
   EXPECT_EQ("", r.err);
}

TEST(MXUser, CreateOnceRaceLeavesOneRegisteredLock)
{
   for (int kind = 0; kind < 3; kind++) {
      const int kThreads = 16;
      // The shared place the threads race to fill. It must start as null, which marks the lock as
      // not yet created.
      void *slot = nullptr;
      void *seen[kThreads];
      std::atomic<int> ready{0};
      // Each kind has its own name, so that locks from the previous round are not counted in this
      // one.
      std::string name = "once-" + std::to_string(kind);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; t++) {
         threads.emplace_back([&, t] {
            ready++;
            // The threads spin until all 16 have arrived, so that they enter the creation call
            // close together. Without this the first would often finish before the last had
            // started.
            while (ready.load() < kThreads) {
            }
            switch (kind) {
            case 0: seen[t] = MXUser_CreateRecLockOnce((MXUserRecLock **)&slot, name.c_str(), 1); break;
            case 1: seen[t] = MXUser_CreateExclLockOnce((MXUserExclLock **)&slot, name.c_str(), 1); break;
            default: seen[t] = MXUser_CreateRWLockOnce((MXUserRWLock **)&slot, name.c_str(), 1); break;
            }
         });
      }
      for (std::thread &t : threads) {
         t.join();
      }
      for (void *p : seen) {
         EXPECT_EQ(slot, p);
      }
      // Equal pointers alone would not show a leftover: a lock made by a thread that lost the race
      // must be off the list as well, so exactly one may carry the name.
      ListScan scan{name.c_str(), 0, {}};
      MXUserForEachLock(CountByName, &scan);
      EXPECT_EQ(1, scan.count) << name;
   }
}

// Removing the middle lock checks that its neighbours are joined up again and keep their order.
TEST(MXUser, LockListWalksInCreationOrder)
{
   MXUserExclLock *a = MXUser_CreateExclLock("order", 1);
   MXUserExclLock *b = MXUser_CreateExclLock("order", 1);
   MXUserExclLock *c = MXUser_CreateExclLock("order", 1);
   MXUser_DestroyExclLock(b);
   ListScan scan{"order", 0, {}};
   MXUserForEachLock(CountByName, &scan);
   ASSERT_EQ(2, scan.count);
   EXPECT_EQ(((MXUserHeader *)a)->serialNumber, scan.serials[0]);
   EXPECT_EQ(((MXUserHeader *)c)->serialNumber, scan.serials[1]);
   MXUser_DestroyExclLock(a);
   MXUser_DestroyExclLock(c);
}

// A null take function stands for the unheld state, in which the three queries must all say no.
// MXUSER_RW_LOCKED is true for either way of holding.
TEST(MXUser, ReadWriteQueriesFollowTheHoldState)
{
   MXUserRWLock *lock = MXUser_CreateRWLock("rw", 1);
   struct Case {
      void (*take)(MXUserRWLock *);
      bool read, write, either;
   };
   const Case cases[] = {
      {nullptr, false, false, false},
      {MXUser_AcquireForRead, true, false, true},
      {MXUser_AcquireForWrite, false, true, true},
   };
   for (const Case &c : cases) {
      if (c.take != nullptr) {
         c.take(lock);
      }
      EXPECT_EQ(c.read, MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_FOR_READ));
      EXPECT_EQ(c.write, MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_FOR_WRITE));
      EXPECT_EQ(c.either, MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_LOCKED));
      if (c.take != nullptr) {
         MXUser_ReleaseRWLock(lock);
      }
   }
   MXUser_DestroyRWLock(lock);
}

TEST(MXUser, ReadersShareAndAWriterExcludesThem)
{
   MXUserRWLock *lock = MXUser_CreateRWLock("share", 1);
   std::atomic<int> inside{0};
   std::atomic<int> peak{0};
   std::vector<std::thread> readers;
   for (int i = 0; i < 2; i++) {
      readers.emplace_back([&] {
         MXUser_AcquireForRead(lock);
         int now = ++inside;
         int expected = peak.load();
         // Raises the peak to the largest number seen. A failed exchange reloads the expected
         // value, so the loop ends as soon as another thread has stored an equal or higher one.
         while (now > expected && !peak.compare_exchange_weak(expected, now)) {
         }
         // The loop watches the peak and not the current count, because the first reader to leave
         // lowers the count and the other could then miss the moment. If readers shut each other
         // out, this loop would not end.
         while (peak.load() < 2) {  // both readers must be inside at once
         }
         --inside;
         MXUser_ReleaseRWLock(lock);
      });
   }
   for (std::thread &t : readers) {
      t.join();
   }
   EXPECT_EQ(2, peak.load());

   MXUser_AcquireForWrite(lock);
   std::atomic<bool> readerIn{false};
   std::thread reader([&] {
      MXUser_AcquireForRead(lock);
      readerIn = true;
      MXUser_ReleaseRWLock(lock);
   });
   // A reader that is merely slow also leaves the flag false. The pause can therefore let a broken
   // lock pass, but it cannot fail a working one.
   std::this_thread::sleep_for(std::chrono::milliseconds(50));
   EXPECT_FALSE(readerIn.load());
   MXUser_ReleaseRWLock(lock);
   reader.join();
   EXPECT_TRUE(readerIn.load());
   MXUser_DestroyRWLock(lock);
}

TEST(MXUser, MisuseDumpsTheLockAndEndsTheProcess)
{
   struct Case {
      const char *name;
      void (*misuse)();
      std::vector<std::string> expected;  // in this order on stderr
   };
   const Case cases[] = {
      {"read after read",
       [] {
          MXUserRWLock *l = MXUser_CreateRWLock("rwDeath", 0x77);
          MXUser_AcquireForRead(l);
          MXUser_AcquireForRead(l);
       },
       {"MXUserDumpRWLock: Read-write lock @ 0x", "\tname rwDeath\n", "\trank 0x77\n", "\tholderCount 1\n",
        "MXUserAcquisition: AcquireForRead after AcquireForRead\n"}},
      {"write after read",
       [] {
          MXUserRWLock *l = MXUser_CreateRWLock("rwDeath", 1);
          MXUser_AcquireForRead(l);
          MXUser_AcquireForWrite(l);
       },
       {"MXUserAcquisition: AcquireForWrite after AcquireForRead\n"}},
      {"read after write",
       [] {
          MXUserRWLock *l = MXUser_CreateRWLock("rwDeath", 1);
          MXUser_AcquireForWrite(l);
          MXUser_AcquireForRead(l);
       },
       {"MXUserAcquisition: AcquireForRead after AcquireForWrite\n"}},
      {"release unacquired rw",
       [] { MXUser_ReleaseRWLock(MXUser_CreateRWLock("rwDeath", 1)); },
       {"MXUser_ReleaseRWLock: Release of an unacquired read-write lock\n"}},
      {"destroy held rw",
       [] {
          MXUserRWLock *l = MXUser_CreateRWLock("rwDeath", 1);
          MXUser_AcquireForRead(l);
          MXUser_DestroyRWLock(l);
       },
       {"MXUser_DestroyRWLock: Destroy on an acquired read-write lock\n"}},
      {"destroy held exclusive",
       [] {
          // Two acquires, so that the dump has to show the nesting depth as "lock count 2".
          MXUserExclLock *l = MXUser_CreateExclLock("exclDeath", 0x55);
          MXUser_AcquireExclLock(l);
          MXUser_AcquireExclLock(l);
          MXUser_DestroyExclLock(l);
       },
       {"MXUserDumpExclLock: Exclusive lock @ ", "\tname exclDeath\n", "\trank 0x55\n", "\tlock count 2\n",
        "\taddress of owner data ", "MXUser_DestroyExclLock: Destroy of an acquired exclusive lock\n"}},
      {"destroy held recursive",
       [] {
          MXUserRecLock *l = MXUser_CreateRecLock("recDeath", 0x66);
          MXUser_AcquireRecLock(l);
          // Drops the last reference while the lock is held, so the dump shows no references but
          // still one hold.
          MXUser_ReleaseRecLockRef(l);
       },
       {"MXUserDumpRecLock: Recursive lock @ ", "\treference count 0\n", "\tlock count 1\n",
        "MXUserCondDestroyRecLock: Destroy of an acquired recursive lock\n"}},
      {"unknown query",
       [] { MXUser_IsCurThreadHoldingRWLock(MXUser_CreateRWLock("q", 1), 3); },
       {"MXUser_IsCurThreadHoldingRWLock: unknown query type 3\n"}},
   };
   for (const Case &c : cases) {
      // Each misuse needs its own child, because the panic ends the process it happens in.
      ChildResult r = RunInChild([&] {
         InstallChildCapture();
         c.misuse();
      });
      EXPECT_EQ(kPanicCaptureStatus, r.exitStatus) << c.name << "\n" << r.err;
      // The search position moves past each piece found, so the pieces must appear in the listed
      // order. A missing piece leaves it in place, and the remaining pieces are still looked for.
      size_t at = 0;
      for (const std::string &piece : c.expected) {
         size_t found = r.err.find(piece, at);
         EXPECT_NE(std::string::npos, found) << c.name << ": missing " << piece << "\n" << r.err;
         at = found == std::string::npos ? at : found + piece.size();
      }
   }
}

// No panic capture is installed here, so the library's own routine runs. It has to end the process
// with 255 and write nothing to stderr.
TEST(MXUser, DefaultPanicRoutineEndsTheProcessWithStatus255)
{
   ChildResult r = RunInChild([] {
      MXUserExclLock *l = MXUser_CreateExclLock("x", 1);
      MXUser_AcquireExclLock(l);
      MXUser_DestroyExclLock(l);
   });
   EXPECT_TRUE(r.exited);
   EXPECT_EQ(255, r.exitStatus);
   EXPECT_EQ("", r.err);
}

TEST(MXUser, CondVarWaitGivesUpAndRestoresTheWholeDepth)
{
   for (int kind = 0; kind < 2; kind++) {
      const LockOps &ops = kLockKinds[kind];
      void *lock = ops.create("cv");
      MXUserCondVar *cv = kind == 0 ? MXUser_CreateCondVarRecLock((MXUserRecLock *)lock)
                                    : MXUser_CreateCondVarExclLock((MXUserExclLock *)lock);
      // Atomic because the other thread spins on it without the lock. The two plain flags below
      // are written and read while the lock is held, or after the join.
      std::atomic<bool> waiting{false};
      bool signalled = false;
      bool otherTookDuringWait = false;
      std::thread other([&] {
         while (!waiting.load()) {
         }
         // The waiter raised its flag while holding the lock three deep. This call returns only
         // when the wait has given up all three levels, so the signal cannot come before the wait
         // begins.
         ops.acquire(lock);  // only possible once the waiter gave the lock up whole
         otherTookDuringWait = true;
         signalled = true;
         MXUser_SignalCondVar(cv);
         ops.release(lock);
      });
      ops.acquire(lock);
      ops.acquire(lock);
      ops.acquire(lock);
      waiting = true;
      // The loop guards against a wait that returns without a signal.
      while (!signalled) {
         if (kind == 0) {
            MXUser_WaitCondVarRecLock((MXUserRecLock *)lock, cv);
         } else {
            MXUser_WaitCondVarExclLock((MXUserExclLock *)lock, cv);
         }
      }
      other.join();
      EXPECT_TRUE(otherTookDuringWait) << ops.kind;
      EXPECT_TRUE(ops.isHeld(lock)) << ops.kind;
      // All three levels must be back after the wait: two releases still leave the lock held, and
      // the third frees it.
      ops.release(lock);
      ops.release(lock);
      EXPECT_FALSE(OtherThreadCanTake(ops, lock)) << ops.kind;
      ops.release(lock);
      EXPECT_TRUE(OtherThreadCanTake(ops, lock)) << ops.kind;
      MXUser_DestroyCondVar(cv);
      ops.destroy(lock);
   }
}

// The lock is held twice during both waits. After the second wait one release must still leave it
// held, which shows that a timeout restores the depth just as a signal does.
TEST(MXUser, TimedWaitsReturnAfterTheirTime)
{
   MXUserRecLock *lock = MXUser_CreateRecLock("timed", 1);
   MXUserCondVar *cv = MXUser_CreateCondVarRecLock(lock);
   MXUser_AcquireRecLock(lock);
   MXUser_AcquireRecLock(lock);
   auto start = std::chrono::steady_clock::now();
   MXUser_TimedWaitCondVarRecLock(lock, cv, 0);
   auto zero = std::chrono::steady_clock::now() - start;
   EXPECT_LT(zero, std::chrono::milliseconds(20));
   EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(lock));

   start = std::chrono::steady_clock::now();
   MXUser_TimedWaitCondVarRecLock(lock, cv, 50);
   EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
   MXUser_ReleaseRecLock(lock);
   EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(lock));
   EXPECT_FALSE(OtherThreadCanTake(kLockKinds[0], lock));
   MXUser_ReleaseRecLock(lock);
   // A broadcast without any waiter must simply return, and so must destroying a null condition
   // variable.
   MXUser_BroadcastCondVar(cv);
   MXUser_DestroyCondVar(cv);
   MXUser_DestroyCondVar(nullptr);
   MXUser_ReleaseRecLockRef(lock);
}

TEST(MXUser, CondVarMisuseEndsTheProcess)
{
   // A condition variable belongs to the lock it was created from. Waiting on it while holding a
   // different lock must panic, and the message names both locks.
   ChildResult wrongLock = RunInChild([] {
      PanicCapture_Install();
      MXUserExclLock *mine = MXUser_CreateExclLock("mine", 1);
      MXUserExclLock *other = MXUser_CreateExclLock("other", 1);
      MXUserCondVar *cv = MXUser_CreateCondVarExclLock(mine);
      MXUser_AcquireExclLock(other);
      MXUser_TimedWaitCondVarExclLock(other, cv, 10);
   });
   EXPECT_EQ(kPanicCaptureStatus, wrongLock.exitStatus);
   // The text is checked in two parts because the address between them changes from run to run.
   EXPECT_NE(std::string::npos, wrongLock.err.find("MXUserWaitCondVar: invalid use of lock other with condVar (0x"));
   EXPECT_NE(std::string::npos, wrongLock.err.find("; mine)\n"));

   ChildResult activeDestroy = RunInChild([] {
      PanicCapture_Install();
      MXUserExclLock *lock = MXUser_CreateExclLock("busy", 1);
      MXUserCondVar *cv = MXUser_CreateCondVarExclLock(lock);
      std::atomic<bool> started{false};
      std::thread waiter([&] {
         MXUser_AcquireExclLock(lock);
         // Set while the lock is held, so the main thread's acquire below can succeed only after
         // the wait has given the lock up. The condition variable then surely has a waiter when it
         // is destroyed. The panic ends the child there, so the waiting thread needs no join.
         started = true;
         MXUser_WaitCondVarExclLock(lock, cv);
      });
      while (!started.load()) {
      }
      MXUser_AcquireExclLock(lock);  // the waiter is inside its wait once this succeeds
      MXUser_DestroyCondVar(cv);
   });
   EXPECT_EQ(kPanicCaptureStatus, activeDestroy.exitStatus);
   EXPECT_NE(std::string::npos,
             activeDestroy.err.find("MXUser_DestroyCondVar: Attempted destroy on active condVar (0x"));
   EXPECT_NE(std::string::npos, activeDestroy.err.find("; busy)\n"));
}

TEST(MXUser, ExternalLockNeedsAllHooks)
{
   // Without hooks the binding must fail with null, and the panic query must answer false.
   EXPECT_EQ(nullptr, MXUser_BindExternalLock((void *)0x1234, 5));
   EXPECT_FALSE(MXUser_InPanic(nullptr, nullptr));
   // Run in a child so that the installed hooks do not stay behind for other tests in this
   // process.
   ChildResult r = RunInChild([] {
      // Static, because lambdas passed as plain function pointers cannot capture a local variable.
      static int acquired;
      // Five hooks are supplied and four are null, and the binding below must still succeed. The
      // hooks ignore their argument, so a made-up address can serve as the external lock.
      MXUser_InstallExternalHooks(
         nullptr, nullptr, [](void *) { acquired++; }, [](void *) { acquired--; },
         [](void *) { return true; }, [](void *) { return acquired > 0; }, [](void *) -> const char * { return "ext"; },
         nullptr, nullptr);
      MXUserRecLock *lock = MXUser_BindExternalLock((void *)0x1234, 5);
      MXUser_AcquireRecLock(lock);
      // The bound lock's name is the text from the name hook followed by " *". Whether it is held
      // is answered by the hook's counter.
      bool ok = lock != nullptr && strcmp(((MXUserHeader *)lock)->name, "ext *") == 0 &&
                MXUser_GetExternalLock(lock) == (void *)0x1234 && MXUser_IsCurThreadHoldingRecLock(lock);
      MXUser_ReleaseRecLock(lock);
      ok = ok && !MXUser_IsCurThreadHoldingRecLock(lock);
      MXUser_ReleaseRecLockRef(lock);
      // Ends the child at once and hands the combined result to the parent as its exit status.
      _exit(ok ? 0 : 1);
   });
   EXPECT_EQ(0, r.exitStatus);
}
