/*
 * Converts between broken-down dates, Unix times and file times, and does calendar arithmetic by
 * walking one day at a time. The walks rest on TimeUtilNextDay, which takes month lengths from
 * TimeUtilDaysInMonth, and on TimeUtilFieldsLess to tell when the target is reached, so their cost
 * grows with the distance in days. Dates in text come in through TimeUtil_StringToDate, which
 * reduces the separated form to eight digits and leaves the checks to TimeUtil_DigitsToDate.
 * Nothing is kept between calls, but the local conversions depend on the time zone of the process.
 */
#include "misc/timeutil.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "misc/utilMem.h"
#include "public/verify.h"

struct TimeUtilTimeZone {
   // The number handed to the caller, which is not the row's position: the second row has index 2.
   int index;
   const char *name;
   int offsetMinutes;  // standard offset from UTC
};

// A lookup takes the first row with the offset, so the order is part of the contract.
static const TimeUtilTimeZone kWindowsTimeZones[TIMEUTIL_WINDOWS_TIME_ZONE_COUNT] = {
   {0, "Dateline Standard Time", -720},
   {2, "Hawaiian Standard Time", -600},
   {3, "Alaskan Standard Time", -540},
   {4, "Pacific Standard Time", -480},
   {10, "Mountain Standard Time", -420},
   {13, "Mountain Standard Time (Mexico)", -420},
   {15, "US Mountain Standard Time", -420},
   {20, "Central Standard Time", -360},
   {25, "Canada Central Standard Time", -360},
   {30, "Central Standard Time (Mexico)", -360},
   {33, "Central America Standard Time", -360},
   {35, "Eastern Standard Time", -300},
   {40, "US Eastern Standard Time", -300},
   {45, "SA Pacific Standard Time", -300},
   {50, "Atlantic Standard Time", -240},
   {55, "SA Western Standard Time", -240},
   {56, "Pacific SA Standard Time", -240},
   {60, "Newfoundland Standard Time", -210},
   {65, "E. South America Standard Time", -180},
   {70, "SA Eastern Standard Time", -180},
   {73, "Greenland Standard Time", -180},
   {75, "Mid-Atlantic Standard Time", -120},
   {80, "Azores Standard Time", -60},
   {83, "Cape Verde Standard Time", -60},
   {85, "GMT Standard Time", 0},
   {90, "Greenwich Standard Time", 0},
   {110, "W. Europe Standard Time", 60},
   {95, "Central Europe Standard Time", 60},
   {100, "Central European Standard Time", 60},
   {105, "Romance Standard Time", 60},
   {113, "W. Central Africa Standard Time", 60},
   {115, "E. Europe Standard Time", 120},
   {120, "Egypt Standard Time", 120},
   {125, "FLE Standard Time", 120},
   {130, "GTB Standard Time", 120},
   {135, "Israel Standard Time", 120},
   {140, "South Africa Standard Time", 120},
   {150, "Arab Standard Time", 180},
   {155, "E. Africa Standard Time", 180},
   {158, "Arabic Standard Time", 180},
   {160, "Iran Standard Time", 210},
   {145, "Russian Standard Time", 240},
   {165, "Arabian Standard Time", 240},
   {170, "Caucasus Standard Time", 240},
   {175, "Afghanistan Standard Time", 270},
   {185, "West Asia Standard Time", 300},
   {190, "India Standard Time", 330},
   {200, "Sri Lanka Standard Time", 330},
   {193, "Nepal Standard Time", 345},
   {180, "Ekaterinburg Standard Time", 360},
   {195, "Central Asia Standard Time", 360},
   {203, "Myanmar Standard Time", 390},
   {201, "N. Central Asia Standard Time", 420},
   {205, "SE Asia Standard Time", 420},
   {210, "China Standard Time", 480},
   {207, "North Asia Standard Time", 480},
   {215, "Singapore Standard Time", 480},
   {220, "Taipei Standard Time", 480},
   {225, "W. Australia Standard Time", 480},
   {235, "Tokyo Standard Time", 540},
   {230, "Korea Standard Time", 540},
   {227, "North Asia East Standard Time", 540},
   {245, "AUS Central Standard Time", 570},
   {250, "Cen. Australia Standard Time", 570},
   {255, "AUS Eastern Standard Time", 600},
   {260, "E. Australia Standard Time", 600},
   {265, "Tasmania Standard Time", 600},
   {240, "Yakutsk Standard Time", 600},
   {275, "West Pacific Standard Time", 600},
   {280, "Central Pacific Standard Time", 660},
   {270, "Vladivostok Standard Time", 660},
   {290, "New Zealand Standard Time", 720},
   {285, "Fiji Standard Time", 720},
   {1, "Samoa Standard Time", 780},
   {300, "Tonga Standard Time", 780},
};

