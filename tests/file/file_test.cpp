/*
 * Runs the File_* functions on real files and compares return values, errno, queued messages, log
 * text and what is left on disk. Work that needs another user, a mount or a time limit happens in
 * a child process, which prints its findings as one text for the parent to compare, and exits with
 * a non-zero status if its setup fails. PlantTree and PlantCopyTree build the source trees, while
 * Listing and SameTree read the outcome back. Messages pile up per thread until
 * TakePendingMessages drains them, so a test must drain the ones it does not check before it looks
 * at the ids of a later call.
 */
#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <stdio.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "file/file.h"
#include "fileTestSupport.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"

TEST(FileTests, TypesFollowLinksAndExistenceNeedsATarget)
{
   ScratchDir dir;
   std::string file = dir.WriteFile("f", "x");
   std::string sub = dir.Join("d");
   Mkdir(sub);
   // The link texts are relative, so the kernel resolves them from the folder that holds the link,
   // whatever the current directory is.
   Symlink("f", dir.Join("toFile"));
   Symlink("d", dir.Join("toDir"));
   Symlink("missing", dir.Join("dangling"));

   EXPECT_TRUE(File_PathExists(file.c_str()));
   EXPECT_TRUE(File_PathExists(dir.Join("toFile").c_str()));
   EXPECT_FALSE(File_PathExists(dir.Join("dangling").c_str()));
   EXPECT_TRUE(File_IsRegularFile(dir.Join("toFile").c_str()));
   EXPECT_FALSE(File_IsRegularFile(sub.c_str()));
   EXPECT_TRUE(File_IsDirectoryPath(dir.Join("toDir").c_str()));
   EXPECT_TRUE(File_IsDirectory(sub.c_str()));
   EXPECT_FALSE(File_IsDirectoryPath(file.c_str()));
   EXPECT_FALSE(File_IsDirectoryPath(dir.Join("dangling").c_str()));

   uint32_t mode = 0;
   ASSERT_EQ(chmod(file.c_str(), 0640), 0);
   EXPECT_TRUE(File_GetModeBits(file.c_str(), &mode));
   // The result carries the file type as well as the permissions: S_IFREG (0100000) with 0640
   // gives 0100640.
   EXPECT_EQ(mode, (uint32_t)(S_IFREG | 0640));
   EXPECT_FALSE(File_GetModeBits(dir.Join("missing").c_str(), &mode));
   EXPECT_EQ(errno, ENOENT);
}

// File_PathExists answers for the real user, as access() does, and File_IsRegularFile for the
// effective user, as stat() does. The same path therefore prints 0 and then 1.
TEST(FileTests, ExistenceIsJudgedForTheRealUser)
{
   SKIP_UNLESS_ROOT();
   ScratchDir dir;
   // Mode 0700 denies other users the search of this folder, so for user 65534 the lookup fails
   // before it reaches f.
   Mkdir(dir.Join("rootOnly"), 0700);
   std::string file = dir.WriteFile("rootOnly/f", "");
   // The user ids change in a child only, so the test process stays root for the tests that
   // follow.
   ChildResult child = RunInChild([&] {
      // Real user nobody, effective user root: the path is there for root only.
      if (setresuid(65534, 0, 0) != 0) {
         _exit(2);
      }
      printf("%d %d", File_PathExists(file.c_str()), File_IsRegularFile(file.c_str()));
   });
   ASSERT_TRUE(child.exited && child.exitStatus == 0) << child.err;
   EXPECT_EQ(child.out, "0 1");
}

TEST(FileTests, DirectoryContentTests)
{
   ScratchDir dir;
   std::string empty = dir.Join("empty");
   std::string sf = dir.Join("sf");
   Mkdir(empty);
   Mkdir(sf);
   dir.WriteFile("sf/a.sf", "");
   dir.WriteFile("sf/b.sf", "");

   EXPECT_TRUE(File_DirectoryIsEmpty(empty.c_str()));
   EXPECT_FALSE(File_DirectoryIsEmpty(sf.c_str()));
   // False does not prove that the folder has entries: a missing folder gives the same answer.
   EXPECT_FALSE(File_DirectoryIsEmpty(dir.Join("missing").c_str()));
   // An empty folder passes, since no entry breaks the rule; a missing one fails, as the last
   // check shows.
   EXPECT_TRUE(File_DirectoryHasOnlySfEntries(empty.c_str()));
   EXPECT_TRUE(File_DirectoryHasOnlySfEntries(sf.c_str()));
   // The suffix is compared with case, so this one name spoils a folder that passed a moment ago.
   dir.WriteFile("sf/c.SF", "");
   EXPECT_FALSE(File_DirectoryHasOnlySfEntries(sf.c_str()));
   EXPECT_FALSE(File_DirectoryHasOnlySfEntries(dir.Join("missing").c_str()));
}

TEST(FileTests, PathContainsSymlinkLooksAtEveryLevel)
{
   ScratchDir dir;
   Mkdir(dir.Join("real"));
   Mkdir(dir.Join("real/sub"));
   Symlink("real", dir.Join("link"));

   EXPECT_FALSE(File_PathContainsSymlink(dir.Join("real/sub").c_str()));
   EXPECT_TRUE(File_PathContainsSymlink(dir.Join("link").c_str()));
   // The link is met before the missing last component, so the answer is true although the whole
   // path does not exist.
   EXPECT_TRUE(File_PathContainsSymlink(dir.Join("link/sub/missing").c_str()));
   EXPECT_FALSE(File_PathContainsSymlink("x"));
}

