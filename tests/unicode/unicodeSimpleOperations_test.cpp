/*
 * Checks the UTF-8, UTF-16 and code-point string functions in two ways: tables of literal byte
 * strings pin single edge cases, and exhaustive or seeded random loops compare results with a
 * model kept as std::u32string. Encode turns the model's code points into UTF-8 on its own,
 * without the encoder under test, so the two cannot share a mistake. Allocated string results pass
 * through TakeText, and a null result is expected to read "<null>". The random seeds are fixed, so
 * a failure comes back with the same inputs.
 */
#include "unicode/unicodeSimpleOperations.h"

#include "unicode/unicodeSimpleCaseFolding.h"
#include "support/takeText.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

namespace {

// Picks the shortest form by value range and checks nothing else, so a surrogate value would
// simply become three bytes. For 0xE9 the two-byte branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 =
// 0xA9.
std::string
Encode(const std::u32string &text)
{
   std::string out;
   for (char32_t c : text) {
      if (c < 0x80) {
         out += static_cast<char>(c);
      } else if (c < 0x800) {
         out += static_cast<char>(0xC0 | (c >> 6));
         out += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
         out += static_cast<char>(0xE0 | (c >> 12));
         out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
         out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
         out += static_cast<char>(0xF0 | (c >> 18));
         out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
         out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
         out += static_cast<char>(0x80 | (c & 0x3F));
      }
   }
   return out;
}

}  // namespace

TEST(Utf8DecodeChar, AcceptsAndRejectsByTheLeadContinuationAndOverlongRules)
{
   // The overlong rows sit just below the first value of their length: E0 9F BF would be 0x7FF,
   // which fits in two bytes, and F0 8F BF BF would be 0xFFFF, which fits in three. F4 BF BF BF is
   // the largest value the accepted leads can carry: 0x100000 + 0x3FFFF = 0x13FFFF.
   struct Case {
      std::string bytes;
      int length;
      uint32_t value;
   } cases[] = {
      {"A", 1, 0x41},
      {std::string("\0", 1), 1, 0},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\xA0\x80", 3, 0xD800},       // surrogate values pass
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xF4\xBF\xBF\xBF", 4, 0x13FFFF},  // above U+10FFFF passes too
      {"\x80", 0, 0},                     // continuation as lead
      {"\xC0\x80", 0, 0},                 // lead below 0xC2
      {"\xC1\xBF", 0, 0},
      {"\xE0\x80\x80", 0, 0},             // overlong
      {"\xE0\x9F\xBF", 0, 0},
      {"\xF0\x8F\xBF\xBF", 0, 0},
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\xC3\x41", 0, 0},                 // not a continuation byte
      {"\xE2\x82", 0, 0},                 // runs past the end
      {"\xF0\x90\x80", 0, 0},
   };
   for (const Case &c : cases) {
      // A marker that no case expects as a value: a rejected input must leave the output as it
      // was.
      uint32_t value = 0xDEADBEEF;
      const char *begin = c.bytes.data();
      // The end comes from size(), not from a terminator, so the NUL case is a real one-byte
      // character and a cut sequence stops exactly where its bytes do.
      EXPECT_EQ(c.length, Utf8_DecodeChar(begin, begin + c.bytes.size(), &value)) << c.bytes;
      EXPECT_EQ(c.length == 0 ? 0xDEADBEEF : c.value, value) << c.bytes;
   }
   const char *empty = "";
   // An empty range must return 0 before anything is written, since the output pointer is null
   // here.
   EXPECT_EQ(0, Utf8_DecodeChar(empty, empty, nullptr));
}

