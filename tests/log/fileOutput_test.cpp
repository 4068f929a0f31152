/*
 * Drives the log's file output against real files in a scratch folder and then reads back names,
 * modes, contents and warnings. Settings reach the output by two roads: a dictionary, and an
 * accessor table that here answers from a plain map. The fixture points the log's folders and
 * clock at test values before each test and detaches all outputs on both sides of it, because the
 * log, its outputs and the clock are state of the whole process. Tests that change the
 * environment, mount file systems or need a second process do so in a child and report by exit
 * status and stderr.
 */
#include "log/fileOutput.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <regex.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "log/memOutput.h"
#include "misc/thread.h"
#include "support/logCapture.h"
#include "support/privilegedTest.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"
#include "support/textCount.h"
#include "user/dictionary.h"

namespace {

/* An accessor table over a map of settings, as the configuration would answer them. */
struct MapAccessors {
   // Must stay the first member: the getters receive only a pointer to this table, and Find casts
   // it back to the whole struct to reach the map.
   LogConfigAccessors table;
   std::map<std::string, std::string> values;
};

// Returns null for a key that is not set. Otherwise the pointer leads into the map itself, so it
// holds only as long as the MapAccessors and that entry do.
const std::string *
Find(const LogConfigAccessors *table, const char *key)
{
   const MapAccessors *m = (const MapAccessors *)table;
   auto it = m->values.find(key);
   return it == m->values.end() ? nullptr : &it->second;
}

// The result is a fresh strdup copy of the value or of the default, so it belongs to the caller;
// it is null only when there is neither. A key set to an empty text counts as set and hides the
// default.
char *
MapGetString(const LogConfigAccessors *table, const char *def, const char *key)
{
   const std::string *v = Find(table, key);
   return v != nullptr ? strdup(v->c_str()) : def != nullptr ? strdup(def) : nullptr;
}

// A value that is set replaces the default even when it is no number, since strtol then gives 0.
// The sign is kept, so "-5" arrives as -5 and the range checks can be tested.
int32_t
MapGetInt32(const LogConfigAccessors *table, int32_t def, const char *key)
{
   const std::string *v = Find(table, key);
   return v != nullptr ? (int32_t)strtol(v->c_str(), nullptr, 10) : def;
}

// Only the exact text "true" is true. Any other value that is set, "TRUE" or "1" included, answers
// false whatever the default says.
bool
MapGetBool(const LogConfigAccessors *table, bool def, const char *key)
{
   const std::string *v = Find(table, key);
   return v != nullptr ? *v == "true" : def;
}

// Starts from a copy of the default table so that members not replaced here keep their usual
// functions. Callers must pass the address of the table inside the returned struct, not of a copy
// of the table alone, or Find would read beyond it.
MapAccessors
MakeAccessors(std::map<std::string, std::string> values)
{
   MapAccessors m;
   m.table = *Log_DefaultConfigAccessors();
   m.table.getString = MapGetString;
   m.table.getInt32 = MapGetInt32;
   m.table.getBool = MapGetBool;
   m.values = std::move(values);
   return m;
}

// A file that is missing or cannot be opened gives an empty text, so a check that something is
// absent needs another check that the file is there.
std::string
ReadAll(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream s;
   s << in.rdbuf();
   return s.str();
}

// Newlines are dropped, and a last line without one is still returned, so this alone cannot show
// whether the file ended in a complete line.
std::vector<std::string>
Lines(const std::string &text)
{
   std::vector<std::string> lines;
   std::istringstream in(text);
   std::string line;
   while (std::getline(in, line)) {
      lines.push_back(line);
   }
   return lines;
}

// The pattern is searched for anywhere in the text, so tests that mean the start or the end of a
// line must write ^ or $ themselves.
bool
Matches(const std::string &text, const char *pattern)
{
   regex_t re;
   EXPECT_EQ(0, regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB)) << pattern;
   bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
   regfree(&re);
   return ok;
}

// Uses lstat, so a link whose target is missing still counts as existing, and a link is never
// followed.
bool
Exists(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

// In microseconds: the throttle test adds 6000000 to let six seconds pass. Time stands still
// unless a test moves it, which makes the rate checks repeatable.
uint64_t gNow = 1000000000;
uint64_t
TestClock(void)
{
   return gNow;
}

// Strips everything in front of the message so that file contents can be compared as they were
// logged. The rate of 0 turns throttling off, so tests that write a lot are not held back.
const std::map<std::string, std::string> kBarePrefix = {
   {"log.useTimeStamps", "false"}, {"log.useLevelDesignator", "false"}, {"log.useThreadName", "false"},
   {"log.throttleBytesPerSec", "0"},
};

// Entries of the second map win, so With(kBarePrefix, {{"log.throttleBytesPerSec", "1000"}}) turns
// the rate limit of 0 into 1000. The base is taken by value, and kBarePrefix itself stays as it
// is.
std::map<std::string, std::string>
With(std::map<std::string, std::string> base, const std::map<std::string, std::string> &more)
{
   for (const auto &kv : more) {
      base[kv.first] = kv.second;
   }
   return base;
}

/* Each test starts with no outputs and its own folder standing in for the safe temporary directory. */
class FileOutputTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Log_DetachAll();
      // Fixed so that file modes do not depend on the shell that started the tests. It also undoes
      // the umask of 0 that the permissions test leaves behind.
      umask(022);
      // The first folder is the system area, which is only named here and not made; the second is
      // where default log files go.
      Log_SetFileOutputFolders(dir_.Join("system").c_str(), dir_.Path().c_str());
      gNow = 1000000000;
      Log_SetFileOutputClock(TestClock);
   }
   void TearDown() override
   {
      // Outputs are detached first, while the folders and the clock they were made with are still
      // in place.
      Log_DetachAll();
      Log_SetFileOutputFolders(nullptr, nullptr);
      Log_SetFileOutputClock(nullptr);
   }

   /* log.fileName is only read from the dictionary; the rest goes to the accessors. */
   LogOutput *Create(std::map<std::string, std::string> settings, Dictionary *dict = nullptr,
                     const char *prefix = "app")
   {
      // A log.fileName in the settings makes this function build a dictionary of its own holding
      // just that name, and a dictionary given by the caller is then not looked at. Tests that
      // need both must leave log.fileName out of the settings and put it in their dictionary.
      auto name = settings.find("log.fileName");
      Dictionary *own = nullptr;
      if (name != settings.end()) {
         own = dict = Dictionary_New();
         Dictionary_SetStringFmt(dict, name->second.c_str(), "log.fileName");
         settings.erase(name);
      }
      // Kept in the fixture so that the table outlasts this call; the test that replaces an output
      // hands the same table to LogFileVariables afterwards. The next Create overwrites it.
      accessors_ = MakeAccessors(settings);
      LogOutput *out = Log_CreateFileOutput(prefix, dict, &accessors_.table, false);
      if (own != nullptr) {
         Dictionary_Delete(own);
      }
      return out;
   }

   std::string Named(const std::string &file) { return dir_.Join(file); }

   ScratchDir dir_;
   MapAccessors accessors_;
};

std::string
Pid()
{
   return std::to_string(getpid());
}

}  // namespace

