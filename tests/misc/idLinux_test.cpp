/*
 * Checks dropping and raising root by reading the thread credentials the kernel reports, and
 * set-id detection by a child's exit status. Tests that really change ids do so inside RunInChild,
 * so the test process keeps its root ids for the tests that follow.
 */
#include "misc/idLinux.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>

#include "support/runInChild.h"

/* The "Uid:" line (real, effective, saved, file-system) of one thread, as the kernel sees it. */
static std::string
ThreadUidLine(pid_t tid)
{
   std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
   std::string line;
   while (std::getline(status, line)) {
      if (line.compare(0, 4, "Uid:") == 0) {
         std::string ids;
         for (char c : line.substr(4)) {
            ids += c == '\t' ? ' ' : c;
         }
         // The kernel separates the ids with tabs, so "\t0\t65534\t0\t65534" is returned as "0
         // 65534 0 65534".
         return ids.substr(ids.find_first_not_of(' '));
      }
   }
   return "(none)";
}

static pid_t
ThreadId(void)
{
   // The entries under /proc/self/task are named by kernel thread id, which pthread_self does not
   // give.
   return (pid_t)syscall(SYS_gettid);
}

TEST(IdLinux, RaiseByRootChangesNothingAndItsDropKeepsRoot)
{
   ASSERT_EQ(geteuid(), 0u) << "the identity tests run as root";
   // With root already effective, the raise returns (uid_t)-1, and handing that value to the drop
   // leaves all four ids at 0.
   EXPECT_EQ(Id_RaiseToRoot(), (uid_t)-1);
   Id_DropFromRoot((uid_t)-1);
   EXPECT_EQ(ThreadUidLine(ThreadId()), "0 0 0 0");
}

/*
 * One thread drops to another user and raises itself back; the other thread's
 * credentials must stay root all along, which the library's process-wide
 * setresuid would not give.
 */
TEST(IdLinux, DropAndRaiseChangeTheCallingThreadOnly)
{
   ChildResult result = RunInChild([] {
      struct Shared {
         // The threads take turns through step: 1 means dropped, 2 means both credential lines
         // were printed, 3 means raised again. The plain field raised needs no atomic because it
         // is read only after pthread_join.
         std::atomic<int> step{0};
         std::atomic<pid_t> tid{0};
         uid_t raised = 0;
      } shared;
      pthread_t thread;
      pthread_create(
         &thread, nullptr,
         [](void *data) -> void * {
            Shared *s = (Shared *)data;
            // Stored before step becomes 1, since the main thread uses tid as soon as it sees that
            // value.
            s->tid = ThreadId();
            Id_DropFromRoot(65534);
            s->step = 1;
            while (s->step != 2) {
               usleep(1000);
            }
            s->raised = Id_RaiseToRoot();
            s->step = 3;
            return nullptr;
         },
         &shared);
      while (shared.step != 1) {
         usleep(1000);
      }
      printf("dropped: other %s; self %s\n", ThreadUidLine(shared.tid).c_str(), ThreadUidLine(ThreadId()).c_str());
      shared.step = 2;
      pthread_join(thread, nullptr);
      printf("raised %d; self %s\n", (int)shared.raised, ThreadUidLine(ThreadId()).c_str());
   });
   ASSERT_TRUE(result.exited) << result.err;
   // The drop moves the effective and file-system ids and leaves real and saved at 0, which is
   // what permits the raise. The raise returns the effective id it replaced, 65534.
   EXPECT_EQ(result.out,
             "dropped: other 0 65534 0 65534; self 0 0 0 0\n"
             "raised 65534; self 0 0 0 0\n");
}

TEST(IdLinux, SetUGidWhenTheUserIdsDiffer)
{
   EXPECT_FALSE(Id_IsSetUGid());
   // An argument of -1 leaves that id alone, so the first case yields real 0, effective 65534,
   // saved 0.
   struct Case {
      const char *name;
      int (*change)(void);
   } cases[] = {
      {"effective user", [] { return Id_SysSetresuid((uid_t)-1, 65534, (uid_t)-1); }},
      {"saved user", [] { return Id_SysSetresuid((uid_t)-1, (uid_t)-1, 65534); }},
      {"effective group", [] { return Id_SysSetresgid((gid_t)-1, 65534, (gid_t)-1); }},
      {"real group", [] { return Id_SysSetregid(65534, (gid_t)-1); }},
   };
   for (const Case &c : cases) {
      ChildResult result = RunInChild([&c] {
         if (c.change() != 0) {
            // Status 2 keeps a failed id change distinct from an undetected one, which exits with
            // 0.
            _exit(2);
         }
         _exit(Id_IsSetUGid() ? 1 : 0);
      });
      EXPECT_TRUE(result.exited && result.exitStatus == 1) << c.name << ": " << result.exitStatus;
   }
}
