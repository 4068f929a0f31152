/*
 * Runs the UTF converters in strict and lenient mode and checks the result code, the output and
 * how far the source pointer moved. A converter receives the addresses of its source and target
 * pointers and advances both; Run8To32 and Run32To8 turn those distances into sizes. Two tests
 * compare against the C library's UTF-8 locale, using random data from fixed seeds so that a
 * failure can be repeated. These two switch the calling thread's locale and put the old one back
 * at the end. The remaining tests use tables of edge cases.
 */
#include "unicode/utfConvert.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <string.h>
#include <wchar.h>

#include <random>
#include <vector>

namespace {

struct Conv8To32 {
   UtfConvertResult result;
   std::vector<uint32_t> out;
   // Source bytes passed over, taken from the advance of the source pointer; after a failure this
   // is the offset of the sequence that stopped the conversion.
   size_t consumed;
};

Conv8To32
Run8To32(const std::vector<uint8_t> &in, UtfConvertMode mode, size_t room = 64)
{
   // The extra element keeps data() a real address even when room is 0. The converter is still
   // told that the target ends at room, so the extra element is not offered to it.
   std::vector<uint32_t> out(room + 1);
   const uint8_t *src = in.data();
   uint32_t *dst = out.data();
   UtfConvertResult r = UtfConvert_8To32(&src, in.data() + in.size(), &dst, out.data() + room, mode);
   // The converter has moved dst past the last unit written, so the distance from the start is the
   // output length.
   out.resize(dst - out.data());
   return {r, out, (size_t)(src - in.data())};
}

std::vector<uint8_t>
Run32To8(const std::vector<uint32_t> &in, UtfConvertMode mode, UtfConvertResult *result, size_t room = 256)
{
   // One byte more than the limit passed below, for the same reason as in Run8To32: a room of 0
   // still needs a valid pointer.
   std::vector<uint8_t> out(room + 1);
   const uint32_t *src = in.data();
   uint8_t *dst = out.data();
   *result = UtfConvert_32To8(&src, in.data() + in.size(), &dst, out.data() + room, mode);
   out.resize(dst - out.data());
   return out;
}

}  // namespace

// glibc's C.UTF-8 decoder is an independent judge of well-formed UTF-8.
TEST(UtfConvert, StrictUtf8DecodingAgreesWithTheSystemDecoderOnRandomBytes)
{
   locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
   ASSERT_NE((locale_t)0, utf8);
   // mbrtowc follows the locale of the calling thread, so this switch makes it decode UTF-8. The
   // old locale is kept because utf8 may be freed only once no thread uses it.
   locale_t old = uselocale(utf8);
   std::mt19937 rng(7);
   const uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                  0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF};
   for (int iter = 0; iter < 200000; iter++) {
      std::vector<uint8_t> in(1 + rng() % 6);
      for (auto &b : in) {
         // About half of the bytes come from the table and the rest are uniform. Uniform bytes
         // alone would seldom line up into longer sequences or hit the edges of the allowed
         // ranges.
         b = (rng() & 1) ? interesting[rng() % sizeof interesting] : (uint8_t)rng();
      }
      // The oracle's view: decode character by character until a failure.
      std::vector<uint32_t> expected;
      size_t pos = 0;
      int expectedResult = UTFCONVERT_OK;
      mbstate_t st;
      while (pos < in.size()) {
         // Each character starts from a fresh state. Otherwise bytes remembered from an incomplete
         // sequence, or the unspecified state after an error, would affect the next call.
         memset(&st, 0, sizeof st);
         wchar_t wc;
         size_t n = mbrtowc(&wc, (const char *)in.data() + pos, in.size() - pos, &st);
         // mbrtowc returns (size_t)-2 when the remaining bytes are a valid but unfinished start of
         // a character. This has to be caught before n is used as a length.
         if (n == (size_t)-2) {
            expectedResult = UTFCONVERT_SOURCE_EXHAUSTED;
            break;
         }
         // glibc also decodes 4-byte forms above U+10FFFF, which are not UTF-8.
         if (n == (size_t)-1 || (n != (size_t)-2 && (uint32_t)wc > 0x10FFFF)) {
            expectedResult = UTFCONVERT_SOURCE_ILLEGAL;
            break;
         }
         // mbrtowc returns 0 for a null character although it takes up one byte. Without this
         // correction pos would stand still and the loop would not end.
         if (n == 0) {
            n = 1;
         }
         expected.push_back((uint32_t)wc);
         pos += n;
      }
      Conv8To32 got = Run8To32(in, UTFCONVERT_STRICT);
      // The output is compared whatever the result code is, so characters decoded ahead of a
      // failure must be right as well.
      ASSERT_EQ(expected, got.out) << iter << " " << ::testing::PrintToString(in);
      // Only this direction of disagreement is allowed: the system decoder says illegal while the
      // converter says exhausted. Both must still stop at the same offset. The opposite case falls
      // through to the comparison of results and fails there.
      if (expectedResult == UTFCONVERT_SOURCE_ILLEGAL && got.result == UTFCONVERT_SOURCE_EXHAUSTED) {
         // A sequence that runs past the end is "exhausted" before its bytes are judged.
         ASSERT_EQ(pos, got.consumed);
         continue;
      }
      ASSERT_EQ(expectedResult, got.result) << iter;
      ASSERT_EQ(pos, got.consumed);
   }
   // The old locale goes back first, since freeing a locale that is still in use is undefined.
   uselocale(old);
   freelocale(utf8);
}

