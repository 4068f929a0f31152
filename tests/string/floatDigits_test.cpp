#include "string/floatDigits.h"

#include <float.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>

namespace {

const size_t kBufferSize = 349;

/* One conversion's whole answer, so that a mismatch shows every part of it. */
struct Digits {
   int result;
   std::string text;
   int decimalExponent;
   int negative;

   bool operator==(const Digits &o) const
   {
      return result == o.result &&
             (result != 0 || (text == o.text && decimalExponent == o.decimalExponent && negative == o.negative));
   }
};

std::ostream &
operator<<(std::ostream &os, const Digits &d)
{
   return os << d.result << " \"" << d.text << "\" exponent " << d.decimalExponent << " negative " << d.negative;
}

template <typename Convert>
Digits
Run(Convert convert, double value, int ndigit, size_t size)
{
   char buf[kBufferSize];
   memset(buf, 'x', sizeof buf);
   Digits d{};
   d.result = convert(value, ndigit, &d.decimalExponent, &d.negative, buf, size);
   if (d.result == 0) {
      d.text = buf;
   }
   return d;
}

/* Both forms of ours against the C library's fcvt_r and ecvt_r, the oracle they reproduce. */
void
ExpectSameAsLibrary(double value, int ndigit, size_t size = kBufferSize)
{
   EXPECT_EQ(Run(fcvt_r, value, ndigit, size), Run(FloatDigits_Fixed, value, ndigit, size))
      << "fixed " << ndigit << " of " << value << " (size " << size << ")";
   EXPECT_EQ(Run(ecvt_r, value, ndigit, size), Run(FloatDigits_Significant, value, ndigit, size))
      << "significant " << ndigit << " of " << value << " (size " << size << ")";
}

}  // namespace

/*
 * Zeros of both signs, ties that round to even, values just below a tie that
 * the significant form's scaling rounds up (0.15), carries into a new digit,
 * the extremes of the range, subnormals, the special values, and digit counts
 * from left of the point to past the library's cap of 17.
 */
TEST(FloatDigits, EdgeValuesMatchTheLibrary)
{
   const double values[] = {0.0,     0.5,      1.5,     2.5,     0.15,    0.25,    9.9999995, 0.099999999,
                            999999.5, 1234.5678, 1e-5,  0.0001,  1e22,    1e23,    1e300,     DBL_MAX,
                            DBL_MIN, 5e-324,   1e-320,  123456789012345678.0, 4503599627370497.5,
                            HUGE_VAL, NAN};
   for (double v : values) {
      for (int ndigit = -5; ndigit <= 40; ndigit++) {
         ExpectSameAsLibrary(v, ndigit);
         ExpectSameAsLibrary(-v, ndigit);
      }
   }
}

/* Random bit patterns (every magnitude, NaNs included) and decimal-looking values. */
TEST(FloatDigits, RandomValuesMatchTheLibrary)
{
   std::mt19937_64 random(2024);
   for (int i = 0; i < 30000; i++) {
      uint64_t bits = random();
      double any;
      memcpy(&any, &bits, sizeof any);
      int ndigit = static_cast<int>(random() % 24) - 3;
      ExpectSameAsLibrary(any, ndigit);
      double decimal = static_cast<double>(random() % 100000000) / static_cast<double>(1 + random() % 10000);
      ExpectSameAsLibrary(decimal, ndigit);
      if (HasFailure()) {
         return;
      }
   }
}

/* A text and its NUL that do not fit fail as the library's do. */
TEST(FloatDigits, TooSmallBuffersFail)
{
   for (size_t size : {0, 1, 4, 8, 12}) {
      ExpectSameAsLibrary(1234.5678, 6, size);
      ExpectSameAsLibrary(-HUGE_VAL, 6, size);
   }
}
