/*
 * Tests how settings are parsed from a file, how a watched file is read again, and how
 * ShouldUseMrdChannel decides from the result. The parsing tests write a file into a scratch
 * directory and query a reader directly. In the watcher tests the poll thread notices a new time
 * stamp or size and calls RecordChange, which stores the level and then raises a counter that the
 * test thread waits for. Those two threads share the file-scope variables, and the log mutex
 * guards all of them but the atomic counter.
 */
#include "object/configSettingsReader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "object/logger.h"
#include "object/mrdChannel.h"
#include "object/objectLog.h"
#include "object/rtPollThread.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"

namespace {

TEST(ConfigSettingsReader, ReadsTheLinesOfItsSectionOnly)
{
   ScratchDir dir;
   std::string path = dir.WriteFile("config",
                                    "Meridia.logLevel = debug\n"
                                    "meridia.logLevel=trace\n" // the section compares without case
                                    "Other.logLevel = info\n"
                                    "   Meridia.indented = yes \r\n" // blanks and a carriage return trimmed
                                    "Meridia.logDirectory =\n"        // empty value
                                    "Meridia. = x\n"                  // empty name
                                    "Meridia.noEquals\n"
                                    "#Meridia.comment = 1\n" // no comment syntax: another section
                                    "Meridia.expr = a=b\n"
                                    "Meridia.quoted = \"q\"\n"
                                    "Meridia.Sub.deep = 1\n" // section Meridia.Sub
                                    "Sub.Meridia.deep = 2\n"
                                    "MeridiaX.k = 3\n"
                                    "=Meridia.k\n"
                                    "\n"
                                    "Meridia.last = end"); // no final line feed
   ConfigSettingsReader reader("Meridia", path);
   // A later line for the same key wins, so logLevel is "trace" and not "debug". Names keep their
   // case although sections do not, hence LOGLEVEL is absent. The value starts after the first
   // equals sign, so expr is "a=b", and an empty value counts as absent.
   struct Case {
      const char *name;
      const char *value; // null: absent
   } cases[] = {
      {"logLevel", "trace"}, {"indented", "yes"}, {"logDirectory", nullptr}, {"", nullptr},
      {"comment", nullptr},  {"expr", "a=b"},     {"quoted", "\"q\""},      {"deep", nullptr},
      {"k", nullptr},        {"last", "end"},     {"LOGLEVEL", nullptr},
   };
   for (const Case &c : cases) {
      // A lookup that fails must leave the caller's string as it was.
      std::string value = "unchanged";
      EXPECT_EQ(reader.GetString(c.name, false, value, true), c.value != nullptr) << c.name;
      EXPECT_EQ(value, c.value != nullptr ? c.value : "unchanged") << c.name;
   }
   std::string value;
   EXPECT_FALSE(reader.GetString("logLevel", true, value, true)); // the flag refuses without looking

   // The section reaches up to the last dot, so "Meridia.Sub.deep" is found here and
   // "Sub.Meridia.deep" is not. DescribeSource shows the section as passed in, not as the file
   // spells it.
   ConfigSettingsReader deep("meridia.sub", path);
   EXPECT_TRUE(deep.GetString("deep", false, value, false));
   EXPECT_EQ(value, "1");
   EXPECT_EQ(deep.DescribeSource("deep"), path + " [meridia.sub.deep]");
   EXPECT_EQ(deep.GetName(), "ConfigFileReader");
   EXPECT_TRUE(deep.IsFileBased());
}

TEST(ConfigSettingsReader, NumbersAndBooleans)
{
   ScratchDir dir;
   std::string path = dir.WriteFile("config",
                                    "Meridia.files = 25 files\n"
                                    "Meridia.minus = -1\n"
                                    "Meridia.hex = 0x10\n"
                                    "Meridia.word = many\n"
                                    "Meridia.big = 4294967297\n"
                                    "Meridia.upper = TRUE\n"
                                    "Meridia.lower = false\n"
                                    "Meridia.one = 1\n");
   ConfigSettingsReader reader("Meridia", path);
   // Reading stops at the first character that is no decimal digit: "25 files" gives 25, "0x10"
   // gives 0, and "many" gives 0 yet still succeeds. Values wrap to 32 bits: -1 becomes
   // 0xFFFFFFFF, and 4294967297 is 2^32 + 1, which leaves 1.
   struct {
      const char *name;
      uint32_t value;
   } numbers[] = {{"files", 25}, {"minus", 0xFFFFFFFFu}, {"hex", 0}, {"word", 0}, {"big", 1}};
   for (const auto &c : numbers) {
      // 77 tells a stored 0 from a value that was not touched.
      uint32_t value = 77;
      EXPECT_TRUE(reader.GetUInt(c.name, value)) << c.name;
      EXPECT_EQ(value, c.value) << c.name;
   }
   uint32_t number = 77;
   EXPECT_FALSE(reader.GetUInt("missing", number));
   EXPECT_EQ(number, 77u);

   bool flag = false;
   EXPECT_TRUE(reader.GetBool("upper", flag));
   EXPECT_TRUE(flag);
   EXPECT_TRUE(reader.GetBool("lower", flag));
   EXPECT_FALSE(flag);
   // Set to true so that a refused lookup which cleared the flag would show in the last check.
   flag = true;
   EXPECT_FALSE(reader.GetBool("one", flag)); // only the words count
   EXPECT_FALSE(reader.GetBool("missing", flag));
   EXPECT_TRUE(flag);
}

TEST(ConfigSettingsReader, AMissingFileGivesAnEmptyReaderAndParseReplacesEverything)
{
   ScratchDir dir;
   ConfigSettingsReader missing("Meridia", dir.Join("none"));
   std::string value;
   EXPECT_FALSE(missing.GetString("k", false, value, false));
   EXPECT_FALSE(missing.Parse());

   std::string path = dir.WriteFile("config", "Meridia.a = 1\nMeridia.b = 2\n");
   ConfigSettingsReader reader("Meridia", path);
   // Drops the line for "a", so the next checks show that Parse replaces the old values instead of
   // merging into them.
   dir.WriteFile("config", "Meridia.b = 3\n");
   EXPECT_TRUE(reader.Parse());
   EXPECT_FALSE(reader.GetString("a", false, value, false));
   EXPECT_TRUE(reader.GetString("b", false, value, false));
   EXPECT_EQ(value, "3");

   // An explicit Parse of a missing file empties the reader, whereas the watcher keeps the old
   // values when the file goes.
   ASSERT_EQ(unlink(path.c_str()), 0);
   EXPECT_FALSE(reader.Parse());
   EXPECT_FALSE(reader.GetString("b", false, value, false));
}

// The watcher runs every few milliseconds here instead of every minute.
const int32_t kFastWatchMs = 5;

// What the change handler saw: how often it ran and the level it read (kept
// under the log mutex, which the handler holds).
std::atomic<int> changes(0);
std::string changedLevel;

std::string
ChangedLevel()
{
   // The poll thread may be writing the string, so the copy is made under the lock.
   RtMutexLock guard(GetLogMutex());
   return changedLevel;
}
// A reader the handler drops, when set: the last reference goes on the poll thread.
RCPtr<ConfigSettingsReader> droppedByHandler;

void
RecordChange(Logger &, ConfigSettingsReader &reader)
{
   // GetString leaves the string alone when the key is absent; clearing it first keeps an old
   // level from passing as the new one.
   changedLevel.clear();
   reader.GetString("logLevel", false, changedLevel, true);
   // Raised after the level is stored, because the tests wait for the count and then read the
   // level.
   changes++;
   // Must stay last: it may destroy the reader that the parameter refers to.
   droppedByHandler.Reset();
}

bool
WaitFor(const std::function<bool()> &done)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   // The condition is tested before the deadline, so one that already holds succeeds without a
   // sleep. A false return means that 20 seconds went by, and the callers assert on it.
   while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
   }
   return true;
}

