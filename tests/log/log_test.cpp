/*
 * Exercises the log facility from the caller's side: tests attach in-memory outputs, log through
 * the public calls and compare what the outputs recorded. The facility's state is process-wide, so
 * the fixture detaches outputs, drains the ring and resets the module levels before a test. Lines
 * logged while no output is attached wait in the ring and are replayed to the first one added,
 * which both the drain and several tests depend on. Cases that write to standard error, raise a
 * signal or may end the process run in a child.
 */
#include "log/log.h"

#include <ctype.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/memOutput.h"
#include "misc/thread.h"
#include "support/runInChild.h"
#include "support/takeText.h"

namespace {

/* Pattern letters: D one digit, # one or more digits; anything else stands for itself. */
bool
MatchesPattern(const std::string &text, const char *pattern)
{
   size_t i = 0;
   for (const char *p = pattern; *p != '\0'; p++) {
      if (*p == 'D' || *p == '#') {
         if (i >= text.size() || !isdigit((unsigned char)text[i])) {
            return false;
         }
         i++;
         // # is greedy and leaves no digit behind, so a D right after it could not match. In #.DDD
         // the text 12.345 gives 12 to the #, then the dot and three digits.
         while (*p == '#' && i < text.size() && isdigit((unsigned char)text[i])) {
            i++;
         }
      } else if (i >= text.size() || text[i++] != *p) {
         return false;
      }
   }
   // Leftover text fails the match, so a pattern has to cover the whole string.
   return i == text.size();
}

std::vector<std::string>
Texts(LogOutput *out)
{
   std::vector<std::string> all;
   for (size_t i = 0; i < MemOutput_Count(out); i++) {
      all.push_back(TakeText(MemOutput_Text(out, i)));
   }
   return all;
}

/* Every test starts with no outputs and an empty ring. */
class LogTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Log_DetachAll();
      // The ring is emptied by replaying it: the drain takes level 31, the highest that the five
      // level bits can hold, and adding it hands over the waiting lines. Detaching it afterwards
      // leaves no output behind.
      LogOutput *drain = MemOutput_Create(LOG_OUTPUT_TYPE_3, "drain", 31, true);
      Log_AddOutput(drain);
      Log_DetachAll();
      // Module numbers start at 1; 0 means no module and follows the outputs' own levels. -1
      // unsets a level, so one test's setting cannot change the routing in the next.
      for (int m = 1; m <= LOG_MODULE_COUNT; m++) {
         Log_SetModuleLevel(m, -1);
         Log_SetModuleStderrLevel(m, -1);
      }
   }
   void TearDown() override { Log_DetachAll(); }

   LogOutput *Add(int32_t level, bool whole = true, const char *name = "mem", uint32_t type = LOG_OUTPUT_TYPE_3)
   {
      LogOutput *out = MemOutput_Create(type, name, level, whole);
      // EXPECT, not ASSERT, because a fatal assertion can only be used in a function that returns
      // void.
      EXPECT_TRUE(Log_AddOutput(out));
      return out;
   }
};

}  // namespace

TEST_F(LogTest, LineCarriesStampDesignatorThreadAndOpId)
{
   Thread_SetCurrentName("logtest");
   LogOutput *out = Add(31);
   struct Case {
      uint32_t routing;
      const char *designator;
   };
   // 27 fits the five level bits but has no designator of its own, so its line is labelled as
   // level 5, while the message text still shows 27.
   const Case cases[] = {
      {0, "No(00)"}, {1, "Cr(01)"}, {2, "Er(02)"}, {3, "Wa(03)"}, {4, "No(04)"}, {5, "In(05)"},
      {6, "In(06)"}, {7, "In(07)"}, {8, "Db(08)"}, {9, "Db(09)"}, {23, "Db(23)"}, {27, "In(05)"},
   };
   for (const Case &c : cases) {
      Log_Emit(c.routing, "level %u", c.routing);
   }
   ASSERT_EQ(sizeof cases / sizeof cases[0], MemOutput_Count(out));
   for (size_t i = 0; i < MemOutput_Count(out); i++) {
      std::string expected = std::string(" ") + cases[i].designator + " logtest - level " +
                             std::to_string(cases[i].routing) + "\n";
      std::string line = TakeText(MemOutput_Line(out, i));
      // The stamp is 24 characters: 10 for the date, T, 8 for the time, 4 for the milliseconds and
      // Z. Everything from offset 24 on is fixed and can be compared exactly.
      EXPECT_TRUE(MatchesPattern(line.substr(0, 24), "DDDD-DD-DDTDD:DD:DD.DDDZ"))
         << line;
      EXPECT_EQ(expected, line.substr(24)) << line;
   }

   // The hook fills the buffer and returns true to supply an op id, which takes the place of the
   // dash. It is cleared after one call, since it would mark the later lines as well.
   Log_SetOpIdHook([](size_t size, char *buffer) {
      snprintf(buffer, size, "op-7");
      return true;
   });
   Log_Info("%s", "");
   Log_SetOpIdHook(nullptr);
   Thread_ClearCurrentName();
   Log_Info("unnamed");
   size_t n = MemOutput_Count(out);
   EXPECT_EQ(" In(05) logtest op-7 \n", TakeText(MemOutput_Line(out, n - 2)).substr(24));
   EXPECT_EQ(" In(05) " + std::string(Thread_CurrentName()) + " - unnamed\n",
             TakeText(MemOutput_Line(out, n - 1)).substr(24));
}

