/*
 * Works out where a browser window shows the colour key and whether that differs from the last
 * known state. A TrackArea holds the window and its title and owns its SubAreas, each with a
 * rectangle and a key. UpdateRegion merges the regions of the sub-areas into one state and leaves
 * the sending to its caller, while UpdateMultiRegions makes each sub-area keep and send a state of
 * its own. Both do nothing while active is 0, and both look for the window again by title when it
 * is not shown.
 */
#include "html5mmr/tracking/trackArea.h"

#include <strings.h>

#include "html5mmr/tracking/browserTracker.h"
#include "html5mmr/tracking/overlayManagerImpl.h"
#include "html5mmr/tracking/trackRegions.h"
#include "html5mmr/tracking/trackingLog.h"
#include "object/objectLog.h"
#include "server/websocket/traceLogFlags.h"

namespace {

const uint32_t kTraceOverlayFlag = 0x10;
const uint32_t kMaxInvalidWindowLogs = 10;
const uint32_t kMaxEmptyTitleSearches = 10;

bool
TraceOverlay()
{
   return (TraceLogFlags & kTraceOverlayFlag) != 0 && IsLogLevelEnabled(LOGGER_INFO);
}

/* The region budget of a state: one more than the update may carry, so an excess is still seen. */
size_t
RegionBudget(const RtRect &screenRect)
{
   // An area 10 rows high may carry 320 regions and gets a budget of 321; one 200 rows high is
   // capped at 4320 and gets 4321. A negative height still gets 1.
   int64_t limit = OverlayRegionLimit(screenRect);
   return limit < 0 ? 1 : (size_t)limit + 1;
}

bool
StateChanged(uint32_t oldVisible, const RtRect &oldRect, const std::vector<RtRect> &oldRegions, uint32_t newVisible,
             const RtRect &newRect, const std::vector<RtRect> &newRegions)
{
   // The new regions are not consulted for a hidden state: any old region left over counts as a
   // change, so the list is cleared once and later hidden updates with the same rectangle stay
   // quiet.
   if (newVisible == 0) {
      return oldVisible == 1 || !oldRegions.empty() || !RtRect_Equal(oldRect, newRect);
   }
   return oldVisible == 0 || !RtRect_Equal(oldRect, newRect) || !SameRegionSet(oldRegions, newRegions);
}

}  // namespace

SubArea::SubArea(TrackArea *owner, uint32_t mode, uint32_t areaId, const RtRect &rect, uint32_t colorKey)
   : owner(owner), mode(mode), areaId(areaId), rect(rect), dpi((uint32_t)GetLinuxScreenDpi()), colorKey(colorKey)
{
   SetImageSize(RtRect_Width(rect), RtRect_Height(rect));
}

void
SubArea::SetImageSize(int32_t cx, int32_t cy)
{
   if (TraceOverlay()) {
      LogPrintf("SetImageSize", LOGGER_INFO, "cx = %d, cy = %d\n", cx, cy);
   }
   imageStride = (uint64_t)(uint32_t)cx * 4;
   imageSize = (uint64_t)(uint32_t)cy * imageStride;
}

void
SubArea::UpdateRect(const RtRect &newRect)
{
   // An unchanged rectangle keeps its dpi as well, so GetScaledRect goes on scaling from the DPI
   // at which the rectangle was set.
   if (RtRect_Equal(newRect, rect)) {
      return;
   }
   rect = newRect;
   dpi = (uint32_t)GetLinuxScreenDpi();
   SetImageSize(RtRect_Width(rect), RtRect_Height(rect));
}

RtRect
SubArea::GetScaledRect()
{
   uint32_t current = (uint32_t)GetLinuxScreenDpi();
   // A DPI of 0 on either side leaves the rectangle unscaled, which also keeps a zero divisor out
   // of the ratio. From 96 to 144 the ratio is 1.5, and an edge at 101 becomes 151.5, rounded to
   // 152.
   if (current == 0 || dpi == 0 || current == dpi) {
      return rect;
   }
   double ratio = (double)current / dpi;
   auto scale = [ratio](int32_t value) { return ClampToInt32((int64_t)(value * ratio + 0.5)); };
   return {scale(rect.left), scale(rect.top), scale(rect.right), scale(rect.bottom)};
}

bool
SubArea::GenerateRgn(Window window, std::vector<RtRect> *out, size_t maxRegions)
{
   BrowserTracker *tracker = owner->manager->tracker;
   RtRect screen;
   if (!tracker->GetTrackRectScreen(window, rect, &screen)) {
      TrackLog_Info("GenerateRgn", "%s failed to calculate track rect screen for window %lu\n", "GenerateRgn",
                    window);
      return false;
   }
   if (!tracker->GetBrowserRects(screen, colorKey, out, maxRegions)) {
      TrackLog_Info("GenerateRgn", "%s: Failed to get browser rects\n", "GenerateRgn");
      return false;
   }
   return true;
}

