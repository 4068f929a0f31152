/*
 * Carries requests about tracked areas from the calling thread to the main loop and sends the
 * resulting overlays to the client. Each queueing method fills a record through NewRecord and
 * hands it to Post; OnOverlayIdle later passes it to handleOverlayCommand, which changes the areas
 * map and deletes the record. RefreshArea then recomputes the affected area, and SendOverlay
 * reports it over the channel. The timer takes the same refresh path for all areas. Only main loop
 * code touches the map, so it has no lock.
 */
#include "html5mmr/tracking/overlayManagerImpl.h"

#include <glib.h>

#include "html5mmr/tracking/browserTracker.h"
#include "html5mmr/tracking/trackArea.h"
#include "html5mmr/tracking/trackRegions.h"
#include "html5mmr/tracking/trackingLog.h"
#include "object/objectLog.h"
#include "server/websocket/traceLogFlags.h"

namespace {

const guint kOverlayTimerMs = 500;
const uint32_t kTrackItemMessageCommand = 217;

// Runs once per record, since returning FALSE makes GLib remove the idle source. The record is
// freed on both paths: here when the manager is gone, otherwise by handleOverlayCommand.
gboolean
OnOverlayIdle(gpointer data)
{
   TrackItemData *record = static_cast<TrackItemData *>(data);
   // The manager is taken from the shared token and not from the record's own manager pointer,
   // which would dangle once the manager is deleted.
   OverlayManagerImpl *manager = record->liveness->manager.load();
   if (manager == nullptr) {
      // The manager went while the record was queued: drop it unrun.
      delete record;
      return FALSE;
   }
   manager->handleOverlayCommand(record->command, record);
   return FALSE;
}

gboolean
OnOverlayTimer(gpointer data)
{
   static_cast<OverlayManagerImpl *>(data)->RefreshAll();
   // TRUE keeps the timer source installed; it ends only through Stop.
   return TRUE;
}

}  // namespace

OverlayManager *
CreateOverlayManager(MainChannel *channel)
{
   return new OverlayManagerImpl(channel);
}

// The manager owns the tracker but not the channel. The token is shared with every record, so it
// outlives the manager for as long as records are queued.
OverlayManagerImpl::OverlayManagerImpl(MainChannel *channel)
   : channel(channel), tracker(new BrowserTracker), liveness_(std::make_shared<OverlayManagerToken>(this))
{
}

OverlayManagerImpl::~OverlayManagerImpl()
{
   // Clearing the token comes first, so that records still in the main loop find null. Stop then
   // removes the timer, whose callback holds a bare pointer to this object. The areas were built
   // with this manager, so they are deleted while the tracker still exists.
   liveness_->manager = nullptr;
   Stop();
   for (auto &entry : areas) {
      delete entry.second;
   }
   areas.clear();
   delete tracker;
}

bool
OverlayManagerImpl::Start()
{
   // A negative timerId means that no timer runs. This test keeps repeated adds from installing a
   // second timer, whose predecessor's id would be lost.
   if (timerId >= 0) {
      return true;
   }
   timerId = (int32_t)g_timeout_add(kOverlayTimerMs, OnOverlayTimer, this);
   return timerId >= 0;
}

bool
OverlayManagerImpl::Stop()
{
   if (timerId >= 0) {
      g_source_remove((guint)timerId);
      // Resetting the id makes a second Stop do nothing, as happens when the destructor follows an
      // earlier Stop, and lets Start install a new timer.
      timerId = -1;
   }
   return true;
}

TrackItemData *
OverlayManagerImpl::NewRecord(uint32_t command, const TrackAreaId &key)
{
   // The send command needs the larger record type, because SendTrackItemMessage and
   // handleOverlayCommand both downcast to TrackItemMsg on the strength of the command alone.
   TrackItemData *record = command == COMMAND_SEND_TRACKITEM_MSG ? new TrackItemMsg : new TrackItemData;
   record->command = command;
   record->areaKey = key;
   record->manager = this;
   record->liveness = liveness_;
   return record;
}

// Gives the record away: the main loop may run and delete it before g_idle_add returns to a
// calling worker thread, so callers must not touch it afterwards. Idle sources of equal priority
// are dispatched in the order they were added, which keeps commands in posting order.
int32_t
OverlayManagerImpl::Post(TrackItemData *record)
{
   g_idle_add(OnOverlayIdle, record);
   return 1;
}

