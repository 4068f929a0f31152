/*
 * The on-disk half of the file lock module: Lamport's bakery over a lock
 * folder. A locker first makes its entry folder "D<N>.lck" (the bakery's
 * choosing flag), writes its member "E<N>.lck" with a ticket one above every
 * ticket it sees and renames it to "M<N>.lck", then removes the entry folder.
 * Members are only compared in a scan that sees no entry folder, so nobody
 * decides while somebody is still choosing a ticket.
 *
 * Folders are made 0777 under the process umask: with a cleared umask any
 * local user could remove or forge another user's members.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "file/file.h"
#include "file/fileIO.h"
#include "file/fileInt.h"
#include "file/fileLockInt.h"
#include "log/log.h"
#include "misc/checksum.h"
#include "misc/err.h"
#include "misc/hostinfoPosix.h"
#include "misc/utilMem.h"
#include "public/verify.h"
#include "string/str.h"

#define FILELOCK_FOLDER_MODE 0777
// Other users' lockers must be able to read a member to compare tickets, so it is readable by all
// but writable only by its owner.
#define FILELOCK_MEMBER_MODE 0644
/* The pause between two scans while entry folders exist, and what it adds to their age. */
#define FILELOCK_SCAN_PAUSE_MS 200u
/* A member file has at most this many blank-separated fields. */
#define FILELOCK_MAX_FIELDS 16
// The five required fields are, in order, machine id, execution id, ticket, lock type and start
// time. Anything after them must be name=value.
#define FILELOCK_MIN_FIELDS 5
/* The ticket part of the names: "%05u" of (random >> 8) & 0xFFFF. */
#define FILELOCK_NUMBER_DIGITS 5

namespace {

/* An entry folder seen by a scanner that cleans up. */
struct WatchedEntry {
   std::string name;
   // A sum of scan pauses, not a clock reading: it starts at 0 and grows by FILELOCK_SCAN_PAUSE_MS
   // for each pass the folder survives.
   uint32_t ageMs;
   // Set by the pass that finds the folder and cleared by FileLockScanner between passes. An entry
   // still false after a pass has vanished and is dropped.
   bool seen;
};

/* One member as known in memory: the caller's own, or one read from its file. */
struct FileLockValues {
   std::string machineId;
   std::string executionId;
   std::string lockType;            // "X" or "S"
   std::string locationChecksum;    // empty when the member has none
   bool hasChecksum = false;
   // Bare file name without the folder. It breaks ties between equal tickets, and in the caller's
   // own record it lets a scan recognise the caller's member.
   std::string memberName;
   // In the caller's record this first collects the highest ticket seen, starting from 0, and is
   // then raised by one to become the caller's own ticket.
   uint32_t ticket = 0;
   bool exclusive = false;
   // Taken once when the lock request begins, so all phases of the request share one time budget.
   uint64_t startMs = 0;
   // 0 means give up at the first member that would have to be waited for; FILELOCK_WAIT_FOREVER
   // turns the timeout off.
   uint32_t maxWaitMs = 0;
   // Used only in the caller's own record, and only by scans that clean up. While it is non-empty,
   // no member is compared.
   std::vector<WatchedEntry> watched;
};

// Called once for each usable member. Returning 0 goes on to the next member; any other value ends
// the scan and becomes its result.
typedef int (*MemberCallback)(const std::string &lockDir, const std::string &name, FileLockValues *member,
                              FileLockValues *values);

}  // namespace

// The address of this array is what marks a handle as implicit; the text is never compared. It is
// static storage, so it must not be passed to free.
static char kImplicitMarker[] = "implicit";

char *
FileLockImplicitMarker(void)
{
   return kImplicitMarker;
}

static uint64_t
FileLockNowMs(void)
{
   // Whole milliseconds, rounded down. The value is used only for differences within this process
   // and is never written to a member file.
   return Hostinfo_MonotonicNanos() / 1000000;
}

static std::string
Join(const std::string &folder, const std::string &name)
{
   return folder + "/" + name;
}

/* The same name with its first letter (the kind: "D", "E" or "M") replaced. */
static std::string
WithKind(const std::string &name, char kind)
{
   std::string other = name;
   // The name must not be empty. For example, "D00042.lck" with kind 'M' gives "M00042.lck", the
   // member belonging to that entry folder.
   other[0] = kind;
   return other;
}

