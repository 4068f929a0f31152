#include "string/bsd_vsnprintf.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "string/str.h"
#include "support/testLocale.h"

// The grid builds its formats at run time and compares with the system printf.
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

// These helpers carry no format attribute: the tests pass formats the system printf does not know.
namespace {

std::string
VOurs(const char *fmt, va_list ap, int *result)
{
   char *out = nullptr;
   *result = StrFmt_VFormatLocale(&out, 0, fmt, ap);
   std::string s = out != nullptr ? out : "<null>";
   free(out);
   return s;
}

std::string
Ours(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   int r;
   std::string s = VOurs(fmt, ap, &r);
   va_end(ap);
   if (r < 0) {
      return "<fail>";
   }
   EXPECT_EQ((size_t)r, s.size()) << fmt;
   return s;
}

int
OursResult(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   int r;
   VOurs(fmt, ap, &r);
   va_end(ap);
   return r;
}

/* Formats with both engines, fixed and growing mode on our side, and compares. */
template <typename... Args>
void
ExpectSameAsLibc(const char *fmt, Args... args)
{
   char ref[512];
   int refLen = snprintf(ref, sizeof ref, fmt, args...);
   ASSERT_GE(refLen, 0) << fmt;
   ASSERT_LT(refLen, (int)sizeof ref) << fmt;
   ASSERT_EQ(std::string(ref), Ours(fmt, args...)) << "format \"" << fmt << "\"";
   char fixed[512];
   ASSERT_EQ(refLen, Str_Format(fixed, sizeof fixed, fmt, args...)) << fmt;
   ASSERT_STREQ(ref, fixed) << fmt;
}

std::vector<std::string>
FlagSets(const std::string &flags)
{
   std::vector<std::string> sets;
   for (unsigned mask = 0; mask < (1u << flags.size()); mask++) {
      std::string s;
      for (size_t i = 0; i < flags.size(); i++) {
         if (mask & (1u << i)) {
            s += flags[i];
         }
      }
      sets.push_back(s);
   }
   return sets;
}

const char *const kWidths[] = {"", "1", "5", "20", "*", "-*"};
const char *const kPrecisions[] = {"", ".", ".0", ".3", ".10", ".*"};

/* Runs one format of the grid; "*" takes width 7 (-7 for "-*") and ".*" a precision of -3 (none). */
template <typename T>
void
GridCase(const std::string &flags, const char *width, const char *prec, const std::string &tail, T value)
{
   std::string fmt = "[%" + flags + (strcmp(width, "-*") == 0 ? "*" : width) + prec + tail + "]";
   bool starW = width[0] == '*' || width[0] == '-';
   bool starP = strcmp(prec, ".*") == 0;
   int w = strcmp(width, "-*") == 0 ? -7 : 7;
   if (starW && starP) {
      ExpectSameAsLibc(fmt.c_str(), w, -3, value);
   } else if (starW) {
      ExpectSameAsLibc(fmt.c_str(), w, value);
   } else if (starP) {
      ExpectSameAsLibc(fmt.c_str(), -3, value);
   } else {
      ExpectSameAsLibc(fmt.c_str(), value);
   }
}

template <typename T>
void
IntegerGrid(const char *modifier, const std::vector<T> &values, const std::string &flagChars)
{
   for (const char *conv : {"d", "i", "u", "o", "x", "X"}) {
      for (const std::string &flags : FlagSets(flagChars)) {
         for (const char *width : kWidths) {
            for (const char *prec : kPrecisions) {
               for (T v : values) {
                  GridCase(flags, width, prec, std::string(modifier) + conv, v);
                  if (::testing::Test::HasFatalFailure()) {
                     return;
                  }
               }
            }
         }
      }
   }
}

void
AllIntegerGrids(const std::string &flagChars)
{
   IntegerGrid<int>("", {INT_MIN, -1, 0, 7, 1234567, INT_MAX}, flagChars);
   IntegerGrid<int>("hh", {-129, -1, 0, 200, 1234567}, flagChars);
   IntegerGrid<int>("h", {-70000, -1, 0, 40000, 1234567}, flagChars);
   IntegerGrid<long>("l", {LONG_MIN, -1, 0, 1234567890123L}, flagChars);
   IntegerGrid<long long>("ll", {LLONG_MIN, -1, 0, (long long)ULLONG_MAX, 9876543210LL}, flagChars);
   IntegerGrid<intmax_t>("j", {INTMAX_MIN, 0, 123456789}, flagChars);
   IntegerGrid<size_t>("z", {0, 1234567, SIZE_MAX}, flagChars);
   IntegerGrid<ptrdiff_t>("t", {PTRDIFF_MIN, 0, 1234567}, flagChars);
}

const char *const kFloatPrecisions[] = {"", ".0", ".1", ".3", ".10", ".*"};

void
FloatGrid(const std::string &flagChars)
{
   const double values[] = {0.0, -0.0, 1e-5, 1e6, 999999.5, 123.456, -2.5, 0.5, 1.5, 9.9999999, 1e100,
                            1234567.891, 5e-324, 2.2250738585072014e-308, HUGE_VAL, -HUGE_VAL, NAN};
   for (const char *conv : {"e", "E", "f", "F", "g", "G"}) {
      for (const std::string &flags : FlagSets(flagChars)) {
         for (const char *width : kWidths) {
            for (const char *prec : kFloatPrecisions) {
               for (double v : values) {
                  if (v == 999999.5 && flags.find('#') != std::string::npos && (conv[0] | 0x20) == 'g') {
                     continue;  // the system printf drops the zeros of "%#g" after rounding up to 1e+06
                  }
                  GridCase(flags, width, prec, conv, v);
                  if (::testing::Test::HasFatalFailure()) {
                     return;
                  }
               }
            }
         }
      }
   }
}

}  // namespace

