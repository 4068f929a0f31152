/*
 * Exercises wrappers that take and give UTF-8 text around POSIX calls while the system beneath
 * sees the current code set, here Latin-1. A global environment sets up the locale before the
 * first test and records whether it worked; tests that expect Latin-1 bytes skip when it did not.
 * Many results are checked from the other side with raw calls such as readdir, access and getenv,
 * so a conversion that is wrong in both directions still shows. The exec tests start this same
 * binary again in a child, where a constructor prints what arrived and exits before any test runs.
 */
#include "misc/posix.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "misc/codeset.h"
#include "misc/posixInt.h"
#include "support/panicCapture.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"
#include "support/testLocale.h"

/*
 * The whole program runs with ISO-8859-1 as the current code set: the code
 * set is worked out once per process, so it is chosen before the first test.
 */
static const char kLatin1Locale[] = "en_US.ISO-8859-1";
// The same word in both code sets: its last letter is the two bytes C3 A9 in UTF-8 and the single
// byte E9 in Latin-1, so the lengths are 5 and 4.
static const char kCafeUtf8[] = "caf\xC3\xA9";
static const char kCafeLatin1[] = "caf\xE9";
// Two CJK characters: nothing in Latin-1 stands for them.
static const char kNotLatin1[] = "\xE6\x97\xA5\xE6\x9C\xAC";

// Written once in SetUp and read through REQUIRE_LATIN1. It stays false when the locale cannot be
// made or the code set goes by another name.
static bool xHaveLatin1 = false;

class Latin1Environment : public testing::Environment {
public:
   void SetUp() override
   {
      // The variables and the locale must be in place before CodeSet_CurrentName is first asked
      // below, because a later change would go unseen.
      setenv("G_FILENAME_ENCODING", "@locale", 1);
      setenv("LC_ALL", kLatin1Locale, 1);
      locale_.reset(new ScopedLocale(kLatin1Locale));
      // A locale that loads is not enough: the code set must also report this exact name. When the
      // locale failed, the && keeps the code set from being asked at all.
      xHaveLatin1 = locale_->ok() && strcmp(CodeSet_CurrentName(), "ISO-8859-1") == 0;
   }
   void TearDown() override { locale_.reset(); }

private:
   std::unique_ptr<ScopedLocale> locale_;
};

// Registration happens during static initialization, so it precedes RUN_ALL_TESTS. gtest owns the
// object and deletes it; the pointer only gives the call a place at namespace scope.
static testing::Environment *const xLatin1Environment = testing::AddGlobalTestEnvironment(new Latin1Environment);

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body.
// Inside a helper it would leave only the helper and the test would carry on.
#define REQUIRE_LATIN1()                                                   \
   do {                                                                    \
      if (!xHaveLatin1) {                                                  \
         GTEST_SKIP() << "cannot generate the locale " << kLatin1Locale;   \
      }                                                                    \
   } while (0)

/*
 * A child exec'ed with QV_POSIX_TEST_SHOW_ARGS set prints its argument count,
 * its arguments in hexadecimal and QV_POSIX_TEST_VALUE, then exits: glibc hands
 * constructors the program's argc, argv and envp.
 */
__attribute__((constructor)) static void
ShowArgsWhenAsked(int argc, char **argv, char **)
{
   // An ordinary run takes this exit and goes on to main and the tests.
   if (getenv("QV_POSIX_TEST_SHOW_ARGS") == nullptr) {
      return;
   }
   printf("argc=%d", argc);
   for (int i = 0; i < argc; i++) {
      printf(" [");
      for (const char *p = argv[i]; *p != '\0'; p++) {
         // Without the cast a negative char would be sign-extended, and E9 would print as
         // FFFFFFE9.
         printf("%02X", static_cast<unsigned char>(*p));
      }
      printf("]");
   }
   const char *value = getenv("QV_POSIX_TEST_VALUE");
   if (value != nullptr) {
      printf(" value=");
      for (const char *p = value; *p != '\0'; p++) {
         printf("%02X", static_cast<unsigned char>(*p));
      }
   }
   // _exit does not flush stdio, so the output would be lost without this when stdout is a pipe or
   // a file.
   fflush(stdout);
   _exit(0);
}

