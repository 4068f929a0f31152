/*
 * The browser-cache size limiter on scratch trees of sparse files (sizes
 * cost nothing), times set with touch, and a python3 child holding the
 * session lock as a live browser would.
 */
#include "html5mmr/server/cacheSizeLimiter.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/childProcess.h"
#include "support/logCapture.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"

namespace {

// 64-bit, so sizes such as 300 * MB are worked out in full and match the byte counts in the log
// lines: a limit of 150 stands for 157286400 bytes.
const uint64_t MB = 1048576;

bool
Logged(const LogCapture &log, const std::string &fragment)
{
   return log.Text().find(fragment) != std::string::npos;
}

// lstat looks at the entry itself, so a link whose target is gone still counts as existing. Every
// lstat failure reads as absent, a refused permission included.
bool
Exists(const std::string &path)
{
   struct stat info;
   return lstat(path.c_str(), &info) == 0;
}

/* A cache tree under a scratch folder: sparse files, folders, times and live sessions. */
class CacheTree {
public:
   // The result of mkdir goes unchecked because gtest's fatal assertions can't be used in a
   // constructor. A root that failed to appear shows up in the first File or Dir call.
   CacheTree() { RunCommand({"mkdir", "-p", Root()}); }

   /* The cache's root; the lockers' own files stay outside it. */
   std::string Root() const { return dir.Join("root"); }
   // An empty relative path gives the root without a trailing slash, the form that the expected
   // log lines are built from.
   std::string Path(const std::string &relative) const { return relative.empty() ? Root() : Root() + "/" + relative; }

   // Makes the parent folders first, then sets the length with truncate, which leaves a hole
   // instead of writing data. A failed ASSERT here returns from this helper only; the calling test
   // runs on with the failure recorded.
   void File(const std::string &relative, uint64_t size)
   {
      std::string path = Path(relative);
      RunCommand({"mkdir", "-p", path.substr(0, path.rfind('/'))});
      ASSERT_EQ(0, RunCommand({"truncate", "-s", std::to_string(size), path})) << relative;
   }
   void Dir(const std::string &relative) { ASSERT_EQ(0, RunCommand({"mkdir", "-p", Path(relative)})); }

   /* Sets the last-write time to secondsAgo before now. */
   void Age(const std::string &relative, int64_t secondsAgo)
   {
      // "@seconds" is the form in which touch takes seconds since the epoch. Making an entry
      // directly in a folder renews that folder's time, so call Age after the folder's contents
      // are in place.
      std::string stamp = "@" + std::to_string((int64_t)time(nullptr) - secondsAgo);
      ASSERT_EQ(0, RunCommand({"touch", "-h", "-d", stamp, Path(relative)})) << relative;
   }

   /* Holds relative/.cef_lock locked from another process until the tree goes. */
   void Lock(const std::string &relative)
   {
      // The folder must exist already: opening with 'a' creates the lock file but not its parents.
      std::string lockFile = Path(relative + "/.cef_lock");
      // Numbered by the lockers held so far, so each has an output file of its own. With a shared
      // name, the "locked" left by an earlier locker would end the wait below too soon.
      std::string readyName = "locked" + std::to_string(lockers.size());
      std::string ready = dir.Join(readyName);
      auto locker = std::make_unique<ChildProcess>();
      ChildSpawn spawn;
      spawn.stdoutPath = ready;
      // The flock lasts as long as the child keeps the file open, at most the 120 seconds it
      // sleeps. The flush matters: output to a file is buffered, and the word would otherwise not
      // arrive until the child ends.
      ASSERT_TRUE(locker->Start({"/usr/bin/python3", "-c",
                                 "import fcntl, sys, time\n"
                                 "f = open(sys.argv[1], 'a')\n"
                                 "fcntl.flock(f, fcntl.LOCK_EX)\n"
                                 "print('locked', flush=True)\n"
                                 "time.sleep(120)\n",
                                 lockFile},
                                spawn));
      // Returning before the child reports the lock would let a test see the folder as inactive.
      // On a timeout the locker is not stored and goes with this scope.
      ASSERT_TRUE(WaitUntil(20000, [&] { return dir.ReadFile(readyName) == "locked\n"; }));
      lockers.push_back(std::move(locker));
   }

