/*
 * Exercises the string, number, capacity and list helpers, the formatted appends to heap strings
 * and growable buffers, and a few process utilities. Most tests run a table of inputs through one
 * function and compare both the result and what was stored, failures included. Strings that the
 * helpers allocate are released with free, while the list cutters work on writable buffers and
 * move a cursor the caller owns. Calls that end the process run in a child, so that its exit
 * status and output can be examined.
 */
#include "misc/strutil.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <string>

#include "support/runInChild.h"

TEST(StrUtil, NextTokenSkipsDelimiterRuns)
{
   uint32_t index = 0;
   const char *text = ",,a,b";
   // The index carries the scan between calls. The first skips two commas, takes the character at
   // 2 and leaves 3, the comma after it; the next ends at 5, the length of the text.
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
   // Text made of delimiters alone yields no token, but the index still moves to the end.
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
   // The remaining token, 12abc, is not a number as a whole, so the call fails, and so does a
   // repeat.
   EXPECT_FALSE(StrUtil_NextTokenUint32(&u32, &index, "0x10 -7 12abc", " "));
   EXPECT_FALSE(StrUtil_NextTokenUint32(&u32, &index, "0x10 -7 12abc", " "));
}

TEST(StrUtil, ThirtyTwoBitParsersAcceptBothRangesTruncated)
{
   // Values from -2^31 to 2^32-1 are accepted and the low 32 bits stored, so 2147483648 reads back
   // as INT32_MIN. Refused values are stored the same way: 4294967296 leaves 0, -2147483649 leaves
   // 0x7FFFFFFF, and the last row, clamped to INT64_MAX, leaves all ones, which is -1.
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
      // The unsigned parser must accept the same texts and store the same bit pattern.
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
   // One past the maximum fails, yet the clamped value is stored.
   EXPECT_FALSE(StrUtil_ParseInt64(&s, "9223372036854775808"));
   EXPECT_EQ(INT64_MAX, s);
   EXPECT_TRUE(StrUtil_ParseUint64(&u, "18446744073709551615"));
   EXPECT_EQ(UINT64_MAX, u);
   EXPECT_FALSE(StrUtil_ParseUint64(&u, "18446744073709551616"));
   EXPECT_FALSE(StrUtil_ParseUint64(&u, "1 "));
   // A leading zero means octal: 7*64 + 7*8 + 7 = 511.
   EXPECT_TRUE(StrUtil_ParseSize(&z, "0777"));
   EXPECT_EQ(511u, z);
   EXPECT_TRUE(StrUtil_ParseDouble(&d, "1.5e3"));
   EXPECT_EQ(1500.0, d);
   EXPECT_FALSE(StrUtil_ParseDouble(&d, "1e999"));
   EXPECT_FALSE(StrUtil_ParseDouble(&d, "1.5x"));
   // The number before the stray x was stored although the parse failed.
   EXPECT_EQ(1.5, d);
}

TEST(StrUtil, NextUint32MovesOnlyOnSuccess)
{
   const char *text = "42 more";
   const char *cursor = text;
   uint32_t v = 0;
   EXPECT_TRUE(StrUtil_NextUint32(&v, &cursor));
   EXPECT_EQ(42u, v);
   // Unlike the whole-string parsers, this one allows text after the digits and leaves the cursor
   // on it.
   EXPECT_EQ(text + 2, cursor);
   // The assignment yields cursor itself, so its address can be passed in the same expression.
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
   // The amount is multiplied by its unit, in either case and with blanks allowed before it; s is
   // 512 bytes, b is one, and the default unit applies only when none is written. The largest
   // accepted row is 16777215 * 2^40 = 2^64 - 2^40; one terabyte more is 2^64, which no longer
   // fits.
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
   // Sectors of 512 bytes are rounded to the nearest, halves upward: 767/512 is just under 1.5 and
   // gives 1, while 768/512 is exactly 1.5 and gives 2.
   EXPECT_TRUE(StrUtil_ParseCapacitySectors(&sectors, "700", 1));
   EXPECT_EQ(1u, sectors);
   EXPECT_TRUE(StrUtil_ParseCapacitySectors(&sectors, "767", 1));
   EXPECT_EQ(1u, sectors);
   EXPECT_TRUE(StrUtil_ParseCapacitySectors(&sectors, "768", 1));
   EXPECT_EQ(2u, sectors);
   EXPECT_TRUE(StrUtil_ParseCapacitySectors(&sectors, "16777215t", 1));
   EXPECT_EQ(18446742974197923840ULL / 512, sectors);
}

