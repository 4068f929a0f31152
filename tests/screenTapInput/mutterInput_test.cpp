/*
 * Input injection against the release's real compositor. Which way it goes
 * depends on Mutter, asked by introspection of a RemoteDesktop session:
 * without ConnectToEIS (Mutter 43) every attempt fails and none may leave its
 * session behind while the agent retries; with it (Mutter 48) the first
 * attempt connects, holds one session, and the records move Mutter's pointer.
 */
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/childProcess.h"
#include "support/privilegedTest.h"
#include "support/testParent.h"
#include "support/textCount.h"
#include "support/waylandRig.h"

namespace {

const int kWaitMs = 20000;

class MutterInputTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      SKIP_UNLESS_ROOT();
      if (access("/usr/bin/mutter", X_OK) != 0) {
         GTEST_SKIP() << "no mutter";
      }
      ASSERT_TRUE(rig.Start()) << "mutter did not come up; logs in " << rig.Folder();
      ASSERT_TRUE(rig.RemoteDesktopOffersEis(&offersEis)) << "no RemoteDesktop service; logs in " << rig.Folder();
      // The probe's own session is gone before the agent's count starts.
      ASSERT_TRUE(WaitUntil(kWaitMs, [&] { return rig.RemoteDesktopSessions() == 0; }))
         << "the probe's session stayed; logs in " << rig.Folder();
   }

   void StartAgent()
   {
      ASSERT_TRUE(parent.StartCapture(rig.BusAddress(), rig.RuntimeDir(), "Meta-0", kWaitMs,
                                      {std::string("LD_LIBRARY_PATH=") + QV_LIBEI_LIBDIR}))
         << parent.LogText();
   }

   void StopAgent()
   {
      ASSERT_TRUE(parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)));
      EXPECT_EQ(AgentExitCode(parent.WaitExit(kWaitMs)), 0);
      EXPECT_TRUE(WaitUntil(kWaitMs, [&] { return rig.RemoteDesktopSessions() == 0; }));
   }

   /* Sends an absolute motion to (x, y); true once a cursor record shows Mutter's pointer there. */
   bool PointerReaches(int32_t x, int32_t y)
   {
      RemoteMessage record = RemoteMessage_Make(REMOTE_MOUSE_EVENT);
      record.pointerX = x;
      record.pointerY = y;
      return parent.Send(PARENT_CONTROL, record) &&
             parent.WaitFor(
                [&](const std::vector<ParentRecord> &records) {
                   return std::any_of(records.begin(), records.end(), [&](const ParentRecord &r) {
                      return r.channel == PARENT_CONTROL && r.message.type == REMOTE_CURSOR_BUFFER &&
                             r.message.cursorX == x && r.message.cursorY == y;
                   });
                },
                kWaitMs);
   }

   std::string CursorsSeen()
   {
      std::string seen;
      for (const ParentRecord &r : parent.Records()) {
         if (r.channel == PARENT_CONTROL && r.message.type == REMOTE_CURSOR_BUFFER) {
            seen += "(" + std::to_string(r.message.cursorX) + "," + std::to_string(r.message.cursorY) + ") hot " +
                    std::to_string(r.message.hotspotX) + "," + std::to_string(r.message.hotspotY) + "\n";
         }
      }
      return seen;
   }

   // Declared first, so that the agent ends before its desktop.
   WaylandRig rig;
   TestParent parent;
   bool offersEis = false;
};

TEST_F(MutterInputTest, AttemptsFailEveryHalfSecondAndLeaveNoSessionBehind)
{
   if (offersEis) {
      GTEST_SKIP() << "this Mutter's RemoteDesktop sessions offer ConnectToEIS: no attempt fails";
   }
   ASSERT_NO_FATAL_FAILURE(StartAgent());

   // Eight attempts, 500 ms apart: about four seconds; the deadline allows a loaded machine ten times that.
   const size_t kAttempts = 8;
   int most = 0;
   const auto began = std::chrono::steady_clock::now();
   const bool retried = WaitUntil(40000, [&] {
      most = std::max(most, rig.RemoteDesktopSessions());
      return CountOf(parent.LogText(), "screenTapInput: Failed to connect to EIS:") >= kAttempts;
   });
   const auto took = std::chrono::steady_clock::now() - began;
   const std::string log = parent.LogText();
   ASSERT_TRUE(retried) << log;
   RecordProperty("attemptsMs", (int)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
   EXPECT_NE(log.find("org.freedesktop.DBus.Error.UnknownMethod"), std::string::npos);
   // At most the attempt in flight holds a session.
   EXPECT_LE(most, 1);

   StopAgent();
}

TEST_F(MutterInputTest, ConnectsAtOnceHoldsOneSessionAndMovesThePointer)
{
   if (!offersEis) {
      GTEST_SKIP() << "this Mutter's RemoteDesktop sessions have no ConnectToEIS: no attempt can connect";
   }
   ASSERT_NO_FATAL_FAILURE(StartAgent());
   ASSERT_TRUE(WaitUntil(kWaitMs, [&] {
      const std::string log = parent.LogText();
      return log.find("screenTapInput: Abs pointer device resumed") != std::string::npos &&
             log.find("screenTapInput: Keyboard device resumed") != std::string::npos;
   })) << parent.LogText();
   const std::string log = parent.LogText();
   EXPECT_EQ(log.find("Initial libEI init failed"), std::string::npos) << log;
   EXPECT_EQ(rig.RemoteDesktopSessions(), 1);

   // Two places, so that neither can be where the pointer already was.
   EXPECT_TRUE(PointerReaches(200, 150)) << CursorsSeen() << parent.LogText();
   EXPECT_TRUE(PointerReaches(900, 500)) << CursorsSeen();
   EXPECT_EQ(rig.RemoteDesktopSessions(), 1);

   StopAgent();
}

}  // namespace
