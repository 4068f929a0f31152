/*
 * Exercises the path of printf-style arguments from a va_list into a typed array and from there
 * back into text, along with copying the array, packing it into a caller's buffer as offsets, and
 * the format parser. The helpers extract and format, and RoundTrip compares the result with direct
 * formatting of the same arguments. The second half runs a line reader against a simple splitter
 * over fixed, random and piped input, then checks its size limit. Many checks are about ownership:
 * which texts are copied, which are borrowed and who frees them.
 */
#include "misc/msgfmt.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "misc/err.h"
#include "string/str.h"
#include "support/testLocale.h"

namespace {

// Owns the array of one extraction and releases it with the count at destruction, so the two must
// stay in step. It must not be copied, since both copies would release the same array.
struct Args {
   bool ok = false;
   MsgFmtArg *args = nullptr;
   int count = -1;
   std::string error;
   ~Args() { MsgFmt_ReleaseArgs(args, count); }
};

void
VGetArgs(Args *out, const char *fmt, va_list va)
{
   // On failure the message belongs to the caller and is freed here once it has been copied.
   char *error = nullptr;
   out->ok = MsgFmt_GetArgsSimple(fmt, va, &out->args, &out->count, &error);
   if (!out->ok) {
      out->error = error != nullptr ? error : "<none>";
      // After a failure the destructor then passes zero entries, whatever the call left in the
      // count.
      out->count = 0;
      free(error);
   }
}

void
GetArgs(Args *out, const char *fmt, ...)
{
   va_list va;
   va_start(va, fmt);
   VGetArgs(out, fmt, va);
   va_end(va);
}

std::string
Format(const char *fmt, const MsgFmtArg *args, int count)
{
   size_t length = 0;
   char *text = MsgFmt_FormatArgsAlloc(&length, fmt, args, count);
   if (text == nullptr) {
      return "<fail>";
   }
   std::string s(text);
   // The string is built up to the first NUL, so this also shows that the reported length leaves
   // out the terminator.
   EXPECT_EQ(s.size(), length);
   free(text);
   return s;
}

/* Formats through the argument array and directly; both must agree. */
std::string
RoundTrip(const char *fmt, ...)
{
   va_list va, va2;
   va_start(va, fmt);
   // Taken before the first use, because a va_list that another function has read from cannot be
   // read again.
   va_copy(va2, va);
   Args a;
   VGetArgs(&a, fmt, va);
   char *direct = Str_VFormatAlloc(nullptr, fmt, va2);
   va_end(va2);
   va_end(va);
   EXPECT_TRUE(a.ok) << fmt << ": " << a.error;
   std::string viaArgs = Format(fmt, a.args, a.count);
   EXPECT_EQ(std::string(direct), viaArgs) << fmt;
   free(direct);
   return viaArgs;
}

MsgFmtArg
Arg(uint32_t type)
{
   // Zeroing matters beyond the value: a stray localizedText pointer would be printed in place of
   // the argument's own text.
   MsgFmtArg a;
   memset(&a, 0, sizeof a);
   a.type = type;
   return a;
}

}  // namespace

TEST(MsgFmt, ArgumentArraysFormatLikeTheFormatItself)
{
   RoundTrip("plain");
   // The casts are needed because variadic arguments are not converted to what the format expects;
   // a bare 7 would be passed as an int and read as a size_t.
   RoundTrip("%d %s %c %5.2f %-8x|%lld %zu %p %%", -5, "text", 'q', 3.14159, 255, -9LL, (size_t)7, (void *)0x1234);
   RoundTrip("%2$s %1$d %2$s", 5, "x");
   // 300 and 70000 travel as full ints and are narrowed when printed, to 44 (300 - 256) and 4464
   // (70000 - 65536). The stored argument has to go through the same narrowing as the direct call.
   RoundTrip("%hhd %hu %ld %lu %jd %td", 300, 70000, -1L, 4000000000UL, (intmax_t)-7, (ptrdiff_t)9);
   RoundTrip("%e %g %G %.0f %+.3e %#g", 1e-5, 1e6, 0.0001, 2.5, -1234.5, 1.0);
   RoundTrip("%s|%.3s|%10s|%-10s|", "abc", "abcdef", "r", "l");
   RoundTrip("%s", (char *)nullptr);
   RoundTrip("%ls %S", L"wide", L"\u00e9t\u00e9");
   // Ten shuffled positions, so that the last has two digits and the array must be filled in an
   // order other than that of the format.
   RoundTrip("%3$s %1$s %2$s %5$d %4$d %7$s %6$s %9$s %8$s %10$d", "a", "b", "c", 4, 5, "f", "g", "h", "i", 10);
   RoundTrip("%'d %x %X %o %#o %#x", 1234567, 0xabc, 0xabc, 8, 8, 255);
}

