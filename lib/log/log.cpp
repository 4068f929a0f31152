/*
 * Formats log messages, filters them by level and module, and hands them to standard error and to
 * the registered outputs. The emit functions all end in Log_EmitV, which checks levels, formats,
 * masks, and then delivers under the recursive logLock. Messages that arrive while no output is
 * registered, or while the thread is already inside the facility, wait in a ring; adding the first
 * output or the next outermost emit replays them in order. The state is kept in one LogFacility,
 * set up on first use by LogGetFacility. The write and flush callbacks of outputs run with logLock
 * taken, while attach and free are called outside it.
 */
#include "log/log.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>

#include "lock/mxuser.h"
#include "misc/thread.h"
#include "misc/strutil.h"
#include "misc/utilMem.h"
#include "string/str.h"

/* Level table; levels 24 to 31 show with the entry of level 5. */
#define LOG_LEVELS(XX)                                                                                        \
   XX(0, "audit", "No") XX(1, "panic", "Cr") XX(2, "error", "Er") XX(3, "warning", "Wa")                     \
   XX(4, "notice", "No") XX(5, "info", "In") XX(6, "verbose", "In") XX(7, "trivia", "In")                    \
   XX(8, "debug", "Db") XX(9, "debug1", "Db") XX(10, "debug2", "Db") XX(11, "debug3", "Db")                  \
   XX(12, "debug4", "Db") XX(13, "debug5", "Db") XX(14, "debug6", "Db") XX(15, "debug7", "Db")               \
   XX(16, "debug8", "Db") XX(17, "debug9", "Db") XX(18, "debug10", "Db") XX(19, "debug11", "Db")             \
   XX(20, "debug12", "Db") XX(21, "debug13", "Db") XX(22, "debug14", "Db") XX(23, "debug15", "Db")

// Log_LevelEntry indexes this table by level number, so the entries must stay in ascending order
// without gaps.
static const LogLevelEntry gLevelTable[LOG_LEVEL_COUNT] = {
#define LOG_LEVEL_ENTRY(n, name, designator) {name, designator, n},
   LOG_LEVELS(LOG_LEVEL_ENTRY)
#undef LOG_LEVEL_ENTRY
};

/*
 * The components that route their messages through a module of their own;
 * module number = index + 1. The rest of the 314 slots are unnamed.
 */
static const char *const gModuleNames[] = {
   "lock", "poll", "signal", "file", "fileIO", "fileLock", "log", "config", "dict", "msg",
   "timeutil", "posix", "hostinfo", "unicode", "codeset", "ssl", "asyncsocket", "http", "websocket", "html5mmr",
};

namespace {

// The level limits of one module, for outputs and for standard error. A line passes when its level
// is not above the limit, so the starting value of -1 lets no line with this module number
// through, except at level 0, which ignores module limits.
struct ModuleEntry {
   std::atomic<int32_t> fileLevel;
   std::atomic<int32_t> stderrLevel;
};

// Records go in and out of the ring as raw bytes of this size, so LogMessageRecord must remain a
// type that can be copied with memcpy.
const size_t kRecordSize = sizeof(LogMessageRecord);

}  // namespace

// A circular byte buffer of messages. Each message is a two-byte length, the raw record and the
// text without its NUL; the length counts record and text but not itself. The ring has no lock of
// its own: the facility's ring is used under logLock.
struct LogRing {
   uint8_t *storage;
   size_t writePos;
   size_t readPos;
   // Bytes occupied, length fields included. It tells an empty ring from one with data when
   // readPos and writePos are equal, and LogRing_Append keeps it below size.
   size_t used;
   size_t size;
};

struct LogFacility {
   // Null until the first LogLock; LogGetLock creates it and publishes it atomically.
   MXUserRecLock *lock;
   std::atomic<bool> lockingDisabled;
   // Above zero while a thread is creating logLock. Log_EmitV drops lines from all threads during
   // that time.
   std::atomic<int32_t> lockCreations;
   // How many times the holder of logLock has entered it through LogLock; a value above 1 means a
   // nested call. It is not counted while locking is disabled.
   int32_t depth;
   std::atomic<int32_t> defaultFileLevel;
   std::atomic<int32_t> defaultStderrLevel;
   // Holds the large format buffer while it is free and null while one Log_EmitV call has it, so
   // taking it is a single atomic exchange.
   std::atomic<char *> largeBufferSlot;
   LogRing ring;
   // The first numOutputs slots are in use, without gaps. Slot 0 matters beyond its order: its
   // stderrLevel becomes the default for standard error.
   LogOutput *outputs[LOG_MAX_OUTPUTS];
   // Changed under logLock, but with atomic stores, because Log_IsLevelEnabled and Log_HasOutputs
   // read it without the lock.
   uint32_t numOutputs;
   LogOpIdHook opIdHook;
   ModuleEntry modules[LOG_MODULE_COUNT];
};

static char gLargeBuffer[LOG_LARGE_BUFFER_SIZE];
static uint8_t gRingStorage[LOG_RING_SIZE];
// Kept apart from gLargeBuffer because the replay runs inside Log_EmitV, whose own text may be in
// gLargeBuffer and is written only after the replay.
static char gReplayBuffer[LOG_LARGE_BUFFER_SIZE];

static LogFacility *LogGetFacility(void);

static LogFacility gFacility;
static std::atomic<bool> gFacilityReady{false};
static pthread_once_t gFacilityOnce = PTHREAD_ONCE_INIT;

// Sets only the fields whose starting value is not zero; static storage already gives a null lock,
// an empty ring and no outputs. The ready flag is stored last, so a thread that sees it also sees
// the finished fields.
static void
LogInitFacility(void)
{
   gFacility.defaultFileLevel.store(LOG_INFO);
   gFacility.defaultStderrLevel.store(-1);
   gFacility.largeBufferSlot.store(gLargeBuffer);
   gFacility.ring.storage = gRingStorage;
   gFacility.ring.size = sizeof gRingStorage;
   for (ModuleEntry &m : gFacility.modules) {
      m.fileLevel.store(-1);
      m.stderrLevel.store(-1);
   }
   gFacilityReady.store(true);
}