static bool
TimeUtilIsLeapYear(uint32_t year)
{
   // Century years are leap years when 400 divides them: 2000 is one, 1900 is not.
   return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

/* A month outside 1 to 12 counts as 31 days long, so that stepping still ends. */
static uint32_t
TimeUtilDaysInMonth(uint32_t year, uint32_t month)
{
   static const uint32_t kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
   if (month < 1 || month > 12) {
      return 31;
   }
   if (month == 2 && TimeUtilIsLeapYear(year)) {
      return 29;
   }
   return kLengths[month - 1];
}

static bool
TimeUtilIsValidDate(uint32_t year, uint32_t month, uint32_t day)
{
   // Year 0 is refused. The month is checked before its length is asked for, because
   // TimeUtilDaysInMonth answers 31 for a month that does not exist.
   return year != 0 && month >= 1 && month <= 12 && day >= 1 && day <= TimeUtilDaysInMonth(year, month);
}

static void
TimeUtilNextDay(TimeUtil_Date *date)
{
   date->day++;
   // The test is "greater than", so a day beyond the month's end, such as 31 April, also moves to
   // the first of the next month. The time of day is left alone.
   if (date->day > TimeUtilDaysInMonth(date->year, date->month)) {
      date->day = 1;
      date->month++;
      if (date->month > 12) {
         date->month = 1;
         date->year++;
      }
   }
}

/* Orders fields from the most significant on. */
static bool
TimeUtilFieldsLess(const uint32_t *left, const uint32_t *right, size_t count)
{
   for (size_t i = 0; i < count; i++) {
      // The first differing field decides. Equal arrays give false, so this is a strict order and
      // loops built on it stop at equality.
      if (left[i] != right[i]) {
         return left[i] < right[i];
      }
   }
   return false;
}

static bool
TimeUtilDateOnlyLess(const TimeUtil_Date *left, const TimeUtil_Date *right)
{
   const uint32_t l[] = {left->year, left->month, left->day};
   const uint32_t r[] = {right->year, right->month, right->day};
   return TimeUtilFieldsLess(l, r, 3);
}

static bool
TimeUtilSameDate(const TimeUtil_Date *left, const TimeUtil_Date *right)
{
   return left->year == right->year && left->month == right->month && left->day == right->day;
}

static void
TimeUtilFromTm(const struct tm *tm, TimeUtil_Date *date)
{
   // struct tm counts years from 1900 and months from 0; TimeUtilToTm undoes both shifts.
   date->year = (uint32_t)(tm->tm_year + 1900);
   date->month = (uint32_t)(tm->tm_mon + 1);
   date->day = (uint32_t)tm->tm_mday;
   date->hour = (uint32_t)tm->tm_hour;
   date->minute = (uint32_t)tm->tm_min;
   date->second = (uint32_t)tm->tm_sec;
}

static void
TimeUtilToTm(const TimeUtil_Date *date, struct tm *tm)
{
   // Clearing also sets tm_isdst to 0, meaning standard time, which TimeUtil_MakeTime then
   // overrides.
   memset(tm, 0, sizeof *tm);
   tm->tm_year = (int)date->year - 1900;
   tm->tm_mon = (int)date->month - 1;
   tm->tm_mday = (int)date->day;
   tm->tm_hour = (int)date->hour;
   tm->tm_min = (int)date->minute;
   tm->tm_sec = (int)date->second;
}

void
TimeUtil_Now(int64_t *seconds, int64_t *microseconds)
{
   struct timeval now;
   gettimeofday(&now, nullptr);
   *seconds = now.tv_sec;
   *microseconds = now.tv_usec;
}

void
TimeUtil_GetTimeFields(bool local, TimeUtil_Date *date)
{
   time_t now = time(nullptr);
   struct tm tm;
   struct tm *broken = local ? localtime_r(&now, &tm) : gmtime_r(&now, &tm);
   VERIFY(broken != nullptr);
   TimeUtilFromTm(&tm, date);
}

time_t
TimeUtil_MakeTime(const TimeUtil_Date *date)
{
   struct tm tm;
   TimeUtilToTm(date, &tm);
   // A negative value lets mktime find out whether daylight saving applies at that local time.
   // With the 0 from TimeUtilToTm, a summer time would be taken as standard time and come out
   // shifted.
   tm.tm_isdst = -1;
   return mktime(&tm);
}

time_t
TimeUtil_MakeTimeUTC(const TimeUtil_Date *date)
{
   if (date->year < 1970) {
      return -1;
   }
   struct tm tm;
   TimeUtilToTm(date, &tm);
   // Reads the fields as UTC, whatever the time zone of the process.
   return timegm(&tm);
}

int
TimeUtil_FileTimeToUnix(int64_t *seconds, int64_t *nanoseconds, uint64_t fileTime)
{
   // The subtraction below is unsigned and would wrap to a huge value for times before 1970, so
   // these give zeros and -1.
   if (fileTime < TIMEUTIL_UNIX_EPOCH_FILETIME) {
      *seconds = 0;
      *nanoseconds = 0;
      return -1;
   }
   uint64_t ticks = fileTime - TIMEUTIL_UNIX_EPOCH_FILETIME;
   *seconds = (int64_t)(ticks / TIMEUTIL_FILETIME_TICKS_PER_SECOND);
   *nanoseconds = (int64_t)(ticks % TIMEUTIL_FILETIME_TICKS_PER_SECOND) * TIMEUTIL_NSEC_PER_FILETIME_TICK;
   return 0;
}

uint64_t
TimeUtil_UnixToFileTime(int64_t seconds, int64_t nanoseconds)
{
   // The division drops what is below one tick: 250 nanoseconds add 2 ticks. Negative seconds wrap
   // modulo 2^64 in the cast, and adding the epoch wraps back, so a time shortly before 1970 still
   // gets the right file time.
   return (uint64_t)seconds * TIMEUTIL_FILETIME_TICKS_PER_SECOND + (uint64_t)(nanoseconds / 100) +
          TIMEUTIL_UNIX_EPOCH_FILETIME;
}

char *
TimeUtil_TimeToString(time_t time, const char *, int)
{
   char buffer[64];
   if (ctime_r(&time, buffer) == nullptr) {
      // Years past 9999 do not fit ctime_r's 26 bytes; the callers only print the text.
      snprintf(buffer, sizeof buffer, "<unprintable time %lld>", (long long)time);
      return Util_StrdupOrDie(buffer);
   }
   size_t length = strlen(buffer);
   // ctime_r ends its text with a line feed, which is cut off before the copy is made.
   if (length > 0 && buffer[length - 1] == '\n') {
      buffer[length - 1] = '\0';
   }
   return Util_StrdupOrDie(buffer);
}

int
TimeUtil_GetWindowsTimeZone(char **name)
{
   *name = nullptr;
   time_t now = time(nullptr);
   struct tm tm;
   if (localtime_r(&now, &tm) == nullptr) {
      return -1;
   }
   // tm_gmtoff is in seconds east of UTC and includes daylight saving, while the table holds
   // standard offsets in minutes. In a Central European summer 7200 gives 120, and taking off the
   // hour leaves 60, the same as in winter. The first row with 60 is "W. Europe Standard Time", so
   // the answer is 110.
   long offset = tm.tm_gmtoff / 60;
   if (tm.tm_isdst > 0) {
      offset -= 60;
   }
   for (const TimeUtilTimeZone &zone : kWindowsTimeZones) {
      if (zone.offsetMinutes == offset) {
         *name = Util_StrdupOrDie(zone.name);
         return zone.index;
      }
   }
   // No row has this offset; the name stays null.
   return -1;
}

static uint32_t
TimeUtilDigits(const char *text, size_t count)
{
   uint32_t value = 0;
   for (size_t i = 0; i < count; i++) {
      // Callers must have checked that the characters are digits. They pass at most four, so the
      // value cannot overflow.
      value = value * 10 + (uint32_t)(text[i] - '0');
   }
   return value;
}

bool
TimeUtil_DigitsToDate(TimeUtil_Date *date, const char *text)
{
   if (text == nullptr || strlen(text) != 8) {
      return false;
   }
   for (size_t i = 0; i < 8; i++) {
      if (text[i] < '0' || text[i] > '9') {
         return false;
      }
   }
   uint32_t year = TimeUtilDigits(text, 4);
   uint32_t month = TimeUtilDigits(text + 4, 2);
   uint32_t day = TimeUtilDigits(text + 6, 2);
   // The date is written after this check, so a refused text leaves it unchanged: "20240229"
   // passes, "20230229" does not. The time of day is not touched on success either.
   if (!TimeUtilIsValidDate(year, month, day)) {
      return false;
   }
   date->year = year;
   date->month = month;
   date->day = day;
   return true;
}

bool
TimeUtil_StringToDate(TimeUtil_Date *date, const char *text)
{
   if (text == nullptr) {
      return false;
   }
   size_t length = strlen(text);
   if (length == 8) {
      return TimeUtil_DigitsToDate(date, text);
   }
   if (length != 10) {
      return false;
   }
   char separator = text[4];
   // Both separators must be the same character, so "2024/02-29" is refused. The length test above
   // guarantees that these positions exist.
   if ((separator != '/' && separator != '-') || text[7] != separator) {
      return false;
   }
   char digits[9];
   // Closes the gaps, turning "2024-02-29" into "20240229". Whether the copied characters are
   // digits is left to TimeUtil_DigitsToDate.
   memcpy(digits, text, 4);
   memcpy(digits + 4, text + 5, 2);
   memcpy(digits + 6, text + 8, 2);
   digits[8] = '\0';
   return TimeUtil_DigitsToDate(date, digits);
}

bool
TimeUtil_IsValidDateTime(const TimeUtil_Date *date)
{
   // Second 60 is accepted to allow for a leap second.
   return TimeUtilIsValidDate(date->year, date->month, date->day) && date->hour <= 23 && date->minute <= 59 &&
          date->second <= 60;
}

bool
TimeUtil_DateTimeLess(const TimeUtil_Date *left, const TimeUtil_Date *right)
{
   const uint32_t l[] = {left->year, left->month, left->day, left->hour, left->minute, left->second};
   const uint32_t r[] = {right->year, right->month, right->day, right->hour, right->minute, right->second};
   return TimeUtilFieldsLess(l, r, 6);
}

bool
TimeUtil_DateLowerThan(const TimeUtil_OptionalDate *left, const TimeUtil_OptionalDate *right)
{
   // An unset date ranks after every set one, and two unset dates are not lower than each other.
   // An ascending sort therefore puts unset dates last.
   if (!left->set) {
      return false;
   }
   if (!right->set) {
      return true;
   }
   const uint32_t l[] = {left->year, left->month, left->day};
   const uint32_t r[] = {right->year, right->month, right->day};
   return TimeUtilFieldsLess(l, r, 3);
}

void
TimeUtil_ClearDate(TimeUtil_OptionalDate *date)
{
   // Year, month and day keep their old values; the flag alone makes them count as absent.
   date->set = 0;
}

void
TimeUtil_DaysAdd(TimeUtil_Date *date, int32_t days)
{
   // Zero or a negative count leaves the date as it is.
   for (int32_t i = 0; i < days; i++) {
      TimeUtilNextDay(date);
   }
}

bool
TimeUtil_DaysSubtract(TimeUtil_Date *date, uint32_t days)
{
   // A first estimate at or before the answer, then step forward to it.
   int64_t b = (int64_t)days + 2 * ((int64_t)days / 365) + 3;
   // The padding in b pulls the estimate back, since a month counts as 30 days here but February
   // is shorter. For 2024-03-15 less 30 days b is 33, one month and 3 days, so the estimate is
   // 2024-02-12. Thirty days on from there is 2024-03-13, and two more steps give the answer,
   // 2024-02-14.
   int64_t year = (int64_t)date->year - b / 365;
   int64_t month = (int64_t)date->month - (b % 365) / 30;
   int64_t day = (int64_t)date->day - (b % 365) % 30;
   // Borrows from the month, then from the year. For 2024-01-10 less 20 days b is 23, so day -13
   // becomes 17, month 0 becomes 12 and the estimate is 2023-12-17.
   if (day <= 0) {
      day += 30;
      month--;
   }
   if (month <= 0) {
      month += 12;
      year--;
   }
   // There is no year 0, so the call fails before anything is written to the date.
   if (year <= 0) {
      return false;
   }

   // The copy carries the time of day along. The comparison in the loop below includes it, so it
   // must be equal on both sides for the loop to end on the right day.
   TimeUtil_Date estimate = *date;
   estimate.year = (uint32_t)year;
   estimate.month = (uint32_t)month;
   estimate.day = (uint32_t)day;
   /*
    * Borrowed days count 30 to a month, so the estimate may name a day that its
    * month lacks; stepping reads such a day as the first of the next month,
    * which keeps the estimate before the answer.
    */
   if (estimate.month == 2 && estimate.day > 28) {
      estimate.day = 28;
   }

   // From here on moved stays the requested number of days ahead of the estimate, because both
   // step together. When moved reaches the original date, the estimate is the answer.
   TimeUtil_Date moved = estimate;
   for (uint32_t i = 0; i < days; i++) {
      TimeUtilNextDay(&moved);
   }
   while (TimeUtil_DateTimeLess(&moved, date)) {
      TimeUtilNextDay(&estimate);
      TimeUtilNextDay(&moved);
   }
   date->year = estimate.year;
   date->month = estimate.month;
   date->day = estimate.day;
   return true;
}

int32_t
TimeUtil_DeltaDays(const TimeUtil_Date *from, const TimeUtil_Date *to)
{
   if (TimeUtilSameDate(from, to)) {
      return 0;
   }
   // The walk runs from the earlier date to the later one, and the sign is put back at the end.
   // From 2024-03-01 to 2024-02-28 it steps over the 29th to 1 March, counts 2 and returns -2. The
   // time of day plays no part, so 23:59 to 00:01 on the next day is one day.
   bool forward = TimeUtilDateOnlyLess(from, to);
   TimeUtil_Date step = forward ? *from : *to;
   const TimeUtil_Date *end = forward ? to : from;
   int32_t count = 0;
   while (TimeUtilDateOnlyLess(&step, end)) {
      TimeUtilNextDay(&step);
      count++;
   }
   return forward ? count : -count;
}

uint32_t
TimeUtil_DaysLeft(const TimeUtil_Date *date)
{
   TimeUtil_Date today;
   TimeUtil_GetTimeFields(true, &today);
   uint32_t count = 0;
   // Today, in local time, or an earlier date gives 0. The maximum bounds the walk for dates far
   // ahead, which all give that maximum.
   while (count < TIMEUTIL_DAYS_LEFT_MAX && TimeUtilDateOnlyLess(&today, date)) {
      TimeUtilNextDay(&today);
      count++;
   }
   return count;
}
