/*
 * MainChannel::SendWebText: the browser extension's JSON commands on their
 * way to the client (RPC command 22), and what the desktop side does along
 * with a few of them: tracked video areas, statistics records.
 *
 * The texts come from the browser: a text that is no JSON object is sent
 * all the same and only its local step is skipped, and no member read here
 * can throw (channelJson.h).
 */
#include "html5mmr/common/mainServerChannel.h"

#include "html5mmr/common/channelJson.h"
#include "html5mmr/common/colorKey.h"
#include "html5mmr/tracking/overlayManager.h"
#include "jsonText/outsideJson.h"

namespace {

enum : uint32_t {
   HTML5MMR_WEB_COMMAND_CREATE_INSTANCE = 2,
   HTML5MMR_WEB_COMMAND_CREATEWEBRTC_INSTANCE = 30,
   HTML5MMR_WEB_COMMAND_ADD_VIDEO = 32,
   HTML5MMR_WEB_COMMAND_REMOVE_VIDEO = 33,
   HTML5MMR_WEB_COMMAND_UPDATE_VIDEO = 34,
   HTML5MMR_WEB_COMMAND_CREATE_INSTANCE_TRACKED = 35,
   HTML5MMR_WEB_COMMAND_TRACK_FRAME = 36,
   HTML5MMR_WEB_COMMAND_UNTRACK_FRAME = 37,
   HTML5MMR_WEB_COMMAND_STATISTICS_QUERY = 51,
   HTML5MMR_WEB_COMMAND_STATISTICS_CLEAR = 53,
   HTML5MMR_WEB_COMMAND_STATISTICS_QUERY_FULL = 68,
};

/* A multi-region area's label is cut to this many bytes. */
const size_t kTrackLabelMax = 255;

// An area is named by instance and frame text. Commands 2 and 35 pass an empty name because their
// area belongs to the instance itself rather than to a frame.
TrackAreaId Area(uint32_t instanceId, const std::string &name)
{
   TrackAreaId area;
   area.instanceId = instanceId;
   area.name = name;
   return area;
}

} // namespace

// Commands 36 and 37 end in HandleWebTextLocally. Others are sent first and then get their local
// step in AfterWebTextSent, with command 51 possibly rewritten beforehand. False does not always
// mean unsent: an unreadable colour key in command 2 or 35 gives false after the send.
bool MainServerChannel::SendWebText(uint32_t instanceId, uint32_t webCommandId, const char *jsonText,
                                    bool forceBinary, uint32_t seqNum)
{
   // A local copy, since RewriteStatisticsQuery may replace the text and cmd only borrows its
   // buffer: the string must stay alive and unchanged until SendCmd returns. A null pointer is
   // sent as an empty text.
   std::string text = jsonText != nullptr ? jsonText : "";
   if (webCommandId == HTML5MMR_WEB_COMMAND_TRACK_FRAME || webCommandId == HTML5MMR_WEB_COMMAND_UNTRACK_FRAME) {
      return HandleWebTextLocally(instanceId, webCommandId, text);
   }
   // Both the id and the text go in by reference, so from here on command 51 may have become 68.
   if (webCommandId == HTML5MMR_WEB_COMMAND_STATISTICS_QUERY &&
       !RewriteStatisticsQuery(instanceId, webCommandId, text)) {
      return false;
   }
   HTML5MMRCMD cmd{};
   cmd.type = HTML5MMR_CMD_WEBTEXT;
   cmd.webText.instanceId = instanceId;
   cmd.webText.webCommandId = webCommandId;
   cmd.webText.jsonText = const_cast<char *>(text.c_str());
   // The local step waits for a successful send, so no area is tracked and no record cleared for a
   // command that did not go out.
   if (!SendCmd(&cmd, forceBinary, static_cast<int32_t>(seqNum))) {
      return false;
   }
   // The command has already been sent here, so a JSON exception is logged and the call still
   // reports success.
   try {
      return AfterWebTextSent(instanceId, webCommandId, text);
   } catch (const Json::Exception &e) {
      ChannelLog_Plain("%s: web command %u not handled: %s\n", "SendWebText", webCommandId, e.what());
      return true;
   }
}

// Bit 1 of the instance's "getstat" value selects the full query. The default 1 has it clear (1 &
// 2 is 0), so the text goes out as command 51; a value of 3 has it set (3 & 2 is 2), and the query
// becomes command 68. False is returned only when the rewritten text is too long, and then nothing
// is sent.
bool MainServerChannel::RewriteStatisticsQuery(uint32_t instanceId, uint32_t &webCommandId, std::string &text)
{
   uint32_t value = GetInstanceValue(instanceId, "getstat", 1);
   Json::Value root;
   if ((value & 2) == 0 || !ChannelJson_ParseObject(text, root)) {
      return true;
   }
   // The id appears both inside the text and beside it in the RPC command, so this member and
   // webCommandId have to change together.
   root["commandId"] = HTML5MMR_WEB_COMMAND_STATISTICS_QUERY_FULL;
   // Written to a separate string, so text and webCommandId keep their old values if the size
   // limit is hit, and the log line names the original command.
   std::string written;
   if (!ChannelJson_WriteBounded(root, written)) {
      ChannelLog_Plain("%s: [id=%d] Dropped web command %u: written out it is more than %u bytes\n", "SendWebText",
                       instanceId, webCommandId, (unsigned)OUTSIDE_JSON_MAX_BYTES);
      return false;
   }
   text.swap(written);
   webCommandId = HTML5MMR_WEB_COMMAND_STATISTICS_QUERY_FULL;
   return true;
}

