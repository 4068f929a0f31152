/*
 * The identity half of the file lock module: this machine's id, the execution
 * ids of processes and their checks, and the public entry points over the
 * on-disk protocol of fileLockPrimitive.cpp.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "file/file.h"
#include "file/fileLock.h"
#include "file/fileLockInt.h"
#include "log/log.h"
#include "misc/base64.h"
#include "misc/err.h"
#include "misc/hostinfoPosix.h"
#include "misc/posix.h"
#include "misc/utilMem.h"
#include "public/verify.h"
#include "string/str.h"

/* The 32-bit host-name hash and the 64-bit hardware id, both little-endian. */
#define FILELOCK_MACHINE_ID_BYTES 12
/* A command name longer than this (parentheses included) is cut. */
#define FILELOCK_COMMAND_MAX 64
/* The 22nd field of /proc/<pid>/stat is the start time; the fields after the command begin with the 3rd. */
#define FILELOCK_STAT_START_FIELD 22
#define FILELOCK_STAT_SIZE 4096

static const char kUuidPrefix[] = "uuid=";

static char *
FileLockComputeMachineId(void)
{
   uint32_t hostNameHash;
   uint64_t hardwareId;
   Hostinfo_MachineID(&hostNameHash, &hardwareId);
   uint8_t raw[FILELOCK_MACHINE_ID_BYTES];
   for (unsigned i = 0; i < 4; i++) {
      raw[i] = (uint8_t)(hostNameHash >> (8 * i));
   }
   for (unsigned i = 0; i < 8; i++) {
      raw[4 + i] = (uint8_t)(hardwareId >> (8 * i));
   }
   char *text;
   VERIFY(Base64_EncodeNew(raw, sizeof raw, &text));
   // "/" would make the id a path separator in tools that show it.
   for (char *p = text; *p != '\0'; p++) {
      if (*p == '/') {
         *p = '-';
      }
   }
   return text;
}

const char *
FileLockMachineIdText(void)
{
   static std::atomic<char *> cached{nullptr};
   char *id = cached.load();
   if (id == nullptr) {
      char *mine = FileLockComputeMachineId();
      if (cached.compare_exchange_strong(id, mine)) {
         id = mine;
      } else {
         free(mine);
      }
   }
   return id;
}

/* The text of /proc/<pid>/stat; false when it cannot be read. */
static bool
FileLockReadStat(int pid, char *buffer, size_t size)
{
   char path[64];
   snprintf(path, sizeof path, "/proc/%d/stat", pid);
   int fd = Posix_OpenUtf8(path, O_RDONLY | O_CLOEXEC);
   if (fd == -1) {
      return false;
   }
   size_t used = 0;
   while (used + 1 < size) {
      ssize_t n = read(fd, buffer + used, size - 1 - used);
      if (n == -1 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         break;
      }
      used += (size_t)n;
   }
   close(fd);
   buffer[used] = '\0';
   return used > 0;
}

/*
 * Splits a stat line into the start time and the command in parentheses. The
 * command may hold blanks and parentheses itself, so the fields are counted
 * from its last ")".
 */
static bool
FileLockParseStat(char *text, char **startTime, char **command)
{
   char *open = strchr(text, '(');
   char *close = strrchr(text, ')');
   if (open == nullptr || close == nullptr || close < open) {
      return false;
   }
   char *field = close + 1;
   for (unsigned number = 3; number <= FILELOCK_STAT_START_FIELD; number++) {
      field += strspn(field, " ");
      size_t length = strcspn(field, " \n");
      if (length == 0) {
         return false;
      }
      if (number == FILELOCK_STAT_START_FIELD) {
         field[length] = '\0';
         break;
      }
      field += length;
   }
   if (strspn(field, "0123456789") != strlen(field)) {
      return false;
   }
   close[1] = '\0';
   for (char *p = open; *p != '\0'; p++) {
      if (*p == ' ') {
         *p = '_';
      }
   }
   if (strlen(open) > FILELOCK_COMMAND_MAX) {
      open[FILELOCK_COMMAND_MAX - 1] = ')';
      open[FILELOCK_COMMAND_MAX] = '\0';
   }
   *startTime = field;
   *command = open;
   return true;
}

