/*
 * Writes log lines to a file, starts a new file when the size limit is reached, stops writing
 * while the disk is nearly full, and deletes old log files in the background. Messages pass
 * through WriteOutput, and EndOutput follows a run of them to roll or flush and then check the
 * disk. The scan for old files runs in small steps from a poll item that OpenOutput puts on the
 * poll thread. Names, folder and rolled paths are shared between the two sides under stateLock_,
 * the numeric settings are atomics, and the scan's own progress is guarded by scanLock_.
 */
#include "object/fileWriter.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "file/fileTempPosix.h"
#include "log/log.h"
#include "object/fileUtils.h"
#include "object/logger.h"
#include "object/objectLog.h"
#include "object/platform.h"
#include "object/stringUtils.h"
#include "object/valueFormat.h"

namespace {

const uint64_t kMiB = 1048576;
const uint32_t kPrivateFileMode = 0600;
const char kStars[] = "*******";
const char kBannerStars[] =
   "******************************************************************************\n";
const char kBannerText[] =
   "************************   NEW LOG SESSION STARTING   ************************\n";
const char kRollFunction[] = "void FileWriter::RollLogFile()";
const char kFindFunction[] = "Bool FileWriter::FindLogFiles()";
const char kDeleteOldFunction[] = "Bool FileWriter::DeleteOldLogFiles()";
const char kDeleteMaxFunction[] = "Bool FileWriter::DeleteMaxLogFiles()";
const char kDoneFunction[] = "void FileWriter::ScanLogFilesDone(bool)";
const char kOpenFunction[] = "FileWriter::OpenOutput";

const char *
Plural(int64_t count)
{
   return count == 1 ? "" : "s";
}

/* strtoul in base 0, saturated to 32 bits (a negative text wraps in strtoul and so saturates too). */
uint32_t
ParseNumber(const std::string &text)
{
   // Base 0 reads "0x10" as 16 and "010" as 8; a text without digits gives 0, which several
   // settings take as "no limit" or "disabled".
   unsigned long long value = strtoull(text.c_str(), nullptr, 0);
   return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

// A clock failure gives 0, the value FindLogFiles takes as a scan that cannot start.
int64_t
SystemClock()
{
   time_t now = time(nullptr);
   return now == static_cast<time_t>(-1) ? 0 : static_cast<int64_t>(now);
}

/*
 * Makes a missing log file private to the user: a configured folder may be
 * readable by others, unlike the checked per-user temporary folder.
 */
bool
CreatePrivateFile(const std::string &path)
{
   // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the log
   // cannot be led to another file. The mode given here is still cut by the umask, hence the
   // fchmod below.
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
   if (fd < 0) {
      return false;
   }
   bool ok = fchmod(fd, kPrivateFileMode) == 0;
   close(fd);
   return ok;
}

} // namespace

/* ---- FileInfo and DirectoryIterator ------------------------------------- */

const std::string &
FileWriter::FileInfo::AgeText()
{
   // The text is made on first use and kept, since most files need it only if their line is
   // logged; an empty text means not made yet.
   if (ageText.empty()) {
      ageText = StringUtils::FormatDuration(0, static_cast<double>(age));
   }
   return ageText;
}

// Touches no disk: the folder is opened by the first Next, so PatternPath can be logged before
// that. The start time is kept so that all ages of one scan are measured from the same moment.
FileWriter::DirectoryIterator::DirectoryIterator(const std::string &folder, const std::string &namePrefix,
                                                 int64_t startTime)
   : folder_(folder), namePrefix_(namePrefix), startTime_(startTime), stream_(nullptr), opened_(false)
{
}

FileWriter::DirectoryIterator::~DirectoryIterator()
{
   if (stream_ != nullptr) {
      closedir(stream_);
   }
}

std::string
FileWriter::DirectoryIterator::PatternPath() const
{
   return FileUtils::JoinPath(folder_, namePrefix_ + "*");
}

RCPtr<FileWriter::FileInfo>
FileWriter::DirectoryIterator::Next()
{
   // The flag is set whether or not opendir succeeds, so a folder that cannot be opened is tried
   // once and then looks like an empty one.
   if (!opened_) {
      opened_ = true;
      stream_ = opendir(folder_.c_str());
   }
   if (stream_ == nullptr) {
      return RCPtr<FileInfo>();
   }
   while (struct dirent *entry = readdir(stream_)) {
      // The prefix is matched literally on the name alone: glob characters in the folder or the base mean nothing.
      std::string name = entry->d_name;
      if (name == "." || name == ".." || name.compare(0, namePrefix_.size(), namePrefix_) != 0) {
         continue;
      }
      // A cheap first sieve that spares an lstat for entries already known to be folders, links or
      // devices.
      if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) {
         continue;
      }
      // File systems without entry types answer DT_UNKNOWN: lstat decides, and never follows a link.
      std::string path = FileUtils::JoinPath(folder_, name);
      struct stat info;
      if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
         continue;
      }
      int64_t modified = static_cast<int64_t>(info.st_mtime);
      // A file changed after the scan began, or stamped in the future, would have a negative age;
      // it counts as age 0 and so as the youngest.
      int64_t age = startTime_ - modified;
      return new FileInfo(name, path, age > 0 ? age : 0, modified);
   }
   return RCPtr<FileInfo>();
}

