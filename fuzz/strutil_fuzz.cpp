// Runs the token, number and capacity parsers over arbitrary text. Under the
// sanitizers any out-of-range conversion is a failure; the checks here are
// that tokens never contain a delimiter and the index only moves forward.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzzCheck.h"
#include "misc/strutil.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text((const char *)data, size);
   const char *s = text.c_str();

   uint64_t bytes;
   for (uint64_t unit : {1ULL, 512ULL, 1ULL << 40}) {
      if (StrUtil_ParseCapacity(&bytes, s, unit)) {
         uint64_t sectors;
         FuzzCheck(StrUtil_ParseCapacitySectors(&sectors, s, unit));
         FuzzCheck(sectors == bytes / 512 + (bytes % 512 + 256) / 512);
      }
   }
   int32_t i32;
   uint32_t u32;
   int64_t i64;
   uint64_t u64;
   double d;
   FuzzCheck(StrUtil_ParseInt32(&i32, s) == StrUtil_ParseUint32(&u32, s));
   StrUtil_ParseInt64(&i64, s);
   StrUtil_ParseUint64(&u64, s);
   StrUtil_ParseDouble(&d, s);
   const char *cursor = s;
   if (StrUtil_NextUint32(&u32, &cursor)) {
      FuzzCheck(cursor > s && cursor <= s + strlen(s));
   }

   uint32_t index = 0;
   char *token;
   while ((token = StrUtil_NextToken(&index, s, ",; ")) != nullptr) {
      FuzzCheck(*token != '\0' && strpbrk(token, ",; ") == nullptr);
      FuzzCheck(index <= strlen(s));
      free(token);
   }
   char *byteSize = StrUtil_FormatByteSize(size * 1000003ULL);
   FuzzCheck(byteSize != nullptr);
   free(byteSize);
   return 0;
}
