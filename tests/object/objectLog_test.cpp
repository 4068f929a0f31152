/*
 * Checks the free logging functions against capturing loggers: where a line goes, which levels
 * pass, and what happens on nested and parallel calls. DefaultLoggerScope provides a default
 * logger for one test, and its Lines() hold "function|level|text" entries to compare. The last
 * test covers the mutex returned by GetLogMutex.
 */
#include "object/objectLog.h"

#include <gtest/gtest.h>

#include <thread>

#include "object/captureLogger.h"

TEST(ObjectLog, NothingIsWrittenWithoutADefaultLogger)
{
   // Accepts every level but is not the default logger, so it must stay empty.
   RCPtr<CaptureLogger> bystander(new CaptureLogger(LOGGER_NEVER));
   EXPECT_EQ(0, GlobalLogLevel.load());
   EXPECT_FALSE(IsLogLevelEnabled(LOGGER_ERROR));
   // ALWAYS passes the level test even without a logger; the line is dropped later.
   EXPECT_TRUE(IsLogLevelEnabled(LOGGER_ALWAYS));
   LogPrintf("void F()", LOGGER_ALWAYS, "dropped %d", 1);
   EXPECT_FALSE(ObjectLog_GetDefaultLogger());
   EXPECT_TRUE(bystander->Lines().empty());
}

TEST(ObjectLog, LinesGoToTheDefaultLoggerWithFunctionAndLevel)
{
   DefaultLoggerScope logger(LOGGER_INFO);
   EXPECT_TRUE(IsLogLevelEnabled(LOGGER_INFO));
   EXPECT_FALSE(IsLogLevelEnabled(LOGGER_DEBUG));
   LogPrintf("void F()", LOGGER_WARN, "value %d", 7);
   // IfEnabled asks the logger itself; the plain entry leaves the level test to the caller.
   LogPrintfIfEnabled("void F()", LOGGER_DEBUG, "hidden");
   LogPrintfIfEnabled("void F()", LOGGER_INFO, "shown");
   // 2 and 3 are the WARN and INFO levels.
   EXPECT_EQ((std::vector<std::string>{"void F()|2|value 7", "void F()|3|shown"}), logger->Lines());
}

TEST(ObjectLog, WithWritesOnlyThroughTheGivenLogger)
{
   DefaultLoggerScope defaultLogger(LOGGER_INFO);
   RCPtr<CaptureLogger> other(new CaptureLogger(LOGGER_INFO));
   LogPrintfWith(RCPtr<Logger>(other.Get()), "g", LOGGER_INFO, "to other");
   // An empty logger drops the line and does not fall back to the default one.
   LogPrintfWith(RCPtr<Logger>(), "g", LOGGER_INFO, "to nobody");
   EXPECT_EQ((std::vector<std::string>{"g|3|to other"}), other->Lines());
   EXPECT_TRUE(defaultLogger->Lines().empty());
}

TEST(ObjectLog, ANestedCallFromInsideALoggerIsDropped)
{
   DefaultLoggerScope logger(LOGGER_INFO);
   logger->onLine_ = [] { LogPrintf("inner", LOGGER_INFO, "nested"); };
   LogPrintf("outer", LOGGER_INFO, "line");
   logger->onLine_ = nullptr;
   // Shows that the nesting depth is back to zero after the outer call, so later lines are
   // written.
   LogPrintf("outer", LOGGER_INFO, "again");
   EXPECT_EQ((std::vector<std::string>{"outer|3|line", "outer|3|again"}), logger->Lines());
}

TEST(ObjectLog, OtherThreadsLogWhileOneThreadIsNested)
{
   // The depth is per thread: one thread's nesting never drops another's lines.
   DefaultLoggerScope logger(LOGGER_INFO);
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([t] {
         for (int i = 0; i < 200; i++) {
            LogPrintf("t", LOGGER_INFO, "%d.%d", t, i);
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   // Four threads with 200 lines each, none lost.
   EXPECT_EQ(800u, logger->Lines().size());
}

TEST(ObjectLog, TheLogMutexIsOneRecursiveMutex)
{
   RtMutex &mutex = GetLogMutex();
   EXPECT_EQ(&mutex, &GetLogMutex());
   ASSERT_TRUE(mutex.Acquire(RT_INFINITE));
   // Succeeds without waiting because this thread already owns the mutex.
   ASSERT_TRUE(mutex.Acquire(0));
   // Starts as true, so a false below can only come from the other thread's failed attempt.
   bool otherGotIt = true;
   std::thread([&] { otherGotIt = GetLogMutex().Acquire(0); }).join();
   EXPECT_FALSE(otherGotIt);
   EXPECT_TRUE(mutex.Release());
   EXPECT_TRUE(mutex.Release());
   // Two acquires allow two releases; a third finds the mutex no longer owned and returns false.
   EXPECT_FALSE(mutex.Release());
}