/* The "lc" field: the djb2 hash of the lock folder's path, which tells a member that was moved with its folder. */
static std::string
LocationChecksum(const std::string &lockDir)
{
   // The path text is hashed as given, without resolving it, so the same folder spelled in two
   // ways gives two different values.
   return std::to_string(Hash_Djb2(lockDir.c_str()));
}

// Accepts a kind letter, five digits and the suffix, as in "M00042.lck". Names that fail are
// deleted by the scan, so any new kind of file in the lock folder has to be admitted here first.
static bool
FileLockEntryNameOk(const char *name)
{
   if (name[0] != 'M' && name[0] != 'D' && name[0] != 'E') {
      return false;
   }
   for (unsigned i = 1; i <= FILELOCK_NUMBER_DIGITS; i++) {
      // The terminating null is also below '0', so a name that is too short fails here before
      // anything past its end is read.
      if (name[i] < '0' || name[i] > '9') {
         return false;
      }
   }
   size_t length = strlen(name);
   size_t suffix = strlen(FILELOCK_SUFFIX);
   // The length test comes first because name + length - suffix would otherwise point before the
   // name or let the suffix overlap the digits.
   return length >= 1 + FILELOCK_NUMBER_DIGITS + suffix && strcmp(name + length - suffix, FILELOCK_SUFFIX) == 0;
}

static int
FileLockRemoveLockingFile(const std::string &lockDir, const std::string &name)
{
   std::string path = Join(lockDir, name);
   int error = FileRemoveEntry(path.c_str(), false);
   // Several lockers may clean up the same file at once, so finding it already gone counts as
   // success.
   if (error == ENOENT) {
      return 0;
   }
   if (error != 0) {
      Log_Warning("FILE: %s of '%s' failed: %s\n", "FileLockRemoveLockingFile", path.c_str(), Err_ErrnoToText(error));
   }
   return error;
}

/* Splits at runs of blanks; false when there are more than max fields. */
static bool
SplitFields(const char *text, std::vector<std::string> *fields)
{
   fields->clear();
   const char *p = text;
   for (;;) {
      p += strspn(p, " ");
      if (*p == '\0') {
         return true;
      }
      size_t length = strcspn(p, " ");
      // Checked before adding, so exactly 16 fields pass and a seventeenth fails. The first 16
      // stay in the vector, where the caller can still log them.
      if (fields->size() == FILELOCK_MAX_FIELDS) {
         return false;
      }
      fields->emplace_back(p, length);
      p += length;
   }
}

/* Fields from the sixth on are name=value with both parts non-empty; "lc" is the location checksum. */
static bool
ParseNamedFields(const std::vector<std::string> &fields, FileLockValues *member)
{
   member->hasChecksum = false;
   // Index 5 is the sixth field. With exactly five fields the loop does not run and the member
   // simply has no checksum.
   for (size_t i = 5; i < fields.size(); i++) {
      size_t equals = fields[i].find('=');
      if (equals == std::string::npos || equals == 0 || equals + 1 == fields[i].size()) {
         return false;
      }
      // For "lc=123" the equals sign is at 2 and the checksum becomes "123". Other names are
      // accepted and ignored, so a member with additional named fields still parses.
      if (fields[i].compare(0, equals, "lc") == 0 && equals == 2) {
         member->locationChecksum = fields[i].substr(equals + 1);
         member->hasChecksum = true;
      }
   }
   return true;
}

static bool
IsDecimalUint32(const std::string &text)
{
   // Ten digits are enough for 4294967295 and keep strtoull from overflowing. The digit check also
   // shuts out the signs and leading blanks strtoull would accept. 4294967295 passes and
   // 4294967296 does not.
   if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
      return false;
   }
   return strtoull(text.c_str(), nullptr, 10) <= UINT32_MAX;
}

