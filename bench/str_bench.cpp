/*
 * Times Str_Format and Str_FormatAlloc against the C library's snprintf and asprintf, in pairs of
 * rows given the same format strings and arguments. Each loop changes a number from pass to pass,
 * so the text is not constant. The rows for our side also report a target of 1.0; the reference
 * rows carry none.
 */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include "string/str.h"

namespace {

const char *const kFile = "lib/misc/hashTable";

void
BM_LogLine_Ours(benchmark::State &state)
{
   char buf[256];
   int i = 0;
   for (auto _ : state) {
      // The third pass, i = 2, writes "lib/misc/hashTable:2 0000BEF1 lookup". The u suffix keeps
      // the sum unsigned, as %X requires.
      benchmark::DoNotOptimize(Str_Format(buf, sizeof buf, "%s:%d %08X %s", kFile, i, 0xBEEFu + i, "lookup"));
      i++;
      // Nothing here reads buf, so this barrier keeps the compiler from dropping the writes to it.
      benchmark::ClobberMemory();
   }
   state.counters["target"] = 1.0;
}

void
BM_LogLine_Ref(benchmark::State &state)
{
   char buf[256];
   int i = 0;
   for (auto _ : state) {
      benchmark::DoNotOptimize(snprintf(buf, sizeof buf, "%s:%d %08X %s", kFile, i, 0xBEEFu + i, "lookup"));
      i++;
      benchmark::ClobberMemory();
   }
}

void
BM_Columns_Ours(benchmark::State &state)
{
   char buf[256];
   int i = 0;
   for (auto _ : state) {
      // Both widths are minimums: "name" gets 16 spaces after it, and a number from 100000 up
      // widens its column.
      benchmark::DoNotOptimize(Str_Format(buf, sizeof buf, "%-20s|%5d", "name", i++));
      benchmark::ClobberMemory();
   }
   state.counters["target"] = 1.0;
}

void
BM_Columns_Ref(benchmark::State &state)
{
   char buf[256];
   int i = 0;
   for (auto _ : state) {
      benchmark::DoNotOptimize(snprintf(buf, sizeof buf, "%-20s|%5d", "name", i++));
      benchmark::ClobberMemory();
   }
}

void
BM_Unsigned64_Ours(benchmark::State &state)
{
   char buf[64];
   // Nineteen digits, beyond the range of 32 bits, so the conversion needs 64-bit arithmetic.
   unsigned long long v = 1234567890123456789ULL;
   for (auto _ : state) {
      benchmark::DoNotOptimize(Str_Format(buf, sizeof buf, "%llu", v++));
      benchmark::ClobberMemory();
   }
   state.counters["target"] = 1.0;
}

void
BM_Unsigned64_Ref(benchmark::State &state)
{
   char buf[64];
   unsigned long long v = 1234567890123456789ULL;
   for (auto _ : state) {
      benchmark::DoNotOptimize(snprintf(buf, sizeof buf, "%llu", v++));
      benchmark::ClobberMemory();
   }
}

void
BM_AllocLogLine_Ours(benchmark::State &state)
{
   int i = 0;
   for (auto _ : state) {
      // The text is the caller's to free, so the timing covers the release as well as the
      // formatting.
      char *text = Str_FormatAlloc(nullptr, "%s:%d %08X %s", kFile, i++, 0xBEEFu, "lookup");
      benchmark::DoNotOptimize(text);
      free(text);
   }
   state.counters["target"] = 1.0;
}

void
BM_AllocLogLine_Ref(benchmark::State &state)
{
   int i = 0;
   for (auto _ : state) {
      char *text = nullptr;
      if (asprintf(&text, "%s:%d %08X %s", kFile, i++, 0xBEEFu, "lookup") < 0) {
         // After a failure asprintf leaves the pointer undefined; null makes the free below
         // harmless.
         text = nullptr;
      }
      benchmark::DoNotOptimize(text);
      free(text);
   }
}

/*
 * The values both sides format: the same cycle of 4096 from 1234.5678 up in
 * steps of 0.25, whatever number of iterations each side runs.
 */
double
FloatValue(unsigned i)
{
   // i = 4095 gives 2258.3178 and i = 4096 is back at 1234.5678.
   return 1234.5678 + 0.25 * (i & 4095);
}

// Both sides share this loop, so the cost of FloatValue falls on each alike.
template <typename Format>
void
FloatRows(benchmark::State &state, Format format)
{
   char buf[64];
   unsigned i = 0;
   for (auto _ : state) {
      benchmark::DoNotOptimize(format(buf, sizeof buf, FloatValue(i++)));
   }
}

void
BM_FloatF_Ours(benchmark::State &state)
{
   FloatRows(state, [](char *buf, size_t size, double v) { return Str_Format(buf, size, "%f", v); });
   state.counters["target"] = 1.0;
}

void
BM_FloatF_Ref(benchmark::State &state)
{
   FloatRows(state, [](char *buf, size_t size, double v) { return snprintf(buf, size, "%f", v); });
}

void
BM_FloatG_Ours(benchmark::State &state)
{
   // %g keeps six significant digits, so 1234.5678 becomes "1234.57", where %f gives
   // "1234.567800".
   FloatRows(state, [](char *buf, size_t size, double v) { return Str_Format(buf, size, "%g", v); });
   state.counters["target"] = 1.0;
}

void
BM_FloatG_Ref(benchmark::State &state)
{
   FloatRows(state, [](char *buf, size_t size, double v) { return snprintf(buf, size, "%g", v); });
}

}  // namespace

BENCHMARK(BM_LogLine_Ours);
BENCHMARK(BM_LogLine_Ref);
BENCHMARK(BM_Columns_Ours);
BENCHMARK(BM_Columns_Ref);
BENCHMARK(BM_Unsigned64_Ours);
BENCHMARK(BM_Unsigned64_Ref);
BENCHMARK(BM_AllocLogLine_Ours);
BENCHMARK(BM_AllocLogLine_Ref);
BENCHMARK(BM_FloatF_Ours);
BENCHMARK(BM_FloatF_Ref);
BENCHMARK(BM_FloatG_Ours);
BENCHMARK(BM_FloatG_Ref);

BENCHMARK_MAIN();
