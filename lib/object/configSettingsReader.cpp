/*
 * Loads one section of a text file made of "section.name = value" lines and answers typed lookups
 * from the values it kept. A reader built with an owner also puts a watcher on the shared poll
 * thread; when the file's stamp changes, the watcher parses the file again and calls the
 * process-wide change handler. The log mutex guards the watcher's pointer back to its reader,
 * which the destructor clears before it removes the watcher.
 */
#include "object/configSettingsReader.h"

#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>

#include <atomic>

#include "object/logger.h"
#include "object/objectLog.h"
#include "object/rtPollThread.h"
#include "object/stringUtils.h"

namespace {

// One handler serves every reader in the process. While it is null, changed files are still read
// again but nobody is told.
std::atomic<ConfigSettingsReader::ChangeHandler> changeHandler(nullptr);

/*
 * What tells a changed file: the modification time to the nanosecond and the
 * size, so that a rewrite within the same second is seen too.
 */
struct FileStamp {
   int64_t seconds = 0;
   int64_t nanoseconds = 0;
   int64_t size = 0;

   bool operator==(const FileStamp &other) const
   {
      return seconds == other.seconds && nanoseconds == other.nanoseconds && size == other.size;
   }
};

bool
ReadFileStamp(const std::string &path, FileStamp &stamp)
{
   struct stat info;
   if (stat(path.c_str(), &info) != 0) {
      return false;
   }
   stamp.seconds = info.st_mtim.tv_sec;
   stamp.nanoseconds = info.st_mtim.tv_nsec;
   stamp.size = info.st_size;
   return true;
}

/* The name and value of a line of the section, or false for a line to skip. */
bool
ReadSettingLine(const std::string &line, const std::string &section, std::string &name,
                std::string &value)
{
   size_t equals = line.find('=');
   if (equals == std::string::npos) {
      return false;
   }
   std::string key = StringUtils::Trim(line.substr(0, equals));
   // The last dot splits the key, so a section may contain dots itself: "a.b.level" is the name
   // "level" in section "a.b".
   size_t point = key.rfind('.');
   if (key.empty() || point == std::string::npos) {
      return false;
   }
   // The length test makes the comparison cover the whole section, so "log.level" does not match
   // section "logger". It also skips a line such as "#log.level = 3" for section "log", as its dot
   // is at 4, not 3.
   if (point != section.size() || strncasecmp(key.c_str(), section.c_str(), point) != 0) {
      return false;
   }
   name = StringUtils::Trim(key.substr(point + 1));
   value = StringUtils::Trim(line.substr(equals + 1));
   // A setting with nothing after the "=" counts as absent.
   return !name.empty() && !value.empty();
}

} // namespace

// Reference counted apart from the reader, so the poll thread may hold it after the reader is
// destroyed; hence the null test in Run.
class ConfigSettingsReader::PollConfigFileWatcher : public RtPollItem {
public:
   explicit PollConfigFileWatcher(ConfigSettingsReader *reader) : RtPollItem("ConfigFileWatcher"), reader(reader)
   {
   }

   /*
    * Records the file's stamp; on a timed-out run after a change also
    * re-reads the file and hands the reader to the change handler. False
    * (leave the poll thread) once the reader is gone.
    */
   bool Run(bool timedOut) override
   {
      // Held to the end of the run, so the reader cannot be detached by another thread during the
      // parse, and the change handler is called with this mutex locked.
      RtMutexLock guard(GetLogMutex());
      if (reader == nullptr) {
         return false;
      }
      FileStamp stamp;
      // A file that cannot be examined is not taken as a change: the values stay and the watcher
      // remains on the poll thread.
      if (!ReadFileStamp(reader->path, stamp) || stamp == lastSeen) {
         return true;
      }
      // Stored even when the run did not time out, so such a run only sets the mark that later
      // runs compare with.
      lastSeen = stamp;
      if (timedOut) {
         if (IsLogLevelEnabled(LOGGER_DEBUG)) {
            LogPrintf("virtual bool ConfigSettingsReader::PollConfigFileWatcher::Run(bool)", LOGGER_DEBUG,
                      "%s changed - rereading file", reader->path.c_str());
         }
         ChangeHandler handler = changeHandler.load();
         /* The handler may drop the reader: nothing here touches it afterwards. */
         if (reader->Parse() && handler != nullptr && reader->owner != nullptr) {
            handler(*reader->owner, *reader);
         }
      }
      return true;
   }