TEST(StrFmtEngine, IntegersMatchTheSystemPrintf)
{
   AllIntegerGrids("-+ #0");
}

TEST(StrFmtEngine, FloatsMatchTheSystemPrintf)
{
   FloatGrid("-+ #0");
}

/*
 * Values of many magnitudes: "%f" to each number of places the digits reach,
 * ties of binary fractions included; "%g" and "%e" on values with full
 * 53-bit mantissas, which lie nowhere near a tie of the digits kept, so the
 * scaling of the significant digits (see the divergences) cannot show.
 */
TEST(StrFmtEngine, RandomFloatsMatchTheSystemPrintf)
{
   std::mt19937_64 random(11);
   for (int i = 0; i < 4000 && !::testing::Test::HasFatalFailure(); i++) {
      int exponent = static_cast<int>(random() % 240) - 90;
      double sign = random() % 2 ? -1.0 : 1.0;
      double v = ldexp(sign * static_cast<double>(random() % 1000000000 + 1), exponent);
      ExpectSameAsLibc("%.*f|%f|%'.2f", static_cast<int>(random() % 18), v, v, v);
      double full = ldexp(sign * static_cast<double>((random() >> 11) | (1ull << 52)), exponent - 52);
      ExpectSameAsLibc("%g|%e|%+.3G|%#.10g", full, full, full, full);
   }
}

TEST(StrFmtEngine, TextsCharactersAndPercentMatchTheSystemPrintf)
{
   // "0" on s and c is left out: it pads with zeros here (see the divergence table).
   for (const std::string &flags : FlagSets("-+ #")) {
      for (const char *width : kWidths) {
         for (const char *prec : kPrecisions) {
            for (const char *text : {"", "a", "hello", "hello world, long text"}) {
               GridCase(flags, width, prec, "s", text);
            }
            if (prec[0] == '\0') {
               GridCase(flags, width, prec, "c", 'x');
            }
         }
      }
   }
   ExpectSameAsLibc("%s|%5s|%-5s|%.2s|%c%c%%", "abc", "de", "f", "xyz", 'q', 'r');
   ExpectSameAsLibc("plain text without conversions");
   ExpectSameAsLibc("");
}

