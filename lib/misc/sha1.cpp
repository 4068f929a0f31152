/*
 * Computes SHA-1 digests over input that arrives in pieces of any length. A context goes through
 * Sha1_Start, then any number of Sha1_Feed calls, then Sha1_Finish, which pads by feeding itself
 * and leaves the context zeroed. Whole blocks go to Sha1_Transform, which picks the portable code
 * or the processor's SHA instructions; both read and write the same state words, so the choice may
 * change between calls. The bit count in the context also tells how many bytes wait in its buffer.
 */
#include "misc/sha1.h"

#include <string.h>

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define SHA1_HAVE_SHA_NI 1
#endif

// n must be 1 to 31, as 0 would shift by 32, which is undefined.
static inline uint32_t
Rotl(uint32_t v, int n)
{
   return v << n | v >> (32 - n);
}

// Building the word from single bytes makes the result independent of the host's byte order and of
// the alignment of p.
static inline uint32_t
LoadBigEndian(const uint8_t *p)
{
   return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Read on each transform, so a change takes effect even in the middle of a message. Relaxed order
// is enough because no other data is published through it.
static std::atomic<bool> gAccelerationAllowed(true);

void
Sha1_AllowAcceleration(bool allowed)
{
   gAccelerationAllowed.store(allowed, std::memory_order_relaxed);
}

#ifdef SHA1_HAVE_SHA_NI
// The processor is asked once, on the first call, and the answer is kept. The flag can only turn
// the instructions off: allowing them on a processor without them still gives false.
static bool
Sha1UseShaNi(void)
{
   static const bool present = [] {
      unsigned a, b, c, d;
      bool sse41 = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_SSE4_1) != 0;
      bool sha = __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA) != 0;
      return sse41 && sha;
   }();
   return present && gAccelerationAllowed.load(std::memory_order_relaxed);
}
#endif

// The buffer is left as it is, because a count of zero marks all of its bytes as unused.
void
Sha1_Start(Sha1Context *context)
{
   context->state[0] = 0x67452301;
   context->state[1] = 0xEFCDAB89;
   context->state[2] = 0x98BADCFE;
   context->state[3] = 0x10325476;
   context->state[4] = 0xC3D2E1F0;
   context->count[0] = 0;
   context->count[1] = 0;
}

/*
 * The message schedule is kept as a 16-word ring so that the 80 steps need no
 * 320-byte array; each round's function and constant are fixed at compile
 * time.
 */
#define SHA1_W(t) (w[(t) & 15] = Rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1))
// Works on the caller's variables a to e. wt must appear exactly once, since SHA1_W stores into
// the ring when evaluated, and f is used before b, c and d move on.
#define SHA1_STEP(f, k, wt)                                \
   do {                                                    \
      uint32_t temp = Rotl(a, 5) + (f) + e + (k) + (wt);   \
      e = d;                                               \
      d = c;                                               \
      c = Rotl(b, 30);                                     \
      b = a;                                               \
      a = temp;                                            \
   } while (0)
// Picks c where a bit of b is 1 and d where it is 0, without needing a complement of b.
#define SHA1_CH (d ^ (b & (c ^ d)))
#define SHA1_PARITY (b ^ c ^ d)
// A bit is set when at least two of b, c and d have it set.
#define SHA1_MAJ ((b & c) | (d & (b | c)))

