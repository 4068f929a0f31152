/*
 * Reads and writes JSON values through forgiving accessors: a missing member or a value that does
 * not convert becomes null, empty text or 0 instead of an error. The keyed readers fetch the
 * member first, then convert it.
 */
#include "html5mmr/common/channelJson.h"

#include <cstring>

#include "jsonText/compactJson.h"
#include "jsonText/outsideJson.h"

bool ChannelJson_ParseObject(const std::string &text, Json::Value &root)
{
   // Parsing into a local leaves root as it was when the text is refused or is not an object.
   Json::Value parsed;
   if (OutsideJson_Parse(OUTSIDE_JSON_CLASSIC_FORMS, text.data(), text.size(), parsed) != OUTSIDE_JSON_PARSED ||
       !parsed.isObject()) {
      return false;
   }
   root.swap(parsed);
   return true;
}

Json::Value ChannelJson_Member(const Json::Value &value, const char *key)
{
   if (!value.isObject()) {
      return Json::Value();
   }
   const Json::Value *found = value.find(key, key + strlen(key));
   return found != nullptr ? *found : Json::Value();
}

bool ChannelJson_Has(const Json::Value &value, const char *key)
{
   // A member that holds null counts as present here, while ChannelJson_Member returns null for
   // both cases.
   return value.isObject() && value.isMember(key);
}

std::string ChannelJson_AsText(const Json::Value &value)
{
   if (value.isObject() || value.isArray() || value.isNull()) {
      return std::string();
   }
   return value.asString();
}

int32_t ChannelJson_AsInt(const Json::Value &value)
{
   // A number outside the int range, such as 3000000000, gives 0; asInt alone would throw.
   return value.isConvertibleTo(Json::intValue) ? value.asInt() : 0;
}

std::string ChannelJson_Text(const Json::Value &object, const char *key)
{
   return ChannelJson_AsText(ChannelJson_Member(object, key));
}

int32_t ChannelJson_Int(const Json::Value &object, const char *key)
{
   return ChannelJson_AsInt(ChannelJson_Member(object, key));
}

std::string ChannelJson_Write(const Json::Value &value)
{
   return CompactJson_Write(value);
}

bool ChannelJson_WriteBounded(const Json::Value &value, std::string &text)
{
   return CompactJson_WriteBounded(value, OUTSIDE_JSON_MAX_BYTES, text);
}
