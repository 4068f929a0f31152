/*
 * Decodes, cuts, searches, compares, joins, trims and case-folds NUL-terminated UTF-8 by code
 * point. Multi-byte characters are read by Utf8_DecodeChar, which answers 0 for bad bytes; its
 * callers turn that into -1, false, null or a byte kept as it is. Cutting and searching first
 * expand strings into arrays of 32-bit values with DecodeAll, so that a position is a plain array
 * index, and EncodeRange turns a slice back into UTF-8. Comparing whole strings, trimming and
 * folding walk the bytes without such arrays. Calls share no changing state: temporaries are freed
 * before return and results pass to the caller.
 */
#include "unicode/unicodeSimpleOperations.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "misc/utilMem.h"
#include "string/str.h"
#include "unicode/unicodeSimpleCaseFolding.h"
#include "unicode/unicodeSimpleWhiteSpace.h"

// Utf8_DecodeChar passes values up to 0x13FFFF, so EncodeRange and NextScalar test against this
// limit themselves.
static const uint32_t kMaxCodePoint = 0x10FFFF;

static bool
IsSurrogateValue(uint32_t codePoint)
{
   return codePoint >= 0xD800 && codePoint <= 0xDFFF;
}

// Has to agree with EncodeChar for every value: EncodeRange sizes its buffer with this and then
// fills it without any bounds check.
static size_t
EncodedLength(uint32_t codePoint)
{
   return codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
}

/* Writes a value of at most U+10FFFF; answers the bytes written. */
static size_t
EncodeChar(uint32_t codePoint, char *out)
{
   uint8_t *o = reinterpret_cast<uint8_t *>(out);
   if (codePoint < 0x80) {
      o[0] = static_cast<uint8_t>(codePoint);
      return 1;
   }
   if (codePoint < 0x800) {
      o[0] = static_cast<uint8_t>(0xC0 | (codePoint >> 6));
      o[1] = static_cast<uint8_t>(0x80 | (codePoint & 0x3F));
      return 2;
   }
   if (codePoint < 0x10000) {
      // U+20AC shows the split: 0x20AC >> 12 is 2, giving 0xE2; the middle six bits are 2, giving
      // 0x82; the low six bits are 0x2C, giving 0xAC.
      o[0] = static_cast<uint8_t>(0xE0 | (codePoint >> 12));
      o[1] = static_cast<uint8_t>(0x80 | ((codePoint >> 6) & 0x3F));
      o[2] = static_cast<uint8_t>(0x80 | (codePoint & 0x3F));
      return 3;
   }
   o[0] = static_cast<uint8_t>(0xF0 | (codePoint >> 18));
   o[1] = static_cast<uint8_t>(0x80 | ((codePoint >> 12) & 0x3F));
   o[2] = static_cast<uint8_t>(0x80 | ((codePoint >> 6) & 0x3F));
   o[3] = static_cast<uint8_t>(0x80 | (codePoint & 0x3F));
   return 4;
}

int
Utf8_DecodeChar(const char *pos, const char *end, uint32_t *codePoint)
{
   // Utf8_ByteLengthOfPrefix relies on this answer to notice that the string ended before n
   // characters were read.
   if (pos >= end) {
      return 0;
   }
   const uint8_t *p = reinterpret_cast<const uint8_t *>(pos);
   uint32_t value = p[0];
   if (value < 0x80) {
      if (codePoint != nullptr) {
         *codePoint = value;
      }
      return 1;
   }
   // Refuses continuation bytes in lead position, 0xC0 and 0xC1, which could only begin overlong
   // two-byte forms, and leads above 0xF4.
   if (value < 0xC2 || value > 0xF4) {
      return 0;
   }
   int length = value < 0xE0 ? 2 : value < 0xF0 ? 3 : 4;
   // Tested before the continuation bytes are touched, so a sequence cut short by end is not read
   // past it.
   if (end - pos < length) {
      return 0;
   }
   // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
   // 0x07 for four.
   value &= 0x7Fu >> length;
   for (int i = 1; i < length; i++) {
      if ((p[i] & 0xC0) != 0x80) {
         return 0;
      }
      value = (value << 6) | (p[i] & 0x3F);
   }
   // The limit is 0x800 for three bytes and 0x10000 for four, the smallest values that need those
   // lengths. For two bytes it comes to only 0x40; there the lead-byte test above has already
   // removed the overlong forms.
   if (value < (1u << (5 * length - 4))) {
      return 0;  // overlong
   }
   if (codePoint != nullptr) {
      *codePoint = value;
   }
   return length;
}