TEST(MsgFmt, GetArgsStoresEachPositionOnce)
{
   // Entries are ordered by position and not by appearance: the format names the string first, yet
   // args[0] is the int 5.
   Args a;
   GetArgs(&a, "%2$s %1$d", 5, "x");
   ASSERT_TRUE(a.ok);
   ASSERT_EQ(2, a.count);
   EXPECT_EQ((uint32_t)MSGFMT_ARG_INT32, a.args[0].type);
   EXPECT_EQ(5, a.args[0].v.signed32);
   EXPECT_EQ((uint32_t)MSGFMT_ARG_STRING8, a.args[1].type);
   EXPECT_STREQ("x", a.args[1].v.string8);
   EXPECT_EQ(nullptr, a.args[1].localizedText);

   // Naming a position twice with the same kind is allowed and still takes one entry.
   Args same;
   GetArgs(&same, "%1$d %1$d", 3);
   EXPECT_TRUE(same.ok);
   EXPECT_EQ(1, same.count);

   Args kinds;
   GetArgs(&kinds, "%lf %ls %lld %p %.3s %s", 1.5, L"w", 1LL, (void *)&kinds, "abcdef", (char *)nullptr);
   ASSERT_TRUE(kinds.ok);
   const uint32_t expected[] = {MSGFMT_ARG_FLOAT64, MSGFMT_ARG_STRING32, MSGFMT_ARG_INT64,
                                MSGFMT_ARG_PTR64,   MSGFMT_ARG_STRING8,  MSGFMT_ARG_STRING8};
   for (int i = 0; i < 6; i++) {
      EXPECT_EQ(expected[i], kinds.args[i].type) << i;
   }
   // The precision is applied while the argument is copied, so the array holds "abc" and the rest
   // of the text is gone.
   EXPECT_STREQ("abc", kinds.args[4].v.string8);
   EXPECT_EQ(nullptr, kinds.args[5].v.string8);
   // A null text is stored as null and becomes "(null)" only when formatted. The format may also
   // pick one position of an array and ignore the others.
   EXPECT_EQ("(null)", Format("%6$s", kinds.args, kinds.count));

   // The copy up to a precision stops at the text's NUL and reads nothing past it.
   char *shortText = (char *)malloc(3);
   memcpy(shortText, "ab", 3);
   Args bounded;
   GetArgs(&bounded, "%.100s", shortText);
   // Freed before the comparison, which can then succeed only on a text that the array owns.
   free(shortText);
   ASSERT_TRUE(bounded.ok);
   EXPECT_STREQ("ab", bounded.args[0].v.string8);

   Args none;
   GetArgs(&none, "no arguments");
   EXPECT_TRUE(none.ok);
   EXPECT_EQ(0, none.count);
   // Without arguments no array is made, so callers must expect null together with a count of 0.
   EXPECT_EQ(nullptr, none.args);
}

TEST(MsgFmt, OnlyTheErrorModulesOwnTextBecomesAnErrorText)
{
   const char *text = Err_ErrnoToText(ENOENT);
   // Equal characters at another address. The first argument becomes an errno argument and this
   // one stays a plain string, so the recognition cannot rest on the content.
   std::string copy = text;
   Args a;
   GetArgs(&a, "%s %s", text, copy.c_str());
   ASSERT_TRUE(a.ok);
   EXPECT_EQ((uint32_t)MSGFMT_ARG_ERRNO, a.args[0].type);
   EXPECT_EQ(MSGFMT_ERROR_POSIX, a.args[0].errorKind);
   EXPECT_EQ(ENOENT, a.args[0].errorNumber);
   EXPECT_STREQ(text, a.args[0].v.string8);
   EXPECT_NE(text, a.args[0].v.string8);  // an owned copy
   EXPECT_EQ((uint32_t)MSGFMT_ARG_STRING8, a.args[1].type);
   EXPECT_EQ(copy + " " + copy, Format("%s %s", a.args, a.count));

   int count = a.count;
   // The copy has to keep the errno kind and own its text; it is released here while the original
   // is still alive and is released by its own destructor.
   MsgFmtArg *dup = MsgFmt_DupArgs(a.args, count);
   ASSERT_NE(nullptr, dup);
   EXPECT_EQ((uint32_t)MSGFMT_ARG_ERRNO, dup[0].type);
   EXPECT_STREQ(text, dup[0].v.string8);
   MsgFmt_ReleaseArgs(dup, count);
}

