/*
 * Checks date parsing, validation, day arithmetic, clock reading, file times and time zone lookup
 * against independent oracles: glibc's calendar functions and Python programs run as child
 * processes. The oracle's rows come back as text, are parsed field by field and compared with the
 * library's answer for the same input, and a row count shows that the whole output was consumed.
 * Tests that depend on the local zone set it through a scoped object before they call the library.
 * Random inputs come from fixed seeds, so a failure can be repeated.
 */
#include "misc/timeutil.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/scopedEnv.h"

namespace {

const char *const kPython = "/usr/bin/python3";

/*
 * Runs a Python program and collects its standard output. False when Python is
 * missing (the test then skips) or the program failed (also a test failure).
 */
bool
RunPython(const std::string &program, const std::string &tz, std::string *out)
{
   if (access(kPython, X_OK) != 0) {
      return false;
   }
   // CTest runs the tests of this file as parallel processes.
   std::string path = testing::TempDir() + "timeutil_oracle_" + std::to_string(getpid()) + ".py";
   FILE *f = fopen(path.c_str(), "w");
   if (f == nullptr) {
      return false;
   }
   fputs(program.c_str(), f);
   fclose(f);
   // The TZ assignment in front of the command is shell syntax that affects only the child, so the
   // zone of the test process stays as it is.
   std::string command = (tz.empty() ? std::string() : "TZ=" + tz + " ") + kPython + " " + path;
   FILE *pipe = popen(command.c_str(), "r");
   if (pipe == nullptr) {
      return false;
   }
   char buffer[65536];
   size_t n;
   // The output is read to its end before pclose, which waits for the child; a child blocked on a
   // full pipe would otherwise never exit.
   while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      out->append(buffer, n);
   }
   int status = pclose(pipe);
   unlink(path.c_str());
   EXPECT_EQ(0, status) << "the Python oracle failed";
   return status == 0;
}

// Callers that care only about the date leave the time out and get midnight.
TimeUtil_Date
MakeDate(uint32_t y, uint32_t m, uint32_t d, uint32_t hh = 0, uint32_t mm = 0, uint32_t ss = 0)
{
   TimeUtil_Date date = {y, m, d, hh, mm, ss};
   return date;
}

/* Day number of a proleptic Gregorian date, from glibc. */
int64_t
DayNumber(uint32_t y, uint32_t m, uint32_t d)
{
   struct tm tm = {};
   tm.tm_year = (int)y - 1900;
   tm.tm_mon = (int)m - 1;
   tm.tm_mday = (int)d;
   tm.tm_hour = 12;
   return (int64_t)timegm(&tm) / 86400;
}

// Converts noon UTC of the day, so negative numbers work as well: day 0 is 1970-01-01, and day -1
// becomes second -43200, which still lies on 1969-12-31. The additions undo struct tm's years
// since 1900 and months from 0.
TimeUtil_Date
DateOfDayNumber(int64_t day)
{
   time_t t = (time_t)(day * 86400 + 43200);
   struct tm tm;
   gmtime_r(&t, &tm);
   return MakeDate((uint32_t)(tm.tm_year + 1900), (uint32_t)tm.tm_mon + 1, (uint32_t)tm.tm_mday);
}

// Leaves out the time of day, so tests that compare dates through this text must check the hour
// separately. Three 32-bit numbers of up to ten digits, two dashes and the terminator need 33
// bytes at most, within the 40 available.
std::string
DateText(const TimeUtil_Date &date)
{
   char text[40];
   snprintf(text, sizeof text, "%04u-%02u-%02u", date.year, date.month, date.day);
   return text;
}


}  // namespace

