/*
 * Builds the features request from the channel's current flags, sends it as a web command and
 * applies the client's answer to those flags and to the channel's capabilities. The flags are read
 * again when the answer comes, so they must be set before the request goes out. An answer cannot
 * add a feature: one whose flag is 0 is skipped, whatever the client says about it.
 */
#include "html5mmr/common/featureSync.h"

#include <unistd.h>

#include <cstdlib>

#include <json/writer.h>

#include "config/config.h"
#include "html5mmr/common/channelJson.h"
#include "html5mmr/common/channelLog.h"
#include "html5mmr/common/mainServerChannel.h"
#include "html5mmr/server/serviceCore.h"
#include "hubBridge/allowListOrigin.h"
#include "jsonText/styledJson.h"

namespace {

const char kUrlWhiteListKey[] = "html5mmr.bcr.urlWhiteList";
const char kNavUrlWhiteListKey[] = "html5mmr.bcr.navUrlWhiteList";

// A feature that is off is still described, with the status "disabled", so the request names the
// same three features whatever the flags hold.
Json::Value FeatureObject(uint8_t flag, const char *version)
{
   Json::Value feature(Json::objectValue);
   feature["minClientVersion"] = "1";
   feature["status"] = flag != 0 ? "enabled" : "disabled";
   feature["version"] = version;
   return feature;
}

/* Whether the answer accepts the feature of that wire name; status gets the client's word. */
bool Accepted(const Json::Value &features, const char *name, std::string &status)
{
   Json::Value feature = ChannelJson_Member(features, name);
   // Without the isString test a number or a boolean would come back as its JSON text. As it is,
   // such a status stays empty, counts as a refusal and shows as empty in the log.
   status = ChannelJson_Member(feature, "status").isString() ? ChannelJson_Text(feature, "status") : "";
   return feature.isObject() && status == "enabled";
}

/*
 * The client's info as the log line shows it, in the styled form: the client
 * writes it, so only its first FEATURE_SYNC_CLIENT_INFO_LOG_MAX bytes are
 * written, and a mark says where the rest was cut.
 */
std::string ClientInfoLogText(const Json::Value &info)
{
   bool cut = false;
   // The writer stops at the limit by itself and reports through cut, so a large value is not
   // first written out in full.
   std::string text = StyledJson_Write(info, FEATURE_SYNC_CLIENT_INFO_LOG_MAX, &cut);
   if (cut) {
      text += FEATURE_SYNC_CUT_MARK;
   }
   return text;
}

void ApplyAnswer(HTML5MMRObj &object, MainServerChannel &channel, uint32_t id, const Json::Value &features)
{
   FeatureFlags &flags = channel.Features();
   ClientCapabilities &caps = channel.Capabilities();
   bool anyAccepted = false;
   std::string status;
   // A refused html5mmr or browser redirection is no longer offered.
   const struct {
      // These are references into the channel, so the loop below changes the live flags and
      // capabilities and not copies of them.
      FeatureFlag &flag;
      uint8_t &accepted;
      const char *name;
      const char *logName;
   } withdrawable[] = {
      {flags.html5mmr, caps.html5mmrAccepted, "html5mmr", "HTML5MMR"},
      {flags.browserRedir, caps.browserRedirAccepted, "browserRedir", "BrowserRedir"},
   };
   for (const auto &feature : withdrawable) {
      // A feature that was not offered is left alone, and its accepted value stays as it was.
      if (feature.flag == 0) {
         continue;
      }
      if (Accepted(features, feature.name, status)) {
         feature.accepted = 1;
         anyAccepted = true;
      } else {
         feature.flag = 0;
         feature.accepted = 0;
         ChannelLog_Object("ReceiveFeaturesSyncResult", &object, "[id=%d] %s rejected, client status = %s\n", id,
                           feature.logName, status.c_str());
      }
   }
   // Unlike the two features above, a refused webRTCRedir keeps its flag and loses only the
   // accepted mark, so a later answer can still enable it.
   if (flags.webRTC != 0) {
      if (Accepted(features, "webRTCRedir", status)) {
         caps.webRtcAccepted = 1;
         caps.webRtcClientInfo = ChannelJson_Member(ChannelJson_Member(features, "webRTCRedir"), "clientInfo");
         anyAccepted = true;
         ChannelLog_Object("ReceiveFeaturesSyncResult", &object, "[id=%d] webRTCRedir enabled, info = %s\n", id,
                           ClientInfoLogText(caps.webRtcClientInfo).c_str());
      } else {
         caps.webRtcAccepted = 0;
         ChannelLog_Object("ReceiveFeaturesSyncResult", &object,
                           "[id=%d] webRTCRedir rejected, client status = %s\n", id, status.c_str());
      }
   }
   // Decided after all features are settled, so the services start once for an answer, however
   // many it accepts, and with the final flags in place.
   if (anyAccepted) {
      channel.StartUser();
   }
}

} // namespace

