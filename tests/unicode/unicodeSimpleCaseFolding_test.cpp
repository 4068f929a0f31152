#include "unicode/unicodeSimpleCaseFolding.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unicode/uchar.h>

#include <set>

// The table is the simple folding of the Unicode 5.0 repertoire; ICU of any
// later version gives it when limited to the code points 5.0 had assigned.
static uint16_t
OracleFold(uint16_t unit)
{
   if (unit >= 0xD800 && unit <= 0xDFFF) {
      return unit;
   }
   UVersionInfo age;
   u_charAge(unit, age);
   static const UVersionInfo kUnicode50 = {5, 0, 0, 0};
   if (memcmp(age, kUnicode50, sizeof age) > 0) {
      return unit;
   }
   UChar32 folded = u_foldCase(unit, U_FOLD_CASE_DEFAULT);
   return folded < 0x10000 ? static_cast<uint16_t>(folded) : unit;
}

TEST(UnicodeSimpleCaseFolding, EveryBmpUnitFoldsAsIcuSays)
{
   int changed = 0;
   std::set<int> pages;
   for (uint32_t u = 0; u < 0x10000; u++) {
      uint16_t unit = static_cast<uint16_t>(u);
      ASSERT_EQ(OracleFold(unit), UnicodeSimpleFoldUnit(unit)) << std::hex << u;
      if (UnicodeSimpleFoldUnit(unit) != unit) {
         changed++;
         pages.insert(u >> 8);
      }
   }
   EXPECT_EQ(894, changed);
   EXPECT_EQ((std::set<int>{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x10, 0x1E, 0x1F, 0x21, 0x24, 0x2C, 0xFF}),
             pages);
   for (int page = 0; page < 256; page++) {
      EXPECT_EQ(pages.count(page) != 0, UnicodeSimpleCaseFoldingPages[page] != nullptr) << page;
   }
}

TEST(UnicodeSimpleCaseFolding, SimpleFoldingKeepsCharactersWithoutOneUnitFolding)
{
   EXPECT_EQ(0x0061, UnicodeSimpleFoldUnit(0x0041));
   EXPECT_EQ(0x03C3, UnicodeSimpleFoldUnit(0x03C2));
   EXPECT_EQ(0x006B, UnicodeSimpleFoldUnit(0x212A));
   EXPECT_EQ(0x00DF, UnicodeSimpleFoldUnit(0x00DF));  // full folding would give "ss"
   EXPECT_EQ(0x0130, UnicodeSimpleFoldUnit(0x0130));
   EXPECT_EQ(0x1E9E, UnicodeSimpleFoldUnit(0x1E9E));  // assigned after 5.0
   EXPECT_EQ(0xD800, UnicodeSimpleFoldUnit(0xD800));
}

// Unicode_CaseFold sizes its output on this: no fold makes a character's
// UTF-8 form more than one byte longer, and ASCII stays ASCII.
TEST(UnicodeSimpleCaseFolding, FoldingGrowsUtf8ByAtMostOneBytePerCharacter)
{
   auto utf8Length = [](uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : 3; };
   for (uint32_t u = 0; u < 0x10000; u++) {
      uint16_t folded = UnicodeSimpleFoldUnit(static_cast<uint16_t>(u));
      ASSERT_LE(utf8Length(folded), utf8Length(u) + (u < 0x80 ? 0 : 1)) << std::hex << u;
      ASSERT_EQ(folded >= 0xD800 && folded <= 0xDFFF, u >= 0xD800 && u <= 0xDFFF) << std::hex << u;
   }
}
