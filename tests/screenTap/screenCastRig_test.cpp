/*
 * The screen cast against a real headless Mutter: frames of the colour bars
 * reach the test parent packed and in order after the capture-start reply,
 * cursors carry their bitmap once, a bad connector leaves no sessions behind,
 * a destroyed stream comes back, a killed bus is one logout, and a stop
 * ends the agent at once although the parent no longer reads or Mutter no
 * longer answers.
 */
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/privilegedTest.h"
#include "support/testParent.h"
#include "support/textCount.h"
#include "support/waylandRig.h"

namespace {

/* Waits end once their record came; the deadline only guards against a hang, on a loaded machine too. */
const int kRecordWaitMs = 60000;
const int kExitWaitMs = 15000;
/*
 * The agent ends about a second after a stop; a loaded machine (a sanitizer
 * build among twice as many busy processes as cores) takes a few. A stop that
 * hangs would take the whole exit wait.
 */
const auto kStopBound = std::chrono::milliseconds(8000);

bool
IsMedia(const ParentRecord &record)
{
   return record.channel == PARENT_CONTROL &&
          (record.message.type == REMOTE_SCREEN_BUFFER || record.message.type == REMOTE_CURSOR_BUFFER);
}

size_t
Count(const std::vector<ParentRecord> &records, uint32_t type)
{
   size_t count = 0;
   for (const ParentRecord &record : records) {
      count += record.channel == PARENT_CONTROL && record.message.type == type;
   }
   return count;
}

class ScreenCastRigTest : public ::testing::Test {
protected:
   void SetUp() override {
      if (getuid() != 0) {
         GTEST_SKIP() << "needs root";
      }
      ASSERT_TRUE(rig.Start()) << "mutter did not come up; logs in " << rig.Folder();
   }

   void StartCapture(const char *connector) {
      ASSERT_TRUE(parent.StartCapture(rig.BusAddress(), rig.RuntimeDir(), connector)) << parent.LogText();
   }

   bool WaitForFrames(size_t count, int timeoutMs) {
      return parent.WaitFor([&](const std::vector<ParentRecord> &r) { return Count(r, REMOTE_SCREEN_BUFFER) >= count; },
                            timeoutMs);
   }

   void StopAgent() {
      ASSERT_TRUE(parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)));
      EXPECT_EQ(AgentExitCode(parent.WaitExit(kExitWaitMs)), 0) << parent.LogText() << parent.StderrText();
   }

   WaylandRig rig;
   TestParent parent;
};

/* The bytes at the middle of each bar, for a failure message. */
std::string
BarSamples(const std::vector<uint8_t> &pixels)
{
   std::string text;
   for (int bar = 0; bar < 8; bar++) {
      size_t x = (size_t)bar * WaylandRig::kWidth / 8 + WaylandRig::kWidth / 16;
      size_t at = ((size_t)WaylandRig::kHeight / 2 * WaylandRig::kWidth + x) * 4;
      char one[32];
      snprintf(one, sizeof one, " %02x%02x%02x%02x", pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]);
      text += one;
   }
   return text;
}

std::string
ReadTail(const std::string &path)
{
   std::ifstream in(path);
   std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   return path + ":\n" + (text.size() > 4000 ? text.substr(text.size() - 4000) : text) + "\n";
}

/* Which of the two bar orders a frame shows: 0 forward, 1 reversed, -1 neither. */
int
BarOrder(const std::vector<uint8_t> &pixels)
{
   for (int order = 0; order < 2; order++) {
      bool all = true;
      for (int bar = 0; bar < 8 && all; bar++) {
         const uint8_t *rgb = WaylandRig::kBars[order == 0 ? bar : 7 - bar];
         size_t x = (size_t)bar * WaylandRig::kWidth / 8 + WaylandRig::kWidth / 16;
         size_t at = ((size_t)WaylandRig::kHeight / 2 * WaylandRig::kWidth + x) * 4;
         // BGRx in memory.
         all = pixels[at] == rgb[2] && pixels[at + 1] == rgb[1] && pixels[at + 2] == rgb[0];
      }
      if (all) {
         return order;
      }
   }
   return -1;
}

