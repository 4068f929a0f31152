// Comparison of Unicode strings, which sits under the UTF string class's
// comparisons, against the byte comparisons of the C library on ASCII text
// (where both give the same order).

#include <benchmark/benchmark.h>
#include <strings.h>

#include <string>

#include "unicode/unicodeSimpleOperations.h"

static std::string
AsciiText(char last)
{
   std::string text;
   while (text.size() < 1023) {
      text += "The quick brown fox jumps over the lazy dog. ";
   }
   text.resize(1023);
   return text + last;
}

static void
BM_CompareRanges_Ours(benchmark::State &state)
{
   std::string a = AsciiText('a'), b = AsciiText('b');
   for (auto _ : state) {
      benchmark::DoNotOptimize(Unicode_CompareRanges(a.c_str(), 0, -1, b.c_str(), 0, -1, false));
   }
   // Ours also proves both strings well-formed, which a byte comparison does not.
   state.counters["target"] = 15;
}
BENCHMARK(BM_CompareRanges_Ours);

static void
BM_CompareRanges_Ref(benchmark::State &state)
{
   std::string a = AsciiText('a'), b = AsciiText('b');
   for (auto _ : state) {
      benchmark::DoNotOptimize(a.compare(b));
   }
}
BENCHMARK(BM_CompareRanges_Ref);

static void
BM_CompareRangesIgnoreCase_Ours(benchmark::State &state)
{
   std::string a = AsciiText('a'), b = AsciiText('B');
   for (auto _ : state) {
      benchmark::DoNotOptimize(Unicode_CompareRanges(a.c_str(), 0, -1, b.c_str(), 0, -1, true));
   }
   state.counters["target"] = 5;
}
BENCHMARK(BM_CompareRangesIgnoreCase_Ours);

static void
BM_CompareRangesIgnoreCase_Ref(benchmark::State &state)
{
   std::string a = AsciiText('a'), b = AsciiText('B');
   for (auto _ : state) {
      benchmark::DoNotOptimize(strcasecmp(a.c_str(), b.c_str()));
   }
}
BENCHMARK(BM_CompareRangesIgnoreCase_Ref);

BENCHMARK_MAIN();