TEST(StrUtil, PrefixSuffixAndCaselessSearch)
{
   EXPECT_TRUE(StrUtil_HasPrefix("quorvane", "quor"));
   EXPECT_FALSE(StrUtil_HasPrefix("quorvane", "QUOR"));
   EXPECT_TRUE(StrUtil_HasPrefixCaseless("quorvane", "QUOR"));
   EXPECT_TRUE(StrUtil_HasPrefix("x", ""));
   EXPECT_TRUE(StrUtil_HasSuffix("file.log", ".log"));
   // A suffix longer than the text cannot match.
   EXPECT_FALSE(StrUtil_HasSuffix("log", "a.log"));
   EXPECT_TRUE(StrUtil_HasSuffixCaseless("FILE.LOG", ".log"));

   const char *hay = "Hello World";
   EXPECT_EQ(hay + 6, StrUtil_FindCaseless(hay, "wORLD"));
   // An empty or null needle matches at the start, whereas a null haystack finds nothing.
   EXPECT_EQ(hay, StrUtil_FindCaseless(hay, ""));
   EXPECT_EQ(hay, StrUtil_FindCaseless(hay, nullptr));
   EXPECT_EQ(nullptr, StrUtil_FindCaseless(nullptr, "x"));
   EXPECT_EQ(nullptr, StrUtil_FindCaseless("", "x"));
   EXPECT_EQ(nullptr, StrUtil_FindCaseless(hay, "worlds"));

   EXPECT_TRUE(StrUtil_AllAscii("plain \x7F"));
   EXPECT_FALSE(StrUtil_AllAscii("caf\xC3\xA9"));
   EXPECT_EQ(0u, StrUtil_LongestLineLength("abc", 0));
   // The newline counts towards its line, so "abc\n" is 4 long. In the next case the unterminated
   // last line wins with 5.
   EXPECT_EQ(4u, StrUtil_LongestLineLength("ab\nabc\nx", 8));
   EXPECT_EQ(5u, StrUtil_LongestLineLength("ab\nabc\nxyzab", 12));
}

TEST(StrUtil, TrimAndSubstitute)
{
   // Matches are taken from left to right without overlap: "aaa" loses its first two letters and
   // keeps the third. An empty pattern changes nothing, and even an unchanged result is a heap
   // string to be freed.
   static const struct {
      const char *in, *pattern, *replacement, *out;
   } kCases[] = {
      {"a.b.c", ".", "::", "a::b::c"},
      {"aaaa", "aa", "b", "bb"},
      {"aaa", "aa", "", "a"},
      {"none", "x", "y", "none"},
      {"", "x", "y", ""},
      {"abc", "", "y", "abc"},
      {"xabcx", "x", "", "abc"},
   };
   for (const auto &c : kCases) {
      char *out = StrUtil_Substitute(c.in, c.pattern, c.replacement);
      EXPECT_STREQ(c.out, out) << c.in << " / " << c.pattern;
      free(out);
   }
   char *trimmed = StrUtil_TrimBlanks(" \t\n mid dle \r\v");
   EXPECT_STREQ("mid dle", trimmed);
   free(trimmed);
   // Blanks alone trim to an empty string, not to null.
   trimmed = StrUtil_TrimBlanks(" \t ");
   EXPECT_STREQ("", trimmed);
   free(trimmed);
}