TEST(StrFmtEngine, GroupingAndDecimalPointFollowTheLocale)
{
   for (const char *name : {"en_US.UTF-8", "de_DE.UTF-8"}) {
      ScopedLocale locale(name);
      if (!locale.ok()) {
         GTEST_SKIP() << "cannot generate " << name;
      }
      SCOPED_TRACE(name);
      for (const std::string &flags : {std::string("'"), std::string("'-"), std::string("'0"), std::string("'+")}) {
         for (const char *width : {"", "20"}) {
            for (int v : {0, 123, 1234, -1234567, INT_MAX, INT_MIN}) {
               GridCase(flags, width, "", "d", v);
               GridCase(flags, width, "", "u", (unsigned)v);
            }
            for (long long v : {LLONG_MIN, 12345678901234LL}) {
               GridCase(flags, width, "", "lld", v);
            }
            for (double v : {0.0, 1234567.891, -999.25, 1e15, 0.000123}) {
               for (const char *prec : {"", ".2", ".0"}) {
                  GridCase(flags, width, prec, "f", v);
                  GridCase(flags, width, prec, "g", v);
                  GridCase(flags, width, prec, "e", v);
               }
            }
         }
      }
   }
}

TEST(StrFmtEngine, DeliberateDifferencesFromTheSystemPrintf)
{
   struct Case {
      std::string expected;
      std::string got;
   } cases[] = {
      {"BEEF", Ours("%p", (void *)0xbeef)},
      {"BEEF", Ours("%#p", (void *)0xbeef)},
      {"   0000BEEF", Ours("%11.8p", (void *)0xbeef)},
      {"a", Ours("%a", 1.5)},
      {"    a|7", Ours("%5a|%d", 7)},
      {"Ab", Ours("%A%s", "b")},
      {"k", Ours("%k")},
      {"    %|%  ", Ours("%5%|%-3%")},
      {"x", Ours("x%")},
      {"-5 4294967295 17", Ours("%D %U %O", -5L, 4294967295UL, 15UL)},
      {"-1 18446744073709551615 -2 3", Ours("%qd %I64u %I32d %Id", -1LL, ULLONG_MAX, -2, (size_t)3)},
      {"5 6", Ours("%Zu %zd", (size_t)5, (ssize_t)6)},
      {"000ab", Ours("%05s", "ab")},
      {"ffed2979", Ours("%'x", 0xffed2979)},
      {"0000x", Ours("%05c", 'x')},
      // Digits stop at 17 significant ones; the rest are zeros.
      {"0.10000000000000001000", Ours("%.20f", 0.1)},
      {"1.00000000000000000000e-01", Ours("%.20e", 0.1)},
      // Significant digits come from the value scaled by tens in floating point: 0.15, just below the tie,
      // scales to 1.5 exactly and rounds up (the system printf gives "1e-01" and "0.1").
      {"2e-01 0.2", Ours("%.0e %.1g", 0.15, 0.15)},
      // and an exact tie may round either way: 25.5 / 10 is just below 2.55 (the system printf: "2.6e+01").
      {"2.5e+01", Ours("%.1e", 25.5)},
      // A long double goes through double.
      {"0.100000000000000010", Ours("%.18Lf", 0.1L)},
      {"2.500000", Ours("%Lf", 2.5L)},
      {"1.250000 1.5", Ours("%llf %qg", (long double)1.25, (long double)1.5)},
      {"   inf", Ours("%06f", HUGE_VAL)},
      {"+inf INF -inf", Ours("%+f %F %f", HUGE_VAL, HUGE_VAL, -HUGE_VAL)},
      {"-nan NAN", Ours("%f %F", -NAN, NAN)},
      // A precision never leaves half a UTF-8 character.
      {"ab", Ours("%.3s", "ab\xC3\xA9")},
      {"ab\xC3\xA9", Ours("%.4s", "ab\xC3\xA9")},
      {"(nu", Ours("%.3s", (char *)nullptr)},
      {"(null)", Ours("%s", (char *)nullptr)},
      {"(null)", Ours("%ls", (wchar_t *)nullptr)},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.expected, c.got);
   }
}