// Valid text survives every path unchanged, and each path's output is what the system encoder writes.
TEST(UtfConvert, ValidTextRoundTripsThroughEveryForm)
{
   locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
   ASSERT_NE((locale_t)0, utf8);
   locale_t old = uselocale(utf8);
   std::mt19937 rng(11);
   for (int iter = 0; iter < 20000; iter++) {
      // Zero to seven code points, so empty input goes through every conversion below too.
      std::vector<uint32_t> cps(rng() % 8);
      for (auto &c : cps) {
         do {
            // A bound is drawn first and the value second, which keeps the one-, two- and
            // three-byte forms frequent. A plain draw below 0x110000 would land above 0xFFFF in 16
            // of 17 cases. Surrogates are drawn again because strict mode refuses them.
            uint32_t range[] = {0x80, 0x800, 0x10000, 0x110000};
            c = rng() % range[rng() % 4];
         } while (c >= 0xD800 && c <= 0xDFFF);
      }
      UtfConvertResult r;
      std::vector<uint8_t> u8 = Run32To8(cps, UTFCONVERT_STRICT, &r);
      ASSERT_EQ(UTFCONVERT_OK, r);
      std::string expected;
      for (uint32_t c : cps) {
         char mb[8];
         mbstate_t st = {};
         size_t n = wcrtomb(mb, (wchar_t)c, &st);
         ASSERT_NE((size_t)-1, n);
         // Appending with an explicit length keeps the single zero byte that U+0000 encodes to.
         expected.append(mb, n);
      }
      ASSERT_EQ(expected, std::string(u8.begin(), u8.end()));

      // A code point takes at most two UTF-16 units, so this is enough for any input; the extra
      // unit keeps the pointer valid when cps is empty. The UTF-16 made here from UTF-8 must match
      // the one made below directly from UTF-32, and then serves as the source for both ways back.
      std::vector<uint16_t> u16(2 * cps.size() + 1);
      const uint8_t *s8 = u8.data();
      uint16_t *d16 = u16.data();
      ASSERT_EQ(UTFCONVERT_OK, UtfConvert_8To16(&s8, u8.data() + u8.size(), &d16, u16.data() + u16.size(),
                                                UTFCONVERT_STRICT));
      u16.resize(d16 - u16.data());
      std::vector<uint16_t> u16b(2 * cps.size() + 1);
      const uint32_t *s32 = cps.data();
      d16 = u16b.data();
      ASSERT_EQ(UTFCONVERT_OK, UtfConvert_32To16(&s32, cps.data() + cps.size(), &d16, u16b.data() + u16b.size(),
                                                 UTFCONVERT_STRICT));
      u16b.resize(d16 - u16b.data());
      ASSERT_EQ(u16, u16b);

      std::vector<uint32_t> back(cps.size() + 1);
      const uint16_t *s16 = u16.data();
      uint32_t *d32 = back.data();
      ASSERT_EQ(UTFCONVERT_OK, UtfConvert_16To32(&s16, u16.data() + u16.size(), &d32, back.data() + back.size(),
                                                 UTFCONVERT_STRICT));
      back.resize(d32 - back.data());
      ASSERT_EQ(cps, back);

      // Four bytes is the longest UTF-8 form of a code point, hence the factor.
      std::vector<uint8_t> u8b(4 * cps.size() + 1);
      s16 = u16.data();
      uint8_t *d8 = u8b.data();
      ASSERT_EQ(UTFCONVERT_OK, UtfConvert_16To8(&s16, u16.data() + u16.size(), &d8, u8b.data() + u8b.size(),
                                                UTFCONVERT_STRICT));
      u8b.resize(d8 - u8b.data());
      ASSERT_EQ(u8, u8b);
   }
   uselocale(old);
   freelocale(utf8);
}