// The first half checks a default output made from no prefix, no dictionary and the default
// accessors. The second half checks how the header changes when lines carry no time stamp.
TEST_F(FileOutputTest, DefaultFileCarriesPidModeHeaderAndPrefix)
{
   Thread_SetCurrentName("main");
   Log_SetProductInfo("tester", "1.2.3", "4567", "release");
   LogOutput *out = Log_CreateFileOutput(nullptr, nullptr, Log_DefaultConfigAccessors(), false);
   ASSERT_NE(nullptr, out);
   // With neither a prefix nor a dictionary the name is made of the fixed word and the process id.
   std::string path = Named("meridia-" + Pid() + ".log");
   EXPECT_STREQ(path.c_str(), Log_GetFileOutputPath(out));
   EXPECT_STREQ(path.c_str(), Log_GetFileName());
   Log_Info("hello %d\n", 42);

   struct stat st;
   ASSERT_EQ(0, stat(path.c_str(), &st));
   // Masking with 07777 brings the set-id and sticky bits into the comparison as well. The umask
   // of 022 takes nothing from 0640.
   EXPECT_EQ(0640u, st.st_mode & 07777);
   FileIODescriptor file;
   ASSERT_TRUE(Log_GetFileOutputDescriptor(out, &file));
   // Without this flag a program started by the process would inherit the open log file.
   EXPECT_TRUE(fcntl(file.fd, F_GETFD) & FD_CLOEXEC);

   std::vector<std::string> lines = Lines(ReadAll(path));
   ASSERT_GE(lines.size(), 6u);
   // The stamp has milliseconds and ends in Z, and it is followed by the level and the thread name
   // set at the top of the test. Header lines must carry it too, which is why the loop goes over
   // the whole file.
   const char *stamp = "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z In\\(05\\) main ";
   for (const std::string &line : lines) {
      EXPECT_TRUE(Matches(line, stamp)) << line;
   }
   EXPECT_TRUE(Matches(lines[0], ("Log for tester pid=" + Pid() + " version=1\\.2\\.3 build=4567 option=release$").c_str()))
      << lines[0];
   EXPECT_TRUE(Matches(lines[1], "The host is x86_64\\.$")) << lines[1];
   EXPECT_TRUE(Matches(lines[2], "Host codepage=[^ ]+ encoding=[^ ]+$")) << lines[2];
   EXPECT_TRUE(Matches(lines[3], "Host is .+$")) << lines[3];
   EXPECT_TRUE(Matches(lines[4], "Host offset from UTC is [-+][0-9]{2}:[0-9]{2}\\.$")) << lines[4];
   EXPECT_TRUE(Matches(lines.back(), "In\\(05\\) main hello 42$")) << lines.back();

   Log_DetachAll();
   EXPECT_EQ(nullptr, Log_GetFileName());

   /* Without time stamps the header says when the file was made. */
   MapAccessors bare = MakeAccessors(kBarePrefix);
   std::string named = Named("bare.log");
   ASSERT_NE(nullptr, Log_CreateFileOutputAt("app", &bare.table, named.c_str()));
   lines = Lines(ReadAll(named));
   // Nothing is logged to this output, so the six lines are header alone. The creation time is the
   // one at index 3.
   ASSERT_EQ(6u, lines.size());
   EXPECT_EQ(0u, lines[0].find("Log for tester pid=")) << lines[0];
   EXPECT_TRUE(Matches(lines[3], "^Log creation time is [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z$"))
      << lines[3];
   // The name stays with the thread, and the tests after this one run on the same thread.
   Thread_ClearCurrentName();
}

TEST_F(FileOutputTest, WithoutAFolderSetTheUsersSafeTemporaryDirectoryIsUsed)
{
   // Done in a child because setenv and the cleared folders would otherwise stay in force for
   // later tests.
   ChildResult r = RunInChild([&] {
      Log_SetFileOutputFolders(nullptr, nullptr);
      setenv("TMPDIR", dir_.Path().c_str(), 1);
      LogOutput *out = Log_CreateFileOutput(nullptr, nullptr, Log_DefaultConfigAccessors(), false);
      struct passwd *pw = getpwuid(geteuid());
      // Pid() runs inside the child here, so the expected name carries the child's process id and
      // not the test runner's.
      std::string expected = dir_.Join(std::string("quorvane-") + pw->pw_name + "/meridia-" + Pid() + ".log");
      if (out == nullptr || expected != Log_GetFileOutputPath(out) || !Exists(expected)) {
         fprintf(stderr, "expected %s, got %s\n", expected.c_str(), out != nullptr ? Log_GetFileOutputPath(out) : "none");
         _exit(1);
      }
   });
   EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.err;
}

TEST_F(FileOutputTest, TheFileIsMadeInTheSafeFolderThatWasCheckedEvenWhenItsNameIsSwappedAfterwards)
{
   // Whoever may rename entries of TMPDIR swaps the checked folder for a link between the choice and the open.
   std::string elsewhere = Named("elsewhere");
   // This folder is the bait: a log file that turns up in it was opened through the swapped name.
   ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
   ChildResult r = RunInChild([&] {
      Log_SetFileOutputFolders(nullptr, nullptr);
      setenv("TMPDIR", dir_.Path().c_str(), 1);
      // Preparing the output and adding it are separate calls here, unlike in
      // Log_CreateFileOutput, and this gives the test a gap in which to swap the folder.
      LogOutput *out = LogFileVariables(nullptr, "file", nullptr, Log_DefaultConfigAccessors());
      if (out == nullptr) {
         _exit(2);
      }
      std::string checked = dir_.Join(std::string("quorvane-") + getpwuid(geteuid())->pw_name);
      // The checked folder moves to "moved" and a link to "elsewhere" takes its name. Exit status
      // 3 tells a failed swap or add apart from status 2, where no output was made at all.
      if (rename(checked.c_str(), Named("moved").c_str()) != 0 || symlink(elsewhere.c_str(), checked.c_str()) != 0 ||
          !Log_AddOutput(out)) {
         _exit(3);
      }
      Log_Info("after the swap\n");
      Log_DetachAll();
   });
   ASSERT_TRUE(r.exited && r.exitStatus == 0) << r.exitStatus << r.err;
   // The file must follow the folder that was checked, not the name it had: nothing may arrive
   // behind the link, and the moved folder must hold exactly one file with the logged line.
   EXPECT_EQ(std::set<std::string>(), DirectoryEntries(elsewhere));
   std::set<std::string> moved = DirectoryEntries(Named("moved"));
   ASSERT_EQ(1u, moved.size());
   EXPECT_NE(std::string::npos, ReadAll(Named("moved/" + *moved.begin())).find("after the swap"));
}

TEST_F(FileOutputTest, FileNameComesFromSuffixGivenNameOrNamedConfigurationKey)
{
   struct Case {
      const char *what;
      std::map<std::string, std::string> dict;
      std::map<std::string, std::string> config;
      std::string expected;
   };
   // log.config names another key to look up in the configuration. When that key has a value it
   // beats log.fileName, and when it has none the suffix decides. $PID in a given name becomes the
   // process id, and an empty name counts as no name, which gives the default.
   const Case cases[] = {
      {"suffix", {{"log.suffix", "screenTap"}}, {}, Named("meridia-screenTap-" + Pid() + ".log")},
      {"given name", {{"log.fileName", Named("given-$PID.txt")}}, {}, Named("given-" + Pid() + ".txt")},
      {"named key", {{"log.config", "tool.log.fileName"}, {"log.fileName", Named("ignored.log")}},
       {{"tool.log.fileName", Named("fromConfig.log")}}, Named("fromConfig.log")},
      {"named key unset", {{"log.config", "tool.log.fileName"}, {"log.suffix", "x"}}, {},
       Named("meridia-x-" + Pid() + ".log")},
      {"empty name", {{"log.fileName", ""}}, {}, Named("meridia-" + Pid() + ".log")},
   };
   for (const Case &c : cases) {
      Dictionary *dict = Dictionary_New();
      for (const auto &kv : c.dict) {
         // The last arguments are a format and its values, so the key goes through "%s" and is not
         // itself read as a format.
         Dictionary_SetStringFmt(dict, kv.second.c_str(), "%s", kv.first.c_str());
      }
      // No row's config holds a plain log.fileName. If one did, Create would swap the row's
      // dictionary for its own and the row would test nothing.
      LogOutput *out = Create(c.config, dict);
      Dictionary_Delete(dict);
      ASSERT_NE(nullptr, out) << c.what;
      EXPECT_STREQ(c.expected.c_str(), Log_GetFileOutputPath(out)) << c.what;
      EXPECT_TRUE(Exists(c.expected)) << c.what;
      Log_DetachAll();
   }
}