int64_t
Utf8_ByteLengthOfPrefix(const char *utf8, int64_t n)
{
   if (n < 0) {
      return -1;
   }
   const char *end = utf8 + strlen(utf8);
   const char *p = utf8;
   // For "a", U+00E9, U+20AC and n = 2 the steps are 1 and 2 bytes, so the answer is 3. Characters
   // after the prefix are not looked at, so bad bytes there do no harm.
   for (int64_t i = 0; i < n; i++) {
      int length = Utf8_DecodeChar(p, end, nullptr);
      if (length == 0) {
         return -1;  // a bad character, or the end of the string
      }
      p += length;
   }
   return p - utf8;
}

/*
 * Decodes the whole string into a new 0-terminated array and its count; false
 * (nothing allocated) when a character does not decode.
 */
static bool
DecodeAll(const char *utf8, uint32_t **codePoints, int64_t *count)
{
   size_t size = strlen(utf8);
   const char *end = utf8 + size;
   // One entry per byte is enough, since a character takes at least one byte; the extra entry
   // holds the closing 0.
   uint32_t *array = static_cast<uint32_t *>(Util_MallocOrDie((size + 1) * sizeof *array));
   int64_t n = 0;
   for (const char *p = utf8; p < end; n++) {
      int length = Utf8_DecodeChar(p, end, &array[n]);
      if (length == 0) {
         free(array);
         return false;
      }
      p += length;
   }
   array[n] = 0;
   *codePoints = array;
   *count = n;
   return true;
}

bool
Utf8_ToCodePoints(const char *utf8, uint32_t **codePoints)
{
   *codePoints = nullptr;
   if (utf8 == nullptr) {
      return true;
   }
   // The count is dropped because the closing 0 already marks the end for the caller.
   int64_t count;
   return DecodeAll(utf8, codePoints, &count);
}

/* The values [first, first + count) as a new string; null for a value above U+10FFFF. */
static char *
EncodeRange(const uint32_t *first, int64_t count)
{
   size_t size = 0;
   // The first pass validates and measures, so a value that is too large is refused before
   // anything is allocated and the second pass can write without checks.
   for (int64_t i = 0; i < count; i++) {
      if (first[i] > kMaxCodePoint) {
         return nullptr;
      }
      size += EncodedLength(first[i]);
   }
   char *utf8 = static_cast<char *>(Util_MallocOrDie(size + 1));
   char *out = utf8;
   for (int64_t i = 0; i < count; i++) {
      out += EncodeChar(first[i], out);
   }
   *out = '\0';
   return utf8;
}

bool
Utf8_FromCodePoints(const uint32_t *codePoints, char **utf8)
{
   *utf8 = nullptr;
   if (codePoints == nullptr) {
      return true;
   }
   // A 0 entry ends the array, so U+0000 cannot be part of the text.
   int64_t count = 0;
   while (codePoints[count] != 0) {
      count++;
   }
   *utf8 = EncodeRange(codePoints, count);
   // Null can only mean a value above U+10FFFF here; an array holding just the 0 gives an empty
   // string, which counts as success.
   return *utf8 != nullptr;
}

int64_t
Unicode_CodePointCount(const char *str)
{
   const char *end = str + strlen(str);
   int64_t count = 0;
   // Goes on to the end of the string, so one bad character anywhere gives -1, unlike
   // Utf8_ByteLengthOfPrefix.
   for (const char *p = str; p < end; count++) {
      int length = Utf8_DecodeChar(p, end, nullptr);
      if (length == 0) {
         return -1;
      }
      p += length;
   }
   return count;
}

