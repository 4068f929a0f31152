/*
 * jsoncpp's classic reader, comments collected, and its classic compact
 * writer, as oracles: the forms the protocols' texts were written for. A text
 * nested too deep for the reader counts as one it fails on.
 */
#ifndef QV_TESTS_SUPPORT_CLASSICJSON_H
#define QV_TESTS_SUPPORT_CLASSICJSON_H

#include <exception>
#include <string>

#include <json/reader.h>
#include <json/writer.h>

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

/* The compact form, FastWriter's with its default settings. */
inline std::string
ClassicJsonWrite(const Json::Value &value)
{
   Json::FastWriter writer;
   return writer.write(value);
}
#pragma GCC diagnostic pop

#endif
