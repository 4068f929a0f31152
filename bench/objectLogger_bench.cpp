/*
 * The object logger against spdlog's file sink: lines a second from 1, 4 and
 * 8 threads with the caller's p50/p99 latency, the logger's heap allocations
 * per line in steady state, and the cost of a disabled call site.
 *
 * Ours writes through the product's file writer in a scratch folder. Async:
 * as it ships, buffered (lines queue; the logger's poll thread writes them
 * once a second, and past the queue limit the logging threads help), against
 * spdlog's async logger over basic_file_sink_mt. Sync: unbuffered (each line
 * written and flushed to the file before the call returns), against spdlog's
 * basic_file_sink_mt flushing every line, so that both promise the same.
 * Both put a time stamp, the level and the thread in front of the same text.
 */
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "object/logWriter.h"
#include "object/logger.h"
#include "object/objectLog.h"

#include "benchFolder.h"

/*
 * Heap allocations counted while counting is on, for the allocations-per-line
 * figure: the program's own malloc family in front of glibc's (operator new
 * comes here too).
 */
static std::atomic<bool> gCountAllocations{false};
static std::atomic<long> gAllocations{0};

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *p, size_t size);

static void
CountAllocation()
{
   if (gCountAllocations.load(std::memory_order_relaxed)) {
      gAllocations.fetch_add(1, std::memory_order_relaxed);
   }
}

extern "C" void *
malloc(size_t size)
{
   CountAllocation();
   return __libc_malloc(size);
}

extern "C" void *
calloc(size_t count, size_t size)
{
   CountAllocation();
   return __libc_calloc(count, size);
}

extern "C" void *
realloc(void *p, size_t size)
{
   CountAllocation();
   return __libc_realloc(p, size);
}

namespace {

const char kText[] = "request 12345 served from cache in 0.250 ms for client 10.0.0.7";

std::string
BenchPath(const char *name)
{
   const char *base = getenv("TMPDIR");
   return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qvbench-" + name + "-" +
          std::to_string(getpid()) + ".log";
}

/* The caller's latency of each call, kept per thread and merged into p50/p99 counters. */
class Latencies {
public:
   void Add(std::vector<double> &mine)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      all_.insert(all_.end(), mine.begin(), mine.end());
   }
   void Report(benchmark::State &state)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      if (all_.empty()) {
         return;
      }
      std::sort(all_.begin(), all_.end());
      state.counters["p50_ns"] = all_[all_.size() / 2];
      state.counters["p99_ns"] = all_[all_.size() * 99 / 100];
      all_.clear();
   }

private:
   std::mutex mutex_;
   std::vector<double> all_;
};

Latencies gLatencies;

/*
 * The threads of a run that logged their last line. The last of them drains
 * the logger (drain: writes out what is still queued) while the others wait,
 * all inside their timed loops, so that lines left queued count too.
 */
std::atomic<int> gFinishedThreads{0};
std::atomic<bool> gDrained{false};

template <class Call, class Drain>
void
TimedLoop(benchmark::State &state, Call call, Drain drain)
{
   if (state.thread_index() == 0) {
      gDrained = false;  // before the loop's start barrier, which every thread passes together
   }
   std::vector<double> mine;
   mine.reserve(1 << 16);
   benchmark::IterationCount done = 0;
   for (auto _ : state) {
      auto start = std::chrono::steady_clock::now();
      call();
      double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
      if (mine.size() < (1u << 16)) {
         mine.push_back(ns);
      }
      if (++done == state.max_iterations) {
         if (gFinishedThreads.fetch_add(1) + 1 == state.threads()) {
            drain();
            gFinishedThreads = 0;
            gDrained = true;
         }
         while (!gDrained) {
            std::this_thread::yield();
         }
      }
   }
   gLatencies.Add(mine);
   state.SetItemsProcessed(state.iterations());
}

RCPtr<Logger> gLogger;
std::string gFolder;

/* The default logger with the product's file writer in a scratch folder, buffered as it ships or not. */
void
StartOurs(bool buffered)
{
   static int run = 0;
   gFolder = BenchFolder();
   gLogger = LoggerManager::GetLogger("bench" + std::to_string(run++), "bench", true);
   RCPtr<LogWriter> writer = gLogger->AddWriter(LOG_WRITER_FILE);
   writer->SetProperty("folderPath", gFolder);
   if (!buffered) {
      writer->SetBuffering(false);
   }
   gLogger->Start();
}

