/*
 * Renders binary data, times, durations and byte counts as log text, in caller buffers or returned
 * strings. HexDump fixes the width of a line in advance, works out how many whole lines fit, and
 * only then has HexDumpLine print them. GetTimestamp patches milliseconds into a per-thread text
 * made by TimestampAt and calls TimestampAt directly when that text cannot be used. FormatDuration
 * and FormatByteSize first replace NaN by zero, then choose a layout from the size of the value.
 * That per-thread text is the only state kept between calls.
 */
#include "object/valueFormat.h"

#include <ctype.h>
#include <math.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <wchar.h>

#include <algorithm>

#include "object/stringUtils.h"

namespace StringUtils {

static const char kBufferTooSmall[] = "BUFFER TOO SMALL";

/* One dump line of n bytes (n <= perLine) at out; the line must fit. Answers its length. */
static int
HexDumpLine(char *out, int outSize, const uint8_t *bytes, int n, int perLine, int offset, int indent)
{
   // The empty string printed with width indent gives the leading spaces. Offsets stay below
   // 65535, so four hex digits suffice and the prefix after the indent is 8 characters.
   int pos = Snprintf(out, outSize, "%*s0x%04x: ", indent, "", offset);
   for (int i = 0; i < n; i++) {
      pos += Snprintf(out + pos, outSize - pos, "%02X ", bytes[i]);
   }
   // Three blanks stand for each absent byte, so the text column of a short last line starts where
   // it does on full lines.
   for (int i = n; i < perLine; i++) {
      pos += Snprintf(out + pos, outSize - pos, "   ");
   }
   out[pos++] = ' ';
   for (int i = 0; i < n; i++) {
      // These writes have no bounds check; they rely on the caller having reserved a full line
      // plus the NUL.
      out[pos++] = isprint(bytes[i]) ? (char)bytes[i] : '.';
   }
   for (int i = n; i < perLine; i++) {
      out[pos++] = ' ';
   }
   out[pos++] = '\n';
   out[pos] = '\0';
   return pos;
}

int
HexDump(char *out, int outSize, const void *data, int count, int perLine, int indent)
{
   bool haveOut = out != nullptr && outSize > 0;
   if (data == nullptr || count <= 0) {
      if (haveOut) {
         out[0] = '\0';
      }
      return 0;
   }
   if (perLine <= 0) {
      perLine = kHexDumpDefaultPerLine;
   }
   // With these limits every size below stays far inside an int.
   perLine = std::min(perLine, kHexDumpMaxBytes);
   // The clamp comes before the sign change below, so even the smallest int can be negated without
   // overflow.
   indent = std::max(-kHexDumpMaxIndent, std::min(indent, kHexDumpMaxIndent));
   count = std::min(count, kHexDumpMaxBytes);
   int saving = 0;
   if (indent < 0) {
      indent = -indent;
      saving = indent;
   }
   // 8 for the offset prefix, 3 per byte for the hex, 1 space, 1 per byte for the text and 1 line
   // feed: 16 bytes without indent make 74. This must stay in step with HexDumpLine.
   const int fullLine = 4 * perLine + 10 + indent;
   // Rounds up: 20 bytes at 16 a line give 35 / 16 = 2 lines.
   const int lines = (count + perLine - 1) / perLine;
   if (!haveOut) {
      return lines * fullLine - saving;
   }

   // One byte is kept for the NUL, and saving is added because the first line of a hanging indent
   // is shorter. With 74-character lines, 149 bytes hold two lines but 148 only one.
   int fit = std::min(lines, (outSize + saving - 1) / fullLine);
   auto used = [&](int n) { return n == 0 ? 0 : n * fullLine - saving; };
   // With 150 bytes and three lines of 74, two lines would leave 1 spare character, so one line is
   // printed and the note gets the rest.
   if (fit > 0 && fit < lines && outSize - 1 - used(fit) < 5) {
      fit--;  // leave room for the note instead of one more line
   }

   const uint8_t *bytes = (const uint8_t *)data;
   int pos = 0;
   out[0] = '\0';
   for (int line = 0; line < fit; line++) {
      int offset = line * perLine;
      int n = std::min(perLine, count - offset);
      int lineIndent = (line == 0 && saving > 0) ? 0 : indent;
      pos += HexDumpLine(out + pos, outSize - pos, bytes + offset, n, perLine, offset, lineIndent);
   }
   int room = outSize - pos;
   // The line feed and the NUL take two bytes, so the note needs a third to show even one letter.
   if (fit < lines && room > 2) {
      pos += Snprintf(out + pos, room, "%.*s\n", room - 2, kBufferTooSmall);
   }
   return pos;
}

int
TimestampAt(char *buffer, int size, bool utc, long long seconds, long microseconds)
{
   if (buffer == nullptr || size <= 0) {
      return 0;
   }
   time_t when = (time_t)seconds;
   struct tm parts;
   // The conversion answers null when the year does not fit the int in struct tm.
   if ((utc ? gmtime_r(&when, &parts) : localtime_r(&when, &parts)) == nullptr) {
      buffer[0] = '\0';
      return 0;
   }
   // tm_year counts from 1900 and tm_mon from 0. Microseconds are cut, not rounded, so 999999
   // gives .999 and never carries into the seconds.
   return Snprintf(buffer, size, "%04d-%02d-%02d%c%02d:%02d:%02d.%03d%s", parts.tm_year + 1900,
                   parts.tm_mon + 1, parts.tm_mday, utc ? 'T' : ' ', parts.tm_hour, parts.tm_min,
                   parts.tm_sec, (int)(microseconds / 1000), utc ? "Z" : "");
}

int
GetTimestamp(char *buffer, int size, bool utc)
{
   if (buffer == nullptr || size <= 0) {
      return 0;
   }
   struct timeval now;
   if (gettimeofday(&now, nullptr) != 0) {
      buffer[0] = '\0';
      return 0;
   }
   // Every log line asks for one: the calendar conversion is made once a
   // second per thread, and only the milliseconds are written in per call.
   // Within one second only the three millisecond digits differ.
   static thread_local struct {
      long long second;
      bool utc;
      int length;
      char text[64];
   } cached = {-1, false, 0, {0}};
   // The zone choice is part of the key, so a thread that alternates between UTC and local time
   // converts again at each switch.
   if (cached.second != now.tv_sec || cached.utc != utc) {
      cached.length = TimestampAt(cached.text, sizeof cached.text, utc, now.tv_sec, 0);
      cached.second = cached.length > 0 ? now.tv_sec : -1;
      cached.utc = utc;
   }
   // The digits end the text, or stand just before the Z: 23 - 3 in local time and 24 - 3 - 1 in
   // UTC both give index 20.
   int millisAt = cached.length - 3 - (utc ? 1 : 0);
   // A buffer without room for the text and its NUL goes to TimestampAt, so that Snprintf decides
   // what a short buffer gets.
   if (cached.second < 0 || size <= cached.length || millisAt < 0) {
      return TimestampAt(buffer, size, utc, now.tv_sec, now.tv_usec);
   }
   memcpy(buffer, cached.text, (size_t)cached.length + 1);
   int millis = (int)(now.tv_usec / 1000);
   // Each digit is written separately to keep leading zeros: 45 ms becomes 0, 4, 5.
   buffer[millisAt] = (char)('0' + millis / 100);
   buffer[millisAt + 1] = (char)('0' + millis / 10 % 10);
   buffer[millisAt + 2] = (char)('0' + millis % 10);
   return cached.length;
}

std::string
GetTimestamp(bool utc)
{
   char buffer[128];
   int length = GetTimestamp(buffer, sizeof buffer, utc);
   return std::string(buffer, (size_t)length);
}

std::wstring
GetTimeZoneName()
{
   time_t now = time(nullptr);
   struct tm parts;
   if (now == (time_t)-1 || localtime_r(&now, &parts) == nullptr) {
      return std::wstring();
   }
   wchar_t buffer[128];
   // wcsftime answers 0 when the text does not fit and leaves the buffer unspecified; building the
   // string from the length then gives an empty one.
   size_t length = wcsftime(buffer, sizeof buffer / sizeof buffer[0], L"%Z (UTC %z)", &parts);
   return std::wstring(buffer, length);
}

/* hours:minutes:seconds with the fraction when digits > 0, appended at pos. */
static int
ClockPart(char *buffer, int size, int hours, int minutes, int secs, int digits, long fraction)
{
   if (digits == 0) {
      return Snprintf(buffer, size, "%d:%02d:%02d", hours, minutes, secs);
   }
   // The fraction is padded with zeros to digits places: 50 at three digits prints .050, not .50.
   return Snprintf(buffer, size, "%d:%02d:%02d.%0*ld", hours, minutes, secs, digits, fraction);
}

std::string
FormatDuration(int precision, double seconds)
{
   // Keeps the day count inside an int.
   const double kMaxSeconds = 1e14;
   if (isnan(seconds)) {
      seconds = 0;
   }
   if (seconds < 0) {
      // Rounding and cutting therefore work on the magnitude: -1.5 at precision 0 gives "-2s".
      return "-" + FormatDuration(precision, -seconds);
   }
   seconds = std::min(seconds, kMaxSeconds);

   int digits = 0;
   long long whole;
   long fraction = 0;
   if (precision <= 0) {
      // Rounding comes before the split into units, so 59.5 becomes 60 and prints as "0:01:00".
      whole = (long long)(seconds + 0.5);
   } else {
      digits = std::min(precision, kDurationMaxDigits);
      whole = (long long)seconds;
      fraction = (long)((seconds - (double)whole) * pow(10.0, digits));
   }
   int days = (int)(whole / 86400);
   int hours = (int)(whole / 3600 % 24);
   int minutes = (int)(whole / 60 % 60);
   int secs = (int)(whole % 60);

   char buffer[128];
   if (days >= 1) {
      int pos = Snprintf(buffer, sizeof buffer, "%d day%s ", days, days == 1 ? "" : "s");
      // A zero clock part is dropped only without fraction digits: 86400 gives "1 day" at
      // precision 0 but "1 day 0:00:00.000" at precision 3.
      if (hours != 0 || minutes != 0 || secs != 0 || digits > 0) {
         ClockPart(buffer + pos, sizeof buffer - pos, hours, minutes, secs, digits, fraction);
      } else {
         buffer[pos - 1] = '\0';
      }
   } else if (hours != 0 || minutes != 0) {
      ClockPart(buffer, sizeof buffer, hours, minutes, secs, digits, fraction);
   } else if (digits == 0) {
      // From here on the value is below one minute.
      Snprintf(buffer, sizeof buffer, "%ds", secs);
   } else if (secs == 0 && (digits == 3 || digits == 6 || digits == 9)) {
      const char *unit = digits == 3 ? "ms" : digits == 6 ? "us" : "ns";
      Snprintf(buffer, sizeof buffer, "%ld%s", fraction, unit);
   } else {
      Snprintf(buffer, sizeof buffer, "%d.%0*lds", secs, digits, fraction);
   }
   return buffer;
}

std::string
FormatByteSize(int precision, double bytes)
{
   static const char kUnits[] = "KMGTP";
   char buffer[128];
   if (isnan(bytes)) {
      bytes = 0;
   }
   if (fabs(bytes) < 1000) {
      Snprintf(buffer, sizeof buffer, "%dB", (int)bytes);
      return buffer;
   }
   double value = bytes;
   int divisions = 0;
   // Divides at least once and stops at the last unit, however large the value. 1000000 stops at
   // 976.6 KB; 1048576 reaches 1024 after one division, so it goes on to 1.0 MB.
   do {
      value /= 1024;
      divisions++;
   } while (fabs(value) >= 1000 && divisions < (int)strlen(kUnits));
   // The minimum width is one digit, the point and the decimals. At precision 0 no point is
   // printed, so 5120 gives " 5KB" with a leading space.
   Snprintf(buffer, sizeof buffer, "%*.*f%cB", precision + 2, precision, value, kUnits[divisions - 1]);
   return buffer;
}

}  // namespace StringUtils