static void
Sha1TransformPortable(Sha1Context *context, const uint8_t *blocks, size_t blockCount)
{
   uint32_t s0 = context->state[0], s1 = context->state[1], s2 = context->state[2];
   uint32_t s3 = context->state[3], s4 = context->state[4];
   for (size_t n = 0; n < blockCount; n++, blocks += SHA1_BLOCK_LEN) {
      uint32_t w[16];
      for (int t = 0; t < 16; t++) {
         w[t] = LoadBigEndian(blocks + 4 * t);
      }
      uint32_t a = s0, b = s1, c = s2, d = s3, e = s4;
      int t = 0;
      for (; t < 16; t++) {
         SHA1_STEP(SHA1_CH, 0x5A827999, w[t]);
      }
      // From here the words come from the ring. Step 16 combines slots 13, 8, 2 and 0 and
      // overwrites slot 0, whose old word no later step needs.
      for (; t < 20; t++) {
         SHA1_STEP(SHA1_CH, 0x5A827999, SHA1_W(t));
      }
      for (; t < 40; t++) {
         SHA1_STEP(SHA1_PARITY, 0x6ED9EBA1, SHA1_W(t));
      }
      for (; t < 60; t++) {
         SHA1_STEP(SHA1_MAJ, 0x8F1BBCDC, SHA1_W(t));
      }
      for (; t < 80; t++) {
         SHA1_STEP(SHA1_PARITY, 0xCA62C1D6, SHA1_W(t));
      }
      // Adding the block's result to the state it started from chains the blocks and must follow
      // all 80 steps.
      s0 += a;
      s1 += b;
      s2 += c;
      s3 += d;
      s4 += e;
   }
   context->state[0] = s0;
   context->state[1] = s1;
   context->state[2] = s2;
   context->state[3] = s3;
   context->state[4] = s4;
}

// Tops up a partly filled buffer first, then hashes whole blocks in place and buffers the rest.
// Feeding 70 bytes to a fresh context hashes one block and keeps 6; feeding 60 more takes 58 to
// complete the second block and keeps 2.
void
Sha1_Feed(Sha1Context *context, const void *bytes, size_t length)
{
   const uint8_t *in = (const uint8_t *)bytes;
   // Must be read before the count is advanced below. The buffer never stays full: a completed
   // block is hashed at once, so this is 0 to 63.
   size_t used = (context->count[0] >> 3) & (SHA1_BLOCK_LEN - 1);
   // The two halves are joined so that a carry out of the low word reaches the high one; the total
   // wraps at 2^64 bits.
   uint64_t bits = ((uint64_t)context->count[1] << 32 | context->count[0]) + (uint64_t)length * 8;
   context->count[0] = (uint32_t)bits;
   context->count[1] = (uint32_t)(bits >> 32);

   if (used != 0) {
      size_t take = SHA1_BLOCK_LEN - used;
      if (length < take) {
         memcpy(context->buffer + used, in, length);
         return;
      }
      memcpy(context->buffer + used, in, take);
      Sha1_Transform(context, context->buffer, 1);
      in += take;
      length -= take;
   }
   // Whole blocks straight from the caller's memory.
   size_t whole = length / SHA1_BLOCK_LEN;
   Sha1_Transform(context, in, whole);
   in += whole * SHA1_BLOCK_LEN;
   length -= whole * SHA1_BLOCK_LEN;
   if (length > 0) {
      memcpy(context->buffer, in, length);
   }
}

void
Sha1_Finish(uint8_t digest[SHA1_HASH_LEN], Sha1Context *context)
{
   // The length is captured before padding, because feeding the padding advances the count.
   uint8_t lengthBytes[8];
   for (int k = 0; k < 4; k++) {
      lengthBytes[k] = (uint8_t)(context->count[1] >> (24 - 8 * k));
      lengthBytes[4 + k] = (uint8_t)(context->count[0] >> (24 - 8 * k));
   }
   static const uint8_t kPad[SHA1_BLOCK_LEN] = {0x80};
   size_t used = (context->count[0] >> 3) & (SHA1_BLOCK_LEN - 1);
   // Padding ends 8 bytes short of a block boundary, leaving room for the length. With 55 bytes
   // used it is 1 byte; with 56 the length no longer fits, so it is 64 bytes, the most kPad holds.
   size_t padLength = used < 56 ? 56 - used : 120 - used;
   Sha1_Feed(context, kPad, padLength);
   Sha1_Feed(context, lengthBytes, sizeof lengthBytes);
   for (int k = 0; k < 20; k++) {
      digest[k] = (uint8_t)(context->state[k / 4] >> (24 - 8 * (k % 4)));
   }
   // The context needs Sha1_Start before it can hash again.
   memset(context, 0, sizeof *context);
}

