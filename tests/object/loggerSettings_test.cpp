/*
 * Feeds settings to a logger and checks which keys take effect before it starts and which while it
 * runs. A MapReader serves the values from a map, and SettingsLog builds a default logger whose
 * proxy writer hands its lines to Record, which stores them in gLines. The tests push maps in
 * through SettingsLog::Apply, then compare the logger's state, the writers' properties and the
 * lines that CountLines finds. The last test uses a real config file and waits for a change to be
 * noticed. gLines and gProxy are shared by all tests here, so only one SettingsLog may exist at a
 * time.
 */
#include <stdarg.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "object/configSettingsReader.h"
#include "object/fileUtils.h"
#include "object/fileWriter.h"
#include "object/logWriters.h"
#include "object/logger.h"
#include "object/objectLog.h"
#include "object/rtPollThread.h"
#include "object/settingsReader.h"
#include "support/scratchDir.h"

namespace {

/* Settings from a map; counts the reads so that tests see what was asked. */
class MapReader : public SettingsReader {
public:
   explicit MapReader(std::map<std::string, std::string> values) : values_(std::move(values)) {}
   bool IsFileBased() override { return false; }
   std::string GetName() override { return "MapReader"; }
   // A missing key returns false and leaves value as the caller set it. Both flags are ignored.
   bool GetString(const std::string &name, bool, std::string &value, bool) override
   {
      auto found = values_.find(name);
      if (found == values_.end()) {
         return false;
      }
      value = found->second;
      return true;
   }
   // Only an absent key returns false. Text that does not start with a number parses as 0 and
   // still counts as found.
   bool GetUInt(const std::string &name, uint32_t &value) override
   {
      std::string text;
      if (!GetString(name, false, text, false)) {
         return false;
      }
      value = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10));
      return true;
   }
   // Accepts exactly "true" and "false" in lower case. Other text, such as "TRUE", is reported
   // like an absent key and leaves value alone.
   bool GetBool(const std::string &name, bool &value) override
   {
      std::string text;
      if (!GetString(name, false, text, false) || (text != "true" && text != "false")) {
         return false;
      }
      value = text == "true";
      return true;
   }
   std::string DescribeSource(const std::string &name) override { return "map [" + name + "]"; }

private:
   std::map<std::string, std::string> values_;
};

// Guards gLines, since Record runs on whichever thread writes the proxy writer's output.
std::mutex gLinesLock;
std::vector<std::string> gLines;

// Stores one line as "function|level|text", the form that the searches in CountLines rely on. Text
// beyond 1023 characters is cut by vsnprintf.
void
Record(const char *function, int level, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char text[1024];
   vsnprintf(text, sizeof text, format, args);
   va_end(args);
   std::lock_guard<std::mutex> guard(gLinesLock);
   gLines.push_back(std::string(function) + "|" + std::to_string(level) + "|" + text);
}

// Kept outside SettingsLog so that CountLines can flush the writer without being handed the log.
RCPtr<LogWriter> gProxy;

/* The lines with piece that the proxy writer got, its queue written out first (running loggers buffer). */
size_t
CountLines(const std::string &piece)
{
   if (gProxy) {
      // The flush must come before the lock: it leads to Record, which takes gLinesLock itself,
      // and a std::mutex cannot be locked twice.
      gProxy->Flush();
   }
   std::lock_guard<std::mutex> guard(gLinesLock);
   size_t n = 0;
   for (const std::string &line : gLines) {
      // Adds 1 for a line that contains piece, however often it occurs in that line.
      n += line.find(piece) != std::string::npos;
   }
   return n;
}

/* A default logger with a recording proxy writer and a file writer in a scratch folder. */
struct SettingsLog {
   // Declared first and so destroyed last, after the references to the logger and its file writer
   // are gone.
   ScratchDir dir;
   RCPtr<Logger> logger;
   RCPtr<FileWriter> file;

   // Clears what an earlier log recorded, so counts start at zero. With withFile false, file stays
   // empty and FileProperty must not be called.
   explicit SettingsLog(const std::string &name, bool withFile = true)
   {
      {
         std::lock_guard<std::mutex> guard(gLinesLock);
         gLines.clear();
      }
      logger = LoggerManager::GetLogger(name, "app", true);
      gProxy = logger->AddWriter(LOG_WRITER_PROXY);
      static_cast<ProxyWriter *>(gProxy.Get())->SetCallback(Record);
      if (withFile) {
         file = RCPtr<FileWriter>(dynamic_cast<FileWriter *>(logger->AddWriter(LOG_WRITER_FILE).Get()));
         file->SetProperty("folderPath", dir.Path());
      }
   }
   ~SettingsLog()
   {
      // Loggers are shut down while gProxy still holds its writer; only then is that reference
      // dropped.
      LoggerManager::Shutdown();
      gProxy.Reset();
   }