TEST(StrUtil, ListsInOneString)
{
   // Only the first matching whole item goes, together with one separator: "a,a" keeps one a, and
   // "ab,a" keeps ab. An empty item can be removed too, which turns ",a" into "a".
   static const struct {
      const char *list, *item, *after;
   } kRemovals[] = {
      {"a,b,c", "b", "a,c"}, {"a,b,c", "c", "a,b"}, {"a", "a", ""},     {"a,b,c", "a", "b,c"},
      {"a,b", "x", "a,b"},   {"ab,a", "a", "ab"},   {",a", "", "a"},    {"a,a", "a", "a"},
   };
   for (const auto &c : kRemovals) {
      std::string buffer = c.list;
      // The list is shortened in place. The std::string keeps its old size, so the result is
      // compared as a C string up to the new terminator.
      StrUtil_ListRemove(&buffer[0], ',', c.item);
      EXPECT_STREQ(c.after, buffer.c_str()) << c.list << " - " << c.item;
   }
   std::string caseless = "A,B,C";
   StrUtil_ListRemoveCaseless(&caseless[0], ',', "b");
   EXPECT_STREQ("A,C", caseless.c_str());

   EXPECT_TRUE(StrUtil_ListHasItem("abc,ab", ',', "ab"));
   EXPECT_FALSE(StrUtil_ListHasItem("abc,ab", ',', "a"));
   EXPECT_TRUE(StrUtil_ListHasItem("a,,b", ',', ""));
   EXPECT_FALSE(StrUtil_ListHasItem(nullptr, ',', "a"));
   EXPECT_TRUE(StrUtil_ListHasItemCaseless("abc,AB", ',', "ab"));

   // Appending returns a new string and leaves the old list intact, so both must be freed. A null
   // list gets no leading separator.
   char *list = StrUtil_ListAppend(nullptr, ';', "one");
   char *longer = StrUtil_ListAppend(list, ';', "two");
   EXPECT_STREQ("one", list);
   EXPECT_STREQ("one;two", longer);
   free(list);

   // A separate cursor walks the list because it ends as null, while longer is still needed for
   // the free. Null after the last item is what ends a walk.
   char *cursor = longer;
   EXPECT_STREQ("one", StrUtil_NextListItem(&cursor, ';'));
   EXPECT_STREQ("two", StrUtil_NextListItem(&cursor, ';'));
   EXPECT_EQ(nullptr, cursor);
   EXPECT_EQ(nullptr, StrUtil_NextListItem(&cursor, ';'));
   free(longer);

   char buffer[] = "a,b,c";
   cursor = buffer;
   // Takes items from the back: the cursor is left with the list before the item, or null once the
   // only item is taken.
   EXPECT_STREQ("c", StrUtil_LastListItem(&cursor, ','));
   EXPECT_STREQ("a,b", cursor);
   char single[] = "only";
   cursor = single;
   EXPECT_STREQ("only", StrUtil_LastListItem(&cursor, ','));
   EXPECT_EQ(nullptr, cursor);

   char *grown = nullptr;
   // The pointer is passed by address because appending may replace the string; null counts as
   // empty.
   StrUtil_AppendString(&grown, "ab");
   StrUtil_AppendString(&grown, "");
   StrUtil_AppendString(&grown, "cd");
   EXPECT_STREQ("abcd", grown);
   free(grown);
}