TEST_F(FileOutputTest, ProgramSetUpsGetTheirNamesAndSettings)
{
   struct Case {
      const char *prefix;
      std::map<std::string, std::string> strings;
      std::map<std::string, int32_t> numbers;
      const char *suffix;
      int32_t level;
      int32_t keepOld;
      int32_t bytesPerSec;
   };
   // Each row gives only what that program sets, and the remaining expected values are defaults:
   // level info, 3 old copies, 1000 bytes a second. The key named by log.config is not set
   // anywhere here, so the suffix ends up in the file name.
   const Case cases[] = {
      {"mediaHub-extra",
       {{"log.config", "mediaHub-extra.log.fileName"}, {"log.suffix", "mediaHub-extra"}},
       {{"log.logMinLevel", 7}, {"log.throttleBytesPerSec", 10240}},
       "mediaHub-extra", LOG_TRIVIA, 3, 10240},
      {"urlRedirLaunchHelper",
       {{"log.fileLevel", "warn"}, {"log.config", "urlRedirLaunchHelper.log.fileName"},
        {"log.suffix", "urlRedirLaunchHelper"}},
       {}, "urlRedirLaunchHelper", LOG_WARNING, 3, 1000},
      {"screenTap", {{"log.config", "screenTap.log.fileName"}, {"log.suffix", "screenTap"}}, {{"log.keepOld", 49}},
       "screenTap", LOG_INFO, 49, 1000},
   };
   for (const Case &c : cases) {
      Dictionary *dict = Dictionary_New();
      for (const auto &kv : c.strings) {
         Dictionary_SetStringFmt(dict, kv.second.c_str(), "%s", kv.first.c_str());
      }
      for (const auto &kv : c.numbers) {
         Dictionary_SetInt32Fmt(dict, kv.second, "%s", kv.first.c_str());
      }
      LogOutput *out = Log_CreateFileOutput(c.prefix, dict, Log_DefaultConfigAccessors(), false);
      Dictionary_Delete(dict);
      ASSERT_NE(nullptr, out) << c.prefix;
      // The prefix handed to the call does not name the file; the name comes from log.suffix,
      // which happens to be the same word in these rows.
      EXPECT_EQ(Named(std::string("meridia-") + c.suffix + "-" + Pid() + ".log"), Log_GetFileOutputPath(out));
      EXPECT_EQ(c.level, out->level) << c.prefix;
      LogFileOutputSettings settings;
      ASSERT_TRUE(Log_GetFileOutputSettings(out, &settings));
      EXPECT_EQ(c.keepOld, settings.keepOld) << c.prefix;
      EXPECT_EQ(c.bytesPerSec, settings.throttleBytesPerSec) << c.prefix;
      Log_DetachAll();
   }
}

TEST_F(FileOutputTest, SystemAreaIsCreatedAndUsed)
{
   Dictionary *dict = Dictionary_New();
   Dictionary_SetBoolFmt(dict, true, "log.systemAreaTemp");
   // The settings are empty, so Create passes this dictionary on. SetUp only named the "system"
   // folder, so a path inside it means the output had to make the folder first.
   LogOutput *out = Create({}, dict);
   Dictionary_Delete(dict);
   ASSERT_NE(nullptr, out);
   EXPECT_EQ(Named("system/meridia-" + Pid() + ".log"), Log_GetFileOutputPath(out));
}

TEST_F(FileOutputTest, OutOfRangeSettingsAreReplacedWithWarnings)
{
   struct Case {
      const char *key;
      const char *value;
      // A pointer to member lets each row say which setting it checks, so that one loop serves all
      // of them.
      int32_t LogFileOutputSettings::*field;
      int32_t expected;
      const char *warning;  // null: none expected
   };
   // Two results are special: a rate of 0 is stored as -1, which means no throttling, while
   // log.noLogAfterThreshold is stored as rate 0, which means nothing passes after the threshold.
   // For log.rotateSize a negative value falls back to 0, but a positive one below 100000 is
   // raised to 100000; exactly 100000 passes without a warning.
   const Case cases[] = {
      {"log.rotateSize", "50000", &LogFileOutputSettings::rotateSize, 100000,
       "LogFileVariables: log.rotateSize (50000) is too small. Set to 100000.\n"},
      {"log.rotateSize", "-5", &LogFileOutputSettings::rotateSize, 0,
       "LogFileInt32: log.rotateSize (-5) is invalid. Set to 0.\n"},
      {"log.rotateSize", "100000", &LogFileOutputSettings::rotateSize, 100000, nullptr},
      {"log.keepOld", "-1", &LogFileOutputSettings::keepOld, 3, "LogFileInt32: log.keepOld (-1) is invalid. Set to 3.\n"},
      {"log.keepOld", "0", &LogFileOutputSettings::keepOld, 0, nullptr},
      {"log.throttleThreshold", "-7", &LogFileOutputSettings::throttleThreshold, 1000000,
       "LogFileInt32: log.throttleThreshold (-7) is invalid. Set to 1000000.\n"},
      {"log.throttleBytesPerSec", "-2", &LogFileOutputSettings::throttleBytesPerSec, 1000,
       "LogFileInt32: log.throttleBytesPerSec (-2) is invalid. Set to 1000.\n"},
      {"log.throttleBytesPerSec", "0", &LogFileOutputSettings::throttleBytesPerSec, -1, nullptr},
      {"log.noLogAfterThreshold", "true", &LogFileOutputSettings::throttleBytesPerSec, 0, nullptr},
   };
   for (const Case &c : cases) {
      // Has to be attached before LogFileVariables runs, because the warnings are logged while the
      // settings are being read.
      LogOutput *mem = MemOutput_Create(LOG_OUTPUT_TYPE_3, "mem", 5, true);
      ASSERT_TRUE(Log_AddOutput(mem));
      MapAccessors acc = MakeAccessors({{c.key, c.value}});
      LogOutput *out = LogFileVariables("app", "file", nullptr, &acc.table);
      ASSERT_NE(nullptr, out);
      LogFileOutputSettings settings;
      ASSERT_TRUE(Log_GetFileOutputSettings(out, &settings));
      EXPECT_EQ(c.expected, settings.*c.field) << c.key << "=" << c.value;
      std::vector<std::string> seen;
      for (size_t i = 0; i < MemOutput_Count(mem); i++) {
         // Each text is handed over as an allocated copy and must be freed here.
         char *text = MemOutput_Text(mem, i);
         seen.push_back(text);
         free(text);
      }
      if (c.warning != nullptr) {
         // The whole text must match, newline included, and must come exactly once, so a setting
         // that is read twice and warns twice fails as well.
         EXPECT_EQ(1, std::count(seen.begin(), seen.end(), c.warning)) << c.key << "=" << c.value;
      } else {
         EXPECT_TRUE(seen.empty()) << c.key << "=" << c.value << ": " << (seen.empty() ? "" : seen[0]);
      }
      // This output was never added to the log, so Log_DetachAll would not reach it and it is
      // freed by hand.
      EXPECT_TRUE(Log_FreeOutput(out));
      Log_DetachAll();
   }
}

