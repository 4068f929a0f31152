/*
 * Checks the text that the formatters return for hex dumps, timestamps, durations and byte sizes.
 * The dump tests go through two helpers: Dump asks HexDump for the length with a null buffer, then
 * DumpInto makes the real call into a heap buffer of the size it is given. The timestamp tests
 * compare fixed moments with known texts, and compare reads of the current time with TimestampAt
 * texts of clock reads taken just before and after. The duration and byte size tests are tables of
 * input and expected text.
 */
#include "object/valueFormat.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/scopedEnv.h"

using namespace StringUtils;

namespace {

/* The dump of a buffer into a buffer of exactly outSize bytes (so ASan sees any overrun). */
std::string
DumpInto(int outSize, const std::vector<uint8_t> &data, int perLine, int indent, int *answer)
{
   // outSize has to be at least 1, because the result is read back as a terminated string.
   std::unique_ptr<char[]> out(new char[outSize]);
   // The fill holds no zero byte, so a terminator found afterwards was written by HexDump and was
   // not in the memory already.
   memset(out.get(), '#', outSize);
   *answer = HexDump(out.get(), outSize, data.data(), (int)data.size(), perLine, indent);
   EXPECT_EQ(memchr(out.get(), '\0', outSize) != nullptr, true) << "not terminated at size " << outSize;
   return std::string(out.get());
}

// Dumps into a buffer that fits exactly. The measured length leaves out the terminator, hence need
// + 1, and the measuring call and the writing call must agree on it.
std::string
Dump(const std::vector<uint8_t> &data, int perLine, int indent)
{
   int need = HexDump(nullptr, 0, data.data(), (int)data.size(), perLine, indent);
   int answer = 0;
   std::string text = DumpInto(need + 1, data, perLine, indent, &answer);
   EXPECT_EQ(answer, need);
   EXPECT_EQ(text.size(), (size_t)need);
   return text;
}


}  // namespace

TEST(HexDump, LinesHaveTheFullWidthWithPaddingIndentAndPrintableColumn)
{
   // A line of 16 bytes is 74 characters: 8 for the offset, 16 * 3 for the hex, 1 space, 16
   // printable and the newline. With 3 bytes given, the other 13 leave 13 * 3 = 39 blanks in the
   // hex part and 13 in the printable part.
   std::string oneLine = "0x0000: 41 00 7F " + std::string(39, ' ') + " A.." + std::string(13, ' ') + "\n";
   ASSERT_EQ(oneLine.size(), 74u);
   EXPECT_EQ(Dump({0x41, 0x00, 0x7F}, 16, 0), oneLine);

   std::vector<uint8_t> six = {'a', 'b', 'c', 'd', 0xFF, ' '};
   EXPECT_EQ(Dump(six, 4, 2), "  0x0000: 61 62 63 64  abcd\n"
                              "  0x0004: FF 20        .   \n");
   // A negative indent leaves the first line at the margin and moves the later ones in by its
   // absolute value.
   EXPECT_EQ(Dump(six, 4, -3), "0x0000: 61 62 63 64  abcd\n"
                               "   0x0004: FF 20        .   \n");
   // Zero or fewer bytes a line means 16.
   EXPECT_EQ(Dump({0x41, 0x00, 0x7F}, 0, 0), oneLine);
   EXPECT_EQ(Dump({0x41, 0x00, 0x7F}, -5, 0), oneLine);

   // Two lines of 74 plus 2 for the indent of the second make 150. The count of 32 is more than
   // the vector holds, so this call must stay a measuring one with a null output.
   EXPECT_EQ(HexDump(nullptr, 0, six.data(), 32, 16, -2), 150);
   EXPECT_EQ(HexDump(nullptr, -1, six.data(), 1, 16, 0), 74);

   char out[8] = "x";
   // Null data gives 0 even with a count of 3, and so does a count of zero with real data below.
   EXPECT_EQ(HexDump(out, sizeof out, nullptr, 3, 16, 0), 0);
   EXPECT_STREQ(out, "");
   strcpy(out, "x");
   EXPECT_EQ(HexDump(out, sizeof out, six.data(), 0, 16, 0), 0);
   EXPECT_STREQ(out, "");
}