TEST(TimeUtilDates, ParsesTheThreeFormsAndRefusesEverythingElse)
{
   struct Case {
      const char *text;
      bool ok;
      uint32_t y, m, d;
   } cases[] = {
      {"20240229", true, 2024, 2, 29},   {"2024-02-29", true, 2024, 2, 29}, {"2024/02/29", true, 2024, 2, 29},
      {"00011231", true, 1, 12, 31},     {"99991231", true, 9999, 12, 31},  {"20000229", true, 2000, 2, 29},
      {"20230229", false, 0, 0, 0},      {"19000229", false, 0, 0, 0},      {"2024-13-01", false, 0, 0, 0},
      {"00001231", false, 0, 0, 0},      {"2024/01-01", false, 0, 0, 0},    {"2024-1-01", false, 0, 0, 0},
      {"2024-01-1", false, 0, 0, 0},     {"20240431", false, 0, 0, 0},      {"20240100", false, 0, 0, 0},
      {"2024010", false, 0, 0, 0},       {"202401011", false, 0, 0, 0},     {"", false, 0, 0, 0},
      {"2024 0101", false, 0, 0, 0},     {"+2024101", false, 0, 0, 0},      {"2024-0a-01", false, 0, 0, 0},
      {"2024.01.01", false, 0, 0, 0},    {"2024-01-01 ", false, 0, 0, 0},   {"-2024-01-0", false, 0, 0, 0},
   };
   for (const Case &c : cases) {
      // The sevens show whether a refused text leaves the date alone, and 1, 2, 3 show that
      // parsing a date does not disturb the time of day in either case.
      TimeUtil_Date date = MakeDate(7, 7, 7, 1, 2, 3);
      EXPECT_EQ(c.ok, TimeUtil_StringToDate(&date, c.text)) << c.text;
      if (c.ok) {
         EXPECT_EQ(DateText(MakeDate(c.y, c.m, c.d)), DateText(date)) << c.text;
      } else {
         EXPECT_EQ("0007-07-07", DateText(date)) << c.text;
      }
      EXPECT_EQ(1u, date.hour);
      EXPECT_EQ(3u, date.second);
      // The digits-only parser accepts just the compact form: 20240229 passes, while 2024-02-29 is
      // valid but ten characters long. The call reuses the same date object, so it has to come
      // after the checks on the first parser's result.
      bool digitsOnly = strlen(c.text) == 8 && c.ok;
      EXPECT_EQ(digitsOnly, TimeUtil_DigitsToDate(&date, c.text)) << c.text;
   }
   TimeUtil_Date date;
   EXPECT_FALSE(TimeUtil_StringToDate(&date, nullptr));
}

TEST(TimeUtilDates, ValidityAgreesWithPythonOnAGridOfFields)
{
   // Python answers which (year, month, day) of the grid make a date.
   const char *program =
      "import datetime\n"
      "for y in (0, 1, 4, 100, 400, 1600, 1700, 1900, 1970, 2000, 2023, 2024, 2100, 2400, 9999):\n"
      "  for m in range(0, 14):\n"
      "    for d in range(0, 33):\n"
      "      try:\n"
      "        datetime.date(y, m, d); ok = 1\n"
      "      except ValueError:\n"
      "        ok = 0\n"
      "      print(y, m, d, ok)\n";
   std::string out;
   if (!RunPython(program, "", &out)) {
      GTEST_SKIP() << "no python3";
   }
   std::istringstream in(out);
   uint32_t y, m, d, ok;
   size_t rows = 0;
   while (in >> y >> m >> d >> ok) {
      rows++;
      // 23:59:60 is the latest time the validator accepts, so the verdict depends on the date
      // fields alone.
      TimeUtil_Date date = MakeDate(y, m, d, 23, 59, 60);
      ASSERT_EQ(ok == 1, TimeUtil_IsValidDateTime(&date)) << y << "-" << m << "-" << d;
      char digits[16];
      snprintf(digits, sizeof digits, "%04u%02u%02u", y, m, d);
      TimeUtil_Date parsed;
      ASSERT_EQ(ok == 1, TimeUtil_DigitsToDate(&parsed, digits)) << digits;
   }
   // Extraction stops silently at the first malformed row. The count of 6930 proves that every
   // combination was compared.
   EXPECT_EQ(15u * 14 * 33, rows);

   // Second 60 is allowed for leap seconds and 61 is not; hour 24 and minute 60 are refused as
   // well.
   struct {
      uint32_t h, mi, s;
      bool ok;
   } times[] = {{23, 59, 60, true}, {0, 0, 0, true}, {24, 0, 0, false}, {0, 60, 0, false}, {0, 0, 61, false}};
   for (const auto &t : times) {
      TimeUtil_Date date = MakeDate(2024, 6, 30, t.h, t.mi, t.s);
      EXPECT_EQ(t.ok, TimeUtil_IsValidDateTime(&date)) << t.h << ":" << t.mi << ":" << t.s;
   }
}

