/*
 * Takes the JSON texts that arrive from the browser extension over a web socket and decides what
 * becomes of each. OnText parses and checks a text and hands it by feature to HandleHtml5MMRText,
 * which chooses by command ID: answer on the same socket, pass it to the client over the main
 * channel, update the channel's tracked items, or drop it. The parsed message is changed in place
 * and often becomes the outgoing text, so the order of reads and writes on it matters. Member
 * reads throw on a wrong kind, and OnText catches that and drops the message.
 */
#include "html5mmr/server/commandDispatch.h"

#include <string.h>

#include <stdexcept>

#include <json/reader.h>

#include "html5mmr/common/serverChannel.h"
#include "html5mmr/server/html5Context.h"
#include "html5mmr/server/mediaHub.h"
#include "html5mmr/server/screenThumbnails.h"
#include "html5mmr/server/serviceCore.h"
#include "html5mmr/server/serviceStartup.h"
#include "jsonText/compactJson.h"
#include "jsonText/outsideJson.h"
#include "object/threadLogLine.h"

namespace {

/* Commands that are only logged as not supported: name, id and the end of the line that names them. */
#define UNSUPPORTED_WEB_COMMANDS(XX)                           \
   XX(HTML5MMR_WEB_COMMAND_CREATEWEBRTC_INSTANCE, 30, "\n")    \
   XX(HTML5MMR_WEB_COMMAND_MEDIATRK_STOP, 55, "")              \
   XX(HTML5MMR_WEB_COMMAND_MEDIA_STREM_CLONE, 61, "")          \
   XX(HTML5MMR_WEB_COMMAND_MEDIA_TRACK_CLONE, 62, "")          \
   XX(HTML5MMR_WEB_COMMAND_GETDISPLAYMEDIASHIM, 63, "")        \
   XX(HTML5MMR_WEB_COMMAND_SET_SCREENS_ID, 72, "")             \
   XX(HTML5MMR_WEB_COMMAND_CONTROL_INJECTOR_CMD, 303, "")      \
   XX(HTML5MMR_WEB_COMMAND_GET_APP_WINDOWS, 304, "")

// Turns each table row into a constant, so a new unsupported command needs just one new row.
#define UNSUPPORTED_ID(name, id, end) const uint32_t name = id;
UNSUPPORTED_WEB_COMMANDS(UNSUPPORTED_ID)
#undef UNSUPPORTED_ID

const char *
UnsupportedCommandLine(uint32_t commandId)
{
   // Gives the log line for a command in the table, or null for one that is to be handled.
   switch (commandId) {
// The row's name is turned into text and joined with its ending: ID 55 gives "Unsupport
// HTML5MMR_WEB_COMMAND_MEDIATRK_STOP". Two rows with the same ID would not compile, as case labels
// must differ.
#define UNSUPPORTED_CASE(name, id, end) \
   case name:                           \
      return "Unsupport " #name end;
      UNSUPPORTED_WEB_COMMANDS(UNSUPPORTED_CASE)
#undef UNSUPPORTED_CASE
   default:
      return nullptr;
   }
}

/*
 * Member reads that check the JSON kind before converting: jsoncpp throws on
 * a conversion it cannot make, and these throw a clearer message first.
 */
[[noreturn]] void
ThrowWrongKind(const char *key)
{
   throw std::runtime_error(std::string("member \"") + key + "\" is of the wrong kind");
}

// Returns the same value, so that the test and the conversion fit in one expression. jsoncpp
// counts null as convertible, so an explicit null passes and reads as 0, false or an empty text.
const Json::Value &
Checked(const Json::Value &value, const char *key, Json::ValueType kind)
{
   if (!value.isConvertibleTo(kind)) {
      ThrowWrongKind(key);
   }
   return value;
}

// A negative number or one above 4294967295 is not convertible and throws, rather than wrapping.
uint32_t
AsUInt(const Json::Value &value, const char *key)
{
   return Checked(value, key, Json::uintValue).asUInt();
}

int32_t
AsInt(const Json::Value &value, const char *key)
{
   return Checked(value, key, Json::intValue).asInt();
}

// Numbers convert, with 0 as false, but a text such as "true" throws.
bool
AsBool(const Json::Value &value, const char *key)
{
   return Checked(value, key, Json::booleanValue).asBool();
}

// Numbers and booleans are accepted too and come back as their text.
std::string
AsText(const Json::Value &value, const char *key)
{
   return Checked(value, key, Json::stringValue).asString();
}

int64_t
AsInt64(const Json::Value &value, const char *key)
{
   // jsoncpp has no int64 kind to test against: an integer or a double within range converts.
   bool inRange = value.isInt64() || value.isNull() || value.isBool() ||
                  (value.isDouble() && value.asDouble() >= -9.2e18 && value.asDouble() <= 9.2e18);
   // The bound of 9.2e18 lies just inside the int64 limit of about 9.223e18, so a double that
   // passes cannot overflow in the conversion. Texts, arrays and objects throw.
   if (!inRange) {
      ThrowWrongKind(key);
   }
   return value.asInt64();
}

/* A member read without adding it: the default when absent. */
uint32_t
UIntMember(const Json::Value &message, const char *key, uint32_t absent)
{
   // operator[] on a changeable value would insert the key, and it would then appear in the text
   // sent on. The default applies to a missing key alone: a member that is present but null reads
   // as 0.
   const Json::Value *member = message.find(key, key + strlen(key));
   return member == nullptr ? absent : AsUInt(*member, key);
}

int32_t
IntMember(const Json::Value &message, const char *key, int32_t absent)
{
   // Same rule as for the unsigned read: with a default of -1, a missing key gives -1 but an
   // explicit null gives 0.
   const Json::Value *member = message.find(key, key + strlen(key));
   return member == nullptr ? absent : AsInt(*member, key);
}

/*
 * The message in the protocol's compact form into text. Its escapes can make
 * it six times the text received: one beyond the largest message read is
 * neither sent on nor answered (one line), as the client and the extension
 * would not take it.
 */
bool
WriteCompact(HTML5Context *context, uint32_t sockId, uint32_t commandId, const Json::Value &message,
             std::string &text)
{
   if (CompactJson_WriteBounded(message, OUTSIDE_JSON_MAX_BYTES, text)) {
      return true;
   }
   ThreadLog_ObjectInfo("HandleHtml5MMRText", context,
                        "[sockId=%d] Dropped command %u: written out it is more than %u bytes\n", sockId, commandId,
                        (unsigned)OUTSIDE_JSON_MAX_BYTES);
   return false;
}

// The way back to the browser side, over the socket the request came from.
void
Reply(HTML5Context *context, uint32_t sockId, const std::string &text)
{
   context->service->SendText(sockId, text);
}

// The way on to the client. The command ID goes beside the text, so the two must agree when a
// message is rewritten.
void
Forward(MainChannel *channel, uint32_t sockId, uint32_t commandId, const std::string &text, bool forceBinary,
        uint32_t seqNum)
{
   channel->SendWebText(sockId, commandId, text.c_str(), forceBinary, seqNum);
}

// Draws a new colour key for each request and overwrites whatever the request carried under these
// names.
void
SetColorKeyAndGuestOrigin(Json::Value &message)
{
   message["colorKey"] = ColorKeyToString(NextColorKey());
   message["guestorigin-x"] = 0;
   message["guestorigin-y"] = 0;
}

/* The refusal of an instance: the request itself as "createInstanceDone" with "allow" "false". */
void
RefuseInstance(HTML5Context *context, uint32_t sockId, Json::Value &message)
{
   message["command"] = "createInstanceDone";
   // Must replace the request's own ID, since the whole request is sent back as the answer.
   message["commandId"] = HTML5MMR_WEB_COMMAND_CREATE_INSTANCE_DONE;
   message["allow"] = "false";
   std::string text;
   if (WriteCompact(context, sockId, HTML5MMR_WEB_COMMAND_CREATE_INSTANCE_DONE, message, text)) {
      Reply(context, sockId, text);
   }
}

// Completes the request, then either forwards it to the client or returns it as a refusal,
// depending on the URL lists and the feature flag. If the completed text is too large, neither
// happens.
void
CreateInstance(HTML5Context *context, uint32_t sockId, Json::Value &message, const FeatureFlags &flags,
               MainChannel *channel, bool forceBinary, uint32_t seqNum)
{
   SetColorKeyAndGuestOrigin(message);
   if (message.isMember("uid")) {
      // Keeps the low 31 bits, so the result is never negative as a signed 32-bit number: -1
      // becomes 2147483647 and 4294967297 becomes 1. The isMember test keeps an absent uid from
      // being added.
      message["uid"] = Json::UInt((uint64_t)AsInt64(message["uid"], "uid") & 0x7FFFFFFF);
   }
   message["serverVersion"] = 1;
   message["serverCapability"] = 0;
   // Written out before the URL is read below, because that read adds a null "url" to a message
   // without one, and the client's text would then contain it.
   std::string json;
   if (!WriteCompact(context, sockId, HTML5MMR_WEB_COMMAND_CREATE_INSTANCE, message, json)) {
      return;
   }
   std::string url = AsText(message["url"], "url");

   MediaHub *service = context->service;
   // A missing URL reads as an empty text and goes through the same list check.
   bool allow = IsURLAllowed(url, &service->UrlAllowList());
   bool blocked = false;
   // The blocklist is consulted when the allow list contains the literal entry "<all_urls>". With
   // an allow list of specific entries, blocked stays false and the allow list alone decides.
   if (service->UrlAllowList().count("<all_urls>") != 0) {
      ThreadLog_ObjectInfo("HandleHtml5MMRText", context, "Check if URL is part of blocklist!\n");
      blocked = IsURLAllowed(url, &service->UrlBlockList());
   } else {
      ThreadLog_ObjectInfo("HandleHtml5MMRText", context,
                           "Blocklists can't be applied as <all_urls> not in WhiteListUrls\n");
   }
   ThreadLog_ObjectInfo("HandleHtml5MMRText", context, "html5mmr allow=%d enabled=%d isBlocked %s videoUrl %s\n",
                        allow, static_cast<int>(flags.html5mmr), blocked ? "true" : "false", url.c_str());
   // All three must agree: the URL is allowed, it is not blocked, and the feature flag is set.
   if (!blocked && allow && flags.html5mmr != 0) {
      ThreadLog_ObjectInfo("HandleHtml5MMRText", context, "html5mmr enabled, send createInstance to client\n");
      Forward(channel, sockId, HTML5MMR_WEB_COMMAND_CREATE_INSTANCE, json, forceBinary, seqNum);
      return;
   }
   ThreadLog_ObjectInfo("HandleHtml5MMRText", context,
                        "html5mmr disabled, send createInstanceResult as disallow\n");
   // The message already holds the colour key and server fields set above, so the refusal carries
   // them as well.
   RefuseInstance(context, sockId, message);
}

void
CreateBrowserRedirInstance(HTML5Context *context, uint32_t sockId, Json::Value &message, const FeatureFlags &flags,
                           MainChannel *channel, bool forceBinary, uint32_t seqNum)
{
   // Both the channel's feature flag and the service's own setting must be on; no URL list is
   // consulted at this point.
   if (flags.browserRedir != 0 && IsBcrEnabled()) {
      SetColorKeyAndGuestOrigin(message);
      std::string text;
      if (WriteCompact(context, sockId, HTML5MMR_WEB_COMMAND_CREATE_BCR_INSTANCE, message, text)) {
         Forward(channel, sockId, HTML5MMR_WEB_COMMAND_CREATE_BCR_INSTANCE, text, forceBinary, seqNum);
      }
      // Leaves here even when the text was too large to send, so an oversized request gets no
      // refusal either.
      return;
   }
   ThreadLog_ObjectInfo("HandleHtml5MMRText", context,
                        "browserRedir disabled, reply createInstance with allow = false\n");
   // The refusal echoes the request, and this keeps the script from being sent back with it.
   message["clientScript"] = "";
   RefuseInstance(context, sockId, message);
}

/* Frees the pictures' data however the reply ends. */
struct ThumbnailsOwner {
   ScreenThumbnailList list;
   // Runs on every way out of GetScreens, including an exception while the reply is being built.
   ~ThumbnailsOwner() { FreeThumbnailItems(list); }
};

// Answers a request for screens either by passing it to the client or from pictures collected
// here. The "bounds" member selects the form of the answer: JSON when it is not 0, packed binary
// otherwise.
void
GetScreens(HTML5Context *context, uint32_t sockId, const Json::Value &message, const std::string &text,
           MainChannel *channel)
{
   uint32_t screenFlags = channel->GetInstanceValue(sockId, "getScreens", 0);
   int32_t bounds = IntMember(message, "bounds", 0);
   // Both are needed: the context must have client screens enabled and this socket's instance must
   // carry the flag. In any other case the screens are collected here.
   if (context->clientScreens && (screenFlags & GET_SCREENS_FROM_CLIENT) != 0) {
      channel->SendScreensRequest(sockId, text.c_str(), bounds != 0);
      return;
   }
   // Put into either form of the reply, so that it carries the request's own number.
   int32_t id = IntMember(message, "id", 0);
   ThumbnailsOwner items;
   // On failure nothing is sent, and the requester gets no answer to this id.
   if (!CollectScreenThumbnails(items.list)) {
      ThreadLog_ObjectInfo("HandleHtml5MMRText", context, "Failed grab screen data.\n");
      return;
   }
   if (bounds != 0) {
      Reply(context, sockId, WriteScreensJson(id, items.list));
   } else {
      std::vector<uint8_t> packed = PackScreenThumbnails(id, items.list);
      context->service->SendBinary(sockId, reinterpret_cast<const char *>(packed.data()), (int)packed.size());
   }
}

void
UpdateCustomClipRect(uint32_t sockId, Json::Value &message, MainChannel *channel)
{
   // A missing "clip" is added as null here, which fails the object test and ends the call. The
   // addition does no harm, as this message is not written out afterwards.
   Json::Value clip = message["clip"];
   if (!clip.isObject()) {
      return;
   }
   // A missing "op" is passed on as -1, and the value is cast without a range check here, so the
   // channel has to deal with values outside the enumeration.
   int32_t op = IntMember(message, "op", -1);
   TrackAreaId area;
   area.instanceId = sockId;
   // Without a frame the area keeps its default name and is identified by the socket alone.
   if (message.isMember("frame")) {
      area.name = AsText(message["frame"], "frame");
   }
   channel->UpdateTrackAreaCustomClipRect(area, (CustomClipRectOperation)op, clip);
}

}  // namespace