/* Reads one member file into member; 0, ENOENT when it is gone (or was problematic and removed), or an error. */
static int
FileLockMemberValues(const std::string &lockDir, const std::string &name, FileLockValues *member)
{
   static const char *const op = "FileLockMemberValues";
   std::string path = Join(lockDir, name);
   FileIODescriptor file;
   FileIO_InitRecord(&file);
   if (FileIO_OpenMode(&file, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, 0) != FILEIO_SUCCESS) {
      // errno is saved before logging, since the log call may change it. ENOENT is not logged
      // because a member can normally vanish between the listing and this open.
      int error = errno;
      if (error != ENOENT) {
         Log_Warning("FILE: %s open failure on '%s': %s\n", op, path.c_str(), Err_ErrnoToText(error));
      }
      return error;
   }

   // One byte more than the file, so that the text can be terminated even when the file has no
   // null byte.
   char buffer[FILELOCK_MEMBER_SIZE + 1];
   std::vector<std::string> fields;
   bool problematic = false;
   // Cleared when the size is wrong: nothing has been read then, and there are no fields to list.
   bool listFields = true;
   int64_t size = FileIO_SizeOf(&file);
   if (size == -1) {
      int error = errno;
      if (error != ENOENT) {
         Log_Warning("FILE: %s file size failure on '%s': %s\n", op, path.c_str(), Err_ErrnoToText(error));
      }
      FileIO_CloseRecord(&file);
      return error;
   }
   // Writers pad members to this exact size and rename them into place only after a complete
   // write, so any other size marks the file as problematic.
   if (size != FILELOCK_MEMBER_SIZE) {
      Log_Warning("FILE: %s file '%s': size %lu, required size %zd\n", op, path.c_str(), (unsigned long)size,
                  (ssize_t)FILELOCK_MEMBER_SIZE);
      problematic = true;
      listFields = false;
   } else {
      size_t got = 0;
      FileIOResult result = FileIO_ReadSome(&file, buffer, FILELOCK_MEMBER_SIZE, &got);
      // The size was right a moment ago, so the file shrank in between. This is reported as EIO
      // and the file is left in place.
      if (result == FILEIO_READ_ERROR_EOF) {
         Log_Warning("FILE: %s read length issue on '%s': %zd and %zd\n", op, path.c_str(), (ssize_t)got,
                     (ssize_t)FILELOCK_MEMBER_SIZE);
         FileIO_CloseRecord(&file);
         return EIO;
      }
      if (result != FILEIO_SUCCESS) {
         int error = errno;
         Log_Warning("FILE: %s read failure on '%s': %s\n", op, path.c_str(), Err_ErrnoToText(error));
         FileIO_CloseRecord(&file);
         return error;
      }
      // The padding is null bytes, so the text normally ends earlier; this terminator covers a
      // file that is full to the last byte.
      buffer[FILELOCK_MEMBER_SIZE] = '\0';
   }
   FileIO_CloseRecord(&file);

   if (!problematic) {
      problematic = !SplitFields(buffer, &fields) || fields.size() < FILELOCK_MIN_FIELDS ||
                    !ParseNamedFields(fields, member);
   }
   // The older form held a bare process id; its start time (field 5) joins it.
   if (!problematic && fields.size() == 6 && fields[1].find_first_of("-()") == std::string::npos) {
      // The fields are copies, so the buffer can be reused. For example "host 1234 7 X 5000 lc=9"
      // becomes "host 1234-5000 7 X 5000 lc=9", and is then split and checked again like the
      // current form.
      snprintf(buffer, sizeof buffer, "%s %s-%s %s %s %s %s", fields[0].c_str(), fields[1].c_str(),
               fields[4].c_str(), fields[2].c_str(), fields[3].c_str(), fields[4].c_str(), fields[5].c_str());
      problematic = !SplitFields(buffer, &fields) || fields.size() < FILELOCK_MIN_FIELDS ||
                    !ParseNamedFields(fields, member);
   }
   if (!problematic) {
      // Checked last, because indexes 2 and 3 exist only once the field count has been confirmed,
      // and both forms keep the ticket and type at those positions.
      problematic = !IsDecimalUint32(fields[2]) || (fields[3] != "S" && fields[3] != "X");
   }

   if (problematic) {
      Log_Warning("FILE: %s removing problematic lock file '%s'\n", op, path.c_str());
      if (listFields) {
         Log_Info("FILE: %s '%s' contents are:\n", op, name.c_str());
         for (size_t i = 0; i < fields.size(); i++) {
            Log_Info("FILE: %s %s argv[%u]: '%s'\n", op, name.c_str(), (unsigned)i, fields[i].c_str());
         }
      }
      int error = FileRemoveEntry(path.c_str(), false);
      // A successful removal is reported as ENOENT, so callers treat a bad member just like one
      // that was released and carry on with the next.
      return error == 0 ? ENOENT : error;
   }

   member->machineId = fields[0];
   member->executionId = fields[1];
   member->ticket = (uint32_t)strtoul(fields[2].c_str(), nullptr, 10);
   member->lockType = fields[3];
   member->exclusive = fields[3] == "X";
   member->memberName = name;
   return 0;
}

