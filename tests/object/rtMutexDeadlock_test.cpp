/*
 * The possible-deadlock warning of an unlimited RtMutex wait, with the delay
 * lowered from 30 s. Its own program, since the delay is process-wide.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "object/captureLogger.h"
#include "object/rtMutex.h"
#include "support/childProcess.h"
#include "support/logCapture.h"

namespace {

/* Only a hang waits this long for a warning that comes after 50 ms. */
const int kWarningWaitMs = 60000;
const char kWarning[] = "bool RtMutex::Acquire(DWORD)|2|Possible deadlock trying to acquire lock 0x";

}  // namespace

TEST(RtMutexDeadlock, AnUnlimitedWaitWarnsOnceAndStillSucceeds)
{
   RtMutex_SetDeadlockWarningDelayForTest(50);
   DefaultLoggerScope logger(LOGGER_WARN);
   RtMutex mutex(true, "");
   bool acquired = false;
   std::thread waiter([&] {
      acquired = mutex.Acquire(RT_INFINITE);
      mutex.Release();
   });
   EXPECT_TRUE(WaitUntil(kWarningWaitMs, [&] { return logger->Count(kWarning) > 0; }))
      << "awaited the warning of the waiting thread";
   // Held for six more warning delays: the wait goes on without a second warning.
   std::this_thread::sleep_for(std::chrono::milliseconds(300));
   mutex.Release();
   waiter.join();
   EXPECT_TRUE(acquired);
   EXPECT_EQ(1u, logger->Count(kWarning));
}

TEST(RtMutexDeadlock, TheLogMutexWarnsThroughTheSystemLog)
{
   // Logging the warning through the object log would wait for the very
   // mutex it warns about.
   RtMutex_SetDeadlockWarningDelayForTest(50);
   DefaultLoggerScope logger(LOGGER_WARN);
   LogCapture systemLog;
   GetLogMutex().Acquire(RT_INFINITE);
   std::thread logging([] { LogPrintf("f", LOGGER_WARN, "after the holder"); });
   EXPECT_TRUE(WaitUntil(kWarningWaitMs, [&] { return !systemLog.Lines().empty(); })) << "awaited the warning in the system log";
   GetLogMutex().Release();
   logging.join();
   std::vector<std::string> lines = systemLog.Lines();
   ASSERT_EQ(1u, lines.size());
   EXPECT_EQ(0u, lines[0].find("bool RtMutex::Acquire(DWORD): Possible deadlock trying to acquire lock 0x"));
   EXPECT_EQ(0u, logger->Count("Possible deadlock"));
   EXPECT_EQ(1u, logger->Count("after the holder"));
}
