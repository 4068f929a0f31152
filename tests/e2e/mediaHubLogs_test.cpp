/*
 * Where the program mediaHub writes its logs when its temporary folder is
 * shared with other users, as /tmp is. Runs the real program as root with
 * its client peer (the port file is the program's own), so it needs root.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/childProcess.h"
#include "support/mediaHubProcess.h"
#include "support/privilegedTest.h"
#include "support/runInChild.h"
#include "support/scopedEnv.h"
#include "support/scratchDir.h"
#include "support/xvfbServer.h"

namespace {

const int kWaitMs = 30000;

TEST(MediaHubLogs, AnObjectLogFolderAnotherUserMadeFirstLeavesTheLogInAPrivateFolderThatTheSystemLogNames)
{
   SKIP_UNLESS_ROOT();
   XvfbServer x;
   ASSERT_TRUE(x.Ok());
   ScopedEnv env;
   env.Set("USER", "root");

   // Another user makes the object log's folder of fixed name first, and the system log's with it.
   std::string tmpDir;
   std::string taken;
   MediaHubOptions options;
   options.display = x.Display();
   options.sharedTmpDir = [&](const std::string &dir) {
      tmpDir = dir;
      taken = dir + "/quorvane-root";
      ChildOptions other;
      other.dropToNobody = true;
      ChildResult made = RunInChild([&] { _exit(mkdir(taken.c_str(), 0755) == 0 ? 0 : 1); }, other);
      EXPECT_TRUE(made.exited && made.exitStatus == 0) << made.err;
   };
   MediaHubProcess hub;
   ASSERT_TRUE(hub.Start(options)) << hub.Stderr();

   std::string objectLog;
   EXPECT_TRUE(WaitUntil(kWaitMs, [&] {
      objectLog = FindFileBelow(tmpDir, "toviLibs-mediaHub");
      return !objectLog.empty() && !ReadWholeFile(objectLog).empty();
   })) << "no object log below " << tmpDir << "\nsystem log:\n" << hub.SystemLog();
   if (!objectLog.empty()) {
      std::string folder = objectLog.substr(0, objectLog.rfind('/'));
      struct stat st = {};
      ASSERT_EQ(lstat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode, S_IFDIR | 0700u) << folder;
      EXPECT_EQ(st.st_uid, 0u) << folder;
      EXPECT_TRUE(WaitUntil(kWaitMs, [&] {
         return hub.SystemLog().find("the object log is '" + objectLog + "'") != std::string::npos;
      })) << hub.SystemLog();
   }
   EXPECT_EQ(DirectoryEntries(taken), std::set<std::string>()) << "the other user's folder was written into";

   int status = hub.Stop(SIGTERM);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << hub.Stderr();
}

}  // namespace