TEST_F(FileOutputTest, PrefixedKeyBeatsPlainKeyBeatsDictionary)
{
   struct Case {
      std::map<std::string, std::string> config;
      bool withDictionary;
      int32_t keepOld;
   };
   // The three sources use different numbers so that the result names its source: 2 is the
   // dictionary, 4 the plain key, 5 the key with the "app." prefix, and 3 the default. In the last
   // row the key belongs to another prefix, so it is ignored and the dictionary's 2 stays.
   const Case cases[] = {
      {{}, false, 3},
      {{}, true, 2},
      {{{"log.keepOld", "4"}}, true, 4},
      {{{"log.keepOld", "4"}, {"app.log.keepOld", "5"}}, true, 5},
      {{{"app.log.keepOld", "5"}}, true, 5},
      {{{"other.log.keepOld", "5"}}, true, 2},
   };
   for (const Case &c : cases) {
      Dictionary *dict = Dictionary_New();
      Dictionary_SetInt32Fmt(dict, 2, "log.keepOld");
      MapAccessors acc = MakeAccessors(c.config);
      // A null dictionary is allowed and means that only the accessors and the defaults count.
      LogOutput *out = LogFileVariables("app", "file", c.withDictionary ? dict : nullptr, &acc.table);
      Dictionary_Delete(dict);
      ASSERT_NE(nullptr, out);
      LogFileOutputSettings settings;
      ASSERT_TRUE(Log_GetFileOutputSettings(out, &settings));
      EXPECT_EQ(c.keepOld, settings.keepOld);
      Log_FreeOutput(out);
   }

   /* The same order for texts and booleans. */
   Dictionary *dict = Dictionary_New();
   Dictionary_SetStringFmt(dict, "error", "log.fileLevel");
   Dictionary_SetBoolFmt(dict, true, "log.append");
   MapAccessors acc = MakeAccessors({{"log.fileLevel", "verbose"}, {"app.log.fileLevel", "trivia"},
                                     {"app.log.append", "false"}});
   LogOutput *out = LogFileVariables("app", "file", dict, &acc.table);
   Dictionary_Delete(dict);
   ASSERT_NE(nullptr, out);
   // The dictionary says error, the plain key verbose and the prefixed key trivia, so only the
   // full order of precedence gives trivia.
   EXPECT_EQ(LOG_TRIVIA, out->level);
   LogFileOutputSettings settings;
   ASSERT_TRUE(Log_GetFileOutputSettings(out, &settings));
   /* An accessor answer equal to the default does not override: the dictionary's true stays. */
   EXPECT_TRUE(settings.append);
   Log_FreeOutput(out);
}

TEST_F(FileOutputTest, ProcessConfigurationIsReadThroughTheDefaultAccessors)
{
   for (const char *sub : {"etc", "lib", "home"}) {
      ASSERT_EQ(0, mkdir(Named(sub).c_str(), 0755));
   }
   // The same key is given here at two strengths and again in the dictionary below with 2. One
   // file thus checks precedence, the raised rotate size, an upper-case boolean and a file name
   // found through log.config.
   dir_.WriteFile("etc/config", "log.keepOld = \"4\"\n"
                                "tool.log.keepOld = \"5\"\n"
                                "log.rotateSize = \"50000\"\n"
                                "tool.log.useThreadName = \"FALSE\"\n"
                                "tool.log.fileName = \"" + Named("configured.log") + "\"\n");
   // Points the configuration's roots at the scratch folders, so the settings of the machine or
   // its user do not leak into the result.
   Preference_SetRootsForTest(Named("etc").c_str(), Named("lib").c_str(), Named("home").c_str());
   ASSERT_TRUE(Preference_Setup());
   Dictionary *dict = Dictionary_New();
   Dictionary_SetInt32Fmt(dict, 2, "log.keepOld");
   Dictionary_SetStringFmt(dict, "tool.log.fileName", "log.config");
   LogOutput *out = Log_CreateFileOutput("tool", dict, Log_DefaultConfigAccessors(), false);
   Dictionary_Delete(dict);
   // Taken down before the results are checked, since a failing assertion leaves the test at once
   // and would pass these settings on to later tests.
   Preference_Teardown();
   Preference_SetRootsForTest(nullptr, nullptr, nullptr);
   ASSERT_NE(nullptr, out);
   EXPECT_EQ(Named("configured.log"), Log_GetFileOutputPath(out));
   LogFileOutputSettings settings;
   ASSERT_TRUE(Log_GetFileOutputSettings(out, &settings));
   // The "tool." key gives 5 and beats both the plain key's 4 and the dictionary's 2.
   EXPECT_EQ(5, settings.keepOld);
   EXPECT_EQ(100000, settings.rotateSize);
   EXPECT_FALSE(settings.useThreadName);
   // This one is set nowhere, so it shows that the default is on and that the FALSE above touched
   // only its own key.
   EXPECT_TRUE(settings.useLevelDesignator);
}

TEST_F(FileOutputTest, LevelWordsAndMinimumLevel)
{
   struct Case {
      const char *word;  // null: not set
      int32_t minLevel;  // dictionary's log.logMinLevel, or -2 for none
      int32_t expected;
   };
   // Words are compared without regard to case, and "none" gives level -1. An unknown word falls
   // back to info. log.logMinLevel counts only when no word is set: 7 alone gives trivia, but
   // "error" with 7 stays error. The number 99 is out of range and also ends at info.
   const Case cases[] = {
      {nullptr, -2, LOG_INFO}, {"none", -2, -1},       {"NONE", -2, -1},          {"Warning", -2, LOG_WARNING},
      {"warn", -2, LOG_WARNING}, {"debug", -2, LOG_DEBUG}, {"bogus", -2, LOG_INFO},
      {nullptr, 7, LOG_TRIVIA}, {"error", 7, LOG_ERROR},   {nullptr, 99, LOG_INFO},
   };
   for (const Case &c : cases) {
      Dictionary *dict = Dictionary_New();
      if (c.word != nullptr) {
         Dictionary_SetStringFmt(dict, c.word, "log.fileLevel");
      }
      if (c.minLevel != -2) {
         Dictionary_SetInt32Fmt(dict, c.minLevel, "log.logMinLevel");
      }
      // The accessor table may be null too; the dictionary is then the only source.
      LogOutput *out = LogFileVariables("app", "file", dict, nullptr);
      Dictionary_Delete(dict);
      ASSERT_NE(nullptr, out);
      EXPECT_EQ(c.expected, out->level) << (c.word != nullptr ? c.word : "(none)") << " " << c.minLevel;
      Log_FreeOutput(out);
   }
}

TEST_F(FileOutputTest, ModuleFilterKeysSetModuleLevels)
{
   int32_t lock = Log_ModuleNumber("lock");
   int32_t poll = Log_ModuleNumber("poll");
   ASSERT_GT(lock, 0);
   // This module gets a level before the output is made and has no filter key, so the last check
   // can show that reading the filters leaves other modules alone.
   Log_SetModuleLevel(poll, 4);
   ASSERT_NE(nullptr, Create({{"log.filter.minLogLevel.lock", "debug"},
                              {"app.log.filter.minStderrLevel.lock", "error"},
                              {"log.filter.minLogLevel.file", "chatty"}}));
   EXPECT_EQ(LOG_DEBUG, Log_GetModuleLevel(lock));
   EXPECT_EQ(LOG_ERROR, Log_GetModuleStderrLevel(lock));
   // "chatty" is no level word, so the module stays at -1, the value of a module without a level
   // of its own.
   EXPECT_EQ(-1, Log_GetModuleLevel(Log_ModuleNumber("file")));
   EXPECT_EQ(4, Log_GetModuleLevel(poll));
}

/* The first line number in a log file's text, or -1. */
int
FirstLineNumber(const std::string &content)
{
   size_t at = content.find("line ");
   return at == std::string::npos ? -1 : atoi(content.c_str() + at + 5);
}

