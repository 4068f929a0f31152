// Expanding arbitrary configured paths and deriving names from them: no crash,
// no over-read, text without "~" or "$" back unchanged, null only past the
// chunk limit, and derived names that end in the asked-for extension.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzzCheck.h"
#include "misc/utilPath.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   text = text.substr(0, text.find('\0'));

   char *expanded = Util_ExpandString(text.c_str());
   bool special = !text.empty() && (text[0] == '~' || text.find('$') != std::string::npos);
   if (!special) {
      FuzzCheck(expanded != nullptr && text == expanded);
   } else if (expanded == nullptr) {
      // Each chunk but the first starts at a "$" or right after a "$" run's name; over the limit needs many.
      size_t dollars = 0;
      for (char c : text) {
         dollars += c == '$';
      }
      FuzzCheck(dollars * 2 + 1 > UTIL_EXPAND_MAX_CHUNKS);
   }
   free(expanded);

   size_t cut = text.find('|');
   std::string source = text.substr(0, cut);
   std::string extension = cut == std::string::npos ? "x" : text.substr(cut + 1);
   char *derived = Util_DeriveFileName(source.c_str(), nullptr, extension.c_str());
   FuzzCheck(derived != nullptr);
   size_t length = strlen(derived);
   FuzzCheck(length > extension.size() && derived[length - extension.size() - 1] == '.' &&
             extension == derived + length - extension.size());
   free(derived);
   return 0;
}
