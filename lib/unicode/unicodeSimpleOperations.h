/*
 * Operations on Unicode strings (heap, NUL-terminated UTF-8) that count, cut,
 * search, compare, join and trim by code point, and the UTF-8 primitives under
 * them.
 *
 * Positions and lengths are code points, signed 64-bit; a negative length
 * means "to the end of the string", a negative start counts as 0 and starts
 * and lengths past the end are clamped to it. Every string returned is new,
 * comes from malloc and belongs to the caller.
 *
 * Bytes that do not decode never end the process here: the counting and
 * searching operations answer -1 and the producing ones null. The decoder of
 * Utf8_DecodeChar is lenient about values (it passes surrogate values and
 * values up to 0x13FFFF); whether such values are usable is up to each
 * operation, as said below.
 */
#ifndef QV_UNICODE_UNICODESIMPLEOPERATIONS_H
#define QV_UNICODE_UNICODESIMPLEOPERATIONS_H

#include <stddef.h>
#include <stdint.h>

#include "misc/panicRoutine.h"

/*
 * Decodes the character at pos, which must lie before end. Answers its length
 * in bytes (1-4) and stores its value when codePoint is not null; answers 0
 * (nothing stored) for a lead byte outside 0x00-0x7F and 0xC2-0xF4, a sequence
 * that runs past end, a byte that is not a continuation byte, or an overlong
 * form.
 */
int Utf8_DecodeChar(const char *pos, const char *end, uint32_t *codePoint);

/*
 * Bytes taken by the first n code points of a NUL-terminated string: 0 for
 * n = 0; -1 for a negative n, a string with fewer than n code points, or a
 * character among them that does not decode.
 */
int64_t Utf8_ByteLengthOfPrefix(const char *utf8, int64_t n);

/*
 * A new array of the string's code points ending in a 0 entry (a lone 0 for
 * the empty string). A null string gives true and null; a character that does
 * not decode gives false and null.
 */
bool Utf8_ToCodePoints(const char *utf8, uint32_t **codePoints);

/*
 * A new UTF-8 string from an array ending in a 0 entry. Surrogate values are
 * written as three bytes. A null array gives true and null; a value above
 * U+10FFFF gives false and null.
 */
bool Utf8_FromCodePoints(const uint32_t *codePoints, char **utf8);

/* Number of code points, or -1 when a character does not decode. */
int64_t Unicode_CodePointCount(const char *str);

/*
 * The code points [start, start + length) of str, clamped to the string.
 * Null when str does not decode or the range holds a value above U+10FFFF.
 */
char *Unicode_Substr(const char *str, int64_t start, int64_t length);

/*
 * Index, counted from the start of the whole string, of the first (or, for
 * the Last variant, the last) occurrence of the needle's range inside str's
 * range. An empty needle range is found at the range start. -1 when there is
 * none or when either string does not decode.
 */
int64_t Unicode_FindSubstrInRange(const char *str, int64_t strStart, int64_t strLength,
                                  const char *strToFind, int64_t strToFindStart, int64_t strToFindLength);
int64_t Unicode_FindLastSubstrInRange(const char *str, int64_t strStart, int64_t strLength,
                                      const char *strToFind, int64_t strToFindStart,
                                      int64_t strToFindLength);

/*
 * Compares two ranges by code point (so U+FF41 sorts before U+10000), with
 * ignoreCase folding each BMP character by the simple case-folding table
 * first. A string that ends first sorts lower. Answers -1, 0 or 1; -1 also
 * when a range cannot be cut or a string is not well-formed UTF-8 (a
 * surrogate value or a value above U+10FFFF included).
 */
int Unicode_CompareRanges(const char *str1, int64_t str1Start, int64_t str1Length,
                          const char *str2, int64_t str2Start, int64_t str2Length, bool ignoreCase);

/*
 * The first start code points of str, then the range of source, then str from
 * start + length on (nothing when length is negative). Null when a piece
 * cannot be cut (see Unicode_Substr).
 */
char *Unicode_SpliceRange(const char *str, int64_t start, int64_t length,
                          const char *source, int64_t sourceStart, int64_t sourceLength);

/* Joins the strings up to the terminating null; null when the first is null. */
char *Unicode_Concat(const char *first, ...) __attribute__((sentinel));

/* A new string formatted by the printf engine (string/str.h); null when the engine fails. */
char *Unicode_FormatAlloc(const char *format, ...) QV_PRINTF_FORMAT(1, 2);

/*
 * Leading, trailing or both kinds of white space removed (the 26 code points
 * of unicode/unicodeSimpleWhiteSpace.h). A byte that does not decode is kept
 * as it is and is never white space. Null for a null string.
 */
char *Unicode_TrimBoth(const char *str);
char *Unicode_TrimStart(const char *str);
char *Unicode_TrimEnd(const char *str);

/*
 * Every BMP character folded by the simple case-folding table (U+00DF and
 * U+0130 stay as they are). Bytes that do not decode are kept as they are.
 * Null for a null string.
 */
char *Unicode_CaseFold(const char *str);

/* Units before the 0 unit. */
size_t Unicode_Utf16Length(const uint16_t *utf16);
/* A copy including the 0 unit; null for null. */
uint16_t *Unicode_Utf16Dup(const uint16_t *utf16);

#endif