// Every 1-, 2- and 3-byte input and the 4-byte inputs of the valid leads: the
// decoder accepts exactly the shortest forms of 0 to 0x13FFFF, and what it
// accepts encodes back to the same bytes.
TEST(Utf8DecodeChar, AcceptsExactlyTheShortestFormOfEachValue)
{
   // Indexed by sequence length, 1 to 4; element 0 stays unused.
   int64_t accepted[5] = {};
   uint8_t buf[4];
   auto check = [&](int n) {
      const char *p = reinterpret_cast<const char *>(buf);
      uint32_t value;
      int length = Utf8_DecodeChar(p, p + n, &value);
      // Only a sequence that uses all n bytes counts. For 41 80 with n = 2 the decoder returns 1,
      // and that character was already counted when n was 1.
      if (length == n) {
         accepted[n]++;
         uint32_t one[2] = {value, 0};
         char *back = nullptr;
         // Zero is left out because it would end the array before its first element, and values
         // above 0x10FFFF because the encoder refuses them although the decoder lets them through.
         if (value != 0 && value <= 0x10FFFF) {
            // A failed ASSERT inside the lambda leaves only the lambda; the loops go on with the
            // next input.
            ASSERT_TRUE(Utf8_FromCodePoints(one, &back));
            ASSERT_EQ(std::string(p, n), std::string(back)) << std::hex << value;
            free(back);
         }
      } else {
         ASSERT_TRUE(length == 0 || (length < n && n > 1)) << n;
      }
   };
   for (int a = 0; a < 256; a++) {
      buf[0] = static_cast<uint8_t>(a);
      check(1);
      for (int b = 0; b < 256; b++) {
         buf[1] = static_cast<uint8_t>(b);
         check(2);
         for (int c = 0; c < 256; c++) {
            buf[2] = static_cast<uint8_t>(c);
            check(3);
         }
      }
   }
   // Continuation bytes alone are tried here, which keeps the run to 5 * 64^3 = 1310720 inputs. F0
   // followed by 80 to 8F is overlong, 16 * 4096 = 65536 of them, and the remaining 1245184 equal
   // 0x140000 - 0x10000.
   for (int a = 0xF0; a <= 0xF4; a++) {
      for (int b = 0x80; b <= 0xBF; b++) {
         for (int c = 0x80; c <= 0xBF; c++) {
            for (int d = 0x80; d <= 0xBF; d++) {
               buf[0] = a, buf[1] = b, buf[2] = c, buf[3] = d;
               check(4);
            }
         }
      }
   }
   // With the round trip above, these totals show that no value is missed. Two bytes: 30 leads, C2
   // to DF, times 64 is 1920 = 0x800 - 0x80. The three-byte total includes the surrogate values.
   EXPECT_EQ(128, accepted[1]);
   EXPECT_EQ(0x800 - 0x80, accepted[2]);
   EXPECT_EQ(0x10000 - 0x800, accepted[3]);
   EXPECT_EQ(0x140000 - 0x10000, accepted[4]);
}

TEST(Utf8ByteLengthOfPrefix, CountsBytesOfTheFirstCodePoints)
{
   // The characters take 1, 2, 3 and 4 bytes, so the prefixes end at 1, 3, 6 and 10.
   const char *s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
   EXPECT_EQ(0, Utf8_ByteLengthOfPrefix(s, 0));
   EXPECT_EQ(1, Utf8_ByteLengthOfPrefix(s, 1));
   EXPECT_EQ(3, Utf8_ByteLengthOfPrefix(s, 2));
   EXPECT_EQ(10, Utf8_ByteLengthOfPrefix(s, 4));
   // Asking for more code points than there are is a failure, not a request for the whole string.
   // A bad byte matters only if the count reaches it, as the last two checks show.
   EXPECT_EQ(-1, Utf8_ByteLengthOfPrefix(s, 5));
   EXPECT_EQ(-1, Utf8_ByteLengthOfPrefix(s, -1));
   EXPECT_EQ(-1, Utf8_ByteLengthOfPrefix("a\xFF", 2));
   EXPECT_EQ(1, Utf8_ByteLengthOfPrefix("a\xFF", 1));
}

