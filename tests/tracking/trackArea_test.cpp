/*
 * Checks, against real windows on an X desktop, that a tracked area is found inside a browser
 * window by title and key colour and is reported as overlay updates. The first two tests add an
 * item to an OverlayManagerImpl, pump the main loop and read what the RecordingMainChannel
 * collected; the third asks BrowserTracker directly for screen and region rectangles. Before a
 * change the first test notes how many updates have been sent, so that an older one cannot satisfy
 * the next wait.
 */
#include "html5mmr/tracking/trackArea.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "desktopFixture.h"
#include "html5mmr/tracking/browserTracker.h"
#include "html5mmr/tracking/overlayManagerImpl.h"
#include "support/recordingMainChannel.h"
#include "support/rtRectTesting.h"

namespace {

const uint32_t kKey = 0x0A0B0C;

class TrackAreaOnDesktop : public ::testing::Test {
protected:
   void SetUp() override
   {
      // A fatal failure here keeps the test body from running, so the tests may use helper_
      // without checking it.
      ASSERT_TRUE(SharedDesktop().Ok());
      helper_ = LinuxScreenHelper::GetInstance();
   }

   /* Waits for an update after the first `seen` ones that satisfies predicate (30 s: a guard against a hang only). */
   bool WaitForOverlay(const RecordingMainChannel &channel, size_t seen,
                       const std::function<bool(const RecordedOverlay &)> &predicate, RecordedOverlay *found)
   {
      // Each poll copies the updates sent so far and scans all of them from index seen, so one
      // that arrived between two polls is not skipped. found is written only on a match and keeps
      // its old value on a timeout.
      return PumpMainLoopUntil(30000, [&] {
         std::vector<RecordedOverlay> sent = channel.Overlays();
         for (size_t i = seen; i < sent.size(); i++) {
            if (predicate(sent[i])) {
               *found = sent[i];
               return true;
            }
         }
         return false;
      });
   }