TEST(Util, ThrottleVersionsAndOptions)
{
   // Reports thin out as the count grows: 200 is reported, but 15000, also a multiple of 100, is
   // not; 20000 is, but 2500000, also a multiple of 10000, is not.
   static const struct {
      uint32_t count;
      bool report;
   } kThrottle[] = {
      {0, true},       {99, true},      {100, true},        {150, false},       {200, true},
      {9999, false},   {10000, true},   {15000, false},     {20000, true},      {999999, false},
      {1000000, true}, {2000000, true}, {2500000, false},   {4000000000u, true}, {4000000001u, false},
   };
   for (const auto &c : kThrottle) {
      EXPECT_EQ(c.report, Util_CheckThrottle(c.count)) << c.count;
   }

   // Components compare as numbers, so 1.10 is above 1.9, and absent ones count as zero. A sixth
   // component is ignored. Text that is no version ranks equal to 1 and above 0.
   static const struct {
      const char *a, *b;
      int order;
   } kVersions[] = {
      {"1.2", "1.2.0.0.0", 0}, {"1.10", "1.9", 1}, {"abc", "1", 0}, {"1.2.3", "1.2.4", -1},
      {"2", "10", -1},         {"1.2.3.4.5.6", "1.2.3.4.5", 0},     {"0", "abc", -1},
   };
   for (const auto &c : kVersions) {
      EXPECT_EQ(c.order, Util_CompareVersions(c.a, c.b)) << c.a << " vs " << c.b;
   }

   static const struct option kOptions[] = {
      {"verbose", no_argument, nullptr, 'v'},
      {"file", required_argument, nullptr, 'f'},
      {"level", optional_argument, nullptr, 'l'},
      {"long-only", no_argument, nullptr, 300},
      {nullptr, 0, nullptr, 0},
   };
   const char *args[] = {"prog", "-v", "--file", "x", "-lhigh", "--long-only", "rest", "-v", nullptr};
   // The scan position is global, so it must be reset before each new argument list.
   optind = 0;
   std::string seen;
   int c;
   while ((c = Util_GetOptLong(8, (char *const *)args, kOptions, 1, false)) != -1) {
      // 300 does not fit a char, so the long-only option is recorded as L.
      seen += c == 300 ? std::string("L") : std::string(1, (char)c);
      if (optarg != nullptr) {
         seen += std::string("=") + optarg;
      }
      seen += " ";
   }
   EXPECT_EQ("v f=x l=high L ", seen);  // mode 1 stops at the first non-option
   EXPECT_STREQ("rest", args[optind]);

   optind = 0;
   const char *missing[] = {"prog", "-f", nullptr};
   // A required argument that is missing is reported as a colon.
   EXPECT_EQ(':', Util_GetOptLong(2, (char *const *)missing, kOptions, 0, true));
   EXPECT_EQ(geteuid() == 0, Util_IsSuperUser());
}

TEST(Util, SleepsAtLeastTheWholeTimeDespiteSignals)
{
   struct sigaction action = {};
   // The empty handler lets the alarm, due every 20 ms, interrupt the sleep about seven times
   // instead of killing the process.
   action.sa_handler = [](int) {};
   struct sigaction old;
   sigaction(SIGALRM, &action, &old);
   struct itimerval every = {{0, 20000}, {0, 20000}};
   setitimer(ITIMER_REAL, &every, nullptr);
   struct timespec start, end;
   clock_gettime(CLOCK_MONOTONIC, &start);
   Util_SleepMicros(150000);
   clock_gettime(CLOCK_MONOTONIC, &end);
   struct itimerval off = {};
   // The timer stops before the old action returns, as a late alarm could otherwise meet the
   // default action and end the process.
   setitimer(ITIMER_REAL, &off, nullptr);
   sigaction(SIGALRM, &old, nullptr);
   // The nanosecond difference may be negative: from 1.90 s to 2.05 s gives 1000000 - 850000 =
   // 150000.
   int64_t elapsed = (end.tv_sec - start.tv_sec) * 1000000 + (end.tv_nsec - start.tv_nsec) / 1000;
   EXPECT_GE(elapsed, 150000);
   EXPECT_LT(elapsed, 2000000);
}

TEST(Util, ExitsWithAndWithoutExitHandlers)
{
   ChildResult now = RunInChild([] {
      atexit([] { fputs("handler", stdout); });
      Util_ExitNow(3);
   });
   EXPECT_EQ(3, now.exitStatus);
   // No output shows that the registered handler was skipped.
   EXPECT_EQ("", now.out);
   ChildResult normally = RunInChild([] {
      atexit([] { fputs("handler", stdout); });
      Util_ExitNormally(4);
   });
   EXPECT_EQ(4, normally.exitStatus);
   EXPECT_EQ("handler", normally.out);
}

TEST(StrUtil, FormatByteSizeAtTheUnitEdges)
{
   // The unit is chosen before rounding, so 1048575 bytes, 1023.999 KB, prints as 1024 KB rather
   // than 1 MB. The decimal is dropped when the value lies within 0.01 of a whole number.
   static const struct {
      uint64_t bytes;
      const char *text;
   } kCases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {2, "2 bytes"},
      {1023, "1023 bytes"},
      {1024, "1 KB"},
      {1536, "1.5 KB"},
      {1034, "1 KB"},    // 1.0098 is within 0.01 of 1
      {1035, "1.0 KB"},  // 1.0107 is not
      {1048575, "1024 KB"},
      {1048576, "1 MB"},
      {(1ULL << 30) * 5 / 2, "2.5 GB"},
      {(1ULL << 40) - 1, "1024 GB"},
      {1ULL << 40, "1 TB"},
      {UINT64_MAX, "16777216 TB"},
   };
   for (const auto &c : kCases) {
      char *text = StrUtil_FormatByteSize(c.bytes);
      EXPECT_STREQ(c.text, text) << c.bytes;
      free(text);
   }
}

