/*
 * The overlay manager: the list of tracked video areas of the browser
 * windows. Every operation may be called from any thread; it only copies its
 * arguments into a command record and posts it to the GLib main loop, where
 * the manager runs the records one at a time, in posting order, so that all
 * overlay state lives on the main thread. A 500 ms timer on the main loop
 * recomputes every area and sends an overlay update to the client whenever
 * an area's position or visible regions changed.
 *
 * Start, Stop and the destruction belong to the main thread. Records still
 * queued when the manager is deleted are dropped unrun.
 */
#ifndef QV_HTML5MMR_TRACKING_OVERLAYMANAGER_H
#define QV_HTML5MMR_TRACKING_OVERLAYMANAGER_H

#include <cstdint>
#include <string>

#include <json/value.h>

#include "html5mmr/common/serverChannel.h"
#include "html5mmr/tracking/trackTypes.h"

/* The kind of a queued command record. */
enum OverlayCommand : uint32_t {
   COMMAND_ADD_TRACKITEM = 0,
   COMMAND_REMOVE_TRACKITEM = 1,
   COMMAND_REFRESH_TRACKITEM = 2,
   COMMAND_SET_SUBAREA_COLORKEY = 3,
   COMMAND_UPDATE_TRACKITEM_RECT = 4,
   COMMAND_UPDATE_TRACKITEM_TITLE = 5,
   COMMAND_ADD_SUBAREA = 6,
   COMMAND_REMOVE_SUBAREA = 7,
   COMMAND_UPDATE_TRACKITEM_CUSTOMRECT = 8,
   COMMAND_SEND_TRACKITEM_MSG = 9,
};

/* Sub-area id of the operations that name none. */
const uint32_t kNoSubArea = 0xFFFFFFFFu;

class OverlayManager {
public:
   virtual ~OverlayManager() = default;

   /* Starts the 500 ms timer unless it runs; true while a timer runs. */
   virtual bool Start() = 0;
   /* Removes the timer; always true. */
   virtual bool Stop() = 0;

   /* The queueing operations answer 1 at once. */
   virtual int32_t AddTrackItem(const TrackAreaId &key, const std::string &browser, const std::string &windowValue,
                                const std::string &title, int32_t colorKey, const RtRect &rect) = 0;
   virtual int32_t RemoveTrackItem(const TrackAreaId &key) = 0;
   virtual int32_t RefreshTrackItem(const TrackAreaId &key) = 0;
   virtual int32_t UpdateTrackItemRect(const TrackAreaId &key, const RtRect &rect, uint32_t areaId,
                                       const RtRect &contentRect) = 0;
   virtual int32_t SetSubAreaColorKey(const TrackAreaId &key, uint32_t colorKey, uint32_t areaId) = 0;
   /* checkWindow has no effect. */
   virtual int32_t UpdateTrackItemTitle(const TrackAreaId &key, const std::string &title, bool checkWindow) = 0;
   /* Not supported: logs and answers 0, queueing nothing. */
   virtual int32_t UpdateTrackAreaCustomClipRect(const TrackAreaId &key, CustomClipRectOperation operation,
                                                 const Json::Value &clip) = 0;
   /* Sends the message as web command 217 from the main loop, then refreshes the area. */
   virtual int32_t SendTrackItemMessage(const TrackAreaId &key, const std::string &message) = 0;
   /*
    * Queues an add carrying a mode, the rectangle as content rectangle and
    * the flag; the area is built like every add (single mode from title,
    * rectangle and colour key), so such an area has an empty title, a zero
    * rectangle and colour key 0.
    */
   virtual int32_t AddTrackItemWithMode(TrackMode mode, const TrackAreaId &key, const std::string &browser,
                                        const std::string &windowValue, const std::string &title,
                                        const RtRect &contentRect, bool customClipRect) = 0;
   virtual int32_t AddSubArea(const TrackAreaId &key, uint32_t areaId, const RtRect &rect, uint32_t colorKey) = 0;
   virtual int32_t RemoveSubArea(const TrackAreaId &key, uint32_t areaId) = 0;
};

/* A manager bound to the channel (not owned), with no timer and no areas. */
OverlayManager *CreateOverlayManager(MainChannel *channel);

#endif
