#include "html5mmr/common/colorKey.h"

#include <gtest/gtest.h>

#include "html5mmr/common/serverChannel.h"
#include "html5mmr/server/serviceCore.h"

namespace {

TEST(ColorKey, TheFirstKeyIsTheStartLevelInBlue)
{
   // Nothing has drawn a key yet in this process: the level is where the
   // service core's unseeded rand() put it (glibc's first rand() gives 104).
   uint32_t level = ColorKeyStartLevel();
   EXPECT_EQ(104u, level);
   EXPECT_EQ(level, NextColorKey());
   EXPECT_EQ("#000068", ColorKeyToString(level));
}

TEST(ColorKey, EachLevelGivesSevenMixesThenTheLevelRises)
{
   ColorKey_SetStateForTest(0x40, 1);
   const uint32_t l = 0x40;
   const uint32_t expected[] = {l, l << 8, l << 8 | l, l << 16, l << 16 | l, l << 16 | l << 8, l << 16 | l << 8 | l,
                                l + 1};
   for (uint32_t key : expected) {
      EXPECT_EQ(key, NextColorKey());
   }
}

TEST(ColorKey, AfterLevel255ComesLevel1NeverBlack)
{
   ColorKey_SetStateForTest(255, 1);
   for (uint32_t key : {0xFFu, 0xFF00u, 0xFFFFu, 0xFF0000u, 0xFF00FFu, 0xFFFF00u, 0xFFFFFFu, 1u, 0x100u}) {
      EXPECT_EQ(key, NextColorKey());
   }
   // A full turn of the levels never gives the all-black key.
   for (int i = 0; i < 256 * 7; i++) {
      ASSERT_NE(0u, NextColorKey()) << i;
   }
}

TEST(ColorKey, TextFormIsLowerCaseHexOfTheLowThreeBytes)
{
   EXPECT_EQ("#0a0b0c", ColorKeyToString(0x0A0B0C));
   EXPECT_EQ("#ff8000", ColorKeyToString(0xFF8000));
   EXPECT_EQ("#123456", ColorKeyToString(0xFF123456));
}

TEST(ColorKey, ParseTakesTheFirstSixHexDigits)
{
   const struct {
      const char *text;
      bool valid;
      uint32_t key;
   } cases[] = {
      {"#0a0b0c", true, 0x0A0B0C},
      {"0a0b0c", true, 0x0A0B0C},
      {"xyz0a0b0c", true, 0x0A0B0C},
      {"0a0b0c99", true, 0x0A0B0C},
      {"#FF8000", true, 0xFF8000},
      {"#0a0b0", false, 0},
      {"#0a0b0g", false, 0},
      {"#0a 0b0c", false, 0},
      {"", false, 0},
      {"#", false, 0},
   };
   for (const auto &c : cases) {
      uint32_t key = 0xDEAD;
      EXPECT_EQ(c.valid, ParseColorKey(c.text, key)) << c.text;
      EXPECT_EQ(c.valid ? c.key : 0xDEADu, key) << c.text;
   }
   // The text ends at its first NUL.
   uint32_t key = 0;
   EXPECT_FALSE(ParseColorKey(std::string("#0a0\0b0c", 8), key));
}

} // namespace