// Gives the names as the bytes on disk, with no conversion, in whatever order readdir yields them.
// A caller that expects several names has to sort them or use a set.
static std::vector<std::string>
RawNames(const std::string &dir)
{
   std::vector<std::string> names;
   DIR *d = opendir(dir.c_str());
   // A directory that cannot be opened skips the loop and gives an empty list, the same result as
   // an empty directory.
   for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
         names.push_back(e->d_name);
      }
   }
   if (d != nullptr) {
      closedir(d);
   }
   return names;
}

TEST(Posix, PathsCrossInTheCurrentCodeSetBothWays)
{
   REQUIRE_LATIN1();
   ScratchDir dir;
   std::string cafe = dir.Join(kCafeUtf8);
   int fd = Posix_OpenUtf8(cafe.c_str(), O_CREAT | O_WRONLY, 0600);
   ASSERT_GE(fd, 0);
   close(fd);
   // One byte per character on disk.
   EXPECT_EQ(RawNames(dir.Path()), std::vector<std::string>{kCafeLatin1});

   char *real = Posix_RealPathUtf8(cafe.c_str());
   ASSERT_NE(real, nullptr);
   // The scratch directory may itself lie behind a symbolic link, so the expected path starts from
   // its resolved form rather than from dir.Path().
   char *realDir = realpath(dir.Path().c_str(), nullptr);
   EXPECT_EQ(std::string(real), std::string(realDir) + "/" + kCafeUtf8);
   free(realDir);
   free(real);

   std::string link = dir.Join("link");
   // The link's contents are converted as well as its path. The target is relative, which makes
   // the text read back exactly the text given.
   ASSERT_EQ(Posix_SymlinkUtf8(kCafeUtf8, link.c_str()), 0);
   char *target = Posix_ReadLinkUtf8(link.c_str());
   ASSERT_NE(target, nullptr);
   EXPECT_STREQ(target, kCafeUtf8);
   free(target);

   std::string moved = dir.Join("d\xC3\xA9j\xC3\xA0");
   ASSERT_EQ(Posix_RenameUtf8(cafe.c_str(), moved.c_str()), 0);
   struct stat st;
   EXPECT_EQ(Posix_StatUtf8(moved.c_str(), &st), 0);
   // The raw Latin-1 spelling must exist on disk. The stat above would also succeed if both
   // wrappers passed UTF-8 straight through.
   EXPECT_EQ(access(dir.Join("d\xE9j\xE0").c_str(), F_OK), 0);

   DIR *d = Posix_OpenDirUtf8(dir.Path().c_str());
   ASSERT_NE(d, nullptr);
   closedir(d);
}