std::string FeaturesSyncText(void)
{
   MainServerChannel *channel = GetMainServerChannel();
   if (channel == nullptr) {
      return std::string();
   }
   const FeatureFlags &flags = channel->Features();
   Json::Value features(Json::objectValue);
   features["html5mmr"] = FeatureObject(flags.html5mmr, "1");
   features["browserRedir"] = FeatureObject(flags.browserRedir, "2");
   features["webRTCRedir"] = FeatureObject(flags.webRTC, "1");
   Json::Value request(Json::objectValue);
   request["version"] = "1";
   request["features"] = features;
   request["serverhint"] = static_cast<Json::UInt>(getpid());
   if (flags.browserRedir != 0) {
      // Each list is stored as a string that contains the text of a JSON array, not as a nested
      // array. Its quotes are escaped when the request is written, and the receiver has to parse
      // the value a second time.
      request["browserRedir"]["result"] = RetrieveWhitelist(kUrlWhiteListKey, true, false);
      request["browserRedir"]["navWhitelist"] = RetrieveWhitelist(kNavUrlWhiteListKey, true, false);
   }
   return ChannelJson_Write(request);
}

bool SendFeaturesSync(HTML5MMRObj &object)
{
   ChannelLog_Plain("Start SendFeaturesSync\n");
   if (GetMainServerChannel() == nullptr) {
      ChannelLog_Plain("Server channel is not valid.\n");
      return false;
   }
   std::string text = FeaturesSyncText();
   ChannelLog_Plain("FeaturesSync text = %s\n", text.c_str());
   HTML5MMRCMD cmd{};
   cmd.type = HTML5MMR_CMD_WEBTEXT;
   cmd.webText.webCommandId = HTML5MMR_WEB_COMMAND_FEATURES_SYNC;
   // The command only points into text, which therefore has to stay alive and unchanged until
   // InvokeCmd returns. The cast just fits the field's type.
   cmd.webText.jsonText = const_cast<char *>(text.c_str());
   bool sent = object.InvokeCmd(&cmd, nullptr, false, false);
   if (!sent) {
      ChannelLog_Plain("this = 0x%p, Failed to send HTML5MMR_WEB_COMMAND_FEATURES_SYNC.\n",
                       static_cast<void *>(&object));
   }
   return sent;
}

void ReceiveFeaturesSyncResult(HTML5MMRObj &object, const HTML5MMRCMD *cmd)
{
   MainServerChannel *channel = GetMainServerChannel();
   if (channel == nullptr) {
      ChannelLog_Object("ReceiveFeaturesSyncResult", &object, "Server channel is not valid.\n");
      return;
   }
   if (cmd == nullptr) {
      return;
   }
   uint32_t id = cmd->webText.instanceId;
   std::string text = cmd->webText.jsonText != nullptr ? cmd->webText.jsonText : "";
   Json::Value root;
   if (!ChannelJson_ParseObject(text, root)) {
      ChannelLog_Object("ReceiveFeaturesSyncResult", &object,
                        "[id=%d] ReceiveFeaturesSyncResult json parse fail: %s\n", id, text.c_str());
      return;
   }
   // A missing member comes back as null, so the one isObject test covers both a lack of
   // "features" and a value of the wrong kind.
   Json::Value features = ChannelJson_Member(root, "features");
   if (!features.isObject()) {
      ChannelLog_Object("ReceiveFeaturesSyncResult", &object,
                        "[id=%d] ReceiveFeaturesSyncResult no features object: %s\n", id, text.c_str());
      return;
   }
   // Nothing is rolled back after an exception: whatever ApplyAnswer had changed by then stays
   // changed.
   try {
      ApplyAnswer(object, *channel, id, features);
   } catch (const Json::Exception &e) {
      ChannelLog_Object("ReceiveFeaturesSyncResult", &object, "[id=%d] features answer not handled: %s\n", id,
                        e.what());
   }
}

std::string RetrieveWhitelist(const char *key, bool normalise, bool lowerWholeEntry)
{
   // The key is passed as an argument of "%s" and not as the format, so a percent sign in it does
   // no harm. The returned text belongs to this function, which frees it after copying it.
   char *configured = Config_GetStringFmt(nullptr, "%s", key);
   std::string value = configured != nullptr ? configured : "";
   free(configured);
   if (value.empty()) {
      ChannelLog_Plain("%s: Url white list is empty.\n", "RetrieveWhitelist");
      return "[]";
   }
   // Dropped entries are logged as the service core logs them.
   std::vector<std::string> entries = AllowList_ConvertList(
      value, normalise, lowerWholeEntry,
      [](AllowListFault, const std::string &entry) { GetWhitelistUrlOrigin(entry); });
   std::string result = "[";
   for (const std::string &entry : entries) {
      // A result longer than the opening bracket already holds an entry, so a comma is due:
      // entries a and b give ["a","b"].
      if (result.size() > 1) {
         result += ",";
      }
      result += Json::valueToQuotedString(entry.c_str());
   }
   result += "]";
   return result;
}

bool FillAgentInfo(Json::Value &object)
{
   const struct {
      const char *variable;
      const char *member;
   } fromEnvironment[] = {
      {"DESKCLIENT_VERSION", "mcVersion"},
      {"DESKCLIENT_ID", "mcId"},
      {"DESKHOST_VERSION", "maVersion"},
   };
   for (const auto &e : fromEnvironment) {
      // A variable that is not set leaves its member out of the object, while one set to the empty
      // text still adds the member.
      if (const char *value = getenv(e.variable)) {
         object[e.member] = value;
      }
   }
   object["agentOsVersion"] = GetAgentOsVersion();
   return true;
}