// The result of the removal replaces *error; a file that is already gone gives 0.
static void
FileLockDiscard(const std::string &lockDir, const std::string &name, const std::string &reason, int *error)
{
   Log_Info("FILE: %s discarding %s from %s': %s\n", "FileLockScanDirectory", name.c_str(), lockDir.c_str(),
            reason.c_str());
   *error = FileLockRemoveLockingFile(lockDir, name);
}

/* One pass over the lock folder; see FileLockScanner. */
static int
FileLockScanDirectory(const std::string &lockDir, MemberCallback callback, FileLockValues *values, bool cleanUp)
{
   char **names = nullptr;
   int count = File_DirectoryEntries(lockDir.c_str(), &names);
   if (count == -1) {
      Log_Info("FILE: %s: Could not read the directory '%s': %d\n", "FileLockScanDirectory", lockDir.c_str(), errno);
      // Every listing failure is returned as this one code; the actual errno goes only to the log.
      return EDOM;
   }
   // The names are copied and the C array freed at once, so the early returns below have nothing
   // to release.
   std::vector<std::string> entries;
   for (int i = 0; i < count; i++) {
      entries.emplace_back(names[i]);
      free(names[i]);
   }
   free(names);

   std::vector<std::string> members;
   for (const std::string &name : entries) {
      if (!FileLockEntryNameOk(name.c_str())) {
         Log_Info("FILE: %s discarding %s from %s'; invalid file name.\n", "FileLockScanDirectory", name.c_str(),
                  lockDir.c_str());
         int error = FileLockRemoveLockingFile(lockDir, name);
         if (error != 0) {
            return error;
         }
      } else if (name[0] == 'D') {
         // Without cleanUp entry folders are ignored altogether. The ticket scan needs that,
         // because the caller's own entry folder exists while it runs.
         if (cleanUp) {
            bool known = false;
            for (WatchedEntry &entry : values->watched) {
               if (entry.name == name) {
                  entry.seen = true;
                  known = true;
               }
            }
            if (!known) {
               values->watched.push_back(WatchedEntry{name, 0, true});
            }
         }
      } else if (name[0] == 'M') {
         members.push_back(name);
      }
   }
   // Tests the whole list, including folders kept from an earlier pass that this one did not find.
   // So after the last entry folder vanishes, one more pass is needed before members are compared,
   // and that pass uses a fresh listing.
   if (!values->watched.empty()) {
      return 0;
   }

   char *ownIdText = FileLockExecutionId();
   std::string ownId = ownIdText != nullptr ? ownIdText : "";
   free(ownIdText);
   std::string checksum = LocationChecksum(lockDir);

   for (const std::string &name : members) {
      int result;
      // The caller's own member is not read back from disk: the callback gets the same record as
      // both arguments and has to cope with that.
      if (name == values->memberName) {
         result = callback(lockDir, name, values, values);
      } else {
         FileLockValues member;
         int error = FileLockMemberValues(lockDir, name, &member);
         // The member was released after the listing, or was problematic and has been removed.
         // Either way it no longer counts.
         if (error == ENOENT) {
            continue;
         }
         if (error != 0) {
            return error;
         }
         // An execution id can be checked only on the machine it belongs to, so members of other
         // machines go to the callback unexamined.
         if (OldMachineIDMatch(values->machineId.c_str(), member.machineId.c_str())) {
            std::string reason;
            if (!FileLockValidExecutionID(member.executionId.c_str())) {
               // A member with this process's own id but another folder's checksum was written
               // when the folder had a different path. Without this check the process could wait
               // for itself.
               reason = "invalid executionID " + member.executionId + ".";
            } else if (member.executionId == ownId && member.hasChecksum && member.locationChecksum != checksum) {
               reason = "lock file has been moved.";
            }
            if (!reason.empty()) {
               FileLockDiscard(lockDir, name, reason, &error);
               if (error != 0) {
                  return error;
               }
               continue;
            }
         }
         result = callback(lockDir, name, &member, values);
      }
      if (result != 0) {
         return result;
      }
   }
   return 0;
}

/*
 * Scans until a pass sees no entry folder (or the callback or an error stops
 * it). With cleanUp, entry folders that stay for FILELOCK_PROGRESS_LIMIT_MS
 * of watching are purged with their member and entry files.
 */
