/*
 * Unicode strings: heap-allocated, NUL-terminated UTF-8, freed with free. A
 * null pointer stands for no string; most operations map null to null.
 *
 * Conversions between Unicode strings and buffers in any registry encoding,
 * validation, escaping, and the start-up step that turns the process
 * arguments and environment into Unicode strings. Every encoding argument may
 * be STRING_ENCODING_DEFAULT; a length of -1 means up to the terminator (a
 * NUL byte, or a zero 16-bit or 32-bit unit for the wide encodings).
 */
#ifndef QV_UNICODE_UNICODESIMPLEBASE_H
#define QV_UNICODE_UNICODESIMPLEBASE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "unicode/unicodeSimpleTypes.h"

/*
 * A new Unicode string from the buffer; null for a null buffer. Malformed
 * input is repaired (U+FFFD); a buffer that cannot be converted at all (an
 * encoding no engine can open) ends the process.
 */
char *Unicode_AllocWithLength(const void *buffer, ssize_t lengthInBytes, UnicodeEncoding encoding);

/*
 * A new buffer in the encoding, ending in four zero bytes (one NUL for UTF-8
 * and US-ASCII); null for null input or a character the encoding cannot
 * represent. Towards UTF-16LE a failure ends the process.
 */
void *Unicode_ToEncodingAlloc(const char *str, UnicodeEncoding encoding);
void *Unicode_ToEncodingAllocWithLength(const char *str, UnicodeEncoding encoding, ssize_t lengthInBytes);
bool Unicode_Convertible(const char *str, UnicodeEncoding encoding);

/*
 * Converts and copies as much as fits in maxLengthInBytes, always on a
 * character boundary and always terminated (a zero unit for UTF-16LE, else a
 * NUL); a destination too small for the terminator is left untouched. The
 * bytes written (without the terminator) go to *retLength. True when
 * everything fitted.
 */
bool Unicode_CopyToBuffer(void *destBuffer, const char *srcBuffer, size_t maxLengthInBytes, size_t *retLength,
                          UnicodeEncoding encoding);

/* count -1: up to the null entry, and the result is null-terminated. */
char **Unicode_ListFromEncoding(void *const *srcArray, ssize_t length, UnicodeEncoding encoding);
/* Null when one string does not convert (nothing is leaked). */
void **Unicode_ListToEncoding(char *const *srcArray, ssize_t length, UnicodeEncoding encoding);

char *Unicode_Dup(const char *str);
size_t Unicode_BufferByteLength(const void *buffer, UnicodeEncoding encoding);
size_t Unicode_EstimateEncodedSize(const char *str, UnicodeEncoding encoding);
/*
 * With unescape, resolves \uXXXX, \UXXXXXXXX and \c; the text must be ASCII
 * and its escapes well-formed (the process ends otherwise). Not for outside
 * text.
 */
char *Unicode_AllocFromEscapedAscii(const char *text, bool unescape);

bool Unicode_BufferValid(const void *buffer, ssize_t lengthInBytes, UnicodeEncoding encoding);
bool Unicode_IsValidUtf8(const char *str);
bool Utf8_IsValidString(const char *str);
bool Utf8_IsValidBuffer(const char *buffer, size_t length);
bool Utf8_IsValidBufferNoNul(const char *buffer, size_t length);

/* Bytes 0x00-0x1F, 0x5C and 0x7F-0xFF become "\xHH"; others stay. */
char *Unicode_EscapeBytes(const void *buffer, ssize_t lengthInBytes, UnicodeEncoding encoding);

/*
 * Start-up (once per process; later calls do nothing): sets up the code-set
 * layer and replaces each given vector with a new vector of Unicode strings
 * converted from the current encoding. An unsupported current code set ends
 * the process.
 */
void Unicode_InitWithArgs(int argc, char ***argv, char ***envp);
void Unicode_InitWithIcuDir(int argc, char ***argv, char ***envp, const char *icuDataDir);
void Unicode_InitWithWideArgs(int argc, uint16_t **wargv, uint16_t **wenvp, char ***argv, char ***envp);
/* Frees what a start-up operation made, and the encoding-name cache; keeps errno. */
void Unicode_FreeArgs(int argc, char **argv, char **envp);

/*
 * UTF-8 helpers for the code-set layer: the length of the well-formed
 * prefix, and the length of the maximal ill-formed subsequence at the start.
 */
size_t UnicodeUtf8ValidPrefix(const char *buffer, size_t length);
size_t UnicodeUtf8IllFormedLength(const char *buffer, size_t length);

#endif
