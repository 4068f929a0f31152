/*
 * One tracked video area of a browser window (TrackArea) and its
 * colour-keyed rectangles (SubArea). Each update finds the window (again,
 * when it is no longer shown), computes the screen rectangle, captures it,
 * keeps the pixels of the colour key as regions and, when anything changed
 * since the last update, sends the overlay update. Main thread only.
 */
#ifndef QV_HTML5MMR_TRACKING_TRACKAREA_H
#define QV_HTML5MMR_TRACKING_TRACKAREA_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "html5mmr/tracking/screenHelper.h"
#include "html5mmr/tracking/trackTypes.h"

class OverlayManagerImpl;
class TrackArea;

class SubArea {
public:
   SubArea(TrackArea *owner, uint32_t mode, uint32_t areaId, const RtRect &rect, uint32_t colorKey);
   virtual ~SubArea() = default;

   void UpdateRect(const RtRect &rect);
   void SetColorKey(uint32_t key) { colorKey = key; }
   /* The rectangle scaled by the current DPI over the DPI it was set at. */
   RtRect GetScaledRect();
   /* This sub-area's regions on the window; false when the rectangle or the capture fails. */
   bool GenerateRgn(Window window, std::vector<RtRect> *out, size_t maxRegions);
   /* Mode 2: recomputes the own state and sends it when it changed; true when sent. */
   bool UpdateRegion(uint32_t instanceId, Window window, uint32_t enable, uint32_t visible,
                     OverlayManagerImpl *manager);

   TrackArea *owner;
   uint32_t mode;
   uint32_t areaId;
   RtRect rect;
   uint32_t dpi;
   uint32_t colorKey;
   /*
    * The size of the image of the rectangle (four bytes a pixel). Nothing
    * reads such an image, so none is allocated: the extension's rectangle can
    * be of any size.
    */
   uint64_t imageSize = 0;
   uint64_t imageStride = 0;
   RtRect screenRect;
   uint32_t enable = 0;
   uint32_t visible = 0;
   std::vector<RtRect> regions;

private:
   void SetImageSize(int32_t cx, int32_t cy);
};

class TrackArea {
public:
   TrackArea(uint32_t mode, OverlayManagerImpl *manager, const std::string &browser, Window window,
             const std::string &title, const RtRect &rect, uint32_t subAreaId, uint32_t colorKey,
             const RtRect &subAreaRect, uint32_t instanceId, bool flag);
   /* Sends a closing update for every sub-area whose last state was not all zero. */
   virtual ~TrackArea();
   TrackArea(const TrackArea &) = delete;
   TrackArea &operator=(const TrackArea &) = delete;

   /* Finds the browser window again: the current one when still shown, else the first window by title. */
   void SetTransient();
   void UpdateTitle(const std::string &newTitle);
   void UpdateRect(uint32_t subAreaId, const RtRect &areaRect, const RtRect &contentRect);
   int AddSubArea(uint32_t subAreaId, const RtRect &subRect, uint32_t key);
   int RemoveSubArea(uint32_t subAreaId);
   SubArea *FindSubArea(uint32_t subAreaId);
   void SetSubAreaColorKey(uint32_t subAreaId, uint32_t key);
   void ClearFlags();
   bool IsWindowShown();
   /* Modes 1 and 3: recomputes the state; true when it changed (the caller then sends it). */
   bool UpdateRegion();
   /* Mode 2: each sub-area sends its own state. */
   void UpdateMultiRegions();

   uint32_t instanceId;
   uint32_t mode;
   Window window;
   std::string title;
   RtRect rect;
   RtRect screenRect;
   uint32_t active = 0;
   uint32_t enable = 0;
   uint32_t visible = 0;
   std::map<uint32_t, SubArea *> subAreas;
   OverlayManagerImpl *manager;
   uint32_t browserType = 1;
   uint32_t invalidWindowLogs = 0;
   std::vector<RtRect> regions;

private:
   /* Whether the window is shown, after looking for it again when it is not. */
   bool FindShownWindow();
   bool TitleMatches();
   Window FindWindowLimited();

   /* Searches with an empty title (areas added by mode) log each time: they are counted. */
   uint32_t emptyTitleSearches_ = 0;
};

#endif
