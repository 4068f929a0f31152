/*
 * Log lines a second into the log file against spdlog's basic file sink:
 * the same text per line, both with a UTC time stamp, a level word and the
 * thread, both writing every line to the file as it comes.
 */
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "log/fileOutput.h"
#include "misc/thread.h"

#include "benchFolder.h"

namespace {

const char kText[] = "request 12345 served from cache in 0.250 ms for client 10.0.0.7";

/* No throttle, and the file starts again every 64 MB so the run does not fill the disk. */
int32_t
BenchInt32(const LogConfigAccessors *, int32_t def, const char *key)
{
   if (strcmp(key, "log.throttleBytesPerSec") == 0 || strcmp(key, "log.keepOld") == 0) {
      return 0;
   }
   if (strcmp(key, "log.rotateSize") == 0) {
      return 64 << 20;
   }
   return def;
}

void
BM_LogFile_Ours(benchmark::State &state)
{
   std::string folder = BenchFolder();
   Thread_SetCurrentName("bench");
   Log_SetFileOutputFolders(nullptr, folder.c_str());
   LogConfigAccessors accessors = *Log_DefaultConfigAccessors();
   accessors.getInt32 = BenchInt32;
   LogOutput *out = Log_CreateFileOutput(nullptr, nullptr, &accessors, false);
   if (out == nullptr) {
      state.SkipWithError("no log file");
      return;
   }
   std::string path = Log_GetFileOutputPath(out);
   for (auto _ : state) {
      Log_Info("%s\n", kText);
   }
   Log_DetachAll();
   unlink(path.c_str());
   rmdir(folder.c_str());
   Log_SetFileOutputFolders(nullptr, nullptr);
   state.SetItemsProcessed(state.iterations());
   state.counters["target"] = 1.0;
}
BENCHMARK(BM_LogFile_Ours);

void
BM_LogFile_Ref(benchmark::State &state)
{
   std::string folder = BenchFolder();
   std::string path = folder + "/spdlog.log";
   {
      auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
      spdlog::logger logger("bench", sink);
      logger.set_pattern("%Y-%m-%dT%H:%M:%S.%eZ In(05) %t %v", spdlog::pattern_time_type::utc);
      logger.flush_on(spdlog::level::info);
      for (auto _ : state) {
         logger.info("{}", kText);
      }
   }
   unlink(path.c_str());
   rmdir(folder.c_str());
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogFile_Ref);

}  // namespace

BENCHMARK_MAIN();
