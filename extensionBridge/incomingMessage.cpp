#include "extensionBridge/incomingMessage.h"

#include <json/json.h>

#include <cstring>

#include "extensionBridge/bridgeLog.h"
#include "extensionBridge/bridgeState.h"
#include "extensionBridge/webPortWatcher.h"
#include "jsonText/outsideJson.h"

namespace {

const char kName[] = "ProcessIncomingMessage";

/*
 * A member read as an unsigned 32-bit number: null 0, booleans 0 or 1, a
 * number in 0..4294967295 cut to its integer part. Missing: def. False for
 * text, arrays, objects and numbers out of range.
 */
bool
ReadUInt(const Json::Value &root, const char *key, uint32_t def, uint32_t *out)
{
   const Json::Value *member = root.find(key, key + strlen(key));
   if (member == nullptr) {
      *out = def;
      return true;
   }
   switch (member->type()) {
   case Json::nullValue:
      *out = 0;
      return true;
   case Json::booleanValue:
      *out = member->asBool() ? 1 : 0;
      return true;
   case Json::intValue:
   case Json::uintValue:
      if (!member->isUInt()) {
         return false;
      }
      *out = member->asUInt();
      return true;
   case Json::realValue: {
      double value = member->asDouble();
      if (!(value >= 0.0 && value < 4294967296.0)) {
         return false;
      }
      *out = static_cast<uint32_t>(value);
      return true;
   }
   default:
      return false;
   }
}

/* A member read as text: null empty, booleans and numbers as their text. False for arrays and objects. */
bool
ReadText(const Json::Value &root, const char *key, std::string *out)
{
   const Json::Value *member = root.find(key, key + strlen(key));
   if (member == nullptr || member->isNull()) {
      out->clear();
      return true;
   }
   if (member->isArray() || member->isObject()) {
      return false;
   }
   *out = member->asString();
   return true;
}

bool
Parse(const std::string &text, Json::Value *root, std::string *errors)
{
   return OutsideJson_Parse(OUTSIDE_JSON_HOST_FORMS, text.data(), text.size(), *root, errors) == OUTSIDE_JSON_PARSED;
}

void
LogUnreadable(const std::string &text, const char *what)
{
   BRIDGE_LOG(LOGGER_ERROR, "%s: Ignored message with %s [%s].\n", kName, what, BridgeLog_Text(text).c_str());
}

bool
HandleHello(const Json::Value &root, const std::string &text)
{
   std::string version;
   uint32_t feature = 0;
   uint32_t browser = 0;
   // Every member is checked before any is used, so a hello that cannot be
   // read changes nothing.
   if (!ReadText(root, "version", &version) || !ReadUInt(root, "feature", FEATURE_HTML5MMR, &feature) ||
       !ReadUInt(root, "browsertype", BROWSER_TYPE_SUPPORTED, &browser)) {
      LogUnreadable(text, "a member of the wrong kind");
      return false;
   }
   BRIDGE_LOG(LOGGER_INFO, "Extension version received: [%s]\n", BridgeLog_Text(version).c_str());
   // Stored before the browser type is judged: a refused hello still picks
   // the kind of the later messages.
   currentFeature.store(feature);
   BRIDGE_LOG(LOGGER_INFO, "Feature Type: [%d]\n", static_cast<int>(feature));
   if (browser != 0) {
      BRIDGE_LOG(LOGGER_INFO, "Browser type received: [%d]\n", static_cast<int>(browser));
      if (browser != BROWSER_TYPE_SUPPORTED) {
         BRIDGE_LOG(LOGGER_ERROR, "%s: Unsupport browser type [%d]\n", kName, static_cast<int>(browser));
         return false;
      }
      browserTypeSeen.store(true);
   }
   StartWebPortWatcher();
   return true;
}

bool
HandleLog(const Json::Value &root, const std::string &text)
{
   std::string logText;
   if (!ReadText(root, "message", &logText)) {
      LogUnreadable(text, "a member of the wrong kind");
      return false;
   }
   if (!logText.empty()) {
      BRIDGE_LOG(LOGGER_INFO, "%s\n", BridgeLog_Text(logText).c_str());
   }
   return true;
}

}  // namespace

bool
ProcessIncomingMessage(const std::string &message)
{
   std::string text = message.substr(0, message.find('\0'));
   try {
      Json::Value root;
      std::string errors;
      if (!Parse(text, &root, &errors)) {
         BRIDGE_LOG(LOGGER_ERROR, "%s: Failed to parse message [%s].\n", kName, BridgeLog_Text(text).c_str());
         return false;
      }
      if (!root.isObject()) {
         LogUnreadable(text, "a root that is not an object");
         return false;
      }
      uint32_t type = 0;
      if (!ReadUInt(root, "type", 0, &type)) {
         LogUnreadable(text, "a member of the wrong kind");
         return false;
      }
      switch (type) {
      case NATIVE_MESSAGE_HELLO:
         return HandleHello(root, text);
      case NATIVE_MESSAGE_LOG:
         return HandleLog(root, text);
      default:
         BRIDGE_LOG(LOGGER_WARN, "%s: Invalid request type received. [%d]\n", kName, static_cast<int>(type));
         return false;
      }
   } catch (const std::exception &e) {
      // jsoncpp throws for nesting beyond the stack limit, among others.
      BRIDGE_LOG(LOGGER_ERROR, "%s: Failed to parse message [%s]: %s\n", kName, BridgeLog_Text(text).c_str(),
                 e.what());
      return false;
   }
}
