/*
 * The desktop's user of a display from the agent's desktop-id files, and the
 * hand-over of a file to that user, which never follows a link.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "link-dispatcher/install/desktopUser.h"
#include "support/privilegedTest.h"
#include "support/scratchDir.h"

namespace {

TEST(DesktopUser, NamesFromTheDesktopIdFileAndSuffixes)
{
   ScratchDir scratch;
   std::string file = scratch.WriteFile("id", "# USERNAME=comment\n  \n  USERNAME=  \nOTHER=x\n\t USERNAME=alice \t\n"
                                              "USERNAME=bob\n");
   EXPECT_EQ(GetDesktopUserNameIn(file), "alice");
   EXPECT_EQ(GetDesktopUserNameIn(scratch.Join("missing")), "");
   EXPECT_EQ(GetDesktopUserNameIn(scratch.WriteFile("none", "#USERNAME=x\n")), "");
   // The agent's folder is one that users write: a link there is not followed, and a FIFO holds no read.
   const std::string link = scratch.Join("link");
   ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
   EXPECT_EQ(GetDesktopUserNameIn(link), "");
   const std::string fifo = scratch.Join("fifo");
   ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
   EXPECT_EQ(GetDesktopUserNameIn(fifo), "");

   const struct {
      const char *text;
      const char *number;
   } cases[] = {{"mrd_mmr_12", "12"}, {"a_1_23", "23"}, {"x_", ""}, {"x_1a", ""}, {"12", ""}, {"", ""}};
   for (const auto &c : cases) {
      EXPECT_EQ(DisplayNumberFromSuffix(c.text), c.number) << c.text;
   }
   EXPECT_EQ(GetDesktopUserNameFromSuffix("no number"), "");
}

TEST(DesktopUser, ChownRefusesSystemAccountsAndNeverFollowsALink)
{
   ScratchDir scratch;
   std::string target = scratch.WriteFile("target", "x");
   EXPECT_FALSE(ChownToUser("", "root"));
   EXPECT_FALSE(ChownToUser(target, ""));
   EXPECT_FALSE(ChownToUser(target, "no-such-account-qv"));
   EXPECT_FALSE(ChownToUser(target, "root"));    // uid 0
   EXPECT_FALSE(ChownToUser(target, "daemon"));  // a system account
   SKIP_UNLESS_ROOT();
   if (getpwnam("nobody") == nullptr) {
      GTEST_SKIP() << "no account nobody";
   }
   std::string link = scratch.Join("link");
   ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
   ASSERT_TRUE(ChownToUser(link, "nobody"));  // uid 65534
   struct stat linkStat, targetStat;
   ASSERT_EQ(lstat(link.c_str(), &linkStat), 0);
   ASSERT_EQ(stat(target.c_str(), &targetStat), 0);
   EXPECT_EQ(linkStat.st_uid, 65534u);
   EXPECT_EQ(targetStat.st_uid, 0u);

   // A link on the way, in a folder that others may write: not followed.
   const std::string open = scratch.Join("open");
   ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
   ASSERT_EQ(chmod(open.c_str(), 0777), 0);
   ASSERT_EQ(symlink(scratch.Path().c_str(), (open + "/folder").c_str()), 0);
   EXPECT_FALSE(ChownToUser(open + "/folder/target", "nobody"));
   ASSERT_EQ(stat(target.c_str(), &targetStat), 0);
   EXPECT_EQ(targetStat.st_uid, 0u);
}

}  // namespace
