/*
 * Checks a UTF-8 string class mostly against ICU: both get the same text, and their encodings,
 * code point positions, order and replacements must agree. The helpers at the top turn ICU's
 * results into standard strings, and kMixed, whose characters take one to four bytes in UTF-8,
 * serves most tests as input. Where ICU is not the judge, as for splitting and trimming, the
 * expected text is written out. The last tests are about state: an object keeps a UTF-16 form once
 * it is asked for, and that form must follow later changes and belong to one object alone.
 */
#include "object/utfString.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/logCapture.h"

namespace {

// Latin, Greek, CJK, Arabic and characters outside the BMP (surrogate pairs in UTF-16).
const char kMixed[] = u8"aé日\U0001D11Eβ\U0001F600bé日\U0001D11Eسé";

/* ICU's UTF-16 form of a UTF-8 text: the oracle of the UTF-16 cache and of positions. */
std::u16string
IcuUtf16(const std::string &utf8)
{
   // The length is passed on because ICU does not promise a terminator after the buffer's
   // contents.
   icu::UnicodeString u = icu::UnicodeString::fromUTF8(utf8);
   return std::u16string(u.getBuffer(), (size_t)u.length());
}

std::string
IcuUtf8(const icu::UnicodeString &u)
{
   std::string out;
   u.toUTF8String(out);
   return out;
}

/* text encoded by ICU's converter of the given name. */
std::string
IcuEncode(const std::string &utf8, const char *converter)
{
   UErrorCode status = U_ZERO_ERROR;
   icu::UnicodeString u = icu::UnicodeString::fromUTF8(utf8);
   UConverter *cnv = ucnv_open(converter, &status);
   // A code point takes at least 1 byte in UTF-8 and at most 4 in the UTF-16 and UTF-32 forms used
   // here, so 4 bytes for each input byte are enough: "é" has 2 bytes, gets room for 8 and needs 4
   // in UTF-32.
   std::vector<char> out(utf8.size() * 4 + 8);
   int32_t n = u.extract(out.data(), (int32_t)out.size(), cnv, status);
   ucnv_close(cnv);
   // ICU calls do nothing once status holds a failure, so this one check covers opening the
   // converter as well as the conversion.
   EXPECT_TRUE(U_SUCCESS(status)) << converter;
   return std::string(out.data(), (size_t)n);
}

/* ICU's reading of a buffer: the signature it detects and the rest decoded, as UTF-8. */
bool
IcuDecodeWithSignature(const std::string &bytes, std::string *utf8)
{
   UErrorCode status = U_ZERO_ERROR;
   int32_t signatureLength = 0;
   const char *name =
      ucnv_detectUnicodeSignature(bytes.data(), (int32_t)bytes.size(), &signatureLength, &status);
   if (name == nullptr) {
      name = "UTF-8";
      signatureLength = 0;
   }
   std::string rest = bytes.substr((size_t)signatureLength);
   UConverter *converter = ucnv_open(name, &status);
   // By default ICU replaces malformed input with U+FFFD and reports success. The stop callback
   // turns it into a failure, which is what makes this function return false for bad bytes.
   ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
   icu::UnicodeString u(rest.data(), (int32_t)rest.size(), converter, status);
   ucnv_close(converter);
   if (U_FAILURE(status)) {
      return false;
   }
   *utf8 = IcuUtf8(u);
   return true;
}

// Comparisons promise only a sign, not a size, so both sides are reduced to -1, 0 or 1 before they
// are compared.
int
Sign(int v)
{
   return (v > 0) - (v < 0);
}

std::vector<std::string>
Texts(const std::vector<utf::string> &pieces)
{
   std::vector<std::string> out;
   for (const utf::string &piece : pieces) {
      out.push_back(piece.c_str());
   }
   return out;
}

}  // namespace

