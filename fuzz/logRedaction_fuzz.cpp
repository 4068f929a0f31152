// Texts that reach the log redaction come from the browser and the client:
// the first three bytes pick a message id, the trace switches and a member
// name, the rest is the text. Nothing may crash or throw, and the results
// keep their promises.
#include <cstdint>
#include <string>

#include "fuzzCheck.h"
#include "html5mmr/server/logRedaction.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const uint32_t kIds[] = {43, 44, 51, 68, 90, 303, 310, 999, 0xFFFFFFFFu, 5002, 3, 2};
   static const uint32_t kFlags[] = {0, 0x400, 0x800, 0xC00};
   static const char *const kMembers[] = {"username", "credential", "code", "xPos", "yPos", "clientScript", ""};
   uint8_t pick[3] = {0, 0, 0};
   for (size_t i = 0; i < 3 && i < size; i++) {
      pick[i] = data[i];
   }
   const std::string text = size > 3 ? std::string((const char *)data + 3, size - 3) : std::string();
   const uint32_t id = kIds[pick[0] % (sizeof kIds / sizeof kIds[0])];
   TraceLogFlags = kFlags[pick[1] % 4];

   std::string redacted = RedactMessageForLog(id, text);
   if ((TraceLogFlags & 0x800) != 0 && (id == 51 || id == 68 || id == 90)) {
      FuzzCheck(redacted.empty());
   }
   std::string shortened = ShortenClientScriptForLog(redacted);
   FuzzCheck(shortened == redacted || (!shortened.empty() && shortened.back() == '\n'));

   std::string masked = text;
   bool replaced = MaskJsonMemberForLog(kMembers[pick[2] % (sizeof kMembers / sizeof kMembers[0])], "********", masked);
   FuzzCheck(replaced || masked == text);
   return 0;
}
