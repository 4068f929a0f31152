#include "string/floatDigits.h"

#include <math.h>
#include <string.h>

#include <charconv>

namespace {

/* Below this the scaling by tens of the significant-digit form would overflow its factor. */
const double kSmallestScaled = 1.0e-307;
const int kSmallestScaledExponent = -307;

bool
IsDigit(char c)
{
   return c >= '0' && c <= '9';
}

/*
 * The text printf's "%.*f" gives for value, into buf, and its length; -1 when
 * it and a NUL do not fit. Exact conversion rounding half to even, which is
 * what printf does in the default rounding mode.
 */
int
FixedText(double value, int precision, char *buf, size_t size)
{
   if (size == 0) {
      return -1;
   }
   if (!isfinite(value)) {
      const char *word = isnan(value) ? (signbit(value) ? "-nan" : "nan") : (signbit(value) ? "-inf" : "inf");
      size_t length = strlen(word);
      if (length >= size) {
         return -1;
      }
      memcpy(buf, word, length + 1);
      return (int)length;
   }
   std::to_chars_result r = std::to_chars(buf, buf + size - 1, value, std::chars_format::fixed, precision);
   if (r.ec != std::errc()) {
      return -1;
   }
   *r.ptr = '\0';
   return (int)(r.ptr - buf);
}

}  // namespace

int
FloatDigits_Fixed(double value, int ndigit, int *decimalExponent, int *negative, char *buf, size_t size)
{
   if (buf == nullptr) {
      return -1;
   }
   int left = 0;
   if (isfinite(value)) {
      *negative = signbit(value) != 0;
      if (*negative) {
         value = -value;
      }
      // Rounding to the left of the point: scale down, and put the zeros back at the end.
      while (ndigit < 0) {
         double scaled = value * 0.1;
         if (scaled < 1.0) {
            ndigit = 0;
            break;
         }
         value = scaled;
         left++;
         ndigit++;
      }
   } else {
      *negative = 0;
   }

   int n = FixedText(value, ndigit < FLOATDIGITS_MAX_DIGITS ? ndigit : FLOATDIGITS_MAX_DIGITS, buf, size);
   if (n < 0) {
      return -1;
   }
   int i = 0;
   while (i < n && IsDigit(buf[i])) {
      i++;
   }
   *decimalExponent = i;
   if (i == 0) {
      return 0;  // infinity or NaN
   }
   if (i < n) {
      do {
         i++;
      } while (i < n && !IsDigit(buf[i]));
      if (*decimalExponent == 1 && buf[0] == '0' && value != 0.0) {
         // No leading zeros: each one skipped moves the point one place left.
         (*decimalExponent)--;
         while (i < n && buf[i] == '0') {
            (*decimalExponent)--;
            i++;
         }
      }
      int kept = *decimalExponent > 0 ? *decimalExponent : 0;
      memmove(buf + kept, buf + i, n - i);
      buf[n - (i - kept)] = '\0';
   }
   if (left > 0) {
      *decimalExponent += left;
      int last = (int)size - 1;
      if (last > n) {
         while (left-- > 0 && n < last) {
            buf[n++] = '0';
         }
         buf[n] = '\0';
      }
   }
   return 0;
}

int
FloatDigits_Significant(double value, int ndigit, int *decimalExponent, int *negative, char *buf,
                        size_t size)
{
   int exponent = 0;
   if (isfinite(value) && value != 0.0) {
      double d = value < 0.0 ? -value : value;
      double f = 1.0;
      // Subnormal values are scaled up first: the factor for them would overflow.
      if (d < kSmallestScaled) {
         value /= kSmallestScaled;
         d = value < 0.0 ? -value : value;
         exponent += kSmallestScaledExponent;
      }
      if (d < 1.0) {
         do {
            f *= 10.0;
            exponent--;
         } while (d * f < 1.0);
         value *= f;
      } else if (d >= 10.0) {
         do {
            f *= 10.0;
            exponent++;
         } while (d >= f * 10.0);
         value /= f;
      }
   }

   if (ndigit <= 0 && size > 0) {
      buf[0] = '\0';
      *decimalExponent = 1;
      *negative = isfinite(value) ? signbit(value) != 0 : 0;
   } else {
      int digits = ndigit < FLOATDIGITS_MAX_DIGITS ? ndigit : FLOATDIGITS_MAX_DIGITS;
      if (FloatDigits_Fixed(value, digits - 1, decimalExponent, negative, buf, size) != 0) {
         return -1;
      }
   }
   *decimalExponent += exponent;
   return 0;
}
