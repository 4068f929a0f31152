// The UTF-8 decoder and the code-point operations on arbitrary bytes: no
// crash, no over-read, and the operations agree with one another.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzzCheck.h"
#include "unicode/unicodeSimpleOperations.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   // The first byte picks the ranges; the rest, up to a NUL, is the text.
   if (size == 0) {
      return 0;
   }
   int64_t start = data[0] & 0x7;
   // The upper five bits give 0 to 31, so the length runs from -4 to 27 and negative lengths are
   // tried too; byte 0x2A gives start 2 and length 1.
   int64_t length = static_cast<int64_t>(data[0] >> 3) - 4;
   std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
   // Cut at the first NUL, so that text.size() is the length the C-string functions see.
   text.resize(strlen(text.c_str()));
   const char *s = text.c_str();

   int64_t count = Unicode_CodePointCount(s);
   uint32_t *codePoints = nullptr;
   bool decoded = Utf8_ToCodePoints(s, &codePoints);
   FuzzCheck(decoded == (count >= 0));
   FuzzCheck(Utf8_ByteLengthOfPrefix(s, count < 0 ? 0 : count) == (count < 0 ? 0 : static_cast<int64_t>(text.size())));

   bool scalarsOnly = decoded;
   for (int64_t i = 0; decoded && i < count; i++) {
      // A decoded value above 0x10FFFF must be refused by the encoder, so the round trip is
      // demanded only without one.
      scalarsOnly = scalarsOnly && codePoints[i] <= 0x10FFFF;
   }
   char *back = nullptr;
   if (decoded) {
      FuzzCheck(Utf8_FromCodePoints(codePoints, &back) == scalarsOnly);
      FuzzCheck(!scalarsOnly || strcmp(back, s) == 0);
   }
   free(back);
   free(codePoints);

   char *sub = Unicode_Substr(s, start, length);
   FuzzCheck((sub != nullptr) == decoded || (decoded && !scalarsOnly));
   if (sub != nullptr) {
      int64_t found = Unicode_FindSubstrInRange(s, 0, -1, sub, 0, -1);
      // The piece was cut at start, so its first match cannot lie later, but may lie earlier: in
      // "aaa" with start 2 it is at 0.
      FuzzCheck(found >= 0 && found <= start);
      FuzzCheck(Unicode_FindLastSubstrInRange(s, 0, -1, sub, 0, -1) >= found);
   }
   free(sub);

   int cmp = Unicode_CompareRanges(s, start, length, s, start, length, true);
   FuzzCheck(cmp == 0 || cmp == -1);

   char *trimmed = Unicode_TrimBoth(s);
   FuzzCheck(strstr(s, trimmed) != nullptr);
   free(trimmed);
   char *folded = Unicode_CaseFold(s);
   // Folding may add half the bytes, rounded down: 2 bytes may become 3, 1 must not grow.
   FuzzCheck(strlen(folded) <= text.size() + text.size() / 2);
   free(folded);
   free(Unicode_SpliceRange(s, start, length, s, length, start));
   return 0;
}
