/*
 * Comparison and printing of rectangles in test expectations.
 */
#ifndef QV_TESTS_SUPPORT_RTRECTTESTING_H
#define QV_TESTS_SUPPORT_RTRECTTESTING_H

#include <ostream>

#include "html5mmr/tracking/trackTypes.h"

/* Compares edges exactly, so two empty rectangles at different places are unequal. */
inline bool
operator==(const RtRect &a, const RtRect &b)
{
   return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

/* Prints edges, not a size: 10, 20, 110, 70 reads "(10,20,110,70)". */
inline std::ostream &
operator<<(std::ostream &out, const RtRect &r)
{
   return out << "(" << r.left << "," << r.top << "," << r.right << "," << r.bottom << ")";
}

#endif
