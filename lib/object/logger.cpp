/*
 * Routes log calls to the writers of a logger and keeps the process-wide registry of loggers. A
 * call passes the level test in Deliver, becomes one message shaped by the first open writer that
 * is selected, and the same message is queued on each further one. A logger is configured while
 * stopped, then started, which applies its settings and opens its writers, and finally shut down,
 * which drains them. The log mutex guards the registry and the writer maps; methods holding it
 * call others that lock it again, so it must be recursive. Writers and the poll thread are shut
 * down with it released.
 */
#include "object/logger.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "object/logMessage.h"
#include "object/logWriter.h"
#include "object/logWriters.h"
#include "object/objectLog.h"
#include "object/platform.h"
#include "object/rtPollThread.h"
#include "object/settingsReader.h"
#include "object/stringUtils.h"
#include "object/valueFormat.h"

namespace {

// Indexed by level, with LOGGER_NEVER as the last valid index in LevelName; a new level needs its
// name at the matching position.
const char *const kLevelNames[] = {"ALWAYS", "ERROR", "WARN", "INFO", "DEBUG", "TRACE", "VERBOSE", "NEVER"};

#ifdef NDEBUG
const char kBuildType[] = "release";
#else
const char kBuildType[] = "debug";
#endif

/* The manager's state: made on first use and never destroyed, so threads may log while the process exits. */
struct ManagerState {
   RCPtr<Logger> defaultLogger;
   std::map<std::string, RCPtr<Logger>> loggers;
   RCPtr<LogMessageManager> messages;
   RCPtr<RtPollThread> pollThread;
   // The three flags are atomic because their getters read them without the log mutex.
   std::atomic<bool> shuttingDown{false};
   std::atomic<bool> stdoutReserved{false};
   std::atomic<bool> defaultUsesLocalTime{true};

   // The poll thread works with the log mutex as its own. It is only created here; GetPollThread
   // starts its scheduler on request.
   ManagerState() : pollThread(new RtPollThread("Logger")) { pollThread->SetMutex(&GetLogMutex()); }
};

ManagerState &
Manager()
{
   // A local static is initialized once even when several threads arrive together, so no lock is
   // needed here.
   static ManagerState *state = new ManagerState();
   return *state;
}

// Answers a counted reference, so the logger stays alive for the caller after the mutex is
// released. SetDefaultLogger hands this function to the object log as its source of the default
// logger.
RCPtr<Logger>
CurrentDefaultLogger()
{
   RtMutexLock guard(GetLogMutex());
   return Manager().defaultLogger;
}

bool
WritesToStdout(int type)
{
   return type == LOG_WRITER_DEBUG || type == LOG_WRITER_STDOUT;
}

} // namespace

/* ---- Logger --------------------------------------------------------------- */

Logger::Logger(const std::string &name, const std::string &appName)
   : name_(name), appName_(appName), level_(LOGGER_INFO), useLocalTime_(true), enabled_(true), running_(false),
     createWriters_(true), checkTraceEnabled_(false)
{
}

Logger::~Logger() {}

const char *
Logger::LevelName(int level)
{
   return level >= 0 && level <= LOGGER_NEVER ? kLevelNames[level] : "UNKNOWN";
}

const char *
Logger::GetLevelName() const
{
   return LevelName(GetLevel());
}

bool
Logger::IsOn(int level) const
{
   // Lower numbers are more important: at level 3 (INFO), a WARN line (2) passes and a DEBUG line
   // (4) does not.
   return IsRunning() && IsEnabled() && level <= GetLevel();
}

RCPtr<LogMessage>
Logger::NewMessage(int level, const char *text, int length)
{
   // Looked up on first use and kept, so later lines need not go through LoggerManager again.
   if (!messages_) {
      messages_ = LoggerManager::GetMessageManager();
   }
   return messages_->NewMessage(static_cast<LoggerLevel>(level), text, length);
}

// Makes a message and appends the writer's prefix to whatever text it already holds. The answer is
// the length of the prefix alone, which LogHexDump needs to find where the prefix starts.
int
Logger::StartLine(RCPtr<LogMessage> &message, LogWriter *writer, const char *function, int level)
{
   message = NewMessage(level, nullptr, 0);
   // A pending cache line may fill the buffer: keep room for the prefix.
   message->Reserve(LOG_WRITER_PREFIX_SIZE, true);
   int free = 0;
   char *buffer = message->GetBuffer(&free, true);
   int length = writer->FormatPrefix(buffer, free, function, level);
   message->SetLength(length, true);
   return length;
}