   ScratchDir dir;
   // Declared after dir, so destroyed before it: the locker objects are gone by the time the
   // scratch folder is.
   std::vector<std::unique_ptr<ChildProcess>> lockers;
};

TEST(CacheSizeLimiter, NoLimitNoAgeAndNoRootDoNothing)
{
   CacheTree tree;
   tree.File("s1/Default/Cache/a", 5 * MB);
   {
      LogCapture log;
      // Zero and negative limits, and an age of zero days, switch the functions off: they report
      // success and log nothing, even with 5 MB in the tree.
      EXPECT_TRUE(EnforceBCRCacheSizeLimit(tree.Path(""), 0, ""));
      EXPECT_TRUE(EnforceHTML5MMRCacheSizeLimit(tree.Path(""), -1));
      EXPECT_EQ(0u, EvictStaleBCRServerDirs(tree.Path(""), 0, ""));
      EXPECT_EQ("", log.Text());
   }
   // A regular file given as the root is treated like a missing one. The limit of 1 keeps the
   // calls past the switched-off case, so each has to look at the root and log its line.
   for (const std::string &root : {tree.Path("missing"), tree.Path("s1/Default/Cache/a")}) {
      LogCapture log;
      EXPECT_TRUE(EnforceBCRCacheSizeLimit(root, 1, ""));
      EXPECT_TRUE(EnforceHTML5MMRCacheSizeLimit(root, 1));
      EXPECT_EQ(0u, EvictStaleBCRServerDirs(root, 1, ""));
      EXPECT_TRUE(Logged(log, "EnforceBCRCacheSizeLimit: Directory (" + root + ") doesn't exist"));
      EXPECT_TRUE(Logged(log, "EnforceHTML5MMRCacheSizeLimit: Directory (" + root + ") doesn't exist"));
      EXPECT_TRUE(Logged(log, "EvictStaleBCRServerDirs: Directory (" + root + ") doesn't exist"));
   }
   EXPECT_TRUE(Exists(tree.Path("s1/Default/Cache/a")));
}

TEST(CacheSizeLimiter, SessionLocksSizesAndProtectedEntries)
{
   CacheTree tree;
   // Three states: a folder without a lock file, one whose lock file nobody holds, and one locked
   // by another process. The file's mere presence does not make a session active.
   tree.Dir("none");
   tree.File("free/.cef_lock", 0);
   tree.Dir("live");
   tree.Lock("live");
   EXPECT_FALSE(IsSessionActive(tree.Path("none")));
   EXPECT_FALSE(IsSessionActive(tree.Path("free")));
   EXPECT_FALSE(IsSessionActive(tree.Path("free")));  // the test's own lock was let go
   EXPECT_TRUE(IsSessionActive(tree.Path("live")));

   tree.File("size/a", 3 * MB);
   tree.File("size/sub/b", 2 * MB);
   tree.File("outside/c", 7 * MB);
   ASSERT_EQ(0, symlink(tree.Path("outside/c").c_str(), tree.Path("size/linkToFile").c_str()));
   ASSERT_EQ(0, symlink(tree.Path("outside").c_str(), tree.Path("size/linkToDir").c_str()));
   // 3 + 2 MB of files plus 7 MB for the link to a file, which counts with its target's size. The
   // link to the folder is not followed; otherwise c would count again and give 19.
   EXPECT_EQ(12 * MB, GetCacheDirectorySize(tree.Path("size")));
   EXPECT_EQ(0u, GetCacheDirectorySize(tree.Path("size/a")));
   EXPECT_EQ(0u, GetCacheDirectorySize(tree.Path("missing")));

   // This profile is never created, so the answers below rest on the paths alone. A protected name
   // counts at any depth under the profile, and case matters. One suffix is taken off before
   // comparing: History-wal is protected through History, while Cookies-journal-wal leaves
   // Cookies-journal, which is no protected name.
   std::string profile = tree.Path("s/Default");
   const struct {
      const char *entry;
      bool isProtected;
   } cases[] = {
      {"Cache/data_1", false},       {"IndexedDB/x/y", true},      {"Cache/Cookies-journal", true},
      {"Cache/Foo-wal", false},      {"Cache/History-wal", true},  {"Preferences", true},
      {"Web Data-shm", true},        {"-journal", false},          {"Cookies-journal-wal", false},
      {"Local Storage/leveldb/x", true}, {"cookies", false},       {"Cache/.cef_lock", true},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.isProtected, IsProtectedProfileEntry(profile + "/" + c.entry, profile)) << c.entry;
   }
   EXPECT_TRUE(IsProtectedProfileName("Sync Data"));
   EXPECT_FALSE(IsProtectedProfileName("Cache"));
}