TEST(Utf8CodePoints, RoundTripAndFailures)
{
   // A non-null marker, so that the calls have to overwrite the output. Success with null input
   // and every failure must set it to null.
   uint32_t *cps = reinterpret_cast<uint32_t *>(1);
   ASSERT_TRUE(Utf8_ToCodePoints("a\xC3\xA9\xF0\x9F\x98\x80\xED\xA0\x80", &cps));
   // This constructor reads up to a zero element, so the comparison also proves that the array is
   // terminated.
   EXPECT_EQ((std::u32string{0x61, 0xE9, 0x1F600, 0xD800}), std::u32string(reinterpret_cast<char32_t *>(cps)));
   char *back = nullptr;
   ASSERT_TRUE(Utf8_FromCodePoints(cps, &back));
   EXPECT_EQ("a\xC3\xA9\xF0\x9F\x98\x80\xED\xA0\x80", TakeText(back));
   free(cps);

   ASSERT_TRUE(Utf8_ToCodePoints("", &cps));
   EXPECT_EQ(0u, cps[0]);
   free(cps);
   EXPECT_TRUE(Utf8_ToCodePoints(nullptr, &cps));
   EXPECT_EQ(nullptr, cps);
   // Two characters decode before the bad lead, yet no partial array is handed out.
   EXPECT_FALSE(Utf8_ToCodePoints("ab\xC0\x80", &cps));
   EXPECT_EQ(nullptr, cps);

   back = reinterpret_cast<char *>(1);
   EXPECT_TRUE(Utf8_FromCodePoints(nullptr, &back));
   EXPECT_EQ(nullptr, back);
   const uint32_t tooBig[] = {0x41, 0x110000, 0};
   EXPECT_FALSE(Utf8_FromCodePoints(tooBig, &back));
   EXPECT_EQ(nullptr, back);
}

TEST(UnicodeCodePoints, CountSubstrAndFindFollowTheirEdgeRules)
{
   const char *five = "ab\xC3\xA9\xF0\x9F\x98\x80z";  // a b é 😀 z
   EXPECT_EQ(5, Unicode_CodePointCount(five));
   EXPECT_EQ(0, Unicode_CodePointCount(""));
   EXPECT_EQ(-1, Unicode_CodePointCount("ab\xE2\x82"));

   EXPECT_EQ("\xF0\x9F\x98\x80z", TakeText(Unicode_Substr(five, 3, 10)));
   // A start past the end is moved to the end and gives an empty string, not null.
   EXPECT_EQ("", TakeText(Unicode_Substr(five, 7, 2)));
   EXPECT_EQ(five, TakeText(Unicode_Substr(five, 0, -1)));
   EXPECT_EQ("b\xC3\xA9", TakeText(Unicode_Substr(five, 1, 2)));
   // A negative start becomes 0 without shortening the length: -3 with length 2 still gives two
   // characters.
   EXPECT_EQ("ab", TakeText(Unicode_Substr(five, -3, 2)));
   // These bytes decode, so the value above U+10FFFF spoils only a cut that contains it; the next
   // check stops before it and succeeds.
   EXPECT_EQ("<null>", TakeText(Unicode_Substr("a\xF4\x90\x80\x80", 0, -1)));  // 0x110000
   EXPECT_EQ("a", TakeText(Unicode_Substr("a\xF4\x90\x80\x80", 0, 1)));

   const char *twice = "x\xC3\xA9yx\xC3\xA9y";
   EXPECT_EQ(2, Unicode_FindSubstrInRange(twice, 2, -1, "", 0, -1));  // empty needle: range start
   EXPECT_EQ(2, Unicode_FindLastSubstrInRange(twice, 2, -1, "", 0, -1));
   EXPECT_EQ(0, Unicode_FindSubstrInRange(twice, 0, -1, "x\xC3\xA9", 0, -1));
   EXPECT_EQ(3, Unicode_FindLastSubstrInRange(twice, 0, -1, "x\xC3\xA9", 0, -1));
   EXPECT_EQ(3, Unicode_FindSubstrInRange(twice, 1, -1, "x\xC3\xA9", 0, -1));  // counted from 0, not 1
   // The range holds é, y, x. The needle begins on its last character but would run past the
   // range, so it is no match.
   EXPECT_EQ(-1, Unicode_FindSubstrInRange(twice, 1, 3, "x\xC3\xA9", 0, -1));
   EXPECT_EQ(-1, Unicode_FindSubstrInRange("ab", 0, -1, "abc", 0, -1));       // needle longer than range
   EXPECT_EQ(1, Unicode_FindSubstrInRange("abc", 0, -1, "zbz", 1, 1));        // needle range
}