TEST(UtfConvert, IllFormedAndOutOfRangeValuesByMode)
{
   // UTF-32 to UTF-8. A value above 0x10FFFF is written as EF BF BD, the encoding of U+FFFD, and
   // conversion goes on, yet the result is still illegal in both modes. A surrogate stops strict
   // mode before anything is written for it, while lenient mode encodes it like any other
   // three-byte value: 0xD800 becomes ED A0 80.
   struct Case {
      std::vector<uint32_t> in;
      UtfConvertMode mode;
      UtfConvertResult result;
      std::vector<uint8_t> out;
   } cases[] = {
      {{0x41, 0x110000, 0x42}, UTFCONVERT_STRICT, UTFCONVERT_SOURCE_ILLEGAL, {0x41, 0xEF, 0xBF, 0xBD, 0x42}},
      {{0x110000}, UTFCONVERT_LENIENT, UTFCONVERT_SOURCE_ILLEGAL, {0xEF, 0xBF, 0xBD}},
      {{0x41, 0xD800, 0x42}, UTFCONVERT_STRICT, UTFCONVERT_SOURCE_ILLEGAL, {0x41}},
      {{0xD800, 0xDFFF}, UTFCONVERT_LENIENT, UTFCONVERT_OK, {0xED, 0xA0, 0x80, 0xED, 0xBF, 0xBF}},
   };
   for (const Case &c : cases) {
      UtfConvertResult r;
      EXPECT_EQ(c.out, Run32To8(c.in, c.mode, &r));
      EXPECT_EQ(c.result, r);
   }

   // UTF-32 to UTF-16: above U+10FFFF is skipped (strict) or replaced (lenient); surrogates likewise by mode.
   struct Case16 {
      std::vector<uint32_t> in;
      UtfConvertMode mode;
      UtfConvertResult result;
      std::vector<uint16_t> out;
   } cases16[] = {
      {{0x41, 0x110000, 0x42}, UTFCONVERT_STRICT, UTFCONVERT_SOURCE_ILLEGAL, {0x41, 0x42}},
      {{0x41, 0x110000, 0x42}, UTFCONVERT_LENIENT, UTFCONVERT_OK, {0x41, 0xFFFD, 0x42}},
      {{0x41, 0xDC00, 0x42}, UTFCONVERT_STRICT, UTFCONVERT_SOURCE_ILLEGAL, {0x41}},
      {{0xDC00}, UTFCONVERT_LENIENT, UTFCONVERT_OK, {0xFFFD}},
      {{0x10000}, UTFCONVERT_STRICT, UTFCONVERT_OK, {0xD800, 0xDC00}},
   };
   // In strict mode the two kinds of bad value differ: 0x110000 is dropped and 0x42 still follows,
   // but 0xDC00 ends the conversion and 0x42 is not written. For 0x10000 the offset above 0xFFFF
   // is 0, which gives the lowest pair, D800 DC00.
   for (const Case16 &c : cases16) {
      std::vector<uint16_t> out(8);
      const uint32_t *s = c.in.data();
      uint16_t *d = out.data();
      EXPECT_EQ(c.result, UtfConvert_32To16(&s, c.in.data() + c.in.size(), &d, out.data() + 8, c.mode));
      out.resize(d - out.data());
      EXPECT_EQ(c.out, out);
   }

   // UTF-16 input: lone surrogates stop strict mode and pass through in lenient mode.
   struct Case16In {
      std::vector<uint16_t> in;
      UtfConvertMode mode;
      UtfConvertResult result;
      std::vector<uint8_t> out;
      // Units read from the source. A high surrogate at the very end stays unread in both modes,
      // because its partner could still arrive: {0x41, 0xD800} consumes 1. For the pair D83D DE00,
      // 0x10000 + (0x3D << 10) + 0x200 is 0x1F600, written as F0 9F 98 80 after 2 units.
      size_t consumed;
   } cases16in[] = {
      {{0x41, 0xD800}, UTFCONVERT_STRICT, UTFCONVERT_SOURCE_EXHAUSTED, {0x41}, 1},
      {{0x41, 0xD800}, UTFCONVERT_LENIENT, UTFCONVERT_SOURCE_EXHAUSTED, {0x41}, 1},
      {{0xD800, 0x41}, UTFCONVERT_STRICT, UTFCONVERT_SOURCE_ILLEGAL, {}, 0},
      {{0xD800, 0x41}, UTFCONVERT_LENIENT, UTFCONVERT_OK, {0xED, 0xA0, 0x80, 0x41}, 2},
      {{0xDC00}, UTFCONVERT_STRICT, UTFCONVERT_SOURCE_ILLEGAL, {}, 0},
      {{0xDC00}, UTFCONVERT_LENIENT, UTFCONVERT_OK, {0xED, 0xB0, 0x80}, 1},
      {{0xD83D, 0xDE00}, UTFCONVERT_STRICT, UTFCONVERT_OK, {0xF0, 0x9F, 0x98, 0x80}, 2},
   };
   for (const Case16In &c : cases16in) {
      std::vector<uint8_t> out(16);
      const uint16_t *s = c.in.data();
      uint8_t *d = out.data();
      EXPECT_EQ(c.result, UtfConvert_16To8(&s, c.in.data() + c.in.size(), &d, out.data() + 16, c.mode));
      out.resize(d - out.data());
      EXPECT_EQ(c.out, out);
      EXPECT_EQ(c.consumed, (size_t)(s - c.in.data()));
   }

   // A UTF-8 surrogate: U+FFFD in lenient mode, a stop before it in strict mode.
   std::vector<uint8_t> sur = {0x61, 0xED, 0xA0, 0x80};
   for (UtfConvertMode mode : {UTFCONVERT_STRICT, UTFCONVERT_LENIENT}) {
      std::vector<uint16_t> out(8);
      const uint8_t *s = sur.data();
      uint16_t *d = out.data();
      UtfConvertResult r = UtfConvert_8To16(&s, sur.data() + sur.size(), &d, out.data() + 8, mode);
      out.resize(d - out.data());
      if (mode == UTFCONVERT_STRICT) {
         EXPECT_EQ(UTFCONVERT_SOURCE_ILLEGAL, r);
         EXPECT_EQ(std::vector<uint16_t>({0x61}), out);
         // The source pointer rests on 0xED, the first byte of the refused sequence, so only 0x61
         // counts as read.
         EXPECT_EQ(sur.data() + 1, s);
      } else {
         EXPECT_EQ(UTFCONVERT_OK, r);
         // The three bytes are replaced as one sequence, giving a single U+FFFD and not one for
         // each byte.
         EXPECT_EQ(std::vector<uint16_t>({0x61, 0xFFFD}), out);
      }
      Conv8To32 c32 = Run8To32(sur, mode);
      EXPECT_EQ(mode == UTFCONVERT_STRICT ? UTFCONVERT_SOURCE_ILLEGAL : UTFCONVERT_OK, c32.result);
   }
}