TEST(TimeUtilDates, ComparisonsOrderFieldsAndUnsetDates)
{
   // The earlier date has the larger day, hour, minute and second, so an order that looked at any
   // of these before the month would fail.
   TimeUtil_Date a = MakeDate(2024, 1, 31, 23, 59, 59);
   TimeUtil_Date b = MakeDate(2024, 2, 1, 0, 0, 0);
   TimeUtil_Date c = MakeDate(2024, 2, 1, 0, 0, 1);
   EXPECT_TRUE(TimeUtil_DateTimeLess(&a, &b));
   EXPECT_FALSE(TimeUtil_DateTimeLess(&b, &a));
   EXPECT_TRUE(TimeUtil_DateTimeLess(&b, &c));
   EXPECT_FALSE(TimeUtil_DateTimeLess(&c, &c));
   TimeUtil_Date lateYearEarlyMonth = MakeDate(2025, 1, 1);
   TimeUtil_Date earlyYearLateMonth = MakeDate(2024, 12, 31, 23, 59, 60);
   EXPECT_TRUE(TimeUtil_DateTimeLess(&earlyYearLateMonth, &lateYearEarlyMonth));

   // The unset date carries the fields 1, 1, 1, which would sort before the others if they were
   // read. The flag decides first: an unset date counts as later than any set one, and two unset
   // dates are not lower than each other.
   TimeUtil_OptionalDate unset = {0, 1, 1, 1};
   TimeUtil_OptionalDate early = {1, 2024, 5, 6};
   TimeUtil_OptionalDate late = {1, 2024, 5, 7};
   EXPECT_FALSE(TimeUtil_DateLowerThan(&unset, &early));
   EXPECT_FALSE(TimeUtil_DateLowerThan(&unset, &unset));
   EXPECT_TRUE(TimeUtil_DateLowerThan(&late, &unset));
   EXPECT_TRUE(TimeUtil_DateLowerThan(&early, &late));
   EXPECT_FALSE(TimeUtil_DateLowerThan(&late, &early));
   EXPECT_FALSE(TimeUtil_DateLowerThan(&early, &early));
   // Clearing resets only the flag and leaves the year in place. The same pair that compared false
   // above now compares true, because the cleared date has moved to the end of the order.
   TimeUtil_ClearDate(&early);
   EXPECT_EQ(0, early.set);
   EXPECT_EQ(2024u, early.year);
   EXPECT_TRUE(TimeUtil_DateLowerThan(&late, &early));
}

