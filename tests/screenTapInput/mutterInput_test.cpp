/*
 * Input injection against the real compositor of Debian 12 (Mutter 43),
 * whose RemoteDesktop sessions have no ConnectToEIS: every attempt fails
 * there, and none may leave its session behind while the agent retries.
 */
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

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

   std::this_thread::sleep_for(std::chrono::seconds(10));
   const std::string log = parent.LogText();
   const size_t failures = CountOf(log, "screenTapInput: Failed to connect to EIS:");
   // About 20 in 10 s; a loaded machine makes fewer.
   EXPECT_GE(failures, 8u) << log;
   EXPECT_NE(log.find("org.freedesktop.DBus.Error.UnknownMethod"), std::string::npos);
   // At most the attempt in flight holds a session.
   EXPECT_LE(rig.RemoteDesktopSessions(), 1);

   const auto stopping = std::chrono::steady_clock::now();
   ASSERT_TRUE(parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)));
   const int status = parent.WaitExit(kWaitMs);
   const auto took = std::chrono::steady_clock::now() - stopping;
   EXPECT_EQ(AgentExitCode(status), 0);
   EXPECT_LT(took, std::chrono::milliseconds(2000));
   EXPECT_TRUE(WaitUntil(5000, [&] { return rig.RemoteDesktopSessions() == 0; }));
}

}  // namespace