/* ---- The scan item ------------------------------------------------------- */

FileWriter::PollDeleteLogFiles::PollDeleteLogFiles(FileWriter *writer) : RtPollItem("DeleteLogFiles"), writer_(writer)
{
}

bool
FileWriter::PollDeleteLogFiles::Run(bool timedOut)
{
   FileWriter *writer = writer_.load();
   if (writer == nullptr) {
      return false;
   }
   // Before its time-out the item runs only for its event, which a deletion setting sets: start afresh.
   bool more = writer->ScanStep(!timedOut);
   RtMutexLock guard(GetLogMutex());
   SetTimeoutMS(more ? FILE_WRITER_STEP_MS : FILE_WRITER_RESCAN_MS, false);
   return true;
}

/* ---- FileWriter ---------------------------------------------------------- */

FileWriter::FileWriter()
   : LogWriter(LOG_WRITER_FILE), folderChecked_(false), daysKept_(7), maxNumFiles_(25), minAgeHours_(2),
     maxFileSizeMB_(FILE_WRITER_LEVEL_DEFAULT_SIZE), maxRollingFiles_(4), fileCounter_(0), diskLowMB_(200),
     diskHighMB_(500), retest_(false), suspended_(false), skippedWhileSuspended_(0), fileOpen_(false),
     rollFailureReported_(false), freeSpace_(FileUtils::GetFreeDiskSpace),
     freeSpaceMaxAgeMs_(FILE_WRITER_FREE_SPACE_MAX_AGE_MS), freeSpaceKnown_(false), freeSpaceBytes_(0),
     writtenSinceFreeSpace_(0), clock_(SystemClock), scanPhase_(0),
     announceAgeLimit_(true), announceKeepCount_(true), filesFound_(0), filesDeleted_(0), activeFiles_(0),
     processFiles_(0)
{
   // The item is prepared here but put on the poll thread only by OpenOutput, so a writer that
   // never opens a file never scans.
   RtMutexLock guard(GetLogMutex());
   TurnOnBuffering();
   scanEvent_ = new RtEvent(false, false, nullptr);
   scanItem_ = new PollDeleteLogFiles(this);
   scanItem_->SetRCEvent(scanEvent_);
   scanItem_->SetTimeoutMS(FILE_WRITER_FIRST_SCAN_MS, true);
}

FileWriter::~FileWriter()
{
   // A step that runs now may still use the writer: wait for it, and let no later one reach it.
   scanItem_->writer_.store(nullptr);
   scanItem_->Remove(true);
   if (file_) {
      file_->Close();
   }
}

void
FileWriter::SetFreeSpaceQuery(const FreeSpaceQuery &query)
{
   // An answer cached from the former query says nothing about the new one, so it is dropped.
   freeSpace_ = query;
   freeSpaceKnown_ = false;
}

void
FileWriter::SetFreeSpaceMaxAge(uint32_t milliseconds)
{
   freeSpaceMaxAgeMs_ = milliseconds;
}

void
FileWriter::SetClock(const Clock &clock)
{
   clock_ = clock;
}

int64_t
FileWriter::Now() const
{
   return clock_ ? clock_() : SystemClock();
}

// Takes no lock although it reads baseName_: FileNameFor, Install and CopyScanSettings call it
// with stateLock_ held, and that mutex must not be locked twice by one thread.
std::string
FileWriter::BaseName() const
{
   if (!baseName_.empty()) {
      return baseName_;
   }
   RCPtr<Logger> logger = GetLogger();
   if (logger && !logger->GetName().empty()) {
      return logger->GetName();
   }
   return "default";
}

std::string
FileWriter::FileName(int index) const
{
   return FileNameFor(index, Now());
}

// The index selects the form. 0 gives the pattern for files of all processes, a negative index
// gives the text up to the process id, and a positive one a full file name. For base "app",
// process 4711 and index 2 that is the name prefix and then
// "-app-0-4711(2)__2026-12-14-02-41.log". The scan depends on this shape: after the process id
// comes either "(" or "_".
std::string
FileWriter::FileNameFor(int index, int64_t openTime) const
{
   std::string base;
   {
      std::lock_guard<std::mutex> state(stateLock_);
      base = BaseName();
   }
   std::string head = StringUtils::Format("%s%c%s", FILE_WRITER_NAME_PREFIX, '-', base.c_str());
   // The scan's pattern ends at the process separator, so that a base "log" never matches "logger" files.
   if (index == 0) {
      return head + "-0-*";
   }
   std::string process = head + StringUtils::Format("%c%d%c%d", '-', 0, '-', static_cast<int>(CurrentProcessId()));
   if (index < 0) {
      return process;
   }
   uint32_t rolling = maxRollingFiles_.load();
   RCPtr<Logger> logger = GetLogger();
   std::string indexPart;
   // Without a rolling limit the index is padded to four digits, "(0003)", so that names sort in
   // order. With a limit, the first file shows "(1)" only when the logger is at debug level or
   // more detailed.
   if (rolling == 0) {
      indexPart = StringUtils::Format("(%0*d)", 4, index);
   } else if (index >= 2) {
      indexPart = StringUtils::Format("(%d)", index);
   } else if (logger && logger->GetLevel() >= LOGGER_DEBUG) {
      indexPart = "(1)";
   }
   // The local time of the open, whatever time base the lines use: "2026-12-14 02:41" becomes "2026-12-14-02-41".
   char stamp[64];
   StringUtils::TimestampAt(stamp, sizeof stamp, false, static_cast<long long>(openTime), 0);
   std::string timePart = stamp;
   // The text is cut after the minutes, and the blank and colon are replaced to keep them out of
   // file names. Two opens within one minute with the same index therefore get the same name,
   // which OpenFile handles as an existing file.
   if (timePart.size() >= 16) {
      timePart[10] = '-';
      timePart[13] = '-';
      timePart.resize(16);
   }
   return process + indexPart + "__" + timePart + ".log";
}

