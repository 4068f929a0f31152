/*
 * Repeated log lines on a clock of the test's own: which lines are written,
 * which are counted, and when and how their count is written.
 */
#include "object/repeatedLogLine.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "support/logCapture.h"

namespace {

const uint32_t kIntervalMs = 1000;

class RepeatedLogLineTest : public ::testing::Test {
protected:
   /* What the calls at these times wrote: "w" for a line the caller writes, "-" for one only counted. */
   std::string AdmitAt(const std::vector<uint64_t> &times)
   {
      std::string admitted;
      for (uint64_t t : times) {
         now_ = t;
         admitted += line_.Admit() ? "w" : "-";
      }
      return admitted;
   }
   /* The count lines written, without their thread prefix. */
   std::vector<std::string> Counts() const
   {
      std::vector<std::string> counts;
      for (const std::string &l : capture_.Lines()) {
         counts.push_back(l.substr(l.find(" = ") + 3));
      }
      return counts;
   }

   LogCapture capture_;
   uint64_t now_ = 0;
   RepeatedLogLine line_{"refused", kIntervalMs, [this] { return now_; }};
};

TEST_F(RepeatedLogLineTest, FirstLineOfARunIsWrittenAndTheRestAreCountedOncePerInterval)
{
   // A steady flood: one count line per interval and no line of its own.
   EXPECT_EQ("w------", AdmitAt({100, 200, 900, 1099, 1100, 1500, 2200}));
   EXPECT_EQ((std::vector<std::string>{"refused: 4 more in the last 1.0 s.\n", "refused: 2 more in the last 1.1 s.\n"}),
             Counts());
   // A whole interval without a line ends the run: the next one is written again.
   EXPECT_EQ("w-", AdmitAt({3300, 3400}));
   EXPECT_EQ(2u, Counts().size());
}

TEST_F(RepeatedLogLineTest, FlushWritesADueCountAndFinishWritesAnyCount)
{
   AdmitAt({0, 10, 20});
   now_ = 999;
   line_.FlushIfDue();
   EXPECT_TRUE(Counts().empty());
   now_ = 1600;
   line_.FlushIfDue();
   EXPECT_EQ(std::vector<std::string>{"refused: 2 more in the last 1.6 s.\n"}, Counts());
   // Nothing held back: a flush ends the quiet run, so the next line is written.
   now_ = 2700;
   line_.FlushIfDue();
   EXPECT_EQ("w-", AdmitAt({2800, 2900}));
   now_ = 3000;
   line_.Finish();
   EXPECT_EQ("refused: 1 more in the last 0.2 s.\n", Counts().back());
   EXPECT_EQ("w", AdmitAt({3001}));
   line_.Finish();
   EXPECT_EQ(2u, Counts().size());
}

}  // namespace
