// Decodes arbitrary text with every decoder and checks that they agree with
// each other, stay inside their destinations, and that what they accept
// re-encodes to a text that decodes to the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzzCheck.h"
#include "misc/base64.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const char *text = (const char *)data;
   std::vector<uint8_t> out(size + 1);
   size_t counted;
   bool countedOk = Base64_DecodeBufferTo(text, size, out.data(), out.size(), &counted);

   std::string terminated(text, size);  // stops at the first NUL, as the counted form does
   size_t plain;
   std::vector<uint8_t> out2(size + 1);
   bool plainOk = Base64_DecodeTo(terminated.c_str(), out2.data(), out2.size(), &plain);
   FuzzCheck(countedOk == plainOk && counted == plain);
   FuzzCheck(counted <= size * 3 / 4);
   if (!countedOk) {
      FuzzCheck(counted == 0);
      return 0;
   }
   FuzzCheck(memcmp(out.data(), out2.data(), counted) == 0);

   // The exact-size destination is enough, one byte less is not.
   if (counted > 0) {
      std::vector<uint8_t> tight(counted);
      size_t n;
      FuzzCheck(Base64_DecodeTo(terminated.c_str(), tight.data(), counted, &n) && n == counted);
      FuzzCheck(!Base64_DecodeTo(terminated.c_str(), tight.data(), counted - 1, &n) && n == 0);
   }

   uint8_t *fresh;
   size_t freshCount;
   if (Base64_DecodeNew(terminated.c_str(), &fresh, &freshCount)) {
      FuzzCheck(freshCount == counted && memcmp(fresh, out.data(), counted) == 0);
      FuzzCheck(freshCount <= Base64_DecodedSize(terminated.c_str(), strlen(terminated.c_str())));
      free(fresh);
   }

   char *again;
   FuzzCheck(Base64_EncodeNew(out.data(), counted, &again));
   FuzzCheck(Base64_IsValid(again, strlen(again)));
   size_t back;
   FuzzCheck(Base64_DecodeTo(again, out2.data(), out2.size(), &back) && back == counted);
   FuzzCheck(memcmp(out2.data(), out.data(), counted) == 0);
   free(again);
   return 0;
}