/* Clamps a range of a sequence of count elements, as the header describes. */
static void
ClampRange(int64_t count, int64_t *start, int64_t *length)
{
   if (*start < 0) {
      *start = 0;
   } else if (*start > count) {
      *start = count;
   }
   // Compares with count - start instead of adding start and length, which could overflow for huge
   // lengths. With count 5, start 3 and length 10 the length becomes 2.
   if (*length < 0 || *length > count - *start) {
      *length = count - *start;
   }
}

char *
Unicode_Substr(const char *str, int64_t start, int64_t length)
{
   uint32_t *codePoints;
   int64_t count;
   // The whole string has to decode even if the range is short, while the U+10FFFF limit is
   // applied by EncodeRange to the chosen range only.
   if (!DecodeAll(str, &codePoints, &count)) {
      return nullptr;
   }
   ClampRange(count, &start, &length);
   char *result = EncodeRange(codePoints + start, length);
   free(codePoints);
   return result;
}

/* Shared body of the two searches: direction +1 finds the first occurrence, -1 the last. */
static int64_t
FindInRange(const char *str, int64_t strStart, int64_t strLength,
            const char *strToFind, int64_t strToFindStart, int64_t strToFindLength, int direction)
{
   uint32_t *hay;
   uint32_t *needle;
   int64_t hayCount;
   int64_t needleCount;
   if (!DecodeAll(str, &hay, &hayCount)) {
      return -1;
   }
   // From here on both arrays exist, so each later path has to free both.
   if (!DecodeAll(strToFind, &needle, &needleCount)) {
      free(hay);
      return -1;
   }
   ClampRange(hayCount, &strStart, &strLength);
   ClampRange(needleCount, &strToFindStart, &strToFindLength);

   int64_t found = -1;
   // Both directions answer the clamped start of the range for an empty needle, not its end.
   if (strToFindLength == 0) {
      found = strStart;
   } else if (strLength >= strToFindLength) {
      const uint32_t *n = needle + strToFindStart;
      size_t bytes = static_cast<size_t>(strToFindLength) * sizeof *n;
      int64_t first = strStart;
      // The last index at which the needle still fits: a range of 10 starting at 2 with a needle
      // of 3 gives 9. The length test above keeps this from falling below first.
      int64_t last = strStart + strLength - strToFindLength;
      // Testing both bounds lets one loop serve both directions: going up it ends past last, going
      // down it ends below first.
      for (int64_t i = direction > 0 ? first : last; i >= first && i <= last; i += direction) {
         if (memcmp(hay + i, n, bytes) == 0) {
            found = i;
            break;
         }
      }
   }
   free(hay);
   free(needle);
   return found;
}

int64_t
Unicode_FindSubstrInRange(const char *str, int64_t strStart, int64_t strLength,
                          const char *strToFind, int64_t strToFindStart, int64_t strToFindLength)
{
   return FindInRange(str, strStart, strLength, strToFind, strToFindStart, strToFindLength, 1);
}

int64_t
Unicode_FindLastSubstrInRange(const char *str, int64_t strStart, int64_t strLength,
                              const char *strToFind, int64_t strToFindStart, int64_t strToFindLength)
{
   return FindInRange(str, strStart, strLength, strToFind, strToFindStart, strToFindLength, -1);
}

/*
 * Decodes the next Unicode scalar value (what converts to UTF-16); false for
 * bytes that do not decode, a surrogate value or a value above U+10FFFF.
 */
static inline bool
NextScalar(const char **pos, const char *end, uint32_t *codePoint)
{
   // Reads a byte at once, so the caller must make sure that *pos lies before end.
   uint8_t byte = static_cast<uint8_t>(**pos);
   if (byte < 0x80) {
      *codePoint = byte;
      ++*pos;
      return true;
   }
   int length = Utf8_DecodeChar(*pos, end, codePoint);
   *pos += length;
   // The length is tested first because nothing is stored in *codePoint when decoding fails. A
   // refused surrogate or oversized value has already moved *pos, so callers give up on false
   // instead of retrying.
   return length != 0 && !IsSurrogateValue(*codePoint) && *codePoint <= kMaxCodePoint;
}