TEST_F(ScreenCastRigTest, FramesArePackedBarsThatFollowTheStartReply)
{
   ASSERT_TRUE(rig.StartColourBars(100));
   const size_t kKept = 40;
   parent.KeepPayloads(kKept);
   ASSERT_NO_FATAL_FAILURE(StartCapture("Meta-0"));
   // The client swaps its bars, so both orders turn up among the frames; an agent that a loaded machine
   // slows down drops some, maybe in step with the swaps, so as many frames are kept as it takes.
   auto bothOrders = [](const std::vector<ParentRecord> &records) {
      bool seen[2] = {false, false};
      for (const ParentRecord &record : records) {
         if (record.payload != nullptr && record.message.type == REMOTE_SCREEN_BUFFER) {
            int order = BarOrder(*record.payload);
            if (order >= 0) {
               seen[order] = true;
            }
         }
      }
      return seen[0] && seen[1];
   };
   parent.WaitFor(
      [&](const std::vector<ParentRecord> &r) { return bothOrders(r) || Count(r, REMOTE_SCREEN_BUFFER) >= kKept; },
      kRecordWaitMs);

   std::vector<ParentRecord> records = parent.Records();
   bool replied = false;
   int orders[2] = {0, 0};
   std::string samples;
   for (const ParentRecord &record : records) {
      if (record.channel != PARENT_CONTROL) {
         continue;
      }
      if (record.message.type == REMOTE_CAPTURE_START) {
         replied = true;
      }
      if (!IsMedia(record)) {
         continue;
      }
      EXPECT_TRUE(replied) << "a frame or cursor came before the capture-start reply";
      if (record.message.type != REMOTE_SCREEN_BUFFER) {
         continue;
      }
      EXPECT_STREQ(record.message.frameConnector, "Meta-0");
      EXPECT_EQ(record.message.frameWidth, WaylandRig::kWidth);
      EXPECT_EQ(record.message.frameHeight, WaylandRig::kHeight);
      EXPECT_EQ(record.message.frameByteCount, WaylandRig::kWidth * WaylandRig::kHeight * 4);
      if (record.payload != nullptr) {
         samples += BarSamples(*record.payload) + "\n";
         int order = BarOrder(*record.payload);
         if (order >= 0) {
            orders[order]++;
         }
      }
   }
   EXPECT_GT(orders[0] + orders[1], 0) << "no frame showed the bars; BGRx samples:\n" << samples;
   EXPECT_GT(orders[0] * orders[1], 0) << "only one bar order was seen: " << orders[0] << "/" << orders[1];
   StopAgent();
}

