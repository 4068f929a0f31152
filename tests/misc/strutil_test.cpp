#include "misc/strutil.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

TEST(StrUtil, NextTokenSkipsDelimiterRuns)
{
   uint32_t index = 0;
   const char *text = ",,a,b";
   char *token = StrUtil_NextToken(&index, text, ",");
   EXPECT_STREQ("a", token);
   EXPECT_EQ(3u, index);
   free(token);
   token = StrUtil_NextToken(&index, text, ",");
   EXPECT_STREQ("b", token);
   EXPECT_EQ(5u, index);
   free(token);
   EXPECT_EQ(nullptr, StrUtil_NextToken(&index, text, ","));

   index = 0;
   EXPECT_EQ(nullptr, StrUtil_NextToken(&index, " ,, ", ", "));
   EXPECT_EQ(4u, index);

   index = 0;
   int32_t v32;
   int64_t v64;
   uint32_t u32;
   EXPECT_TRUE(StrUtil_NextTokenInt32(&v32, &index, "0x10 -7 12abc", " "));
   EXPECT_EQ(16, v32);
   EXPECT_TRUE(StrUtil_NextTokenInt64(&v64, &index, "0x10 -7 12abc", " "));
   EXPECT_EQ(-7, v64);
   EXPECT_FALSE(StrUtil_NextTokenUint32(&u32, &index, "0x10 -7 12abc", " "));
   EXPECT_FALSE(StrUtil_NextTokenUint32(&u32, &index, "0x10 -7 12abc", " "));
}

TEST(StrUtil, ThirtyTwoBitParsersAcceptBothRangesTruncated)
{
   static const struct {
      const char *text;
      bool ok;
      int32_t value;
   } kCases[] = {
      {"0x10", true, 16},
      {"010", true, 8},
      {"12abc", false, 12},
      {"2147483648", true, INT32_MIN},
      {"4294967295", true, -1},
      {"4294967296", false, 0},
      {"-2147483648", true, INT32_MIN},
      {"-2147483649", false, INT32_MAX},
      {"", false, 0},
      {"99999999999999999999", false, -1},  // strtoll clamps and reports ERANGE
   };
   for (const auto &c : kCases) {
      SCOPED_TRACE(c.text);
      int32_t value = 12345;
      EXPECT_EQ(c.ok, StrUtil_ParseInt32(&value, c.text));
      EXPECT_EQ(c.value, value) << "stored also on failure";
      uint32_t unsignedValue = 12345;
      EXPECT_EQ(c.ok, StrUtil_ParseUint32(&unsignedValue, c.text));
      EXPECT_EQ((uint32_t)c.value, unsignedValue);
   }
   uint32_t u;
   EXPECT_TRUE(StrUtil_ParseUint32(&u, "-1"));
   EXPECT_EQ(0xFFFFFFFFu, u);
}

TEST(StrUtil, SixtyFourBitAndFloatingParsers)
{
   int64_t s;
   uint64_t u;
   size_t z;
   double d;
   EXPECT_TRUE(StrUtil_ParseInt64(&s, "-0x8000000000000000"));
   EXPECT_EQ(INT64_MIN, s);
   EXPECT_FALSE(StrUtil_ParseInt64(&s, "9223372036854775808"));
   EXPECT_EQ(INT64_MAX, s);
   EXPECT_TRUE(StrUtil_ParseUint64(&u, "18446744073709551615"));
   EXPECT_EQ(UINT64_MAX, u);
   EXPECT_FALSE(StrUtil_ParseUint64(&u, "18446744073709551616"));
   EXPECT_FALSE(StrUtil_ParseUint64(&u, "1 "));
   EXPECT_TRUE(StrUtil_ParseSize(&z, "0777"));
   EXPECT_EQ(511u, z);
   EXPECT_TRUE(StrUtil_ParseDouble(&d, "1.5e3"));
   EXPECT_EQ(1500.0, d);
   EXPECT_FALSE(StrUtil_ParseDouble(&d, "1e999"));
   EXPECT_FALSE(StrUtil_ParseDouble(&d, "1.5x"));
   EXPECT_EQ(1.5, d);
}

TEST(StrUtil, NextUint32MovesOnlyOnSuccess)
{
   const char *text = "42 more";
   const char *cursor = text;
   uint32_t v = 0;
   EXPECT_TRUE(StrUtil_NextUint32(&v, &cursor));
   EXPECT_EQ(42u, v);
   EXPECT_EQ(text + 2, cursor);
   EXPECT_FALSE(StrUtil_NextUint32(&v, &(cursor = "x1")));
   EXPECT_STREQ("x1", cursor);
   cursor = "4294967296";
   EXPECT_FALSE(StrUtil_NextUint32(&v, &cursor));
   cursor = " 4294967295";
   EXPECT_TRUE(StrUtil_NextUint32(&v, &cursor));
   EXPECT_EQ(UINT32_MAX, v);
}

TEST(StrUtil, ParseCapacityUnitsAndRefusedAmounts)
{
   static const struct {
      const char *text;
      uint64_t defaultUnit;
      bool ok;
      uint64_t bytes;
   } kCases[] = {
      {"10", 1, true, 10},
      {"10", 1024, true, 10240},
      {"1.5 KB", 1, true, 1536},
      {"2g", 1, true, 2147483648ULL},
      {"3s", 1, true, 1536},
      {"7b", 1024, true, 7},
      {"1\tt", 1, true, 1ULL << 40},
      {"0.5m", 1, true, 524288},
      {"16777215t", 1, true, 18446742974197923840ULL},  // exact above 2^63
      {"1KBx", 1, false, 0},
      {"1sb", 1, false, 0},
      {"5Q", 1, false, 0},
      {"", 1, false, 0},
      {"k", 1, false, 0},
      {"1e400", 1, false, 0},
      // Amounts that do not fit an unsigned 64-bit count: refused rather than
      // converted with undefined results.
      {"1e30k", 1, false, 0},
      {"16777216t", 1, false, 0},
      {"inf", 1, false, 0},
      {"-inf k", 1, false, 0},
      {"nan", 1, false, 0},
      {"-1k", 1, false, 0},
      {"-1", 1, false, 0},
   };
   for (const auto &c : kCases) {
      SCOPED_TRACE(c.text);
      uint64_t bytes = 777;
      EXPECT_EQ(c.ok, StrUtil_ParseCapacity(&bytes, c.text, c.defaultUnit));
      EXPECT_EQ(c.ok ? c.bytes : 777, bytes) << "stored only on success";
   }
   uint64_t sectors = 0;
   EXPECT_TRUE(StrUtil_ParseCapacitySectors(&sectors, "700", 1));
   EXPECT_EQ(1u, sectors);
   EXPECT_TRUE(StrUtil_ParseCapacitySectors(&sectors, "767", 1));
   EXPECT_EQ(1u, sectors);
   EXPECT_TRUE(StrUtil_ParseCapacitySectors(&sectors, "768", 1));
   EXPECT_EQ(2u, sectors);
   EXPECT_TRUE(StrUtil_ParseCapacitySectors(&sectors, "16777215t", 1));
   EXPECT_EQ(18446742974197923840ULL / 512, sectors);
}
