/*
 * Checks how private temporary directories and uniquely numbered files are chosen, created and
 * reused. WithTmpDir runs a lookup in a fresh child whose TMPDIR is a scratch directory, so the
 * lookups start without cached results and print the paths they choose. The parent then examines
 * the entries with LstatOf and takes their names apart with NumberAfter. The names carry a rule
 * that several tests rely on: numbers given to files are odd, those given to directories even.
 */
#include "file/fileTempPosix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "log/log.h"
#include "support/privilegedTest.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"
#include "support/logCapture.h"

namespace {

/* The safe directory's plain name for the user running the tests. */
const std::string kSafeName = [] {
   // The effective user is the one whose rights count for new files. The name is worked out once,
   // in the test process, so it does not fit a child that drops to another user.
   struct passwd *pw = getpwuid(geteuid());
   return std::string("quorvane-") + (pw != nullptr ? pw->pw_name : "");
}();

/*
 * Runs body in a child (so the process-wide cache starts empty) with TMPDIR
 * set to base, which keeps every lookup away from the real /tmp. Answers the
 * child's standard output.
 */
std::string
WithTmpDir(const std::string &base, const std::function<void()> &body, bool asNobody = false)
{
   ChildOptions options;
   options.dropToNobody = asNobody;
   ChildResult r = RunInChild(
      [&] {
         // The variable is set in the child only, so the environment of the test process stays as
         // it was.
         setenv("TMPDIR", base.c_str(), 1);
         body();
      },
      options);
   EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.err;
   return r.out;
}

struct stat
LstatOf(const std::string &path)
{
   // The structure starts as zeros, so a path that does not exist shows mode 0 and fails the
   // comparisons. lstat is used so that a planted link is seen as a link.
   struct stat st = {};
   lstat(path.c_str(), &st);
   return st;
}

/* The decimal number after prefix in name, or -1. */
long
NumberAfter(const std::string &name, const std::string &prefix)
{
   // A name equal to the prefix has no number and is refused here, since strtol would read the
   // empty rest as 0.
   if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) {
      return -1;
   }
   char *end = nullptr;
   long n = strtol(name.c_str() + prefix.size(), &end, 10);
   // The number has to reach the end of the name: with prefix "f", "f17" gives 17 and "f17x" gives
   // -1.
   return *end == '\0' ? n : -1;
}

void
PrintAndFree(char *text)
{
   printf("%s\n", text != nullptr ? text : "(null)");
   free(text);
}

}  // namespace

TEST(FileSafeTempDirectory, MadeUnderTmpDirWithTheSafeModeWhateverTheUmask)
{
   ScratchDir dir;
   std::string out = WithTmpDir(dir.Path(), [] {
      // This umask would cut 0700 down to 0500, so a directory that still ends up with 0700 had
      // its mode set independently of the umask.
      umask(0277);
      PrintAndFree(File_SafeTempDirectory(false));
      PrintAndFree(File_SafeTempDirectory(true));
   });
   std::string expected = dir.Join(kSafeName);
   EXPECT_EQ(out, expected + "\n" + expected + "\n");
   struct stat st = LstatOf(expected);
   // The whole mode is compared, which also rules out a sticky or set-id bit.
   EXPECT_EQ(st.st_mode, S_IFDIR | 0700u);
   EXPECT_EQ(st.st_uid, geteuid());
}

