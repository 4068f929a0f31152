// The compact writer against jsoncpp's classic compact writer: the input's
// bytes as one string, and the input's tree where it reads as JSON, give the
// same text from both; a bound one byte short of that text refuses it.
#include <stdint.h>

#include <string>

#include "fuzzCheck.h"
#include "object/compactJson.h"
#include "object/outsideJson.h"
#include "support/classicJson.h"

namespace {

void
CheckSameText(const Json::Value &value)
{
   std::string classic = ClassicJsonWrite(value);
   FuzzCheck(CompactJson_Write(value) == classic);
   std::string bounded;
   FuzzCheck(CompactJson_WriteBounded(value, classic.size(), bounded) && bounded == classic);
   FuzzCheck(!CompactJson_WriteBounded(value, classic.size() - 1, bounded) && bounded.empty());
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const char *text = reinterpret_cast<const char *>(data);
   CheckSameText(size == 0 ? Json::Value("") : Json::Value(text, text + size));
   Json::Value root;
   if (OutsideJson_Parse(OUTSIDE_JSON_CLASSIC_FORMS, text, size, root) == OUTSIDE_JSON_PARSED) {
      CheckSameText(root);
   }
   return 0;
}