/*
 * Hands one message to the open writers of types (all writers when null),
 * in ascending type; the first of them makes the message with make.
 */
template <class Make>
void
Logger::Deliver(int level, const std::set<int> *types, Make make)
{
   // The enabled flag needs no test here: Start refuses a disabled logger, and SetEnabled refuses
   // a running one. This method takes no lock although Enqueue needs the log mutex held, so
   // callers must arrange for that.
   if (!IsRunning() || level > GetLevel()) {
      return;
   }
   RCPtr<LogMessage> message;
   for (auto &entry : writers_) {
      LogWriter *writer = entry.second.Get();
      if ((types != nullptr && types->count(entry.first) == 0) || !writer->IsOpen()) {
         continue;
      }
      // Made only when an open writer wants it, so a line nobody takes costs no formatting. It
      // must also happen at most once, because make may consume a va_list. With writers 0 and 3
      // open, writer 0 shapes the prefix and writer 3 receives the same text.
      if (!message) {
         make(message, writer);
      }
      // The result is ignored, so a message dropped by one writer still reaches the others.
      writer->Enqueue(message);
   }
}

void
Logger::LogV(const char *function, int level, const char *format, va_list args)
{
   LogToWriters(function, level, nullptr, format, args);
}

void
Logger::LogToWriters(const char *function, int level, const std::set<int> *types, const char *format, va_list args)
{
   Deliver(level, types, [&](RCPtr<LogMessage> &message, LogWriter *writer) {
      StartLine(message, writer, function, level);
      message->AppendV(format, args, true);
      // The one object-log mask, applied once where the message is made: every writer shares the message.
      message->MaskTagWords();
   });
}

void
Logger::Log(const char *function, int level, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   LogV(function, level, format, args);
   va_end(args);
}

void
Logger::LogToWriter(const char *function, int level, int type, const char *format, va_list args)
{
   std::set<int> one = {type};
   LogToWriters(function, level, &one, format, args);
}

void
Logger::LogToWriters(const char *function, int level, const std::set<int> &types, const char *format, va_list args)
{
   LogToWriters(function, level, &types, format, args);
}

void
Logger::LogHexDump(const char *function, int level, const void *data, int count)
{
   Deliver(level, nullptr, [&](RCPtr<LogMessage> &message, LogWriter *writer) {
      int prefixLength = StartLine(message, writer, function, level);
      // Earlier pending text may precede the prefix, so its start is counted back from the end of
      // the message.
      const char *prefix = message->GetText() + message->GetLength() - prefixLength;
      // Continuation lines line up under the text, measured after a thread separator line.
      int width = prefixLength;
      if (prefix[0] == '-') {
         const char *newline = strchr(prefix, '\n');
         if (newline != nullptr) {
            // The separator is 39 hyphens and a newline, 40 characters. A prefix of 90 characters
            // that begins with it therefore leaves a width of 50.
            width = prefixLength - static_cast<int>(newline + 1 - prefix);
         }
      }
      // The first pass has no buffer and only measures; the second writes. Both need the same
      // arguments, or the reserved size would not fit the dump. The extra byte holds the
      // terminator.
      int size = StringUtils::HexDump(nullptr, 0, data, count, StringUtils::kHexDumpDefaultPerLine, -width);
      message->Reserve(size + 1, true);
      int free = 0;
      char *buffer = message->GetBuffer(&free, true);
      int written = StringUtils::HexDump(buffer, free, data, count, StringUtils::kHexDumpDefaultPerLine, -width);
      message->SetLength(written, true);
   });
}

RCPtr<LogWriter>
Logger::AddWriter(int type)
{
   RtMutexLock guard(GetLogMutex());
   // A logger holds at most one writer of each type and takes new ones only before it runs. A
   // refusal gives an empty pointer, even if the type exists already; GetWriter finds that one.
   if (IsRunning() || type < 0 || type >= LOG_WRITER_TYPE_COUNT || writers_.count(type) != 0) {
      return RCPtr<LogWriter>();
   }
   if (WritesToStdout(type) && LoggerManager::IsStdoutReserved()) {
      return RCPtr<LogWriter>();
   }
   RCPtr<LogWriter> writer = LogWriter_Create(type);
   if (writer) {
      // The writer keeps a counted reference to its logger, so the two hold each other until
      // Shutdown empties writers_.
      writer->SetLogger(this);
      writers_[type] = writer;
   }
   return writer;
}

