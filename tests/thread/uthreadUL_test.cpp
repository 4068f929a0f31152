/*
 * Exercises the counting semaphore through its public calls: single downs against a known count, a
 * timed wait, a run with many threads, racing singleton creation and a destroy under a waiting
 * thread. The in-process tests join their threads before they destroy the semaphore those threads
 * used. The last test runs in a child process because its destroy is expected to end the process,
 * and the parent then reads the exit status and the dumped text. The helpers supply a clock for
 * bounding waits and a way to see that a thread has really gone to sleep.
 */
#include "thread/uthreadUL.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "misc/panic.h"
#include "support/logCapture.h"
#include "support/runInChild.h"

namespace {

/* Whether a thread of this process is asleep ("S" in its stat line). */
bool
ThreadSleeps(pid_t tid)
{
   // A thread that has ended has no such file; the line then stays empty and the answer is false.
   std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
   std::string line;
   std::getline(stat, line);
   // The command name is in parentheses and may itself hold spaces or brackets, so the state is
   // looked for after the last one: "12 (a) b) S 1" still yields " S ".
   size_t end = line.rfind(')');
   return end != std::string::npos && line.compare(end + 1, 3, " S ") == 0;
}

uint64_t
MonotonicMs()
{
   struct timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   // Both parts are cut to whole milliseconds: 2 s and 345678901 ns give 2345.
   return (uint64_t)now.tv_sec * 1000 + (uint64_t)now.tv_nsec / 1000000;
}

TEST(SemaphoreTest, DownOperationsAgainstTheCount)
{
   struct Case {
      const char *what;
      int ups;
      // Lambdas without captures convert to this plain pointer, which lets the timed forms, with
      // their extra argument, share a column with the try form.
      bool (*down)(MXUserSemaphore *);
      bool expected;
   } cases[] = {
      {"timed 0 ms at 0", 0, [](MXUserSemaphore *s) { return MXUser_TimedDownSemaphore(s, 0); }, false},
      {"timed 0 ms after up", 1, [](MXUserSemaphore *s) { return MXUser_TimedDownSemaphore(s, 0); }, true},
      {"timed ns after up", 1, [](MXUserSemaphore *s) { return MXUser_TimedDownSemaphoreNS(s, 30000000000u); }, true},
      {"try at 0", 0, MXUser_TryDownSemaphore, false},
      {"try after up", 1, MXUser_TryDownSemaphore, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // A new semaphore for each row keeps a unit left by one case from satisfying the next.
      MXUserSemaphore *sema = MXUser_CreateSemaphore("table", 0);
      for (int i = 0; i < c.ups; i++) {
         MXUser_UpSemaphore(sema);
      }
      // None of them waits: a down that waited would take the 30 s time-out.
      uint64_t start = MonotonicMs();
      EXPECT_EQ(c.down(sema), c.expected);
      EXPECT_LT(MonotonicMs() - start, 10000u);
      // One down took the only unit: the count is 0 again.
      EXPECT_FALSE(MXUser_TryDownSemaphore(sema));
      MXUser_DestroySemaphore(sema);
   }
   MXUser_DestroySemaphore(nullptr);
}

TEST(SemaphoreTest, TimedDownWaitsAboutItsTimeOut)
{
   MXUserSemaphore *sema = MXUser_CreateSemaphore(nullptr, 0);
   uint64_t start = MonotonicMs();
   EXPECT_FALSE(MXUser_TimedDownSemaphore(sema, 200));
   uint64_t waited = MonotonicMs() - start;
   // The clock truncates both readings, so a full 200 ms wait can read as 199. The upper bound
   // only has to catch a wait that is far too long.
   EXPECT_GE(waited, 190u);
   EXPECT_LT(waited, 5000u);

   // Normally the up arrives while the main thread is already waiting. If it came first, the count
   // of 1 would satisfy the down just the same.
   std::thread poster([sema] {
      usleep(50000);
      MXUser_UpSemaphore(sema);
   });
   EXPECT_TRUE(MXUser_TimedDownSemaphore(sema, 30000));
   poster.join();
   MXUser_DestroySemaphore(sema);
}

TEST(SemaphoreTest, ProducersAndConsumersConserveTheCount)
{
   const int kProducers = 4, kConsumers = 3, kPerProducer = 3000;
   const int kTotal = kProducers * kPerProducer;
   MXUserSemaphore *sema = MXUser_CreateSemaphore("nxm", 0);
   std::atomic<int> taken{0};
   std::vector<std::thread> threads;
   for (int p = 0; p < kProducers; p++) {
      threads.emplace_back([sema] {
         for (int i = 0; i < kPerProducer; i++) {
            MXUser_UpSemaphore(sema);
         }
      });
   }
   for (int c = 0; c < kConsumers; c++) {
      // The consumer number is captured by value, since the loop changes its variable while the
      // threads run.
      threads.emplace_back([sema, &taken, c] {
         // Mix the three down forms; stop once all units are taken.
         while (taken.load() < kTotal) {
            // No form may wait without limit: taken is read again only between downs, so a
            // consumer blocked after the last unit went elsewhere would never finish. The third
            // form's 1000000 ns is 1 ms.
            bool got = c == 0   ? MXUser_TryDownSemaphore(sema)
                       : c == 1 ? MXUser_TimedDownSemaphore(sema, 10)
                                : (MXUser_TimedDownSemaphoreNS(sema, 1000000));
            if (got) {
               taken.fetch_add(1);
            }
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_EQ(taken.load(), kTotal);
   // All 12000 units are accounted for, so one more here would mean the count had grown by itself.
   EXPECT_FALSE(MXUser_TryDownSemaphore(sema));
   MXUser_DestroySemaphore(sema);
}

TEST(SemaphoreTest, SingletonIsCreatedOnceUnderRace)
{
   MXUserSemaphore *slot = nullptr;
   // Sized before the threads start, so each thread writes its own element and no lock is needed.
   std::vector<MXUserSemaphore *> seen(8);
   std::vector<std::thread> threads;
   for (size_t i = 0; i < seen.size(); i++) {
      threads.emplace_back([&slot, &seen, i] { seen[i] = MXUser_CreateSingletonSemaphore(&slot, "single", 0); });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   for (MXUserSemaphore *s : seen) {
      // Threads that lose the race must get the winner's pointer, which is why a single destroy is
      // enough.
      EXPECT_EQ(s, slot);
   }
   MXUser_DestroySemaphore(slot);
}

TEST(SemaphoreTest, DestroyWhileWaitedOnDumpsAndEnds)
{
   ChildResult child = RunInChild([] {
      Panic_SetRoutine(Panic_FatalV);
      LogCapture log(LOG_WARNING);
      log.EchoToStdout();
      MXUserSemaphore *sema = MXUser_CreateSemaphore("busy", 0x1234);
      std::atomic<pid_t> waiterTid{0};
      std::thread waiter([sema, &waiterTid] {
         // Stored before the down, because the main thread needs the id to watch this thread fall
         // asleep.
         waiterTid = (pid_t)syscall(SYS_gettid);
         MXUser_DownSemaphore(sema);
      });
      // Past its tid the waiter only enters the down, where the one place it sleeps is the wait.
      while (waiterTid.load() == 0 || !ThreadSleeps(waiterTid.load())) {
         usleep(1000);
      }
      // The process should end in this call. If it returned, destroying the unjoined std::thread
      // would call std::terminate, and the child would not exit normally.
      MXUser_DestroySemaphore(sema);
   });
   EXPECT_TRUE(child.exited);
   EXPECT_EQ(child.exitStatus, 255);
   for (const char *line : {"MXUserDumpSemaphore: semaphore @ ", "\tname busy", "\trank 0x1234",
                            "\treference count 1", "MXUser_DestroySemaphore: Attempted destroy on semaphore while in use"}) {
      EXPECT_NE(child.out.find(line), std::string::npos) << line << "\n" << child.out;
   }
}

}  // namespace