   void Apply(std::map<std::string, std::string> values)
   {
      logger->ApplySettings(RCPtr<SettingsReader>(new MapReader(std::move(values))));
   }
   std::string FileProperty(const char *name)
   {
      std::string value;
      file->GetProperty(name, value);
      return value;
   }
};

} // namespace

TEST(LoggerSettings, LogLevelBeforeAndWhileRunning)
{
   // Before the start, a value that cannot be used keeps the level already set. While running,
   // "never" is accepted, junk also ends at NEVER, and an absent key goes back to INFO: the last
   // case starts at DEBUG, gets an empty map and ends at INFO.
   struct Case {
      bool running;
      const char *value;  // null: key absent
      int startLevel;
      int level;
   } cases[] = {
      {false, "debug", LOGGER_INFO, LOGGER_DEBUG}, {false, "never", LOGGER_WARN, LOGGER_WARN},
      {false, "junk", LOGGER_WARN, LOGGER_WARN},   {false, nullptr, LOGGER_WARN, LOGGER_WARN},
      {true, "trace", LOGGER_INFO, LOGGER_TRACE},  {true, "never", LOGGER_INFO, LOGGER_NEVER},
      {true, "junk", LOGGER_INFO, LOGGER_NEVER},   {true, nullptr, LOGGER_DEBUG, LOGGER_INFO},
   };
   int n = 0;
   for (const Case &c : cases) {
      // Each round has its own logger name, "level0" to "level7", and its log is shut down before
      // the next round begins.
      SettingsLog log("level" + std::to_string(n++), false);
      log.logger->SetLevel(c.startLevel);
      if (c.running) {
         ASSERT_TRUE(log.logger->Start());
      }
      std::map<std::string, std::string> values;
      if (c.value != nullptr) {
         values["logLevel"] = c.value;
      }
      log.Apply(values);
      EXPECT_EQ(log.logger->GetLevel(), c.level) << c.running << " " << (c.value ? c.value : "(absent)");
      EXPECT_EQ(log.logger->GetLevelSource(), "map [logLevel]");
      // A change line is expected only if a running logger got a different level that still lets
      // lines out. That leaves two cases: INFO to TRACE, and DEBUG to INFO for the absent key.
      if (c.running && c.level != c.startLevel && c.level != LOGGER_NEVER) {
         EXPECT_EQ(CountLines(std::string("MapReader|0|logLevel changed to ") + Logger::LevelName(c.level)), 1u);
      }
   }
}

TEST(LoggerSettings, RunningLoggerFallsBackToLocalTimeAndBuffering)
{
   SettingsLog log("flags");
   log.Apply({{"useLocalTime", "false"}, {"enableBuffering", "false"}});
   EXPECT_FALSE(log.logger->UsesLocalTime());
   EXPECT_FALSE(log.file->IsBuffering());
   ASSERT_TRUE(log.logger->Start());
   // Absent keys while running: local time and buffering for every writer, one line per changed writer.
   log.Apply({});
   EXPECT_TRUE(log.logger->UsesLocalTime());
   EXPECT_TRUE(log.file->IsBuffering());
   // Local time is a setting of the logger and gives one line; buffering is set per writer and
   // gives one for each.
   EXPECT_EQ(CountLines("useLocalTime changed to TRUE"), 1u);
   EXPECT_EQ(CountLines("enableBuffering changed to TRUE"), 2u) << "the proxy writer and the file writer";
   log.Apply({});
   EXPECT_EQ(CountLines("enableBuffering changed to TRUE"), 2u) << "nothing changed the second time";
}

TEST(LoggerSettings, EnableKeysMakeWritersOnlyBeforeStart)
{
   // Made without a file writer, so that the one found below can only come from the keys.
   SettingsLog log("enable", false);
   log.Apply({{"logToSyslog", "true"}, {"logRemoteAddress", "127.0.0.1"}, {"logRemotePort", "5514"},
              {"logEnabled", "true"}, {"logDirectory", log.dir.Path()}, {"logMaxDaysKept", "16"}});
   RCPtr<LogWriter> socket = log.logger->GetWriter(LOG_WRITER_SOCKET);
   RCPtr<LogWriter> file = log.logger->GetWriter(LOG_WRITER_FILE);
   ASSERT_TRUE(socket);
   ASSERT_TRUE(file);
   std::string value;
   socket->GetProperty("remotePort", value);
   EXPECT_EQ(value, "5514");
   file->GetProperty("folderPath", value);
   EXPECT_EQ(value, log.dir.Path());
   file->GetProperty("maxDaysKept", value);
   EXPECT_EQ(value, "16");
   ASSERT_TRUE(log.logger->Start());

   // Running: no writer is made, the peer and the folder stay.
   log.Apply({{"logToStderr", "true"}, {"logRemotePort", "6000"}, {"logDirectory", "/tmp"}});
   EXPECT_FALSE(log.logger->GetWriter(LOG_WRITER_STDERR));
   socket->GetProperty("remotePort", value);
   EXPECT_EQ(value, "5514");
   file->GetProperty("folderPath", value);
   EXPECT_EQ(value, log.dir.Path());
}

