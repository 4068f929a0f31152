/*
 * Feeds the log helpers fixed input and checks the text they produce. Each test gets its own
 * LogCapture, so the lines read back come from that test alone. Histogram and timing state lives
 * in the caller's variables, passed again on each call.
 */
#include "log/logAux.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "support/logCapture.h"

namespace {

class LogAuxTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      log = std::make_unique<LogCapture>();
   }
   void TearDown() override { log.reset(); }

   std::vector<std::string> Texts() { return log->Lines(); }

   std::unique_ptr<LogCapture> log;
};

}  // namespace

TEST_F(LogAuxTest, LineBuilderEmitsOneMessage)
{
   LogLine *line = LogLine_Create();
   LogLine_Append(line, "%s=%d", "a", 1);
   LogLine_Append(line, ", %s", "b");
   LogLine_Emit(line, LOG_INFO);
   LogLine *empty = LogLine_Create();
   LogLine_Emit(empty, LOG_INFO);
   EXPECT_EQ((std::vector<std::string>{"a=1, b\n", "\n"}), Texts());
}

TEST_F(LogAuxTest, HexDumpLinesAndPadding)
{
   const char data[] = "0123456789abcdef\x01\x7fZz";
   Log_HexDumpInfo("pfx", data, 20);
   Log_HexDumpInfo("none", data, 0);
   std::vector<std::string> got = Texts();
   ASSERT_EQ(2u, got.size());
   EXPECT_EQ("pfx 000: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 0123456789abcdef\n", got[0]);
   // Twelve of the sixteen places are missing: three columns each in the hex part make 36 spaces,
   // one each in the text part.
   EXPECT_EQ("pfx 010: 01 7f 5a 7a " + std::string(36, ' ') + "..Zz            \n", got[1]);
}

TEST_F(LogAuxTest, HistogramReportsEveryIntervalFourToALine)
{
   uint32_t buckets[6];
   uint32_t samples = 0;
   const uint32_t values[] = {0, 1, 2, 3, 4, 100, 1000000};
   for (uint32_t v : values) {
      Log_Histogram(v, buckets, 6, "h", &samples, 7);
   }
   EXPECT_EQ(0u, samples);
   std::vector<std::string> got = Texts();
   ASSERT_EQ(2u, got.size());
   // A label is the lowest value of its bucket: 2 and 3 count under 2, 0 joins 1, and the last
   // bucket also takes 100 and 1000000.
   EXPECT_EQ("h:        1,2            2,2            4,1            8,0    \n", got[0]);
   EXPECT_EQ("h:       16,0           32,2    \n", got[1]);
}

TEST_F(LogAuxTest, TimingLines)
{
   uint64_t stamp = 0;
   Log_Timing(&stamp, 0, "t");
   Log_Timing(&stamp, 1, "t");
   // A count above 1 adds the average for each operation.
   Log_Timing(&stamp, 4, "t");
   std::vector<std::string> got = Texts();
   ASSERT_EQ(3u, got.size());
   EXPECT_EQ("t: start timing\n", got[0]);
   EXPECT_EQ(0u, got[1].find("t: elapsed time "));
   EXPECT_NE(std::string::npos, got[2].find("us / 4 = "));
   EXPECT_NE(0u, stamp);
}
