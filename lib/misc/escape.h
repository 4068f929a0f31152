/*
 * Escaping of byte strings: hexadecimal escapes that protect separator bytes
 * inside stored values (the product-state text escapes with '#', the
 * dictionary file with '|'), and quoting for shells, regular expressions and
 * comma-separated lists.
 *
 * The producing operations return a new buffer from malloc that ends in a NUL
 * (not counted in the length stored through sizeOut, which may be null), or
 * null when the memory for it cannot be had. Inputs are taken by length and may
 * hold NUL bytes unless a string is asked for.
 */
#ifndef QV_MISC_ESCAPE_H
#define QV_MISC_ESCAPE_H

#include <stddef.h>

/* Entries of the byte tables: a non-zero entry marks a byte to escape. */
#define ESCAPE_TABLE_SIZE 256

/*
 * Every byte b whose entry bytesToEsc[b] is non-zero becomes escStr followed by
 * two upper-case hexadecimal digits; other bytes are copied.
 */
char *Escape_HexWithPrefix(const char *escStr, const int *bytesToEsc, const void *bufIn, size_t sizeIn,
                           size_t *sizeOut);

/* Escape_HexWithPrefix with the one-byte prefix escByte. */
char *Escape_HexWithByte(char escByte, const int *bytesToEsc, const void *bufIn, size_t sizeIn,
                         size_t *sizeOut);

/*
 * Every escByte followed by two hexadecimal digits (either case) becomes the
 * byte they spell; an escByte without two digits after it is kept as it is.
 */
char *Escape_UndoHex(char escByte, const void *bufIn, size_t sizeIn, size_t *sizeOut);

/*
 * Escape_UndoHex into bufOut: true when the result and its NUL fitted into
 * bufOutSize bytes; otherwise false and bufOut is left untouched.
 */
bool Escape_UndoHexTo(char escByte, const void *bufIn, size_t sizeIn, void *bufOut, size_t bufOutSize);

/* Every carriage return that is followed by a line feed removed. */
char *Escape_StripCr(const void *bufIn, size_t sizeIn, size_t *sizeOut);

/*
 * The bytes between single quotes for a POSIX shell, every single quote inside
 * written as '"'"' (close, a double-quoted quote, reopen). The shell reads the
 * result back as exactly the input bytes, so it is safe for any input but NUL.
 */
char *Escape_ShellQuote(const void *bufIn, size_t sizeIn, size_t *sizeOut);

/* A backslash before each of $ * . [ \ ] ^ (the specials of basic regular expressions). */
char *Escape_RegexChars(const void *bufIn, size_t sizeIn, size_t *sizeOut);

/*
 * The first c in str that is not the byte right after an escByte; null when
 * there is none.
 */
const char *Escape_FindUnescaped(char escByte, const char *str, char c);

/*
 * A new string with every escByte dropped and the byte after it kept as it is
 * (a doubled escByte gives one). An escByte at the very end is dropped.
 */
char *Escape_RemoveEscapes(char escByte, const char *str);

/*
 * Decodes in place: backslash-n becomes a line feed, two backslashes one, a
 * backslash and three octal digits up to 377 the byte they give; any other
 * backslash (one or two octal digits only, a value above 377) stays with what
 * follows it. Returns the new length; the result may hold NUL bytes.
 */
size_t Escape_DecodeBackslashInPlace(char *str);

/* A backslash before every comma and every backslash; null for null. */
char *Escape_CommaList(const char *str);

#endif