TEST(LoggerSettings, FileNumbersChangeOnlyWhenDifferentAndDisablingIsLoggedFirst)
{
   SettingsLog log("numbers");
   ASSERT_TRUE(log.logger->Start());
   // The file writer already has 7 here without being told, so this must not be reported.
   log.Apply({{"logMaxDaysKept", "7"}});
   EXPECT_EQ(CountLines("FILE - logMaxDaysKept changed"), 0u) << "an equal value is no change";
   log.Apply({{"logMaxDaysKept", "16"}, {"logMaxFileSizeMB", "2048"}, {"logMaxRollingFiles", "3"}});
   EXPECT_EQ(log.FileProperty("maxDaysKept"), "16");
   EXPECT_EQ(log.FileProperty("maxRollingFiles"), "3");
   EXPECT_EQ(CountLines("A MapReader: FILE - logMaxDaysKept changed to 16"), 1u);
   EXPECT_EQ(CountLines("FILE - logMaxFileSizeMB changed to 2048"), 1u);
   // The clamped size applied again is no change either.
   log.Apply({{"logMaxFileSizeMB", "2048"}});
   EXPECT_EQ(CountLines("FILE - logMaxFileSizeMB changed"), 1u);

   // Turning the log off while it runs disables the file writer but does not remove it, so its
   // path can still be read below.
   log.Apply({{"logEnabled", "false"}});
   EXPECT_FALSE(log.file->IsEnabled());
   // Shutting down first gets buffered lines into the file before it is read. The destructor of
   // log calls Shutdown a second time, which must be harmless.
   LoggerManager::Shutdown();
   std::string text = log.dir.ReadFile(FileUtils::GetFileName(log.file->GetCurrentPath()));
   EXPECT_NE(text.find("FILE - logEnabled changed to FALSE"), std::string::npos)
      << "the file writer did not write its own last line" << text;
}

TEST(LoggerSettings, AConfigFileIsAppliedAtStartAndAgainWhenItChanges)
{
   SettingsLog log("watched");
   // The keys begin with application and logger name, here "app.watched", so the "other.watched"
   // line must not set the level to error.
   std::string path = log.dir.WriteFile("config", "app.watched.logLevel = debug\nother.watched.logLevel = error\n");
   // A logger with an empty application name refuses a config file.
   EXPECT_FALSE(LoggerManager::GetLogger("noApp", "", false)->AddConfigFile(path));
   ASSERT_TRUE(log.logger->AddConfigFile(path));
   ASSERT_TRUE(log.logger->Start());
   EXPECT_EQ(log.logger->GetLevel(), LOGGER_DEBUG);
   EXPECT_EQ(log.logger->GetLevelSource(), path + " [app.watched.logLevel]");

   // A watched reader of the same file, looking often: a change reaches the logger through the handler it set.
   RCPtr<ConfigSettingsReader> watched(new ConfigSettingsReader(log.logger.Get(), "app.watched", path));
   ASSERT_TRUE(watched->GetWatcher());
   watched->GetWatcher()->SetTimeoutMS(50, true);
   log.dir.WriteFile("config", "app.watched.logLevel = warn\napp.watched.logMaxNumFiles = 9\n");
   // Moves the file time five seconds ahead, so it differs from the first write even if both fell
   // within the same second.
   struct timespec times[2] = {{time(nullptr) + 5, 0}, {time(nullptr) + 5, 0}};
   ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
   // Waits at most 500 times 20 ms, ten seconds, and stops as soon as the new number arrives. The
   // level is read after the loop, so it has to be applied by then too.
   for (int i = 0; i < 500 && log.FileProperty("maxNumFiles") != "9"; i++) {
      usleep(20000);
   }
   EXPECT_EQ(log.logger->GetLevel(), LOGGER_WARN);
   EXPECT_EQ(log.FileProperty("maxNumFiles"), "9");
   EXPECT_EQ(CountLines("A ConfigFileReader: FILE - logMaxNumFiles changed to 9"), 1u);
   // The reader was given the bare logger pointer, so it is released while the logger still
   // exists.
   watched.Reset();
}
