#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "file/file.h"
#include "fileTestSupport.h"
#include "misc/random.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"

static void
Symlink(const std::string &target, const std::string &link)
{
   ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

static void
Mkdir(const std::string &path, mode_t mode = 0755)
{
   ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
}

TEST(FileTests, TypesFollowLinksAndExistenceNeedsATarget)
{
   ScratchDir dir;
   std::string file = dir.WriteFile("f", "x");
   std::string sub = dir.Join("d");
   Mkdir(sub);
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
   EXPECT_EQ(mode, (uint32_t)(S_IFREG | 0640));
   EXPECT_FALSE(File_GetModeBits(dir.Join("missing").c_str(), &mode));
   EXPECT_EQ(errno, ENOENT);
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
   EXPECT_FALSE(File_DirectoryIsEmpty(dir.Join("missing").c_str()));
   EXPECT_TRUE(File_DirectoryHasOnlySfEntries(empty.c_str()));
   EXPECT_TRUE(File_DirectoryHasOnlySfEntries(sf.c_str()));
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
   dir.WriteFile("target", "decoy");
   // The relative text is read from the link's own folder, not from the current directory.
   Symlink("target", dir.Join("sub/link"));
   Symlink("gone", dir.Join("sub/dangling"));

   EXPECT_EQ(File_RemoveFollowingLink(dir.Join("sub/link").c_str()), 0);
   EXPECT_TRUE(IsLink(dir.Join("sub/link")));
   EXPECT_FALSE(Exists(dir.Join("sub/target")));
   EXPECT_EQ(dir.ReadFile("target"), "decoy");

   EXPECT_EQ(File_RemoveFollowingLink(dir.Join("sub/dangling").c_str()), 0);
   EXPECT_FALSE(Exists(dir.Join("sub/dangling")));
   EXPECT_EQ(File_RemoveFollowingLink(dir.Join("sub/none").c_str()), ENOENT);
}

TEST(FileRemove, ResultsAndErrnoOfEachVariant)
{
   ScratchDir dir;
   std::string missing = dir.Join("missing");

   errno = 0;
   EXPECT_EQ(File_Remove(missing.c_str()), ENOENT);
   EXPECT_EQ(errno, ENOENT);
   errno = 0;
   EXPECT_EQ(File_RemoveNoFollow(missing.c_str()), ENOENT);
   EXPECT_EQ(errno, ENOENT);
   errno = 1234;
   EXPECT_EQ(File_RemoveIfPresent(missing.c_str()), 0);
   EXPECT_EQ(errno, 0);
   EXPECT_EQ(File_RemoveCode(missing.c_str()), ENOENT);
   EXPECT_EQ(File_RemoveStatus(missing.c_str()), -1);
   EXPECT_EQ(errno, ENOENT);
   EXPECT_EQ(File_Remove(nullptr), EFAULT);
   EXPECT_EQ(errno, EFAULT);

   std::string file = dir.WriteFile("f", "");
   EXPECT_EQ(File_RemoveStatus(file.c_str()), 0);
   EXPECT_FALSE(Exists(file));

   Mkdir(dir.Join("d"));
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
   EXPECT_EQ(st.st_mode & 0777, 0700u);
   EXPECT_FALSE(File_CreateDirectory(d.c_str()));
   EXPECT_EQ(errno, EEXIST);

   EXPECT_TRUE(File_MakeOrAcceptDirectory(d.c_str()));
   EXPECT_TRUE(File_MakeOrAcceptDirectory(dir.Join("new").c_str(), 0750));
   std::string file = dir.WriteFile("f", "");
   EXPECT_FALSE(File_MakeOrAcceptDirectory(file.c_str()));
   EXPECT_EQ(errno, ENOTDIR);
   EXPECT_FALSE(File_MakeOrAcceptDirectory(dir.Join("missing/x").c_str()));
   EXPECT_EQ(errno, ENOENT);
}

TEST(FileDirectories, HierarchyReportsTheTopmostCreated)
{
   ScratchDir dir;
   std::string path = dir.Join("a/b/c");
   char *topmost = (char *)"stale";
   EXPECT_TRUE(File_CreateDirectoryHierarchy(path.c_str(), &topmost));
   EXPECT_EQ(Take(topmost), dir.Join("a"));
   EXPECT_TRUE(File_IsDirectoryPath(path.c_str()));

   topmost = (char *)"stale";
   EXPECT_TRUE(File_CreateDirectoryHierarchyEx((path + "//d/").c_str(), 0700, &topmost));
   EXPECT_EQ(Take(topmost), path + "//d");

   topmost = (char *)"stale";
   EXPECT_TRUE(File_CreateDirectoryHierarchy(path.c_str(), &topmost));
   EXPECT_EQ(topmost, nullptr);
   EXPECT_TRUE(File_CreateDirectoryHierarchy("", nullptr));
   EXPECT_TRUE(File_CreateDirectoryHierarchy(nullptr, nullptr));
}

TEST(FileDirectories, HierarchyStopsAtAFileAndLogs)
{
   ScratchDir dir;
   Mkdir(dir.Join("a"));
   dir.WriteFile("a/b", "");
   LogWatch log;
   char *topmost = (char *)"stale";
   EXPECT_FALSE(File_CreateDirectoryHierarchy(dir.Join("a/b/c").c_str(), &topmost));
   EXPECT_EQ(errno, ENOTDIR);
   EXPECT_EQ(topmost, nullptr);
   EXPECT_EQ(log.Text(), "FILE: File_CreateDirectoryHierarchyEx: Failure on '" + dir.Join("a/b") +
                            "'. Error = " + std::to_string(ENOTDIR) + "\n");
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
   Symlink(dir.Join("outside"), dir.Join(root + "/sub/out"));
   Symlink("nowhere", dir.Join(root + "/dangling"));
}

TEST(FileDeleteTree, NeverFollowsLinksOutOfTheTree)
{
   ScratchDir dir;
   Mkdir(dir.Join("outside"));
   dir.WriteFile("outside/precious", "p");
   PlantTree(dir, "t");

   EXPECT_TRUE(File_ClearDirectory(dir.Join("t").c_str()));
   EXPECT_TRUE(File_DirectoryIsEmpty(dir.Join("t").c_str()));
   EXPECT_EQ(dir.ReadFile("outside/precious"), "p");

   PlantTree(dir, "u");
   EXPECT_TRUE(File_RemoveDirectoryTree(dir.Join("u").c_str()));
   EXPECT_FALSE(Exists(dir.Join("u")));
   EXPECT_EQ(dir.ReadFile("outside/precious"), "p");

   errno = 0;
   EXPECT_TRUE(File_ClearDirectory(dir.Join("missing").c_str()));
   EXPECT_TRUE(File_RemoveDirectoryTree(dir.Join("outside/precious/x").c_str()));
   EXPECT_FALSE(File_RemoveDirectoryTree(dir.Join("outside/precious").c_str()));
   EXPECT_EQ(errno, ENOTDIR);
}

TEST(FileDeleteTree, AnUnreadableFolderFailsButEverythingElseGoes)
{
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
         chmod(dir.Join("t/sub/locked").c_str(), 0);
         if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(3);
         }
         bool ok = File_RemoveDirectoryTree(dir.Join("t").c_str());
         printf("%d %d", ok, errno);
      });
   ASSERT_TRUE(child.exited && child.exitStatus == 0) << child.err;
   EXPECT_EQ(child.out, "0 " + std::to_string(EACCES));
   EXPECT_TRUE(Exists(dir.Join("t/sub/locked/secret")));
   for (const char *gone : {"t/f", "t/dangling", "t/sub/g", "t/sub/out", "t/sub/deeper"}) {
      EXPECT_FALSE(Exists(dir.Join(gone))) << gone;
   }
}