uint32_t
FileWriter::GetEffectiveMaxFileSizeMB() const
{
   // An explicit size wins, 0 included, which SizeLimitReached takes as unlimited. Otherwise the
   // size follows the logger's level at the time of the call, so a change of level changes the
   // limit of the file already open.
   uint32_t size = maxFileSizeMB_.load();
   if (size != FILE_WRITER_LEVEL_DEFAULT_SIZE) {
      return size;
   }
   RCPtr<Logger> logger = GetLogger();
   int level = logger ? logger->GetLevel() : LOGGER_INFO;
   switch (level) {
   case LOGGER_DEBUG:
      return 50;
   case LOGGER_TRACE:
      return 75;
   case LOGGER_VERBOSE:
      return 99;
   default:
      return 15;
   }
}

std::string
FileWriter::GetCurrentPath() const
{
   std::lock_guard<std::mutex> state(stateLock_);
   return currentPath_;
}

std::vector<std::string>
FileWriter::GetRolledPaths() const
{
   std::lock_guard<std::mutex> state(stateLock_);
   return rolledPaths_;
}

/* ---- Properties ------------------------------------------------------------ */

void
FileWriter::SetNumber(std::atomic<uint32_t> &field, uint32_t value, bool wakeScan)
{
   // The value is stored before the event is set, so that the scan which the event restarts
   // already sees it.
   field.store(value);
   if (wakeScan) {
      scanEvent_->Set();
   }
}

bool
FileWriter::SetProperty(const std::string &name, const std::string &value)
{
   if (name.empty() || value.empty()) {
      return false;
   }
   RtMutexLock guard(GetLogMutex());
   const char *key = name.c_str();
   if (strcasecmp(key, "filename") == 0 || strcasecmp(key, "folderPath") == 0) {
      // The open file, its recorded path and the scan's process prefix were all derived from these
      // two texts, so they are fixed while a file is open.
      if (fileOpen_.load()) {
         return false;
      }
      std::lock_guard<std::mutex> state(stateLock_);
      (strcasecmp(key, "filename") == 0 ? baseName_ : folder_) = value;
      return true;
   }
   uint32_t number = ParseNumber(value);
   if (strcasecmp(key, "maxDaysKept") == 0) {
      SetNumber(daysKept_, number, true);
   } else if (strcasecmp(key, "maxNumFiles") == 0) {
      SetNumber(maxNumFiles_, number, true);
   } else if (strcasecmp(key, "minAgeInHours") == 0) {
      SetNumber(minAgeHours_, number, true);
   } else if (strcasecmp(key, "maxFileSizeMB") == 0) {
      // The level-default marker lies outside the range of sizes and must pass unclamped, or the
      // choice by level would be lost.
      bool clamp = number > FILE_WRITER_MAX_FILE_SIZE_MB && number != FILE_WRITER_LEVEL_DEFAULT_SIZE;
      SetNumber(maxFileSizeMB_, clamp ? FILE_WRITER_MAX_FILE_SIZE_MB : number, false);
   } else if (strcasecmp(key, "maxRollingFiles") == 0) {
      SetNumber(maxRollingFiles_, std::min(number, FILE_WRITER_MAX_ROLLING_FILES), false);
   } else if (strcasecmp(key, "diskThresholdLowMB") == 0) {
      // A lower threshold may allow a suspended writer to go on at once. With 200 and 500 MB set
      // and 150 MB free, it would wait for 500; after the low value drops to 100, the re-test lets
      // it resume at 150.
      if (number < diskLowMB_.load()) {
         retest_.store(true);
      }
      SetNumber(diskLowMB_, number, false);
   } else if (strcasecmp(key, "diskThresholdHighMB") == 0) {
      SetNumber(diskHighMB_, number, false);
   } else {
      // Other names go to the base class; its answer is not passed on, and the result is true.
      LogWriter::SetProperty(name, value);
   }
   return true;
}

