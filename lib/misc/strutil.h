/*
 * String toolbox: tokens, strict number parsing and capacity parsing.
 *
 * The number parsers use the system library's conversions (base prefixes "0x"
 * hexadecimal and a leading "0" octal are accepted where said) and want the
 * whole string to be the number. The plain parsers store their value as soon
 * as the conversion ran, also when they then answer false; StrUtil_NextUint32
 * and the capacity parsers store only on success. Nothing here logs.
 */
#ifndef QV_MISC_STRUTIL_H
#define QV_MISC_STRUTIL_H

#include <stddef.h>
#include <stdint.h>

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

#endif
