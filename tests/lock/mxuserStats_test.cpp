/*
 * Checks the numbers behind the lock statistics and the exact text of their report lines. Samples
 * are fed into the statistics structures, a dump or log call turns them into text, and the
 * installed CollectLine callback appends each line to gLines, where the tests compare it. Both
 * gLines and the output callback outlive a single test, so a test that reads lines first clears
 * the list and installs the callback with the line size it needs. The logarithm and contention
 * tests call the functions directly and need no output.
 */
#include "lock/mxuserStats.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Its address is also the context given to MXUser_SetStatsOutput, which lets CollectLine check
// that the context is passed through unchanged.
std::vector<std::string> gLines;

// Formats into a local buffer and stores a copy as a string; text beyond 1023 characters would be
// cut off.
void
CollectLine(void *context, const char *fmt, ...)
{
   EXPECT_EQ((void *)&gLines, context);
   char buf[1024];
   va_list args;
   va_start(args, fmt);
   vsnprintf(buf, sizeof buf, fmt, args);
   va_end(args);
   gLines.push_back(buf);
}

// The reference value in units of 1/65536, rounded down. For 3 it is 65536 * 1.58496 = 103872,
// which is the 65536 + 38336 expected below. x must not be 0, whose logarithm is minus infinity
// and cannot be converted to an integer.
int64_t
ExactLog2(uint64_t x)
{
   return (int64_t)floor(65536.0 * log2((double)x));
}

}  // namespace

TEST(MXUserStats, FixedPointLog2MatchesTheTable)
{
   EXPECT_EQ(-65536, MXUserLog2Fixed(0));
   EXPECT_EQ(0, MXUserLog2Fixed(1));
   EXPECT_EQ(65536, MXUserLog2Fixed(2));
   EXPECT_EQ(65536 + 38336, MXUserLog2Fixed(3));
   EXPECT_EQ(MXUserLog2Fixed(1000), MXUserLog10Fixed(1000));
   for (uint64_t x = 1; x < 512; x++) {
      EXPECT_EQ(ExactLog2(x), MXUserLog2Fixed(x)) << x;  // at most 8 significant bits: table points
   }
   // Between table points: the table's floor and the interpolation's floor, at most 2 units in all.
   for (uint64_t x = 512; x < 65536; x++) {
      EXPECT_LE(llabs(ExactLog2(x) - MXUserLog2Fixed(x)), 2) << x;
   }
   // The fixed seed repeats the same values on each run. Shifting by 0 to 59 bits spreads them
   // over small and large magnitudes; unshifted values would nearly all be huge.
   std::mt19937_64 rng(7);
   for (int i = 0; i < 100000; i++) {
      uint64_t x = rng() >> (rng() % 60);
      if (x < 2) {
         continue;
      }
      EXPECT_LE(llabs(ExactLog2(x) - MXUserLog2Fixed(x)), 2) << x;
   }
}

