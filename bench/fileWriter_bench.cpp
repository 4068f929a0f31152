/*
 * The object log's file writer against spdlog's rotating file sink: raw
 * throughput of whole lines in MB/s (both buffered, flushed every 100 lines,
 * as the writer's flush item does per run of writes), and the cost of rolling
 * with 64 KB lines and a 1 MB limit, so that every 16th line starts a file.
 * Both make every line as their loggers do: spdlog formats it into its
 * buffer, ours takes a message from the logger's cache, formats the text
 * into it and masks it.
 */
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "object/fileWriter.h"
#include "object/logMessage.h"
#include "object/logger.h"
#include "object/objectLog.h"

#include "benchFolder.h"

namespace {

const int kBatch = 100;
const size_t kLine = 120;
const size_t kBigLine = 64 * 1024;

void
RemoveFolder(const std::string &folder)
{
   std::string command = "rm -rf '" + folder + "'";
   (void)!system(command.c_str());
}

/* Writes lines of length bytes through a started file writer with the given size limit. */
void
RunOurs(benchmark::State &state, size_t length, const char *limitMB)
{
   std::string folder = BenchFolder();
   RCPtr<Logger> logger = LoggerManager::GetLogger("bench", "bench", false);
   RCPtr<FileWriter> writer(dynamic_cast<FileWriter *>(logger->AddWriter(LOG_WRITER_FILE).Get()));
   writer->SetProperty("folderPath", folder);
   writer->SetProperty("maxFileSizeMB", limitMB);
   writer->SetProperty("maxRollingFiles", "2");
   if (!logger->Start()) {
      state.SkipWithError("no log file");
      return;
   }
   writer->Flush();
   std::string text(length - 1, 'x');
   int inBatch = 0;
   for (auto _ : state) {
      RCPtr<LogMessage> message = logger->NewMessage(LOGGER_INFO, nullptr, 0);
      message->AppendLine("%s", text.c_str());
      message->MaskTagWords();
      writer->WriteOutput(message);
      if (++inBatch == kBatch || length > kLine) {
         writer->EndOutput();
         inBatch = 0;
      }
   }
   writer->EndOutput();
   LoggerManager::Shutdown();
   RemoveFolder(folder);
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

void
RunRef(benchmark::State &state, size_t length, size_t limit)
{
   std::string folder = BenchFolder();
   {
      auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(folder + "/spdlog.log", limit, 2);
      spdlog::logger logger("bench", sink);
      logger.set_pattern("%v");
      std::string text(length - 1, 'x');
      int inBatch = 0;
      for (auto _ : state) {
         logger.info("{}", text);
         if (++inBatch == kBatch || length > kLine) {
            logger.flush();
            inBatch = 0;
         }
      }
   }
   RemoveFolder(folder);
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

void
BM_FileWriterThroughput_Ours(benchmark::State &state)
{
   RunOurs(state, kLine, "64");
   state.counters["target"] = 1.0;
}
BENCHMARK(BM_FileWriterThroughput_Ours);

void
BM_FileWriterThroughput_Ref(benchmark::State &state)
{
   RunRef(state, kLine, 64u << 20);
}
BENCHMARK(BM_FileWriterThroughput_Ref);

void
BM_FileWriterRolling_Ours(benchmark::State &state)
{
   RunOurs(state, kBigLine, "1");
   state.counters["target"] = 1.0;
}
BENCHMARK(BM_FileWriterRolling_Ours);

void
BM_FileWriterRolling_Ref(benchmark::State &state)
{
   RunRef(state, kBigLine, 1u << 20);
}
BENCHMARK(BM_FileWriterRolling_Ref);

} // namespace

BENCHMARK_MAIN();