static const uint64_t kHighBits = 0x8080808080808080ull;

static inline uint64_t
LoadWord(const char *pos)
{
   uint64_t word;
   // Copying allows any alignment. The byte order of the word does not matter, as callers only
   // test the high bit of each byte or compare for equality.
   memcpy(&word, pos, sizeof word);
   return word;
}

/* Whether [pos, end) is all scalar values; ASCII goes a word at a time. */
/* A run of 32 bytes is checked as four words at once: ASCII text is the usual case. */
static const ptrdiff_t kWideRun = 32;

// The caller guarantees 32 readable bytes at pos. Bit 7 survives the OR if any byte has it set.
static inline bool
WideRunIsAscii(const char *pos)
{
   return ((LoadWord(pos) | LoadWord(pos + 8) | LoadWord(pos + 16) | LoadWord(pos + 24)) & kHighBits) == 0;
}

/* The 32 bytes at s1 and s2 are the same and all ASCII. */
static inline bool
WideRunsAreSameAscii(const char *s1, const char *s2)
{
   uint64_t a0 = LoadWord(s1), a1 = LoadWord(s1 + 8), a2 = LoadWord(s1 + 16), a3 = LoadWord(s1 + 24);
   // Each XOR is 0 only for equal words, so one non-zero bit anywhere makes the final test fail.
   uint64_t differ = (a0 ^ LoadWord(s2)) | (a1 ^ LoadWord(s2 + 8)) | (a2 ^ LoadWord(s2 + 16)) |
                     (a3 ^ LoadWord(s2 + 24));
   return (((a0 | a1 | a2 | a3) & kHighBits) | differ) == 0;
}

// Tries 32 bytes, then 8, then a single character, and starts again with the widest step after
// each. A block with a non-ASCII byte goes through NextScalar, which keeps pos on a character
// boundary.
static bool
RestIsScalars(const char *pos, const char *end)
{
   uint32_t codePoint;
   while (pos < end) {
      if (end - pos >= kWideRun && WideRunIsAscii(pos)) {
         pos += kWideRun;
      } else if (end - pos >= 8 && (LoadWord(pos) & kHighBits) == 0) {
         pos += 8;
      } else if (!NextScalar(&pos, end, &codePoint)) {
         return false;
      }
   }
   return true;
}

// Values from U+10000 on must not reach the cast, which would cut them to 16 bits and fold an
// unrelated character.
static inline uint32_t
FoldScalar(uint32_t codePoint)
{
   return codePoint < 0x10000 ? UnicodeSimpleFoldUnit(static_cast<uint16_t>(codePoint)) : codePoint;
}

/*
 * Comparing code points straight from the UTF-8 gives the order that a
 * UTF-16 comparison with surrogate pairs combined gives, without the copies:
 * well-formed UTF-8 sorts bytewise in code-point order, and folding never maps
 * a unit to or from a surrogate, so folding the scalar values of the BMP is
 * folding the units. A string that would not convert gives -1 wherever its
 * bad bytes are, so both are read to their ends.
 */
