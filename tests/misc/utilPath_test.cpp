/*
 * Checks path expansion, sibling file names, address literals and constant-time comparison. The
 * expansion tests change environment variables or user ids, so they do that in a child made by
 * RunInChild and report through its stdout; where the child prints Mismatches, an empty output
 * means that every row matched. The secure-execution test runs a copy of this very program, which
 * the initializer of xProbeRan takes over before gtest starts. The remaining tests are plain
 * tables run in the test process.
 */
#include "misc/utilPath.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"
#include "support/takeText.h"
#include "support/logCapture.h"

struct ExpandCase {
   std::string path;
   std::string expected;  // "<null>" for a null result
};

// Wraps the result as a std::string so that rows compare by value; a null result reads "<null>",
// which the row with 51 chunks expects.
static std::string
Expanded(const std::string &path)
{
   return TakeText(Util_ExpandString(path.c_str()));
}

/* Runs the cases in a child and answers one line per mismatch. */
static std::string
Mismatches(const std::vector<ExpandCase> &cases)
{
   std::string out;
   for (const ExpandCase &c : cases) {
      std::string got = Expanded(c.path);
      // Only a mismatch adds a line, such as "~ -> /x (want /home/a)", so the parent can compare
      // the whole output with an empty string.
      if (got != c.expected) {
         out += c.path + " -> " + got + " (want " + c.expected + ")\n";
      }
   }
   return out;
}

static std::string
Repeat(const std::string &piece, int times)
{
   std::string text;
   for (int i = 0; i < times; i++) {
      text += piece;
   }
   return text;
}

TEST(UtilExpandString, ExpandsHomeAndVariablesForAnOrdinaryUser)
{
   ChildResult r = RunInChild(
      [] {
         setenv("HOME", "/home/a", 1);
         setenv("QV_DIR", "/data", 1);
         // Inherited values would hide what these rows test: an undefined name and the built-in
         // values for PID and USER.
         unsetenv("NOPE");
         unsetenv("PID");
         unsetenv("USER");
         // Taken inside the child, because $PID must give the pid of the process that expands the
         // path.
         std::string pid = std::to_string(getpid());
         // The built-in names match in any case ($pid, $User), an undefined variable becomes
         // empty, and ~ counts only at the start. Fifty repeats of "$A-" still expand and
         // fifty-one give null, which brackets the chunk limit; both rows count on A being
         // undefined.
         printf("%s", Mismatches({
                         {"~/x", "/home/a/x"},
                         {"~", "/home/a"},
                         {"$HOME/x", "/home/a/x"},
                         {"$QV_DIR/log-$PID.txt", "/data/log-" + pid + ".txt"},
                         {"$pid", pid},
                         {"$User", "nobody"},
                         {"plain/path", "plain/path"},
                         {"", ""},
                         {"$NOPE/x", "/x"},
                         {"$", "$"},
                         {"a$", "a$"},
                         {"${HOME}", "${HOME}"},
                         {"a~/b", "a~/b"},
                         {"~root/x", "/root/x"},
                         {"~qv-no-such-user/x", "~qv-no-such-user/x"},
                         {Repeat("$A-", 50), Repeat("-", 50)},
                         {Repeat("$A-", 51), "<null>"},
                      }).c_str());
         // With both variables defined, the environment wins over the built-in values checked
         // above.
         setenv("PID", "env-pid", 1);
         setenv("USER", "env-user", 1);
         printf("%s", Mismatches({{"$PID", "env-pid"}, {"$USER", "env-user"}}).c_str());
         unsetenv("HOME");
         printf("%s", Mismatches({{"~/x", "~/x"}}).c_str());
         // The override comes last because it would answer the ~ rows before it. It also replaces
         // ~root, which gave /root in the first table.
         Util_OverrideHomeDir("/override");
         printf("%s", Mismatches({{"~/x", "/override/x"}, {"~root", "/override"}}).c_str());
      },
      [] {
         ChildOptions o;
         // The "$User" row expects "nobody", so the child has to run as that user.
         o.dropToNobody = true;
         return o;
      }());
   // A child that died before printing would also leave an empty output, so its exit status is
   // checked as well.
   EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.err;
   EXPECT_EQ(r.out, "");
}

