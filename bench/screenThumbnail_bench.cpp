/*
 * One screen-picker thumbnail of a 1920x1080 screen on an X server of its
 * own: grab, scale to 284x160 and encode as JPEG. Ours goes through the
 * service's collection and the X11 screen helper; the reference is the plain
 * path in the same run: XGetImage of the screen, a bilinear loop, libjpeg at
 * its default quality.
 */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

// Xlib's macros come after the benchmark framework's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

#include "html5mmr/server/screenThumbnails.h"
#include "log/log.h"
#include "support/jpegEncode.h"
#include "support/xvfbServer.h"

namespace {

const int kScreenWidth = 1920;
const int kScreenHeight = 1080;
const int kThumbWidth = 284;
const int kThumbHeight = 160;

/* The server with four coloured quarters on it, made before the screen helper's connection. */
struct ThumbnailDesktop {
   XvfbServer server{"1920x1080x24", {"+xinerama"}};
   Display *display = nullptr;

   ThumbnailDesktop()
   {
      if (!server.Ok() || !server.StartWindowManager()) {
         return;
      }
      setenv("DISPLAY", server.Display().c_str(), 1);
      Log_DetachAll();  // the collection's info lines are not what is measured
      display = XOpenDisplay(nullptr);
      const unsigned long colours[4] = {0xC03020, 0x20A040, 0x3050D0, 0xE0E020};
      for (int i = 0; i < 4 && display != nullptr; i++) {
         XSetWindowAttributes attributes;
         attributes.override_redirect = True;
         attributes.background_pixel = colours[i];
         Window window = XCreateWindow(display, DefaultRootWindow(display), (i % 2) * kScreenWidth / 2,
                                       (i / 2) * kScreenHeight / 2, kScreenWidth / 2, kScreenHeight / 2, 0,
                                       CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel,
                                       &attributes);
         XMapRaised(display, window);
      }
      if (display != nullptr) {
         XSync(display, False);
      }
   }
};

ThumbnailDesktop &
Desktop()
{
   static ThumbnailDesktop desktop;
   return desktop;
}

void
BM_ScreenThumbnail_Ours(benchmark::State &state)
{
   if (Desktop().display == nullptr) {
      state.SkipWithError("no X server");
      return;
   }
   size_t bytes = 0;
   for (auto _ : state) {
      ScreenThumbnailList list;
      if (!CollectScreenThumbnails(list) || list.size() != 1 || list[0].item.width != (uint32_t)kThumbWidth) {
         state.SkipWithError("no thumbnail");
         FreeThumbnailItems(list);
         return;
      }
      bytes = list[0].item.imageSize;
      FreeThumbnailItems(list);
   }
   state.counters["jpegBytes"] = (double)bytes;
   // At most 10 ms a thumbnail of a 1080p screen, whatever the plain path takes.
   state.counters["target_ns"] = 10e6;
}

uint32_t
Pixel(const XImage *image, int x, int y)
{
   return reinterpret_cast<const uint32_t *>(image->data + (size_t)y * image->bytes_per_line)[x];
}

/* The plain path: the whole screen over the X protocol, then a straightforward bilinear scale. */
void
PlainBilinear(const XImage *image, std::vector<uint8_t> &rgb)
{
   rgb.resize((size_t)kThumbWidth * kThumbHeight * 3);
   for (int y = 0; y < kThumbHeight; y++) {
      double sy = (y + 0.5) * kScreenHeight / kThumbHeight - 0.5;
      int y0 = sy < 0 ? 0 : (int)sy;
      int y1 = y0 + 1 < kScreenHeight ? y0 + 1 : y0;
      double fy = sy - y0 < 0 ? 0 : sy - y0;
      for (int x = 0; x < kThumbWidth; x++) {
         double sx = (x + 0.5) * kScreenWidth / kThumbWidth - 0.5;
         int x0 = sx < 0 ? 0 : (int)sx;
         int x1 = x0 + 1 < kScreenWidth ? x0 + 1 : x0;
         double fx = sx - x0 < 0 ? 0 : sx - x0;
         uint32_t p00 = Pixel(image, x0, y0), p01 = Pixel(image, x1, y0);
         uint32_t p10 = Pixel(image, x0, y1), p11 = Pixel(image, x1, y1);
         for (int c = 0; c < 3; c++) {
            int shift = 16 - 8 * c;
            double top = ((p00 >> shift) & 0xFF) * (1 - fx) + ((p01 >> shift) & 0xFF) * fx;
            double bottom = ((p10 >> shift) & 0xFF) * (1 - fx) + ((p11 >> shift) & 0xFF) * fx;
            rgb[((size_t)y * kThumbWidth + x) * 3 + c] = (uint8_t)(top * (1 - fy) + bottom * fy + 0.5);
         }
      }
   }
}

void
BM_ScreenThumbnail_Ref(benchmark::State &state)
{
   Display *display = Desktop().display;
   if (display == nullptr) {
      state.SkipWithError("no X server");
      return;
   }
   std::vector<uint8_t> rgb;
   size_t bytes = 0;
   for (auto _ : state) {
      XImage *image = XGetImage(display, DefaultRootWindow(display), 0, 0, kScreenWidth, kScreenHeight, AllPlanes,
                                ZPixmap);
      if (image == nullptr || image->bits_per_pixel != 32) {
         state.SkipWithError("no 32-bit image");
         return;
      }
      PlainBilinear(image, rgb);
      XDestroyImage(image);
      bytes = EncodeJpeg(rgb.data(), kThumbWidth, kThumbHeight, 3, JCS_RGB).size();
   }
   state.counters["jpegBytes"] = (double)bytes;
}

BENCHMARK(BM_ScreenThumbnail_Ours)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ScreenThumbnail_Ref)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
