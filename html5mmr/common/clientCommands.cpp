/*
 * What the channel object does with its states and with the client's
 * commands: the features sync once the side channel is up, and the client's
 * answers passed on to the browser extension through the web front.
 *
 * The client's texts are outside input like the browser's: a text that is
 * no JSON object is passed on as it came, and no member read can throw.
 */
#include "html5mmr/common/html5mmrObj.h"

#include <unistd.h>

#include "html5mmr/common/channelJson.h"
#include "html5mmr/common/featureSync.h"
#include "html5mmr/common/mainServerChannel.h"
#include "html5mmr/common/webRtcStats.h"
#include "html5mmr/server/serviceCore.h"
#include "html5mmr/tracking/overlayManager.h"
#include "html5mmr/tracking/volumeManager.h"
#include "jsonText/outsideJson.h"
#include "log/logAux.h"
#include "object/objectLog.h"

namespace {

// The fixed underlying type lets 0xFFFFFFFF be an enumerator here and match a uint32_t command id
// in the switch below.
enum : uint32_t {
   HTML5MMR_WEB_COMMAND_INSTANCE_RESULT = 3,
   HTML5MMR_WEB_COMMAND_FATAL_ERROR = 12,
   HTML5MMR_WEB_COMMAND_STATISTICS = 51,
   HTML5MMR_WEB_COMMAND_GETDISPLAYMEDIASHIM = 63,
   HTML5MMR_WEBRTC_EVT = 0xFFFFFFFFu,   // -1 on the wire
   HTML5MMR_WEBRTC_EVENT_HIGHLIGHTER_CHANGE = 5001,
};

const char kThumbnailsName[] = "Bool VIVI5DAROrerovObj::OnGetClientThumbnails(HTML5MMRCMD*)";

TrackAreaId InstanceArea(uint32_t instanceId)
{
   TrackAreaId area;
   area.instanceId = instanceId;
   return area;
}

} // namespace

// Only a side channel object acts on its state. With snappy support the features request goes out
// on connecting, and the user services wait until an answer accepts something. Without it no
// request is sent and the services start at once. A disconnect stops the channel.
void VIVI5DAROrerovObj::HandleObjectStateChange()
{
   int32_t state = ObjectState();
   ChannelLog_Object("HandleObjectStateChange", this, "this = 0x%p, Object state = %d.\n",
                     static_cast<void *>(this), state);
   if (!IsSideChannel()) {
      return;
   }
   MainServerChannel *channel = GetMainServerChannel();
   if (state == OBJECT_STATE_SIDE_CHANNEL_CONNECTED) {
      if (IsSnappySupported()) {
         ChannelLog_Object("HandleObjectStateChange", this,
                           "Snappy is supported, send features sync command to client\n");
         SendFeaturesSync(*this);
      } else {
         ChannelLog_Object("HandleObjectStateChange", this,
                           "Snappy is not supported, enable backward compatible features only\n");
         if (channel != nullptr) {
            // Both flags have to be cleared before StartUser, because on this path no answer from
            // the client comes first to narrow what is offered.
            channel->Features().webRTC = 0;
            channel->Features().browserRedir = 0;
            channel->StartUser();
         }
      }
   } else if (state == OBJECT_STATE_DISCONNECTED && channel != nullptr) {
      channel->Stop();
   }
}

// True means that the command was taken, not that it succeeded: unknown types return true as well.
// False is kept for a null command and for a missing channel or hub.
bool VIVI5DAROrerovObj::HandleCmd(NQS_CONTEXT, HTML5MMRCMD *cmd)
{
   if (cmd == nullptr) {
      return false;
   }
   // This test has to stay ahead of the hub check below. The features answer is what starts the
   // user services, so the hub may not exist yet when it arrives, and the command would be turned
   // away.
   if (cmd->type == HTML5MMR_CMD_WEBTEXT && cmd->webText.webCommandId == HTML5MMR_WEB_COMMAND_FEATURES_SYNC_RESULT) {
      ChannelLog_Object("HandleCmd", this, "[id=%d] Receive FeaturesSyncResult:%s\n", cmd->webText.instanceId,
                        cmd->webText.jsonText != nullptr ? cmd->webText.jsonText : "");
      ReceiveFeaturesSyncResult(*this, cmd);
      return true;
   }
   MainServerChannel *channel = GetMainServerChannel();
   if (channel == nullptr || channel->Hub() == nullptr) {
      return false;  // the user services are not running
   }
   switch (cmd->type) {
   case HTML5MMR_CMD_UPDATE_MOUSE_KEYBOARD:
      ChannelLog_Plain("%s: Unsupport HTML5MMR_CMD_UPDATE_MOUSE_KEYBOARD\n", "HandleCmd");
      break;
   case HTML5MMR_CMD_DISCONNECT:
      ChannelLog_Object("HandleCmd", this, "[id=%d] Peer Disconnected.\n", cmd->disconnect.instanceId);
      channel->ClearInstanceValues(cmd->disconnect.instanceId);
      channel->Hub()->CloseConnection(cmd->disconnect.instanceId);
      break;
   case HTML5MMR_CMD_WEBTEXT:
      HandleWebText(cmd);
      break;
   case HTML5MMR_CMD_SCREENS:
      // The result is dropped, so an answer with an invalid request id still counts as handled.
      OnGetClientThumbnails(cmd);
      break;
   default:
      break;
   }
   return true;
}

