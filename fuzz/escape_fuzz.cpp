// Undoing hexadecimal escapes on arbitrary bytes, and escaping then undoing:
// no crash, no over-read, the exact bytes back, and the other escapes' sizes.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzzCheck.h"
#include "misc/escape.h"

// Each result buffer is released with free() once its check has passed, and a failed check aborts
// before that. The hex and quoting calls take bytes with a length, so NULs inside the input reach
// them; the later calls take C strings.
extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   // The first byte is the escape byte, the second seeds the table.
   if (size < 2) {
      return 0;
   }
   char esc = static_cast<char>(data[0]);
   uint8_t seed = data[1];
   const uint8_t *in = data + 2;
   size_t inSize = size - 2;

   size_t undoneSize = 0;
   char *undone = Escape_UndoHex(esc, in, inSize, &undoneSize);
   FuzzCheck(undone != nullptr && undoneSize <= inSize && undone[undoneSize] == '\0');
   char small[8];
   // The terminating NUL needs room too: 7 undone bytes fit in the 8, while 8 must be reported as
   // not fitting.
   FuzzCheck(Escape_UndoHexTo(esc, in, inSize, small, sizeof small) == (undoneSize < sizeof small));
   free(undone);

   int table[ESCAPE_TABLE_SIZE];
   for (int b = 0; b < ESCAPE_TABLE_SIZE; b++) {
      // Marks one byte value in four, placed by the seed's low two bits: seed 1 marks 3, 7, 11 and
      // so on.
      table[b] = ((b * 37 + seed) & 3) == 0;
   }
   // Without this, an input that already holds the escape byte and two hex digits would shrink on
   // the way back.
   table[static_cast<uint8_t>(esc)] = 1;
   size_t escapedSize = 0;
   char *escaped = Escape_HexWithByte(esc, table, in, inSize, &escapedSize);
   FuzzCheck(escaped != nullptr && escapedSize >= inSize && escapedSize <= 3 * inSize);
   char *back = Escape_UndoHex(esc, escaped, escapedSize, &undoneSize);
   FuzzCheck(back != nullptr && undoneSize == inSize && memcmp(back, in, inSize) == 0);
   free(back);
   free(escaped);

   size_t quotedSize = 0;
   char *quoted = Escape_ShellQuote(in, inSize, &quotedSize);
   FuzzCheck(quoted != nullptr && quotedSize >= inSize + 2 && quoted[0] == '\'' && quoted[quotedSize - 1] == '\'');
   free(quoted);

   std::string text(reinterpret_cast<const char *>(in), inSize);
   // Cuts at the first NUL, so that size() equals the length the C functions see.
   text.resize(strlen(text.c_str()));
   char *removed = Escape_RemoveEscapes(esc, text.c_str());
   FuzzCheck(removed != nullptr && strlen(removed) <= text.size());
   free(removed);
   const char *found = Escape_FindUnescaped(esc, text.c_str(), ',');
   FuzzCheck(found == nullptr || (*found == ',' && found >= text.c_str() && found < text.c_str() + text.size()));
   FuzzCheck(Escape_DecodeBackslashInPlace(&text[0]) <= text.size());
   return 0;
}