TEST_F(LogTest, LineTakingOutputGetsEachLineWithContinuationMark)
{
   Thread_SetCurrentName("lines");
   LogOutput *lines = Add(5, false, "lines");
   LogOutput *whole = Add(5, true, "whole");
   // One call serves both outputs: one gets three separate writes, the other a single text with
   // its newlines inside. The last newline, absent from the message, is added for both.
   Log_Info("first\nsecond\nthird");
   ASSERT_EQ(3u, MemOutput_Count(lines));
   EXPECT_EQ(" In(05) lines - first\n", TakeText(MemOutput_Line(lines, 0)).substr(24));
   EXPECT_EQ(" In(05)+ lines - second\n", TakeText(MemOutput_Line(lines, 1)).substr(24));
   EXPECT_EQ(" In(05)+ lines - third\n", TakeText(MemOutput_Line(lines, 2)).substr(24));
   ASSERT_EQ(1u, MemOutput_Count(whole));
   EXPECT_EQ("first\nsecond\nthird\n", TakeText(MemOutput_Text(whole, 0)));
   Thread_ClearCurrentName();
}

TEST_F(LogTest, PrefixOptionsAndSignalHandlerStamp)
{
   // Filled by hand so that no clock or running thread takes part. opId stays empty, which prints
   // as a dash when the op id is asked for.
   LogMessageRecord record = {};
   record.entry = Log_LevelEntry(3);
   record.continuation = true;
   snprintf(record.threadName, sizeof record.threadName, "t1");
   snprintf(record.timeStamp.dateTime, sizeof record.timeStamp.dateTime, "2026-01-02T03:04:05");
   snprintf(record.timeStamp.msecs, sizeof record.timeStamp.msecs, ".006");
   snprintf(record.timeStamp.zone, sizeof record.timeStamp.zone, "Z");
   struct Case {
      bool ts, ms, des, thr, op;
      const char *expected;
   };
   const Case cases[] = {
      {true, true, true, true, true, "2026-01-02T03:04:05.006Z Wa(03)+ t1 - "},
      {true, false, false, false, false, "2026-01-02T03:04:05Z "},
      {false, false, true, false, true, "Wa(03)+ - "},
      {false, false, false, true, false, "t1 "},
   };
   for (const Case &c : cases) {
      char buf[128];
      Log_FormatLinePrefix(c.ts, c.ms, c.des, c.thr, c.op, &record, buf, sizeof buf);
      EXPECT_STREQ(c.expected, buf);
   }

   char stamp[64];
   Log_TimeStampText(true, stamp, sizeof stamp);  // remembers the second for the handler's stamps
   // With the flag set, the stamp ends in a bracketed offset instead of milliseconds after the
   // time. The # lets its seconds have more than one digit. The flag has to be cleared before the
   // next stamp, which is expected in the ordinary form.
   Thread_SetInSignalHandler(true);
   Log_TimeStampText(true, stamp, sizeof stamp);
   Thread_SetInSignalHandler(false);
   EXPECT_TRUE(MatchesPattern(stamp, "DDDD-DD-DDTDD:DD:DDZ[+#.DDD]")) << stamp;
   Log_TimeStampText(false, stamp, sizeof stamp);
   EXPECT_TRUE(MatchesPattern(stamp, "DDDD-DD-DDTDD:DD:DDZ")) << stamp;
}

TEST_F(LogTest, LongTextsTakeTheLargeBufferAndCutOnACharacter)
{
   LogOutput *out = Add(5);
   const std::string euro = "\xE2\x82\xAC";
   struct Case {
      std::string text;
      std::string expected;
   };
   // 318 characters with newline and NUL make 320 bytes and 319 make 321, one on each side of the
   // small buffer's limit. In the large buffer 32766 is the longest text kept whole, but a text
   // that is cut keeps at most 32765 bytes. A three-byte character after 32764 or 32763 bytes
   // would be split there and is dropped entirely; after 32762 it ends exactly at 32765 and stays.
   std::vector<Case> cases = {
      {std::string(318, 'a'), std::string(318, 'a') + "\n"},
      {std::string(319, 'b'), std::string(319, 'b') + "\n"},
      {std::string(32766, 'c'), std::string(32766, 'c') + "\n"},
      {std::string(40000, 'd'), std::string(32765, 'd') + "\n"},
      {std::string(32764, 'e') + euro + "tail", std::string(32764, 'e') + "\n"},
      {std::string(32763, 'f') + euro + "tail", std::string(32763, 'f') + "\n"},
      {std::string(32762, 'g') + euro + "tail", std::string(32762, 'g') + euro + "\n"},
   };
   for (const Case &c : cases) {
      Log_Info("%s", c.text.c_str());
   }
   std::vector<std::string> got = Texts(out);
   ASSERT_EQ(cases.size(), got.size());
   for (size_t i = 0; i < cases.size(); i++) {
      // The sizes are compared first and the texts only as true or false, so a failure names the
      // case without printing strings of 32 KB.
      EXPECT_EQ(cases[i].expected.size(), got[i].size()) << i;
      EXPECT_TRUE(cases[i].expected == got[i]) << i;
   }
}