TEST(TimeUtilDays, NamedCases)
{
   // The rows cross a year end, a leap day and the end of February in 2100, which has no leap day.
   // A count of zero or below leaves the date unchanged.
   struct AddCase {
      TimeUtil_Date from;
      int32_t n;
      const char *to;
   } adds[] = {
      {MakeDate(2023, 12, 31), 1, "2024-01-01"}, {MakeDate(2024, 2, 28), 1, "2024-02-29"},
      {MakeDate(2100, 2, 28), 1, "2100-03-01"},  {MakeDate(2024, 5, 5), 0, "2024-05-05"},
      {MakeDate(2024, 5, 5), -3, "2024-05-05"},
   };
   for (const AddCase &c : adds) {
      TimeUtil_Date date = c.from;
      // A non-zero hour shows that adding days carries the time of day along.
      date.hour = 13;
      TimeUtil_DaysAdd(&date, c.n);
      EXPECT_EQ(c.to, DateText(date)) << DateText(c.from) << " + " << c.n;
      EXPECT_EQ(13u, date.hour);
   }

   TimeUtil_Date march = MakeDate(2024, 3, 1, 10, 20, 30);
   EXPECT_TRUE(TimeUtil_DaysSubtract(&march, 1));
   EXPECT_EQ("2024-02-29", DateText(march));
   EXPECT_EQ(10u, march.hour);
   TimeUtil_Date early = MakeDate(1, 1, 2);
   // A refusal must leave the date as it was, so a caller can go on using it after a false result.
   EXPECT_FALSE(TimeUtil_DaysSubtract(&early, 1));
   EXPECT_EQ("0001-01-02", DateText(early));
   // A count near 2^32 must not wrap the estimate into a small step back.
   TimeUtil_Date far = MakeDate(9999, 12, 31);
   EXPECT_FALSE(TimeUtil_DaysSubtract(&far, UINT32_MAX));
   EXPECT_EQ("9999-12-31", DateText(far));

   // The result is the second date minus the first, counted in calendar days. From 1 March back to
   // 28 February 2024 is -2 because of the leap day, and the hour 23 does not round it.
   TimeUtil_Date d1 = MakeDate(2024, 3, 1), d2 = MakeDate(2024, 2, 28, 23);
   EXPECT_EQ(-2, TimeUtil_DeltaDays(&d1, &d2));
   EXPECT_EQ(2, TimeUtil_DeltaDays(&d2, &d1));
   TimeUtil_Date y2000 = MakeDate(2000, 1, 1), y2001 = MakeDate(2001, 1, 1);
   EXPECT_EQ(366, TimeUtil_DeltaDays(&y2000, &y2001));
   TimeUtil_Date sameDayOtherHour = MakeDate(2000, 1, 1, 23, 59, 59);
   EXPECT_EQ(0, TimeUtil_DeltaDays(&y2000, &sameDayOtherHour));
}

/*
 * Every date from 1600 to 2400 against glibc's day numbers; the estimate of
 * the subtraction borrows 30-day months, so every day of the month and every
 * remainder of the count modulo 365 and 30 matters.
 */
TEST(TimeUtilDays, AddSubtractAndDeltaAgreeWithGlibcOverFourCenturies)
{
   const int64_t first = DayNumber(1600, 1, 1);
   const int64_t last = DayNumber(2400, 12, 31);
   // The counts sit around the places where a carry can go wrong: month lengths from 28 to 31, two
   // months at 59, a year at 365 and 366, and four years at 1460 and 1461 days.
   const int32_t counts[] = {0, 1, 2, 26, 27, 28, 29, 30, 31, 57, 59, 364, 365, 366, 1460, 1461, 10000};
   std::mt19937 random(2105);
   for (int64_t day = first; day <= last; day++) {
      TimeUtil_Date start = DateOfDayNumber(day);
      // Small counts for every date, the large ones for a sample of them.
      for (int32_t n : counts) {
         // The draw is made for each large count separately, so about one date in sixteen is
         // tested with any given one. Counts up to 31 short-circuit the condition and consume no
         // random number.
         if (n > 31 && random() % 16 != 0) {
            continue;
         }
         TimeUtil_Date added = start;
         TimeUtil_DaysAdd(&added, n);
         ASSERT_EQ(DateText(DateOfDayNumber(day + n)), DateText(added)) << DateText(start) << " + " << n;

         TimeUtil_Date subtracted = start;
         ASSERT_TRUE(TimeUtil_DaysSubtract(&subtracted, (uint32_t)n)) << DateText(start) << " - " << n;
         ASSERT_EQ(DateText(DateOfDayNumber(day - n)), DateText(subtracted)) << DateText(start) << " - " << n;

         // Delta is checked in both directions from the oracle's date rather than from the sum
         // computed above, so an error in adding cannot hide one in the difference.
         TimeUtil_Date later = DateOfDayNumber(day + n);
         ASSERT_EQ(n, TimeUtil_DeltaDays(&start, &later)) << DateText(start);
         ASSERT_EQ(-n, TimeUtil_DeltaDays(&later, &start)) << DateText(start);
      }
   }
}

