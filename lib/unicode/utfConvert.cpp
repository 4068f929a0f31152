/*
 * Converts text between UTF-8, UTF-16 and UTF-32 in buffers owned by the caller, and checks UTF-8
 * sequences for legality. The converters share one scheme: read a character, see that its whole
 * output fits, write it, and only then advance the source. On return they store both positions
 * back through the start pointers, so a caller can see how far the conversion got and go on from
 * there. ReadUtf16 and ReadUtf8Char do the reading for their source forms, and the mode decides
 * how surrogate values are treated. No state is kept between calls.
 */
#include "unicode/utfConvert.h"

namespace {

// A surrogate pair carries a value less 0x10000 as 20 bits, ten in each unit: the upper ten are
// added to 0xD800 and the lower ten to 0xDC00.
const uint32_t kSurrogateHighStart = 0xD800;
const uint32_t kSurrogateHighEnd = 0xDBFF;
const uint32_t kSurrogateLowStart = 0xDC00;
const uint32_t kSurrogateLowEnd = 0xDFFF;
const uint32_t kMaxBmp = 0xFFFF;
const int kHalfShift = 10;
const uint32_t kHalfBase = 0x10000;
const uint32_t kHalfMask = 0x3FF;

/* Continuation bytes that follow each lead byte (5-byte and 6-byte leads are never legal). */
int
TrailingBytes(uint8_t lead)
{
   // Covers the continuation bytes 0x80-0xBF as well as ASCII; the legality check refuses them
   // afterwards as sequences of one byte.
   if (lead < 0xC0) {
      return 0;
   }
   if (lead < 0xE0) {
      return 1;
   }
   if (lead < 0xF0) {
      return 2;
   }
   if (lead < 0xF8) {
      return 3;
   }
   if (lead < 0xFC) {
      return 4;
   }
   return 5;
}

/* What the summed bytes of a sequence of 1 + index bytes carry beyond the payload bits. */
const uint32_t kOffsetsFromUtf8[6] = {
   0x00000000UL, 0x00003080UL, 0x000E2080UL, 0x03C82080UL, 0xFA082080UL, 0x82082080UL,
};

/* Lead-byte marks for sequences of 0..4 bytes. */
const uint8_t kFirstByteMark[5] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};

// Takes in high and low halves alike, as the two ranges adjoin.
inline bool
IsSurrogate(uint32_t ch)
{
   return ch >= kSurrogateHighStart && ch <= kSurrogateLowEnd;
}

// Surrogate values come out as 3. Nothing above U+10FFFF is expected: ReadUtf16 cannot produce
// such a value and UtfConvert_32To8 replaces it first.
int
Utf8Length(uint32_t ch)
{
   if (ch < 0x80) {
      return 1;
   }
   if (ch < 0x800) {
      return 2;
   }
   if (ch < 0x10000) {
      return 3;
   }
   return 4;
}

// The caller must have made sure that length bytes fit at target and that length comes from
// Utf8Length, since neither is checked here.
void
WriteUtf8(uint32_t ch, int length, uint8_t *target)
{
   // Fills from the last byte back, taking six bits each time. The OR sets bit 7 and the AND
   // clears bit 6, which gives the 10xxxxxx form; what is left of ch goes under the lead mark.
   for (int i = length - 1; i > 0; i--) {
      target[i] = (uint8_t)((ch | 0x80) & 0xBF);
      ch >>= 6;
   }
   target[0] = (uint8_t)(ch | kFirstByteMark[length]);
}

/* Decodes the legal sequence of extra + 1 bytes at source. */
uint32_t
ReadUtf8(const uint8_t *source, int extra)
{
   uint32_t ch = 0;
   // Adds the bytes with their marker bits still in and subtracts the markers in one go at the
   // end. For 0xE2 0x82 0xAC the sum is 0xE412C, and less 0xE2080 that is 0x20AC.
   for (int i = 0; i <= extra; i++) {
      ch = (ch << 6) + source[i];
   }
   return ch - kOffsetsFromUtf8[extra];
}

/*
 * Reads one UTF-16 character. Answers OK with the value, or the result that
 * stops the conversion; the cursor moves past what was read only on OK.
 */