// Outside bytes must not end the process: they give -1 or null.
TEST(UnicodeCodePoints, UndecodableStringsGiveNoResult)
{
   // The bad byte lies outside the piece asked for in most of these calls, and they still fail. In
   // the comparison -1 cannot be mistaken for an ordering, because equal strings would give 0.
   const char *bad = "ab\xFF";
   EXPECT_EQ("<null>", TakeText(Unicode_Substr(bad, 0, 1)));
   EXPECT_EQ(-1, Unicode_FindSubstrInRange(bad, 0, -1, "a", 0, -1));
   EXPECT_EQ(-1, Unicode_FindLastSubstrInRange("abc", 0, -1, bad, 0, 1));
   EXPECT_EQ("<null>", TakeText(Unicode_SpliceRange(bad, 0, 1, "x", 0, -1)));
   EXPECT_EQ(-1, Unicode_CompareRanges(bad, 0, -1, bad, 0, -1, false));
}

// Substr and the searches against std::u32string over random text with
// characters of every length, random (also out-of-range) starts and lengths.
TEST(UnicodeCodePoints, SubstrAndFindMatchAModel)
{
   std::mt19937 rng(7);
   // Few characters, so that short needles often match, with encoded lengths of 1, 1, 2, 3 and 4
   // bytes to set byte offsets apart from code-point indexes.
   const char32_t alphabet[] = {U'a', U'b', 0xE9, 0x20AC, 0x1F600};
   auto randomText = [&](size_t maxLength) {
      std::u32string s(rng() % (maxLength + 1), 0);
      for (char32_t &c : s) {
         c = alphabet[rng() % 5];
      }
      return s;
   };
   // The range rule of the model: the start is limited first, then the length to what is left
   // after it, a negative length meaning the rest. With count 5, start 9 and length 2 become 5 and
   // 0. Comparing with count - start avoids a sum that could overflow.
   auto clamp = [](int64_t count, int64_t &start, int64_t &length) {
      start = start < 0 ? 0 : std::min(start, count);
      length = length < 0 || length > count - start ? count - start : length;
   };
   for (int i = 0; i < 3000; i++) {
      std::u32string hay = randomText(12);
      std::u32string needle = randomText(3);
      int64_t hs = static_cast<int64_t>(rng() % 16) - 2, hl = static_cast<int64_t>(rng() % 16) - 2;
      int64_t ns = static_cast<int64_t>(rng() % 5) - 1, nl = static_cast<int64_t>(rng() % 5) - 1;
      std::string h8 = Encode(hay), n8 = Encode(needle);

      int64_t s = hs, l = hl;
      clamp(hay.size(), s, l);
      ASSERT_EQ(Encode(hay.substr(s, l)), TakeText(Unicode_Substr(h8.c_str(), hs, hl)));

      int64_t s2 = ns, l2 = nl;
      clamp(needle.size(), s2, l2);
      std::u32string range = hay.substr(s, l), sub = needle.substr(s2, l2);
      size_t first = range.find(sub), last = range.rfind(sub);
      ASSERT_EQ(first == std::u32string::npos ? -1 : static_cast<int64_t>(first) + s,
                Unicode_FindSubstrInRange(h8.c_str(), hs, hl, n8.c_str(), ns, nl));
      // An empty needle needs its own case: rfind would give the end of the range, while the
      // function gives its start. For a range of 4 at index 2 that is 6 against 2.
      ASSERT_EQ(sub.empty() ? s : last == std::u32string::npos ? -1 : static_cast<int64_t>(last) + s,
                Unicode_FindLastSubstrInRange(h8.c_str(), hs, hl, n8.c_str(), ns, nl));
   }
}

TEST(UnicodeCompareRanges, OrdersByFoldedCodePoints)
{
   struct Case {
      const char *a;
      const char *b;
      bool ignoreCase;
      int expected;
   } cases[] = {
      {"\xEF\xBD\x81", "\xF0\x90\x80\x80", false, -1},  // U+FF41 < U+10000 though 0xFF41 > 0xD800
      {"\xF0\x90\x80\x80", "\xEF\xBD\x81", false, 1},
      {"ABC", "abd", true, -1},
      {"ABC", "abc", true, 0},
      {"ABC", "abc", false, -1},
      {"stra\xC3\x9F" "e", "strasse", true, 1},         // U+00DF stays: no "ss"
      {"\xE2\x84\xAA", "k", true, 0},                   // KELVIN SIGN folds to k
      {"\xCE\xA3", "\xCF\x82", true, 0},                // capital sigma and final sigma
      {"abc", "ab", false, 1},                          // a string compares above its prefix
      {"ab", "abc", false, -1},
      {"", "", false, 0},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", false, -1},
      {"a\xED\xA0\x80", "a", false, -1},                // a surrogate value does not convert
      {"a", "a\xF4\x90\x80\x80", false, -1},            // nor does a value above U+10FFFF
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.expected, Unicode_CompareRanges(c.a, 0, -1, c.b, 0, -1, c.ignoreCase)) << c.a << " " << c.b;
   }
   // Case folding applies after the cut: characters 2 to 4 are "ABC", and the text around them
   // plays no part.
   EXPECT_EQ(0, Unicode_CompareRanges("xxABCyy", 2, 3, "abc", 0, -1, true));
   EXPECT_EQ(0, Unicode_CompareRanges("\xC3\xA9t\xC3\xA9", 1, -1, "zt\xC3\xA9", 1, 5, false));
   // If the second string could be cut, "bc" against "b" would give 1, so -1 shows the failure.
   EXPECT_EQ(-1, Unicode_CompareRanges("abc", 1, -1, "b\xFF", 0, 1, false));  // cannot be cut
}