TEST(FileTests, PathIsWithinComparesWholeComponents)
{
   ScratchDir dir;
   std::string a = dir.Join("a");
   Mkdir(a);
   Mkdir(dir.Join("a/b"));
   Mkdir(dir.Join("a/bc"));
   Symlink("a/b", dir.Join("lb"));

   // A bare prefix comparison would get the first row wrong, because "a/b" is a textual prefix of
   // "a/bc". In the row with "missing/../../outside" the path climbs from a/b/missing to a/b and
   // then to a, so it ends at a/outside, beyond the base. In the last row the base itself reduces
   // to a/b, which does not hold a/bc.
   struct Case {
      std::string base;
      std::string path;
      bool within;
   } cases[] = {
      {a + "/b", a + "/bc", false},
      {a + "/b", a + "/b", true},
      {a + "/b", a + "/b/c/missing", true},
      {a + "/b/", a + "/b/x", true},
      {a + "/b", dir.Join("lb/x"), true},  // full paths resolve the link
      {"/", a, true},
      {a + "/b/c", a + "/b", false},
      // ".." below a component that does not exist yet still climbs.
      {a + "/b", a + "/b/missing/../../outside", false},
      {a + "/b", a + "/b/missing/../inside", true},
      {a + "/b/missing/..", a + "/bc", false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(File_PathIsWithin(c.base.c_str(), c.path.c_str()), c.within) << c.base << " / " << c.path;
   }
}

TEST(FileRemove, RemovesTheLinkNotItsTarget)
{
   ScratchDir dir;
   std::string target = dir.WriteFile("target", "keep");
   Symlink(target, dir.Join("abs"));
   Symlink("target", dir.Join("rel"));

   // Both variants act on the link name itself; the content check at the end shows that neither
   // the absolute nor the relative link was followed.
   EXPECT_EQ(File_Remove(dir.Join("abs").c_str()), 0);
   EXPECT_EQ(File_RemoveIfPresent(dir.Join("rel").c_str()), 0);
   EXPECT_FALSE(Exists(dir.Join("abs")));
   EXPECT_FALSE(Exists(dir.Join("rel")));
   EXPECT_EQ(dir.ReadFile("target"), "keep");
}

TEST(FileRemove, FollowingLinkRemovesTheTargetOnlyWhenAsked)
{
   ScratchDir dir;
   Mkdir(dir.Join("sub"));
   dir.WriteFile("sub/target", "x");
   // This file has the target's name but lies one folder up, so resolving the link text from the
   // wrong folder would delete it and show.
   dir.WriteFile("target", "decoy");
   // The relative text is read from the link's own folder, not from the current directory.
   Symlink("target", dir.Join("sub/link"));
   Symlink("gone", dir.Join("sub/dangling"));

   EXPECT_EQ(File_RemoveFollowingLink(dir.Join("sub/link").c_str()), 0);
   // Only the target goes. The link stays behind and now dangles, which is why the check uses
   // IsLink and not an existence test that follows links.
   EXPECT_TRUE(IsLink(dir.Join("sub/link")));
   EXPECT_FALSE(Exists(dir.Join("sub/target")));
   EXPECT_EQ(dir.ReadFile("target"), "decoy");

   // With no target to remove, the dangling link itself is removed and the call still reports
   // success. Only a name with nothing at all behind it gives ENOENT, as in the last check.
   EXPECT_EQ(File_RemoveFollowingLink(dir.Join("sub/dangling").c_str()), 0);
   EXPECT_FALSE(Exists(dir.Join("sub/dangling")));
   EXPECT_EQ(File_RemoveFollowingLink(dir.Join("sub/none").c_str()), ENOENT);
}

TEST(FileRemove, ResultsAndErrnoOfEachVariant)
{
   ScratchDir dir;
   std::string missing = dir.Join("missing");

   // Cleared so that the ENOENT seen afterwards must come from this call and not from an earlier
   // one.
   errno = 0;
   EXPECT_EQ(File_Remove(missing.c_str()), ENOENT);
   EXPECT_EQ(errno, ENOENT);
   errno = 0;
   EXPECT_EQ(File_RemoveNoFollow(missing.c_str()), ENOENT);
   EXPECT_EQ(errno, ENOENT);
   // A planted odd value: finding 0 afterwards proves that the call resets errno when the file is
   // already gone, instead of leaving it alone.
   errno = 1234;
   EXPECT_EQ(File_RemoveIfPresent(missing.c_str()), 0);
   EXPECT_EQ(errno, 0);
   EXPECT_EQ(File_RemoveCode(missing.c_str()), ENOENT);
   // This variant reports as unlink() does, with -1 and the reason in errno, whereas
   // File_RemoveCode returns the error number itself.
   EXPECT_EQ(File_RemoveStatus(missing.c_str()), -1);
   EXPECT_EQ(errno, ENOENT);
   EXPECT_EQ(File_Remove(nullptr), EFAULT);
   EXPECT_EQ(errno, EFAULT);

   std::string file = dir.WriteFile("f", "");
   EXPECT_EQ(File_RemoveStatus(file.c_str()), 0);
   EXPECT_FALSE(Exists(file));

   Mkdir(dir.Join("d"));
   // A directory is refused with EISDIR and stays, which the next line relies on to remove it. The
   // second removal then fails because it is gone.
   EXPECT_EQ(File_Remove(dir.Join("d").c_str()), EISDIR);
   EXPECT_TRUE(File_RemoveEmptyDirectory(dir.Join("d").c_str()));
   EXPECT_FALSE(File_RemoveEmptyDirectory(dir.Join("d").c_str()));
}

TEST(FileDirectories, SingleDirectories)
{
   ScratchDir dir;
   std::string d = dir.Join("d");
   EXPECT_TRUE(File_CreateDirectoryWithMode(d.c_str(), 0700));
   struct stat st;
   ASSERT_EQ(stat(d.c_str(), &st), 0);
   // The umask can only clear bits, and 0700 has none for group or others, so a usual umask such
   // as 022 leaves the mode as asked.
   EXPECT_EQ(st.st_mode & 0777, 0700u);
   // The strict call fails on a directory that is already there, while File_MakeOrAcceptDirectory
   // below takes the same path as success.
   EXPECT_FALSE(File_CreateDirectory(d.c_str()));
   EXPECT_EQ(errno, EEXIST);

   EXPECT_TRUE(File_MakeOrAcceptDirectory(d.c_str()));
   EXPECT_TRUE(File_MakeOrAcceptDirectory(dir.Join("new").c_str(), 0750));
   std::string file = dir.WriteFile("f", "");
   // Acceptance covers directories only: a regular file in the way is reported as ENOTDIR, not as
   // the EEXIST that a plain mkdir gives.
   EXPECT_FALSE(File_MakeOrAcceptDirectory(file.c_str()));
   EXPECT_EQ(errno, ENOTDIR);
   // Missing parents are not created here; that is left to the hierarchy calls.
   EXPECT_FALSE(File_MakeOrAcceptDirectory(dir.Join("missing/x").c_str()));
   EXPECT_EQ(errno, ENOENT);
}

TEST(FileDirectories, HierarchyReportsTheTopmostCreated)
{
   ScratchDir dir;
   std::string path = dir.Join("a/b/c");
   // Starts as a non-null junk pointer so that the checks show the call writing it in every case,
   // with a path or with null.
   char *topmost = (char *)"stale";
   EXPECT_TRUE(File_CreateDirectoryHierarchy(path.c_str(), &topmost));
   // All of a, a/b and a/b/c are new, so the highest one, a, is reported. Removing that one tree
   // would undo the whole call.
   EXPECT_EQ(TakeText(topmost), dir.Join("a"));
   EXPECT_TRUE(File_IsDirectoryPath(path.c_str()));

   topmost = (char *)"stale";
   // Only d is new. The reported text keeps the doubled slash from the input but drops the
   // trailing one.
   EXPECT_TRUE(File_CreateDirectoryHierarchyEx((path + "//d/").c_str(), 0700, &topmost));
   EXPECT_EQ(TakeText(topmost), path + "//d");

   topmost = (char *)"stale";
   EXPECT_TRUE(File_CreateDirectoryHierarchy(path.c_str(), &topmost));
   // Null together with a true result means that every level existed already, so there is nothing
   // for the caller to undo.
   EXPECT_EQ(topmost, nullptr);
   // An empty or null path has no level to create and counts as success, and the output pointer
   // may be null as well.
   EXPECT_TRUE(File_CreateDirectoryHierarchy("", nullptr));
   EXPECT_TRUE(File_CreateDirectoryHierarchy(nullptr, nullptr));
}

TEST(FileDirectories, HierarchyStopsAtAFileAndLogs)
{
   ScratchDir dir;
   Mkdir(dir.Join("a"));
   dir.WriteFile("a/b", "");
   LogCapture log(LogCapture::kAllLevels);
   char *topmost = (char *)"stale";
   // Level a exists and a/b is a file, so the walk ends there: the log line names a/b and not the
   // full path, and topmost becomes null because nothing was made.
   EXPECT_FALSE(File_CreateDirectoryHierarchy(dir.Join("a/b/c").c_str(), &topmost));
   EXPECT_EQ(errno, ENOTDIR);
   EXPECT_EQ(topmost, nullptr);
   EXPECT_EQ(log.Text(), "FILE: File_CreateDirectoryHierarchyEx: Failure on '" + dir.Join("a/b") +
                            "'. Error = " + std::to_string(ENOTDIR) + "\n");
}

TEST(FileDirectories, AFailedHierarchyRemovesTheLevelsItMade)
{
   ScratchDir dir;
   Mkdir(dir.Join("kept"));
   // One byte above the limit for a single name, so creating this level fails for any user, root
   // included.
   std::string tooLong(NAME_MAX + 1, 'n');
   char *topmost = (char *)"stale";
   // The levels new and newer are made before the third one fails, and both are taken away again.
   // The folder kept was there before the call, so it stays. errno must still hold the reason of
   // the failed level after that cleanup.
   EXPECT_FALSE(File_CreateDirectoryHierarchy(dir.Join("kept/new/newer/" + tooLong).c_str(), &topmost));
   EXPECT_EQ(errno, ENAMETOOLONG);
   EXPECT_EQ(topmost, nullptr);
   EXPECT_EQ(DirectoryEntries(dir.Path()), std::set<std::string>{"kept"});
   EXPECT_TRUE(DirectoryEntries(dir.Join("kept")).empty());
}

TEST(FileSpecial, AFifoOrDeviceIsNoFileToSizeOrCopy)
{
   ScratchDir dir;
   std::string fifo = dir.Join("fifo");
   ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
   // Nobody writes to the FIFO: opening it to read would wait for ever, and the child would be killed.
   ChildOptions quick;
   quick.timeoutSeconds = 20;
   ChildResult child = RunInChild(
      [&] {
         // The device covers the case where opening does not block: /dev/null would read as an
         // empty file, so -1 and EINVAL show that the type is what gets refused.
         for (const char *source : {fifo.c_str(), "/dev/null"}) {
            int64_t size = File_SizeViaOpen(source);
            bool copied = File_Copy(source, dir.Join("copy").c_str(), true);
            // Saved at once, because taking the messages and printing may change errno.
            int error = errno;
            PendingMessages messages = TakePendingMessages();
            printf("%lld %d %d %s|", (long long)size, copied, error == EINVAL, messages.ids.c_str());
         }
      },
      quick);
   ASSERT_TRUE(child.exited && child.exitStatus == 0) << "timed out: " << child.timedOut;
   EXPECT_EQ(child.out, "-1 0 1 msg.File.Copy.open.failure|-1 0 1 msg.File.Copy.open.failure|");
   // The overwrite flag was set, yet no file named copy appears: the source is refused before a
   // destination is left behind.
   EXPECT_EQ(DirectoryEntries(dir.Path()), std::set<std::string>{"fifo"});
}

/* A tree of files, folders and links, with a link that leads out of it. */
static void
PlantTree(const ScratchDir &dir, const std::string &root)
{
   Mkdir(dir.Join(root));
   Mkdir(dir.Join(root + "/sub"));
   Mkdir(dir.Join(root + "/sub/deeper"));
   dir.WriteFile(root + "/f", "1");
   dir.WriteFile(root + "/sub/g", "2");
   dir.WriteFile(root + "/sub/deeper/h", "3");
   // The link is absolute, so it leads to the same outside folder from whatever root is planted.
   // symlink() does not check its target, so callers that never make that folder simply get a
   // dangling link.
   Symlink(dir.Join("outside"), dir.Join(root + "/sub/out"));
   Symlink("nowhere", dir.Join(root + "/dangling"));
}

TEST(FileDeleteTree, NeverFollowsLinksOutOfTheTree)
{
   ScratchDir dir;
   Mkdir(dir.Join("outside"));
   dir.WriteFile("outside/precious", "p");
   PlantTree(dir, "t");

   // Clearing empties the folder but keeps it, while File_RemoveDirectoryTree further down takes
   // the folder as well.
   EXPECT_TRUE(File_ClearDirectory(dir.Join("t").c_str()));
   EXPECT_TRUE(File_DirectoryIsEmpty(dir.Join("t").c_str()));
   EXPECT_EQ(dir.ReadFile("outside/precious"), "p");

   PlantTree(dir, "u");
   EXPECT_TRUE(File_RemoveDirectoryTree(dir.Join("u").c_str()));
   EXPECT_FALSE(Exists(dir.Join("u")));
   EXPECT_EQ(dir.ReadFile("outside/precious"), "p");

   errno = 0;
   // A tree that is not there counts as removed. The same holds for a path below a regular file,
   // where the lookup ends in ENOTDIR, but naming the regular file itself is an error.
   EXPECT_TRUE(File_ClearDirectory(dir.Join("missing").c_str()));
   EXPECT_TRUE(File_RemoveDirectoryTree(dir.Join("outside/precious/x").c_str()));
   EXPECT_FALSE(File_RemoveDirectoryTree(dir.Join("outside/precious").c_str()));
   EXPECT_EQ(errno, ENOTDIR);
}

TEST(FileDeleteTree, AnUnreadableFolderFailsButEverythingElseGoes)
{
   // Root is needed to give the folders away and to switch the child to another user.
   SKIP_UNLESS_ROOT();
   ScratchDir dir;
   PlantTree(dir, "t");
   Mkdir(dir.Join("t/sub/locked"));
   dir.WriteFile("t/sub/locked/secret", "s");
   ChildResult child = RunInChild(
      [&] {
         // The tree becomes the child's own, except the locked folder.
         for (const char *p : {"t", "t/sub", "t/sub/deeper", "t/sub/locked"}) {
            if (chown(dir.Join(p).c_str(), 65534, 65534) != 0) {
               _exit(2);
            }
         }
         // Mode 0 denies even the owner listing and searching, so the file inside cannot be
         // reached. It is set while the child is still root, and it only bites after the switch of
         // user, since root ignores it.
         chmod(dir.Join("t/sub/locked").c_str(), 0);
         // The group ids go first: once user id 0 is given up, the process may no longer change
         // them.
         if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(3);
         }
         bool ok = File_RemoveDirectoryTree(dir.Join("t").c_str());
         printf("%d %d", ok, errno);
      });
   ASSERT_TRUE(child.exited && child.exitStatus == 0) << child.err;
   EXPECT_EQ(child.out, "0 " + std::to_string(EACCES));
   EXPECT_TRUE(Exists(dir.Join("t/sub/locked/secret")));
   // The failure does not end the walk: siblings of the locked folder and of its parent are gone.
   // The folders t and t/sub must stay, because the locked one is still inside them.
   for (const char *gone : {"t/f", "t/dangling", "t/sub/g", "t/sub/out", "t/sub/deeper"}) {
      EXPECT_FALSE(Exists(dir.Join(gone))) << gone;
   }
}

