/*
 * Input injection against the real compositor of Debian 12 (Mutter 43),
 * whose RemoteDesktop sessions have no ConnectToEIS: every attempt fails
 * there, and none may leave its session behind while the agent retries.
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

TEST(MutterInputTest, AttemptsFailEveryHalfSecondAndLeaveNoSessionBehind)
{
   SKIP_UNLESS_ROOT();
   if (access("/usr/bin/mutter", X_OK) != 0) {
      GTEST_SKIP() << "no mutter";
   }
   WaylandRig rig;
   ASSERT_TRUE(rig.Start()) << "mutter did not come up; logs in " << rig.Folder();
   ASSERT_TRUE(WaitUntil(kWaitMs, [&] { return rig.RemoteDesktopSessions() == 0; }))
      << "no RemoteDesktop service; logs in " << rig.Folder();

   TestParent parent;
   ASSERT_TRUE(parent.StartCapture(rig.BusAddress(), rig.RuntimeDir(), "Meta-0", kWaitMs,
                                   {std::string("LD_LIBRARY_PATH=") + QV_LIBEI_LIBDIR}))
      << parent.LogText();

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

   ASSERT_TRUE(parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)));
   EXPECT_EQ(AgentExitCode(parent.WaitExit(kWaitMs)), 0);
   EXPECT_TRUE(WaitUntil(kWaitMs, [&] { return rig.RemoteDesktopSessions() == 0; }));
}

}  // namespace
