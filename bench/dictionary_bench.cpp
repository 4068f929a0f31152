// Loading a large configuration file: our dictionary against GLib's key file
// parser on an equivalent file (the same names, values and comments, the
// names split into groups as key files need them).

#include <benchmark/benchmark.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "user/dictionary.h"

namespace {

const int kLines = 100000;
const int kGroupSize = 1000;

/* Writes the text to a new file under TMPDIR (or /tmp); the caller removes it. */
std::string
WriteTemp(const std::string &text)
{
   const char *tmp = getenv("TMPDIR");
   std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/qvbench-dict-XXXXXX";
   int fd = mkstemp(&path[0]);
   if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size()) {
      abort();
   }
   close(fd);
   return path;
}

/* Every tenth line a comment; the rest name = "value" lines. */
std::string
DictionaryText()
{
   std::string text = "# generated settings\n.encoding = \"UTF-8\"\n";
   for (int i = 2; i < kLines; i++) {
      if (i % 10 == 0) {
         text += "# note " + std::to_string(i) + "\n";
      } else {
         text += "group" + std::to_string(i / kGroupSize) + ".option" + std::to_string(i) + " = \"value " +
                 std::to_string(i * 7) + "\"\n";
      }
   }
   return text;
}

std::string
KeyFileText()
{
   std::string text = "# generated settings\n";
   for (int i = 1; i < kLines; i++) {
      if (i % kGroupSize == 1) {
         text += "[group" + std::to_string(i / kGroupSize) + "]\n";
      } else if (i % 10 == 0) {
         text += "# note " + std::to_string(i) + "\n";
      } else {
         text += "option" + std::to_string(i) + "=value " + std::to_string(i * 7) + "\n";
      }
   }
   return text;
}

void
BM_DictLoad_Ours(benchmark::State &state)
{
   std::string path = WriteTemp(DictionaryText());
   for (auto _ : state) {
      Dictionary *dict = Dictionary_New();
      if (!Dictionary_Load(dict, path.c_str(), nullptr)) {
         state.SkipWithError("load failed");
      }
      benchmark::DoNotOptimize(dict->numEntries);
      Dictionary_Delete(dict);
   }
   unlink(path.c_str());
   state.SetItemsProcessed(state.iterations() * kLines);
   state.counters["target"] = 1.0;
}
BENCHMARK(BM_DictLoad_Ours)->Unit(benchmark::kMillisecond);

void
BM_DictLoad_Ref(benchmark::State &state)
{
   std::string path = WriteTemp(KeyFileText());
   for (auto _ : state) {
      GKeyFile *file = g_key_file_new();
      GError *error = nullptr;
      if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error)) {
         state.SkipWithError(error->message);
         g_error_free(error);
      }
      benchmark::DoNotOptimize(file);
      g_key_file_free(file);
   }
   unlink(path.c_str());
   state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_DictLoad_Ref)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
