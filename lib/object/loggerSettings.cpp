/*
 * The logger's settings sources: Logger::AddConfigFile and
 * Logger::ApplySettings, which reads the logger keys (logLevel, useLocalTime,
 * enableBuffering) and then, writer kind by writer kind, the enable key and
 * the writer's own keys. Before the logger runs, the enable keys may make
 * writers and the folder and syslog peer may be set; while it runs, missing
 * logger keys fall back to INFO, local time and buffering, and every change
 * is logged at ALWAYS with the reader's name as the function.
 */
#include <stdlib.h>
#include <strings.h>

#include <map>

#include "object/configSettingsReader.h"
#include "object/logWriter.h"
#include "object/logger.h"
#include "object/objectLog.h"
#include "object/settingsReader.h"
#include "object/stringUtils.h"

namespace {

struct WriterKind {
   const char *name;
   int type;
   const char *enableKey;
};

/* In the order they are applied. */
const WriterKind kWriterKinds[] = {
   {"FILE", LOG_WRITER_FILE, "logEnabled"},       {"SOCKET", LOG_WRITER_SOCKET, "logToSyslog"},
   {"DEBUG", LOG_WRITER_DEBUG, "logToDebugView"}, {"STDOUT", LOG_WRITER_STDOUT, "logToStdout"},
   {"STDERR", LOG_WRITER_STDERR, "logToStderr"},
};

struct FileKey {
   const char *key;
   const char *property;
};

const FileKey kFileKeys[] = {
   {"logMaxDaysKept", "maxDaysKept"},
   {"logMaxNumFiles", "maxNumFiles"},
   {"logMinAgeInHours", "minAgeInHours"},
   {"logMaxFileSizeMB", "maxFileSizeMB"},
   {"logMaxRollingFiles", "maxRollingFiles"},
   {"logDiskThresholdLowMB", "diskThresholdLowMB"},
   {"logDiskThresholdHighMB", "diskThresholdHighMB"},
};

const char kTraceEnabledKey[] = "HKLM\\Software\\Quorvane\\Meridia\\TraceEnabled";

const char *
TrueFalse(bool value)
{
   return value ? "TRUE" : "FALSE";
}

/* A property's value as the settings compare it: strtol in base 10, as a 32-bit integer. */
int32_t
PropertyNumber(const std::string &text)
{
   return static_cast<int32_t>(strtol(text.c_str(), nullptr, 10));
}

void
ApplyChangedFile(Logger &owner, ConfigSettingsReader &reader)
{
   owner.ApplySettings(RCPtr<SettingsReader>(&reader));
}

} // namespace

bool
Logger::AddConfigFile(const std::string &path)
{
   RtMutexLock guard(GetLogMutex());
   if (appName_.empty() || path.empty()) {
      return false;
   }
   ConfigSettingsReader::SetChangeHandler(ApplyChangedFile);
   settingsReaders_.push_back(RCPtr<SettingsReader>(new ConfigSettingsReader(this, appName_ + "." + name_, path)));
   return true;
}

void
Logger::ApplySettings(const RCPtr<SettingsReader> &reader)
{
   if (!reader) {
      return;
   }
   RtMutexLock guard(GetLogMutex());
   std::string function = reader->GetName();
   ApplyLevel(*reader, function);
   ApplyFlags(*reader, function);
   ApplyWriterKinds(*reader, function);
}

void
Logger::ApplyLevel(SettingsReader &reader, const std::string &function)
{
   bool running = IsRunning();
   levelSource_ = reader.DescribeSource("logLevel");
   int candidate = -1;
   std::string text;
   if (reader.GetString("logLevel", false, text, false)) {
      // Before start an unknown word (and "never") leaves the level alone; once running it silences the log.
      int parsed = StringUtils::ParseLogLevel(text, LOGGER_NEVER);
      if (parsed != LOGGER_NEVER || running) {
         candidate = parsed;
      }
   } else if (checkTraceEnabled_ && !reader.IsFileBased() &&
              strcasecmp(StringUtils::ReadRegistryString(kTraceEnabledKey, false).c_str(), "true") == 0) {
      candidate = LOGGER_DEBUG;
   } else if (running) {
      candidate = LOGGER_INFO;
   }
   if (candidate < 0 || candidate == GetLevel()) {
      return;
   }
   level_.store(candidate, std::memory_order_relaxed);
   if (LoggerManager::GetDefaultLogger().Get() == this) {
      LoggerManager::RefreshGlobalLevel();
   }
   LogPrintf(function.c_str(), LOGGER_ALWAYS, "%s changed to %s", "logLevel", LevelName(candidate));
}

