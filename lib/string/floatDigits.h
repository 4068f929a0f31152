/*
 * Decimal digits of a double, as the C library's fcvt_r and ecvt_r give them
 * (the same digits, signs, decimal exponents and failures), without their
 * detour through snprintf.
 *
 * FloatDigits_Fixed rounds to ndigit digits after the point, at most
 * FLOATDIGITS_MAX_DIGITS of them (a negative ndigit rounds to the left of the
 * point); leading zeros are dropped and *decimalExponent says where the point
 * goes. FloatDigits_Significant keeps ndigit significant digits, at most
 * FLOATDIGITS_MAX_DIGITS: it first scales the value into [1, 10) with
 * floating-point steps by tens, so a value within rounding error of a tie may
 * round away from the nearer digit, as ecvt_r does.
 *
 * Infinity and NaN give "inf", "-inf", "nan" or "-nan" with the sign 0 and
 * the exponent 0. Both answer 0, or -1 when the text and its NUL do not fit
 * in size bytes. Reentrant; the rounding mode is always to nearest.
 */
#ifndef QV_STRING_FLOATDIGITS_H
#define QV_STRING_FLOATDIGITS_H

#include <stddef.h>

/* The C library's cap on the digits that its conversions produce. */
#define FLOATDIGITS_MAX_DIGITS 17

int FloatDigits_Fixed(double value, int ndigit, int *decimalExponent, int *negative, char *buf, size_t size);
int FloatDigits_Significant(double value, int ndigit, int *decimalExponent, int *negative, char *buf,
                            size_t size);

#endif
