/* Reproducible random input for the tests that compare against other implementations. */
#ifndef QV_TESTS_MISC_RANDOMINPUT_H
#define QV_TESTS_MISC_RANDOMINPUT_H

#include <stddef.h>

#include <random>
#include <string>

inline std::string
RandomInput(std::mt19937 &gen, size_t n)
{
   std::string s(n, '\0');
   for (char &c : s) {
      c = (char)gen();
   }
   return s;
}

#endif