/* An answer written again can be six times the text received (its escapes): one
 * beyond the largest text read is not passed on, as the extension would not take it. */
static bool WriteForExtension(const void *object, uint32_t id, uint32_t webCommandId, const Json::Value &root,
                              std::string &text)
{
   // Written into a local first, so that text changes only on success and otherwise keeps what the
   // caller had.
   std::string written;
   if (!ChannelJson_WriteBounded(root, written)) {
      ChannelLog_Object("HandleCmd", object, "[id=%d] Dropped web command %u: written out it is more than %u bytes\n",
                        id, webCommandId, (unsigned)OUTSIDE_JSON_MAX_BYTES);
      return false;
   }
   text.swap(written);
   return true;
}

// Works on text in place: a case that alters the answer replaces it, the others leave it, and the
// one SendText at the end passes on whatever it then holds. Returning early is how a command is
// kept from the extension. HandleCmd has already checked the channel and its hub, so they are used
// here without another test.
void VIVI5DAROrerovObj::HandleWebText(HTML5MMRCMD *cmd)
{
   MainServerChannel *channel = GetMainServerChannel();
   HTML5WebSocketServer *hub = channel->Hub();
   uint32_t id = cmd->webText.instanceId;
   uint32_t webCommandId = cmd->webText.webCommandId;
   std::string text = cmd->webText.jsonText != nullptr ? cmd->webText.jsonText : "";
   std::string logText = RedactMessageForLog(webCommandId, text);
   // An empty result from the redaction means that this command gets no log line.
   if (!logText.empty()) {
      ChannelLog_Object("HandleCmd", this, "[id=%d] Peer Webtext:%s\n", id, ShortenClientScriptForLog(logText).c_str());
   }
   // An exception does not lose the command. The text is replaced only after a successful write,
   // so after a throw it is still the client's own text and goes on below.
   try {
      Json::Value root;
      switch (webCommandId) {
      case HTML5MMR_WEB_COMMAND_INSTANCE_RESULT:
         if (ChannelJson_ParseObject(text, root)) {
            OverlayManager *overlay = channel->Overlay();
            // The string "true" and the boolean true both match, because a boolean is read in its
            // JSON form.
            if (ChannelJson_Text(root, "allow") == "true") {
               if (overlay != nullptr) {
                  overlay->RefreshTrackItem(InstanceArea(id));
               }
               if (VolumeManager *volume = channel->Volume()) {
                  volume->RegisterVolumeListener(static_cast<int>(id));
               }
            } else if (overlay != nullptr) {
               overlay->RemoveTrackItem(InstanceArea(id));
            }
            // The process id is filled in only when the client sent no serverhint; an answer that
            // has one is not written again and goes on byte for byte.
            if (!root.isMember("serverhint")) {
               root["serverhint"] = static_cast<Json::UInt>(getpid());
               if (!WriteForExtension(this, id, webCommandId, root, text)) {
                  return;
               }
            }
         }
         break;
      case HTML5MMR_WEB_COMMAND_FATAL_ERROR:
         ChannelLog_Object("HandleCmd", this, "[id=%d] Peer html fatal error Webtext:%s\n", id, text.c_str());
         break;
      case HTML5MMR_WEB_COMMAND_STATISTICS:
         // A text that does not parse stops at the first operand and goes on as received. Only a
         // merged text beyond the size limit is dropped.
         if (ChannelJson_ParseObject(text, root) &&
             !WriteForExtension(this, id, webCommandId, MergeWebRtcStats(*channel, id, root), text)) {
            return;
         }
         break;
      case HTML5MMR_WEB_COMMAND_GETDISPLAYMEDIASHIM:
         // Nothing but the log line is special here: the text still goes on to the extension, as
         // it does for an unknown command.
         ChannelLog_Plain("%s: Unsupport HTML5MMR_WEB_COMMAND_GETDISPLAYMEDIASHIM command\n", "HandleCmd");
         break;
      case HTML5MMR_WEBRTC_EVT:
         ChannelLog_Plain("%s: Unsupport HTML5MMR_WEBRTC_EVT command\n", "HandleCmd");
         break;
      default:
         break;
      }
   } catch (const Json::Exception &e) {
      ChannelLog_Object("HandleCmd", this, "[id=%d] web command %u passed on unhandled: %s\n", id, webCommandId,
                        e.what());
   }
   if (webCommandId == HTML5MMR_WEBRTC_EVENT_HIGHLIGHTER_CHANGE) {
      ChannelLog_Plain("%s: Unsupport HTML5MMR_WEBRTC_EVENT_HIGHLIGHTER_CHANGE command\n", "HandleCmd");
      return;
   }
   hub->SendText(id, text);
}

