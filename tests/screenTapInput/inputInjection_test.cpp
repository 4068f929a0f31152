/*
 * Input injection end to end: the agent under the test parent, the
 * RemoteDesktop stand-in and a libeis server. Each record the parent sends
 * must arrive at the server as the events and frame given here.
 */
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/inputRig.h"
#include "support/privilegedTest.h"

namespace {

/* The events after the first skip records up to and including the next frame; empty on time-out. */
std::vector<EisRecord>
NextFrame(EisServer &eis, size_t skip)
{
   std::vector<EisRecord> frame;
   eis.WaitFor(
      [&](const std::vector<EisRecord> &records) {
         // Each look at the records starts over from skip; without the clear, a second look would
         // append the same records again.
         frame.clear();
         for (size_t i = skip; i < records.size(); i++) {
            frame.push_back(records[i]);
            if (records[i].kind == EIS_FRAME) {
               return true;
            }
         }
         return false;
      },
      InputRig::kWaitMs);
   // A time-out can leave events whose frame never came, such as a lone motion. They are dropped,
   // so the caller gets either a complete frame or nothing.
   if (frame.empty() || frame.back().kind != EIS_FRAME) {
      frame.clear();
   }
   return frame;
}

std::string
Describe(const std::vector<EisRecord> &records)
{
   std::string text;
   for (const EisRecord &record : records) {
      char line[160];
      // snprintf cuts the text at 159 characters, so a long device name shortens the message
      // instead of overrunning the buffer.
      snprintf(line, sizeof line, "[%d %s x=%g y=%g code=%u %s] ", (int)record.kind, record.device.c_str(), record.x,
               record.y, record.code, record.pressed ? "pressed" : "released");
      text += line;
   }
   return text;
}

// One event the server should report. Fields that an event does not use are given as 0 or false
// and are compared as well; the closing frame is not listed, since ExpectFrame adds it itself.
struct Expected {
   EisRecordKind kind;
   double x;
   double y;
   uint32_t code;
   bool pressed;
};

void
ExpectFrame(const std::vector<EisRecord> &got, const std::vector<Expected> &want, const std::string &row)
{
   // The extra one is the closing frame: four expected events need five records. The assertion
   // returns on a mismatch, including the empty result of a time-out, which keeps got[i] and
   // got.back() below within range.
   ASSERT_EQ(got.size(), want.size() + 1) << row << ": " << Describe(got);
   for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(got[i].kind, want[i].kind) << row << " #" << i << ": " << Describe(got);
      // Exact comparison of doubles works here because the rows use small whole numbers, which a
      // double holds without rounding.
      EXPECT_EQ(got[i].x, want[i].x) << row << " #" << i;
      EXPECT_EQ(got[i].y, want[i].y) << row << " #" << i;
      EXPECT_EQ(got[i].code, want[i].code) << row << " #" << i;
      EXPECT_EQ(got[i].pressed, want[i].pressed) << row << " #" << i;
   }
   EXPECT_EQ(got.back().kind, EIS_FRAME) << row;
}