TEST(FileSafeTempDirectory, ConfiguredDirectoryComesFirstWhenAllowed)
{
   // Three separate directories keep the settings, the configured place and the TMPDIR fallback
   // apart, so the printed path tells which one was chosen.
   ScratchDir roots, configured, tmp;
   for (const char *d : {"etc", "lib", "home"}) {
      ASSERT_EQ(mkdir(roots.Join(d).c_str(), 0755), 0);
   }
   // The configured directory wins only if the caller allows it and it exists; the other two cases
   // fall back to TMPDIR.
   struct Case {
      std::string setting;
      bool useConf;
      std::string expected;
   } cases[] = {
      {configured.Path(), true, configured.Join(kSafeName)},
      {configured.Path(), false, tmp.Join(kSafeName)},
      {configured.Join("missing"), true, tmp.Join(kSafeName)},
   };
   for (const Case &c : cases) {
      std::string out = WithTmpDir(tmp.Path(), [&] {
         // The roots have to be redirected before Preference_Setup, and the value under test is
         // assigned after it.
         Preference_SetRootsForTest(roots.Join("etc").c_str(), roots.Join("lib").c_str(), roots.Join("home").c_str());
         Preference_Setup();
         Preference_SetAssignment(("tmpDirectory=" + c.setting).c_str(), true);
         PrintAndFree(File_SafeTempDirectory(c.useConf));
      });
      EXPECT_EQ(out, c.expected + "\n") << c.setting << " " << c.useConf;
   }
}

TEST(FileSafeTempDirectory, RefusesDirectoriesItCannotTrust)
{
   SKIP_UNLESS_ROOT();
   struct Case {
      const char *what;
      // Each function occupies the plain name with something unacceptable before the lookup runs;
      // the second path is used by the link case, as the target.
      std::function<void(const std::string &plain, const std::string &other)> plant;
   } cases[] = {
      {"owned by another user",
       [](const std::string &plain, const std::string &) {
          mkdir(plain.c_str(), 0700);
          chown(plain.c_str(), 65534, 65534);
       }},
      {"mode 0755",
       [](const std::string &plain, const std::string &) {
          // mkdir filters its mode through the umask, so chmod follows to give exactly the bits
          // the case needs.
          mkdir(plain.c_str(), 0700);
          chmod(plain.c_str(), 0755);
       }},
      {"sticky bit",
       [](const std::string &plain, const std::string &) {
          mkdir(plain.c_str(), 0700);
          chmod(plain.c_str(), 01700);
       }},
      {"link to a safe directory",
       [](const std::string &plain, const std::string &other) {
          mkdir(other.c_str(), 0700);
          symlink(other.c_str(), plain.c_str());
       }},
      {"plain file", [](const std::string &plain, const std::string &) { close(creat(plain.c_str(), 0700)); }},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ScratchDir dir;
      std::string plain = dir.Join(kSafeName);
      c.plant(plain, dir.Join("elsewhere"));
      // The state is recorded before the lookup, to show later that the refused entry was neither
      // repaired nor taken over.
      struct stat before = LstatOf(plain);

      std::string out = WithTmpDir(dir.Path(), [] { PrintAndFree(File_SafeTempDirectory(false)); });
      ASSERT_FALSE(out.empty());
      // Cuts off the newline added by PrintAndFree.
      std::string made = out.substr(0, out.size() - 1);
      // With the plain name refused, the directory is made under the same name plus "-" and a
      // number.
      EXPECT_GE(NumberAfter(made, dir.Join(kSafeName + "-")), 0) << made;
      struct stat st = LstatOf(made);
      EXPECT_EQ(st.st_mode, S_IFDIR | 0700u);
      EXPECT_EQ(st.st_uid, 0u);
      struct stat after = LstatOf(plain);
      EXPECT_EQ(after.st_mode, before.st_mode);   // the planted entry is left alone
      EXPECT_EQ(after.st_uid, before.st_uid);

      // The next process reuses the acceptable numbered directory instead of making another.
      EXPECT_EQ(WithTmpDir(dir.Path(), [] { PrintAndFree(File_SafeTempDirectory(false)); }), out);
      // Two entries remain, the planted one and the numbered directory; the link case has its
      // target as a third. Counting after the second lookup also shows that it created nothing.
      EXPECT_EQ(DirectoryEntries(dir.Path()).size(), c.what == std::string("link to a safe directory") ? 3u : 2u);
   }
}

