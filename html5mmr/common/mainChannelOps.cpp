/*
 * The MainChannel operations of MainServerChannel other than SendWebText:
 * each sending operation turns its arguments into one RPC record; the track
 * item operations are passed to the overlay manager.
 */
#include "html5mmr/common/mainServerChannel.h"

#include "html5mmr/server/serviceCore.h"
#include "html5mmr/tracking/overlayManager.h"
#include "html5mmr/tracking/volumeManager.h"

namespace {

// Only the instance id is filled in; the other fields keep the defaults of TrackAreaId. Track item
// operations that receive a bare instance id use this to form the key the overlay manager expects.
TrackAreaId InstanceArea(uint32_t instanceId)
{
   TrackAreaId area;
   area.instanceId = instanceId;
   return area;
}

} // namespace

// The two modes share no work. With closeSocket the connection is closed through the web front and
// the function returns at once, so this call sends no record and cleans nothing up. Otherwise
// local state is dropped around one disconnect record, and the result tells just whether that
// record went out: a missing manager, a failed overlay removal or a failed send does not stop the
// remaining steps.
bool MainServerChannel::SendDisconnect(uint32_t instanceId, bool closeSocket)
{
   ChannelLog_Object("SendDisconnect", this, "[id=%d]\n", instanceId);
   if (closeSocket) {
      HTML5WebSocketServer *hub = Hub();
      return hub != nullptr && hub->CloseConnection(instanceId);
   }
   if (OverlayManager *overlay = Overlay()) {
      if (!overlay->RemoveTrackItem(InstanceArea(instanceId))) {
         ChannelLog_Object("SendDisconnect", this, "[id=%d]Failed to unregister overlay item.\n", instanceId);
      }
   }
   if (VolumeManager *volume = Volume()) {
      volume->UnregisterVolumeListener(static_cast<int>(instanceId));
   }
   HTML5MMRCMD cmd{};
   cmd.type = HTML5MMR_CMD_DISCONNECT;
   cmd.disconnect.instanceId = instanceId;
   bool sent = SendCmd(&cmd, false, 0);
   if (!sent) {
      ChannelLog_Object("SendDisconnect", this, "[id=%d]Failed to send disconnect\n", instanceId);
   }
   // A null peer id takes the records of every peer. The clean-up from here on also runs after a
   // failed send, so a later use of the same instance id does not meet old records.
   int cleared = EraseWebRtcStats(instanceId, nullptr);
   ChannelLog_Plain("[id=%d]Cleared %d WebRTC stats records\n", instanceId, cleared);
   ClearInstanceValues(instanceId);
   return sent;
}

// Keys are (instance id, peer id). With records (7,1), (7,2) and (8,1), a call for 7 with a null
// peerId erases two and returns 2; with peerId pointing at 2 it erases one.
int MainServerChannel::EraseWebRtcStats(uint32_t instanceId, const int32_t *peerId)
{
   RtMutexLock hold(statsLock_);
   int erased = 0;
   for (auto it = webRtcStats_.begin(); it != webRtcStats_.end();) {
      if (it->first.first == instanceId && (peerId == nullptr || it->first.second == *peerId)) {
         // Erasing invalidates the iterator passed in, so the loop goes on from the one returned;
         // just the other branch advances by itself.
         it = webRtcStats_.erase(it);
         erased++;
      } else {
         ++it;
      }
   }
   return erased;
}

// Both objects must exist although one is used, so a record for the main object also fails while
// the side object is missing. The snapshot holds a reference to each until InvokeCmd returns,
// which keeps a concurrent release from freeing the target.
bool MainServerChannel::SendOn(bool sideObject, const HTML5MMRCMD &cmd)
{
   Objects objects = Snapshot();
   if (!objects.Ready()) {
      return false;
   }
   return (sideObject ? objects.side : objects.main)->InvokeCmd(&cmd, nullptr, true, false);
}

bool MainServerChannel::SendBinaryData(uint32_t instanceId, uint32_t kind, uint32_t isLast, const uint8_t *data,
                                       uint32_t length)
{
   HTML5MMRCMD cmd{};
   cmd.type = HTML5MMR_CMD_BINARY_DATA;
   cmd.binaryData.instanceId = instanceId;
   cmd.binaryData.kind = kind;
   cmd.binaryData.isLast = isLast;
   // No bytes without a buffer: the codec must not read past what exists.
   cmd.binaryData.dataSize = data != nullptr ? length : 0;
   // The record borrows the caller's buffer: the cast only drops const to fit the field, and no
   // bytes are copied here, so the buffer must stay valid until the call returns.
   cmd.binaryData.data = const_cast<uint8_t *>(data);
   return SendOn(true, cmd);
}