static int
FileLockScanner(const std::string &lockDir, MemberCallback callback, FileLockValues *values, bool cleanUp)
{
   values->watched.clear();
   for (;;) {
      int error = FileLockScanDirectory(lockDir, callback, values, cleanUp);
      // Finishes on any error or callback result, or on a pass with nothing left to watch. A
      // result of 0 with watched entries means that members were not compared, so the loop has to
      // go on.
      if (error > 0 || (error == 0 && values->watched.empty())) {
         values->watched.clear();
         return error;
      }
      std::vector<WatchedEntry> kept;
      for (WatchedEntry &entry : values->watched) {
         if (!entry.seen) {
            continue;
         }
         if (entry.ageMs > FILELOCK_PROGRESS_LIMIT_MS) {
            Log_Info("FILE: %s discarding %s data from '%s'.\n", "FileLockScanner", entry.name.c_str(),
                     lockDir.c_str());
            // The entry folder goes last: as long as it exists, other scans that clean up hold off
            // comparing members, so they do not decide while this locker's files are half removed.
            FileRemoveEntry(Join(lockDir, WithKind(entry.name, 'M')).c_str(), false);
            FileRemoveEntry(Join(lockDir, WithKind(entry.name, 'E')).c_str(), false);
            FileRmdir(Join(lockDir, entry.name).c_str());
            continue;
         }
         entry.seen = false;
         entry.ageMs += FILELOCK_SCAN_PAUSE_MS;
         kept.push_back(entry);
      }
      // A purged folder is not kept. If its removal failed, the next pass finds it again as a new
      // entry with age 0.
      values->watched.swap(kept);
      File_RandomSleep(FILELOCK_SCAN_PAUSE_MS, FILELOCK_SCAN_PAUSE_MS);
   }
}

static int
FileLockHighestNumber(const std::string &, const std::string &, FileLockValues *member, FileLockValues *values)
{
   // With members holding 3, 7 and 5 the result is 7, and FileLockCreateMemberFile then takes 8.
   // With no members it stays 0 and the first ticket is 1.
   if (member->ticket > values->ticket) {
      values->ticket = member->ticket;
   }
   return 0;
}

/* How long to sleep before looking at a member again: short at first, longer the longer the wait. */
static void
FileLockWaitPause(uint64_t elapsedMs)
{
   // After 5000 ms the bounds are 250 and 500, a twentieth and a tenth of the time waited. The
   // middle range joins the fixed ones closely: 100 and 200 just above 2000 ms, 999 and 1999 at
   // 19999 ms.
   if (elapsedMs <= 2000) {
      File_RandomSleep(50, 100);
   } else if (elapsedMs > 19999) {
      File_RandomSleep(1000, 2000);
   } else {
      File_RandomSleep((uint32_t)(elapsedMs / 10 / 2), (uint32_t)(elapsedMs / 10));
   }
}

static int
FileLockWaitForPossession(const std::string &lockDir, const std::string &name, FileLockValues *member,
                          FileLockValues *values)
{
   static const char *const op = "FileLockWaitForPossession";
   // Only members ahead in the bakery's order matter; equal tickets are ordered by member name.
   if (member->ticket > values->ticket ||
       (member->ticket == values->ticket && member->memberName.compare(values->memberName) >= 0)) {
      return 0;
   }
   // Two shared locks do not conflict, so a shared locker passes other shared members whatever
   // their tickets.
   if (!member->exclusive && !values->exclusive) {
      return 0;
   }
   bool thisMachine = OldMachineIDMatch(values->machineId.c_str(), member->machineId.c_str());
   std::string path = Join(lockDir, name);

   auto logTimeout = [&] {
      if (thisMachine) {
         Log_Info("FILE: %s timeout on '%s' due to a local process '%s'\n", op, path.c_str(),
                  member->executionId.c_str());
      } else {
         Log_Info("FILE: %s timeout on '%s' due to another machine '%s'\n", op, path.c_str(),
                  member->machineId.c_str());
      }
   };

   for (;;) {
      // A request that may not wait fails at once, without sleeping or logging a timeout.
      if (values->maxWaitMs == 0) {
         return EAGAIN;
      }
      // Counted from the start of the request, not from this member, so waiting for several
      // members in turn does not extend the limit. Time spent on entry folders counts too, but is
      // checked only here.
      uint64_t elapsed = FileLockNowMs() - values->startMs;
      if (values->maxWaitMs != FILELOCK_WAIT_FOREVER && elapsed >= values->maxWaitMs) {
         logTimeout();
         return EAGAIN;
      }
      FileLockWaitPause(elapsed);

      int error = File_ReadAttributes(path.c_str(), nullptr);
      if (error == ENOENT) {
         return 0;
      }
      if (error != 0) {
         if (error == EAGAIN) {
            logTimeout();
         }
         return error;
      }
      // The name is one of 65,536 numbers: once the awaited member has gone, a later locker may draw its number.
      // That member comes after this one and waits for it, so the awaited one counts as gone.
      FileLockValues now;
      error = FileLockMemberValues(lockDir, name, &now);
      if (error == ENOENT || (error == 0 && (now.ticket != member->ticket || now.executionId != member->executionId))) {
         return 0;
      }
      // The scan already checked this id, but the process may have ended during the wait. Removing
      // its member returns 0, which lets the scan move on.
      if (thisMachine && !FileLockValidExecutionID(member->executionId.c_str())) {
         Log_Warning("FILE: %s discarding file '%s'; invalid executionID.\n", op, path.c_str());
         return FileLockRemoveLockingFile(lockDir, name);
      }
   }
}

