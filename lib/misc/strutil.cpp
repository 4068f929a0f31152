/*
 * Reads, edits and builds plain C strings, with a few process helpers for sleeping, exiting,
 * comparing versions and reading options. The token readers cut a piece out and pass it to the
 * matching parser, while the delimiter-list functions either scan without writing or edit the
 * caller's buffer in place. Parsers report bad input through their bool result and rely on errno
 * being cleared just before the C conversion. The functions that append to a string reallocate it
 * through the caller's pointer, whereas the DynBuf ones format straight into the buffer's spare
 * room and grow it when the text does not fit.
 */
#include "misc/strutil.h"

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include "misc/hostinfoPosix.h"
#include "misc/utilMem.h"
#include "public/verify.h"
#include "string/bsd_vsnprintf.h"
#include "string/str.h"

// Skips leading delimiters, so runs of them yield no empty tokens. The index is left on the
// delimiter that ended the token: with ",ab,c" and index 0 the result is "ab" and the index 3. At
// the end of the string the index stays on the terminator and the result is null. The caller frees
// the token.
char *
StrUtil_NextToken(uint32_t *index, const char *string, const char *delimiters)
{
   uint32_t at = *index;
   // The terminator needs its own test because strchr also finds '\0' in the delimiters, which
   // would carry the scan past the end.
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

// The index moves past the token even when parse rejects it, so a caller can go on with the next
// one. With no token left, the value is not written.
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
   // The caller must set errno to 0 before converting: a successful strtoll or strtod leaves an
   // old ERANGE in place, and good input would then be refused.
   return end != string && *end == '\0' && errno != ERANGE;
}

/* Both 32-bit parsers accept the union of the signed and unsigned ranges. */
static bool
Parse32(int64_t *wide, const char *string)
{
   char *end;
   errno = 0;
   // Base 0 takes the C prefixes: "0x10" is 16 and "010" is 8.
   long long v = strtoll(string, &end, 0);
   *wide = v;
   return WholeAndInRange(string, end) && v >= INT32_MIN && v <= (long long)UINT32_MAX;
}

// An unsigned input above INT32_MAX keeps its bit pattern: "4294967295" gives -1. The value is
// written even when the result is false, so "12x" stores 12.
bool
StrUtil_ParseInt32(int32_t *value, const char *string)
{
   int64_t wide;
   bool ok = Parse32(&wide, string);
   *value = (int32_t)(uint32_t)wide;
   return ok;
}

// The mirror of the signed parser: "-1" is accepted and gives 4294967295.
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

// Reads a decimal number at the cursor and leaves the cursor on the first character after it, so
// "10.20" can be taken piece by piece. Unlike the whole-string parsers it allows trailing text,
// reads "010" as ten, and changes neither value nor cursor on failure.
bool
StrUtil_NextUint32(uint32_t *value, const char **cursor)
{
   char *end;
   errno = 0;
   unsigned long v = strtoul(*cursor, &end, 10);
   // Where unsigned long has 64 bits, strtoul raises no range error for 4294967296, so the 32-bit
   // limit is tested separately.
   if (end == *cursor || errno == ERANGE || v > UINT32_MAX) {
      return false;
   }
   *value = (uint32_t)v;
   *cursor = end;
   return true;
}

// Takes a number, optional blanks and an optional unit in either case: "1.5k" and "1.5 KB" both
// give 1536. A number without a unit is multiplied by defaultUnit. Fractions of a byte are cut
// off, and bytes is written only on success.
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
   // Only the k, m, g and t units may be followed by a "b"; "5bb" and "5sb" fail the end-of-text
   // test below.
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
   // With no unit letter, end is already on the terminator and must not step over it.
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
   // The limit is 2^64 itself, since a double cannot hold 2^64 - 1. "16777216t" is 2^24 times
   // 2^40, exactly 2^64, and is refused.
   if (!isfinite(product) || product < 0 || product >= 18446744073709551616.0) {
      return false;
   }
   *bytes = (uint64_t)product;
   return true;
}

// Rounds to the nearest 512-byte sector, halves upward: 255 bytes give 0, 256 give 1 and 768 give
// 2.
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