TEST(MsgFmt, GetArgsReportsExactErrors)
{
   // The messages are compared in full, including the numeric kinds "old type 1, new type 6", so
   // renumbering the MSGFMT_ARG constants breaks the first row. Numbered and plain specifiers may
   // not be mixed in either order. Position 2147483648 does not fit an int and fails as a bad
   // specifier, while 2147483647 parses and fails only when room for it is needed.
   struct Case {
      const char *fmt;
      std::string error;
   } cases[] = {
      {"%1$d %1$s", "MsgFmtGetArg1: incompatible specifiers for argument 1, old type 1, new type 6, "
                    "pos \"1\", type \"s\""},
      {"%2$d", "MsgFmt_GetArgs: gap in arguments at position 1"},
      {"%1$d %s", "MsgFmt_GetArgs: error in format string"},
      {"%d %1$d", "MsgFmt_GetArgs: error in format string"},
      {"%*d", "MsgFmt_GetArgs: error in format string"},
      {"abc%", "MsgFmt_GetArgs: error in format string"},
      {"%y", "MsgFmt_GetArgs: error in format string"},
      {"%n", "MsgFmtGetArg1: %n not supported, pos \"1\", type \"n\""},
      {"%Lf", "MsgFmtGetArg1: %Lf not supported, pos \"1\", type \"Lf\""},
      {"%3$jf", "MsgFmtGetArg1: %jf not supported, pos \"3\", type \"jf\""},
      {"%hhhd", "MsgFmtGetArg1: bad specifier, status -2, pos \"1\", type \"hhhd\""},
      {"%I6d", "MsgFmtGetArg1: bad specifier, status -2, pos \"1\", type \"I6d\""},
      {"%.99999999999d", "MsgFmtGetArg1: bad specifier, status -2, pos \"1\", type \".99999999999d\""},
      {"%2147483648$d", "MsgFmtGetArg1: bad specifier, status -2, pos \"2147483648\", type \"d\""},
      {"%2147483647$d", "MsgFmtGetArg1: out of memory at arg 2147483647"},
      {"%4097$d", "MsgFmtGetArg1: out of memory at arg 4097"},
   };
   for (const Case &c : cases) {
      Args a;
      GetArgs(&a, c.fmt, 1, 2, 3);
      EXPECT_FALSE(a.ok) << c.fmt;
      EXPECT_EQ(c.error, a.error) << c.fmt;
   }
   // A message built after some texts were copied leaves nothing behind (checked under ASan).
   Args late;
   GetArgs(&late, "%1$s %3$s", "copied", 0, "x");
   EXPECT_EQ("MsgFmt_GetArgs: gap in arguments at position 2", late.error);
}