/* The names in a folder, sorted, with each file's content: "name=content ...". */
static std::string
Listing(const ScratchDir &dir, const std::string &folder)
{
   std::vector<std::string> names;
   char **entries;
   int count = File_DirectoryEntries(dir.Join(folder).c_str(), &entries);
   for (int i = 0; i < count; i++) {
      // Each name is an allocation of its own and is handed over one by one; the array that held
      // them is freed separately after the loop.
      names.push_back(TakeText(entries[i]));
   }
   free(entries);
   // Directory order is unspecified, so without sorting the expected texts could not be fixed
   // strings.
   std::sort(names.begin(), names.end());
   std::string text;
   for (const std::string &name : names) {
      // The test follows links, so a link to a regular file is listed with that file's content,
      // while folders and dangling links appear as bare names: "dangling f=1 name.log=live sub".
      bool regular = File_IsRegularFile(dir.Join(folder + "/" + name).c_str());
      text += (text.empty() ? "" : " ") + name + (regular ? "=" + dir.ReadFile(folder + "/" + name) : "");
   }
   return text;
}

/* Makes folder read-only in the child's namespace; false when the mount fails. */
static bool
MountReadOnly(const std::string &folder)
{
   // Linux takes no read-only flag on the first bind, hence the two steps. The bind turns the
   // folder into a mount of its own, and the remount with MS_BIND then makes just that mount
   // read-only, not the whole file system beneath it.
   return mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
          mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

TEST(FileReadOnly, FailuresCarryEROFSAndChangeNothing)
{
   ScratchDir dir;
   PlantTree(dir, "ro");
   dir.WriteFile("ro/name.log", "live");
   ChildResult child = RunInPrivateMounts([&] {
      if (!MountReadOnly(dir.Join("ro"))) {
         _exit(2);
      }
      // Capture starts inside the child, since the lines are logged in that process; they reach
      // the parent as part of the printed text.
      LogCapture log(LogCapture::kAllLevels);
      printf("remove=%d ", File_Remove(dir.Join("ro/f").c_str()));
      // The result is stored first because the order in which printf's arguments are evaluated is
      // unspecified; errno could otherwise be read before the call runs.
      bool made = File_CreateDirectoryHierarchy(dir.Join("ro/new/deeper").c_str(), nullptr);
      printf("mkdirs=%d/%d ", made, errno);
      bool cleared = File_ClearDirectory(dir.Join("ro").c_str());
      printf("clear=%d/%d ", cleared, errno);
      File_RotateOldCopies(dir.Join("ro/name.log").c_str(), 2, false, nullptr);
      printf("|%s", log.Text().c_str());
   });
   SKIP_IF_NO_PRIVATE_MOUNTS(child);
   ASSERT_TRUE(child.exited && child.exitStatus == 0) << child.err;
   std::string erofs = std::to_string(EROFS);
   std::string ro = dir.Join("ro");
   EXPECT_EQ(child.out, "remove=" + erofs + " mkdirs=0/" + erofs + " clear=0/" + erofs +
                           " |FILE: File_CreateDirectoryHierarchyEx: Failure on '" + ro + "/new'. Error = " + erofs +
                           // Only the copies that exist are moved; here that is the file alone.
                           "\n" +
                           "FILE: FileRotateByRename: rename of " + ro + "/name.log -> " + ro +
                           "/name-0.log failed: Read-only file system\n");
   // The parent lists the folder outside the child's mounts and finds every planted entry in
   // place, with name.log under its old name.
   EXPECT_EQ(Listing(dir, "ro"), "dangling f=1 name.log=live sub");
}

TEST(FileCopy, CopiesContentAndRefusesAnExistingNameWithoutOverwrite)
{
   ScratchDir dir;
   // Three full chunks and 17 bytes more make the copy loop run several times and end on a short
   // read.
   std::string big(3 * FILE_COPY_CHUNK_SIZE + 17, 'b');
   for (size_t i = 0; i < big.size(); i++) {
      // A cycle of 23 letters replaces the single repeated one, so that chunks written in the
      // wrong order can show up as different content.
      big[i] = (char)('a' + i % 23);
   }
   std::string source = dir.WriteFile("src", big);
   std::string destination = dir.Join("dst");

   EXPECT_TRUE(File_Copy(source.c_str(), destination.c_str(), false));
   EXPECT_EQ(dir.ReadFile("dst"), big);
   struct stat st;
   ASSERT_EQ(stat(destination.c_str(), &st), 0);
   // A destination that did not exist is created for its owner alone.
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   EXPECT_EQ(TakePendingMessages().ids, "");

   dir.WriteFile("dst", "old");
   // The existing file is refused with a message and keeps its content. This list holds one id
   // because the check above had already drained the list.
   EXPECT_FALSE(File_Copy(source.c_str(), destination.c_str(), false));
   EXPECT_EQ(dir.ReadFile("dst"), "old");
   PendingMessages messages = TakePendingMessages();
   EXPECT_EQ(messages.ids, "msg.File.CopyFromFdToName.create.failure");
   EXPECT_EQ(messages.text, "Unable to create a new '" + destination + "' file: The file already exists.\n\n");

   // Overwriting is allowed here, so the failure can only come from the source; the message names
   // the source path and read access.
   EXPECT_FALSE(File_Copy(dir.Join("missing").c_str(), destination.c_str(), true));
   messages = TakePendingMessages();
   EXPECT_EQ(messages.ids, "msg.File.Copy.open.failure");
   EXPECT_EQ(messages.text,
             "Unable to open the '" + dir.Join("missing") + "' file for read access: Could not find the file.\n\n");
}

TEST(FileCopy, OverwriteReplacesOurFileKeepingItsPermissions)
{
   ScratchDir dir;
   std::string source = dir.WriteFile("src", "new content");
   std::string destination = dir.WriteFile("dst", "old");
   // An uncommon mode, neither the 0600 of a fresh copy nor a usual default, so finding it
   // afterwards proves that it was carried over from the old file.
   ASSERT_EQ(chmod(destination.c_str(), 0754), 0);

   EXPECT_TRUE(File_Copy(source.c_str(), destination.c_str(), true));
   EXPECT_EQ(dir.ReadFile("dst"), "new content");
   struct stat st;
   ASSERT_EQ(stat(destination.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0754u);
   EXPECT_EQ(st.st_uid, geteuid());

   // Copying a file onto itself leaves it whole.
   EXPECT_TRUE(File_Copy(source.c_str(), source.c_str(), true));
   EXPECT_EQ(dir.ReadFile("src"), "new content");
   EXPECT_EQ(Listing(dir, ""), "dst=new content src=new content");  // no temporary left behind
}

TEST(FileCopy, ReplacingSomeoneElsesFileKeepsTheCopyOurs)
{
   SKIP_UNLESS_ROOT();
   ScratchDir dir;
   std::string source = dir.WriteFile("src", "secret");
   ASSERT_EQ(chmod(source.c_str(), 0600), 0);
   std::string destination = dir.WriteFile("dst", "theirs");
   // The owner is changed before the mode because chown may clear the set-user-ID bit that the
   // next line sets.
   ASSERT_EQ(chown(destination.c_str(), 65534, 65534), 0);
   ASSERT_EQ(chmod(destination.c_str(), 04766), 0);

   EXPECT_TRUE(File_Copy(source.c_str(), destination.c_str(), true));
   EXPECT_EQ(dir.ReadFile("dst"), "secret");
   struct stat st;
   ASSERT_EQ(stat(destination.c_str(), &st), 0);
   // The old file belonged to someone else, so neither its owner nor its mode is taken over.
   // Keeping 04766 would leave a root-owned set-user-ID file that everyone can read and write,
   // with the secret in it.
   EXPECT_EQ(st.st_uid, 0u);
   EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(FileCopy, APlantedLinkAtTheDestinationIsReplacedNotFollowed)
{
   ScratchDir dir;
   std::string source = dir.WriteFile("src", "copy");
   std::string victim = dir.WriteFile("victim", "precious");
   // A mode that stands out: if the copy took its permissions from the link's target, the last
   // check would find 0666 instead of 0600.
   ASSERT_EQ(chmod(victim.c_str(), 0666), 0);
   Symlink(victim, dir.Join("dst"));

   // Without overwrite the link's own name counts as taken, and nothing is written through it to
   // the victim.
   EXPECT_FALSE(File_Copy(source.c_str(), dir.Join("dst").c_str(), false));
   EXPECT_EQ(dir.ReadFile("victim"), "precious");
   // Drops the message of the refused copy, which this test does not check.
   TakePendingMessages();

   EXPECT_TRUE(File_Copy(source.c_str(), dir.Join("dst").c_str(), true));
   EXPECT_FALSE(IsLink(dir.Join("dst")));
   EXPECT_EQ(dir.ReadFile("dst"), "copy");
   EXPECT_EQ(dir.ReadFile("victim"), "precious");
   struct stat st;
   ASSERT_EQ(stat(dir.Join("dst").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0600u);  // a new file, not one that takes the target's place
}

TEST(FileCopy, AFullFileSystemKeepsTheOldDestination)
{
   ScratchDir dir;
   Mkdir(dir.Join("mnt"));
   // 256 KB cannot fit into the 64 KB file system mounted below, so the write fails part of the
   // way through.
   std::string source = dir.WriteFile("src", std::string(256 * 1024, 's'));
   ChildResult child = RunInPrivateMounts([&] {
      std::string mnt = dir.Join("mnt");
      if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
         _exit(2);
      }
      // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
      // file before the copy starts.
      std::ofstream(mnt + "/dst") << "old";
      bool copied = File_Copy(source.c_str(), (mnt + "/dst").c_str(), true);
      PendingMessages messages = TakePendingMessages();
      std::ifstream in(mnt + "/dst");
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The last number counts the entries of the mount, with null passed because the names are
      // not needed. 1 means that dst alone is there and the partly written copy is gone.
      printf("%d %s|%s|%s|%d", copied, content.c_str(), messages.ids.c_str(), messages.text.c_str(),
             File_DirectoryEntries(mnt.c_str(), nullptr));
   });
   SKIP_IF_NO_PRIVATE_MOUNTS(child);
   ASSERT_TRUE(child.exited && child.exitStatus == 0) << child.err;
   EXPECT_EQ(child.out, "0 old|msg.File.CopyFromFdToFd.write.failure|Write error: There is no space left on the "
                        "device.\n\n|1");
}

TEST(FileCopy, AFolderTheUserMayNotWriteRefusesBothKinds)
{
   SKIP_UNLESS_ROOT();
   ScratchDir dir;
   // Root owns this folder, so other users can list it and enter it but cannot create or replace
   // names in it.
   Mkdir(dir.Join("closed"), 0755);
   std::string source = dir.WriteFile("src", "s");
   // The source must be readable to the child, or the copy would fail on the source and never
   // reach the destination.
   ASSERT_EQ(chmod(source.c_str(), 0644), 0);
   dir.WriteFile("closed/existing", "old");
   ChildResult child = RunInChild(
      [&] {
         // Both rounds fail under the same id but for different reasons. Without overwrite the
         // existing name is the obstacle; with it, a new file has to be made in the folder, and
         // that is denied.
         for (bool overwrite : {false, true}) {
            bool copied = File_Copy(source.c_str(), dir.Join("closed/existing").c_str(), overwrite);
            PendingMessages messages = TakePendingMessages();
            printf("%d %s|%s|", copied, messages.ids.c_str(), messages.text.c_str());
         }
      },
      ChildOptions{true, 60});
   ASSERT_TRUE(child.exited && child.exitStatus == 0) << child.err;
   std::string refused = "msg.File.CopyFromFdToName.create.failure|Unable to create a new '" +
                         dir.Join("closed/existing") + "' file: ";
   EXPECT_EQ(child.out, "0 " + refused + "The file already exists.\n\n|0 " + refused +
                           "Insufficient permission to access the file.\n\n|");
   EXPECT_EQ(dir.ReadFile("closed/existing"), "old");
}

TEST(FileCopy, FromAnOpenFile)
{
   ScratchDir dir;
   std::string source = dir.WriteFile("src", "0123456789");
   FileIODescriptor fd;
   FileIO_InitRecord(&fd);
   ASSERT_EQ(FileIO_OpenDefault(&fd, source.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN), FILEIO_SUCCESS);
   // The copy starts at the descriptor's current position, not at the beginning: skipping 4 of 10
   // bytes leaves "456789".
   ASSERT_EQ(FileIO_SeekTo(&fd, 4, FILEIO_SEEK_BEGIN), 4);
   EXPECT_TRUE(File_CopyFromFdToName(dir.Join("rest").c_str(), fd, false));
   // The copy does not close the source, so the caller still has to.
   FileIO_CloseRecord(&fd);
   EXPECT_EQ(dir.ReadFile("rest"), "456789");

   // A source that cannot be read: the new destination does not stay.
   FileIODescriptor writeOnly;
   FileIO_InitRecord(&writeOnly);
   // Opening for writing only lets the open succeed and the first read fail, at a point where the
   // destination has already been created.
   ASSERT_EQ(FileIO_OpenDefault(&writeOnly, source.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN), FILEIO_SUCCESS);
   EXPECT_FALSE(File_CopyFromFdToName(dir.Join("none").c_str(), writeOnly, false));
   FileIO_CloseRecord(&writeOnly);
   EXPECT_FALSE(Exists(dir.Join("none")));
   EXPECT_EQ(TakePendingMessages().ids, "msg.File.CopyFromFdToFd.read.failure");
}

/* A tree of files, folders and links of every kind. */
static void
PlantCopyTree(const ScratchDir &dir, const std::string &root)
{
   PlantTree(dir, root);
   // The target need not exist on the machine: the trees are compared by link text, and the link
   // is not opened.
   Symlink("/etc/hostname", dir.Join(root + "/absolute"));
   // Resolved from the folder sub, this text leads back to the f at the top of the same tree, so a
   // copied link points into the copy.
   Symlink("../f", dir.Join(root + "/sub/relative"));
}

/* diff -r without following links: true when both trees are the same. */
static bool
SameTree(const std::string &a, const std::string &b)
{
   // The single quotes keep spaces in the paths from splitting the arguments; a path with a quote
   // in it would break the command. diff exits with 0 only for equal trees, so a difference and a
   // failure to run both come out as false.
   std::string command = "diff -r --no-dereference '" + a + "' '" + b + "' >/dev/null 2>&1";
   return system(command.c_str()) == 0;
}

TEST(FileCopyTree, CopiesLinksAsLinks)
{
   ScratchDir dir;
   Mkdir(dir.Join("outside"));
   PlantCopyTree(dir, "src");
   // The destination folder has to exist beforehand, and it receives the contents of src directly,
   // not a folder named src.
   Mkdir(dir.Join("dst"));
   EXPECT_TRUE(File_CopyTree(dir.Join("src").c_str(), dir.Join("dst").c_str(), false, false));
   EXPECT_TRUE(SameTree(dir.Join("src"), dir.Join("dst")));
   char buffer[64] = {};
   // readlink() writes no terminator. The zeroed buffer with its last byte held back keeps the
   // text a valid string.
   ASSERT_GT(readlink(dir.Join("dst/sub/relative").c_str(), buffer, sizeof buffer - 1), 0);
   EXPECT_STREQ(buffer, "../f");

   // Existing files stay without overwrite; the copy stops with a message.
   dir.WriteFile("dst/f", "kept");
   EXPECT_FALSE(File_CopyTree(dir.Join("src").c_str(), dir.Join("dst").c_str(), false, false));
   EXPECT_EQ(dir.ReadFile("dst/f"), "kept");
   // Dropped so that the ids checked next belong to the refused source alone.
   TakePendingMessages();
   EXPECT_FALSE(File_CopyTree(dir.Join("src/f").c_str(), dir.Join("dst").c_str(), false, false));
   PendingMessages messages = TakePendingMessages();
   EXPECT_EQ(messages.ids, "msg.File.CopyTree.source.notDirectory");
   EXPECT_EQ(messages.text, "Source path '" + dir.Join("src/f") + "' is not a directory.\n");
   EXPECT_FALSE(File_CopyTree(dir.Join("src").c_str(), dir.Join("missing").c_str(), false, false));
   EXPECT_EQ(TakePendingMessages().ids, "msg.File.CopyTree.dest.notDirectory");
}

TEST(FileCopyTree, FollowingLinksCopiesWhatTheyPointTo)
{
   ScratchDir dir;
   Mkdir(dir.Join("src"));
   dir.WriteFile("target", "t");
   Symlink(dir.Join("target"), dir.Join("src/link"));
   Mkdir(dir.Join("dst"));
   // The last argument makes the copy follow links, so dst/link becomes a regular file with the
   // target's content.
   EXPECT_TRUE(File_CopyTree(dir.Join("src").c_str(), dir.Join("dst").c_str(), false, true));
   EXPECT_FALSE(IsLink(dir.Join("dst/link")));
   EXPECT_EQ(dir.ReadFile("dst/link"), "t");

   Symlink("nowhere", dir.Join("src/dangling"));
   // Overwrite is on because dst/link is left from the first copy and would otherwise stop this
   // one. The only obstacle left is the link that leads nowhere.
   EXPECT_FALSE(File_CopyTree(dir.Join("src").c_str(), dir.Join("dst").c_str(), true, true));
   PendingMessages messages = TakePendingMessages();
   // The space inside the id belongs to it, so code that matches the id must contain it too.
   EXPECT_EQ(messages.ids, "msg.File.CopyTree.stat .failure");
}

TEST(FileTreeSize, CountsFilesAndLinksWithoutFollowingThem)
{
   ScratchDir dir;
   Mkdir(dir.Join("t"));
   Mkdir(dir.Join("t/sub"));
   dir.WriteFile("t/a", std::string(1000, 'a'));
   dir.WriteFile("t/sub/b", std::string(234, 'b'));
   Symlink("/", dir.Join("t/root"));       // 1 byte of link text, not the whole file system
   Symlink("..", dir.Join("t/sub/up"));    // 2 bytes, not the tree again
   // The sum is 1237 bytes: two files and the text lengths of two links. The folders themselves
   // add nothing.
   EXPECT_EQ(File_GetTreeSize(dir.Join("t").c_str()), 1000 + 234 + 1 + 2);
   EXPECT_EQ(File_GetTreeSize(dir.Join("t/a").c_str()), 1000);
   EXPECT_EQ(File_GetTreeSize(dir.Join("missing").c_str()), -1);
   EXPECT_EQ(File_SizeViaOpen(dir.Join("t/a").c_str()), 1000);
   EXPECT_EQ(File_SizeViaOpen(nullptr), -1);
}

TEST(FileMove, AcrossFileSystemsFallsBackToCopying)
{
   ScratchDir dir;
   Mkdir(dir.Join("mnt"));
   Mkdir(dir.Join("outside"));
   PlantCopyTree(dir, "tree");
   // A twin of the tree to compare with, since the original is gone once it has been moved.
   PlantCopyTree(dir, "reference");
   dir.WriteFile("file", "moved");
   dir.WriteFile("target", "stays");
   Symlink(dir.Join("target"), dir.Join("link"));
   ChildResult child = RunInPrivateMounts([&] {
      std::string mnt = dir.Join("mnt");
      // A mounted tmpfs is a file system of its own, so rename() to it fails with EXDEV and the
      // copying path has to take over.
      if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") != 0) {
         _exit(2);
      }
      // Starts as true so that the 0 printed below proves the call wrote it.
      bool byRename = true;
      bool moved = File_RenameOrCopy(dir.Join("file").c_str(), (mnt + "/file").c_str(), &byRename);
      // Read before Exists runs, because its failing lstat would set errno again. The expected 0
      // shows that the failed rename leaves no trace after a move that succeeded.
      int err = errno;
      printf("file %d %d %d %d|", moved, byRename, err, Exists(dir.Join("file")));
      // The link moves as a link, and its source name disappears while the file it points to stays
      // untouched.
      moved = File_RenameOrCopy(dir.Join("link").c_str(), (mnt + "/link").c_str(), &byRename);
      printf("link %d %d %d %d|", moved, byRename, IsLink(mnt + "/link"), Exists(dir.Join("link")));
      // The folder a does not exist on the mount yet, so the move must create the missing parent
      // as well.
      moved = File_MoveTree(dir.Join("tree").c_str(), (mnt + "/a/tree").c_str(), false, &byRename);
      printf("tree %d %d %d %d|", moved, byRename, Exists(dir.Join("tree")),
             SameTree(mnt + "/a/tree", dir.Join("reference")));
      moved = File_RenameOrCopy(dir.Join("missing").c_str(), (mnt + "/x").c_str(), &byRename);
      printf("missing %d %d|", moved, byRename);
      std::ifstream in(mnt + "/file");
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      printf("%s", content.c_str());
   });
   SKIP_IF_NO_PRIVATE_MOUNTS(child);
   ASSERT_TRUE(child.exited && child.exitStatus == 0) << child.err;
   // For the file the fields read: moved, not by rename, errno 0, source gone. The tree's last 1
   // says that the moved copy equals the reference.
   EXPECT_EQ(child.out, "file 1 0 0 0|link 1 0 0 0|tree 1 0 0 1|missing 0 0|moved");
   EXPECT_EQ(dir.ReadFile("target"), "stays");
}

TEST(FileMove, WithinAFileSystemByRename)
{
   ScratchDir dir;
   Mkdir(dir.Join("outside"));
   PlantCopyTree(dir, "tree");
   // Starts as false, the opposite of the test across file systems, so that true must come from
   // the call.
   bool byRename = false;
   EXPECT_TRUE(File_MoveTree(dir.Join("tree").c_str(), dir.Join("moved").c_str(), false, &byRename));
   EXPECT_TRUE(byRename);
   EXPECT_TRUE(File_IsDirectoryPath(dir.Join("moved/sub/deeper").c_str()));
   EXPECT_TRUE(File_RenameOrCopy(dir.Join("moved/f").c_str(), dir.Join("f2").c_str(), &byRename));
   EXPECT_TRUE(byRename);

   dir.WriteFile("plain", "");
   // Moving a tree takes a directory only; for a plain file File_RenameOrCopy is the call to use.
   EXPECT_FALSE(File_MoveTree(dir.Join("plain").c_str(), dir.Join("x").c_str(), false, &byRename));
   PendingMessages messages = TakePendingMessages();
   EXPECT_EQ(messages.ids, "msg.File.MoveTree.source.notDirectory");
}

TEST(FileMove, AFailedCopyRemovesTheDestinationItMade)
{
   ScratchDir dir;
   Mkdir(dir.Join("mnt"));
   Mkdir(dir.Join("tree"));
   dir.WriteFile("tree/readable", "r");
   dir.WriteFile("tree/secret", "s");
   ASSERT_EQ(chmod(dir.Join("tree/secret").c_str(), 0600), 0);
   // The child becomes the owner of the folder and so could delete both entries. That they survive
   // shows that a failed copy leaves the source alone.
   ASSERT_EQ(chown(dir.Join("tree").c_str(), 65534, 65534), 0);
   ChildResult child = RunInPrivateMounts([&] {
      std::string mnt = dir.Join("mnt");
      // The mount comes first because it needs the privileges that the next two calls give up.
      // Mode 0777 lets the child write there afterwards.
      if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m,mode=0777") != 0 || setresgid(65534, 65534, 65534) != 0 ||
          setresuid(65534, 65534, 65534) != 0) {
         _exit(2);
      }
      bool moved = File_MoveTree(dir.Join("tree").c_str(), (mnt + "/tree").c_str(), false, nullptr);
      PendingMessages messages = TakePendingMessages();
      printf("%d %d|%s", moved, Exists(mnt + "/tree"), messages.ids.c_str());
   });
   SKIP_IF_NO_PRIVATE_MOUNTS(child);
   ASSERT_TRUE(child.exited && child.exitStatus == 0) << child.err;
   // The ids run oldest first, so from the inside out: the file that could not be opened, the tree
   // copy, then the move. The 0 before them says that the half-made destination was removed.
   EXPECT_EQ(child.out, "0 0|msg.File.Copy.open.failure msg.File.CopyTree.copy.failure msg.File.MoveTree.copyFailed");
   EXPECT_EQ(dir.ReadFile("tree/readable"), "r");
   EXPECT_EQ(dir.ReadFile("tree/secret"), "s");
}

TEST(FileMove, TooLittleSpaceStopsBeforeCopying)
{
   ScratchDir dir;
   Mkdir(dir.Join("mnt"));
   Mkdir(dir.Join("tree"));
   // 200 KB against a mount of 64 KB; the message asks for exactly this amount.
   dir.WriteFile("tree/big", std::string(200 * 1024, 'x'));
   ChildResult child = RunInPrivateMounts([&] {
      std::string mnt = dir.Join("mnt");
      if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
         _exit(2);
      }
      bool moved = File_MoveTree(dir.Join("tree").c_str(), (mnt + "/new/tree").c_str(), false, nullptr);
      PendingMessages messages = TakePendingMessages();
      // The expected "0 1 0" means not moved, destination folder present, no entries in it. The
      // space check comes after the folder and its parent are made but before any file is copied.
      printf("%d %d %d|%s|%s", moved, File_IsDirectoryPath((mnt + "/new/tree").c_str()),
             File_DirectoryEntries((mnt + "/new/tree").c_str(), nullptr), messages.ids.c_str(), messages.text.c_str());
   });
   SKIP_IF_NO_PRIVATE_MOUNTS(child);
   ASSERT_TRUE(child.exited && child.exitStatus == 0) << child.err;
   EXPECT_EQ(child.out, "0 1 0|msg.File.MoveTree.dst .insufficientSpace|There is not enough space in the file "
                        "system to move the directory tree. Free 200 KB and try again.\n");
   EXPECT_EQ(File_GetSizeByName(dir.Join("tree/big").c_str()), 200 * 1024);
}