bool
FileWriter::GetProperty(const std::string &name, std::string &value)
{
   const char *key = name.c_str();
   const std::atomic<uint32_t> *number = nullptr;
   if (strcasecmp(key, "filename") == 0 || strcasecmp(key, "folderPath") == 0) {
      std::lock_guard<std::mutex> state(stateLock_);
      // Reading "filename" gives the full name of the current file, not the base name that
      // SetProperty stores under the same key; it is empty until a file has been opened.
      value = strcasecmp(key, "filename") == 0 ? currentFileName_ : folder_;
      return true;
   } else if (strcasecmp(key, "maxFileSizeMB") == 0) {
      // Answers the size in force, so the level-default marker never shows.
      value = StringUtils::Format("%u", GetEffectiveMaxFileSizeMB());
      return true;
   } else if (strcasecmp(key, "maxDaysKept") == 0) {
      number = &daysKept_;
   } else if (strcasecmp(key, "maxNumFiles") == 0) {
      number = &maxNumFiles_;
   } else if (strcasecmp(key, "minAgeInHours") == 0) {
      number = &minAgeHours_;
   } else if (strcasecmp(key, "maxRollingFiles") == 0) {
      number = &maxRollingFiles_;
   } else if (strcasecmp(key, "diskThresholdLowMB") == 0) {
      number = &diskLowMB_;
   } else if (strcasecmp(key, "diskThresholdHighMB") == 0) {
      number = &diskHighMB_;
   }
   if (number != nullptr) {
      value = StringUtils::Format("%u", number->load());
   } else {
      LogWriter::GetProperty(name, value);
   }
   return true;
}

/* ---- Output ---------------------------------------------------------------- */

RCPtr<FileUtils::RtFile>
FileWriter::OpenFile(int counter, std::string &name, std::string &path, bool &existed, int &error)
{
   name = FileNameFor(counter, Now());
   bool privateMode;
   {
      std::lock_guard<std::mutex> state(stateLock_);
      path = FileUtils::JoinPath(folder_, name);
      privateMode = !folderChecked_;
   }
   existed = FileUtils::FileExists(path);
   // The file is made before the stream opens it, so that its mode is settled before the first
   // line is written. A configured folder gets files of mode 0600; a private temporary folder
   // already keeps others out, so its files get CreateFile's mode. An existing file keeps the mode
   // it has.
   if (!existed) {
      bool created = privateMode ? CreatePrivateFile(path) : FileUtils::CreateFile(path, false);
      if (!created) {
         error = errno;
         return RCPtr<FileUtils::RtFile>();
      }
   }
   RCPtr<FileUtils::RtFile> file = new FileUtils::RtFile(path);
   if (!file->Open("a")) {
      error = errno;
      return RCPtr<FileUtils::RtFile>();
   }
   // Other processes' scans see a locked file as live and leave it alone; a failed lock only weakens that.
   flock(file->GetDescriptor(), LOCK_SH | LOCK_NB);
   // Appending to an earlier file: the banner separates the sessions. A new file gets none.
   if (existed) {
      file->Print("\n");
      file->Print(kBannerStars);
      file->Print(kBannerText);
      file->Print(kBannerStars);
      file->Print("\n");
   }
   return file;
}

// Makes an opened file the current one and records what later steps need: its counter, its path
// and the process prefix by which the scan knows this process's files. The file with counter 1 is
// not added to rolledPaths_, so rolling never deletes the start of a session.
void
FileWriter::Install(RCPtr<FileUtils::RtFile> file, int counter, const std::string &name, const std::string &path)
{
   file_ = file;
   fileOpen_.store(true);
   fileCounter_ = counter;
   std::lock_guard<std::mutex> state(stateLock_);
   currentFileName_ = name;
   currentPath_ = path;
   processPrefix_ = FILE_WRITER_NAME_PREFIX "-" + BaseName() + StringUtils::Format("-0-%d", (int)CurrentProcessId());
   if (counter > 1) {
      rolledPaths_.push_back(path);
   }
}

/*
 * The per-user temporary folder has a fixed name in a shared folder, so
 * another user can make it first. The log then goes to the private folder
 * that the system log's rule finds or makes ("quorvane-<user>-<number>"),
 * and the system log says so: nobody would look for it there otherwise.
 */
bool
FileWriter::FindDefaultFolder(std::string &folder, bool &fallback)
{
   fallback = false;
   if (FileUtils::GetTessaryUserTempPath(folder)) {
      return true;
   }
   char *safe = File_SafeTempDirectory(true);
   if (safe == nullptr) {
      Log_Warning("%s: No private temporary folder for the object log; it is not written.\n", kOpenFunction);
      return false;
   }
   folder = safe;
   // The text belongs to the caller, so it is released once copied.
   free(safe);
   fallback = true;
   return true;
}

bool
FileWriter::OpenOutput()
{
   bool fallback = false;
   {
      std::lock_guard<std::mutex> state(stateLock_);
      // The default is looked up only while no folder is set. If none can be had, folder_ stays
      // empty and the next open looks again; once found it is kept, and folderChecked_ marks it as
      // private.
      if (folder_.empty()) {
         std::string folder;
         if (!FindDefaultFolder(folder, fallback)) {
            return false;
         }
         folder_ = folder;
         folderChecked_ = true;
      }
   }
   std::string name;
   std::string path;
   bool existed = false;
   int error = 0;
   RCPtr<FileUtils::RtFile> file = OpenFile(fileCounter_ + 1, name, path, existed, error);
   if (!file) {
      Log_Warning("%s: The object log '%s' could not be opened: %s\n", kOpenFunction, path.c_str(), strerror(error));
      return false;
   }
   // Told only after the open has succeeded, because the line names the file where the log can be
   // found.
   if (fallback) {
      Log_Warning("%s: The per-user temporary folder is not private to this user; the object log is '%s'.\n",
                  kOpenFunction, path.c_str());
   }
   Install(file, fileCounter_ + 1, name, path);
   // Called with the log mutex held, which is the poll thread's lock: adding does not wait.
   RCPtr<RtPollThread> pollThread = LoggerManager::GetPollThread();
   if (pollThread && !scanItem_->GetPollThread()) {
      pollThread->AddItem(scanItem_.Get());
   }
   return true;
}

