#include "misc/checksum.h"

#include <stddef.h>
#include <string.h>

static inline uint32_t
LoadLittleEndian(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint32_t
Checksum_XorWords(const uint32_t *words, int32_t length)
{
   uint32_t sum = 0;
   for (int32_t k = 0; k < length / 4; k++) {
      sum ^= words[k];
   }
   return sum;
}

static uint32_t
XorBytes(const uint8_t *p, size_t length)
{
   uint32_t sum = 0;
   size_t whole = length & ~(size_t)3;
   for (size_t k = 0; k < whole; k += 4) {
      sum ^= LoadLittleEndian(p + k);
   }
   for (size_t k = whole; k < length; k++) {
      sum ^= (uint32_t)p[k] << (8 * (k & 3));
   }
   return sum;
}

uint32_t
Checksum_XorBytes(const void *bytes, int32_t length)
{
   return length <= 0 ? 0 : XorBytes((const uint8_t *)bytes, (size_t)length);
}

uint32_t
Checksum_XorIov(const struct iovec *pieces, int32_t pieceCount)
{
   // A piece that starts k bytes into a word has its byte lanes shifted by k,
   // and the lanes wrap around the word, hence the rotation.
   uint32_t sum = 0;
   size_t offset = 0;
   for (int32_t n = 0; n < pieceCount; n++) {
      uint32_t piece = XorBytes((const uint8_t *)pieces[n].iov_base, pieces[n].iov_len);
      unsigned shift = 8 * (offset & 3);
      sum ^= shift == 0 ? piece : (piece << shift | piece >> (32 - shift));
      offset += pieces[n].iov_len;
   }
   return sum;
}

uint32_t
Hash_Djb2(const char *text)
{
   uint32_t h = 5381;
   for (const char *c = text; *c != '\0'; c++) {
      h = h * 33 + (uint32_t)(int32_t)(signed char)*c;
   }
   return h;
}

/*
 * Row 0 is the classic byte table of the reflected polynomial; rows 1 to 7
 * let the loop take eight bytes a step (still one lookup per byte) without a
 * carried dependency through every byte. Constant, so no first-use race.
 */
struct Crc32Tables {
   uint32_t row[8][256];

   constexpr Crc32Tables() : row()
   {
      for (uint32_t n = 0; n < 256; n++) {
         uint32_t c = n;
         for (int k = 0; k < 8; k++) {
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
         }
         row[0][n] = c;
      }
      for (uint32_t n = 0; n < 256; n++) {
         for (int r = 1; r < 8; r++) {
            row[r][n] = (row[r - 1][n] >> 8) ^ row[0][row[r - 1][n] & 0xFF];
         }
      }
   }
};

static constexpr Crc32Tables kCrc;

/* Table steps over any length: eight bytes a step, then byte by byte. Takes and answers the running state. */
static uint32_t
Crc32Tables_Update(uint32_t crc, const uint8_t *p, size_t left)
{
   for (; left >= 8; left -= 8, p += 8) {
      uint32_t lo = LoadLittleEndian(p) ^ crc;
      uint32_t hi = LoadLittleEndian(p + 4);
      crc = kCrc.row[7][lo & 0xFF] ^ kCrc.row[6][lo >> 8 & 0xFF] ^ kCrc.row[5][lo >> 16 & 0xFF] ^
            kCrc.row[4][lo >> 24] ^ kCrc.row[3][hi & 0xFF] ^ kCrc.row[2][hi >> 8 & 0xFF] ^
            kCrc.row[1][hi >> 16 & 0xFF] ^ kCrc.row[0][hi >> 24];
   }
   for (; left > 0; left--, p++) {
      crc = kCrc.row[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
   }
   return crc;
}

#if defined(__x86_64__)
#include <immintrin.h>

/*
 * Folding with the carry-less multiply: four 128-bit lanes are carried
 * forward 512 bits at a time (multiplying by x^(512+-64) mod P), folded into
 * one lane, reduced to 64 and then 32 bits, and the last step is a Barrett
 * reduction. The constants are those powers of x modulo the reflected
 * polynomial, bit-reflected. Takes at least 64 bytes; answers the running
 * state after the whole multiple of 16 bytes that it consumed (*used).
 */
/* Carries a lane 128 bits forward onto the next one. */
__attribute__((target("pclmul,sse4.1"))) static inline __m128i
Crc32Clmul_Fold128(__m128i from, __m128i next, __m128i fold128)
{
   __m128i high = _mm_clmulepi64_si128(from, fold128, 0x11);
   __m128i low = _mm_clmulepi64_si128(from, fold128, 0x00);
   return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

__attribute__((target("pclmul,sse4.1"))) static uint32_t
Crc32Clmul_Update(uint32_t crc, const uint8_t *p, size_t length, size_t *used)
{
   const __m128i fold512 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
   const __m128i fold128 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
   const __m128i fold64 = _mm_set_epi64x(0, 0x0163cd6124);
   const __m128i barrett = _mm_set_epi64x(0x01f7011641, 0x01db710641);
   const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
   const uint8_t *start = p;

   __m128i x0 = _mm_xor_si128(_mm_loadu_si128((const __m128i *)p), _mm_cvtsi32_si128((int)crc));
   __m128i x1 = _mm_loadu_si128((const __m128i *)(p + 16));
   __m128i x2 = _mm_loadu_si128((const __m128i *)(p + 32));
   __m128i x3 = _mm_loadu_si128((const __m128i *)(p + 48));
   p += 64;
   length -= 64;
   for (; length >= 64; p += 64, length -= 64) {
      __m128i h0 = _mm_clmulepi64_si128(x0, fold512, 0x11);
      __m128i h1 = _mm_clmulepi64_si128(x1, fold512, 0x11);
      __m128i h2 = _mm_clmulepi64_si128(x2, fold512, 0x11);
      __m128i h3 = _mm_clmulepi64_si128(x3, fold512, 0x11);
      x0 = _mm_xor_si128(_mm_clmulepi64_si128(x0, fold512, 0x00), h0);
      x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, fold512, 0x00), h1);
      x2 = _mm_xor_si128(_mm_clmulepi64_si128(x2, fold512, 0x00), h2);
      x3 = _mm_xor_si128(_mm_clmulepi64_si128(x3, fold512, 0x00), h3);
      x0 = _mm_xor_si128(x0, _mm_loadu_si128((const __m128i *)p));
      x1 = _mm_xor_si128(x1, _mm_loadu_si128((const __m128i *)(p + 16)));
      x2 = _mm_xor_si128(x2, _mm_loadu_si128((const __m128i *)(p + 32)));
      x3 = _mm_xor_si128(x3, _mm_loadu_si128((const __m128i *)(p + 48)));
   }

   x0 = Crc32Clmul_Fold128(x0, x1, fold128);
   x0 = Crc32Clmul_Fold128(x0, x2, fold128);
   x0 = Crc32Clmul_Fold128(x0, x3, fold128);
   for (; length >= 16; p += 16, length -= 16) {
      x0 = Crc32Clmul_Fold128(x0, _mm_loadu_si128((const __m128i *)p), fold128);
   }

   // 128 to 64 bits, then 64 to 32.
   __m128i t = _mm_clmulepi64_si128(x0, fold128, 0x10);
   x0 = _mm_xor_si128(_mm_srli_si128(x0, 8), t);
   t = _mm_srli_si128(x0, 4);
   x0 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x0, low32), fold64, 0x00), t);

   t = _mm_clmulepi64_si128(_mm_and_si128(x0, low32), barrett, 0x10);
   t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
   x0 = _mm_xor_si128(x0, t);

   *used = (size_t)(p - start);
   return (uint32_t)_mm_extract_epi32(x0, 1);
}

static bool
Crc32Clmul_Available(void)
{
   static const bool available = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
   return available;
}
#endif

uint32_t
Crc32_Compute(const void *bytes, int32_t length)
{
   if (length <= 0) {
      return 0;
   }
   const uint8_t *p = (const uint8_t *)bytes;
   size_t left = (size_t)length;
   uint32_t crc = 0xFFFFFFFF;
#if defined(__x86_64__)
   if (left >= 64 && Crc32Clmul_Available()) {
      size_t used;
      crc = Crc32Clmul_Update(crc, p, left, &used);
      p += used;
      left -= used;
   }
#endif
   return ~Crc32Tables_Update(crc, p, left);
}