TEST(FileSizes, SizeAndModificationTime)
{
   ScratchDir dir;
   std::string file = dir.WriteFile("f", "12345");
   EXPECT_EQ(File_GetSizeByName(file.c_str()), 5);
   EXPECT_EQ(File_GetSizeByName(dir.Join("missing").c_str()), -1);
   EXPECT_EQ(File_GetSizeByName(nullptr), -1);

   // The first entry is the access time, left alone through UTIME_OMIT; the second sets the
   // modification time to 31536000 seconds, 365 days after the epoch.
   struct timespec times[2] = {{0, UTIME_OMIT}, {86400 * 365, 0}};
   ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
   EXPECT_EQ(File_ModTimeSeconds(file.c_str()), 86400 * 365);
   EXPECT_EQ(File_ModTimeSeconds(dir.Join("missing").c_str()), -1);

   time_t when = 86400 * 365;
   char buffer[64];
   // The text depends on the local time zone, so the expected value is computed here instead of
   // written out. ctime_r ends it with a newline, which the function's result does not have.
   ctime_r(&when, buffer);
   buffer[strcspn(buffer, "\n")] = '\0';
   EXPECT_EQ(TakeText(File_GetModTimeText(file.c_str())), buffer);
   EXPECT_EQ(File_GetModTimeText(dir.Join("missing").c_str()), nullptr);
}

