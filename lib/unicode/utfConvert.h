/*
 * Buffer-to-buffer transcoders between UTF-8, UTF-16 and UTF-32.
 *
 * Each transcoder takes the address of a source cursor and the source end, the
 * address of a target cursor and the target end, and a mode; it advances both
 * cursors over what it converted and answers a UtfConvertResult. When a
 * character does not fit, the source cursor is left at its start.
 *
 * Strict mode stops at surrogate values and ill-formed input; lenient mode
 * writes U+FFFD (or passes lone UTF-16 surrogates through as values) where the
 * rules below allow it. This module needs nothing but the standard library.
 */
#ifndef QV_UNICODE_UTFCONVERT_H
#define QV_UNICODE_UTFCONVERT_H

#include <stddef.h>
#include <stdint.h>

typedef enum {
   UTFCONVERT_OK = 0,                 // conversion complete
   UTFCONVERT_SOURCE_EXHAUSTED = 1,   // the input ends inside a character
   UTFCONVERT_TARGET_EXHAUSTED = 2,   // no room for the next character
   UTFCONVERT_SOURCE_ILLEGAL = 3,     // ill-formed input (or a value replaced by U+FFFD)
} UtfConvertResult;

typedef enum {
   UTFCONVERT_STRICT = 0,
   UTFCONVERT_LENIENT = 1,
} UtfConvertMode;

#define UTFCONVERT_REPLACEMENT_CHAR 0xFFFDu
#define UTFCONVERT_MAX_LEGAL_UTF32 0x10FFFFu

/*
 * UTF-32 values above U+10FFFF: towards UTF-16, strict mode records
 * SOURCE_ILLEGAL and skips the value, lenient mode writes U+FFFD; towards
 * UTF-8 both modes write U+FFFD, record SOURCE_ILLEGAL and go on. Surrogate
 * values stop strict mode; lenient mode makes them U+FFFD towards UTF-16 and
 * encodes them as three bytes towards UTF-8.
 */
UtfConvertResult UtfConvert_32To16(const uint32_t **sourceStart, const uint32_t *sourceEnd,
                                   uint16_t **targetStart, uint16_t *targetEnd, UtfConvertMode mode);
UtfConvertResult UtfConvert_32To8(const uint32_t **sourceStart, const uint32_t *sourceEnd,
                                  uint8_t **targetStart, uint8_t *targetEnd, UtfConvertMode mode);

/*
 * A high surrogate as the last unit gives SOURCE_EXHAUSTED; an unpaired
 * surrogate stops strict mode and is passed through as a value in lenient mode.
 */
UtfConvertResult UtfConvert_16To32(const uint16_t **sourceStart, const uint16_t *sourceEnd,
                                   uint32_t **targetStart, uint32_t *targetEnd, UtfConvertMode mode);
UtfConvertResult UtfConvert_16To8(const uint16_t **sourceStart, const uint16_t *sourceEnd,
                                  uint8_t **targetStart, uint8_t *targetEnd, UtfConvertMode mode);

/*
 * A sequence that runs past the end gives SOURCE_EXHAUSTED; one that
 * UtfConvert_IsLegalUtf8 rejects stops with SOURCE_ILLEGAL in both modes,
 * except that lenient mode takes an encoded surrogate (0xED 0xA0-0xBF 0x80-0xBF)
 * and writes U+FFFD for it; strict mode stops before it.
 */
UtfConvertResult UtfConvert_8To16(const uint8_t **sourceStart, const uint8_t *sourceEnd,
                                  uint16_t **targetStart, uint16_t *targetEnd, UtfConvertMode mode);
UtfConvertResult UtfConvert_8To32(const uint8_t **sourceStart, const uint8_t *sourceEnd,
                                  uint32_t **targetStart, uint32_t *targetEnd, UtfConvertMode mode);

/* Whether length (1-4) bytes form one legal UTF-8 sequence. */
bool UtfConvert_IsLegalUtf8(const uint8_t *source, int length);

/*
 * Whether the sequence at source, of the length its first byte announces, fits
 * before sourceEnd and is legal.
 */
bool UtfConvert_IsLegalUtf8At(const uint8_t *source, const uint8_t *sourceEnd);

#endif