UtfConvertResult
ReadUtf16(const uint16_t **cursor, const uint16_t *end, UtfConvertMode mode, uint32_t *value)
{
   // At least one unit must lie before end, as the first one is read without a test.
   const uint16_t *source = *cursor;
   uint32_t ch = *source++;
   if (ch >= kSurrogateHighStart && ch <= kSurrogateHighEnd) {
      // A high surrogate as the last unit is reported as exhausted in both modes, since its
      // partner may follow in the next piece of input.
      if (source >= end) {
         return UTFCONVERT_SOURCE_EXHAUSTED;
      }
      uint32_t ch2 = *source;
      if (ch2 >= kSurrogateLowStart && ch2 <= kSurrogateLowEnd) {
         // 0xD83D 0xDE00 gives (0x3D << 10) + 0x200 + 0x10000 = 0x1F600.
         ch = ((ch - kSurrogateHighStart) << kHalfShift) + (ch2 - kSurrogateLowStart) + kHalfBase;
         source++;
      } else if (mode == UTFCONVERT_STRICT) {
         return UTFCONVERT_SOURCE_ILLEGAL;
      }
   } else if (mode == UTFCONVERT_STRICT && ch >= kSurrogateLowStart && ch <= kSurrogateLowEnd) {
      return UTFCONVERT_SOURCE_ILLEGAL;
   }
   *cursor = source;
   *value = ch;
   return UTFCONVERT_OK;
}

/*
 * The legality rule refuses the encoded surrogates (0xED 0xA0-0xBF ...), so
 * lenient mode lets them through here to be replaced by U+FFFD.
 */
bool
IsAcceptedUtf8(const uint8_t *source, int extra, UtfConvertMode mode)
{
   if (UtfConvert_IsLegalUtf8(source, extra + 1)) {
      return true;
   }
   // Covers 0xED 0xA0 0x80 to 0xED 0xBF 0xBF, which are U+D800 to U+DFFF. The converters from
   // UTF-8 then have to replace these values themselves.
   return mode == UTFCONVERT_LENIENT && extra == 2 && source[0] == 0xED && source[1] >= 0xA0 &&
          source[1] <= 0xBF && source[2] >= 0x80 && source[2] <= 0xBF;
}

}  // namespace

// The length must be the one the lead byte calls for, as both callers here take it from
// TrailingBytes; a mismatch is not detected. Lengths of 5 and 6 are refused at once.
bool
UtfConvert_IsLegalUtf8(const uint8_t *source, int length)
{
   if (length < 1 || length > 4) {
      return false;
   }
   // Checks the third and fourth bytes, which may be any continuation byte. The second is handled
   // apart because some leads narrow its range.
   for (int i = length - 1; i >= 2; i--) {
      if (source[i] < 0x80 || source[i] > 0xBF) {
         return false;
      }
   }
   if (length >= 2) {
      uint8_t a = source[1];
      if (a < 0x80 || a > 0xBF) {
         return false;
      }
      // After 0xE0 a second byte below 0xA0 would encode a value under 0x800, and after 0xF0 one
      // below 0x90 a value under 0x10000, both overlong. After 0xED one above 0x9F would give a
      // surrogate, and after 0xF4 one above 0x8F a value past U+10FFFF.
      switch (source[0]) {
      case 0xE0:
         if (a < 0xA0) {
            return false;
         }
         break;
      case 0xED:
         if (a > 0x9F) {
            return false;
         }
         break;
      case 0xF0:
         if (a < 0x90) {
            return false;
         }
         break;
      case 0xF4:
         if (a > 0x8F) {
            return false;
         }
         break;
      default:
         break;
      }
   }
   // Refuses a stray continuation byte as a lead, and 0xC0 and 0xC1, which can only begin overlong
   // forms.
   if (source[0] >= 0x80 && source[0] < 0xC2) {
      return false;
   }
   return source[0] <= 0xF4;
}

bool
UtfConvert_IsLegalUtf8At(const uint8_t *source, const uint8_t *sourceEnd)
{
   // Reads the lead byte first, so source must lie before sourceEnd. A sequence that runs past the
   // end gives false, just like an illegal one.
   int length = TrailingBytes(*source) + 1;
   if (length > sourceEnd - source) {
      return false;
   }
   return UtfConvert_IsLegalUtf8(source, length);
}