TEST(FileSearchPath, CandidatesInOrder)
{
   ScratchDir dir;
   Mkdir(dir.Join("sub"));
   Mkdir(dir.Join("abs"));
   dir.WriteFile("x", "");
   dir.WriteFile("sub/y", "");
   dir.WriteFile("abs/z", "");
   std::string d = dir.Path();
   char *result;

   // With an empty search path the directory itself is still a candidate.
   EXPECT_TRUE(File_FindInSearchPath("x", "", d.c_str(), &result));
   EXPECT_EQ(TakeText(result), d + "/x");
   // Empty elements are skipped; other relative elements are taken below the directory.
   EXPECT_TRUE(File_FindInSearchPath("y", ";;nothing;;sub;", d.c_str(), &result));
   EXPECT_EQ(TakeText(result), d + "/sub/y");
   // The directory does not exist, so the hit can only come from the absolute element, which is
   // used as it stands and not placed below the directory.
   EXPECT_TRUE(File_FindInSearchPath("z", (";" + d + "/abs").c_str(), "/qv-no-such-dir", &result));
   EXPECT_EQ(TakeText(result), d + "/abs/z");
   // An absolute name that exists is accepted directly, and a caller that wants only the answer
   // may pass null for the result.
   EXPECT_TRUE(File_FindInSearchPath((d + "/x").c_str(), "", "/", nullptr));

   // A name with a folder part and an absolute name are not searched for.
   EXPECT_FALSE(File_FindInSearchPath("sub/z", "abs", d.c_str(), &result));
   EXPECT_EQ(result, nullptr);
   EXPECT_FALSE(File_FindInSearchPath((d + "/z").c_str(), "abs", d.c_str(), &result));
   EXPECT_FALSE(File_FindInSearchPath("w", "sub;abs;.", d.c_str(), &result));
}

