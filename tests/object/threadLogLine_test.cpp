/*
 * Info lines that name the calling thread: their two forms, and that a line
 * is made only when the log facility passes it on at once.
 */
#include "object/threadLogLine.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "log/memOutput.h"
#include "object/platform.h"
#include "support/logCapture.h"
#include "support/takeText.h"

namespace {

std::string
ThreadPrefix()
{
   char text[16];
   snprintf(text, sizeof text, "[0x%08X]", (uint32_t)CurrentThreadId());
   return text;
}

TEST(ThreadLogLine, BothFormsReachAnOutputThatTakesInfoLines)
{
   LogCapture capture;
   int object = 0;
   ThreadLog_Info("plain %d\n", 1);
   ThreadLog_ObjectInfo("Op", &object, "method %s", "two");
   auto lines = capture.Lines();
   ASSERT_EQ(2u, lines.size());
   EXPECT_EQ(ThreadPrefix() + " = plain 1\n", lines[0]);
   const std::string head = ThreadPrefix() + "[Op] this = 0x";
   EXPECT_EQ(head, lines[1].substr(0, head.size()));
   EXPECT_EQ(" method two\n", lines[1].substr(lines[1].size() - 12));
}

TEST(ThreadLogLine, LinesNobodyTakesNowAreDroppedNotHeldForALaterOutput)
{
   {
      LogCapture quiet(LOG_NOTICE);
      ThreadLog_Info("below the output's level\n");
      EXPECT_TRUE(quiet.Lines().empty());
   }
   // No output at all: the facility would hold a line for the first output; these lines are not made.
   ThreadLog_Info("before any output\n");
   ThreadLog_ObjectInfo("Op", nullptr, "before any output\n");
   Log_Info("held by the facility\n");
   LogCapture capture;  // the facility hands it what it held as it is added
   ThreadLog_Info("after\n");
   std::vector<std::string> all;
   for (size_t i = 0; i < MemOutput_Count(capture.Output()); i++) {
      all.push_back(TakeText(MemOutput_Text(capture.Output(), i)));
   }
   EXPECT_EQ((std::vector<std::string>{"held by the facility\n", ThreadPrefix() + " = after\n"}), all);
}

TEST(ThreadLogLine, StandardErrorAloneTakesTheLine)
{
   ASSERT_FALSE(Log_HasOutputs());
   Log_SetModuleStderrLevel(0, LOG_INFO);
   testing::internal::CaptureStderr();
   ThreadLog_Info("to stderr\n");
   std::string err = testing::internal::GetCapturedStderr();
   Log_SetModuleStderrLevel(0, -1);
   EXPECT_EQ(ThreadPrefix() + " = to stderr\n", err);
}

}  // namespace