TEST(InputInjectionTest, RecordsArriveAsTheirEventsAndOneFrame)
{
   SKIP_UNLESS_ROOT();
   InputRig rig;
   ASSERT_TRUE(rig.Start()) << rig.Failure();
   ASSERT_TRUE(rig.WaitForEmulating(3)) << rig.Parent().LogText();

   struct Row {
      const char *name;
      bool key;
      int32_t x, y;
      uint32_t mask;
      int8_t wheelY, wheelX;
      uint16_t scanCode;
      bool pressed;
      std::vector<Expected> want;
   };
   // The order of the rows matters, because what is sent depends on the mask before. Buttons are
   // expected when the mask changes or the wheel moves, and then all three, pressed or not. Mask 1
   // after 0 gives 272 pressed with 274 and 273 released; mask 1 again gives the motion alone. The
   // wheel row keeps mask 6, yet repeats the three buttons ahead of its scroll. The key rows show
   // that scan codes are translated: 30 stays 30, while 284 arrives as 96.
   const Row rows[] = {
      {"same mask, no wheel", false, 100, 200, 0, 0, 0, 0, false, {{EIS_MOTION_ABSOLUTE, 100, 200, 0, false}}},
      {"left pressed",
       false,
       101,
       201,
       1,
       0,
       0,
       0,
       false,
       {{EIS_MOTION_ABSOLUTE, 101, 201, 0, false},
        {EIS_BUTTON, 0, 0, 272, true},
        {EIS_BUTTON, 0, 0, 274, false},
        {EIS_BUTTON, 0, 0, 273, false}}},
      {"left held, no wheel", false, 102, 202, 1, 0, 0, 0, false, {{EIS_MOTION_ABSOLUTE, 102, 202, 0, false}}},
      {"right and middle",
       false,
       103,
       203,
       6,
       0,
       0,
       0,
       false,
       {{EIS_MOTION_ABSOLUTE, 103, 203, 0, false},
        {EIS_BUTTON, 0, 0, 272, false},
        {EIS_BUTTON, 0, 0, 274, true},
        {EIS_BUTTON, 0, 0, 273, true}}},
      {"wheel y -1",
       false,
       104,
       204,
       6,
       -1,
       0,
       0,
       false,
       {{EIS_MOTION_ABSOLUTE, 104, 204, 0, false},
        {EIS_BUTTON, 0, 0, 272, false},
        {EIS_BUTTON, 0, 0, 274, true},
        {EIS_BUTTON, 0, 0, 273, true},
        {EIS_SCROLL, 0, -1, 0, false}}},
      {"key 30 pressed", true, 0, 0, 0, 0, 0, 30, true, {{EIS_KEY, 0, 0, 30, true}}},
      {"keypad Enter released", true, 0, 0, 0, 0, 0, 284, false, {{EIS_KEY, 0, 0, 96, false}}},
   };
   for (const Row &row : rows) {
      // Counted before sending, since the events may arrive before NextFrame starts to look. Each
      // row is waited for up to its frame, so the next row's events begin at this index.
      const size_t before = rig.Eis().Records().size();
      if (row.key) {
         rig.SendKey(row.scanCode, row.pressed);
      } else {
         rig.SendMouse(row.x, row.y, row.mask, row.wheelY, row.wheelX);
      }
      ExpectFrame(NextFrame(rig.Eis(), before), row.want, row.name);
   }

   // An unmapped key sends nothing: the next frame is the key after it.
   const size_t before = rig.Eis().Records().size();
   rig.SendKey(350, true);
   rig.SendKey(31, true);
   ExpectFrame(NextFrame(rig.Eis(), before), {{EIS_KEY, 0, 0, 31, true}}, "after an unmapped key");
   EXPECT_NE(rig.Parent().LogText().find("screenTapInput: Unmapped VScancode 350, cannot inject key event"),
             std::string::npos);

   // The session was set up with the calls and argument types the compositor expects.
   std::vector<RemoteDesktopCall> calls = rig.Calls();
   // Guards the indexing below: with fewer than three calls the test ends here.
   ASSERT_GE(calls.size(), 3u);
   EXPECT_EQ(calls[0].method, "CreateSession");
   EXPECT_EQ(calls[0].signature, "()");
   EXPECT_EQ(calls[1].method, "Start");
   EXPECT_EQ(calls[2].method, "ConnectToEIS");
   // Both calls must name the same object, so the connection is asked of the session that was
   // started.
   EXPECT_EQ(calls[2].path, calls[1].path);
   EXPECT_EQ(calls[2].signature, "(a{sv})");
   EXPECT_EQ(calls[2].arguments, "({'device-types': <uint32 3>},)");
   EXPECT_EQ(rig.Eis().Records().front().client, "screenTap-wayland-input");

   EXPECT_EQ(AgentExitCode(rig.Stop()), 0);
   // Read again after the exit, as the earlier vector is a snapshot of the record file and cannot
   // contain the Stop call made on the way out.
   calls = rig.Calls();
   EXPECT_EQ(calls.back().method, "Stop") << "the session goes with the agent";
   EXPECT_EQ(calls.back().path, calls[1].path);
}