bool
FileWriter::SkipMessage(const RCPtr<LogMessage> &message)
{
   // A higher level number means more detail, so errors and anything more serious are still
   // written while the disk is low.
   return suspended_.load() && message && message->GetLevel() > LOGGER_ERROR;
}

bool
FileWriter::WriteOutput(const RCPtr<LogMessage> &message)
{
   if (!file_ || !message) {
      return false;
   }
   if (SkipMessage(message)) {
      skippedWhileSuspended_++;
      return false;
   }
   file_->Print(message->GetText());
   // FreeSpace subtracts this sum from its last reading, which saves it a system query after each
   // run of writes.
   writtenSinceFreeSpace_ += static_cast<uint64_t>(message->GetLength());
   return true;
}

bool
FileWriter::CloseOutput()
{
   // Only the base writer's shutdown closes the output; rolling swaps files itself.
   scanItem_->Remove(true);
   if (file_) {
      file_->Close();
      file_ = nullptr;
   }
   fileOpen_.store(false);
   return true;
}

bool
FileWriter::FlushFile()
{
   return file_ && file_->Flush();
}

// Runs after the messages of a run are written. RollLogFile flushes on success and on failure, so
// both branches leave the text flushed. The disk check comes last and looks at the file that is
// then current.
void
FileWriter::EndOutput()
{
   if (SizeLimitReached()) {
      RollLogFile();
   } else {
      FlushFile();
   }
   CheckDiskSpace();
}

bool
FileWriter::SizeLimitReached() const
{
   uint64_t limit = GetEffectiveMaxFileSizeMB();
   int64_t position = 0;
   if (limit == 0 || !file_ || !file_->GetWrittenPosition(&position)) {
      return false;
   }
   // The limit is multiplied in 64 bits: 15 MB is 15728640 bytes, and a file of exactly that
   // length already counts as full.
   if (position < 0 || static_cast<uint64_t>(position) < limit * kMiB) {
      return false;
   }
   // The writes counted reach the limit: the stream confirms it, in case the file was cut meanwhile.
   return file_->GetPosition(&position) && position >= 0 && static_cast<uint64_t>(position) >= limit * kMiB;
}

// Prints straight to the file instead of going through WriteOutput, because it is used in the
// middle of a roll; a suspension therefore does not hold these lines back. Lines more detailed
// than the logger's level are left out, as for ordinary messages.
void
FileWriter::WriteOwnLine(int level, const char *function, const std::string &text)
{
   RCPtr<Logger> logger = GetLogger();
   if (!file_ || (logger && level > logger->GetLevel())) {
      return;
   }
   char shortName[StringUtils::kShortFunctionNameSize];
   const char *shown = StringUtils::ShortFunctionName(function, shortName, sizeof shortName);
   char prefix[LOG_WRITER_PREFIX_SIZE];
   LogLinePrefix(prefix, sizeof prefix, logger && !logger->UsesLocalTime(), static_cast<LoggerLevel>(level), shown,
                 CurrentThreadId(), static_cast<int>(CurrentProcessId()));
   file_->Print((std::string(prefix) + text + "\n").c_str());
}

/*
 * The next file is opened before the current one is closed: when it cannot
 * be had, logging goes on in the current file and the roll is tried again
 * after the next run of writes.
 */
void
FileWriter::RollLogFile()
{
   std::string name;
   std::string path;
   bool existed = false;
   int error = 0;
   RCPtr<FileUtils::RtFile> next = OpenFile(fileCounter_ + 1, name, path, existed, error);
   if (!next) {
      // Every later run of writes tries the roll again, so the failure is reported once and stays
      // quiet until a roll succeeds. fileCounter_ is unchanged, so the next try uses the same
      // number.
      if (!rollFailureReported_) {
         rollFailureReported_ = true;
         WriteOwnLine(LOGGER_ERROR, kRollFunction,
                      StringUtils::Format("Failed to open \"%s\" (errno=%d); logging goes on in this file",
                                          name.c_str(), error));
      }
      FlushFile();
      return;
   }
   file_->Close();
   Install(next, fileCounter_ + 1, name, path);
   if (rollFailureReported_) {
      rollFailureReported_ = false;
      // Logged as an error so that whoever saw the failure line at that level also sees that it is
      // over.
      WriteOwnLine(LOGGER_ERROR, kRollFunction, "Log file rolling works again");
   }
   uint32_t keep = maxRollingFiles_.load();
   // Drops the oldest rolled files until the limit holds; 0 keeps them all. With a limit of 4,
   // files 2 to 5 are on the list; opening file 6 makes five entries, and file 2 is deleted. The
   // path leaves the list before the deletion, so a file that cannot be deleted is not tried again
   // here, and the deletion itself runs without stateLock_.
   while (keep != 0) {
      std::string oldest;
      {
         std::lock_guard<std::mutex> state(stateLock_);
         if (rolledPaths_.size() <= keep) {
            break;
         }
         oldest = rolledPaths_.front();
         rolledPaths_.erase(rolledPaths_.begin());
      }
      int deleteError = 0;
      std::string shown = FileUtils::GetFileName(oldest);
      if (FileUtils::DeleteFile(oldest, &deleteError)) {
         WriteOwnLine(LOGGER_INFO, kRollFunction, StringUtils::Format("Deleted \"%s\"", shown.c_str()));
      } else {
         WriteOwnLine(LOGGER_WARN, kRollFunction,
                      StringUtils::Format("Failed to delete \"%s\" (errno=%d)", shown.c_str(), deleteError));
      }
   }
   FlushFile();
}

