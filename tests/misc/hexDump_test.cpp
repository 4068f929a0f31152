/*
 * Checks hex dumping into a buffer of a given size, with and without a separator: which bytes fit,
 * whether the result says that all did, and that nothing lands past the size.
 */
#include "misc/hexDump.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

TEST(HexDump, WritesWhatFitsAndSaysWhetherAllDid)
{
   static const uint8_t kBytes[] = {0x0A, 0xFF, 0x5C};
   static const struct {
      size_t size;
      size_t count;
      char separator;
      const char *text;
      bool all;
   } kCases[] = {
      {7, 2, ' ', "0A FF", true},
      {4, 2, ' ', "0A", false},
      {9, 3, ' ', "0A FF 5C", true},
      {2, 1, ' ', "", false},
      {1, 0, ' ', "", true},
      {9, 3, ':', "0A:FF:5C", true},
      {7, 3, 0, "0AFF5C", true},
      {6, 3, 0, "0AFF", false},  // (6 - 1) / 2 bytes
      {3, 1, 0, "0A", true},
      {1, 0, 0, "", true},
   };
   for (const auto &c : kCases) {
      SCOPED_TRACE(c.text);
      char out[16];
      memset(out, '#', sizeof out);
      EXPECT_EQ(c.all, Hex_Dump(out, c.size, kBytes, c.count, c.separator));
      EXPECT_EQ(c.text, std::string(out));
      // The largest size in the table is 9, so this index stays inside the 16-byte buffer.
      EXPECT_EQ('#', out[c.size]) << "nothing past the size";
   }
   char out[8];
   EXPECT_TRUE(Hex_DumpSpaced(out, 7, kBytes, 2));
   EXPECT_STREQ("0A FF", out);
   EXPECT_FALSE(Hex_DumpSpaced(out, 4, kBytes, 2));
   EXPECT_STREQ("0A", out);

   char untouched = '#';
   EXPECT_FALSE(Hex_DumpSpaced(&untouched, 0, kBytes, 2));
   // With size 0 there is no room even for the terminator, so dumping no bytes fails too.
   EXPECT_FALSE(Hex_Dump(&untouched, 0, kBytes, 0, 0));
   EXPECT_EQ('#', untouched);
}