// The newline counts as part of its line, and a last line without one counts as it is: "abc\nde"
// gives 4. The buffer needs no terminator, and a length of 0 gives 0.
size_t
StrUtil_LongestLineLength(const char *buffer, size_t length)
{
   size_t longest = 0;
   size_t start = 0;
   while (start < length) {
      const char *feed = (const char *)memchr(buffer + start, '\n', length - start);
      size_t end = feed != nullptr ? (size_t)(feed - buffer) + 1 : length;
      if (end - start > longest) {
         longest = end - start;
      }
      start = end;
   }
   return longest;
}

bool
StrUtil_HasPrefix(const char *string, const char *prefix)
{
   // A string shorter than the prefix differs at its terminator, so its length need not be
   // checked. An empty prefix matches.
   return strncmp(string, prefix, strlen(prefix)) == 0;
}

bool
StrUtil_HasPrefixCaseless(const char *string, const char *prefix)
{
   return strncasecmp(string, prefix, strlen(prefix)) == 0;
}

// Null when the suffix is the longer one, which keeps the pointer from landing before the string.
static const char *
SuffixStart(const char *string, const char *suffix)
{
   size_t length = strlen(string);
   size_t suffixLength = strlen(suffix);
   return suffixLength > length ? nullptr : string + length - suffixLength;
}

bool
StrUtil_HasSuffix(const char *string, const char *suffix)
{
   const char *tail = SuffixStart(string, suffix);
   return tail != nullptr && strcmp(tail, suffix) == 0;
}

bool
StrUtil_HasSuffixCaseless(const char *string, const char *suffix)
{
   const char *tail = SuffixStart(string, suffix);
   return tail != nullptr && strcasecmp(tail, suffix) == 0;
}

// An empty or null needle matches at the start, so haystack itself comes back, null included.
const char *
StrUtil_FindCaseless(const char *haystack, const char *needle)
{
   if (haystack == nullptr || needle == nullptr || *needle == '\0') {
      return haystack;
   }
   size_t needleLength = strlen(needle);
   for (const char *at = haystack; *at != '\0'; at++) {
      if (strncasecmp(at, needle, needleLength) == 0) {
         return at;
      }
   }
   return nullptr;
}

bool
StrUtil_AllAscii(const char *string)
{
   for (const char *c = string; *c != '\0'; c++) {
      if ((unsigned char)*c & 0x80) {
         return false;
      }
   }
   return true;
}

char *
StrUtil_TrimBlanks(const char *string)
{
   const char *start = string;
   // The cast matters because isspace is undefined for negative char values other than EOF.
   while (*start != '\0' && isspace((unsigned char)*start)) {
      start++;
   }
   const char *end = start + strlen(start);
   // For an all-blank string start is already at the end, so this loop does not run and the copy
   // is empty.
   while (end > start && isspace((unsigned char)end[-1])) {
      end--;
   }
   return Util_StrndupOrDie(start, (size_t)(end - start));
}

// Matches are taken left to right without overlap, and inserted text is not searched again: "aaa"
// with "aa" replaced by "b" gives "ba". The result is a new string that the caller frees.
char *
StrUtil_Substitute(const char *string, const char *pattern, const char *replacement)
{
   size_t patternLength = strlen(pattern);
   // strstr finds an empty pattern at every position without advancing, so the loops below would
   // not end.
   if (patternLength == 0) {
      return Util_StrdupOrDie(string);
   }
   size_t replacementLength = strlen(replacement);
   size_t count = 0;
   // This count must step exactly as the copying loop does, since it sets the size of the result.
   for (const char *at = strstr(string, pattern); at != nullptr; at = strstr(at + patternLength, pattern)) {
      count++;
   }
   size_t length = strlen(string);
   // The result may be shorter or longer; the unsigned sum wraps back to the right size.
   char *result = (char *)Util_MallocOrDie(length + count * replacementLength - count * patternLength + 1);
   char *out = result;
   const char *from = string;
   for (const char *at = strstr(from, pattern); at != nullptr; at = strstr(from, pattern)) {
      memcpy(out, from, (size_t)(at - from));
      out += at - from;
      memcpy(out, replacement, replacementLength);
      out += replacementLength;
      from = at + patternLength;
   }
   strcpy(out, from);
   return result;
}