TEST(Posix, UnrepresentableTextFailsWithErangeBeforeTheSystemIsCalled)
{
   REQUIRE_LATIN1();
   ScratchDir dir;
   std::string bad = dir.Join(kNotLatin1);
   std::string good = dir.Join("good");
   const char *b = bad.c_str();
   const char *g = good.c_str();
   dir.WriteFile("good", "x");
   // This list serves as arguments in one case and as environment in another, where goodList
   // supplies the arguments so that only the environment can be refused. An exec that was not
   // refused would replace the test process itself.
   char *const badList[] = {const_cast<char *>("prog"), const_cast<char *>(kNotLatin1), nullptr};
   char *const goodList[] = {const_cast<char *>("prog"), nullptr};
   struct stat st;
   struct passwd pw;
   // Starts out non-null, as grResult does, so that finding null later proves the call cleared it.
   struct passwd *pwResult = &pw;
   struct group gr;
   struct group *grResult = &gr;
   char buf[1024];

   struct Case {
      const char *what;
      std::function<bool()> failed;  // true when the member gave its failure value
   } cases[] = {
      {"open", [&] { return Posix_OpenUtf8(b, O_CREAT | O_WRONLY, 0600) == -1; }},
      {"creat", [&] { return Posix_CreatUtf8(b, 0600) == -1; }},
      {"fopen", [&] { return Posix_FopenUtf8(b, "w") == nullptr; }},
      {"mkdir", [&] { return Posix_MkdirUtf8(b, 0700) == -1; }},
      {"openat", [&] { return Posix_OpenAtUtf8(AT_FDCWD, b, O_CREAT | O_WRONLY, 0600) == -1; }},
      {"mkdirat", [&] { return Posix_MkdirAtUtf8(AT_FDCWD, b, 0700) == -1; }},
      {"fstatat", [&] { return Posix_FstatAtUtf8(AT_FDCWD, b, &st, AT_SYMLINK_NOFOLLOW) == -1; }},
      {"unlinkat", [&] { return Posix_UnlinkAtUtf8(AT_FDCWD, b, 0) == -1; }},
      {"mkfifo", [&] { return Posix_MkfifoUtf8(b, 0600) == -1; }},
      {"stat", [&] { return Posix_StatUtf8(b, &st) == -1; }},
      {"pathconf", [&] { return Posix_PathconfUtf8(b, _PC_NAME_MAX) == -1; }},
      {"rename second", [&] { return Posix_RenameUtf8(g, b) == -1; }},
      {"link second", [&] { return Posix_LinkUtf8(g, b) == -1; }},
      {"symlink contents", [&] { return Posix_SymlinkUtf8(kNotLatin1, dir.Join("l").c_str()) == -1; }},
      {"realpath", [&] { return Posix_RealPathUtf8(b) == nullptr; }},
      {"readlink", [&] { return Posix_ReadLinkUtf8(b) == nullptr; }},
      {"dlopen", [&] { return Posix_DlopenUtf8(b, RTLD_NOW) == nullptr; }},
      {"setenv value", [&] { return Posix_SetenvUtf8("QV_POSIX_BAD", kNotLatin1, 1) == -1; }},
      {"getenv", [&] { return Posix_GetenvUtf8(kNotLatin1) == nullptr; }},
      {"execv list", [&] { return Posix_ExecvUtf8("/bin/true", badList) == -1; }},
      {"execve environment", [&] { return Posix_ExecveUtf8("/bin/true", goodList, badList) == -1; }},
      {"execl argument", [&] { return Posix_ExeclUtf8("/bin/true", "prog", kNotLatin1, nullptr) == -1; }},
      {"fprintf", [&] { return Posix_FprintfUtf8(stderr, "%s", kNotLatin1) == -1; }},
      {"getpwnam", [&] { return Posix_GetpwnamUtf8(kNotLatin1) == nullptr; }},
      {"getgrnam", [&] { return Posix_GetgrnamUtf8(kNotLatin1) == nullptr; }},
      {"getpwnam_r", [&] {
          // The _r forms return the error number instead of -1, but the loop below still expects
          // errno to be ERANGE too.
          return Posix_GetpwnamRUtf8(kNotLatin1, &pw, buf, sizeof buf, &pwResult) == ERANGE && pwResult == nullptr;
       }},
      {"getgrnam_r", [&] {
          return Posix_GetgrnamRUtf8(kNotLatin1, &gr, buf, sizeof buf, &grResult) == ERANGE && grResult == nullptr;
       }},
   };
   for (const Case &c : cases) {
      // Cleared for each case, so that an ERANGE left by the case before cannot satisfy the check.
      errno = 0;
      EXPECT_TRUE(c.failed()) << c.what;
      EXPECT_EQ(errno, ERANGE) << c.what;
   }
   // Nothing reached the file system, and the environment is untouched.
   std::vector<std::string> names = RawNames(dir.Path());
   // Creating calls that got through would add a name, and a rename that got through would take
   // "good" away; either changes this set.
   EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), std::set<std::string>{"good"});
   EXPECT_EQ(getenv("QV_POSIX_BAD"), nullptr);
}

TEST(Posix, ErrnoIsWhatTheSystemLeft)
{
   REQUIRE_LATIN1();
   ScratchDir dir;
   std::string file = dir.WriteFile(kCafeLatin1, "x");
   std::string cafe = dir.Join(kCafeUtf8);
   struct stat st;

   // 1234 serves as a marker: finding it afterwards means that neither the conversion nor its
   // cleanup disturbed errno on success.
   errno = 1234;
   EXPECT_EQ(Posix_StatUtf8(cafe.c_str(), &st), 0);
   EXPECT_EQ(errno, 1234);

   errno = 1234;
   EXPECT_EQ(Posix_StatUtf8(dir.Join("missing\xC3\xA9").c_str(), &st), -1);
   EXPECT_EQ(errno, ENOENT);

   errno = 1234;
   EXPECT_EQ(Posix_RenameUtf8(dir.Join("a").c_str(), dir.Join("b").c_str()), -1);
   EXPECT_EQ(errno, ENOENT);

   errno = 1234;
   // The path converts and the file exists, but it is a regular file, for which readlink reports
   // EINVAL.
   EXPECT_EQ(Posix_ReadLinkUtf8(cafe.c_str()), nullptr);
   EXPECT_EQ(errno, EINVAL);

   // A null path is the system's business, not a conversion failure: dlopen answers the program itself.
   errno = 1234;
   void *self = Posix_DlopenUtf8(nullptr, RTLD_NOW);
   EXPECT_NE(self, nullptr);
   EXPECT_EQ(errno, 1234);
   dlclose(self);
}