TEST(MsgFmt, FormatterChecksKindsAndKnowsMessageTexts)
{
   MsgFmtArg i32 = Arg(MSGFMT_ARG_INT32);
   // Read as unsigned 32 bits, -7 is 4294967296 - 7 = 4294967289, or fffffff9 in hex. The table
   // below relies on these values.
   i32.v.signed32 = -7;
   MsgFmtArg i64 = Arg(MSGFMT_ARG_INT64);
   // 2 to the power 40 does not fit 32 bits, so "%d" has to fail instead of printing a truncated
   // number.
   i64.v.signed64 = 1LL << 40;
   MsgFmtArg dbl = Arg(MSGFMT_ARG_FLOAT64);
   dbl.v.float64 = 2.5;
   MsgFmtArg text = Arg(MSGFMT_ARG_STRING8);
   text.v.string8 = (char *)"@&!*@*@(msg.id)Hello";
   MsgFmtArg wide = Arg(MSGFMT_ARG_STRING32);
   wide.v.string32 = (wchar_t *)L"w\u00e9";
   MsgFmtArg nan = Arg(MSGFMT_ARG_FLOAT64);
   nan.v.float64 = -NAN;

   // The marker and the id in parentheses are dropped from the output, and a localized text, when
   // set, replaces the whole string.
   EXPECT_EQ("Hello", Format("%s", &text, 1));
   text.localizedText = (char *)"Hallo";
   EXPECT_EQ("Hallo", Format("%s", &text, 1));
   // Put back to null because the same argument is formatted again at the end of the test, where
   // "Hello" is expected.
   text.localizedText = nullptr;
   MsgFmtArg noClose = Arg(MSGFMT_ARG_STRING8);
   // Without the closing parenthesis the marker does not count as one and the text is printed
   // unchanged.
   noClose.v.string8 = (char *)"@&!*@*@(unclosed";
   EXPECT_EQ("@&!*@*@(unclosed", Format("%s", &noClose, 1));

   // The modifiers l, z and t accept a 32-bit argument, and unsigned conversions extend it with
   // zeros: "%lu" of -7 gives 4294967289 and not a 64-bit value. "%lld" insists on a 64-bit
   // argument. Narrow and wide strings do not stand in for each other, and "%c" keeps the low
   // byte, so -7 prints as F9.
   struct Case {
      const char *fmt;
      const MsgFmtArg *arg;
      std::string expected;
   } cases[] = {
      {"%d", &i64, "<fail>"},
      {"%ld", &i32, "-7"},
      {"%lu", &i32, "4294967289"},
      {"%zu", &i32, "4294967289"},
      {"%tu", &i32, "4294967289"},
      {"%lx", &i32, "fffffff9"},
      {"%zx", &i32, "fffffff9"},
      {"%tX", &i32, "FFFFFFF9"},
      {"%zo", &i32, "37777777771"},
      {"%zd", &i32, "-7"},
      {"%td", &i32, "-7"},
      {"%lld", &i64, "1099511627776"},
      {"%lld", &i32, "<fail>"},
      {"%zd", &i64, "1099511627776"},
      {"%f", &dbl, "2.500000"},
      {"%Lf", &dbl, "<fail>"},
      {"%d", &dbl, "<fail>"},
      {"%s", &i32, "<fail>"},
      {"%ls", &wide, "w\xC3\xA9"},
      {"%lls", &wide, "w\xC3\xA9"},
      {"%S", &wide, "w\xC3\xA9"},
      {"%s", &wide, "<fail>"},
      {"%n", &i32, "<fail>"},
      {"%p", &i64, "<fail>"},
      {"%*d", &i32, "<fail>"},  // the value would be past the one argument
      {"%c", &i32, "\xF9"},
      {"%2$d", &i32, "<fail>"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.expected, Format(c.fmt, c.arg, 1)) << c.fmt;
   }
   // NaN never carries a sign here; a precision counts bytes and may cut a character.
   MsgFmtArg nans[] = {nan, nan, nan};
   EXPECT_EQ("nan nan   nan", Format("%f %+f %5f", nans, 3));
   MsgFmtArg utf = Arg(MSGFMT_ARG_STRING8);
   utf.v.string8 = (char *)"ab\xC3\xA9";
   // The text has four bytes, 61 62 C3 A9; a precision of 3 keeps the first byte of the last
   // character and drops the second.
   EXPECT_EQ("ab\xC3", Format("%.3s", &utf, 1));
   char small[4];
   // The return value is the full length of "Hello!", 6, although the buffer takes three
   // characters and the NUL. A caller detects a cut by comparing it with the buffer size.
   EXPECT_EQ(6, MsgFmt_FormatArgs(small, sizeof small, "%s!", &text, 1));
   EXPECT_STREQ("Hel", small);
}

TEST(MsgFmt, FormatterTakesTheLocaleOfTheMoment)
{
   MsgFmtArg args[2] = {Arg(MSGFMT_ARG_FLOAT64), Arg(MSGFMT_ARG_INT32)};
   args[0].v.float64 = 1234.5;
   args[1].v.signed32 = 1234567;
   // Has to run before the German locale is set: here the quote flag adds no separators, and the
   // same array gives grouped digits afterwards. The locale is thus read while formatting and is
   // not stored with the arguments.
   EXPECT_EQ("1234.5 1234567", Format("%.1f %'d", args, 2));
   ScopedLocale locale("de_DE.UTF-8");
   if (!locale.ok()) {
      GTEST_SKIP() << "cannot generate de_DE.UTF-8";
   }
   EXPECT_EQ("1.234,5 1.234.567", Format("%'.1f %'d", args, 2));
}