TEST(FileSizes, SizeAndModificationTime)
{
   ScratchDir dir;
   std::string file = dir.WriteFile("f", "12345");
   EXPECT_EQ(File_GetSizeByName(file.c_str()), 5);
   EXPECT_EQ(File_GetSizeByName(dir.Join("missing").c_str()), -1);
   EXPECT_EQ(File_GetSizeByName(nullptr), -1);

   struct timespec times[2] = {{0, UTIME_OMIT}, {86400 * 365, 0}};
   ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
   EXPECT_EQ(File_ModTimeSeconds(file.c_str()), 86400 * 365);
   EXPECT_EQ(File_ModTimeSeconds(dir.Join("missing").c_str()), -1);

   time_t when = 86400 * 365;
   char buffer[64];
   ctime_r(&when, buffer);
   buffer[strcspn(buffer, "\n")] = '\0';
   EXPECT_EQ(Take(File_GetModTimeText(file.c_str())), buffer);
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

   EXPECT_TRUE(File_FindInSearchPath("x", "", d.c_str(), &result));
   EXPECT_EQ(Take(result), d + "/x");
   // Empty elements are skipped; other relative elements are taken below the directory.
   EXPECT_TRUE(File_FindInSearchPath("y", ";;nothing;;sub;", d.c_str(), &result));
   EXPECT_EQ(Take(result), d + "/sub/y");
   EXPECT_TRUE(File_FindInSearchPath("z", (";" + d + "/abs").c_str(), "/qv-no-such-dir", &result));
   EXPECT_EQ(Take(result), d + "/abs/z");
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
   EXPECT_EQ(Take(File_ExpandAndCheckDirectory((dir.Path() + "/").c_str())), dir.Path());
   EXPECT_EQ(File_ExpandAndCheckDirectory(file.c_str()), nullptr);
   EXPECT_EQ(File_ExpandAndCheckDirectory(dir.Join("missing").c_str()), nullptr);
   EXPECT_EQ(File_ExpandAndCheckDirectory(nullptr), nullptr);
}

/* The names in a folder, sorted, with each file's content: "name=content ...". */
static std::string
Listing(const ScratchDir &dir, const std::string &folder)
{
   std::vector<std::string> names;
   char **entries;
   int count = File_DirectoryEntries(dir.Join(folder).c_str(), &entries);
   for (int i = 0; i < count; i++) {
      names.push_back(Take(entries[i]));
   }
   free(entries);
   std::sort(names.begin(), names.end());
   std::string text;
   for (const std::string &name : names) {
      text += (text.empty() ? "" : " ") + name + "=" + dir.ReadFile(folder + "/" + name);
   }
   return text;
}

