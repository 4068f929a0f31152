/*
 * Runs TrustedFolder_Check over a small tree in which paths differ by who owns a folder, who may
 * write to it and whose link leads there. SetUp builds the tree in a scratch folder, with entries
 * of root, kOwner and kOther. The test then compares the answer for each path in a table with the
 * expected one, and wants a reason with each refusal there. Building it takes root, as entries are
 * given to other users.
 */
#include "screenTap/trustedFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/privilegedTest.h"
#include "support/scratchDir.h"

namespace {

// Bare numbers will do, as chown needs no account behind a uid. They must differ from each other
// and from 0, or the table's cases would merge.
const uid_t kOwner = 4242;
const uid_t kOther = 4343;

/* Folders, links and a file of root's, the owner's and another's below a folder of root's alone. */
class TrustedFolderTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      SKIP_UNLESS_ROOT();
      ASSERT_EQ(chmod(scratch.Path().c_str(), 0755), 0);
      Folder("roots", 0755, 0);
      Folder("owners", 0755, kOwner);
      Folder("others", 0755, kOther);
      Folder("groupWritable", 0775, 0);
      // The sticky bit lets only an entry's owner, the folder's owner or root rename or remove it,
      // so shared/owners can pass although shared itself cannot.
      Folder("shared", 01777, 0);
      Folder("shared/owners", 0755, kOwner);
      Folder("shared/others", 0755, kOther);
      Folder("writable", 0777, 0);
      ASSERT_EQ(symlink("roots", Path("linkToRoots").c_str()), 0);
      ASSERT_EQ(symlink(Path("others").c_str(), Path("linkToOthers").c_str()), 0);
      ASSERT_EQ(symlink("../shared/others", Path("roots/upToOthers").c_str()), 0);
      ASSERT_EQ(symlink("roots", Path("owners/linkOfOwners").c_str()), 0);
      // lchown gives away the link itself; chown would follow it and hand over roots, which other
      // rows need as root's.
      ASSERT_EQ(lchown(Path("owners/linkOfOwners").c_str(), kOwner, kOwner), 0);
      ASSERT_EQ(symlink(Path("roots").c_str(), Path("others/linkOfOthers").c_str()), 0);
      ASSERT_EQ(lchown(Path("others/linkOfOthers").c_str(), kOther, kOther), 0);
      scratch.WriteFile("roots/file", "");
   }

   void Folder(const std::string &relative, mode_t mode, uid_t owner)
   {
      ASSERT_EQ(mkdir(Path(relative).c_str(), 0700), 0);
      ASSERT_EQ(chown(Path(relative).c_str(), owner, owner), 0);
      // Set after mkdir because the umask cuts mkdir's mode but not chmod's: under 022, 0775 would
      // end up as 0755.
      ASSERT_EQ(chmod(Path(relative).c_str(), mode), 0);
   }

   std::string Path(const std::string &relative) const { return scratch.Join(relative); }

   ScratchDir scratch;
};

TEST_F(TrustedFolderTest, OnlyFoldersThatNobodyButRootAndTheOwnerCanChangeCount)
{
   struct Case {
      const char *relative;
      bool trusted;
   } cases[] = {
      {"roots", true},
      {"owners", true},
      {"others", false},
      {"groupWritable", false},
      {"writable", false},
      {"writable/missing", false},
      {"shared", false},                  // others may add their files to it
      {"shared/owners", true},
      {"shared/others", false},
      {"shared/missing", false},          // anyone may make it
      {"roots/missing/below", true},      // only root may make it
      {"owners/missing", true},
      {"roots/file", false},
      {"linkToRoots", true},
      {"linkToOthers", false},
      {"roots/upToOthers", false},        // a relative target, walked from the link's folder
      {"owners/linkOfOwners", true},
      {"others/linkOfOthers", false},     // the link's owner could point it elsewhere
      {"roots/../others", false},
      {"others/../roots", false},         // passes through another's folder on the way
   };
   for (const Case &c : cases) {
      // Fresh for each path, so that a reason left by an earlier refusal cannot pass for this
      // one's.
      std::string why;
      EXPECT_EQ(TrustedFolder_Check(Path(c.relative), kOwner, &why), c.trusted) << c.relative << ": " << why;
      if (!c.trusted) {
         EXPECT_FALSE(why.empty()) << c.relative;
      }
   }
   std::string why;
   EXPECT_FALSE(TrustedFolder_Check("relative/path", kOwner, &why));
   EXPECT_FALSE(TrustedFolder_Check("", kOwner, &why));
   EXPECT_TRUE(TrustedFolder_Check(Path("owners"), kOwner, &why));
   EXPECT_FALSE(TrustedFolder_Check(Path("owners"), kOther, &why)) << "the owner counts, not any user";
}

}  // namespace
