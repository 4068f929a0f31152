/*
 * Checks the screen helper on the shared X server: title lookup, visibility, opaque regions, pixel
 * capture, the screen list and thumbnails. The tests make windows and set properties over a second
 * connection, and RawDisplay syncs after each change so that the helper, on its own connection,
 * sees it. Windows that must be listed go through the window manager with MapManaged, while
 * override-redirect ones appear exactly where they are put. Painting and window management happen
 * in other processes, so what depends on them is polled until it holds.
 */
#include "html5mmr/tracking/screenHelper.h"

#include <gtest/gtest.h>

// Xlib's macros (None, Bool, ...) come after the test framework's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "desktopFixture.h"
#include "html5mmr/tracking/overlayManagerImpl.h"
#include "support/logCapture.h"
#include "support/recordingMainChannel.h"
#include "support/rtRectTesting.h"

namespace {

/* The test's own X connection, to make plain windows and set their properties directly. */
class RawDisplay {
public:
   // Asking for the shared desktop starts it if need be, even though this member is built before
   // the fixture's SetUp runs. A failed open leaves null, which SetUp checks.
   RawDisplay() : display_(XOpenDisplay(SharedDesktop().Display().c_str())) {}
   ~RawDisplay()
   {
      if (display_ != nullptr) {
         // Closing the connection also destroys the windows made through it, which is why the
         // tests do not destroy each one.
         XCloseDisplay(display_);
      }
   }
   Display *Get() const { return display_; }

   /* A window with a plain background; override-redirect ones are placed exactly and not managed. */
   Window Create(int x, int y, int width, int height, unsigned long background, bool overrideRedirect)
   {
      XSetWindowAttributes attributes;
      attributes.override_redirect = overrideRedirect ? True : False;
      attributes.background_pixel = background;
      // The mask names the two attributes set above, so Xlib does not read the rest of the
      // structure, which is left uninitialised.
      Window window = XCreateWindow(display_, DefaultRootWindow(display_), x, y, (unsigned)width, (unsigned)height, 0,
                                    CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel,
                                    &attributes);
      XSync(display_, False);
      return window;
   }
   void Map(Window window)
   {
      XMapRaised(display_, window);
      XSync(display_, False);
   }
   void SetCardinals(Window window, const char *name, Atom type, const std::vector<long> &values)
   {
      // Xlib takes 32-bit property items as an array of long, even where long has 64 bits, hence
      // the vector's type. The length counts items, not bytes.
      XChangeProperty(display_, window, XInternAtom(display_, name, False), type, 32, PropModeReplace,
                      (const unsigned char *)values.data(), (int)values.size());
      XSync(display_, False);
   }
   void SetName(Window window, const std::string &name)
   {
      // With format 8 the length is the number of bytes, and no terminating zero is stored.
      XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False),
                      XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                      (const unsigned char *)name.data(), (int)name.size());
      XSync(display_, False);
   }
   Atom AtomOf(const char *name) { return XInternAtom(display_, name, False); }

private:
   Display *display_;
};

class ScreenHelperOnDesktop : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(SharedDesktop().Ok());
      // Comes after the server check: the helper keeps the first display it opens, and
      // SharedDesktop is what points DISPLAY at the test server.
      helper_ = LinuxScreenHelper::GetInstance();
      ASSERT_NE(raw_.Get(), nullptr);
   }

   /*
    * Maps a window for the window manager and waits until it manages and
    * shows it. A window mapped while openbox is still starting can slip past
    * it, so it is mapped again until it is managed.
    */
   bool MapManaged(Window window)
   {
      for (int attempt = 0; attempt < 5; attempt++) {
         raw_.Map(window);
         // Long enough for a busy machine; a window that slipped past is mapped again after it.
         if (WaitUntil(6000, [&] { return Listed(window) && helper_->isWindowVisible(window); })) {
            return true;
         }
         // Mapping a window that is already mapped does nothing, so it must be unmapped for the
         // next attempt to reach the window manager. Five attempts of 6 s bound the wait at about
         // 30 s.
         XUnmapWindow(raw_.Get(), window);
         XSync(raw_.Get(), False);
      }
      return false;
   }

   /* Whether the helper lists the window among the top-level ones. */
   bool Listed(Window window)
   {
      // Starts at 0 so that the loop does not run if no list comes back.
      unsigned long count = 0;
      Window *windows = helper_->getTopLevelWindows(&count);
      bool found = false;
      for (unsigned long i = 0; i < count; i++) {
         found = found || windows[i] == window;
      }
      if (windows != nullptr) {
         // The list belongs to the caller, who has to release it with XFree.
         XFree(windows);
      }
      return found;
   }

   std::shared_ptr<LinuxScreenHelper> helper_;
   RawDisplay raw_;
};

