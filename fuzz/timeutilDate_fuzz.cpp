// Parses arbitrary text as a date and checks the answer against an independent
// reading: the exact shape of the three forms, and glibc's calendar for the
// validity of the date (timegm leaves a real date's fields as they are).
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <string>

#include "fuzzCheck.h"
#include "misc/timeutil.h"

static bool
ReferenceDigits(const std::string &digits, uint32_t *y, uint32_t *m, uint32_t *d)
{
   if (digits.size() != 8 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
   }
   *y = (uint32_t)std::stoul(digits.substr(0, 4));
   *m = (uint32_t)std::stoul(digits.substr(4, 2));
   *d = (uint32_t)std::stoul(digits.substr(6, 2));
   if (*y == 0) {
      return false;
   }
   struct tm tm = {};
   tm.tm_year = (int)*y - 1900;
   tm.tm_mon = (int)*m - 1;
   tm.tm_mday = (int)*d;
   tm.tm_hour = 12;
   timegm(&tm);
   return tm.tm_year == (int)*y - 1900 && tm.tm_mon == (int)*m - 1 && tm.tm_mday == (int)*d;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text((const char *)data, size);
   text = text.c_str();  // the parsers read up to the first NUL

   std::string digits;
   if (text.size() == 8) {
      digits = text;
   } else if (text.size() == 10 && (text[4] == '/' || text[4] == '-') && text[7] == text[4]) {
      digits = text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2);
   }
   uint32_t y = 0, m = 0, d = 0;
   bool expected = !digits.empty() && ReferenceDigits(digits, &y, &m, &d);

   const TimeUtil_Date untouched = {77, 77, 77, 77, 77, 77};
   TimeUtil_Date date = untouched;
   bool ok = TimeUtil_StringToDate(&date, text.c_str());
   FuzzCheck(ok == expected);
   if (ok) {
      FuzzCheck(date.year == y && date.month == m && date.day == d && date.hour == 77 && date.second == 77);
      TimeUtil_Date valid = date;
      valid.hour = valid.minute = valid.second = 0;
      FuzzCheck(TimeUtil_IsValidDateTime(&valid));
   } else {
      FuzzCheck(memcmp(&date, &untouched, sizeof date) == 0);
   }

   TimeUtil_Date digitDate = untouched;
   FuzzCheck(TimeUtil_DigitsToDate(&digitDate, text.c_str()) == (ok && text.size() == 8));
   return 0;
}