RCPtr<LogWriter>
Logger::GetWriter(int type)
{
   RtMutexLock guard(GetLogMutex());
   auto found = writers_.find(type);
   return found != writers_.end() ? found->second : RCPtr<LogWriter>();
}

bool
Logger::HasWriter(int type)
{
   return static_cast<bool>(GetWriter(type));
}

bool
Logger::Start()
{
   RtMutexLock guard(GetLogMutex());
   if (IsRunning()) {
      return true;
   }
   // The sources may make writers and set their properties, so they come before the opens.
   std::vector<RCPtr<SettingsReader>> readers = settingsReaders_;
   for (const RCPtr<SettingsReader> &reader : readers) {
      ApplySettings(reader);
   }
   // Tested after the settings were applied, since they may have added the first writer.
   if (!IsEnabled() || writers_.empty()) {
      return false;
   }
   // A copy: opening may wait for the poll thread, which lets other threads in.
   std::map<int, RCPtr<LogWriter>> writers = writers_;
   int opened = 0;
   for (auto &entry : writers) {
      // One opened writer is enough to run. Those that failed stay in writers_, and Deliver skips
      // them because they are not open.
      opened += entry.second->Open() ? 1 : 0;
   }
   if (opened == 0) {
      return false;
   }
   createWriters_ = false;
   // Must come before the two steps below: RefreshGlobalLevel publishes 0 for a logger that does
   // not run, and Deliver would discard the startup lines.
   running_.store(true, std::memory_order_release);
   if (LoggerManager::GetDefaultLogger().Get() == this) {
      LoggerManager::RefreshGlobalLevel();
   }
   LogStartupInfo();
   return true;
}

bool
Logger::Shutdown()
{
   std::map<int, RCPtr<LogWriter>> writers;
   std::vector<RCPtr<SettingsReader>> readers;
   {
      RtMutexLock guard(GetLogMutex());
      // Taking the writers out under the mutex leaves later log calls nothing to deliver to. The
      // writers are then drained outside it, as LogWriter::Shutdown requires. A second call finds
      // both containers empty and does nothing.
      writers.swap(writers_);
      readers.swap(settingsReaders_);
   }
   // Dropped without the log mutex: a watched reader waits for a running watcher as it goes.
   readers.clear();
   for (auto &entry : writers) {
      entry.second->Shutdown();
   }
   return true;
}

void
Logger::LogStartupInfo()
{
   std::string module = ProcessUtils::GetModuleName(false);
   std::string function = module.empty() ? std::string("void Logger::LogStartupInfo()") : "@" + module;
   std::string buildType = std::string(", buildtype=") + kBuildType + "/64-bit";
   Log(function.c_str(), LOGGER_ALWAYS, "%s%s\n", ProcessUtils::GetVersionString(module).c_str(), buildType.c_str());
   Log("@OS Version", LOGGER_ALWAYS, "%s%s\n", ProcessUtils::GetOSVersion().c_str(), "");
   bool local = UsesLocalTime();
   // Shows the clock that the lines do not use: a logger stamping local time prints the UTC time
   // here, and the other way round, so a reader can relate the two.
   Log("@Time Zone", LOGGER_ALWAYS, "%ls, %s time is %s\n", StringUtils::GetTimeZoneName().c_str(),
       local ? "UTC" : "Local", StringUtils::GetTimestamp(local).c_str());
   Log("@Log Level", LOGGER_ALWAYS, "%s (read from %s)\n", GetLevelName(), levelSource_.c_str());
}

/* The setters change a field only while the logger does not run. */
template <class Field, class Value>
static bool
SetWhileStopped(const Logger &logger, Field &field, Value value)
{
   // Test and store share one lock, so Start, which holds the same mutex, cannot begin between
   // them.
   RtMutexLock guard(GetLogMutex());
   if (logger.IsRunning()) {
      return false;
   }
   field = value;
   return true;
}

bool
Logger::SetEnabled(bool enabled)
{
   return SetWhileStopped(*this, enabled_, enabled);
}

