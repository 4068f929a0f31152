#include "misc/random.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

TEST(Random, Pcg32MatchesThePublishedDemoStream)
{
   // pcg32_srandom_r(42, 54) of the PCG reference.
   Pcg32State rng;
   Pcg32_Seed(&rng, 42, 54);
   static const uint32_t kFirst[] = {0xa15c02b7, 0x7b47f409, 0xba1d3330, 0x83d2f293, 0xbfa4784b, 0xcbed606e};
   for (uint32_t want : kFirst) {
      EXPECT_EQ(want, Pcg32_Next(&rng));
   }
   Pcg32State again;
   Pcg32_Seed(&again, 42, 54);
   EXPECT_EQ(0xa15c02b77b47f409ULL, Pcg32_Next64(&again));
   EXPECT_EQ(0xba1d333083d2f293ULL, Pcg32_Next64(&again));
}

TEST(Random, Pcg32UniqueFormsUseTheStateWordsAddressAsStream)
{
   uint64_t words[2] = {12345, 12345};
   Pcg32State model = {12345, (uint64_t)(uintptr_t)&words[0] | 1};
   for (int k = 0; k < 4; k++) {
      EXPECT_EQ(Pcg32_Next(&model), Pcg32_NextUnique(&words[0]));
   }
   EXPECT_EQ(Pcg32_Next64(&model), Pcg32_Next64Unique(&words[0]));
   EXPECT_EQ(model.state, words[0]);
   // Same starting state at another address: another stream (the first
   // output depends only on the state, so the streams part after it).
   uint64_t a = 777, b = 777;
   std::vector<uint32_t> fromA, fromB;
   for (int k = 0; k < 4; k++) {
      fromA.push_back(Pcg32_NextUnique(&a));
      fromB.push_back(Pcg32_NextUnique(&b));
   }
   EXPECT_EQ(fromA[0], fromB[0]);
   EXPECT_NE(fromA, fromB);
}

TEST(Random, MinStdIsTheParkMillerGenerator)
{
   EXPECT_EQ(16807u, Random_MinStdNext(1));
   uint32_t x = 1;
   for (int k = 0; k < 10000; k++) {
      x = Random_MinStdNext(x);
   }
   EXPECT_EQ(1043618065u, x);  // the minimal standard's published check value
   EXPECT_EQ(2147483646u * 16807ull % 2147483647u, Random_MinStdNext(2147483646u));
}

TEST(Random, Tt800StartsFromThePublishedVectorXorSeed)
{
   Tt800State *s = Random_Tt800New(0x01020304);
   EXPECT_EQ(0x95F24DABu ^ 0x01020304u, s->x[0]);
   EXPECT_EQ(0xA6B7AADBu ^ 0x01020304u, s->x[24]);
   EXPECT_EQ(24, s->i);
   EXPECT_EQ(6, s->j);
   free(s);
}

static uint32_t
Temper(uint32_t y)
{
   y ^= (y << 7) & 0x2B5B2500u;
   y ^= (y << 15) & 0xDB8B0000u;
   return y ^ (y >> 16);
}

TEST(Random, Tt800StepsTheStatedRecurrence)
{
   Tt800State *s = Random_Tt800New(0);
   // Step 1: i = 0, j = 7; x[0] = 0x95F24DAB is odd.
   uint32_t y1 = (0x95F24DABu >> 1) ^ 0xBF456141u ^ 0x8EBFD028u;
   EXPECT_EQ(Temper(y1), Random_Tt800Next(s));
   EXPECT_EQ(y1, s->x[1]);
   // Step 2: i = 1 (now y1), j = 8.
   uint32_t y2 = (y1 >> 1) ^ 0x96BC1B7Bu ^ ((y1 & 1) ? 0x8EBFD028u : 0);
   EXPECT_EQ(Temper(y2), Random_Tt800Next(s));
   EXPECT_EQ(y2, s->x[2]);
   // The indices wrap at 24 and the word after x[24] is x[0].
   for (int k = 0; k < 22; k++) {
      Random_Tt800Next(s);
   }
   ASSERT_EQ(23, s->i);
   ASSERT_EQ(5, s->j);
   uint32_t x24 = s->x[24];
   uint32_t y = (x24 >> 1) ^ s->x[6] ^ ((x24 & 1) ? 0x8EBFD028u : 0);
   EXPECT_EQ(Temper(y), Random_Tt800Next(s));
   EXPECT_EQ(y, s->x[0]);
   EXPECT_EQ(24, s->i);
   Random_Tt800Next(s);
   EXPECT_EQ(0, s->i);
   EXPECT_EQ(7, s->j);
   free(s);

   Tt800State *a = Random_Tt800New(1), *b = Random_Tt800New(2);
   EXPECT_NE(Random_Tt800Next(a), Random_Tt800Next(b));
   free(a);
   free(b);
}

TEST(Random, BytesComeFromTheKernelDevice)
{
   EXPECT_TRUE(RandomBytesPosix(0, nullptr));
   std::vector<uint8_t> a(1 << 20, 0), b(32, 0), c(32, 0);
   ASSERT_TRUE(RandomBytesPosix(a.size(), a.data()));
   ASSERT_TRUE(RandomBytesPosix(b.size(), b.data()));
   ASSERT_TRUE(RandomBytesPosix(c.size(), c.data()));
   EXPECT_NE(b, c);
   // A mebibyte of kernel randomness has every byte value in it.
   std::vector<int> seen(256, 0);
   for (uint8_t v : a) {
      seen[v]++;
   }
   for (int v = 0; v < 256; v++) {
      EXPECT_GT(seen[v], 3000) << v;
   }
}