// Cuts items off the front by writing a terminator over the delimiter, so the items point into the
// caller's buffer. Empty items are kept: "a,,b" yields "a", "" and "b", then null. The cursor
// moves, so an owner needs another pointer to free the buffer.
char *
StrUtil_NextListItem(char **cursor, char delimiter)
{
   char *item = *cursor;
   if (item == nullptr) {
      return nullptr;
   }
   char *end = strchr(item, delimiter);
   if (end == nullptr) {
      *cursor = nullptr;
   } else {
      *end = '\0';
      *cursor = end + 1;
   }
   return item;
}

// Cuts from the back instead: "a,b" returns "b" and leaves "a" at the cursor. Taking the sole
// remaining item sets the cursor to null, and it must not be null on entry.
char *
StrUtil_LastListItem(char **cursor, char delimiter)
{
   char *list = *cursor;
   char *last = strrchr(list, delimiter);
   if (last == nullptr) {
      *cursor = nullptr;
      return list;
   }
   *last = '\0';
   return last + 1;
}

static bool
ListHas(const char *list, char delimiter, const char *item, int (*compare)(const char *, const char *, size_t))
{
   if (list == nullptr) {
      return false;
   }
   size_t itemLength = strlen(item);
   const char *at = list;
   for (;;) {
      const char *end = strchr(at, delimiter);
      size_t length = end != nullptr ? (size_t)(end - at) : strlen(at);
      // Equal lengths are required first, so "ab" does not match the item "abc"; the bounded
      // compare is needed because items inside the list are not terminated.
      if (length == itemLength && compare(at, item, length) == 0) {
         return true;
      }
      if (end == nullptr) {
         return false;
      }
      at = end + 1;
   }
}

bool
StrUtil_ListHasItem(const char *list, char delimiter, const char *item)
{
   return ListHas(list, delimiter, item, strncmp);
}

bool
StrUtil_ListHasItemCaseless(const char *list, char delimiter, const char *item)
{
   return ListHas(list, delimiter, item, strncasecmp);
}

// Returns a new string and leaves list alone; null means memory ran out. Only a null list counts
// as having no items: appending "x" to "" with ',' gives ",x".
char *
StrUtil_ListAppend(const char *list, char delimiter, const char *item)
{
   if (list == nullptr) {
      return strdup(item);
   }
   size_t listLength = strlen(list);
   size_t itemLength = strlen(item);
   char *result = (char *)malloc(listLength + itemLength + 2);
   if (result == nullptr) {
      return nullptr;
   }
   memcpy(result, list, listLength);
   result[listLength] = delimiter;
   memcpy(result + listLength + 1, item, itemLength + 1);
   return result;
}

// Removes the first match only, in place: "a,b,a" without "a" becomes "b,a". Removing the sole
// item leaves an empty string.
static void
ListRemove(char *list, char delimiter, const char *item, int (*compare)(const char *, const char *, size_t))
{
   size_t itemLength = strlen(item);
   char *at = list;
   for (;;) {
      char *end = strchr(at, delimiter);
      size_t length = end != nullptr ? (size_t)(end - at) : strlen(at);
      if (length == itemLength && compare(at, item, length) == 0) {
         if (end != nullptr) {
            // The ranges overlap, hence memmove; the extra byte carries the terminator along.
            memmove(at, end + 1, strlen(end + 1) + 1);
         } else {
            // The last item takes the delimiter before it, if any.
            at[at == list ? 0 : -1] = '\0';
         }
         return;
      }
      if (end == nullptr) {
         return;
      }
      at = end + 1;
   }
}

void
StrUtil_ListRemove(char *list, char delimiter, const char *item)
{
   ListRemove(list, delimiter, item, strncmp);
}

void
StrUtil_ListRemoveCaseless(char *list, char delimiter, const char *item)
{
   ListRemove(list, delimiter, item, strncasecmp);
}

// A null *string starts a new one. The addition must not point into *string, because the
// reallocation may move that block before the copy.
void
StrUtil_AppendString(char **string, const char *addition)
{
   size_t have = *string != nullptr ? strlen(*string) : 0;
   size_t add = strlen(addition);
   *string = (char *)Util_ReallocOrDie(*string, have + add + 1);
   memcpy(*string + have, addition, add + 1);
}

static int64_t
MonotonicMicros(void)
{
   return (int64_t)(Hostinfo_MonotonicNanos() / 1000);
}

