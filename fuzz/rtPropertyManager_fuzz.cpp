// Reading arbitrary text into a property bag: no crash, no over-read; whatever
// was read serialises to a text that reads back as the same bag; and escaping
// any text then undoing it gives the text back.

#include <stdint.h>

#include <string>

#include "fuzzCheck.h"
#include "object/rtPropertyManager.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);

   RtPropertyManager bag;
   bool whole = bag.Deserialize(text);
   FuzzCheck(!whole || bag.GetCount() <= text.size() / 2 + 1);
   std::string serialised = bag.Serialize();
   RtPropertyManager again;
   FuzzCheck(again.Deserialize(serialised));
   FuzzCheck(again.GetCount() == bag.GetCount() && again.Serialize() == serialised);
   FuzzCheck(again.Dump(1) == bag.Dump(1));

   std::string unescaped;
   if (RtPropertyManager::Unescape(text, unescaped)) {
      FuzzCheck(unescaped.size() <= text.size());
   }

   std::string escaped;
   RtPropertyManager::Escape(text, escaped);
   FuzzCheck(escaped.find(',') == std::string::npos);
   std::string back;
   FuzzCheck(RtPropertyManager::Unescape(escaped, back) && back == text);
   return 0;
}
