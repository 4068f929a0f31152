/*
 * Drives the overlay manager with a channel that records what it is told to send. Adding, removing
 * and messaging items only queue a record, which runs when the default GLib main context is
 * turned, so the tests post, drain the queue and then look at the areas, the timer id and the
 * recorded calls. SendOverlay is the exception: it is called directly and its result is there at
 * once. The queue tests need no display, while those that create areas use a fixture that first
 * brings up the shared X server.
 */
#include "html5mmr/tracking/overlayManager.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "desktopFixture.h"
#include "html5mmr/tracking/overlayManagerImpl.h"
#include "html5mmr/tracking/trackArea.h"
#include "support/recordingMainChannel.h"
#include "support/rtRectTesting.h"

namespace {

bool
TimerExists(int32_t id)
{
   // The idle id is -1, which as an unsigned number would be 4294967295, so negative ids are
   // answered before the lookup. A null context means the default one.
   return id >= 0 && g_main_context_find_source_by_id(nullptr, (guint)id) != nullptr;
}

/* Runs every record queued so far. */
void
DrainQueue()
{
   // With FALSE the call does not block and returns whether it dispatched anything, so the loop
   // ends at the first turn with nothing ready. A timer that is not yet due does not keep it
   // going.
   while (g_main_context_iteration(nullptr, FALSE)) {
   }
}

TEST(OverlayManagerQueue, RecordsFromTwoThreadsRunOnTheMainLoopInPostingOrder)
{
   // Declared before the manager, so it is destroyed after it and the manager's channel pointer
   // stays valid throughout.
   RecordingMainChannel channel;
   std::unique_ptr<OverlayManager> manager(CreateOverlayManager(&channel));
   const int perThread = 1000;
   // The main loop's context exists before other threads post to it, as in the service.
   g_main_context_default();
   std::thread other([&] {
      for (int i = 0; i < perThread; i++) {
         EXPECT_EQ(manager->SendTrackItemMessage({1, ""}, "other " + std::to_string(i)), 1);
      }
   });
   for (int i = 0; i < perThread; i++) {
      manager->SendTrackItemMessage({2, ""}, "main " + std::to_string(i));
      // Turning the loop at 0, 100, and so on up to 900 lets records run while both threads are
      // still posting, rather than only after all are queued.
      if (i % 100 == 0) {
         g_main_context_iteration(nullptr, FALSE);
      }
   }
   other.join();
   ASSERT_TRUE(PumpMainLoopUntil(20000, [&] { return channel.CountOf("SendWebText") == 2 * perThread; }));

   int nextMain = 0, nextOther = 0;
   // Each sender has its own counter: its texts must come in posting order, but how the two
   // senders interleave is left open.
   for (const RecordedCall &call : channel.CallsOf("SendWebText")) {
      EXPECT_EQ(call.thread, std::this_thread::get_id());
      EXPECT_EQ(call.numbers, (std::vector<int64_t>{217, 0, 0}));
      if (call.instanceId == 2) {
         EXPECT_EQ(call.text, "main " + std::to_string(nextMain++));
      } else {
         EXPECT_EQ(call.text, "other " + std::to_string(nextOther++));
      }
   }
   EXPECT_EQ(nextMain, perThread);
   EXPECT_EQ(nextOther, perThread);
}

TEST(OverlayManagerQueue, RecordsQueuedWhenTheManagerGoesAreDroppedUnrun)
{
   RecordingMainChannel channel;
   OverlayManager *manager = CreateOverlayManager(&channel);
   // The context is not turned here, so all 200 records are still waiting when the manager is
   // deleted.
   for (int i = 0; i < 100; i++) {
      manager->SendTrackItemMessage({3, "n"}, "queued");
      manager->RemoveTrackItem({3, "n"});
   }
   // Deleted by hand so that the drain comes afterwards; a record still queued would then run and
   // show up in the channel.
   delete manager;
   DrainQueue();
   EXPECT_TRUE(channel.Calls().empty());
}

TEST(OverlayManagerQueue, CustomClipRectIsRefusedWithoutQueueing)
{
   RecordingMainChannel channel;
   std::unique_ptr<OverlayManager> manager(CreateOverlayManager(&channel));
   EXPECT_EQ(manager->UpdateTrackAreaCustomClipRect({1, ""}, CUSTOM_CLIP_RECT_NONE, Json::Value()), 0);
   // Asks whether anything is ready without running it, so a queued record could not slip by
   // unnoticed.
   EXPECT_FALSE(g_main_context_pending(nullptr));
}

TEST(OverlayManagerSendOverlay, RegionBlockAndLimit)
{
   RecordingMainChannel channel;
   OverlayManagerImpl manager(&channel);
   // The corners are left, top, right, bottom, so the sizes expected below are 150 - 100 = 50 and
   // 210 - 200 = 10.
   RtRect tenRows{100, 200, 150, 210};

   manager.SendOverlay(5, 0, 1, 1, tenRows, {});
   manager.SendOverlay(5, 9, 1, 1, tenRows, {{0, 0, 1, 1}, {2, 0, 3, 1}, {4, 0, 5, 1}});
   manager.SendOverlay(5, 0, 1, 0, {0, 0, 0, 0}, {{0, 0, 1, 1}});
   // 320 regions is the largest count still sent; the second half of the test adds one more.
   std::vector<RtRect> many(320, RtRect{0, 0, 0, 1});
   manager.SendOverlay(5, 0, 1, 1, tenRows, many);

   std::vector<RecordedOverlay> sent = channel.Overlays();
   ASSERT_EQ(sent.size(), 4u);
   EXPECT_EQ(sent[0].regionCount, 0u);
   // A visible overlay without regions still carries a block, 32 bytes long with no rectangle in
   // it.
   EXPECT_EQ(sent[0].regionData.size(), 32u);
   EXPECT_EQ(sent[0].left, 100);
   EXPECT_EQ(sent[0].top, 200);
   EXPECT_EQ(sent[0].width, 50);
   EXPECT_EQ(sent[0].height, 10);
   EXPECT_EQ(sent[1].videoId, 9u);
   EXPECT_EQ(sent[1].regionCount, 3u);
   EXPECT_EQ(sent[1].Regions(), (std::vector<RtRect>{{0, 0, 1, 1}, {2, 0, 3, 1}, {4, 0, 5, 1}}));
   // Not visible: no block, and the regions are not counted.
   EXPECT_FALSE(sent[2].visible);
   EXPECT_EQ(sent[2].regionCount, 0u);
   EXPECT_TRUE(sent[2].regionData.empty());
   EXPECT_EQ(sent[3].regionCount, 320u);
   EXPECT_TRUE(channel.CallsOf("SendDisconnect").empty());

   channel.Clear();
   // With 321 regions the overlay is not cut short: nothing of it is sent, and the instance gets
   // one disconnect instead.
   many.push_back({0, 0, 0, 1});
   manager.SendOverlay(5, 0, 1, 1, tenRows, many);
   EXPECT_TRUE(channel.Overlays().empty());
   std::vector<RecordedCall> closes = channel.CallsOf("SendDisconnect");
   ASSERT_EQ(closes.size(), 1u);
   EXPECT_EQ(closes[0].instanceId, 5u);
   EXPECT_EQ(closes[0].numbers, std::vector<int64_t>{1});
}

class OverlayManagerOnDesktop : public ::testing::Test {
protected:
   // A fatal failure in SetUp makes the framework skip the test body, so no test runs without a
   // server.
   void SetUp() override { ASSERT_TRUE(SharedDesktop().Ok()); }
};

TEST_F(OverlayManagerOnDesktop, TimerRunsWhileAreasExist)
{
   RecordingMainChannel channel;
   OverlayManagerImpl manager(&channel);
   TrackAreaId key{4, "video"};

   manager.AddTrackItem(key, "chrome", "", "no such window", 0x0A0B0C, {10, 0, 110, 50});
   DrainQueue();
   // Read only after the drain, because the add merely queued a record and the timer starts when
   // that record runs.
   int32_t first = manager.timerId;
   EXPECT_TRUE(TimerExists(first));
   // A second add of the key changes nothing, and with no window nothing is sent.
   manager.AddTrackItem(key, "chrome", "", "other", 0x010203, {0, 0, 5, 5});
   DrainQueue();
   ASSERT_EQ(manager.areas.size(), 1u);
   EXPECT_EQ(manager.areas.begin()->second->title, "no such window");
   EXPECT_EQ(manager.timerId, first);
   EXPECT_TRUE(channel.Overlays().empty());

   manager.RemoveTrackItem(key);
   DrainQueue();
   EXPECT_TRUE(manager.areas.empty());
   EXPECT_EQ(manager.timerId, -1);
   EXPECT_FALSE(TimerExists(first));

   // The same key is added again after the map was emptied, to show that a stopped timer can be
   // started anew.
   manager.AddTrackItem(key, "chrome", "", "no such window", 0x0A0B0C, {10, 0, 110, 50});
   DrainQueue();
   EXPECT_TRUE(TimerExists(manager.timerId));
   manager.RemoveTrackItem(key);
   DrainQueue();

   // Removing an absent key with an empty map stops a timer that Start began.
   ASSERT_TRUE(manager.Start());
   int32_t started = manager.timerId;
   EXPECT_TRUE(TimerExists(started));
   manager.RemoveTrackItem({99, ""});
   DrainQueue();
   EXPECT_FALSE(TimerExists(started));
   EXPECT_TRUE(channel.Overlays().empty());
}

TEST_F(OverlayManagerOnDesktop, KeysOrderByIdThenNameAndAreasAddedByModeStaySingle)
{
   RecordingMainChannel channel;
   OverlayManagerImpl manager(&channel);
   // Added out of order on purpose. Ids compare first, so 6 with "zz" precedes 7, and for equal
   // ids "a" precedes "ab".
   manager.AddTrackItem({7, "ab"}, "chrome", "", "x", 1, {0, 0, 10, 10});
   manager.AddTrackItem({7, "a"}, "chrome", "", "x", 1, {0, 0, 10, 10});
   manager.AddTrackItem({6, "zz"}, "chrome", "", "x", 1, {0, 0, 10, 10});
   // Asks for multiple regions and passes a rectangle, yet the area checked below is single, with
   // a zero rectangle and one sub-area whose colour key is 0.
   manager.AddTrackItemWithMode(TRACK_MODE_MULTI_REGIONS, {8, "m"}, "chrome", "m", "", {1, 2, 3, 4}, true);
   DrainQueue();

   std::vector<TrackAreaId> keys;
   for (const auto &entry : manager.areas) {
      keys.push_back(entry.first);
   }
   ASSERT_EQ(keys.size(), 4u);
   EXPECT_EQ(keys[0], (TrackAreaId{6, "zz"}));
   EXPECT_EQ(keys[1], (TrackAreaId{7, "a"}));
   EXPECT_EQ(keys[2], (TrackAreaId{7, "ab"}));

   // The subscript would insert a null pointer for a missing key, so the entries are counted
   // before this lookup.
   TrackArea *byMode = manager.areas[{8, "m"}];
   EXPECT_EQ(byMode->mode, (uint32_t)TRACK_MODE_SINGLE);
   EXPECT_EQ(byMode->title, "");
   EXPECT_EQ(byMode->rect, (RtRect{0, 0, 0, 0}));
   ASSERT_EQ(byMode->subAreas.size(), 1u);
   EXPECT_EQ(byMode->subAreas.begin()->second->colorKey, 0u);

   // A command 9 for a key without an area still sends web command 217.
   manager.SendTrackItemMessage({42, ""}, "{\"show\":1}");
   DrainQueue();
   std::vector<RecordedCall> texts = channel.CallsOf("SendWebText");
   ASSERT_EQ(texts.size(), 1u);
   EXPECT_EQ(texts[0].instanceId, 42u);
   EXPECT_EQ(texts[0].text, "{\"show\":1}");
}

}  // namespace