char *
FileLockProcessIdentity(int pid)
{
   if (Hostinfo_ProcessAlive(pid) == HOSTINFO_PROCESS_DEAD) {
      return nullptr;
   }
   char stat[FILELOCK_STAT_SIZE];
   char *startTime;
   char *command;
   if (!FileLockReadStat(pid, stat, sizeof stat) || !FileLockParseStat(stat, &startTime, &command)) {
      return Str_FormatAllocOrDie(nullptr, "%d-0", pid);
   }
   return Str_FormatAllocOrDie(nullptr, "%d-%s%s", pid, startTime, command);
}

/*
 * The calling process's execution id, read from /proc once per process: its
 * start time never changes, and the command name keeps what it was on the
 * first lock, so every member file of the process carries the same id. A
 * child of fork is another process: the handler below drops the copy it
 * inherited, and the process id kept beside the text guards against any
 * other way of making a child.
 */
namespace {

struct OwnExecutionId {
   pid_t pid;
   char *text;
};

std::atomic<OwnExecutionId *> gOwnExecutionId{nullptr};
pthread_once_t gOwnExecutionIdOnce = PTHREAD_ONCE_INIT;

/* Runs in the child alone, so nobody can be reading the parent's copy. */
void
FileLockForgetOwnExecutionId(void)
{
   OwnExecutionId *inherited = gOwnExecutionId.exchange(nullptr);
   if (inherited != nullptr) {
      free(inherited->text);
      free(inherited);
   }
}

void
FileLockWatchForks(void)
{
   pthread_atfork(nullptr, nullptr, FileLockForgetOwnExecutionId);
}

/* Whether /proc gave the id; a "pid-0" stand-in is asked again next time. */
bool
FileLockIdIsComplete(const char *id)
{
   return strchr(id, '(') != nullptr;
}

}  // namespace

char *
FileLockExecutionId(void)
{
   pthread_once(&gOwnExecutionIdOnce, FileLockWatchForks);
   pid_t pid = getpid();
   OwnExecutionId *known = gOwnExecutionId.load(std::memory_order_acquire);
   if (known != nullptr && known->pid == pid) {
      return Util_StrdupOrDie(known->text);
   }
   char *id = FileLockProcessIdentity((int)pid);
   if (id == nullptr || !FileLockIdIsComplete(id)) {
      return id;
   }
   OwnExecutionId *fresh = (OwnExecutionId *)Util_MallocOrDie(sizeof *fresh);
   fresh->pid = pid;
   fresh->text = Util_StrdupOrDie(id);
   // A copy of another process (a child not made by fork) is not freed: a thread may still be reading it.
   if (!gOwnExecutionId.compare_exchange_strong(known, fresh, std::memory_order_acq_rel)) {
      free(fresh->text);
      free(fresh);
   }
   return id;
}

/* "pid-start..." or a bare "pid" (start 0); false for anything else or a negative pid. */
static bool
FileLockParseExecutionId(const char *id, long *pid, unsigned long long *startTime)
{
   char *end;
   errno = 0;
   *pid = strtol(id, &end, 10);
   if (end == id || errno != 0 || *pid < 0) {
      return false;
   }
   *startTime = 0;
   if (end[0] == '-' && end[1] >= '0' && end[1] <= '9') {
      *startTime = strtoull(end + 1, nullptr, 10);
   }
   return true;
}

bool
FileLockValidExecutionID(const char *executionId)
{
   long pid;
   unsigned long long stored;
   if (!FileLockParseExecutionId(executionId, &pid, &stored) || pid > INT32_MAX) {
      Log_Warning("FILE: %s parse error on '%s'. Assuming valid.\n", "FileLockValidExecutionID", executionId);
      return true;
   }
   char *currentId = FileLockProcessIdentity((int)pid);
   if (currentId == nullptr) {
      return false;
   }
   long currentPid;
   unsigned long long current = 0;
   FileLockParseExecutionId(currentId, &currentPid, &current);
   free(currentId);
   return stored == 0 || current == 0 || stored == current;
}