TEST_F(FileOutputTest, RotatesAtSizeInBothNamingSchemes)
{
   // With fast rotation the copies get ever higher numbers and the oldest is deleted. Without it
   // the copies are renamed at each rotation, so that rot-0.log is always the newest.
   for (bool renumber : {false, true}) {
      std::string sub = renumber ? "renumber" : "rename";
      ASSERT_EQ(0, mkdir(Named(sub).c_str(), 0700));
      std::string path = Named(sub + "/rot.log");
      ASSERT_NE(nullptr, Create(With(kBarePrefix, {{"log.fileName", path}, {"log.rotateSize", "100000"},
                                                   {"log.keepOld", "3"},
                                                   {"log.fastRotation", renumber ? "true" : "false"}})));
      // Each message is 100 bytes long, 12 around the 88 letters, so 7000 of them come to about
      // 700000 bytes. That is some seven files' worth, enough to push the earliest copies past the
      // limit of three.
      for (int i = 0; i < 7000; i++) {
         Log_Info("line %05d %s\n", i, std::string(88, 'r').c_str());
      }
      Log_DetachAll();

      /* Old copies from the oldest to the newest. */
      std::vector<std::string> copies;
      std::set<std::string> names = DirectoryEntries(Named(sub));
      ASSERT_EQ(1u, names.erase("rot.log")) << sub;
      if (renumber) {
         std::vector<int> numbers;
         for (const std::string &name : names) {
            int n = -1;
            ASSERT_EQ(1, sscanf(name.c_str(), "rot-%d.log", &n)) << name;
            numbers.push_back(n);
         }
         std::sort(numbers.begin(), numbers.end());
         ASSERT_EQ(3u, numbers.size());
         // More copies were made than are kept, so the low numbers must be gone. The numbers left
         // must be consecutive, for example 4, 5 and 6.
         EXPECT_GT(numbers[0], 1);
         EXPECT_EQ(numbers[0] + 2, numbers[2]);
         for (int n : numbers) {
            copies.push_back("rot-" + std::to_string(n) + ".log");
         }
      } else {
         EXPECT_EQ((std::set<std::string>{"rot-0.log", "rot-1.log", "rot-2.log"}), names);
         copies = {"rot-2.log", "rot-1.log", "rot-0.log"};
      }
      copies.push_back("rot.log");
      std::string all;
      for (const std::string &name : copies) {
         all += ReadAll(Named(sub + "/" + name));
      }
      EXPECT_NE(std::string::npos, all.find("LogRotation: Rotating to a new log file (keepOld 3) took ")) << sub;
      int previous = -1;
      for (const std::string &name : copies) {
         std::string content = ReadAll(Named(sub + "/" + name));
         EXPECT_EQ(0u, content.find("Log for ")) << sub << " " << name;
         // Leaves 200 bytes of slack because the line that takes the file past the limit is still
         // in it, and a line here is 100 bytes.
         EXPECT_LE(content.size(), 100000u + 200u) << sub << " " << name;
         int first = FirstLineNumber(content);
         // Rising first numbers show that the copies are in the order assumed above. As the start
         // is -1, a file without any numbered line, which also gives -1, fails here.
         EXPECT_GT(first, previous) << sub << " " << name;
         previous = first;
      }
   }
}

TEST_F(FileOutputTest, RotationWithoutOldCopiesStartsTheFileAfresh)
{
   std::string path = Named("zero.log");
   ASSERT_NE(nullptr, Create({{"log.fileName", path}, {"log.rotateSize", "100000"}, {"log.keepOld", "0"},
                              {"log.throttleBytesPerSec", "0"}}));
   // A message is 101 bytes before its prefix, so 1500 of them exceed 151500 bytes and must cross
   // the limit of 100000 at least once.
   for (int i = 0; i < 1500; i++) {
      Log_Info("%04d %s\n", i, std::string(95, 'z').c_str());
   }
   // With no old copies allowed, a rotation must leave no second file, not even an empty or
   // temporary one.
   EXPECT_EQ(std::set<std::string>{"zero.log"}, DirectoryEntries(dir_.Path()));
   std::string content = ReadAll(path);
   EXPECT_EQ(0u, content.find(content.substr(0, 24))) << "starts with a prefix";
   EXPECT_NE(std::string::npos, content.substr(0, 200).find("Log for "));
   // One header only: the text from before the rotation is gone, its header with it.
   EXPECT_EQ(1u, CountOf(content, "Log for "));
   EXPECT_LT(content.size(), 100000u);
   /* Nothing of the earlier file survives behind the new header. */
   EXPECT_EQ(std::string::npos, content.find("0000 zzz"));
   EXPECT_NE(std::string::npos, content.find("1499 zzz"));
}

TEST_F(FileOutputTest, GivenNameRotatesThePreviousRunsFileAtStart)
{
   std::string path = dir_.WriteFile("run.log", "previous run\n");
   // log.keepOld is not set, so the default applies and the earlier file is moved aside as copy 0
   // instead of being overwritten.
   ASSERT_NE(nullptr, Create({{"log.fileName", path}}));
   EXPECT_EQ("previous run\n", ReadAll(Named("run-0.log")));
   EXPECT_EQ(std::string::npos, ReadAll(path).find("previous run"));
}

TEST_F(FileOutputTest, AppendKeepsContentWithoutHeader)
{
   std::string path = dir_.WriteFile("app.log", "kept line\n");
   LogOutput *out = Create(With(kBarePrefix, {{"log.fileName", path}, {"log.append", "true"}}));
   ASSERT_NE(nullptr, out);
   Log_Info("added\n");
   // Compares the whole file, so a header, a rotation or a lost first line would each show.
   EXPECT_EQ("kept line\nadded\n", ReadAll(path));
}

TEST_F(FileOutputTest, LinksAndSpecialFilesAreRefusedWithoutCreatingAnything)
{
   std::string target = Named("target.log");
   ASSERT_EQ(0, mkdir(Named("adir").c_str(), 0755));
   // The target does not exist, so opening through this link for writing would create it. The
   // check that it is still missing at the end relies on that.
   ASSERT_EQ(0, symlink(target.c_str(), Named("dangling.log").c_str()));
   dir_.WriteFile("real.log", "untouched\n");
   ASSERT_EQ(0, symlink(Named("real.log").c_str(), Named("tolive.log").c_str()));
   struct Case {
      const char *name;
      bool append;
      const char *warning;
   };
   // A dangling link with log.append first brings the warning that the option is ignored. That
   // fallback must not succeed either, so the row still expects no output.
   const Case cases[] = {
      {"adir", false, "Rejecting '%s' because it is not an acceptable type.\n"},
      {"dangling.log", false, "Log file '%s' is a symbolic link.\n"},
      {"dangling.log", true, "Could not open log file '%s' for append, ignoring log.append option\n"},
      {"tolive.log", false, "Log file '%s' is a symbolic link.\n"},
      {"tolive.log", true, "Log file '%s' is a symbolic link.\n"},
   };
   for (const Case &c : cases) {
      LogOutput *mem = MemOutput_Create(LOG_OUTPUT_TYPE_3, "mem", 5, true);
      ASSERT_TRUE(Log_AddOutput(mem));
      std::string path = Named(c.name);
      EXPECT_EQ(nullptr, Create({{"log.fileName", path}, {"log.append", c.append ? "true" : "false"}}))
         << c.name;
      char expected[512];
      snprintf(expected, sizeof expected, c.warning, path.c_str());
      // Other warnings may come along with the expected one, so any matching line will do here.
      bool found = false;
      for (size_t i = 0; i < MemOutput_Count(mem); i++) {
         char *text = MemOutput_Text(mem, i);
         found = found || strcmp(text, expected) == 0;
         free(text);
      }
      EXPECT_TRUE(found) << expected;
      Log_DetachAll();
   }
   EXPECT_FALSE(Exists(target));
   EXPECT_EQ("untouched\n", ReadAll(Named("real.log")));
   // The folder must hold just what was set up: a refused link or folder must not have been
   // renamed into an old copy either.
   EXPECT_EQ((std::set<std::string>{"adir", "dangling.log", "real.log", "tolive.log"}), DirectoryEntries(dir_.Path()));
}

