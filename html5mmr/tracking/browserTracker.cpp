#include "html5mmr/tracking/browserTracker.h"

#include <algorithm>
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
   bool hasOpaque = GetWindowOpaqueRect(window, &opaque);
   return ComputeTrackRectScreen(windowRect, hasOpaque ? &opaque : nullptr, area, out);
}

bool
BrowserTracker::GetBrowserRects(const RtRect &screenRect, uint32_t colorKey, std::vector<RtRect> *out,
                                size_t maxRegions)
{
   RtRect clipped = screenRect;
   RtRect root;
   if (LinuxScreenHelper::GetInstance()->getRootWindowRect(&root) == 0) {
      clipped.left = std::max(clipped.left, root.left);
      clipped.top = std::max(clipped.top, root.top);
      clipped.right = std::min(clipped.right, root.right);
      clipped.bottom = std::min(clipped.bottom, root.bottom);
   }
   // Clipped to the root, the buffers are bounded by the screen's size.
   uint32_t width = (uint32_t)RtRect_Width(clipped);
   uint32_t height = (uint32_t)RtRect_Height(clipped);
   size_t pixelCount = (size_t)width * height;
   try {
      if (pixels_.size() < pixelCount) {
         pixels_.resize(pixelCount);
      }
   } catch (const std::exception &) {
      return false;
   }
   if (!CaptureScreenRect(pixels_.data(), (int)(width * 4), clipped)) {
      return false;
   }
   try {
      if (mask_.size() < pixelCount) {
         mask_.resize(pixelCount);
      }
   } catch (const std::exception &) {
      TrackLog_Line("%s: Failed to get mask image.\n", "GetBrowserRects");
      return false;
   }
   uint8_t *mask = mask_.data();
   BuildKeyMask(pixels_.data(), pixelCount, colorKey, mask);
   size_t first = out->size();
   FindMaskRegions(mask, width, height, maxRegions, out);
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
