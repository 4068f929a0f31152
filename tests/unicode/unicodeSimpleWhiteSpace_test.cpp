/*
 * Compares UnicodeSimpleIsWhiteSpaceUnit with a hand-built set over every 16-bit unit, so both
 * missing and surplus members show up.
 */
#include "unicode/unicodeSimpleWhiteSpace.h"

#include <gtest/gtest.h>

#include <set>

TEST(UnicodeSimpleWhiteSpace, HoldsExactlyTheUnicode50WhiteSpace)
{
   std::set<uint32_t> expected = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
                                  0x180E, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
   for (uint32_t c = 0x2000; c <= 0x200A; c++) {
      expected.insert(c);
   }
   // Fifteen listed values plus the eleven from 0x2000 to 0x200A make 26.
   ASSERT_EQ(26u, expected.size());
   // The counter is 32 bits wide because a uint16_t would wrap before reaching 0x10000 and never
   // end the loop.
   for (uint32_t u = 0; u < 0x10000; u++) {
      EXPECT_EQ(expected.count(u) != 0, UnicodeSimpleIsWhiteSpaceUnit(static_cast<uint16_t>(u)))
         << std::hex << u;
   }
}