TEST(FileSearchPath, ExpandAndCheckDirectory)
{
   ScratchDir dir;
   std::string file = dir.WriteFile("f", "");
   // A trailing slash is removed from the result. A regular file, a missing path and null all give
   // null below.
   EXPECT_EQ(TakeText(File_ExpandAndCheckDirectory((dir.Path() + "/").c_str())), dir.Path());
   EXPECT_EQ(File_ExpandAndCheckDirectory(file.c_str()), nullptr);
   EXPECT_EQ(File_ExpandAndCheckDirectory(dir.Join("missing").c_str()), nullptr);
   EXPECT_EQ(File_ExpandAndCheckDirectory(nullptr), nullptr);
}

TEST(FileRotate, ByRenameKeepsTheNewestCopies)
{
   ScratchDir dir;
   Mkdir(dir.Join("logs.d"));  // a dot in the folder is no extension
   std::string path = dir.Join("logs.d/name.log");
   // Five rounds with room for three: the live file becomes copy 0 each time and the older ones
   // move up by one. At the end 5, 4 and 3 are left, and generations 1 and 2 have been dropped.
   for (int generation = 1; generation <= 5; generation++) {
      dir.WriteFile("logs.d/name.log", std::to_string(generation));
      char *newName = nullptr;
      File_RotateOldCopies(path.c_str(), 3, false, &newName);
      EXPECT_EQ(TakeText(newName), dir.Join("logs.d/name-0.log"));
   }
   EXPECT_EQ(Listing(dir, "logs.d"), "name-0.log=5 name-1.log=4 name-2.log=3");

   // Without an extension the number goes at the very end of the name.
   std::string bare = dir.WriteFile("logs.d/plain", "p");
   File_RotateOldCopies(bare.c_str(), 1, false, nullptr);
   EXPECT_EQ(dir.ReadFile("logs.d/plain-0"), "p");

   char *newName = (char *)"stale";
   File_RotateOldCopies(path.c_str(), 3, false, &newName);  // nothing to move
   EXPECT_EQ(newName, nullptr);

   dir.WriteFile("logs.d/name.log", "6");
   // A negative keep leaves the live file where it is, whereas 0 keeps no copies and so deletes
   // it.
   File_RotateOldCopies(path.c_str(), -1, false, nullptr);
   EXPECT_TRUE(Exists(path));
   File_RotateOldCopies(path.c_str(), 0, false, nullptr);
   EXPECT_FALSE(Exists(path));
}

