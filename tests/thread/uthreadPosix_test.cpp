/*
 * Checks the registry, naming, stacks, exit and priorities of UThread on real threads. Bodies
 * write what they see into a SeenByBody, which the test compares after JoinAfterBody. The count of
 * registered threads spans tests in one process, so a test has to leave only the main thread
 * behind. Cases that end the process or change the priority range run in a child from RunInChild,
 * which reports back by exit status.
 */
#include "thread/uthreadPosix.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "misc/thread.h"
#include "support/runInChild.h"

namespace {

class UThreadTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { UThread_Init("screenTap"); }
};

// Shared between a test and its thread. The plain fields are written before done is stored and
// read after it was seen set, so they need no lock.
struct SeenByBody {
   // Points at the variable the creator gets the id in, so the body can record whether it was
   // written before the body began.
   UThreadID *idSlot = nullptr;
   UThreadID idAtStart = 0;
   bool registeredAtStart = false;
   std::string recordName;
   std::string kernelName;
   std::atomic<bool> done{false};
};

std::string
KernelNameOfSelf()
{
   std::ifstream comm("/proc/thread-self/comm");
   std::string name;
   std::getline(comm, name);
   return name;
}

void
RecordWhatBodySees(void *arg)
{
   SeenByBody *seen = static_cast<SeenByBody *>(arg);
   seen->idAtStart = *seen->idSlot;
   seen->registeredAtStart = UThread_IsRegistered(Thread_CurrentId());
   seen->recordName = Thread_CurrentName();
   seen->kernelName = KernelNameOfSelf();
   seen->done.store(true);
}

/* A join takes the entry out before it waits, so the body must have looked first. */
void
JoinAfterBody(UThreadID id, const SeenByBody &seen)
{
   while (!seen.done.load()) {
      usleep(1000);
   }
   UThread_JoinThread(id);
}

