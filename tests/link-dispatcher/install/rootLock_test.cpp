/*
 * Root's lock files: the lock is held only on a regular file of the
 * caller's that no one else may open, reached without a link.
 */
#include "link-dispatcher/install/rootLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/scratchDir.h"

namespace {

/* Whether another open file description of path can take the exclusive lock now. */
bool
FreeToLock(const std::string &path)
{
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
   if (fd >= 0) {
      close(fd);
   }
   return free;
}

TEST(RootLock, MakesItsFileForTheOwnerAloneAndHoldsItUntilDestroyed)
{
   ScratchDir dir;
   const std::string path = dir.Join("held.lock");
   {
      RootLock lock(path.c_str(), "Test", "going on");
      ASSERT_TRUE(lock.Held());
      struct stat st;
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, geteuid());
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_FALSE(FreeToLock(path));
   }
   EXPECT_TRUE(FreeToLock(path));
   // An existing lock file of the right kind is taken again.
   RootLock again(path.c_str(), "Test", "going on");
   EXPECT_TRUE(again.Held());
}

TEST(RootLock, RefusesAFileThatOthersCouldOpenOrThatIsNoPlainFile)
{
   ScratchDir dir;
   const std::string target = dir.Join("target.lock");
   std::ofstream(target) << "";
   ASSERT_EQ(chmod(target.c_str(), 0600), 0);
   const struct {
      const char *name;
      void (*plant)(const std::string &path, const std::string &target);
   } cases[] = {
      {"readable by others", [](const std::string &path, const std::string &) {
          std::ofstream(path) << "";
          chmod(path.c_str(), 0644);
       }},
      {"writable by the group", [](const std::string &path, const std::string &) {
          std::ofstream(path) << "";
          chmod(path.c_str(), 0620);
       }},
      {"a link to a proper lock file", [](const std::string &path, const std::string &target) {
          ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
       }},
      // Opening it must not wait for a writer.
      {"a FIFO", [](const std::string &path, const std::string &) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"a folder", [](const std::string &path, const std::string &) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
   };
   int n = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = dir.Join("case" + std::to_string(n++) + ".lock");
      c.plant(path, target);
      RootLock lock(path.c_str(), "Test", "going on");
      EXPECT_FALSE(lock.Held());
      EXPECT_TRUE(FreeToLock(target)) << "the link was followed";
   }
}

}  // namespace