TEST(UtilExpandString, RootExpandsItsOwnEnvironment)
{
   // The tests' own user (root on CI), and a process that switched its effective user itself: neither is a
   // secure-execution start, so the environment is the process's own.
   ChildResult own = RunInChild([] {
      setenv("HOME", "/tmp/elsewhere", 1);
      setenv("QV_DIR", "/data", 1);
      std::string pid = std::to_string(getpid());
      printf("%s", Mismatches({
                      {"~/x", "/tmp/elsewhere/x"},
                      {"$HOME/x", "/tmp/elsewhere/x"},
                      {"$QV_DIR/log-$PID", "/data/log-" + pid},
                   }).c_str());
   });
   EXPECT_EQ(own.out, "") << own.err;

   ChildResult switched = RunInChild([] {
      setenv("HOME", "/tmp/elsewhere", 1);
      // The group ids go first, since giving up effective uid 0 takes away the right to change
      // them. Real uid 0 and effective uid 65534 then differ, so code that merely compared the two
      // would ignore HOME here. A refusal is printed and makes the parent's check fail.
      if (setresgid(65534, 65534, 0) != 0 || setresuid(0, 65534, 0) != 0) {
         printf("cannot switch the effective user\n");
         return;
      }
      printf("%s", Mismatches({{"~", "/tmp/elsewhere"}, {"$HOME", "/tmp/elsewhere"}}).c_str());
   });
   EXPECT_EQ(switched.out, "") << switched.err;
}

/*
 * The secure-execution case needs a real set-uid start: the test program
 * copies itself as a set-uid-root file and runs the copy as uid 65534 with
 * QV_EXPAND_PROBE set; the copy then expands before the tests start, prints
 * what it got and the log lines, and ends.
 */
static const char kProbeVariable[] = "QV_EXPAND_PROBE";

static const bool xProbeRan = [] {
   if (getenv(kProbeVariable) == nullptr) {
      return false;
   }
   LogCapture log(LogCapture::kAllLevels);
   printf("euid=%d ruid=%d\n", (int)geteuid(), (int)getuid());
   // HOME is ignored, so ~ is the home of effective uid 0, while $USER names the real user, uid
   // 65534. The other variables from the environment become empty.
   printf("%s", Mismatches({
                   {"~/x", "/root/x"},
                   {"$HOME/x", "/x"},
                   {"$QV_DIR/log", "/log"},
                   {"$PID", std::to_string(getpid())},
                   {"$USER", "nobody"},
                }).c_str());
   printf("%s", log.Text().c_str());
   // _exit does not flush stdio buffers, so without this the parent would miss the text.
   fflush(stdout);
   _exit(0);
}();

TEST(UtilExpandString, SecureExecutionIgnoresTheEnvironment)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "making a set-uid-root program needs root";
   }
   ScratchDir scratch;
   // Uid 65534 must be able to pass through the directory to run the copy.
   ASSERT_EQ(chmod(scratch.Path().c_str(), 0755), 0);
   struct statvfs fs;
   // On a nosuid mount the kernel ignores the set-uid bit, and the copy would start with effective
   // uid 65534.
   if (statvfs(scratch.Path().c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID) != 0) {
      GTEST_SKIP() << scratch.Path() << " is mounted nosuid";
   }
   std::string copy = scratch.Join("probe");
   {
      // The block closes both streams before the exec: the copy must be completely written, and
      // Linux refuses to run a file that is open for writing.
      std::ifstream in("/proc/self/exe", std::ios::binary);
      std::ofstream outFile(copy, std::ios::binary);
      outFile << in.rdbuf();
   }
   ASSERT_EQ(chmod(copy.c_str(), 04755), 0);

   ChildResult r = RunInChild(
      [&] {
         setenv("HOME", "/tmp/elsewhere", 1);
         setenv("QV_DIR", "/tmp/elsewhere", 1);
         setenv("USER", "someone-else", 1);
         setenv(kProbeVariable, "1", 1);
         // Returns only on failure; on success the copy inherits the variables set above and its
         // initializer prints the output.
         execl(copy.c_str(), copy.c_str(), (char *)nullptr);
         printf("exec failed\n");
      },
      [] {
         ChildOptions o;
         o.dropToNobody = true;
         return o;
      }());
   // USER is ignored without a log line; only HOME and QV_DIR are reported.
   EXPECT_EQ(r.out, "euid=0 ruid=65534\n"
                    "Environment variable 'HOME' ignored in '$HOME/x': secure execution.\n"
                    "Environment variable 'QV_DIR' ignored in '$QV_DIR/log': secure execution.\n")
      << r.err;
}

TEST(UtilExpandString, LogsWhatItCannotExpand)
{
   ChildResult r = RunInChild([] {
      LogCapture log(LogCapture::kAllLevels);
      Expanded("$NOPE/x");
      Expanded(Repeat("$A-", 51));
      printf("%s", log.Text().c_str());
   });
   // The undefined A leaves no line of its own; the refusal is all that is logged for the long
   // path.
   EXPECT_EQ(r.out, "Environment variable 'NOPE' not defined in '$NOPE/x'.\n"
                    "Util_ExpandString: Filename \"" + Repeat("$A-", 51) + "\" has too many chunks.\n");
}

