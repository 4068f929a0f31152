/*
 * Values as the text the object log prints: hexadecimal dumps, the current
 * time as a time stamp, the local time-zone name, durations and byte counts
 * in powers of 1024. Stateless; printing goes through StringUtils::Snprintf.
 */
#ifndef QV_OBJECT_VALUEFORMAT_H
#define QV_OBJECT_VALUEFORMAT_H

#include <stdint.h>

#include <string>

namespace StringUtils {

/* At most this many bytes of a buffer are dumped; the rest is ignored. */
const int kHexDumpMaxBytes = 65535;
/* Bytes per line when the caller asks for 0 or less. */
const int kHexDumpDefaultPerLine = 16;
/* Largest indent (either sign) a dump line takes; larger ones are cut to it. */
const int kHexDumpMaxIndent = 1024;
/* Largest number of fraction digits a duration shows. */
const int kDurationMaxDigits = 9;

/*
 * Dumps count bytes of data, perLine a line: the indent, "0x%04x: " with the
 * offset, each byte as two upper-case hex digits and a space, a space, the
 * printable bytes (others as "."), a line feed; a short last line is padded
 * to the full width. A negative indent is a hanging one (the first line has
 * none). Answers the characters written, without the NUL; with a null out or
 * an outSize of 0 or less, the characters needed. Never writes past outSize:
 * lines that do not fit are replaced by "BUFFER TOO SMALL", cut to fit.
 * Null data or a count of 0 or less gives an empty text and 0.
 */
int HexDump(char *out, int outSize, const void *data, int count, int perLine, int indent);

/*
 * The current time as "YYYY-MM-DD HH:MM:SS.mmm" in local time, or
 * "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC. Answers what Snprintf answers; 0 with
 * nothing written for a null buffer or a size below 1, and 0 with an empty
 * buffer when the clock cannot be read.
 */
int GetTimestamp(char *buffer, int size, bool utc);
std::string GetTimestamp(bool utc);
/* The time stamp of a given moment (seconds and microseconds since the epoch). */
int TimestampAt(char *buffer, int size, bool utc, long long seconds, long microseconds);

/* The local zone as "%Z (UTC %z)"; empty when the clock cannot be read. */
std::wstring GetTimeZoneName();

/*
 * A duration in seconds: "45s", "2.500s", "250ms", "1:02:03", "1 day",
 * "3 days 0:00:01.250". Precision 0 or less rounds to whole seconds; a
 * positive precision shows that many fraction digits (at most
 * kDurationMaxDigits), truncated. Negative durations get a leading "-".
 */
std::string FormatDuration(int precision, double seconds);

/* "999B", then "1.5KB", "1.0MB" .. "PB" with precision digits (values from 1000 show below 1 K). */
std::string FormatByteSize(int precision, double bytes);

}  // namespace StringUtils

#endif
