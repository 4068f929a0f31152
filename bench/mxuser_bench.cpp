/*
 * MXUser recursive and exclusive locks against the standard library's
 * mutexes: uncontended acquire/release pairs and a contended loop where
 * every thread takes the same lock.
 */
#include <benchmark/benchmark.h>

#include <mutex>

#include "lock/mxuser.h"

// Both locks are created during static initialisation, before main starts, so the timed loops pay
// only for acquire and release and never for creation.
static MXUserRecLock *gRecLock = MXUser_CreateRecLock("benchRec", 1);
static MXUserExclLock *gExclLock = MXUser_CreateExclLock("benchExcl", 1);
static std::recursive_mutex gStdRecursive;
static std::mutex gStdMutex;
// A plain long is enough even with four threads, because each increment happens while the lock
// under test is held. Moving one outside its acquire/release pair would make it a data race in the
// contended runs.
static long gCounter;

static void
BM_RecLockUncontended_Ours(benchmark::State &state)
{
   for (auto _ : state) {
      MXUser_AcquireRecLock(gRecLock);
      // DoNotOptimize makes the compiler treat the new value as used, so the work inside the lock
      // stays in the loop.
      benchmark::DoNotOptimize(++gCounter);
      MXUser_ReleaseRecLock(gRecLock);
   }
   state.counters["target"] = 1.5;
}
BENCHMARK(BM_RecLockUncontended_Ours);

static void
BM_RecLockUncontended_Ref(benchmark::State &state)
{
   for (auto _ : state) {
      gStdRecursive.lock();
      benchmark::DoNotOptimize(++gCounter);
      gStdRecursive.unlock();
   }
}
BENCHMARK(BM_RecLockUncontended_Ref);

static void
BM_RecLockNested_Ours(benchmark::State &state)
{
   // Taken once outside the timed loop, so each acquire inside it is a re-entry by the owner: the
   // depth goes from 1 to 2 and back to 1, and the lock never becomes free between iterations.
   MXUser_AcquireRecLock(gRecLock);
   for (auto _ : state) {
      MXUser_AcquireRecLock(gRecLock);
      benchmark::DoNotOptimize(++gCounter);
      MXUser_ReleaseRecLock(gRecLock);
   }
   // Balances the acquire before the loop. Without it this thread would keep the lock, and the
   // other threads of the contended run would wait forever.
   MXUser_ReleaseRecLock(gRecLock);
   state.counters["target"] = 1.5;
}
BENCHMARK(BM_RecLockNested_Ours);

static void
BM_RecLockNested_Ref(benchmark::State &state)
{
   // Relocking by the owner is allowed only for the recursive mutex; the same on gStdMutex would
   // be undefined behaviour.
   gStdRecursive.lock();
   for (auto _ : state) {
      gStdRecursive.lock();
      benchmark::DoNotOptimize(++gCounter);
      gStdRecursive.unlock();
   }
   gStdRecursive.unlock();
}
BENCHMARK(BM_RecLockNested_Ref);

static void
BM_ExclLockUncontended_Ours(benchmark::State &state)
{
   for (auto _ : state) {
      MXUser_AcquireExclLock(gExclLock);
      benchmark::DoNotOptimize(++gCounter);
      MXUser_ReleaseExclLock(gExclLock);
   }
   state.counters["target"] = 1.5;
}
BENCHMARK(BM_ExclLockUncontended_Ours);

static void
BM_ExclLockUncontended_Ref(benchmark::State &state)
{
   for (auto _ : state) {
      gStdMutex.lock();
      benchmark::DoNotOptimize(++gCounter);
      gStdMutex.unlock();
   }
}
BENCHMARK(BM_ExclLockUncontended_Ref);

static void
BM_RecLockContended_Ours(benchmark::State &state)
{
   for (auto _ : state) {
      MXUser_AcquireRecLock(gRecLock);
      benchmark::DoNotOptimize(++gCounter);
      MXUser_ReleaseRecLock(gRecLock);
   }
   // If all four threads set it, the report would show 4 * 1.5 = 6 instead of 1.5.
   if (state.thread_index() == 0) {  // counters add up over the threads
      state.counters["target"] = 1.5;
   }
}
// Four threads run the function at once on the one shared lock. Wall-clock time is used because a
// thread asleep on the lock uses no CPU time, so CPU time would hide the waiting.
BENCHMARK(BM_RecLockContended_Ours)->Threads(4)->UseRealTime();

static void
BM_RecLockContended_Ref(benchmark::State &state)
{
   for (auto _ : state) {
      gStdRecursive.lock();
      benchmark::DoNotOptimize(++gCounter);
      gStdRecursive.unlock();
   }
}
BENCHMARK(BM_RecLockContended_Ref)->Threads(4)->UseRealTime();

static void
BM_ExclLockContended_Ours(benchmark::State &state)
{
   for (auto _ : state) {
      MXUser_AcquireExclLock(gExclLock);
      benchmark::DoNotOptimize(++gCounter);
      MXUser_ReleaseExclLock(gExclLock);
   }
   if (state.thread_index() == 0) {  // counters add up over the threads
      state.counters["target"] = 1.5;
   }
}
BENCHMARK(BM_ExclLockContended_Ours)->Threads(4)->UseRealTime();

static void
BM_ExclLockContended_Ref(benchmark::State &state)
{
   // Each thread passes the loop's start barrier before the first lock, so thread start-up is not
   // timed.
   for (auto _ : state) {
      gStdMutex.lock();
      benchmark::DoNotOptimize(++gCounter);
      gStdMutex.unlock();
   }
}
BENCHMARK(BM_ExclLockContended_Ref)->Threads(4)->UseRealTime();

BENCHMARK_MAIN();