// Turns the client's screens answer into a reply for the extension. An answer with an "error"
// member goes on as it came. Otherwise the screen list goes out as JSON when the client's bounds
// fit its item count, and in packed binary form when they do not.
bool VIVI5DAROrerovObj::OnGetClientThumbnails(HTML5MMRCMD *cmd)
{
   MainServerChannel *channel = GetMainServerChannel();
   if (cmd == nullptr || channel == nullptr || channel->Hub() == nullptr) {
      return false;
   }
   HTML5WebSocketServer *hub = channel->Hub();
   const Html5mmrScreensPayload &answer = cmd->screens;
   std::string text = answer.text != nullptr ? answer.text : "";
   Json::Value root;
   // A missing id needs its own test, because ChannelJson_Int would read it as 0, which is
   // accepted as a request id; -1 is the only number refused.
   if (!ChannelJson_ParseObject(text, root) || !root.isMember("id") || ChannelJson_Int(root, "id") == -1) {
      ChannelLog_Object("OnGetClientThumbnails", this, "Invalid request id.\n");
      return false;
   }
   int32_t requestId = ChannelJson_Int(root, "id");
   if (root.isMember("error")) {
      hub->SendText(answer.instanceId, text);
      return true;
   }
   ScreenThumbnailList screens;
   // Signed, so that a negative count takes the same path as zero and the screens are collected
   // here instead of converted from the client's items.
   int32_t itemCount = static_cast<int32_t>(answer.itemCount);
   if (itemCount <= 0) {
      CollectScreenThumbnails(screens);
   } else {
      screens = ConvertClientThumbnails(answer.itemCount, answer.items);
   }
   bool asJson = false;
   const Json::Value bounds = ChannelJson_Member(root, "bounds");
   // The bounds are compared with the client's item count, not with the length of screens. An
   // empty array with a count of 0 therefore matches, and the collected screens go out as JSON
   // without bounds from the client.
   if (bounds.isArray() && bounds.size() == answer.itemCount) {
      asJson = true;
      // The second limit keeps the writes inside screens when that list is the shorter one: three
      // bounds with two screens fill two entries.
      for (Json::ArrayIndex i = 0; i < bounds.size() && i < screens.size(); i++) {
         screens[i].boundsX = ChannelJson_Int(bounds[i], "x");
         screens[i].boundsY = ChannelJson_Int(bounds[i], "y");
         screens[i].boundsWidth = ChannelJson_Int(bounds[i], "width");
         screens[i].boundsHeight = ChannelJson_Int(bounds[i], "height");
      }
   } else if (bounds.isArray() && IsLogLevelEnabled(LOGGER_WARN)) {
      // A mismatch does not end the request: asJson stays false, so the thumbnails still go out in
      // packed form without these bounds.
      LogPrintf(kThumbnailsName, LOGGER_WARN, "Mismatach screen bounds(%d) and thumbnails(%d)",
                static_cast<int>(bounds.size()), itemCount);
   }
   // An empty list is only logged; a reply with the request id is still sent.
   if (screens.empty()) {
      ChannelLog_Object("OnGetClientThumbnails", this, "no screen thumbnails\n");
   }
   if (asJson) {
      hub->SendText(answer.instanceId, WriteScreensJson(requestId, screens));
   } else {
      std::vector<uint8_t> packed = PackScreenThumbnails(requestId, screens);
      hub->SendBinary(answer.instanceId, reinterpret_cast<const char *>(packed.data()),
                      static_cast<int>(packed.size()));
   }
   // Both ways of sending meet here before the items are freed. The returns above come before the
   // list is filled and have nothing to free, but a new return after that point would have to free
   // it too.
   FreeThumbnailItems(screens);
   return true;
}
