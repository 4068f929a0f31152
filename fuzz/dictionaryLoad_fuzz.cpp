// Loading arbitrary text into a dictionary: no crash or leak; a text that
// loads cleanly writes back to a text that loads cleanly to the same entries
// and writes back identically; typed reads of every entry stay safe.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzzCheck.h"
#include "user/dictionary.h"

namespace {

// Gives the dictionary's text as a string and frees the buffer that Dictionary_WriteToBuffer
// allocated, so callers own nothing on the heap.
std::string
WrittenText(Dictionary *dict)
{
   char *buffer = nullptr;
   size_t size = 0;
   FuzzCheck(Dictionary_WriteToBuffer(dict, &buffer, &size));
   // The reported size counts the closing NUL, and the equality also proves that no NUL sits
   // inside the text.
   FuzzCheck(buffer != nullptr && size == strlen(buffer) + 1);
   std::string text(buffer, size - 1);
   free(buffer);
   return text;
}

// Flattens the entries to "name=text" in walk order, so comparing two results checks order as well
// as content.
std::vector<std::string>
EntriesOf(const Dictionary *dict)
{
   std::vector<std::string> entries;
   Dictionary_ForEachEntry(
      dict,
      [](const char *name, const char *text, int32_t, void *out) {
         // A null text gets a marker, because appending a null pointer to a std::string is
         // undefined.
         static_cast<std::vector<std::string> *>(out)->push_back(std::string(name) + "=" + (text ? text : "<null>"));
      },
      &entries, true);
   return entries;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   // The loader gets a C string, so the input ends at its first NUL: "a=1\0b=2" becomes "a=1".
   text.resize(strlen(text.c_str()));

   Dictionary *dict = Dictionary_New();
   bool loaded = DictionaryLoadBuffer(dict, text.c_str(), false, 0, nullptr);
   if (loaded) {
      std::string written = WrittenText(dict);
      Dictionary *again = Dictionary_New();
      FuzzCheck(DictionaryLoadBuffer(again, written.c_str(), false, 0, nullptr));
      FuzzCheck(EntriesOf(again) == EntriesOf(dict));
      FuzzCheck(WrittenText(again) == written);
      Dictionary_Delete(again);
   }

   // Names are copied out first, because the loop below also sets entries and must not do so in
   // the middle of a walk.
   std::vector<std::string> names;
   Dictionary_ForEachEntry(
      dict, [](const char *name, const char *, int32_t, void *out) { static_cast<std::vector<std::string> *>(out)->push_back(name); },
      &names, true);
   for (size_t i = 0; i < names.size(); i++) {
      const char *name = names[i].c_str();
      // The index picks the access: entries 0, 5 and 10 are read as int32, while 4 and 9 are
      // overwritten with 7.
      switch (i % 5) {
      case 0:
         Dictionary_GetInt32Fmt(dict, 1, "%s", name);
         break;
      case 1:
         Dictionary_GetBoolFmt(dict, true, "%s", name);
         break;
      case 2:
         Dictionary_GetDoubleFmt(dict, 0.5, "%s", name);
         break;
      case 3:
         Dictionary_GetInt64Fmt(dict, 2, "%s", name);
         break;
      default:
         Dictionary_SetInt32Fmt(dict, 7, "%s", name);
         break;
      }
      // Runs after every typed access, so entries just set to 7 are read back as strings too.
      free(Dictionary_GetStringFmt(dict, "x", "%s", name));
   }
   // Typed entries write canonical lines; the text still loads.
   std::string typed = WrittenText(dict);
   Dictionary *reread = Dictionary_New();
   bool reloaded = DictionaryLoadBuffer(reread, typed.c_str(), false, 0, nullptr);
   // After a failed first load the reload still runs, but its result is not judged.
   FuzzCheck(!loaded || reloaded);
   Dictionary_Delete(reread);
   Dictionary_Delete(dict);
   return 0;
}