/* A record of the disk check: the line prefix without its level letter and name, then text. */
void
FileWriter::WriteRecord(int level, const std::string &text)
{
   if (!file_) {
      return;
   }
   RCPtr<Logger> logger = GetLogger();
   char prefix[LOG_WRITER_PREFIX_SIZE];
   int length = LogLinePrefix(prefix, sizeof prefix, logger && !logger->UsesLocalTime(),
                              static_cast<LoggerLevel>(level), "*", CurrentThreadId(),
                              static_cast<int>(CurrentProcessId()));
   // The fixed short name "*" gives the part to cut a known length; a shorter prefix becomes
   // empty.
   prefix[std::max(0, length - 5)] = '\0';
   // CheckDiskSpace has already switched the state when it calls, so true means that this record
   // announces the suspension; it is then set off by an empty line.
   bool suspending = suspended_.load();
   file_->Print(((suspending ? "\n" : "") + std::string(prefix) + text).c_str());
}

// Switches between writing and suspended, with a gap between the two thresholds so that the state
// does not flip on small changes. With 200 and 500 MB, writing stops at 200 or less and resumes at
// 500; with 480 and 500 it resumes at 530, since at least 50 MB must lie between. A failed query
// leaves the state as it is.
void
FileWriter::CheckDiskSpace()
{
   uint64_t bytes = 0;
   if (!FreeSpace(&bytes)) {
      return;
   }
   // In 64 bits: thresholds near the 32-bit limit neither wrap nor overflow.
   uint64_t low = diskLowMB_.load();
   uint64_t high = diskHighMB_.load();
   if (!suspended_.load()) {
      if (bytes > low * kMiB) {
         retest_.store(false);
         return;
      }
   } else if (bytes < std::max(low + 50, high) * kMiB) {
      // A pending re-test overrides the upper threshold: the low one alone then decides whether
      // writing resumes.
      if (!retest_.load()) {
         return;
      }
      if (bytes < low * kMiB) {
         retest_.store(false);
         return;
      }
   }
   // Whatever gets here changes the state. It is switched before the record is written, because
   // WriteRecord reads it.
   retest_.store(false);
   bool suspending = !suspended_.load();
   suspended_.store(suspending);
   std::string space = StringUtils::FormatByteSize(1, static_cast<double>(bytes));
   if (suspending) {
      WriteRecord(LOGGER_ALWAYS, StringUtils::Format("%s Free disk space is %s - Logging suspended %s\n", kStars,
                                                     space.c_str(), kStars));
      suspensionTimer_.GetTimerCount(RtTimer::Mode::Restart, 0);
      // Nothing may be written for a long time now, so the notice is flushed at once.
      file_ && file_->Flush();
      return;
   }
   std::string duration = StringUtils::FormatDuration(0, suspensionTimer_.GetTimerSeconds(RtTimer::Mode::Read, 0));
   WriteRecord(LOGGER_ALWAYS, StringUtils::Format("%s Free disk space is %s - Logging resumed after %s %s\n\n",
                                                  kStars, space.c_str(), duration.c_str(), kStars));
   // The count of dropped messages follows the resume record and then starts from zero for the
   // next suspension.
   if (skippedWhileSuspended_ > 0 && file_) {
      file_->Print(
         StringUtils::Format("\n%s Dropped %d messages %s\n\n", kStars, skippedWhileSuspended_, kStars).c_str());
   }
   skippedWhileSuspended_ = 0;
   FlushFile();
}

/*
 * A recent answer serves while it is young, nothing asks for a re-test, and
 * the lines written since (each takes at most its length of the disk) cannot
 * have brought an active writer to the low threshold; it then counts less
 * those lines.
 */
bool
FileWriter::FreeSpace(uint64_t *bytes)
{
   if (!freeSpace_) {
      return false;
   }
   uint64_t low = static_cast<uint64_t>(diskLowMB_.load()) * kMiB;
   if (freeSpaceKnown_ && !retest_.load() &&
       freeSpaceTimer_.GetTimerMS(RtTimer::Mode::Read, 0) < freeSpaceMaxAgeMs_) {
      // With a reading of 300 MB and a low threshold of 200, 90 MB written leaves 210 and the
      // reading still serves; at 100 MB it leaves 200, and the disk is asked again. The difference
      // stops at 0 because the numbers are unsigned.
      uint64_t left = freeSpaceBytes_ > writtenSinceFreeSpace_ ? freeSpaceBytes_ - writtenSinceFreeSpace_ : 0;
      if (suspended_.load() || left > low) {
         *bytes = left;
         return true;
      }
   }
   // Forgotten before the query, so that a failed one leaves no old answer to be used next time.
   // The folder is copied first, and the query runs without stateLock_.
   freeSpaceKnown_ = false;
   std::string folder;
   {
      std::lock_guard<std::mutex> state(stateLock_);
      folder = folder_;
   }
   if (!freeSpace_(folder, bytes)) {
      return false;
   }
   freeSpaceKnown_ = true;
   freeSpaceBytes_ = *bytes;
   writtenSinceFreeSpace_ = 0;
   freeSpaceTimer_.GetTimerCount(RtTimer::Mode::Restart, 0);
   return true;
}