/*
 * While a long message holds the large buffer, a long message logged from
 * inside the output (the facility is busy with the first) is cut to the small
 * buffer, waits in the ring and reaches the output with the next call.
 */
TEST_F(LogTest, LineLoggedFromInsideAnOutputComesThroughTheRingCutToTheSmallBuffer)
{
   LogOutput *out = Add(5);
   // Static because the hook is a lambda without captures, which cannot reach a local variable of
   // the test.
   static std::string nested;
   MemOutput_SetWriteHook(
      out,
      [](LogOutput *, const char *text, void *) {
         // Only the outer lines start with L, so the nested line does not log again when it is
         // written itself, which would go on without end.
         if (text[0] == 'L') {
            Log_Info("%s", nested.c_str());
         }
      },
      nullptr);
   const std::string euro = "\xE2\x82\xAC";
   struct Case {
      std::string text;
      std::string expected;
   };
   // A cut text keeps at most 317 bytes here. After 316 or 315 bytes the three-byte character
   // would be split and goes entirely; after 314 it ends at byte 317 and stays. The last case
   // passes whole.
   const Case cases[] = {
      {std::string(1000, 'n'), std::string(317, 'n') + "\n"},
      {std::string(316, 'n') + euro + std::string(100, 'x'), std::string(316, 'n') + "\n"},
      {std::string(315, 'n') + euro + std::string(100, 'x'), std::string(315, 'n') + "\n"},
      {std::string(314, 'n') + euro + std::string(100, 'x'), std::string(314, 'n') + euro + "\n"},
      {"short", "short\n"},
   };
   for (const Case &c : cases) {
      nested = c.text;
      Log_Info("L%s", std::string(2000, 'l').c_str());
      Log_Info("next");
      // The output keeps its records across the cases, so each round looks at the last three only.
      std::vector<std::string> got = Texts(out);
      ASSERT_GE(got.size(), 3u);
      // The nested line is written by the next top-level call, before its own line.
      EXPECT_EQ('L', got[got.size() - 3][0]);
      EXPECT_EQ(c.expected, got[got.size() - 2]);
      EXPECT_EQ("next\n", got[got.size() - 1]);
   }
}

TEST_F(LogTest, EveryCaseOfTheTagIsMasked)
{
   LogOutput *out = Add(5);
   // After a failed partial match the search has to go on from the next letter: in ttsy the first
   // t is kept and the tag starts at the second. Masking keeps the length, so two tags in a row
   // give six asterisks. A newline between the letters breaks the tag.
   const struct {
      const char *in;
      const char *out;
   } cases[] = {
      {"tsy", "***\n"},           {"TSY", "***\n"},         {"tSy in a word: ArTsYx", "*** in a word: Ar***x\n"},
      {"tsytsy", "******\n"},     {"ttsy", "t***\n"},       {"tstsy", "ts***\n"},
      {"tsysy", "***sy\n"},       {"tsyy", "***y\n"},       {"ends in ts", "ends in ts\n"},
      {"t\nsy", "t\nsy\n"},       {"", "\n"},
   };
   for (const auto &c : cases) {
      Log_Info("%s", c.in);
   }
   std::vector<std::string> got = Texts(out);
   ASSERT_EQ(sizeof cases / sizeof cases[0], got.size());
   for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(cases[i].out, got[i]) << cases[i].in;
   }

   // Standard error is a second way out for the text, so masking is checked there too. stderrLevel
   // 5 lets Log_Info through, while level 0 stays off standard error although it is the lower
   // number.
   ChildResult r = RunInChild([] {
      Log_DetachAll();
      LogOutput *o = MemOutput_Create(LOG_OUTPUT_TYPE_2, "err", 5, true);
      o->stderrLevel = 5;
      Log_AddOutput(o);
      Log_Info("on stderr: xTsYz\n");
      Log_Emit(0, "audit never on stderr\n");
   });
   EXPECT_EQ("on stderr: x***z\n", r.err);
}