bool
Logger::SetLevel(int level)
{
   // The global level needs no refresh: it ignores a default logger that is not running, and Start
   // publishes the new level.
   return SetWhileStopped(*this, level_, level);
}

bool
Logger::SetUseLocalTime(bool useLocalTime)
{
   RtMutexLock guard(GetLogMutex());
   if (!SetWhileStopped(*this, useLocalTime_, useLocalTime)) {
      return false;
   }
   // The default logger's choice is also kept in an atomic flag for readers without the mutex, and
   // RefreshGlobalLevel updates it.
   if (LoggerManager::GetDefaultLogger().Get() == this) {
      LoggerManager::RefreshGlobalLevel();
   }
   return true;
}

bool
Logger::SetCreateWriters(bool createWriters)
{
   return SetWhileStopped(*this, createWriters_, createWriters);
}

bool
Logger::SetCheckTraceEnabled(bool checkTraceEnabled)
{
   return SetWhileStopped(*this, checkTraceEnabled_, checkTraceEnabled);
}

/* ---- LoggerManager -------------------------------------------------------- */

RCPtr<Logger>
LoggerManager::GetLogger(const std::string &name, const std::string &appName, bool makeDefault)
{
   // Only makes new loggers: an empty or taken name gives an empty pointer. An existing logger
   // comes from FindLogger.
   if (name.empty()) {
      return RCPtr<Logger>();
   }
   RtMutexLock guard(GetLogMutex());
   ManagerState &manager = Manager();
   if (manager.loggers.count(name) != 0) {
      return RCPtr<Logger>();
   }
   if (!manager.messages) {
      manager.messages = new LogMessageManager();
   }
   RCPtr<Logger> logger(new Logger(name, appName));
   manager.loggers[name] = logger;
   if (makeDefault) {
      SetDefaultLogger(logger);
   }
   return logger;
}

RCPtr<Logger>
LoggerManager::GetDefaultLogger()
{
   RtMutexLock guard(GetLogMutex());
   return Manager().defaultLogger;
}

// Copies the default logger's level and time choice to where they can be read without the log
// mutex. It takes no lock itself; callers hold the mutex. A default logger set to level 4
// publishes 0 before Start and 4 after it. Without a default logger, the level is 0 and local time
// applies.
void
LoggerManager::RefreshGlobalLevel()
{
   ManagerState &manager = Manager();
   Logger *logger = manager.defaultLogger.Get();
   GlobalLogLevel.store(logger != nullptr && logger->IsRunning() ? logger->GetLevel() : 0);
   manager.defaultUsesLocalTime = logger == nullptr || logger->UsesLocalTime();
}

bool
LoggerManager::SetDefaultLogger(const RCPtr<Logger> &logger)
{
   RtMutexLock guard(GetLogMutex());
   // An empty pointer is allowed and leaves the process without a default logger.
   Manager().defaultLogger = logger;
   ObjectLog_SetDefaultLoggerSource(CurrentDefaultLogger);
   RefreshGlobalLevel();
   return true;
}

RCPtr<Logger>
LoggerManager::FindLogger(const std::string &name)
{
   RtMutexLock guard(GetLogMutex());
   auto found = Manager().loggers.find(name);
   return found != Manager().loggers.end() ? found->second : RCPtr<Logger>();
}

bool
LoggerManager::HasLogger(const std::string &name)
{
   return static_cast<bool>(FindLogger(name));
}

RCPtr<RtPollThread>
LoggerManager::GetPollThread()
{
   RtMutexLock guard(GetLogMutex());
   RCPtr<RtPollThread> pollThread = Manager().pollThread;
   pollThread->StartScheduler();
   return pollThread;
}

bool
LoggerManager::IsShuttingDown()
{
   return Manager().shuttingDown;
}

void
LoggerManager::Shutdown()
{
   ManagerState &manager = Manager();
   RCPtr<RtPollThread> pollThread;
   {
      RtMutexLock guard(GetLogMutex());
      manager.shuttingDown = true;
      pollThread = manager.pollThread;
   }
   // Without the log mutex: the scheduler needs it to leave its pass.
   pollThread->StopScheduler();
   // Removes the flush items, so nothing writes periodically any more; messages still queued are
   // written when each logger shuts down below.
   pollThread->RemoveAllItems(true);
   std::map<std::string, RCPtr<Logger>> loggers;
   {
      RtMutexLock guard(GetLogMutex());
      // The loggers leave the registry under the mutex but are shut down without it, because
      // draining their writers takes the output locks and may not hold the log mutex.
      loggers.swap(manager.loggers);
      manager.defaultLogger.Reset();
      RefreshGlobalLevel();
   }
   for (auto &entry : loggers) {
      entry.second->Shutdown();
   }
   RtMutexLock guard(GetLogMutex());
   // Released last, since closing writers still make messages for their trailers. Had it gone
   // earlier, GetMessageManager would have made a new one.
   manager.messages.Reset();
}