TEST(UtilDeriveFileName, BuildsSiblingNames)
{
   // Without a name, the source's last extension is replaced: "/d/a.b.c" with "x" gives
   // "/d/a.b.x", and ".bashrc" is all extension, which leaves ".x". An absolute name drops the
   // source's directory. A null source, or neither name nor extension, gives null.
   struct Case {
      const char *source;
      const char *name;
      const char *extension;
      const char *expected;
   } cases[] = {
      {"/d/f.txt", nullptr, "log", "/d/f.log"},
      {"f.txt", nullptr, "log", "f.log"},
      {"./f.txt", nullptr, "log", "f.log"},
      {"/d/f.txt", "g", nullptr, "/d/g"},
      {"/d/f.txt", "/abs/g", "x", "/abs/g.x"},
      {"f.txt", "g", "x", "g.x"},
      {"/d/a.b.c", nullptr, "x", "/d/a.b.x"},
      {"/d/.bashrc", nullptr, "x", "/d/.x"},
      {"/d//", nullptr, "x", "/d/.x"},
      // A file directly under the root keeps its siblings there.
      {"/f.txt", nullptr, "log", "/f.log"},
      {"/f.txt", "g", nullptr, "/g"},
      {nullptr, "g", "x", nullptr},
      {"/d/f", nullptr, nullptr, nullptr},
   };
   for (const Case &c : cases) {
      char *result = Util_DeriveFileName(c.source, c.name, c.extension);
      if (c.expected == nullptr) {
         EXPECT_EQ(result, nullptr) << (c.source ? c.source : "(null)");
      } else {
         ASSERT_NE(result, nullptr) << c.source;
         EXPECT_STREQ(result, c.expected) << c.source << " " << (c.name ? c.name : "") << " "
                                          << (c.extension ? c.extension : "");
      }
      // The result belongs to the caller; free accepts null, so the rows that expect null share
      // this line.
      free(result);
   }
}

TEST(UtilPath, AddressLiterals)
{
   struct Case {
      const char *text;
      bool v4;
      bool v6;
   } cases[] = {
      {"127.0.0.1", true, false},
      {"1.2.3", false, false},
      {"256.1.1.1", false, false},
      {"::1", false, true},
      {"fe80::1%eth0", false, true},
      {"::ffff:192.168.0.1", false, true},
      {"%eth0", false, false},
      {"host.example", false, false},
      {"", false, false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Util_IsIPv4Literal(c.text), c.v4) << c.text;
      EXPECT_EQ(Util_IsIPv6Literal(c.text), c.v6) << c.text;
      EXPECT_EQ(Util_IsIPLiteral(c.text), c.v4 || c.v6) << c.text;
   }
}

TEST(UtilPath, ConstantTimeComparisonsCountEveryDifference)
{
   // A start value other than 0 shows that the count is written even when nothing differs.
   size_t count = 99;
   EXPECT_FALSE(Util_MemDiffConstTime("abcd", "abcd", 4, &count));
   EXPECT_EQ(count, 0u);
   EXPECT_TRUE(Util_MemDiffConstTime("abcd", "xbcy", 4, &count));
   EXPECT_EQ(count, 2u);
   EXPECT_TRUE(Util_MemDiffersConstTime("a", "b", 1));

   // Each character of the secret that the guess is too short for counts: "secret" against "sec"
   // misses r, e and t, which makes 3. The longer guess "secret" against "sec" counts once, not 3
   // times.
   struct Case {
      const char *secret;
      const char *guess;
      size_t differing;
   } cases[] = {
      {"secret", "secret", 0}, {"secret", "secreT", 1}, {"secret", "sec", 3},
      {"sec", "secret", 1},    {"", "", 0},             {"", "x", 1},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Util_StrDiffConstTime(c.secret, c.guess, &count), c.differing != 0) << c.secret << "/" << c.guess;
      EXPECT_EQ(count, c.differing) << c.secret << "/" << c.guess;
      EXPECT_EQ(Util_StrDiffersConstTime(c.secret, c.guess), c.differing != 0);
   }
}

TEST(UtilExpandString, ARelativeHomeGivesWayToThePasswordDatabase)
{
   ChildOptions asNobody;
   asNobody.dropToNobody = true;
   ChildResult r = RunInChild(
      [] {
         setenv("HOME", "shared/home", 1);
         // The expected home is the password database's entry for nobody, so the row holds only
         // where that is /nonexistent.
         printf("%s", Mismatches({{"~/.quorvane/preferences", "/nonexistent/.quorvane/preferences"}}).c_str());
      },
      asNobody);
   EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.err;
   EXPECT_EQ(r.out, "");
}