TEST(UtfConvert, FullTargetLeavesTheSourceAtTheCharacterThatDidNotFit)
{
   // These take 1, 3 and 4 bytes in UTF-8, so whole characters end at 1, 4 and 8. With room for 7,
   // the output stops at 4 and three bytes stay unused.
   std::vector<uint32_t> in = {0x41, 0x20AC, 0x1F600};
   // Room for 0..8 bytes: only whole characters are written.
   const size_t fits[] = {0, 1, 1, 1, 4, 4, 4, 4, 8};
   for (size_t room = 0; room <= 8; room++) {
      UtfConvertResult r;
      std::vector<uint8_t> out = Run32To8(in, UTFCONVERT_STRICT, &r, room);
      EXPECT_EQ(fits[room], out.size()) << room;
      // A target that is filled exactly is a success; exhaustion is reported only while source
      // characters remain.
      EXPECT_EQ(room == 8 ? UTFCONVERT_OK : UTFCONVERT_TARGET_EXHAUSTED, r) << room;
   }
   // A supplementary character needs both UTF-16 units.
   std::vector<uint8_t> smile = {0xF0, 0x9F, 0x98, 0x80};
   uint16_t out[2];
   const uint8_t *s = smile.data();
   uint16_t *d = out;
   // The limit out + 1 offers one unit where two are needed. Neither pointer may move, so no half
   // of a pair is left behind.
   EXPECT_EQ(UTFCONVERT_TARGET_EXHAUSTED, UtfConvert_8To16(&s, smile.data() + 4, &d, out + 1, UTFCONVERT_STRICT));
   EXPECT_EQ(smile.data(), s);
   EXPECT_EQ(out, d);
}