bool
LogHas(InputRig &rig, const std::string &text)
{
   return rig.Parent().LogText().find(text) != std::string::npos;
}

int
LogCount(InputRig &rig, const std::string &text)
{
   // One copy of the log serves the whole search, so lines added meanwhile cannot shift the
   // positions.
   const std::string log = rig.Parent().LogText();
   int count = 0;
   for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      count++;
   }
   return count;
}

/* Sends a mouse record and reports whether the server saw a motion for it within waitMs. */
bool
MotionArrives(InputRig &rig, int32_t x, int waitMs)
{
   // The predicate searches all records since the server started, not just new ones. Callers
   // therefore need an x not yet sent with y 10 in the same rig, or an old motion would count as
   // this one's arrival.
   rig.SendMouse(x, 10, 0);
   return rig.Eis().WaitFor(
      [&](const std::vector<EisRecord> &records) {
         for (const EisRecord &record : records) {
            if (record.kind == EIS_MOTION_ABSOLUTE && record.x == x && record.y == 10) {
               return true;
            }
         }
         return false;
      },
      waitMs);
}

TEST(InputInjectionTest, RecordsBeforeTheDevicesCanSendAreDropped)
{
   SKIP_UNLESS_ROOT();
   // No device yet: the agent says so for each record.
   {
      InputRigOptions options;
      options.eis.devices = EIS_DEVICES_LATER;
      InputRig rig(options);
      ASSERT_TRUE(rig.Start()) << rig.Failure();
      // Once the seat is bound the agent is connected, so the losses below come from the missing
      // devices and not from a missing connection.
      ASSERT_TRUE(rig.Eis().WaitFor([](const std::vector<EisRecord> &records) {
         return InputRig::CountOf(records, EIS_SEAT_BOUND) == 1;
      }, InputRig::kWaitMs));
      EXPECT_FALSE(MotionArrives(rig, 11, 300));
      rig.SendKey(30, true);
      // The key was sent after the mouse record on the same channel, so when its line is in the
      // log the mouse record's line is checked without another wait.
      ASSERT_TRUE(WaitUntil(InputRig::kWaitMs, [&] {
         return LogHas(rig, "screenTapInput: Keyboard device not initialized, cannot inject key event");
      }));
      EXPECT_TRUE(LogHas(rig, "screenTapInput: Absolute pointer device not initialized, cannot inject mouse event"));
      rig.Eis().AddDevices();
      ASSERT_TRUE(rig.WaitForEmulating(3));
      EXPECT_TRUE(MotionArrives(rig, 12, InputRig::kWaitMs));
      EXPECT_EQ(rig.Eis().Count(EIS_KEY), 0u) << "the key sent before the devices stays lost";
   }
   // Devices added but not resumed: libei sends nothing for them.
   {
      InputRigOptions options;
      options.eis.devices = EIS_DEVICES_PAUSED;
      InputRig rig(options);
      ASSERT_TRUE(rig.Start()) << rig.Failure();
      ASSERT_TRUE(WaitUntil(InputRig::kWaitMs, [&] { return LogHas(rig, "screenTapInput: New keyboard device"); }));
      EXPECT_FALSE(MotionArrives(rig, 21, 300));
      rig.Eis().ResumeDevices();
      ASSERT_TRUE(rig.WaitForEmulating(3));
      EXPECT_TRUE(MotionArrives(rig, 22, InputRig::kWaitMs));
      // Only the motion at 22 counts. A second one would mean that the motion at 21 had been kept
      // while the devices were paused and sent on resuming.
      EXPECT_EQ(rig.Eis().Count(EIS_MOTION_ABSOLUTE), 1u);
   }
}

