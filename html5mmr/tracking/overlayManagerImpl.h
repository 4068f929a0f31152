/*
 * The overlay manager's implementation: the command records, their queue on
 * the GLib main loop, the command handler, the 500 ms timer and the sending
 * of overlay updates.
 */
#ifndef QV_HTML5MMR_TRACKING_OVERLAYMANAGERIMPL_H
#define QV_HTML5MMR_TRACKING_OVERLAYMANAGERIMPL_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "html5mmr/tracking/overlayManager.h"
#include "html5mmr/tracking/screenHelper.h"

class BrowserTracker;
class OverlayManagerImpl;
class TrackArea;

/* Cleared by the manager's destructor, so records still queued know it is gone. */
struct OverlayManagerToken {
   std::atomic<OverlayManagerImpl *> manager;
   explicit OverlayManagerToken(OverlayManagerImpl *owner) : manager(owner) {}
};

/* One queued command; owns its strings; deleted by the handler after it ran. */
class TrackItemData {
public:
   virtual ~TrackItemData() = default;

   uint32_t command = 0;
   uint32_t mode = 0;
   TrackAreaId areaKey;
   std::string browser;
   std::string windowValue;
   std::string title;
   RtRect contentRect;
   uint32_t areaId = kNoSubArea;
   uint32_t colorKey = 0;
   RtRect rect;
   bool customClipRect = false;
   OverlayManagerImpl *manager = nullptr;
   std::shared_ptr<OverlayManagerToken> liveness;
};

class TrackItemMsg : public TrackItemData {
public:
   std::string message;
};

class OverlayManagerImpl : public OverlayManager {
public:
   explicit OverlayManagerImpl(MainChannel *channel);
   ~OverlayManagerImpl() override;

   bool Start() override;
   bool Stop() override;
   int32_t AddTrackItem(const TrackAreaId &key, const std::string &browser, const std::string &windowValue,
                        const std::string &title, int32_t colorKey, const RtRect &rect) override;
   int32_t RemoveTrackItem(const TrackAreaId &key) override;
   int32_t RefreshTrackItem(const TrackAreaId &key) override;
   int32_t UpdateTrackItemRect(const TrackAreaId &key, const RtRect &rect, uint32_t areaId,
                               const RtRect &contentRect) override;
   int32_t SetSubAreaColorKey(const TrackAreaId &key, uint32_t colorKey, uint32_t areaId) override;
   int32_t UpdateTrackItemTitle(const TrackAreaId &key, const std::string &title, bool checkWindow) override;
   int32_t UpdateTrackAreaCustomClipRect(const TrackAreaId &key, CustomClipRectOperation operation,
                                         const Json::Value &clip) override;
   int32_t SendTrackItemMessage(const TrackAreaId &key, const std::string &message) override;
   int32_t AddTrackItemWithMode(TrackMode mode, const TrackAreaId &key, const std::string &browser,
                                const std::string &windowValue, const std::string &title,
                                const RtRect &contentRect, bool customClipRect) override;
   int32_t AddSubArea(const TrackAreaId &key, uint32_t areaId, const RtRect &rect, uint32_t colorKey) override;
   int32_t RemoveSubArea(const TrackAreaId &key, uint32_t areaId) override;

   /* Runs one record on the main loop and deletes it. */
   void handleOverlayCommand(uint32_t command, TrackItemData *record);
   /*
    * Sends an area's state: the region block when enable and visible, or,
    * when there are more regions than the area's rows allow, the close of the
    * instance's browser connection instead.
    */
   void SendOverlay(uint32_t instanceId, uint32_t videoId, int enable, int visible, const RtRect &screenRect,
                    const std::vector<RtRect> &regions);
   TrackArea *FindAreaByWindow(Window window);
   void SendAreaOverlay(TrackArea *area);
   /* One timer step: every area in key order. */
   void RefreshAll();

   MainChannel *channel;
   int32_t timerId = -1;
   std::map<TrackAreaId, TrackArea *> areas;
   BrowserTracker *tracker;

private:
   int32_t Post(TrackItemData *record);
   TrackItemData *NewRecord(uint32_t command, const TrackAreaId &key);
   void RefreshArea(TrackArea *area);
   TrackArea *Find(const TrackAreaId &key);

   std::shared_ptr<OverlayManagerToken> liveness_;
};

#endif