TEST(MsgFmt, DupAndReleaseOwnTheirTexts)
{
   Args a;
   GetArgs(&a, "%s %ls %d %s", "narrow", L"wide", 3, (char *)nullptr);
   ASSERT_TRUE(a.ok);
   // The localized text is borrowed. The copy shares this pointer, as the comparison below shows,
   // and releasing either array must not free it, since it is a literal.
   a.args[0].localizedText = (char *)"local";
   MsgFmtArg *copy = MsgFmt_DupArgs(a.args, a.count);
   ASSERT_NE(nullptr, copy);
   // Different addresses with equal content prove a deep copy; a shared pointer would be freed
   // twice.
   EXPECT_NE(a.args[0].v.string8, copy[0].v.string8);
   EXPECT_STREQ("narrow", copy[0].v.string8);
   EXPECT_EQ(a.args[0].localizedText, copy[0].localizedText);
   EXPECT_NE(a.args[1].v.string32, copy[1].v.string32);
   EXPECT_STREQ(L"wide", copy[1].v.string32);
   EXPECT_EQ(nullptr, copy[3].v.string8);
   EXPECT_EQ("local wide 3 (null)", Format("%s %ls %d %s", copy, a.count));
   MsgFmt_ReleaseArgs(copy, a.count);
   // Releasing nothing is allowed, so cleanup code needs no check of its own.
   MsgFmt_ReleaseArgs(nullptr, 0);
}

TEST(MsgFmt, ParseCallsBackForLiteralsAndSpecifiers)
{
   struct Log {
      std::vector<std::string> items;
   } log;
   // The callbacks get a pointer and a length into the format, not a terminated string, so the
   // length has to be used.
   auto lit = [](void *data, const char *text, int length) {
      ((Log *)data)->items.push_back("L:" + std::string(text, length));
      return 0;
   };
   auto spec = [](void *data, const char *pos, unsigned int posLength, const char *type, unsigned int typeLength) {
      ((Log *)data)->items.push_back("S:" + std::string(pos, posLength) + "/" + std::string(type, typeLength));
      return 0;
   };
   EXPECT_EQ(0, MsgFmt_Parse(lit, spec, &log, "a%%b%-5d c%s."));
   // A doubled percent sign yields one, and it opens a new literal: "a%%b" arrives as "a" and
   // "%b". Plain specifiers are numbered by the parser, so positions "1" and "2" are reported
   // though the format has none.
   EXPECT_EQ(std::vector<std::string>({"L:a", "L:%b", "S:1/-5d", "L: c", "S:2/s", "L:."}), log.items);
   log.items.clear();
   EXPECT_EQ(0, MsgFmt_ParseNumbered(lit, spec, &log, "x%2!d! %1 %%y"));
   // In this syntax the conversion stands between exclamation marks, as in "%2!d!", and a bare
   // "%1" counts as a string.
   EXPECT_EQ(std::vector<std::string>({"L:x", "S:2/d", "L: ", "S:1/s", "L: ", "L:%y"}), log.items);
   EXPECT_EQ(-2, MsgFmt_ParseNumbered(lit, spec, &log, "%1!d"));
   EXPECT_EQ(-2, MsgFmt_ParseNumbered(lit, spec, &log, "end%"));
   // A nonzero result from a callback ends the parse and is handed back unchanged. The null
   // literal callback does no harm here because the format has no literal text.
   auto stop = [](void *, const char *, unsigned int, const char *, unsigned int) { return -7; };
   EXPECT_EQ(-7, MsgFmt_Parse(nullptr, stop, nullptr, "%d"));

   int position, flags, width, precision;
   char mod, conv;
   EXPECT_EQ(0, MsgFmt_ParseSpec("12", 2, "'-08.3I64x", 10, &position, &flags, &width, &precision, &mod, &conv));
   EXPECT_EQ(12, position);
   EXPECT_EQ(MSGFMT_FLAG_QUOTE | MSGFMT_FLAG_MINUS | MSGFMT_FLAG_ZERO, flags);
   EXPECT_EQ(8, width);
   EXPECT_EQ(3, precision);
   EXPECT_EQ('L', mod);
   EXPECT_EQ('x', conv);
   EXPECT_EQ(0, MsgFmt_ParseSpec("1", 1, "I32d", 4, &position, &flags, &width, &precision, &mod, &conv));
   EXPECT_EQ('\0', mod);
   EXPECT_EQ(0, MsgFmt_ParseSpec("1", 1, "Id", 2, &position, &flags, &width, &precision, &mod, &conv));
   EXPECT_EQ('z', mod);
   // A point without digits means a precision of 0, which differs from having no precision.
   EXPECT_EQ(0, MsgFmt_ParseSpec("1", 1, ".s", 2, &position, &flags, &width, &precision, &mod, &conv));
   EXPECT_EQ(0, precision);
   // Positions start at 1, and in the next line a second conversion letter after the first is
   // refused.
   EXPECT_EQ(-2, MsgFmt_ParseSpec("0", 1, "d", 1, &position, &flags, &width, &precision, &mod, &conv));
   EXPECT_EQ(-2, MsgFmt_ParseSpec("1", 1, "dd", 2, &position, &flags, &width, &precision, &mod, &conv));
}