TEST(Posix, OpenPassesModeZeroWithoutOCreat)
{
   ScratchDir dir;
   // O_TMPFILE makes a file without O_CREAT, so the mode that open saw shows in the new file.
   int fd = Posix_OpenUtf8(dir.Path().c_str(), O_TMPFILE | O_RDWR, 0644);
   // A file system without support answers EOPNOTSUPP, and a kernel that does not know the flag
   // sees a directory opened for writing and answers EISDIR.
   if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
      GTEST_SKIP() << "no O_TMPFILE here";
   }
   ASSERT_GE(fd, 0) << strerror(errno);
   struct stat st;
   ASSERT_EQ(fstat(fd, &st), 0);
   // 0644 was passed but must not arrive: without O_CREAT the wrapper hands open a mode of zero.
   EXPECT_EQ(st.st_mode & 07777, 0u);
   close(fd);

   fd = Posix_OpenUtf8(dir.Join("created").c_str(), O_CREAT | O_WRONLY, 0640);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(fstat(fd, &st), 0);
   // The mask can only be read by setting it, so it is put back at once.
   mode_t mask = umask(0);
   umask(mask);
   // The mask still applies to a created file: with 077, for instance, 0640 becomes 0600.
   EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
   close(fd);
}

TEST(Posix, ReadLinkGivesTheWholeTextWhateverItsLength)
{
   ScratchDir dir;
   // The lengths fall on both sides of 2048 and 3072. 4095 is the longest target Linux takes,
   // since PATH_MAX of 4096 counts the terminator.
   for (size_t length : {1u, 2047u, 2048u, 3071u, 3072u, 4095u}) {
      std::string target(length, 'x');
      // Slashes at 255, 511, 767 and so on leave runs of 255 characters between them; the target
      // of length 1 gets none.
      for (size_t i = 255; i < length; i += 256) {
         target[i] = '/';  // keeps every component under NAME_MAX, as symlink wants
      }
      std::string link = dir.Join("link" + std::to_string(length));
      ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << length;
      char *text = Posix_ReadLinkUtf8(link.c_str());
      ASSERT_NE(text, nullptr) << length;
      EXPECT_EQ(std::string(text), target) << length;
      free(text);
   }
}

TEST(Posix, GetenvKeepsEveryValueItHandedOut)
{
   REQUIRE_LATIN1();
   const char *name = "QV_POSIX_GETENV";
   unsetenv(name);
   EXPECT_EQ(Posix_GetenvUtf8(name), nullptr);

   setenv(name, kCafeLatin1, 1);
   const char *first = Posix_GetenvUtf8(name);
   ASSERT_NE(first, nullptr);
   EXPECT_STREQ(first, kCafeUtf8);
   // An unchanged value must give the same pointer, not merely equal text, so repeated reads do
   // not pile up copies.
   EXPECT_EQ(Posix_GetenvUtf8(name), first);

   setenv(name, "two", 1);
   const char *second = Posix_GetenvUtf8(name);
   EXPECT_STREQ(second, "two");
   setenv(name, "three", 1);
   const char *third = Posix_GetenvUtf8(name);
   EXPECT_STREQ(third, "three");
   // Seen to change twice: the first value is still readable (the sanitizer build checks the reads).
   EXPECT_STREQ(first, kCafeUtf8);
   EXPECT_STREQ(second, "two");

   // A value seen before comes back as the same copy.
   setenv(name, kCafeLatin1, 1);
   // Two other values were seen in between, so older copies have to be searched by their text, not
   // just the latest one.
   EXPECT_EQ(Posix_GetenvUtf8(name), first);

   unsetenv(name);
   EXPECT_EQ(Posix_GetenvUtf8(name), nullptr);
   EXPECT_STREQ(third, "three");

   EXPECT_EQ(Posix_SetenvUtf8(name, kCafeUtf8, 1), 0);
   EXPECT_STREQ(getenv(name), kCafeLatin1);
   EXPECT_EQ(Posix_UnsetenvUtf8(name), 0);
   EXPECT_EQ(getenv(name), nullptr);
}