TEST(StrUtil, AppendFormatToHeapStrings)
{
   char *text = nullptr;
   StrUtil_AppendFormat(&text, "%d-%s", 7, "a");
   StrUtil_AppendFormat(&text, "%c", 'z');
   EXPECT_STREQ("7-az", text);
   free(text);
}

TEST(DynBufFormat, GrowsToWhatTheTextNeedsAtEveryCapacityEdge)
{
   DynBuf empty;
   DynBuf_InitEmpty(&empty);
   ASSERT_TRUE(DynBuf_AppendFormat(&empty, "%s", ""));
   // Even an empty text allocates storage, so that data holds a terminated string.
   EXPECT_EQ(128u, empty.capacity);
   EXPECT_EQ(0u, empty.size);
   EXPECT_EQ('\0', empty.data[0]);
   DynBuf_FreeStorage(&empty);

   const std::string filler(1000, 'f');
   // The sizes lie around the 128 and 256 byte capacities, where the terminator decides whether
   // the text fits: 127 characters fill 128 bytes, 128 need more. The largest case, 256 + 1000,
   // needs 1257 bytes and may reserve at most 2514.
   for (size_t start : {0, 1, 126, 127, 128, 200, 255, 256}) {
      for (size_t n : {0, 1, 2, 126, 127, 128, 129, 500, 1000}) {
         DynBuf buf;
         DynBuf_InitEmpty(&buf);
         ASSERT_TRUE(DynBuf_AppendBytes(&buf, filler.data(), start));
         ASSERT_TRUE(DynBuf_AppendFormat(&buf, "%.*s", (int)n, filler.c_str()));
         ASSERT_EQ(start + n, buf.size) << start << "+" << n;
         // Size leaves out the terminator, so it must stay below the capacity.
         ASSERT_LT(buf.size, buf.capacity);
         ASSERT_EQ('\0', buf.data[buf.size]);
         ASSERT_EQ(std::string(start + n, 'f'), std::string(buf.data, buf.size));
         // Growth follows the buffer's own rule from the room the text needs.
         ASSERT_LE(buf.capacity, std::max<uint64_t>(2 * (start + n + 1), 256));
         DynBuf_FreeStorage(&buf);
      }
   }
   DynBuf big;
   DynBuf_InitEmpty(&big);
   std::string large(300000, 'x');
   ASSERT_TRUE(DynBuf_AppendFormat(&big, "<%s>%d", large.c_str(), 5));
   // Two brackets, 300000 letters and one digit.
   EXPECT_EQ(300003u, big.size);
   EXPECT_EQ('5', big.data[300002]);
   DynBuf_FreeStorage(&big);
}

TEST(DynBufFormat, FormattingFailureIsNotTakenForLackOfRoom)
{
   // The C locale cannot represent U+263A: the engine fails, and the buffer
   // must not be grown again and again in the hope that it fits.
   DynBuf buf;
   DynBuf_InitEmpty(&buf);
   ASSERT_TRUE(DynBuf_AppendFormat(&buf, "ab"));
   EXPECT_FALSE(DynBuf_AppendFormat(&buf, "x%lcy", (wint_t)0x263A));
   // A failed append keeps the earlier two characters and the capacity they were given.
   EXPECT_EQ(2u, buf.size);
   EXPECT_EQ(128u, buf.capacity);
   DynBuf_FreeStorage(&buf);

   ChildResult r = RunInChild([] {
      DynBuf b;
      DynBuf_InitEmpty(&b);
      // This variant ends the process on failure, hence the child.
      DynBuf_AppendFormatOrDie(&b, "%lc", (wint_t)0x263A);
   });
   EXPECT_EQ(255, r.exitStatus);
}
