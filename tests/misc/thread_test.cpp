/*
 * Exercises the per-thread identity, naming and signal-state calls against the kernel and
 * pthreads. Tests that need a fresh, unnamed thread start one and join it before reading what it
 * stored, while the fork test names the calling thread and clears the name at the end. The signal
 * test passes results out of its handlers through two static flags.
 */
#include "misc/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/runInChild.h"

// Asks the kernel directly for the id, so it must run on the thread whose default name is
// expected.
static std::string
KernelDefaultName()
{
   return "host-" + std::to_string((long)syscall(SYS_gettid));
}

TEST(Thread, CurrentIdIsThePthreadIdentifier)
{
   unsigned long inThread = 0, expected = 0;
   std::thread t([&] {
      inThread = Thread_CurrentId();
      expected = (unsigned long)pthread_self();
   });
   t.join();
   EXPECT_EQ(expected, inThread);
   EXPECT_EQ((unsigned long)pthread_self(), Thread_CurrentId());
   EXPECT_NE(inThread, Thread_CurrentId());
}

TEST(Thread, UnnamedThreadGetsDefaultNameWithKernelId)
{
   std::string name, expected;
   long kernelId = 0, expectedId = 0;
   std::thread t([&] {
      name = Thread_CurrentName();
      expected = KernelDefaultName();
      kernelId = Thread_KernelId();
      expectedId = (long)syscall(SYS_gettid);
   });
   t.join();
   EXPECT_EQ(expected, name);
   EXPECT_EQ(expectedId, kernelId);
}

TEST(Thread, NamesAreCutTo31Characters)
{
   std::thread t([] {
      const std::string forty(40, 'n');
      Thread_SetCurrentName(forty.c_str());
      EXPECT_EQ(forty.substr(0, 31), Thread_CurrentName());

      const std::string prefix(30, 'p');
      // Thirty letters and the dash already fill the 31 characters, so no digit of the id
      // survives.
      Thread_SetCurrentNameWithTid(prefix.c_str());
      EXPECT_EQ(prefix + "-", Thread_CurrentName());

      Thread_SetCurrentNameWithTid("worker");
      EXPECT_EQ("worker-" + std::to_string((long)syscall(SYS_gettid)), Thread_CurrentName());

      Thread_ClearCurrentName();
      EXPECT_EQ(KernelDefaultName(), Thread_CurrentName());
   });
   t.join();
}

TEST(Thread, ForkChildReadsItsOwnKernelIdButKeepsTheName)
{
   Thread_SetCurrentName("parent-name");
   long parentId = Thread_KernelId();
   ChildResult r = RunInChild([&] {
      // The child's only thread has a kernel id equal to its process id, so an id remembered from
      // before the fork would fail both comparisons.
      bool ok = Thread_KernelId() == (long)getpid() && Thread_KernelId() != parentId &&
                std::string(Thread_CurrentName()) == "parent-name";
      _exit(ok ? 0 : 1);
   });
   EXPECT_EQ(0, r.exitStatus);
   Thread_ClearCurrentName();
}

static bool gDepthInsideInner;
static bool gDepthAfterInner;

static void
InnerHandler(int)
{
   Thread_SetInSignalHandler(true);
   gDepthInsideInner = Thread_InSignalHandler();
   Thread_SetInSignalHandler(false);
}

static void
OuterHandler(int)
{
   Thread_SetInSignalHandler(true);
   raise(SIGUSR1);
   // The inner handler has already reported false here, yet the outer one is still running. A
   // plain flag would read false; a depth going 1, 2, 1 reads true.
   gDepthAfterInner = Thread_InSignalHandler();
   Thread_SetInSignalHandler(false);
}

TEST(Thread, NestedSignalHandlersCountDepth)
{
   struct sigaction inner = {}, outer = {}, oldInner, oldOuter;
   inner.sa_handler = InnerHandler;
   outer.sa_handler = OuterHandler;
   outer.sa_flags = SA_NODEFER;
   sigaction(SIGUSR1, &inner, &oldInner);
   sigaction(SIGUSR2, &outer, &oldOuter);
   raise(SIGUSR2);
   sigaction(SIGUSR1, &oldInner, nullptr);
   sigaction(SIGUSR2, &oldOuter, nullptr);
   EXPECT_TRUE(gDepthInsideInner);
   EXPECT_TRUE(gDepthAfterInner);
   EXPECT_FALSE(Thread_InSignalHandler());
}
