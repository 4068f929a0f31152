/*
 * Writes log messages to a file, with settings, rotation by size, throttling by rate and removal
 * of files left by dead processes. LogFileVariables reads the settings and fixes the file name,
 * but the file itself is opened by the first LogFileAttach. From then on LogFileWrite first
 * considers rotation, then the throttle, and sends the line to the file or to a ring that holds it
 * back. The size field drives rotation and throttle.counted drives the throttle; both start from
 * the file's length. Each output has a single line buffer, so writes to one output must not
 * overlap.
 */
#include "log/fileOutput.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "config/config.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "file/fileTempPosix.h"
#include "misc/codeset.h"
#include "misc/err.h"
#include "misc/hostinfoPosix.h"
#include "misc/posix.h"
#include "misc/thread.h"
#include "misc/utilMem.h"
#include "misc/utilPath.h"
#include "string/str.h"
#include "unicode/unicodeSimpleTypes.h"
#include "user/dictionary.h"

// Stored in the header field of an output made here and cleared when it is freed; LogFileIsOurs
// compares it before a LogOutput is cast to LogFileOutput.
#define LOG_FILE_OUTPUT_HEADER 0x4C6F6746u
#define LOG_FILE_TYPE_NAME "file"
/* After a rotation that could not finish, the next attempt waits this long (or another rotate size of bytes). */
#define LOG_FILE_ROTATE_RETRY_US 10000000u

namespace {

// The byte count starts at the length of the opened file, so what an appended file already holds
// counts towards the threshold. Rotation does not reset it. The two lastCheck fields remember
// where the last rate measurement ended.
struct ThrottleState {
   int64_t threshold;
   uint64_t counted;
   uint64_t lastCheckBytes;
   uint64_t lastCheckTime;
   int32_t bytesPerSec;  // -1 no throttling, 0 nothing after the threshold
   bool throttled;
};

// Allocated with calloc and released with free, so its fields must not need constructors or
// destructors. It owns its strings, the folder descriptor, the file and the ring.
struct LogFileOutput {
   LogOutput base;  // first, so the facility's pointer is ours
   char *typeName;
   char *fileName;
   char *suffix;
   char *directory;
   /*
    * The checked safe temporary folder that a generated name lives in, open
    * (-1 otherwise). The file is opened, checked and removed relative to it:
    * whoever may rename entries of the folder above cannot redirect it.
    */
   int directoryFd;
   // Points into fileName, so it is not freed on its own and must be set again if fileName is
   // replaced.
   const char *leafName;  // the last component of fileName
   // The first attach sets this and stores its outcome in attachResult; later attaches return that
   // outcome without opening the file again.
   bool opened;
   bool attachResult;
   bool append;
   bool fastRotation;
   bool syncAfterWrite;
   bool generatedName;
   bool systemArea;
   bool noLogAfterThreshold;
   int32_t keepOld;
   int32_t permissions;
   int32_t utcOffset;
   uint64_t size;
   int32_t rotateSize;
   // Bytes of lines that did not reach the file. LogFileWriteLine reports the sum in a line of its
   // own and clears it once that line has been written.
   uint64_t discarded;
   FileIODescriptor file;
   /* Back-off of a rotation that could not finish. */
   bool rotateBackOff;
   uint64_t rotateRetrySize;
   uint64_t rotateRetryTime;
   bool useTimeStamps;
   bool useMilliseconds;
   bool useLevelDesignator;
   bool useThreadName;
   bool useOpId;
   ThrottleState throttle;
   LogRing *ring;
   // Prefix and text are joined here so that a line goes out as one write. The report about
   // discarded bytes uses the same buffer just before the line itself.
   char line[LOG_FILE_PREFIX_MAX + LOG_LARGE_BUFFER_SIZE];
   char ringText[LOG_LARGE_BUFFER_SIZE + 1];
};

/* Where the settings of one output come from. */
struct KeySources {
   const char *prefix;
   const char *suffix;  // appended with "." to every key, or null
   Dictionary *dictionary;
   const LogConfigAccessors *accessors;
};

}  // namespace

/* Seams. */

static std::atomic<char *> gSystemAreaOverride{nullptr};
static std::atomic<char *> gTempAreaOverride{nullptr};
static std::atomic<uint64_t (*)(void)> gClock{nullptr};

// Stores a copy of the value, so the caller keeps its own string; null removes the override.
static void
LogFileSetOverride(std::atomic<char *> &slot, const char *value)
{
   char *old = slot.exchange(value != nullptr ? Util_StrdupOrDie(value) : nullptr);
   free(old);
}

void
Log_SetFileOutputFolders(const char *systemArea, const char *tempArea)
{
   LogFileSetOverride(gSystemAreaOverride, systemArea);
   LogFileSetOverride(gTempAreaOverride, tempArea);
}

void
Log_SetFileOutputClock(uint64_t (*monotonicMicros)(void))
{
   gClock.store(monotonicMicros);
}

static uint64_t
LogFileNowMicros(void)
{
   uint64_t (*clock)(void) = gClock.load();
   return clock != nullptr ? clock() : Hostinfo_MonotonicNanos() / 1000;
}

/* The default accessor table. */

static char *
LogDefaultGetString(const LogConfigAccessors *, const char *def, const char *key)
{
   // The key is passed as an argument to "%s" rather than as the format, so a percent sign in it
   // is taken literally.
   return Config_GetStringFmt(def, "%s", key);
}

static char *
LogDefaultCopyText(const LogConfigAccessors *, const char *text)
{
   return text != nullptr ? Util_StrdupOrDie(text) : nullptr;
}

static void
LogDefaultNothing(const LogConfigAccessors *)
{
}

static int32_t
LogDefaultGetInt32(const LogConfigAccessors *, int32_t def, const char *key)
{
   return Config_GetInt32Fmt(def, "%s", key);
}

static intptr_t
LogDefaultSamePointer(const LogConfigAccessors *, intptr_t value)
{
   return value;
}

static bool
LogDefaultGetBool(const LogConfigAccessors *, bool def, const char *key)
{
   return Config_GetBoolFmt(def, "%s", key);
}

static int32_t
LogDefaultSameInt32(const LogConfigAccessors *, int32_t value)
{
   return value;
}

static bool
LogDefaultIsUnset(const LogConfigAccessors *, const char *key)
{
   return Config_IsUnsetFmt("%s", key);
}

static int
LogDefaultZero(const LogConfigAccessors *)
{
   return 0;
}

// The entries are matched to the members of LogConfigAccessors by position, so they must follow
// the order of that struct.
static const LogConfigAccessors gDefaultAccessors = {
   {0, 0},
   LogDefaultGetString, LogDefaultCopyText, LogDefaultCopyText, LogDefaultNothing, LogDefaultNothing,
   LogDefaultNothing, LogDefaultCopyText, LogDefaultGetInt32, LogDefaultNothing, LogDefaultSamePointer,
   LogDefaultNothing, LogDefaultGetBool, LogDefaultSameInt32, LogDefaultSameInt32, LogDefaultNothing,
   LogDefaultNothing, LogDefaultNothing, LogDefaultNothing, LogDefaultNothing, LogDefaultNothing,
   LogDefaultIsUnset, LogDefaultZero, LogDefaultZero, LogDefaultZero, LogDefaultZero,
   LogDefaultZero,
};

const LogConfigAccessors *
Log_DefaultConfigAccessors(void)
{
   return &gDefaultAccessors;
}

/* Key lookup. */

static std::string
LogFileKeyName(const KeySources *src, const char *key)
{
   // With the suffix "x", the key "log.keepOld" becomes "log.keepOld.x"; a prefix is put in front
   // of that by LogFilePrefixed.
   std::string name = key;
   if (src->suffix != nullptr) {
      name += ".";
      name += src->suffix;
   }
   return name;
}