TEST(InputInjectionTest, SeatsAndDeviceLifecycle)
{
   SKIP_UNLESS_ROOT();
   InputRigOptions options;
   options.eis.oneDevice = true;
   options.eis.devices = EIS_DEVICES_PAUSED;
   InputRig rig(options);
   ASSERT_TRUE(rig.Start()) << rig.Failure();
   ASSERT_TRUE(WaitUntil(InputRig::kWaitMs, [&] { return LogHas(rig, "screenTapInput: New abs pointer device"); }));
   // One device with three capabilities fills three slots.
   for (const char *line : {"screenTapInput: New pointer device: test combined",
                            "screenTapInput: New keyboard device: test combined",
                            "screenTapInput: New abs pointer device: test combined",
                            "screenTapInput: test combined has region 1280x720@0,0",
                            "screenTapInput: libEI keymap type 1"}) {
      // Exactly one line each: a missing line means an unfilled slot or an unread property, a
      // second one that the device was handled twice.
      EXPECT_EQ(LogCount(rig, line), 1) << line;
   }

   // Resumed and paused at once: a line for each slot, nothing sent.
   rig.Eis().ResumeDevices(true);
   // Of the six lines only this one is waited for. The loop then counts the other five at once,
   // which relies on the abs pointer's pause being logged last.
   ASSERT_TRUE(WaitUntil(InputRig::kWaitMs, [&] { return LogHas(rig, "screenTapInput: Abs pointer device paused"); }))
      << rig.Parent().LogText();
   for (const char *line : {"screenTapInput: Pointer device resumed", "screenTapInput: Keyboard device resumed",
                            "screenTapInput: Abs pointer device resumed", "screenTapInput: Pointer device paused",
                            "screenTapInput: Keyboard device paused"}) {
      EXPECT_EQ(LogCount(rig, line), 1) << line;
   }
   EXPECT_FALSE(MotionArrives(rig, 31, 300));

   // Resumed for good: the device emulates, started once (libei refuses the other slots' starts).
   rig.Eis().ResumeDevices();
   // One start is enough here, where other tests wait for three, because a single device stands
   // behind all three slots.
   ASSERT_TRUE(rig.WaitForEmulating(1));
   EXPECT_TRUE(MotionArrives(rig, 32, InputRig::kWaitMs));
   rig.SendKey(30, true);
   ASSERT_TRUE(rig.Eis().WaitFor(
      [](const std::vector<EisRecord> &records) { return InputRig::CountOf(records, EIS_KEY) == 1; },
      InputRig::kWaitMs));
   EXPECT_EQ(rig.Eis().Count(EIS_START_EMULATING), 1u);

   // A second seat is not bound.
   rig.Eis().AddSeat();
   ASSERT_TRUE(WaitUntil(InputRig::kWaitMs, [&] { return LogHas(rig, "screenTapInput: Ignoring additional seat"); }));
   EXPECT_EQ(rig.Eis().Count(EIS_SEAT_BOUND), 1u);

   // Removed: every slot empties and records are refused.
   rig.Eis().RemoveDevices();
   ASSERT_TRUE(WaitUntil(InputRig::kWaitMs, [&] { return LogHas(rig, "screenTapInput: Abs pointer device removed"); }));
   EXPECT_TRUE(LogHas(rig, "screenTapInput: Pointer device removed"));
   EXPECT_TRUE(LogHas(rig, "screenTapInput: Keyboard device removed"));
   // The log is searched from its beginning, so the refusals prove something only because earlier
   // records in this test were sent while the slots were filled.
   rig.SendMouse(34, 10, 0);
   rig.SendKey(30, false);
   EXPECT_TRUE(WaitUntil(InputRig::kWaitMs, [&] {
      return LogHas(rig, "Absolute pointer device not initialized") &&
             LogHas(rig, "Keyboard device not initialized");
   }));
   EXPECT_EQ(AgentExitCode(rig.Stop()), 0);
}

