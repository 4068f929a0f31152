/*
 * Checks where a configuration lookup gets its answer: from the caller's default before any setup,
 * and from a stack of preference layers after it. The layer tests point the library at a scratch
 * directory, write some of the layer files, call Preference_Setup and read keys back through the
 * typed getters. Files are read at setup, so a later change shows only after Preference_Teardown
 * and another setup. The preference state is shared by the whole process, so each layer test
 * begins and ends with a teardown.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "misc/utilPath.h"
#include "support/logCapture.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"

namespace {

// These tests never call a setup, so the getters are in their early state, and each lookup leaves
// a line in this capture.
class ConfigEarlyTest : public ::testing::Test {
protected:
   LogCapture log;
};

TEST_F(ConfigEarlyTest, EveryGetterAnswersItsDefaultAndLogsTheKey)
{
   const char def[] = "fallback";
   char *text = Config_GetStringFmt(def, "%s.log.fileName", "mediaHub");
   ASSERT_NE(nullptr, text);
   EXPECT_STREQ(def, text);
   EXPECT_NE(def, text);  // a copy the caller owns
   free(text);

   // A null default comes back as null, so there is nothing to free here.
   EXPECT_EQ(nullptr, Config_GetStringFmtAlt(nullptr, "k%d", 1));
   EXPECT_TRUE(Config_GetBoolFmt(true, "b"));
   EXPECT_FALSE(Config_GetBoolFmt(false, "b"));
   EXPECT_EQ(-17, Config_GetInt32Fmt(-17, "i"));
   EXPECT_EQ(INT64_MIN, Config_GetInt64Fmt(INT64_MIN, "j"));
   EXPECT_EQ(-1, Config_GetTristateFmt(-1, "t"));
   EXPECT_DOUBLE_EQ(2.5, Config_GetDoubleFmt(2.5, "d"));
   EXPECT_TRUE(Config_IsUnsetFmt("%s", "anything"));

   std::vector<std::string> lines = log.Lines();
   // Eight getter calls give eight lines, in call order, so lines[7] belongs to the double.
   // Config_IsUnsetFmt answered as well but logs nothing.
   ASSERT_EQ(8u, lines.size());
   EXPECT_EQ("PREF early PreferenceGet(mediaHub.log.fileName), using default\n", lines[0]);
   EXPECT_EQ("PREF early PreferenceGet(k1), using default\n", lines[1]);
   EXPECT_EQ("PREF early PreferenceGet(d), using default\n", lines[7]);
}

TEST_F(ConfigEarlyTest, PathDefaultIsExpanded)
{
   ScratchDir home;
   Util_OverrideHomeDir(home.Path().c_str());
   char *path = Config_GetPathFmt("~/logs", "%s.path", "x");
   EXPECT_EQ(home.Path() + "/logs", path);
   free(path);
   // Without a default there is nothing to expand, and the answer is null.
   EXPECT_EQ(nullptr, Config_GetPathFmt(nullptr, "x.path"));
}

TEST_F(ConfigEarlyTest, LongKeysAreCutToTheKeyBuffer)
{
   std::string longKey(3000, 'k');
   EXPECT_EQ(3, Config_GetInt32Fmt(3, "%s", longKey.c_str()));
   std::vector<std::string> lines = log.Lines();
   ASSERT_EQ(1u, lines.size());
   // The formatted key of 3000 characters keeps its first CONFIG_KEY_SIZE - 1, one place being
   // taken by the terminator. The lookup still goes on with the cut key and answers the default.
   EXPECT_EQ("PREF early PreferenceGet(" + std::string(CONFIG_KEY_SIZE - 1, 'k') + "), using default\n", lines[0]);
}

// The first argument is the fallback and the second the setting: -1 takes the fallback, while 0
// and 1 stand for themselves whatever the fallback says.
TEST(ConfigTristate, DefaultResolvesToTheFallback)
{
   EXPECT_EQ(1, Config_ResolveTristate(1, -1));
   EXPECT_EQ(0, Config_ResolveTristate(1, 0));
   EXPECT_EQ(1, Config_ResolveTristate(0, 1));
}

}  // namespace

namespace {

// The order is the order of precedence, so a lower value wins. The values also index kFiles, and
// the first layer test writes them into the files as content. Assignments made at run time rank
// between GLOBAL_SETTINGS and USER_PREFERENCES.
enum LayerFile { GLOBAL_SETTINGS, USER_PREFERENCES, USER_CONFIG, HOST_DEFAULTS, SITE_DEFAULTS, NUM_FILES };

const char *const kFiles[NUM_FILES] = {"lib/settings", "home/.quorvane/preferences", "home/.quorvane/config",
                                       "etc/config", "lib/config"};

// Builds an empty tree with the three roots that the layer files live under. The files are
// optional, so a test writes only those it needs.
class PreferenceLayersTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // An earlier test in this process may have left preferences set up, and a setup that has
      // already happened would not read this test's files.
      Preference_Teardown();
      // mkdir does not create parents, so "home" has to come before "home/.quorvane".
      for (const char *dir : {"etc", "lib", "home", "home/.quorvane"}) {
         ASSERT_EQ(0, mkdir(root.Join(dir).c_str(), 0755));
      }
      Preference_SetRootsForTest(root.Join("etc").c_str(), root.Join("lib").c_str(), root.Join("home").c_str());
   }

   void TearDown() override
   {
      Preference_Teardown();
      // Drops the scratch roots again, so that no later test looks for its files in this test's
      // tree.
      Preference_SetRootsForTest(nullptr, nullptr, nullptr);
   }

   void Write(LayerFile file, const std::string &content) { root.WriteFile(kFiles[file], content); }
   std::string Path(LayerFile file) { return root.Join(kFiles[file]); }

   // Files that were never written make unlink fail, which does not matter here.
   void RemoveFiles()
   {
      for (const char *file : kFiles) {
         unlink(root.Join(file).c_str());
      }
   }

   // Turns the three outcomes into distinct texts: the value found, "<default>" when the key is
   // unset, and "<null>" when a null default came back. It also frees the caller's copy. The key
   // goes through "%s" so that it is not read as a format.
   static std::string Get(const char *key, const char *def = "<default>")
   {
      char *value = Config_GetStringFmt(def, "%s", key);
      std::string text = value != nullptr ? value : "<null>";
      free(value);
      return text;
   }

   ScratchDir root;
   LogCapture log;
};

TEST_F(PreferenceLayersTest, FirstLayerThatSetsTheKeyWins)
{
   // Every file gives k its own index, so the expected digit names the layer that won: with
   // preferences (1) and host defaults (3) present the answer is "1". An assignment beats the
   // preferences but not the global settings.
   struct Case {
      std::vector<LayerFile> files;  // each sets k to its own index
      const char *assignment;        // applied to the non-persistent layer, or null
      const char *expected;
   } cases[] = {
      {{GLOBAL_SETTINGS, USER_PREFERENCES, USER_CONFIG, HOST_DEFAULTS, SITE_DEFAULTS}, nullptr, "0"},
      {{USER_PREFERENCES, HOST_DEFAULTS}, nullptr, "1"},
      {{USER_CONFIG, HOST_DEFAULTS, SITE_DEFAULTS}, nullptr, "2"},
      {{HOST_DEFAULTS, SITE_DEFAULTS}, nullptr, "3"},
      {{SITE_DEFAULTS}, nullptr, "4"},
      {{}, nullptr, "<default>"},
      {{USER_PREFERENCES, HOST_DEFAULTS}, "k=set", "set"},
      {{GLOBAL_SETTINGS, USER_PREFERENCES}, "k=set", "0"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.expected);
      // All rows share one tree, so files of the row before would otherwise still take part.
      RemoveFiles();
      for (LayerFile file : c.files) {
         Write(file, "other = \"x\"\nk = \"" + std::to_string(file) + "\"\n");
      }
      ASSERT_TRUE(Preference_Setup());
      if (c.assignment != nullptr) {
         Preference_SetAssignment(c.assignment, false);
      }
      EXPECT_EQ(c.expected, Get("k"));
      // Get() has just read k with a default. In the row without files this must still count as
      // unset.
      EXPECT_EQ(c.files.empty() && c.assignment == nullptr, Config_IsUnsetFmt("k"));
      Preference_Teardown();
   }
}

TEST_F(PreferenceLayersTest, FirstNonZeroDefaultOfAnUnsetKeyStays)
{
   Write(HOST_DEFAULTS, "yes = \"yes\"\nword = \"maybe\"\nhex = \"0x10\"\n");
   ASSERT_TRUE(Preference_Setup());

   EXPECT_EQ(5, Config_GetInt32Fmt(5, "i"));
   EXPECT_EQ(5, Config_GetInt32Fmt(7, "i"));
   EXPECT_TRUE(Config_IsUnsetFmt("i"));  // a default entry does not count as set
   EXPECT_EQ(0, Config_GetInt32Fmt(0, "zero"));
   EXPECT_EQ(7, Config_GetInt32Fmt(7, "zero")) << "a zero default leaves no entry";
   // -1 is not zero, so as an integer default it is kept. The tristate reads below differ.
   EXPECT_EQ(-1, Config_GetInt32Fmt(-1, "minus"));
   EXPECT_EQ(7, Config_GetInt32Fmt(7, "minus"));
   EXPECT_EQ(0, Config_GetInt64Fmt(0, "j"));
   EXPECT_EQ(9, Config_GetInt64Fmt(9, "j"));
   EXPECT_EQ(-3, Config_GetInt64Fmt(-3, "j64"));
   EXPECT_EQ(-3, Config_GetInt64Fmt(9, "j64"));
   EXPECT_DOUBLE_EQ(0.0, Config_GetDoubleFmt(0.0, "d"));
   EXPECT_DOUBLE_EQ(1.5, Config_GetDoubleFmt(1.5, "d"));
   EXPECT_DOUBLE_EQ(2.5, Config_GetDoubleFmt(2.5, "d2"));
   EXPECT_DOUBLE_EQ(2.5, Config_GetDoubleFmt(1.5, "d2"));
   // For a tristate neither -1 nor 0 is kept as a default: "t" answers 1 after -1, and "t2"
   // answers 1 after 0. The 1 is kept, so the later default 0 no longer matters.
   EXPECT_EQ(-1, Config_GetTristateFmt(-1, "t"));
   EXPECT_EQ(1, Config_GetTristateFmt(1, "t"));
   EXPECT_EQ(0, Config_GetTristateFmt(0, "t2"));
   EXPECT_EQ(1, Config_GetTristateFmt(1, "t2"));
   EXPECT_EQ(1, Config_GetTristateFmt(0, "t2"));
   EXPECT_EQ("a", Get("s", "a"));
   EXPECT_EQ("a", Get("s", "b"));
   // A null string default leaves no entry, so the next read's "b" is used.
   EXPECT_EQ("<null>", Get("s0", nullptr));
   EXPECT_EQ("b", Get("s0", "b"));

   EXPECT_TRUE(Config_GetBoolFmt(true, "b"));
   EXPECT_FALSE(Config_GetBoolFmt(false, "b")) << "booleans never keep a default";
   EXPECT_TRUE(Config_GetBoolFmt(false, "yes"));
   // A text that is no boolean takes the default of the read that converted it, and keeps it.
   EXPECT_TRUE(Config_GetBoolFmt(true, "word"));
   EXPECT_TRUE(Config_GetBoolFmt(false, "word"));
   // Numbers in a file may carry a base prefix: "0x10" is read as 16.
   EXPECT_EQ(16, Config_GetInt32Fmt(0, "hex"));
}

TEST_F(PreferenceLayersTest, KeyReadWithAnotherTypeGoesThroughItsText)
{
   ASSERT_TRUE(Preference_Setup());
   // The default 5 stays as an entry. The next reads pass null and 0, so getting "5" and 5 shows
   // that the stored entry was converted and no default was used.
   EXPECT_EQ(5, Config_GetInt32Fmt(5, "k"));
   EXPECT_EQ("5", Get("k", nullptr));
   EXPECT_EQ(5, Config_GetInt64Fmt(0, "k"));
}

TEST_F(PreferenceLayersTest, LibdirComesFromTheHostDefaults)
{
   ScratchDir other;
   other.WriteFile("config", "k = \"other site\"\n");
   other.WriteFile("settings", "g = \"other global\"\n");
   // The usual library directory gets a competing value, so "other site" can only come from the
   // redirected one. The redirect covers the global settings as well as the site defaults.
   Write(SITE_DEFAULTS, "k = \"site\"\n");
   Write(HOST_DEFAULTS, "libdir = \"" + other.Path() + "\"\n");
   ASSERT_TRUE(Preference_Setup());
   EXPECT_EQ("other site", Get("k"));
   EXPECT_EQ("other global", Get("g"));
   Preference_Teardown();

   Write(HOST_DEFAULTS, "");
   ASSERT_TRUE(Preference_Setup());
   EXPECT_EQ("site", Get("k"));
   // The default that the set-up read is an entry of the host defaults now.
   EXPECT_EQ(root.Join("lib"), Get("libdir", "/elsewhere"));
   EXPECT_TRUE(Config_IsUnsetFmt("libdir"));
}

TEST_F(PreferenceLayersTest, UserFilesAreSkippedWhenTheHostDisablesThem)
{
   Write(HOST_DEFAULTS, "disableUserPreferences = \"TRUE\"\nhost = \"h\"\n");
   Write(USER_PREFERENCES, "k = \"user\"\n");
   Write(USER_CONFIG, "k = \"user config\"\n");
   ASSERT_TRUE(Preference_Setup());
   EXPECT_TRUE(log.Contains("PREF Disabling user preferences because disableUserPreferences is set.\n"));
   EXPECT_EQ("<default>", Get("k"));
   EXPECT_EQ("h", Get("host"));

   Preference_LogAll();
   for (const std::string &line : log.Lines()) {
      EXPECT_EQ(std::string::npos, line.find("DICT --- USER")) << line;
   }
   EXPECT_TRUE(log.Contains("DICT --- HOST DEFAULTS " + Path(HOST_DEFAULTS) + "\n"));
}

TEST_F(PreferenceLayersTest, SetupWithoutUserReadsNoUserFile)
{
   Write(USER_PREFERENCES, "k = \"user\"\n");
   Write(HOST_DEFAULTS, "host = \"h\"\n");
   ASSERT_TRUE(Preference_SetupWithoutUser());
   // The second call succeeds but does not bring the user files in.
   ASSERT_TRUE(Preference_Setup());  // the first setup decided
   EXPECT_EQ("<default>", Get("k"));
   EXPECT_EQ("h", Get("host"));
   EXPECT_FALSE(log.Contains("setuid: ignoring user's config and preferences\n"));
}

TEST_F(PreferenceLayersTest, SetUidProcessReadsNoUserFile)
{
   Write(USER_PREFERENCES, "k = \"user\"\n");
   Write(HOST_DEFAULTS, "host = \"h\"\n");
   // Runs in a child because the changed user ID would stay with this process. The child's log is
   // echoed to its output, since the parent's capture cannot see it.
   ChildResult result = RunInChild([&] {
      log.EchoToStdout();
      // Real user 65534 with effective user 0 is how a set-uid process looks. If the call is
      // refused, status 3 fails the test.
      if (setresuid(65534, 0, 0) != 0) {
         _exit(3);
      }
      Preference_Setup();
      printf("k=%s host=%s\n", Get("k").c_str(), Get("host").c_str());
   });
   ASSERT_TRUE(result.exited);
   EXPECT_EQ(0, result.exitStatus);
   EXPECT_NE(std::string::npos, result.out.find("setuid: ignoring user's config and preferences\n")) << result.out;
   EXPECT_NE(std::string::npos, result.out.find("k=<default> host=h\n")) << result.out;
}

TEST_F(PreferenceLayersTest, AssignmentsReplaceOnlyWhenAsked)
{
   Write(HOST_DEFAULTS, "k = \"host\"\n");
   ASSERT_TRUE(Preference_Setup());
   // k is already set in the host file, yet this assignment takes effect: without the replace flag
   // only an earlier assignment holds a new one off, as "k=two" shows.
   Preference_SetAssignment("k=one", false);
   EXPECT_EQ("one", Get("k"));
   Preference_SetAssignment("k=two", false);
   EXPECT_EQ("one", Get("k"));
   Preference_SetAssignment("k=three", true);
   EXPECT_EQ("three", Get("k"));
   Preference_SetAssignment("n=12", true);
   EXPECT_EQ(12, Config_GetInt32Fmt(0, "n"));
   EXPECT_FALSE(Config_IsUnsetFmt("n"));
}

TEST_F(PreferenceLayersTest, LogAllPrintsEachLayerUnderItsHeader)
{
   Write(GLOBAL_SETTINGS, "a = \"1\"\n");
   Write(USER_PREFERENCES, "c = \"3\"\n");
   Write(HOST_DEFAULTS, "b = \"2\"\n");
   ASSERT_TRUE(Preference_Setup());
   Preference_SetAssignment("n=4", true);
   EXPECT_EQ(5, Config_GetInt32Fmt(5, "dflt"));  // a default entry is not logged
   // Only the lines after this point belong to Preference_LogAll; setup and lookups have logged
   // before.
   size_t before = log.Lines().size();
   Preference_LogAll();

   std::vector<std::string> lines = log.Lines();
   std::vector<std::string> logged(lines.begin() + before, lines.end());
   // Layers come in order of precedence. A layer whose file is missing still gets its header, and
   // the one without a file prints "(null)" for its path.
   std::vector<std::string> expected = {
      "DICT --- GLOBAL SETTINGS " + Path(GLOBAL_SETTINGS) + "\n",
      "DICT                         a = \"1\"\n",
      "DICT --- NON PERSISTENT (null)\n",
      "DICT                         n = \"4\"\n",
      "DICT --- USER PREFERENCES " + Path(USER_PREFERENCES) + "\n",
      "DICT                         c = \"3\"\n",
      "DICT --- USER DEFAULTS " + Path(USER_CONFIG) + "\n",
      "DICT --- HOST DEFAULTS " + Path(HOST_DEFAULTS) + "\n",
      "DICT                         b = \"2\"\n",
      "DICT --- SITE DEFAULTS " + Path(SITE_DEFAULTS) + "\n",
   };
   EXPECT_EQ(expected, logged);
}

TEST_F(PreferenceLayersTest, BadOrMissingFilesAreLoggedAndSetupGoesOn)
{
   // The middle line has no name and cannot be parsed. The entry before it still counts, and the
   // file gets the same message as one that does not exist.
   Write(HOST_DEFAULTS, "good = \"1\"\n= \"no name\"\nlater = \"2\"\n");
   ASSERT_TRUE(Preference_Setup());
   EXPECT_EQ("1", Get("good"));
   EXPECT_TRUE(log.Contains("PREF Optional preferences file not found at " + Path(HOST_DEFAULTS) +
                      ". Using default values.\n"));
   EXPECT_TRUE(log.Contains("PREF Optional preferences file not found at " + Path(USER_CONFIG) +
                      ". Using default values.\n"));
}

TEST_F(PreferenceLayersTest, TeardownReturnsToDefaultsAndSetupReadsAgain)
{
   Write(HOST_DEFAULTS, "k = \"first\"\n");
   ASSERT_TRUE(Preference_Setup());
   Write(HOST_DEFAULTS, "k = \"second\"\n");
   EXPECT_EQ("first", Get("k"));
   Preference_Teardown();
   // A second teardown in a row has to be harmless, since the fixture calls it as well.
   Preference_Teardown();
   EXPECT_EQ("<default>", Get("k"));
   EXPECT_TRUE(log.Contains("PREF early PreferenceGet(k), using default\n"));
   ASSERT_TRUE(Preference_Setup());
   EXPECT_EQ("second", Get("k"));
}

TEST_F(PreferenceLayersTest, ConcurrentSetupsAndLookupsAgree)
{
   Write(HOST_DEFAULTS, "k = \"host\"\nn = \"41\"\n");
   std::vector<std::thread> threads;
   std::atomic<int> wrong{0};
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([&, t] {
         // No setup has run before the threads start, so they race for the first one, and each
         // must see the finished layers once its own call returns.
         Preference_Setup();
         for (int i = 0; i < 200; i++) {
            // The threads offer different defaults for "unset", 1 to 8, and any of them may be the
            // one that stays. Only zero would be wrong.
            if (Get("k") != "host" || Config_GetInt32Fmt(0, "n") != 41 ||
                Config_GetInt32Fmt(t + 1, "unset") == 0) {
               wrong++;
            }
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   EXPECT_EQ(0, wrong.load());
}

}  // namespace

TEST_F(PreferenceLayersTest, AFifoAsTheUserPreferencesIsSkippedWithoutWaiting)
{
   Write(HOST_DEFAULTS, "k = \"host\"\n");
   ASSERT_EQ(0, mkfifo(Path(USER_PREFERENCES).c_str(), 0600));
   ChildOptions bounded;
   // Opening a FIFO for reading waits for a writer, and there is none. The child and its limit of
   // 20 s turn such a wait into a failure of this test and not a hang of the whole run.
   bounded.timeoutSeconds = 20;
   ChildResult r = RunInChild(
      [this] {
         bool ok = Preference_Setup();
         bool skipped = log.Contains("PREF Optional preferences file not found at " + Path(USER_PREFERENCES) +
                                     ". Using default values.\n");
         printf("%d %d %s", ok, skipped, Get("k").c_str());
      },
      bounded);
   EXPECT_FALSE(r.timedOut);
   EXPECT_EQ("1 1 host", r.out) << r.err;
}
