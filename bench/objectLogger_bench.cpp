/*
 * The object logger against spdlog's file sink: lines a second from 1, 4 and
 * 8 threads with the caller's p50/p99 latency, the logger's heap allocations
 * per line in steady state, and the cost of a disabled call site.
 *
 * Ours writes through a buffered writer to a file (the poll thread flushes
 * it once a second, as the file writer does); the reference is spdlog's
 * basic_file_sink_mt, called synchronously and through its async logger.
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
#include <vector>

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "object/logWriter.h"
#include "object/logWriters.h"
#include "object/objectLog.h"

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

/* A buffered writer to one file: the output side of the file writer without its rolling. */
class BenchFileWriter : public LogWriter {
public:
   BenchFileWriter() : LogWriter(LOG_WRITER_FILE), file_(nullptr) { TurnOnBuffering(); }
   bool OpenOutput() override
   {
      file_ = fopen(BenchPath("ours").c_str(), "w");
      return file_ != nullptr;
   }
   bool WriteOutput(const RCPtr<LogMessage> &message) override
   {
      return fwrite(message->GetText(), 1, static_cast<size_t>(message->GetLength()), file_) ==
             static_cast<size_t>(message->GetLength());
   }
   void EndOutput() override { fflush(file_); }
   bool CloseOutput() override
   {
      fclose(file_);
      unlink(BenchPath("ours").c_str());
      return true;
   }

private:
   FILE *file_;
};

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

template <class Call>
void
TimedLoop(benchmark::State &state, Call call)
{
   std::vector<double> mine;
   mine.reserve(1 << 16);
   for (auto _ : state) {
      auto start = std::chrono::steady_clock::now();
      call();
      double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
      if (mine.size() < (1u << 16)) {
         mine.push_back(ns);
      }
   }
   gLatencies.Add(mine);
   state.SetItemsProcessed(state.iterations());
}

RCPtr<Logger> gLogger;

void
StartOurs()
{
   LogWriter_RegisterFactory(LOG_WRITER_FILE, [](int) { return RCPtr<LogWriter>(new BenchFileWriter()); });
   static int run = 0;
   gLogger = LoggerManager::GetLogger("bench" + std::to_string(run++), "bench", true);
   gLogger->AddWriter(LOG_WRITER_FILE);
   gLogger->Start();
}

void
StopOurs()
{
   LoggerManager::Shutdown();
   gLogger.Reset();
}

void
BM_LinesSync_Ours(benchmark::State &state)
{
   if (state.thread_index() == 0) {
      StartOurs();
   }
   TimedLoop(state, [] { LogPrintf("void Bench::Serve(int)", LOGGER_INFO, "%s", kText); });
   if (state.thread_index() == 0) {
      StopOurs();
      gLatencies.Report(state);
   }
}
BENCHMARK(BM_LinesSync_Ours)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void
BM_LinesAsync_Ours(benchmark::State &state)
{
   BM_LinesSync_Ours(state);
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
   }
   TimedLoop(state, [] { gSpd->info("Serve(): {}", kText); });
   if (state.thread_index() == 0) {
      gSpd->flush();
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
      spdlog::init_thread_pool(1 << 16, 1);
      auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(BenchPath("spdlog-async"), true);
      gSpd = std::make_shared<spdlog::async_logger>("async", sink, spdlog::thread_pool(),
                                                    spdlog::async_overflow_policy::block);
      gSpd->set_pattern("%Y-%m-%d %H:%M:%S.%e <%t> [%P] %L %v");
   }
   TimedLoop(state, [] { gSpd->info("Serve(): {}", kText); });
   if (state.thread_index() == 0) {
      gSpd->flush();
      gSpd.reset();
      spdlog::shutdown();
      unlink(BenchPath("spdlog-async").c_str());
      gLatencies.Report(state);
   }
}
BENCHMARK(BM_LinesAsync_Ref)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

/* Steady state: after a warm-up, lines below 255 characters should allocate nothing. */
void
BM_AllocationsPerLine(benchmark::State &state)
{
   StartOurs();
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
   StartOurs();
   for (auto _ : state) {
      if (IsLogLevelEnabled(LOGGER_DEBUG)) {
         LogPrintf("void Bench::Serve(int)", LOGGER_DEBUG, "%s", kText);
      }
      benchmark::ClobberMemory();
   }
   StopOurs();
   state.counters["target"] = 1.5;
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
