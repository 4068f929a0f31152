/*
 * Times building a log text from many small appends, in DynBuf and in std::string, each round
 * starting with an empty buffer so that growth and freeing are timed too.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "public/dynbuf.h"

/* Pieces of a log line: short words, separators and numbers. */
static const char *const kPieces[] = {"2026-12-15", " ", "mediaHub", "| ", "I", "125", ": ",
                                      "connection from", " 127.0.0.1", ":", "49152", "\n"};
static const int kPieceCount = sizeof kPieces / sizeof kPieces[0];
// One round makes 64 * 12 = 768 appends, 64 * 59 = 3776 bytes in all.
static const int kLinesPerBuffer = 64;

static size_t gLengths[kPieceCount];

// Must run before either timed loop, which reads gLengths; a repeat call stores the same values.
static void
MeasurePieces()
{
   for (int i = 0; i < kPieceCount; i++) {
      gLengths[i] = std::char_traits<char>::length(kPieces[i]);
   }
}

static void
BM_AppendSmall_Ours(benchmark::State &state)
{
   MeasurePieces();
   for (auto _ : state) {
      DynBuf buf;
      DynBuf_InitEmpty(&buf);
      for (int line = 0; line < kLinesPerBuffer; line++) {
         for (int i = 0; i < kPieceCount; i++) {
            DynBuf_AppendBytes(&buf, kPieces[i], gLengths[i]);
         }
      }
      benchmark::DoNotOptimize(buf.data);
      // Frees inside the loop, matching the reference, where text's destructor ends each round.
      DynBuf_FreeStorage(&buf);
   }
   state.counters["target"] = 1.2;
}

static void
BM_AppendSmall_Ref(benchmark::State &state)
{
   MeasurePieces();
   for (auto _ : state) {
      std::string text;
      for (int line = 0; line < kLinesPerBuffer; line++) {
         for (int i = 0; i < kPieceCount; i++) {
            text.append(kPieces[i], gLengths[i]);
         }
      }
      benchmark::DoNotOptimize(text.data());
   }
}

BENCHMARK(BM_AppendSmall_Ours);
BENCHMARK(BM_AppendSmall_Ref);

BENCHMARK_MAIN();