TEST_F(ScreenCastRigTest, PointerMovesGiveCursorsWithTheBitmapOnce)
{
   ASSERT_TRUE(rig.StartColourBars(1000));
   ASSERT_NO_FATAL_FAILURE(StartCapture("Meta-0"));
   ASSERT_TRUE(WaitForFrames(1, kRecordWaitMs)) << parent.LogText();
   // A RemoteDesktop session of the test's own moves the pointer.
   const char *mover = R"(
import time
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
name, root, iface = 'org.gnome.Mutter.RemoteDesktop', '/org/gnome/Mutter/RemoteDesktop', 'org.gnome.Mutter.RemoteDesktop'
path = bus.call_sync(name, root, iface, 'CreateSession', None, GLib.VariantType('(o)'), 0, -1, None).unpack()[0]
bus.call_sync(name, path, iface + '.Session', 'Start', None, None, 0, -1, None)
for i in range(30):
    bus.call_sync(name, path, iface + '.Session', 'NotifyPointerMotionRelative', GLib.Variant('(dd)', (7.0, 4.0)),
                  None, 0, -1, None)
    time.sleep(0.05)
bus.call_sync(name, path, iface + '.Session', 'Stop', None, None, 0, -1, None)
)";
   ASSERT_EQ(rig.Run({"/usr/bin/python3", "-c", mover}, nullptr, 30000), 0);
   ASSERT_TRUE(parent.WaitFor([](const std::vector<ParentRecord> &r) { return Count(r, REMOTE_CURSOR_BUFFER) >= 5; },
                              kRecordWaitMs))
      << parent.LogText();

   std::vector<ParentRecord> keep = parent.Records();
   std::vector<const ParentRecord *> cursors;
   for (const ParentRecord &record : keep) {
      if (record.channel == PARENT_CONTROL && record.message.type == REMOTE_CURSOR_BUFFER) {
         cursors.push_back(&record);
      }
   }
   std::string seen;
   for (const ParentRecord *record : cursors) {
      const RemoteMessage &m = record->message;
      seen += "(" + std::to_string(m.cursorX) + "," + std::to_string(m.cursorY) + ") id " + std::to_string(m.cursorId) +
              " " + std::to_string(m.bitmapWidth) + "x" + std::to_string(m.bitmapHeight) + " hot " +
              std::to_string(m.hotspotX) + "," + std::to_string(m.hotspotY) + " bytes " +
              std::to_string(m.cursorByteCount) + "\n";
   }
   SCOPED_TRACE(seen);
   // Mutter's first cursor may come before the sprite; the first bitmap it sends goes out, the same one not again.
   size_t firstBitmap = 0;
   while (firstBitmap < cursors.size() && cursors[firstBitmap]->message.cursorByteCount == 0) {
      firstBitmap++;
   }
   ASSERT_LT(firstBitmap, cursors.size()) << "no cursor carried its bitmap\n" << parent.LogText();
   const RemoteMessage &first = cursors[firstBitmap]->message;
   EXPECT_EQ(first.cursorByteCount, first.bitmapWidth * first.bitmapHeight * 4);
   size_t with = 0, without = 0;
   for (size_t i = firstBitmap + 1; i < cursors.size(); i++) {
      with += cursors[i]->message.cursorByteCount != 0;
      without += cursors[i]->message.cursorByteCount == 0;
   }
   EXPECT_EQ(with, 0u) << "the unchanged shape went out again";
   EXPECT_GT(without, 0u);
   EXPECT_NE(cursors.back()->message.cursorX, first.cursorX) << "positions follow the pointer";
   StopAgent();
}

TEST_F(ScreenCastRigTest, BadConnectorRetriesWithoutLeavingSessions)
{
   ASSERT_NO_FATAL_FAILURE(StartCapture("Nope-9"));
   // Watched across a few refused attempts, 500 ms apart.
   const size_t kAttempts = 4;
   int most = 0;
   bool retried = WaitUntil(60000, [&] {
      most = std::max(most, rig.ScreenCastSessions());
      return CountOf(parent.LogText(), "Failed to start recording") >= kAttempts;
   });
   EXPECT_TRUE(retried) << parent.LogText();
   EXPECT_LE(most, 1) << "sessions pile up across retries";
   StopAgent();
   EXPECT_TRUE(WaitUntil(5000, [&] { return rig.ScreenCastSessions() == 0; }));
}

TEST_F(ScreenCastRigTest, DestroyedStreamComesBack)
{
   ASSERT_TRUE(rig.StartColourBars(100));
   ASSERT_NO_FATAL_FAILURE(StartCapture("Meta-0"));
   ASSERT_TRUE(WaitForFrames(2, kRecordWaitMs)) << parent.LogText();
   // The capture's own stream node goes: the stream ends and a new screen cast starts.
   std::vector<uint32_t> nodes = rig.NodesOfClass("Stream/Input/Video");
   ASSERT_FALSE(nodes.empty());
   for (uint32_t node : nodes) {
      rig.Run({"pw-cli", "destroy", std::to_string(node)});
   }
   ASSERT_TRUE(WaitUntil(kRecordWaitMs, [&] {
      return parent.LogText().find("will retry") != std::string::npos;
   })) << "destroyed node " << nodes.front() << " of " << nodes.size() << "; logs in " << rig.Folder() << "\n"
       << ReadTail(rig.Folder() + "/mutter.log") << ReadTail(rig.Folder() + "/tools.log") << parent.LogText();
   size_t before = Count(parent.Records(), REMOTE_SCREEN_BUFFER);
   EXPECT_TRUE(WaitForFrames(before + 2, kRecordWaitMs)) << "frames resume on a new screen cast\n" << parent.LogText();
   StopAgent();
}