/* ---- The scan for old files ---------------------------------------------- */

FileWriter::ScanSettings
FileWriter::CopyScanSettings() const
{
   // One consistent copy for a single step, so the step needs no lock on the settings while it
   // reads folders and deletes files. It is taken anew at each step, but a listing already begun
   // keeps the folder and prefix it started with.
   ScanSettings settings;
   std::lock_guard<std::mutex> state(stateLock_);
   settings.folder = folder_;
   settings.namePrefix = FILE_WRITER_NAME_PREFIX "-" + BaseName() + "-0-";
   settings.processPrefix = processPrefix_;
   settings.daysKept = daysKept_.load();
   settings.maxNumFiles = maxNumFiles_.load();
   settings.minAgeHours = minAgeHours_.load();
   return settings;
}

// Does one slice of the scan and answers whether more is to come; phases 0 to 3 are find, delete
// by age, delete by number and report. Each slice handles a limited number of files, so the poll
// thread is not held up by a large folder. Even an empty folder takes four calls, one for each
// phase.
bool
FileWriter::ScanStep(bool restart)
{
   std::lock_guard<std::mutex> scan(scanLock_);
   ScanSettings settings = CopyScanSettings();
   // A changed setting makes the results so far out of date: they are dropped, and this same call
   // begins again at phase 0. A scan that has not begun has nothing to drop.
   if (restart && (scanPhase_ != 0 || iterator_)) {
      ScanLogFilesDone(true);
   }
   switch (scanPhase_) {
   case 0:
      if (!FindLogFiles(settings)) {
         scanPhase_ = 1;
      }
      return true;
   case 1:
      if (DeleteOldLogFiles(settings)) {
         scanPhase_ = 2;
      }
      return true;
   case 2:
      if (DeleteMaxLogFiles(settings)) {
         scanPhase_ = 3;
      }
      return true;
   default:
      ScanLogFilesDone(false);
      return false;
   }
}

// Collects files that may be deleted, and answers false once the listing has ended. A scan that
// cannot start also answers false; the later phases then run on an empty list and the scan ends
// normally.
bool
FileWriter::FindLogFiles(const ScanSettings &settings)
{
   if (!iterator_) {
      iterator_ = new DirectoryIterator(settings.folder, settings.namePrefix, Now());
      LogPrintf(kFindFunction, LOGGER_INFO, "Scanning \"%s\"", iterator_->PatternPath().c_str());
      if (iterator_->StartTime() == 0) {
         LogPrintf(kFindFunction, LOGGER_ERROR, "Failed to start iteration");
         iterator_ = nullptr;
         return false;
      }
   }
   for (int i = 0; i < FILE_WRITER_SCAN_STEP; i++) {
      RCPtr<FileInfo> info = iterator_->Next();
      if (!info) {
         LogPrintf(kFindFunction, LOGGER_INFO, "Scan complete; %zd file%s found", candidates_.size(),
                   Plural(static_cast<int64_t>(candidates_.size())));
         iterator_ = nullptr;
         return false;
      }
      // This process's own files, by the prefix and the separator after it (pid 12 must not claim pid 123's).
      const std::string &prefix = settings.processPrefix;
      bool own = !prefix.empty() && info->name.size() > prefix.size() &&
                 strncasecmp(info->name.c_str(), prefix.c_str(), prefix.size()) == 0 &&
                 (info->name[prefix.size()] == '(' || info->name[prefix.size()] == '_');
      if (own) {
         processFiles_++;
         LogPrintf(kFindFunction, LOGGER_VERBOSE, "Skipping current process \"%s\" (age %s)", info->name.c_str(),
                   info->AgeText().c_str());
         continue;
      }
      // A live writer holds its file locked; a file that cannot even be opened for appending counts as live too.
      FileUtils::RtFile probe(info->path);
      // The exclusive lock is refused while any writer holds its shared one. It is asked for
      // without waiting, so a live file costs no time, and opening for appending leaves the
      // content alone. Closing the probe gives the lock back.
      bool active = !probe.Open("a") || flock(probe.GetDescriptor(), LOCK_EX | LOCK_NB) != 0;
      probe.Close();
      if (active) {
         activeFiles_++;
         LogPrintf(kFindFunction, LOGGER_VERBOSE, "Skipping active log file \"%s\" (age %s)", info->name.c_str(),
                   info->AgeText().c_str());
         continue;
      }
      LogPrintf(kFindFunction, LOGGER_VERBOSE, "Found \"%s\" (age %s)", info->name.c_str(), info->AgeText().c_str());
      candidates_.insert(std::make_pair(info->age, info));
      filesFound_++;
   }
   return true;
}