   /* Cleared by the reader's destructor under the log mutex. */
   ConfigSettingsReader *reader;

private:
   FileStamp lastSeen;
};

void
ConfigSettingsReader::SetChangeHandler(ChangeHandler handler)
{
   changeHandler.store(handler);
}

ConfigSettingsReader::ConfigSettingsReader(const std::string &section, const std::string &path)
   : section(section), path(path), owner(nullptr)
{
   Parse();
}

ConfigSettingsReader::ConfigSettingsReader(Logger *owner, const std::string &section, const std::string &path)
   : section(section), path(path), owner(owner)
{
   if (owner != nullptr) {
      // The stamp is taken before the first parse. A write between the two then shows as a change
      // at a later poll, at the cost of one extra read; the other order could miss it.
      Watch();
   }
   Parse();
}

ConfigSettingsReader::~ConfigSettingsReader()
{
   if (watcher) {
      {
         // Taking the mutex waits for a run in progress to finish with the reader. The inner scope
         // releases it before Remove, because a run that has just begun needs it to see the null
         // and leave.
         RtMutexLock guard(GetLogMutex());
         watcher->reader = nullptr;
      }
      watcher->Remove(true);
      watcher.Reset();
   }
}

void
ConfigSettingsReader::Watch()
{
   RCPtr<PollConfigFileWatcher> made(new PollConfigFileWatcher(this));
   // Run directly, before the item is shared with the poll thread, to record the current stamp
   // without reading the file.
   made->Run(false);
   watcher = made;
   RCPtr<RtPollThread> pollThread = LoggerManager::GetPollThread();
   // Without a poll thread the watcher is kept but not scheduled here.
   if (pollThread) {
      pollThread->AddItem(made.Get(), kConfigWatchPeriodMs);
   }
}

RCPtr<RtPollItem>
ConfigSettingsReader::GetWatcher() const
{
   return RCPtr<RtPollItem>(watcher.Get());
}

bool
ConfigSettingsReader::IsFileBased()
{
   return true;
}

std::string
ConfigSettingsReader::GetName()
{
   return "ConfigFileReader";
}

bool
ConfigSettingsReader::GetString(const std::string &name, bool flag, std::string &value, bool)
{
   // A call with flag set finds nothing here, and value is then left alone.
   return !flag && values.Get(name, &value);
}

bool
ConfigSettingsReader::GetUInt(const std::string &name, uint32_t &value)
{
   std::string text;
   if (!values.Get(name, &text)) {
      return false;
   }
   // Conversion stops at the first character that is no digit, so "300ms" gives 300; text without
   // a leading number gives 0.
   value = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10));
   return true;
}

bool
ConfigSettingsReader::GetBool(const std::string &name, bool &value)
{
   std::string text;
   if (!values.Get(name, &text)) {
      return false;
   }
   if (strcasecmp(text.c_str(), "true") == 0) {
      value = true;
      return true;
   }
   if (strcasecmp(text.c_str(), "false") == 0) {
      value = false;
      return true;
   }
   // Other words, "1" and "yes" included, leave value untouched, so the caller's default can
   // stand.
   return false;
}

std::string
ConfigSettingsReader::DescribeSource(const std::string &name)
{
   return path + " [" + section + "." + name + "]";
}

bool
ConfigSettingsReader::Parse()
{
   // Emptied first, so a setting deleted from the file does not survive a second parse.
   values.Clear();
   // The "e" closes the file on exec, so a child program does not inherit it.
   FILE *file = fopen(path.c_str(), "re");
   if (file == nullptr) {
      return false;
   }
   char *buffer = nullptr;
   size_t capacity = 0;
   ssize_t length;
   while ((length = getline(&buffer, &capacity, file)) >= 0) {
      std::string line(buffer, static_cast<size_t>(length));
      // The last line of a file may lack its line feed.
      if (!line.empty() && line.back() == '\n') {
         line.pop_back();
      }
      std::string name;
      std::string value;
      if (ReadSettingLine(line, section, name, value)) {
         values.Set(name, value);
      }
   }
   // getline reuses and grows this one buffer, and it must be freed even when no line was read.
   free(buffer);
   fclose(file);
   return true;
}