int32_t
OverlayManagerImpl::AddTrackItem(const TrackAreaId &key, const std::string &browser, const std::string &windowValue,
                                 const std::string &title, int32_t colorKey, const RtRect &rect)
{
   TrackItemData *record = NewRecord(COMMAND_ADD_TRACKITEM, key);
   record->mode = TRACK_MODE_SINGLE;
   record->browser = browser;
   record->windowValue = windowValue;
   record->title = title;
   record->colorKey = (uint32_t)colorKey;
   record->rect = rect;
   record->contentRect = rect;
   return Post(record);
}

int32_t
OverlayManagerImpl::RemoveTrackItem(const TrackAreaId &key)
{
   return Post(NewRecord(COMMAND_REMOVE_TRACKITEM, key));
}

int32_t
OverlayManagerImpl::RefreshTrackItem(const TrackAreaId &key)
{
   return Post(NewRecord(COMMAND_REFRESH_TRACKITEM, key));
}

int32_t
OverlayManagerImpl::UpdateTrackItemRect(const TrackAreaId &key, const RtRect &rect, uint32_t areaId,
                                        const RtRect &contentRect)
{
   TrackItemData *record = NewRecord(COMMAND_UPDATE_TRACKITEM_RECT, key);
   record->rect = rect;
   record->areaId = areaId;
   record->contentRect = contentRect;
   return Post(record);
}

int32_t
OverlayManagerImpl::SetSubAreaColorKey(const TrackAreaId &key, uint32_t colorKey, uint32_t areaId)
{
   TrackItemData *record = NewRecord(COMMAND_SET_SUBAREA_COLORKEY, key);
   record->colorKey = colorKey;
   record->areaId = areaId;
   return Post(record);
}

int32_t
OverlayManagerImpl::UpdateTrackItemTitle(const TrackAreaId &key, const std::string &title, bool /* checkWindow */)
{
   TrackItemData *record = NewRecord(COMMAND_UPDATE_TRACKITEM_TITLE, key);
   record->title = title;
   return Post(record);
}

int32_t
OverlayManagerImpl::UpdateTrackAreaCustomClipRect(const TrackAreaId & /* key */,
                                                  CustomClipRectOperation /* operation */,
                                                  const Json::Value & /* clip */)
{
   TrackLog_Info("UpdateTrackAreaCustomClipRect", "Unsupport UpdateTrackAreaCustomClipRect\n");
   return 0;
}

int32_t
OverlayManagerImpl::SendTrackItemMessage(const TrackAreaId &key, const std::string &message)
{
   TrackItemData *record = NewRecord(COMMAND_SEND_TRACKITEM_MSG, key);
   static_cast<TrackItemMsg *>(record)->message = message;
   return Post(record);
}

int32_t
OverlayManagerImpl::AddTrackItemWithMode(TrackMode mode, const TrackAreaId &key, const std::string &browser,
                                         const std::string &windowValue, const std::string &title,
                                         const RtRect &contentRect, bool customClipRect)
{
   TrackItemData *record = NewRecord(COMMAND_ADD_TRACKITEM, key);
   record->mode = mode;
   record->browser = browser;
   record->windowValue = windowValue;
   record->title = title;
   record->contentRect = contentRect;
   record->customClipRect = customClipRect;
   return Post(record);
}

int32_t
OverlayManagerImpl::AddSubArea(const TrackAreaId &key, uint32_t areaId, const RtRect &rect, uint32_t colorKey)
{
   TrackItemData *record = NewRecord(COMMAND_ADD_SUBAREA, key);
   record->areaId = areaId;
   record->rect = rect;
   record->colorKey = colorKey;
   return Post(record);
}

int32_t
OverlayManagerImpl::RemoveSubArea(const TrackAreaId &key, uint32_t areaId)
{
   TrackItemData *record = NewRecord(COMMAND_REMOVE_SUBAREA, key);
   record->areaId = areaId;
   return Post(record);
}

// Uses find and not the index operator, which would insert a null entry for an unknown key.
TrackArea *
OverlayManagerImpl::Find(const TrackAreaId &key)
{
   auto it = areas.find(key);
   return it == areas.end() ? nullptr : it->second;
}

