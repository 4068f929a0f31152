// Parses arbitrary formats into argument arrays and prints them back through
// the checked formatter; the arguments are all one pointer to a wide text, so
// every kind reads something valid.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "misc/msgfmt.h"

namespace {

const wchar_t kWide[] = L"fuzz";
const int kPassed = 24;

int
HighestPosition(void *data, const char *pos, unsigned int posLength, const char *, unsigned int)
{
   int *highest = (int *)data;
   int n = 0;
   for (unsigned int i = 0; i < posLength && n < 100000; i++) {
      n = n * 10 + (pos[i] - '0');
   }
   if (n > *highest) {
      *highest = n;
   }
   return 0;
}

bool
GetArgs(const char *fmt, MsgFmtArg **args, int *count, char **error, ...)
{
   va_list va;
   va_start(va, error);
   bool ok = MsgFmt_GetArgsSimple(fmt, va, args, count, error);
   va_end(va);
   return ok;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string fmt((const char *)data, size);
   int highest = 0;
   if (MsgFmt_Parse(nullptr, HighestPosition, &highest, fmt.c_str()) == 0 && highest > kPassed) {
      return 0;  // it would read past the arguments passed below
   }
   MsgFmtArg *args = nullptr;
   int count = 0;
   char *error = nullptr;
   const wchar_t *w = kWide;
   if (!GetArgs(fmt.c_str(), &args, &count, &error, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w,
                w, w, w)) {
      if (error == nullptr) {
         abort();
      }
      free(error);
      return 0;
   }
   MsgFmtArg *copy = MsgFmt_DupArgs(args, count);
   char fixed[128];
   int fixedLength = MsgFmt_FormatArgs(fixed, sizeof fixed, fmt.c_str(), copy, count);
   // Huge widths are valid but would only measure the allocator.
   if (fixedLength >= 0 && fixedLength < 1 << 20) {
      size_t length = 0;
      char *text = MsgFmt_FormatArgsAlloc(&length, fmt.c_str(), copy, count);
      if (text == nullptr || length != (size_t)fixedLength || strncmp(text, fixed, sizeof fixed - 1) != 0) {
         abort();
      }
      free(text);
   }
   MsgFmt_ReleaseArgs(copy, count);
   MsgFmt_ReleaseArgs(args, count);
   return 0;
}