TEST(TimeUtilDays, SubtractionAgreesWithPythonAndRefusesOnlyNearYearOne)
{
   // The offsets reach from 0001-01-01 to 9999-12-31, the whole range of Python's dates. Picking
   // the count from three scales makes short steps as common as steps over a century, and a result
   // before year 1 is printed as three zeros.
   const char *program =
      "import datetime, random\n"
      "r = random.Random(2105)\n"
      "for i in range(4000):\n"
      "  d = datetime.date(1, 1, 1) + datetime.timedelta(r.randrange(0, 3652059))\n"
      "  n = r.choice((r.randrange(0, 40), r.randrange(0, 800), r.randrange(0, 40000)))\n"
      "  try:\n"
      "    e = d - datetime.timedelta(n); s = '%d %d %d' % (e.year, e.month, e.day)\n"
      "  except OverflowError:\n"
      "    s = '0 0 0'\n"
      "  print(d.year, d.month, d.day, n, s)\n";
   std::string out;
   if (!RunPython(program, "", &out)) {
      GTEST_SKIP() << "no python3";
   }
   std::istringstream in(out);
   uint32_t y, m, d, n, ey, em, ed;
   size_t rows = 0;
   while (in >> y >> m >> d >> n >> ey >> em >> ed) {
      rows++;
      TimeUtil_Date date = MakeDate(y, m, d);
      bool ok = TimeUtil_DaysSubtract(&date, n);
      // A success on a row where Python overflowed also fails here, because the expected text is
      // then 0000-00-00.
      if (ok) {
         ASSERT_EQ(DateText(MakeDate(ey, em, ed)), DateText(date)) << y << "-" << m << "-" << d << " - " << n;
      } else {
         // Refused only where the estimate, at most 2n/365 + 60 days earlier, leaves year 1.
         ASSERT_EQ(DateText(MakeDate(y, m, d)), DateText(date));
         // Where Python overflowed, 0001-01-01 stands for the missing result. For n = 730 the
         // allowance is 2 * 730 / 365 + 60 = 64 days, so a refusal is accepted only if the true
         // result lies no more than 64 days after the first day of year 1.
         ASSERT_LE(DayNumber(ey == 0 ? 1 : ey, ey == 0 ? 1 : em, ey == 0 ? 1 : ed) - (2 * n / 365 + 60),
                   DayNumber(1, 1, 1))
            << y << "-" << m << "-" << d << " - " << n;
      }
   }
   EXPECT_EQ(4000u, rows);
}

TEST(TimeUtilDays, DaysLeftCountsFromTodayAndStops)
{
   TimeUtil_Date today;
   TimeUtil_GetTimeFields(true, &today);
   time_t now = time(nullptr);
   struct tm local;
   localtime_r(&now, &local);
   int64_t todayNumber = DayNumber((uint32_t)local.tm_year + 1900, (uint32_t)local.tm_mon + 1, (uint32_t)local.tm_mday);
   // Today and past dates give 0, and the count stops at 4097: a date 4097 days ahead is still
   // exact, while 4098 and 9000 days ahead both answer 4097.
   struct {
      int64_t offset;
      uint32_t left;
   } cases[] = {{-400, 0}, {-1, 0}, {0, 0}, {1, 1}, {45, 45}, {4096, 4096}, {4097, 4097}, {4098, 4097}, {9000, 4097}};
   for (const auto &c : cases) {
      TimeUtil_Date date = DateOfDayNumber(todayNumber + c.offset);
      EXPECT_EQ(c.left, TimeUtil_DaysLeft(&date)) << c.offset;
   }
   EXPECT_EQ(DateText(DateOfDayNumber(todayNumber)), DateText(today));
}