TEST_F(LogTest, RoutingByModuleAndDefaultLevels)
{
   LogOutput *out = Add(5);
   LogOutput *silent = Add(-1, true, "silent");
   const int kModule = 3;
   // Module 0 reports the default level, the highest among the attached outputs, so the -1 of the
   // silent one does not lower it. The setter returns the level now in force, or -1 for a number
   // beyond the module table.
   EXPECT_EQ(5, Log_GetModuleLevel(0));
   EXPECT_EQ(-1, Log_GetModuleLevel(kModule));
   EXPECT_EQ(8, Log_SetModuleLevel(kModule, 8));
   EXPECT_EQ(-1, Log_SetModuleLevel(315, 8));
   EXPECT_EQ(-1, Log_GetModuleLevel(315));
   struct Case {
      uint32_t routing;
      bool reaches;
   };
   // A routing value holds the level in its low five bits and the module above them: LOG_ROUTE(3,
   // 8) is 104, where 104 >> 5 gives 3 and 104 & 31 gives 8.
   const Case cases[] = {
      {LOG_ROUTE(kModule, 8), true},    // the module's level overrides the output's own
      {LOG_ROUTE(kModule, 9), false},
      {LOG_ROUTE(0, 8), false},
      {LOG_ROUTE(4, 5), false},         // a module with no levels set writes nothing
      {LOG_ROUTE(315, 5), true},        // beyond the table: default levels
      {LOG_ROUTE(315, 6), false},
      {LOG_ROUTE(0, 0), true},          // audit reaches every output that writes at all
      {LOG_ROUTE(4, 0), true},
   };
   for (const Case &c : cases) {
      size_t before = MemOutput_Count(out);
      // Log_IsLevelEnabled is held against the outcome only for modules 1 to 314 at a level other
      // than 0; in the other rows both sides are false whatever it returns. Module 315 needs the
      // exception: its level 5 line is written, yet the query after the loop answers false even
      // for its level 1.
      EXPECT_EQ(c.reaches && c.routing != LOG_ROUTE(315, 5) && (c.routing & 31) != 0,
                Log_IsLevelEnabled(c.routing) && (c.routing >> 5) != 0 && (c.routing >> 5) <= 314 &&
                   (c.routing & 31) != 0)
         << c.routing;
      Log_Emit(c.routing, "routed %u", c.routing);
      EXPECT_EQ(before + (c.reaches ? 1 : 0), MemOutput_Count(out)) << c.routing;
   }
   // Level -1 shuts out even the level 0 lines.
   EXPECT_EQ(0u, MemOutput_Count(silent));
   EXPECT_FALSE(Log_IsLevelEnabled(LOG_ROUTE(315, 1)));
   EXPECT_TRUE(Log_IsLevelEnabled(LOG_ROUTE(0, 0)));

   // Both a written and a filtered call must leave errno alone, so that callers can log before
   // they look at it.
   errno = 2;
   Log_Warning("keeps errno");
   Log_Emit(LOG_ROUTE(0, 20), "filtered");
   EXPECT_EQ(2, errno);
}

TEST_F(LogTest, ModulesAndLevelsByName)
{
   // Module names are matched by exact case, level names are not, but the short form warn is no
   // level name. Number 0 has an empty name, while a number past the table gives null, which
   // callers must check for before using it as a string.
   EXPECT_EQ(1, Log_ModuleNumber("lock"));
   EXPECT_STREQ("lock", Log_ModuleName(1));
   EXPECT_EQ(-1, Log_ModuleNumber("Lock"));
   EXPECT_STREQ("", Log_ModuleName(0));
   EXPECT_EQ(nullptr, Log_ModuleName(315));
   EXPECT_EQ(3, Log_LevelByName("WARNING")->level);
   EXPECT_EQ(23, Log_LevelByName("debug15")->level);
   EXPECT_STREQ("Db", Log_LevelByName("Debug15")->designator);
   EXPECT_EQ(nullptr, Log_LevelByName("warn"));
}

TEST_F(LogTest, LinesBeforeTheFirstOutputAreReplayedInOrder)
{
   const int kEarly = 300;  // fits the ring with the records
   for (int i = 0; i < kEarly; i++) {
      Log_Info("early %d", i);
   }
   // The default level is 5 while no output is attached, so this line must be missing from the
   // replay.
   Log_Emit(6, "above the default level");
   LogOutput *out = Add(5);
   Log_Info("late");
   std::vector<std::string> got = Texts(out);
   ASSERT_EQ((size_t)kEarly + 1, got.size());
   for (int i = 0; i < kEarly; i++) {
      EXPECT_EQ("early " + std::to_string(i) + "\n", got[i]);
   }
   EXPECT_EQ("late\n", got[kEarly]);
}

TEST_F(LogTest, RingKeepsOnlyTheNewestLinesWhole)
{
   const int kLines = 2000;  // far more than 64 KiB with the records
   for (int i = 0; i < kLines; i++) {
      Log_Info("overflow %04d %s", i, std::string(40, 'x').c_str());
   }
   LogOutput *out = Add(5);
   std::vector<std::string> got = Texts(out);
   ASSERT_GT(got.size(), 100u);
   ASSERT_LT(got.size(), (size_t)kLines);
   // How many lines survive depends on the record sizes, so the count is taken from the result.
   // With 700 left, first would be 1300, and the lines must run from there to 1999 without a gap.
   // A partly overwritten line would fail the exact comparison.
   int first = kLines - (int)got.size();
   for (size_t i = 0; i < got.size(); i++) {
      char expected[128];
      snprintf(expected, sizeof expected, "overflow %04d %s\n", first + (int)i, std::string(40, 'x').c_str());
      EXPECT_EQ(expected, got[i]);
   }
}

