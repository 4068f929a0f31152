/*
 * The default poll loop against the plain kernel mechanisms: the latency of
 * handing work to a loop thread (a zero-delay timer added from another thread,
 * up to the moment its callback ran) against an eventfd written to an epoll
 * loop and against GLib's idle callback on a main loop thread, and the cost of
 * adding and removing a timer while 10,000 others are pending against a
 * balanced tree behind ours's interface (TreeTimerQueue).
 */
#include <benchmark/benchmark.h>
#include <glib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "pollDefault/pollDefault.h"

static std::atomic<uint64_t> gRuns;

static void
CountRun(void *)
{
   gRuns.fetch_add(1, std::memory_order_release);
}

static void
AwaitRuns(uint64_t target)
{
   while (gRuns.load(std::memory_order_acquire) < target) {
   }
}

/* Hands zero-delay timers to a loop thread, one at a time; ratio is the target against the reference. */
static void
HandOffToLoop(benchmark::State &state, double ratio)
{
   PollDefault_Install(nullptr);
   bool stop = false;
   std::thread loop([&] { Poll_RunLoop(true, &stop, 0); });
   uint64_t target = gRuns.load();
   for (auto _ : state) {
      Poll_AddTimer(CountRun, nullptr, 0, false, nullptr);
      AwaitRuns(++target);
   }
   __atomic_store_n(&stop, true, __ATOMIC_RELEASE);
   Poll_NotifyChange(POLL_CS_MAIN);
   loop.join();
   Poll_Exit();
   state.counters["target"] = ratio;
}

/* Against the bare kernel hand-over, which has no timers to keep. */
static void
BM_CrossThreadWake_Ours(benchmark::State &state)
{
   HandOffToLoop(state, 1.5);
}
BENCHMARK(BM_CrossThreadWake_Ours)->UseRealTime();

static void
BM_CrossThreadWake_Ref(benchmark::State &state)
{
   int efd = eventfd(0, EFD_NONBLOCK);
   int ep = epoll_create1(0);
   struct epoll_event ev = {};
   ev.events = EPOLLIN;
   epoll_ctl(ep, EPOLL_CTL_ADD, efd, &ev);
   std::atomic<bool> stop{false};
   std::thread loop([&] {
      while (!stop.load(std::memory_order_acquire)) {
         struct epoll_event got;
         if (epoll_wait(ep, &got, 1, 1000) == 1) {
            uint64_t value;
            if (read(efd, &value, sizeof value) == sizeof value) {
               CountRun(nullptr);
            }
         }
      }
   });
   uint64_t target = gRuns.load();
   for (auto _ : state) {
      uint64_t one = 1;
      benchmark::DoNotOptimize(write(efd, &one, sizeof one));
      AwaitRuns(++target);
   }
   stop.store(true, std::memory_order_release);
   uint64_t one = 1;
   benchmark::DoNotOptimize(write(efd, &one, sizeof one));
   loop.join();
   close(ep);
   close(efd);
}
BENCHMARK(BM_CrossThreadWake_Ref)->UseRealTime();

// The same hand-over against GLib's main loop, which does the same work.
static void
BM_IdleHandOff_Ours(benchmark::State &state)
{
   HandOffToLoop(state, 1.0);
}
BENCHMARK(BM_IdleHandOff_Ours)->UseRealTime();

static gboolean
CountIdleRun(gpointer)
{
   CountRun(nullptr);
   return G_SOURCE_REMOVE;
}

static gboolean
QuitLoop(gpointer loop)
{
   g_main_loop_quit(static_cast<GMainLoop *>(loop));
   return G_SOURCE_REMOVE;
}

static void
BM_IdleHandOff_Ref(benchmark::State &state)
{
   GMainLoop *mainLoop = g_main_loop_new(nullptr, FALSE);
   std::thread loop([&] { g_main_loop_run(mainLoop); });
   uint64_t target = gRuns.load();
   for (auto _ : state) {
      g_idle_add(CountIdleRun, nullptr);
      AwaitRuns(++target);
   }
   g_idle_add(QuitLoop, mainLoop);
   loop.join();
   g_main_loop_unref(mainLoop);
}
BENCHMARK(BM_IdleHandOff_Ref)->UseRealTime();

static const int kPendingTimers = 10000;

/* The clock the poll loop reads for a timer's deadline. */
static int64_t
MonotonicMicros(void)
{
   struct timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

static void
BM_TimerInsert10k_Ours(benchmark::State &state)
{
   PollDefault_Install(nullptr);
   static int data[kPendingTimers];
   for (int i = 0; i < kPendingTimers; i++) {
      Poll_AddTimer(CountRun, &data[i], 1000000000LL + i, false, nullptr);
   }
   int mine;
   for (auto _ : state) {
      Poll_AddTimer(CountRun, &mine, 2000000000LL, false, nullptr);
      Poll_RemoveTimer(CountRun, &mine, false);
   }
   Poll_Exit();
   state.counters["target"] = 1.0;
}
BENCHMARK(BM_TimerInsert10k_Ours);

/*
 * A timer queue on a balanced tree with ours's interface: a timer is added
 * with a delay and removed by its callback and client data, so the queue
 * keeps an index from those to the timer; any thread may use it.
 */
class TreeTimerQueue {
public:
   explicit TreeTimerQueue(size_t expected) { index_.reserve(expected); }

   void Add(void (*callback)(void *), void *clientData, int64_t delayMicros)
   {
      std::lock_guard<std::mutex> hold(lock_);
      // Timers of one delay come in deadline order, so the end is the hint.
      auto at = byDeadline_.emplace_hint(byDeadline_.end(), MonotonicMicros() + delayMicros,
                                         Timer{callback, clientData});
      index_.emplace(Key{callback, clientData}, at);
   }

   bool Remove(void (*callback)(void *), void *clientData)
   {
      std::lock_guard<std::mutex> hold(lock_);
      auto found = index_.find(Key{callback, clientData});
      if (found == index_.end()) {
         return false;
      }
      byDeadline_.erase(found->second);
      index_.erase(found);
      return true;
   }

private:
   struct Timer {
      void (*callback)(void *);
      void *clientData;
   };
   using Key = std::pair<void (*)(void *), void *>;
   struct KeyHash {
      size_t operator()(const Key &key) const
      {
         return std::hash<void *>()(reinterpret_cast<void *>(key.first)) * 31 + std::hash<void *>()(key.second);
      }
   };

   std::mutex lock_;
   std::multimap<int64_t, Timer> byDeadline_;
   std::unordered_map<Key, std::multimap<int64_t, Timer>::iterator, KeyHash> index_;
};

static void
BM_TimerInsert10k_Ref(benchmark::State &state)
{
   TreeTimerQueue timers(kPendingTimers + 1);
   static int data[kPendingTimers];
   for (int i = 0; i < kPendingTimers; i++) {
      timers.Add(CountRun, &data[i], 1000000000LL + i);
   }
   int mine;
   for (auto _ : state) {
      timers.Add(CountRun, &mine, 2000000000LL);
      timers.Remove(CountRun, &mine);
   }
}
BENCHMARK(BM_TimerInsert10k_Ref);

BENCHMARK_MAIN();