// usleep can return early when a signal arrives, so the time left is worked out again from a fixed
// deadline. Zero or negative times return at once.
void
Util_SleepMicros(int64_t micros)
{
   int64_t deadline = MonotonicMicros() + micros;
   for (;;) {
      int64_t missing = deadline - MonotonicMicros();
      if (missing <= 0) {
         return;
      }
      // A single call is capped at 32 bits, about 71 minutes; the loop covers the rest.
      usleep((useconds_t)(missing > UINT32_MAX ? UINT32_MAX : missing));
   }
}

void
Util_SleepSeconds(uint32_t seconds)
{
   // Widened before multiplying, since 5000 seconds already exceed 32 bits of microseconds.
   Util_SleepMicros((int64_t)seconds * 1000000);
}

// Thins out repeated events as their count rises: all below 100, then multiples of 100 below
// 10000, multiples of 10000 below a million, and multiples of a million after that. So 9900 passes
// but 10100 does not.
bool
Util_CheckThrottle(uint32_t count)
{
   return count < 100 || (count < 10000 && count % 100 == 0) || (count < 1000000 && count % 10000 == 0) ||
          count % 1000000 == 0;
}

void
Util_ExitNow(int status)
{
   // Skips atexit handlers and the flushing of stdio buffers, both of which exit performs.
   _exit(status);
}

void
Util_ExitNormally(int status)
{
   exit(status);
}

// Compares up to five numeric parts, so "1.10" is above "1.9". Absent parts are 0, making "1.2"
// equal to "1.2.0", and text after the numbers is ignored.
int
Util_CompareVersions(const char *version1, const char *version2)
{
   int parts[2][5] = {};
   const char *texts[2] = {version1, version2};
   for (int n = 0; n < 2; n++) {
      int *p = parts[n];
      // Text that does not start with a number counts as version 1.
      if (sscanf(texts[n], "%d.%d.%d.%d.%d", &p[0], &p[1], &p[2], &p[3], &p[4]) < 1) {
         p[0] = 1;
      }
   }
   for (int k = 0; k < 5; k++) {
      if (parts[0][k] != parts[1][k]) {
         return parts[0][k] < parts[1][k] ? -1 : 1;
      }
   }
   return 0;
}

// Derives getopt_long's short option string from the one table: "help" with 'h' and no argument
// and "out" with 'o' and a required one, in mode 1 with the colon, give "+:ho:". The table ends at
// an entry with neither name nor val, so a nameless entry with a val is a short-only option.
int
Util_GetOptLong(int argc, char *const *argv, const struct option *options, int mode, bool leadingColon)
{
   size_t count = 0;
   while (options[count].name != nullptr || options[count].val != 0) {
      count++;
   }
   // At most three characters per option after the mode and colon prefix.
   char *shortOptions = (char *)malloc(3 * count + 3);
   // The spare zeroed entry is the end mark getopt_long needs; skipped nameless entries leave more
   // zeros behind it.
   struct option *longOptions = (struct option *)calloc(count + 1, sizeof *longOptions);
   if (shortOptions == nullptr || longOptions == nullptr) {
      free(shortOptions);
      free(longOptions);
      return -1;
   }
   char *s = shortOptions;
   // In GNU getopt '+' stops at the first non-option argument and '-' hands such arguments back as
   // option code 1.
   if (mode == 1) {
      *s++ = '+';
   } else if (mode == 2) {
      *s++ = '-';
   }
   if (leadingColon) {
      *s++ = ':';
   }
   size_t named = 0;
   for (size_t k = 0; k < count; k++) {
      const struct option *o = &options[k];
      // A val outside one byte has no short form and works through its long name alone.
      if (o->val >= 1 && o->val <= 255) {
         *s++ = (char)o->val;
         if (o->has_arg == required_argument || o->has_arg == optional_argument) {
            *s++ = ':';
         }
         if (o->has_arg == optional_argument) {
            *s++ = ':';
         }
      }
      if (o->name != nullptr) {
         longOptions[named++] = *o;
      }
   }
   *s = '\0';
   int result = getopt_long(argc, argv, shortOptions, longOptions, nullptr);
   free(shortOptions);
   free(longOptions);
   return result;
}

bool
Util_IsSuperUser(void)
{
   return geteuid() == 0;
}

