/*
 * Time utilities: the current time, calendar dates and POSIX times, Windows
 * file times, day arithmetic, date parsing and the Windows name of the local
 * time zone. No state: every call is safe from any thread. The calendar is the
 * proleptic Gregorian one.
 */
#ifndef QV_MISC_TIMEUTIL_H
#define QV_MISC_TIMEUTIL_H

#include <stdint.h>
#include <time.h>

/* 100-nanosecond ticks from 1601-01-01 to 1970-01-01, both 00:00 UTC. */
#define TIMEUTIL_UNIX_EPOCH_FILETIME 116444736000000000ULL
#define TIMEUTIL_FILETIME_TICKS_PER_SECOND 10000000ULL
#define TIMEUTIL_NSEC_PER_FILETIME_TICK 100U

/* TimeUtil_DaysLeft counts no further than this. */
#define TIMEUTIL_DAYS_LEFT_MAX 4097

/* Rows of the Windows time-zone table. */
#define TIMEUTIL_WINDOWS_TIME_ZONE_COUNT 75

/* The date-only operations read and write year, month and day only. */
typedef struct TimeUtil_Date {
   uint32_t year;    // full year, e.g. 2024
   uint32_t month;   // 1 to 12
   uint32_t day;     // from 1
   uint32_t hour;    // 0 to 23
   uint32_t minute;  // 0 to 59
   uint32_t second;  // 0 to 60 (a leap second)
} TimeUtil_Date;

typedef struct TimeUtil_OptionalDate {
   uint8_t set;
   uint32_t year;
   uint32_t month;
   uint32_t day;
} TimeUtil_OptionalDate;

/* The time of day since 1970 (gettimeofday). */
void TimeUtil_Now(int64_t *seconds, int64_t *microseconds);

/* The current time broken down in local time or UTC; a failed breakdown panics. */
void TimeUtil_GetTimeFields(bool local, TimeUtil_Date *date);

/* The fields read as local time (daylight saving left to the system); -1 when unrepresentable. */
time_t TimeUtil_MakeTime(const TimeUtil_Date *date);
/* The fields read as UTC; -1 for a year before 1970. */
time_t TimeUtil_MakeTimeUTC(const TimeUtil_Date *date);

/*
 * 0 with the seconds and nanoseconds since 1970 of a Windows file time; -1 with
 * both outputs 0 for a file time before 1970.
 */
int TimeUtil_FileTimeToUnix(int64_t *seconds, int64_t *nanoseconds, uint64_t fileTime);
uint64_t TimeUtil_UnixToFileTime(int64_t seconds, int64_t nanoseconds);

/*
 * The ctime_r text of the time without its line feed (24 characters in the
 * years 1000 to 9999), caller frees. The last two arguments are not used. A
 * time whose year ctime_r cannot print gives "<unprintable time %lld>".
 */
char *TimeUtil_TimeToString(time_t time, const char *unused1, int unused2);

/*
 * The Windows time-zone index of the local standard offset, with a new copy of
 * its name in *name (caller frees); -1 with null there when no row matches.
 */
int TimeUtil_GetWindowsTimeZone(char **name);

/*
 * True for YYYYMMDD, YYYY/MM/DD or YYYY-MM-DD holding a valid date; then year,
 * month and day are set. Nothing is written on failure.
 */
bool TimeUtil_StringToDate(TimeUtil_Date *date, const char *text);
/* The eight-digit form only. */
bool TimeUtil_DigitsToDate(TimeUtil_Date *date, const char *text);

bool TimeUtil_IsValidDateTime(const TimeUtil_Date *date);
/* Compares year, month, day, hour, minute and second in that order. */
bool TimeUtil_DateTimeLess(const TimeUtil_Date *left, const TimeUtil_Date *right);
/* An unset date is never lower; a set date is lower than an unset one. */
bool TimeUtil_DateLowerThan(const TimeUtil_OptionalDate *left, const TimeUtil_OptionalDate *right);
void TimeUtil_ClearDate(TimeUtil_OptionalDate *date);

/*
 * Day arithmetic steps one day at a time: meant for spans of days to years.
 * A day past its month's end counts as the first of the next month.
 */
/* A negative count leaves the date as it is. */
void TimeUtil_DaysAdd(TimeUtil_Date *date, int32_t days);
/*
 * False, with the date unchanged, when the first estimate (a few days more than
 * the count before the answer) falls in year 0 or earlier, so some answers in
 * year 1 are refused too.
 */
bool TimeUtil_DaysSubtract(TimeUtil_Date *date, uint32_t days);
/* Days from the first date to the second, negative when the second is earlier. */
int32_t TimeUtil_DeltaDays(const TimeUtil_Date *from, const TimeUtil_Date *to);
/* Days from today (local time) until the date; 0 for today or the past, at most TIMEUTIL_DAYS_LEFT_MAX. */
uint32_t TimeUtil_DaysLeft(const TimeUtil_Date *date);

#endif