TEST(HexDump, DumpsAtMost65535BytesWithFourDigitOffsets)
{
   // The dump stops after 65535 bytes, which fill 65550 / 16 = 4096 lines. The last line starts at
   // 4095 * 16 = 65520, which is 0xfff0, and holds 15 bytes.
   std::vector<uint8_t> big(70000, 'z');
   std::string text = Dump(big, 16, 0);
   size_t lines = (kHexDumpMaxBytes + 15) / 16;
   EXPECT_EQ(text.size(), lines * 74);
   std::string last = text.substr(text.size() - 74);
   EXPECT_EQ(last.substr(0, 11), "0xfff0: 7A ");
   EXPECT_EQ(last.substr(last.size() - 17), "zzzzzzzzzzzzzzz \n");  // 15 bytes, one missing
}

TEST(HexDump, ABufferTooSmallNeverOverrunsAndEndsWithTheCutNote)
{
   // 40 bytes make three lines of 16, 16 and 8. The values are all different, so two lines of the
   // dump cannot be mistaken for each other.
   std::vector<uint8_t> data(40);
   for (size_t i = 0; i < data.size(); i++) {
      data[i] = (uint8_t)('A' + i);
   }
   const std::string note = "BUFFER TOO SMALL\n";
   for (int indent : {0, 3, -3}) {
      std::string full = Dump(data, 16, indent);
      // Steps through every size from a lone terminator to a few bytes more than needed, so the
      // cut falls at each position of a line once.
      for (int outSize = 1; outSize <= (int)full.size() + 5; outSize++) {
         int answer = -1;
         std::string text = DumpInto(outSize, data, 16, indent, &answer);
         ASSERT_LT(answer, outSize);
         ASSERT_EQ((size_t)answer, text.size());
         // The full text needs one byte more than its length for the terminator, so a size equal
         // to the length is still too small.
         if (outSize > (int)full.size()) {
            EXPECT_EQ(text, full);
            continue;
         }
         // The longest run of whole lines of the full dump that the text starts with ...
         size_t lines = 0;
         // Each round compares from the start of the text up to one more newline, so lines ends
         // just behind the last line that was written whole.
         for (size_t end = full.find('\n'); end != std::string::npos && end < text.size() &&
                                             full.compare(0, end + 1, text, 0, end + 1) == 0;
              end = full.find('\n', end + 1)) {
            lines = end + 1;
         }
         // ... then a cut note, unless at most 2 bytes of room were left for it.
         std::string tail = text.substr(lines);
         if (tail.empty()) {
            EXPECT_LE(outSize - answer, 2) << outSize;
            continue;
         }
         ASSERT_EQ(tail.back(), '\n') << outSize << ": " << tail;
         // The note can itself be cut, but what stands before its newline has to be the beginning
         // of the note.
         EXPECT_EQ(note.compare(0, tail.size() - 1, tail, 0, tail.size() - 1), 0) << outSize << ": " << tail;
      }
   }
   // One line fits with more than 5 bytes left over: it is written, then the whole note.
   int answer = 0;
   std::string firstLine = Dump(std::vector<uint8_t>(data.begin(), data.begin() + 16), 16, 0);
   // 114 bytes hold one line of 74 and leave 40, too few for a second line but enough for the 17
   // characters of the note.
   EXPECT_EQ(DumpInto(74 + 40, data, 16, 0, &answer), firstLine + note);
   // Fewer than 5 bytes would be left after two lines: only one is written, with the note.
   EXPECT_EQ(DumpInto(2 * 74 + 4, data, 16, 0, &answer), firstLine + note);
}

