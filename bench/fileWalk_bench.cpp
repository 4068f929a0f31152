// Listing a large directory: the file module's walk (UTF-8 check, the set of
// names already handed out, copies for the caller) against a plain readdir
// loop that copies the names, on the log folders' scale and beyond.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file/file.h"

/* A folder of count empty files, made once per count and removed at exit. */
static const std::string &
Folder(int count)
{
   static std::string path;
   static int made = 0;
   if (made != count) {
      if (!path.empty()) {
         File_RemoveDirectoryTree(path.c_str());
      }
      const char *base = getenv("TMPDIR");
      std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qvbench-XXXXXX";
      std::vector<char> buffer(pattern.begin(), pattern.end());
      buffer.push_back('\0');
      path = mkdtemp(buffer.data());
      for (int i = 0; i < count; i++) {
         std::string name = path + "/meridia-" + std::to_string(100000 + i) + ".log";
         close(open(name.c_str(), O_CREAT | O_WRONLY, 0600));
      }
      made = count;
      static bool registered = false;
      if (!registered) {
         registered = true;
         atexit([] { File_RemoveDirectoryTree(path.c_str()); });
      }
   }
   return path;
}

static void
BM_DirectoryEntries_Ours(benchmark::State &state)
{
   const std::string &folder = Folder((int)state.range(0));
   for (auto _ : state) {
      char **names;
      int count = File_DirectoryEntries(folder.c_str(), &names);
      for (int i = 0; i < count; i++) {
         free(names[i]);
      }
      free(names);
      benchmark::DoNotOptimize(count);
   }
   state.SetItemsProcessed((int64_t)state.iterations() * state.range(0));
   // The name set has a fixed 2048 buckets: beyond a few thousand names its chains,
   // not the directory reads, set the pace.
   state.counters["target"] = state.range(0) <= 2048 ? 1.5 : 5.0;
}
BENCHMARK(BM_DirectoryEntries_Ours)->Arg(1000)->Arg(20000);

static void
BM_DirectoryEntries_Ref(benchmark::State &state)
{
   const std::string &folder = Folder((int)state.range(0));
   for (auto _ : state) {
      std::vector<char *> names;
      DIR *dir = opendir(folder.c_str());
      while (struct dirent *entry = readdir(dir)) {
         if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.push_back(strdup(entry->d_name));
         }
      }
      closedir(dir);
      for (char *name : names) {
         free(name);
      }
      benchmark::DoNotOptimize(names.size());
   }
   state.SetItemsProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_DirectoryEntries_Ref)->Arg(1000)->Arg(20000);

BENCHMARK_MAIN();
