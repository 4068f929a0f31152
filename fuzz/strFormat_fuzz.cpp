// Feeds arbitrary formats to the printf engine through an argument source
// that answers every request with a safe value of the asked type, so any
// format can be run; checks that fixed and growing mode agree.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "string/bsd_vsnprintf.h"

namespace {

const char kText[] = "text \xC3\xA9\xE2\x82\xAC!";
// 0xD800 is a lone surrogate and 0x110000 is one past the last Unicode code point, so wide text
// also brings values with no valid encoding.
const wchar_t kWide[] = {L'w', 0xE9, 0xD800, (wchar_t)0x110000, 0x1F600, 0};

// base must stay first: Fetch casts the base pointer it receives back to the whole FuzzSource.
struct FuzzSource {
   StrFmtArgSource base;
   uint32_t seed;
   // Count conversions write here through a pointer; the union gives room for the widest integer
   // kinds.
   union {
      long long ll;
      intmax_t j;
      size_t z;
   } countTarget;
};

bool
UsePositions(StrFmtArgSource *, const char *)
{
   return true;
}

bool
Fetch(StrFmtArgSource *base, int position, StrFmtArgType type, StrFmtArgValue *value)
{
   FuzzSource *source = (FuzzSource *)base;
   // Depends only on seed and position, so both engine runs fetch equal arguments and their
   // outputs can be compared. Seed 0, position 1 gives 40503: a non-null text, or the int 40503 %
   // 2001 - 1000 = -517.
   uint32_t x = source->seed * 2654435761u + (uint32_t)position * 40503u;
   switch (type) {
   case STRFMT_ARG_PCHAR:
      value->p = (x & 7) == 0 ? nullptr : (void *)kText;
      break;
   case STRFMT_ARG_PWCHAR:
      value->p = (x & 7) == 0 ? nullptr : (void *)kWide;
      break;
   case STRFMT_ARG_PSCHAR: case STRFMT_ARG_PSHORT: case STRFMT_ARG_PINT: case STRFMT_ARG_PLONG:
   case STRFMT_ARG_PLLONG: case STRFMT_ARG_PPTRDIFF: case STRFMT_ARG_PSIZE: case STRFMT_ARG_PINTMAX:
      value->p = &source->countTarget;
      break;
   case STRFMT_ARG_PVOID:
      value->p = (void *)(uintptr_t)x;
      break;
   case STRFMT_ARG_DOUBLE: {
      const double values[] = {0.0, -0.0, 1e-5, 1e300, -2.5, 5e-324, 1.0 / 0.0, -(0.0 / 0.0)};
      value->d = values[x % 8];
      break;
   }
   case STRFMT_ARG_LONGDOUBLE:
      value->ld = (long double)(int32_t)x / 7;
      break;
   case STRFMT_ARG_INT:
   case STRFMT_ARG_UINT:
   case STRFMT_ARG_WINT:
   case STRFMT_ARG_UNUSED:
      // Small values keep "*" widths modest; the sign still flips.
      value->i32 = (int32_t)(x % 2001) - 1000;
      break;
   default:
      // Fills bits 0 to 62, so values pass 32 bits but are never negative: x = 1 gives 2147483649.
      value->i64 = (int64_t)((uint64_t)x << 31) ^ (int64_t)x;
      break;
   }
   return true;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   std::string fmt((const char *)data + 1, size - 1);
   StrFmtOptions options = {"\3\2", ',', '.', (data[0] & 1) != 0, (data[0] & 2) != 0, (data[0] & 4) != 0};
   FuzzSource source;
   source.base.UsePositions = UsePositions;
   source.base.Fetch = Fetch;
   source.seed = data[0];

   char fixed[128];
   char *p = fixed;
   // A buffer with its size selects fixed mode; the null pointer and size 0 further down select
   // growing mode.
   int fixedLength = StrFmt_EngineWith(&p, sizeof fixed, fmt.c_str(), &options, &source.base);
   if (fixedLength < 0 || fixedLength > 1 << 20) {
      return 0;
   }
   char *grown = nullptr;
   int grownLength = StrFmt_EngineWith(&grown, 0, fmt.c_str(), &options, &source.base);
   // The text may be shorter than the returned length, since a "%c" given zero puts a NUL inside
   // it. Only the first 127 characters are compared, because fixed mode cuts there.
   if (grownLength != fixedLength || grown == nullptr || strlen(grown) > (size_t)grownLength ||
       strncmp(grown, fixed, sizeof fixed - 1) != 0) {
      abort();
   }
   free(grown);
   return 0;
}