TEST(CacheSizeLimiter, LiveServerDirsAreNeverTouched)
{
   CacheTree tree;
   tree.File("a/Default/Cache/x", 4 * MB);
   tree.File("b/Default/Cache/x", 4 * MB);
   tree.Lock("a");
   tree.Lock("b");
   LogCapture log;
   // 8 MB against a limit of 1 MB with both folders locked: nothing may be removed, so the result
   // is false.
   EXPECT_FALSE(EnforceBCRCacheSizeLimit(tree.Path(""), 1, ""));
   EXPECT_TRUE(Logged(log, "EnforceBCRCacheSizeLimit: No cleanable dirs found (all sessions active)"));
   EXPECT_TRUE(Exists(tree.Path("a/Default/Cache/x")));
   EXPECT_TRUE(Exists(tree.Path("b/Default/Cache/x")));
}

TEST(CacheSizeLimiter, TieredCleanupEvictsTheOldestForeignDirThenTrimsTheLargestUnprotectedDirs)
{
   CacheTree tree;
   tree.File("own/Default/Cache/f", 100 * MB);
   tree.File("own/Default/Cookies/c", 50 * MB);
   tree.File("own/Default/Preferences", 1 * MB);
   tree.Dir("own/Default/Empty");
   tree.File("old/Default/Cache/f", 80 * MB);
   tree.File("live/Default/Cache/f", 60 * MB);
   tree.File("young/Default/Media/f", 30 * MB);
   tree.File("young/Default/GPUCache/f", 10 * MB);
   // Ages go on the Default folders, whose time decides which server folder is oldest. They are
   // set after the files are made; the later locks write beside Default and leave its time alone.
   tree.Age("old/Default", 10 * 86400);
   tree.Age("young/Default", 3600);
   tree.Age("own/Default", 20 * 86400);  // oldest of all, but the own folder is never evicted
   tree.Lock("own");                     // and trimmed though its browser runs
   tree.Lock("live");
   LogCapture log;
   // The tree holds 331 MB: own 151, old 80, live 60, young 40. Evicting old leaves 251, which is
   // 263192576 bytes. Removing own's Cache leaves 151, still one over, and young's Media brings it
   // to 121, so GPUCache stays. The trailing slash given here is gone from the logged root.
   EXPECT_TRUE(EnforceBCRCacheSizeLimit(tree.Path("") + "/", 150, "own"));
   EXPECT_TRUE(Logged(log, "EnforceBCRCacheSizeLimit: rootDir=" + tree.Path("") + ", limitMB=150, ownServerID=own"))
      << log.Text();
   EXPECT_TRUE(Logged(log, "Phase 0 evicted oldest foreign serverID old (83886080 bytes), remaining: 263192576"));
   EXPECT_TRUE(Logged(log, "EnforceBCRCacheSizeLimit: Within limit after phase-1 cleanup"));
   const struct {
      const char *path;
      bool kept;
   } expected[] = {
      {"old", false},
      {"own/Default/Cache", false},  // the largest
      {"young/Default/Media", false},  // still over the limit after the first
      {"young/Default/GPUCache/f", true},  // within the limit by then
      {"own/Default/Empty", false},  // empty folders go all the same
      {"own/Default/Cookies/c", true},
      {"own/Default/Preferences", true},
      {"own/.cef_lock", true},
      {"live/Default/Cache/f", true},
   };
   for (const auto &e : expected) {
      EXPECT_EQ(e.kept, Exists(tree.Path(e.path))) << e.path;
   }
}