// Enough watcher periods to see a change if there were one, on a loaded machine.
void
LetTheWatcherRun()
{
   // With a period of 5 ms this leaves room for about 60 runs.
   std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

void
SetModifyTime(const std::string &path, time_t seconds, long nanoseconds)
{
   struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
   // A failed ASSERT leaves only this helper; the calling test goes on.
   ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

/*
 * Replaces the watched file whole, with its time stamp already set, so that
 * the watcher never sees it half-written or with a passing stamp.
 */
void
ReplaceFile(ScratchDir &dir, const std::string &content, time_t seconds, long nanoseconds)
{
   std::string fresh = dir.WriteFile("config.new", content);
   SetModifyTime(fresh, seconds, nanoseconds);
   // Within one directory rename swaps the file in one step, and it works as well when the old
   // file has been removed.
   ASSERT_EQ(rename(fresh.c_str(), dir.Join("config").c_str()), 0);
}

class WatchedReader : public ::testing::Test {
protected:
   void SetUp() override
   {
      // Reset before the handler is installed, so each test counts from 0.
      changes = 0;
      ConfigSettingsReader::SetChangeHandler(&RecordChange);
   }
   void TearDown() override { ConfigSettingsReader::SetChangeHandler(nullptr); }

   RCPtr<ConfigSettingsReader> MakeWatched(const std::string &path)
   {
      // Passing an owner is what gives the reader a watcher; with a null owner GetWatcher returns
      // null.
      RCPtr<ConfigSettingsReader> reader(new ConfigSettingsReader(owner.Get(), "Meridia", path));
      // The watcher is already active on the poll thread, so its period is changed under the mutex
      // that the handler runs under.
      RtMutexLock guard(GetLogMutex());
      reader->GetWatcher()->SetTimeoutMS(kFastWatchMs, true);
      return reader;
   }

   // Reads under the log mutex, since the poll thread may be replacing the values at that moment.
   std::string LevelOf(ConfigSettingsReader &reader)
   {
      RtMutexLock guard(GetLogMutex());
      std::string level;
      reader.GetString("logLevel", false, level, true);
      return level;
   }

   // A fixture member, so it outlives the readers that the test bodies hold.
   RCPtr<Logger> owner{new Logger("watchTest")};
};

TEST_F(WatchedReader, ReappliesAChangedFileOnceAndKeepsValuesWhenItGoes)
{
   ScratchDir dir;
   std::string path = dir.WriteFile("config", "Meridia.logLevel = info\n");
   // Comes before MakeWatched; set later, the stamp would itself count as a change.
   SetModifyTime(path, 1000000000, 0);
   RCPtr<ConfigSettingsReader> reader = MakeWatched(path);
   EXPECT_EQ(LevelOf(*reader), "info");
   LetTheWatcherRun();
   EXPECT_EQ(changes, 0); // the stamp at creation is the starting point

   ReplaceFile(dir, "Meridia.logLevel = debug\n", 1000000005, 0);
   ASSERT_TRUE(WaitFor([] { return changes == 1; }));
   // Gives the watcher time to report the same change a second time, which the next check would
   // catch.
   LetTheWatcherRun();
   EXPECT_EQ(changes, 1);
   EXPECT_EQ(ChangedLevel(), "debug");

   // Rewritten within the same second: the size and the nanoseconds tell.
   ReplaceFile(dir, "Meridia.logLevel = verbose\n", 1000000005, 0);
   ASSERT_TRUE(WaitFor([] { return changes == 2; }));
   EXPECT_EQ(ChangedLevel(), "verbose");
   // "verbose" and "warning" have the same length, so the size stays equal and, within the same
   // second, only the nanoseconds move from 0 to 1000. The step before kept the stamp and changed
   // the size, from "debug" to "verbose".
   ReplaceFile(dir, "Meridia.logLevel = warning\n", 1000000005, 1000);
   ASSERT_TRUE(WaitFor([] { return changes == 3; }));
   EXPECT_EQ(ChangedLevel(), "warning");

   ASSERT_EQ(unlink(path.c_str()), 0);
   LetTheWatcherRun();
   EXPECT_EQ(changes, 3);
   EXPECT_EQ(LevelOf(*reader), "warning"); // the values read last stay in force

   // The watcher must still be running after the file was missing, and pick up the new one.
   ReplaceFile(dir, "Meridia.logLevel = error\n", 1000000100, 0);
   ASSERT_TRUE(WaitFor([] { return changes == 4; }));
   EXPECT_EQ(LevelOf(*reader), "error");
}

TEST_F(WatchedReader, DestroyingTheReaderTakesItsWatcherOffThePollThread)
{
   ScratchDir dir;
   std::string path = dir.WriteFile("config", "Meridia.logLevel = info\n");
   for (int round = 0; round < 30; round++) {
      RCPtr<ConfigSettingsReader> reader = MakeWatched(path);
      // This extra reference keeps the watcher alive, so it can still be asked for its poll thread
      // after the reader is gone.
      RCPtr<RtPollItem> watcher = reader->GetWatcher();
      ASSERT_TRUE(watcher->GetPollThread());
      // Each round moves the stamp, so a watcher that runs has a change to handle while the reader
      // is being destroyed.
      SetModifyTime(path, 1000000000 + round, 0);
      // The wait grows from 0 to 8.7 ms, past the 5 ms period, so the reset falls at different
      // points of the watcher's cycle.
      std::this_thread::sleep_for(std::chrono::microseconds(round * 300));
      reader.Reset(); // with the watcher queued, and sometimes running
      EXPECT_FALSE(watcher->GetPollThread());
   }

   // The handler drops the last reference: the reader goes on the poll thread itself.
   int before = changes;
   RCPtr<ConfigSettingsReader> reader = MakeWatched(path);
   RCPtr<RtPollItem> watcher = reader->GetWatcher();
   {
      RtMutexLock guard(GetLogMutex());
      droppedByHandler = reader;
   }
   // Dropped before the stamp changes, so that droppedByHandler holds the last reference when the
   // handler runs.
   reader.Reset();
   SetModifyTime(path, 1000001000, 0);
   ASSERT_TRUE(WaitFor([&] { return changes == before + 1; }));
   // The handler raises the counter before it drops the reader, so the watcher's removal needs a
   // wait of its own.
   ASSERT_TRUE(WaitFor([&] { return !watcher->GetPollThread(); }));
   LetTheWatcherRun();
   EXPECT_EQ(changes, before + 1);
}

TEST(ConfigSettingsReader, AReaderWithoutOwnerIsNotWatched)
{
   ScratchDir dir;
   std::string path = dir.WriteFile("config", "Meridia.logLevel = info\n");
   ConfigSettingsReader plain(nullptr, "Meridia", path);
   EXPECT_FALSE(plain.GetWatcher());
   std::string value;
   EXPECT_TRUE(plain.GetString("logLevel", false, value, false));
}

// The channel choice is settled once per process, so each case runs in a child
// whose HOME holds the only configuration file with the key.
TEST(ShouldUseMrdChannel, ConfiguredValueAndClientVersion)
{
   // A system file that sets the key would interfere with the value under HOME, so the test is
   // skipped there.
   for (const char *system : {"/usr/lib/quorvane/config", "/etc/quorvane/config"}) {
      ConfigSettingsReader reader("Meridia", system);
      std::string value;
      if (reader.GetString("UseMrdChannel", false, value, false)) {
         GTEST_SKIP() << system << " sets UseMrdChannel";
      }
   }
   // Under "auto" the version must be at least 8.14, compared number by number: 8.13 fails and
   // 10.2 passes, although as text "10.2" sorts before "8.14". A missing file acts like "auto",
   // and an unset version fails. "TRUE" turns the channel on even for 1.0, while an unknown word
   // such as "yes" leaves it off.
   struct Case {
      const char *configured; // null: no file
      const char *version;    // null: unset
      bool expected;
   } cases[] = {
      {"auto", "8.14", true}, {"auto", "8.13", false}, {"auto", "9.0", true},  {"AUTO", "8", false},
      {"auto", nullptr, false}, {nullptr, "10.2", true}, {"TRUE", "1.0", true}, {"yes", "9.9", false},
      {"false", "9.9", false},
   };
   for (const Case &c : cases) {
      ScratchDir home;
      if (c.configured != nullptr) {
         mkdir(home.Join(".quorvane").c_str(), 0700);
         home.WriteFile(".quorvane/config", std::string("Meridia.UseMrdChannel = ") + c.configured + "\n");
      }
      ChildResult result = RunInChild([&] {
         setenv("HOME", home.Path().c_str(), 1);
         if (c.version != nullptr) {
            setenv("MRD_CLIENT_VERSION", c.version, 1);
         } else {
            unsetenv("MRD_CLIENT_VERSION");
         }
         bool first = ShouldUseMrdChannel();
         unsetenv("HOME"); // the value in force is not read again
         // Status 1 stands for true and 0 for false; 2 means that the second call disagreed with
         // the first, and it matches neither expected value.
         _exit(first == ShouldUseMrdChannel() ? first : 2);
      });
      EXPECT_TRUE(result.exited);
      EXPECT_EQ(result.exitStatus, c.expected ? 1 : 0)
         << (c.configured ? c.configured : "(none)") << " " << (c.version ? c.version : "(unset)");
   }
}

} // namespace