TEST_F(ScreenCastRigTest, StopEndsTheAgentWhileTheParentDoesNotRead)
{
   ASSERT_TRUE(rig.StartColourBars(50));
   ASSERT_NO_FATAL_FAILURE(StartCapture("Meta-0"));
   ASSERT_TRUE(WaitForFrames(1, kRecordWaitMs)) << parent.LogText();
   const std::string kDropped = "Dropping frame for connector Meta-0 due to full queue";
   const size_t droppedBefore = CountOf(parent.LogText(), kDropped);
   parent.PauseReading(PARENT_CONTROL, true);
   // Frames fill the socket; once captureEvent waits in a send it takes no more, and the queue overflows.
   ASSERT_TRUE(WaitUntil(kRecordWaitMs, [&] { return CountOf(parent.LogText(), kDropped) > droppedBefore; }))
      << "no frame was dropped while the parent did not read\n" << parent.LogText();
   // Only the agent's own stop is timed: from the record sent to the process gone.
   auto stopped = std::chrono::steady_clock::now();
   ASSERT_TRUE(parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)));
   int status = parent.WaitExit(kExitWaitMs);
   auto took = std::chrono::steady_clock::now() - stopped;
   RecordProperty("stopMs", (int)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
   EXPECT_EQ(AgentExitCode(status), 0) << parent.StderrText();
   EXPECT_LT(took, kStopBound) << parent.LogText();
}

TEST_F(ScreenCastRigTest, StopCutsShortACallThatMutterDoesNotAnswer)
{
   rig.FreezeMutter(true);
   ASSERT_NO_FATAL_FAILURE(StartCapture("Meta-0"));
   // The capture thread's first step is CreateSession, which the frozen Mutter leaves unanswered.
   ASSERT_TRUE(WaitUntil(kRecordWaitMs, [&] {
      return parent.LogText().find("\"capture\" tid") != std::string::npos;
   })) << parent.LogText();
   auto stopped = std::chrono::steady_clock::now();
   ASSERT_TRUE(parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)));
   int status = parent.WaitExit(kExitWaitMs);
   auto took = std::chrono::steady_clock::now() - stopped;
   rig.FreezeMutter(false);
   RecordProperty("stopMs", (int)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
   EXPECT_EQ(AgentExitCode(status), 0) << parent.StderrText();
   EXPECT_LT(took, kStopBound) << parent.LogText();
}

TEST_F(ScreenCastRigTest, KilledBusIsOneLogoutAndTheAgentStaysUntilStopped)
{
   ASSERT_TRUE(rig.StartColourBars(100));
   ASSERT_NO_FATAL_FAILURE(StartCapture("Meta-0"));
   ASSERT_TRUE(WaitForFrames(1, kRecordWaitMs)) << parent.LogText();
   // The compositor, its stream and every connection of the agent lose the bus at once.
   rig.KillBus();
   ParentRecord logout;
   ASSERT_TRUE(parent.WaitForType(PARENT_CONTROL, REMOTE_LOGOUT, kRecordWaitMs, &logout)) << parent.LogText();
   EXPECT_EQ(logout.message.loggedOut, 1u);
   usleep(1500 * 1000);   // the screen cast and the input retry meanwhile; none may count as another logout
   EXPECT_EQ(Count(parent.Records(), REMOTE_LOGOUT), 1u);
   EXPECT_EQ(parent.WaitExit(0), -1) << "the agent ended on its own\n" << parent.LogText();
   StopAgent();
}

