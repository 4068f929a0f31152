/*
 * Input injection against the real compositor of Debian 12 (Mutter 43),
 * whose RemoteDesktop sessions have no ConnectToEIS: every attempt fails
 * there, and none may leave its session behind while the agent retries.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/childProcess.h"
#include "support/privilegedTest.h"
#include "support/scratchDir.h"
#include "support/testParent.h"

namespace {

const int kWaitMs = 20000;

/* The sessions the compositor lists under its RemoteDesktop object, or -1 when it does not answer. */
int
LiveSessions(TestParent &parent)
{
   ChildSpawn spawn;
   spawn.env = {"DBUS_SESSION_BUS_ADDRESS=" + parent.SessionBusAddress()};
   std::string out;
   if (RunCommand({"gdbus", "introspect", "--session", "--dest", "org.gnome.Mutter.RemoteDesktop", "--object-path",
                   "/org/gnome/Mutter/RemoteDesktop/Session"},
                  &out, spawn, 10000) != 0) {
      return -1;
   }
   int nodes = 0;
   for (size_t at = out.find("node "); at != std::string::npos; at = out.find("node ", at + 1)) {
      nodes++;
   }
   return nodes - 1;   // the first is the folder itself
}

int
Count(const std::string &text, const std::string &what)
{
   int count = 0;
   for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      count++;
   }
   return count;
}

TEST(MutterInputTest, AttemptsFailEveryHalfSecondAndLeaveNoSessionBehind)
{
   SKIP_UNLESS_ROOT();
   if (access("/usr/bin/mutter", X_OK) != 0) {
      GTEST_SKIP() << "no mutter";
   }
   TestParent parent;
   ASSERT_TRUE(parent.StartSessionBus());
   ScratchDir scratch;
   ChildProcess mutter;
   ChildSpawn spawn;
   spawn.env = {"DBUS_SESSION_BUS_ADDRESS=" + parent.SessionBusAddress(), "XDG_RUNTIME_DIR=" + parent.RuntimeDir()};
   spawn.unsetEnv = {"WAYLAND_DISPLAY", "DISPLAY"};
   spawn.stdoutPath = scratch.Join("mutter.log");
   spawn.stderrPath = scratch.Join("mutter.log");
   ASSERT_TRUE(mutter.Start({"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1280x720"}, spawn));
   ASSERT_TRUE(WaitUntil(kWaitMs, [&] { return LiveSessions(parent) == 0; })) << "mutter did not come up";

   ASSERT_TRUE(parent.Listen());
   ASSERT_TRUE(parent.Start({std::string("LD_LIBRARY_PATH=") + QV_LIBEI_LIBDIR}));
   ASSERT_TRUE(parent.WaitForType(PARENT_CONTROL, REMOTE_INFO_USER, kWaitMs));
   ASSERT_TRUE(parent.StartCapture());

   std::this_thread::sleep_for(std::chrono::seconds(10));
   const std::string log = parent.LogText();
   const int failures = Count(log, "screenTapInput: Failed to connect to EIS:");
   // About 20 in 10 s; a loaded machine makes fewer.
   EXPECT_GE(failures, 8) << log;
   EXPECT_NE(log.find("org.freedesktop.DBus.Error.UnknownMethod"), std::string::npos);
   // At most the attempt in flight holds a session.
   EXPECT_LE(LiveSessions(parent), 1);

   const auto stopping = std::chrono::steady_clock::now();
   ASSERT_TRUE(parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)));
   const int status = parent.WaitExit(kWaitMs);
   const auto took = std::chrono::steady_clock::now() - stopping;
   ASSERT_TRUE(status != -1 && WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0);
   EXPECT_LT(took, std::chrono::milliseconds(2000));
   EXPECT_TRUE(WaitUntil(5000, [&] { return LiveSessions(parent) == 0; }));
}

}  // namespace
