/*
 * Parses JSON text under fixed limits: length and value count are checked before a reader is made,
 * nesting depth by the reader while it parses, and the caller's root changes only on success.
 */
#include "object/outsideJson.h"

#include <memory>

#include <json/reader.h>

#include "object/jsonPrescan.h"

namespace {

/* Built once: a builder's settings are parsed again for every reader it makes. */
const Json::CharReaderBuilder &
Settings()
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

}  // namespace

OutsideJsonResult
OutsideJson_Parse(const char *text, size_t length, Json::Value &root, std::string *errors)
{
   if (length > OUTSIDE_JSON_MAX_BYTES ||
       JsonPrescan_CountValues(text, length, OUTSIDE_JSON_MAX_VALUES) > OUTSIDE_JSON_MAX_VALUES) {
      return OUTSIDE_JSON_REFUSED;
   }
   // A zero length may come with a null text, so the reader is given a real address and an empty
   // range.
   static const char kEmpty[] = "";
   const char *begin = length == 0 ? kEmpty : text;
   // Filled apart from root, so a failed parse leaves the caller's value as it was.
   Json::Value parsed;
   try {
      std::unique_ptr<Json::CharReader> reader(Settings().newCharReader());
      if (!reader->parse(begin, begin + length, &parsed, errors)) {
         return OUTSIDE_JSON_UNREADABLE;
      }
   } catch (const std::exception &e) {
      // The stack limit, for one, is thrown rather than reported.
      if (errors != nullptr) {
         *errors = e.what();
      }
      return OUTSIDE_JSON_UNREADABLE;
   }
   root.swap(parsed);
   return OUTSIDE_JSON_PARSED;
}