TEST(UtfStringConstruct, EmptyNullIntegerAndEncodedForms)
{
   EXPECT_STREQ(utf::string().c_str(), "");
   EXPECT_TRUE(utf::string((const char *)nullptr).empty());
   EXPECT_TRUE(utf::string((const char16_t *)nullptr).empty());
   EXPECT_TRUE(utf::string(std::u16string()).empty());
   EXPECT_TRUE(utf::string((const void *)nullptr, STRING_ENCODING_UTF16_BE).empty());

   // A bare 0 would also be a null pointer constant; the int64_t makes sure that the integer
   // constructor is taken.
   EXPECT_STREQ(utf::string(int64_t{0}).c_str(), "0");
   EXPECT_STREQ(utf::string(int64_t{-42}).c_str(), "-42");
   // The magnitude of this value does not fit in int64_t, so a conversion that negates the number
   // first would overflow.
   EXPECT_STREQ(utf::string(INT64_MIN).c_str(), "-9223372036854775808");

   std::u16string units = IcuUtf16(kMixed);
   utf::string fromUnits(units.c_str());
   EXPECT_STREQ(fromUnits.c_str(), kMixed);
   EXPECT_NE(fromUnits.utf16_str(), units.c_str());  // its own copy
   EXPECT_EQ(std::u16string(fromUnits.utf16_str()), units);
   EXPECT_EQ(fromUnits.utf16_length(), (int64_t)units.size());
   // The string object form stops at the first zero unit.
   std::u16string withZero = u"ab";
   withZero += u'\0';
   withZero += u"cd";
   EXPECT_STREQ(utf::string(withZero).c_str(), "ab");

   // Without a length the text ends at a zero unit, which is two zero bytes in UTF-16. A single
   // zero byte must not end it: the "a" at the start is already encoded as 00 61.
   std::string be = IcuEncode(kMixed, "UTF-16BE") + std::string(2, '\0');
   EXPECT_STREQ(utf::string((const void *)be.data(), STRING_ENCODING_UTF16_BE).c_str(), kMixed);
   std::string le32 = IcuEncode(kMixed, "UTF-32LE");
   EXPECT_STREQ(utf::string(le32.data(), le32.size(), STRING_ENCODING_UTF32_LE).c_str(), kMixed);
   EXPECT_THROW(utf::string("\xC3\x28", size_t{2}, STRING_ENCODING_UTF8), utf::ConversionError);
   // The unit D800, low byte first, followed by "A" instead of a second surrogate. The length 4
   // has to be given because the bytes begin with a zero.
   std::string loneSurrogate("\x00\xD8\x41\x00", 4);
   EXPECT_THROW(utf::string(loneSurrogate.data(), loneSurrogate.size(), STRING_ENCODING_UTF16_LE),
                utf::ConversionError);

   // The UTF-8 constructor takes bytes as they are; is_valid tells.
   LogCapture log(LOG_WARNING);
   // The capture above must exist before is_valid is called, since that call, not the constructor,
   // writes the warning. Valid text adds no line, so the count stays at 1.
   utf::string invalid("\xC3\x28");
   EXPECT_EQ(invalid.bytes(), 2u);
   EXPECT_FALSE(invalid.is_valid());
   EXPECT_EQ(log.Lines(), std::vector<std::string>{"Invalid UTF-8 string: \"\\xC3(\"\n"});
   EXPECT_TRUE(utf::string(kMixed).is_valid());
   EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(UtfStringConstruct, AdoptingFormReleasesItsArgumentOnce)
{
   static int releases;
   // The counter is static so that the lambdas can use it without a capture; it is therefore set
   // back here, in case the test is run repeatedly in one process.
   releases = 0;
   char *text = strdup(kMixed);
   {
      utf::string adopted(text, [](void *p) {
         releases++;
         free(p);
      });
      EXPECT_STREQ(adopted.c_str(), kMixed);
   }
   EXPECT_EQ(releases, 1);
   // The release function is called for a null text too, so one passed to this constructor must
   // accept null, as free does.
   utf::string none((const char *)nullptr, [](void *p) {
      releases++;
      EXPECT_EQ(p, nullptr);
   });
   EXPECT_TRUE(none.empty());
   EXPECT_EQ(releases, 2);
}

TEST(UtfStringConstruct, ByteOrderMarksChooseTheEncodingAsIcuDetectsThem)
{
   struct Case {
      std::string bytes;
      const char *expected;  // null: ConversionError
   } cases[] = {
      {"\xEF\xBB\xBF\x41", "A"},
      {std::string("\xFE\xFF\x00\x41", 4), "A"},
      {std::string("\xFF\xFE\x41\x00", 4), "A"},
      {std::string("\xFF\xFE\x00\x00\x41\x00\x00\x00", 8), "A"},
      {std::string("\x00\x00\xFE\xFF\x00\x00\x00\x41", 8), "A"},
      {"\xEF\xBB\xBF", ""},
      {"\xFE\xFF", ""},
      {std::string("\xFF\xFE\x00\x00", 4), ""},  // the UTF-32LE mark wins over the UTF-16LE one
      {"\xEF\xBB", nullptr},                      // too short for a mark, and not UTF-8
      {"plain", "plain"},
      {"", ""},
      {"\xC3\x28", nullptr},
      {"\xEF\xBB\xBF\xC3\x28", nullptr},
      {std::string("\xFE\xFF\xD8\x00", 4), nullptr},  // UTF-16BE with a lone surrogate
      {std::string("\xFF\xFE\x41", 3), nullptr},      // an odd byte after a UTF-16LE mark
   };
   for (const Case &c : cases) {
      if (c.expected == nullptr) {
         EXPECT_THROW(utf::string(c.bytes.data(), c.bytes.size()), utf::ConversionError);
         continue;
      }
      std::string icu;
      // ICU has to confirm the table's expected text before the class is held to it, so a wrong
      // row shows up here and not as an error of the class.
      ASSERT_TRUE(IcuDecodeWithSignature(c.bytes, &icu));
      EXPECT_EQ(icu, c.expected);
      EXPECT_STREQ(utf::string(c.bytes.data(), c.bytes.size()).c_str(), c.expected);
   }

   // Mixed text behind each mark, encoded and read back by ICU.
   struct Marked {
      const char *mark;
      size_t markLength;
      const char *converter;
   } marks[] = {
      {"\xEF\xBB\xBF", 3, "UTF-8"},        {"\xFE\xFF", 2, "UTF-16BE"},         {"\xFF\xFE", 2, "UTF-16LE"},
      {"\xFF\xFE\x00\x00", 4, "UTF-32LE"}, {"\x00\x00\xFE\xFF", 4, "UTF-32BE"},
   };
   for (const Marked &m : marks) {
      // ICU's converters with a named byte order write no mark, so it is put in front by hand. Its
      // length is stored because two of the marks contain zero bytes.
      std::string bytes = std::string(m.mark, m.markLength) + IcuEncode(kMixed, m.converter);
      std::string icu;
      ASSERT_TRUE(IcuDecodeWithSignature(bytes, &icu)) << m.converter;
      EXPECT_EQ(icu, kMixed) << m.converter;
      EXPECT_STREQ(utf::string(bytes.data(), bytes.size()).c_str(), kMixed) << m.converter;
   }
}

TEST(UtfStringPositions, SearchesAnswerCodePointPositionsAsIcuCountsThem)
{
   utf::string text(kMixed);
   icu::UnicodeString u = icu::UnicodeString::fromUTF8(kMixed);
   ASSERT_EQ(text.size(), (size_t)u.countChar32());
   ASSERT_EQ(text.bytes(), strlen(kMixed));

   const char *needles[] = {u8"é", u8"日\U0001D11E", u8"\U0001D11E", u8"b", u8"sé", u8"\U0001F600b", u8"x"};
   for (const char *needle : needles) {
      icu::UnicodeString n = icu::UnicodeString::fromUTF8(needle);
      for (size_t pos = 0; pos <= text.size(); pos++) {
         // ICU counts UTF-16 units, the class counts code points. Position 4 is unit 5, because
         // the U+1D11E before it takes two units; countChar32 turns the result back.
         int32_t unitPos = u.moveIndex32(0, (int32_t)pos);
         int32_t at = u.indexOf(n, unitPos);
         size_t expected = at < 0 ? utf::string::npos : (size_t)u.countChar32(0, at);
         EXPECT_EQ(text.find(needle, pos), expected) << needle << " from " << pos;

         // rfind accepts a match that starts at or before pos, while ICU wants the whole match
         // inside its range. The range therefore reaches one needle length past pos, but not past
         // the text: for "b" from position 6, which is unit 8, it ends at 9 and still includes
         // that "b".
         int32_t limit = std::min(u.length(), unitPos + n.length());
         int32_t last = u.lastIndexOf(n, 0, limit);
         size_t expectedLast = last < 0 ? utf::string::npos : (size_t)u.countChar32(0, last);
         EXPECT_EQ(text.rfind(needle, pos), expectedLast) << needle << " back from " << pos;
      }
   }
   EXPECT_EQ(text.find((utf::string::char_type)0x1D11E), 3u);
   EXPECT_EQ(text.rfind((utf::string::char_type)0x1D11E), 9u);
   EXPECT_EQ(text[5], 0x1F600u);
   EXPECT_EQ(text.find_first_of(u8"β日"), 2u);
   EXPECT_EQ(text.find_first_not_of(u8"aé"), 2u);
   EXPECT_EQ(text.find_last_of(u8"日β"), 8u);
   EXPECT_EQ(text.find_last_not_of(u8"éس"), 9u);
   EXPECT_EQ(text.substr(3, 3).ustr(), Glib::ustring(u8"\U0001D11Eβ\U0001F600"));

   size_t visited = 0;
   for (gunichar c : text) {
      EXPECT_EQ((UChar32)c, u.char32At(u.moveIndex32(0, (int32_t)visited)));
      visited++;
   }
   EXPECT_EQ(visited, text.size());
}

TEST(UtfStringCompare, OrderAndCaseFoldingAgreeWithIcuInCodePointOrder)
{
   // U+FF41 and U+FFFD stand beside U+10000 because UTF-16 units would order them wrongly: the
   // surrogate D800 is below FF41, though the code point is above it. In the Greek pair both Σ and
   // the final ς fold to σ, so plain lowercasing would not make the two equal.
   const char *texts[] = {
      "",          "a",           "A",          "ab",         "abc",        u8"é",       u8"É",        u8"École",
      u8"école",   u8"ÉCOLE",     u8"Σίσυφος",  u8"ΣΊΣΥΦΟΣ",  u8"Жук",      u8"жук",     u8"\uFF41",   u8"\U00010000",
      u8"\uFFFD",  u8"\U0001D11E", u8"日本",      u8"日本語",    "Z",          "z",
   };
   for (const char *a : texts) {
      for (const char *b : texts) {
         icu::UnicodeString ua = icu::UnicodeString::fromUTF8(a);
         icu::UnicodeString ub = icu::UnicodeString::fromUTF8(b);
         utf::string sa(a);
         utf::string sb(b);
         int exact = Sign(ua.compareCodePointOrder(ub));
         int folded = Sign(ua.caseCompare(ub, U_FOLD_CASE_DEFAULT | U_COMPARE_CODE_POINT_ORDER));
         EXPECT_EQ(Sign(sa.compare(sb)), exact) << a << " vs " << b;
         EXPECT_EQ(Sign(sa.compare(sb, true)), folded) << a << " vs " << b << " ignoring case";
         EXPECT_EQ(sa == sb, exact == 0);
         EXPECT_EQ(sa < sb, exact < 0);
         EXPECT_EQ(sa >= sb, exact >= 0);
      }
   }
   utf::string ecole(u8"École normale");
   // The limit counts code points: the first five are "École", which is 6 bytes, and the words
   // after it are not looked at.
   EXPECT_EQ(ecole.compare(utf::string(u8"école libre"), 5, true), 0);
   EXPECT_NE(ecole.compare(utf::string(u8"école libre"), 5, false), 0);
   // Three code points from position 6, "nor", against three from position 1, "NOR".
   EXPECT_EQ(ecole.compare(6, 3, utf::string(u8"xNORy"), 1, 3, true), 0);
   EXPECT_EQ(ecole.compare(0, 5, utf::string(u8"École")), 0);
   EXPECT_GT(ecole.compare(0, 6, utf::string(u8"École")), 0);
}

TEST(UtfStringCompare, PrefixAndSuffixTestsCountCodePoints)
{
   // The flag true means ignoring case here, the reverse of the flag in StringUtils. An empty
   // piece is a prefix and a suffix of any text, the empty one included.
   struct Case {
      const char *text;
      const char *piece;
      bool starts;
      bool startsNoCase;
      bool ends;
      bool endsNoCase;
   } cases[] = {
      {"ABC", "ab", false, true, false, false},
      {"ABC", "", true, true, true, true},
      {"", "", true, true, true, true},
      {"ab", "abc", false, false, false, false},
      {u8"Été\U0001D11E", u8"été", false, true, false, false},
      {u8"Été\U0001D11E", u8"É\U0001D11E", false, false, false, true},
      {u8"Été\U0001D11E", u8"TÉ\U0001D11E", false, false, false, true},
      {u8"\U0001D11E", u8"é", false, false, false, false},  // 1 code point, but 4 bytes against 2
   };
   for (const Case &c : cases) {
      utf::string text(c.text);
      EXPECT_EQ(text.starts_with(c.piece), c.starts) << c.text << " / " << c.piece;
      EXPECT_EQ(text.starts_with(c.piece, true), c.startsNoCase) << c.text << " / " << c.piece;
      EXPECT_EQ(text.ends_with(c.piece), c.ends) << c.text << " / " << c.piece;
      EXPECT_EQ(text.ends_with(c.piece, true), c.endsNoCase) << c.text << " / " << c.piece;
   }
}

TEST(UtfStringEdit, ReplaceAllMatchesIcuFindAndReplace)
{
   // Matches are taken from left to right and do not overlap: "aaa" becomes "ba". The E with a
   // separate U+0301 must stay two code points, as replacing does not compose them.
   struct Case {
      const char *text;
      const char *from;
      const char *to;
   } cases[] = {
      {"aaa", "aa", "b"},
      {"abc", "x", "y"},
      {kMixed, u8"é", u8"E\u0301"},
      {kMixed, u8"\U0001D11E", ""},
      {kMixed, u8"日\U0001D11E", u8"[\U0001F600]"},
      {u8"ééé", u8"é", u8"éé"},  // inserted text is not searched again
      {"", "a", "b"},
   };
   for (const Case &c : cases) {
      icu::UnicodeString u = icu::UnicodeString::fromUTF8(c.text);
      u.findAndReplace(icu::UnicodeString::fromUTF8(c.from), icu::UnicodeString::fromUTF8(c.to));
      utf::string text(c.text);
      EXPECT_EQ(std::string(text.replace_all(c.from, c.to).c_str()), IcuUtf8(u)) << c.text << " " << c.from;
      EXPECT_EQ(std::string(utf::string::replace_all(c.text, c.from, c.to).c_str()), IcuUtf8(u));
   }
   utf::string unchanged(kMixed);
   // An empty search text would match at each position; the rule is that nothing changes.
   EXPECT_STREQ(unchanged.replace_all("", "x").c_str(), kMixed);

   // One occurrence in a long text with a long replacement must not ask for the worst case at once.
   std::string longText(1 << 21, 'a');
   longText[100] = 'b';
   utf::string big(longText.c_str());
   // If each of the 2^21 bytes could be a match, the worst case would be 2^41 bytes. The real
   // result is 2097152 - 1 + 1048576 = 3145727 bytes.
   big.replace_all("b", std::string(1 << 20, 'c').c_str());
   EXPECT_EQ(big.bytes(), (size_t)(1 << 21) - 1 + (1 << 20));
}

TEST(UtfStringEdit, SplitKeepsEmptyPiecesAndHonoursTheLimitAsPythonDoes)
{
   // Expected pieces from Python's str.split (maxParts n is maxsplit n - 1, 0 is no limit).
   struct Case {
      // With a limit the last piece takes the rest unsplit, separators included: "a,,b," in at
      // most 2 parts is "a" and ",b,". The empty separator has no counterpart in Python, which
      // refuses it; here it gives the whole text as one piece.
      const char *text;
      const char *separator;
      size_t maxParts;
      std::vector<std::string> pieces;
   } cases[] = {
      {"a,,b,", ",", 0, {"a", "", "b", ""}},
      {"a,,b,", ",", 2, {"a", ",b,"}},
      {"a,,b,", ",", 1, {"a,,b,"}},
      {"abc", ",", 0, {"abc"}},
      {"", ",", 0, {""}},
      {u8"é\U0001D11Eé\U0001D11Eé", u8"\U0001D11E", 0, {u8"é", u8"é", u8"é"}},
      {u8"é\U0001D11Eé\U0001D11Eé", u8"\U0001D11E", 2, {u8"é", u8"é\U0001D11Eé"}},
      {"x::y::::z", "::", 3, {"x", "y", "::z"}},
      {u8"日本、語、", u8"、", 0, {u8"日本", u8"語", ""}},
      {"a,b", "", 0, {"a,b"}},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Texts(utf::string(c.text).split(c.separator, c.maxParts)), c.pieces) << c.text << " " << c.maxParts;
   }
}

