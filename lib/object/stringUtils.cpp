/*
 * Text helpers built mostly on the C library's string, printf and number functions. The
 * std::string overloads pass c_str() to the pointer forms, so in those an embedded NUL ends the
 * text. The printf family runs through the va_list forms, which bound the output, and the size
 * parsers through ParseSize, which clamps to 64 bits before ParseSizeInt narrows further. The
 * configuration lookup builds its file list first and then asks a ConfigSettingsReader for each
 * file in turn.
 */
#include "object/stringUtils.h"

#include <ctype.h>
#include <math.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "misc/strutil.h"
#include "object/configSettingsReader.h"
#include "object/objectLog.h"

namespace StringUtils {

const char *
FindNoCase(const char *haystack, const char *needle)
{
   return StrUtil_FindCaseless(haystack, needle);
}

static bool
SameBytes(const char *a, const char *b, size_t n, bool caseSensitive)
{
   // Both comparisons stop at a NUL, so a text shorter than n simply differs and is not read past
   // its end.
   return (caseSensitive ? strncmp(a, b, n) : strncasecmp(a, b, n)) == 0;
}

bool
StartsWith(const char *text, const char *prefix, bool caseSensitive)
{
   if (text == nullptr || prefix == nullptr) {
      return false;
   }
   // An empty prefix compares 0 bytes and so matches any text.
   return SameBytes(text, prefix, strlen(prefix), caseSensitive);
}

bool
StartsWith(const std::string &text, const std::string &prefix, bool caseSensitive)
{
   return StartsWith(text.c_str(), prefix.c_str(), caseSensitive);
}

bool
EndsWith(const char *text, const char *suffix, bool caseSensitive)
{
   if (text == nullptr || suffix == nullptr) {
      return false;
   }
   size_t textLength = strlen(text);
   size_t suffixLength = strlen(suffix);
   // Without this test the subtraction below would point before the start of text.
   if (textLength < suffixLength) {
      return false;
   }
   return SameBytes(text + textLength - suffixLength, suffix, suffixLength, caseSensitive);
}

bool
EndsWith(const std::string &text, const std::string &suffix, bool caseSensitive)
{
   return EndsWith(text.c_str(), suffix.c_str(), caseSensitive);
}

int
IndexOf(const char *text, const std::vector<std::string> &list, bool caseSensitive)
{
   if (text == nullptr) {
      return -1;
   }
   for (size_t i = 0; i < list.size(); i++) {
      const char *element = list[i].c_str();
      if ((caseSensitive ? strcmp(text, element) : strcasecmp(text, element)) == 0) {
         return (int)i;
      }
   }
   return -1;
}

int
IndexOf(const std::string &text, const std::vector<std::string> &list, bool caseSensitive)
{
   return IndexOf(text.c_str(), list, caseSensitive);
}

int
CompareVersions(const char *a, const char *b)
{
   // sscanf stops at the first part it cannot read and leaves the rest at 0, so "2.1" equals
   // "2.1.0". Parts compare as numbers: "1.10.0" is newer than "1.9.9".
   int partsA[3] = {0, 0, 0};
   int partsB[3] = {0, 0, 0};
   if (a != nullptr) {
      sscanf(a, "%d.%d.%d", &partsA[0], &partsA[1], &partsA[2]);
   }
   if (b != nullptr) {
      sscanf(b, "%d.%d.%d", &partsB[0], &partsB[1], &partsB[2]);
   }
   for (int i = 0; i < 3; i++) {
      if (partsA[i] != partsB[i]) {
         return partsA[i] < partsB[i] ? -1 : 1;
      }
   }
   return 0;
}

char *
StrAppend(char *dst, const char *src, size_t size)
{
   if (dst == nullptr || src == nullptr || size == 0) {
      return dst;
   }
   // Signed, so that a dst already longer than size - 1 gives no room rather than a huge one.
   size_t used = strnlen(dst, size);
   // With size 8 and "abc" in dst, used is 3 and room 4: appending "defgh" stores "defg" and puts
   // the NUL in the last byte. A dst without a NUL in its first size bytes has used equal to size,
   // hence room -1, and is left alone.
   ptrdiff_t room = (ptrdiff_t)size - (ptrdiff_t)used - 1;
   if (room < 0) {
      return dst;
   }
   size_t take = strnlen(src, (size_t)room);
   memcpy(dst + used, src, take);
   dst[used + take] = '\0';
   return dst;
}

int
StrCopyN(char *dst, const char *src, int n)
{
   if (dst == nullptr) {
      return 0;
   }
   if (src == nullptr || n <= 0) {
      dst[0] = '\0';
      return 0;
   }
   for (int i = 0; i < n; i++) {
      dst[i] = src[i];
      if (src[i] == '\0') {
         return i;
      }
   }
   // Reached only when n bytes were copied without meeting a NUL, so the terminator goes into byte
   // n + 1: "hello" with n = 3 gives "hel" and answers 3.
   dst[n] = '\0';
   return n;
}

int
SnprintfV(char *buf, int size, const char *format, va_list args)
{
   if (buf == nullptr || size < 1) {
      return 0;
   }
   int written = vsnprintf(buf, (size_t)size, format, args);
   if (written < 0) {
      buf[0] = '\0';
      return 0;
   }
   // vsnprintf answers the length the whole output would have had. For 12 characters and a size of
   // 8 it stores 7, and 7 is answered, so callers can use the result as the length of buf.
   return written >= size ? size - 1 : written;
}

int
Snprintf(char *buf, int size, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   int written = SnprintfV(buf, size, format, args);
   va_end(args);
   return written;
}

int
SnprintfV(wchar_t *buf, int size, const wchar_t *format, va_list args)
{
   if (buf == nullptr || size < 1) {
      return 0;
   }
   int written = vswprintf(buf, (size_t)size, format, args);
   // Unlike vsnprintf, vswprintf answers a negative value for output that does not fit as well as
   // for an error, so the two cases cannot be told apart here.
   if (written < 0) {
      buf[size - 1] = L'\0';
      return size - 1;
   }
   return written;
}

int
Snprintf(wchar_t *buf, int size, const wchar_t *format, ...)
{
   va_list args;
   va_start(args, format);
   int written = SnprintfV(buf, size, format, args);
   va_end(args);
   return written;
}

std::string
FormatV(const char *format, va_list args)
{
   char buffer[kFormatBufferSize];
   int written = SnprintfV(buffer, sizeof buffer, format, args);
   // Built from the count rather than up to the first NUL, so a NUL written by %c stays in the
   // string. The count is at most the buffer size less 1.
   return std::string(buffer, (size_t)written);
}

std::string
Format(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   std::string text = FormatV(format, args);
   va_end(args);
   return text;
}

std::wstring
FormatV(const wchar_t *format, va_list args)
{
   wchar_t buffer[kWideFormatBufferSize];
   if (vswprintf(buffer, kWideFormatBufferSize, format, args) < 0) {
      buffer[kWideFormatBufferSize - 1] = L'\0';
   }
   return std::wstring(buffer);
}

std::wstring
Format(const wchar_t *format, ...)
{
   va_list args;
   va_start(args, format);
   std::wstring text = FormatV(format, args);
   va_end(args);
   return text;
}

std::string
Trim(const std::string &text)
{
   size_t first = 0;
   size_t end = text.size();
   // isspace is undefined for negative values, and a plain char above 127 may be negative, hence
   // the cast. For a text of blanks only, first reaches end and the result is empty.
   while (first < end && isspace((unsigned char)text[first])) {
      first++;
   }
   while (end > first && isspace((unsigned char)text[end - 1])) {
      end--;
   }
   return text.substr(first, end - first);
}

int
Split(const std::string &text, char separator, std::vector<std::string> &out)
{
   int count = 0;
   size_t p = 0;
   for (;;) {
      count++;
      // True for an empty text and after a separator in last place, where p equals the size: "a,"
      // gives "a" and an empty piece. Separators side by side give an empty piece too, through the
      // push_back below with q equal to p.
      if (p >= text.size()) {
         out.emplace_back();
         return count;
      }
      size_t q = text.find(separator, p);
      if (q == std::string::npos) {
         out.push_back(text.substr(p));
         return count;
      }
      out.push_back(text.substr(p, q - p));
      p = q + 1;
   }
}

// Undoes Split when given the same separator and just the pieces that Split appended. An empty
// list and a list of one empty string both give an empty text.
std::string
Join(const std::vector<std::string> &list, char separator)
{
   std::string joined;
   for (size_t i = 0; i < list.size(); i++) {
      if (i > 0) {
         joined += separator;
      }
      joined += list[i];
   }
   return joined;
}

bool
ReplaceFirst(const char *text, const char *pattern, const char *replacement, std::string &out,
             bool caseSensitive)
{
   if (text == nullptr || pattern == nullptr || replacement == nullptr) {
      return false;
   }
   const char *at = caseSensitive ? strstr(text, pattern) : FindNoCase(text, pattern);
   if (at == nullptr) {
      return false;
   }
   // Joins the text before the match, the replacement and the text after it: "a-b-c" with "-" and
   // "+" gives "a+b-c". Format finishes its new string before out is assigned, so out may be the
   // string that text points into. An empty pattern matches at the start and puts the replacement
   // in front.
   out = Format("%.*s%s%s", (int)(at - text), text, replacement, at + strlen(pattern));
   return true;
}

bool
ReplaceFirst(const std::string &text, const std::string &pattern, const std::string &replacement,
             std::string &out, bool caseSensitive)
{
   return ReplaceFirst(text.c_str(), pattern.c_str(), replacement.c_str(), out, caseSensitive);
}

// Copies the signature while remembering only the current word: each space before the parameter
// list sets n back to 0, so the return type is overwritten. "bool RtThread::Stop(DWORD)" ends as
// "RtThread::Stop()". A null signature leaves an empty buffer, and a word that reaches length - 2
// characters ends the copy without "()".
const char *
ShortFunctionName(const char *signature, char *buffer, int length)
{
   if (signature != nullptr && signature[0] == '@') {
      return signature + 1;
   }
   if (buffer == nullptr || length <= 0) {
      return buffer;
   }
   int n = 0;
   for (const char *at = signature; at != nullptr && *at != '\0' && n < length - 2; at++) {
      if (*at == ' ') {
         n = 0;
      } else if (*at == '(') {
         // n < length - 2 here, so both characters and the NUL still fit.
         buffer[n++] = '(';
         buffer[n++] = ')';
         break;
      } else {
         buffer[n++] = *at;
      }
   }
   buffer[n] = '\0';
   return buffer;
}

std::string
ShortFunctionName(const std::string &signature)
{
   char buffer[kShortFunctionNameSize];
   // The pointer may lead into the local buffer or into signature; the returned std::string copies
   // the text before the buffer goes out of scope.
   return ShortFunctionName(signature.c_str(), buffer, sizeof buffer);
}

static int64_t
ClampToInt64(double value)
{
   // 2^63 is exact in a double; every double below it (and at or above -2^63) converts safely.
   const double limit = 9223372036854775808.0;
   // NaN must be caught first: it compares false with both limits and would reach the cast, which
   // is undefined for it and for values out of range.
   if (isnan(value)) {
      return 0;
   }
   if (value >= limit) {
      return INT64_MAX;
   }
   if (value < -limit) {
      return INT64_MIN;
   }
   return (int64_t)value;
}

int64_t
ParseSize(const char *text)
{
   if (text == nullptr) {
      return 0;
   }
   char *end = nullptr;
   double number = strtod(text, &end);
   // end[0] is tested before end[1] so that nothing is read past the NUL. "10B" has no letter
   // before the B and stays 10; in "10 KB" the space stands where the letter should be, so the
   // result is 10 as well.
   if (number != 0 && end[0] != '\0' && (end[1] == 'B' || end[1] == 'b')) {
      double multiplier = 1;
      char unit = (char)toupper((unsigned char)end[0]);
      for (const char *letter = "KMGTP"; *letter != '\0'; letter++) {
         // The multiplier grows by 1024 per letter passed: "3GB" passes K and M, stops at G with
         // 1073741824 and gives 3221225472. A letter not in the list leaves the number unscaled.
         multiplier *= 1024;
         if (*letter == unit) {
            number *= multiplier;
            break;
         }
      }
   }
   return ClampToInt64(number);
}

// Narrowing by a plain cast would change large values: "3GB" is 3221225472 and is answered as
// 2147483647.
int32_t
ParseSizeInt(const char *text)
{
   int64_t size = ParseSize(text);
   if (size > INT32_MAX) {
      return INT32_MAX;
   }
   if (size < INT32_MIN) {
      return INT32_MIN;
   }
   return (int32_t)size;
}

int32_t
ParseSizeInt(const std::string &text)
{
   return ParseSizeInt(text.c_str());
}

int64_t
ParseSize64(const char *text)
{
   return ParseSize(text);
}

int64_t
ParseSize64(const std::string &text)
{
   return ParseSize(text.c_str());
}

long
FirstNumber(const char *text)
{
   if (text == nullptr) {
      return 0;
   }
   const char *digit = strpbrk(text, "0123456789");
   // Reading starts at the digit, so a minus before it is ignored: "build-42x" gives 42. strtol
   // stops at the first character that is not a digit and limits a number too large to LONG_MAX.
   return digit == nullptr ? 0 : strtol(digit, nullptr, 10);
}

bool
ParseBool(const char *text, bool def)
{
   if (text == nullptr) {
      return def;
   }
   static const char *const kTrue[] = {"true", "yes", "1"};
   static const char *const kFalse[] = {"false", "no", "0"};
   // The whole text must equal a word; "yes " with a trailing blank matches nothing and gives def.
   for (const char *word : kTrue) {
      if (strcasecmp(text, word) == 0) {
         return true;
      }
   }
   for (const char *word : kFalse) {
      if (strcasecmp(text, word) == 0) {
         return false;
      }
   }
   return def;
}

bool
ParseBool(const std::string &text, bool def)
{
   return ParseBool(text.c_str(), def);
}

int
ParseLogLevel(const char *text, int def)
{
   // Indexed by level: 0 always .. 7 never.
   static const char *const kNames[] = {"always", "error", "warn", "info",
                                        "debug", "trace", "verbose", "never"};
   const int kInfo = 3;
   if (text != nullptr) {
      for (int level = 0; level < (int)(sizeof kNames / sizeof kNames[0]); level++) {
         if (strcasecmp(text, kNames[level]) == 0) {
            return level;
         }
      }
   }
   // As unsigned, a negative def becomes a very large number, so this one comparison rejects
   // values below 0 as well as above 7.
   return (unsigned)def < 8 ? def : kInfo;
}

int
ParseLogLevel(const std::string &text, int def)
{
   return ParseLogLevel(text.c_str(), def);
}

static bool
HomeFolder(std::string &home)
{
   const char *fromEnvironment = getenv("HOME");
   if (fromEnvironment != nullptr) {
      home = fromEnvironment;
      return true;
   }
   long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
   // sysconf may answer -1 when the system sets no limit; 16384 bytes are used then.
   std::vector<char> buffer(suggested > 0 ? (size_t)suggested : 16384);
   struct passwd entry;
   struct passwd *found = nullptr;
   // getpwuid_r answers 0 with found null when the user has no entry, so both are tested.
   if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
       found->pw_dir == nullptr) {
      return false;
   }
   // pw_dir points into buffer, so the text is copied into home before buffer is freed on return.
   home = found->pw_dir;
   return true;
}