/* Commands 36 and 37: the desktop's own, never sent. */
bool MainServerChannel::HandleWebTextLocally(uint32_t instanceId, uint32_t webCommandId, const std::string &text)
{
   Json::Value root;
   OverlayManager *overlay = Overlay();
   // A text that is no JSON object, or an overlay manager that is not running, leaves nothing to
   // do and still counts as handled.
   if (!ChannelJson_ParseObject(text, root) || overlay == nullptr) {
      return true;
   }
   std::string name = ChannelJson_Text(root, "frame");
   // The area carries the full frame name, not the cut label, so the untrack command has to bring
   // the same "frame" text as the track command did.
   TrackAreaId area = Area(instanceId, name);
   if (webCommandId == HTML5MMR_WEB_COMMAND_UNTRACK_FRAME) {
      overlay->RemoveTrackItem(area);
      return true;
   }
   std::string browser = ChannelJson_Text(root, "browser");
   // Only the label is shortened: two frames whose names share their first 255 bytes get equal
   // labels but keep different area ids.
   std::string label = name.substr(0, kTrackLabelMax);
   bool customClipRect = ChannelJson_Int(root, "customClipRect") != 0;
   overlay->AddTrackItemWithMode(TRACK_MODE_MULTI_REGIONS, area, browser, label, std::string(), RtRect(),
                                 customClipRect);
   return true;
}

// Does the desktop's part of a command that the client has already been sent. Texts that do not
// parse are skipped with true; the one false is for a colour key that ParseColorKey refuses.
// Command 68, the rewritten statistics query, has no case of its own and falls to the default.
bool MainServerChannel::AfterWebTextSent(uint32_t instanceId, uint32_t webCommandId, const std::string &text)
{
   Json::Value root;
   switch (webCommandId) {
   case HTML5MMR_WEB_COMMAND_CREATE_INSTANCE:
   case HTML5MMR_WEB_COMMAND_CREATE_INSTANCE_TRACKED: {
      if (!ChannelJson_ParseObject(text, root)) {
         return true;
      }
      std::string title = ChannelJson_Text(root, "title");
      std::string colorText = ChannelJson_Text(root, "colorKey");
      uint32_t colorKey = 0;
      // Checked before the area is added, so a refused colour leaves the instance untracked
      // although the client has the command.
      if (!ParseColorKey(colorText, colorKey)) {
         ChannelLog_Plain("%s: Color string %s is invalid.\n", "SendWebText", colorText.c_str());
         return false;
      }
      RtRect rect;
      rect.left = ChannelJson_Int(root, "left");
      rect.top = ChannelJson_Int(root, "top");
      rect.right = ChannelJson_Int(root, "right");
      rect.bottom = ChannelJson_Int(root, "bottom");
      // Null while the user services are not running; the command then counts as handled without a
      // tracked area.
      if (OverlayManager *overlay = Overlay()) {
         overlay->AddTrackItem(Area(instanceId, std::string()), ChannelJson_Text(root, "browser"),
                               ChannelJson_Text(root, "windowValue"), title, static_cast<int32_t>(colorKey), rect);
      }
      return true;
   }
   case HTML5MMR_WEB_COMMAND_CREATEWEBRTC_INSTANCE:
   case HTML5MMR_WEB_COMMAND_ADD_VIDEO:
   case HTML5MMR_WEB_COMMAND_UPDATE_VIDEO:
      // No tracking is done for these three: parsing only decides whether the log line is written.
      if (ChannelJson_ParseObject(text, root)) {
         const char *format = webCommandId == HTML5MMR_WEB_COMMAND_CREATEWEBRTC_INSTANCE
                                 ? "%s: Unsupport HTML5MMR_WEB_COMMAND_CREATEWEBRTC_INSTANCE command\n"
                              : webCommandId == HTML5MMR_WEB_COMMAND_ADD_VIDEO
                                 ? "%s: Unsupport HTML5MMR_WEB_COMMAND_ADD_VIDEO command\n"
                                 : "%s: Unsupport HTML5MMR_WEB_COMMAND_UPDATE_VIDEO command\n";
         ChannelLog_Plain(format, "SendWebText");
      }
      return true;
   case HTML5MMR_WEB_COMMAND_REMOVE_VIDEO:
      if (ChannelJson_ParseObject(text, root)) {
         if (OverlayManager *overlay = Overlay()) {
            // "frame" picks the area, built the same way as for command 36, and "videoId" the part
            // of it to remove.
            overlay->RemoveSubArea(Area(instanceId, ChannelJson_Text(root, "frame")),
                                   static_cast<uint32_t>(ChannelJson_Int(root, "videoId")));
         }
      }
      return true;
   case HTML5MMR_WEB_COMMAND_STATISTICS_CLEAR:
      if (ChannelJson_ParseObject(text, root)) {
         int32_t peer = ChannelJson_Int(root, "peer");
         // A peer of -1 names no single peer and is passed on as null; any other value, such as 4,
         // is passed by its address.
         int cleared = EraseWebRtcStats(instanceId, peer == -1 ? nullptr : &peer);
         ChannelLog_Plain("[id=%d]Cleared %d WebRTC stats records for peerId=%d\n", instanceId, cleared, peer);
      }
      return true;
   default:
      return true;
   }
}