TEST(FileRotate, ByRenameMovesOnlyTheCopiesThatExist)
{
   // A keep as large as an int allows must not cost a rename per number: the child would be killed.
   struct Case {
      int keep;
      const char *after;
   } cases[] = {
      {2147483647, "name-0.log=live name-01.log=01 name-1.log=0 name-2.log=1 name-6.log=5 name-x.log=x"},
      {6, "name-0.log=live name-01.log=01 name-1.log=0 name-2.log=1 name-x.log=x"},
   };
   // Copies 0, 1 and 5 become 1, 2 and 6, and the live file becomes 0; "01" and "x" are not
   // numbers in the form the rotation writes, so they stay. With a keep of 6 the highest number
   // allowed is 5, so the old copy 5 is dropped instead of becoming 6.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.keep);
      ScratchDir dir;
      for (const char *copy : {"0", "1", "5", "01", "x"}) {
         dir.WriteFile(std::string("name-") + copy + ".log", copy);
      }
      std::string path = dir.WriteFile("name.log", "live");
      ChildOptions quick;
      quick.timeoutSeconds = 20;
      ChildResult child = RunInChild([&] { File_RotateOldCopies(path.c_str(), c.keep, false, nullptr); }, quick);
      ASSERT_TRUE(child.exited && child.exitStatus == 0) << "timed out: " << child.timedOut;
      EXPECT_EQ(Listing(dir, ""), c.after);
   }
}