void
StopOurs()
{
   LoggerManager::Shutdown();
   gLogger.Reset();
   (void)!system(("rm -rf '" + gFolder + "'").c_str());
}

void
RunOurLines(benchmark::State &state, bool buffered)
{
   if (state.thread_index() == 0) {
      StartOurs(buffered);
   }
   TimedLoop(
      state, [] { LogPrintf("void Bench::Serve(int)", LOGGER_INFO, "%s", kText); },
      [] { gLogger->GetWriter(LOG_WRITER_FILE)->Flush(); });
   if (state.thread_index() == 0) {
      StopOurs();
      gLatencies.Report(state);
      state.counters["target"] = 1.0;
   }
}

void
BM_LinesSync_Ours(benchmark::State &state)
{
   RunOurLines(state, false);
}
BENCHMARK(BM_LinesSync_Ours)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void
BM_LinesAsync_Ours(benchmark::State &state)
{
   RunOurLines(state, true);
}
BENCHMARK(BM_LinesAsync_Ours)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

std::shared_ptr<spdlog::logger> gSpd;

void
BM_LinesSync_Ref(benchmark::State &state)
{
   if (state.thread_index() == 0) {
      auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(BenchPath("spdlog"), true);
      gSpd = std::make_shared<spdlog::logger>("sync", sink);
      gSpd->set_pattern("%Y-%m-%d %H:%M:%S.%e <%t> [%P] %L %v");
      gSpd->flush_on(spdlog::level::info);
   }
   TimedLoop(
      state, [] { gSpd->info("Serve(): {}", kText); }, [] { gSpd->flush(); });
   if (state.thread_index() == 0) {
      gSpd.reset();
      unlink(BenchPath("spdlog").c_str());
      gLatencies.Report(state);
   }
}
BENCHMARK(BM_LinesSync_Ref)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void
BM_LinesAsync_Ref(benchmark::State &state)
{
   if (state.thread_index() == 0) {
      spdlog::init_thread_pool(spdlog::details::default_async_q_size, 1);
      auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(BenchPath("spdlog-async"), true);
      gSpd = std::make_shared<spdlog::async_logger>("async", sink, spdlog::thread_pool(),
                                                    spdlog::async_overflow_policy::block);
      gSpd->set_pattern("%Y-%m-%d %H:%M:%S.%e <%t> [%P] %L %v");
   }
   // Its flush only queues a request: the pool's end writes everything queued, and waits for it.
   TimedLoop(
      state, [] { gSpd->info("Serve(): {}", kText); },
      [] {
         gSpd.reset();
         spdlog::shutdown();
      });
   if (state.thread_index() == 0) {
      unlink(BenchPath("spdlog-async").c_str());
      gLatencies.Report(state);
   }
}
BENCHMARK(BM_LinesAsync_Ref)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

/* Steady state: after a warm-up, lines below 255 characters should allocate nothing. */
void
BM_AllocationsPerLine(benchmark::State &state)
{
   StartOurs(true);
   for (int i = 0; i < 1000; i++) {
      LogPrintf("void Bench::Serve(int)", LOGGER_INFO, "%s", kText);
   }
   gAllocations = 0;
   gCountAllocations = true;
   for (auto _ : state) {
      LogPrintf("void Bench::Serve(int)", LOGGER_INFO, "%s", kText);
   }
   gCountAllocations = false;
   state.counters["allocs_per_line"] =
      static_cast<double>(gAllocations.load()) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
   StopOurs();
}
BENCHMARK(BM_AllocationsPerLine);

void
BM_DisabledCall_Ours(benchmark::State &state)
{
   StartOurs(true);
   for (auto _ : state) {
      if (IsLogLevelEnabled(LOGGER_DEBUG)) {
         LogPrintf("void Bench::Serve(int)", LOGGER_DEBUG, "%s", kText);
      }
      benchmark::ClobberMemory();
   }
   StopOurs();
   state.counters["target"] = 1.0;  // both read one level and compare
}
BENCHMARK(BM_DisabledCall_Ours);

void
BM_DisabledCall_Ref(benchmark::State &state)
{
   auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(BenchPath("spdlog-off"), true);
   spdlog::logger logger("off", sink);
   logger.set_level(spdlog::level::info);
   for (auto _ : state) {
      logger.debug("Serve(): {}", kText);
      benchmark::ClobberMemory();
   }
   unlink(BenchPath("spdlog-off").c_str());
}
BENCHMARK(BM_DisabledCall_Ref);

}  // namespace

BENCHMARK_MAIN();
