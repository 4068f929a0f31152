/*
 * Answers questions about windows and screen content by forwarding them to the LinuxScreenHelper
 * singleton, and builds two larger steps on the answers. GetTrackRectScreen combines a window's
 * rectangle and its optional opaque part with a page area. GetBrowserRects captures a screen
 * rectangle row by row, turns each row into a colour key mask and lets MaskBands gather the
 * regions. The mask row is a member reused between calls, so calls on one tracker must not
 * overlap.
 */
#include "html5mmr/tracking/browserTracker.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "html5mmr/tracking/trackRegions.h"
#include "html5mmr/tracking/trackingLog.h"

Window
BrowserTracker::FindWindowByTitle(const std::string &title, int /* chrome */)
{
   return LinuxScreenHelper::GetInstance()->getWindowByName(title);
}

bool
BrowserTracker::IsWindowShown(Window window)
{
   return LinuxScreenHelper::GetInstance()->isWindowVisible(window);
}

std::string
BrowserTracker::GetWindowTitle(Window window)
{
   return LinuxScreenHelper::GetInstance()->getWindowName(window);
}

bool
BrowserTracker::GetWindowScreenRect(Window window, RtRect *out)
{
   // The helper reports success as 0, which becomes true here.
   return LinuxScreenHelper::GetInstance()->getWindowRect(window, out) == 0;
}

bool
BrowserTracker::GetWindowOpaqueRect(Window window, RtRect *out)
{
   return LinuxScreenHelper::GetInstance()->getWindowOpaque(window, out);
}

bool
BrowserTracker::CaptureScreenRect(uint32_t *pixels, int stride, const RtRect &rect)
{
   return LinuxScreenHelper::GetInstance()->getLinuxScreenImage(pixels, stride, rect);
}

bool
BrowserTracker::GetTrackRectScreen(Window window, const RtRect &area, RtRect *out)
{
   // An empty or inverted area is refused before the window is queried.
   if (area.left >= area.right || area.top >= area.bottom) {
      TrackLog_Line("%s: track rect (%d, %d, %d, %d) is invalid\n", "GetTrackRectScreen", area.left, area.top,
                    RtRect_Width(area), RtRect_Height(area));
      return false;
   }
   RtRect windowRect;
   if (!GetWindowScreenRect(window, &windowRect)) {
      TrackLog_Line("%s failed to get rect for window %d\n", "GetTrackRectScreen", (int)window);
      return false;
   }
   RtRect opaque;
   // A missing opaque rectangle is not an error: the null pointer tells ComputeTrackRectScreen to
   // work without one, and the unfilled opaque is never read.
   bool hasOpaque = GetWindowOpaqueRect(window, &opaque);
   return ComputeTrackRectScreen(windowRect, hasOpaque ? &opaque : nullptr, area, out);
}

bool
BrowserTracker::GetBrowserRects(const RtRect &screenRect, uint32_t colorKey, std::vector<RtRect> *out,
                                size_t maxRegions)
{
   RtRect clipped = screenRect;
   RtRect root;
   // If the root window cannot be queried, the rectangle stays unclipped and the capture decides.
   if (LinuxScreenHelper::GetInstance()->getRootWindowRect(&root) == 0) {
      clipped.left = std::max(clipped.left, root.left);
      clipped.top = std::max(clipped.top, root.top);
      clipped.right = std::min(clipped.right, root.right);
      clipped.bottom = std::min(clipped.bottom, root.bottom);
   }
   // The mask is built and scanned a row at a time, straight from the
   // captured pixels: the frame is never copied nor held whole. An empty
   // rectangle needs no row: the capture refuses it with its own line.
   bool empty = clipped.left >= clipped.right || clipped.top >= clipped.bottom;
   // An inverted rectangle has a negative width, which the cast would turn into a huge row size; 0
   // avoids that.
   uint32_t width = empty ? 0 : (uint32_t)RtRect_Width(clipped);
   // The caller's vector may already hold regions, so the shift at the end starts at this index
   // and leaves the older ones alone.
   size_t first = out->size();
   std::unique_ptr<MaskBands> bands;
   try {
      maskRow_.resize(width);
      bands.reset(new MaskBands(width, maxRegions, out));
   } catch (const std::exception &) {
      TrackLog_Line("%s: Failed to get mask image.\n", "GetBrowserRects");
      return false;
   }
   uint8_t *mask = maskRow_.data();
   const uint32_t *previous = nullptr;
   bool captured = LinuxScreenHelper::GetInstance()->getLinuxScreenRows(clipped, [&](const uint32_t *pixels) {
      // Most rows of a video area repeat the row above pixel for pixel,
      // and comparing them is cheaper than masking.
      bool repeated = previous != nullptr && memcmp(pixels, previous, (size_t)width * 4) == 0;
      // Only the pointer is kept, so the helper must leave a row's pixels readable and unchanged
      // until the next row has been compared.
      previous = pixels;
      if (repeated) {
         return bands->RepeatRow();
      }
      BuildKeyMask(pixels, width, colorKey, mask);
      return bands->AddRow(mask);
   });
   if (!captured) {
      return false;
   }
   bands->Finish();
   // Regions are counted from the clipped corner. With screenRect.left at -100 and the root
   // starting at 0, a region from 0 to 50 becomes 100 to 150, relative to the requested corner
   // again. The 64-bit type keeps the negation of the smallest int32 from overflowing.
   int64_t shiftX = screenRect.left < 0 ? -(int64_t)screenRect.left : 0;
   int64_t shiftY = screenRect.top < 0 ? -(int64_t)screenRect.top : 0;
   for (size_t i = first; i < out->size(); i++) {
      RtRect &rect = (*out)[i];
      rect.left = ClampToInt32(rect.left + shiftX);
      rect.right = ClampToInt32(rect.right + shiftX);
      rect.top = ClampToInt32(rect.top + shiftY);
      rect.bottom = ClampToInt32(rect.bottom + shiftY);
   }
   return true;
}