TEST(StrFmtEngine, EdgeCasesOfTheEngine)
{
   struct Case {
      std::string expected;
      std::string got;
   } cases[] = {
      {"   he", Ours("%5.2s", "hello")},
      {"0", Ours("%#x", 0)},
      {"0xff", Ours("%#x", 255)},
      {"010", Ours("%#o", 8)},
      {"", Ours("%.0d", 0)},
      {"0", Ours("%#.0o", 0)},
      {"+5", Ours("%+d", 5)},
      {" 5", Ours("% d", 5)},
      {"-0042", Ours("%05d", -42)},
      {"42   |", Ours("%-5d|", 42)},
      {"  007", Ours("%05.3d", 7)},
      {"0.000000e+00", Ours("%e", 0.0)},
      {"0", Ours("%g", 0.0)},
      {"100000 1e+06", Ours("%g %g", 100000.0, 1000000.0)},
      {"0.0001 1e-05", Ours("%g %g", 0.0001, 0.00001)},
      {"1.00000", Ours("%#g", 1.0)},
      {"1e+100", Ours("%g", 1e100)},
      {"1.0e+100", Ours("%.1e", 1e100)},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.expected, c.got);
   }
}

TEST(StrFmtEngine, GroupingOfTheEngineEntry)
{
   auto grouped = [](const char *grouping, const char *fmt, ...) {
      va_list ap;
      va_start(ap, fmt);
      char *out = nullptr;
      int r = StrFmt_Engine(&out, grouping, ',', '.', 0, fmt, ap);
      va_end(ap);
      std::string s = r < 0 ? "<fail>" : out;
      free(out);
      return s;
   };
   EXPECT_EQ("1,234,567", grouped("\3", "%'d", 1234567));
   EXPECT_EQ("123", grouped("\3", "%'d", 123));
   EXPECT_EQ("1,234,567.89", grouped("\3", "%'.2f", 1234567.891));
   EXPECT_EQ("1234567", grouped(nullptr, "%'d", 1234567));
   EXPECT_EQ("12,34,567", grouped("\3\2", "%'d", 1234567));
   EXPECT_EQ("1234,567", grouped("\3\177", "%'d", 1234567));
   EXPECT_EQ("-9,223,372,036,854,775,808", grouped("\3", "%'lld", LLONG_MIN));
   EXPECT_EQ("ff", grouped("\1", "%'x", 255));
}

TEST(StrFmtEngine, PositionalArguments)
{
   EXPECT_EQ("b a", Ours("%2$s %1$s", "a", "b"));
   EXPECT_EQ("   7", Ours("%1$*2$d", 7, 4));
   EXPECT_EQ("7   |", Ours("%1$-*2$d|", 7, 4));
   EXPECT_EQ("3.14", Ours("%1$.*2$f", 3.14159, 2));
   EXPECT_EQ("x 1 x", Ours("%2$s %1$d %2$s", 1, "x"));
   // More than the seven values that fit on the stack, with every kind of value.
   EXPECT_EQ("j i h g f e d c b a 9.5 65535",
             Ours("%10$s %9$s %8$s %7$s %6$s %5$s %4$s %3$s %2$s %1$s %11$.1f %12$hu", "a", "b", "c", "d", "e",
                  "f", "g", "h", "i", "j", 9.5, 65535));
   EXPECT_EQ("12 11 10 9 8 7 6 5 4 3 2 1",
             Ours("%1$d %2$d %3$d %4$d %5$d %6$d %7$d %8$d %9$d %10$d %11$d %12$d", 12, 11, 10, 9, 8, 7, 6, 5, 4, 3,
                  2, 1));
   // A gap: position 1 is read as a 32-bit slot and skipped.
   EXPECT_EQ("x", Ours("%2$s", 0, "x"));
   // A conversion without a position continues from the last one used.
   EXPECT_EQ("b c", Ours("%2$s %s", "a", "b", "c"));
   EXPECT_EQ("a 1.5 b", Ours("%1$s %3$.1f %2$s", "a", "b", 1.5));
   // Long double and 64-bit values in the table.
   EXPECT_EQ("-1 2.500000 18446744073709551615", Ours("%2$lld %1$Lf %3$llu", 2.5L, -1LL, ULLONG_MAX));
   // Positions past the cap and widths past INT_MAX fail.
   EXPECT_EQ(-1, OursResult("%4097$d", 1));
   EXPECT_EQ(-1, OursResult("%2147483648$d", 1));
   EXPECT_EQ(-1, OursResult("%1$*4097$d", 1));
   EXPECT_EQ(-1, OursResult("%2147483648d", 1));
   EXPECT_EQ(-1, OursResult("%.2147483648d", 1));
   EXPECT_EQ(-1, OursResult("%*d", INT_MIN, 1));
}

