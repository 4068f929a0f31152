/*
 * A screen of four known colours and the check that a picture of it shows
 * them: four override-redirect windows fill the screen's quarters (red,
 * green, blue, yellow), and a picture passes when the middle of each of its
 * quarters has that colour within JPEG's slack. Pictures are read with
 * libjpeg-turbo's own djpeg, a decoder independent of the service's.
 */
#ifndef QV_TESTS_SUPPORT_FOURCOLOURS_H
#define QV_TESTS_SUPPORT_FOURCOLOURS_H

#include <gtest/gtest.h>

// Xlib's macros come after the test framework's headers.
#include <X11/Xlib.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/childProcess.h"

/* An RGB picture, three bytes a pixel, rows top to bottom. */
struct Picture {
   int width = 0;
   int height = 0;
   std::vector<uint8_t> rgb;

   const uint8_t *At(int x, int y) const { return &rgb[((size_t)y * width + x) * 3]; }
};

/* djpeg's decoding of a JPEG file (greyscale expanded to RGB); width 0 when it gave nothing. */
inline Picture
Djpeg(const std::string &jpegPath)
{
   Picture picture;
   std::string out;
   ChildSpawn spawn;
   spawn.stderrPath = "/dev/null";
   RunCommand({"djpeg", "-pnm", jpegPath}, &out, spawn, 20000);
   std::istringstream in(out);
   std::string magic;
   int maxValue = 0;
   in >> magic >> picture.width >> picture.height >> maxValue;
   in.get();
   if (magic != "P6" && magic != "P5") {
      return Picture();
   }
   size_t count = (size_t)picture.width * picture.height;
   std::string samples((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   if (samples.size() < count * (magic == "P6" ? 3 : 1)) {
      return Picture();
   }
   for (size_t i = 0; i < count; i++) {
      for (int c = 0; c < 3; c++) {
         picture.rgb.push_back((uint8_t)(magic == "P6" ? samples[i * 3 + c] : samples[i]));
      }
   }
   return picture;
}

/* The quarters' colours, left to right, then top to bottom. */
const uint32_t kQuarterColours[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};

/*
 * Shows the four windows on the display named (DISPLAY when null), which
 * must stay open for the windows to stay: the caller closes it. Null when
 * the display does not open.
 */
inline Display *
ShowFourColours(const char *displayName, int width, int height)
{
   Display *display = XOpenDisplay(displayName);
   if (display == nullptr) {
      return nullptr;
   }
   for (int i = 0; i < 4; i++) {
      XSetWindowAttributes attributes;
      attributes.override_redirect = True;
      attributes.background_pixel = kQuarterColours[i];
      Window window = XCreateWindow(display, DefaultRootWindow(display), (i % 2) * width / 2, (i / 2) * height / 2,
                                    width / 2, height / 2, 0, CopyFromParent, InputOutput, CopyFromParent,
                                    CWOverrideRedirect | CWBackPixel, &attributes);
      XMapRaised(display, window);
   }
   XSync(display, False);
   return display;
}

/* Whether each quarter's middle shows its colour in the picture (JPEG leaves some slack). */
inline void
ExpectFourColours(const Picture &picture, const std::string &what)
{
   ASSERT_NE(0, picture.width) << what;
   for (int i = 0; i < 4; i++) {
      const uint8_t *p = picture.At((i % 2) * picture.width / 2 + picture.width / 4,
                                    (i / 2) * picture.height / 2 + picture.height / 4);
      for (int c = 0; c < 3; c++) {
         int expected = (int)(kQuarterColours[i] >> (16 - 8 * c)) & 0xFF;
         EXPECT_NEAR(expected, p[c], 24) << what << " quarter " << i << " channel " << c;
      }
   }
}

#endif
