#include "unicode/unicodeSimpleCaseFolding.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unicode/uchar.h>

#include <set>
#include <string>

/*
 * The table is the simple folding of the Unicode 5.0 repertoire; ICU folds by
 * its own, later version. Limited to the code points 5.0 had assigned, ICU
 * gives 5.0's folding but for the characters that a later version gave a fold
 * they lacked: Unicode keeps only the folding of normalized text stable, so a
 * character may gain a fold to its canonical or compatibility equivalent.
 */
static const uint16_t kFoldGainedAfterUnicode50[] = {
   0x1FD3,  // to U+0390 from 16.0, its canonical equivalent
   0x1FE3,  // to U+03B0 from 16.0, its canonical equivalent
   0xFB05,  // to U+FB06 from 16.0, its compatibility equivalent
};

static uint16_t
OracleFold(uint16_t unit)
{
   if (unit >= 0xD800 && unit <= 0xDFFF) {
      return unit;
   }
   for (uint16_t gained : kFoldGainedAfterUnicode50) {
      if (unit == gained) {
         return unit;
      }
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
   UVersionInfo icuUnicode;
   u_getUnicodeVersion(icuUnicode);
   SCOPED_TRACE("ICU folds by Unicode " + std::to_string(icuUnicode[0]) + "." + std::to_string(icuUnicode[1]));
   std::string differences;  // every unit whose table fold is not the oracle's
   int changed = 0;
   std::set<int> pages;
   for (uint32_t u = 0; u < 0x10000; u++) {
      uint16_t unit = static_cast<uint16_t>(u);
      if (OracleFold(unit) != UnicodeSimpleFoldUnit(unit)) {
         char line[40];
         snprintf(line, sizeof line, "U+%04X: oracle U+%04X, table U+%04X\n", unit, OracleFold(unit),
                  UnicodeSimpleFoldUnit(unit));
         differences += line;
      }
      if (UnicodeSimpleFoldUnit(unit) != unit) {
         changed++;
         pages.insert(u >> 8);
      }
   }
   EXPECT_EQ("", differences);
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
