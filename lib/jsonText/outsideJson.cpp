#include "jsonText/outsideJson.h"

#include <memory>

#include <json/reader.h>

#include "jsonText/jsonPrescan.h"

namespace {

/* Built once: a builder's settings are parsed again for every reader it makes. */
const Json::CharReaderBuilder &
HostSettings()
{
   static const Json::CharReaderBuilder builder = [] {
      Json::CharReaderBuilder b;
      b["allowComments"] = true;
      b["collectComments"] = false;
      b["stackLimit"] = OUTSIDE_JSON_MAX_DEPTH;
      return b;
   }();
   return builder;
}

/*
 * The classic reader is the only one of jsoncpp's that refuses a '+' before a
 * number; the builder's readers take it, whatever their settings. Its nesting
 * limit is built in, and is OUTSIDE_JSON_MAX_DEPTH. It is marked deprecated
 * in favour of the builders.
 */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool
ClassicParse(const char *begin, const char *end, Json::Value *root, std::string *errors)
{
   Json::Reader reader(Json::Features::all());
   if (reader.parse(begin, end, *root, false)) {
      return true;
   }
   if (errors != nullptr) {
      *errors = reader.getFormattedErrorMessages();
   }
   return false;
}
#pragma GCC diagnostic pop

}  // namespace

OutsideJsonResult
OutsideJson_Parse(OutsideJsonForms forms, const char *text, size_t length, Json::Value &root, std::string *errors)
{
   if (length > OUTSIDE_JSON_MAX_BYTES ||
       JsonPrescan_CountValues(text, length, OUTSIDE_JSON_MAX_VALUES) > OUTSIDE_JSON_MAX_VALUES) {
      return OUTSIDE_JSON_REFUSED;
   }
   static const char kEmpty[] = "";
   const char *begin = length == 0 ? kEmpty : text;
   Json::Value parsed;
   try {
      bool ok;
      if (forms == OUTSIDE_JSON_HOST_FORMS) {
         std::unique_ptr<Json::CharReader> reader(HostSettings().newCharReader());
         ok = reader->parse(begin, begin + length, &parsed, errors);
      } else {
         ok = ClassicParse(begin, begin + length, &parsed, errors);
      }
      if (!ok) {
         return OUTSIDE_JSON_UNREADABLE;
      }
   } catch (const std::exception &e) {
      // The nesting limit, for one, is thrown rather than reported.
      if (errors != nullptr) {
         *errors = e.what();
      }
      return OUTSIDE_JSON_UNREADABLE;
   }
   root.swap(parsed);
   return OUTSIDE_JSON_PARSED;
}
