/*
 * Bounded string formatting, copying, appending and searching.
 *
 * The formatting routines cut their output at the buffer's size but never in
 * the middle of a UTF-8 character. The OrDie variants end the process through
 * the panic routine with "%s:%d Buffer too small\n" (the allocating ones with
 * "VERIFY %s:%d\n") instead of reporting a failure.
 */
#ifndef QV_STRING_STR_H
#define QV_STRING_STR_H

#include <stdarg.h>
#include <stddef.h>

#include "misc/panicRoutine.h"

/*
 * The number of bytes written (excluding the NUL) when the whole output fits
 * in size - 1 bytes; otherwise -1, with the buffer holding the longest prefix
 * that ends on a character boundary. Size 0: -1 and nothing stored.
 */
int Str_VFormat(char *buffer, size_t size, const char *format, va_list args) QV_PRINTF_FORMAT(3, 0);
int Str_Format(char *buffer, size_t size, const char *format, ...) QV_PRINTF_FORMAT(3, 4);
int Str_FormatOrDie(char *buffer, size_t size, const char *format, ...) QV_PRINTF_FORMAT(3, 4);
/* Decimal point "." and no grouping, whatever the locale. */
int Str_FormatCLocaleOrDie(char *buffer, size_t size, const char *format, ...) QV_PRINTF_FORMAT(3, 4);

/* A new heap text of the whole output, its length through length when given; null on failure. */
char *Str_FormatAlloc(size_t *length, const char *format, ...) QV_PRINTF_FORMAT(2, 3);
char *Str_VFormatAlloc(size_t *length, const char *format, va_list args) QV_PRINTF_FORMAT(2, 0);
char *Str_FormatAllocOrDie(size_t *length, const char *format, ...) QV_PRINTF_FORMAT(2, 3);
char *Str_VFormatAllocOrDie(size_t *length, const char *format, va_list args) QV_PRINTF_FORMAT(2, 0);

char *Str_CopyOrDie(char *destination, const char *source, size_t destinationSize);
/* Copies up to the source's first NUL but at most n bytes, and adds a NUL. */
char *Str_CopyNOrDie(char *destination, size_t destinationSize, const char *source, size_t n);
char *Str_AppendOrDie(char *destination, const char *source, size_t destinationSize);
/* Appends at most n bytes of source with strncat. */
char *Str_AppendNOrDie(char *destination, size_t destinationSize, const char *source, size_t n);

/* The offset of the first NUL within the first maximum bytes, or maximum. */
size_t Str_BoundedLength(const char *text, size_t maximum);
/* The first occurrence of pattern inside the first maximum bytes of text (stopping at its NUL). */
char *Str_FindN(const char *text, const char *pattern, size_t maximum);

char *Str_ToLower(char *text);
char *Str_ToUpper(char *text);

#endif