void
GetConfigFileList(std::vector<std::string> &out, bool /* flag */)
{
   std::string home;
   if (HomeFolder(home)) {
      out.push_back(Format("%s/.quorvane/config", home.c_str()));
   }
   out.push_back("/usr/lib/quorvane/config");
   out.push_back("/etc/quorvane/config");
}

bool
GetConfigValueIn(const std::vector<std::string> &files, const char *section, const char *key, uint32_t *value)
{
   if (value == nullptr || section == nullptr || key == nullptr) {
      return false;
   }
   bool found = false;
   for (const std::string &file : files) {
      // Read into a local first, so that files without the key leave the caller's value alone.
      uint32_t read = 0;
      if (!ConfigSettingsReader(section, file).GetUInt(key, read)) {
         continue;
      }
      found = true;
      *value = read;
      if (IsLogLevelEnabled(LOGGER_TRACE)) {
         LogPrintf("bool StringUtils::GetConfigValue(const char*, const char*, UINT32*, bool)", LOGGER_TRACE,
                   "Found value=%d for setting %s.%s, in %s file.\n", static_cast<int>(read), section, key,
                   file.c_str());
      }
      // A 0 lets later files decide: 0 in the first file and 5 in the second gives 5. If the other
      // files have no such key or also hold 0, the answer is true with a value of 0.
      if (read != 0) {
         break;
      }
   }
   return found;
}

bool
GetConfigValue(const char *section, const char *key, uint32_t *value, bool flag)
{
   std::vector<std::string> files;
   GetConfigFileList(files, flag);
   return GetConfigValueIn(files, section, key, value);
}

std::string
ReadRegistryString(const char * /* key */, bool /* flag */)
{
   return std::string();
}

}  // namespace StringUtils
