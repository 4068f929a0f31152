// SHA-1 and base64 against OpenSSL, CRC-32 against zlib, on the sizes the
// callers see: a WebSocket key (short), a screen thumbnail (tens of KiB) and a
// large block.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "misc/base64.h"
#include "misc/checksum.h"
#include "misc/sha1.h"

// Each pair of benchmarks runs the same bytes through our routine and a library's, with input and
// output buffers prepared before the timed loop. The bytes come from one static string that grows
// on demand and is refilled from a fixed seed, so a given size sees the same data on both sides
// and in every run. The string may be longer than asked, so callers must pass their own length,
// not its size. Growing it can move the bytes, so no pointer may be kept across a call with a
// larger size.
static const std::string &
Input(size_t n)
{
   static std::string data;
   if (data.size() < n) {
      std::mt19937 gen(1);
      data.resize(n);
      for (char &c : data) {
         c = (char)gen();
      }
   }
   return data;
}

static void
Sizes(benchmark::internal::Benchmark *b)
{
   // 60 bytes, 64 KiB and 4 MiB. The casts to int and int32_t in the benchmarks rely on sizes
   // staying within 32 signed bits.
   b->Arg(60)->Arg(64 << 10)->Arg(4 << 20);
}

static void
SetBytes(benchmark::State &state)
{
   // Counts input bytes; the decoders therefore report decoded bytes, not base64 characters.
   state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

static void
BM_Sha1_Ours(benchmark::State &state)
{
   const std::string &in = Input((size_t)state.range(0));
   uint8_t digest[SHA1_HASH_LEN];
   for (auto _ : state) {
      // A new context per iteration makes each pass a complete hash, as the one-shot SHA1 call is.
      Sha1Context ctx;
      Sha1_Start(&ctx);
      Sha1_Feed(&ctx, in.data(), (size_t)state.range(0));
      Sha1_Finish(digest, &ctx);
      benchmark::DoNotOptimize(digest);
   }
   SetBytes(state);
   state.counters["target"] = 1.3;
}
BENCHMARK(BM_Sha1_Ours)->Apply(Sizes);

static void
BM_Sha1_Ref(benchmark::State &state)
{
   const std::string &in = Input((size_t)state.range(0));
   uint8_t digest[SHA_DIGEST_LENGTH];
   for (auto _ : state) {
      SHA1((const unsigned char *)in.data(), (size_t)state.range(0), digest);
      benchmark::DoNotOptimize(digest);
   }
   SetBytes(state);
}
BENCHMARK(BM_Sha1_Ref)->Apply(Sizes);

static void
BM_Base64Encode_Ours(benchmark::State &state)
{
   size_t n = (size_t)state.range(0);
   const std::string &in = Input(n);
   std::vector<char> out(Base64_EncodedSize(n));
   for (auto _ : state) {
      size_t length;
      Base64_EncodeTo(in.data(), n, out.data(), out.size(), &length);
      benchmark::DoNotOptimize(out.data());
   }
   SetBytes(state);
   state.counters["target"] = 1.3;
}
BENCHMARK(BM_Base64Encode_Ours)->Apply(Sizes);

static void
BM_Base64Encode_Ref(benchmark::State &state)
{
   size_t n = (size_t)state.range(0);
   const std::string &in = Input(n);
   // EVP_EncodeBlock also writes a terminating NUL: 60 bytes need 80 characters plus one.
   std::vector<unsigned char> out(Base64_EncodedSize(n));
   for (auto _ : state) {
      EVP_EncodeBlock(out.data(), (const unsigned char *)in.data(), (int)n);
      benchmark::DoNotOptimize(out.data());
   }
   SetBytes(state);
}
BENCHMARK(BM_Base64Encode_Ref)->Apply(Sizes);

static std::string
EncodedInput(size_t n)
{
   std::vector<char> text(Base64_EncodedSize(n));
   Base64_EncodeTo(Input(n).data(), n, text.data(), text.size(), nullptr);
   // Converting from a char pointer stops at the NUL, so the string's size is the base64 length
   // without the terminator.
   return text.data();
}

static void
BM_Base64Decode_Ours(benchmark::State &state)
{
   size_t n = (size_t)state.range(0);
   std::string text = EncodedInput(n);
   std::vector<uint8_t> out(n);
   for (auto _ : state) {
      size_t count;
      Base64_DecodeBufferTo(text.data(), text.size(), out.data(), out.size(), &count);
      benchmark::DoNotOptimize(out.data());
   }
   SetBytes(state);
   state.counters["target"] = 1.3;
}
BENCHMARK(BM_Base64Decode_Ours)->Apply(Sizes);

static void
BM_Base64Decode_Ref(benchmark::State &state)
{
   size_t n = (size_t)state.range(0);
   std::string text = EncodedInput(n);
   // EVP_DecodeBlock writes three bytes for every four characters, padding included: 65536 bytes
   // encode to 87384 characters, which decode to 65538, two more than n.
   std::vector<unsigned char> out(n + 3);
   for (auto _ : state) {
      EVP_DecodeBlock(out.data(), (const unsigned char *)text.data(), (int)text.size());
      benchmark::DoNotOptimize(out.data());
   }
   SetBytes(state);
}
BENCHMARK(BM_Base64Decode_Ref)->Apply(Sizes);

static void
BM_Crc32_Ours(benchmark::State &state)
{
   const std::string &in = Input((size_t)state.range(0));
   for (auto _ : state) {
      benchmark::DoNotOptimize(Crc32_Compute(in.data(), (int32_t)state.range(0)));
   }
   SetBytes(state);
   state.counters["target"] = 1.3;
}
BENCHMARK(BM_Crc32_Ours)->Apply(Sizes);

static void
BM_Crc32_Ref(benchmark::State &state)
{
   const std::string &in = Input((size_t)state.range(0));
   for (auto _ : state) {
      // Zero is zlib's starting value for a new CRC.
      benchmark::DoNotOptimize(crc32(0, (const Bytef *)in.data(), (uInt)state.range(0)));
   }
   SetBytes(state);
}
BENCHMARK(BM_Crc32_Ref)->Apply(Sizes);

BENCHMARK_MAIN();
