/*
 * String toolbox: tokens, strict number parsing and capacity parsing, prefix
 * and suffix tests, delimited lists kept in one string, appending to heap
 * strings; and the process utilities beside it (sleeping, throttling, exits,
 * version comparison, option parsing).
 *
 * The number parsers use the system library's conversions (base prefixes "0x"
 * hexadecimal and a leading "0" octal are accepted where said) and want the
 * whole string to be the number. The plain parsers store their value as soon
 * as the conversion ran, also when they then answer false; StrUtil_NextUint32
 * and the capacity parsers store only on success. Nothing here logs.
 */
#ifndef QV_MISC_STRUTIL_H
#define QV_MISC_STRUTIL_H

#include <getopt.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "misc/panicRoutine.h"
#include "public/dynbuf.h"

/*
 * The next token of the string at *index after skipping delimiters, as a new
 * copy (the process ends when memory runs out), or null when only delimiters
 * remain. *index is left on the delimiter or NUL that ended the token.
 */
char *StrUtil_NextToken(uint32_t *index, const char *string, const char *delimiters);
/* The next token parsed by the matching parser; false when there is none or it does not parse. */
bool StrUtil_NextTokenInt32(int32_t *value, uint32_t *index, const char *string, const char *delimiters);
bool StrUtil_NextTokenUint32(uint32_t *value, uint32_t *index, const char *string, const char *delimiters);
bool StrUtil_NextTokenInt64(int64_t *value, uint32_t *index, const char *string, const char *delimiters);

/*
 * The range of both 32-bit parsers is -2^31 .. 2^32 - 1 and the value is
 * stored truncated: "4294967295" gives -1 signed, "-1" gives 0xFFFFFFFF unsigned.
 */
bool StrUtil_ParseInt32(int32_t *value, const char *string);
bool StrUtil_ParseUint32(uint32_t *value, const char *string);
/* False on an out-of-range value. */
bool StrUtil_ParseInt64(int64_t *value, const char *string);
bool StrUtil_ParseUint64(uint64_t *value, const char *string);
bool StrUtil_ParseSize(size_t *value, const char *string);
bool StrUtil_ParseDouble(double *value, const char *string);

/*
 * Decimal digits at *cursor (after optional white space and sign, as strtoul
 * reads them) with a value of at most 0xFFFFFFFF; on success the cursor moves
 * to the first unread character, on failure it stays.
 */
bool StrUtil_NextUint32(uint32_t *value, const char **cursor);

/*
 * A number with an optional unit: none (defaultUnit bytes), "b" bytes, "s"
 * 512-byte sectors, "k", "m", "g", "t" (powers of 1024, optionally followed by
 * "b"), any case, blanks and tabs allowed before the unit. The fraction of the
 * byte count is dropped. Negative, non-finite and out-of-range amounts (2^64
 * bytes and more) fail.
 */
bool StrUtil_ParseCapacity(uint64_t *bytes, const char *text, uint64_t defaultUnit);
/* The capacity in the nearest whole number of 512-byte sectors. */
bool StrUtil_ParseCapacitySectors(uint64_t *sectors, const char *text, uint64_t defaultUnit);

/*
 * A new text such as "1.5 KB" (bytes, KB, MB, GB, TB in powers of 1024; one
 * decimal unless the value is within 0.01 of a whole number); null when
 * memory runs out.
 */
char *StrUtil_FormatByteSize(uint64_t bytes);

/* Length of the longest line counting its line feed; a last line without one counts to the end. */
size_t StrUtil_LongestLineLength(const char *buffer, size_t length);
bool StrUtil_HasPrefix(const char *string, const char *prefix);
/* Ignoring ASCII case. */
bool StrUtil_HasPrefixCaseless(const char *string, const char *prefix);
/* False when the suffix is longer than the string. */
bool StrUtil_HasSuffix(const char *string, const char *suffix);
bool StrUtil_HasSuffixCaseless(const char *string, const char *suffix);
/*
 * The first place where the needle occurs ignoring ASCII case. The haystack
 * itself when it is null or the needle is null or empty; null when the
 * haystack is empty or nothing matches.
 */
