/*
 * Answers questions about URL redirection from a JSON file: whether it is enabled, which schemes
 * to register, and which rules one scheme has. Nothing is cached: each call loads the whole file
 * into a string, parses it and works on its "data" member. The scheme list and the rule lookup go
 * on only where ConfigurationApplies accepts that member, while the plain enabled check looks at
 * "enabled" alone. Functions whose names end in "In" take the path, and their counterparts pass
 * URL_CONFIG_PATH. Exceptions from the JSON library become a logged false, except in
 * GetJSONRulesForProtocol, which lets them through to its caller.
 */
#include "link-dispatcher/urlConfig.h"

#include <json/json.h>

#include <exception>
#include <fstream>
#include <iterator>
#include <memory>

#include "link-dispatcher/unitLog.h"

// For exceptions caught while reading, filled with the reader's name and the exception's text;
// errors that the parser itself reports have their own messages.
static const char kParseFailed[] = "%s: Failed to parse url config file. Error: %s";

// Accepts a letter followed by letters, digits, '+', '-' or '.', up to the length limit. So "a+b"
// passes, while "1a" fails on its first character and "a;b" on the ';', which would otherwise
// split one list entry into two.
bool
IsValidSchemeName(const std::string &scheme)
{
   if (scheme.empty() || scheme.size() > SCHEME_NAME_MAX_LENGTH) {
      return false;
   }
   // Byte tests, not <ctype.h>: the locale must not widen what counts as a letter.
   auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
   auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
   if (!isAlpha(scheme[0])) {
      return false;
   }
   for (char c : scheme) {
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
         return false;
      }
   }
   return true;
}

/* The whole file; false when it cannot be opened. */
static bool
ReadConfigFile(const char *path, std::string &text)
{
   std::ifstream in(path, std::ios::binary);
   if (!in) {
      return false;
   }
   text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
   return true;
}

/*
 * Parses with the library's default settings (comments allowed, text after
 * the value accepted). Too deep a nesting throws; the callers catch it.
 */