TEST(CacheSizeLimiter, ProtectedContentOverTheLimitAsksForTwiceItsSize)
{
   CacheTree tree;
   tree.File("s1/Default/Cookies", 300 * MB);
   tree.File("s1/Default/Cache/f", 10 * MB);
   tree.File("s1/Default/Code Cache/js/f", 5 * MB);
   LogCapture log;
   // 315 MB in all, of which the 15 MB in the two cache folders can go. The 300 MB of Cookies
   // remain above 100, hence false and the advice of 2 * 300 = 600 MB.
   EXPECT_FALSE(EnforceBCRCacheSizeLimit(tree.Path(""), 100, ""));
   EXPECT_FALSE(Logged(log, "Phase 0"));  // a single cleanable folder is not evicted
   EXPECT_TRUE(Logged(log, "EnforceBCRCacheSizeLimit: Phase 1 had no failures, skipping Phase 2"));
   EXPECT_TRUE(Logged(log, "EnforceBCRCacheSizeLimit: After deleting all non-protected content, remaining size "
                           "(314572800 bytes) still exceeds limit (104857600 bytes / 100 MB). Protected content alone "
                           "is larger than the configured limit. Increase html5mmr.bcr.cacheSizeLimitMB to at least "
                           "600 MB or set to 0 (unlimited)."))
      << log.Text();
   EXPECT_TRUE(Exists(tree.Path("s1/Default/Cookies")));
   EXPECT_FALSE(Exists(tree.Path("s1/Default/Cache")));
   EXPECT_FALSE(Exists(tree.Path("s1/Default/Code Cache")));
}

/* As root no permission stops a removal, so the failing removal runs as another user. */
TEST(CacheSizeLimiter, AfterAFailedFolderRemovalTheOldestUnprotectedFilesGo)
{
   CacheTree tree;
   // The child runs as another user and creates the tree itself, so it needs access to both
   // folders made by this process.
   chmod(tree.dir.Path().c_str(), 0777);
   chmod(tree.Root().c_str(), 0777);
   ChildOptions nobody;
   nobody.dropToNobody = true;
   ChildResult run = RunInChild(
      [&] {
         LogCapture log;
         log.EchoToStdout();
         tree.File("s1/Default/Stuck/a", 30 * MB);
         tree.File("s1/Default/Stuck/sub/old", 10 * MB);
         tree.File("s1/Default/Cookies/c", 50 * MB);
         tree.File("s1/Default/top", 1 * MB);
         // Without write permission on Stuck, its direct entries a and sub can't be removed. The
         // folder sub keeps its own permissions, so sub/old inside it still can.
         chmod(tree.Path("s1/Default/Stuck").c_str(), 0555);
         // 91 MB against 60. Only the 10 MB of sub/old go, which leaves 81, so the expected result
         // is false.
         bool within = EnforceBCRCacheSizeLimit(tree.Path(""), 60, "");
         // Gives the write permission back so that a later removal of the tree is not refused.
         chmod(tree.Path("s1/Default/Stuck").c_str(), 0755);
         // The parent sees only the child's status and output: 0 stands for the expected false, 10
         // for true. _exit also skips the destructors, so the child does not tear down the
         // parent's tree.
         _exit(within ? 10 : 0);
      },
      nobody);
   ASSERT_TRUE(run.exited);
   EXPECT_EQ(0, run.exitStatus) << run.out << run.err;
   EXPECT_NE(std::string::npos, run.out.find("EnforceBCRCacheSizeLimit: Failed to remove Stuck ("));
   EXPECT_NE(std::string::npos, run.out.find("EnforceBCRCacheSizeLimit: Phase 2 (fallback) collected ")) << run.out;
   // Whatever the listing order, the removable file goes and the rest stays.
   EXPECT_TRUE(Exists(tree.Path("s1/Default/Stuck/a")));
   EXPECT_FALSE(Exists(tree.Path("s1/Default/Stuck/sub/old")));
   EXPECT_TRUE(Exists(tree.Path("s1/Default/Cookies/c")));
   EXPECT_TRUE(Exists(tree.Path("s1/Default/top")));
}