UtfConvertResult
UtfConvert_32To16(const uint32_t **sourceStart, const uint32_t *sourceEnd,
                  uint16_t **targetStart, uint16_t *targetEnd, UtfConvertMode mode)
{
   UtfConvertResult result = UTFCONVERT_OK;
   const uint32_t *source = *sourceStart;
   uint16_t *target = *targetStart;
   while (source < sourceEnd) {
      if (target >= targetEnd) {
         result = UTFCONVERT_TARGET_EXHAUSTED;
         break;
      }
      uint32_t ch = *source;
      if (ch <= kMaxBmp) {
         if (IsSurrogate(ch)) {
            if (mode == UTFCONVERT_STRICT) {
               result = UTFCONVERT_SOURCE_ILLEGAL;
               break;
            }
            *target++ = UTFCONVERT_REPLACEMENT_CHAR;
         } else {
            *target++ = (uint16_t)ch;
         }
      } else if (ch > UTFCONVERT_MAX_LEGAL_UTF32) {
         if (mode == UTFCONVERT_STRICT) {
            result = UTFCONVERT_SOURCE_ILLEGAL;
         } else {
            *target++ = UTFCONVERT_REPLACEMENT_CHAR;
         }
      } else {
         // Both halves have to fit, or neither is written. As source has not moved yet, a later
         // call with more room starts again at this character.
         if (target + 1 >= targetEnd) {
            result = UTFCONVERT_TARGET_EXHAUSTED;
            break;
         }
         // For U+1F600 the remainder is 0xF600: its upper ten bits are 0x3D, giving 0xD83D, and
         // its lower ten 0x200, giving 0xDE00.
         ch -= kHalfBase;
         *target++ = (uint16_t)((ch >> kHalfShift) + kSurrogateHighStart);
         *target++ = (uint16_t)((ch & kHalfMask) + kSurrogateLowStart);
      }
      source++;
   }
   *sourceStart = source;
   *targetStart = target;
   return result;
}

UtfConvertResult
UtfConvert_16To32(const uint16_t **sourceStart, const uint16_t *sourceEnd,
                  uint32_t **targetStart, uint32_t *targetEnd, UtfConvertMode mode)
{
   UtfConvertResult result = UTFCONVERT_OK;
   const uint16_t *source = *sourceStart;
   uint32_t *target = *targetStart;
   while (source < sourceEnd) {
      // Reading through a copy leaves source at the start of the character if the target turns out
      // to be full; otherwise a pair would be lost on resuming.
      const uint16_t *next = source;
      uint32_t ch;
      // Lone surrogates that lenient mode lets through are stored as they are, not replaced by
      // U+FFFD.
      result = ReadUtf16(&next, sourceEnd, mode, &ch);
      if (result != UTFCONVERT_OK) {
         break;
      }
      if (target >= targetEnd) {
         result = UTFCONVERT_TARGET_EXHAUSTED;
         break;
      }
      *target++ = ch;
      source = next;
   }
   *sourceStart = source;
   *targetStart = target;
   return result;
}

UtfConvertResult
UtfConvert_16To8(const uint16_t **sourceStart, const uint16_t *sourceEnd,
                 uint8_t **targetStart, uint8_t *targetEnd, UtfConvertMode mode)
{
   UtfConvertResult result = UTFCONVERT_OK;
   const uint16_t *source = *sourceStart;
   uint8_t *target = *targetStart;
   while (source < sourceEnd) {
      const uint16_t *next = source;
      uint32_t ch;
      result = ReadUtf16(&next, sourceEnd, mode, &ch);
      if (result != UTFCONVERT_OK) {
         break;
      }
      int length = Utf8Length(ch);
      // Characters are written whole or not at all: with two bytes left, U+20AC needs three, so
      // the loop stops and source stays on it. A lone surrogate accepted in lenient mode takes
      // three bytes.
      if (length > targetEnd - target) {
         result = UTFCONVERT_TARGET_EXHAUSTED;
         break;
      }
      WriteUtf8(ch, length, target);
      target += length;
      source = next;
   }
   *sourceStart = source;
   *targetStart = target;
   return result;
}

UtfConvertResult
UtfConvert_32To8(const uint32_t **sourceStart, const uint32_t *sourceEnd,
                 uint8_t **targetStart, uint8_t *targetEnd, UtfConvertMode mode)
{
   UtfConvertResult result = UTFCONVERT_OK;
   const uint32_t *source = *sourceStart;
   uint8_t *target = *targetStart;
   while (source < sourceEnd) {
      uint32_t ch = *source;
      // In lenient mode a surrogate value passes on and is written in three bytes.
      if (mode == UTFCONVERT_STRICT && IsSurrogate(ch)) {
         result = UTFCONVERT_SOURCE_ILLEGAL;
         break;
      }
      if (ch > UTFCONVERT_MAX_LEGAL_UTF32) {
         ch = UTFCONVERT_REPLACEMENT_CHAR;
         result = UTFCONVERT_SOURCE_ILLEGAL;
      }
      int length = Utf8Length(ch);
      if (length > targetEnd - target) {
         result = UTFCONVERT_TARGET_EXHAUSTED;
         break;
      }
      WriteUtf8(ch, length, target);
      target += length;
      source++;
   }
   *sourceStart = source;
   *targetStart = target;
   return result;
}

/*
 * Reads the UTF-8 sequence at source: UTFCONVERT_OK with its value and its
 * number of trailing bytes, or the result that stops the conversion there.
 */