TEST(MsgFmt, OffsetsRoundTripInsideABuffer)
{
   char buffer[512];
   size_t size = sizeof buffer;
   MsgFmtArg *args = nullptr;
   int count = 0;
   char *error = nullptr;
   auto get = [&](const char *fmt, ...) {
      va_list va;
      va_start(va, fmt);
      // The size goes in as the capacity of the buffer and comes back as the number of bytes used,
      // so it has to be set again before another call.
      bool ok = MsgFmt_GetArgs(fmt, va, &args, &count, &error, buffer, &size);
      va_end(va);
      return ok;
   };
   ASSERT_TRUE(get("%s %d %ls %s", "text", 4, L"wide", (char *)nullptr));
   EXPECT_EQ((void *)buffer, (void *)args);
   // The texts lie behind the four entries in the same buffer, which is why more than the array's
   // own size is used.
   EXPECT_LT(4 * sizeof(MsgFmtArg), size);
   const char *end = buffer + size;
   MsgFmt_ArgsToOffsets(args, count);
   // Null is stored as offset 0. That cannot be confused with a text, because the array itself
   // begins there.
   EXPECT_EQ(0u, args[3].v.offset);
   EXPECT_EQ(0, MsgFmt_OffsetsToArgs(args, count, end));
   EXPECT_STREQ("text", args[0].v.string8);
   EXPECT_STREQ(L"wide", args[2].v.string32);
   EXPECT_EQ(nullptr, args[3].v.string8);
   MsgFmt_ArgsToOffsets(args, count);
   void *p;
   // The end is set two bytes into "text", so no NUL comes before it and the conversion has to
   // refuse.
   EXPECT_EQ(-1, MsgFmt_OffsetToArg(args, count, 0, (const char *)buffer + args[0].v.offset + 2, &p));
   args[0].v.offset = 8;  // inside the array
   EXPECT_EQ(-1, MsgFmt_OffsetsToArgs(args, count, end));

   size = 40;  // too small for the array: the message goes into the buffer
   EXPECT_FALSE(get("%s %s %s %s", "a", "b", "c", "d"));
   // The message is part of the buffer here and must not be freed, unlike the one from the simple
   // call.
   EXPECT_EQ(buffer, error);
}

namespace {

/* The reference splitter: lines end with \n, \r\n or a lone \r; the last one needs no end. */
std::vector<std::string>
Split(const std::string &in)
{
   std::vector<std::string> lines;
   std::string cur;
   bool pending = false;
   for (size_t i = 0; i < in.size(); i++) {
      char c = in[i];
      if (c == '\n' || c == '\r') {
         // A \r directly before \n is half of one line end. "\r\r\n\n" therefore gives three empty
         // lines: from \r, from \r\n and from \n.
         if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') {
            i++;
         }
         lines.push_back(cur);
         cur.clear();
         pending = false;
      } else {
         cur += c;
         pending = true;
      }
   }
   // Text after the last line end is a line too, but a final line end does not open another, so
   // "a\r" gives just "a".
   if (pending) {
      lines.push_back(cur);
   }
   return lines;
}

