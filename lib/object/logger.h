/*
 * Logger: one named object logger that fans each line out to its writers
 * (at most one writer per type, iterated in ascending type), and
 * LoggerManager, the process's registry of loggers with the default logger
 * and the "Logger" poll thread that flushes the writers.
 *
 * Life of a logger: LoggerManager::GetLogger makes it; while it does not run
 * it is configured (AddWriter, writer properties, the setters); Start opens
 * every writer and makes it run; Shutdown takes its writers out and shuts
 * them down. Once it runs, AddWriter and the setters are refused.
 *
 * Every text line is masked once where it is made (LogMessage::MaskTagWords),
 * so all writers get the same masked line.
 *
 * Locking: every operation takes the log mutex (GetLogMutex) unless marked
 * "no lock", in which case the caller holds it. The front end (objectLog.h)
 * calls IsOn and LogV; the level test reads fields without the lock.
 */
#ifndef QV_OBJECT_LOGGER_H
#define QV_OBJECT_LOGGER_H

#include <stdarg.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "object/rcObject.h"

class LogMessage;
class LogMessageManager;
class LogWriter;
class RtPollThread;
class SettingsReader;

/* Writer types: the key of a logger's writers and the argument of AddWriter. */
enum LogWriterType : int {
   LOG_WRITER_DEBUG = 0,
   LOG_WRITER_FILE = 1,
   LOG_WRITER_PROXY = 2,
   LOG_WRITER_SOCKET = 3,
   LOG_WRITER_STDOUT = 4,
   LOG_WRITER_STDERR = 5,
};
const int LOG_WRITER_TYPE_COUNT = 6;

class Logger : public RCObject {
public:
   explicit Logger(const std::string &name = "", const std::string &appName = "");
   ~Logger() override;

   /* Whether the logger runs, is enabled and its level admits level; no lock. */
   virtual bool IsOn(int level) const;
   /* One line through every open writer; no lock, no re-entry test. */
   virtual void LogV(const char *function, int level, const char *format, va_list args);
   void Log(const char *function, int level, const char *format, ...) __attribute__((format(printf, 4, 5)));
   /* The line prefix followed by a hex dump of count bytes, 16 a line; no lock. */
   void LogHexDump(const char *function, int level, const void *data, int count);
   /* The line through the writer of that type only; no lock. */
   void LogToWriter(const char *function, int level, int type, const char *format, va_list args);
   /* The line through the writers of those types, one message shared; no lock. */
   void LogToWriters(const char *function, int level, const std::set<int> &types, const char *format,
                     va_list args);
   /* A message of the shared message cache; no lock. */
   RCPtr<LogMessage> NewMessage(int level, const char *text, int length);

   /*
    * A new writer of that type bound to this logger, or empty: when the
    * logger runs, when a writer of that type exists, or for a type outside
    * 0 to 5. A process whose standard output is a protocol channel refuses
    * the debug and standard-output writers (LoggerManager::SetStdoutReserved).
    */
   RCPtr<LogWriter> AddWriter(int type);
   RCPtr<LogWriter> GetWriter(int type);
   bool HasWriter(int type);

   /*
    * Opens every writer and makes the logger run; true at once when it runs.
    * False when it is not enabled, has no writer, or no writer opened.
    */
   bool Start();
   /* Takes the writers out and shuts them down (without the log mutex); drops the settings sources; true. */
   bool Shutdown();

   /*
    * Settings sources (object/loggerSettings.cpp). AddConfigFile appends a
    * watched reader of the file's section "<appName>.<name>"; false when the
    * logger has no application name or the path is empty. Start applies
    * every source before it opens the writers, and a watched file that
    * changes is applied again. ApplySettings takes the log mutex.
    */
   bool AddConfigFile(const std::string &path);
   void ApplySettings(const RCPtr<SettingsReader> &reader);
   /* The four start-up lines (build, OS, time zone, level) at ALWAYS; no lock. */
   void LogStartupInfo();

   /* The name of the current level; "UNKNOWN" above 7. No lock. */
   const char *GetLevelName() const;
   static const char *LevelName(int level);

   const std::string &GetName() const { return name_; }
   const std::string &GetAppName() const { return appName_; }
   int GetLevel() const { return level_.load(std::memory_order_relaxed); }
   bool UsesLocalTime() const { return useLocalTime_.load(std::memory_order_relaxed); }
   bool IsEnabled() const { return enabled_.load(std::memory_order_relaxed); }
   bool IsRunning() const { return running_.load(std::memory_order_acquire); }
   const std::string &GetLevelSource() const { return levelSource_; }

