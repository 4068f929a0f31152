/*
 * FileWriter: the object logger's writer of type 1. It writes the logger's
 * lines to a file of its own in a log folder:
 *
 *    meridia-<base>-0-<pid>[(index)]__YYYY-MM-DD-HH-MM.log
 *
 * (base: the "filename" property, else the logger's name, else "default";
 * the time is the local time of the open). A file that already existed gets a
 * "NEW LOG SESSION STARTING" banner. At the end of each run of writes the
 * writer rolls to the next numbered file once the current one reached its
 * size limit (its size: the stream position, counted from the writes and
 * asked of the stream once the count reaches the limit), keeping the first
 * file and the newest maxRollingFiles later ones, and checks the free disk
 * space: at or below the low threshold only ALWAYS and ERROR lines are
 * written until the space is back above max(low + 50, high) MB; the lines
 * skipped meanwhile are counted and reported by a "Dropped" line after the
 * resumption record. The free space is asked again once its answer is older
 * than FILE_WRITER_FREE_SPACE_MAX_AGE_MS, and at once when the writer's own
 * bytes since could have brought it to the low threshold or that was lowered.
 *
 * A roll whose new file cannot be opened keeps writing to the old file, says
 * so once in it, and tries again at the next run of writes.
 *
 * The scan item "DeleteLogFiles" on the logger's poll thread removes old log
 * files of the same base left by other processes, in steps of at most 20
 * entries a second: older than max(maxDaysKept days, minAgeInHours hours), or
 * beyond the newest maxNumFiles (times the number of live writers) when older
 * than minAgeInHours. A writer holds a shared flock on its open file; a file
 * that another process holds locked, that cannot be opened for appending, or
 * whose name carries this process's prefix is never deleted.
 *
 * Without a folder set, the log goes to the per-user temporary folder; when
 * another user has made a folder of that fixed name first, to the private
 * folder that the system log's safe temporary directory rule gives, and the
 * system log names the file. Failing to open the log is said in the system
 * log too.
 *
 * Files are created 0640 inside the checked per-user temporary folder and
 * 0600 in any other folder.
 *
 * Locking: the properties are set under the log mutex; the output calls run
 * under the base writer's output lock; the names and the scan's settings are
 * also guarded by the writer's own state lock (a leaf lock), so the scan on
 * the poll thread reads them safely. Lines about rolling are written into the
 * file directly, since the output lock must not be held while logging.
 */
#ifndef QV_OBJECT_FILEWRITER_H
#define QV_OBJECT_FILEWRITER_H

#include <dirent.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "object/logWriter.h"
#include "object/rtEvent.h"
#include "object/rtFile.h"
#include "object/rtPollThread.h"
#include "object/rtTimer.h"

const uint32_t FILE_WRITER_LEVEL_DEFAULT_SIZE = 0xFFFFFFFFu;
const uint32_t FILE_WRITER_MAX_FILE_SIZE_MB = 1024;
const uint32_t FILE_WRITER_MAX_ROLLING_FILES = 1000;
/* Entries read, or files deleted, by one scan step. */
const int FILE_WRITER_SCAN_STEP = 20;
const int32_t FILE_WRITER_FIRST_SCAN_MS = 60000;
const int32_t FILE_WRITER_STEP_MS = 1000;
const int32_t FILE_WRITER_RESCAN_MS = 14400000;
/*
 * The disk check after each run of writes goes by a free-space answer at
 * most this old (the flush interval of a buffered writer), so that an
 * unbuffered writer does not ask the file system once a line.
 */
const uint32_t FILE_WRITER_FREE_SPACE_MAX_AGE_MS = 1000;
#define FILE_WRITER_NAME_PREFIX "meridia"

class FileWriter : public LogWriter {
public:
   /* Where the disk check asks for the free bytes of the folder's file system. */
   typedef std::function<bool(const std::string &folder, uint64_t *bytes)> FreeSpaceQuery;
   /* Seconds since the epoch, 0 when the clock cannot be read. */
   typedef std::function<int64_t()> Clock;

   class FileInfo : public RCObject {
   public:
      FileInfo(const std::string &name, const std::string &path, int64_t age, int64_t modified)
         : name(name), path(path), age(age), modified(modified)
      {
      }
      /* The age as a duration, made on first use. */
      const std::string &AgeText();

      std::string name;
      std::string path;
      std::string ageText;
      int64_t age;
      int64_t modified;
   };

   /* The regular files of a folder whose names begin with a literal prefix. */
   class DirectoryIterator : public RCObject {
   public:
      DirectoryIterator(const std::string &folder, const std::string &namePrefix, int64_t startTime);
      ~DirectoryIterator() override;
      /* The next matching file, or empty when none is left (or the folder cannot be read). */
      RCPtr<FileInfo> Next();
      std::string PatternPath() const;
      int64_t StartTime() const { return startTime_; }

   private:
      std::string folder_;
      std::string namePrefix_;
      int64_t startTime_;
      DIR *stream_;
      bool opened_;
   };

   class PollDeleteLogFiles : public RtPollItem {
   public:
      explicit PollDeleteLogFiles(FileWriter *writer);
      /* One scan step, then the next time-out (1 s while work remains, else 4 h); true. */
      bool Run(bool timedOut) override;

   private:
      friend class FileWriter;
      std::atomic<FileWriter *> writer_;
   };

   FileWriter();
   /* Takes the scan item off its poll thread (waiting for a running step) and closes the file. */
   ~FileWriter() override;

