#include "object/sessionUtils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "object/captureLogger.h"
#include "object/cookie.h"

using namespace SessionUtils;

// The first test to run sees the registry and counters as the process starts.
TEST(SessionUtils, SidsStartAt65537AndArePerPair)
{
   DefaultLoggerScope logger(LOGGER_VERBOSE);
   EXPECT_EQ(65537u, GetUniqueSid(1, 0x10));
   EXPECT_EQ(65537u, GetUniqueSid(1, 0x10));
   EXPECT_EQ(65538u, GetUniqueSid(1, 0x20));
   uint32_t session = 0;
   uintptr_t context = 0;
   ASSERT_TRUE(LookupUniqueSid(65538, &session, &context));
   EXPECT_EQ(1u, session);
   EXPECT_EQ(0x20u, context);
   EXPECT_TRUE(RemoveUniqueSid(65537));
   session = 77;
   EXPECT_FALSE(LookupUniqueSid(65537, &session, &context));
   EXPECT_EQ(77u, session);  // outs untouched
   EXPECT_EQ(65539u, GetUniqueSid(1, 0x10));  // the old pair draws anew
   EXPECT_FALSE(RemoveUniqueSid(12345));
   EXPECT_TRUE(logger->Lines().empty());  // an unknown SID is not a disagreement
}

TEST(SessionUtils, ThreadsAgreeOnOneSidPerPair)
{
   std::vector<std::thread> threads;
   std::vector<std::vector<uint32_t>> seen(8);
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([t, &seen] {
         for (uint32_t pair = 0; pair < 200; pair++) {
            seen[t].push_back(GetUniqueSid(1000 + pair, 7));
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   std::set<uint32_t> distinct(seen[0].begin(), seen[0].end());
   EXPECT_EQ(200u, distinct.size());
   for (int t = 1; t < 8; t++) {
      EXPECT_EQ(seen[0], seen[t]);
   }
   for (uint32_t pair = 0; pair < 200; pair++) {
      uint32_t session = 0;
      uintptr_t context = 0;
      ASSERT_TRUE(LookupUniqueSid(seen[0][pair], &session, &context));
      EXPECT_EQ(1000 + pair, session);
   }
}

TEST(SessionUtils, SessionTypeNames)
{
   EXPECT_EQ(SESSION_TYPE_NONE, GetSessionType());
   const std::pair<int32_t, const char *> names[] = {
      {-1, "NONE SESSION"}, {0, "TERN SESSION"}, {1, "GUST SESSION"}, {2, "unknown 2"}, {-7, "unknown -7"}};
   for (const auto &name : names) {
      EXPECT_EQ(name.second, SessionTypeToString(name.first));
   }
   SetSessionType(SESSION_TYPE_GUST);
   EXPECT_EQ(SESSION_TYPE_GUST, GetSessionType());
   SetSessionType(SESSION_TYPE_NONE);
}

TEST(SessionUtils, EachSessionHasOneTimerThatRestarts)
{
   // Upper bounds come from the test's own clock read around the calls, so a busy machine cannot break them.
   using Clock = std::chrono::steady_clock;
   auto msSince = [](Clock::time_point start) {
      return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
   };
   Clock::time_point beforeFirstUse = Clock::now();
   double firstUse = GetElapsedSecondsAndRestart(5);
   EXPECT_LE(firstUse * 1000, (double)msSince(beforeFirstUse) + 1);  // the timer starts with its first use
   GetElapsedMilliseconds(6);
   std::this_thread::sleep_for(std::chrono::milliseconds(60));
   uint64_t first = GetElapsedMilliseconds(5);
   EXPECT_GE(first, 55u);
   EXPECT_GE(GetElapsedMilliseconds(5), first);  // reading does not restart
   Clock::time_point beforeRestart = Clock::now();
   EXPECT_GE(GetElapsedSecondsAndRestart(5), 0.055);
   // Without the restart it would be at least 55 ms more than the time since beforeRestart.
   EXPECT_LE(GetElapsedMilliseconds(5), msSince(beforeRestart) + 1);
   EXPECT_GE(GetElapsedMilliseconds(6), 55u);  // another session's timer ran on
}

TEST(Cookie, BasesIndexesAndTheCounterWrap)
{
   EXPECT_EQ(0xABCD0000u, DefaultCookieBase());
   EXPECT_EQ(0xABCDF000u, MakeCookieBase(0xABCD, 0x1F));
   EXPECT_EQ(0xCD000000u, MakeCookieBase(0x1ABCD00, 0));  // the high part is cut to 32 bits
   EXPECT_EQ(0x123u, CookieIndex(0xABCD1123));
   EXPECT_EQ(0xABCD0001u, MakeCookie(DefaultCookieBase(), 0x1001));
   uintptr_t base = DefaultCookieBase();
   uintptr_t first = NextCookie(base);
   EXPECT_EQ(base, first & ~COOKIE_INDEX_MASK);
   // Whatever the counter stands at, 4096 draws later the same index comes round.
   for (int i = 1; i < 4096; i++) {
      EXPECT_NE(first, NextCookie(base));
   }
   EXPECT_EQ(first, NextCookie(base));
}