TEST_F(UThreadTest, BodyStartsRegisteredWithItsIdWrittenAndNamed)
{
   // The kernel keeps 15 characters of a thread name: "screenTap-" takes 10 and leaves 5, so
   // capture and captureEvent look alike there. The record keeps 31, which cuts the 40-character
   // name after "01234".
   struct Case {
      const char *name;
      std::string recordName;
      std::string kernelName;
   } cases[] = {
      {"capture", "capture", "screenTap-captu"},
      {"captureEvent", "captureEvent", "screenTap-captu"},
      {"abcdefghijklmnopqrstuvwxyz0123456789ABCD", "abcdefghijklmnopqrstuvwxyz01234", "screenTap-abcde"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      UThreadID id = 0;
      SeenByBody seen;
      seen.idSlot = &id;
      ASSERT_TRUE(UThread_CreateThread(RecordWhatBodySees, &seen, c.name, &id));
      // The creator returns only once the thread has registered itself.
      EXPECT_NE(id, 0u);
      EXPECT_TRUE(UThread_IsRegistered(id));
      JoinAfterBody(id, seen);
      EXPECT_FALSE(UThread_IsRegistered(id));
      EXPECT_EQ(seen.idAtStart, id);
      EXPECT_TRUE(seen.registeredAtStart);
      EXPECT_EQ(seen.recordName, c.recordName);
      EXPECT_EQ(seen.kernelName, c.kernelName);
   }
}

TEST_F(UThreadTest, UnnamedThreadIsNamedAfterItsKernelId)
{
   UThreadID id = 0;
   SeenByBody seen;
   seen.idSlot = &id;
   ASSERT_TRUE(UThread_CreateUnnamedThread(RecordWhatBodySees, &seen, &id));
   JoinAfterBody(id, seen);
   // rfind from position 0 can only match at the start, so 0 means the prefix is there; the size
   // check asks for something after it.
   EXPECT_EQ(seen.recordName.rfind("uthread-", 0), 0u) << seen.recordName;
   EXPECT_GT(seen.recordName.size(), strlen("uthread-"));
}

void
DoNothing(void *)
{
}

TEST_F(UThreadTest, CreateJoinCyclesLeaveOnlyTheMainThread)
{
   ASSERT_EQ(UThread_RegisteredCount(), 1u);
   uint64_t stackBefore = UThread_StackBytesInUse();
   for (int i = 0; i < 100; i++) {
      UThreadID id = 0;
      ASSERT_TRUE(UThread_CreateThreadWithStack(DoNothing, nullptr, "cycle", 256 * 1024, &id));
      UThread_JoinThread(id);
   }
   EXPECT_EQ(UThread_RegisteredCount(), 1u);
   EXPECT_EQ(UThread_StackBytesInUse(), stackBefore);
}

void
JoinSelf(void *arg)
{
   UThreadID self = Thread_CurrentId();
   // Waiting for itself would never end; the store below is reached only if this call returns.
   UThread_JoinThread(self);
   static_cast<std::atomic<int> *>(arg)->store(1);
}

TEST_F(UThreadTest, ThreadJoiningItselfIsDetached)
{
   std::atomic<int> done{0};
   UThreadID id = 0;
   ASSERT_TRUE(UThread_CreateThread(JoinSelf, &done, "selfJoin", &id));
   // The thread has detached itself and cannot be joined, so the test polls, for about 10 seconds
   // at most (1000 times 10 ms).
   for (int i = 0; i < 1000 && done.load() == 0; i++) {
      usleep(10000);
   }
   EXPECT_EQ(done.load(), 1);
   EXPECT_FALSE(UThread_IsRegistered(id));
}

TEST_F(UThreadTest, StackBoundsContainOnlyTheCallersStack)
{
   int local = 0;
   EXPECT_TRUE(UThread_IsAddressOnStack(&local));
   static int notOnStack;
   EXPECT_FALSE(UThread_IsAddressOnStack(&notOnStack));
}

void
ExitUnclean(void *)
{
   UThread_Exit(false);
}

TEST_F(UThreadTest, ExitEndsTheProcessOnlyFromTheLastRegisteredThread)
{
   // Another thread remains: only that thread ends; the process goes on.
   ChildResult other = RunInChild([] {
      UThreadID id = 0;
      if (!UThread_CreateThread(ExitUnclean, nullptr, "quitter", &id)) {
         _exit(3);
      }
      UThread_JoinThread(id);
   });
   // Status 0 shows that the child ran on past the join; had the unclean exit ended the process,
   // the status would be 1 as in the last case.
   EXPECT_TRUE(other.exited);
   EXPECT_EQ(other.exitStatus, 0);

   ChildResult lastClean = RunInChild([] { UThread_Exit(true); });
   EXPECT_TRUE(lastClean.exited);
   EXPECT_EQ(lastClean.exitStatus, 0);

   ChildResult lastUnclean = RunInChild([] { UThread_Exit(false); });
   EXPECT_TRUE(lastUnclean.exited);
   EXPECT_EQ(lastUnclean.exitStatus, 1);
}

TEST_F(UThreadTest, PriorityClampsIntoTheRange)
{
   // SCHED_OTHER takes only priority 0: the clamp decides whether the call succeeds.
   EXPECT_TRUE(UThread_SetPriority(0));
   errno = 0;
   EXPECT_FALSE(UThread_SetPriority(5));
   EXPECT_EQ(errno, EINVAL);
   // The changed range stays in the child and does not reach other tests. A range from 0 to 0
   // turns 7 into 0, the value SCHED_OTHER accepts.
   ChildResult child = RunInChild([] {
      UThread_SetPriorityRange(0, 0);
      UThread_ApplyPriority(7);
      struct sched_param param;
      int policy;
      pthread_getschedparam(pthread_self(), &policy, &param);
      _exit(policy == SCHED_OTHER && param.sched_priority == 0 ? 0 : 4);
   });
   EXPECT_EQ(child.exitStatus, 0);
}

}  // namespace
