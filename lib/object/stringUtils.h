/*
 * Small text functions of the object runtime: case-insensitive search, prefix
 * and suffix tests, bounded copying and printf, trimming, splitting, joining,
 * replacing, parsing of sizes, booleans and log levels, version comparison,
 * the short function names of log lines, and the configuration-file list.
 *
 * Everything here is stateless and throws nothing: bad input gives false, -1,
 * 0, null or an empty string as said per function. "Case-insensitive" is the
 * comparison of strcasecmp/strncasecmp/tolower in the process locale.
 * Value formatting (dumps, time stamps, durations, sizes) is in
 * object/valueFormat.h; wide and multibyte text in object/wideText.h.
 */
#ifndef QV_OBJECT_STRINGUTILS_H
#define QV_OBJECT_STRINGUTILS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include <string>
#include <vector>

namespace StringUtils {

/* Buffer sizes behind Format (bytes) and the wide Format (units), terminator included. */
const int kFormatBufferSize = 10240;
const int kWideFormatBufferSize = 5120;
/* Buffer behind the std::string form of ShortFunctionName. */
const int kShortFunctionNameSize = 128;

/*
 * The first case-insensitive match of needle in haystack, or null. A null or
 * empty needle, or a null haystack, gives the haystack back.
 */
const char *FindNoCase(const char *haystack, const char *needle);

/* Compare the first strlen(prefix) bytes (or the last for EndsWith); a null pointer answers false. */
bool StartsWith(const char *text, const char *prefix, bool caseSensitive);
bool StartsWith(const std::string &text, const std::string &prefix, bool caseSensitive);
bool EndsWith(const char *text, const char *suffix, bool caseSensitive);
bool EndsWith(const std::string &text, const std::string &suffix, bool caseSensitive);

/* Index of the first element equal to text; -1 when none or text is null. */
int IndexOf(const char *text, const std::vector<std::string> &list, bool caseSensitive);
int IndexOf(const std::string &text, const std::vector<std::string> &list, bool caseSensitive);

/*
 * Compares "major.minor.patch" versions (missing parts count as 0, a null
 * text as 0.0.0): -1 when a is older, 1 when newer, 0 when equal.
 */
int CompareVersions(const char *a, const char *b);

/*
 * Appends src to the NUL-terminated dst within size bytes in all, cutting it
 * to fit; nothing when dst or src is null, size is 0 or dst is already full.
 * Answers dst.
 */
char *StrAppend(char *dst, const char *src, size_t size);

/*
 * Copies src up to its NUL or n bytes, whichever comes first, and
 * terminates; dst must hold n + 1 bytes. Answers the length copied (0 for a
 * null dst; a null src or an n of 0 or less makes dst empty).
 */
int StrCopyN(char *dst, const char *src, int n);

/*
 * printf into buf of size bytes (at least 1). Answers the characters
 * written; output that does not fit is cut and answers size - 1; a
 * formatting error empties buf and answers 0.
 */
int Snprintf(char *buf, int size, const char *format, ...) __attribute__((format(printf, 3, 4)));
int SnprintfV(char *buf, int size, const char *format, va_list args) __attribute__((format(printf, 3, 0)));
/* The wide forms: an error or output that does not fit terminates buf and answers size - 1. */
int Snprintf(wchar_t *buf, int size, const wchar_t *format, ...);
int SnprintfV(wchar_t *buf, int size, const wchar_t *format, va_list args);

/*
 * printf into a new string of at most kFormatBufferSize - 1 characters
 * (longer output is cut); a formatting error gives an empty string. The wide
 * forms are cut at kWideFormatBufferSize - 1 units.
 */
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
std::wstring Format(const wchar_t *format, ...);
std::wstring FormatV(const wchar_t *format, va_list args);

/* The text without leading and trailing isspace characters. */
std::string Trim(const std::string &text);

/*
 * Appends the pieces of text between separators to out (not emptied first)
 * and answers how many were appended: n separators give n + 1 pieces, an
 * empty text gives one empty piece.
 */
int Split(const std::string &text, char separator, std::vector<std::string> &out);
std::string Join(const std::vector<std::string> &list, char separator);

/*
 * Replaces the first occurrence of pattern (strstr, or FindNoCase when not
 * caseSensitive) and stores the result, cut as Format cuts, in out. False and
 * out unchanged when there is none or an argument is null.
 */
bool ReplaceFirst(const char *text, const char *pattern, const char *replacement, std::string &out,
                  bool caseSensitive);
bool ReplaceFirst(const std::string &text, const std::string &pattern, const std::string &replacement,
                  std::string &out, bool caseSensitive);

/*
 * The function name of a compiler signature for log lines: what follows the
 * last space before the parameter list, with "()" for the list, at most
 * length - 2 characters in buffer (always terminated when length > 0). A
 * signature that starts with "@" is a label: the text after the "@" is
 * answered (a pointer into signature) and buffer is not used.
 */
const char *ShortFunctionName(const char *signature, char *buffer, int length);
std::string ShortFunctionName(const std::string &signature);

/*
 * A number with an optional unit: "1.5KB" gives 1536, "2mb" 2097152 (the
 * letter needs the B after it: "10K" gives 10). Results outside the 64-bit
 * range are clamped to it; NaN gives 0.
 */
int64_t ParseSize(const char *text);
/* ParseSize clamped to the 32-bit signed range; null gives 0. */
int32_t ParseSizeInt(const char *text);
int32_t ParseSizeInt(const std::string &text);
/* ParseSize; null gives 0. */
int64_t ParseSize64(const char *text);
int64_t ParseSize64(const std::string &text);
/* The decimal number starting at the first digit (no sign read); 0 without a digit. */
long FirstNumber(const char *text);

/* "true", "yes", "1" / "false", "no", "0" in any case; anything else (or null) gives def. */
bool ParseBool(const char *text, bool def);
bool ParseBool(const std::string &text, bool def);

/*
 * A level name "always" .. "never" in any case gives its logger level 0..7;
 * anything else gives def when it is a level (0..7), else 3 (info).
 */
int ParseLogLevel(const char *text, int def);
int ParseLogLevel(const std::string &text, int def);

/*
 * Appends the configuration files in search order: the user's
 * "<home>/.quorvane/config" (home from HOME, else the password database;
 * left out when neither is known), "/usr/lib/quorvane/config",
 * "/etc/quorvane/config". The flag has no effect.
 */
void GetConfigFileList(std::vector<std::string> &out, bool flag);

/*
 * The unsigned value of section.key from the configuration files of
 * GetConfigFileList, searched in that order (the user's file first): the
 * first non-zero value wins; a 0 is stored but the search goes on. False,
 * with value unchanged, when no file has the key or value is null. The
 * flag only reaches GetConfigFileList. The second form searches the given
 * files.
 */
bool GetConfigValue(const char *section, const char *key, uint32_t *value, bool flag);
bool GetConfigValueIn(const std::vector<std::string> &files, const char *section, const char *key, uint32_t *value);

/* Registry-style values do not exist on this platform: always an empty string. */
std::string ReadRegistryString(const char *key, bool flag);

}  // namespace StringUtils

#endif