bool MainServerChannel::SendOverlayUpdate(uint32_t instanceId, uint32_t videoId, bool enable, bool visible,
                                          uint32_t reserved, int32_t left, int32_t top, int32_t width,
                                          int32_t height, uint32_t regionCount, uint32_t regionDataSize,
                                          const uint8_t *regionData)
{
   HTML5MMRCMD cmd{};
   cmd.type = HTML5MMR_CMD_OVERLAY_UPDATE;
   Html5mmrOverlayUpdate &u = cmd.overlayUpdate;
   u.instanceId = instanceId;
   u.videoId = videoId;
   u.enable = enable ? 1 : 0;
   u.visible = visible ? 1 : 0;
   u.reserved = reserved;
   u.left = left;
   u.top = top;
   u.width = width;
   u.height = height;
   u.regionCount = static_cast<int32_t>(regionCount);
   // As in SendBinaryData, a null buffer forces the size to 0, whatever size the caller gave.
   u.regionDataSize = regionData != nullptr ? static_cast<int32_t>(regionDataSize) : 0;
   u.regionData = const_cast<uint8_t *>(regionData);
   return SendOn(false, cmd);
}

bool MainServerChannel::SendInstanceValues(uint32_t instanceId, uint32_t first, uint32_t second)
{
   HTML5MMRCMD cmd{};
   cmd.type = HTML5MMR_CMD_INSTANCE_VALUES;
   cmd.instanceValues.instanceId = instanceId;
   cmd.instanceValues.value1 = first;
   cmd.instanceValues.value2 = second;
   return SendOn(false, cmd);
}

bool MainServerChannel::SendEnvText(uint32_t instanceId, uint32_t envFlag, const char *text)
{
   HTML5MMRCMD cmd{};
   cmd.type = HTML5MMR_CMD_ENV_TEXT;
   cmd.envText.instanceId = instanceId;
   cmd.envText.envFlag = envFlag;
   // A null text is sent as an empty string, so the record's pointer is not null.
   cmd.envText.envText = const_cast<char *>(text != nullptr ? text : "");
   return SendOn(false, cmd);
}

bool MainServerChannel::SendScreensRequest(uint32_t instanceId, const char *text, bool variant)
{
   HTML5MMRCMD cmd{};
   // The variant travels under the command code right after HTML5MMR_CMD_SCREENS; both forms fill
   // the same fields.
   cmd.type = variant ? HTML5MMR_CMD_SCREENS + 1 : HTML5MMR_CMD_SCREENS;
   cmd.screens.instanceId = instanceId;
   cmd.screens.text = const_cast<char *>(text != nullptr ? text : "");
   cmd.screens.itemCount = 0;
   return SendCmd(&cmd, false, 0);
}

bool MainServerChannel::UpdateTrackItemRect(uint32_t instanceId, const RtRect &rect)
{
   // The pointer is loaded once into a local, so the null test and the call see the same value.
   // Without an overlay manager the answer is false.
   OverlayManager *overlay = Overlay();
   return overlay != nullptr && overlay->UpdateTrackItemRect(InstanceArea(instanceId), rect, kNoSubArea, RtRect());
}

bool MainServerChannel::UpdateTrackItemTitle(uint32_t instanceId, const char *title, bool checkWindow)
{
   OverlayManager *overlay = Overlay();
   return overlay != nullptr &&
          overlay->UpdateTrackItemTitle(InstanceArea(instanceId), title != nullptr ? title : "", checkWindow);
}

// The caller supplies the whole area here, not just an instance id. Without an overlay manager the
// result is 0; otherwise the manager's own result is passed on.
int32_t MainServerChannel::UpdateTrackAreaCustomClipRect(const TrackAreaId &area, CustomClipRectOperation operation,
                                                         const Json::Value &clip)
{
   OverlayManager *overlay = Overlay();
   return overlay != nullptr ? overlay->UpdateTrackAreaCustomClipRect(area, operation, clip) : 0;
}

bool MainServerChannel::SendTrackItemMessage(uint32_t instanceId, const char *message)
{
   OverlayManager *overlay = Overlay();
   return overlay != nullptr &&
          overlay->SendTrackItemMessage(InstanceArea(instanceId), message != nullptr ? message : "");
}

// With a record of {"getstat": 1}, asking for "getstat" gives 1. A missing record, a missing or
// null key, a negative number or a string value gives defaultValue instead.
uint32_t MainServerChannel::GetInstanceValue(uint32_t instanceId, const char *key, uint32_t defaultValue)
{
   RtMutexLock hold(instanceValuesLock_);
   auto it = instanceValues_.find(instanceId);
   if (key == nullptr || it == instanceValues_.end()) {
      return defaultValue;
   }
   const Json::Value &value = it->second;
   // The order of the tests matters: isMember expects an object, and asUInt throws on a value that
   // it cannot convert.
   if (!value.isObject() || !value.isMember(key) || !value[key].isConvertibleTo(Json::uintValue)) {
      return defaultValue;
   }
   return value[key].asUInt();
}

void MainServerChannel::SetInstanceValues(uint32_t instanceId, const Json::Value &record)
{
   RtMutexLock hold(instanceValuesLock_);
   // The whole record is replaced, not merged: keys that were only in the old one are gone.
   instanceValues_[instanceId] = record;
}

void MainServerChannel::ClearInstanceValues(uint32_t instanceId)
{
   RtMutexLock hold(instanceValuesLock_);
   instanceValues_.erase(instanceId);
}