TEST(FileSafeTempDirectory, UnsafeNumberedDirectoriesAreSkippedAndSetGroupIdIsFine)
{
   SKIP_UNLESS_ROOT();
   ScratchDir dir;
   std::string plain = dir.Join(kSafeName);
   ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
   std::string foreign = dir.Join(kSafeName + "-17");
   // This one has the right mode but the wrong owner, so it is passed over although its number
   // comes first.
   ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
   ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
   std::string inherited = dir.Join(kSafeName + "-18");
   ASSERT_EQ(mkdir(inherited.c_str(), 0700), 0);
   // The set-group-id bit is added with chmod because Linux ignores it in the mode given to mkdir.
   // A directory made inside a set-group-id parent inherits this bit, so it has to be acceptable.
   ASSERT_EQ(chmod(inherited.c_str(), 02700), 0);

   EXPECT_EQ(WithTmpDir(dir.Path(), [] { PrintAndFree(File_SafeTempDirectory(false)); }), inherited + "\n");
}

TEST(FileSafeTempDirectory, LookupsOfOneProcessComeFromTheCache)
{
   SKIP_UNLESS_ROOT();
   ScratchDir dir;
   // The child runs as another user and needs search permission here to reach "base", which is its
   // own.
   ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
   std::string base = dir.Join("base");
   ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
   ASSERT_EQ(chown(base.c_str(), 65534, 65534), 0);
   // The plain name is taken, so the first lookup has to list or create.
   dir.WriteFile("base/quorvane-nobody", "");

   std::string out = WithTmpDir(
      base,
      [&] {
         char *first = File_SafeTempDirectory(false);
         struct stat st = LstatOf(first);
         printf("%u %o|", (unsigned)st.st_uid, (unsigned)(st.st_mode & 07777));
         // Without read permission the base cannot be listed: only the cache can answer the same path.
         chmod(base.c_str(), 0300);
         char *second = File_SafeTempDirectory(false);
         // A cached directory that was removed is made again under its name.
         rmdir(first);
         char *third = File_SafeTempDirectory(false);
         printf("%d %d %d", strcmp(first, second) == 0, strcmp(first, third) == 0,
                LstatOf(third).st_mode == (S_IFDIR | 0700));
         free(first);
         free(second);
         free(third);
      },
      true);
   // The first part shows owner and mode of the directory; the three ones say that the second and
   // third lookups gave the first path and that the remade directory has mode 0700.
   EXPECT_EQ(out, "65534 700|1 1 1");
}

TEST(FileSafeTempDirectory, PerProcessDirectoriesCarryThePidAndANumber)
{
   ScratchDir dir;
   std::string out = WithTmpDir(dir.Path(), [] {
      char *path = File_SafeProcessTempDirectory(false);
      char *again = File_SafeProcessTempDirectory(false);
      char *user = File_SafeTempDirectory(false);
      // The child prints its own process number, since the parent needs it to build the expected
      // name. Both lookups have to give one path, and that path must differ from the per-user
      // directory.
      printf("%u\n%s\n%d %d\n", (unsigned)getpid(), path, strcmp(path, again) == 0, strcmp(path, user) != 0);
      free(path);
      free(again);
      free(user);
   });
   size_t first = out.find('\n');
   size_t second = out.find('\n', first + 1);
   ASSERT_NE(second, std::string::npos) << out;
   std::string pid = out.substr(0, first);
   std::string path = out.substr(first + 1, second - first - 1);
   // The name is the safe name, "_", the process number, "-" and a number.
   EXPECT_GE(NumberAfter(path, dir.Join(kSafeName + "_" + pid + "-")), 0) << path;
   EXPECT_EQ(LstatOf(path).st_mode, S_IFDIR | 0700u);
   EXPECT_EQ(out.substr(second + 1), "1 1\n");
}