std::vector<std::string>
ReadAll(FILE *f, size_t maxSize, int *lastResult)
{
   std::vector<std::string> lines;
   for (;;) {
      char *line = nullptr;
      size_t length = 0;
      // A result of 2 means that a line was read; anything else ends the loop and is reported to
      // the caller. With a maximum of 0 no limit applies.
      int r = TextFile_ReadLine(f, &line, maxSize, &length);
      if (r != 2) {
         *lastResult = r;
         return lines;
      }
      // Lines may contain NUL bytes, so the length decides where they end.
      lines.push_back(std::string(line, length));
      free(line);
   }
}

}  // namespace

TEST(TextFile, ReadLineMatchesASplitterOverRandomStreams)
{
   // The fixed seed makes a failing stream come back in the next run.
   std::mt19937 rng(3);
   const char alphabet[] = {'a', 'b', '\r', '\n', '\0'};
   std::vector<std::string> inputs = {"", "a\r\nb\rc\n\nd", "a\r", "\r\r\n\n", std::string(1000, 'x')};
   // Lengths next to 128 and 256, where a buffer that doubles would have to grow. The second input
   // puts \r at the edge itself: for 128, \r is byte 128 and \n is byte 129.
   for (size_t edge : {127, 128, 129, 255, 256, 257}) {
      inputs.push_back(std::string(edge, 'y') + "\n" + std::string(edge, 'z'));
      inputs.push_back(std::string(edge - 1, 'y') + "\r\n");
   }
   for (int i = 0; i < 300; i++) {
      std::string s(rng() % 600, 'a');
      for (char &c : s) {
         c = (rng() % 4 == 0) ? alphabet[rng() % 5] : (char)('a' + rng() % 26);
      }
      inputs.push_back(s);
   }
   for (const std::string &in : inputs) {
      FILE *f = fmemopen((void *)in.data(), in.size(), "r");
      // fmemopen may refuse a size of zero, so the empty input is read from /dev/null instead.
      if (in.empty()) {
         f = fopen("/dev/null", "r");
      }
      ASSERT_NE(nullptr, f);
      int last = -1;
      EXPECT_EQ(Split(in), ReadAll(f, 0, &last));
      EXPECT_EQ(1, last);
      fclose(f);
   }
   // Through a pipe, written in small pieces.
   int fds[2];
   ASSERT_EQ(0, pipe(fds));
   std::string in = inputs[1] + inputs[6] + inputs.back();
   std::thread writer([&] {
      // The pieces take no notice of line ends: the first 7 bytes stop between the two line feeds
      // of inputs[1].
      for (size_t off = 0; off < in.size(); off += 7) {
         ssize_t n = write(fds[1], in.data() + off, std::min<size_t>(7, in.size() - off));
         (void)n;
      }
      // Without this close the reader would not see the end of the stream and would wait forever.
      close(fds[1]);
   });
   FILE *f = fdopen(fds[0], "r");
   int last = -1;
   EXPECT_EQ(Split(in), ReadAll(f, 0, &last));
   EXPECT_EQ(1, last);
   writer.join();
   fclose(f);
}

TEST(TextFile, ReadLineLimitsAndEdges)
{
   // The maximum counts the terminating NUL: "abc" needs 4 bytes and fits in 4, "abcd" needs 5 and
   // is refused. The line end itself takes no room, so 255 characters and a \n fit in 256.
   struct Case {
      std::string in;
      size_t maxSize;
      int result;
      std::string line;
   } cases[] = {
      {"abc\n", 4, 2, "abc"},
      {"abcd\n", 4, 0, ""},
      {std::string(255, 'q') + "\n", 256, 2, std::string(255, 'q')},
      {std::string(256, 'q') + "\n", 256, 0, ""},
      {std::string(128, 'q'), 129, 2, std::string(128, 'q')},
      {std::string(128, 'q'), 128, 0, ""},
      {std::string("a\0b\r", 4), 0, 2, std::string("a\0b", 3)},
   };
   for (const Case &c : cases) {
      FILE *f = fmemopen((void *)c.in.data(), c.in.size(), "r");
      char *line = nullptr;
      size_t length = 0;
      // Cleared first, so that E2BIG can only come from the call below.
      errno = 0;
      int r = TextFile_ReadLine(f, &line, c.maxSize, &length);
      EXPECT_EQ(c.result, r) << c.in.size();
      if (r == 2) {
         EXPECT_EQ(c.line, std::string(line, length));
      } else {
         EXPECT_EQ(E2BIG, errno);
      }
      free(line);
      fclose(f);
   }
}
