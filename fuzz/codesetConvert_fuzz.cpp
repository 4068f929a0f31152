// Conversion of untrusted bytes. The first byte picks an encoding and a mode;
// the rest is the input. A lenient conversion to UTF-8 from an encoding the
// engine has never fails and always yields well-formed UTF-8; converting that
// back out leniently never fails either; Unicode strings made from the bytes
// never end the process.
#include <stdlib.h>
#include <string.h>

#include "fuzzCheck.h"
#include "misc/codeset.h"
#include "unicode/unicodeSimpleBase.h"

static const char *const kEncodings[] = {
   "UTF-8", "UTF-16LE", "UTF-16BE", "UTF-16", "UTF-32LE", "UTF-32", "ASCII", "ISO-8859-1", "ISO-8859-8-I",
   "windows-1252", "Shift_JIS", "ibm-943_P130-1999", "GBK", "Big5", "KS_C_5601-1987", "ISO-2022-JP", "UTF-7",
   "IBM437", "TIS-620", "ISO-10646-UCS-2", "ISO-10646-UCS-4",
};
static const size_t kEncodingCount = sizeof kEncodings / sizeof kEncodings[0];

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   const char *name = kEncodings[data[0] % kEncodingCount];
   int mode = (data[0] / kEncodingCount) % 3;
   const char *input = (const char *)data + 1;
   size_t length = size - 1;

   char *utf8 = nullptr;
   size_t utf8Length = 0;
   bool ok = CodeSet_ConvertAlloc(name, input, length, "UTF-8", mode, &utf8, &utf8Length);
   if (mode != CODESET_MODE_STRICT) {
      FuzzCheck(ok && Utf8_IsValidBuffer(utf8, utf8Length));
      char *back = nullptr;
      FuzzCheck(CodeSet_ConvertAlloc("UTF-8", utf8, utf8Length, name, mode, &back, nullptr));
      free(back);
   } else {
      FuzzCheck(!ok || Utf8_IsValidBuffer(utf8, utf8Length));
   }
   free(utf8);

   char *text = Unicode_AllocWithLength(input, (ssize_t)length, Unicode_EncodingFromName(name));
   FuzzCheck(text != nullptr && Utf8_IsValidString(text));
   free(text);
   (void)CodeSet_CheckBuffer(input, length, name);
   return 0;
}