TEST(Posix, EnvironmentCacheHoldsUpUnderThreadsThatSeeDifferentValues)
{
   // setenv may not run beside getenv, so the threads feed the cache directly with what they "read".
   const char *values[] = {"alpha", "beta", "gamma"};
   const int kThreads = 4;
   const int kRounds = 3000;
   std::vector<std::vector<const char *>> seen(kThreads);
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         for (int i = 0; i < kRounds; i++) {
            // The offset by t makes threads 0, 1 and 2 ask for different values in the same round,
            // while threads 0 and 3 compete over the same one.
            const char *value = values[(i + t) % 3];
            // The strdup'ed text is handed over: nothing here frees it, and the pointer that comes
            // back may be an earlier copy instead.
            const char *kept = PosixEnvCacheIntern("QV_POSIX_RACE", strdup(value));
            // Each thread appends only to its own element, and the outer vector was sized before
            // the threads began, so no lock is needed.
            seen[t].push_back(kept);
            if (strcmp(kept, value) != 0) {
               ADD_FAILURE() << kept << " for " << value;
               return;
            }
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   // A set of pointers compares addresses, so it counts copies rather than different texts.
   std::set<const char *> distinct;
   for (const std::vector<const char *> &list : seen) {
      for (const char *v : list) {
         distinct.insert(v);
         // Every copy ever handed out can still be read.
         EXPECT_TRUE(strcmp(v, "alpha") == 0 || strcmp(v, "beta") == 0 || strcmp(v, "gamma") == 0);
      }
   }
   // Racing threads may each keep a copy of a new value, but never one per read.
   EXPECT_GE(distinct.size(), 3u);
   // Three values times four threads allows 12 copies at most, against 12000 reads.
   EXPECT_LE(distinct.size(), 3u * kThreads);
}

TEST(Posix, EnvironmentEntriesAreNeverFreedThroughTheTable)
{
   // rfind with position 0 tests for a prefix: it gives 0 only if the text starts that way, so
   // whatever follows the colon is left open.
   EXPECT_EQ(PanicCapture_TextOf([] { PosixEnvFree(nullptr); }).rfind("NOT_REACHED lib/misc/posixInt:", 0), 0u);
}

// Runs exec in a child and returns what the child wrote to stdout: the constructor's listing when
// the new image starts, or the failure message when exec returns.
static std::string
ShowArgs(const std::function<void()> &exec)
{
   ChildResult r = RunInChild([&] {
      // Set inside the child, so the variable does not leak into this process. It has to come
      // before exec to be inherited.
      setenv("QV_POSIX_TEST_SHOW_ARGS", "1", 1);
      exec();
      printf("exec failed: %s", strerror(errno));
   });
   return r.out;
}

TEST(Posix, ExecConvertsArgumentsAndEnvironment)
{
   REQUIRE_LATIN1();
   // A list made empty by a null first argument: newer kernels add one empty argument.
   std::string empty = ShowArgs([] { Posix_ExeclUtf8("/proc/self/exe", nullptr); });
   EXPECT_TRUE(empty == "argc=0" || empty == "argc=1 []") << empty;

   // 63 61 66 E9 is the Latin-1 spelling; an argument passed on unconverted would end in C3A9.
   EXPECT_EQ(ShowArgs([] { Posix_ExeclUtf8("/proc/self/exe", "a", kCafeUtf8, nullptr); }), "argc=2 [61] [636166E9]");

   EXPECT_EQ(ShowArgs([] {
                char *const argv[] = {const_cast<char *>(kCafeUtf8), nullptr};
                // execve replaces the whole environment, so what ShowArgs set does not carry over.
                // Without this entry the child would run the test program instead of printing.
                char *const envp[] = {const_cast<char *>("QV_POSIX_TEST_SHOW_ARGS=1"),
                                      const_cast<char *>("QV_POSIX_TEST_VALUE=\xC3\xA9"), nullptr};
                Posix_ExecveUtf8("/proc/self/exe", argv, envp);
             }),
             "argc=1 [636166E9] value=E9");

   EXPECT_EQ(ShowArgs([] {
                char *const argv[] = {const_cast<char *>("x"), nullptr};
                Posix_ExecvUtf8("/nonexistent/prog", argv);
             }),
             "exec failed: No such file or directory");
}

TEST(Posix, PrintfWritesTheCurrentCodeSet)
{
   REQUIRE_LATIN1();
   ScratchDir dir;
   std::string path = dir.Join("out");
   FILE *f = Posix_FopenUtf8(path.c_str(), "w");
   ASSERT_NE(f, nullptr);
   // The count is of bytes written after conversion: four for the word, one for the equals sign
   // and one for the digit. In UTF-8 it would be 7.
   EXPECT_EQ(Posix_FprintfUtf8(f, "%s=%d", kCafeUtf8, 5), 6);
   // Closing flushes the stream; the file has to be complete before it is read back.
   fclose(f);
   EXPECT_EQ(dir.ReadFile("out"), std::string(kCafeLatin1) + "=5");

   ChildResult r = RunInChild([] {
      errno = ENOENT;
      // A message that does not convert leaves perror with the caller's errno and no prefix.
      Posix_PerrorUtf8(kNotLatin1);
      // Set again because the call before may have changed errno, and the second message depends
      // on it.
      errno = ENOENT;
      Posix_PerrorUtf8(kCafeUtf8);
      Posix_PrintfUtf8("%s", kCafeUtf8);
   });
   EXPECT_EQ(r.err, std::string("No such file or directory\n") + kCafeLatin1 + ": No such file or directory\n");
   EXPECT_EQ(r.out, kCafeLatin1);
}

TEST(Posix, UserRecordsCarryUtf8Copies)
{
   struct passwd *root = Posix_GetpwuidUtf8(0);
   ASSERT_NE(root, nullptr);
   EXPECT_STREQ(root->pw_name, "root");
   // Copied into a string because the next lookup may reuse the storage of the record.
   std::string home = root->pw_dir;
   root = Posix_GetpwnamUtf8("root");
   ASSERT_NE(root, nullptr);
   EXPECT_EQ(root->pw_uid, 0u);
   EXPECT_EQ(home, root->pw_dir);

   // No such user: null, and the record from before is kept.
   EXPECT_EQ(Posix_GetpwnamUtf8("qv-no-such-user"), nullptr);
   EXPECT_STREQ(root->pw_name, "root");

   struct passwd pw;
   struct passwd *result = nullptr;
   char small[8];
   // The name takes 5 bytes and the four other texts at least a terminator each, 9 in all, which
   // is more than the 8 given.
   EXPECT_EQ(Posix_GetpwnamRUtf8("root", &pw, small, sizeof small, &result), ERANGE);
   EXPECT_EQ(result, nullptr);

   char buf[1024];
   ASSERT_EQ(Posix_GetpwuidRUtf8(0, &pw, buf, sizeof buf, &result), 0);
   ASSERT_EQ(result, &pw);
   for (const char *text : {pw.pw_name, pw.pw_passwd, pw.pw_gecos, pw.pw_dir, pw.pw_shell}) {
      // No text may point into storage outside the caller's buffer, or a later lookup could change
      // it.
      EXPECT_TRUE(text >= buf && text < buf + sizeof buf);
   }
   EXPECT_STREQ(pw.pw_name, "root");
   EXPECT_EQ(home, pw.pw_dir);
   // Packed from the start in the order name, password, GECOS, home, shell.
   EXPECT_EQ(pw.pw_name, buf);
   // "root" and its terminator fill the first 5 bytes, so the password begins at offset 5.
   EXPECT_EQ(pw.pw_passwd, buf + 5);

   // An unknown user is not an error: the return value is 0 and only the null result tells. The
   // result was &pw before, so the call must clear it.
   EXPECT_EQ(Posix_GetpwnamRUtf8("qv-no-such-user", &pw, buf, sizeof buf, &result), 0);
   EXPECT_EQ(result, nullptr);
}

TEST(Posix, GroupRecordsCarryUtf8Copies)
{
   struct group *root = Posix_GetgrnamUtf8("root");
   ASSERT_NE(root, nullptr);
   EXPECT_EQ(root->gr_gid, 0u);
   EXPECT_STREQ(root->gr_name, "root");

   struct group gr;
   struct group *result = nullptr;
   char buf[512];
   ASSERT_EQ(Posix_GetgrnamRUtf8("root", &gr, buf, sizeof buf, &result), 0);
   ASSERT_EQ(result, &gr);
   EXPECT_EQ(gr.gr_name, buf);
   EXPECT_STREQ(gr.gr_name, "root");
   // A group without members still has a list, one that holds just the closing null pointer.
   ASSERT_NE(gr.gr_mem, nullptr);
   EXPECT_TRUE(reinterpret_cast<char *>(gr.gr_mem) > gr.gr_passwd && reinterpret_cast<char *>(gr.gr_mem) < buf + sizeof buf);

   // Room for the texts but not for the member list beside them.
   char tight[12];
   // With a one-letter password the two texts take 5 + 2 = 7 bytes. The 5 left cannot hold even
   // the closing null pointer of the list on a 64-bit system.
   EXPECT_EQ(Posix_GetgrnamRUtf8("root", &gr, tight, sizeof tight, &result), ERANGE);
   EXPECT_EQ(result, nullptr);
}

TEST(Posix, GrouplistOfAnUnconvertibleUserIsTheGivenGroupAlone)
{
   REQUIRE_LATIN1();
   // The sevens are filler, so that 42 in the first place shows the call wrote it.
   gid_t groups[4] = {7, 7, 7, 7};
   int count = 4;
   errno = 0;
   EXPECT_EQ(Posix_GetgrouplistUtf8(kNotLatin1, 42, groups, &count), 1);
   EXPECT_EQ(errno, ERANGE);
   EXPECT_EQ(count, 1);
   EXPECT_EQ(groups[0], 42u);

   count = 0;
   // With no room the call returns -1, and count is raised to the 1 entry it would have needed.
   EXPECT_EQ(Posix_GetgrouplistUtf8(kNotLatin1, 42, groups, &count), -1);
   EXPECT_EQ(count, 1);

   count = 4;
   EXPECT_GE(Posix_GetgrouplistUtf8("root", 0, groups, &count), 1);
   EXPECT_EQ(groups[0], 0u);
}

TEST(Posix, MountEntriesComeBackAsUtf8)
{
   REQUIRE_LATIN1();
   ScratchDir dir;
   // The literal is split because b is a hexadecimal digit and would otherwise be read as part of
   // the \xE9 escape.
   std::string table = dir.WriteFile("t\xE9" "ble", std::string("/dev/x /mnt/") + kCafeLatin1 + " ext4 rw,noatime 1 2\n");
   FILE *f = Posix_SetmntentUtf8(dir.Join("t\xC3\xA9" "ble").c_str(), "r");
   ASSERT_NE(f, nullptr);
   struct mntent *m = Posix_GetmntentUtf8(f);
   ASSERT_NE(m, nullptr);
   EXPECT_STREQ(m->mnt_fsname, "/dev/x");
   EXPECT_EQ(std::string(m->mnt_dir), std::string("/mnt/") + kCafeUtf8);
   EXPECT_STREQ(m->mnt_type, "ext4");
   EXPECT_STREQ(m->mnt_opts, "rw,noatime");
   EXPECT_EQ(m->mnt_freq, 1);
   EXPECT_EQ(m->mnt_passno, 2);
   EXPECT_EQ(Posix_GetmntentUtf8(f), nullptr);
   endmntent(f);

   // Opened afresh, since the first stream has been read to its end.
   f = Posix_SetmntentUtf8(dir.Join("t\xC3\xA9" "ble").c_str(), "r");
   ASSERT_NE(f, nullptr);
   struct mntent entry;
   char buf[256];
   ASSERT_EQ(Posix_GetmntentRUtf8(f, &entry, buf, sizeof buf), &entry);
   // The first text sits at the very start of the caller's buffer, so the reentrant form keeps its
   // strings there.
   EXPECT_EQ(entry.mnt_fsname, buf);
   EXPECT_EQ(std::string(entry.mnt_dir), std::string("/mnt/") + kCafeUtf8);
   EXPECT_EQ(Posix_GetmntentRUtf8(f, &entry, buf, sizeof buf), nullptr);
   endmntent(f);
}