TEST(StrFmtEngine, WideTextsAreUtf8)
{
   const wchar_t text[] = {L'a', 0xE9, 0x20AC, 0x1F600, 0};
   EXPECT_EQ("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", Ours("%ls", text));
   EXPECT_EQ("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", Ours("%S", text));
   EXPECT_EQ("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", Ours("%lls", text));
   EXPECT_EQ("a\xC3\xA9", Ours("%.5ls", text));
   EXPECT_EQ("  a\xC3\xA9", Ours("%5.3ls", text));
   // Surrogate values are encoded as any other value; values past U+10FFFF become U+FFFD.
   const wchar_t odd[] = {0xD800, 0xDFFF, (wchar_t)0x110000, (wchar_t)0x7FFFFFFF, L'z', 0};
   EXPECT_EQ("\xED\xA0\x80\xED\xBF\xBF\xEF\xBF\xBD\xEF\xBF\xBDz", Ours("%ls", odd));
   char *copy = StrFmt_WideToUtf8(odd, 7);
   EXPECT_STREQ("\xED\xA0\x80\xED\xBF\xBF", copy);
   free(copy);
}

TEST(StrFmtEngine, WideCharactersFollowTheLocale)
{
   EXPECT_EQ("A", Ours("%lc", (wint_t)L'A'));
   EXPECT_EQ(-1, OursResult("%lc", (wint_t)0xE9));  // the C locale has no form for it
   EXPECT_EQ(-1, OursResult("%C", (wint_t)0x20AC));
   EXPECT_EQ((wint_t)-1, StrFmt_ByteToWide(-1));
   EXPECT_EQ((wint_t)'a', StrFmt_ByteToWide('a'));
   ScopedLocale locale("C.UTF-8");
   ASSERT_TRUE(locale.ok());
   EXPECT_EQ("\xC3\xA9", Ours("%lc", (wint_t)0xE9));
   EXPECT_EQ((wint_t)-1, StrFmt_ByteToWide(0xC3));
}

TEST(StrFmtEngine, CountConversionStoresTheFullCount)
{
   int n = 0;
   signed char hh = 0;
   long long ll = 0;
   char buf[4];
   // The count goes on past the end of a fixed buffer.
   EXPECT_EQ(-1, Str_Format(buf, sizeof buf, "abcdef%n|%hhn%lln", &n, &hh, &ll));
   EXPECT_EQ(6, n);
   EXPECT_EQ(7, hh);
   EXPECT_EQ(7, ll);
   EXPECT_STREQ("abc", buf);
}

TEST(StrFmtEngine, GrowingModeHoldsEveryLength)
{
   std::string text(10000, 'x');
   for (size_t i = 0; i < text.size(); i++) {
      text[i] = (char)('a' + i % 26);
   }
   for (size_t len = 0; len <= 10000; len += (len < 300 ? 1 : 97)) {
      std::string part = text.substr(0, len);
      size_t outLen = 12345;
      char *out = Str_FormatAlloc(&outLen, "%s", part.c_str());
      ASSERT_NE(nullptr, out);
      ASSERT_EQ(len, outLen);
      ASSERT_EQ(part, out);
      free(out);
      out = Str_FormatAlloc(nullptr, "<%*d>", (int)len, 5);
      ASSERT_EQ(len + 2 > 3 ? len + 2 : 3, strlen(out));
      free(out);
   }
   size_t len = 99;
   char *empty = Str_FormatAlloc(&len, "%s", "");
   EXPECT_STREQ("", empty);
   EXPECT_EQ(0u, len);
   free(empty);
}