// Gives at most one decimal: 1536 is "1.5 KB" and 0 is "0 bytes". The caller frees the text; null
// means that a formatting step failed.
char *
StrUtil_FormatByteSize(uint64_t bytes)
{
   static const struct {
      uint64_t size;
      const char *format;
   } kUnits[] = {
      {(uint64_t)1 << 40, "%s TB"},
      {(uint64_t)1 << 30, "%s GB"},
      {(uint64_t)1 << 20, "%s MB"},
      {(uint64_t)1 << 10, "%s KB"},
   };
   const char *unitFormat = bytes == 1 ? "%s byte" : "%s bytes";
   double value = (double)bytes;
   unsigned precision = 0;
   // Units run from largest to smallest, so the first that fits is the right one.
   for (const auto &unit : kUnits) {
      if (bytes >= unit.size) {
         unitFormat = unit.format;
         value = (double)bytes / (double)unit.size;
         double whole = round(value);
         // Near-whole values lose the decimal: 2050 bytes are 2.002 KB and print as "2 KB".
         if (fabs(whole - value) <= 0.01) {
            value = whole;
         } else {
            precision = 1;
         }
         break;
      }
   }
   // Builds the number's own format first, such as "%.1f"; the formatted number then fills the
   // unit's "%s".
   char *numberFormat = Str_FormatAlloc(nullptr, "%%.%uf", precision);
   if (numberFormat == nullptr) {
      return nullptr;
   }
   char *number = Str_FormatAlloc(nullptr, numberFormat, value);
   free(numberFormat);
   if (number == nullptr) {
      return nullptr;
   }
   char *text = Str_FormatAlloc(nullptr, unitFormat, number);
   free(number);
   return text;
}

void
StrUtil_AppendVFormat(char **string, const char *format, va_list args)
{
   // The text is complete before *string is reallocated, so the arguments may refer to the old
   // *string.
   char *addition = Str_VFormatAllocOrDie(nullptr, format, args);
   StrUtil_AppendString(string, addition);
   free(addition);
}

void
StrUtil_AppendFormat(char **string, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   StrUtil_AppendVFormat(string, format, args);
   va_end(args);
}

// Appends at buf->size, which does not count the terminator written after the text. On failure the
// size is unchanged, so earlier content stands.
bool
DynBuf_AppendVFormat(DynBuf *buf, const char *format, va_list args)
{
   // The engine answers the full length of the text whether or not it fitted
   // and -1 only when formatting itself fails, so the buffer grows once to
   // the size the text needs; a failure is never mistaken for lack of room.
   if (buf->capacity < DYNBUF_MIN_CAPACITY && !DynBuf_Grow(buf, DYNBUF_MIN_CAPACITY)) {
      return false;
   }
   // Three passes cover the longest case: a full buffer grows first, the next pass measures the
   // text and grows to fit, and the last one writes it.
   for (int attempt = 0; attempt < 3; attempt++) {
      uint64_t need = buf->size + DYNBUF_MIN_CAPACITY;
      if (buf->size < buf->capacity) {
         // Worked out anew on each pass, since growing may move the data.
         char *room = buf->data + buf->size;
         uint64_t free = buf->capacity - buf->size;
         va_list copy;
         // Formatting uses up a va_list, and a later pass needs the arguments again.
         va_copy(copy, args);
         int length = StrFmt_VFormatLocale(&room, free > SIZE_MAX ? SIZE_MAX : (size_t)free, format, copy);
         va_end(copy);
         if (length < 0) {
            return false;
         }
         // Strictly less, because the terminator needs a byte: 10 characters with 10 bytes free do
         // not fit, and the buffer grows to size + 11.
         if ((uint64_t)length < free) {
            buf->size += (uint64_t)length;
            return true;
         }
         need = buf->size + (uint64_t)length + 1;
      }
      if (!DynBuf_Grow(buf, need)) {
         return false;
      }
   }
   return false;
}

bool
DynBuf_AppendFormat(DynBuf *buf, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   bool ok = DynBuf_AppendVFormat(buf, format, args);
   va_end(args);
   return ok;
}

void
DynBuf_AppendFormatOrDie(DynBuf *buf, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   bool ok = DynBuf_AppendVFormat(buf, format, args);
   va_end(args);
   VERIFY(ok);
}