TEST_F(FileOutputTest, PermissionsKeepOnlyReadAndWriteAndNoWriteForOthers)
{
   // With the umask at 0 the mode on disk is exactly what the output asked for, and a bit let
   // through by mistake cannot be hidden by the umask.
   umask(0);
   // Values are decimal, as in a configuration file. Only the bits of 0664 pass: 4095 is 07777 and
   // becomes 0664, which the warning prints as 436. 73 is 0111, of which nothing is left, so the
   // default 0640 is used, printed as 416. 384 is 0600 and goes through unchanged.
   struct Case {
      const char *value;
      mode_t mode;
      const char *warning;  // null: none expected
   } cases[] = {
      {"4095", 0664, "LogFileInt32: log.permissions (4095) is invalid. Set to 436.\n"},   // 07777
      {"438", 0664, "LogFileInt32: log.permissions (438) is invalid. Set to 436.\n"},     // 0666
      {"73", 0640, "LogFileInt32: log.permissions (73) is invalid. Set to 416.\n"},       // 0111
      {"384", 0600, nullptr},                                                             // 0600
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.value);
      // A new capture for each row, so warnings of an earlier row are not counted again.
      LogCapture log;
      std::string path = Named(std::string("mode-") + c.value + ".log");
      ASSERT_NE(nullptr, Create({{"log.fileName", path}, {"log.permissions", c.value}}));
      struct stat st;
      ASSERT_EQ(0, stat(path.c_str(), &st));
      EXPECT_EQ(c.mode, st.st_mode & 07777);
      std::vector<std::string> lines = log.Lines();
      // Counts every line that mentions the setting, so a second warning with a different text
      // would be noticed as well.
      EXPECT_EQ(c.warning != nullptr ? 1 : 0, std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
                   return l.find("log.permissions") != std::string::npos;
                }));
      if (c.warning != nullptr) {
         EXPECT_TRUE(log.Contains(c.warning));
      }
   }
}

TEST_F(FileOutputTest, ALogFileAnotherUserMadeFirstIsRefused)
{
   // The planted file has to belong to a user other than the one running the test, which takes
   // root to arrange.
   SKIP_UNLESS_ROOT();
   std::string shared = Named("shared");
   ASSERT_EQ(0, mkdir(shared.c_str(), 0755));
   // A separate chmod, because the mode given to mkdir is cut by the umask. With 01777 any user
   // may create files in the folder, as in a shared temporary directory.
   ASSERT_EQ(0, chmod(shared.c_str(), 01777));
   std::string path = shared + "/planted.log";
   ChildResult planter = RunInChild(
      [&] {
         // With the umask cleared the file is writable by everyone, so its mode would not stop the
         // log from using it; only the owner can be the reason for the refusal.
         umask(0);
         int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
         _exit(fd >= 0 && write(fd, "theirs\n", 7) == 7 ? 0 : 1);
      },
      ChildOptions{true, 60});
   ASSERT_TRUE(planter.exited && planter.exitStatus == 0) << planter.err;

   // Starting afresh and appending reach the existing file in different ways, so both must refuse
   // it.
   for (const char *append : {"false", "true"}) {
      SCOPED_TRACE(append);
      LogCapture log;
      EXPECT_EQ(nullptr, Create({{"log.fileName", path}, {"log.keepOld", "0"}, {"log.append", append}}));
      EXPECT_TRUE(log.Contains("Log file '" + path + "' belongs to another user.\n"));
   }
   EXPECT_EQ("theirs\n", ReadAll(path));
}

TEST_F(FileOutputTest, TwoProcessesSharingANameWithoutOldCopiesLoseNothing)
{
   std::string path = Named("shared.log");
   // A line is 68 bytes, so each writer adds 136000 and both together 272000, well beyond the
   // rotate size. With no old copies a rotation would empty the file, and lines of the other
   // process would be lost.
   auto settings = With(kBarePrefix, {{"log.fileName", path}, {"log.keepOld", "0"}, {"log.rotateSize", "100000"}});
   const int kLines = 2000;
   // The writers report on "ready"; the parent releases them through "go" and "end", with one byte
   // for each writer.
   int ready[2], go[2], end[2];
   ASSERT_EQ(0, pipe(ready));
   ASSERT_EQ(0, pipe(go));
   ASSERT_EQ(0, pipe(end));
   /* Each writer opens the log, says so, waits for the start, writes its lines and waits for the end. */
   auto startWriter = [&](char tag) {
      // Empties the stdio buffers before the fork, since the child gets a copy of whatever is
      // still in them.
      fflush(nullptr);
      pid_t pid = fork();
      if (pid == 0) {
         // The outputs inherited from the parent are dropped, so the child writes only through the
         // one it opens itself.
         Log_DetachAll();
         if (Create(settings) == nullptr) {
            _exit(2);
         }
         Log_Info("%c opened\n", tag);
         char byte = tag;
         if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) {
            _exit(3);
         }
         for (int i = 0; i < kLines; i++) {
            Log_Info("%c %04d %s\n", tag, i, std::string(60, tag).c_str());
         }
         /* Both stay until both are done: alone, a writer may start the file afresh. */
         if (write(ready[1], &byte, 1) != 1 || read(end[0], &byte, 1) != 1) {
            _exit(3);
         }
         _exit(0);
      }
      return pid;
   };
   pid_t first = startWriter('a');
   char byte;
   // Waits until the first writer has the file open and has logged its line. The second writer's
   // start then meets a file in use, and must not wipe "a opened".
   ASSERT_EQ(1, read(ready[0], &byte, 1));
   pid_t second = startWriter('b');
   /* From here a writer that dies shows as the end of the pipe, not as a hang. */
   close(ready[1]);
   // The parent gives up the ends it does not use. With its copy of the write end of "ready"
   // closed, a read there returns 0 once no writer is left.
   close(go[0]);
   close(end[0]);
   // In order: the second writer has opened the file, both are started with one byte each, and
   // both report that their lines are written. The first failing step skips the others.
   bool synced = read(ready[0], &byte, 1) == 1 && write(go[1], "gg", 2) == 2 && read(ready[0], &byte, 1) == 1 &&
                 read(ready[0], &byte, 1) == 1;
   // Read while both writers still have the file open, before either could be left alone with it.
   std::string content = ReadAll(path);
   // The write stands first so that it happens even after a failed step; otherwise writers waiting
   // for the end would keep the waitpid below from returning.
   synced = write(end[1], "ee", 2) == 2 && synced;
   close(ready[0]);
   close(go[1]);
   close(end[1]);
   for (pid_t pid : {first, second}) {
      int status = 0;
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   }
   // Checked only after both children have been waited for, so a failure leaves no process behind.
   ASSERT_TRUE(synced);

   // A multiset, because a line written twice is as wrong as a lost one: each count must be
   // exactly 1. A torn or mixed line matches no expected text and shows up as a count of 0.
   std::multiset<std::string> seen;
   for (const std::string &line : Lines(content)) {
      seen.insert(line);
   }
   EXPECT_EQ(1u, seen.count("a opened"));
   EXPECT_EQ(1u, seen.count("b opened"));
   for (char tag : {'a', 'b'}) {
      for (int i = 0; i < kLines; i++) {
         char line[128];
         snprintf(line, sizeof line, "%c %04d %s", tag, i, std::string(60, tag).c_str());
         ASSERT_EQ(1u, seen.count(line)) << line;
      }
   }
}

