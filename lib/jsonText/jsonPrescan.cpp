#include "jsonText/jsonPrescan.h"

#include <string.h>

namespace {

size_t
NextQuote(const char *text, size_t at, size_t length)
{
   const char *found = static_cast<const char *>(memchr(text + at, '"', length - at));
   return found == nullptr ? length : (size_t)(found - text);
}

/* Where the string whose opening quote is at text[from - 1] ends: just past its closing quote. */
size_t
SkipString(const char *text, size_t from, size_t length)
{
   // Only a quote or a backslash matters inside a string: jump from one to the next. The next quote is searched
   // again only once an escape passed it, so a string full of escapes is still read once.
   size_t at = from;
   size_t quote = NextQuote(text, at, length);
   for (;;) {
      const char *slash = static_cast<const char *>(memchr(text + at, '\\', quote - at));
      if (slash == nullptr) {
         return quote == length ? length : quote + 1;
      }
      at = (size_t)(slash - text) + 2;
      if (at >= length) {
         return length;
      }
      if (at > quote) {
         quote = NextQuote(text, at, length);
      }
   }
}

/* Past a comment whose "/" is at text[at]; a "/" that starts no comment is one byte. */
size_t
SkipComment(const char *text, size_t at, size_t length)
{
   if (at + 1 >= length) {
      return length;
   }
   if (text[at + 1] == '*') {
      // The "*" of the opening cannot close it: "/*/" is still open.
      for (size_t i = at + 2; i + 1 < length; i++) {
         if (text[i] == '*' && text[i + 1] == '/') {
            return i + 2;
         }
      }
      return length;
   }
   if (text[at + 1] == '/') {
      for (size_t i = at + 2; i < length; i++) {
         if (text[i] == '\n' || text[i] == '\r') {
            return i + 1;
         }
      }
      return length;
   }
   return at + 1;
}

}  // namespace

size_t
JsonPrescan_CountValues(const char *text, size_t length, size_t limit)
{
   size_t count = 0;
   size_t at = 0;
   while (at < length) {
      switch (text[at]) {
      case '"':
         at = SkipString(text, at + 1, length);
         continue;
      case '/':
         at = SkipComment(text, at, length);
         continue;
      case '[':
      case '{':
      case ',':
      case ':':
         if (++count > limit) {
            return limit + 1;
         }
         break;
      default:
         break;
      }
      at++;
   }
   return count;
}