TEST(UtfStringEdit, TrimCaseAndConcatenation)
{
   // Trimming goes beyond ASCII: U+3000 and the no-break space U+00A0 go as well, though some
   // definitions of whitespace, such as ICU's u_isWhitespace, leave the latter out.
   EXPECT_STREQ(utf::string(u8"\u3000\t é x\u00A0\n").trim().c_str(), u8"é x");
   EXPECT_STREQ(utf::string(u8"\u3000\t é x\u00A0\n").trim_left().c_str(), u8"é x\u00A0\n");
   EXPECT_STREQ(utf::string(u8"\u3000\t é x\u00A0\n").trim_right().c_str(), u8"\u3000\t é x");
   EXPECT_STREQ(utf::string(" \t ").trim().c_str(), "");
   EXPECT_STREQ(utf::string("WebSocket").lowercase().c_str(), "websocket");
   EXPECT_STREQ(utf::string(u8"Été").uppercase().c_str(), u8"ÉTÉ");
   // Folding can lengthen the text: ß becomes ss, so 6 code points turn into 7.
   EXPECT_STREQ(utf::string(u8"Straße").casefold().c_str(), u8"strasse");
   EXPECT_STREQ(utf::string(u8"E\u0301").normalize().c_str(), u8"É");
   EXPECT_STREQ((utf::string("a") + utf::string(u8"é") + (utf::string::char_type)0x1D11E).c_str(),
                u8"aé\U0001D11E");

   // A vector that is large enough keeps its size and the bytes after the terminator; one that is
   // too short grows to just the text and its zero, 3 bytes for "é".
   std::vector<char> bytes(20, 'x');
   utf::string(u8"é").copy_to(bytes);
   EXPECT_EQ(std::string(bytes.data(), 4), std::string(u8"é") + '\0' + 'x');
   EXPECT_EQ(bytes.size(), 20u);
   std::vector<char> shortBytes;
   utf::string(u8"é").copy_to(shortBytes);
   EXPECT_EQ(shortBytes, (std::vector<char>{'\xC3', '\xA9', '\0'}));
   std::vector<char16_t> units(1, u'x');
   utf::string(u8"a\U0001D11E").copy_to(units);
   EXPECT_EQ(units, (std::vector<char16_t>{u'a', 0xD834, 0xDD1E, 0}));
}

