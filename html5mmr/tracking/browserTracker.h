/*
 * The window and screen questions of the tracked areas, answered through the
 * process's X11 screen helper (each call holds it for its length), and the
 * two steps built on them: an area's screen rectangle and its visible
 * regions of a colour key.
 */
#ifndef QV_HTML5MMR_TRACKING_BROWSERTRACKER_H
#define QV_HTML5MMR_TRACKING_BROWSERTRACKER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "html5mmr/tracking/screenHelper.h"
#include "html5mmr/tracking/trackTypes.h"

class BrowserTracker {
public:
   virtual ~BrowserTracker() = default;

   /* The first top-level window whose title contains title; 0 when none. chrome has no effect. */
   Window FindWindowByTitle(const std::string &title, int chrome);
   bool IsWindowShown(Window window);
   std::string GetWindowTitle(Window window);
   bool GetWindowScreenRect(Window window, RtRect *out);
   bool GetWindowOpaqueRect(Window window, RtRect *out);
   bool CaptureScreenRect(uint32_t *pixels, int stride, const RtRect &rect);

   /* The screen rectangle of an area rectangle of the window's page. */
   bool GetTrackRectScreen(Window window, const RtRect &area, RtRect *out);
   /*
    * Appends the regions of the screen rectangle that show the colour key,
    * relative to the rectangle's top-left corner (also when it reaches off the
    * screen), at most maxRegions of them. False when the capture fails.
    */
   bool GetBrowserRects(const RtRect &screenRect, uint32_t colorKey, std::vector<RtRect> *out, size_t maxRegions);

private:
   // One row of the key mask, kept between calls.
   std::vector<uint8_t> maskRow_;
};

#endif