TEST(TimeUtilTimes, FieldsOfNowMatchTheSystemBreakdown)
{
   ScopedTz tz("Asia/Kathmandu");
   TimeUtil_Date utc, local;
   TimeUtil_GetTimeFields(false, &utc);
   TimeUtil_GetTimeFields(true, &local);
   time_t now = time(nullptr);
   // The converters get copies, so the minute comparison below reads the fields just as the clock
   // call filled them.
   TimeUtil_Date utcDate = utc, localDate = local;
   // Kathmandu is 5:45 ahead, so the two breakdowns differ in minutes.
   time_t utcSeconds = TimeUtil_MakeTimeUTC(&utcDate);
   time_t localSeconds = TimeUtil_MakeTime(&localDate);
   // The clock is read several times in this test, so a second may pass between the readings; the
   // two seconds of slack absorb that.
   EXPECT_LE(llabs((long long)(utcSeconds - now)), 2);
   EXPECT_LE(llabs((long long)(localSeconds - now)), 2);
   EXPECT_NE(utc.minute, local.minute);

   // The impossible start value of -1 makes the range check fail if the call does not write the
   // microseconds.
   int64_t seconds = 0, micros = -1;
   TimeUtil_Now(&seconds, &micros);
   EXPECT_LE(llabs((long long)(seconds - now)), 2);
   EXPECT_GE(micros, 0);
   EXPECT_LT(micros, 1000000);
}

TEST(TimeUtilTimes, MakeTimeUTCAgreesWithTimegmFrom1970)
{
   TimeUtil_Date epoch = MakeDate(1970, 1, 1);
   EXPECT_EQ(0, TimeUtil_MakeTimeUTC(&epoch));
   TimeUtil_Date before = MakeDate(1969, 12, 31, 23, 59, 59);
   EXPECT_EQ(-1, TimeUtil_MakeTimeUTC(&before));
   // A leap second has no number of its own in Unix time, so 23:59:60 maps to the same value as
   // midnight of 1 January 2017.
   TimeUtil_Date leap = MakeDate(2016, 12, 31, 23, 59, 60);
   EXPECT_EQ(1483228800, TimeUtil_MakeTimeUTC(&leap));

   std::mt19937 random(1970);
   for (int i = 0; i < 20000; i++) {
      // Days stop at 28 so that every combination is a real date in any month. The years run from
      // 1970 to 2469.
      TimeUtil_Date date = MakeDate(1970 + random() % 500, 1 + random() % 12, 1 + random() % 28, random() % 24,
                                    random() % 60, random() % 60);
      char text[32];
      snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", date.year, date.month, date.day, date.hour,
               date.minute, date.second);
      // strptime fills in what its format names, and timegm reads further fields, so the structure
      // has to start zeroed.
      struct tm tm = {};
      ASSERT_NE(nullptr, strptime(text, "%Y-%m-%d %H:%M:%S", &tm));
      ASSERT_EQ(timegm(&tm), TimeUtil_MakeTimeUTC(&date)) << text;
   }
}

TEST(TimeUtilTimes, LocalTimesAndTheirTextAgreeWithPython)
{
   const char *zone = "America/New_York";
   // Each row gives the broken-down local time, the fold mark, the timestamp and the ctime text.
   // The ctime call follows the child's TZ, which is why the zone is also passed to RunPython,
   // while the datetime fields use the named zone directly.
   const char *program =
      "import datetime, random, time, zoneinfo\n"
      "z = zoneinfo.ZoneInfo('America/New_York')\n"
      "r = random.Random(5)\n"
      "for i in range(500):\n"
      "  t = r.randrange(0, 4102444800)\n"
      "  d = datetime.datetime.fromtimestamp(t, z)\n"
      "  print(d.year, d.month, d.day, d.hour, d.minute, d.second, d.fold, t, time.ctime(t))\n";
   std::string out;
   if (!RunPython(program, zone, &out)) {
      GTEST_SKIP() << "no python3 or zoneinfo";
   }
   ScopedTz tz(zone);
   std::istringstream in(out);
   std::string line;
   size_t rows = 0;
   while (std::getline(in, line)) {
      rows++;
      std::istringstream fields(line);
      uint32_t y, m, d, hh, mm, ss, fold;
      long long t;
      fields >> y >> m >> d >> hh >> mm >> ss >> fold >> t;
      // The ctime text contains spaces and comes last, so the rest of the line is taken whole
      // after skipping the separating blank.
      std::string text;
      std::getline(fields >> std::ws, text);
      // With a null buffer and size 0 the text comes back in heap memory that the caller must
      // free.
      char *ours = TimeUtil_TimeToString((time_t)t, nullptr, 0);
      EXPECT_EQ(text, ours) << t;
      free(ours);
      if (fold == 0) {  // the second pass of a repeated hour is the system's choice
         TimeUtil_Date date = MakeDate(y, m, d, hh, mm, ss);
         EXPECT_EQ(t, (long long)TimeUtil_MakeTime(&date)) << line;
      }
   }
   EXPECT_EQ(500u, rows);
}

