#include "object/rtThread.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "object/captureLogger.h"
#include "support/childProcess.h"
#include "support/runInChild.h"

using Clock = std::chrono::steady_clock;

namespace {

/* What a test's callback sees and does. */
struct Pass {
   std::atomic<int> calls{0};
   std::atomic<bool> inCallback{false};
   std::atomic<bool> release{false};  // a blocking callback returns once set
   std::atomic<pid_t> tid{0};         // the kernel's id of the thread that ran the callback
   int passesWanted = 1 << 30;        // answer false on this pass
   bool block = false;
};

bool
CountPasses(void *argument, RtThread *)
{
   Pass *pass = static_cast<Pass *>(argument);
   pass->tid = (pid_t)syscall(SYS_gettid);
   int n = ++pass->calls;
   if (pass->block) {
      pass->inCallback = true;
      while (!pass->release.load()) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      pass->inCallback = false;
   }
   return n < pass->passesWanted;
}

int
TaskCount()
{
   int n = 0;
   DIR *dir = opendir("/proc/self/task");
   while (dirent *entry = readdir(dir)) {
      n += entry->d_name[0] != '.';
   }
   closedir(dir);
   return n;
}

}  // namespace

TEST(RtThread, StartsOnceAndRestartsAfterAJoinedStop)
{
   DefaultLoggerScope logger(LOGGER_INFO);
   RtThread thread("worker");
   Pass pass;
   // A period far longer than the bound below: a Stop that waited for the period instead of waking the
   // thread would show, and a busy machine still has room.
   const DWORD kPeriodMs = 60000;
   ASSERT_TRUE(thread.Start(CountPasses, &pass, kPeriodMs, false));
   EXPECT_NE(0u, thread.GetThreadId());
   EXPECT_TRUE(thread.IsRunning());
   EXPECT_FALSE(thread.Start(CountPasses, &pass, kPeriodMs, false));
   Clock::time_point start = Clock::now();
   EXPECT_TRUE(thread.Stop(RT_INFINITE));
   EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));  // the wait ends at once
   EXPECT_EQ(0u, thread.GetThreadId());
   EXPECT_TRUE(thread.IsStopped());
   EXPECT_TRUE(logger->Contains("void RtThreadData::Run()|3|Thread worker started"));
   EXPECT_TRUE(logger->Contains("void RtThreadData::Run()|3|Thread worker exited"));
   ASSERT_TRUE(thread.Start(CountPasses, &pass, 100, false));
   EXPECT_TRUE(thread.Stop(RT_INFINITE));
   EXPECT_FALSE(thread.Start(nullptr, &pass, 0, false));
}

TEST(RtThread, CallbackThatAnswersFalseEndsTheLoop)
{
   DefaultLoggerScope logger(LOGGER_INFO);
   RtThread thread("once");
   Pass pass;
   pass.passesWanted = 3;
   ASSERT_TRUE(thread.Start(CountPasses, &pass, 0, false));  // interval 0: passes back to back
   ASSERT_EQ(0, thread.GetExitedEvent().Wait(10000));
   EXPECT_FALSE(thread.Start(CountPasses, &pass, 0, false));  // ended but not yet joined
   EXPECT_FALSE(thread.IsRunning());                          // joins it
   EXPECT_EQ(3, pass.calls.load());
   EXPECT_TRUE(logger->Contains("Thread once exited by callback"));
   EXPECT_TRUE(thread.Start(CountPasses, &pass, 0, false));
   EXPECT_TRUE(thread.WaitForStop(RT_INFINITE));
}

TEST(RtThread, StopWithoutWaitingWhileTheCallbackRuns)
{
   RtThread thread("busy");
   Pass pass;
   pass.block = true;
   ASSERT_TRUE(thread.Start(CountPasses, &pass, 100, false));
   while (!pass.inCallback.load()) {
      std::this_thread::yield();
   }
   EXPECT_FALSE(thread.Stop(0));
   EXPECT_FALSE(thread.Terminate(0));
   pass.release = true;
   EXPECT_TRUE(thread.WaitForStop(RT_INFINITE));
   EXPECT_EQ(1, pass.calls.load());
}

TEST(RtThread, StopFromInsideTheCallbackEndsAfterItReturns)
{
   struct Self {
      RtThread thread{"self"};
      bool stopAnswer = true;
      bool waitAnswer = true;
      std::atomic<int> calls{0};
   } self;
   ASSERT_TRUE(self.thread.Start(
      [](void *argument, RtThread *thread) {
         Self *s = static_cast<Self *>(argument);
         s->calls++;
         s->waitAnswer = thread->WaitForStop(RT_INFINITE);  // never waits for itself
         s->stopAnswer = thread->Stop(RT_INFINITE);
         EXPECT_TRUE(thread->IsCurrentThread());
         return true;
      },
      &self, 100, false));
   EXPECT_TRUE(self.thread.WaitForStop(RT_INFINITE));
   EXPECT_FALSE(self.waitAnswer);
   EXPECT_FALSE(self.stopAnswer);
   EXPECT_EQ(1, self.calls.load());
   EXPECT_FALSE(self.thread.IsCurrentThread());
}

