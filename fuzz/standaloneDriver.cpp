// Replays a fuzz target without libFuzzer: every file of the corpus folder
// given as the first argument, then a fixed number of inputs from a seeded
// generator (mutations of the corpus entries and random bytes), so that the
// run is the same every time.

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static const int kGeneratedRuns = 20000;
static const size_t kMaxGeneratedSize = 256;

static std::vector<std::string> ReadCorpus(const char *dirPath)
{
   std::vector<std::string> corpus;
   DIR *dir = opendir(dirPath);
   if (dir == nullptr) {
      return corpus;
   }
   std::vector<std::string> names;
   while (struct dirent *entry = readdir(dir)) {
      if (entry->d_name[0] != '.') {
         names.push_back(entry->d_name);
      }
   }
   closedir(dir);
   std::sort(names.begin(), names.end());
   for (const std::string &name : names) {
      std::ifstream in(std::string(dirPath) + "/" + name, std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
   }
   return corpus;
}

static void Run(const std::string &input)
{
   // Copy into an exactly sized heap block so that ASan sees over-reads.
   std::vector<uint8_t> copy(input.begin(), input.end());
   LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
}

int main(int argc, char **argv)
{
   std::vector<std::string> corpus = argc > 1 ? ReadCorpus(argv[1]) : std::vector<std::string>();
   for (const std::string &input : corpus) {
      Run(input);
   }

   std::mt19937 rng(12345);
   const std::string alphabet = "%$*.0123456789-+ #'hlLqjztzZI6432dDiuUoOxXpcCsSeEfFgGaAn!\\\xC3\xA9\xFF\n";
   for (int i = 0; i < kGeneratedRuns; i++) {
      std::string input;
      if (!corpus.empty() && rng() % 2 == 0) {
         input = corpus[rng() % corpus.size()];
         int edits = 1 + rng() % 4;
         for (int e = 0; e < edits; e++) {
            size_t pos = input.empty() ? 0 : rng() % (input.size() + 1);
            char c = (rng() % 4 == 0) ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
            case 0: input.insert(pos, 1, c); break;
            case 1: if (pos < input.size()) input[pos] = c; break;
            default: if (pos < input.size()) input.erase(pos, 1); break;
            }
         }
      } else {
         size_t size = rng() % kMaxGeneratedSize;
         for (size_t k = 0; k < size; k++) {
            input += (rng() % 4 == 0) ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
         }
      }
      Run(input);
   }
   std::printf("replayed %zu corpus inputs and %d generated inputs\n", corpus.size(), kGeneratedRuns);
   return 0;
}