static int
CompareWhole(const char *s1, const char *s2, bool ignoreCase)
{
   const char *end1 = s1 + strlen(s1);
   const char *end2 = s2 + strlen(s2);
   if (!ignoreCase) {
      // Both strings are validated first because strcmp stops at the first difference and would
      // miss bad bytes behind it.
      if (!RestIsScalars(s1, end1) || !RestIsScalars(s2, end2)) {
         return -1;
      }
      int order = strcmp(s1, s2);
      return order < 0 ? -1 : order > 0 ? 1 : 0;
   }

   int order = 0;
   while (s1 < end1 && s2 < end2) {
      // Equal bytes fold equally, so equal blocks can be skipped. They must also be ASCII: an
      // equal block with high bits might end inside a character or hide bytes that are not
      // well-formed.
      if (end1 - s1 >= kWideRun && end2 - s2 >= kWideRun && WideRunsAreSameAscii(s1, s2)) {
         s1 += kWideRun;
         s2 += kWideRun;
         continue;
      }
      if (end1 - s1 >= 8 && end2 - s2 >= 8) {
         uint64_t w1 = LoadWord(s1);
         if ((w1 & kHighBits) == 0 && w1 == LoadWord(s2)) {
            s1 += 8;
            s2 += 8;
            continue;
         }
      }
      uint32_t c1;
      uint32_t c2;
      if (!NextScalar(&s1, end1, &c1) || !NextScalar(&s2, end2, &c2)) {
         return -1;
      }
      c1 = FoldScalar(c1);
      c2 = FoldScalar(c2);
      if (c1 != c2) {
         // The order is only remembered here; -1 for bad bytes in either remainder still takes
         // precedence over it.
         order = c1 < c2 ? -1 : 1;
         break;
      }
   }
   if (!RestIsScalars(s1, end1) || !RestIsScalars(s2, end2)) {
      return -1;
   }
   if (order != 0) {
      return order;
   }
   // The common part is equal after folding, so whichever string has characters left sorts higher.
   if (s1 < end1) {
      return 1;
   }
   return s2 < end2 ? -1 : 0;
}

int
Unicode_CompareRanges(const char *str1, int64_t str1Start, int64_t str1Length,
                      const char *str2, int64_t str2Start, int64_t str2Length, bool ignoreCase)
{
   char *cut1 = nullptr;
   char *cut2 = nullptr;
   int result = -1;
   // Start 0 with length -1 is the whole string, which is compared in place without a copy.
   if (str1Start != 0 || str1Length != -1) {
      cut1 = Unicode_Substr(str1, str1Start, str1Length);
   }
   if (str2Start != 0 || str2Length != -1) {
      cut2 = Unicode_Substr(str2, str2Start, str2Length);
   }
   // A null cut has two meanings, not asked for or failed, so the range tests are repeated to tell
   // them apart.
   bool cutFailed = (cut1 == nullptr && (str1Start != 0 || str1Length != -1)) ||
                    (cut2 == nullptr && (str2Start != 0 || str2Length != -1));
   if (!cutFailed) {
      result = CompareWhole(cut1 != nullptr ? cut1 : str1, cut2 != nullptr ? cut2 : str2, ignoreCase);
   }
   free(cut1);
   free(cut2);
   return result;
}

char *
Unicode_SpliceRange(const char *str, int64_t start, int64_t length,
                    const char *source, int64_t sourceStart, int64_t sourceLength)
{
   // The start is raised to 0 because it serves as a length here, and Unicode_Substr takes a
   // negative length as "to the end".
   char *head = Unicode_Substr(str, 0, start < 0 ? 0 : start);
   char *middle = Unicode_Substr(source, sourceStart, sourceLength);
   char *tail;
   if (length < 0) {
      tail = Util_StrdupOrDie("");
   } else {
      int64_t from = start < 0 ? 0 : start;
      // Stops at INT64_MAX instead of overflowing; Unicode_Substr then clamps it and the tail is
      // empty. For "abcdef" with start 2 and length 3 the head is "ab" and the tail starts at 5,
      // "f".
      from = from > INT64_MAX - length ? INT64_MAX : from + length;
      tail = Unicode_Substr(str, from, -1);
   }
   char *result = nullptr;
   if (head != nullptr && middle != nullptr && tail != nullptr) {
      result = Unicode_Concat(head, middle, tail, nullptr);
   }
   free(head);
   free(middle);
   free(tail);
   return result;
}