static bool
LogFilePrefixed(const KeySources *src, const std::string &key, std::string *prefixed)
{
   if (src->prefix == nullptr || src->prefix[0] == '\0') {
      return false;
   }
   *prefixed = std::string(src->prefix) + "." + key;
   return true;
}

// Later sources win: the default, the dictionary, the accessors' plain key, then their prefixed
// key. An accessor answer equal to def looks the same as an unset key and changes nothing. With
// def true, false in the dictionary and true from the accessors, the result is false.
static bool
LogFileLookupBool(const KeySources *src, const char *key, bool def, bool fromDictionary, bool fromAccessors)
{
   std::string name = LogFileKeyName(src, key);
   bool value = def;
   if (fromDictionary && src->dictionary != nullptr) {
      value = Dictionary_GetBoolFmt(src->dictionary, def, "%s", name.c_str());
   }
   if (fromAccessors && src->accessors != nullptr) {
      bool got = src->accessors->getBool(src->accessors, def, name.c_str());
      if (got != def) {
         value = got;
      }
      std::string prefixed;
      if (LogFilePrefixed(src, name, &prefixed)) {
         got = src->accessors->getBool(src->accessors, def, prefixed.c_str());
         if (got != def) {
            value = got;
         }
      }
   }
   return value;
}

// Follows the same order of sources as LogFileLookupBool. With def 0, a dictionary value of 500000
// survives an accessor answer of 0, but a prefixed accessor key giving 700000 replaces it.
static int32_t
LogFileLookupInt32(const KeySources *src, const char *key, int32_t def)
{
   std::string name = LogFileKeyName(src, key);
   int32_t value = def;
   if (src->dictionary != nullptr) {
      value = Dictionary_GetInt32Fmt(src->dictionary, def, "%s", name.c_str());
   }
   if (src->accessors != nullptr) {
      int32_t got = src->accessors->getInt32(src->accessors, def, name.c_str());
      if (got != def) {
         value = got;
      }
      std::string prefixed;
      if (LogFilePrefixed(src, name, &prefixed)) {
         got = src->accessors->getInt32(src->accessors, def, prefixed.c_str());
         if (got != def) {
            value = got;
         }
      }
   }
   return value;
}

/* A new text, or null. */
static char *
LogFileLookupString(const KeySources *src, const char *key, const char *def, bool fromDictionary,
                    bool fromAccessors)
{
   // The value held so far is freed whenever a later source replaces it, and a rejected accessor
   // answer is freed at once, so exactly one string or null goes to the caller, who must free it.
   std::string name = LogFileKeyName(src, key);
   char *value = def != nullptr ? Util_StrdupOrDie(def) : nullptr;
   if (fromDictionary && src->dictionary != nullptr) {
      free(value);
      value = Dictionary_GetStringFmt(src->dictionary, def, "%s", name.c_str());
   }
   if (fromAccessors && src->accessors != nullptr) {
      std::string keys[2] = {name, std::string()};
      size_t count = LogFilePrefixed(src, name, &keys[1]) ? 2 : 1;
      for (size_t i = 0; i < count; i++) {
         char *got = src->accessors->getString(src->accessors, def, keys[i].c_str());
         if (got != nullptr && (def == nullptr || strcmp(got, def) != 0)) {
            free(value);
            value = got;
         } else {
            free(got);
         }
      }
   }
   return value;
}

/*
 * A level word: a level name in any case, or "none" (-1). "warn" is taken for
 * "warning" because that is the word the programs' own level settings use.
 */
static int32_t
LogFileLevelFromText(const char *text, int32_t def)
{
   if (text == nullptr) {
      return def;
   }
   if (strcasecmp(text, "none") == 0) {
      return -1;
   }
   if (strcasecmp(text, "warn") == 0) {
      return LOG_WARNING;
   }
   // An unknown word gives def without a warning, just like a missing setting.
   const LogLevelEntry *entry = Log_LevelByName(text);
   return entry != nullptr ? entry->level : def;
}

static int32_t
LogFileLookupLevel(const KeySources *src, const char *key, int32_t def, bool fromDictionary)
{
   // Asks with a null default so that an unset key arrives as null and LogFileLevelFromText can
   // supply def.
   char *text = LogFileLookupString(src, key, nullptr, fromDictionary, true);
   int32_t level = LogFileLevelFromText(text, def);
   free(text);
   return level;
}

// Replaces a value that fails the check with def and warns about it. The default itself is not
// checked, so callers must pass one that is valid.
static int32_t
LogFileInt32(const KeySources *src, const char *key, int32_t def, bool (*valid)(int32_t))
{
   int32_t value = LogFileLookupInt32(src, key, def);
   if (!valid(value)) {
      Log_Warning("%s: %s (%d) is invalid. Set to %d.\n", "LogFileInt32", key, value, def);
      value = def;
   }
   return value;
}

static bool
LogFileNotNegative(int32_t value)
{
   return value >= 0;
}

static bool
LogFilePositive(int32_t value)
{
   return value > 0;
}

static bool
LogFileRateValid(int32_t value)
{
   return value >= -1;
}

/* Folders. */

static char *
LogFileSystemArea(void)
{
   // Creates the folder when needed and then confirms that the path is a directory. The caller
   // owns the returned string; null means that the area cannot be used.
   char *over = gSystemAreaOverride.load();
   char *dir = Util_StrdupOrDie(over != nullptr ? over : LOG_FILE_SYSTEM_AREA);
   if (!File_CreateDirectoryHierarchy(dir, nullptr) || !File_IsDirectoryPath(dir)) {
      Log_Warning("Safe logging area '%s' validation failed!\n", dir);
      free(dir);
      return nullptr;
   }
   return dir;
}

/*
 * The one place that decides the folder of a generated log file name; the
 * safe temporary folder comes open in *dirFd (-1 for the others).
 */
static char *
LogFileFolder(bool systemArea, int *dirFd)
{
   *dirFd = -1;
   if (systemArea) {
      return LogFileSystemArea();
   }
   // With an override the folder is used as given and *dirFd stays -1, so the log file is then
   // handled by its full path instead of relative to an open folder.
   char *over = gTempAreaOverride.load();
   if (over != nullptr) {
      return Util_StrdupOrDie(over);
   }
   char *dir = File_OpenSafeTempDirectory(true, dirFd);
   if (dir == nullptr) {
      Log_Warning("Failed to establish the safe logging directory area: %s\n", Err_CurrentErrnoText());
   }
   return dir;
}

/* Names. */

static char *
LogFileDefaultName(const LogFileOutput *out)
{
   // With the suffix "x" and process 42 the name ends in "-x-42.log", and without a suffix in
   // "-42.log". LogFilePruneOld recognises old files by this form through LogFileDefaultNameTest,
   // so the two must change together.
   return Str_FormatAllocOrDie(nullptr, "%s/%s%s%s-%d.log", out->directory, LOG_FILE_NAME_PREFIX,
                               out->suffix != nullptr ? "-" : "", out->suffix != nullptr ? out->suffix : "",
                               (int)getpid());
}

/* The given name with its last component expanded ("$PID" and the like); its folder is kept as written. */
static char *
LogFileGivenName(const char *name)
{
   // For "/var/log/app-$PID.log" the first 9 characters, "/var/log/", are copied unchanged and
   // just "app-$PID.log" is expanded. A name without a slash is expanded whole. Null means the
   // expansion failed, and LogFileVariables then gives up the output.
   const char *slash = strrchr(name, '/');
   const char *base = slash != nullptr ? slash + 1 : name;
   char *expanded = Util_ExpandString(base);
   if (expanded == nullptr) {
      return nullptr;
   }
   if (slash == nullptr) {
      return expanded;
   }
   char *joined = Str_FormatAllocOrDie(nullptr, "%.*s%s", (int)(base - name), name, expanded);
   free(expanded);
   return joined;
}

/* Records and prefixes. */