// Applies one record and takes ownership of it. The value left in area after the switch decides
// what is refreshed at the end: a case that wants no refresh sets it to null. An unknown key
// leaves it null from the start, so such an update changes nothing.
void
OverlayManagerImpl::handleOverlayCommand(uint32_t command, TrackItemData *record)
{
   TrackArea *area = Find(record->areaKey);
   uint32_t id = record->areaKey.instanceId;
   const RtRect &rect = record->rect;
   const RtRect &content = record->contentRect;

   switch (command) {
   case COMMAND_ADD_TRACKITEM:
      // A duplicate add leaves the existing area as it is, new title and rectangle included. It
      // only makes sure that the timer runs, and skips the refresh.
      if (area != nullptr) {
         Start();
         area = nullptr;
         break;
      }
      {
         // Every add builds a single-mode area from the title, the rectangle and the colour key.
         Window window = record->title.empty() ? 0 : tracker->FindWindowByTitle(record->title, 1);
         // With an empty title no search is made and the window is 0. The record's rect serves
         // both as the area and as its content rectangle, so the record's own contentRect is not
         // used.
         area = new TrackArea(TRACK_MODE_SINGLE, this, record->browser, window, record->title, rect, kNoSubArea,
                              record->colorKey, rect, id, true);
         areas[record->areaKey] = area;
         area->SetTransient();
         TrackLog_Info("handleOverlayCommand", "[id=%d] track item added. title = %s\n", (int)id,
                       record->title.c_str());
         area->active = 1;
         Start();
      }
      break;
   case COMMAND_REMOVE_TRACKITEM:
      if (area != nullptr) {
         // The entry leaves the map before the area is deleted, so no lookup can return a dead
         // pointer. The log line reads the window and therefore has to come before the delete.
         areas.erase(record->areaKey);
         TrackLog_Info("handleOverlayCommand", "[id=%d] track item removed. window=%lu\n", (int)id, area->window);
         delete area;
      }
      // Without this the refresh after the switch would use the deleted area.
      area = nullptr;
      // With no areas left the timer has no work; the next add starts it again.
      if (areas.empty()) {
         Stop();
      }
      break;
   case COMMAND_REFRESH_TRACKITEM:
      // An empty name addresses all areas of the instance. Each is marked active, but area ends up
      // as the last match in map order, so only that one is refreshed at once and the others wait
      // for RefreshAll.
      if (record->areaKey.name.empty()) {
         area = nullptr;
         for (auto &entry : areas) {
            if (entry.first.instanceId == id) {
               entry.second->active = 1;
               area = entry.second;
            }
         }
      } else if (area != nullptr) {
         area->active = 1;
      }
      break;
   case COMMAND_SET_SUBAREA_COLORKEY:
      if (area != nullptr) {
         area->SetSubAreaColorKey(record->areaId, record->colorKey);
      }
      break;
   case COMMAND_UPDATE_TRACKITEM_RECT:
      TrackLog_Info("handleOverlayCommand",
                    "[id=%d, areaId=%d] Update rect [l,t] x [w, h] = [%d,%d] x [%d,%d]content rect = [%d,%d] x "
                    "[%d,%d] \n",
                    (int)id, (int)record->areaId, rect.left, rect.top, RtRect_Width(rect), RtRect_Height(rect),
                    content.left, content.top, RtRect_Width(content), RtRect_Height(content));
      if (area != nullptr) {
         area->UpdateRect(record->areaId, rect, content);
      }
      break;
   case COMMAND_UPDATE_TRACKITEM_TITLE:
      TrackLog_Info("handleOverlayCommand", "[id=%d, areaId=%d] new title updated = %s\n", (int)id,
                    (int)record->areaId, record->title.c_str());
      if (area != nullptr) {
         area->UpdateTitle(record->title);
      }
      break;
   case COMMAND_ADD_SUBAREA:
      TrackLog_Info("handleOverlayCommand", "[id=%d, areaId=%d] subarea added\n", (int)id, (int)record->areaId);
      if (area != nullptr) {
         area->AddSubArea(record->areaId, rect, record->colorKey);
      }
      break;
   case COMMAND_REMOVE_SUBAREA:
      TrackLog_Info("handleOverlayCommand", "[id=%d, areaId=%d] subarea removed\n", (int)id, (int)record->areaId);
      if (area != nullptr) {
         area->RemoveSubArea(record->areaId);
      }
      break;
   case COMMAND_UPDATE_TRACKITEM_CUSTOMRECT:
      TrackLog_Info("handleOverlayCommand", "Unsupport COMMAND_UPDATE_TRACKITEM_CUSTOMRECT\n");
      area = nullptr;
      break;
   case COMMAND_SEND_TRACKITEM_MSG: {
      const std::string &message = static_cast<TrackItemMsg *>(record)->message;
      TrackLog_Info("handleOverlayCommand", "[id=%d msg=%s] enhanced BCR show/hide overlay\n", (int)id,
                    message.c_str());
      // The message needs only the instance id, so it goes out even when the key names no tracked
      // area. Sending it before the refresh lets it precede the overlay update on the channel.
      if (channel != nullptr) {
         channel->SendWebText(id, kTrackItemMessageCommand, message.c_str(), false, 0);
      }
      if (area != nullptr) {
         TrackLog_Info("handleOverlayCommand", "[id=%d] enhanced BCR sending UpdateOverlay\n", (int)id);
         RefreshArea(area);
      }
      break;
   }
   default:
      area = nullptr;
      break;
   }
   // The references rect and content point into the record and end with it; the refresh needs only
   // the area.
   delete record;
   RefreshArea(area);
}

