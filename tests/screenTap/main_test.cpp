/*
 * The capture agent's start-up, run as the real binary under the test
 * parent: the session environment, the signal handlers' endings and the
 * log file's pruning.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/privilegedTest.h"
#include "support/testParent.h"

namespace {

// A guard against a hang only: on a machine loaded at several times its cores an agent takes seconds to start.
const int kRecordWaitMs = 60000;
const int kExitWaitMs = 15000;

bool
ExitedWith(int status, int code)
{
   return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

RemoteMessage
CaptureStart()
{
   RemoteMessage start = RemoteMessage_Make(REMOTE_CAPTURE_START);
   snprintf(start.connector, sizeof start.connector, "%s", "Meta-0");
   return start;
}

/* Stops a running agent the clean way and checks that it ends with 0. */
void
StopCleanly(TestParent &parent)
{
   ASSERT_TRUE(parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)));
   EXPECT_TRUE(ExitedWith(parent.WaitExit(kExitWaitMs), 0)) << parent.LogText();
}

TEST(ScreenTapStartTest, CardAndWorkflowChooseTheEndingTheFirstRecordAndTheAudioConnection)
{
   SKIP_UNLESS_ROOT();
   struct Card {
      const char *label;
      bool set;
      std::string value;   // empty with set: the parent's own id is replaced by ""
      bool panics;
      const char *panicText;
   } cards[] = {
      {"unset", false, "", true, "GUSTWORKER_CARD is not set"},
      {"empty", true, "", false, nullptr},
      {"six characters", true, "", false, nullptr},
      {"seven characters", true, "abcdefg", true, "GUSTWORKER_CARD is longer than 6 characters.\n"},
      // The identifier is part of the session files' paths: it may not lead out of their folder.
      {"a path", true, "../../", true, "GUSTWORKER_CARD is not a valid card identifier.\n"},
   };
   struct Workflow {
      const char *value;   // null: unset
      bool greeter;
   } workflows[] = {{nullptr, false}, {"gree", false}, {"GREETER", true}, {"greeterX", true}};

   for (const Card &card : cards) {
      for (const Workflow &workflow : workflows) {
         SCOPED_TRACE(std::string(card.label) + " x " + (workflow.value ? workflow.value : "unset"));
         bool empty = std::string(card.label) == "empty";
         std::unique_ptr<TestParent> own = empty ? std::make_unique<TestParent>("") : std::make_unique<TestParent>();
         TestParent &parent = *own;
         ASSERT_TRUE(parent.Listen());
         ASSERT_TRUE(parent.WriteSessionFiles("0"));
         std::vector<std::string> env;
         std::vector<std::string> unset;
         if (!card.set) {
            unset.push_back("GUSTWORKER_CARD");
         } else if (!card.value.empty()) {
            env.push_back("GUSTWORKER_CARD=" + card.value);
         }
         if (workflow.value != nullptr) {
            env.push_back(std::string("REMOTE_SESSION_WORKFLOW=") + workflow.value);
         }
         ASSERT_TRUE(parent.Start(env, unset));

         if (card.panics) {
            EXPECT_TRUE(ExitedWith(parent.WaitExit(kExitWaitMs), 255));
            std::string log = parent.LogText();
            EXPECT_NE(log.find("PANIC:"), std::string::npos) << log;
            EXPECT_NE(log.find(card.panicText), std::string::npos) << log;
            EXPECT_EQ(log.find("Buffer too small"), std::string::npos) << "a clear reason, not the copy's";
            EXPECT_TRUE(parent.Records().empty());
            continue;
         }

         // The two connections are read apart, so only the order on each one counts.
         ParentRecord first;
         ASSERT_TRUE(parent.WaitFor(
            [&](const std::vector<ParentRecord> &records) {
               for (const ParentRecord &record : records) {
                  if (record.channel == PARENT_CONTROL) {
                     first = record;
                     return true;
                  }
               }
               return false;
            },
            kRecordWaitMs));
         EXPECT_EQ(first.message.type, workflow.greeter ? REMOTE_INFO_GREETER : REMOTE_INFO_USER);
         RemoteMessage zeroRest = RemoteMessage_Make((RemoteCommand)first.message.type);
         EXPECT_EQ(memcmp(&first.message, &zeroRest, sizeof zeroRest), 0) << "an info record is its type only";

         if (workflow.greeter) {
            // No audio connection until the first capture start.
            ASSERT_FALSE(parent.WaitForType(PARENT_AUDIO, REMOTE_AUDIO_HANDSHAKE, 500));
            ASSERT_TRUE(parent.Send(PARENT_CONTROL, CaptureStart()));
            ParentRecord reply;
            ASSERT_TRUE(parent.WaitForType(PARENT_CONTROL, REMOTE_CAPTURE_START, kRecordWaitMs, &reply));
            EXPECT_EQ(reply.message.status, CAPTURE_START_OK);
         }
         EXPECT_TRUE(parent.WaitForType(PARENT_AUDIO, REMOTE_AUDIO_HANDSHAKE, kRecordWaitMs));
         StopCleanly(parent);
      }
   }
}

TEST(ScreenTapStartTest, ArgumentsChangeNothing)
{
   SKIP_UNLESS_ROOT();
   TestParent parent;
   ASSERT_TRUE(parent.Listen());
   ASSERT_TRUE(parent.Start({}, {}, {"--help", "-x", "greeter"}));
   ParentRecord first;
   ASSERT_TRUE(parent.WaitForType(PARENT_CONTROL, REMOTE_INFO_USER, kRecordWaitMs, &first));
   StopCleanly(parent);
}