static void
LogFileStampNow(LogTimeStamp *stamp)
{
   char text[sizeof stamp->dateTime + sizeof stamp->msecs + sizeof stamp->zone];
   Log_TimeStampText(true, text, sizeof text);
   /* "YYYY-MM-DDTHH:MM:SS.mmmZ" */
   memset(stamp, 0, sizeof *stamp);
   // Splits the text at the dot: what precedes it is the date and time, the dot and three digits
   // go to msecs, and the character after them to zone. Because msecs keeps its dot, the header
   // can print the three parts side by side. The memset above supplies the terminating nulls.
   const char *dot = strchr(text, '.');
   size_t dateLength = dot != nullptr ? (size_t)(dot - text) : strlen(text);
   if (dateLength >= sizeof stamp->dateTime) {
      dateLength = sizeof stamp->dateTime - 1;
   }
   memcpy(stamp->dateTime, text, dateLength);
   if (dot != nullptr && strlen(dot) >= 5) {
      memcpy(stamp->msecs, dot, 4);
      stamp->zone[0] = dot[4];
   }
}

// Turns a copied record into one for a line of this module's own. The entry and the level must
// change together, and continuation is cleared because the new line does not belong to the message
// it was copied from.
static void
LogFileRecordOfLevel(LogMessageRecord *record, int32_t level)
{
   record->entry = Log_LevelEntry(level);
   record->level = level;
   record->continuation = false;
}

static void
LogFileFreshRecord(LogMessageRecord *record, int32_t level)
{
   memset(record, 0, sizeof *record);
   LogFileRecordOfLevel(record, level);
   const char *name = Thread_CurrentName();
   Str_Format(record->threadName, sizeof record->threadName, "%s", name[0] != '\0' ? name : "*UNKNOWN*");
   LogFileStampNow(&record->timeStamp);
}

static size_t
LogFilePrefix(const LogFileOutput *out, const LogMessageRecord *record, char *buffer)
{
   Log_FormatLinePrefix(out->useTimeStamps, out->useMilliseconds, out->useLevelDesignator, out->useThreadName,
                        out->useOpId, record, buffer, LOG_FILE_PREFIX_MAX);
   return strlen(buffer);
}

/* Writing. */

/*
 * Cuts off the count bytes that a short write just left at the file's end,
 * unless another writer appended behind them meanwhile. True when they went.
 */
static bool
LogFileTakeBack(const FileIODescriptor *file, size_t count)
{
   // Right after an append the position is the end of what was written. If 30 bytes got through at
   // the end of a file of 1000, both the position and the size are 1030 and the file is cut back
   // to 1000. A larger size means that another writer's bytes follow, and cutting would remove
   // them.
   int64_t end = FileIO_SeekTo(file, 0, FILEIO_SEEK_CURRENT);
   struct stat st;
   if (end < (int64_t)count || fstat(file->fd, &st) != 0 || st.st_size != end) {
      return false;
   }
   return FileIO_SetLength(file, (uint64_t)end - count) && FileIO_SeekTo(file, end - (int64_t)count, FILEIO_SEEK_BEGIN) >= 0;
}

/*
 * Raw write into the current file, counted in its size; *written is what got
 * through. A write cut short (a full disk) is taken back, so the file ends in
 * whole lines.
 */
static bool
LogFileWriteRaw(LogFileOutput *out, const char *data, size_t length, size_t *written)
{
   *written = 0;
   if (!FileIO_IsOpen(&out->file)) {
      return false;
   }
   bool ok = FileIO_WriteAll(&out->file, data, length, written) == FILEIO_SUCCESS;
   if (!ok && *written > 0) {
      // Taking the bytes back makes further system calls, so the errno of the failed write is kept
      // for the caller's message.
      int savedErrno = errno;
      if (LogFileTakeBack(&out->file, *written)) {
         *written = 0;
      }
      errno = savedErrno;
   }
   out->size += *written;
   return ok;
}

// Reports earlier losses before it writes the line. The count is cleared only when that report
// gets through, so on a disk that stays full it keeps growing. The caller's errno is restored at
// the end, so logging does not disturb code that is about to examine it.
static void
LogFileWriteLine(LogFileOutput *out, const LogMessageRecord *record, const char *text, size_t length)
{
   int savedErrno = errno;
   size_t written;
   if (out->discarded > 0 && FileIO_IsOpen(&out->file)) {
      LogMessageRecord report = *record;
      LogFileRecordOfLevel(&report, LOG_AUDIT);
      size_t used = LogFilePrefix(out, &report, out->line);
      used += (size_t)Str_Format(out->line + used, sizeof out->line - used,
                                 ">>> Error writing log, %lu bytes discarded. Disk full?\n",
                                 (unsigned long)out->discarded);
      if (LogFileWriteRaw(out, out->line, used, &written)) {
         out->discarded = 0;
      }
   }

   size_t used = LogFilePrefix(out, record, out->line);
   size_t room = sizeof out->line - used;
   if (length > room) {
      length = room;
   }
   memcpy(out->line + used, text, length);
   used += length;

   bool ok = LogFileWriteRaw(out, out->line, used, &written);
   if (ok && out->syncAfterWrite) {
      FileIO_SyncToDisk(&out->file);
   }
   // Adds what is missing from the file: a line of 120 bytes that was cut short and taken back
   // adds 120, and a complete one adds 0.
   out->discarded += used - written;
   errno = savedErrno;
}

static const char *
LogArchString(void)
{
   int bitness = Hostinfo_Bitness();
   switch (bitness) {
   case 32: return "x86";
   case 64: return "x86_64";
   default:
      Panic("%s: unknown bitness (%d)\n", "LogArchString", bitness);
   }
}

static const char *
LogFileOSDetails(void)
{
   // The text is worked out once and kept for the life of the process. If two threads build it
   // together, the failed exchange loads the winner's pointer into details and the loser's copy is
   // freed.
   static std::atomic<char *> cached{nullptr};
   char *details = cached.load();
   if (details == nullptr) {
      char *fresh = Hostinfo_OSDetailedData();
      if (fresh == nullptr) {
         fresh = Util_StrdupOrDie("unknown");
      }
      if (cached.compare_exchange_strong(details, fresh)) {
         details = fresh;
      } else {
         free(fresh);
      }
   }
   return details;
}

/* One header line behind its prefix; false when it was not written in full. */
static bool
LogFileHeaderLine(LogFileOutput *out, const LogMessageRecord *record, const char *fmt, ...)
   QV_PRINTF_FORMAT(3, 4);

// Builds the line in a local buffer instead of out->line and writes it without going through
// LogFileWriteLine, so a failure is returned to the caller rather than added to the discarded
// count.
static bool
LogFileHeaderLine(LogFileOutput *out, const LogMessageRecord *record, const char *fmt, ...)
{
   char buffer[LOG_FILE_HEADER_LINE_SIZE];
   size_t used = LogFilePrefix(out, record, buffer);
   va_list args;
   va_start(args, fmt);
   int n = Str_VFormat(buffer + used, sizeof buffer - used, fmt, args);
   va_end(args);
   if (n >= 0) {
      used += (size_t)n;
   } else {
      /* Cut to the buffer, still one line. */
      used = strlen(buffer);
      buffer[used - 1] = '\n';
   }
   size_t written;
   return LogFileWriteRaw(out, buffer, used, &written);
}