TEST_F(FileOutputTest, ThrottleHoldsBackABurstAndRecovers)
{
   std::string path = Named("thr.log");
   ASSERT_NE(nullptr, Create(With(kBarePrefix, {{"log.fileName", path}, {"log.throttleThreshold", "1000"},
                                                {"log.throttleBytesPerSec", "1000"}})));
   /* Past the threshold the first rate check measures from the start: slow, nothing held. */
   for (int i = 0; i < 20; i++) {
      // Each line is 100 bytes, so these 2000 bytes pass the threshold of 1000 and the rate begins
      // to count.
      Log_Info("early %02d %s\n", i, std::string(90, 'e').c_str());
   }
   /* 20 KB before the next check, 6 s later, is above 1000 bytes a second. */
   for (int i = 0; i < 200; i++) {
      Log_Info("burst %03d %s\n", i, std::string(90, 'b').c_str());
   }
   // The burst is 200 lines of 101 bytes, 20200 in all. Over six seconds that is about 3366 bytes
   // a second, more than three times the limit, so the next line triggers the throttle.
   gNow += 6000000;
   Log_Info("held 1\n");
   Log_Info("held 2\n");
   std::string during = ReadAll(path);
   EXPECT_EQ(20u, CountOf(during, "early "));
   EXPECT_EQ(200u, CountOf(during, "burst "));
   // The marker is written once, at the moment throttling starts, and not again for each line held
   // back.
   EXPECT_EQ(1u, CountOf(during, "<<< file Throttled >>>\n"));
   EXPECT_EQ(0u, CountOf(during, "held "));

   /* Still within the minute: held back. */
   gNow += 30000000;
   Log_Info("quiet 1\n");
   EXPECT_EQ(std::string::npos, ReadAll(path).find("quiet 1"));

   /* A minute later the rate has fallen: the held lines come out, then the new one. */
   gNow += 3600000000ull;
   // The clock has moved by 3600 seconds while only a few short lines came in, so the measured
   // rate is far below the limit.
   Log_Info("quiet 2\n");
   std::string after = ReadAll(path);
   // The held lines must follow the marker directly, in the order they were logged, with the new
   // line last: they were delayed, not dropped.
   EXPECT_NE(std::string::npos, after.find("<<< file Throttled >>>\nheld 1\nheld 2\nquiet 1\nquiet 2\n"));
   EXPECT_EQ(1u, CountOf(after, "<<< file Throttled >>>\n"));
}

TEST_F(FileOutputTest, ThrottleOffOrNothingAfterThreshold)
{
   std::string path = Named("none.log");
   // The rate of 0 from kBarePrefix would switch throttling off, but log.noLogAfterThreshold takes
   // precedence over it.
   ASSERT_NE(nullptr, Create(With(kBarePrefix, {{"log.fileName", path}, {"log.throttleThreshold", "1000"},
                                                {"log.noLogAfterThreshold", "true"}})));
   for (int i = 0; i < 50; i++) {
      // A line is 49 bytes, so 50 of them come to 2450 and the threshold of 1000 is passed well
      // before the last.
      Log_Info("line %02d %s\n", i, std::string(40, 'n').c_str());
   }
   std::string content = ReadAll(path);
   EXPECT_EQ(1u, CountOf(content, "<<< file Throttled >>>\n"));
   EXPECT_EQ(std::string::npos, content.find("line 49"));
   /* A dying process's last words still get through. */
   Log_FlushOutputs();
   // After Log_FlushOutputs the output writes again in spite of the throttle, so a message logged
   // at the very end of a process is not swallowed.
   Log_Info("last words\n");
   EXPECT_NE(std::string::npos, ReadAll(path).find("last words\n"));
   Log_DetachAll();

   std::string free = Named("free.log");
   // Here the rate of 0 does apply. The lines of 4009 bytes are far past the threshold and the
   // clock moves six seconds for each, yet none may be held back.
   ASSERT_NE(nullptr, Create(With(kBarePrefix, {{"log.fileName", free}, {"log.throttleThreshold", "1000"}})));
   for (int i = 0; i < 50; i++) {
      gNow += 6000000;
      Log_Info("line %02d %s\n", i, std::string(4000, 'f').c_str());
   }
   EXPECT_EQ(0u, CountOf(ReadAll(free), "Throttled"));
   EXPECT_NE(std::string::npos, ReadAll(free).find("line 49"));
}

TEST_F(FileOutputTest, PruningRemovesOldestLogsOfDeadProcessesOnly)
{
   /* Process ids above pid_max name no process; 0 and numbers past INT_MAX name none either. */
   std::vector<std::string> dead;
   ASSERT_EQ(0, mkdir(Named("elsewhere").c_str(), 0700));
   std::string outside = dir_.WriteFile("elsewhere/precious", "precious\n");
   for (int i = 0; i < 5; i++) {
      std::string name = "meridia-" + std::to_string(2100000000 + i) + ".log";
      std::string path = Named(name);
      /* The oldest is a link: removing it must not reach what it points at. */
      if (i == 0) {
         ASSERT_EQ(0, symlink(outside.c_str(), path.c_str()));
      } else {
         dir_.WriteFile(name, "dead\n");
      }
      // Each file is 100 seconds newer than the one before it, so index 0 is the oldest and the
      // order of removal is fixed.
      struct timeval times[2] = {{1000000 + i * 100, 0}, {1000000 + i * 100, 0}};
      // lutimes sets the time of the link itself; utimes would follow it and change the file
      // outside instead.
      ASSERT_EQ(0, lutimes(path.c_str(), times));
      dead.push_back(name);
   }
   // The parent is certain to be running during the test, so its log must be left alone.
   std::string parent = "meridia-" + std::to_string(getppid()) + ".log";
   dir_.WriteFile(parent, "alive\n");
   // Names that must not be taken for logs of dead processes under this name: unusable process
   // ids, another suffix and another first word. They are dated older than everything else, so
   // they would be the first to go if they were counted.
   for (const char *name : {"meridia-0.log", "meridia-4294967295.log", "meridia-x-2100000009.log", "other-2100000008.log"}) {
      std::string path = dir_.WriteFile(name, "never\n");
      struct timeval times[2] = {{10, 0}, {10, 0}};
      utimes(path.c_str(), times);
   }

   MapAccessors acc = MakeAccessors({{"log.keepOld", "2"}});
   // The last argument asks for pruning, which the other tests leave off. Of the five dead logs
   // the two newest stay and three go; the live process's log and the new file do not use up the
   // allowance of 2.
   ASSERT_NE(nullptr, Log_CreateFileOutput("app", nullptr, &acc.table, true));
   std::set<std::string> expected = {dead[3], dead[4], parent, "meridia-0.log", "meridia-4294967295.log",
                                     "meridia-x-2100000009.log", "other-2100000008.log",
                                     "meridia-" + Pid() + ".log", "elsewhere"};
   EXPECT_EQ(expected, DirectoryEntries(dir_.Path()));
   // The link was among the files removed, and what it pointed at must still have its content.
   EXPECT_EQ("precious\n", ReadAll(outside));
}

TEST_F(FileOutputTest, ReplacingWithKeepFileCarriesTheOldContentOver)
{
   std::string first = Named("first.log");
   std::string second = Named("second.log");
   LogOutput *old = Create(With(kBarePrefix, {{"log.fileName", first}}));
   ASSERT_NE(nullptr, old);
   Log_Info("before\n");
   Dictionary *dict = Dictionary_New();
   Dictionary_SetStringFmt(dict, second.c_str(), "log.fileName");
   // Uses the accessors left by Create, so the new output has the same bare prefix. They no longer
   // hold a file name, so the dictionary decides it.
   LogOutput *fresh = LogFileVariables("app", "file", dict, &accessors_.table);
   Dictionary_Delete(dict);
   ASSERT_NE(nullptr, fresh);
   ASSERT_TRUE(Log_ReplaceOutput(old, fresh, true));
   Log_Info("after\n");
   // The old file is not left behind as a second copy of what was carried over.
   EXPECT_FALSE(Exists(first));
   std::string content = ReadAll(second);
   // The content brought over has a header already, so the new output must not add another;
   // "before" and "after" then stand next to each other.
   EXPECT_EQ(1u, CountOf(content, "Log for "));
   EXPECT_NE(std::string::npos, content.find("before\nafter\n")) << content;
}