/* The names of one locker's entry folder, entry file and member file. */
struct LockerNames {
   std::string entryDirectory;
   std::string entryFile;
   std::string memberFile;
   // Without the folder, so it can be compared directly with the names in a directory listing.
   std::string memberName;
};

static int
FileLockCreateEntryDirectory(const std::string &lockDir, const FileLockValues &values, LockerNames *names)
{
   static const char *const op = "FileLockCreateEntryDirectory";
   for (;;) {
      FileAttributeRecord record;
      int error = File_ReadAttributes(lockDir.c_str(), &record);
      if (error == ENOENT) {
         error = FileMakeDirectory(lockDir.c_str(), FILELOCK_FOLDER_MODE);
         // EEXIST is fine: another locker created the folder between the check and this call.
         if (error != 0 && error != EEXIST) {
            Log_Warning("FILE: %s creation failure on '%s': %s\n", op, lockDir.c_str(), Err_ErrnoToText(error));
            return error;
         }
      } else if (error == 0 && record.type != FILE_TYPE_DIRECTORY) {
         error = FileRemoveEntry(lockDir.c_str(), false);
         if (error != 0) {
            Log_Warning("FILE: %s: an attempt to remove '%s' failed: %s\n", op, lockDir.c_str(),
                        Err_ErrnoToText(error));
            return error;
         }
         Log_Info("FILE: %s: '%s' is not a directory. Removed.\n", op, lockDir.c_str());
         continue;
      } else if (error != 0) {
         Log_Warning("FILE: %s stat failure on '%s': %s\n", op, lockDir.c_str(), Err_ErrnoToText(error));
         return error;
      }

      char number[16];
      // The mask limits the number to 65535, so five digits always suffice and every name has the
      // same length.
      snprintf(number, sizeof number, "%05u", (File_ProcessRandom() >> 8) & 0xFFFF);
      names->memberName = std::string("M") + number + FILELOCK_SUFFIX;
      names->memberFile = Join(lockDir, names->memberName);
      names->entryDirectory = Join(lockDir, std::string("D") + number + FILELOCK_SUFFIX);
      names->entryFile = Join(lockDir, std::string("E") + number + FILELOCK_SUFFIX);

      // Creating a directory either succeeds or fails with EEXIST, so of several lockers drawing
      // the same number only one gets it.
      error = FileMakeDirectory(names->entryDirectory.c_str(), FILELOCK_FOLDER_MODE);
      if (error == 0) {
         // Checked only after the entry folder is made, because from then on no other locker can
         // claim the number. Checking earlier would leave a gap in which a member could appear.
         if (File_ReadAttributes(names->memberFile.c_str(), nullptr) == ENOENT) {
            return 0;
         }
         // Somebody holds this number already: draw another.
         error = FileRmdir(names->entryDirectory.c_str());
         if (error != 0) {
            Log_Warning("FILE: %s unable to remove '%s': %s\n", op, names->entryDirectory.c_str(),
                        Err_ErrnoToText(error));
            return error;
         }
      } else if (error == ENOENT || error == EEXIST) {
         if (FileLockNowMs() - values.startMs > FILELOCK_PROGRESS_LIMIT_MS) {
            Log_Warning("FILE: %s lack of progress on '%s'\n", op, lockDir.c_str());
            return EBUSY;
         }
      } else {
         Log_Warning("FILE: %s creation failure on '%s': %s\n", op, names->entryDirectory.c_str(),
                     Err_ErrnoToText(error));
         return error;
      }
   }
}

