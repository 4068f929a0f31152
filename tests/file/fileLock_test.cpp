#include "file/fileLock.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "file/fileLockInt.h"
#include "file/fileTestSupport.h"
#include "support/childProcess.h"
#include "support/scratchDir.h"

namespace {

using Clock = std::chrono::steady_clock;

long
MsSince(Clock::time_point start)
{
   return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

/* Runs body in a forked child that ends with _exit(0) (or 1 when a check in it failed). */
pid_t
ForkChild(const std::function<void()> &body)
{
   fflush(nullptr);
   pid_t pid = fork();
   if (pid == 0) {
      body();
      _exit(::testing::Test::HasFailure() ? 1 : 0);
   }
   return pid;
}

int
WaitForChild(pid_t pid)
{
   int status = 0;
   waitpid(pid, &status, 0);
   return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* One byte from fd within timeoutMs; '\0' when none came. */
char
ReadByte(int fd, int timeoutMs)
{
   struct pollfd p = {fd, POLLIN, 0};
   char c = '\0';
   if (poll(&p, 1, timeoutMs) == 1 && read(fd, &c, 1) != 1) {
      c = '\0';
   }
   return c;
}

std::set<std::string>
MembersOf(const std::string &lockDir)
{
   std::set<std::string> members;
   for (const std::string &name : DirectoryEntries(lockDir)) {
      if (name[0] == 'M') {
         members.insert(name);
      }
   }
   return members;
}

/* The start time of a process as /proc says it: the 20th field after the command's last ")". */
std::string
StartTimeOf(pid_t pid)
{
   std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
   std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   std::istringstream fields(text.substr(text.rfind(')') + 1));
   std::string field;
   for (int i = 0; i < 20; i++) {
      fields >> field;
   }
   return field;
}

/* A member file of exactly size bytes: text, then NULs (cut when text is longer). */
void
WriteMember(const std::string &path, const std::string &text, size_t size = FILELOCK_MEMBER_SIZE)
{
   std::string content = text;
   content.resize(size, '\0');
   std::ofstream(path, std::ios::binary) << content;
}

TEST(FileLock, ExclusiveHoldersNeverOverlap)
{
   ScratchDir dir;
   std::string counter = dir.WriteFile("counter", "0");
   std::string trace = dir.Join("trace");
   const int kProcesses = 8;
   const int kRounds = 50;

   std::vector<pid_t> children;
   for (int p = 0; p < kProcesses; p++) {
      children.push_back(ForkChild([&, p] {
         int traceFd = open(trace.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
         for (int round = 0; round < kRounds; round++) {
            int error = 0;
            FileLockHandle *lock = FileLock_Acquire(counter.c_str(), false, FILELOCK_WAIT_FOREVER, &error, nullptr);
            if (lock == nullptr) {
               _exit(2);
            }
            std::string begin = "B" + std::to_string(p) + "\n";
            std::string end = "E" + std::to_string(p) + "\n";
            (void)!write(traceFd, begin.data(), begin.size());
            int value = std::stoi(dir.ReadFile("counter"));
            usleep(1000);  // widens the window a second holder would have to slip in
            dir.WriteFile("counter", std::to_string(value + 1));
            (void)!write(traceFd, end.data(), end.size());
            if (!FileLock_Release(lock, &error, nullptr)) {
               _exit(3);
            }
         }
         _exit(0);
      }));
   }
   for (pid_t child : children) {
      EXPECT_EQ(WaitForChild(child), 0);
   }
   EXPECT_EQ(dir.ReadFile("counter"), std::to_string(kProcesses * kRounds));

   std::istringstream lines(dir.ReadFile("trace"));
   std::string begin, end;
   int pairs = 0;
   while (std::getline(lines, begin) && std::getline(lines, end)) {
      ASSERT_EQ(begin[0], 'B') << "at pair " << pairs;
      ASSERT_EQ(end, "E" + begin.substr(1)) << "at pair " << pairs;
      pairs++;
   }
   EXPECT_EQ(pairs, kProcesses * kRounds);
   EXPECT_FALSE(Exists(counter + FILELOCK_SUFFIX));
}

TEST(FileLock, SharedHoldersShareAndExclusiveWaitsInTicketOrder)
{
   ScratchDir dir;
   std::string path = dir.WriteFile("data", "");
   std::string lockDir = path + FILELOCK_SUFFIX;
   int error = -1;

   FileLockHandle *shared1 = FileLock_Acquire(path.c_str(), true, 0, &error, nullptr);
   FileLockHandle *shared2 = FileLock_Acquire(path.c_str(), true, 0, &error, nullptr);
   ASSERT_NE(shared1, nullptr);
   ASSERT_NE(shared2, nullptr);

   // A held lock and no wait: refused at once, not after waiting for the holders, who never let go here. The
   // bound leaves a busy machine room.
   MsgList *messages = nullptr;
   auto start = Clock::now();
   EXPECT_EQ(FileLock_Acquire(path.c_str(), false, 0, &error, &messages), nullptr);
   EXPECT_LT(MsSince(start), 2000);
   EXPECT_EQ(error, EAGAIN);
   ASSERT_NE(messages, nullptr);
   EXPECT_STREQ(messages->id, "msg.fileLock.posix");
   MsgList_Free(messages);
   EXPECT_EQ(MembersOf(lockDir).size(), 2u);

   int toParent[2];
   int toChild[2];
   ASSERT_EQ(pipe(toParent), 0);
   ASSERT_EQ(pipe(toChild), 0);
   pid_t writer = ForkChild([&] {
      int e = 0;
      FileLockHandle *lock = FileLock_Acquire(path.c_str(), false, FILELOCK_WAIT_FOREVER, &e, nullptr);
      (void)!write(toParent[1], lock != nullptr ? "X" : "F", 1);
      ReadByte(toChild[0], 30000);
      FileLock_Release(lock, &e, nullptr);
   });
   while (MembersOf(lockDir).size() < 3) {
      usleep(10000);
   }

   // A shared locker that comes after the waiting writer waits for it.
   EXPECT_EQ(FileLock_Acquire(path.c_str(), true, 300, &error, nullptr), nullptr);
   EXPECT_EQ(error, EAGAIN);

   EXPECT_TRUE(FileLock_Release(shared1, &error, nullptr));
   EXPECT_EQ(ReadByte(toParent[0], 500), '\0') << "the writer must wait for the second shared holder";
   EXPECT_TRUE(FileLock_Release(shared2, &error, nullptr));
   EXPECT_EQ(ReadByte(toParent[0], 10000), 'X');

   EXPECT_EQ(FileLock_Acquire(path.c_str(), true, 300, &error, nullptr), nullptr);
   EXPECT_EQ(error, EAGAIN);
   (void)!write(toChild[1], "go", 1);
   EXPECT_EQ(WaitForChild(writer), 0);

   FileLockHandle *after = FileLock_Acquire(path.c_str(), true, 2000, &error, nullptr);
   ASSERT_NE(after, nullptr);
   EXPECT_TRUE(FileLock_Release(after, &error, nullptr));
   EXPECT_FALSE(Exists(lockDir));
   for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) {
      close(fd);
   }
}

TEST(FileLock, HolderKilledIsReplacedByTheNextLocker)
{
   ScratchDir dir;
   std::string path = dir.WriteFile("data", "");
   std::string lockDir = path + FILELOCK_SUFFIX;
   int ready[2];
   ASSERT_EQ(pipe(ready), 0);
   pid_t holder = ForkChild([&] {
      int e = 0;
      if (FileLock_Acquire(path.c_str(), false, 0, &e, nullptr) != nullptr) {
         (void)!write(ready[1], "H", 1);
      }
      pause();
   });
   ASSERT_EQ(ReadByte(ready[0], 10000), 'H');
   std::set<std::string> deadMembers = MembersOf(lockDir);
   ASSERT_EQ(deadMembers.size(), 1u);
   kill(holder, SIGKILL);
   WaitForChild(holder);  // a zombie would still count as alive

   int error = 0;
   auto start = Clock::now();
   FileLockHandle *lock = FileLock_Acquire(path.c_str(), false, 2 * FILELOCK_PROGRESS_LIMIT_MS, &error, nullptr);
   ASSERT_NE(lock, nullptr);
   // The dead holder's member goes at once: well before the progress limit that an abandoned entry waits out.
   EXPECT_LT(MsSince(start), (long)FILELOCK_PROGRESS_LIMIT_MS / 2);
   std::set<std::string> now = MembersOf(lockDir);
   EXPECT_EQ(now.size(), 1u);
   EXPECT_EQ(now.count(*deadMembers.begin()), 0u);
   EXPECT_TRUE(FileLock_Release(lock, &error, nullptr));
   close(ready[0]);
   close(ready[1]);
}

/* Members another process or machine left behind, as the next exclusive locker finds them. */
TEST(FileLock, ForgedMembersAreRemovedOrWaitedFor)
{
   std::string self = std::to_string(getpid());
   std::string start = StartTimeOf(getpid());
   std::string machine = FileLockMachineIdText();
   struct Case {
      const char *what;
      std::string text;
      size_t size;
      bool removed;         // the locker removes it and takes the lock; else it waits and gives up
      std::string logLine;  // a piece of the log that tells why
   } cases[] = {
      {"live pid, another start time", machine + " " + self + "-1(x) 1 X 1 lc=1", 512, true, "invalid executionID"},
      {"another machine", "AAAAAAAAAAAAAAAA " + self + "-" + start + "(x) 1 X " + start, 512, false,
       "due to another machine 'AAAAAAAAAAAAAAAA'"},
      {"511 bytes", machine + " " + self + "-" + start + "(x) 1 X " + start, 511, true, "size 511, required size 512"},
      {"ticket not a number", machine + " " + self + "-" + start + "(x) 1x X " + start, 512, true,
       "argv[2]: '1x'"},
      {"bad lock type", machine + " " + self + "-" + start + "(x) 1 W " + start, 512, true, "problematic"},
      {"too few fields", machine + " " + self + "-" + start + "(x) 1 X", 512, true, "problematic"},
      {"field without a value", machine + " " + self + "-" + start + "(x) 1 X " + start + " lc=", 512, true,
       "problematic"},
      // The older form names the process by its id alone; the start time (field 5) joins it.
      {"six fields, live", machine + " " + self + " 1 X " + start + " lc=1", 512, false,
       "due to a local process '" + self + "-" + start + "'"},
      {"six fields, restarted", machine + " " + self + " 1 X 1 lc=1", 512, true, "invalid executionID"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ScratchDir dir;
      std::string path = dir.WriteFile("data", "");
      std::string lockDir = path + FILELOCK_SUFFIX;
      Mkdir(lockDir);
      std::string forged = lockDir + "/M00001.lck";
      WriteMember(forged, c.text, c.size);

      LogCapture log(LogCapture::kAllLevels);
      int error = 0;
      // A removal is awaited as long as a busy machine needs; a member that is waited for is given up on soon.
      FileLockHandle *lock = FileLock_Acquire(path.c_str(), false, c.removed ? 20000 : 300, &error, nullptr);
      EXPECT_EQ(lock != nullptr, c.removed);
      EXPECT_EQ(Exists(forged), !c.removed);
      EXPECT_NE(log.Text().find(c.logLine), std::string::npos) << log.Text();
      if (lock != nullptr) {
         EXPECT_TRUE(FileLock_Release(lock, &error, nullptr));
      } else {
         EXPECT_EQ(error, EAGAIN);
         EXPECT_EQ(MembersOf(lockDir), std::set<std::string>{"M00001.lck"}) << "the waiter's own member goes";
      }
   }
}

/* A locker that died while choosing its ticket leaves its entry folder; waiters purge it after a while. */
TEST(FileLock, AbandonedEntryFolderIsPurgedWithItsFiles)
{
   ScratchDir dir;
   std::string path = dir.WriteFile("data", "");
   std::string lockDir = path + FILELOCK_SUFFIX;
   Mkdir(lockDir);
   Mkdir(lockDir + "/D00002.lck");
   WriteMember(lockDir + "/E00002.lck", "half written");
   // Left alone, this member of another machine would be waited for without end.
   WriteMember(lockDir + "/M00002.lck", "AAAAAAAAAAAAAAAA 1-1(x) 1 X 1");

   LogCapture log(LogCapture::kAllLevels);
   int error = 0;
   auto start = Clock::now();
   FileLockHandle *lock = FileLock_Acquire(path.c_str(), false, FILELOCK_WAIT_FOREVER, &error, nullptr);
   long waited = MsSince(start);
   ASSERT_NE(lock, nullptr);
   EXPECT_GE(waited, (long)FILELOCK_PROGRESS_LIMIT_MS);
   EXPECT_LT(waited, 20000);
   EXPECT_NE(log.Text().find("FILE: FileLockScanner discarding D00002.lck data from '" + lockDir + "'.\n"),
             std::string::npos)
      << log.Text();
   for (const char *name : {"D00002.lck", "E00002.lck", "M00002.lck"}) {
      EXPECT_FALSE(Exists(lockDir + "/" + name)) << name;
   }
   EXPECT_TRUE(FileLock_Release(lock, &error, nullptr));
}

TEST(FileLock, MemberFileFormatAndFolderModes)
{
   ScratchDir dir;
   // A byte above 0x7F in the path: the checksum takes bytes as signed.
   std::string path = dir.WriteFile("d\xc3\xa9", "");
   std::string lockDir = path + FILELOCK_SUFFIX;
   mode_t old = umask(027);
   int error = 0;
   FileLockHandle *lock = FileLock_Acquire(path.c_str(), true, 0, &error, nullptr);
   umask(old);
   ASSERT_NE(lock, nullptr);

   struct stat st;
   ASSERT_EQ(stat(lockDir.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0750u) << "the process umask applies";
   std::set<std::string> members = MembersOf(lockDir);
   ASSERT_EQ(members.size(), 1u);
   std::string name = *members.begin();
   EXPECT_EQ(DirectoryEntries(lockDir).size(), 1u) << "no entry folder or file stays";
   std::string content = dir.ReadFile("d\xc3\xa9" FILELOCK_SUFFIX "/" + name);
   ASSERT_EQ(content.size(), 512u);
   std::string text = content.c_str();
   EXPECT_EQ(content.find_first_not_of('\0', text.size()), std::string::npos);

   uint32_t hash = 5381;
   for (char c : lockDir) {
      hash = hash * 33 + (uint32_t)(int32_t)(signed char)c;
   }
   std::string start = StartTimeOf(getpid());
   std::string expected = std::string(FileLockMachineIdText()) + " " + std::to_string(getpid()) + "-" + start;
   EXPECT_EQ(text.substr(0, expected.size()), expected);
   EXPECT_NE(text.find(") 1 S " + start + " lc=" + std::to_string(hash)), std::string::npos) << text;
   EXPECT_EQ(strlen(FileLockMachineIdText()), 16u);
   EXPECT_EQ(std::string(FileLockMachineIdText()).find('/'), std::string::npos);

   char *handlePath = FileLock_HandlePath(lock);
   EXPECT_STREQ(handlePath, path.c_str());
   free(handlePath);
   EXPECT_TRUE(FileLock_IsHeld(path.c_str(), &error, nullptr));
   EXPECT_TRUE(FileLock_Release(lock, &error, nullptr));
   EXPECT_FALSE(FileLock_IsHeld(path.c_str(), &error, nullptr));
   EXPECT_EQ(error, 0) << "a missing lock folder is no error";
}

TEST(FileLock, ReleaseReportsAMemberRemovedByAnother)
{
   ScratchDir dir;
   std::string path = dir.WriteFile("data", "");
   int error = 0;
   FileLockHandle *lock = FileLock_Acquire(path.c_str(), false, 0, &error, nullptr);
   ASSERT_NE(lock, nullptr);
   for (const std::string &name : MembersOf(path + FILELOCK_SUFFIX)) {
      unlink((path + FILELOCK_SUFFIX "/" + name).c_str());
   }
   MsgList *messages = nullptr;
   EXPECT_FALSE(FileLock_Release(lock, &error, &messages));
   EXPECT_EQ(error, ENOENT);
   char *text = MsgList_ToString(messages);
   EXPECT_STREQ(text, "A file locking error (2) has occurred: No such file or directory.\n");
   free(text);
   MsgList_Free(messages);
   EXPECT_FALSE(Exists(path + FILELOCK_SUFFIX));
}

TEST(FileLock, ReadOnlyFolderGivesAnImplicitSharedLock)
{
   ScratchDir dir;
   std::string path = dir.WriteFile("data", "");
   ChildResult r = RunInPrivateMounts([&] {
      if (mount(dir.Path().c_str(), dir.Path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, dir.Path().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
         printf("no read-only bind mount: %s", strerror(errno));
         _exit(2);
      }
      LogCapture log(LogCapture::kAllLevels);
      int error = -1;
      FileLockHandle *lock = FileLock_Acquire(path.c_str(), true, 0, &error, nullptr);
      EXPECT_NE(lock, nullptr);
      EXPECT_EQ(error, 0);
      EXPECT_NE(log.Text().find("FILE: FileLockIntrinsicPortable implicit S lock succeeded on '" + path + "'.\n"),
                std::string::npos)
         << log.Text();
      EXPECT_EQ(DirectoryEntries(dir.Path()), std::set<std::string>{"data"});
      EXPECT_TRUE(FileLock_Release(lock, &error, nullptr));
      EXPECT_EQ(error, 0);

      EXPECT_EQ(FileLock_Acquire(path.c_str(), false, 0, &error, nullptr), nullptr);
      EXPECT_EQ(error, EROFS) << "an exclusive lock is never implicit";
      if (::testing::Test::HasFailure()) {
         _exit(1);
      }
   });
   SKIP_IF_NO_PRIVATE_MOUNTS(r);
   EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.out << r.err;
}

TEST(FileLockIdentity, ExecutionIdsAndTheirValidity)
{
   std::string self = std::to_string(getpid());
   std::string start = StartTimeOf(getpid());
   char *own = FileLockExecutionId();
   ASSERT_NE(own, nullptr);
   EXPECT_EQ(std::string(own).substr(0, self.size() + start.size() + 2), self + "-" + start + "(");
   EXPECT_TRUE(FileLockValidExecutionID(own));
   free(own);

   // A command name with blanks and parentheses: fields are counted from its last ")".
   ChildResult r = RunInChild([] {
      prctl(PR_SET_NAME, "a b) c", 0, 0, 0);
      char *id = FileLockExecutionId();
      printf("%s", id);
      free(id);
   });
   size_t dash = r.out.find('-');
   size_t paren = r.out.find('(');
   ASSERT_TRUE(dash != std::string::npos && paren != std::string::npos) << r.out;
   EXPECT_EQ(r.out.substr(0, dash).find_first_not_of("0123456789"), std::string::npos) << r.out;
   std::string childStart = r.out.substr(dash + 1, paren - dash - 1);
   EXPECT_TRUE(!childStart.empty() && childStart[0] != '0' &&
               childStart.find_first_not_of("0123456789") == std::string::npos)
      << r.out;
   EXPECT_EQ(r.out.substr(paren), "(a_b)_c)");

   pid_t gone = ForkChild([] {});
   WaitForChild(gone);
   struct Case {
      std::string id;
      bool valid;
   } cases[] = {
      {self + "-" + start + "(any)", true},
      {self + "-" + start, true},
      {self, true},  // no start time to compare
      {self + "-0", true},
      {self + "-1(any)", false},
      {std::to_string(gone) + "-" + start, false},
      {std::to_string(gone), false},
      {"not an id", true},  // logged and assumed valid
      {"-5-1", true},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(FileLockValidExecutionID(c.id.c_str()), c.valid) << c.id;
   }
   EXPECT_EQ(FileLockProcessIdentity(gone), nullptr);
}

namespace {

/* The text of the one member file in the lock folder of path; empty when there is not exactly one. */
std::string
OnlyMemberText(const std::string &path)
{
   std::set<std::string> members = MembersOf(path + FILELOCK_SUFFIX);
   if (members.size() != 1) {
      return "";
   }
   return ReadWholeFile(path + FILELOCK_SUFFIX "/" + *members.begin()).c_str();
}

}  // namespace

TEST(FileLockIdentity, AForkedChildLocksUnderItsOwnExecutionId)
{
   ScratchDir dir;
   std::string first = dir.WriteFile("first", "");
   std::string second = dir.WriteFile("second", "");
   int error = 0;
   // Our own id is known before the fork.
   FileLockHandle *mine = FileLock_Acquire(first.c_str(), false, 0, &error, nullptr);
   ASSERT_NE(mine, nullptr);

   pid_t child = ForkChild([&second] {
      int childError = 0;
      // Left held: the child ends without releasing it.
      EXPECT_NE(FileLock_Acquire(second.c_str(), false, 0, &childError, nullptr), nullptr);
      std::string own = " " + std::to_string(getpid()) + "-" + StartTimeOf(getpid()) + "(";
      EXPECT_NE(OnlyMemberText(second).find(own), std::string::npos) << OnlyMemberText(second);
   });
   ASSERT_EQ(WaitForChild(child), 0);
   EXPECT_NE(OnlyMemberText(second).find(" " + std::to_string(child) + "-"), std::string::npos)
      << OnlyMemberText(second);

   // The child is gone, so its member is too once we lock; a copy of our id in it would hold us off.
   FileLockHandle *after = FileLock_Acquire(second.c_str(), false, 60000, &error, nullptr);
   EXPECT_NE(after, nullptr) << "error " << error;
   std::string own = " " + std::to_string(getpid()) + "-" + StartTimeOf(getpid()) + "(";
   EXPECT_NE(OnlyMemberText(second).find(own), std::string::npos) << OnlyMemberText(second);
   EXPECT_NE(OnlyMemberText(first).find(own), std::string::npos) << OnlyMemberText(first);
   if (after != nullptr) {
      EXPECT_TRUE(FileLock_Release(after, &error, nullptr));
   }
   EXPECT_TRUE(FileLock_Release(mine, &error, nullptr));
}

TEST(FileLockIdentity, MachineIdsMatch)
{
   std::string host = FileLockMachineIdText();
   // This host's hardware half with another host-name hash, in Base64 with "-" for "/".
   // (Characters 0-4 hold bits 0-29, all of the hash; character 7 holds bits 42-47, all of the hardware.)
   std::string sameHardware = "AAAAA" + host.substr(5);
   std::string otherHardware = host.substr(0, 7) + (host[7] == 'A' ? "B" : "A") + host.substr(8);
   struct Case {
      std::string first;
      std::string second;
      bool match;
   } cases[] = {
      {host, host, true},
      {host, otherHardware, false},
      {"uuid=1234", "uuid=1234", true},
      {"uuid=1234", "uuid=5678", false},
      {host, "uuid=1234", false},
      {"uuid=1234", host, true},
      {"uuid=1234", sameHardware, true},
      {"uuid=1234", otherHardware, false},
      {"uuid=1234", "not base64!", false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(OldMachineIDMatch(c.first.c_str(), c.second.c_str()), c.match) << c.first << " / " << c.second;
   }
}

}  // namespace

namespace {

/*
 * A member's number is one of 65,536: once the member a waiter awaits has
 * gone, a later locker may draw the same number. That later member comes
 * after the waiter and waits for it, so the waiter must not wait for what now
 * stands at the name: here the held member's file is replaced by a member of
 * the same name with a ticket after the waiter's, of a live process (this
 * one), and the waiter takes the lock at once.
 */
TEST(FileLock, AWaiterTakesNoLaterMemberForTheOneItAwaitedWhenItDrewTheSameNumber)
{
   ScratchDir dir;
   const std::string target = dir.WriteFile("target", "");
   const std::string lockDir = target + FILELOCK_SUFFIX;
   int error = 0;
   FileLockHandle *held = FileLock_Acquire(target.c_str(), false, FILELOCK_WAIT_FOREVER, &error, nullptr);
   ASSERT_NE(held, nullptr) << error;
   const std::set<std::string> ours = MembersOf(lockDir);
   ASSERT_EQ(ours.size(), 1u);
   const std::string name = *ours.begin();
   std::ifstream memberFile(lockDir + "/" + name, std::ios::binary);
   const std::string text((std::istreambuf_iterator<char>(memberFile)), std::istreambuf_iterator<char>());

   pid_t waiter = ForkChild([&] {
      int childError = 0;
      FileLockHandle *lock = FileLock_Acquire(target.c_str(), false, FILELOCK_WAIT_FOREVER, &childError, nullptr);
      if (lock == nullptr || !FileLock_Release(lock, &childError, nullptr)) {
         _exit(2);
      }
   });
   ASSERT_TRUE(WaitUntil(20000, [&] { return MembersOf(lockDir).size() == 2; }));
   // The ticket is the third field: the later locker's is two past ours, one past the waiter's.
   std::istringstream fields(text.c_str());
   std::vector<std::string> words;
   for (std::string word; fields >> word;) {
      words.push_back(word);
   }
   ASSERT_GE(words.size(), 4u);
   words[2] = std::to_string(std::stoul(words[2]) + 2);
   std::string later;
   for (const std::string &word : words) {
      later += (later.empty() ? "" : " ") + word;
   }
   const std::string staged = dir.Join("later");
   WriteMember(staged, later);
   ASSERT_EQ(rename(staged.c_str(), (lockDir + "/" + name).c_str()), 0);

   int status = 0;
   const bool ended = WaitUntil(20000, [&] { return waitpid(waiter, &status, WNOHANG) == waiter; });
   if (!ended) {
      kill(waiter, SIGKILL);
      waitpid(waiter, &status, 0);
   }
   EXPECT_TRUE(ended) << "the waiter waits for a later member of the same number";
   EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0);
   EXPECT_TRUE(FileLock_Release(held, &error, nullptr)) << error;
}

}  // namespace