TEST_F(LogTest, ManyThreadsLoseNoLineAndInterleaveNone)
{
   LogOutput *whole = Add(5, true, "whole");
   LogOutput *lines = Add(5, false, "lines");
   const int kThreads = 8;
   const int kLines = 2000;
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([t] {
         Thread_SetCurrentName(("writer" + std::to_string(t)).c_str());
         for (int i = 0; i < kLines; i++) {
            // Every hundredth message has two lines, 20 of a thread's 2000. The others end in 0 to
            // 49 z's, so records of many sizes mix. Thread and line number make each message
            // unique.
            if (i % 100 == 0) {
               Log_Info("thread %d line %d part one\nthread %d line %d part two", t, i, t, i);
            } else {
               Log_Info("thread %d line %d %s", t, i, std::string(i % 50, 'z').c_str());
            }
         }
      });
   }
   for (std::thread &th : threads) {
      th.join();
   }
   std::vector<std::string> got = Texts(whole);
   ASSERT_EQ((size_t)kThreads * kLines, got.size());
   // The total is already right, so a set of the same size means that no message came twice in
   // place of a lost one.
   std::set<std::string> unique(got.begin(), got.end());
   EXPECT_EQ(got.size(), unique.size());
   for (int t = 0; t < kThreads; t++) {
      // A step of 37 samples many lengths; below 2000 only i = 0 lands on a two-line message.
      for (int i = 0; i < kLines; i += 37) {
         std::string expected = i % 100 == 0 ? "thread " + std::to_string(t) + " line " + std::to_string(i) +
                                                  " part one\nthread " + std::to_string(t) + " line " +
                                                  std::to_string(i) + " part two\n"
                                             : "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                                  std::string(i % 50, 'z') + "\n";
         EXPECT_EQ(1u, unique.count(expected)) << expected;
      }
   }
   // A two-line message reaches a line-taking output as two adjacent writes.
   size_t n = MemOutput_Count(lines);
   // Each two-line message counts as two writes: 8 * (2000 + 20) = 16160.
   EXPECT_EQ((size_t)kThreads * (kLines + kLines / 100), n);
   for (size_t i = 0; i < n; i++) {
      std::string text = TakeText(MemOutput_Text(lines, i));
      if (text.find("part one") != std::string::npos) {
         std::string second = TakeText(MemOutput_Text(lines, i + 1));
         // Both parts start with the same thread and line numbers, so the text before " part"
         // differs if another message came between them.
         EXPECT_EQ(text.substr(0, text.find(" part")), second.substr(0, second.find(" part")));
         LogMessageRecord record;
         MemOutput_Record(lines, i + 1, &record);
         EXPECT_TRUE(record.continuation);
      }
   }
}

TEST_F(LogTest, OutputRegistryRules)
{
   LogOutput *file1 = MemOutput_Create(LOG_OUTPUT_TYPE_FILE, "one", 5, true);
   LogOutput *file2 = MemOutput_Create(LOG_OUTPUT_TYPE_FILE, "two", 7, true);
   LogOutput *dup = MemOutput_Create(LOG_OUTPUT_TYPE_FILE, "one", 5, true);
   LogOutput *solo = MemOutput_Create(LOG_OUTPUT_TYPE_5, "solo", 5, true);
   LogOutput *unknown = MemOutput_Create(0x99999, "unknown", 5, true);
   EXPECT_FALSE(Log_HasOutputs());
   EXPECT_TRUE(Log_AddOutput(file1));
   EXPECT_TRUE(Log_AddOutput(file2));
   EXPECT_EQ(7, Log_GetModuleLevel(0));
   // The refusals are, in turn, for file1's type and name, for a kind that does not share with
   // others, for an unknown type and for an output already attached. A refused output can still be
   // freed or used by the caller; an attached one cannot be freed.
   EXPECT_FALSE(Log_AddOutput(dup));
   EXPECT_FALSE(Log_AddOutput(solo));
   EXPECT_FALSE(Log_AddOutput(unknown));
   EXPECT_FALSE(Log_AddOutput(file1));
   EXPECT_FALSE(Log_FreeOutput(file1));
   EXPECT_TRUE(Log_FreeOutput(solo));
   EXPECT_TRUE(Log_FreeOutput(unknown));
   EXPECT_TRUE(Log_FreeOutput(nullptr));
   // This setter returns the old level, 7, unlike Log_SetModuleLevel. The default level is then
   // worked out anew from 5 and 4 and drops to 5.
   EXPECT_EQ(7, Log_SetOutputLevel(file2, 4));
   EXPECT_EQ(5, Log_GetModuleLevel(0));

   // Replacing keeps the place; the new one must match type and name.
   LogOutput *otherName = MemOutput_Create(LOG_OUTPUT_TYPE_FILE, "other", 5, true);
   EXPECT_FALSE(Log_ReplaceOutput(file1, otherName, false));
   EXPECT_TRUE(Log_FreeOutput(otherName));
   // The type and name that kept dup from being added beside file1 are what make it acceptable in
   // its place.
   EXPECT_TRUE(Log_ReplaceOutput(file1, dup, false));
   Log_Info("after replace");
   EXPECT_EQ(1u, MemOutput_Count(dup));
   // A null replacement removes the output. Only dup is left, so LOG_MAX_OUTPUTS - 1 more fit.
   EXPECT_TRUE(Log_ReplaceOutput(file2, nullptr, false));
   EXPECT_TRUE(Log_HasOutputs());

   for (int i = 0; i < LOG_MAX_OUTPUTS - 1; i++) {
      // The number serves as a name of its own, since a repeated type and name would be refused
      // before the limit is reached.
      EXPECT_TRUE(Log_AddOutput(MemOutput_Create(LOG_OUTPUT_TYPE_3, std::to_string(i).c_str(), 5, true)));
   }
   LogOutput *eleventh = MemOutput_Create(LOG_OUTPUT_TYPE_3, "eleventh", 5, true);
   EXPECT_FALSE(Log_AddOutput(eleventh));
   Log_FreeOutput(eleventh);
   Log_DetachAll();
   EXPECT_FALSE(Log_HasOutputs());
   EXPECT_EQ(5, Log_GetModuleLevel(0));
   EXPECT_EQ(-1, Log_GetModuleStderrLevel(0));
}