char *
Unicode_Concat(const char *first, ...)
{
   if (first == nullptr) {
      return nullptr;
   }
   va_list args;
   size_t total = strlen(first);
   va_start(args, first);
   // The arguments are walked twice, once to add up the size and once to copy, so the list is
   // started afresh for the second walk.
   for (const char *s = va_arg(args, const char *); s != nullptr; s = va_arg(args, const char *)) {
      total += strlen(s);
   }
   va_end(args);

   char *result = static_cast<char *>(Util_MallocOrDie(total + 1));
   size_t length = strlen(first);
   memcpy(result, first, length);
   char *out = result + length;
   va_start(args, first);
   for (const char *s = va_arg(args, const char *); s != nullptr; s = va_arg(args, const char *)) {
      length = strlen(s);
      memcpy(out, s, length);
      out += length;
   }
   va_end(args);
   *out = '\0';
   return result;
}

char *
Unicode_FormatAlloc(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *result = Str_VFormatAlloc(nullptr, format, args);
   va_end(args);
   return result;
}

/*
 * Bytes that do not decode count as one non-white unit each, so trimming
 * never loses or alters anything but the white space at the ends.
 */
static char *
Trim(const char *str, bool atStart, bool atEnd)
{
   if (str == nullptr) {
      return nullptr;
   }
   const char *end = str + strlen(str);
   const char *keepFrom = str;
   const char *keepTo = str;
   bool leading = atStart;
   // One forward pass moves both ends of the kept part. For "  a b " trimmed on both sides, the
   // leading blanks move both to 2, "a" moves keepTo to 3, the inner blank leaves it, "b" moves it
   // to 5, and the last blank leaves it there: "a b" remains.
   for (const char *p = str; p < end;) {
      uint32_t codePoint;
      int length = Utf8_DecodeChar(p, end, &codePoint);
      // codePoint is set only when length is not 0, so that test has to come first.
      bool white = length != 0 && codePoint < 0x10000 &&
                   UnicodeSimpleIsWhiteSpaceUnit(static_cast<uint16_t>(codePoint));
      p += length == 0 ? 1 : length;
      if (leading && white) {
         // Moving both together makes an all-white string come out empty.
         keepFrom = keepTo = p;
         continue;
      }
      leading = false;
      if (!white || !atEnd) {
         keepTo = p;
      }
   }
   return Util_StrndupOrDie(keepFrom, keepTo - keepFrom);
}

char *
Unicode_TrimBoth(const char *str)
{
   return Trim(str, true, true);
}

char *
Unicode_TrimStart(const char *str)
{
   return Trim(str, true, false);
}

char *
Unicode_TrimEnd(const char *str)
{
   return Trim(str, false, true);
}

char *
Unicode_CaseFold(const char *str)
{
   if (str == nullptr) {
      return nullptr;
   }
   // Five two-byte characters that all grow to three bytes show the bound: 10 + 5 + 1 = 16 bytes
   // hold 15 and the terminator.
   size_t size = strlen(str);
   const char *end = str + size;
   // A fold grows a character by at most one byte (two bytes to three).
   char *result = static_cast<char *>(Util_MallocOrDie(size + size / 2 + 1));
   char *out = result;
   for (const char *p = str; p < end;) {
      uint32_t codePoint;
      int length = Utf8_DecodeChar(p, end, &codePoint);
      if (length != 0 && codePoint < 0x10000 && !IsSurrogateValue(codePoint)) {
         out += EncodeChar(UnicodeSimpleFoldUnit(static_cast<uint16_t>(codePoint)), out);
      } else {
         // An undecodable byte advances by one only, so a valid character right after it is still
         // found and folded.
         length = length == 0 ? 1 : length;
         memcpy(out, p, length);
         out += length;
      }
      p += length;
   }
   *out = '\0';
   return result;
}

// Counts units, not characters: a surrogate pair counts as two.
size_t
Unicode_Utf16Length(const uint16_t *utf16)
{
   size_t length = 0;
   while (utf16[length] != 0) {
      length++;
   }
   return length;
}

uint16_t *
Unicode_Utf16Dup(const uint16_t *utf16)
{
   if (utf16 == nullptr) {
      return nullptr;
   }
   size_t bytes = (Unicode_Utf16Length(utf16) + 1) * sizeof *utf16;
   uint16_t *copy = static_cast<uint16_t *>(Util_MallocOrDie(bytes));
   memcpy(copy, utf16, bytes);
   return copy;
}