TEST(FileRotate, ByRenameKeepsTheNewestCopies)
{
   ScratchDir dir;
   Mkdir(dir.Join("logs.d"));  // a dot in the folder is no extension
   std::string path = dir.Join("logs.d/name.log");
   for (int generation = 1; generation <= 5; generation++) {
      dir.WriteFile("logs.d/name.log", std::to_string(generation));
      char *newName = nullptr;
      File_RotateOldCopies(path.c_str(), 3, false, &newName);
      EXPECT_EQ(Take(newName), dir.Join("logs.d/name-0.log"));
   }
   EXPECT_EQ(Listing(dir, "logs.d"), "name-0.log=5 name-1.log=4 name-2.log=3");

   std::string bare = dir.WriteFile("logs.d/plain", "p");
   File_RotateOldCopies(bare.c_str(), 1, false, nullptr);
   EXPECT_EQ(dir.ReadFile("logs.d/plain-0"), "p");

   char *newName = (char *)"stale";
   File_RotateOldCopies(path.c_str(), 3, false, &newName);  // nothing to move
   EXPECT_EQ(newName, nullptr);

   dir.WriteFile("logs.d/name.log", "6");
   File_RotateOldCopies(path.c_str(), -1, false, nullptr);
   EXPECT_TRUE(Exists(path));
   File_RotateOldCopies(path.c_str(), 0, false, nullptr);
   EXPECT_FALSE(Exists(path));
}

TEST(FileRotate, ByRenumberCountsUpAndDropsTheOldest)
{
   ScratchDir dir;
   for (const char *name : {"name-3.log", "name-9.log", "name-03.log", "name-7x.log", "name-.log", "other-1.log"}) {
      dir.WriteFile(name, name);
   }
   dir.WriteFile("name.log", "live");
   char *newName = nullptr;
   File_RotateOldCopies(dir.Join("name.log").c_str(), 2, true, &newName);
   EXPECT_EQ(Take(newName), dir.Join("name-10.log"));
   EXPECT_EQ(Listing(dir, ""), "name-.log=name-.log name-03.log=name-03.log name-10.log=live "
                               "name-7x.log=name-7x.log name-9.log=name-9.log other-1.log=other-1.log");

   dir.WriteFile("name.log", "again");
   File_RotateOldCopies(dir.Join("name.log").c_str(), 0, true, nullptr);
   EXPECT_FALSE(Exists(dir.Join("name-9.log")));
   EXPECT_FALSE(Exists(dir.Join("name-10.log")));
   EXPECT_EQ(dir.ReadFile("name-11.log"), "again");
}

TEST(FileRotate, ByRenumberStartsOverWhenTheNumbersRunOut)
{
   ScratchDir dir;
   dir.WriteFile("n-7.txt", "old");
   dir.WriteFile("n-4294967295.txt", "newer");
   dir.WriteFile("n-4294967296.txt", "not a 32-bit number");
   dir.WriteFile("n.txt", "live");
   char *newName = nullptr;
   File_RotateOldCopies(dir.Join("n.txt").c_str(), 5, true, &newName);
   EXPECT_EQ(Take(newName), dir.Join("n-3.txt"));
   EXPECT_EQ(Listing(dir, ""), "n-1.txt=old n-2.txt=newer n-3.txt=live n-4294967296.txt=not a 32-bit number");
}

TEST(FileRandom, DrawsFromOneGeneratorAcrossThreads)
{
   // In a child, so that this process's generator is fresh: the draws must be the
   // pid-seeded sequence, each value exactly once, however the threads interleave.
   ChildResult child = RunInChild([] {
      std::vector<uint32_t> drawn[4];
      std::vector<std::thread> threads;
      for (auto &values : drawn) {
         threads.emplace_back([&values] {
            for (int i = 0; i < 2000; i++) {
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
      Tt800State *reference = Random_Tt800New((uint32_t)getpid());
      std::vector<uint32_t> expected;
      for (size_t i = 0; i < all.size(); i++) {
         expected.push_back(Random_Tt800Next(reference));
      }
      free(reference);
      std::sort(all.begin(), all.end());
      std::sort(expected.begin(), expected.end());
      printf("%s", all == expected ? "same" : "different");
   });
   ASSERT_TRUE(child.exited && child.exitStatus == 0) << child.err;
   EXPECT_EQ(child.out, "same");
}

TEST(FileRandom, SleepStaysWithinItsBounds)
{
   auto start = std::chrono::steady_clock::now();
   EXPECT_EQ(File_RandomSleep(20, 20), 20u);
   EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
   for (int i = 0; i < 20; i++) {
      uint32_t slept = File_RandomSleep(1, 4);
      EXPECT_GE(slept, 1u);
      EXPECT_LE(slept, 4u);
   }
   EXPECT_EQ(File_RandomSleep(0, 0), 0u);
}
