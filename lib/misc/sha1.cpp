#include "misc/sha1.h"

#include <string.h>

static inline uint32_t
Rotl(uint32_t v, int n)
{
   return v << n | v >> (32 - n);
}

static inline uint32_t
LoadBigEndian(const uint8_t *p)
{
   return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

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
#define SHA1_STEP(f, k, wt)                                \
   do {                                                    \
      uint32_t temp = Rotl(a, 5) + (f) + e + (k) + (wt);   \
      e = d;                                               \
      d = c;                                               \
      c = Rotl(b, 30);                                     \
      b = a;                                               \
      a = temp;                                            \
   } while (0)
#define SHA1_CH (d ^ (b & (c ^ d)))
#define SHA1_PARITY (b ^ c ^ d)
#define SHA1_MAJ ((b & c) | (d & (b | c)))

void
Sha1_Transform(Sha1Context *context, const uint8_t *blocks, size_t blockCount)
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

void
Sha1_Feed(Sha1Context *context, const void *bytes, size_t length)
{
   const uint8_t *in = (const uint8_t *)bytes;
   size_t used = (context->count[0] >> 3) & (SHA1_BLOCK_LEN - 1);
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
   uint8_t lengthBytes[8];
   for (int k = 0; k < 4; k++) {
      lengthBytes[k] = (uint8_t)(context->count[1] >> (24 - 8 * k));
      lengthBytes[4 + k] = (uint8_t)(context->count[0] >> (24 - 8 * k));
   }
   static const uint8_t kPad[SHA1_BLOCK_LEN] = {0x80};
   size_t used = (context->count[0] >> 3) & (SHA1_BLOCK_LEN - 1);
   size_t padLength = used < 56 ? 56 - used : 120 - used;
   Sha1_Feed(context, kPad, padLength);
   Sha1_Feed(context, lengthBytes, sizeof lengthBytes);
   for (int k = 0; k < 20; k++) {
      digest[k] = (uint8_t)(context->state[k / 4] >> (24 - 8 * (k % 4)));
   }
   memset(context, 0, sizeof *context);
}
