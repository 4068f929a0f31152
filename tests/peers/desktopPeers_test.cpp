// The peers that desktop tests start: each comes up, answers its own client
// tools, and is gone once stopped by its process id.
#include <signal.h>

#include <gtest/gtest.h>

#include "support/pulseServer.h"
#include "support/scratchDir.h"
#include "support/xvfbServer.h"

namespace {

// Signal 0 is not delivered; it only asks whether the process exists. A child that has ended but
// was not waited for still exists, so true also means that it was reaped.
bool ProcessGone(pid_t pid)
{
   return kill(pid, 0) != 0;
}

TEST(DesktopPeers, XvfbWithWindowManagerAnswersAndStops)
{
   // Declared outside the inner block because the server is stopped when that block ends, and the
   // check comes after.
   pid_t pid;
   {
      XvfbServer x("1024x768x24");
      ASSERT_TRUE(x.Ok());
      ASSERT_TRUE(x.StartWindowManager());
      ChildSpawn spawn;
      // Points xdpyinfo at this server through its environment.
      spawn.env = {x.DisplayEnv()};
      std::string out;
      ASSERT_EQ(RunCommand({"xdpyinfo"}, &out, spawn), 0);
      EXPECT_NE(out.find("1024x768 pixels"), std::string::npos);
      pid = x.Pid();
   }
   EXPECT_TRUE(ProcessGone(pid));
}

TEST(DesktopPeers, TwoServersGetTheirOwnDisplays)
{
   XvfbServer a;
   XvfbServer b;
   // Both servers are alive at the same time here, so they cannot share a display.
   ASSERT_TRUE(a.Ok() && b.Ok());
   EXPECT_NE(a.Display(), b.Display());
}

TEST(DesktopPeers, PulseServerTakesNullSinksAndStops)
{
   ScratchDir dir;
   pid_t pid;
   {
      PulseServer pulse(dir.Path(), "sound-socket");
      ASSERT_TRUE(pulse.Start());
      ASSERT_TRUE(pulse.AddNullSink("first"));
      ASSERT_TRUE(pulse.AddNullSink("second"));
      std::string out;
      ASSERT_EQ(pulse.Pactl({"list", "short", "sinks"}, &out), 0);
      EXPECT_NE(out.find("first"), std::string::npos);
      EXPECT_NE(out.find("second"), std::string::npos);
      pid = pulse.Pid();
   }
   EXPECT_TRUE(ProcessGone(pid));
}

}  // namespace