TEST(InputInjectionTest, ServerDisconnectReconnectsWithAFreshSession)
{
   SKIP_UNLESS_ROOT();
   InputRig rig;
   ASSERT_TRUE(rig.Start()) << rig.Failure();
   ASSERT_TRUE(rig.WaitForEmulating(3));
   // Taken before the disconnect, so that the measured span cannot come out shorter than the
   // agent's own delay.
   const auto dropped = std::chrono::steady_clock::now();
   rig.Eis().DisconnectClient();
   // The count runs over the server's whole life: three starts from the first connection and three
   // from the second.
   ASSERT_TRUE(rig.WaitForEmulating(6)) << rig.Parent().LogText();
   const auto back = std::chrono::steady_clock::now();
   // The reconnect timer fires after 500 ms, not before; how much later a loaded machine makes it, the wait's
   // deadline bounds.
   EXPECT_GE(back - dropped, std::chrono::milliseconds(450));
   EXPECT_EQ(rig.Eis().ClientCount(), 2);
   EXPECT_TRUE(MotionArrives(rig, 41, InputRig::kWaitMs)) << "the new devices inject";
   EXPECT_EQ(LogCount(rig, "screenTapInput: EIS disconnected us, will try reconnecting"), 1);
   EXPECT_EQ(LogCount(rig, "Input event thread: disconnect signalled, arming reconnect timer"), 1);
   EXPECT_EQ(LogCount(rig, "Input event thread: reconnected, new EIS fd="), 1);

   // The old session was stopped before the next one was created.
   std::vector<RemoteDesktopCall> calls = rig.Calls();
   std::vector<std::string> sequence;
   for (const RemoteDesktopCall &call : calls) {
      // Keeps the last part of the object path, so Start on a path ending in /1 becomes "Start 1".
      // A path without a slash stays whole, because npos + 1 wraps to 0.
      sequence.push_back(call.method + " " + call.path.substr(call.path.rfind('/') + 1));
   }
   const std::vector<std::string> expected = {"CreateSession RemoteDesktop", "Start 1", "ConnectToEIS 1", "Stop 1",
                                              "CreateSession RemoteDesktop", "Start 2", "ConnectToEIS 2"};
   // The whole order is compared, so an extra attempt fails too. The calls were read before the
   // agent is stopped, hence no Stop for session 2.
   EXPECT_EQ(sequence, expected);
   EXPECT_EQ(AgentExitCode(rig.Stop()), 0);
}

TEST(InputInjectionTest, WithoutConnectToEisEveryAttemptStopsItsSession)
{
   SKIP_UNLESS_ROOT();
   InputRigOptions options;
   options.connectToEis = false;
   InputRig rig(options);
   ASSERT_TRUE(rig.Start()) << rig.Failure();
   ASSERT_TRUE(WaitUntil(InputRig::kWaitMs, [&] {
      return LogCount(rig, "screenTapInput: Failed to connect to EIS:") >= 4;
   })) << rig.Parent().LogText();
   EXPECT_TRUE(LogHas(rig, "Initial libEI init failed, will retry every 500ms"));
   rig.SendMouse(1, 1, 0);
   // Between attempts or in one, the stop ends the agent; the stop's own wait bounds how long.
   EXPECT_EQ(AgentExitCode(rig.Stop()), 0);
   // Every session created was stopped again, before the next was created.
   std::vector<RemoteDesktopCall> calls = rig.Calls();
   // Path of the session now running, empty when there is none. It is set at Start, because
   // CreateSession is called on the service's own path and does not show the new session's.
   std::string open;
   int created = 0;
   for (const RemoteDesktopCall &call : calls) {
      if (call.method == "CreateSession") {
         EXPECT_EQ(open, "") << "session left running when the next was created";
         created++;
      } else if (call.method == "Start") {
         open = call.path;
      } else if (call.method == "Stop") {
         EXPECT_EQ(call.path, open);
         open.clear();
      }
   }
   // Four failed connections were logged above, and each needed a session of its own.
   EXPECT_GE(created, 4);
   EXPECT_EQ(open, "");
}