TEST_F(FileOutputTest, LinesFromManyThreadsArriveWholeAndOnce)
{
   std::string path = Named("threads.log");
   // Each line is 60 bytes, so 8000 lines are 480000 and cause a few rotations at 200000. Nine old
   // copies are more than that needs, so no line may be missing for having been rotated out.
   ASSERT_NE(nullptr, Create(With(kBarePrefix, {{"log.fileName", path}, {"log.rotateSize", "200000"},
                                                {"log.keepOld", "9"}})));
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([t] {
         for (int i = 0; i < 2000; i++) {
            Log_Info("thread %d line %04d %s\n", t, i, std::string(40, (char)('a' + t)).c_str());
         }
      });
   }
   for (std::thread &th : threads) {
      th.join();
   }
   std::multiset<std::string> seen;
   // Lines may have ended up in any of the copies, so the whole folder is read; header and
   // rotation lines are skipped by their start.
   for (const std::string &name : DirectoryEntries(dir_.Path())) {
      for (const std::string &line : Lines(ReadAll(Named(name)))) {
         if (line.compare(0, 7, "thread ") == 0) {
            seen.insert(line);
         }
      }
   }
   EXPECT_EQ(8000u, seen.size());
   for (int t = 0; t < 4; t++) {
      // The total above already covers all lines. This looks at five of each thread, 0, 499, 998,
      // 1497 and 1996, to see that their text is intact.
      for (int i = 0; i < 2000; i += 499) {
         char line[128];
         snprintf(line, sizeof line, "thread %d line %04d %s", t, i, std::string(40, (char)('a' + t)).c_str());
         EXPECT_EQ(1u, seen.count(line)) << line;
      }
   }
}

namespace {

/* Checks inside a forked child: report and leave with status 1. */
#define CHILD_CHECK(cond)                                                          \
   do {                                                                            \
      if (!(cond)) {                                                               \
         fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
         _exit(1);                                                                 \
      }                                                                            \
   } while (0)


/* Fills the file system; the filler's path is returned. */
std::string
FillUp(const std::string &dir, const char *name)
{
   std::string path = dir + "/" + name;
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
   // Runs in the child, where a failed gtest assertion would not reach the parent; the exit status
   // and stderr do.
   CHILD_CHECK(fd >= 0);
   char block[4096];
   memset(block, 'F', sizeof block);
   // Whole blocks first for speed, then single bytes until not even one fits, so that no space
   // short of a block is left over.
   while (write(fd, block, sizeof block) > 0) {
   }
   while (write(fd, block, 1) > 0) {
   }
   close(fd);
   return path;
}

/* Only a body that never ends reaches this; a sanitizer build on a busy machine needs seconds. */
const unsigned kSmallFileSystemHangSeconds = 120;

/* Runs body in a child in which the new folder mnt is a fresh tmpfs of the given size. */
ChildResult
OnSmallFileSystem(const std::string &mnt, const char *size, const std::function<void()> &body)
{
   ChildOptions options;
   options.timeoutSeconds = kSmallFileSystemHangSeconds;
   if (mkdir(mnt.c_str(), 0700) != 0) {
      return ChildResult();
   }
   // The mount and the body both happen in the child, so the parent sees neither the small file
   // system nor changes the body makes to gNow or to the log's outputs.
   return RunInPrivateMounts(
      [&] {
         std::string mountOptions = std::string("size=") + size;
         CHILD_CHECK(mount("tmpfs", mnt.c_str(), "tmpfs", 0, mountOptions.c_str()) == 0);
         body();
      },
      options);
}

// Gives -1 when the file is not there, which no real size can be.
off_t
SizeOf(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

TEST_F(FileOutputTest, AFullDiskLeavesWholeLinesAndReportsWhatWasLost)
{
   std::string mnt = Named("small");
   ChildResult r = OnSmallFileSystem(mnt, "64k", [&] {
      std::string path = mnt + "/full.log";
      CHILD_CHECK(Create(With(kBarePrefix, {{"log.fileName", path}})) != nullptr);
      std::string filler = FillUp(mnt, "filler");
      // Taken after the header has been written, so the comparison below looks only at what came
      // later.
      off_t before = SizeOf(path);
      std::string line = std::string(99, 'd') + "\n";
      // 100 lines of 100 bytes are 10000 bytes. The full disk may still take a few in the space
      // the log file already holds, but not all, as the check on the growth confirms.
      for (int i = 0; i < 100; i++) {
         Log_Info("%s", line.c_str());
      }
      off_t full = SizeOf(path);
      CHILD_CHECK(full - before < (off_t)(100 * line.size()));
      CHILD_CHECK(unlink(filler.c_str()) == 0);
      // The first line after space is free again; the report of the loss has to be written before
      // it.
      Log_Info("space again\n");

      /* Only whole lines are in the file, and the reports add up to every line that is not. */
      std::string content = ReadAll(path);
      CHILD_CHECK(!content.empty() && content.back() == '\n');
      std::vector<std::string> lines = Lines(content.substr((size_t)before));
      size_t kept = 0;
      unsigned long reported = 0;
      for (const std::string &l : lines) {
         unsigned long count;
         // The lines read back have lost their newline, so only the 99 letters are compared.
         // Anything that is neither a whole line, a report nor the last message must be part of a
         // torn line.
         if (l == line.substr(0, 99)) {
            kept++;
         } else if (sscanf(l.c_str(), ">>> Error writing log, %lu bytes discarded. Disk full?", &count) == 1) {
            reported += count;
         } else if (l != "space again") {
            fprintf(stderr, "torn line: [%s]\n", l.c_str());
            _exit(1);
         }
      }
      // Each lost line counts with its newline. If 3 lines were kept, the reports must add up to
      // 97 times 100, or 9700 bytes.
      CHILD_CHECK(reported == (100 - kept) * line.size());
      // The 23 characters compared are the fixed start of the report, up to the number.
      CHILD_CHECK(lines.size() >= 2 && lines.back() == "space again" &&
                  lines[lines.size() - 2].compare(0, 23, ">>> Error writing log, ") == 0);
   });
   // Not every system lets the test make its own mounts; the test is then skipped instead of
   // failed.
   SKIP_IF_NO_PRIVATE_MOUNTS(r);
   EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.err;
}

TEST_F(FileOutputTest, RotationOnAFullDiskLosesNothingAlreadyWritten)
{
   std::string mnt = Named("small");
   ChildResult r = OnSmallFileSystem(mnt, "1m", [&] {
      std::string path = mnt + "/live.log";
      CHILD_CHECK(Create(With(kBarePrefix, {{"log.fileName", path}, {"log.rotateSize", "100000"},
                                            {"log.keepOld", "2"}})) != nullptr);
      int n = 0;
      // Stops as soon as the file is past the rotate size. At 92 bytes a line this takes somewhat
      // over 1000 lines, and the rotation is left for the next line, when the disk is already
      // full.
      while (SizeOf(path) <= 100000) {
         Log_Info("kept %05d %s\n", n++, std::string(80, 'k').c_str());
      }
      std::string filler = FillUp(mnt, "filler");
      /* Every later line asks for a rotation that cannot finish, a few seconds apart. */
      for (int i = 0; i < 300; i++) {
         // Three seconds for each line make 900 seconds in all, so attempts that depend on the
         // clock come round many times.
         gNow += 3000000;
         Log_Info("lost %05d\n", i);
      }
      std::string all;
      // A failed rotation may leave the old lines in the live file or in a copy. Either is fine as
      // long as none is missing, so every file but the filler is searched.
      for (const std::string &name : DirectoryEntries(mnt)) {
         if (name != "filler") {
            all += ReadAll(mnt + "/" + name);
         }
      }
      for (int i = 0; i < n; i++) {
         char tag[32];
         snprintf(tag, sizeof tag, "kept %05d ", i);
         CHILD_CHECK(all.find(tag) != std::string::npos);
      }
      CHILD_CHECK(unlink(filler.c_str()) == 0);
      gNow += 20000000;
      Log_Info("space again\n");
      std::string fresh = ReadAll(path);
      // With space available the rotation completes: the live file has a new header, the report of
      // what was lost and the new line.
      CHILD_CHECK(fresh.find("Log for ") != std::string::npos);
      CHILD_CHECK(fresh.find(">>> Error writing log, ") != std::string::npos);
      CHILD_CHECK(fresh.find("space again\n") != std::string::npos);
      // The lines written before the disk filled up are now in the newest copy, beginning with the
      // very first one.
      CHILD_CHECK(ReadAll(mnt + "/live-0.log").find("kept 00000 ") != std::string::npos);
   });
   SKIP_IF_NO_PRIVATE_MOUNTS(r);
   EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.err;
}