/* After a failed write or rename: the entry folder stays for a waiting locker to purge. */
static int
FileLockAbandonMember(const std::string &lockDir, const LockerNames &names, int error)
{
   // Both names are tried because the failure may have come before or after the rename. A member
   // left behind would make later lockers wait for a lock nobody holds.
   FileRemoveEntry(names.entryFile.c_str(), false);
   FileRemoveEntry(names.memberFile.c_str(), false);
   FileRmdir(lockDir.c_str());
   return error;
}

static int
FileLockCreateMemberFile(const std::string &lockDir, FileLockValues *values, const LockerNames &names)
{
   static const char *const op = "FileLockCreateMemberFile";
   const char *entryFile = names.entryFile.c_str();
   FileIODescriptor file;
   FileIO_InitRecord(&file);
   if (FileIO_OpenMode(&file, entryFile, FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_ACCESS_NOFOLLOW,
                       FILEIO_OPEN_CREATE_SAFE, FILELOCK_MEMBER_MODE) != FILEIO_SUCCESS) {
      int error = errno;
      FileRmdir(names.entryDirectory.c_str());
      FileRmdir(lockDir.c_str());
      return error;
   }

   // Runs while the entry folder exists, so scans that clean up hold off until this ticket is
   // published. cleanUp must be false, or the scan would wait for the caller's own entry folder.
   int error = FileLockScanner(lockDir, FileLockHighestNumber, values, false);
   if (error != 0) {
      FileIO_CloseRecord(&file);
      FileRemoveEntry(entryFile, false);
      FileRmdir(names.entryDirectory.c_str());
      FileRmdir(lockDir.c_str());
      return error;
   }
   values->ticket++;

   // For an execution id such as "1234-5000" the start time is 5000; without a dash it is 0.
   const char *startTime = strchr(values->executionId.c_str(), '-');
   unsigned long start = startTime != nullptr ? strtoul(startTime + 1, nullptr, 10) : 0;
   char content[FILELOCK_MEMBER_SIZE];
   // The zeros pad the record to the fixed size that FileLockMemberValues requires and end its
   // text.
   memset(content, 0, sizeof content);
   snprintf(content, sizeof content, "%s %s %u %s %lu lc=%s", values->machineId.c_str(),
            values->executionId.c_str(), values->ticket, values->lockType.c_str(), start,
            values->locationChecksum.c_str());

   size_t written = 0;
   if (FileIO_WriteAll(&file, content, sizeof content, &written) != FILEIO_SUCCESS) {
      error = errno;
      Log_Warning("FILE: %s write of '%s' failed: %s\n", op, entryFile, Err_ErrnoToText(error));
      FileIO_CloseRecord(&file);
      return FileLockAbandonMember(lockDir, names, error);
   }
   // Some write errors are reported only at close, so the member is not published until this
   // succeeds.
   if (FileIO_CloseRecord(&file) != FILEIO_SUCCESS) {
      error = errno;
      Log_Warning("FILE: %s close of '%s' failed: %s\n", op, entryFile, Err_ErrnoToText(error));
      return FileLockAbandonMember(lockDir, names, error);
   }
   if (written != sizeof content) {
      Log_Warning("FILE: %s write length issue on '%s': %zd and %zd\n", op, entryFile, (ssize_t)written,
                  (ssize_t)sizeof content);
      return FileLockAbandonMember(lockDir, names, EIO);
   }
   // The rename makes the complete record appear under its member name in one step, so no scan
   // reads a partly written member.
   error = FileRename(entryFile, names.memberFile.c_str());
   if (error != 0) {
      Log_Warning("FILE: %s FileRename of '%s' to '%s' failed: %s\n", op, entryFile, names.memberFile.c_str(),
                  Err_ErrnoToText(error));
      return FileLockAbandonMember(lockDir, names, error);
   }
   // Must follow the rename. If the entry folder went first, another locker could see neither
   // folder nor member and take the lock without counting this one.
   error = FileRmdir(names.entryDirectory.c_str());
   if (error != 0) {
      Log_Warning("FILE: %s unable to remove '%s': %s\n", op, names.entryDirectory.c_str(), Err_ErrnoToText(error));
      return FileLockAbandonMember(lockDir, names, error);
   }
   return 0;
}