TEST(StrFmtEngine, FixedModeReturnsTheFullLength)
{
   char buf[8];
   char *p = buf;
   auto engine = [&](size_t size, const char *fmt, ...) {
      va_list ap;
      va_start(ap, fmt);
      int r = StrFmt_Engine(&p, nullptr, ',', '.', size, fmt, ap);
      va_end(ap);
      return r;
   };
   memset(buf, '#', sizeof buf);
   EXPECT_EQ(11, engine(sizeof buf, "%s %05d", "hello", 42));
   EXPECT_STREQ("hello 0", buf);
   // A full buffer stops taking bytes, the count goes on to the largest int.
   EXPECT_EQ(INT_MAX, engine(sizeof buf, "%2147483646d%c", 1, 'x'));
   EXPECT_STREQ("       ", buf);
   EXPECT_EQ(-1, engine(sizeof buf, "%2147483646d%c%c", 1, 'x', 'y'));
   memset(buf, '#', sizeof buf);
   EXPECT_EQ(3, engine(0, "abc"));
   EXPECT_EQ('#', buf[0]);
}

/*
 * Fields without width or precision take a shorter path than padded ones, and
 * short pieces are copied word-wise: every cut of a fixed buffer must still
 * be what the system printf keeps, for pieces of every short length.
 */
TEST(StrFmtEngine, EveryCutOfMixedFieldsMatchesTheSystemPrintf)
{
   const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789";
   auto expectEveryCut = [](const char *fmt, auto... args) {
      char ref[256];
      int refLen = snprintf(ref, sizeof ref, fmt, args...);
      ASSERT_LT(refLen, (int)sizeof ref) << fmt;
      for (size_t size = 0; size <= (size_t)refLen + 1; size++) {
         char want[256];
         char got[256];
         memset(want, '#', sizeof want);
         memset(got, '#', sizeof got);
         snprintf(want, size, fmt, args...);
         char *p = got;
         auto engine = [&](const char *f, ...) {
            va_list ap;
            va_start(ap, f);
            int r = StrFmt_Engine(&p, nullptr, ',', '.', size, f, ap);
            va_end(ap);
            return r;
         };
         ASSERT_EQ(refLen, engine(fmt, args...)) << fmt << " size " << size;
         ASSERT_EQ(0, memcmp(want, got, sizeof want)) << fmt << " size " << size << ": \"" << want << "\" against \""
                                                      << std::string(got, strnlen(got, size)) << "\"";
      }
   };
   for (size_t length = 0; length <= 20; length++) {
      std::string text = letters.substr(0, length);
      expectEveryCut("%s", text.c_str());
      expectEveryCut("<%s|%s>", text.c_str(), text.c_str());
   }
   expectEveryCut("%s:%d %08X %s", "lib/misc/hashTable", 42, 0xBEEFu, "lookup");
   expectEveryCut("%d%s%c%u%x%X%o%%%s", -7, "ab", 'z', 4000000000u, 0xabcu, 0xABCu, 8u, "end");
   expectEveryCut("%lld|%llu|%hd|%hhu|%+d|% d|%i", LLONG_MIN, ULLONG_MAX, (short)-300, (unsigned char)255, 5, 6, 0);
   expectEveryCut("%-20s|%5d|%-3c|%05u|%.2s|%#x", "name", 17, 'q', 9u, "cut", 255u);

   // Growing mode through many small pieces.
   std::string fmt;
   for (int i = 0; i < 40; i++) {
      fmt += "%d,%s;";
   }
   char ref[1024];
   auto both = [&](auto... args) {
      int refLen = snprintf(ref, sizeof ref, fmt.c_str(), args...);
      size_t length = 0;
      char *out = Str_FormatAlloc(&length, fmt.c_str(), args...);
      ASSERT_NE(nullptr, out);
      EXPECT_EQ((size_t)refLen, length);
      EXPECT_STREQ(ref, out);
      free(out);
   };
#define QV_PAIR(n) (n) * 1234567, letters.substr(0, (n) % 17).c_str()
#define QV_PAIRS8(n) QV_PAIR(n), QV_PAIR(n + 1), QV_PAIR(n + 2), QV_PAIR(n + 3), QV_PAIR(n + 4), QV_PAIR(n + 5), \
                     QV_PAIR(n + 6), QV_PAIR(n + 7)
   both(QV_PAIRS8(0), QV_PAIRS8(8), QV_PAIRS8(16), QV_PAIRS8(24), QV_PAIRS8(32));
#undef QV_PAIRS8
#undef QV_PAIR
}