TEST(UtfConvert, LegalityOfOneSequence)
{
   // Many rows sit in pairs on either side of a limit. C1 BF would be 0x7F, which fits in one
   // byte, while C2 80 is U+0080. E0 9F 80 would be 0x7C0, below the three-byte minimum of 0x800
   // that E0 A0 80 encodes. ED 9F BF is U+D7FF, the last value before the surrogates, and F4 90 80
   // 80 would be 0x110000.
   struct Case {
      std::vector<uint8_t> bytes;
      bool legal;
   } cases[] = {
      {{0x41}, true},
      {{0x80}, false},
      {{0xC1, 0xBF}, false},
      {{0xC2, 0x80}, true},
      {{0xE0, 0x9F, 0x80}, false},
      {{0xE0, 0xA0, 0x80}, true},
      {{0xED, 0x9F, 0xBF}, true},
      {{0xED, 0xA0, 0x80}, false},
      {{0xF0, 0x8F, 0x80, 0x80}, false},
      {{0xF0, 0x90, 0x80, 0x80}, true},
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},
      {{0xF4, 0x90, 0x80, 0x80}, false},
      {{0xF5, 0x80, 0x80, 0x80}, false},
      {{0xE1, 0x80, 0x41}, false},
      {{0xC2, 0xC0}, false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.legal, UtfConvert_IsLegalUtf8(c.bytes.data(), (int)c.bytes.size())) << (int)c.bytes[0];
      // This form takes the end of the buffer instead of a length; when the buffer holds exactly
      // one sequence both forms must agree.
      EXPECT_EQ(c.legal, UtfConvert_IsLegalUtf8At(c.bytes.data(), c.bytes.data() + c.bytes.size()));
   }
   // No UTF-8 sequence has five bytes or none, so both lengths are refused.
   const uint8_t five[] = {0xF8, 0x80, 0x80, 0x80, 0x80};
   EXPECT_FALSE(UtfConvert_IsLegalUtf8(five, 5));
   EXPECT_FALSE(UtfConvert_IsLegalUtf8(five, 0));
   // 0xE2 announces three bytes but the buffer ends after two.
   const uint8_t cut[] = {0xE2, 0x82};
   EXPECT_FALSE(UtfConvert_IsLegalUtf8At(cut, cut + 2));
}