   /* While suspended only ALWAYS and ERROR lines pass. */
   bool SkipMessage(const RCPtr<LogMessage> &message);
   /*
    * "filename", "folderPath" (refused while a file is open), "maxDaysKept",
    * "maxNumFiles", "minAgeInHours", "maxFileSizeMB" (above 1024 gives 1024,
    * 4294967295 the level's default), "maxRollingFiles" (at most 1000),
    * "diskThresholdLowMB", "diskThresholdHighMB"; names in any case, numbers
    * as strtoul base 0. False for an empty name or value.
    */
   bool SetProperty(const std::string &name, const std::string &value) override;
   /* The current file name, the folder or "%u"; an unknown name goes to the base. Always true. */
   bool GetProperty(const std::string &name, std::string &value) override;
   bool OpenOutput() override;
   bool WriteOutput(const RCPtr<LogMessage> &message) override;
   bool CloseOutput() override;
   /* Rolls or flushes, then checks the disk space. */
   void EndOutput() override;

   /* The size limit in MB: the property, or 50/75/99 at DEBUG/TRACE/VERBOSE and 15 otherwise; 0: none. */
   uint32_t GetEffectiveMaxFileSizeMB() const;
   bool FlushFile();
   int64_t Now() const;
   /* 0: the scan's name prefix with "*"; -1: this process's prefix; 1..: the file names. */
   std::string FileName(int index) const;

   /* Test seams; set them before the writer opens. */
   void SetFreeSpaceQuery(const FreeSpaceQuery &query);
   /* How old a free-space answer may be before it is asked again; 0: at every disk check. */
   void SetFreeSpaceMaxAge(uint32_t milliseconds);
   void SetClock(const Clock &clock);

   /* One scan step as the scan item makes it; true while more work remains. */
   bool ScanStep(bool restart);
   RtPollItem *GetScanItem() const { return scanItem_.Get(); }
   bool IsSuspended() const { return suspended_.load(); }
   std::string GetCurrentPath() const;
   std::vector<std::string> GetRolledPaths() const;

private:
   struct ScanSettings {
      std::string folder;
      std::string namePrefix;
      std::string processPrefix;
      uint32_t daysKept;
      uint32_t maxNumFiles;
      uint32_t minAgeHours;
   };

   std::string BaseName() const;
   std::string FileNameFor(int index, int64_t openTime) const;
   /* Creates (when missing) and opens the file for counter; the file, or empty with *error set. */
   RCPtr<FileUtils::RtFile> OpenFile(int counter, std::string &name, std::string &path, bool &existed, int &error);
   /* The folder of a writer that has none set; fallback tells that the per-user temporary folder was refused. */
   static bool FindDefaultFolder(std::string &folder, bool &fallback);
   void Install(RCPtr<FileUtils::RtFile> file, int counter, const std::string &name, const std::string &path);
   bool SizeLimitReached() const;
   void RollLogFile();
   void CheckDiskSpace();
   /* The free space of the folder's file system for the disk check: a recent answer, or a new one. */
   bool FreeSpace(uint64_t *bytes);
   /* A line of this writer's own, written straight into the file when the logger's level admits it. */
   void WriteOwnLine(int level, const char *function, const std::string &text);
   void WriteRecord(int level, const std::string &text);
   void SetNumber(std::atomic<uint32_t> &field, uint32_t value, bool wakeScan);

   ScanSettings CopyScanSettings() const;
   bool FindLogFiles(const ScanSettings &settings);
   bool DeleteOldLogFiles(const ScanSettings &settings);
   bool DeleteMaxLogFiles(const ScanSettings &settings);
   /*
    * Deletes the oldest candidates while more than keep remain and the oldest
    * is older than minimumAge; false (not done) after a step's 20 removals.
    */
   bool DeleteOldest(int64_t minimumAge, uint64_t keep, const char *function);
   /* Deletes the oldest candidate and logs the result under function. */
   void DeleteCandidate(const char *function);
   void ScanLogFilesDone(bool interrupted);

   mutable std::mutex stateLock_;
   std::string baseName_;
   std::string currentFileName_;
   std::string folder_;
   std::string currentPath_;
   std::string processPrefix_;
   bool folderChecked_;
   std::atomic<uint32_t> daysKept_;
   std::atomic<uint32_t> maxNumFiles_;
   std::atomic<uint32_t> minAgeHours_;
   std::atomic<uint32_t> maxFileSizeMB_;
   std::atomic<uint32_t> maxRollingFiles_;
   int32_t fileCounter_;
   std::vector<std::string> rolledPaths_;
   std::atomic<uint32_t> diskLowMB_;
   std::atomic<uint32_t> diskHighMB_;
   std::atomic<bool> retest_;
   std::atomic<bool> suspended_;
   int skippedWhileSuspended_;
   RtElapsedTimer suspensionTimer_;
   RCPtr<FileUtils::RtFile> file_;
   /* Whether file_ is set, for readers that hold the log mutex but not the output lock. */
   std::atomic<bool> fileOpen_;
   bool rollFailureReported_;
   FreeSpaceQuery freeSpace_;
   uint32_t freeSpaceMaxAgeMs_;
   /* The last answer of freeSpace_, its age, and the bytes written since. */
   bool freeSpaceKnown_;
   uint64_t freeSpaceBytes_;
   RtElapsedTimer freeSpaceTimer_;
   uint64_t writtenSinceFreeSpace_;
   Clock clock_;

   /* The scan's own state: touched by scan steps only. */
   int32_t scanPhase_;
   bool announceAgeLimit_;
   bool announceKeepCount_;
   int32_t filesFound_;
   int32_t filesDeleted_;
   int32_t activeFiles_;
   int32_t processFiles_;
   std::multimap<int64_t, RCPtr<FileInfo>, std::greater<int64_t>> candidates_;
   RCPtr<RtEvent> scanEvent_;
   RCPtr<PollDeleteLogFiles> scanItem_;
   RCPtr<DirectoryIterator> iterator_;
   std::mutex scanLock_;
};

#endif