// Answers the facility, initialized on the first call. Once the flag is set, the acquire load is
// the whole cost; before that, pthread_once runs the setup once and makes concurrent first callers
// wait for it.
static LogFacility *
LogGetFacility(void)
{
   if (!gFacilityReady.load(std::memory_order_acquire)) {
      pthread_once(&gFacilityOnce, LogInitFacility);
   }
   return &gFacility;
}

/* logLock. */

static MXUserRecLock *
LogGetLock(LogFacility *f)
{
   MXUserRecLock *lock = __atomic_load_n(&f->lock, __ATOMIC_ACQUIRE);
   if (lock != nullptr) {
      return lock;
   }
   /* The lock module may log while it creates the lock: such lines are dropped, not recursed into. */
   f->lockCreations.fetch_add(1);
   // Several threads may reach this point together and each create a lock. The exchange lets one
   // of them win; a loser gives up its own lock and takes the winner's, which the failed exchange
   // has left in `expected`.
   MXUserRecLock *fresh = MXUser_CreateRecLock("logLock", RANK_logLock);
   MXUserRecLock *expected = nullptr;
   if (__atomic_compare_exchange_n(&f->lock, &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      lock = fresh;
      tzset();
   } else {
      MXUser_ReleaseRecLockRef(fresh);
      lock = expected;
   }
   f->lockCreations.fetch_sub(1);
   return lock;
}

// Enters logLock, creating it when needed, and counts the nesting. The lock is recursive, so an
// output that logs from its write callback gets in again with depth 2, which Log_EmitV uses to
// detect the nesting.
static void
LogLock(LogFacility *f)
{
   if (f->lockingDisabled.load()) {
      return;
   }
   MXUser_AcquireRecLock(LogGetLock(f));
   f->depth++;
}

static void
LogUnlock(LogFacility *f)
{
   if (f->lockingDisabled.load()) {
      return;
   }
   // The depth is guarded by the lock, so it has to go down before the release.
   f->depth--;
   MXUser_ReleaseRecLock(f->lock);
}

/* Levels. */

const LogLevelEntry *
Log_LevelEntry(int32_t level)
{
   if (level < 0 || level > 31) {
      return nullptr;
   }
   // Levels 24 to 31 fit in the five level bits of a routing but have no entry. Level 27, for
   // example, answers the entry of LOG_INFO, while the caller keeps 27 as the number to compare.
   return &gLevelTable[level < LOG_LEVEL_COUNT ? level : LOG_INFO];
}

// Finds a level by its full name without regard to case; null for a null or unknown name.
const LogLevelEntry *
Log_LevelByName(const char *name)
{
   if (name == nullptr) {
      return nullptr;
   }
   for (const LogLevelEntry &e : gLevelTable) {
      if (strcasecmp(e.name, name) == 0) {
         return &e;
      }
   }
   return nullptr;
}

/* Under logLock. */
static void
LogRecomputeDefaults(LogFacility *f)
{
   // Without outputs the default admits lines up to LOG_INFO, so that early messages are collected
   // in the ring for the first output.
   if (f->numOutputs == 0) {
      f->defaultFileLevel.store(LOG_INFO);
      f->defaultStderrLevel.store(-1);
      return;
   }
   // The default must admit whatever the most verbose output wants. With outputs at levels 3 and 5
   // it becomes 5, and LogOutputTakes later keeps level 4 and 5 lines from the first. A default
   // set through module 0 lasts only until the next recomputation.
   int32_t highest = f->outputs[0]->level;
   for (uint32_t i = 1; i < f->numOutputs; i++) {
      if (f->outputs[i]->level > highest) {
         highest = f->outputs[i]->level;
      }
   }
   f->defaultFileLevel.store(highest);
   f->defaultStderrLevel.store(f->outputs[0]->stderrLevel);
}

// Answers the 1-based number of a named module, matching case exactly, or -1 for a null or unknown
// name. Number 0 stands for the defaults and is not returned here.
int32_t
Log_ModuleNumber(const char *moduleName)
{
   if (moduleName == nullptr) {
      return -1;
   }
   for (size_t i = 0; i < sizeof gModuleNames / sizeof gModuleNames[0]; i++) {
      if (strcmp(gModuleNames[i], moduleName) == 0) {
         return (int32_t)i + 1;
      }
   }
   return -1;
}

// Null means the number is out of range; an empty string means it is valid but has no name, as
// with 0 and the slots past the end of gModuleNames.
const char *
Log_ModuleName(int32_t module)
{
   if (module < 0 || module > LOG_MODULE_COUNT) {
      return nullptr;
   }
   if (module == 0 || (size_t)module > sizeof gModuleNames / sizeof gModuleNames[0]) {
      return "";
   }
   return gModuleNames[module - 1];
}

// Module 0 reads the facility's defaults, and higher numbers read slot module - 1. A result of -1
// can be a stored limit as well as the answer for a number out of range.
static int32_t
LogGetLevel(int32_t module, bool stderrLevel)
{
   LogFacility *f = LogGetFacility();
   if (module < 0 || module > LOG_MODULE_COUNT) {
      return -1;
   }
   if (module == 0) {
      return stderrLevel ? f->defaultStderrLevel.load() : f->defaultFileLevel.load();
   }
   ModuleEntry &m = f->modules[module - 1];
   return stderrLevel ? m.stderrLevel.load() : m.fileLevel.load();
}

// Stores a limit for one module, or the default for module 0, and answers the level it was given,
// or -1 when the module is out of range. The level itself is not checked.
static int32_t
LogSetLevel(int32_t module, int32_t level, bool stderrLevel)
{
   LogFacility *f = LogGetFacility();
   if (module < 0 || module > LOG_MODULE_COUNT) {
      return -1;
   }
   LogLock(f);
   if (module == 0) {
      (stderrLevel ? f->defaultStderrLevel : f->defaultFileLevel).store(level);
   } else {
      ModuleEntry &m = f->modules[module - 1];
      (stderrLevel ? m.stderrLevel : m.fileLevel).store(level);
   }
   LogUnlock(f);
   return level;
}

int32_t
Log_GetModuleLevel(int32_t module)
{
   return LogGetLevel(module, false);
}

int32_t
Log_GetModuleStderrLevel(int32_t module)
{
   return LogGetLevel(module, true);
}

int32_t
Log_SetModuleLevel(int32_t module, int32_t level)
{
   return LogSetLevel(module, level, false);
}

int32_t
Log_SetModuleStderrLevel(int32_t module, int32_t level)
{
   return LogSetLevel(module, level, true);
}

// Lets a caller find out cheaply, without logLock, whether outputs would be offered a line. A
// routing holds the level in its low five bits and the module above them: 98 is module 3, level 2.
// Standard error limits are not considered, and the answer is false while no output is registered,
// although Log_EmitV would then still keep an admitted line in the ring.
bool
Log_IsLevelEnabled(uint32_t routing)
{
   LogFacility *f = LogGetFacility();
   uint32_t module = routing >> 5;
   int32_t level = (int32_t)(routing & 31);
   if (module > LOG_MODULE_COUNT) {
      return false;
   }
   if (__atomic_load_n(&f->numOutputs, __ATOMIC_RELAXED) == 0) {
      return false;
   }
   // Level 0 passes whatever the limits are, as it does in Log_EmitV.
   if (level == 0) {
      return true;
   }
   int32_t fileLevel = module != 0 ? f->modules[module - 1].fileLevel.load() : f->defaultFileLevel.load();
   return fileLevel >= level;
}

/* Time stamps. */

namespace {

/* The last stamp made outside a signal handler: reused within its second, and for the handler's stamps. */
struct RememberedStamp {
   // False while the other fields are being changed, and before the first stamp on this thread.
   bool valid;
   struct tm when;
   int64_t secs;
   char text[sizeof(((LogTimeStamp *)nullptr)->dateTime)];  // the date and time of `when`
   size_t textLength;
};
thread_local RememberedStamp tRemembered;

}  // namespace

/* Writes value as exactly width decimal digits (value below 10^width), answers the end. */
static char *
LogPutDigits(char *out, unsigned value, int width)
{
   // Fills from the right, since the remainder gives the last digit first: 7 with width 3 becomes
   // "007".
   for (int i = width - 1; i >= 0; i--) {
      out[i] = (char)('0' + value % 10);
      value /= 10;
   }
   return out + width;
}

/* "%04d-%02d-%02dT%02d:%02d:%02d" of the broken-down time; answers the length. */
static size_t
LogFormatDateTime(const struct tm *tm, char *out, size_t size)
{
   int year = tm->tm_year + 1900;
   // The quick path below writes 19 characters and a NUL, hence the 20, and has room for four year
   // digits only. Other cases go through snprintf, whose result is reduced to the length really
   // stored.
   if (year < 0 || year > 9999 || size < 20) {
      int n = snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d", year, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour,
                       tm->tm_min, tm->tm_sec);
      return n < 0 ? 0 : (size_t)n < size ? (size_t)n : size - 1;
   }
   char *p = LogPutDigits(out, (unsigned)year, 4);
   *p++ = '-';
   p = LogPutDigits(p, (unsigned)(tm->tm_mon + 1), 2);
   *p++ = '-';
   p = LogPutDigits(p, (unsigned)tm->tm_mday, 2);
   *p++ = 'T';
   p = LogPutDigits(p, (unsigned)tm->tm_hour, 2);
   *p++ = ':';
   p = LogPutDigits(p, (unsigned)tm->tm_min, 2);
   *p++ = ':';
   p = LogPutDigits(p, (unsigned)tm->tm_sec, 2);
   *p = '\0';
   return (size_t)(p - out);
}

