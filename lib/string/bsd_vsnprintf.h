/*
 * The printf engine under every formatted text of the libraries.
 *
 * StrFmt_Engine writes either into a caller's buffer (cut at its size) or, when
 * *outbuf is null on entry, into a heap buffer that it grows itself and hands
 * back through *outbuf. It answers the length of the complete output (excluding
 * the NUL) whether or not it fitted, or -1 on failure; in growing mode nothing
 * is stored at *outbuf on failure.
 *
 * Beyond the C library's printf it knows the modifiers q, I, I32, I64 and Z and
 * the conversions D, U and O; "%p" prints capital hexadecimal digits without a
 * prefix; "%a", "%A" and unknown letters print the letter itself and take no
 * argument; floating values have the digits of ecvt_r/fcvt_r (string/floatDigits:
 * at most 17 of them, then zeros) and long doubles are converted to double. "%ls" is
 * always converted to UTF-8; a "%s" precision never leaves half a UTF-8
 * character behind.
 *
 * Values come from an argument source: the va_list source of StrFmt_Engine, or
 * the argument array of the message-format module, through StrFmt_EngineWith.
 */
#ifndef QV_STRING_BSD_VSNPRINTF_H
#define QV_STRING_BSD_VSNPRINTF_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "misc/panicRoutine.h"

/* A grouping size that ends grouping. */
#define STRFMT_GROUP_END 127
/* Pieces gathered before they are copied into the output. */
#define STRFMT_MAX_PENDING 8
/* Highest argument position that "n$" may name; a higher one fails the call. */
#define STRFMT_MAX_POSITION 4096
/* Digit buffer of the floating-point conversions. */
#define STRFMT_FLOAT_DIGITS_SIZE 349

typedef struct StrFmtOutput {
   bool growing;
   bool error;
   char *buffer;
   size_t capacity;
   size_t length;
} StrFmtOutput;

typedef struct StrFmtPiece {
   const char *text;
   size_t length;
} StrFmtPiece;

typedef struct StrFmtPending {
   StrFmtPiece pieces[STRFMT_MAX_PENDING];
   int count;
   size_t total;
} StrFmtPending;

/* What a conversion, "*" or ".*" asks of its argument. */
typedef enum StrFmtArgType {
   STRFMT_ARG_UNUSED,     // a position that no conversion names: read as 32 bits
   STRFMT_ARG_INT,        // also hh and h, c, "*" and ".*"
   STRFMT_ARG_UINT,
   STRFMT_ARG_WINT,
   STRFMT_ARG_LONG,
   STRFMT_ARG_ULONG,
   STRFMT_ARG_LLONG,
   STRFMT_ARG_ULLONG,
   STRFMT_ARG_PTRDIFF,    // t with d or i
   STRFMT_ARG_UPTRDIFF,   // t with o, u, x or X
   STRFMT_ARG_SSIZE,      // z with d or i
   STRFMT_ARG_SIZE,       // z with o, u, x or X
   STRFMT_ARG_INTMAX,
   STRFMT_ARG_UINTMAX,
   STRFMT_ARG_PSCHAR,     // the targets of n
   STRFMT_ARG_PSHORT,
   STRFMT_ARG_PINT,
   STRFMT_ARG_PLONG,
   STRFMT_ARG_PLLONG,
   STRFMT_ARG_PPTRDIFF,
   STRFMT_ARG_PSIZE,
   STRFMT_ARG_PINTMAX,
   STRFMT_ARG_PVOID,
   STRFMT_ARG_PCHAR,
   STRFMT_ARG_PWCHAR,
   STRFMT_ARG_DOUBLE,
   STRFMT_ARG_LONGDOUBLE,
} StrFmtArgType;

/* One argument: i32 for the 32-bit kinds, i64 for the 64-bit ones. */
typedef union StrFmtArgValue {
   int32_t i32;
   int64_t i64;
   void *p;
   double d;
   long double ld;
} StrFmtArgValue;

/*
 * Where the engine takes its values. The engine keeps the running position
 * (1 for the first argument; an "n$" sets it). UsePositions is called once, at
 * the first "n$", before any positional fetch; Fetch answers the argument at
 * the position, read as the type asks. Either answers false to fail the call.
 */
typedef struct StrFmtArgSource StrFmtArgSource;
struct StrFmtArgSource {
   bool (*UsePositions)(StrFmtArgSource *source, const char *fmt);
   bool (*Fetch)(StrFmtArgSource *source, int position, StrFmtArgType type, StrFmtArgValue *value);
};

