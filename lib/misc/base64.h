/*
 * Base64 text encoding: the standard alphabet (A-Z, a-z, 0-9, "+", "/"), "="
 * as the pad character, no line breaks.
 *
 * Decoding is lenient in the ways peers rely on: the white-space bytes 0x09 to
 * 0x0D and 0x20 are skipped, the first "=" or NUL ends the data (nothing after
 * it is looked at), padding is not required and bits left over at the end are
 * dropped. Any other byte outside the alphabet fails the decode, as does output
 * that does not fit the destination.
 *
 * Every failure is reported by the result; nothing here ends the process. The
 * allocating forms use plain malloc and hand out memory the caller frees.
 */
#ifndef QV_MISC_BASE64_H
#define QV_MISC_BASE64_H

#include <stddef.h>
#include <stdint.h>

/* (n + 2) / 3 * 4 + 1: the text of n bytes and its NUL. */
size_t Base64_EncodedSize(size_t n);
/* The same, in the form the web server's callers use. */
inline size_t Base64_EncodedSize(const void *, size_t n) { return Base64_EncodedSize(n); }

/*
 * An upper bound for the bytes a padded text decodes to: length / 4 * 3, less
 * one for each "=" among the last two characters when length > 3.
 */
size_t Base64_DecodedSize(const char *text, size_t length);

/*
 * Writes the text and its NUL when the destination holds
 * Base64_EncodedSize(n) bytes; textLength (optional) gets the text's length.
 * Otherwise nothing is written, textLength gets 0 and the result is false.
 */
bool Base64_EncodeTo(const void *bytes, size_t n, char *destination, size_t destinationSize,
                     size_t *textLength);
/* A new NUL-terminated text; on failure *text is null and the result false. */
bool Base64_EncodeNew(const void *bytes, size_t n, char **text);

/* *count gets the number of bytes written, 0 on failure. */
bool Base64_DecodeTo(const char *text, uint8_t *destination, size_t destinationSize, size_t *count);
/* The same for a counted text, which also ends at its length. */
bool Base64_DecodeBufferTo(const char *text, size_t length, uint8_t *destination,
                           size_t destinationSize, size_t *count);
/*
 * New bytes, allocated at Base64_DecodedSize of the text: an unpadded text
 * whose output exceeds that size fails. On failure *bytes is null, *count 0.
 */
bool Base64_DecodeNew(const char *text, uint8_t **bytes, size_t *count);
/* Decodes as Base64_DecodeNew does; true only when that succeeded and the bytes fitted. */
bool Base64_DecodeCopy(const char *text, uint8_t *destination, size_t destinationSize);

/*
 * True when every character is a letter or digit by the current locale's
 * classification, "+", "/" or "="; true for length 0. Says nothing about
 * white space or the position of pads.
 */
bool Base64_IsValid(const char *text, size_t length);

#endif