// Fills the date, milliseconds and zone texts of a stamp in UTC. Normal code formats the date once
// per second and thread and copies it afterwards; a signal handler works from the remembered
// second instead.
static void
LogMakeTimeStamp(LogTimeStamp *stamp)
{
   struct timeval tv;
   gettimeofday(&tv, nullptr);
   int64_t nowMs = (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;

   if (!Thread_InSignalHandler()) {
      // Lines come many to a second: the date and time text is made once per second and thread.
      if (!tRemembered.valid || tRemembered.secs != tv.tv_sec) {
         // A signal handler on this thread may read the stamp meanwhile: it sees none while it changes.
         struct tm tm;
         gmtime_r(&tv.tv_sec, &tm);
         // The handler runs on this same thread, so only the compiler's ordering matters. The
         // signal fences keep the field writes between the two changes of `valid`; without them a
         // handler could find it true beside a half-written stamp.
         tRemembered.valid = false;
         std::atomic_signal_fence(std::memory_order_seq_cst);
         tRemembered.when = tm;
         tRemembered.secs = tv.tv_sec;
         tRemembered.textLength = LogFormatDateTime(&tm, tRemembered.text, sizeof tRemembered.text);
         std::atomic_signal_fence(std::memory_order_seq_cst);
         tRemembered.valid = true;
      }
      // The extra byte copies the NUL that follows the remembered text.
      memcpy(stamp->dateTime, tRemembered.text, tRemembered.textLength + 1);
      stamp->msecs[0] = '.';
      LogPutDigits(stamp->msecs + 1, (unsigned)(tv.tv_usec / 1000), 3);
      stamp->msecs[4] = '\0';
      stamp->zone[0] = 'Z';
      stamp->zone[1] = '\0';
      return;
   }

   /*
    * gmtime_r is not safe here: show the remembered second and the time
    * elapsed since its start, so that the two add up to the real time.
    */
   const struct tm &tm = tRemembered.when;
   // With the remembered second at 100 and the clock at 102.345, this is 2345 ms, and the stamp
   // ends in "Z[+2.345]". With no valid stamp the elapsed time is shown as zero.
   int64_t elapsedMs = tRemembered.valid ? nowMs - tRemembered.secs * 1000 : 0;
   // The wall clock can be set back between the two readings; a negative offset is shown as zero.
   if (elapsedMs < 0) {
      elapsedMs = 0;
   }
   char wide[96];
   // The opening bracket and the whole seconds go into dateTime, and the closing bracket into
   // zone. The text therefore stays well formed without the milliseconds too: "Z[+2]".
   snprintf(wide, sizeof wide, "%04d-%02d-%02dT%02d:%02d:%02d%s[+%ld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, "Z",
            (long)(elapsedMs / 1000));
   size_t keep = strnlen(wide, sizeof stamp->dateTime - 1);
   memcpy(stamp->dateTime, wide, keep);
   stamp->dateTime[keep] = '\0';
   snprintf(stamp->msecs, sizeof stamp->msecs, ".%03ld", (long)(elapsedMs % 1000));
   snprintf(stamp->zone, sizeof stamp->zone, "]");
}

// Writes the current time into the caller's buffer, cut to fit when size is too small.
void
Log_TimeStampText(bool withMsecs, char *buffer, size_t size)
{
   LogTimeStamp stamp;
   LogMakeTimeStamp(&stamp);
   if (withMsecs) {
      snprintf(buffer, size, "%s%s%s", stamp.dateTime, stamp.msecs, stamp.zone);
   } else {
      snprintf(buffer, size, "%s%s", stamp.dateTime, stamp.zone);
   }
}

namespace {

/*
 * Appends the texts and a NUL when they fit before the buffer's last byte,
 * as a format of them would; false when they do not (what was copied by then
 * does not count: the caller formats the part the slow way, which reports it).
 */
bool
LogAppendTexts(char *buffer, size_t size, size_t *used, std::initializer_list<const char *> texts)
{
   char *p = buffer + *used;
   const char *last = buffer + size - 1;
   for (const char *text : texts) {
      for (; *text != '\0'; text++) {
         if (p == last) {
            return false;
         }
         *p++ = *text;
      }
   }
   *p = '\0';
   *used = (size_t)(p - buffer);
   return true;
}

}  // namespace

/*
 * Every part is copied by hand, byte for byte what its format gives; one that
 * does not fit goes through Str_FormatOrDie, which ends the process as the
 * format would.
 */
void
Log_FormatLinePrefix(bool timeStamps, bool msecs, bool designator, bool threadName, bool opId,
                     const LogMessageRecord *record, char *buffer, size_t size)
{
   size_t used = 0;
   if (size == 0) {
      return;
   }
   buffer[0] = '\0';
   const LogTimeStamp *ts = &record->timeStamp;
// Formats at the current end of the buffer and moves *used on by the length. A failed
// LogAppendTexts leaves *used alone, so the piece starts again at the same place.
#define LogAppendPiece(buffer, size, used, ...) \
   (*(used) += (size_t)Str_FormatOrDie((buffer) + *(used), (size) - *(used), __VA_ARGS__))
   if (timeStamps) {
      if (msecs) {
         if (!LogAppendTexts(buffer, size, &used, {ts->dateTime, ts->msecs, ts->zone, " "})) {
            LogAppendPiece(buffer, size, &used, "%s%s%s ", ts->dateTime, ts->msecs, ts->zone);
         }
      } else if (!LogAppendTexts(buffer, size, &used, {ts->dateTime, ts->zone, " "})) {
         LogAppendPiece(buffer, size, &used, "%s%s ", ts->dateTime, ts->zone);
      }
   }
   if (designator) {
      int32_t level = record->entry->level;
      // Gives the two digits that "%02d" would: level 8 appears as "Db(08) ", and as "Db(08)+ " on
      // the later lines of a message. A level outside 0 to 99 takes the slow path.
      char digits[3] = {(char)('0' + level / 10 % 10), (char)('0' + level % 10), '\0'};
      if (level < 0 || level > 99 ||
          !LogAppendTexts(buffer, size, &used,
                          {record->entry->designator, "(", digits, record->continuation ? ")+ " : ") "})) {
         LogAppendPiece(buffer, size, &used, "%s(%02d)%s ", record->entry->designator, record->entry->level,
                        record->continuation ? "+" : "");
      }
   }
   if (threadName && !LogAppendTexts(buffer, size, &used, {record->threadName, " "})) {
      LogAppendPiece(buffer, size, &used, "%s ", record->threadName);
   }
   // An empty operation ID is shown as "-", so the column is present whenever it is asked for.
   const char *id = record->opId[0] != '\0' ? record->opId : "-";
   if (opId && !LogAppendTexts(buffer, size, &used, {id, " "})) {
      LogAppendPiece(buffer, size, &used, "%s ", id);
   }
#undef LogAppendPiece
}

/* Rings. */

LogRing *
LogRing_Create(size_t size)
{
   LogRing *ring = (LogRing *)calloc(1, sizeof *ring);
   if (ring == nullptr) {
      return nullptr;
   }
   // The positions and the used count start at zero through calloc. If the storage cannot be had,
   // the half-built ring is released and the caller gets null.
   ring->storage = (uint8_t *)malloc(size);
   if (ring->storage == nullptr) {
      free(ring);
      return nullptr;
   }
   ring->size = size;
   return ring;
}

void
LogRing_Free(LogRing *ring)
{
   if (ring != nullptr) {
      free(ring->storage);
      free(ring);
   }
}

void
LogRing_Reset(LogRing *ring)
{
   ring->writePos = 0;
   ring->readPos = 0;
   ring->used = 0;
}

// Copies bytes in at writePos, in two parts when they cross the end. With size 10, writePos 8 and
// length 5, two bytes go to the end, three to the start, and writePos becomes 3. The caller must
// have made room: nothing is checked here.
static void
LogRingPut(LogRing *ring, const void *data, size_t length)
{
   const uint8_t *bytes = (const uint8_t *)data;
   size_t first = ring->size - ring->writePos < length ? ring->size - ring->writePos : length;
   memcpy(ring->storage + ring->writePos, bytes, first);
   memcpy(ring->storage, bytes + first, length - first);
   ring->writePos = (ring->writePos + length) % ring->size;
   ring->used += length;
}

// Removes length bytes from the read end, with the same wrap as LogRingPut. Null data skips the
// copy and just discards the bytes. At least length bytes must be in use.
static void
LogRingGet(LogRing *ring, void *data, size_t length)
{
   uint8_t *bytes = (uint8_t *)data;
   size_t first = ring->size - ring->readPos < length ? ring->size - ring->readPos : length;
   if (bytes != nullptr) {
      memcpy(bytes, ring->storage + ring->readPos, first);
      memcpy(bytes + first, ring->storage, length - first);
   }
   ring->readPos = (ring->readPos + length) % ring->size;
   ring->used -= length;
}

// Reads the length field of the oldest message without removing it. The two bytes are fetched one
// by one because the field may lie across the end of the storage. The ring must not be empty.
static size_t
LogRingPeekLength(LogRing *ring)
{
   uint8_t bytes[2];
   bytes[0] = ring->storage[ring->readPos];
   bytes[1] = ring->storage[(ring->readPos + 1) % ring->size];
   uint16_t length;
   memcpy(&length, bytes, sizeof length);
   return length;
}

// Adds one message, dropping the oldest ones when space is short. A message that could not fit
// even in an empty ring, or whose text would not fit the replay buffer with its NUL, is left out
// before anything is dropped.
void
LogRing_Append(LogRing *ring, const LogMessageRecord *record, size_t length, const char *text)
{
   size_t whole = sizeof(uint16_t) + kRecordSize + length;
   if (length >= LOG_LARGE_BUFFER_SIZE || whole >= ring->size) {
      return;
   }
   // Old messages go whole, so readPos stays on a length field. With size 1000, used 900 and 120
   // bytes to add, only 100 are free, and messages are dropped until more than 120 are. This ends
   // because an empty ring has more than enough room.
   while (ring->used > 0 && ring->size - ring->used <= whole) {
      LogRingGet(ring, nullptr, sizeof(uint16_t) + LogRingPeekLength(ring));
   }
   uint16_t stored = (uint16_t)(kRecordSize + length);
   LogRingPut(ring, &stored, sizeof stored);
   LogRingPut(ring, record, kRecordSize);
   LogRingPut(ring, text, length);
}

// Moves the oldest message out; false when there is none. The text gets a NUL, so the caller's
// buffer needs length + 1 bytes, and LOG_LARGE_BUFFER_SIZE is enough for whatever LogRing_Append
// accepts.
bool
LogRing_Take(LogRing *ring, LogMessageRecord *record, char *text, size_t *length)
{
   if (ring->used == 0) {
      return false;
   }
   size_t stored = LogRingPeekLength(ring);
   LogRingGet(ring, nullptr, sizeof(uint16_t));
   LogRingGet(ring, record, kRecordSize);
   *length = stored - kRecordSize;
   LogRingGet(ring, text, *length);
   text[*length] = '\0';
   return true;
}

/* Dispatch. */

static bool
LogOutputTakes(const LogOutput *output, const LogMessageRecord *record)
{
   // A negative level turns an output off altogether. Otherwise a line admitted by its module's
   // own limit passes the output's level too: an output at 3 still takes a level 8 line that its
   // module let through.
   return output->level >= 0 && (output->level >= record->level || record->admittedByModule);
}

/* Under logLock. */
static void
LogWriteToOutputs(LogFacility *f, LogMessageRecord *record, size_t length, const char *text)
{
   // Outputs that want whole messages are served first, before the loop below sets the record's
   // continuation flag.
   bool anyLineTaker = false;
   for (uint32_t i = 0; i < f->numOutputs; i++) {
      LogOutput *o = f->outputs[i];
      if (!o->wholeMessages) {
         anyLineTaker = true;
      } else if (LogOutputTakes(o, record)) {
         o->write(o, record, length, text);
      }
   }
   if (!anyLineTaker || length == 0) {
      return;
   }
   const char *line = text;
   const char *end = text + length;
   // Each line keeps its line feed, so "a\nb\n" is written as two pieces of two bytes, the second
   // marked as a continuation. A piece points into the full text and has no NUL after it; outputs
   // must go by the length.
   while (line < end) {
      const char *lf = (const char *)memchr(line, '\n', (size_t)(end - line));
      const char *next = lf != nullptr ? lf + 1 : end;
      for (uint32_t i = 0; i < f->numOutputs; i++) {
         LogOutput *o = f->outputs[i];
         if (!o->wholeMessages && LogOutputTakes(o, record)) {
            o->write(o, record, (size_t)(next - line), line);
         }
      }
      record->continuation = true;
      line = next;
   }
}

// Delivers the waiting messages oldest first, with the stamps and thread names they were logged
// with; the outputs' present levels decide who takes them. Called under logLock, which also guards
// gReplayBuffer. A nested line logged by an output during the replay joins the ring and is taken
// by the same loop.
static void
LogReplayRing(LogFacility *f)
{
   LogMessageRecord record;
   size_t length;
   while (LogRing_Take(&f->ring, &record, gReplayBuffer, &length)) {
      LogWriteToOutputs(f, &record, length, gReplayBuffer);
   }
}

// Fills the record that goes with a message. The entry points into the static level table and the
// names are held in the record itself, so its bytes can wait in the ring after the call. Called
// under logLock, which guards the operation ID hook.
static void
LogBuildRecord(LogFacility *f, LogMessageRecord *record, LogLevels levels, int32_t level, bool byModule)
{
   memset(record, 0, sizeof *record);
   record->levels = levels;
   record->entry = Log_LevelEntry(level);
   record->level = level;
   record->admittedByModule = byModule;
   LogMakeTimeStamp(&record->timeStamp);
   const char *name = Thread_CurrentName();
   if (name[0] == '\0') {
      name = "*UNKNOWN*";
   }
   size_t nameLength = strnlen(name, sizeof record->threadName - 1);
   memcpy(record->threadName, name, nameLength);
   record->threadName[nameLength] = '\0';
   if (f->opIdHook != nullptr && f->opIdHook(LOG_OPID_SIZE, record->opId)) {
      record->opId[LOG_OPID_SIZE - 1] = '\0';
   }
}

/*
 * Cuts a text that did not fit back to at most limit - 2 bytes, ending on a
 * character boundary, and ends it with a line feed.
 */
static size_t
LogCutAtCharacter(char *buffer, size_t limit)
{
   size_t end = strnlen(buffer, limit - 1);
   if (end > limit - 2) {
      // Continuation bytes of UTF-8 are 0x80 to 0xBF, so this steps back to the start of the
      // character that was cut. With limit 10, nine bytes of text and a two-byte character at 7,
      // `end` goes from 8 to 7; the line feed replaces the lead byte and the result is 8.
      end = limit - 2;
      while (end > 0 && ((unsigned char)buffer[end] & 0xC0) == 0x80) {
         end--;
      }
   }
   buffer[end] = '\n';
   buffer[end + 1] = '\0';
   return end + 1;
}

/*
 * Whether the locale's lower-case table maps only "t" and "T" to "t", so that
 * a scan for those two bytes finds every place the tag can start. Checked
 * once per table (a locale change brings another).
 */
static bool
LogOnlyTeesLowerToT(const int32_t *lower)
{
   static std::atomic<const int32_t *> checked{nullptr};
   // Only a table that passed is remembered. One that fails is checked again on each call, and
   // LogMaskTag then looks at every position.
   if (checked.load(std::memory_order_relaxed) == lower) {
      return true;
   }
   for (int c = 0; c < 256; c++) {
      if ((lower[c] == 't') != (c == 't' || c == 'T')) {
         return false;
      }
   }
   checked.store(lower, std::memory_order_relaxed);
   return true;
}

/* The index of the first "t" or "T" in text[from, limit), or limit; eight bytes at a time. */
static size_t
LogNextTee(const char *text, size_t from, size_t limit)
{
   // For a word x, (x - ones) & ~x & highs is nonzero exactly when some byte of x is zero. It need
   // not tell which byte, so the loop after this one finds the place, whatever the byte order.
   // `from` must not exceed limit, or the unsigned difference would wrap.
   const uint64_t ones = 0x0101010101010101ULL;
   const uint64_t highs = 0x8080808080808080ULL;
   size_t i = from;
   for (; limit - i >= 8; i += 8) {
      uint64_t word;
      memcpy(&word, text + i, sizeof word);
      // A byte is "t" or "T" exactly when it reads "t" with the 0x20 bit set; then x has a zero byte there.
      uint64_t x = (word | 0x2020202020202020ULL) ^ 0x7474747474747474ULL;
      if (((x - ones) & ~x & highs) != 0) {
         break;
      }
   }
   while (i < limit && (text[i] | 0x20) != 't') {
      i++;
   }
   return i;
}

// Overwrites each "tsy", in either case, with "***" in place: "A Tsy b" becomes "A *** b". The
// length does not change, so the caller's count and final line feed stay right.
static void
LogMaskTag(char *text, size_t length)
{
   // The table tolower() reads, looked up in place: this runs over every byte of every line.
   const int32_t *lower = *__ctype_tolower_loc();
   bool skipToTees = LogOnlyTeesLowerToT(lower);
   size_t i = 0;
   // At least three bytes must remain for a match. This also keeps the look-ahead at i + 1 and i +
   // 2 inside the text.
   while (length - i > 2) {
      if (skipToTees) {
         i = LogNextTee(text, i, length - 2);
         if (length - i <= 2) {
            break;
         }
      }
      if (lower[(unsigned char)text[i]] == 't' && lower[(unsigned char)text[i + 1]] == 's' &&
          lower[(unsigned char)text[i + 2]] == 'y') {
         memcpy(text + i, "***", 3);
         i += 3;
      } else {
         i++;
      }
   }
}

// Carries a message from level check to delivery. The caller's errno is restored on each way out,
// so a log call can stand between a failing call and the use of its error. Limits are read without
// the lock, and a line that nobody wants returns before it is formatted.
void
Log_EmitV(uint32_t routing, const char *fmt, va_list args)
{
   int savedErrno = errno;
   LogFacility *f = LogGetFacility();
   if (f->lockCreations.load() > 0) {
      errno = savedErrno;
      return;
   }

   int32_t level = (int32_t)(routing & 31);
   uint32_t module = routing >> 5;
   bool byModule = false;
   LogLevels levels;
   bool toStderr;
   bool toOutputs;
   // Level 0 and module numbers out of range use the defaults. Only a valid module's own limits
   // set byModule, which later lets the line past the level of each output that is not turned off.
   if (level != 0 && module >= 1 && module <= LOG_MODULE_COUNT) {
      levels.fileLevel = f->modules[module - 1].fileLevel.load(std::memory_order_relaxed);
      levels.stderrLevel = f->modules[module - 1].stderrLevel.load(std::memory_order_relaxed);
      byModule = true;
   } else {
      levels.fileLevel = f->defaultFileLevel.load(std::memory_order_relaxed);
      levels.stderrLevel = f->defaultStderrLevel.load(std::memory_order_relaxed);
   }
   // Level 0 goes to the outputs whatever the limits are, and not to standard error.
   if (level == 0) {
      toStderr = false;
      toOutputs = true;
   } else {
      if (level > levels.fileLevel && level > levels.stderrLevel) {
         errno = savedErrno;
         return;
      }
      toStderr = levels.stderrLevel >= level;
      toOutputs = levels.fileLevel >= level;
   }

   /* One spare byte beyond the formatting limit leaves room for the line feed. */
   char small[LOG_SMALL_BUFFER_SIZE + 1];
   char *text = small;
   char *large = nullptr;
   size_t length;
   va_list copy;
   // The arguments may be walked twice, once for each buffer, so each formatting run uses a fresh
   // copy.
   va_copy(copy, args);
   int n = Str_VFormat(small, LOG_SMALL_BUFFER_SIZE, fmt, copy);
   va_end(copy);
   if (n >= 0) {
      length = (size_t)n;
   } else {
      // Takes the shared large buffer if it is free. When another call has it, the text is
      // formatted into the small buffer again and cut, so no caller waits or allocates here.
      large = f->largeBufferSlot.exchange(nullptr);
      size_t limit = LOG_SMALL_BUFFER_SIZE;
      if (large != nullptr) {
         text = large;
         limit = LOG_LARGE_BUFFER_SIZE - 1;
      }
      va_copy(copy, args);
      // Leaves an empty string for LogCutAtCharacter to measure should the formatting write
      // nothing.
      text[0] = '\0';
      n = Str_VFormat(text, limit, fmt, copy);
      va_end(copy);
      if (n >= 0) {
         length = (size_t)n;
      } else {
         length = LogCutAtCharacter(text, limit);
      }
   }
   // Each message ends in a line feed. The formatting limit is one below the size of either
   // buffer, so the line feed and the NUL always fit.
   if (length == 0 || text[length - 1] != '\n') {
      text[length++] = '\n';
      text[length] = '\0';
   }
   LogMaskTag(text, length);

   /*
    * A signal handler that interrupted this thread inside the facility must
    * not touch the ring or the outputs halfway through their update: its
    * line goes straight to standard error when it is meant for it, else it is
    * dropped.
    */
   MXUserRecLock *lock = __atomic_load_n(&f->lock, __ATOMIC_ACQUIRE);
   if (Thread_InSignalHandler() && lock != nullptr && !f->lockingDisabled.load() &&
       MXUser_IsCurThreadHoldingRecLock(lock)) {
      if (toStderr) {
         ssize_t ignored = write(STDERR_FILENO, text, length);
         (void)ignored;
      }
   } else {
      LogLock(f);
      if (toStderr && stderr != nullptr) {
         fputs(text, stderr);
      }
      if (toOutputs) {
         LogMessageRecord record;
         LogBuildRecord(f, &record, levels, level, byModule);
         // Only the outermost call writes to outputs, and it empties the ring first so that older
         // lines come before this one. A nested call, such as an output logging from its own
         // write, stores its line for later instead of recursing into the outputs.
         if (f->depth <= 1 && f->numOutputs > 0) {
            LogReplayRing(f);
            LogWriteToOutputs(f, &record, length, text);
         } else {
            LogRing_Append(&f->ring, &record, length, text);
         }
      }
      LogUnlock(f);
   }

   // The buffer goes back only now because `text` pointed into it until the delivery was over.
   if (large != nullptr) {
      f->largeBufferSlot.store(large);
   }
   errno = savedErrno;
}

void
Log_Emit(uint32_t routing, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   Log_EmitV(routing, fmt, args);
   va_end(args);
}

void
Log_Info(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   Log_EmitV(LOG_INFO, fmt, args);
   va_end(args);
}

void
Log_Warning(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   Log_EmitV(LOG_WARNING, fmt, args);
   va_end(args);
}

// Counts the call and emits it only if Util_CheckThrottle accepts the new count. The atomic
// increment gives threads that share a counter different counts; a counter that starts at 0 passes
// 1 on the first call.
static void
LogThrottledV(uint32_t routing, uint32_t *counter, const char *fmt, va_list args)
{
   uint32_t count = __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
   if (Util_CheckThrottle(count)) {
      Log_EmitV(routing, fmt, args);
   }
}

void
Log_InfoThrottled(uint32_t *counter, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   LogThrottledV(LOG_INFO, counter, fmt, args);
   va_end(args);
}

void
Log_WarningThrottled(uint32_t *counter, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   LogThrottledV(LOG_WARNING, counter, fmt, args);
   va_end(args);
}

/* Outputs. */

static bool
LogKindBit(uint32_t type, uint32_t *bit)
{
   switch (type) {
   case LOG_OUTPUT_TYPE_FILE: *bit = 1; return true;
   case LOG_OUTPUT_TYPE_2: *bit = 2; return true;
   case LOG_OUTPUT_TYPE_3: *bit = 4; return true;
   case LOG_OUTPUT_TYPE_4: *bit = 8; return true;
   case LOG_OUTPUT_TYPE_5: *bit = 16; return true;
   default: return false;
   }
}

// Decides whether a type may join the types in the mask. With bits 1 and 4 present the mask is 5:
// LOG_OUTPUT_TYPE_2 is accepted, as 5 & 26 is 0, but LOG_OUTPUT_TYPE_4 is refused, as 5 & 23 is
// not. LOG_OUTPUT_TYPE_5 accepts no company, not even of its own type.
static bool
LogKindCompatible(uint32_t type, uint32_t present)
{
   switch (type) {
   case LOG_OUTPUT_TYPE_FILE:
   case LOG_OUTPUT_TYPE_3:
      return (present & (8 | 16)) == 0;
   case LOG_OUTPUT_TYPE_2:
      return (present & (2 | 8 | 16)) == 0;
   case LOG_OUTPUT_TYPE_4:
      return (present & (1 | 2 | 4 | 16)) == 0;
   case LOG_OUTPUT_TYPE_5:
      return present == 0;
   default:
      return false;
   }
}

static int
LogFindOutput(LogFacility *f, const LogOutput *output)
{
   for (uint32_t i = 0; i < f->numOutputs; i++) {
      if (f->outputs[i] == output) {
         return (int)i;
      }
   }
   return -1;
}

// Registers an output; the facility keeps the pointer itself, so the object must live until it is
// replaced or detached. It is refused when the table is full, when it is already registered, when
// the same type and name are present, or when the types do not go together. The attach callback
// runs before these checks, so it may have succeeded although the answer is false.
bool
Log_AddOutput(LogOutput *output)
{
   LogFacility *f = LogGetFacility();
   if (output == nullptr) {
      return false;
   }
   output->facility = f;
   if (output->attach != nullptr && !output->attach(output, nullptr, false)) {
      return false;
   }
   LogLock(f);
   bool ok = f->numOutputs < LOG_MAX_OUTPUTS && LogFindOutput(f, output) < 0;
   uint32_t present = 0;
   for (uint32_t i = 0; ok && i < f->numOutputs; i++) {
      LogOutput *o = f->outputs[i];
      uint32_t bit;
      if (!LogKindBit(o->type, &bit) ||
          (o->type == output->type && strcmp(o->name != nullptr ? o->name : "",
                                             output->name != nullptr ? output->name : "") == 0)) {
         ok = false;
      } else {
         present |= bit;
      }
   }
   ok = ok && LogKindCompatible(output->type, present);
   if (ok) {
      f->outputs[f->numOutputs] = output;
      __atomic_store_n(&f->numOutputs, f->numOutputs + 1, __ATOMIC_RELAXED);
      LogRecomputeDefaults(f);
      // The first output receives what was collected while there was none.
      if (f->numOutputs == 1) {
         LogReplayRing(f);
      }
   }
   LogUnlock(f);
   return ok;
}

// Puts newOutput in the place of oldOutput, or removes oldOutput when newOutput is null. Both must
// have the same type and name, with a null name counting as empty, and keepFile is accepted for
// LOG_OUTPUT_TYPE_FILE only. On success oldOutput's free callback is called, so the caller must
// not use it again.
bool
Log_ReplaceOutput(LogOutput *oldOutput, LogOutput *newOutput, bool keepFile)
{
   LogFacility *f = LogGetFacility();
   if (oldOutput == nullptr || (newOutput == nullptr && keepFile)) {
      return false;
   }
   if (newOutput != nullptr) {
      newOutput->facility = f;
      if (newOutput->attach != nullptr && !newOutput->attach(newOutput, oldOutput, keepFile)) {
         return false;
      }
   }
   LogLock(f);
   int at = LogFindOutput(f, oldOutput);
   bool ok = at >= 0;
   if (ok && newOutput != nullptr) {
      ok = LogFindOutput(f, newOutput) < 0 && newOutput->type == oldOutput->type &&
           strcmp(newOutput->name != nullptr ? newOutput->name : "",
                  oldOutput->name != nullptr ? oldOutput->name : "") == 0 &&
           (!keepFile || newOutput->type == LOG_OUTPUT_TYPE_FILE);
   }
   if (ok) {
      if (newOutput != nullptr) {
         f->outputs[at] = newOutput;
      } else {
         // The last output fills the gap, so the order can change: removing A from A, B, C leaves
         // C, B. The recomputation below then takes the default standard error level from C.
         f->outputs[at] = f->outputs[f->numOutputs - 1];
         __atomic_store_n(&f->numOutputs, f->numOutputs - 1, __ATOMIC_RELAXED);
      }
      LogRecomputeDefaults(f);
   }
   LogUnlock(f);
   if (ok && oldOutput->free != nullptr) {
      oldOutput->free(oldOutput);
   }
   return ok;
}

// Frees an output that is not registered and refuses, with false, one that is. A null output
// counts as success.
bool
Log_FreeOutput(LogOutput *output)
{
   if (output == nullptr) {
      return true;
   }
   LogFacility *f = LogGetFacility();
   LogLock(f);
   bool registered = LogFindOutput(f, output) >= 0;
   LogUnlock(f);
   if (registered) {
      return false;
   }
   if (output->free != nullptr) {
      output->free(output);
   }
   return true;
}

// Removes all outputs and the operation ID hook. The list is copied and emptied under the lock,
// and the free callbacks run after it is released, when the facility no longer refers to the
// outputs. Later messages collect in the ring again until an output is added.
void
Log_DetachAll(void)
{
   LogFacility *f = LogGetFacility();
   LogOutput *detached[LOG_MAX_OUTPUTS];
   LogLock(f);
   uint32_t count = f->numOutputs;
   memcpy(detached, f->outputs, count * sizeof detached[0]);
   __atomic_store_n(&f->numOutputs, 0u, __ATOMIC_RELAXED);
   f->opIdHook = nullptr;
   LogRecomputeDefaults(f);
   LogUnlock(f);
   f->lockCreations.store(0);
   f->lockingDisabled.store(false);
   f->depth = 0;
   for (uint32_t i = 0; i < count; i++) {
      if (detached[i]->free != nullptr) {
         detached[i]->free(detached[i]);
      }
   }
}

void
Log_FlushOutputs(void)
{
   LogFacility *f = LogGetFacility();
   LogLock(f);
   for (uint32_t i = 0; i < f->numOutputs; i++) {
      if (f->outputs[i]->flush != nullptr) {
         f->outputs[i]->flush(f->outputs[i]);
      }
   }
   LogUnlock(f);
}

// Changes the level of an output, which must not be null, and answers the old one. The defaults
// follow, since they depend on the highest level among the registered outputs.
int32_t
Log_SetOutputLevel(LogOutput *output, int32_t level)
{
   LogFacility *f = LogGetFacility();
   LogLock(f);
   int32_t old = output->level;
   output->level = level;
   LogRecomputeDefaults(f);
   LogUnlock(f);
   return old;
}

bool
Log_HasOutputs(void)
{
   return __atomic_load_n(&LogGetFacility()->numOutputs, __ATOMIC_RELAXED) > 0;
}

// Calls visit for the outputs in slot order until it answers true. It runs under logLock, so with
// locking enabled a line for the outputs that visit logs counts as nested and goes to the ring.
void
Log_ForEachOutput(bool (*visit)(LogOutput *output, void *data), void *data)
{
   LogFacility *f = LogGetFacility();
   LogLock(f);
   for (uint32_t i = 0; i < f->numOutputs; i++) {
      if (visit(f->outputs[i], data)) {
         break;
      }
   }
   LogUnlock(f);
}

void
Log_SetOpIdHook(LogOpIdHook hook)
{
   LogFacility *f = LogGetFacility();
   LogLock(f);
   f->opIdHook = hook;
   LogUnlock(f);
}

void
Log_DisableLocking(bool disable)
{
   LogFacility *f = LogGetFacility();
   f->lockingDisabled.store(disable);
   if (disable) {
      // LogLock stops counting while locking is off. A depth left above 1 would make Log_EmitV
      // treat each line as nested and keep sending it to the ring.
      f->depth = 0;
   }
}

/* Product information, each piece set once. */

static std::atomic<char *> gProductInfo[4];

// Stores a private copy of each piece that is not yet set; null arguments leave their piece open
// for a later call. If two threads set the same piece, the exchange keeps one copy and the other
// is freed.
void
Log_SetProductInfo(const char *appName, const char *version, const char *build, const char *option)
{
   const char *values[4] = {appName, version, build, option};
   for (int i = 0; i < 4; i++) {
      if (values[i] == nullptr || gProductInfo[i].load() != nullptr) {
         continue;
      }
      char *copy = Util_StrdupOrDie(values[i]);
      char *expected = nullptr;
      if (!gProductInfo[i].compare_exchange_strong(expected, copy)) {
         free(copy);
      }
   }
}

// Hands out the stored pointers, null for a piece not yet set; a null argument is skipped. A piece
// is neither replaced nor freed once stored, so the pointers stay valid, and the caller must not
// free them.
void
Log_GetProductInfo(const char **appName, const char **version, const char **build, const char **option)
{
   const char **out[4] = {appName, version, build, option};
   for (int i = 0; i < 4; i++) {
      if (out[i] != nullptr) {
         *out[i] = gProductInfo[i].load();
      }
   }
}