/* What sets the engine of the argument-array formatter apart from the va_list one. */
typedef struct StrFmtOptions {
   const char *grouping;   // null: no grouping
   char thousandsSep;
   char decimalPoint;
   bool precisionCutsUtf8; // a "%s" precision counts bytes only
   bool unsignedNaN;       // NaN never carries a sign
   /*
    * Take the three fields above from localeconv, read during the call at the
    * first conversion that needs them (most formats never do).
    */
   bool currentLocale;
} StrFmtOptions;

int StrFmt_VFormatLocale(char **outbuf, size_t size, const char *fmt, va_list ap) QV_PRINTF_FORMAT(3, 0);
int StrFmt_VFormatCLocale(char **outbuf, size_t size, const char *fmt, va_list ap) QV_PRINTF_FORMAT(3, 0);
int StrFmt_Engine(char **outbuf, const char *grouping, char thousandsSep, char decimalPoint, size_t size,
                  const char *fmt, va_list ap) QV_PRINTF_FORMAT(6, 0);

/* The engine over any argument source (the message-format module's entry). */
int StrFmt_EngineWith(char **outbuf, size_t size, const char *fmt, const StrFmtOptions *options,
                      StrFmtArgSource *source);

/* The current locale's grouping (an empty one taken as no grouping), separator and decimal point. */
void StrFmt_ReadLocale(StrFmtOptions *options);

/*
 * Writes value's digits backwards ending at end and returns the first
 * character. Base 8, 10 or 16; grouping applies to base 10 only.
 */
char *StrFmt_UIntToText(uint64_t value, char *end, int base, bool octalZero, const char *digits,
                        bool groupingWanted, char thousandsSep, const char *grouping);
char *StrFmt_UIntMaxToText(uint64_t value, char *end, int base, bool octalZero, const char *digits,
                           bool groupingWanted, char thousandsSep, const char *grouping);

/* Writes the letter, the sign and at least two exponent digits; returns the bytes written. */
int StrFmt_Exponent(char *out, int exponent, char letter);

/*
 * A new heap UTF-8 text of the wide string: at most byteLimit bytes of whole
 * characters (-1: no limit), surrogate values encoded as any other value and
 * values above U+10FFFF as U+FFFD, ended by four zero bytes. Null when memory
 * runs out.
 */
char *StrFmt_WideToUtf8(const wchar_t *wide, int byteLimit);

/*
 * The digits of value as ecvt_r (mode 2: count significant digits) or fcvt_r
 * (mode 3: count digits after the point) give them, trailing zeros dropped, as a new heap
 * text freed with StrFmt_FreeDigits; "inf", "-inf", "nan" or "-nan" for the
 * special values. Null on failure.
 */
char *StrFmt_FloatDigits(int mode, int digitCount, int *decimalExponent, int *negative, char **digitsEnd,
                         double value);
char *StrFmt_LongDoubleDigits(int mode, int digitCount, int *decimalExponent, int *negative, char **digitsEnd,
                              long double value);
void StrFmt_FreeDigits(char *digits);

/* Copies the pending pieces into the output: 0, or 1 when growing failed. */
int StrFmt_Flush(StrFmtOutput *output, StrFmtPending *pending);
int StrFmt_FlushAndReset(StrFmtOutput *output, StrFmtPending *pending);

/* The wide character of one byte in the current locale; -1 for -1 or an incomplete character. */
wint_t StrFmt_ByteToWide(int byte);

/*
 * The number of bytes of text[0, length) that remain once a trailing
 * incomplete UTF-8 character is dropped.
 */
size_t StrFmt_Utf8CutLength(const char *text, size_t length);

/*
 * The va_list argument source with its positional value table. Init takes a
 * copy of ap; Destroy releases the copies and the table.
 */
typedef struct StrFmtVaSource {
   StrFmtArgSource base;
   va_list ap;
   va_list original;
   StrFmtArgValue *table;       // indexed from 1; null until the first "n$"
   int tableCount;
   StrFmtArgValue inlineTable[8];
} StrFmtVaSource;

void StrFmt_VaSourceInit(StrFmtVaSource *source, va_list ap);
void StrFmt_VaSourceDestroy(StrFmtVaSource *source);

/* Fills the value table of a positional format; false for a bad position or when memory runs out. */
bool StrFmt_FindArguments(const char *fmt, va_list ap, StrFmtArgValue **valueTable, int *count,
                          StrFmtArgValue *inlineTable, int inlineCount);

#endif