TEST(MXUserStats, ReportLinesForStatisticsAndHistograms)
{
   gLines.clear();
   MXUser_SetStatsOutput(&gLines, 80, CollectLine);
   MXUserHeader header = {};
   header.serialNumber = 9;

   // The minimum starts at the largest value and the maximum at 0, so the first sample replaces
   // both.
   MXUserBasicStats basic = {"h", 0, UINT64_MAX, 0, 0, 0.0};
   MXUserDumpBasicStats(&basic, &header);  // no samples: nothing
   for (uint64_t t : {2ULL, 4ULL, 4ULL, 4ULL, 5ULL, 5ULL, 7ULL, 9ULL}) {
      MXUserBasicStatsSample(&basic, t);
   }
   MXUserDumpBasicStats(&basic, &header);

   MXUserAcquisitionStats *acq = nullptr;
   MXUserHeldStats *held = nullptr;
   MXUserAllocStats(&acq, &held);
   MXUserLogContention(acq, &header);  // no attempts: nothing
   // The flags are success and contention, then comes the time. The line below reports t=35, which
   // is the contended 30 plus the failed attempt's 5: the 10 of the uncontended success is left
   // out.
   MXUserAcquisitionSample(acq, true, false, 10);
   MXUserAcquisitionSample(acq, true, true, 30);
   MXUserAcquisitionSample(acq, false, false, 5);
   MXUserLogContention(acq, &header);

   MXUserAttachHistogram(&acq->histo, "a");
   MXUserHistogram *first = acq->histo;
   // A second attach keeps the existing histogram and its name, so the report still says t=a.
   MXUserAttachHistogram(&acq->histo, "again");
   EXPECT_EQ(first, acq->histo);
   MXUserLogHistogram(acq->histo, &header);  // no samples: nothing
   // There are 100 bins for each power of ten from 1000 up. 1, 999 and 1000 share bin 0, 10000 is
   // one power higher and lands in bin 100, and 100000000000 lies above the range and is put in
   // the last bin, 699.
   for (uint64_t v : {1ULL, 999ULL, 1000ULL, 10000ULL, 10000ULL, 100000000000ULL}) {
      MXUserHistoSample(acq->histo, v);
   }
   MXUserLogHistogram(acq->histo, &header);

   ASSERT_EQ(3u, gLines.size());
   // mean 40 / 8 = 5; variance (232 - 8 * 25) / 7 = 4.571..., deviation 2.138 → 2
   EXPECT_EQ("MXUser: e l=9 t=h c=8 min=2 max=9 mean=5 sd=2\n", gLines[0]);
   EXPECT_EQ("MXUser: ce l=9 a=3 s=2 sc=1 sct=30 t=35\n", gLines[1]);
   EXPECT_EQ("MXUser: h l=9 t=a min=1000 max=10000000000 0-3 100-2 699-1\n", gLines[2]);

   // A small buffer keeps the pieces that fit and stops at the first that does not.
   gLines.clear();
   // Up to "100-2" the line has 52 characters. The next piece's 6 would make 58 and leave no room
   // for the newline.
   MXUser_SetStatsOutput(&gLines, 58, CollectLine);
   MXUserLogHistogram(acq->histo, &header);
   ASSERT_EQ(1u, gLines.size());
   EXPECT_EQ("MXUser: h l=9 t=a min=1000 max=10000000000 0-3 100-2\n", gLines[0]);
   MXUserFreeStats(&acq, &held);
   EXPECT_EQ(nullptr, acq);
   EXPECT_EQ(nullptr, held);
}

// The ratio is contended successes over successes, 6 / 8 = 0.75, above the floor of 0.5. A count
// floor of 11 exceeds even the 10 attempts, so the ratio is reported as 0. Two floors are special:
// 0 turns both flags off, and UINT64_MAX marks the lock hot but suppresses logging.
TEST(MXUserStats, ContentionRatioAndFloors)
{
   MXUserAcquisitionStats stats = {};
   stats.contentionRatioFloor = 0.5;
   stats.contentionCountFloor = 4;
   stats.numAttempts = 10;
   stats.numSuccesses = 8;
   stats.numSuccessesContended = 6;
   bool hot, log;
   EXPECT_DOUBLE_EQ(0.75, MXUserComputeContention(&stats, &hot, &log));
   EXPECT_TRUE(hot);
   EXPECT_TRUE(log);
   stats.contentionCountFloor = 11;
   EXPECT_DOUBLE_EQ(0.0, MXUserComputeContention(&stats, &hot, &log));
   EXPECT_FALSE(hot);
   stats.contentionCountFloor = 0;
   MXUserComputeContention(&stats, &hot, &log);
   EXPECT_FALSE(hot || log);
   stats.contentionCountFloor = UINT64_MAX;
   MXUserComputeContention(&stats, &hot, &log);
   EXPECT_TRUE(hot);
   EXPECT_FALSE(log);
}

TEST(MXUserStats, PeriodicReportNamesEachLockOnce)
{
   gLines.clear();
   MXUser_SetStatsOutput(&gLines, 256, CollectLine);
   MXUserExclLock *lock = MXUser_CreateExclLock("reported", 0xF0007050);
   MXUser_StatsReport();
   std::string expected =
      "MXUser: n n=reported l=" + std::to_string(((MXUserHeader *)lock)->serialNumber) + " r=0xf0007050\n";
   // Locks that other code left registered may be named first, so only the last line is compared:
   // the newest lock comes last in the list.
   ASSERT_FALSE(gLines.empty());
   EXPECT_EQ(expected, gLines.back());
   gLines.clear();
   MXUser_StatsReport();
   EXPECT_TRUE(gLines.empty());
   EXPECT_FALSE(MXUser_SetContentionRatioFloor((MXUserHeader *)lock, 0.1));  // statistics are off
   EXPECT_FALSE(MXUser_SetContentionCountFloor((MXUserHeader *)lock, 5));
   MXUser_DestroyExclLock(lock);
}
