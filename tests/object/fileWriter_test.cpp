#include "object/fileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "object/fileUtils.h"
#include "object/logger.h"
#include "object/objectLog.h"
#include "object/platform.h"
#include "object/stringUtils.h"
#include "pollPass.h"
#include "support/scratchDir.h"

namespace {

const int64_t kNow = 1797000000;  // a fixed moment for names and ages
const uint64_t kMiB = 1048576;

/* "YYYY-MM-DD-HH-MM" of a moment in local time: the oracle of the file names. */
std::string
LocalMinute(int64_t when)
{
   time_t seconds = static_cast<time_t>(when);
   struct tm parts;
   localtime_r(&seconds, &parts);
   char text[32];
   strftime(text, sizeof text, "%Y-%m-%d-%H-%M", &parts);
   return text;
}

std::string
Pid()
{
   return std::to_string(static_cast<int>(CurrentProcessId()));
}

/* Sets a file's modification time to when. */
void
SetAge(const std::string &path, int64_t ageSeconds)
{
   struct timespec times[2];
   times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(kNow - ageSeconds);
   times[0].tv_nsec = times[1].tv_nsec = 0;
   ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

/* A logger named name with a file writer in a scratch folder, a fixed clock and a settable free space. */
struct FileLog {
   ScratchDir dir;
   RCPtr<Logger> logger;
   RCPtr<FileWriter> writer;
   std::atomic<uint64_t> freeBytes{uint64_t(100000) * kMiB};
   std::atomic<int> queries{0};

   explicit FileLog(const std::string &name, int level = LOGGER_INFO)
   {
      logger = LoggerManager::GetLogger(name, "app", true);
      logger->SetLevel(level);
      writer = RCPtr<FileWriter>(dynamic_cast<FileWriter *>(logger->AddWriter(LOG_WRITER_FILE).Get()));
      writer->SetProperty("folderPath", dir.Path());
      writer->SetClock([] { return kNow; });
      writer->SetFreeSpaceQuery([this](const std::string &, uint64_t *bytes) {
         queries++;
         *bytes = freeBytes.load();
         return true;
      });
      writer->SetFreeSpaceMaxAge(0);  // every disk check sees freeBytes at once
   }
   ~FileLog() { LoggerManager::Shutdown(); }

   /*
    * Starts, then waits for one pass of the logger's poll thread: a thread
    * that has just started has logged its start by then, so after the flush
    * later writes are the test's alone.
    */
   bool Start()
   {
      if (!logger->Start()) {
         return false;
      }
      bool passed = WaitForPollPass(LoggerManager::GetPollThread());
      EXPECT_TRUE(passed) << "the logger's poll thread did not run a pass";
      writer->Flush();
      return passed;
   }

   /* Writes one line of exactly length (at least 2) bytes and ends the run of writes, as a flush does. */
   void WriteExact(size_t length, int level = LOGGER_INFO)
   {
      std::string text(length - 1, 'x');
      RCPtr<LogMessage> message = logger->NewMessage(level, text.c_str(), -1);
      {
         RtMutexLock guard(GetLogMutex());
         writer->Enqueue(message);
      }
      writer->Flush();
   }
   void Line(int level, const char *text)
   {
      LogPrintf("void Test::Line()", level, "%s", text);
      writer->Flush();
   }
   std::string Current() const { return FileUtils::GetFileName(writer->GetCurrentPath()); }
   std::string Read(const std::string &name) const { return dir.ReadFile(name); }
   /* Runs a whole scan, one step at a time; the number of steps. */
   int Scan()
   {
      int steps = 1;
      for (bool more = writer->ScanStep(true); more; more = writer->ScanStep(false)) {
         steps++;
      }
      return steps;
   }
};

int64_t
FileSize(const std::string &path)
{
   struct stat info;
   return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

} // namespace

TEST(FileWriter, FileNamesFollowTheIndexRules)
{
   struct Case {
      const char *rolling;
      int level;
      int index;
      std::string indexPart;
   } cases[] = {
      {"4", LOGGER_INFO, 1, ""},          {"4", LOGGER_INFO, 2, "(2)"},       {"4", LOGGER_DEBUG, 1, "(1)"},
      {"4", LOGGER_VERBOSE, 12, "(12)"},  {"0", LOGGER_INFO, 1, "(0001)"},    {"0", LOGGER_INFO, 12, "(0012)"},
   };
   int n = 0;
   for (const Case &c : cases) {
      FileLog log("names" + std::to_string(n++), c.level);
      ASSERT_TRUE(log.writer->SetProperty("maxRollingFiles", c.rolling));
      ASSERT_TRUE(log.writer->SetProperty("filename", "app"));
      EXPECT_EQ(log.writer->FileName(c.index),
                "meridia-app-0-" + Pid() + c.indexPart + "__" + LocalMinute(kNow) + ".log")
         << c.rolling << " " << c.level << " " << c.index;
   }
   FileLog log("byLoggerName");
   EXPECT_EQ(log.writer->FileName(0), "meridia-byLoggerName-0-*");
   EXPECT_EQ(log.writer->FileName(-1), "meridia-byLoggerName-0-" + Pid());
   ASSERT_TRUE(log.writer->SetProperty("filename", "toviLibs-mediaHub"));
   ASSERT_TRUE(log.Start());
   EXPECT_EQ(log.Current(), "meridia-toviLibs-mediaHub-0-" + Pid() + "__" + LocalMinute(kNow) + ".log");
}

TEST(FileWriter, PropertiesAreClampedAndFolderAndNameFixedOnceOpen)
{
   FileLog log("properties");
   struct Case {
      const char *name;
      const char *value;
      const char *shown;
   } cases[] = {
      {"maxFileSizeMB", "2048", "1024"},       {"maxFileSizeMB", "4294967294", "1024"},
      {"maxFileSizeMB", "4294967295", "15"},   {"MAXFILESIZEMB", "0", "0"},
      {"maxRollingFiles", "5000", "1000"},     {"maxDaysKept", "0x10", "16"},
      {"minAgeInHours", "010", "8"},           {"maxNumFiles", "99999999999", "4294967295"},
      {"diskThresholdLowMB", "300", "300"},    {"diskThresholdHighMB", "900", "900"},
   };
   for (const Case &c : cases) {
      ASSERT_TRUE(log.writer->SetProperty(c.name, c.value));
      std::string shown;
      ASSERT_TRUE(log.writer->GetProperty(c.name, shown));
      EXPECT_EQ(shown, c.shown) << c.name << "=" << c.value;
   }
   EXPECT_FALSE(log.writer->SetProperty("maxDaysKept", ""));
   EXPECT_FALSE(log.writer->SetProperty("", "1"));
   log.logger->SetLevel(LOGGER_DEBUG);
   ASSERT_TRUE(log.writer->SetProperty("maxFileSizeMB", "4294967295"));
   std::string shown;
   log.writer->GetProperty("maxFileSizeMB", shown);
   EXPECT_EQ(shown, "50");

   ASSERT_TRUE(log.Start());
   std::string name = log.Current();
   EXPECT_FALSE(log.writer->SetProperty("filename", "other"));
   EXPECT_FALSE(log.writer->SetProperty("folderPath", "/tmp"));
   log.writer->GetProperty("filename", shown);
   EXPECT_EQ(shown, name);
   log.writer->GetProperty("folderPath", shown);
   EXPECT_EQ(shown, log.dir.Path());
}

TEST(FileWriter, AnExistingFileGetsTheNewSessionBanner)
{
   FileLog log("banner");
   std::string name = log.writer->FileName(1);
   log.dir.WriteFile(name, "earlier run\n");
   ASSERT_TRUE(log.Start());
   log.writer->Flush();
   std::string stars(78, '*');
   std::string text = log.Read(name);
   EXPECT_EQ(text.rfind("earlier run\n\n" + stars + "\n" +
                           "************************   NEW LOG SESSION STARTING   ************************\n" +
                           stars + "\n\n",
                        0),
             0u)
      << text;

   // A file made now has no banner, and is private outside the checked per-user folder.
   FileLog fresh("fresh");
   ASSERT_TRUE(fresh.Start());
   fresh.writer->Flush();
   EXPECT_EQ(fresh.Read(fresh.Current()).find("NEW LOG SESSION"), std::string::npos);
   struct stat info;
   ASSERT_EQ(stat(fresh.writer->GetCurrentPath().c_str(), &info), 0);
   EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(FileWriter, RollsAtExactlyTheLimitAndKeepsTheFirstAndNewestFiles)
{
   FileLog log("rolling");
   ASSERT_TRUE(log.writer->SetProperty("maxFileSizeMB", "1"));
   ASSERT_TRUE(log.Start());
   log.writer->Flush();
   std::vector<std::string> names;
   for (int file = 1; file <= 6; file++) {
      names.push_back(log.Current());
      int64_t size = FileSize(log.writer->GetCurrentPath());
      ASSERT_GE(size, 0);
      if (file == 1) {
         // Two bytes short of the limit stay; the line that reaches it rolls at the end of that run.
         log.WriteExact(static_cast<size_t>(kMiB - 2 - size));
         ASSERT_EQ(log.Current(), names[0]);
         log.WriteExact(2);
      } else {
         log.WriteExact(static_cast<size_t>(kMiB - size));
      }
      ASSERT_NE(log.Current(), names.back()) << "no roll after file " << file;
   }
   EXPECT_EQ(names[1], "meridia-rolling-0-" + Pid() + "(2)__" + LocalMinute(kNow) + ".log");
   std::set<std::string> left = DirectoryEntries(log.dir.Path());
   EXPECT_EQ(left.count(names[0]), 1u) << "the first file is never rolled away";
   EXPECT_EQ(left.count(names[1]), 0u);
   EXPECT_EQ(left.count(names[2]), 0u);
   for (int i = 3; i < 6; i++) {
      EXPECT_EQ(left.count(names[i]), 1u) << names[i];
   }
   EXPECT_EQ(left.size(), 5u);
   EXPECT_NE(log.Read(log.Current()).find("FileWriter::RollLogFile(): Deleted \"" + names[2] + "\""),
             std::string::npos);
}

TEST(FileWriter, AFileCutFromOutsideRollsByItsRealSize)
{
   FileLog log("cut");
   ASSERT_TRUE(log.writer->SetProperty("maxFileSizeMB", "1"));
   ASSERT_TRUE(log.Start());
   std::string first = log.Current();
   log.WriteExact(kMiB / 2);
   ASSERT_EQ(truncate(log.writer->GetCurrentPath().c_str(), 0), 0);
   log.WriteExact(kMiB / 2 + 100);
   EXPECT_EQ(log.Current(), first) << "rolled by the bytes written, not by the file's size";
   log.WriteExact(kMiB / 2);
   EXPECT_NE(log.Current(), first);
}

TEST(FileWriter, RollingWithoutLimitOrWithoutRollingFilesDeletesNothing)
{
   FileLog log("noRolling");
   ASSERT_TRUE(log.writer->SetProperty("maxFileSizeMB", "1"));
   ASSERT_TRUE(log.writer->SetProperty("maxRollingFiles", "0"));
   ASSERT_TRUE(log.Start());
   EXPECT_NE(log.Current().find("(0001)__"), std::string::npos);
   for (int i = 0; i < 3; i++) {
      log.WriteExact(kMiB);
   }
   EXPECT_NE(log.Current().find("(0004)__"), std::string::npos);
   EXPECT_EQ(DirectoryEntries(log.dir.Path()).size(), 4u);
   ASSERT_TRUE(log.writer->SetProperty("maxFileSizeMB", "0"));
   log.WriteExact(kMiB + 10);
   EXPECT_NE(log.Current().find("(0004)__"), std::string::npos) << "a size limit of 0 rolled";
}

TEST(FileWriter, AFailedRollKeepsWritingToTheOldFileAndRetries)
{
   FileLog log("rollFails");
   ASSERT_TRUE(log.writer->SetProperty("maxFileSizeMB", "1"));
   ASSERT_TRUE(log.Start());
   std::string first = log.Current();
   // Something that is not a file where the next log file should be: it cannot be opened.
   std::string next = log.dir.Join(log.writer->FileName(2));
   ASSERT_EQ(mkdir(next.c_str(), 0700), 0);
   log.WriteExact(kMiB);
   log.WriteExact(100);
   EXPECT_EQ(log.Current(), first);
   log.Line(LOGGER_ERROR, "still logging");
   std::string text = log.Read(first);
   EXPECT_NE(text.find("still logging"), std::string::npos);
   size_t failure = text.find("FileWriter::RollLogFile(): Failed to open");
   ASSERT_NE(failure, std::string::npos) << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
   EXPECT_EQ(text.find("Failed to open", failure + 40), std::string::npos) << "the outage was reported twice";

   ASSERT_EQ(rmdir(next.c_str()), 0);
   log.WriteExact(10);
   EXPECT_EQ(log.writer->GetCurrentPath(), next);
   EXPECT_NE(log.Read(log.Current()).find("rolling works again"), std::string::npos);
}

TEST(FileWriter, LowDiskSpaceSuspendsAllButErrorsUntilTheSpaceIsBack)
{
   FileLog log("disk");
   ASSERT_TRUE(log.Start());
   log.writer->Flush();
   struct Step {
      uint64_t freeMB;
      bool suspended;
   } steps[] = {{150, true}, {450, true}, {499, true}, {500, false}, {201, false}, {200, true}};
   for (const Step &step : steps) {
      log.freeBytes = step.freeMB * kMiB;
      log.Line(LOGGER_INFO, ("info at " + std::to_string(step.freeMB)).c_str());
      EXPECT_EQ(log.writer->IsSuspended(), step.suspended) << step.freeMB << " MB";
   }
   std::string text = log.Read(log.Current());
   EXPECT_NE(text.find("info at 150"), std::string::npos) << "written before the check that suspended";
   EXPECT_EQ(text.find("info at 450"), std::string::npos);
   EXPECT_NE(text.find("info at 201"), std::string::npos);
   size_t suspended = text.find("******* Free disk space is 150.0MB - Logging suspended *******\n");
   size_t resumed = text.find("******* Free disk space is 500.0MB - Logging resumed after ");
   size_t dropped = text.find("\n******* Dropped 3 messages *******\n\n");
   ASSERT_NE(suspended, std::string::npos) << text;
   ASSERT_NE(resumed, std::string::npos) << text;
   ASSERT_NE(dropped, std::string::npos) << text;
   EXPECT_LT(suspended, resumed);
   EXPECT_LT(resumed, dropped);
   // The records carry the prefix without a level letter and name.
   EXPECT_EQ(text[suspended - 1], ' ');
   EXPECT_NE(text[suspended - 2], ':');

   // Errors pass while suspended; lowering the low threshold resumes at the next run.
   log.freeBytes = 150 * kMiB;
   log.Line(LOGGER_ERROR, "error while suspended");
   EXPECT_NE(log.Read(log.Current()).find("error while suspended"), std::string::npos);
   ASSERT_TRUE(log.writer->SetProperty("diskThresholdLowMB", "100"));
   log.Line(LOGGER_INFO, "after lowering");
   EXPECT_FALSE(log.writer->IsSuspended());

   // Thresholds near the 32-bit limit do not wrap: nothing resumes below max(low + 50, high).
   ASSERT_TRUE(log.writer->SetProperty("diskThresholdLowMB", "4294967295"));
   log.Line(LOGGER_INFO, "suspend again");
   ASSERT_TRUE(log.writer->IsSuspended());
   log.freeBytes = 1000000 * kMiB;
   log.Line(LOGGER_INFO, "still suspended");
   EXPECT_TRUE(log.writer->IsSuspended());
}

TEST(FileWriter, TheDiskCheckGoesByARecentAnswerUntilItsOwnLinesCouldReachTheThreshold)
{
   FileLog log("recentSpace");
   log.writer->SetFreeSpaceMaxAge(600000);  // young for the whole test
   log.freeBytes = 201 * kMiB;
   ASSERT_TRUE(log.Start());
   int asked = log.queries.load();
   ASSERT_GE(asked, 1);
   log.Line(LOGGER_INFO, "kept answer");
   EXPECT_EQ(log.queries.load(), asked);
   // The disk filling from elsewhere is seen only once the answer is old or the writer's own lines could matter.
   log.freeBytes = 150 * kMiB;
   log.Line(LOGGER_INFO, "still kept");
   EXPECT_EQ(log.queries.load(), asked);
   EXPECT_FALSE(log.writer->IsSuspended());
   log.WriteExact(kMiB);
   EXPECT_EQ(log.queries.load(), asked + 1) << "a megabyte of its own from 201 MB free did not ask again";
   EXPECT_TRUE(log.writer->IsSuspended());
   // Lowering the low threshold asks again at the next check.
   ASSERT_TRUE(log.writer->SetProperty("diskThresholdLowMB", "100"));
   log.Line(LOGGER_INFO, "after lowering");
   EXPECT_EQ(log.queries.load(), asked + 2);
   EXPECT_FALSE(log.writer->IsSuspended());
   // An answer older than the limit is asked again.
   log.writer->SetFreeSpaceMaxAge(0);
   log.Line(LOGGER_INFO, "old answer");
   EXPECT_EQ(log.queries.load(), asked + 3);
}

TEST(FileWriter, ScanDeletesOldFilesOfOtherProcessesInSteps)
{
   FileLog log("scan");
   ASSERT_TRUE(log.Start());
   std::string other = "meridia-scan-0-";
   for (int i = 0; i < 30; i++) {
      SetAge(log.dir.WriteFile(other + std::to_string(100000 + i) + "__old.log", "x"), 8 * 86400 + i);
   }
   // Kept: this process's older files, another base, a link, a young file; deleted: a pid that only starts with ours.
   std::string own = "meridia-scan-0-" + Pid() + "(3)__old.log";
   std::string longerPid = "meridia-scan-0-" + Pid() + "7__old.log";
   SetAge(log.dir.WriteFile(own, "x"), 30 * 86400);
   SetAge(log.dir.WriteFile(longerPid, "x"), 30 * 86400);
   SetAge(log.dir.WriteFile("meridia-scanner-0-5__old.log", "x"), 30 * 86400);
   SetAge(log.dir.WriteFile("meridia-scan-0-6__young.log", "x"), 3600);
   ASSERT_EQ(symlink((log.dir.Path() + "/meridia-scan-0-5__target").c_str(),
                     log.dir.Join("meridia-scan-0-5__link.log").c_str()),
             0);
   SetAge(log.dir.WriteFile("meridia-scan-0-5__target", "x"), 0);

   // Listing: 35 matching entries, 20 a step.
   EXPECT_TRUE(log.writer->ScanStep(true));
   EXPECT_TRUE(log.writer->ScanStep(false));
   EXPECT_EQ(DirectoryEntries(log.dir.Path()).size(), 37u);
   // Deleting by age: 31 candidates older than 7 days, 20 then 11.
   EXPECT_TRUE(log.writer->ScanStep(false));
   EXPECT_EQ(DirectoryEntries(log.dir.Path()).size(), 17u);
   EXPECT_TRUE(log.writer->ScanStep(false));
   EXPECT_EQ(DirectoryEntries(log.dir.Path()).size(), 6u);
   EXPECT_TRUE(log.writer->ScanStep(false));   // by number: nothing beyond 25
   EXPECT_FALSE(log.writer->ScanStep(false));  // summary
   std::set<std::string> left = DirectoryEntries(log.dir.Path());
   EXPECT_EQ(left.count(own), 1u);
   EXPECT_EQ(left.count(longerPid), 0u);
   EXPECT_EQ(left.count("meridia-scanner-0-5__old.log"), 1u);
   EXPECT_EQ(left.count("meridia-scan-0-6__young.log"), 1u);
   EXPECT_EQ(left.count("meridia-scan-0-5__link.log"), 1u);
   EXPECT_EQ(left.count(log.Current()), 1u);
}

TEST(FileWriter, ScanKeepsTheNewestFilesAndRespectsTheMinimumAge)
{
   FileLog log("count");
   ASSERT_TRUE(log.Start());
   // 27 files of 1 to 3 days: none is older than 7 days; the two oldest are beyond the 25 kept.
   for (int i = 0; i < 27; i++) {
      SetAge(log.dir.WriteFile("meridia-count-0-" + std::to_string(200 + i) + "__a.log", "x"), 3 * 86400 - i * 3600);
   }
   log.Scan();
   std::set<std::string> left = DirectoryEntries(log.dir.Path());
   EXPECT_EQ(left.size(), 26u);
   EXPECT_EQ(left.count("meridia-count-0-200__a.log"), 0u);
   EXPECT_EQ(left.count("meridia-count-0-201__a.log"), 0u);

   // Younger than the minimum age: kept whatever the count.
   ASSERT_TRUE(log.writer->SetProperty("maxNumFiles", "1"));
   ASSERT_TRUE(log.writer->SetProperty("minAgeInHours", "100"));
   log.Scan();
   EXPECT_EQ(DirectoryEntries(log.dir.Path()).size(), 26u);
   // Huge day counts are no small age limit in disguise.
   ASSERT_TRUE(log.writer->SetProperty("maxDaysKept", "4294967295"));
   ASSERT_TRUE(log.writer->SetProperty("maxNumFiles", "0"));
   ASSERT_TRUE(log.writer->SetProperty("minAgeInHours", "0"));
   log.Scan();
   EXPECT_EQ(DirectoryEntries(log.dir.Path()).size(), 26u);
}

TEST(FileWriter, ASettingChangedDuringAScanRestartsIt)
{
   FileLog log("restart");
   ASSERT_TRUE(log.Start());
   for (int i = 0; i < 25; i++) {
      SetAge(log.dir.WriteFile("meridia-restart-0-" + std::to_string(300 + i) + "__a.log", "x"), 30 * 86400);
   }
   EXPECT_TRUE(log.writer->ScanStep(true));
   // The scan item's own run: a setting sets its event, so it runs before its time-out and starts again.
   ASSERT_TRUE(log.writer->SetProperty("maxNumFiles", "10"));
   RCPtr<RtPollThread> thread = LoggerManager::GetPollThread();
   ASSERT_TRUE(thread->OwnsItem(log.writer->GetScanItem()));
   for (int i = 0; i < 1000 && DirectoryEntries(log.dir.Path()).size() > 1; i++) {
      usleep(20000);
   }
   // The first step listed 20; the restarted scan lists all 25 and deletes them by age, 20 a second.
   EXPECT_EQ(DirectoryEntries(log.dir.Path()).size(), 1u);
   log.writer->Flush();
   std::string text = log.Read(log.Current());
   EXPECT_NE(text.find("FileWriter::ScanLogFilesDone(): Scan interrupted; 0 files deleted, "),
             std::string::npos)
      << text;
   EXPECT_NE(text.find("FileWriter::DeleteOldLogFiles(): Deleted \"meridia-restart-0-300__a.log\" (age 30 days)"),
             std::string::npos);
}