TEST_F(LogTest, CompatibilityOfOutputKinds)
{
   struct Case {
      uint32_t present;
      uint32_t added;
      bool accepted;
   };
   // The names a and b differ, so a refusal comes from the types alone. A file output with TYPE_4
   // and TYPE_5 with TYPE_3 are tried in both orders, as the answer must not depend on which came
   // first.
   const Case cases[] = {
      {LOG_OUTPUT_TYPE_FILE, LOG_OUTPUT_TYPE_3, true}, {LOG_OUTPUT_TYPE_4, LOG_OUTPUT_TYPE_FILE, false},
      {LOG_OUTPUT_TYPE_2, LOG_OUTPUT_TYPE_2, false},   {LOG_OUTPUT_TYPE_FILE, LOG_OUTPUT_TYPE_2, true},
      {LOG_OUTPUT_TYPE_FILE, LOG_OUTPUT_TYPE_4, false}, {LOG_OUTPUT_TYPE_5, LOG_OUTPUT_TYPE_3, false},
      {LOG_OUTPUT_TYPE_3, LOG_OUTPUT_TYPE_5, false},
   };
   for (const Case &c : cases) {
      Log_DetachAll();
      ASSERT_TRUE(Log_AddOutput(MemOutput_Create(c.present, "a", 5, true)));
      LogOutput *added = MemOutput_Create(c.added, "b", 5, true);
      bool accepted = Log_AddOutput(added);
      EXPECT_EQ(c.accepted, accepted) << std::hex << c.present << " then " << c.added;
      if (!accepted) {
         Log_FreeOutput(added);
      }
   }
}

static void
LoggingSignalHandler(int)
{
   // The facility learns from this flag that it runs in a handler, so the flag has to be set
   // around the logging call and cleared before returning to the interrupted code.
   Thread_SetInSignalHandler(true);
   Log_Info("from the handler\n");
   Thread_SetInSignalHandler(false);
}

/*
 * A handler that interrupts its thread inside the facility must not queue
 * into the ring the interrupted call may be updating: its line goes to
 * standard error when meant for it, and is dropped otherwise.
 */
TEST_F(LogTest, LineFromASignalHandlerInsideTheFacilitySkipsTheRing)
{
   ChildResult r = RunInChild([] {
      Log_DetachAll();
      LogOutput *o = MemOutput_Create(LOG_OUTPUT_TYPE_3, "sig", 5, true);
      o->stderrLevel = 5;
      MemOutput_SetWriteHook(
         o,
         [](LogOutput *, const char *text, void *) {
            if (strcmp(text, "trigger\n") == 0) {
               // raise returns only after the handler has run in this thread, so the handler logs
               // while the write of the trigger line is still under way.
               raise(SIGUSR1);
            }
         },
         nullptr);
      Log_AddOutput(o);
      signal(SIGUSR1, LoggingSignalHandler);
      Log_Info("trigger\n");
      Log_Info("after\n");
      std::vector<std::string> got = Texts(o);
      // The records exist only in the child, so the verdict travels as its exit status. _exit ends
      // the child without running the exit handlers it inherited from the test program.
      _exit(got == std::vector<std::string>{"trigger\n", "after\n"} ? 0 : 1);
   });
   EXPECT_EQ(0, r.exitStatus);
   // The trigger line comes first, so it went to standard error before the output's write hook
   // ran.
   EXPECT_EQ("trigger\nfrom the handler\nafter\n", r.err);

   // The flag alone does not divert a line. With no logging call interrupted, the handler's line
   // reaches the output as usual, after the one replayed from the ring.
   Log_Info("outside the facility");
   LogOutput *out = Add(5);
   Thread_SetInSignalHandler(true);
   Log_Info("handler outside the facility");
   Thread_SetInSignalHandler(false);
   std::vector<std::string> got = Texts(out);
   EXPECT_EQ((std::vector<std::string>{"outside the facility\n", "handler outside the facility\n"}), got);
}

