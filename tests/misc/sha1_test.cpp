/*
 * Checks SHA-1 by comparing upper-case hex digests with known vectors and with OpenSSL, running
 * those tests once with acceleration allowed and once without. Each message goes through a start,
 * feed and finish cycle with varying feed sizes, since the digest must not depend on how the bytes
 * were cut. Two further tests look inside the context, at what finishing leaves behind and at the
 * bit counter.
 */
#include "misc/sha1.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "misc/hexDump.h"
#include "misc/randomInput.h"

static std::string
Hex(const uint8_t *digest)
{
   char text[2 * SHA1_HASH_LEN + 1];
   Hex_Dump(text, sizeof text, digest, SHA1_HASH_LEN, 0);
   return text;
}

/* Feeds the bytes in pieces of the given sizes, cycling through them. */
static std::string
Sha1Hex(const std::string &bytes, const std::vector<size_t> &pieces = {SIZE_MAX})
{
   Sha1Context ctx;
   Sha1_Start(&ctx);
   size_t at = 0;
   // An empty message makes no feed at all. The list must hold at least one nonzero size, or the
   // loop could not advance.
   for (size_t k = 0; at < bytes.size(); k++) {
      size_t n = std::min(pieces[k % pieces.size()], bytes.size() - at);
      Sha1_Feed(&ctx, bytes.data() + at, n);
      at += n;
   }
   uint8_t digest[SHA1_HASH_LEN];
   Sha1_Finish(digest, &ctx);
   return Hex(digest);
}

static std::string
OpenSslSha1Hex(const std::string &bytes)
{
   uint8_t digest[SHA_DIGEST_LENGTH];
   SHA1((const unsigned char *)bytes.data(), bytes.size(), digest);
   return Hex(digest);
}

class Sha1Paths : public testing::TestWithParam<bool> {
protected:
   void SetUp() override { Sha1_AllowAcceleration(GetParam()); }
   // The switch is global, so it is turned back on for the tests that follow.
   void TearDown() override { Sha1_AllowAcceleration(true); }
};

INSTANTIATE_TEST_SUITE_P(AcceleratedAndPortable, Sha1Paths, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                            return info.param ? "Accelerated" : "Portable";
                         });

TEST_P(Sha1Paths, FipsVectors)
{
   EXPECT_EQ("A9993E364706816ABA3E25717850C26C9CD0D89D", Sha1Hex("abc"));
   EXPECT_EQ("84983E441C3BD26EBAAE4AA1F95129E5E54670F1",
             Sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"));
   EXPECT_EQ("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709", Sha1Hex(""));
   // 1000 is 15 blocks of 64 plus 40 bytes, so most feeds start inside a block.
   EXPECT_EQ("34AA973CD4C4DAA4F61EEB2BDBAD27316534016F", Sha1Hex(std::string(1000000, 'a'), {1000}));
}

TEST_P(Sha1Paths, MatchesOpenSslForEveryLengthAndFeedSplit)
{
   std::mt19937 gen(11);
   std::string data = RandomInput(gen, 1000);
   for (size_t n = 0; n <= 1000; n++) {
      std::string bytes = data.substr(0, n);
      std::string want = OpenSslSha1Hex(bytes);
      ASSERT_EQ(want, Sha1Hex(bytes)) << n;
      // Splits that put block edges and the 55/56-byte padding edge
      // everywhere within a feed.
      size_t split = 1 + gen() % 64;
      ASSERT_EQ(want, Sha1Hex(bytes, {split, 1 + gen() % 130})) << n << " split " << split;
   }
   // One cycle feeds 4166 bytes, 6 past a block edge, so successive cycles start at shifting
   // offsets.
   std::string big = RandomInput(gen, 5 << 20);
   EXPECT_EQ(OpenSslSha1Hex(big), Sha1Hex(big, {4099, 64, 3}));
}

TEST(Sha1, FinishClearsTheContextInEitherArgumentOrder)
{
   Sha1Context a, b;
   Sha1_Start(&a);
   Sha1_Feed(&a, "abc", 3);
   // Copied before finishing, because finishing wipes the context.
   b = a;
   uint8_t first[SHA1_HASH_LEN], second[SHA1_HASH_LEN];
   Sha1_Finish(first, &a);
   Sha1_Finish(&b, second);
   EXPECT_EQ(0, memcmp(first, second, SHA1_HASH_LEN));
   Sha1Context zero;
   memset(&zero, 0, sizeof zero);
   EXPECT_EQ(0, memcmp(&zero, &a, sizeof a));
   EXPECT_EQ(0, memcmp(&zero, &b, sizeof b));
}

TEST(Sha1, CountsTheMessageInBitsLowWordFirst)
{
   Sha1Context ctx;
   Sha1_Start(&ctx);
   std::string block(SHA1_BLOCK_LEN, 'x');
   Sha1_Feed(&ctx, block.data(), 10);
   EXPECT_EQ(80u, ctx.count[0]);
   EXPECT_EQ(0u, ctx.count[1]);
   // A count past 2^32 bits carries into the high word.
   ctx.count[0] = 0xFFFFFFF0;
   // Six bytes add 48 bits: 0xFFFFFFF0 + 0x30 = 0x100000020, so the low word keeps 0x20.
   Sha1_Feed(&ctx, block.data(), 6);
   EXPECT_EQ(0x20u, ctx.count[0]);
   EXPECT_EQ(1u, ctx.count[1]);
}