static bool
LogFileWriteHeader(LogFileOutput *out, const LogMessageRecord *record)
{
   const char *app, *version, *build, *option;
   Log_GetProductInfo(&app, &version, &build, &option);
   // Each following line is written first and combined with ok afterwards, so one failed line does
   // not keep the others from being tried, yet the result is true only when all of them were
   // written.
   bool ok = LogFileHeaderLine(out, record, "Log for %s pid=%d version=%s build=%s option=%s\n",
                               app != nullptr ? app : "unknown", (int)getpid(),
                               version != nullptr ? version : "unknown", build != nullptr ? build : "unknown",
                               option != nullptr ? option : "unknown");
   ok = LogFileHeaderLine(out, record, "The host is %s.\n", LogArchString()) && ok;
   ok = LogFileHeaderLine(out, record, "Host codepage=%s encoding=%s\n", CodeSet_CurrentName(),
                          Unicode_EncodingEnumToName(Unicode_CurrentEncoding())) && ok;
   // Without time stamps in the prefixes nothing else in the header would tell when the file was
   // started.
   if (!out->useTimeStamps) {
      const LogTimeStamp *ts = &record->timeStamp;
      ok = LogFileHeaderLine(out, record, "Log creation time is %s%s%s\n", ts->dateTime, ts->msecs, ts->zone) && ok;
   }

   /* This line carries the whole OS description, however long. */
   char prefix[LOG_FILE_PREFIX_MAX];
   LogFilePrefix(out, record, prefix);
   size_t length;
   char *hostLine = Str_FormatAllocOrDie(&length, "%sHost is %s\n", prefix, LogFileOSDetails());
   size_t written;
   ok = LogFileWriteRaw(out, hostLine, length, &written) && ok;
   free(hostLine);

   // An offset of -12600 seconds gives -3 hours and a remainder of -1800, printed as "-03:30"; abs
   // drops the sign that the remainder carries.
   int32_t offset = out->utcOffset;
   ok = LogFileHeaderLine(out, record, "Host offset from UTC is %+03d:%02d.\n", offset / 3600,
                          abs(offset % 3600) / 60) && ok;
   if (!ok) {
      Log_Warning("Unable to label log file '%s'\n", out->fileName);
   }
   return ok;
}

/* Opening. */