void
LoggerManager::SetStdoutReserved(bool reserved)
{
   // Consulted only when AddWriter adds a writer; a stdout writer that a logger already has is not
   // affected.
   Manager().stdoutReserved = reserved;
}

bool
LoggerManager::IsStdoutReserved()
{
   return Manager().stdoutReserved;
}

bool
LoggerManager::DefaultUsesLocalTime()
{
   return Manager().defaultUsesLocalTime;
}

RCPtr<LogMessageManager>
LoggerManager::GetMessageManager()
{
   RtMutexLock guard(GetLogMutex());
   ManagerState &manager = Manager();
   if (!manager.messages) {
      manager.messages = new LogMessageManager();
   }
   return manager.messages;
}

/* ---- Entry points ------------------------------------------------------------ */

/* One logging call through the given logger, or the default one when none is given. */
template <class Write>
static void
ThroughLogger(const RCPtr<Logger> *given, Write write)
{
   // Stays in scope until the write is done, so the whole delivery counts as part of this logging
   // call.
   ObjectLogCall call;
   if (!call.MayWrite()) {
      return;
   }
   // A given but empty logger writes nothing; only a null pointer selects the default logger.
   RCPtr<Logger> logger = given != nullptr ? *given : ObjectLog_GetDefaultLogger();
   if (logger) {
      write(logger.Get());
   }
}

void
LogHexDumpWith(const RCPtr<Logger> &logger, const char *function, int level, const void *data, int count)
{
   ThroughLogger(&logger, [&](Logger *l) { l->LogHexDump(function, level, data, count); });
}

void
LogHexDump(const char *function, int level, const void *data, int count)
{
   ThroughLogger(nullptr, [&](Logger *l) { l->LogHexDump(function, level, data, count); });
}

void
LogPrintfToWriterWith(const RCPtr<Logger> &logger, const char *function, int level, int type, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   // The lambda uses args by reference, which works because ThroughLogger runs it at most once and
   // before va_end.
   ThroughLogger(&logger, [&](Logger *l) { l->LogToWriter(function, level, type, format, args); });
   va_end(args);
}

void
LogPrintfToWriter(const char *function, int level, int type, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   ThroughLogger(nullptr, [&](Logger *l) { l->LogToWriter(function, level, type, format, args); });
   va_end(args);
}

void
LogPrintfToWritersWith(const RCPtr<Logger> &logger, const char *function, int level, const std::set<int> &types,
                       const char *format, ...)
{
   va_list args;
   va_start(args, format);
   ThroughLogger(&logger, [&](Logger *l) { l->LogToWriters(function, level, types, format, args); });
   va_end(args);
}

void
LogPrintfToWriters(const char *function, int level, const std::set<int> &types, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   ThroughLogger(nullptr, [&](Logger *l) { l->LogToWriters(function, level, types, format, args); });
   va_end(args);
}

// Prints straight to stdout without any logger, level test or writer, so it works before a logger
// exists.
void
ConsolePrintfV(const char *function, const char *format, va_list args)
{
   char stamp[64];
   StringUtils::GetTimestamp(stamp, sizeof stamp, false);
   char shortName[StringUtils::kShortFunctionNameSize];
   const char *shown = StringUtils::ShortFunctionName(function != nullptr ? function : "", shortName, sizeof shortName);
   // Kept on the heap to spare the caller's stack. Longer text is cut to 10239 characters, as
   // vsnprintf keeps one byte for the terminator.
   std::vector<char> text(10240);
   vsnprintf(text.data(), text.size(), format, args);
   printf("%s 0x%08lX %s: %s\n", stamp, static_cast<unsigned long>(CurrentThreadId()), shown, text.data());
}

void
ConsolePrintf(const char *function, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   ConsolePrintfV(function, format, args);
   va_end(args);
}