static UtfConvertResult
ReadUtf8Char(const uint8_t *source, const uint8_t *sourceEnd, UtfConvertMode mode, int *extra, uint32_t *ch)
{
   *extra = TrailingBytes(*source);
   // Comes before the legality check, both to keep that check from reading past the end and to
   // report a cut-off sequence as exhausted, so that the caller can supply the rest. The value is
   // stored only on OK.
   if (*extra >= sourceEnd - source) {
      return UTFCONVERT_SOURCE_EXHAUSTED;
   }
   if (!IsAcceptedUtf8(source, *extra, mode)) {
      return UTFCONVERT_SOURCE_ILLEGAL;
   }
   *ch = ReadUtf8(source, *extra);
   return UTFCONVERT_OK;
}

UtfConvertResult
UtfConvert_8To16(const uint8_t **sourceStart, const uint8_t *sourceEnd,
                 uint16_t **targetStart, uint16_t *targetEnd, UtfConvertMode mode)
{
   UtfConvertResult result = UTFCONVERT_OK;
   const uint8_t *source = *sourceStart;
   uint16_t *target = *targetStart;
   while (source < sourceEnd) {
      int extra;
      uint32_t ch;
      result = ReadUtf8Char(source, sourceEnd, mode, &extra, &ch);
      if (result != UTFCONVERT_OK) {
         break;
      }
      if (target >= targetEnd) {
         result = UTFCONVERT_TARGET_EXHAUSTED;
         break;
      }
      if (ch <= kMaxBmp) {
         // Lenient mode gets here through IsAcceptedUtf8. Each encoded half is replaced on its
         // own: 0xED 0xA0 0xBD 0xED 0xB8 0x80 gives two U+FFFD, not the pair for U+1F600.
         if (IsSurrogate(ch)) {
            if (mode == UTFCONVERT_STRICT) {
               result = UTFCONVERT_SOURCE_ILLEGAL;
               break;
            }
            *target++ = UTFCONVERT_REPLACEMENT_CHAR;
         } else {
            *target++ = (uint16_t)ch;
         }
      } else if (ch > UTFCONVERT_MAX_LEGAL_UTF32) {
         if (mode == UTFCONVERT_STRICT) {
            result = UTFCONVERT_SOURCE_ILLEGAL;
            break;
         }
         *target++ = UTFCONVERT_REPLACEMENT_CHAR;
      } else {
         // The test at the top of the loop promises one free unit only, and a pair needs two.
         if (target + 1 >= targetEnd) {
            result = UTFCONVERT_TARGET_EXHAUSTED;
            break;
         }
         ch -= kHalfBase;
         *target++ = (uint16_t)((ch >> kHalfShift) + kSurrogateHighStart);
         *target++ = (uint16_t)((ch & kHalfMask) + kSurrogateLowStart);
      }
      // Reached only once the output is written, so an early stop leaves source on the first byte
      // of the character not converted.
      source += extra + 1;
   }
   *sourceStart = source;
   *targetStart = target;
   return result;
}

UtfConvertResult
UtfConvert_8To32(const uint8_t **sourceStart, const uint8_t *sourceEnd,
                 uint32_t **targetStart, uint32_t *targetEnd, UtfConvertMode mode)
{
   UtfConvertResult result = UTFCONVERT_OK;
   const uint8_t *source = *sourceStart;
   uint32_t *target = *targetStart;
   while (source < sourceEnd) {
      int extra;
      uint32_t ch;
      result = ReadUtf8Char(source, sourceEnd, mode, &extra, &ch);
      if (result != UTFCONVERT_OK) {
         break;
      }
      // One free entry is enough for any character here, so no second test is needed further down.
      if (target >= targetEnd) {
         result = UTFCONVERT_TARGET_EXHAUSTED;
         break;
      }
      if (ch <= UTFCONVERT_MAX_LEGAL_UTF32) {
         // As in UtfConvert_8To16, each encoded surrogate accepted in lenient mode becomes one
         // U+FFFD.
         if (IsSurrogate(ch)) {
            if (mode == UTFCONVERT_STRICT) {
               result = UTFCONVERT_SOURCE_ILLEGAL;
               break;
            }
            *target++ = UTFCONVERT_REPLACEMENT_CHAR;
         } else {
            *target++ = ch;
         }
      } else {
         // Unreachable through IsLegalUtf8, kept so that the rule holds on its own.
         result = UTFCONVERT_SOURCE_ILLEGAL;
         *target++ = UTFCONVERT_REPLACEMENT_CHAR;
      }
      source += extra + 1;
   }
   *sourceStart = source;
   *targetStart = target;
   return result;
}
