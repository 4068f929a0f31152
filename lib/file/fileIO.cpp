/*
 * The portable half of the file I/O module: result texts, the record's
 * state, the errno mapping, the lock taken at open and the opens that only
 * call the POSIX half.
 */
#include "file/fileIO.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "file/fileIOInt.h"
#include "file/fileLock.h"
#include "log/log.h"
#include "misc/err.h"
#include "public/verify.h"

// The marker ends with its opening parenthesis, so the first ")" after it closes the message
// identifier.
#define FILEIO_MSGID_START "@&!*@*@("

/* Lock errors from ENAMETOOLONG on are not told apart. */
#define FILEIO_LOCK_ERROR_LIMIT 36

const char *
FileIO_MsgError(FileIOResult status)
{
   switch (status) {
#define FILEIO_RESULT_CASE(code, name, text) \
   case name:                                \
      return text;
      FILEIO_RESULT_TABLE(FILEIO_RESULT_CASE)
#undef FILEIO_RESULT_CASE
   case FILEIO_ERROR_LAST:
      NOT_IMPLEMENTED();
   }
   // Reached only by a value that no case matches, such as an integer cast to the type; the caller
   // still gets a printable text.
   Log_Warning("%s: bad code %d\n", "FileIO_MsgError", (int)status);
   return FILEIO_UNKNOWN_TEXT;
}

// Skips a leading "@&!*@*@(id)", so "@&!*@*@(id)Text" gives "Text". The answer points into the
// string from FileIO_MsgError, so it must not be freed. A text without the marker, or without a
// closing ")", comes back whole.
const char *
FileIO_ErrorTextPlain(FileIOResult status)
{
   const char *text = FileIO_MsgError(status);
   if (strncmp(text, FILEIO_MSGID_START, strlen(FILEIO_MSGID_START)) == 0) {
      const char *end = strchr(text + strlen(FILEIO_MSGID_START), ')');
      if (end != nullptr) {
         return end + 1;
      }
   }
   return text;
}

// Zeroing also clears lockToken, which FileIO_Unlock reads as "no lock held". Nothing is closed or
// released here, so a record still in use would lose its descriptor and lock.
void
FileIO_InitRecord(FileIODescriptor *file)
{
   memset(file, 0, sizeof *file);
   // Zero is a valid descriptor, so the closed state needs -1, the value FileIO_IsOpen tests for.
   file->fd = -1;
}

bool
FileIO_IsOpen(const FileIODescriptor *file)
{
   return file->fd != -1;
}

FileIOAccess
FileIO_AccessFlags(const FileIODescriptor *file)
{
   return file->flags;
}

const char *
FileIO_Name(const FileIODescriptor *file)
{
   return file->fileName;
}

// Meant for a call that has already failed: 0 has no case and gives FILEIO_ERROR like any unlisted
// value.
FileIOResult
FileIOErrnoToResult(int error)
{
   switch (error) {
   case ENOENT:
      return FILEIO_FILE_NOT_FOUND;
   case EACCES:
      return FILEIO_NO_PERMISSION;
   case EEXIST:
      return FILEIO_OPEN_ERROR_EXIST;
   case EFBIG:
      return FILEIO_WRITE_ERROR_FBIG;
   case ENOSPC:
      return FILEIO_WRITE_ERROR_NOSPC;
   case ENAMETOOLONG:
      return FILEIO_FILE_NAME_TOO_LONG;
   case EDQUOT:
      return FILEIO_WRITE_ERROR_DQUOT;
   default:
      return FILEIO_ERROR;
   }
}

static FileIOResult
FileIOLockErrorToResult(int error)
{
   // The comparison is strict: 36 (ENAMETOOLONG on Linux) still reaches its case below, while 37
   // ends here.
   if (error > FILEIO_LOCK_ERROR_LIMIT) {
      return FILEIO_ERROR;
   }
   switch (error) {
   case 0:  // timed out
   case EROFS:
      return FILEIO_LOCK_FAILED;
   case ENOENT:
      return FILEIO_FILE_NOT_FOUND;
   case EACCES:
      return FILEIO_NO_PERMISSION;
   case ENAMETOOLONG:
      return FILEIO_FILE_NAME_TOO_LONG;
   default:
      return FILEIO_ERROR;
   }
}

// Needs file->fileName set beforehand. Without a lock flag it succeeds and leaves lockToken
// untouched.
FileIOResult
FileIO_Lock(FileIODescriptor *file, FileIOAccess access)
{
   if (access & FILEIO_OPEN_LOCK_MANDATORY_OLD) {
      return FILEIO_LOCK_FAILED;
   }
   if (access & FILEIO_OPEN_LOCK_OLD) {
      if (access & FILEIO_OPEN_LOCK_MANDATORY) {
         return FILEIO_LOCK_FAILED;
      }
      // Changes only the local copy of the flags, so the old-style request passes the advisory
      // test below.
      access |= FILEIO_OPEN_LOCK_ADVISORY;
   } else if (access & FILEIO_OPEN_LOCK_MANDATORY) {
      return FILEIO_LOCK_FAILED;
   }
   if (!(access & FILEIO_OPEN_LOCK_ADVISORY)) {
      return FILEIO_SUCCESS;
   }

   int error = 0;
   // The second argument is true when write access is not requested.
   file->lockToken = FileLock_Acquire(file->fileName, !(access & FILEIO_OPEN_ACCESS_WRITE), FILEIO_LOCK_WAIT_MS,
                                      &error, nullptr);
   if (file->lockToken != nullptr) {
      return FILEIO_SUCCESS;
   }
   Log_Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Lock", file->fileName,
               error == 0 ? "Lock timed out" : Err_ErrnoToText(error));
   // Set after logging, which could change errno. A timeout leaves 0 here, so callers must judge
   // by the result.
   errno = error;
   return FileIOLockErrorToResult(error);
}

FileIOResult
FileIO_Unlock(FileIODescriptor *file)
{
   if (file->lockToken == nullptr) {
      return FILEIO_SUCCESS;
   }
   int error = 0;
   bool released = FileLock_Release(file->lockToken, &error, nullptr);
   // Cleared even when the release failed, so the token is never released twice and a second call
   // succeeds without doing anything.
   file->lockToken = nullptr;
   if (!released) {
      Log_Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Unlock", file->fileName, Err_ErrnoToText(error));
      errno = error;
      return FILEIO_ERROR;
   }
   return FILEIO_SUCCESS;
}

FileIOResult
FileIO_OpenDefault(FileIODescriptor *file, const char *path, FileIOAccess access, FileIOOpenAction action)
{
   return FileIO_OpenMode(file, path, access, action, FILEIO_DEFAULT_MODE);
}

#define FILEIO_OPEN_ATTEMPTS 4

// Only FILEIO_OPEN_ERROR_EXIST leads to another try; any other result returns at once. The
// caller's action serves the first try and FILEIO_OPEN_CREATE the up to three that follow.
FileIOResult
FileIO_OpenRetryExists(FileIODescriptor *file, const char *path, FileIOAccess access, FileIOOpenAction action,
                       int mode)
{
   FileIOResult result = FILEIO_ERROR;
   for (int attempt = 0; attempt < FILEIO_OPEN_ATTEMPTS; attempt++) {
      result = FileIO_OpenMode(file, path, access, action, mode);
      if (result != FILEIO_OPEN_ERROR_EXIST) {
         break;
      }
      action = FILEIO_OPEN_CREATE;
   }
   return result;
}

bool
FileIO_AtomicUpdate(FileIODescriptor *temporary, FileIODescriptor *current)
{
   return FileIO_AtomicUpdateEx(temporary, current);
}