TEST(Timestamp, LocalAndUtcFormsOfFixedMomentsMatchPythonsDatetime)
{
   // Five hours behind UTC in winter and four in summer, from the second Sunday in March to the
   // first in November. The November case is therefore 17:13 for 22:13 UTC, and the July case
   // 10:40 for 14:40.
   ScopedTz zone("EST5EDT,M3.2.0,M11.1.0");
   // Expected texts from /usr/bin/python3's datetime under the same TZ.
   struct Case {
      long long seconds;
      // Cut to milliseconds and not rounded: 999999 shows as .999, and 500 as .000.
      long microseconds;
      const char *utc;
      const char *local;
   } cases[] = {
      {0, 0, "1970-01-01T00:00:00.000Z", "1969-12-31 19:00:00.000"},
      {1700000000, 123456, "2023-11-14T22:13:20.123Z", "2023-11-14 17:13:20.123"},
      {1689000000, 999999, "2023-07-10T14:40:00.999Z", "2023-07-10 10:40:00.999"},
      {951782400, 500, "2000-02-29T00:00:00.000Z", "2000-02-28 19:00:00.000"},
      {4102444799, 1000, "2099-12-31T23:59:59.001Z", "2099-12-31 18:59:59.001"},
   };
   for (const Case &c : cases) {
      char buffer[64];
      // The UTC form has 24 characters, with a T and a closing Z. The local form has a space in
      // place of the T and no Z, so 23.
      EXPECT_EQ(TimestampAt(buffer, sizeof buffer, true, c.seconds, c.microseconds), 24);
      EXPECT_STREQ(buffer, c.utc);
      EXPECT_EQ(TimestampAt(buffer, sizeof buffer, false, c.seconds, c.microseconds), 23);
      EXPECT_STREQ(buffer, c.local);
   }
   char small[11];
   // Room for 10 characters and the terminator. The result counts what was written, not what the
   // whole text would have needed.
   EXPECT_EQ(TimestampAt(small, sizeof small, true, 0, 0), 10);
   EXPECT_STREQ(small, "1970-01-01");
   EXPECT_EQ(TimestampAt(nullptr, 10, true, 0, 0), 0);
}

TEST(Timestamp, CurrentTimeIsTheClocksTime)
{
   struct timeval before;
   gettimeofday(&before, nullptr);
   std::string utc = GetTimestamp(true);
   struct timeval after;
   gettimeofday(&after, nullptr);
   ASSERT_EQ(utc.size(), 24u);
   EXPECT_EQ(utc[10], 'T');
   EXPECT_EQ(utc.back(), 'Z');
   char low[32];
   char high[32];
   TimestampAt(low, sizeof low, true, before.tv_sec, before.tv_usec);
   TimestampAt(high, sizeof high, true, after.tv_sec, after.tv_usec);
   // The texts have a fixed width and run from year to millisecond, so comparing them as strings
   // compares the times.
   EXPECT_LE(std::string(low), utc);
   EXPECT_GE(std::string(high), utc);
   EXPECT_EQ(GetTimestamp(false).size(), 23u);

   char buffer[1] = {'x'};
   // With a size of 0 not even a terminator may be written.
   EXPECT_EQ(GetTimestamp(buffer, 0, true), 0);
   EXPECT_EQ(buffer[0], 'x');
}