   /* False and no change once the logger runs. */
   bool SetEnabled(bool enabled);
   bool SetLevel(int level);
   bool SetUseLocalTime(bool useLocalTime);
   bool SetCreateWriters(bool createWriters);
   bool SetCheckTraceEnabled(bool checkTraceEnabled);

private:
   /* A new message holding writer's prefix for (function, level); answers the prefix length. */
   int StartLine(RCPtr<LogMessage> &message, LogWriter *writer, const char *function, int level);
   template <class Make>
   void Deliver(int level, const std::set<int> *types, Make make);
   void LogToWriters(const char *function, int level, const std::set<int> *types, const char *format, va_list args);
   /* The steps of ApplySettings, with the log mutex held. */
   void ApplyLevel(SettingsReader &reader, const std::string &function);
   void ApplyFlags(SettingsReader &reader, const std::string &function);
   void ApplyWriterKinds(SettingsReader &reader, const std::string &function);

   std::vector<RCPtr<SettingsReader>> settingsReaders_;

   std::map<int, RCPtr<LogWriter>> writers_;
   std::string name_;
   std::string appName_;
   std::atomic<int> level_;
   std::string levelSource_;
   std::atomic<bool> useLocalTime_;
   std::atomic<bool> enabled_;
   std::atomic<bool> running_;
   bool createWriters_;
   bool checkTraceEnabled_;
   RCPtr<LogMessageManager> messages_;
};

/*
 * The process's loggers. Made on first use and never destroyed; every
 * operation is static and takes the log mutex where it touches state.
 */
class LoggerManager {
public:
   /*
    * A new logger of that name, or empty when the name is empty or a logger
    * of that name exists (an existing logger is never answered). With
    * makeDefault it becomes the default logger.
    */
   static RCPtr<Logger> GetLogger(const std::string &name, const std::string &appName, bool makeDefault);
   static RCPtr<Logger> GetDefaultLogger();
   /* The global level becomes the logger's level when it runs, else 0. */
   static bool SetDefaultLogger(const RCPtr<Logger> &logger);
   static RCPtr<Logger> FindLogger(const std::string &name);
   static bool HasLogger(const std::string &name);
   /* The "Logger" poll thread, its scheduler started when it does not run. */
   static RCPtr<RtPollThread> GetPollThread();
   static bool IsShuttingDown();
   /*
    * Stops the poll thread, removes its items, shuts every logger down and
    * sets the global level to 0. Call it without holding the log mutex.
    */
   static void Shutdown();

   /*
    * For a process whose standard output carries a protocol (the browsers'
    * native messaging): from now on loggers refuse writers that write to
    * standard output.
    */
   static void SetStdoutReserved(bool reserved);
   static bool IsStdoutReserved();

   /* Whether the default logger stamps lines in local time (true without one); no lock. */
   static bool DefaultUsesLocalTime();
   /* Re-reads the default logger's running level into the global level; log mutex held. */
   static void RefreshGlobalLevel();
   /* The shared message source of the loggers, made with the first logger. */
   static RCPtr<LogMessageManager> GetMessageManager();
};

/* Entry points beside those of objectLog.h, with the same locking and re-entry rule. */
void LogHexDump(const char *function, int level, const void *data, int count);
void LogHexDumpWith(const RCPtr<Logger> &logger, const char *function, int level, const void *data, int count);
void LogPrintfToWriter(const char *function, int level, int type, const char *format, ...)
   __attribute__((format(printf, 4, 5)));
void LogPrintfToWriterWith(const RCPtr<Logger> &logger, const char *function, int level, int type,
                           const char *format, ...) __attribute__((format(printf, 5, 6)));
void LogPrintfToWriters(const char *function, int level, const std::set<int> &types, const char *format, ...)
   __attribute__((format(printf, 4, 5)));
void LogPrintfToWritersWith(const RCPtr<Logger> &logger, const char *function, int level, const std::set<int> &types,
                            const char *format, ...) __attribute__((format(printf, 5, 6)));
/* "%s 0x%08lX %s: %s\n" (local time stamp, thread, short name, text) to standard output; takes no lock. */
void ConsolePrintf(const char *function, const char *format, ...) __attribute__((format(printf, 2, 3)));
void ConsolePrintfV(const char *function, const char *format, va_list args);

#endif