static bool
ParseConfigText(const std::string &text, Json::Value &root, std::string &errors)
{
   Json::CharReaderBuilder builder;
   // The builder hands over a reader that the caller owns, so the unique_ptr frees it even when
   // parse throws.
   std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
   return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

/* Logs the three texts that decide whether the schemes apply; true when they do. */
static bool
ConfigurationApplies(const char *reader, const Json::Value &data)
{
   // A missing key, or a null "data", reads as an empty text and so fails the test below; a "data"
   // of another type, such as an array, throws.
   std::string host = data["host"].asString();
   std::string origin = data["origin"].asString();
   std::string enabled = data["enabled"].asString();
   UnitLog_Info("%s: host = (%s) origin = (%s) enabled = (%d)", reader, host.c_str(), origin.c_str(),
                enabled == "1" ? 1 : 0);
   // The comparison is on text: a JSON 1 and "1" both read as "1" and pass, but true reads as
   // "true" and does not.
   return enabled == "1" && origin == "Agent" && host == "Linux";
}

bool
IsURLRedirectionEnabledIn(const char *path)
{
   static const char kName[] = "IsURLRedirectionEnabled";
   std::string text;
   if (!ReadConfigFile(path, text)) {
      return false;
   }
   try {
      Json::Value root;
      std::string errors;
      if (!ParseConfigText(text, root, errors)) {
         UnitLog_Error("%s: Error parsing JSON: %s\n", kName, errors.c_str());
         return false;
      }
      // A missing "data" comes back as null and is refused by isObject; a root that is an array
      // throws here and ends in the catch.
      const Json::Value &data = root["data"];
      if (!data.isObject() || !data.isMember("enabled")) {
         UnitLog_Error("%s: Invalid JSON structure or missing 'enabled' key.\n", kName);
         return false;
      }
      return data["enabled"].asString() == "1";
   } catch (const std::exception &e) {
      UnitLog_Error(kParseFailed, kName, e.what());
      return false;
   }
}

bool
IsURLRedirectionEnabled()
{
   return IsURLRedirectionEnabledIn(URL_CONFIG_PATH);
}

bool
GetAllConfiguredProtocolsIn(const char *path, std::string &out)
{
   static const char kName[] = "GetAllConfiguredProtocolsForDesktopFile";
   std::string text;
   if (!ReadConfigFile(path, text)) {
      UnitLog_Error("%s: Failed to open file: %s ", kName, path);
      return false;
   }
   // Built apart from out, so that a reading that fails half-way adds nothing.
   std::string schemes;
   try {
      Json::Value root;
      std::string errors;
      if (!ParseConfigText(text, root, errors)) {
         UnitLog_Error("%s: Error parsing JSON: %s", kName, errors.c_str());
         return false;
      }
      // Asked before the lookup, because operator[] on this non-const root would insert a null
      // "data" instead of telling that it is absent.
      if (!root.isMember("data")) {
         UnitLog_Error("%s: Error: Missing 'data' field in JSON.", kName);
         return false;
      }
      const Json::Value &data = root["data"];
      if (!ConfigurationApplies(kName, data)) {
         UnitLog_Error("%s: URL redirection not enabled or not applicable for current configuration", kName);
         return false;
      }
      if (!data.isMember("protocols") || !data["protocols"].isArray()) {
         UnitLog_Error("%s: Missing or invalid 'protocols' array in JSON", kName);
         return false;
      }
      for (const Json::Value &record : data["protocols"]) {
         // A record without one of these keys gives an empty text and is skipped alone, but a
         // record that is a bare string or number throws, which drops the whole list.
         std::string protocol = record["protocol"].asString();
         std::string clientRules = record["clientRules"].asString();
         // The list becomes a desktop entry's MimeType line and command arguments: schemes only.
         if (protocol.empty() || clientRules.empty() || !IsValidSchemeName(protocol)) {
            UnitLog_Info("%s: Skipping invalid config - protocol: %s , clientRules: %s", kName, protocol.c_str(),
                         clientRules.c_str());
            continue;
         }
         // Every entry carries the prefix and its own closing ';', so entries join without a
         // separator and the list ends in ';'.
         schemes += SCHEME_HANDLER_PREFIX + protocol + ";";
      }
   } catch (const std::exception &e) {
      UnitLog_Error(kParseFailed, kName, e.what());
      return false;
   }
   // Appends to what the caller passed in; the emptiness test that follows therefore looks at the
   // old and new text together.
   out += schemes;
   if (out.empty()) {
      UnitLog_Error("%s: Not found proper configuration for protocol hence returning false", kName);
      return false;
   }
   UnitLog_Info("%s: Found protocols successfully", kName);
   return true;
}

bool
GetAllConfiguredProtocolsForDesktopFile(std::string &out)
{
   return GetAllConfiguredProtocolsIn(URL_CONFIG_PATH, out);
}

// Outputs change only when true is returned. Callers must be ready for exceptions from the JSON
// library; GetProtocolConfigIn is the variant that catches them.
bool
GetJSONRulesForProtocol(const std::string &scheme, const std::string &path, std::string &clientRules,
                        std::string &agentRules, std::string &brokerHostname, std::string &remoteItem)
{
   static const char kName[] = "GetJSONRulesForProtocol";
   std::string text;
   if (!ReadConfigFile(path.c_str(), text)) {
      UnitLog_Error("%s: Failed to open file: %s", kName, path.c_str());
      return false;
   }
   Json::Value root;
   std::string errors;
   if (!ParseConfigText(text, root, errors)) {
      UnitLog_Error("%s: Error parsing JSON: %s", kName, errors.c_str());
      return false;
   }
   const Json::Value &data = root["data"];
   if (!ConfigurationApplies(kName, data)) {
      return false;
   }
   const Json::Value wanted(scheme);
   for (const Json::Value &record : data["protocols"]) {
      // Compares JSON values, so the match is exact and case-sensitive, and a "protocol" that is
      // not a string never matches. The first matching record wins, even if its rules are empty.
      if (record["protocol"] == wanted) {
         // All four are read before any output changes: a later one may throw.
         std::string item = record["remoteItem"].asString();
         std::string broker = record["brokerHostname"].asString();
         std::string client = record["clientRules"].asString();
         std::string agent = record["agentRules"].asString();
         remoteItem.swap(item);
         brokerHostname.swap(broker);
         clientRules.swap(client);
         agentRules.swap(agent);
         return true;
      }
   }
   return false;
}

bool
GetProtocolConfigIn(const char *path, const std::string &scheme, std::string &clientRules, std::string &agentRules,
                    std::string &brokerHostname, std::string &remoteItem)
{
   try {
      return GetJSONRulesForProtocol(scheme, path, clientRules, agentRules, brokerHostname, remoteItem);
   } catch (const std::exception &e) {
      UnitLog_Error(kParseFailed, "GetProtocolConfig", e.what());
      return false;
   }
}

bool
GetProtocolConfig(const std::string &scheme, std::string &clientRules, std::string &agentRules,
                  std::string &brokerHostname, std::string &remoteItem)
{
   return GetProtocolConfigIn(URL_CONFIG_PATH, scheme, clientRules, agentRules, brokerHostname, remoteItem);
}
