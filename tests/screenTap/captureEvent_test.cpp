/*
 * captureEvent under the test parent: the wait for the session bus, the
 * logout when the bus goes away, and the greeter's watch on its address file.
 * No compositor runs, so the screen cast retries in the background.
 */
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/childProcess.h"
#include "support/privilegedTest.h"
#include "support/testParent.h"

namespace {

const int kRecordWaitMs = 10000;
const int kExitWaitMs = 15000;

int
ExitCode(int status)
{
   return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status;
}

void
StartCapture(TestParent &parent)
{
   ASSERT_TRUE(parent.Listen());
   ASSERT_TRUE(parent.Start());
   ASSERT_TRUE(parent.WaitForType(PARENT_CONTROL, REMOTE_INFO_USER, kRecordWaitMs));
   ASSERT_TRUE(parent.WriteSessionFiles("0"));
   RemoteMessage start = RemoteMessage_Make(REMOTE_CAPTURE_START);
   snprintf(start.connector, sizeof start.connector, "Meta-0");
   ASSERT_TRUE(parent.Send(PARENT_CONTROL, start));
   ParentRecord reply;
   ASSERT_TRUE(parent.WaitForType(PARENT_CONTROL, REMOTE_CAPTURE_START, kRecordWaitMs, &reply));
   ASSERT_EQ(reply.message.status, CAPTURE_START_OK);
}

size_t
CountType(TestParent &parent, uint32_t type)
{
   size_t count = 0;
   for (const ParentRecord &record : parent.Records()) {
      count += record.channel == PARENT_CONTROL && record.message.type == type;
   }
   return count;
}

/* The error stop ends with 1 whether the waker or a mouse record handled meanwhile is what sees it. */
TEST(CaptureEventTest, UnreachableBusEndsTheLinkWithOneAfterThreeSeconds)
{
   SKIP_UNLESS_ROOT();
   for (bool mouseRecords : {false, true}) {
      SCOPED_TRACE(mouseRecords ? "mouse records meanwhile" : "no records meanwhile");
      TestParent parent;
      auto began = std::chrono::steady_clock::now();
      StartCapture(parent);
      int status = -1;
      while (mouseRecords && (status = parent.WaitExit(50)) == -1) {
         RemoteMessage mouse = RemoteMessage_Make(REMOTE_MOUSE_EVENT);
         if (!parent.Send(PARENT_CONTROL, mouse)) {
            break;
         }
      }
      if (status == -1) {
         status = parent.WaitExit(kExitWaitMs);
      }
      EXPECT_EQ(ExitCode(status), 1);
      auto took = std::chrono::steady_clock::now() - began;
      EXPECT_GE(took, std::chrono::milliseconds(2900));
      EXPECT_NE(parent.LogText().find("Timeout waiting for DBus connection after 3 seconds, aborting"),
                std::string::npos);
   }
}

TEST(CaptureEventTest, LostBusIsOneLogoutAndTheAgentStaysUntilStopped)
{
   SKIP_UNLESS_ROOT();
   TestParent parent;
   ASSERT_TRUE(parent.StartSessionBus());
   StartCapture(parent);
   ASSERT_TRUE(WaitUntil(kRecordWaitMs, [&] {
      return parent.LogText().find("DBus connection ready, starting input event thread") != std::string::npos;
   }));
   parent.StopSessionBus();
   ParentRecord logout;
   ASSERT_TRUE(parent.WaitForType(PARENT_CONTROL, REMOTE_LOGOUT, kRecordWaitMs, &logout));
   EXPECT_EQ(logout.message.loggedOut, 1u);
   usleep(1500 * 1000);   // reconnect attempts run meanwhile; none may count as another logout
   EXPECT_EQ(CountType(parent, REMOTE_LOGOUT), 1u);
   EXPECT_EQ(parent.WaitExit(0), -1) << "still running";
   ASSERT_TRUE(parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)));
   EXPECT_EQ(ExitCode(parent.WaitExit(kExitWaitMs)), 0);
}

}  // namespace