const char *StrUtil_FindCaseless(const char *haystack, const char *needle);
/* True when no byte has its high bit set. */
bool StrUtil_AllAscii(const char *string);
/* A new copy without leading and trailing white space (isspace). */
char *StrUtil_TrimBlanks(const char *string);
/*
 * A new string with every non-overlapping occurrence of the pattern, left to
 * right, replaced; an empty pattern replaces nothing.
 */
char *StrUtil_Substitute(const char *string, const char *pattern, const char *replacement);

/*
 * Lists: items separated by one delimiter character in one string; empty
 * items count. The cursor operations and the removals write into the string.
 */
/*
 * The item at *cursor; the delimiter after it becomes a NUL and *cursor moves
 * past it, or becomes null when no delimiter follows. Null for a null cursor.
 */
char *StrUtil_NextListItem(char **cursor, char delimiter);
/*
 * The item after the last delimiter, which becomes a NUL (*cursor keeps the
 * head); without a delimiter the whole string, and *cursor becomes null.
 */
char *StrUtil_LastListItem(char **cursor, char delimiter);
/* False for a null list. */
bool StrUtil_ListHasItem(const char *list, char delimiter, const char *item);
bool StrUtil_ListHasItemCaseless(const char *list, char delimiter, const char *item);
/* A new list with the item added (a copy of the item for a null list); null when memory runs out. */
char *StrUtil_ListAppend(const char *list, char delimiter, const char *item);
/*
 * Removes the first item equal to the given one with the delimiter after it
 * (before it, for the last item).
 */
void StrUtil_ListRemove(char *list, char delimiter, const char *item);
void StrUtil_ListRemoveCaseless(char *list, char delimiter, const char *item);

/* Appends to *string (a heap string or null), reallocating; the process ends when memory runs out. */
void StrUtil_AppendString(char **string, const char *addition);

/* Appends formatted text to *string (a heap string or null); the process ends when memory runs out. */
void StrUtil_AppendFormat(char **string, const char *format, ...) QV_PRINTF_FORMAT(2, 3);
void StrUtil_AppendVFormat(char **string, const char *format, va_list args) QV_PRINTF_FORMAT(2, 0);

/*
 * Appends formatted text to the buffer, followed by a NUL inside the storage
 * that size does not count. The buffer grows (to at least 128 bytes) as far
 * as the text needs, and no further: false, with size unchanged, when the
 * buffer cannot grow or the text cannot be formatted at all (for instance a
 * wide character the locale cannot represent).
 */
bool DynBuf_AppendVFormat(DynBuf *buf, const char *format, va_list args) QV_PRINTF_FORMAT(2, 0);
bool DynBuf_AppendFormat(DynBuf *buf, const char *format, ...) QV_PRINTF_FORMAT(2, 3);
/* As DynBuf_AppendFormat; a failure fails a VERIFY. */
void DynBuf_AppendFormatOrDie(DynBuf *buf, const char *format, ...) QV_PRINTF_FORMAT(2, 3);

/* Sleep until at least that time has passed on the monotonic clock, resuming after interruptions. */
void Util_SleepMicros(int64_t micros);
void Util_SleepSeconds(uint32_t seconds);
/*
 * Whether an event's running count should be reported: every count below
 * 100, then every 100th up to 9999, every 10000th up to 999999 and every
 * 1000000th after that.
 */
bool Util_CheckThrottle(uint32_t count);
/* Ends the process at once, without exit handlers. */
[[noreturn]] void Util_ExitNow(int status);
[[noreturn]] void Util_ExitNormally(int status);
/*
 * -1, 0 or 1 as the first dotted version (up to five numbers, missing ones 0)
 * is lower, equal or higher; a text without a leading number counts as 1.
 */
int Util_CompareVersions(const char *version1, const char *version2);
/*
 * getopt_long over an option table ended by a record with neither a name nor
 * a value: records with a value of 1-255 give the short options. Mode 1
 * stops at the first non-option ("+"), mode 2 returns non-options as
 * arguments of option 1 ("-"); leadingColon asks for ":" on a missing
 * argument. -1 at the end or when the tables cannot be allocated.
 */
int Util_GetOptLong(int argc, char *const *argv, const struct option *options, int mode,
                    bool leadingColon);
/* Whether the effective user is root. */
bool Util_IsSuperUser(void);

#endif