void
OnText(HTML5Context *context, uint32_t sockId, const char *data, int length)
{
   // A negative length must be stopped here, because it is cast to size_t below and would turn
   // into a huge size.
   if (context == nullptr || context->service == nullptr || data == nullptr || length < 0) {
      return;
   }
   MainChannel *channel = GetMainChannel();
   if (channel == nullptr) {
      ThreadLog_ObjectInfo("OnText", context, "no channel found %d\n", length);
      return;
   }
   // Covers parsing and handling, so one bad member ends just this message. Steps already carried
   // out before the throw are not undone.
   try {
      Json::Value message;
      switch (OutsideJson_Parse(OUTSIDE_JSON_CLASSIC_FORMS, data, (size_t)length, message)) {
      case OUTSIDE_JSON_PARSED:
         break;
      case OUTSIDE_JSON_REFUSED:
         ThreadLog_ObjectInfo("OnText", context, "[sockId=%d] Refused a text of %d bytes: more than %u JSON values\n",
                              sockId, length, (unsigned)OUTSIDE_JSON_MAX_VALUES);
         return;
      case OUTSIDE_JSON_UNREADABLE:
         ThreadLog_ObjectInfo("OnText", context, "Failed to parse message\n");
         return;
      }
      // The key lookups that follow require an object; a bare array or number is dropped here.
      if (!message.isObject()) {
         ThreadLog_ObjectInfo("OnText", context, "Parsed message isn't of type objectValue\n");
         return;
      }
      // A text without "feature" counts as multimedia redirection. Both accepted features share
      // one handler, which tells them apart by command ID.
      switch (UIntMember(message, "feature", FEATURE_HTML5MMR)) {
      case FEATURE_HTML5MMR:
      case FEATURE_BROWSER_REDIRECTION:
         // The received bytes are passed along with the parsed form, so that a command that needs
         // no change can be forwarded exactly as it came. The length is given because the data
         // need not end in a zero byte.
         HandleHtml5MMRText(context, sockId, message, std::string(data, (size_t)length), channel);
         break;
      case FEATURE_GPS_REDIRECTION:
         ThreadLog_ObjectInfo("OnText", context, "Unsupport GPS_REDIRECTION_FEATURE\n");
         break;
      case FEATURE_WEBRTC_REDIRECTION:
         ThreadLog_ObjectInfo("OnText", context, "Unsupport WEBRTC_REDIRECTION_FEATURE");
         break;
      // Unknown features are dropped without a log line.
      default:
         break;
      }
   } catch (const std::exception &e) {
      ThreadLog_ObjectInfo("OnText", context, "[sockId=%d] Dropped message: %s\n", sockId, e.what());
   }
}

