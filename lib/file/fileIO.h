/*
 * Descriptor-level file I/O: an open-file record the caller owns (usually on
 * its stack), result codes with user texts, opening with an access word and an
 * open action, whole-buffer reads and writes that retry interrupted calls,
 * positioning and sizes, and the atomic replacement of a file through a
 * temporary file beside it.
 *
 * errno: every operation that answers a FileIOResult leaves errno as the
 * failing system call set it, so a caller may log it as well.
 *
 * Threads: a record is used by one thread at a time; the module keeps no
 * shared state.
 */
#ifndef QV_FILE_FILEIO_H
#define QV_FILE_FILEIO_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

typedef struct FileLockHandle FileLockHandle;

/* code, name, user text (with its message identifier) */
#define FILEIO_RESULT_TABLE(XX)                                                                      \
   XX(0, FILEIO_SUCCESS, "@&!*@*@(msg.fileio.success)Success")                                      \
   XX(1, FILEIO_CANCELLED, "@&!*@*@(msg.fileio.cancel)The operation was cancelled by the user")     \
   XX(2, FILEIO_ERROR, "@&!*@*@(msg.fileio.generic)Error")                                          \
   XX(3, FILEIO_OPEN_ERROR_EXIST, "@&!*@*@(msg.fileio.exists)The file already exists")              \
   XX(4, FILEIO_LOCK_FAILED, "@&!*@*@(msg.fileio.lock)Failed to lock the file")                     \
   XX(5, FILEIO_READ_ERROR_EOF, "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file")  \
   XX(6, FILEIO_FILE_NOT_FOUND, "@&!*@*@(msg.fileio.notfound)Could not find the file")              \
   XX(7, FILEIO_NO_PERMISSION, "@&!*@*@(msg.fileio.noPerm)Insufficient permission to access the file") \
   XX(8, FILEIO_FILE_NAME_TOO_LONG, "@&!*@*@(msg.fileio.namelong)The file name is too long")        \
   XX(9, FILEIO_WRITE_ERROR_FBIG, "@&!*@*@(msg.fileio.fBig)The file is too large")                  \
   XX(10, FILEIO_WRITE_ERROR_NOSPC, "@&!*@*@(msg.fileio.noSpc)There is no space left on the device") \
   XX(11, FILEIO_WRITE_ERROR_DQUOT, "@&!*@*@(msg.fileio.dQuot)There is no space left on the device")

#define FILEIO_UNKNOWN_TEXT "@&!*@*@(msg.fileio.unknown)Unknown error"

typedef enum FileIOResult {
#define FILEIO_RESULT_ENUM(code, name, text) name = code,
   FILEIO_RESULT_TABLE(FILEIO_RESULT_ENUM)
#undef FILEIO_RESULT_ENUM
   /* Reserved: not a valid argument of FileIO_MsgError. */
   FILEIO_ERROR_LAST = 12,
} FileIOResult;

/* The access word of an open: an OR of these bits. */
typedef uint32_t FileIOAccess;

#define FILEIO_OPEN_ACCESS_READ        0x00000001u
#define FILEIO_OPEN_ACCESS_WRITE       0x00000002u
#define FILEIO_OPEN_SYNC               0x00000004u   // O_SYNC
#define FILEIO_OPEN_DELETE_ASAP        0x00000008u   // unlinked right after the open; lives until closed
#define FILEIO_OPEN_UNBUFFERED         0x00000010u   // O_DIRECT
#define FILEIO_OPEN_LOCK_OLD           0x00000020u   // older form of FILEIO_OPEN_LOCK_ADVISORY
#define FILEIO_OPEN_NONBLOCK           0x00000080u   // O_NONBLOCK
#define FILEIO_OPEN_PRIVILEGED         0x00000100u   // root around the open: never with a path from outside input
#define FILEIO_OPEN_EXCLUSIVE_READ     0x00000200u
#define FILEIO_OPEN_EXCLUSIVE_WRITE    0x00000400u
#define FILEIO_OPEN_EXCLUSIVE          0x00000600u   // O_EXCL only with both bits
#define FILEIO_OPEN_LOCK_MANDATORY_OLD 0x00002000u   // older form of FILEIO_OPEN_LOCK_MANDATORY
#define FILEIO_OPEN_APPEND             0x00020000u   // O_APPEND
#define FILEIO_OPEN_ACCESS_NOFOLLOW    0x00040000u   // O_NOFOLLOW
#define FILEIO_OPEN_LOCK_ADVISORY      0x00100000u   // FileIO_Lock before the open
#define FILEIO_OPEN_LOCK_MANDATORY     0x00200000u   // refused by FileIO_Lock
#define FILEIO_OPEN_CLOSE_ON_EXEC      0x00800000u   // O_CLOEXEC