// Random texts with long ASCII runs (the word-at-a-time paths) and case and
// astral differences, against the order of the folded code-point sequences.
TEST(UnicodeCompareRanges, MatchesTheOrderOfFoldedCodePoints)
{
   std::mt19937 rng(11);
   const char32_t alphabet[] = {U'a', U'A', U'b', U'z', 0xE9, 0xC9, 0xFF41, 0x10000, 0x212A, U'k'};
   // The model folds with the same table as the library, so this test checks the ordering and not
   // the table's contents. Characters above U+FFFF stay as they are.
   auto fold = [](std::u32string s) {
      for (char32_t &c : s) {
         c = c < 0x10000 ? UnicodeSimpleFoldUnit(static_cast<uint16_t>(c)) : c;
      }
      return s;
   };
   for (int i = 0; i < 5000; i++) {
      std::u32string a(rng() % 100, U'q');  // past 32 bytes: the four-word runs too
      for (char32_t &c : a) {
         c = rng() % 4 ? U'q' : alphabet[rng() % 10];
      }
      std::u32string b = a;
      // No edits leaves the texts equal; one or two put the first difference anywhere, often deep
      // inside a run.
      for (int edits = rng() % 3; edits > 0; edits--) {
         if (!b.empty()) {
            b[rng() % b.size()] = alphabet[rng() % 10];
         }
      }
      // Cuts about a quarter of the texts to a prefix, possibly empty, to test the rule that a
      // longer string comes after its prefix.
      if (rng() % 4 == 0) {
         b.resize(rng() % (b.size() + 1));
      }
      bool ignoreCase = rng() % 2;
      int expected = ignoreCase ? fold(a).compare(fold(b)) : a.compare(b);
      // compare promises only a sign, while the function returns exactly -1, 0 or 1.
      expected = expected < 0 ? -1 : expected > 0 ? 1 : 0;
      ASSERT_EQ(expected, Unicode_CompareRanges(Encode(a).c_str(), 0, -1, Encode(b).c_str(), 0, -1, ignoreCase))
         << Encode(a) << " / " << Encode(b) << " " << ignoreCase;
   }
}

TEST(UnicodeSpliceAndConcat, JoinPieces)
{
   EXPECT_EQ("a\xC3\xA9XYd", TakeText(Unicode_SpliceRange("a\xC3\xA9" "bcd", 2, 2, "wXYz", 1, 2)));
   EXPECT_EQ("abQ", TakeText(Unicode_SpliceRange("abcd", 2, -1, "Q", 0, -1)));
   EXPECT_EQ("Qabcd", TakeText(Unicode_SpliceRange("abcd", 0, 0, "Q", 0, -1)));
   EXPECT_EQ("abcdQ", TakeText(Unicode_SpliceRange("abcd", 9, 3, "Q", 0, -1)));
   // Start plus length would overflow here, so the length has to be limited by what remains.
   EXPECT_EQ("aQ", TakeText(Unicode_SpliceRange("abcd", 1, INT64_MAX, "Q", 0, -1)));

   EXPECT_EQ("ab\xC3\xA9" "c", TakeText(Unicode_Concat("a", "b", "\xC3\xA9", "", "c", nullptr)));
   EXPECT_EQ("a", TakeText(Unicode_Concat("a", nullptr)));
   // A null first piece makes the whole result null; in a later position null ends the list.
   EXPECT_EQ("<null>", TakeText(Unicode_Concat(nullptr, "b", nullptr)));

   // The engine's own %p: upper-case digits, no "0x".
   EXPECT_EQ("x=7 \xC3\xA9 FF", TakeText(Unicode_FormatAlloc("x=%d %s %p", 7, "\xC3\xA9", reinterpret_cast<void *>(0xFF))));
}