TEST(TimeUtilTimes, TextOfTimes)
{
   ScopedTz tz("UTC");
   char *text = TimeUtil_TimeToString(0, nullptr, 0);
   EXPECT_STREQ("Thu Jan  1 00:00:00 1970", text);
   free(text);
   // Past year 9999 ctime_r gives up; the caller still gets a text.
   text = TimeUtil_TimeToString((time_t)300000000000LL, nullptr, 0);
   EXPECT_STREQ("<unprintable time 300000000000>", text);
   free(text);
}

TEST(TimeUtilFileTimes, EpochAndTickConversions)
{
   // The 1601 epoch from glibc's own calendar.
   struct tm tm = {};
   tm.tm_year = 1601 - 1900;
   tm.tm_mday = 1;
   // A file time counts 100-nanosecond ticks, ten million to the second. The 11644473600 seconds
   // between 1601 and 1970 therefore give 116444736000000000.
   EXPECT_EQ(TIMEUTIL_UNIX_EPOCH_FILETIME, (uint64_t)(-(int64_t)timegm(&tm)) * 10000000ULL);
   EXPECT_EQ(116444736000000000ULL, TIMEUTIL_UNIX_EPOCH_FILETIME);

   // Times before 1970 return -1 and set both outputs to zero, which the preset 77 makes visible.
   // The largest value splits into 1844674407370 seconds and 9551615 ticks, or 955161500
   // nanoseconds, before the epoch shift is taken from the seconds.
   struct Case {
      uint64_t fileTime;
      int result;
      int64_t seconds, nanoseconds;
   } cases[] = {
      {116444736000000000ULL, 0, 0, 0},
      {116444736000000001ULL, 0, 0, 100},
      {116444735999999999ULL, -1, 0, 0},
      {0, -1, 0, 0},
      {116444736010000001ULL, 0, 1, 100},
      {UINT64_MAX, 0, 1844674407370LL - 11644473600LL, 9551615 * 100},
   };
   for (const Case &c : cases) {
      int64_t seconds = 77, nanoseconds = 77;
      EXPECT_EQ(c.result, TimeUtil_FileTimeToUnix(&seconds, &nanoseconds, c.fileTime)) << c.fileTime;
      EXPECT_EQ(c.seconds, seconds) << c.fileTime;
      EXPECT_EQ(c.nanoseconds, nanoseconds) << c.fileTime;
   }
   // Nanoseconds are cut down to whole ticks, not rounded: 150 gives one tick and 99 gives none.
   EXPECT_EQ(116444736010000001ULL, TimeUtil_UnixToFileTime(1, 150));
   EXPECT_EQ(116444736000000000ULL, TimeUtil_UnixToFileTime(0, 99));

   std::mt19937_64 random(1601);
   for (int i = 0; i < 10000; i++) {
      // The seconds stay below 40 billion, so the tick count, about 5.2 * 10^17 at most, fits
      // easily in 64 bits.
      int64_t s = (int64_t)(random() % 40000000000ULL);
      int64_t ns = (int64_t)(random() % 1000000000ULL);
      int64_t backS, backNs;
      ASSERT_EQ(0, TimeUtil_FileTimeToUnix(&backS, &backNs, TimeUtil_UnixToFileTime(s, ns)));
      ASSERT_EQ(s, backS);
      // The round trip loses only the part below one tick; 1234 nanoseconds come back as 1200.
      ASSERT_EQ(ns - ns % 100, backNs);
   }
}

/*
 * The first row with the standard offset wins, so each offset names the
 * earliest zone of the table; daylight saving counts 60 minutes off.
 */