bool
SubArea::UpdateRegion(uint32_t instanceId, Window window, uint32_t newEnable, uint32_t newVisible,
                      OverlayManagerImpl *manager)
{
   RtRect newRect;
   std::vector<RtRect> newRegions;
   // A hidden window skips this block and leaves newRect all zero and newRegions empty, so
   // repeated updates of it compare equal and send nothing.
   if (newVisible != 0 && manager->tracker->IsWindowShown(window)) {
      RtRect screen;
      if (!manager->tracker->GetTrackRectScreen(window, rect, &screen)) {
         TrackLog_Info("UpdateRegion", "%s failed to calculate track rect screen for window %lu\n", "UpdateRegion",
                       window);
      } else {
         newRect = screen;
         if (!GenerateRgn(window, &newRegions, RegionBudget(screen)) || newRegions.empty()) {
            newVisible = 0;
         }
      }
   }
   bool changed = newEnable != enable || newVisible != visible || !RtRect_Equal(newRect, screenRect) ||
                  !SameRegionSet(regions, newRegions);
   if (!changed) {
      return false;
   }
   enable = newEnable;
   visible = newVisible;
   screenRect = newRect;
   regions.swap(newRegions);
   manager->SendOverlay(instanceId, areaId, (int)enable, (int)visible, screenRect, regions);
   return true;
}

TrackArea::TrackArea(uint32_t mode, OverlayManagerImpl *manager, const std::string &browser, Window window,
                     const std::string &title, const RtRect &rect, uint32_t subAreaId, uint32_t colorKey,
                     const RtRect &subAreaRect, uint32_t instanceId, bool /* flag */)
   : instanceId(instanceId), mode(mode), window(window), title(title), rect(rect), manager(manager)
{
   // This mode gets its only sub-area here; in the others subAreaId, colorKey and subAreaRect are
   // ignored and sub-areas come through AddSubArea.
   if (mode == TRACK_MODE_SINGLE) {
      AddSubArea(subAreaId, subAreaRect, colorKey);
   }
   if (strcasecmp(browser.c_str(), "chrome") != 0) {
      TrackLog_Info("TrackArea", "[id=%d] Unknown browser %s, treat it as chrome\n", (int)instanceId,
                    browser.c_str());
   }
   browserType = 1;
}

TrackArea::~TrackArea()
{
   // Each sub-area compares an all-zero state with its last one, so one that never went through
   // UpdateMultiRegions sends nothing. This must precede the deletes, and the manager must still
   // be alive.
   for (auto &entry : subAreas) {
      entry.second->UpdateRegion(instanceId, window, 0, 0, manager);
   }
   enable = 0;
   visible = 0;
   for (auto &entry : subAreas) {
      delete entry.second;
   }
   subAreas.clear();
   TrackLog_Info("~TrackArea", "%s", "");
}

Window
TrackArea::FindWindowLimited()
{
   // An empty title finds nothing; after a few tries the search (and its log line) is skipped.
   if (title.empty()) {
      if (emptyTitleSearches_ >= kMaxEmptyTitleSearches) {
         return 0;
      }
      emptyTitleSearches_++;
   }
   return manager->tracker->FindWindowByTitle(title, 1);
}

void
TrackArea::SetTransient()
{
   if (browserType != 1 && browserType != 5) {
      TrackLog_Info("SetTransient", "%s: Unsupport browser type %d\n", "SetTransient", (int)browserType);
      return;
   }
   // A window no longer shown is dropped first, so window stays 0 when the search finds nothing.
   // One still shown is kept unless the search returns another.
   if (!manager->tracker->IsWindowShown(window)) {
      window = 0;
   }
   Window found = FindWindowLimited();
   if (found != 0 && found != window) {
      window = found;
   }
}

void
TrackArea::UpdateTitle(const std::string &newTitle)
{
   if (newTitle == title) {
      return;
   }
   title = newTitle;
   emptyTitleSearches_ = 0;
   if (!manager->tracker->IsWindowShown(window)) {
      SetTransient();
   }
}

void
TrackArea::UpdateRect(uint32_t subAreaId, const RtRect &areaRect, const RtRect &contentRect)
{
   if (mode == TRACK_MODE_SINGLE || mode == TRACK_MODE_MULTI_REGIONS) {
      rect = areaRect;
   } else if (mode == TRACK_MODE_CONTENT_RECT) {
      // An all-zero contentRect leaves the previous rectangle in force. The sub-area below takes
      // areaRect in every mode.
      bool zero = contentRect.left == 0 && contentRect.top == 0 && contentRect.right == 0 && contentRect.bottom == 0;
      if (!zero) {
         rect = contentRect;
      }
   }
   SubArea *sub = FindSubArea(subAreaId);
   if (sub != nullptr) {
      sub->UpdateRect(areaRect);
   }
}

