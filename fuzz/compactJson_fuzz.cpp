// The compact writer against jsoncpp's classic compact writer, and the styled
// writer against its toStyledString: the input's bytes as one string, and the
// input's tree where it reads as JSON, give the same text from both; a bound
// one byte short of the compact text refuses it, and one short of the styled
// text cuts its last byte.
#include <stdint.h>

#include <string>

#include "fuzzCheck.h"
#include "jsonText/compactJson.h"
#include "jsonText/outsideJson.h"
#include "jsonText/styledJson.h"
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
   std::string styled = value.toStyledString();
   bool cut = true;
   FuzzCheck(StyledJson_Write(value, styled.size(), &cut) == styled && !cut);
   FuzzCheck(StyledJson_Write(value, styled.size() - 1, &cut) == styled.substr(0, styled.size() - 1) && cut);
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