/* The agent on our own video source: sizes and strides that Mutter never sends. */
class VideoSourceRigTest : public ::testing::Test {
protected:
   void SetUp() override {
      if (getuid() != 0) {
         GTEST_SKIP() << "needs root";
      }
   }
   WaylandRig rig;
   TestParent parent;
};

/* pwVideoSource's byte x of row y in phase p. */
uint8_t
PatternByte(size_t phase, uint32_t y, uint32_t x)
{
   return (uint8_t)(phase * 40 + y * 3 + x);
}

TEST_F(VideoSourceRigTest, SizeAndStrideChangesKeepEveryRecordPackedAndShortStridesDrop)
{
   // 640x360 packed, 400x300 packed, the same padded, then a stride short of the rows, then packed again; the
   // source plays them over and over, so a phase that a loaded agent lost at a format change comes again.
   ASSERT_TRUE(rig.StartWithVideoSource(
      {"640x360/2560/12", "400x300/1600/12", "400x300/1664/12", "400x300/1500/12", "400x300/1600/12"}))
      << "logs in " << rig.Folder();
   const size_t kKept = 150;
   parent.KeepPayloads(kKept);
   ASSERT_TRUE(parent.StartCapture(rig.BusAddress(), rig.RuntimeDir(), "Meta-0")) << parent.LogText();
   // Phase p's pattern begins with p * 40: wait until every phase that goes out came through.
   auto phasesThrough = [](const std::vector<ParentRecord> &records) {
      std::set<size_t> seen;
      size_t kept = 0;
      for (const ParentRecord &record : records) {
         if (record.payload != nullptr && record.message.type == REMOTE_SCREEN_BUFFER) {
            seen.insert((*record.payload)[0] / 40);
            kept++;
         }
      }
      return (seen.count(0) && seen.count(1) && seen.count(2) && seen.count(4)) || kept >= kKept;
   };
   ASSERT_TRUE(parent.WaitFor(phasesThrough, 3 * kRecordWaitMs)) << parent.LogText();

   std::set<size_t> phasesSeen;
   for (const ParentRecord &record : parent.Records()) {
      if (record.channel != PARENT_CONTROL || record.message.type != REMOTE_SCREEN_BUFFER) {
         continue;
      }
      const RemoteMessage &m = record.message;
      ASSERT_EQ(m.frameByteCount, m.frameWidth * m.frameHeight * 4) << m.frameWidth << "x" << m.frameHeight;
      if (record.payload == nullptr) {
         continue;
      }
      const std::vector<uint8_t> &pixels = *record.payload;
      size_t phase = pixels[0] / 40;
      phasesSeen.insert(phase);
      EXPECT_EQ(m.frameWidth, phase == 0 ? 640u : 400u) << "phase " << phase;
      EXPECT_NE(phase, 3u) << "a frame of a stride short of its rows went out";
      // Rows lie packed: no padding byte between them, each row where its width puts it.
      for (uint32_t y : {0u, 1u, m.frameHeight / 2, m.frameHeight - 1}) {
         for (uint32_t x : {0u, m.frameWidth * 4 - 1}) {
            ASSERT_EQ(pixels[(size_t)y * m.frameWidth * 4 + x], PatternByte(phase, y, x))
               << "phase " << phase << " row " << y << " byte " << x;
         }
      }
   }
   EXPECT_TRUE(phasesSeen.count(0) && phasesSeen.count(1) && phasesSeen.count(2) && phasesSeen.count(4))
      << "phases seen: " << phasesSeen.size();
   EXPECT_NE(parent.LogText().find("invalid stride/dimensions"), std::string::npos);
   ASSERT_TRUE(parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)));
   EXPECT_EQ(AgentExitCode(parent.WaitExit(kExitWaitMs)), 0) << parent.StderrText();
}

}  // namespace