TEST(InputInjectionTest, WithoutLibeiInputIsOffAndTheCaptureRuns)
{
   SKIP_UNLESS_ROOT();
   if (!InputRig::SystemLibei().empty()) {
      // The release's own libei is hidden from the agent by a mount.
      SKIP_IF_NO_PRIVATE_MOUNTS(RunInPrivateMounts([] {}));
   }
   InputRigOptions options;
   options.withLibei = false;
   InputRig rig(options);
   ASSERT_TRUE(rig.Start()) << rig.Failure();
   ASSERT_TRUE(WaitUntil(InputRig::kWaitMs, [&] { return LogHas(rig, "Input event thread starting"); }));
   rig.SendKey(30, true);
   ASSERT_TRUE(WaitUntil(InputRig::kWaitMs, [&] { return LogHas(rig, "Keyboard device not initialized"); }));
   // The input thread says so itself, maybe after the main thread's line; once, however often it retries.
   ASSERT_TRUE(WaitUntil(InputRig::kWaitMs, [&] { return LogHas(rig, "libei.so.1 not found"); }))
      << rig.Parent().LogText();
   EXPECT_EQ(AgentExitCode(rig.Stop()), 0);
   // Counted after the exit, when the agent can add nothing more, so a repeat from any retry
   // during the run would show.
   EXPECT_EQ(LogCount(rig, "libei.so.1 not found"), 1);
   EXPECT_TRUE(rig.Calls().empty()) << "no RemoteDesktop session without libei";
}

// Stress run for the hand-over between injecting and reconnecting: a sender thread keeps records
// coming while this thread cuts the connection again and again.
TEST(InputInjectionTest, InjectionsAtOneKilohertzSurviveRepeatedDisconnects)
{
   SKIP_UNLESS_ROOT();
   const int kDisconnects = 50;
   InputRig rig;
   ASSERT_TRUE(rig.Start()) << rig.Failure();
   ASSERT_TRUE(rig.WaitForEmulating(3));
   std::atomic<bool> done{false};
   std::atomic<int> sent{0};
   // The main thread injects while the input thread tears devices down and binds new ones.
   std::thread sender([&] {
      while (!done.load()) {
         // The running number shapes the record. Every fourth is a key, pressed and released in
         // turn: 3 presses, 7 releases, 11 presses.
         const int n = sent.fetch_add(1);
         if (n % 4 == 3) {
            rig.SendKey(30, (n / 4) % 2 == 0);
         } else {
            // x stays within 0 to 1279, and the mask moves on every 16 numbers through all eight
            // values. At n = 32 the mask is 2 and the wheel turns by 1; at n = 33 the mask is the
            // same without the wheel.
            rig.SendMouse(n % 1280, 100, (uint32_t)(n / 16) % 8, n % 32 == 0 ? 1 : 0);
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
   });
   for (int i = 1; i <= kDisconnects; i++) {
      rig.Eis().DisconnectClient();
      // Starts add up across connections, three for each: 6 after the first reconnect and 153
      // after the fiftieth. Waiting here makes sure that each disconnect hits a connection with
      // its devices running.
      ASSERT_TRUE(rig.WaitForEmulating(3 * (size_t)(i + 1))) << "reconnect " << i;
   }
   // Must come before the join, as the sender loops until it sees the flag.
   done = true;
   sender.join();
   // Shows that the sender really ran alongside the reconnects; with few records the test would
   // prove little.
   EXPECT_GT(sent.load(), 1000);
   // The first connection plus one for each disconnect, so no reconnect took more than one client.
   EXPECT_EQ(rig.Eis().ClientCount(), kDisconnects + 1);
   // Within the device's region, at a height the sender never used.
   EXPECT_TRUE(MotionArrives(rig, 1234, InputRig::kWaitMs));
   EXPECT_EQ(AgentExitCode(rig.Stop()), 0) << "a sanitizer report ends the agent with another status";
}

}  // namespace