TEST_F(LogTest, ThrottledCallsLogEverFewerOccurrences)
{
   LogOutput *out = Add(5);
   uint32_t infoCount = 0;
   uint32_t warnCount = 0;
   // i is one behind the count, so the line written at count 100 reads info 99. Counts 201 to 250
   // write nothing, yet the counter still takes in each call.
   for (int i = 0; i < 250; i++) {
      Log_InfoThrottled(&infoCount, "info %d", i);
   }
   errno = 5;
   Log_WarningThrottled(&warnCount, "warning");
   EXPECT_EQ(5, errno);
   EXPECT_EQ(250u, infoCount);
   std::vector<std::string> got = Texts(out);
   ASSERT_EQ(99u + 2u + 1u, got.size());  // counts 1 to 99, 100 and 200, then the warning
   EXPECT_EQ("info 98\n", got[98]);
   EXPECT_EQ("info 99\n", got[99]);    // count 100
   EXPECT_EQ("info 199\n", got[100]);  // count 200
   EXPECT_EQ("warning\n", got[101]);
}

/*
 * The prefix is copied piece by piece; each piece must be what its format
 * gives, and a buffer one byte short of the prefix ends the process as the
 * format does.
 */
TEST_F(LogTest, LinePrefixPiecesMatchTheirFormats)
{
   const std::string longName(LOG_THREAD_NAME_SIZE - 1, 'n');
   const std::string longOpId(LOG_OPID_SIZE - 1, 'o');
   struct Case {
      const char *designator;
      int32_t level;
      bool continuation;
      std::string threadName;
      std::string opId;
   };
   // The levels try the two-digit width: 5 is padded to 05, 99 fills it, 100 and 123456 go beyond
   // it, and -3 already has two characters. Thread names and op ids run from empty to the longest
   // that fits with its NUL.
   const Case cases[] = {
      {"In", 5, false, "main", ""},     {"Db", 23, true, "t", "op-7"},      {"Wa", 0, true, "", longOpId},
      {"Xy", 99, false, longName, "-"}, {"Lv", 100, false, "worker", ""},   {"Lv", 123456, true, "w", "x"},
      {"Lv", -3, false, "w", ""},       {"", 7, false, "w", ""},
   };
   for (const Case &c : cases) {
      LogLevelEntry entry = {"level", c.designator, c.level};
      LogMessageRecord record = {};
      record.entry = &entry;
      record.continuation = c.continuation;
      snprintf(record.threadName, sizeof record.threadName, "%s", c.threadName.c_str());
      snprintf(record.opId, sizeof record.opId, "%s", c.opId.c_str());
      snprintf(record.timeStamp.dateTime, sizeof record.timeStamp.dateTime, "2026-12-31T23:59:60");
      snprintf(record.timeStamp.msecs, sizeof record.timeStamp.msecs, ".999");
      snprintf(record.timeStamp.zone, sizeof record.timeStamp.zone, "Z");
      // Each of the five low bits switches one argument, so all 32 combinations run; 20 is 4 + 16,
      // designator and op id. Milliseconds without the time stamp, as in 2, add nothing to the
      // prefix.
      for (unsigned options = 0; options < 32; options++) {
         bool ts = options & 1, ms = options & 2, des = options & 4, thr = options & 8, op = options & 16;
         char expected[256] = "";
         int n = 0;
         if (ts) {
            n += ms ? snprintf(expected + n, sizeof expected - n, "%s%s%s ", record.timeStamp.dateTime,
                               record.timeStamp.msecs, record.timeStamp.zone)
                    : snprintf(expected + n, sizeof expected - n, "%s%s ", record.timeStamp.dateTime,
                               record.timeStamp.zone);
         }
         if (des) {
            n += snprintf(expected + n, sizeof expected - n, "%s(%02d)%s ", c.designator, c.level,
                          c.continuation ? "+" : "");
         }
         if (thr) {
            n += snprintf(expected + n, sizeof expected - n, "%s ", record.threadName);
         }
         if (op) {
            n += snprintf(expected + n, sizeof expected - n, "%s ", c.opId.empty() ? "-" : record.opId);
         }
         std::string where = std::string(c.designator) + " " + std::to_string(c.level) + " options " +
                             std::to_string(options);
         char got[256];
         // Filled with # so that a missing NUL shows up as extra characters.
         memset(got, '#', sizeof got);
         Log_FormatLinePrefix(ts, ms, des, thr, op, &record, got, sizeof got);
         EXPECT_STREQ(expected, got) << where;
         // Exactly the room for the prefix and its NUL.
         std::vector<char> exact((size_t)n + 1, '#');
         // With options 0 the prefix is empty and this buffer is a single byte for the NUL.
         Log_FormatLinePrefix(ts, ms, des, thr, op, &record, exact.data(), exact.size());
         EXPECT_STREQ(expected, exact.data()) << where;
      }
   }

   LogLevelEntry entry = {"info", "In", 5};
   LogMessageRecord record = {};
   record.entry = &entry;
   snprintf(record.threadName, sizeof record.threadName, "main");
   // Each size runs out at another point: 1 has room for the NUL alone, 7 for the designator and
   // its space but no NUL, and 8 takes that piece completely and fails at the thread name.
   for (size_t size : {1, 7, 8}) {  // "In(05) main - " needs 15 bytes
      ChildResult r = RunInChild([&] {
         std::vector<char> small(size);
         Log_FormatLinePrefix(false, false, true, true, true, &record, small.data(), small.size());
      });
      // A nonzero status and an end by signal both count as the expected outcome.
      EXPECT_FALSE(r.exited && r.exitStatus == 0) << "size " << size;
   }
   // 14 characters and the NUL fill the 15 bytes, which shows that the children above ended for
   // lack of room and not because of the call itself.
   ChildResult fits = RunInChild([&] {
      char buf[15];
      Log_FormatLinePrefix(false, false, true, true, true, &record, buf, sizeof buf);
   });
   EXPECT_TRUE(fits.exited && fits.exitStatus == 0);
}