TEST(FileCreateUniqueEntry, ProcessesRacingForNamesGetDistinctOddFiles)
{
   ScratchDir dir;
   const int processes = 4, perProcess = 100;
   std::vector<pid_t> children;
   for (int p = 0; p < processes; p++) {
      // The children work on the same directory and prefix at the same time, so they compete for
      // the same names.
      pid_t pid = fork();
      if (pid == 0) {
         int status = 0;
         for (int i = 0; i < perProcess; i++) {
            char *path = nullptr;
            int fd = File_CreateUniqueFile(dir.Path().c_str(), "f", &path);
            // Each file has to come with a descriptor, a path and the close-on-exec flag, so that
            // programs started later do not inherit it.
            if (fd < 0 || path == nullptr || !(fcntl(fd, F_GETFD) & FD_CLOEXEC)) {
               status = 1;
            }
            close(fd);
            free(path);
         }
         // _exit skips the destructors and exit handlers, so a child neither destroys the parent's
         // ScratchDir nor goes on with the test run.
         _exit(status);
      }
      children.push_back(pid);
   }
   for (pid_t pid : children) {
      int status = -1;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   }
   std::set<std::string> names = DirectoryEntries(dir.Path());
   // 4 processes with 100 files each must leave 400 names; two creators sharing one file would
   // lower the count.
   EXPECT_EQ(names.size(), (size_t)(processes * perProcess));
   for (const std::string &name : names) {
      long n = NumberAfter(name, "f");
      // A name without a proper number gives -1, and -1 % 2 is -1, so this check catches it as
      // well.
      EXPECT_EQ(n % 2, 1) << name;
      EXPECT_EQ(LstatOf(dir.Join(name)).st_mode, S_IFREG | 0600u) << name;
   }
}

TEST(FileCreateUniqueEntry, DirectoriesGetEvenNumbersAndTheSafeModeWhateverTheUmask)
{
   ScratchDir dir;
   ChildResult r = RunInChild([&] {
      umask(0277);
      for (int i = 0; i < 20; i++) {
         char *path = nullptr;
         int result = File_CreateUnique(dir.Path().c_str(), false, FileNumberedName, "d", &path);
         printf("%d %s\n", result, path);
         free(path);
      }
   });
   std::set<std::string> seen;
   size_t start = 0;
   for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = r.out.substr(start, end - start);
      // The line starts with the result, and 0 means success: a directory has no descriptor to
      // return.
      ASSERT_EQ(line.compare(0, 2, "0 "), 0) << line;
      std::string path = line.substr(2);
      EXPECT_EQ(NumberAfter(path, dir.Join("d")) % 2, 0) << path;
      EXPECT_EQ(LstatOf(path).st_mode, S_IFDIR | 0700u) << path;
      seen.insert(path);
   }
   // Twenty different paths show that no name was handed out twice.
   EXPECT_EQ(seen.size(), 20u);
}