TEST(CacheSizeLimiter, PerProcessLayoutOverTheLimitLosesEveryInactiveProcessDir)
{
   CacheTree tree;
   tree.File("a/p1/data", 10 * MB);
   tree.File("a/p2/data", 10 * MB);
   tree.File("a/p3/data", 1);
   tree.File("b/p4/data", 0);
   tree.Lock("a/p2");
   LogCapture log;
   // p1 and p2 fill the 20 MB exactly, and the single byte in p3 puts the total over. From there
   // each unlocked process folder goes, even the empty-sized p4, although removing p1 alone would
   // have been enough. The 10485760 bytes left are p2's.
   EXPECT_TRUE(EnforceHTML5MMRCacheSizeLimit(tree.Path(""), 20));
   EXPECT_TRUE(Logged(log, "EnforceHTML5MMRCacheSizeLimit: Found 3 cleanable (inactive) PID directories"));
   EXPECT_FALSE(Exists(tree.Path("a/p1")));
   EXPECT_TRUE(Exists(tree.Path("a/p2/data")));
   EXPECT_FALSE(Exists(tree.Path("a/p3")));
   EXPECT_FALSE(Exists(tree.Path("b/p4")));
   EXPECT_TRUE(Logged(log, "EnforceHTML5MMRCacheSizeLimit: Final cache size: 10485760 bytes (limit: 20971520)"));
}

TEST(CacheSizeLimiter, StaleServerDirsGoFromSevenDaysOn)
{
   CacheTree tree;
   const struct {
      const char *dir;
      int64_t age;
      bool hasDefault;
      bool locked;
      bool removed;
   } cases[] = {
      {"seven", 7 * 86400, true, false, true},
      {"almost", 7 * 86400 - 3600, true, false, false},
      {"bare", 8 * 86400, false, false, true},  // no Default: the folder's own time counts
      {"live", 30 * 86400, true, true, false},
      {"own", 30 * 86400, true, false, false},
   };
   for (const auto &c : cases) {
      tree.File(std::string(c.dir) + (c.hasDefault ? "/Default/f" : "/f"), 1);
      if (c.locked) tree.Lock(c.dir);
   }
   // A separate loop after all files and locks exist, because creating f in "bare" renews the very
   // time that is tested there.
   for (const auto &c : cases) tree.Age(std::string(c.dir) + (c.hasDefault ? "/Default" : ""), c.age);
   // Only "seven" and "bare" count. The clock moves on after the times are set, so "seven" is at
   // least seven full days old here, while "almost" is an hour short. "live" is kept by its lock
   // and "own" by its name, both at 30 days.
   EXPECT_EQ(2u, EvictStaleBCRServerDirs(tree.Path(""), 7, "own"));
   for (const auto &c : cases) {
      EXPECT_EQ(!c.removed, Exists(tree.Path(c.dir))) << c.dir;
   }
}

}  // namespace
