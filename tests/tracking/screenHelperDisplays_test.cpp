/*
 * The screen helper on X servers of other shapes: nested two-screen
 * Xinerama, 15-, 16-, 24- and 8-bit depths, a scale factor of 2 and no
 * display at all. The helper keeps the first display it opened, so each case
 * runs in a child process of its own, which prints what it found.
 */
#include "html5mmr/tracking/screenHelper.h"

#include <gtest/gtest.h>

// Xlib's macros (None, Bool, ...) come after the test framework's headers.
#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/childProcess.h"
#include "support/runInChild.h"
#include "support/xvfbServer.h"

namespace {

/* Paints an unmanaged window of a colour at (10, 10) and captures its middle pixel. */
void
PrintCapturedColour(unsigned short red, unsigned short green, unsigned short blue)
{
   // This connection is separate from the helper's and stays open, because the server destroys a
   // client's windows when its connection closes.
   Display *display = XOpenDisplay(nullptr);
   XColor colour{};
   colour.red = red;
   colour.green = green;
   colour.blue = blue;
   // The server picks the pixel value that stands for the colour in its own format, so one RGB
   // triple serves every depth that is tested.
   XAllocColor(display, DefaultColormap(display, DefaultScreen(display)), &colour);
   XSetWindowAttributes attributes;
   attributes.override_redirect = True;
   attributes.background_pixel = colour.pixel;
   // Without a border the window covers 10 to 49 on both axes, so the captured pixels 29 and 30
   // lie in its middle.
   Window window = XCreateWindow(display, DefaultRootWindow(display), 10, 10, 40, 40, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
   XMapRaised(display, window);
   // Waits until the server has handled the requests; the helper reads over another connection and
   // could otherwise look too early.
   XSync(display, False);
   auto helper = LinuxScreenHelper::GetInstance();
   uint32_t pixels[4] = {};
   bool ok = false;
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (std::chrono::steady_clock::now() < deadline) {
      // The right and bottom edges are exclusive, giving 2x2 pixels, and a row of two 4-byte
      // pixels makes the stride 8.
      ok = helper->getLinuxScreenImage(pixels, 8, {29, 29, 31, 31});
      // The top byte is masked off as it holds no colour. A refusal ends the loop at once, so the
      // 8-bit case does not spend the 30 seconds.
      if (!ok || (pixels[0] & 0xFFFFFF) != 0) {
         break;  // refused, or drawn
      }
      usleep(20000);
   }
   // Row by row, converted rows must match the whole capture: both rows of
   // the 2x2 middle, each pixel the window's colour.
   int rows = 0;
   uint32_t rowPixel = 0;
   bool visited = helper->getLinuxScreenRows({29, 29, 31, 31}, [&](const uint32_t *row) {
      rows++;
      // XOR leaves the bits that differ and OR collects them, so the result stays 0 only if all
      // pixels equal the first: ff0000 against ff0001 would leave 000001.
      rowPixel |= (row[0] ^ pixels[0]) | (row[1] ^ pixels[1]);
      return true;
   });
   // A refused row capture prints -1, which keeps it apart from one that succeeded with no rows.
   printf("captured=%d pixel=%06x rows=%d mismatch=%06x\n", ok ? 1 : 0, pixels[0] & 0xFFFFFF,
          visited ? rows : -1, rowPixel & 0xFFFFFF);
   fflush(stdout);
}

TEST(ScreenHelperDepths, SixteenBitImagesDecodeByTheirDepthAndEightBitsFailCleanly)
{
   struct Case {
      const char *depth;
      std::string expected;
   };
   // At depths 15 and 16 red has 5 bits, so its full value 31 must widen to ff and not merely
   // shift to f8. At depth 8 both captures are refused, and the zeros are the untouched starting
   // values.
   const Case cases[] = {
      {"15", "captured=1 pixel=ff0000 rows=2 mismatch=000000\n"},
      {"16", "captured=1 pixel=ff0000 rows=2 mismatch=000000\n"},
      {"24", "captured=1 pixel=ff0000 rows=2 mismatch=000000\n"},
      {"8", "captured=0 pixel=000000 rows=-1 mismatch=000000\n"},
   };
   for (const Case &c : cases) {
      XvfbServer server(std::string("320x240x") + c.depth);
      ASSERT_TRUE(server.Ok()) << c.depth;
      ChildResult result = RunInChild([&] {
         setenv("DISPLAY", server.Display().c_str(), 1);
         PrintCapturedColour(0xFFFF, 0, 0);
      });
      EXPECT_TRUE(result.exited && result.exitStatus == 0) << c.depth << result.err;
      EXPECT_EQ(result.out, c.expected) << "depth " << c.depth;
   }
}

TEST(ScreenHelperScreens, NestedServerWithTwoScreensListsThemByOrigin)
{
   XvfbServer host("1600x1200x24");
   ASSERT_TRUE(host.Ok());
   // Gives display numbers 400 to 899, for example 745 for process 12345, so that test processes
   // running together seldom pick the same one.
   std::string nested = ":" + std::to_string(400 + getpid() % 500);
   ChildProcess xephyr;
   ChildSpawn spawn;
   spawn.env = {host.DisplayEnv()};
   spawn.stderrPath = "/dev/null";
   // The nested server is itself a client of the host, which is declared first and therefore
   // outlives it. Xinerama joins both screens into one desktop, the second starting at x = 800.
   ASSERT_TRUE(xephyr.Start({"Xephyr", nested, "-noreset", "-nolisten", "tcp", "-screen", "800x600", "-screen",
                             "640x480", "+xinerama"},
                            spawn));
   ChildSpawn query;
   query.stderrPath = "/dev/null";
   // A started process is not yet a listening server; the query succeeds only once connections are
   // accepted.
   ASSERT_TRUE(WaitUntil(15000, [&] {
      std::string out;
      return RunCommand({"xdpyinfo", "-display", nested}, &out, query) == 0;
   }));

   ChildResult result = RunInChild([&] {
      setenv("DISPLAY", nested.c_str(), 1);
      std::vector<LinuxScreenSource> screens;
      printf("count=%d\n", GetLinuxScreenSources(&screens));
      for (const LinuxScreenSource &s : screens) {
         printf("%d,%d %dx%d id %d\n", s.x, s.y, s.width, s.height, s.id);
      }
      gsize size = 0;
      gchar *jpeg = nullptr;
      // The size test comes first so that the second element is read only if it exists. That
      // screen is used because its origin is not 0.
      printf("thumbnail=%d\n", screens.size() == 2 && GetLinuxScreenThumbnail(&size, 64, 48, screens[1], &jpeg));
   });
   EXPECT_EQ(result.out, "count=2\n0,0 800x600 id 1\n800,0 640x480 id 2\nthumbnail=1\n") << result.err;
   xephyr.Stop();
}

TEST(ScreenHelperScale, DpiFollowsGdkScaleAndIs96WithoutGdk)
{
   XvfbServer server("640x480x24");
   ASSERT_TRUE(server.Ok());
   struct Case {
      const char *scale;
      bool initGdk;
      std::string expected;
   };
   const Case cases[] = {
      {"2", true, "dpi=192\n"},
      {"1", true, "dpi=96\n"},
      {"2", false, "dpi=96\n"},
   };
   for (const Case &c : cases) {
      // GDK is initialised once per process, so each scale needs a fresh child, with the
      // environment set before gdk_init reads it.
      ChildResult result = RunInChild([&] {
         setenv("DISPLAY", server.Display().c_str(), 1);
         setenv("GDK_SCALE", c.scale, 1);
         setenv("GDK_BACKEND", "x11", 1);
         if (c.initGdk) {
            gdk_init(nullptr, nullptr);
         }
         // 96 is multiplied by the scale, 2 giving 192; the last row shows that the variable
         // alone, without GDK initialised, changes nothing.
         printf("dpi=%d\n", GetLinuxScreenDpi());
      });
      EXPECT_EQ(result.out, c.expected) << c.scale << " " << c.initGdk << result.err;
   }
}

TEST(ScreenHelperDisplay, NoDisplayEndsTheProcessWith255)
{
   ChildResult result = RunInChild([] {
      unsetenv("DISPLAY");
      // The process is expected to end inside this call, so its result is not used.
      GetLinuxScreenCount();
   });
   EXPECT_TRUE(result.exited);
   EXPECT_EQ(result.exitStatus, 255);
   EXPECT_EQ(result.out, "");
}

}  // namespace