static bool
LogFileSameFile(const struct stat *a, const struct stat *b)
{
   // An inode number is unique only within its device, so both must match.
   return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

/*
 * Every process writing a log file holds a shared lock on it for as long as
 * it writes; only one that can take the lock alone may truncate the file, so
 * a file another live process writes to is never cut under it. The locks are
 * open-file-description record locks rather than flock: a flock conversion
 * drops the shared lock before it tries for the exclusive one, and in that
 * gap a second writer could find itself alone and truncate under the first.
 * A record lock converts atomically or not at all.
 */
static int
LogFileLock(const FileIODescriptor *file, short type, bool wait)
{
   struct flock lock;
   // Open-file-description locks require l_pid to be 0, and the zeros also supply the start and
   // length.
   memset(&lock, 0, sizeof lock);
   lock.l_type = type;
   lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however it grows
   int rc;
   while ((rc = fcntl(file->fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock)) != 0 && errno == EINTR) {
   }
   return rc;
}

static void
LogFileShare(const FileIODescriptor *file)
{
   // Waits if another process holds the lock alone, which LogFileStartEmpty does only while it
   // truncates. On a descriptor that already has the exclusive lock, the call turns it back into a
   // shared one.
   LogFileLock(file, F_RDLCK, true);
}

/*
 * True, holding the lock alone, when no other writer holds the file; the
 * caller truncates and then shares it again. False, still sharing it,
 * otherwise. A file system without locks counts as held by nobody.
 */
static bool
LogFileTakeAlone(const FileIODescriptor *file)
{
   int savedErrno = errno;
   // EAGAIN and EACCES are the two ways in which fcntl reports a conflicting lock. A different
   // error means that locking does not work here, and the file is then treated as unshared.
   bool alone = LogFileLock(file, F_WRLCK, false) == 0 || (errno != EAGAIN && errno != EACCES);
   errno = savedErrno;
   return alone;
}

/* Truncates the file to 0 when no other writer holds it; true when it is empty now or left to the others. */
static bool
LogFileStartEmpty(const FileIODescriptor *file)
{
   if (!LogFileTakeAlone(file)) {
      return true;
   }
   bool ok = FileIO_SetLength(file, 0);
   // Without this step another process opening the same file would wait in LogFileShare for as
   // long as this one keeps the file open.
   LogFileShare(file);
   return ok;
}

/* stat (follow) or lstat of the file's name: relative to its checked folder when it has one. */
static int
LogFileStatName(const LogFileOutput *out, struct stat *st, bool follow)
{
   // The flag is turned round here: following is the default of fstatat, so not following has to
   // be requested.
   if (out->directoryFd != -1) {
      return Posix_FstatAtUtf8(out->directoryFd, out->leafName, st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
   }
   return follow ? Posix_StatUtf8(out->fileName, st) : Posix_LstatUtf8(out->fileName, st);
}

/* Removes the file's name, never through a link (in its checked folder when it has one). */
static void
LogFileRemoveName(const LogFileOutput *out)
{
   if (out->directoryFd != -1) {
      Posix_UnlinkAtUtf8(out->directoryFd, out->leafName, 0);
      return;
   }
   File_RemoveNoFollow(out->fileName);
}

/* Appending, so that processes sharing one log name add lines rather than overwrite each other's. */
static const FileIOAccess kLogFileAccess = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_APPEND |
                                           FILEIO_OPEN_ACCESS_NOFOLLOW | FILEIO_OPEN_CLOSE_ON_EXEC;

static FileIOResult
LogFileOpenName(const LogFileOutput *out, FileIODescriptor *file)
{
   if (out->directoryFd == -1) {
      return FileIO_OpenMode(file, out->fileName, kLogFileAccess, FILEIO_OPEN_CREATE, out->permissions);
   }
   // These flags ask for the same things as kLogFileAccess does in the branch above, so a change
   // to one belongs in the other as well.
   const int flags = O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
   int fd = Posix_OpenAtUtf8(out->directoryFd, out->leafName, flags, out->permissions);
   if (fd == -1) {
      return FILEIO_ERROR;
   }
   *file = FileIO_FromPosixFd(fd, flags);
   return FILEIO_SUCCESS;
}

/*
 * Opens (creating) the log file into file, never through a symbolic link and
 * never to be inherited. FILEIO_SUCCESS, the open's result, or FILEIO_ERROR
 * for a file that is not ours to write.
 */
static FileIOResult
LogFileOpen(const LogFileOutput *out, FileIODescriptor *file)
{
   FileIO_InitRecord(file);
   struct stat pathStat;
   if (LogFileStatName(out, &pathStat, false) == 0 && S_ISLNK(pathStat.st_mode)) {
      Log_Warning("Log file '%s' is a symbolic link.\n", out->fileName);
      return FILEIO_ERROR;
   }
   FileIOResult result = LogFileOpenName(out, file);
   if (result != FILEIO_SUCCESS) {
      Log_Warning("Unable to open '%s': %s\n", out->fileName, Err_CurrentErrnoText());
      return result;
   }
   // The name can be replaced between the first check and the open, so the name is examined again
   // and compared with the descriptor. What counts is that the name now leads to the file that was
   // actually opened.
   struct stat fdStat;
   if (fstat(file->fd, &fdStat) != 0) {
      Log_Warning("Cannot fstat the file '%s': '%s'\n", out->fileName, Err_CurrentErrnoText());
   } else if (LogFileStatName(out, &pathStat, false) != 0) {
      Log_Warning("Cannot lstat the file '%s': '%s'\n", out->fileName, Err_CurrentErrnoText());
   } else if (S_ISLNK(pathStat.st_mode)) {
      Log_Warning("Log file '%s' is a symbolic link.\n", out->fileName);
   } else if (!LogFileSameFile(&pathStat, &fdStat)) {
      Log_Warning("Log file '%s' has changed.\n", out->fileName);
   } else if (fdStat.st_uid != geteuid()) {
      /* Someone else made it first: it would hand them our lines, and they could rewrite them. */
      Log_Warning("Log file '%s' belongs to another user.\n", out->fileName);
   } else {
      // The shared lock is taken only once the file has passed the checks, and it lasts until the
      // descriptor is closed. From here on other processes cannot get the lock alone and truncate
      // the file.
      LogFileShare(file);
      return FILEIO_SUCCESS;
   }
   // A file that fails the checks is closed but its name is left in place, since it may belong to
   // someone else.
   FileIO_CloseRecord(file);
   return FILEIO_ERROR;
}

/* Closes the file and, when removeOf is given, removes that output's file name. */
static void
LogFileClose(FileIODescriptor *file, const LogFileOutput *removeOf)
{
   if (FileIO_IsOpen(file)) {
      FileIO_CloseRecord(file);
   }
   if (removeOf != nullptr) {
      LogFileRemoveName(removeOf);
   }
}

/* The path still names the file the output writes to. */
static bool
LogFileStillAtPath(const LogFileOutput *out)
{
   // False after another process, or this one's own rotation, has renamed or removed the file.
   // LogFileMaybeRotate asks both before and after it moves the old copies.
   struct stat pathStat, fdStat;
   return FileIO_IsOpen(&out->file) && fstat(out->file.fd, &fdStat) == 0 && LogFileStatName(out, &pathStat, false) == 0 &&
          !S_ISLNK(pathStat.st_mode) && LogFileSameFile(&pathStat, &fdStat);
}

/* Rotation. */

static void
LogRotation(LogFileOutput *out)
{
   uint64_t start = Hostinfo_MonotonicNanos();
   // The outcome is not examined here; LogFileMaybeRotate finds out by testing whether the path
   // still names the live file.
   File_RotateOldCopies(out->fileName, out->keepOld, out->fastRotation, nullptr);
   double seconds = (double)(Hostinfo_MonotonicNanos() - start) / 1e9;
   Log_Info("%s: Rotating to a new log file (keepOld %d) took %f seconds.\n", "LogRotation", out->keepOld, seconds);
}

// Sets two limits, and reaching either one allows the next attempt. With a size of 1200000 and a
// rotate size of 1000000, that is at 2200000 bytes or 10 seconds from now.
static void
LogFileBackOff(LogFileOutput *out)
{
   out->rotateBackOff = true;
   out->rotateRetrySize = out->size + (uint64_t)out->rotateSize;
   out->rotateRetryTime = LogFileNowMicros() + LOG_FILE_ROTATE_RETRY_US;
}

/*
 * Starts a new file once the current one passed the rotate size. A rotation
 * that cannot finish keeps the current descriptor and waits before it tries
 * again, and the old copies are only renamed while the path still names the
 * live file: retrying on every line would rename the live file off the end
 * of the copies and unlink it.
 */
static void
LogFileMaybeRotate(LogFileOutput *out, const LogMessageRecord *message)
{
   // A rotate size of 0 turns rotation off, and a file of exactly the rotate size is not rotated
   // yet.
   if (out->rotateSize <= 0 || out->size <= (uint64_t)out->rotateSize) {
      return;
   }
   if (out->rotateBackOff && out->size < out->rotateRetrySize && LogFileNowMicros() < out->rotateRetryTime) {
      return;
   }
   out->rotateBackOff = false;

   // The new header takes its time and thread from the message that caused the rotation, but is
   // written at the info level.
   LogMessageRecord record = *message;
   LogFileRecordOfLevel(&record, LOG_INFO);
   bool liveAtPath = LogFileStillAtPath(out);

   if (out->keepOld == 0 && liveAtPath) {
      /* No old copy is kept: the live file starts again from empty, unless another process still writes to it. */
      bool alone = LogFileTakeAlone(&out->file);
      bool emptied = alone && FileIO_SetLength(&out->file, 0) && FileIO_SeekTo(&out->file, 0, FILEIO_SEEK_BEGIN) == 0;
      if (alone) {
         LogFileShare(&out->file);
      }
      if (!emptied) {
         LogFileBackOff(out);
         return;
      }
      out->size = 0;
      LogFileWriteHeader(out, &record);
      return;
   }

   // When the path no longer names the live file, the old copies are left alone and the file now
   // at that path is opened, or created if there is none.
   if (liveAtPath) {
      LogRotation(out);
      // If the name still leads to the live file, the rename did not happen. Opening the path
      // again would give the same file, and truncating it would lose the log.
      if (LogFileStillAtPath(out)) {
         LogFileBackOff(out);
         return;
      }
   }

   FileIODescriptor fresh;
   if (LogFileOpen(out, &fresh) != FILEIO_SUCCESS) {
      LogFileBackOff(out);
      return;
   }
   if (!LogFileStartEmpty(&fresh)) {
      LogFileClose(&fresh, nullptr);
      LogFileBackOff(out);
      return;
   }
   // The old descriptor and size are put aside until the new file has its header, so there is
   // something to go back to if that write fails.
   FileIODescriptor previous = out->file;
   uint64_t previousSize = out->size;
   out->file = fresh;
   out->size = 0;
   if (LogFileWriteHeader(out, &record)) {
      LogFileClose(&previous, nullptr);
      return;
   }
   // Closes the new file and removes its name, then carries on in the old one. The path no longer
   // names the live file after this, so the next attempt skips the renaming and just opens a new
   // file.
   LogFileClose(&out->file, out);
   out->file = previous;
   out->size = previousSize;
   LogFileBackOff(out);
}

/* Throttle. */

static bool
LogFileThrottleTest(LogFileOutput *out, size_t length)
{
   ThrottleState *t = &out->throttle;
   if (t->bytesPerSec == -1) {
      return false;
   }
   t->counted += length;
   if (t->counted < (uint64_t)t->threshold) {
      return false;
   }
   if (t->bytesPerSec == 0) {
      return true;
   }
   uint64_t now = LogFileNowMicros();
   // The length of the window depends on the present state, so throttling can begin and end after
   // different times.
   uint64_t window = t->throttled ? LOG_FILE_THROTTLED_WINDOW_US : LOG_FILE_THROTTLE_WINDOW_US;
   uint64_t elapsed = now - t->lastCheckTime;
   // Within the window, or if the clock went backwards, the present state stands. The test also
   // ensures that elapsed is above 0 when it is used as a divisor.
   if (now < t->lastCheckTime || elapsed <= window) {
      return t->throttled;
   }
   // 600000 bytes in 2000000 microseconds come to 300000 bytes a second, which is then compared
   // with the limit.
   uint64_t rate = (t->counted - t->lastCheckBytes) * 1000000u / elapsed;
   t->lastCheckTime = now;
   t->lastCheckBytes = t->counted;
   return rate > (uint64_t)t->bytesPerSec;
}

/* The output's functions. */

static bool LogFileIsOurs(const LogOutput *output);

static void
LogFileWrite(LogOutput *output, const LogMessageRecord *record, size_t length, const char *text)
{
   LogFileOutput *out = (LogFileOutput *)output;
   // Rotation comes first so that the line which finds the file too large is already written to
   // the new one.
   LogFileMaybeRotate(out, record);

   bool throttled = LogFileThrottleTest(out, length);
   // The state changes only at the start of a message, so the continuation lines of a message go
   // the same way as its first line.
   if (throttled != out->throttle.throttled && !record->continuation) {
      if (throttled) {
         LogMessageRecord notice = *record;
         LogFileRecordOfLevel(&notice, LOG_AUDIT);
         char line[LOG_FILE_PREFIX_MAX];
         int n = Str_Format(line, sizeof line, "<<< %s Throttled >>>\n", out->base.name);
         // The notice is written to the file directly, because throttled is not set until the
         // switch is complete.
         LogFileWriteLine(out, &notice, line, n >= 0 ? (size_t)n : strlen(line));
         LogRing_Reset(out->ring);
      } else {
         LogMessageRecord held;
         size_t heldLength;
         // When throttling ends, the held lines are written before the current one, each with the
         // prefix of its own record.
         while (LogRing_Take(out->ring, &held, out->ringText, &heldLength)) {
            LogFileWriteLine(out, &held, out->ringText, heldLength);
         }
      }
      out->throttle.throttled = throttled;
   }

   /* Only what the throttle holds back is kept: the ring is emptied whenever throttling starts. */
   if (out->throttle.throttled) {
      LogRing_Append(out->ring, record, length, text);
   } else {
      LogFileWriteLine(out, record, text, length);
   }
}

// Turns throttling off for the rest of the output's life: with -1 LogFileThrottleTest answers
// false at once. Log_GetFileOutputSettings then reports -1 as well.
static void
LogFileFlush(LogOutput *output)
{
   LogFileOutput *out = (LogFileOutput *)output;
   out->throttle.bytesPerSec = -1;
   out->throttle.throttled = false;
}

// Closes the file but leaves it on disk. LogFileVariables also calls this for an output that is
// only partly set up, so file and directoryFd must have been given their closed values by then.
static void
LogFileFree(LogOutput *output)
{
   LogFileOutput *out = (LogFileOutput *)output;
   out->base.header = 0;
   out->base.type = 0;
   LogFileClose(&out->file, nullptr);
   free(out->typeName);
   LogRing_Free(out->ring);
   free(out->fileName);
   free(out->suffix);
   free(out->directory);
   if (out->directoryFd != -1) {
      close(out->directoryFd);
   }
   free(out);
}

/* Carries the old output's file into this one's and removes the old file. */
static void
LogFileKeepOldContent(LogFileOutput *out, LogFileOutput *old)
{
   // When both outputs have the same file open there is nothing to carry over. Copying would
   // append the file to itself, and removing the old name would take away the live log.
   struct stat oldStat, newStat;
   if (FileIO_IsOpen(&old->file) && fstat(old->file.fd, &oldStat) == 0 && fstat(out->file.fd, &newStat) == 0 &&
       LogFileSameFile(&oldStat, &newStat)) {
      return;
   }
   FileIODescriptor in;
   FileIO_InitRecord(&in);
   // The old file is opened again by name, for reading only, so that the copy starts at the
   // beginning and leaves the position of the old output's descriptor alone.
   if (FileIO_OpenMode(&in, old->fileName,
                       FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_NOFOLLOW | FILEIO_OPEN_CLOSE_ON_EXEC, FILEIO_OPEN,
                       0) != FILEIO_SUCCESS) {
      Log_Warning("Open failed on '%s': %s\n", old->fileName, Err_CurrentErrnoText());
      return;
   }
   /* Writes append, so a copy that replaces the fresh header empties the file first. */
   if (!out->append && !LogFileStartEmpty(&out->file)) {
      Log_Warning("Truncation of '%s' failed: %s\n", out->fileName, Err_CurrentErrnoText());
   }
   int64_t start = FileIO_SeekTo(&out->file, 0, FILEIO_SEEK_END);
   out->size = start > 0 ? (uint64_t)start : 0;
   char *chunk = (char *)Util_MallocOrDie(LOG_FILE_COPY_CHUNK);
   bool complete = false;
   for (;;) {
      size_t got;
      FileIOResult result = FileIO_ReadSome(&in, chunk, LOG_FILE_COPY_CHUNK, &got);
      if (result != FILEIO_SUCCESS && result != FILEIO_READ_ERROR_EOF) {
         Log_Warning("Read failed on '%s': %s\n", old->fileName, Err_CurrentErrnoText());
         break;
      }
      size_t written;
      // The last read can deliver bytes together with the end-of-file result, so they are written
      // before that result is examined.
      bool ok = LogFileWriteRaw(out, chunk, got, &written);
      out->throttle.counted = out->size;
      if (!ok) {
         Log_Warning("Write failed on '%s': %s\n", out->fileName, Err_CurrentErrnoText());
         break;
      }
      if (result == FILEIO_READ_ERROR_EOF) {
         complete = true;
         break;
      }
   }
   free(chunk);
   FileIO_CloseRecord(&in);
   /*
    * The old output may still be written to until the facility swaps the
    * two, so its descriptor stays open until it is freed.
    */
   if (complete) {
      LogFileRemoveName(old);
   }
}

static bool
LogFileOpenFirst(LogFileOutput *out)
{
   // Links are followed here so that the type of the target is tested. If the name does not exist
   // yet the call fails and the file is created below.
   struct stat st;
   if (LogFileStatName(out, &st, true) == 0 &&
       (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode) || S_ISSOCK(st.st_mode) ||
        S_ISFIFO(st.st_mode))) {
      Log_Warning("Rejecting '%s' because it is not an acceptable type.\n", out->fileName);
      return false;
   }

   bool appended = false;
   if (out->append) {
      appended = LogFileOpen(out, &out->file) == FILEIO_SUCCESS;
      if (!appended) {
         Log_Warning("Could not open log file '%s' for append, ignoring log.append option\n", out->fileName);
         // Clearing the setting makes the rest of this function start an empty file, and makes
         // LogFileKeepOldContent replace the header instead of adding behind it.
         out->append = false;
      }
   }
   if (!appended) {
      // A generated name contains the process number, so it is not expected to hold an earlier
      // log; old files of that kind are counted and removed by LogFilePruneOld instead. Otherwise
      // the existing regular file is moved aside before a new one is opened.
      if (!out->generatedName && out->keepOld > 0 && LogFileStatName(out, &st, false) == 0 &&
          S_ISREG(st.st_mode)) {
         LogRotation(out);
      }
      if (LogFileOpen(out, &out->file) != FILEIO_SUCCESS) {
         Log_Warning("Open of '%s' failed\n", out->fileName);
         return false;
      }
      if (!LogFileStartEmpty(&out->file)) {
         Log_Warning("Truncation of '%s' failed: %s\n", out->fileName, Err_CurrentErrnoText());
         LogFileClose(&out->file, out);
         return false;
      }
      LogMessageRecord record;
      LogFileFreshRecord(&record, LOG_INFO);
      out->size = 0;
      if (!LogFileWriteHeader(out, &record)) {
         LogFileClose(&out->file, out);
         return false;
      }
   }

   out->ring = LogRing_Create(LOG_FILE_RING_SIZE);
   if (out->ring == nullptr) {
      LogFileClose(&out->file, nullptr);
      return false;
   }
   // Reads the length from the file itself, which covers the lines an appended file already had
   // and those of other processes. Rotation and the throttle both start from this number.
   int64_t end = FileIO_SeekTo(&out->file, 0, FILEIO_SEEK_END);
   out->size = end > 0 ? (uint64_t)end : 0;
   out->throttle.counted = out->size;
   return true;
}

static bool
LogFileAttach(LogOutput *output, LogOutput *old, bool keepFile)
{
   LogFileOutput *out = (LogFileOutput *)output;
   if (!out->opened) {
      out->opened = true;
      out->attachResult = LogFileOpenFirst(out);
   }
   // LogFileIsOurs must come before the cast, because the output being replaced can be of another
   // kind.
   if (out->attachResult && keepFile && old != nullptr && LogFileIsOurs(old)) {
      LogFileKeepOldContent(out, (LogFileOutput *)old);
   }
   return out->attachResult;
}

// Tests the type, the header and the write function together. The functions here that receive a
// LogOutput from outside use it before they reach for fields beyond the base.
static bool
LogFileIsOurs(const LogOutput *output)
{
   return output != nullptr && output->type == LOG_OUTPUT_TYPE_FILE && output->header == LOG_FILE_OUTPUT_HEADER &&
          output->write == LogFileWrite;
}

/* Creation. */

LogOutput *
LogFileVariables(const char *prefix, const char *typeName, Dictionary *dictionary,
                 const LogConfigAccessors *accessors)
{
   // A null prefix is allowed and means that no prefixed keys are looked up; an empty one is
   // refused, as is a missing type name.
   if ((prefix != nullptr && prefix[0] == '\0') || typeName == nullptr || typeName[0] == '\0') {
      return nullptr;
   }
   LogFileOutput *out = (LogFileOutput *)calloc(1, sizeof *out);
   if (out == nullptr) {
      return nullptr;
   }
   out->typeName = Util_StrdupOrDie(typeName);
   out->base.header = LOG_FILE_OUTPUT_HEADER;
   out->base.type = LOG_OUTPUT_TYPE_FILE;
   out->base.wholeMessages = false;
   out->base.name = out->typeName;
   out->base.write = LogFileWrite;
   out->base.attach = LogFileAttach;
   out->base.free = LogFileFree;
   out->base.flush = LogFileFlush;
   // The zeros from calloc would make directoryFd 0, which is a valid descriptor, and LogFileFree
   // would then close it.
   FileIO_InitRecord(&out->file);
   out->directoryFd = -1;

   // The type "file" reads plain keys such as "log.keepOld"; a different type name is added to
   // each key as its suffix.
   KeySources src = {prefix, strcmp(typeName, LOG_FILE_TYPE_NAME) == 0 ? nullptr : typeName, dictionary,
                     accessors};

   time_t now = time(nullptr);
   struct tm local;
   out->utcOffset = localtime_r(&now, &local) != nullptr ? (int32_t)local.tm_gmtoff : 0;
   out->throttle.threshold = LOG_FILE_DEFAULT_THROTTLE_THRESHOLD;
   out->throttle.bytesPerSec = LOG_FILE_DEFAULT_THROTTLE_BPS;

   char *name = nullptr;
   // The value of log.config is itself the name of a key. If it is "my.path", the accessors are
   // asked for "my.path" exactly as written, without suffix or prefix, and the answer is the file
   // name. Without accessors log.fileName is used.
   char *configKey = dictionary != nullptr ? LogFileLookupString(&src, "log.config", nullptr, true, false) : nullptr;
   if (configKey != nullptr && configKey[0] != '\0' && accessors != nullptr) {
      name = accessors->getString(accessors, nullptr, configKey);
   } else {
      name = LogFileLookupString(&src, "log.fileName", nullptr, true, false);
   }
   free(configKey);
   // An empty name counts as none, which leads to a generated one below.
   if (name != nullptr && name[0] == '\0') {
      free(name);
      name = nullptr;
   }

   out->suffix = LogFileLookupString(&src, "log.suffix", nullptr, true, false);
   out->systemArea = LogFileLookupBool(&src, "log.systemAreaTemp", false, true, false);
   out->useTimeStamps = LogFileLookupBool(&src, "log.useTimeStamps", true, true, true);
   out->useMilliseconds = LogFileLookupBool(&src, "log.useMilliseconds", true, true, true);
   out->useThreadName = LogFileLookupBool(&src, "log.useThreadName", true, true, true);
   out->useLevelDesignator = LogFileLookupBool(&src, "log.useLevelDesignator", true, true, true);
   out->useOpId = LogFileLookupBool(&src, "log.useOpID", false, true, true);
   out->append = LogFileLookupBool(&src, "log.append", false, true, true);
   out->syncAfterWrite = LogFileLookupBool(&src, "log.syncAfterWrite", false, true, true);
   out->fastRotation = LogFileLookupBool(&src, "log.fastRotation", false, true, true);
   out->keepOld = LogFileInt32(&src, "log.keepOld", LOG_FILE_DEFAULT_KEEP_OLD, LogFileNotNegative);
   out->rotateSize = LogFileInt32(&src, "log.rotateSize", 0, LogFileNotNegative);
   if (out->rotateSize > 0 && out->rotateSize < LOG_FILE_MIN_ROTATE_SIZE) {
      Log_Warning("%s: log.rotateSize (%d) is too small. Set to %d.\n", "LogFileVariables", out->rotateSize,
                  LOG_FILE_MIN_ROTATE_SIZE);
      out->rotateSize = LOG_FILE_MIN_ROTATE_SIZE;
   }
   out->permissions = LogFileInt32(&src, "log.permissions", LOG_FILE_DEFAULT_PERMISSIONS, LogFilePositive);
   /* A log file is only read and written: no execute, set-id or sticky bit, and nobody else may write it. */
   int32_t permitted = out->permissions & LOG_FILE_PERMITTED_MODE;
   if (permitted != out->permissions) {
      // When the mask leaves some bits they are used; when it leaves none the default applies,
      // since a file of mode 0 could not be opened again by an ordinary user.
      int32_t used = permitted != 0 ? permitted : LOG_FILE_DEFAULT_PERMISSIONS;
      Log_Warning("%s: %s (%d) is invalid. Set to %d.\n", "LogFileInt32", "log.permissions", out->permissions, used);
      out->permissions = used;
   }
   out->throttle.threshold =
      LogFileInt32(&src, "log.throttleThreshold", LOG_FILE_DEFAULT_THROTTLE_THRESHOLD, LogFileNotNegative);
   out->throttle.bytesPerSec =
      LogFileInt32(&src, "log.throttleBytesPerSec", LOG_FILE_DEFAULT_THROTTLE_BPS, LogFileRateValid);
   // Inside the throttle 0 means that nothing is written past the threshold. A configured 0 is
   // therefore turned into -1, no throttling, and the strict meaning is set by
   // log.noLogAfterThreshold alone.
   if (out->throttle.bytesPerSec == 0) {
      out->throttle.bytesPerSec = -1;
   }
   out->noLogAfterThreshold = LogFileLookupBool(&src, "log.noLogAfterThreshold", false, true, true);
   if (out->noLogAfterThreshold) {
      out->throttle.bytesPerSec = 0;
   }
   int32_t defaultLevel = LOG_INFO;
   if (dictionary != nullptr) {
      /* A program may give its minimum level as a number; a level key from anywhere still wins. */
      int32_t minLevel = Dictionary_GetInt32Fmt(dictionary, INT32_MIN, "%s", LogFileKeyName(&src, "log.logMinLevel").c_str());
      // INT32_MIN stands for a missing setting and falls outside this range, as does a number that
      // is not a level, so both keep the info level.
      if (minLevel >= -1 && minLevel < LOG_LEVEL_COUNT) {
         defaultLevel = minLevel;
      }
   }
   out->base.level = LogFileLookupLevel(&src, "log.fileLevel", defaultLevel, true);
   out->base.stderrLevel = LogFileLookupLevel(&src, "log.stderrLevel", -1, false);

   int folderFd = -1;
   // The folder is established even when a file name was given, and a failure ends the creation in
   // either case.
   out->directory = LogFileFolder(out->systemArea, &folderFd);
   if (out->directory == nullptr) {
      free(name);
      LogFileFree(&out->base);
      return nullptr;
   }
   if (name != nullptr) {
      out->fileName = LogFileGivenName(name);
      out->generatedName = false;
   } else {
      out->fileName = LogFileDefaultName(out);
      out->generatedName = true;
      // Ownership of the descriptor passes to the output, and setting folderFd to -1 keeps it from
      // being closed below. For a given name the descriptor is not needed and is closed there.
      out->directoryFd = folderFd;
      folderFd = -1;
   }
   free(name);
   if (folderFd != -1) {
      close(folderFd);
   }
   if (out->fileName == nullptr) {
      LogFileFree(&out->base);
      return nullptr;
   }
   const char *slash = strrchr(out->fileName, '/');
   out->leafName = slash != nullptr ? slash + 1 : out->fileName;
   return &out->base;
}

// Module numbers start at 1. A module without a setting keeps its level, while a word that is not
// a level name gives -1, the same as "none".
static void
LogFileApplyModuleFilters(const char *prefix, const LogConfigAccessors *accessors)
{
   KeySources src = {prefix, nullptr, nullptr, accessors};
   for (int32_t module = 1; module <= LOG_MODULE_COUNT; module++) {
      const char *moduleName = Log_ModuleName(module);
      if (moduleName == nullptr || moduleName[0] == '\0') {
         continue;
      }
      std::string fileKey = std::string("log.filter.minLogLevel.") + moduleName;
      std::string stderrKey = std::string("log.filter.minStderrLevel.") + moduleName;
      char *text = LogFileLookupString(&src, fileKey.c_str(), nullptr, false, true);
      if (text != nullptr) {
         Log_SetModuleLevel(module, LogFileLevelFromText(text, -1));
         free(text);
      }
      text = LogFileLookupString(&src, stderrKey.c_str(), nullptr, false, true);
      if (text != nullptr) {
         Log_SetModuleStderrLevel(module, LogFileLevelFromText(text, -1));
         free(text);
      }
   }
}

LogOutput *
Log_CreateFileOutput(const char *prefix, Dictionary *dictionary, const LogConfigAccessors *accessors, bool pruneOld)
{
   LogOutput *output = LogFileVariables(prefix, LOG_FILE_TYPE_NAME, dictionary, accessors);
   if (output == nullptr) {
      return nullptr;
   }
   // Pruning needs just the settings and the generated name, so it can run before the output is
   // added. This process is alive, which keeps its own file out of the candidates.
   if (pruneOld) {
      LogFilePruneOld(output, nullptr, nullptr);
   }
   if (!Log_AddOutput(output)) {
      Log_FreeOutput(output);
      return nullptr;
   }
   if (accessors != nullptr) {
      LogFileApplyModuleFilters(prefix, accessors);
   }
   return output;
}

LogOutput *
Log_CreateFileOutputAt(const char *prefix, const LogConfigAccessors *accessors, const char *fileName)
{
   Dictionary *dictionary = Dictionary_New();
   Dictionary_SetStringFmt(dictionary, fileName, "log.fileName");
   LogOutput *output = Log_CreateFileOutput(prefix, dictionary, accessors, false);
   // The output keeps no pointer to the dictionary, since the values were read while it was being
   // created, so the dictionary can go now.
   Dictionary_Delete(dictionary);
   return output;
}

/* Pruning. */

namespace {

struct DefaultNameTest {
   std::string pattern;
};

struct PruneCandidate {
   std::string path;
   int64_t modified;
};

}  // namespace

/* "<pattern>-<pid>...": the pid must name a single process, never 0 or a group. */
static bool
LogFileDefaultNameTest(const char *entryName, void *data, int *pid)
{
   // For the pattern "p-x", the name "p-x-42.log" gives 42, and what follows the digits is
   // ignored. "p-x-y-42.log" is rejected because no digit follows the pattern and its dash.
   // Checking the limit after each digit keeps value far from overflowing.
   const std::string &pattern = ((DefaultNameTest *)data)->pattern;
   size_t n = pattern.size();
   if (strncmp(entryName, pattern.c_str(), n) != 0 || entryName[n] != '-' ||
       !isdigit((unsigned char)entryName[n + 1])) {
      return false;
   }
   uint64_t value = 0;
   for (const char *p = entryName + n + 1; isdigit((unsigned char)*p); p++) {
      value = value * 10 + (uint64_t)(*p - '0');
      if (value > INT32_MAX) {
         return false;
      }
   }
   if (value == 0) {
      return false;
   }
   *pid = (int)value;
   return true;
}

// Removes the oldest files of dead processes beyond the keepOld most recent ones, and returns true
// only if at least one was removed. It applies to generated names alone, and a keepOld of 0 turns
// it off rather than removing everything.
bool
LogFilePruneOld(LogOutput *output, LogFileNameTest nameTest, void *data)
{
   if (!LogFileIsOurs(output)) {
      return false;
   }
   LogFileOutput *out = (LogFileOutput *)output;
   if (!out->generatedName || out->keepOld <= 0) {
      return false;
   }
   const char *slash = strrchr(out->fileName, '/');
   std::string directory = slash == nullptr ? "." : slash == out->fileName ? "/"
                                                   : std::string(out->fileName, (size_t)(slash - out->fileName));
   // Declared outside the branch because data points to it throughout the scan below.
   DefaultNameTest defaultTest;
   if (nameTest == nullptr) {
      defaultTest.pattern = std::string(LOG_FILE_NAME_PREFIX) + (out->suffix != nullptr ? "-" : "") +
                            (out->suffix != nullptr ? out->suffix : "");
      nameTest = LogFileDefaultNameTest;
      data = &defaultTest;
   }

   char **names = nullptr;
   int count = File_DirectoryEntries(directory.c_str(), &names);
   if (count < 0) {
      return false;
   }
   std::vector<PruneCandidate> dead;
   HostinfoProcessQuery *query = Hostinfo_ProcessQueryOpen();
   // Without a query the loop is skipped, but the names still have to be freed before the function
   // returns.
   for (int i = 0; query != nullptr && i < count; i++) {
      int pid;
      // Any answer other than 0 spares the file, so it becomes a candidate only when its process
      // is reported as not alive.
      if (!nameTest(names[i], data, &pid) || pid <= 0 || Hostinfo_ProcessQueryIsAlive(query, pid) != 0) {
         continue;
      }
      std::string path = directory + "/" + names[i];
      int64_t modified;
      if (File_GetTimes(path.c_str(), nullptr, nullptr, &modified, nullptr)) {
         dead.push_back(PruneCandidate{path, modified});
      }
   }
   for (int i = 0; i < count; i++) {
      free(names[i]);
   }
   free(names);
   if (query == nullptr) {
      return false;
   }
   Hostinfo_ProcessQueryClose(query);

   // This test also keeps the subtraction in the loop below from wrapping. With 8 candidates and a
   // keepOld of 6, the two with the oldest modification times are removed.
   if (dead.size() <= (size_t)out->keepOld) {
      return false;
   }
   std::sort(dead.begin(), dead.end(),
             [](const PruneCandidate &a, const PruneCandidate &b) { return a.modified < b.modified; });
   bool removed = false;
   for (size_t i = 0; i < dead.size() - (size_t)out->keepOld; i++) {
      if (File_RemoveNoFollow(dead[i].path.c_str()) == 0) {
         removed = true;
      }
   }
   return removed;
}

/* Queries. */

const char *
Log_GetFileOutputPath(LogOutput *output)
{
   // The path belongs to the output and is valid only until the output is freed.
   return LogFileIsOurs(output) ? ((LogFileOutput *)output)->fileName : nullptr;
}

// Hands out a copy of the record that shares the output's own descriptor. A rotation may close
// that descriptor, so the caller must neither close it nor keep it across later writes.
bool
Log_GetFileOutputDescriptor(LogOutput *output, FileIODescriptor *file)
{
   if (!LogFileIsOurs(output) || !FileIO_IsOpen(&((LogFileOutput *)output)->file)) {
      return false;
   }
   *file = ((LogFileOutput *)output)->file;
   return true;
}

// Gives the values in use, not those configured: a rotate size that was too small appears raised
// to the minimum, and a configured rate of 0 as -1 or, with log.noLogAfterThreshold, as 0.
bool
Log_GetFileOutputSettings(LogOutput *output, LogFileOutputSettings *settings)
{
   if (!LogFileIsOurs(output)) {
      return false;
   }
   const LogFileOutput *out = (const LogFileOutput *)output;
   settings->keepOld = out->keepOld;
   settings->rotateSize = out->rotateSize;
   settings->throttleThreshold = (int32_t)out->throttle.threshold;
   settings->throttleBytesPerSec = out->throttle.bytesPerSec;
   settings->useTimeStamps = out->useTimeStamps;
   settings->useMilliseconds = out->useMilliseconds;
   settings->useThreadName = out->useThreadName;
   settings->useLevelDesignator = out->useLevelDesignator;
   settings->useOpId = out->useOpId;
   settings->append = out->append;
   settings->syncAfterWrite = out->syncAfterWrite;
   settings->fastRotation = out->fastRotation;
   return true;
}

static bool
LogFileFirstPath(LogOutput *output, void *data)
{
   // Other kinds of output leave the caller's pointer untouched, so Log_GetFileName returns null
   // when no file output is found.
   if (!LogFileIsOurs(output)) {
      return false;
   }
   *(const char **)data = ((LogFileOutput *)output)->fileName;
   return true;
}

const char *
Log_GetFileName(void)
{
   const char *path = nullptr;
   Log_ForEachOutput(LogFileFirstPath, &path);
   return path;
}