// Recomputes one area and sends an overlay only if UpdateRegion returns true, so an unchanged area
// causes no traffic on a timer tick. A multi-region area is handed to UpdateMultiRegions, and
// nothing is sent for it here. Null is accepted because handleOverlayCommand uses it to mean no
// refresh.
void
OverlayManagerImpl::RefreshArea(TrackArea *area)
{
   if (area == nullptr) {
      return;
   }
   if (area->mode == TRACK_MODE_SINGLE || area->mode == TRACK_MODE_CONTENT_RECT) {
      if (area->UpdateRegion()) {
         SendOverlay(area->instanceId, 0, (int)area->enable, (int)area->visible, area->screenRect, area->regions);
      }
   } else if (area->mode == TRACK_MODE_MULTI_REGIONS) {
      area->UpdateMultiRegions();
   }
}

void
OverlayManagerImpl::RefreshAll()
{
   // The loop walks the live map, so nothing reached from RefreshArea may add or remove areas.
   for (auto &entry : areas) {
      RefreshArea(entry.second);
   }
}

// Returns the first match in map order. Window 0 is no special case: it matches an area that was
// added with an empty title.
TrackArea *
OverlayManagerImpl::FindAreaByWindow(Window window)
{
   for (auto &entry : areas) {
      if (entry.second != nullptr && entry.second->window == window) {
         return entry.second;
      }
   }
   return nullptr;
}

// Sends the state from the last computation as it stands, without calling UpdateRegion and without
// testing for a change.
void
OverlayManagerImpl::SendAreaOverlay(TrackArea *area)
{
   SendOverlay(area->instanceId, 0, (int)area->enable, (int)area->visible, area->screenRect, area->regions);
}

void
OverlayManagerImpl::SendOverlay(uint32_t instanceId, uint32_t videoId, int enable, int visible,
                                const RtRect &screenRect, const std::vector<RtRect> &regions)
{
   bool shown = enable != 0 && visible != 0;
   // A disabled or hidden area counts as having no regions, whatever the vector holds. The client
   // still gets an update with its flags and rectangle, but with an empty block.
   int64_t count = shown ? (int64_t)regions.size() : 0;
   int64_t limit = OverlayRegionLimit(screenRect);
   // The limit is inclusive: were it 100 for this rectangle, 100 regions would be sent, while 101
   // would send a disconnect in place of the overlay update.
   if (limit < count) {
      if (channel != nullptr) {
         channel->SendDisconnect(instanceId, true);
      }
      TrackLog_Info("SendOverlay",
                    "[id=%d] Failed to redirect video due to too many region detected, rgnCount = %d, max allowed "
                    "= %d\n",
                    (int)instanceId, (int)count, (int)limit);
      return;
   }
   std::vector<uint8_t> block;
   if (shown) {
      block = BuildRegionBlock(regions);
   }
   // The difference is taken in 64 bits because the edges may lie far apart: from -2000000000 to
   // 2000000000 is 4000000000, which a 32-bit subtraction would overflow.
   int32_t width = ClampToInt32((int64_t)screenRect.right - screenRect.left);
   int32_t height = ClampToInt32((int64_t)screenRect.bottom - screenRect.top);
   if (channel != nullptr) {
      // An empty block is passed as size 0 with a null pointer. Otherwise the pointer refers to
      // the local vector, which is gone when this method returns.
      channel->SendOverlayUpdate(instanceId, videoId, enable != 0, visible != 0, 0, screenRect.left, screenRect.top,
                                 width, height, (uint32_t)count, (uint32_t)block.size(),
                                 block.empty() ? nullptr : block.data());
   }
   // Overlay updates can be frequent, so the line is written only when trace bit 0x10 is set and
   // the info level is enabled.
   if ((TraceLogFlags & 0x10) != 0 && IsLogLevelEnabled(LOGGER_INFO)) {
      LogPrintf("SendOverlay", LOGGER_INFO,
                "[id=%d, videoId=%d] Send overlay update: enable = %d, visible = %d, [l, t, w, h] = [%d, %d, %d, "
                "%d]\n",
                (int)instanceId, (int)videoId, enable, visible, screenRect.left, screenRect.top, width, height);
   }
}