int
TrackArea::AddSubArea(uint32_t subAreaId, const RtRect &subRect, uint32_t key)
{
   if (mode == TRACK_MODE_SINGLE) {
      if (!subAreas.empty()) {
         TrackLog_Info("AddSubArea", "[id=%d, areaId=%d]Failed to add new subArea\n", (int)instanceId,
                       (int)subAreaId);
         return 0;
      }
   } else if (mode == TRACK_MODE_MULTI_REGIONS || mode == TRACK_MODE_CONTENT_RECT) {
      if (subAreas.count(kNoSubArea) != 0) {
         return 0;
      }
      if (subAreas.count(subAreaId) != 0) {
         TrackLog_Info("AddSubArea", "[id=%d, areaId=%d]Failed to add new subArea\n", (int)instanceId,
                       (int)subAreaId);
         return 0;
      }
   } else {
      TrackLog_Info("AddSubArea", "Invalid track mode = %d", (int)mode);
      if (subAreas.count(subAreaId) != 0) {
         return 0;
      }
   }
   // The checks above turn away an id already present; overwriting its entry would leak the old
   // SubArea.
   subAreas[subAreaId] = new SubArea(this, mode, subAreaId, subRect, key);
   return 1;
}

int
TrackArea::RemoveSubArea(uint32_t subAreaId)
{
   auto it = subAreas.find(subAreaId);
   if (it != subAreas.end()) {
      delete it->second;
      subAreas.erase(it);
   }
   return 1;
}

SubArea *
TrackArea::FindSubArea(uint32_t subAreaId)
{
   // operator[] would insert a null entry for an unknown id, which the update loops would then
   // dereference.
   auto it = subAreas.find(subAreaId);
   return it == subAreas.end() ? nullptr : it->second;
}

void
TrackArea::SetSubAreaColorKey(uint32_t subAreaId, uint32_t key)
{
   SubArea *sub = FindSubArea(subAreaId);
   if (sub != nullptr) {
      sub->SetColorKey(key);
   }
}

void
TrackArea::ClearFlags()
{
   // The old rectangle and regions stay, but with visible at 0 StateChanged reports the next
   // visible state even if nothing moved.
   enable = 0;
   visible = 0;
}

bool
TrackArea::IsWindowShown()
{
   return manager->tracker->IsWindowShown(window);
}

bool
TrackArea::FindShownWindow()
{
   if (manager->tracker->IsWindowShown(window)) {
      return true;
   }
   // The search can leave window at 0 or settle on one that is not shown, hence the second test.
   SetTransient();
   if (manager->tracker->IsWindowShown(window)) {
      return true;
   }
   if (invalidWindowLogs < kMaxInvalidWindowLogs) {
      invalidWindowLogs++;
      TrackLog_Info("UpdateRegion", "[id=%d] Failed to update region. Invalid window.\n", (int)instanceId);
   }
   return false;
}

bool
TrackArea::TitleMatches()
{
   std::string current = manager->tracker->GetWindowTitle(window);
   // The current title must start with the stored one: "News" accepts "News - Browser" but not "My
   // News", and an empty stored title accepts any shown window.
   return current.compare(0, title.size(), title) == 0 && current.size() >= title.size() &&
          manager->tracker->IsWindowShown(window);
}

bool
TrackArea::UpdateRegion()
{
   if (active == 0) {
      return false;
   }
   uint32_t newVisible = 0;
   RtRect newRect;
   std::vector<RtRect> newRegions;
   if (FindShownWindow()) {
      enable = 1;
      bool matches = TitleMatches();
      // A failure here keeps the last state and reports no change; only enable has been set, and
      // StateChanged does not look at it.
      if (!manager->tracker->GetTrackRectScreen(window, rect, &newRect)) {
         TrackLog_Info("UpdateRegion", "[id=%d] Failed to get track rect screen.\n", (int)instanceId);
         return false;
      }
      if (matches) {
         // Unlike in SubArea::UpdateRegion, an empty region list does not hide the area.
         newVisible = 1;
         size_t budget = RegionBudget(newRect);
         for (auto &entry : subAreas) {
            if (newRegions.size() >= budget) {
               break;
            }
            std::vector<RtRect> found;
            // Sub-areas share one budget in ascending id order: with 321 to spend and 300 found by
            // the first, the second may add 21.
            if (entry.second->GenerateRgn(window, &found, budget - newRegions.size())) {
               newRegions.insert(newRegions.end(), found.begin(), found.end());
            }
         }
      }
   }
   if (!StateChanged(visible, screenRect, regions, newVisible, newRect, newRegions)) {
      return false;
   }
   visible = newVisible;
   screenRect = newRect;
   regions.swap(newRegions);
   return true;
}

void
TrackArea::UpdateMultiRegions()
{
   if (active == 0) {
      return;
   }
   // The window is settled once for all sub-areas. They are passed enable 1 even when it is
   // missing, so a lost window is reported as enabled but not visible.
   uint32_t shownVisible = FindShownWindow() && TitleMatches() ? 1 : 0;
   for (auto &entry : subAreas) {
      entry.second->UpdateRegion(instanceId, window, 1, shownVisible, manager);
   }
}
