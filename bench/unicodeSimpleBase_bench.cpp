// Every POSIX wrapper passes its paths through these conversions, so the
// common case (a valid UTF-8 path in a UTF-8 code set) is measured against a
// plain copy of the bytes, and a Latin-1 conversion against iconv used
// directly with one descriptor per call.

#include <benchmark/benchmark.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include "unicode/unicodeSimpleBase.h"

namespace {

const char kPath[] = "/home/user/Documents/projects/r\xC3\xA9sum\xC3\xA9/notes-2024.txt";
const char kLatin1Path[] = "/home/user/Documents/projects/r\xE9sum\xE9/notes-2024.txt";

void
BM_PathFromLocal_Ours(benchmark::State &state)
{
   for (auto _ : state) {
      char *s = Unicode_AllocWithLength(kPath, -1, STRING_ENCODING_DEFAULT);
      benchmark::DoNotOptimize(s);
      free(s);
   }
   // Ours also proves the bytes well-formed and resolves the encoding's name.
   state.counters["target"] = 5.0;
}

void
BM_PathFromLocal_Ref(benchmark::State &state)
{
   for (auto _ : state) {
      char *s = strdup(kPath);
      benchmark::DoNotOptimize(s);
      free(s);
   }
}

void
BM_Latin1Path_Ours(benchmark::State &state)
{
   for (auto _ : state) {
      char *s = Unicode_AllocWithLength(kLatin1Path, -1, STRING_ENCODING_ISO_8859_1);
      benchmark::DoNotOptimize(s);
      free(s);
   }
   // Ours looks the name up in the registry to know how to read bad input.
   state.counters["target"] = 2.0;
}

void
BM_Latin1Path_Ref(benchmark::State &state)
{
   char out[256];
   for (auto _ : state) {
      iconv_t cd = iconv_open("UTF-8", "ISO-8859-1");
      char *in = (char *)kLatin1Path;
      size_t inLeft = strlen(kLatin1Path);
      char *o = out;
      size_t outLeft = sizeof out;
      iconv(cd, &in, &inLeft, &o, &outLeft);
      iconv_close(cd);
      char *s = strndup(out, (size_t)(o - out));
      benchmark::DoNotOptimize(s);
      free(s);
   }
}

} // namespace

BENCHMARK(BM_PathFromLocal_Ours);
BENCHMARK(BM_PathFromLocal_Ref);
BENCHMARK(BM_Latin1Path_Ours);
BENCHMARK(BM_Latin1Path_Ref);
BENCHMARK_MAIN();