TEST_F(ScreenHelperOnDesktop, FindsWindowsByAnySubstringOfTheirTitleAndSkipsUnnamedOnes)
{
   // Managed before the lookups start, so that they meet a window without a title on their way.
   Window unnamed = raw_.Create(0, 0, 50, 50, 0, false);
   ASSERT_TRUE(MapManaged(unnamed));
   KeyWindow key("Meeting - Chrome", 200, 100, 0x0A0B0C, 0, 10, 10);
   Window window = key.WaitShown();
   ASSERT_NE(window, 0u);

   // Created after WaitShown, which does title lookups of its own whose messages would otherwise
   // be mixed in.
   LogCapture log;
   EXPECT_EQ(helper_->getWindowByName("Meeting"), window);
   EXPECT_EQ(helper_->getWindowByName("eting - Ch"), window);
   // Matching is case-sensitive.
   EXPECT_EQ(helper_->getWindowByName("meeting"), 0u);
   EXPECT_EQ(helper_->getWindowName(window), "Meeting - Chrome");
   char emptyLine[64];
   snprintf(emptyLine, sizeof emptyLine, "Window name (id=0x%x) is empty.", (unsigned)unnamed);
   EXPECT_NE(log.Text().find(emptyLine), std::string::npos) << log.Text();
   // An empty string is a substring of every title, so it has to be refused instead of returning
   // some arbitrary window.
   EXPECT_EQ(helper_->getWindowByName(""), 0u);
   EXPECT_NE(log.Text().find("Window name is empty."), std::string::npos);
}

TEST_F(ScreenHelperOnDesktop, VisibilityOfMappedUnmappedHiddenMinimisedAndGoneWindows)
{
   Window plain = raw_.Create(10, 10, 40, 40, 0, false);
   raw_.SetName(plain, "plain");
   ASSERT_TRUE(MapManaged(plain));

   Window hidden = raw_.Create(60, 10, 40, 40, 0, true);
   raw_.Map(hidden);
   EXPECT_TRUE(helper_->isWindowVisible(hidden));
   // The hidden state is second in the list, so a helper that looked only at the first atom would
   // still call the window visible.
   raw_.SetCardinals(hidden, "_NET_WM_STATE", XA_ATOM,
                     {(long)raw_.AtomOf("_NET_WM_STATE_ABOVE"), (long)raw_.AtomOf("_NET_WM_STATE_HIDDEN")});
   EXPECT_FALSE(helper_->isWindowVisible(hidden));

   Window unmapped = raw_.Create(110, 10, 40, 40, 0, true);
   EXPECT_FALSE(helper_->isWindowVisible(unmapped));

   ASSERT_EQ(RunXTool({"xdotool", "windowminimize", std::to_string(plain)}), 0);
   // The tool only asks for the window to be minimised and the window manager acts later, so the
   // change is waited for.
   EXPECT_TRUE(WaitUntil(10000, [&] { return !helper_->isWindowVisible(plain); }));

   LogCapture log;
   EXPECT_FALSE(helper_->isWindowVisible(0));
   EXPECT_TRUE(log.Lines().empty());
   Window gone = raw_.Create(160, 10, 40, 40, 0, true);
   // Requests on the destroyed id raise an X error, for which Xlib's default handler would end the
   // process. Getting past the next checks, with the error in the log, shows that the helper
   // handles it.
   XDestroyWindow(raw_.Get(), gone);
   XSync(raw_.Get(), False);
   EXPECT_FALSE(helper_->isWindowVisible(gone));
   EXPECT_EQ(helper_->getWindowName(gone), "");
   EXPECT_NE(log.Text().find("Xlib error"), std::string::npos) << log.Text();
}