TEST(TimeUtilTimeZones, EachOffsetGivesItsFirstRow)
{
   struct Case {
      int minutes;
      int index;
      const char *name;
   } cases[] = {
      {-720, 0, "Dateline Standard Time"},
      {-600, 2, "Hawaiian Standard Time"},
      {-540, 3, "Alaskan Standard Time"},
      {-480, 4, "Pacific Standard Time"},
      {-420, 10, "Mountain Standard Time"},
      {-360, 20, "Central Standard Time"},
      {-300, 35, "Eastern Standard Time"},
      {-240, 50, "Atlantic Standard Time"},
      {-210, 60, "Newfoundland Standard Time"},
      {-180, 65, "E. South America Standard Time"},
      {-120, 75, "Mid-Atlantic Standard Time"},
      {-60, 80, "Azores Standard Time"},
      {0, 85, "GMT Standard Time"},
      {60, 110, "W. Europe Standard Time"},
      {120, 115, "E. Europe Standard Time"},
      {180, 150, "Arab Standard Time"},
      {210, 160, "Iran Standard Time"},
      {240, 145, "Russian Standard Time"},
      {270, 175, "Afghanistan Standard Time"},
      {300, 185, "West Asia Standard Time"},
      {330, 190, "India Standard Time"},
      {345, 193, "Nepal Standard Time"},
      {360, 180, "Ekaterinburg Standard Time"},
      {390, 203, "Myanmar Standard Time"},
      {420, 201, "N. Central Asia Standard Time"},
      {480, 210, "China Standard Time"},
      {540, 235, "Tokyo Standard Time"},
      {570, 245, "AUS Central Standard Time"},
      {600, 255, "AUS Eastern Standard Time"},
      {660, 280, "Central Pacific Standard Time"},
      {720, 290, "New Zealand Standard Time"},
      {780, 1, "Samoa Standard Time"},
      {765, -1, nullptr},
      {840, -1, nullptr},
      {-30, -1, nullptr},
   };
   for (const Case &c : cases) {
      // POSIX zone strings count west of Greenwich as positive.
      int west = -c.minutes;
      // The sign is written separately and the magnitude split into hours and minutes. India's 330
      // gives <QQQ>-5:30 and Newfoundland's -210 gives <QQQ>+3:30.
      char spec[64];
      snprintf(spec, sizeof spec, "<QQQ>%s%d:%02d", west < 0 ? "-" : "+", abs(west) / 60, abs(west) % 60);
      // The same zone with daylight saving all year: one hour more, same answer.
      char dst[96];
      snprintf(dst, sizeof dst, "%s<RRR>,J1/0,J365/25", spec);
      // The casts give both entries one type; two arrays of different sizes could not form the
      // list this loop runs over.
      for (const char *zone : {(const char *)spec, (const char *)dst}) {
         ScopedTz tz(zone);
         // The preset proves that a failed lookup stores null instead of leaving the pointer
         // alone. The free below relies on the pointer being replaced in both outcomes, by a heap
         // string or by null.
         char *name = (char *)"untouched";
         EXPECT_EQ(c.index, TimeUtil_GetWindowsTimeZone(&name)) << zone;
         if (c.name == nullptr) {
            EXPECT_EQ(nullptr, name) << zone;
         } else {
            EXPECT_STREQ(c.name, name) << zone;
         }
         free(name);
      }
   }
}

TEST(TimeUtilTimeZones, NamedZonesInAnySeason)
{
   // Several of these zones switch to daylight saving, in opposite halves of the year north and
   // south of the equator, so the expected rows hold whatever the date of the run. Chatham's
   // standard offset of 12:45 has no row and gives -1.
   struct Case {
      const char *zone;
      int index;
   } cases[] = {
      {"Europe/Berlin", 110},     {"America/New_York", 35}, {"Asia/Kolkata", 190}, {"Australia/Adelaide", 245},
      {"Asia/Kathmandu", 193},    {"Pacific/Chatham", -1},  {"UTC", 85},           {"America/St_Johns", 60},
      {"Australia/Sydney", 255},
   };
   for (const Case &c : cases) {
      ScopedTz tz(c.zone);
      char *name = nullptr;
      EXPECT_EQ(c.index, TimeUtil_GetWindowsTimeZone(&name)) << c.zone;
      EXPECT_EQ(c.index < 0, name == nullptr) << c.zone;
      free(name);
   }
}