   std::shared_ptr<LinuxScreenHelper> helper_;
};

TEST_F(TrackAreaOnDesktop, FollowsTheKeyWindowWhenCoveredMinimisedRestoredAndRenamed)
{
   KeyWindow key("Meeting - Chrome", 400, 300, kKey, 10, 100, 50);
   Window window = key.WaitShown();
   ASSERT_NE(window, 0u);
   RecordingMainChannel channel;
   OverlayManagerImpl manager(&channel);
   ASSERT_TRUE(manager.Start());
   TrackAreaId id{7, ""};
   // The area starts 10 from the left and measures 100 by 50, matching the last three arguments of
   // the KeyWindow. The title given is only the beginning of the window's title.
   manager.AddTrackItem(id, "chrome", "", "Meeting", (int32_t)kKey, {10, 0, 110, 50});

   RecordedOverlay first;
   ASSERT_TRUE(WaitForOverlay(channel, 0, [](const RecordedOverlay &o) { return o.visible; }, &first));
   RtRect windowRect;
   ASSERT_EQ(helper_->getWindowRect(window, &windowRect), 0);
   EXPECT_TRUE(first.enable);
   EXPECT_EQ(first.instanceId, 7u);
   EXPECT_EQ(first.videoId, 0u);
   EXPECT_EQ(first.left, windowRect.left + 10);
   // The area's height is measured up from the window's bottom edge; its top value of 0 does not
   // mean the top of the window.
   EXPECT_EQ(first.top, windowRect.bottom - 50);
   EXPECT_EQ(first.width, 100);
   EXPECT_EQ(first.height, 50);
   // Regions are relative to the overlay's corner. Right is the last key column and bottom is one
   // past the last row, so 100 by 50 pixels give 99 and 50.
   EXPECT_EQ(first.Regions(), std::vector<RtRect>({{0, 0, 99, 50}}));
   // 32 header bytes plus 16 for the single rectangle.
   EXPECT_EQ(first.regionData.size(), 48u);

   // Nothing changes, nothing is sent.
   size_t seen = channel.Overlays().size();
   PumpMainLoopFor(1300);
   EXPECT_EQ(channel.Overlays().size(), seen);

   // A window over the lower rows leaves regions for the top rows only.
   KeyWindow cover("Cover", 300, 200, 0x000000, 0, 0, 0);
   Window coverWindow = cover.WaitShown();
   ASSERT_NE(coverWindow, 0u);
   // The cover is 300 wide and starts 50 left of the overlay, so it hides the full 100 columns of
   // the area from about row 30 down.
   ASSERT_EQ(RunXTool({"xdotool", "windowmove", cover.IdText(), std::to_string(first.left - 50),
                       std::to_string(first.top + 30)}),
             0);
   RunXTool({"xdotool", "windowraise", cover.IdText()});
   RecordedOverlay covered;
   ASSERT_TRUE(WaitForOverlay(channel, seen,
                              [](const RecordedOverlay &o) { return o.visible && o.Regions().size() == 1 &&
                                                                    o.Regions()[0].bottom < 50; },
                              &covered));
   RtRect coverRect;
   ASSERT_EQ(helper_->getWindowRect(coverWindow, &coverRect), 0);
   RtRect top = covered.Regions()[0];
   EXPECT_EQ(top.left, 0);
   EXPECT_EQ(top.top, 0);
   EXPECT_EQ(top.right, 99);
   EXPECT_GT(top.bottom, 0);
   // The limit uses the cover's measured position, not the requested 30, so the check holds if the
   // window lands slightly elsewhere.
   EXPECT_LE(top.bottom, coverRect.top - first.top);
   EXPECT_EQ(covered.left, first.left);

   // Minimised: not shown, with a zero rectangle; restored: shown again.
   seen = channel.Overlays().size();
   ASSERT_EQ(RunXTool({"xdotool", "windowminimize", key.IdText()}), 0);
   RecordedOverlay hidden;
   ASSERT_TRUE(WaitForOverlay(channel, seen, [](const RecordedOverlay &o) { return !o.visible; }, &hidden));
   EXPECT_TRUE(hidden.enable);
   EXPECT_EQ(hidden.width, 0);
   EXPECT_EQ(hidden.height, 0);
   EXPECT_EQ(hidden.regionCount, 0u);

   // Counted before the window is activated; an update sent while the command runs would otherwise
   // lie before the index and be missed.
   seen = channel.Overlays().size();
   ASSERT_EQ(RunXTool({"xdotool", "windowactivate", key.IdText()}), 0);
   RecordedOverlay restored;
   // Shown at once, its regions once the window is painted again (which a busy machine can send apart).
   ASSERT_TRUE(WaitForOverlay(channel, seen, [](const RecordedOverlay &o) { return o.visible && o.regionCount >= 1; },
                              &restored));
   EXPECT_GT(restored.width, 0);

   // A title that no longer begins with the stored one: not visible, the window and its rectangle kept.
   seen = channel.Overlays().size();
   ASSERT_EQ(RunXTool({"xdotool", "set_window", "--name", "Old Meeting - Chrome", key.IdText()}), 0);
   RecordedOverlay renamed;
   ASSERT_TRUE(WaitForOverlay(channel, seen, [](const RecordedOverlay &o) { return !o.visible; }, &renamed));
   // Minimising gave a width of 0, while a title mismatch only clears the visible flag and the
   // regions.
   EXPECT_EQ(renamed.width, 100);
   EXPECT_EQ(renamed.regionCount, 0u);
   EXPECT_EQ(manager.areas[id]->window, window);
}

TEST_F(TrackAreaOnDesktop, HugeAndEmptyRectanglesNeitherCrashNorAllocateTheirSize)
{
   KeyWindow key("Huge - Chrome", 300, 200, kKey, 0, 60, 40);
   ASSERT_NE(key.WaitShown(), 0u);
   RecordingMainChannel channel;
   OverlayManagerImpl manager(&channel);
   TrackAreaId id{9, "v"};
   manager.AddTrackItem(id, "chrome", "", "Huge", (int32_t)kKey, {0, 0, INT32_MAX, INT32_MAX});
   // Right minus left is 2^32 - 1 here, which does not fit in an int32_t.
   manager.UpdateTrackItemRect(id, {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, kNoSubArea, {});
   manager.UpdateTrackItemRect(id, {5, 5, 5, 5}, kNoSubArea, {});
   // Four rectangles are set before the loop is pumped; the wait below is for the last one.
   manager.UpdateTrackItemRect(id, {0, 0, 60, 40}, kNoSubArea, {});
   RecordedOverlay normal;
   ASSERT_TRUE(WaitForOverlay(channel, 0,
                              [](const RecordedOverlay &o) { return o.visible && o.width == 60 && o.height == 40; },
                              &normal));
   EXPECT_EQ(normal.Regions(), std::vector<RtRect>({{0, 0, 59, 40}}));
   SubArea *sub = manager.areas[id]->FindSubArea(kNoSubArea);
   ASSERT_NE(sub, nullptr);
   // 9600 bytes at 4 per pixel: the image follows the current rectangle, not the huge ones set
   // before it.
   EXPECT_EQ(sub->imageSize, 60u * 40u * 4u);
}

TEST_F(TrackAreaOnDesktop, RegionsOfARectangleOffTheLeftEdgeAreRelativeToItsOwnCorner)
{
   KeyWindow key("Edge - Chrome", 300, 200, kKey, 0, 40, 30);
   Window window = key.WaitShown();
   ASSERT_NE(window, 0u);
   BrowserTracker tracker;
   RtRect keyScreen;
   ASSERT_TRUE(tracker.GetTrackRectScreen(window, {0, 0, 40, 30}, &keyScreen));
   std::vector<RtRect> regions;
   ASSERT_TRUE(PumpMainLoopUntil(5000, [&] {
      // Cleared before each try so that the result comes from a single scan. A successful but
      // empty scan counts as not ready yet.
      regions.clear();
      return tracker.GetBrowserRects({-20, keyScreen.top, keyScreen.right, keyScreen.bottom}, kKey, &regions,
                                     1000) &&
             !regions.empty();
   }));
   // The scanned rectangle starts at screen column -20, which shifts everything right by 20. A
   // patch at screen column 100 would give left 120 and right 159, its fortieth column.
   EXPECT_EQ(regions, std::vector<RtRect>({{keyScreen.left + 20, 0, keyScreen.left + 20 + 39, 30}}));
   // Another key colour finds nothing, which is no failure.
   std::vector<RtRect> none;
   // This colour differs from kKey by one in its lowest byte, so a near match must not count.
   EXPECT_TRUE(tracker.GetBrowserRects(keyScreen, 0x0A0B0D, &none, 1000));
   EXPECT_TRUE(none.empty());
}

}  // namespace
