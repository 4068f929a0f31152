/*
 * A text made fit for one line of a transcript or failure message: line
 * feeds and other control bytes as escapes, and at most limit bytes of the
 * text shown, with "..." after a cut.
 */
#ifndef QV_TESTS_SUPPORT_ONELINE_H
#define QV_TESTS_SUPPORT_ONELINE_H

#include <cstdio>
#include <string>

inline std::string OneLine(const std::string &text, size_t limit = std::string::npos)
{
   std::string out;
   size_t shown = text.size() < limit ? text.size() : limit;
   for (size_t i = 0; i < shown; i++) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '\n') {
         out += "\\n";
      } else if (c < 0x20 || c == 0x7f) {
         char escaped[8];
         snprintf(escaped, sizeof escaped, "\\x%02x", c);
         out += escaped;
      } else {
         out += static_cast<char>(c);
      }
   }
   return shown < text.size() ? out + "..." : out;
}

#endif