TEST(RtThread, DestroyedWhileTheCallbackRunsTheThreadFinishesAlone)
{
   DefaultLoggerScope logger(LOGGER_DEBUG);
   auto pass = std::make_shared<Pass>();
   pass->block = true;
   RtThread *thread = new RtThread("orphan");
   ASSERT_TRUE(thread->Start(
      [](void *argument, RtThread *) { return CountPasses(argument, nullptr); }, pass.get(), 0, false));
   while (!pass->inCallback.load()) {
      std::this_thread::yield();
   }
   delete thread;
   pass->release = true;
   Clock::time_point start = Clock::now();
   while (!logger->Contains("Thread orphan was deleted") && Clock::now() - start < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   EXPECT_TRUE(logger->Contains("Thread orphan was deleted"));
   EXPECT_TRUE(logger->Contains("|4|Setting deleted flag for thread orphan(0x"));
   EXPECT_EQ(1, pass->calls.load());
   // The detached thread is still returning from its last log line: the logger must outlive it.
   std::string task = "/proc/self/task/" + std::to_string(pass->tid.load());
   start = Clock::now();
   while (access(task.c_str(), F_OK) == 0 && Clock::now() - start < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   EXPECT_NE(0, access(task.c_str(), F_OK)) << "the detached thread did not end";
}

TEST(RtThread, TerminateIsNotSupported)
{
   DefaultLoggerScope logger(LOGGER_WARN);
   RtThread never("idle");
   EXPECT_TRUE(never.Terminate(0));
   EXPECT_TRUE(never.WaitForStop(0));
   Pass pass;
   ASSERT_TRUE(never.Start(CountPasses, &pass, RT_INFINITE, false));
   EXPECT_FALSE(never.Terminate(0));
   EXPECT_TRUE(logger->Contains("bool RtThread::Terminate(DWORD)|2|Attempt to terminate thread idle(0x"));
   EXPECT_TRUE(never.Stop(RT_INFINITE));
}

TEST(RtThread, WakeEndsTheWaitAndNextWaitShortensIt)
{
   RtThread thread("waker");
   Pass pass;
   ASSERT_TRUE(thread.Start(CountPasses, &pass, RT_INFINITE, false));
   while (pass.calls.load() < 1) {
      std::this_thread::yield();
   }
   thread.Wake();
   Clock::time_point start = Clock::now();
   while (pass.calls.load() < 2 && Clock::now() - start < std::chrono::seconds(10)) {
      std::this_thread::yield();
   }
   EXPECT_EQ(2, pass.calls.load());
   EXPECT_TRUE(thread.Stop(RT_INFINITE));
}

TEST(RtThread, RepeatedStartAndStopLeaksNoThreads)
{
   RtThread thread("cycle");
   Pass pass;
   // One cycle first: a sanitizer starts its own helper thread on the first one.
   ASSERT_TRUE(thread.Start(CountPasses, &pass, 100, false));
   ASSERT_TRUE(thread.Stop(RT_INFINITE));
   int baseline = TaskCount();
   for (int i = 0; i < 300; i++) {
      ASSERT_TRUE(thread.Start(CountPasses, &pass, 100, false));
      ASSERT_TRUE(thread.Stop(RT_INFINITE));
   }
   // A joined thread's task may still be listed for a moment after the join returns; a leak stays.
   EXPECT_TRUE(WaitUntil(10000, [&] { return TaskCount() <= baseline; })) << baseline << " " << TaskCount();
}

TEST(RtThread, CreationFailureIsAnAnswerAndLeavesTheThreadUsable)
{
   // RLIMIT_NPROC counts the user's threads; as nobody in a child the limit
   // of 0 makes the next thread creation fail.
   ChildOptions options;
   options.dropToNobody = true;
   ChildResult r = RunInChild(
      [] {
         struct rlimit none = {0, 0};
         setrlimit(RLIMIT_NPROC, &none);
         RtThread thread("refused");
         Pass pass;
         if (thread.Start(CountPasses, &pass, 0, false)) {
            _exit(3);
         }
         if (!thread.IsStopped() || !thread.GetLock().Acquire(0)) {
            _exit(4);
         }
         thread.GetLock().Release();
      },
      options);
   EXPECT_TRUE(r.exited);
   EXPECT_EQ(0, r.exitStatus) << r.err;
}
