/*
 * captureEvent under the test parent: the wait for the session bus, the
 * logout when the bus goes away, and the greeter's watch on its address file.
 * No compositor runs, so the screen cast retries in the background.
 */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/childProcess.h"
#include "support/privilegedTest.h"
#include "support/scratchDir.h"
#include "support/testParent.h"

namespace {

// A guard against a hang only: on a machine loaded at several times its cores an agent takes seconds to start.
const int kRecordWaitMs = 60000;
const int kExitWaitMs = 15000;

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
      EXPECT_EQ(AgentExitCode(status), 1);
      auto took = std::chrono::steady_clock::now() - began;
      EXPECT_GE(took, std::chrono::milliseconds(2900));
      const std::string log = parent.LogText();
      EXPECT_NE(log.find("Timeout waiting for DBus connection after 3 seconds, aborting"), std::string::npos);
      // The bus address names a socket that does not exist: GLib's reason is logged.
      const char kReason[] =
         "ScreenTap: Failed to connect to session DBus: Could not connect: No such file or directory\n";
      EXPECT_NE(log.find(kReason), std::string::npos) << log;
      EXPECT_EQ(log.find("(no error message)"), std::string::npos);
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
   EXPECT_EQ(AgentExitCode(parent.WaitExit(kExitWaitMs)), 0);
}

/*
 * One greeter capture under the test parent, the address file then changed
 * twice as change says: 0 when that gave exactly one logout and a clean stop.
 */
int
GreeterRun(uid_t greeterUid, const char *change)
{
   TestParent parent;
   // The real user is the greeter's; the effective one stays root, as the agent is started.
   parent.RunThrough({"setpriv", "--ruid=" + std::to_string(greeterUid)});
   const char *failed = nullptr;
   if (!parent.StartSessionBus() || !parent.Listen() || !parent.Start()) {
      failed = "the agent did not start";
   } else if (!parent.WaitForType(PARENT_CONTROL, REMOTE_INFO_USER, kRecordWaitMs)) {
      failed = "no info record";
   } else if (!parent.WriteSessionFiles(std::to_string(greeterUid))) {
      failed = "no session files";
   }
   RemoteMessage start = RemoteMessage_Make(REMOTE_CAPTURE_START);
   snprintf(start.connector, sizeof start.connector, "Meta-0");
   ParentRecord reply;
   if (failed == nullptr &&
       (!parent.Send(PARENT_CONTROL, start) ||
        !parent.WaitForType(PARENT_CONTROL, REMOTE_CAPTURE_START, kRecordWaitMs, &reply) ||
        reply.message.status != CAPTURE_START_OK)) {
      failed = "the capture did not start";
   }
   // A real user that is not the effective one makes the agent a secure program: TMPDIR is dropped, so its
   // log goes to the per-user folder of the system's temporary folder.
   const std::string name = "meridia-screenTap-" + std::to_string(parent.ChildPid()) + ".log";
   std::string log = "/tmp/quorvane-root/" + name;
   auto logText = [&] {
      for (const char *user : {"root", "mrdgust"}) {
         std::string path = std::string("/tmp/quorvane-") + user + "/" + name;
         if (access(path.c_str(), F_OK) == 0) {
            log = path;
         }
      }
      return ReadWholeFile(log);
   };
   // captureEvent sets its watch before it starts the session thread; a change made before would go unseen.
   if (failed == nullptr && !WaitUntil(kRecordWaitMs, [&] {
          return logText().find("Started session event thread") != std::string::npos;
       })) {
      failed = "captureEvent did not start its session thread";
   }
   if (failed != nullptr) {
      std::string folder = parent.LogFolder();
      std::string scratch = folder.substr(0, folder.rfind('/'));
      printf("%s (log folder %s)\n", failed, folder.c_str());
      for (const std::string &entry : DirectoryEntries(scratch)) {
         printf("  %s\n", entry.c_str());
      }
      std::ifstream err(scratch + "/stderr");
      printf("%s\n%s", std::string((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>()).c_str(),
             logText().c_str());
      unlink(log.c_str());
      return 4;
   }
   const std::string path = parent.SessionFilePath(SESSION_DBUS_ADDRESS);
   auto changeFile = [&] {
      if (strcmp(change, "rewritten") == 0) {
         std::ofstream(path, std::ios::app) << "\n";
      } else if (strcmp(change, "replaced") == 0) {
         std::ofstream(path + ".new") << "unix:path=/nonexistent\n";
         rename((path + ".new").c_str(), path.c_str());
      } else {
         unlink(path.c_str());
      }
   };
   changeFile();
   bool logout = parent.WaitForType(PARENT_CONTROL, REMOTE_LOGOUT, kRecordWaitMs);
   changeFile();   // the watch is gone: no second logout
   usleep(1000 * 1000);
   size_t logouts = CountType(parent, REMOTE_LOGOUT);
   bool stopped = parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)) &&
                  AgentExitCode(parent.WaitExit(kExitWaitMs)) == 0;
   unlink((path + ".new").c_str());
   std::string text = logText();
   unlink(log.c_str());
   if (!logout || logouts != 1 || !stopped) {
      printf("logout %d, logouts %zu, stopped %d\n%s", logout, logouts, stopped, text.c_str());
      return 5;
   }
   return 0;
}

/*
 * A greeter session (the agent's real user is "mrdgust", given by a passwd
 * file bound over /etc/passwd in a private mount namespace): a change of the
 * bus address file is one logout, and the watch is not set up again.
 */
TEST(CaptureEventTest, GreeterAddressFileChangeIsOneLogout)
{
   SKIP_UNLESS_ROOT();
   const uid_t kGreeterUid = 64123;
   ScratchDir scratch;
   std::ifstream passwdIn("/etc/passwd");
   std::string passwd((std::istreambuf_iterator<char>(passwdIn)), std::istreambuf_iterator<char>());
   passwd += "mrdgust:x:" + std::to_string(kGreeterUid) + ":" + std::to_string(kGreeterUid) +
             "::/nonexistent:/usr/sbin/nologin\n";
   const std::string passwdPath = scratch.WriteFile("passwd", passwd);
   const char *changes[] = {"rewritten", "replaced", "deleted"};
   for (const char *change : changes) {
      SCOPED_TRACE(change);
      ChildResult r = RunInPrivateMounts([&] {
         if (mount(passwdPath.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
            printf("cannot bind the passwd file: %s\n", strerror(errno));
            fflush(stdout);
            _exit(3);
         }
         int result = GreeterRun(kGreeterUid, change);
         fflush(stdout);
         _exit(result);   // after the parent went: its files and child are cleaned up
      });
      SKIP_IF_NO_PRIVATE_MOUNTS(r);
      EXPECT_TRUE(r.exited && r.exitStatus == 0) << "status " << r.exitStatus << " signal " << r.signal << "\n"
                                                 << r.out << r.err;
   }
}

}  // namespace
