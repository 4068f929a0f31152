/* How often a piece of text occurs in a captured output (overlapping occurrences count). */
#ifndef QV_TESTS_SUPPORT_TEXTCOUNT_H
#define QV_TESTS_SUPPORT_TEXTCOUNT_H

#include <string>

inline size_t
CountOf(const std::string &text, const std::string &piece)
{
   size_t n = 0;
   for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
      n++;
   }
   return n;
}

#endif