#ifdef SHA1_HAVE_SHA_NI
/*
 * The same compression with the processor's SHA instructions, four rounds an
 * instruction. A is kept in the top lane of abcd and E in the top lane of the
 * E-plus-W operand; the schedule of group g (rounds 4g..4g+3) is derived from
 * the four groups before it.
 */
#define SHA1_NI_GROUP(g)                                                                                  \
   do {                                                                                                   \
      if ((g) >= 4) {                                                                                     \
         m[(g) % 4] = _mm_sha1msg2_epu32(                                                                 \
            _mm_xor_si128(_mm_sha1msg1_epu32(m[(g) % 4], m[((g) + 1) % 4]), m[((g) + 2) % 4]),           \
            m[((g) + 3) % 4]);                                                                            \
      }                                                                                                   \
      __m128i ew = _mm_sha1nexte_epu32(prev, m[(g) % 4]);                                                 \
      prev = abcd;                                                                                        \
      abcd = _mm_sha1rnds4_epu32(abcd, ew, (g) / 5);                                                      \
   } while (0)

// The target attribute permits these instructions in this function alone, so it may be called only
// after Sha1UseShaNi has answered true.
__attribute__((target("sha,sse4.1"))) static void
Sha1TransformShaNi(Sha1Context *context, const uint8_t *blocks, size_t blockCount)
{
   // Reversing all 16 bytes does two jobs: it turns the big-endian words into native ones and puts
   // the first word in the top lane.
   const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
   __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)context->state), 0x1B);
   __m128i e = _mm_set_epi32((int)context->state[4], 0, 0, 0);
   for (size_t n = 0; n < blockCount; n++, blocks += SHA1_BLOCK_LEN) {
      __m128i abcdSaved = abcd, eSaved = e;
      __m128i m[4];
      for (int k = 0; k < 4; k++) {
         m[k] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(blocks + 16 * k)), byteSwap);
      }
      __m128i prev = abcd;
      // Group 0 stands outside the macro because e already holds E itself; later groups derive E
      // by rotating the A of four rounds earlier.
      abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e, m[0]), 0);
      // The groups are written out because the round selector must be a compile-time constant. It
      // is g / 5, so groups 5 to 9 run rounds 20 to 39 with selector 1.
      SHA1_NI_GROUP(1);  SHA1_NI_GROUP(2);  SHA1_NI_GROUP(3);  SHA1_NI_GROUP(4);
      SHA1_NI_GROUP(5);  SHA1_NI_GROUP(6);  SHA1_NI_GROUP(7);  SHA1_NI_GROUP(8);
      SHA1_NI_GROUP(9);  SHA1_NI_GROUP(10); SHA1_NI_GROUP(11); SHA1_NI_GROUP(12);
      SHA1_NI_GROUP(13); SHA1_NI_GROUP(14); SHA1_NI_GROUP(15); SHA1_NI_GROUP(16);
      SHA1_NI_GROUP(17); SHA1_NI_GROUP(18); SHA1_NI_GROUP(19);
      // prev holds the state before the last four rounds; its rotated A is the final E, and the
      // same instruction adds the saved E.
      e = _mm_sha1nexte_epu32(prev, eSaved);
      abcd = _mm_add_epi32(abcd, abcdSaved);
   }
   _mm_storeu_si128((__m128i *)context->state, _mm_shuffle_epi32(abcd, 0x1B));
   context->state[4] = (uint32_t)_mm_extract_epi32(e, 3);
}
#endif

// Updates only the state words, not the count or buffer, so blocks passed here directly are
// missing from the length Sha1_Finish appends. The blocks need no alignment.
void
Sha1_Transform(Sha1Context *context, const uint8_t *blocks, size_t blockCount)
{
   if (blockCount == 0) {
      return;
   }
#ifdef SHA1_HAVE_SHA_NI
   if (Sha1UseShaNi()) {
      Sha1TransformShaNi(context, blocks, blockCount);
      return;
   }
#endif
   Sha1TransformPortable(context, blocks, blockCount);
}