typedef enum FileIOOpenAction {
   FILEIO_OPEN = 0,               // an existing file
   FILEIO_OPEN_EMPTY = 1,         // an existing file, truncated
   FILEIO_OPEN_CREATE = 2,        // created when missing
   FILEIO_OPEN_CREATE_SAFE = 3,   // created; fails with FILEIO_OPEN_ERROR_EXIST when it exists
   FILEIO_OPEN_CREATE_EMPTY = 4,  // created or truncated
} FileIOOpenAction;

typedef enum FileIOSeekOrigin {
   FILEIO_SEEK_BEGIN = 0,
   FILEIO_SEEK_CURRENT = 1,
   FILEIO_SEEK_END = 2,
} FileIOSeekOrigin;

/* Access bits of FileIO_CheckAccess. */
#define FILEIO_ACCESS_READ   1
#define FILEIO_ACCESS_WRITE  2
#define FILEIO_ACCESS_EXEC   4
#define FILEIO_ACCESS_EXISTS 8

/* Longest transfer of one FileIO_ReadSome or FileIO_WriteAll; callers split larger ones. */
#define FILEIO_MAX_TRANSFER 2147483647u

/* How long an open with FILEIO_OPEN_LOCK_ADVISORY waits for the lock. */
#define FILEIO_LOCK_WAIT_MS 3500u

/* The mode of FileIO_OpenDefault. */
#define FILEIO_DEFAULT_MODE 0600

typedef struct FileIODescriptor {
   int32_t fd;                 // -1 when the record holds no open file
   FileIOAccess flags;         // the access word of the open, lock bits normalised
   char *fileName;             // copy of the opened path (UTF-8); null when closed
   FileLockHandle *lockToken;  // advisory lock taken at open, or null
} FileIODescriptor;

/* The result's text with its message identifier (static). Code 12 ends the process. */
const char *FileIO_MsgError(FileIOResult status);
/* The same text without the message identifier (static). */
const char *FileIO_ErrorTextPlain(FileIOResult status);

/* fd -1, everything else zero: the state after a failed open and after every close. */
void FileIO_InitRecord(FileIODescriptor *file);
bool FileIO_IsOpen(const FileIODescriptor *file);

/*
 * Opens path into the record (which must not hold an open file). On failure
 * the record is in its initial state and errno is the failing step's. A null
 * path answers FILEIO_ERROR with errno EFAULT.
 */
FileIOResult FileIO_OpenMode(FileIODescriptor *file, const char *path, FileIOAccess access,
                             FileIOOpenAction action, int mode);
/* FileIO_OpenMode with FILEIO_DEFAULT_MODE. */
FileIOResult FileIO_OpenDefault(FileIODescriptor *file, const char *path, FileIOAccess access,
                                FileIOOpenAction action);
/* Up to 4 opens; after FILEIO_OPEN_ERROR_EXIST the following ones open or create. The last result. */
FileIOResult FileIO_OpenRetryExists(FileIODescriptor *file, const char *path, FileIOAccess access,
                                    FileIOOpenAction action, int mode);

/* A record for a descriptor opened elsewhere, with no name and no lock; it takes the descriptor over. */
FileIODescriptor FileIO_FromPosixFd(int posixFd, int posixFlags);
/*
 * A raw descriptor from open (mode 0), with root as the effective user around
 * the call when it is not already (errno of the open kept). Never pass a path
 * from outside input. -1 with EFAULT for a null path.
 */
int FileIO_PrivilegedOpen(const char *path, int posixFlags);

/* Closes; the lock is released, the name freed and the record reset even when close fails (FILEIO_ERROR). */
FileIOResult FileIO_CloseRecord(FileIODescriptor *file);
/*
 * Closes, then removes the name itself (a symbolic link there is removed,
 * never its target); a name already gone counts as removed.
 */
FileIOResult FileIO_CloseAndRemove(FileIODescriptor *file);