TEST(FileCreateUniqueEntry, Failures)
{
   ScratchDir dir;
   // The pointer starts with a junk value, so null afterwards shows that a failure clears it.
   char *path = reinterpret_cast<char *>(1);
   EXPECT_EQ(File_CreateUniqueEntry(nullptr, true, false, FileNumberedName, "x", &path), -1);
   EXPECT_EQ(errno, EFAULT);
   EXPECT_EQ(path, nullptr);
   EXPECT_EQ(File_CreateUniqueEntry(dir.Path().c_str(), true, false, nullptr, "x", &path), -1);
   EXPECT_EQ(errno, EFAULT);
   EXPECT_EQ(FileNumberedName(5, nullptr), nullptr);
   char *name = FileNumberedName(42, "pre");
   EXPECT_STREQ(name, "pre42");
   free(name);

   // A safe subdirectory needs a safe parent.
   ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
   // The fourth argument of File_CreateUniqueEntry is not reached by rights alone: mode 0755 on
   // the parent is refused with EACCES even though its owner could create the entry, and 0700 is
   // accepted.
   EXPECT_EQ(File_CreateUniqueEntry(dir.Path().c_str(), false, true, FileNumberedName, "s", &path), -1);
   EXPECT_EQ(errno, EACCES);
   ASSERT_EQ(chmod(dir.Path().c_str(), 0700), 0);
   EXPECT_EQ(File_CreateUniqueEntry(dir.Path().c_str(), false, true, FileNumberedName, "s", &path), 0);
   EXPECT_EQ(NumberAfter(path, dir.Join("s")) % 2, 0);
   free(path);

   std::string missing = dir.Join("missing");
   ChildResult r = RunInChild([&] {
      LogCapture log(LogCapture::kAllLevels);
      char *p = nullptr;
      int fd = File_CreateUniqueFile(missing.c_str(), "f", &p);
      printf("%d %d %d|", fd, errno == ENOENT, p == nullptr);
      std::vector<std::string> lines = log.Lines();
      // Only the last log line is compared, so earlier lines do not matter.
      printf("%s", lines.empty() ? "" : lines.back().c_str());
   });
   // The number in the object name cannot be predicted, so the text is compared up to it and again
   // from the closing quote.
   std::string prefix = "-1 1 1|FILE: Failed to create temporary file; dir \"" + missing + "\", objName \"f";
   EXPECT_EQ(r.out.compare(0, prefix.size(), prefix), 0) << r.out;
   // The last 11 characters run from the closing quote to the newline; errno 2 is ENOENT on Linux.
   EXPECT_EQ(r.out.substr(r.out.size() - 11), "\", errno 2\n") << r.out;
}

TEST(FileCreateSafeTempFile, NamesByTagInTheSafeDirectoryOrBesideAnAbsolutePath)
{
   ScratchDir dir;
   std::string out = WithTmpDir(dir.Path(), [&] {
      std::string absolute = dir.Path() + "/.x";
      // A null tag selects a default name, a plain tag becomes the name inside the safe directory,
      // and an absolute path places the file beside itself, outside the safe directory.
      const char *tags[] = {nullptr, "tagged", absolute.c_str()};
      for (const char *tag : tags) {
         char *path = nullptr;
         int fd = File_CreateSafeTempFile(tag, &path);
         // The first column is 1 when the file was opened with close-on-exec set, which the
         // expected prefixes below include.
         printf("%d %s\n", fd >= 0 && (fcntl(fd, F_GETFD) & FD_CLOEXEC), path);
         close(fd);
         free(path);
      }
      char *made = File_CreateSafeRandomDirectory(nullptr);
      printf("%s\n", made);
      free(made);
      made = File_CreateSafeRandomDirectory("mine");
      printf("%s\n", made);
      free(made);
   });
   std::vector<std::string> lines;
   size_t start = 0;
   for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(out.substr(start, end - start));
   }
   ASSERT_EQ(lines.size(), 5u) << out;
   std::string safe = dir.Join(kSafeName + "/");
   // One row per printed line, in the same order: three files with odd numbers and mode 0600, then
   // two directories with even numbers and mode 0700.
   struct {
      std::string prefix;
      mode_t mode;
      int parity;
   } expected[] = {
      {"1 " + safe + "meridia", S_IFREG | 0600, 1},
      {"1 " + safe + "tagged", S_IFREG | 0600, 1},
      {"1 " + dir.Join(".x"), S_IFREG | 0600, 1},
      {safe + "safeDir", S_IFDIR | 0700, 0},
      {safe + "mine", S_IFDIR | 0700, 0},
   };
   for (size_t i = 0; i < lines.size(); i++) {
      long n = NumberAfter(lines[i], expected[i].prefix);
      EXPECT_GE(n, 0) << lines[i];
      EXPECT_EQ(n % 2, expected[i].parity) << lines[i];
      // Lines for files start with "1 " and have those two characters removed; lines for
      // directories start with the path's own slash.
      std::string path = lines[i].substr(lines[i][0] == '1' ? 2 : 0);
      EXPECT_EQ(LstatOf(path).st_mode, expected[i].mode) << path;
   }
}
