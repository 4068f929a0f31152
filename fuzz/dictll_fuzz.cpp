// The dictionary line parser on arbitrary bytes: every line that defines an
// entry marshals to a canonical line that parses back to the same name and
// value, and that canonical line is a fixed point.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "dict/dictll.h"
#include "fuzzCheck.h"

namespace {

std::string
MarshalOf(const char *name, const char *value)
{
   DynBuf buf;
   DynBuf_InitEmpty(&buf);
   FuzzCheck(DictLL_MarshalLine(&buf, name, value));
   std::string text(buf.data, buf.size);
   DynBuf_FreeStorage(&buf);
   return text;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const char *p = reinterpret_cast<const char *>(data);
   const char *end = p + size;
   while (p != nullptr && p < end) {
      char *line;
      char *name;
      char *value;
      const char *next = DictLL_UnmarshalLine(p, (size_t)(end - p), &line, &name, &value);
      FuzzCheck(next != nullptr && next > p && next <= end && line != nullptr);
      FuzzCheck((name == nullptr) == (value == nullptr));
      FuzzCheck(strchr(line, '\n') == nullptr);
      if (name != nullptr) {
         FuzzCheck(*name != '\0' && strpbrk(name, " \t#=") == nullptr);
         std::string canonical = MarshalOf(name, value);
         char *line2;
         char *name2;
         char *value2;
         const char *next2 = DictLL_UnmarshalLine(canonical.data(), canonical.size(), &line2, &name2, &value2);
         FuzzCheck(next2 == canonical.data() + canonical.size());
         FuzzCheck(name2 != nullptr && strcmp(name, name2) == 0 && strcmp(value, value2) == 0);
         FuzzCheck(MarshalOf(name2, value2) == canonical);
         free(line2);
         free(name2);
         free(value2);
      }
      free(line);
      free(name);
      free(value);
      p = next;
   }
   return 0;
}