// Answers true when the phase is finished and false when only the step's share is used up. It
// relies on candidates_ being ordered with the greatest age first: the first file that is too
// young ends the phase, since those behind it are no older. An age equal to the minimum still
// protects a file.
bool
FileWriter::DeleteOldest(int64_t minimumAge, uint64_t keep, const char *function)
{
   int removed = 0;
   while (candidates_.size() > keep) {
      RCPtr<FileInfo> oldest = candidates_.begin()->second;
      if (oldest->age <= minimumAge) {
         LogPrintf(function, LOGGER_INFO, "Stopping at \"%s\" (age %s)", oldest->name.c_str(),
                   oldest->AgeText().c_str());
         return true;
      }
      DeleteCandidate(function);
      if (++removed == FILE_WRITER_SCAN_STEP) {
         return false;
      }
   }
   return true;
}

void
FileWriter::DeleteCandidate(const char *function)
{
   auto oldest = candidates_.begin();
   RCPtr<FileInfo> info = oldest->second;
   // Taken off the list before the deletion, so that a file that cannot be deleted does not block
   // the loop or come up again in this scan. The reference held in info keeps the entry alive for
   // the log lines.
   candidates_.erase(oldest);
   int error = 0;
   if (FileUtils::DeleteFile(info->path, &error)) {
      filesDeleted_++;
      LogPrintf(function, LOGGER_INFO, "Deleted \"%s\" (age %s)", info->name.c_str(), info->AgeText().c_str());
   } else {
      LogPrintf(function, LOGGER_WARN, "Failed to delete \"%s\" (age %s) (errno=%d)", info->name.c_str(),
                info->AgeText().c_str(), error);
   }
}

bool
FileWriter::DeleteOldLogFiles(const ScanSettings &settings)
{
   if (settings.daysKept == 0) {
      LogPrintf(kDeleteOldFunction, LOGGER_INFO, "Deleting old log files disabled");
      return true;
   }
   // The longer of the two ages applies, in 64-bit seconds: 7 days and 2 hours give 604800, while
   // 1 day and 48 hours give 172800.
   int64_t limit = std::max(static_cast<int64_t>(settings.daysKept) * 86400,
                            static_cast<int64_t>(settings.minAgeHours) * 3600);
   // The phase may take several steps, but its heading is logged at the first one only; the flag
   // is set again when the phase ends.
   if (announceAgeLimit_) {
      announceAgeLimit_ = false;
      LogPrintf(kDeleteOldFunction, LOGGER_INFO, "Deleting files older than %s",
                StringUtils::FormatDuration(0, static_cast<double>(limit)).c_str());
   }
   if (!DeleteOldest(limit, 0, kDeleteOldFunction)) {
      return false;
   }
   announceAgeLimit_ = true;
   return true;
}

bool
FileWriter::DeleteMaxLogFiles(const ScanSettings &settings)
{
   if (settings.maxNumFiles == 0) {
      LogPrintf(kDeleteMaxFunction, LOGGER_INFO, "Deleting old log files disabled");
      return true;
   }
   // Each live writer of the base may keep its own share.
   uint64_t keep = settings.maxNumFiles;
   if (activeFiles_ > 1) {
      keep *= static_cast<uint64_t>(activeFiles_);
   }
   int64_t minimumAge = static_cast<int64_t>(settings.minAgeHours) * 3600;
   if (announceKeepCount_) {
      announceKeepCount_ = false;
      LogPrintf(kDeleteMaxFunction, LOGGER_INFO, "Keeping %llu file%s, minimum age %s, %d active session%s",
                static_cast<unsigned long long>(keep), Plural(static_cast<int64_t>(keep)),
                StringUtils::FormatDuration(0, static_cast<double>(minimumAge)).c_str(), activeFiles_,
                Plural(activeFiles_));
   }
   // Files no older than the minimum age stay even when there are more than the number to keep.
   if (!DeleteOldest(minimumAge, keep, kDeleteMaxFunction)) {
      return false;
   }
   announceKeepCount_ = true;
   return true;
}

// Reports the scan and returns every part of its state to the start, for a finished scan and for
// one cut short alike. The remaining number is what is left in candidates_, so it must be read
// before the list is cleared.
void
FileWriter::ScanLogFilesDone(bool interrupted)
{
   const char *status = interrupted ? "interrupted" : "complete";
   std::string next = StringUtils::FormatDuration(0, FILE_WRITER_RESCAN_MS / 1000.0);
   // filesFound_ counts candidates only; files of this process and of live writers are not in it.
   if (filesFound_ > 0) {
      int remaining = static_cast<int>(candidates_.size());
      LogPrintf(kDoneFunction, LOGGER_INFO, "Scan %s; %d file%s deleted, %d file%s remain%s, next scan in %s", status,
                filesDeleted_, Plural(filesDeleted_), remaining, Plural(remaining), remaining == 1 ? "s" : "",
                next.c_str());
   } else {
      LogPrintf(kDoneFunction, LOGGER_INFO, "Scan %s; no log files found, next scan in %s", status, next.c_str());
   }
   scanPhase_ = 0;
   filesFound_ = 0;
   filesDeleted_ = 0;
   activeFiles_ = 0;
   processFiles_ = 0;
   candidates_.clear();
   iterator_ = nullptr;
   announceAgeLimit_ = true;
   announceKeepCount_ = true;
}
