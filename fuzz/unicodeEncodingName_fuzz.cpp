// Encoding-name lookup with arbitrary names: every answer is a registry row or
// a miss, and a supported answer names an encoding that maps back to a row.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzzCheck.h"
#include "unicode/unicodeSimpleTypes.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static unsigned runs;
   std::string name((const char *)data, size);
   name = name.substr(0, strnlen(name.c_str(), name.size()));

   int32_t row = UnicodeIANALookup(name.c_str());
   FuzzCheck(row >= -1 && row < UNICODE_REGISTRY_ROWS);
   UnicodeEncoding encoding = Unicode_EncodingFromName(name.c_str());
   if (encoding != STRING_ENCODING_UNKNOWN) {
      FuzzCheck(Unicode_EncodingInRange(encoding) && row >= 0);
      const char *preferred = Unicode_EncodingEnumToName(encoding);
      FuzzCheck(UnicodeIANALookup(preferred) >= 0);
   }
   // The cache keeps every distinct name that matched; start afresh now and then.
   if (++runs % 4096 == 0) {
      UnicodeFreeNameCache();
   }
   return 0;
}