TEST_F(ScreenHelperOnDesktop, OpaqueRegionIsItsLargestRectangle)
{
   Window window = raw_.Create(0, 0, 200, 200, 0, true);
   struct Case {
      const char *name;
      Atom type;
      std::vector<long> values;
      bool found;
      RtRect expected;
   };
   // Values are x, y, width, height and become corners: 5, 20, 300, 280 ends at 305, 300 and is
   // not clipped to the 200x200 window. The first row is a tie as well, both rectangles covering
   // 5000, so the earlier one is kept there too.
   const Case cases[] = {
      {"largest first", XA_CARDINAL, {0, 0, 100, 50, 10, 10, 50, 100}, true, {0, 0, 100, 50}},
      {"largest second", XA_CARDINAL, {0, 0, 10, 10, 5, 20, 300, 280}, true, {5, 20, 305, 300}},
      {"a tie keeps the first", XA_CARDINAL, {1, 1, 20, 10, 2, 2, 10, 20}, true, {1, 1, 21, 11}},
      {"three values", XA_CARDINAL, {0, 0, 100}, false, {}},
      {"another type", XA_INTEGER, {0, 0, 100, 50}, false, {}},
   };
   RtRect out;
   EXPECT_FALSE(helper_->getWindowOpaque(window, &out)) << "no property";
   for (const Case &c : cases) {
      raw_.SetCardinals(window, "_NET_WM_OPAQUE_REGION", c.type, c.values);
      // Values that no case expects, to show that a failed call leaves the output untouched.
      RtRect got{-1, -1, -1, -1};
      EXPECT_EQ(helper_->getWindowOpaque(window, &got), c.found) << c.name;
      if (c.found) {
         EXPECT_EQ(got, c.expected) << c.name;
      } else {
         EXPECT_EQ(got, (RtRect{-1, -1, -1, -1})) << c.name;
      }
   }
}

TEST_F(ScreenHelperOnDesktop, CapturesPixelsThroughBothPathsAndRefusesEmptyRectangles)
{
   Window window = raw_.Create(30, 40, 50, 60, 0x123456, true);
   raw_.Map(window);
   RtRect rect;
   ASSERT_EQ(helper_->getWindowRect(window, &rect), 0);
   // The far edges are exclusive: 30 + 50 = 80 and 40 + 60 = 100.
   EXPECT_EQ(rect, (RtRect{30, 40, 80, 100}));
   RtRect root;
   ASSERT_EQ(helper_->getRootWindowRect(&root), 0);
   EXPECT_EQ(root, (RtRect{0, 0, 1280, 720}));

   // One turn captures through shared memory and the other without it; both must give the same
   // pixels.
   for (bool shared : {true, false}) {
      helper_->SetSharedMemoryCapture(shared);
      // The fill differs from the window's colour even under the mask, so a pixel the capture
      // skipped is counted as a mismatch. It is renewed for each path.
      std::vector<uint32_t> pixels(50 * 60, 0xDEADBEEF);
      ASSERT_TRUE(WaitUntil(20000, [&] {
         // The stride is 50 pixels of 4 bytes. Polling on the first pixel allows for the window
         // not being on the screen yet.
         return helper_->getLinuxScreenImage(pixels.data(), 200, rect) && (pixels[0] & 0xFFFFFF) == 0x123456;
      })) << "shared " << shared;
      size_t matching = 0;
      for (uint32_t p : pixels) {
         matching += (p & 0xFFFFFF) == 0x123456 ? 1 : 0;
      }
      EXPECT_EQ(matching, pixels.size()) << "shared " << shared;

      // The same pixels a row at a time, top to bottom; false stops the rows.
      size_t rows = 0;
      size_t rowMatching = 0;
      ASSERT_TRUE(helper_->getLinuxScreenRows(rect, [&](const uint32_t *row) {
         for (int x = 0; x < 50; x++) {
            rowMatching += (row[x] & 0xFFFFFF) == 0x123456 ? 1 : 0;
         }
         // Returns false on row 60, the last one, which must still count as success.
         return ++rows < 60;
      })) << "shared " << shared;
      EXPECT_EQ(rows, 60u) << "shared " << shared;
      EXPECT_EQ(rowMatching, pixels.size()) << "shared " << shared;
      rows = 0;
      // Stopping early is not a failure either: the callback sees three rows and the call returns
      // true.
      EXPECT_TRUE(helper_->getLinuxScreenRows(rect, [&](const uint32_t *) { return ++rows < 3; }));
      EXPECT_EQ(rows, 3u) << "shared " << shared;
   }
   // The helper is one instance for the whole process, so the setting has to be put back for the
   // tests that follow.
   helper_->SetSharedMemoryCapture(true);

   LogCapture log;
   uint32_t pixel = 0;
   EXPECT_FALSE(helper_->getLinuxScreenImage(&pixel, 4, {10, 10, 10, 20}));
   // The message gives width and height, not the far corner: 10 - 10 = 0 and 20 - 10 = 10.
   EXPECT_NE(log.Text().find("getLinuxScreenImage: Rect (10, 10, 0, 10) is invalid."), std::string::npos);
   bool visited = false;
   // An assignment, not a comparison: it records that the callback ran and also returns true.
   EXPECT_FALSE(helper_->getLinuxScreenRows({10, 10, 10, 20}, [&](const uint32_t *) { return visited = true; }));
   EXPECT_FALSE(visited);
}

