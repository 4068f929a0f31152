/*
 * Input injection end to end: the agent under the test parent, the
 * RemoteDesktop stand-in and a libeis server. Each record the parent sends
 * must arrive at the server as the events and frame given here.
 */
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inputRig.h"
#include "support/privilegedTest.h"

namespace {

int
ExitCode(int status)
{
   return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status;
}

/* The events after the first skip records up to and including the next frame; empty on time-out. */
std::vector<EisRecord>
NextFrame(EisServer &eis, size_t skip)
{
   std::vector<EisRecord> frame;
   eis.WaitFor(
      [&](const std::vector<EisRecord> &records) {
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
      snprintf(line, sizeof line, "[%d %s x=%g y=%g code=%u %s] ", (int)record.kind, record.device.c_str(), record.x,
               record.y, record.code, record.pressed ? "pressed" : "released");
      text += line;
   }
   return text;
}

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
   ASSERT_EQ(got.size(), want.size() + 1) << row << ": " << Describe(got);
   for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(got[i].kind, want[i].kind) << row << " #" << i << ": " << Describe(got);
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
   rig.Start();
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
   ASSERT_GE(calls.size(), 3u);
   EXPECT_EQ(calls[0].method, "CreateSession");
   EXPECT_EQ(calls[0].signature, "()");
   EXPECT_EQ(calls[1].method, "Start");
   EXPECT_EQ(calls[2].method, "ConnectToEIS");
   EXPECT_EQ(calls[2].path, calls[1].path);
   EXPECT_EQ(calls[2].signature, "(a{sv})");
   EXPECT_EQ(calls[2].arguments, "({'device-types': <uint32 3>},)");
   EXPECT_EQ(rig.Eis().Records().front().client, "screenTap-wayland-input");

   EXPECT_EQ(ExitCode(rig.Stop()), 0);
   calls = rig.Calls();
   EXPECT_EQ(calls.back().method, "Stop") << "the session goes with the agent";
   EXPECT_EQ(calls.back().path, calls[1].path);
}

}  // namespace