TEST(FileRotate, ByRenumberCountsUpAndDropsTheOldest)
{
   ScratchDir dir;
   for (const char *name : {"name-3.log", "name-9.log", "name-03.log", "name-7x.log", "name-.log", "other-1.log"}) {
      dir.WriteFile(name, name);
   }
   dir.WriteFile("name.log", "live");
   char *newName = nullptr;
   // The highest number in use is 9, so the live file becomes 10, and a keep of 2 leaves 9 and 10
   // and drops 3. "03", "7x" and the empty number do not count as copies, nor does the file with
   // another base name.
   File_RotateOldCopies(dir.Join("name.log").c_str(), 2, true, &newName);
   EXPECT_EQ(TakeText(newName), dir.Join("name-10.log"));
   EXPECT_EQ(Listing(dir, ""), "name-.log=name-.log name-03.log=name-03.log name-10.log=live "
                               "name-7x.log=name-7x.log name-9.log=name-9.log other-1.log=other-1.log");

   dir.WriteFile("name.log", "again");
   // Under this scheme a keep of 0 still leaves the file just rotated, here number 11, and drops
   // the older ones. The rename scheme deletes the live file instead.
   File_RotateOldCopies(dir.Join("name.log").c_str(), 0, true, nullptr);
   EXPECT_FALSE(Exists(dir.Join("name-9.log")));
   EXPECT_FALSE(Exists(dir.Join("name-10.log")));
   EXPECT_EQ(dir.ReadFile("name-11.log"), "again");
}

TEST(FileRotate, OldCopiesThatAreLinksGoWithoutTheirTargets)
{
   ScratchDir dir;
   std::string victim = dir.WriteFile("victim", "precious");
   Symlink(victim, dir.Join("name-1.log"));  // the copy the rename scheme drops with keep 2
   Symlink(victim, dir.Join("other-3.log"));  // the copy the renumber scheme drops with keep 0
   dir.WriteFile("name.log", "a");
   // With a keep of 2 the last number allowed is 1, so the link in that place is dropped, and the
   // live file takes number 0.
   File_RotateOldCopies(dir.Join("name.log").c_str(), 2, false, nullptr);
   dir.WriteFile("other.log", "b");
   File_RotateOldCopies(dir.Join("other.log").c_str(), 0, true, nullptr);
   EXPECT_EQ(Listing(dir, ""), "name-0.log=a other-4.log=b victim=precious");
}

TEST(FileRotate, ByRenumberStartsOverWhenTheNumbersRunOut)
{
   ScratchDir dir;
   dir.WriteFile("n-7.txt", "old");
   // The largest number that 32 bits hold, so there is no next one to give to the live file.
   dir.WriteFile("n-4294967295.txt", "newer");
   dir.WriteFile("n-4294967296.txt", "not a 32-bit number");
   dir.WriteFile("n.txt", "live");
   char *newName = nullptr;
   // The copies are numbered afresh from 1 in their old order: 7 becomes 1, 4294967295 becomes 2
   // and the live file 3. Three copies are within the keep of 5, so none is dropped. The name with
   // 4294967296 does not fit 32 bits and is left alone.
   File_RotateOldCopies(dir.Join("n.txt").c_str(), 5, true, &newName);
   EXPECT_EQ(TakeText(newName), dir.Join("n-3.txt"));
   EXPECT_EQ(Listing(dir, ""), "n-1.txt=old n-2.txt=newer n-3.txt=live n-4294967296.txt=not a 32-bit number");
}

TEST(FileRandom, DrawsFromOneGeneratorAcrossThreads)
{
   // The child inherits the generator as it stands: threads there must draw
   // exactly the values the parent then draws alone, each once, however they interleave.
   const int kThreads = 4;
   const int kDraws = 2000;
   // This draw comes before the child is made, so the generator is already set up and both
   // processes go on from the same state.
   File_ProcessRandom();
   ChildResult child = RunInChild([&] {
      // Each thread fills a vector of its own, so the generator is the only thing they share and
      // the pushes need no lock.
      std::vector<uint32_t> drawn[kThreads];
      std::vector<std::thread> threads;
      for (auto &values : drawn) {
         threads.emplace_back([&values] {
            for (int i = 0; i < kDraws; i++) {
               values.push_back(File_ProcessRandom());
            }
         });
      }
      for (std::thread &t : threads) {
         t.join();
      }
      std::vector<uint32_t> all;
      for (auto &values : drawn) {
         all.insert(all.end(), values.begin(), values.end());
      }
      // The threads interleave differently on each run, so only the collection of values can be
      // compared, not their order. Duplicates are kept: two threads that got the same draw would
      // add a value and lose another.
      std::sort(all.begin(), all.end());
      for (uint32_t value : all) {
         printf("%08x ", value);
      }
   });
   ASSERT_TRUE(child.exited && child.exitStatus == 0) << child.err;
   std::vector<uint32_t> expected;
   // 4 threads with 2000 draws each make 8000 values, which the parent draws alone from its own
   // copy of the state.
   for (int i = 0; i < kThreads * kDraws; i++) {
      expected.push_back(File_ProcessRandom());
   }
   std::sort(expected.begin(), expected.end());
   std::string text;
   char buffer[16];
   for (uint32_t value : expected) {
      snprintf(buffer, sizeof buffer, "%08x ", value);
      text += buffer;
   }
   EXPECT_EQ(child.out, text);
}

TEST(FileRandom, SleepStaysWithinItsBounds)
{
   auto start = std::chrono::steady_clock::now();
   // Equal bounds leave no choice, so the returned number is known, and the steady clock confirms
   // that the sleep, in milliseconds, really took place.
   EXPECT_EQ(File_RandomSleep(20, 20), 20u);
   EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
   // Both bounds are included in the range; several rounds give values at the edges a chance to
   // turn up.
   for (int i = 0; i < 20; i++) {
      uint32_t slept = File_RandomSleep(1, 4);
      EXPECT_GE(slept, 1u);
      EXPECT_LE(slept, 4u);
   }
   EXPECT_EQ(File_RandomSleep(0, 0), 0u);
}