/*
 * Transfer exactly requested bytes, retrying interrupted calls. A read that
 * meets the end of the file first answers FILEIO_READ_ERROR_EOF. *actual (may
 * be null) receives the bytes moved, also on failure. More than
 * FILEIO_MAX_TRANSFER bytes ends the process.
 */
FileIOResult FileIO_ReadSome(FileIODescriptor *file, void *buffer, size_t requested, size_t *actual);
FileIOResult FileIO_WriteAll(FileIODescriptor *file, const void *buffer, size_t requested, size_t *actual);

/* The new offset, or -1. */
int64_t FileIO_SeekTo(const FileIODescriptor *file, int64_t distance, FileIOSeekOrigin origin);
/* Whether a seek to offset lands there; the position is restored (or the process ends). */
bool FileIO_CanSeekTo(const FileIODescriptor *file, int64_t offset);
bool FileIO_SetLength(const FileIODescriptor *file, uint64_t length);
FileIOResult FileIO_SyncToDisk(const FileIODescriptor *file);
/* The size, or -1. */
int64_t FileIO_SizeOf(const FileIODescriptor *file);
/* Allocated is st_blocks * 512. Either out value may be null. */
FileIOResult FileIO_SizeAndAllocation(const FileIODescriptor *file, uint64_t *size, uint64_t *allocated);
FileIOResult File_SizeAndAllocation(const char *path, uint64_t *size, uint64_t *allocated);
/* Seconds since 1970, or -1. */
int64_t FileIO_ModTimeSeconds(const FileIODescriptor *file);
/* Allocates up to size bytes without changing the file's size; false (EINVAL) below what is allocated. */
bool FileIO_Preallocate(const FileIODescriptor *file, uint64_t size);
/* A kernel newer than 2.6.22 and, with the check, an ext2/3/4 file system under path. */
bool FileIO_SupportsPreallocation(const char *path, bool checkFileSystem);
/* FILEIO_SUCCESS when access() with the FILEIO_ACCESS_ bits succeeds for the real user, else FILEIO_ERROR. */
FileIOResult FileIO_CheckAccess(const char *path, int accessMode);

FileIOAccess FileIO_AccessFlags(const FileIODescriptor *file);
/* The stored name (not a copy); null when closed. */
const char *FileIO_Name(const FileIODescriptor *file);
/*
 * A stdio stream on a duplicate of the descriptor ("r+", "w" or "r" by the
 * access bits), which the caller fcloses; the record stays open. Null on failure.
 */
FILE *FileIO_OpenStream(const FileIODescriptor *file);

/*
 * The advisory lock of an open with FILEIO_OPEN_LOCK_ADVISORY (file/fileLock.h):
 * shared without the write bit, else exclusive, waiting FILEIO_LOCK_WAIT_MS. A
 * lock held by another answers FILEIO_ERROR with errno EAGAIN. Mandatory
 * requests answer FILEIO_LOCK_FAILED.
 */
FileIOResult FileIO_Lock(FileIODescriptor *file, FileIOAccess access);
FileIOResult FileIO_Unlock(FileIODescriptor *file);

/*
 * New string: a fresh name for a temporary beside path, path as given (not
 * resolved) + "." + eight random hex digits + "~"; null for a null path.
 */
char *FileIO_AtomicTempPath(const char *path);
/*
 * Creates a new file under a fresh FileIO_AtomicTempPath name beside name,
 * exclusively (never an existing entry, never through a link) and not to be
 * inherited; names already taken are skipped. On success temp holds it.
 */
FileIOResult FileIO_CreateTempBeside(FileIODescriptor *temp, const char *name, FileIOAccess access, int mode);
/*
 * Opens (read and write) a new temporary file beside the current file's name,
 * with its mode, owner and group, to replace it later with
 * FileIO_AtomicUpdateEx. Refused (FILEIO_ERROR) when that name is a symbolic
 * link (errno ELOOP) or no longer names the open file (ESTALE).
 */
FileIOResult FileIO_AtomicTempFile(FileIODescriptor *current, FileIODescriptor *temporary);
/*
 * Syncs the temporary file and renames it over the current file's name, then
 * syncs the folder. On success the current record holds the new content's
 * descriptor under its own name, the temporary record is closed and errno is
 * 0. On failure (false) both files and records are as they were.
 */
bool FileIO_AtomicUpdateEx(FileIODescriptor *temporary, FileIODescriptor *current);
bool FileIO_AtomicUpdate(FileIODescriptor *temporary, FileIODescriptor *current);

#endif