TEST(Timestamp, RepeatedReadsFollowTheClockAcrossSecondsInBothZones)
{
   // The calendar part is kept per second: every read, UTC and local in
   // turn, must still lie between the clock read before and after it, also
   // when a second (and the kept text) turns over between reads.
   struct timeval start;
   gettimeofday(&start, nullptr);
   struct timeval after = start;
   int reads = 0;
   // Runs until the clock shows a second two above the starting one, so at least two turnovers of
   // the second are crossed.
   while (after.tv_sec < start.tv_sec + 2) {
      // Even reads take UTC and odd ones local time, so each kept text is used right after the
      // other zone was asked for.
      bool utc = reads++ % 2 == 0;
      struct timeval before;
      gettimeofday(&before, nullptr);
      char stamp[64];
      int length = GetTimestamp(stamp, sizeof stamp, utc);
      gettimeofday(&after, nullptr);
      char low[64];
      char high[64];
      TimestampAt(low, sizeof low, utc, before.tv_sec, before.tv_usec);
      TimestampAt(high, sizeof high, utc, after.tv_sec, after.tv_usec);
      ASSERT_EQ(length, static_cast<int>(strlen(low)));
      // Equal is allowed on both sides, since the reads can fall into the same millisecond.
      ASSERT_LE(std::string(low), std::string(stamp)) << "read " << reads;
      ASSERT_GE(std::string(high), std::string(stamp)) << "read " << reads;
      if (reads % 1000 == 0) {
         usleep(1000);
      }
   }
   // 12 bytes hold the date and the T. Only the lengths are compared below, so the moment 0 can
   // stand in for the current time.
   char small[12];
   char cut[12];
   int length = GetTimestamp(small, sizeof small, true);
   EXPECT_EQ(length, TimestampAt(cut, sizeof cut, true, 0, 0)) << "a short buffer is cut as the conversion cuts it";
   EXPECT_EQ(strlen(small), strlen(cut));
}

TEST(Timestamp, TimeZoneNameShowsTheAbbreviationAndOffset)
{
   {
      ScopedTz zone("UTC0");
      EXPECT_EQ(GetTimeZoneName(), L"UTC (UTC +0000)");
   }
   // The sign in a TZ value counts hours west of UTC, so -9 is nine hours ahead and prints as
   // +0900.
   ScopedTz zone("JST-9");
   EXPECT_EQ(GetTimeZoneName(), L"JST (UTC +0900)");
}

TEST(FormatDuration, WholeSecondsClockPartsDaysAndFractions)
{
   struct Case {
      // Zero or less rounds to whole seconds, so 59.6 becomes a full minute. Below one second 3, 6
      // and 9 choose ms, us and ns, while 2 keeps seconds with two decimals. Values above 9 count
      // as 9.
      int precision;
      // Whole days drop the clock part at precision 0 but keep it at 3, as the two cases of 86400
      // show. A minus sign goes in front of the whole text.
      double seconds;
      const char *expected;
   } cases[] = {
      {0, 59.6, "0:01:00"},
      {0, 86400, "1 day"},
      {0, 2 * 86400, "2 days"},
      {0, 86400 + 3661, "1 day 1:01:01"},
      {0, 0, "0s"},
      {0, 59.4, "59s"},
      {-1, 7, "7s"},
      {0, 3599.5, "1:00:00"},
      {3, 0.25, "250ms"},
      {6, 0.000042, "42us"},
      {9, 0.5, "500000000ns"},
      {2, 0.5, "0.50s"},
      {3, 5.25, "5.250s"},
      {3, 3600.5, "1:00:00.500"},
      {3, 86400, "1 day 0:00:00.000"},
      {12, 1.5, "1.500000000s"},
      {0, -90, "-0:01:30"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(FormatDuration(c.precision, c.seconds), c.expected) << c.precision << " " << c.seconds;
   }
}

TEST(FormatByteSize, BytesThenPowersOf1024)
{
   struct Case {
      // Decimals for KB and up; plain bytes ignore it. With 0 the number is padded, which gives
      // the blank in front of 1MB.
      int precision;
      // The step to the next unit comes at 1000, not 1024, so 1000 bytes are 1000 / 1024 = 0.98KB.
      // The sign does not affect the choice of unit, -999.9 loses its fraction, and PB is the last
      // unit however large the number gets.
      double bytes;
      const char *expected;
   } cases[] = {
      {1, 999, "999B"},   {1, 0, "0B"},         {2, 1000, "0.98KB"},        {1, 1536, "1.5KB"},
      {1, 1048576, "1.0MB"}, {0, 1048576, " 1MB"}, {1, -2048, "-2.0KB"},       {2, 1e18, "888.18PB"},
      {1, 1e21, "888178.4PB"}, {1, -999.9, "-999B"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(FormatByteSize(c.precision, c.bytes), c.expected) << c.bytes;
   }
}