/* The 12 bytes of a machine id text with "-" for "/"; false when it does not decode to exactly that. */
static bool
FileLockDecodeMachineId(const char *text, uint8_t bytes[FILELOCK_MACHINE_ID_BYTES])
{
   char *copy = Util_StrdupOrDie(text);
   for (char *p = copy; *p != '\0'; p++) {
      if (*p == '-') {
         *p = '/';
      }
   }
   uint8_t decoded[64];
   size_t count = 0;
   bool ok = Base64_DecodeTo(copy, decoded, sizeof decoded, &count) && count == FILELOCK_MACHINE_ID_BYTES;
   free(copy);
   if (ok) {
      memcpy(bytes, decoded, FILELOCK_MACHINE_ID_BYTES);
   }
   return ok;
}

bool
OldMachineIDMatch(const char *first, const char *second)
{
   size_t prefix = strlen(kUuidPrefix);
   bool firstUuid = strncmp(first, kUuidPrefix, prefix) == 0;
   bool secondUuid = strncmp(second, kUuidPrefix, prefix) == 0;
   if (!firstUuid && !secondUuid) {
      return strcmp(first, second) == 0;
   }
   if (firstUuid && secondUuid) {
      return strcmp(first + prefix, second + prefix) == 0;
   }
   if (secondUuid) {
      return false;
   }
   // An older holder named this machine by its uuid; what both forms share is the hardware half.
   uint8_t host[FILELOCK_MACHINE_ID_BYTES];
   uint8_t other[FILELOCK_MACHINE_ID_BYTES];
   if (!FileLockDecodeMachineId(FileLockMachineIdText(), host)) {
      Log_Warning("%s: unexpected decode problem #1 (%s)\n", "OldMachineIDMatch", FileLockMachineIdText());
      return false;
   }
   if (!FileLockDecodeMachineId(second, other)) {
      Log_Warning("%s: unexpected decode problem #2 (%s)\n", "OldMachineIDMatch", second);
      return false;
   }
   return memcmp(host + 4, other + 4, 8) == 0;
}

void
FileLockReportError(MsgList **messages, int error)
{
   if (messages == nullptr) {
      return;
   }
   MsgList_Append(messages, "@&!*@*@(msg.fileLock.posix)A file locking error (%d) has occurred: %s.", error,
                  Err_ErrnoToText(error));
}

/* The full path with the last component as given; null when the path is not usable. */
static char *
FileLockNormalise(const char *path)
{
   if (path == nullptr || path[0] == '\0') {
      return nullptr;
   }
   return File_FullPathKeepName(path);
}

FileLockHandle *
FileLock_Acquire(const char *path, bool readOnly, uint32_t maxWaitMs, int *error, MsgList **messages)
{
   VERIFY(error != nullptr);
   char *normalised = FileLockNormalise(path);
   if (normalised == nullptr) {
      *error = EINVAL;
      FileLockReportError(messages, *error);
      return nullptr;
   }
   FileLockHandle *handle = FileLockIntrinsicPortable(normalised, !readOnly, maxWaitMs, error);
   free(normalised);
   if (handle == nullptr) {
      if (*error == 0) {
         *error = EAGAIN;
      }
      FileLockReportError(messages, *error);
   }
   return handle;
}

bool
FileLock_Release(FileLockHandle *handle, int *error, MsgList **messages)
{
   VERIFY(handle != nullptr && handle->signature == FILELOCK_SIGNATURE);
   int result = FileLockIntrinsicRelease(handle);
   if (error != nullptr) {
      *error = result;
   }
   if (result != 0) {
      FileLockReportError(messages, result);
   }
   return result == 0;
}

bool
FileLock_IsHeld(const char *path, int *error, MsgList **messages)
{
   int result = 0;
   bool held = false;
   char *normalised = FileLockNormalise(path);
   if (normalised == nullptr) {
      result = EINVAL;
   } else {
      held = FileLockIntrinsicIsHeld(normalised, &result);
      free(normalised);
   }
   if (error != nullptr) {
      *error = result;
   }
   if (result != 0) {
      FileLockReportError(messages, result);
   }
   return held;
}

char *
FileLock_HandlePath(const FileLockHandle *handle)
{
   VERIFY(handle != nullptr && handle->signature == FILELOCK_SIGNATURE);
   return Util_StrdupOrDie(handle->pathName);
}