TEST(UtfStringCache, EveryChangeDropsTheUtf16Form)
{
   using Change = std::function<void(utf::string &)>;
   struct Case {
      const char *name;
      Change change;
   } cases[] = {
      {"append", [](utf::string &s) { s.append(u8"\U0001F600"); }},
      {"append part", [](utf::string &s) { s.append(utf::string(u8"x日\U0001D11E"), 1, 2); }},
      {"append n", [](utf::string &s) { s.append(u8"日本語", 2); }},
      {"+= string", [](utf::string &s) { s += utf::string(u8"é"); }},
      {"+= code point", [](utf::string &s) { s += (utf::string::char_type)0x10400; }},
      {"push_back", [](utf::string &s) { s.push_back(0x10400); }},
      {"insert", [](utf::string &s) { s.insert(2, utf::string(u8"\U0001D11E")); }},
      {"insert n", [](utf::string &s) { s.insert(1, 3, 0x1F600); }},
      {"insert at", [](utf::string &s) { s.insert(s.begin(), (utf::string::char_type)0x1D11E); }},
      {"erase", [](utf::string &s) { s.erase(1, 3); }},
      {"erase at", [](utf::string &s) { s.erase(s.begin()); }},
      {"erase range", [](utf::string &s) { s.erase(s.begin(), s.end()); }},
      {"replace", [](utf::string &s) { s.replace(0, 4, utf::string(u8"Ω")); }},
      {"resize", [](utf::string &s) { s.resize(3, 0x1D11E); }},
      {"resize longer", [](utf::string &s) { s.resize(20, 0x1D11E); }},
      {"clear", [](utf::string &s) { s.clear(); }},
      {"replace_all", [](utf::string &s) { s.replace_all(u8"é", u8"\U0001D11E\U0001D11E"); }},
      {"copy assign", [](utf::string &s) { s = utf::string(u8"новый"); }},
      {"move assign",
       [](utf::string &s) {
          utf::string other(u8"другой\U0001F600");
          // The source has a UTF-16 form of its own before the move, so the target's old form and
          // the one moved in must not be mixed up.
          other.utf16_str();
          s = std::move(other);
       }},
      {"swap",
       [](utf::string &s) {
          // Only one side has a UTF-16 form here. Swapping the text alone would leave s with the
          // units of its former text.
          utf::string other(u8"Ω");
          s.swap(other);
       }},
   };
   for (const Case &c : cases) {
      utf::string s(kMixed);
      // Builds the form before the change. Without this call there would be nothing out of date to
      // find, and each case would pass even if the change forgot to drop it.
      ASSERT_NE(s.utf16_str(), nullptr);
      ASSERT_EQ(s.utf16_length(), (int64_t)IcuUtf16(kMixed).size());
      c.change(s);
      // The expected units come from the UTF-8 text after the change, so the test proves that the
      // two forms agree, not that the edit itself was right. Cases that empty the string still
      // need a readable, terminated result.
      std::u16string fresh = IcuUtf16(s.c_str());
      EXPECT_EQ(std::u16string(s.utf16_str()), fresh) << c.name;
      EXPECT_EQ(s.utf16_length(), (int64_t)fresh.size()) << c.name;
   }
}

TEST(UtfStringCache, CopiesBuildTheirOwnUtf16Form)
{
   utf::string source(kMixed);
   const char16_t *sourceUnits = source.utf16_str();
   utf::string copy(source);
   utf::string assigned;
   assigned = source;
   for (utf::string *s : {&copy, &assigned}) {
      EXPECT_NE(s->utf16_str(), sourceUnits);
      s->append("!");
      EXPECT_EQ(std::u16string(s->utf16_str()), IcuUtf16(std::string(kMixed) + "!"));
   }
   // The copies were changed, the source was not, so its earlier pointer must still be valid and
   // its units the same.
   EXPECT_EQ(source.utf16_str(), sourceUnits);
   EXPECT_EQ(std::u16string(sourceUnits), IcuUtf16(kMixed));

   // By now the copy has built its own form, so the move starts from an object that holds both
   // text and units.
   utf::string moved(std::move(copy));
   EXPECT_STREQ(moved.c_str(), (std::string(kMixed) + "!").c_str());
   EXPECT_EQ(std::u16string(moved.utf16_str()), IcuUtf16(std::string(kMixed) + "!"));
}