TEST(UnicodeTrim, RemovesTheWhiteSpaceSetAtTheEnds)
{
   const std::string all26 = Encode(U"\t\n\v\f\r \u0085\u00A0\u1680\u180E\u2000\u2001\u2002\u2003\u2004"
                                    U"\u2005\u2006\u2007\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000");
   // The literal is split because a hex escape takes in every hex digit after it, and "A" is one.
   EXPECT_EQ("A", TakeText(Unicode_TrimBoth("\xE3\x80\x80" "A\xC2\xA0")));
   EXPECT_EQ("", TakeText(Unicode_TrimBoth("    ")));
   EXPECT_EQ("", TakeText(Unicode_TrimBoth(all26.c_str())));
   EXPECT_EQ("x y", TakeText(Unicode_TrimBoth((all26 + "x y" + all26).c_str())));
   EXPECT_EQ("x y" + all26, TakeText(Unicode_TrimStart((all26 + "x y" + all26).c_str())));
   EXPECT_EQ(all26 + "x y", TakeText(Unicode_TrimEnd((all26 + "x y" + all26).c_str())));
   EXPECT_EQ("\xE2\x80\x8B" "a", TakeText(Unicode_TrimBoth(" \xE2\x80\x8B" "a ")));  // U+200B is no white space
   EXPECT_EQ("", TakeText(Unicode_TrimEnd("")));
   EXPECT_EQ("<null>", TakeText(Unicode_TrimStart(nullptr)));
   // Bytes that do not decode are kept and stop the trimming.
   EXPECT_EQ("\xFF a \xE2\x80", TakeText(Unicode_TrimBoth(" \xFF a \xE2\x80")));
   // A lead byte without its continuation stops the trimming at the front, while the U+00A0 at the
   // end still goes.
   EXPECT_EQ("\xC2 a", TakeText(Unicode_TrimBoth("\xC2 a\xC2\xA0")));
}

TEST(UnicodeCaseFold, FoldsBmpCharactersOnly)
{
   // À B K(elvin) ß İ Ⱥ 😀 -> à b k ß İ ⱥ 😀
   EXPECT_EQ(Encode(U"\u00E0bk\u00DF\u0130\u2C65\U0001F600"),
             TakeText(Unicode_CaseFold(Encode(U"\u00C0B\u212A\u00DF\u0130\u023A\U0001F600").c_str())));
   // U+023A takes two bytes and its fold U+2C65 three, so 4 bytes grow to 6; a buffer of the
   // input's size would be too small.
   EXPECT_EQ(Encode(U"\u2C65\u2C65"), TakeText(Unicode_CaseFold(Encode(U"\u023A\u023A").c_str())));
   // Folding carries on after a byte that does not decode: the B behind it still becomes b.
   EXPECT_EQ("a\xFF" "b\xED\xA0\x80", TakeText(Unicode_CaseFold("A\xFF" "B\xED\xA0\x80")));
   EXPECT_EQ("", TakeText(Unicode_CaseFold("")));
   EXPECT_EQ("<null>", TakeText(Unicode_CaseFold(nullptr)));
}

TEST(UnicodeUtf16, LengthAndDup)
{
   const uint16_t units[] = {0x41, 0xD83D, 0xDE00, 0};
   // Counts units, not characters: the surrogate pair counts as two.
   EXPECT_EQ(3u, Unicode_Utf16Length(units));
   uint16_t *copy = Unicode_Utf16Dup(units);
   ASSERT_NE(nullptr, copy);
   // sizeof covers the terminator as well, so the copy must end with a zero unit.
   EXPECT_EQ(0, memcmp(units, copy, sizeof units));
   free(copy);
   EXPECT_EQ(nullptr, Unicode_Utf16Dup(nullptr));
   const uint16_t empty[] = {0};
   EXPECT_EQ(0u, Unicode_Utf16Length(empty));
}
