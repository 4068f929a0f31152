/*
 * The object runtime's counting and synchronisation against the standard
 * library: RCObject AddRef/Release (one process-wide lock) against
 * std::shared_ptr copies, an RtEvent ping-pong between two threads against
 * a condition variable, and RtMutex against std::recursive_mutex.
 */
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "object/rcObject.h"
#include "object/rtEvent.h"
#include "object/rtMutex.h"

namespace {

/*
 * The programs always run several threads. Once a process has made a thread
 * the standard library counts shared_ptr references with atomic
 * instructions, so one thread is made up front to measure the reference as
 * the programs see it, whichever benchmarks are filtered in.
 */
const bool gMultiThreaded = [] {
   std::thread([] {}).join();
   return true;
}();

class Payload : public RCObject {};

RCPtr<Payload> gShared(new Payload);
std::shared_ptr<int> gStdShared = std::make_shared<int>(1);
RtMutex gRtMutex(false, "");
std::recursive_mutex gStdRecursive;
long gCounter;

void
BM_AddRefRelease_Ours(benchmark::State &state)
{
   Payload *object = gShared.Get();
   for (auto _ : state) {
      object->AddRef();
      benchmark::DoNotOptimize(object->Release());
   }
   // Counters add up over the threads: one thread states it.
   if (state.thread_index() == 0) {
      state.counters["target"] = 1.0;
   }
}
BENCHMARK(BM_AddRefRelease_Ours)->Threads(1)->Threads(8)->UseRealTime();

void
BM_AddRefRelease_Ref(benchmark::State &state)
{
   for (auto _ : state) {
      std::shared_ptr<int> copy = gStdShared;
      benchmark::DoNotOptimize(copy);
   }
}
BENCHMARK(BM_AddRefRelease_Ref)->Threads(1)->Threads(8)->UseRealTime();

void
BM_RCPtrCopy_Ours(benchmark::State &state)
{
   for (auto _ : state) {
      RCPtr<Payload> copy = gShared;
      benchmark::DoNotOptimize(copy);
   }
   state.counters["target"] = 1.0;
}
BENCHMARK(BM_RCPtrCopy_Ours);

void
BM_RCPtrCopy_Ref(benchmark::State &state)
{
   for (auto _ : state) {
      std::shared_ptr<int> copy = gStdShared;
      benchmark::DoNotOptimize(copy);
   }
}
BENCHMARK(BM_RCPtrCopy_Ref);

void
BM_MutexUncontended_Ours(benchmark::State &state)
{
   for (auto _ : state) {
      gRtMutex.Acquire(RT_INFINITE);
      benchmark::DoNotOptimize(++gCounter);
      gRtMutex.Release();
   }
   state.counters["target"] = 2.0;
}
BENCHMARK(BM_MutexUncontended_Ours);

void
BM_MutexUncontended_Ref(benchmark::State &state)
{
   for (auto _ : state) {
      gStdRecursive.lock();
      benchmark::DoNotOptimize(++gCounter);
      gStdRecursive.unlock();
   }
}
BENCHMARK(BM_MutexUncontended_Ref);

void
BM_MutexNested_Ours(benchmark::State &state)
{
   gRtMutex.Acquire(RT_INFINITE);
   for (auto _ : state) {
      gRtMutex.Acquire(RT_INFINITE);
      benchmark::DoNotOptimize(++gCounter);
      gRtMutex.Release();
   }
   gRtMutex.Release();
   state.counters["target"] = 2.0;
}
BENCHMARK(BM_MutexNested_Ours);

void
BM_MutexNested_Ref(benchmark::State &state)
{
   gStdRecursive.lock();
   for (auto _ : state) {
      gStdRecursive.lock();
      benchmark::DoNotOptimize(++gCounter);
      gStdRecursive.unlock();
   }
   gStdRecursive.unlock();
}
BENCHMARK(BM_MutexNested_Ref);

/* One round trip: this thread signals the partner and waits for its answer. */
void
BM_EventPingPong_Ours(benchmark::State &state)
{
   RtEvent ping(false, false, "");
   RtEvent pong(false, false, "");
   bool stop = false;
   std::thread partner([&] {
      for (;;) {
         ping.Wait(RT_INFINITE);
         if (__atomic_load_n(&stop, __ATOMIC_ACQUIRE)) {
            return;
         }
         pong.Set();
      }
   });
   for (auto _ : state) {
      ping.Set();
      pong.Wait(RT_INFINITE);
   }
   __atomic_store_n(&stop, true, __ATOMIC_RELEASE);
   ping.Set();
   partner.join();
   state.counters["target"] = 2.0;
}
BENCHMARK(BM_EventPingPong_Ours)->UseRealTime();

/* The same round trip over two auto-reset flags guarded by condition variables. */
struct StdEvent {
   std::mutex mutex;
   std::condition_variable changed;
   bool signalled = false;
   void Set()
   {
      {
         std::lock_guard<std::mutex> guard(mutex);
         signalled = true;
      }
      changed.notify_one();
   }
   void Wait()
   {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [this] { return signalled; });
      signalled = false;
   }
};

void
BM_EventPingPong_Ref(benchmark::State &state)
{
   StdEvent ping;
   StdEvent pong;
   bool stop = false;
   std::thread partner([&] {
      for (;;) {
         ping.Wait();
         if (__atomic_load_n(&stop, __ATOMIC_ACQUIRE)) {
            return;
         }
         pong.Set();
      }
   });
   for (auto _ : state) {
      ping.Set();
      pong.Wait();
   }
   __atomic_store_n(&stop, true, __ATOMIC_RELEASE);
   ping.Set();
   partner.join();
}
BENCHMARK(BM_EventPingPong_Ref)->UseRealTime();

/* A set and wait on one thread: the event's own cost without a wake-up. */
void
BM_EventSetWait_Ours(benchmark::State &state)
{
   RtEvent event(false, false, "");
   for (auto _ : state) {
      event.Set();
      benchmark::DoNotOptimize(event.Wait(0));
   }
   state.counters["target"] = 2.0;
}
BENCHMARK(BM_EventSetWait_Ours);

void
BM_EventSetWait_Ref(benchmark::State &state)
{
   StdEvent event;
   for (auto _ : state) {
      event.Set();
      event.Wait();
   }
}
BENCHMARK(BM_EventSetWait_Ref);

}  // namespace

BENCHMARK_MAIN();
