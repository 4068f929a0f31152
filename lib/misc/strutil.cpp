#include "misc/strutil.h"

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "misc/utilMem.h"

char *
StrUtil_NextToken(uint32_t *index, const char *string, const char *delimiters)
{
   uint32_t at = *index;
   while (string[at] != '\0' && strchr(delimiters, string[at]) != nullptr) {
      at++;
   }
   *index = at;
   if (string[at] == '\0') {
      return nullptr;
   }
   size_t length = strcspn(string + at, delimiters);
   *index = at + (uint32_t)length;
   return Util_StrndupOrDie(string + at, length);
}

template <typename T>
static bool
NextTokenParsed(T *value, uint32_t *index, const char *string, const char *delimiters,
                bool (*parse)(T *, const char *))
{
   char *token = StrUtil_NextToken(index, string, delimiters);
   if (token == nullptr) {
      return false;
   }
   bool ok = parse(value, token);
   free(token);
   return ok;
}

bool
StrUtil_NextTokenInt32(int32_t *value, uint32_t *index, const char *string, const char *delimiters)
{
   return NextTokenParsed(value, index, string, delimiters, StrUtil_ParseInt32);
}

bool
StrUtil_NextTokenUint32(uint32_t *value, uint32_t *index, const char *string, const char *delimiters)
{
   return NextTokenParsed(value, index, string, delimiters, StrUtil_ParseUint32);
}

bool
StrUtil_NextTokenInt64(int64_t *value, uint32_t *index, const char *string, const char *delimiters)
{
   return NextTokenParsed(value, index, string, delimiters, StrUtil_ParseInt64);
}

/* True when the conversion consumed the whole, non-empty string without a range error. */
static bool
WholeAndInRange(const char *string, const char *end)
{
   return end != string && *end == '\0' && errno != ERANGE;
}

/* Both 32-bit parsers accept the union of the signed and unsigned ranges. */
static bool
Parse32(int64_t *wide, const char *string)
{
   char *end;
   errno = 0;
   long long v = strtoll(string, &end, 0);
   *wide = v;
   return WholeAndInRange(string, end) && v >= INT32_MIN && v <= (long long)UINT32_MAX;
}

bool
StrUtil_ParseInt32(int32_t *value, const char *string)
{
   int64_t wide;
   bool ok = Parse32(&wide, string);
   *value = (int32_t)(uint32_t)wide;
   return ok;
}

bool
StrUtil_ParseUint32(uint32_t *value, const char *string)
{
   int64_t wide;
   bool ok = Parse32(&wide, string);
   *value = (uint32_t)wide;
   return ok;
}

bool
StrUtil_ParseInt64(int64_t *value, const char *string)
{
   char *end;
   errno = 0;
   *value = strtoll(string, &end, 0);
   return WholeAndInRange(string, end);
}

bool
StrUtil_ParseUint64(uint64_t *value, const char *string)
{
   char *end;
   errno = 0;
   *value = strtoull(string, &end, 0);
   return WholeAndInRange(string, end);
}

bool
StrUtil_ParseSize(size_t *value, const char *string)
{
   static_assert(sizeof(size_t) == sizeof(uint64_t), "size_t is parsed as a 64-bit count");
   uint64_t wide;
   bool ok = StrUtil_ParseUint64(&wide, string);
   *value = (size_t)wide;
   return ok;
}

bool
StrUtil_ParseDouble(double *value, const char *string)
{
   char *end;
   errno = 0;
   *value = strtod(string, &end);
   return WholeAndInRange(string, end);
}

bool
StrUtil_NextUint32(uint32_t *value, const char **cursor)
{
   char *end;
   errno = 0;
   unsigned long v = strtoul(*cursor, &end, 10);
   if (end == *cursor || errno == ERANGE || v > UINT32_MAX) {
      return false;
   }
   *value = (uint32_t)v;
   *cursor = end;
   return true;
}

bool
StrUtil_ParseCapacity(uint64_t *bytes, const char *text, uint64_t defaultUnit)
{
   char *end;
   errno = 0;
   double amount = strtod(text, &end);
   if (end == text || errno == ERANGE) {
      return false;
   }
   while (*end == ' ' || *end == '\t') {
      end++;
   }
   uint64_t unit;
   bool mayTakeB = true;
   switch (tolower((unsigned char)*end)) {
   case '\0': unit = defaultUnit; mayTakeB = false; break;
   case 'b': unit = 1; mayTakeB = false; break;
   case 's': unit = 512; mayTakeB = false; break;
   case 'k': unit = (uint64_t)1 << 10; break;
   case 'm': unit = (uint64_t)1 << 20; break;
   case 'g': unit = (uint64_t)1 << 30; break;
   case 't': unit = (uint64_t)1 << 40; break;
   default: return false;
   }
   if (*end != '\0') {
      end++;
   }
   if (mayTakeB && (*end == 'b' || *end == 'B')) {
      end++;
   }
   if (*end != '\0') {
      return false;
   }
   // Converting a double outside 0 .. 2^64 to an unsigned integer is
   // undefined (x86 answers 2^63), so such amounts are refused; so are
   // "inf" and "nan", which strtod accepts without a range error.
   double product = amount * (double)unit;
   if (!isfinite(product) || product < 0 || product >= 18446744073709551616.0) {
      return false;
   }
   *bytes = (uint64_t)product;
   return true;
}

bool
StrUtil_ParseCapacitySectors(uint64_t *sectors, const char *text, uint64_t defaultUnit)
{
   uint64_t bytes;
   if (!StrUtil_ParseCapacity(&bytes, text, defaultUnit)) {
      return false;
   }
   // (bytes + 256) / 512 without wrapping for counts near 2^64.
   *sectors = bytes / 512 + (bytes % 512 + 256) / 512;
   return true;
}
