/*
 * jsoncpp's classic reader, comments collected, as an oracle: the forms the
 * protocols' texts were written for. A text nested too deep for it counts as
 * one it fails on.
 */
#ifndef QV_TESTS_SUPPORT_CLASSICJSON_H
#define QV_TESTS_SUPPORT_CLASSICJSON_H

#include <exception>
#include <string>

#include <json/reader.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
inline bool
ClassicJsonParse(const std::string &text, Json::Value &root)
{
   try {
      Json::Reader reader;
      return reader.parse(text, root, true);
   } catch (const std::exception &) {
      return false;
   }
}
#pragma GCC diagnostic pop

#endif
