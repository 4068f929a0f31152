/*
 * Compares checksums and a string hash with known values, with zlib and with plain recomputation
 * in the test. Random data comes from generators with fixed seeds, so their sequence repeats from
 * run to run. Zero and negative lengths are expected to give 0 from the CRC and XOR functions that
 * are tried with them.
 */
#include "misc/checksum.h"

#include <gtest/gtest.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "misc/randomInput.h"

TEST(Crc32, CheckValueAndEmptyInput)
{
   EXPECT_EQ(0xCBF43926u, Crc32_Compute("123456789", 9));
   EXPECT_EQ(0u, Crc32_Compute("123456789", 0));
   EXPECT_EQ(0u, Crc32_Compute("123456789", -5));
}

TEST(Crc32, MatchesZlibOnEveryLengthAndAlignment)
{
   std::mt19937 gen(3);
   // The eight spare bytes let a 300-byte span start at any offset from 0 to 7.
   std::string data = RandomInput(gen, 300 + 8);
   for (size_t offset = 0; offset < 8; offset++) {
      for (size_t n = 0; n <= 300; n++) {
         const Bytef *p = (const Bytef *)data.data() + offset;
         ASSERT_EQ((uint32_t)crc32(0, p, (uInt)n), Crc32_Compute(p, (int32_t)n)) << offset << "/" << n;
      }
   }
   std::string big = RandomInput(gen, (4 << 20) + 5);
   EXPECT_EQ((uint32_t)crc32(0, (const Bytef *)big.data(), (uInt)big.size()),
             Crc32_Compute(big.data(), (int32_t)big.size()));
}

// Bytes 1, 2, 3, 4 read as 0x04030201. A lone ninth byte counts as 0x00000090, and three bytes as
// 0x00030201.
TEST(Checksum, XorReadsLittleEndianWordsAndZeroFillsTheTail)
{
   const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 0x90};
   EXPECT_EQ(0x04030201u ^ 0x08070605u, Checksum_XorBytes(bytes, 8));
   EXPECT_EQ(0x04030201u ^ 0x08070605u ^ 0x90u, Checksum_XorBytes(bytes, 9));
   EXPECT_EQ(0x00030201u, Checksum_XorBytes(bytes, 3));
   EXPECT_EQ(0u, Checksum_XorBytes(bytes, 0));
   EXPECT_EQ(0u, Checksum_XorBytes(bytes, -1));

   const uint32_t words[] = {0x11111111, 0x22222222, 0x44444444};
   EXPECT_EQ(0x77777777u, Checksum_XorWords(words, 12));
   // The length is in bytes, so 11 covers two words and the third is left out.
   EXPECT_EQ(0x33333333u, Checksum_XorWords(words, 11));  // only whole words count
   EXPECT_EQ(0u, Checksum_XorWords(words, -4));
}

// Pieces of 0 to 8 bytes make words straddle piece borders, so the byte position must carry over
// from one piece to the next. The second argument counts pieces, not bytes.
TEST(Checksum, XorIovEqualsXorBytesOfTheJoinedPieces)
{
   std::mt19937 gen(5);
   for (int round = 0; round < 500; round++) {
      std::string all = RandomInput(gen, gen() % 200);
      std::vector<struct iovec> pieces;
      size_t at = 0;
      while (at < all.size()) {
         size_t n = std::min<size_t>(gen() % 9, all.size() - at);  // empty pieces too
         pieces.push_back({(void *)(all.data() + at), n});
         at += n;
      }
      ASSERT_EQ(Checksum_XorBytes(all.data(), (int32_t)all.size()),
                Checksum_XorIov(pieces.data(), (int32_t)pieces.size()))
         << "round " << round;
   }
   EXPECT_EQ(0u, Checksum_XorIov(nullptr, 0));
}

TEST(Hash, Djb2TakesCharactersSigned)
{
   EXPECT_EQ(5381u, Hash_Djb2(""));
   EXPECT_EQ(5381u * 33 + 'a', Hash_Djb2("a"));
   EXPECT_EQ(5381u * 33 - 0x17, Hash_Djb2("\xE9"));  // 0xE9 is -23 as a signed char
   uint32_t h = 5381;
   for (const char *c = "quorvane.example"; *c; c++) {
      // The unsigned cast agrees with the signed hash here because these characters are all below
      // 0x80.
      h = h * 33 + (uint8_t)*c;
   }
   EXPECT_EQ(h, Hash_Djb2("quorvane.example"));
   // Long texts wrap at 32 bits.
   std::string longText(100, 'z');
   uint32_t wrapped = 5381;
   for (int k = 0; k < 100; k++) {
      wrapped = wrapped * 33 + 'z';
   }
   EXPECT_EQ(wrapped, Hash_Djb2(longText.c_str()));
}
