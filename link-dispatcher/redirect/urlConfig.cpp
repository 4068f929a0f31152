/*
 * Answers three questions from the JSON configuration: whether redirection is on, which schemes it
 * lists, and which rules belong to one scheme. Each question goes through LoadConfig, which fills
 * a local tree, and the last two then pass the tree to ConfigurationApplies before reading the
 * protocol records. The functions that take no path only supply the fixed one. jsoncpp throws when
 * a value has an unusable type, and the forms ending in "In" turn that into a logged false. The
 * functions share no mutable state, so they may be called in any order.
 */
#include "link-dispatcher/redirect/urlConfig.h"

#include <json/json.h>

#include <exception>
#include <fstream>
#include <iterator>
#include <memory>

#include "log/unitLog.h"

// Shared by the three catch blocks; its arguments are the reader's name, then the exception's
// text.
static const char kParseFailed[] = "%s: Failed to parse url config file. Error: %s";

bool
IsValidSchemeName(const std::string &scheme)
{
   // The empty test also guards scheme[0] below. A name of 64 bytes passes, one of 65 does not.
   if (scheme.empty() || scheme.size() > SCHEME_NAME_MAX_LENGTH) {
      return false;
   }
   // Byte tests, not <ctype.h>: the locale must not widen what counts as a letter.
   auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
   auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
   if (!isAlpha(scheme[0])) {
      return false;
   }
   // "svn+ssh" passes, while "9p" has already failed on its first character. Refusing ';' and
   // blanks here keeps one name from becoming two entries in a list separated by ';'.
   for (char c : scheme) {
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
         return false;
      }
   }
   return true;
}

/*
 * Reads and parses the file with the library's default settings (comments
 * allowed, text after the value accepted). When the file cannot be opened it
 * logs openFailed (null: nothing) with the path, when it does not parse
 * parseFailed with the parser's message, and answers false. Too deep a
 * nesting throws; the callers catch it.
 */
static bool
LoadConfig(const char *reader, const char *path, const char *openFailed, const char *parseFailed, Json::Value &root)
{
   std::ifstream in(path, std::ios::binary);
   if (!in) {
      if (openFailed != nullptr) {
         UnitLog_Error(openFailed, reader, path);
      }
      return false;
   }
   std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   Json::CharReaderBuilder builder;
   // newCharReader hands over ownership, so the unique_ptr frees the parser on the early return
   // and when parse throws.
   std::unique_ptr<Json::CharReader> parser(builder.newCharReader());
   std::string errors;
   if (!parser->parse(text.data(), text.data() + text.size(), &root, &errors)) {
      UnitLog_Error(parseFailed, reader, errors.c_str());
      return false;
   }
   return true;
}

/* Logs the three texts that decide whether the schemes apply; true when they do. */
static bool
ConfigurationApplies(const char *reader, const Json::Value &data)
{
   std::string host = data["host"].asString();
   std::string origin = data["origin"].asString();
   std::string enabled = data["enabled"].asString();
   UnitLog_Info("%s: host = (%s) origin = (%s) enabled = (%d)", reader, host.c_str(), origin.c_str(),
                enabled == "1" ? 1 : 0);
   // The comparisons are exact, so "agent" or "linux" in another case turns the whole
   // configuration off.
   return enabled == "1" && origin == "Agent" && host == "Linux";
}

bool
IsURLRedirectionEnabledIn(const char *path)
{
   static const char kName[] = "IsURLRedirectionEnabled";
   try {
      Json::Value root;
      // The null openFailed makes a missing file a quiet "off"; a file that does not parse is
      // still logged.
      if (!LoadConfig(kName, path, nullptr, "%s: Error parsing JSON: %s\n", root)) {
         return false;
      }
      const Json::Value &data = root["data"];
      // isObject has to come first, because isMember throws on a string or an array. A missing
      // "data" is null here and fails the same test.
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
   // Built apart from out, so that a reading that fails half-way adds nothing.
   std::string schemes;
   try {
      Json::Value root;
      if (!LoadConfig(kName, path, "%s: Failed to open file: %s ", "%s: Error parsing JSON: %s", root)) {
         return false;
      }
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
      // A record with a bad name or no rules loses only itself. A record that is a string or an
      // array makes the lookup throw, which discards the schemes gathered so far as well.
      for (const Json::Value &record : data["protocols"]) {
         std::string protocol = record["protocol"].asString();
         std::string clientRules = record["clientRules"].asString();
         // The list becomes a desktop entry's MimeType line and command arguments: schemes only.
         if (protocol.empty() || clientRules.empty() || !IsValidSchemeName(protocol)) {
            UnitLog_Info("%s: Skipping invalid config - protocol: %s , clientRules: %s", kName, protocol.c_str(),
                         clientRules.c_str());
            continue;
         }
         // Records for "mailto", "9p" and "tel", all with rules, give
         // "x-scheme-handler/mailto;x-scheme-handler/tel;".
         schemes += SCHEME_HANDLER_PREFIX + protocol + ";";
      }
   } catch (const std::exception &e) {
      UnitLog_Error(kParseFailed, kName, e.what());
      return false;
   }
   out += schemes;
   // This tests the caller's whole string, not just what was added: if out held text on entry, the
   // answer is true even when every record was skipped.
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

bool
GetJSONRulesForProtocol(const std::string &scheme, const std::string &path, std::string &clientRules,
                        std::string &agentRules, std::string &brokerHostname, std::string &remoteItem)
{
   static const char kName[] = "GetJSONRulesForProtocol";
   Json::Value root;
   if (!LoadConfig(kName, path.c_str(), "%s: Failed to open file: %s", "%s: Error parsing JSON: %s", root)) {
      return false;
   }
   const Json::Value &data = root["data"];
   if (!ConfigurationApplies(kName, data)) {
      return false;
   }
   // Comparing JSON values rather than asString texts means that a record whose "protocol" is the
   // number 5 does not match the scheme "5".
   const Json::Value wanted(scheme);
   // No array check is needed: a missing "protocols" is null, which iterates zero times and ends
   // in the false below. The first match returns, so later duplicates have no effect.
   for (const Json::Value &record : data["protocols"]) {
      if (record["protocol"] == wanted) {
         // All four are read before any output changes: a later one may throw.
         std::string item = record["remoteItem"].asString();
         std::string broker = record["brokerHostname"].asString();
         std::string client = record["clientRules"].asString();
         std::string agent = record["agentRules"].asString();
         // Swapping strings cannot throw, so the four outputs change together or not at all.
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
      // The scheme goes first and the path second here, the reverse of this function's own order.
      // Both convert to std::string, so the compiler would not notice them exchanged.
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