// Expects an object in message, which OnText has checked, and may throw on a member of the wrong
// kind. Cases that alter the message write it out anew, while the others use the received text.
void
HandleHtml5MMRText(HTML5Context *context, uint32_t sockId, Json::Value &message, const std::string &text,
                   MainChannel *channel)
{
   uint32_t commandId = UIntMember(message, "commandId", 0);
   // The text is prepared for the log first: a create request has its script shortened, other
   // commands go through redaction, and an empty result means that nothing is logged.
   if ((TraceLogFlags & TRACE_EXTENSION_TEXT) != 0) {
      std::string logged = commandId == HTML5MMR_WEB_COMMAND_CREATE_INSTANCE ? ShortenClientScriptForLog(text)
                                                                              : RedactMessageForLog(commandId, text);
      if (!logged.empty()) {
         ThreadLog_ObjectInfo("HandleHtml5MMRText", context, "[sockId=%d] text = %s\n", sockId, logged.c_str());
      }
   }
   // Read through operator[]: an absent member is added as null and shows in every text written below.
   Json::Value &forceBinaryMember = message["forceBinary"];
   bool forceBinary = !forceBinaryMember.isNull() && AsBool(forceBinaryMember, "forceBinary");
   Json::Value &seqNumMember = message["seqNum"];
   uint32_t seqNum = seqNumMember.isNull() ? 0 : AsUInt(seqNumMember, "seqNum");
   const FeatureFlags *offered = channel->GetFeatureFlags();
   // Copied, with a default-built set when the channel has none to offer, so the cases below need
   // no null test.
   FeatureFlags flags = offered == nullptr ? FeatureFlags() : *offered;

   // Has to come before the switch, whose default case would forward these commands to the client.
   const char *unsupported = UnsupportedCommandLine(commandId);
   if (unsupported != nullptr) {
      ThreadLog_Info("%s", unsupported);
      return;
   }
   switch (commandId) {
   case HTML5MMR_WEB_COMMAND_CREATE_INSTANCE:
      CreateInstance(context, sockId, message, flags, channel, forceBinary, seqNum);
      break;
   // Used here alone and not forwarded. Edges that are missing count as 0, so a message without
   // any gives an empty rectangle at the origin.
   case HTML5MMR_WEB_COMMAND_UPDATE_POSITION: {
      RtRect rect;
      rect.left = IntMember(message, "left", 0);
      rect.top = IntMember(message, "top", 0);
      rect.right = IntMember(message, "right", 0);
      rect.bottom = IntMember(message, "bottom", 0);
      channel->UpdateTrackItemRect(sockId, rect);
      break;
   }
   case HTML5MMR_WEB_COMMAND_UPDATE_TITLE: {
      std::string title = AsText(message["title"], "title");
      bool checkWindow = message.isMember("checkWindow") && AsBool(message["checkWindow"], "checkWindow");
      channel->UpdateTrackItemTitle(sockId, title.c_str(), checkWindow);
      std::string written;
      // With checkWindow set, the title goes to the channel's tracked item and is not forwarded
      // from here. A missing title is stored as empty and forwarded as null.
      if (!checkWindow && WriteCompact(context, sockId, commandId, message, written)) {
         Forward(channel, sockId, commandId, written, forceBinary, seqNum);
      }
      break;
   }
   case HTML5MMR_WEB_COMMAND_ADD_VIDEO:
   case HTML5MMR_WEB_COMMAND_UPDATE_VIDEO: {
      // Without a known main window, any "mainHWND" the extension sent is left unchanged.
      if (!context->mainWindow.empty()) {
         message["mainHWND"] = context->mainWindow;
      }
      std::string written;
      if (WriteCompact(context, sockId, commandId, message, written)) {
         Forward(channel, sockId, commandId, written, forceBinary, seqNum);
      }
      break;
   }
   case HTML5MMR_WEB_COMMAND_CREATE_BCR_INSTANCE:
      CreateBrowserRedirInstance(context, sockId, message, flags, channel, forceBinary, seqNum);
      break;
   case HTML5MMR_WEB_COMMAND_FEATURE_QUERY: {
      uint32_t feature = UIntMember(message, "feature", FEATURE_HTML5MMR);
      // OnText lets just two features through to this point, so whatever is not multimedia
      // redirection is answered with the browser redirection flag.
      ReplyFeatureQuery(context, sockId, message,
                        (feature == FEATURE_HTML5MMR ? flags.html5mmr : flags.browserRedir) != 0);
      break;
   }
   // Needs its own case, as the default below would forward it.
   case HTML5MMR_WEB_COMMAND_IGNORED:
      break;
   case HTML5MMR_WEB_COMMAND_CUSTOM_CLIP_RECT:
      UpdateCustomClipRect(sockId, message, channel);
      break;
   case HTML5MMR_WEB_COMMAND_GET_SCREENS:
      // Receives the original text as well, because a request passed to the client is sent on
      // unaltered.
      GetScreens(context, sockId, message, text, channel);
      break;
   case HTML5MMR_WEB_COMMAND_CHECK_OVERLAY:
      // The tracked item is sent the whole received text, not the payload by itself.
      if (message.isMember("payload")) {
         channel->SendTrackItemMessage(sockId, text.c_str());
      } else {
         ThreadLog_ObjectInfo("HandleHtml5MMRText", context, "No payload key found in check overlay message");
      }
      break;
   default:
      // Commands not named above reach the client as received, without the null members that the
      // reads at the top may have added to the message.
      Forward(channel, sockId, commandId, text, forceBinary, seqNum);
      break;
   }
}

// Turns the query itself into its answer, so the other members of the request go back with it. The
// verdict is the text "true" or "false", not a JSON boolean, as in the refusal of an instance.
void
ReplyFeatureQuery(HTML5Context *context, uint32_t sockId, Json::Value &message, bool allowed)
{
   message["commandId"] = HTML5MMR_WEB_COMMAND_FEATURE_QUERY_RESULT;
   message["allow"] = allowed ? "true" : "false";
   std::string text;
   if (WriteCompact(context, sockId, HTML5MMR_WEB_COMMAND_FEATURE_QUERY_RESULT, message, text)) {
      Reply(context, sockId, text);
   }
}