TEST_F(ScreenHelperOnDesktop, ListsThePlainScreenAndMakesThumbnailsOfTheRequestedSize)
{
   std::vector<LinuxScreenSource> screens;
   ASSERT_EQ(GetLinuxScreenSources(&screens), 1);
   ASSERT_EQ(screens.size(), 1u);
   EXPECT_EQ(screens[0].x, 0);
   EXPECT_EQ(screens[0].width, 1280);
   EXPECT_EQ(screens[0].height, 720);
   EXPECT_EQ(screens[0].id, 1);

   gsize size = 0;
   gchar *jpeg = nullptr;
   ASSERT_TRUE(GetLinuxScreenThumbnail(&size, 320, 180, screens[0], &jpeg));
   ASSERT_GT(size, 100u);
   GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
   ASSERT_TRUE(gdk_pixbuf_loader_write(loader, (const guchar *)jpeg, size, nullptr));
   // Closing finishes the decoding, so it must come before the image is asked for.
   ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
   GdkPixbuf *decoded = gdk_pixbuf_loader_get_pixbuf(loader);
   EXPECT_EQ(gdk_pixbuf_get_width(decoded), 320);
   EXPECT_EQ(gdk_pixbuf_get_height(decoded), 180);
   // The decoded image belongs to the loader and goes with it, so it gets no unref of its own.
   g_object_unref(loader);
   g_free(jpeg);

   EXPECT_FALSE(GetLinuxScreenThumbnail(&size, 0, 180, screens[0], &jpeg));
   // This screen lies wholly outside the 1280x720 desktop, so there is nothing to capture.
   EXPECT_FALSE(GetLinuxScreenThumbnail(&size, 32, 18, {5000, 5000, 100, 100, 9}, &jpeg));
}

TEST_F(ScreenHelperOnDesktop, ThumbnailsOnAnotherThreadRunAlongsideOverlayTicks)
{
   KeyWindow key("Busy - Chrome", 320, 200, 0x0A0B0C, 10, 120, 60);
   ASSERT_NE(key.WaitShown(), 0u);
   RecordingMainChannel channel;
   OverlayManagerImpl manager(&channel);
   manager.Start();
   // The rectangle matches the key area painted by the window: left 10, width 120 and height 60
   // give 10, 0, 130, 60. The record runs in the loop below, when the main context is turned.
   manager.AddTrackItem({1, ""}, "chrome", "", "Busy", 0x0A0B0C, {10, 0, 130, 60});

   std::atomic<bool> done{false};
   std::atomic<int> thumbnails{0}, failures{0};
   std::thread poll([&] {
      std::vector<LinuxScreenSource> screens;
      GetLinuxScreenSources(&screens);
      // If no screen were listed the thread would end at once, and the thumbnail count below would
      // then fail the test.
      while (!done && !screens.empty()) {
         gsize size = 0;
         gchar *jpeg = nullptr;
         if (GetLinuxScreenThumbnail(&size, 160, 90, screens[0], &jpeg)) {
            thumbnails++;
            g_free(jpeg);
         } else {
            failures++;
         }
      }
   });
   auto helper = LinuxScreenHelper::GetInstance();
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   int ticks = 0;
   while (std::chrono::steady_clock::now() < end) {
      // Refreshes on every turn rather than waiting for the timer, so that window queries and
      // captures overlap the other thread's thumbnails as often as possible.
      manager.RefreshAll();
      helper->getWindowByName("Busy");
      g_main_context_iteration(nullptr, FALSE);
      ticks++;
   }
   done = true;
   // Joined before the results are read and before the objects the thread refers to go out of
   // scope.
   poll.join();
   // Together with the tick count, this shows that neither thread kept the other from making
   // progress during the 10 seconds.
   EXPECT_GT(thumbnails.load(), 5);
   EXPECT_EQ(failures.load(), 0);
   EXPECT_GT(ticks, 10);
   std::vector<RecordedOverlay> sent = channel.Overlays();
   ASSERT_FALSE(sent.empty());
   EXPECT_EQ(sent.back().Regions(), std::vector<RtRect>({{0, 0, 119, 60}}));
}

}  // namespace