/* SIGTERM from another process ends the agent at once with 0 and no line, whatever its threads do. */
TEST(ScreenTapSignalTest, SigtermFromAnotherProcessEndsWithZeroAndNoLine)
{
   SKIP_UNLESS_ROOT();
   const int runs = 50;
   for (int run = 0; run < runs; run++) {
      SCOPED_TRACE("run " + std::to_string(run));
      TestParent parent;
      ASSERT_TRUE(parent.Listen());
      ASSERT_TRUE(parent.WriteSessionFiles("0"));
      ASSERT_TRUE(parent.Start());
      ASSERT_TRUE(parent.WaitForType(PARENT_CONTROL, REMOTE_INFO_USER, kRecordWaitMs))
         << "no user record from the agent\n" << parent.LogText() << parent.StderrText();
      if (run % 2 == 1) {
         // With captureEvent running as well.
         ASSERT_TRUE(parent.Send(PARENT_CONTROL, CaptureStart()));
         ASSERT_TRUE(parent.WaitForType(PARENT_CONTROL, REMOTE_CAPTURE_START, kRecordWaitMs));
      }
      ASSERT_EQ(kill(parent.ChildPid(), SIGTERM), 0);
      int status = parent.WaitExit(kExitWaitMs);
      ASSERT_TRUE(ExitedWith(status, 0)) << "status " << status;
      EXPECT_EQ(parent.LogText().find("Received SIGTERM"), std::string::npos);
   }
}

/* Whether a backtrace line holds a frame's address in brackets: "[0x" and hex digits up to "]". */
bool
HoldsReturnAddress(const std::string &frame)
{
   for (size_t at = frame.find("[0x"); at != std::string::npos; at = frame.find("[0x", at + 1)) {
      size_t end = at + 3;
      while (end < frame.size() && std::string("0123456789abcdef").find(frame[end]) != std::string::npos) {
         end++;
      }
      if (end > at + 3 && end < frame.size() && frame[end] == ']') {
         return true;
      }
   }
   return false;
}

TEST(ScreenTapSignalTest, CrashSignalLogsLineAndBacktraceThenEndsByIt)
{
   SKIP_UNLESS_ROOT();
   TestParent parent;
   ASSERT_TRUE(parent.Listen());
   ASSERT_TRUE(parent.Start());
   ASSERT_TRUE(parent.WaitForType(PARENT_CONTROL, REMOTE_INFO_USER, kRecordWaitMs));
   ASSERT_EQ(kill(parent.ChildPid(), SIGSEGV), 0);
   int status = parent.WaitExit(kExitWaitMs);
   ASSERT_NE(status, -1);
   ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
   EXPECT_EQ(WTERMSIG(status), SIGSEGV);
   std::string log = parent.LogText();
   const std::string warning = "ScreenTapMain: Received fatal signal 11, dumping backtrace.\n";
   size_t line = log.find(warning);
   ASSERT_NE(line, std::string::npos) << log;
   // What every backtrace shows, however the C library lays out a frame's line: a line per frame with the
   // address it returns to in brackets, and among the frames the agent's own code, named by its program.
   std::istringstream after(log.substr(line + warning.size()));
   size_t frames = 0;
   size_t own = 0;
   for (std::string frame; std::getline(after, frame);) {
      if (HoldsReturnAddress(frame)) {
         frames++;
         own += frame.find(TestParent::Program()) != std::string::npos;
      }
   }
   EXPECT_GE(frames, 2u) << log.substr(line);
   EXPECT_GE(own, 1u) << log.substr(line);
}

TEST(ScreenTapStartTest, OldLogsOfDeadProcessesArePrunedToFortyNine)
{
   SKIP_UNLESS_ROOT();
   TestParent parent;
   ASSERT_TRUE(parent.Listen());
   std::string folder = parent.LogFolder();
   ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
   // Process ids above any pid_max belong to no process; the oldest by modification time go first.
   const int oldCount = 60;
   for (int i = 0; i < oldCount; i++) {
      std::string path = folder + "/meridia-screenTap-" + std::to_string(2000000000 + i) + ".log";
      std::ofstream(path) << "old\n";
      struct timeval times[2] = {{1000000 + i * 60, 0}, {1000000 + i * 60, 0}};
      ASSERT_EQ(utimes(path.c_str(), times), 0);
   }
   std::string unrelated = folder + "/meridia-other-2000000000.log";
   std::ofstream(unrelated) << "another program's\n";

   ASSERT_TRUE(parent.Start());
   ASSERT_TRUE(parent.WaitForType(PARENT_CONTROL, REMOTE_INFO_USER, kRecordWaitMs));
   std::set<std::string> left = DirectoryEntries(folder);
   int oldLeft = 0;
   for (int i = 0; i < oldCount; i++) {
      bool kept = left.count("meridia-screenTap-" + std::to_string(2000000000 + i) + ".log") != 0;
      oldLeft += kept;
      EXPECT_EQ(kept, i >= oldCount - 49) << "old log " << i;
   }
   EXPECT_EQ(oldLeft, 49);
   EXPECT_EQ(left.count("meridia-screenTap-" + std::to_string(parent.ChildPid()) + ".log"), 1u);
   EXPECT_EQ(left.count("meridia-other-2000000000.log"), 1u);
   StopCleanly(parent);
}

}  // namespace