/* The date and time text is made once a second; every stamp must still show the second it was made in. */
TEST_F(LogTest, TimeStampShowsTheSecondItWasMadeIn)
{
   // Bounds the loop, which runs without sleeping, in case the stamps keep missing the test's
   // condition.
   const auto deadline = time(nullptr) + 30;
   int secondsSeen = 0;
   time_t lastSecond = 0;
   while (secondsSeen < 3) {
      ASSERT_LT(time(nullptr), deadline) << "awaited stamps in three different seconds";
      struct timeval before, after;
      char stamp[64];
      gettimeofday(&before, nullptr);
      Log_TimeStampText(true, stamp, sizeof stamp);
      gettimeofday(&after, nullptr);
      // If the second turned over between the two readings, the stamp may belong to either one, so
      // the round is thrown away.
      if (before.tv_sec != after.tv_sec) {
         continue;
      }
      struct tm tm;
      gmtime_r(&before.tv_sec, &tm);
      char expected[64];
      strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S", &tm);
      ASSERT_EQ(std::string(expected), std::string(stamp, 19)) << stamp;
      // Offset 20 is just past the dot; atoi reads 006 as 6 and stops at the Z. Dividing
      // microseconds by 1000 drops the fraction, so the value must lie between the two readings,
      // ends included.
      int ms = atoi(stamp + 20);
      ASSERT_TRUE(MatchesPattern(stamp + 19, ".DDDZ")) << stamp;
      ASSERT_GE(ms, before.tv_usec / 1000) << stamp;
      ASSERT_LE(ms, after.tv_usec / 1000) << stamp;
      // Many rounds fall in the same second and count once. Three different seconds mean that the
      // stored date text had to be renewed at least twice.
      if (before.tv_sec != lastSecond) {
         lastSecond = before.tv_sec;
         secondsSeen++;
      }
   }
}

/* The tag is searched for a word at a time; every position and every near miss must come out as the byte scan's. */
TEST_F(LogTest, TagIsMaskedAtEveryPositionOfALongText)
{
   LogOutput *out = Add(5);
   // Bytes that differ from "t", "s" or "y" in one bit only, the high bit among them.
   const std::string filler = "xuSYr\xF4\xD4\xF3\x74\x54\x14\x34 r";
   // The byte scan that serves as reference. It takes a copy, so the inputs stay as they were
   // logged. i + 2 is used because size() - 2 would wrap round for a shorter text, and the casts
   // because the filler has bytes above 127, which tolower must not get as negative values.
   auto masked = [](std::string text) {
      for (size_t i = 0; i + 2 < text.size();) {
         if (tolower((unsigned char)text[i]) == 't' && tolower((unsigned char)text[i + 1]) == 's' &&
             tolower((unsigned char)text[i + 2]) == 'y') {
            text.replace(i, 3, "***");
            i += 3;
         } else {
            i++;
         }
      }
      return text;
   };
   std::vector<std::string> inputs;
   // Offsets 0 to 40 put the tag at each place within a word and across word borders. at % 7 adds
   // none to six bytes after it, so the distance to the end varies too. 41 offsets with four tags
   // give 164 texts.
   for (size_t at = 0; at <= 40; at++) {
      for (const char *tag : {"tsy", "TsY", "tTSY", "ts"}) {
         std::string text;
         for (size_t i = 0; text.size() < at; i++) {
            text += filler[i % filler.size()];
         }
         text += tag;
         text += filler.substr(0, at % 7);
         inputs.push_back(text);
      }
   }
   for (const std::string &text : inputs) {
      Log_Info("%s\n", text.c_str());
   }
   std::vector<std::string> got = Texts(out);
   ASSERT_EQ(inputs.size(), got.size());
   for (size_t i = 0; i < inputs.size(); i++) {
      EXPECT_EQ(masked(inputs[i]) + "\n", got[i]) << i;
   }
}