static FileLockHandle *
FileLockNewHandle(const char *pathName, char *memberFilePath)
{
   // The handle is allocated with malloc and released with free, so it can hold only plain C data.
   // It copies pathName but takes over memberFilePath.
   FileLockHandle *handle = (FileLockHandle *)Util_MallocOrDie(sizeof *handle);
   handle->signature = FILELOCK_SIGNATURE;
   handle->pathName = Util_StrdupOrDie(pathName);
   handle->memberFilePath = memberFilePath;
   return handle;
}

// Returns a handle on success. A null result with *error 0 means the lock was not obtained within
// maxWaitMs; a null result with another value is a failure.
FileLockHandle *
FileLockIntrinsicPortable(const char *pathName, bool exclusive, uint32_t maxWaitMs, int *error)
{
   std::string lockDir = std::string(pathName) + FILELOCK_SUFFIX;
   FileLockValues values;
   values.machineId = FileLockMachineIdText();
   char *executionId = FileLockExecutionId();
   values.executionId = executionId != nullptr ? executionId : "";
   free(executionId);
   values.lockType = exclusive ? "X" : "S";
   values.locationChecksum = LocationChecksum(lockDir);
   values.hasChecksum = true;
   values.exclusive = exclusive;
   values.startMs = FileLockNowMs();
   values.maxWaitMs = maxWaitMs;

   LockerNames names;
   *error = FileLockCreateEntryDirectory(lockDir, values, &names);
   if (*error != 0) {
      // A folder we may not write cannot hold anybody's exclusive lock either.
      if (!exclusive && (*error == EACCES || *error == EROFS)) {
         Log_Info("FILE: %s implicit %s lock succeeded on '%s'.\n", "FileLockIntrinsicPortable", "S", pathName);
         *error = 0;
         return FileLockNewHandle(pathName, FileLockImplicitMarker());
      }
      return nullptr;
   }
   // Has to be set before the waiting scan, which uses it to recognise this member and to order
   // equal tickets.
   values.memberName = names.memberName;

   *error = FileLockCreateMemberFile(lockDir, &values, names);
   if (*error == 0) {
      *error = FileLockScanner(lockDir, FileLockWaitForPossession, &values, true);
      // After a timeout the member must go, or later lockers would queue behind a request that has
      // given up.
      if (*error == EAGAIN) {
         FileRemoveEntry(names.memberFile.c_str(), false);
         FileRmdir(lockDir.c_str());
      }
   }
   if (*error != 0) {
      if (*error == EAGAIN) {
         *error = 0;
      }
      return nullptr;
   }
   return FileLockNewHandle(pathName, Util_StrdupOrDie(names.memberFile.c_str()));
}

// The handle is freed even when removing the member fails, so it must not be used again whatever
// the result.
int
FileLockIntrinsicRelease(FileLockHandle *handle)
{
   int result = 0;
   if (handle->memberFilePath != FileLockImplicitMarker()) {
      result = FileRemoveEntry(handle->memberFilePath, false);
      std::string lockDir = std::string(handle->pathName) + FILELOCK_SUFFIX;
      // The result is ignored because other lockers may still have files here, in which case the
      // folder has to stay.
      FileRmdir(lockDir.c_str());
      free(handle->memberFilePath);
   }
   handle->signature = 0;
   free(handle->pathName);
   free(handle);
   return result;
}

// Only looks for member names and does not open them, so a waiting locker's member counts as well,
// while entry folders and implicit locks do not.
bool
FileLockIntrinsicIsHeld(const char *pathName, int *error)
{
   std::string lockDir = std::string(pathName) + FILELOCK_SUFFIX;
   char **names = nullptr;
   int count = File_DirectoryEntries(lockDir.c_str(), &names);
   if (count == -1) {
      *error = errno == ENOENT ? 0 : errno;
      return false;
   }
   *error = 0;
   bool held = false;
   for (int i = 0; i < count; i++) {
      // The loop does not stop at the first member, because each remaining name still has to be
      // freed.
      held = held || names[i][0] == 'M';
      free(names[i]);
   }
   free(names);
   return held;
}