void
Logger::ApplyFlags(SettingsReader &reader, const std::string &function)
{
   bool running = IsRunning();
   bool localTime = true;
   if ((reader.GetBool("useLocalTime", localTime) || running) && localTime != UsesLocalTime()) {
      useLocalTime_.store(localTime, std::memory_order_relaxed);
      LogPrintf(function.c_str(), LOGGER_ALWAYS, "%s changed to %s", "useLocalTime", TrueFalse(localTime));
   }
   bool buffering = true;
   if (reader.GetBool("enableBuffering", buffering) || running) {
      // A copy: switching buffering waits for the flush item, which lets other threads in.
      std::map<int, RCPtr<LogWriter>> writers = writers_;
      for (auto &entry : writers) {
         if (entry.second->IsBuffering() != buffering) {
            entry.second->SetBuffering(buffering);
            LogPrintf(function.c_str(), LOGGER_ALWAYS, "%s changed to %s", "enableBuffering", TrueFalse(buffering));
         }
      }
   }
}

void
Logger::ApplyWriterKinds(SettingsReader &reader, const std::string &function)
{
   for (const WriterKind &kind : kWriterKinds) {
      bool running = IsRunning();
      RCPtr<LogWriter> writer = GetWriter(kind.type);
      if (!writer && !createWriters_) {
         continue;
      }
      std::string changed = std::string(kind.name) + " - %s changed to %s";
      bool enable = false;
      if (reader.GetBool(kind.enableKey, enable)) {
         if (enable && writer) {
            if (!writer->IsEnabled()) {
               writer->SetEnabled(true);
               if (running) {
                  LogPrintf(function.c_str(), LOGGER_ALWAYS, changed.c_str(), kind.enableKey, "TRUE");
               }
            }
         } else if (enable) {
            writer = AddWriter(kind.type);
         } else if (writer && writer->IsEnabled()) {
            // Logged first, so that the writer still carries its own last line.
            if (running) {
               LogPrintf(function.c_str(), LOGGER_ALWAYS, changed.c_str(), kind.enableKey, "FALSE");
            }
            writer->SetEnabled(false);
         }
      }
      if (!writer) {
         continue;
      }
      if (kind.type == LOG_WRITER_FILE) {
         std::string folder;
         if (!running && reader.GetString("logDirectory", false, folder, false)) {
            writer->SetProperty("folderPath", folder);
         }
         for (const FileKey &key : kFileKeys) {
            uint32_t value = 0;
            std::string before;
            if (!reader.GetUInt(key.key, value) || !writer->GetProperty(key.property, before) ||
                PropertyNumber(before) == static_cast<int32_t>(value)) {
               continue;
            }
            writer->SetProperty(key.property, StringUtils::Format("%u", value));
            // Only a change that took effect is reported: a clamped value set again changes nothing.
            std::string after;
            writer->GetProperty(key.property, after);
            if (running && after != before) {
               LogPrintf(function.c_str(), LOGGER_ALWAYS, "FILE - %s changed to %u", key.key, value);
            }
         }
      } else if (kind.type == LOG_WRITER_SOCKET && !running) {
         std::string address;
         uint32_t port = 0;
         if (reader.GetString("logRemoteAddress", false, address, false)) {
            writer->SetProperty("remoteAddress", address);
         }
         if (reader.GetUInt("logRemotePort", port)) {
            writer->SetProperty("remotePort", StringUtils::Format("%u", port));
         }
      }
   }
}
