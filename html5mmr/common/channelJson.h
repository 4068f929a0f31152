/*
 * Reading the JSON texts of the browser extension and of the client. Both
 * are outside input: nothing they hold may end the process. A root that is
 * not an object counts as a text that does not parse, and a member of the
 * wrong kind reads as if it were missing (null, 0 or the empty text), so no
 * read below throws.
 */
#ifndef QV_HTML5MMR_COMMON_CHANNELJSON_H
#define QV_HTML5MMR_COMMON_CHANNELJSON_H

#include <cstdint>
#include <string>

#include <json/value.h>

/* Reads the text with OutsideJson_Parse in the classic reader's forms; true
 * only for a JSON object. A text beyond its bounds is refused as one that does
 * not parse. */
bool ChannelJson_ParseObject(const std::string &text, Json::Value &root);

/* The member, or null when value is no object or lacks it. */
Json::Value ChannelJson_Member(const Json::Value &value, const char *key);
bool ChannelJson_Has(const Json::Value &value, const char *key);

/* A scalar as text (a number or a boolean in its JSON form); "" for null,
 * objects and arrays. */
std::string ChannelJson_AsText(const Json::Value &value);
/* A value that converts to a 32-bit integer (a boolean as 0 or 1, a real in
 * range truncated); 0 otherwise. */
int32_t ChannelJson_AsInt(const Json::Value &value);

std::string ChannelJson_Text(const Json::Value &object, const char *key);
int32_t ChannelJson_Int(const Json::Value &object, const char *key);

/* The protocol's compact form, ending in a line feed (CompactJson_Write). */
std::string ChannelJson_Write(const Json::Value &value);
/* The same into text for a text that goes on to a peer: false when it would be
 * longer than OUTSIDE_JSON_MAX_BYTES, the largest text the reader takes. */
bool ChannelJson_WriteBounded(const Json::Value &value, std::string &text);

#endif
