/*
 * The POSIX half of the file I/O module: opening, transfers, positioning,
 * sizes, streams and the atomic replacement of a file.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "file/file.h"
#include "file/fileIO.h"
#include "file/fileIOInt.h"
#include "log/log.h"
#include "misc/err.h"
#include "misc/hostinfoPosix.h"
#include "misc/idLinux.h"
#include "misc/posix.h"
#include "misc/utilMem.h"
#include "string/str.h"
#include "public/verify.h"

/* statfs type of ext2, ext3 and ext4. */
#define FILEIO_EXT_SUPER_MAGIC 0xEF53

/* Keeps errno across the cleanup calls of a failure path. */
class ErrnoKeeper {
public:
   // The value is taken at construction, so an instance has to be declared after the failing call
   // and before the first cleanup call that could overwrite errno.
   ErrnoKeeper() : saved_(errno) {}
   ~ErrnoKeeper() { errno = saved_; }

private:
   int saved_;
};

static void
FileIOCloseKeepErrno(int fd)
{
   ErrnoKeeper keep;
   close(fd);
}

/* Lock bits are normalised mandatory first, so an old advisory bit never turns into a mandatory one. */
static FileIOAccess
FileIONormaliseLockBits(FileIOAccess access)
{
   if (access & FILEIO_OPEN_LOCK_MANDATORY_OLD) {
      access = (access & ~FILEIO_OPEN_LOCK_MANDATORY_OLD) | FILEIO_OPEN_LOCK_MANDATORY;
   }
   if (access & FILEIO_OPEN_LOCK_OLD) {
      access = (access & ~FILEIO_OPEN_LOCK_OLD) | FILEIO_OPEN_LOCK_ADVISORY;
   }
   return access;
}

static int
FileIOPosixFlags(FileIOAccess access, FileIOOpenAction action)
{
   int flags;
   if (access & FILEIO_OPEN_ACCESS_WRITE) {
      flags = (access & FILEIO_OPEN_ACCESS_READ) ? O_RDWR : O_WRONLY;
   } else {
      // An access word without the write bit opens for reading, even when the read bit is missing
      // too.
      flags = O_RDONLY;
   }

   static const struct {
      FileIOAccess bits;
      int posix;
   } table[] = {
      {FILEIO_OPEN_SYNC, O_SYNC},
      {FILEIO_OPEN_UNBUFFERED, O_DIRECT},
      {FILEIO_OPEN_NONBLOCK, O_NONBLOCK},
      {FILEIO_OPEN_EXCLUSIVE, O_EXCL},
      {FILEIO_OPEN_APPEND, O_APPEND},
      {FILEIO_OPEN_ACCESS_NOFOLLOW, O_NOFOLLOW},
      {FILEIO_OPEN_CLOSE_ON_EXEC, O_CLOEXEC},
   };
   for (const auto &entry : table) {
      // The whole mask has to be present, not just one bit of it. FILEIO_OPEN_EXCLUSIVE is 0x600,
      // so an access word with 0x200 alone adds no O_EXCL.
      if ((access & entry.bits) == entry.bits) {
         flags |= entry.posix;
      }
   }

   switch (action) {
   case FILEIO_OPEN:
      break;
   case FILEIO_OPEN_EMPTY:
      flags |= O_TRUNC;
      break;
   case FILEIO_OPEN_CREATE:
      flags |= O_CREAT;
      break;
   case FILEIO_OPEN_CREATE_SAFE:
      // O_EXCL makes the existence test and the creation one step in the kernel, and it also
      // refuses a symbolic link at the name. A separate test beforehand would leave a gap between
      // the two.
      flags |= O_CREAT | O_EXCL;
      break;
   case FILEIO_OPEN_CREATE_EMPTY:
      flags |= O_CREAT | O_TRUNC;
      break;
   default:
      NOT_REACHED();
   }
   return flags;
}

/* Maps errno; a value without a code of its own is logged with the step's name. */
static FileIOResult
FileIOMapOpenErrno(const char *step, const char *path)
{
   FileIOResult result = FileIOErrnoToResult(errno);
   // Errors with a code of their own are told apart by the caller through the result; only the
   // generic code would lose the cause, so that one is logged.
   if (result == FILEIO_ERROR) {
      Log_Info("FILE:%s error on %s: %s\n", step, path, Err_ErrnoToText(errno));
   }
   return result;
}

/* Lock released, name freed, record reset; errno kept. */
static void
FileIOResetRecord(FileIODescriptor *file)
{
   ErrnoKeeper keep;
   // The reset comes last because it overwrites the lock token and the name pointer, which the
   // unlock and the free still need.
   FileIO_Unlock(file);
   free(file->fileName);
   FileIO_InitRecord(file);
}

static FileIOResult
FileIOOpenFailed(FileIODescriptor *file, FileIOResult result)
{
   FileIOResetRecord(file);
   return result;
}

FileIOResult
FileIO_OpenMode(FileIODescriptor *file, const char *path, FileIOAccess access, FileIOOpenAction action, int mode)
{
   if (path == nullptr) {
      errno = EFAULT;
      return FILEIO_ERROR;
   }
   access = FileIONormaliseLockBits(access);
   // FileIO_Lock gets the record and no separate path, so the name has to be stored before the
   // lock is requested.
   file->fileName = Util_StrdupOrDie(path);

   // The lock is taken before the open because the open itself can change the file: with O_TRUNC
   // it would empty a file that another holder has locked.
   if (access & FILEIO_OPEN_LOCK_ADVISORY) {
      FileIOResult result = FileIO_Lock(file, access);
      if (result != FILEIO_SUCCESS) {
         return FileIOOpenFailed(file, result);
      }
   }

   file->flags = access;
   int flags = FileIOPosixFlags(access, action);

   uid_t previous = (uid_t)-1;
   if (access & FILEIO_OPEN_PRIVILEGED) {
      previous = Id_RaiseToRoot();
   }
   int fd = Posix_OpenUtf8(path, flags, mode);
   // Root is given up straight after the open, whether it worked or not. The keeper preserves the
   // errno of the open, which the failure branch below maps to a result.
   if (access & FILEIO_OPEN_PRIVILEGED) {
      ErrnoKeeper keep;
      Id_DropFromRoot(previous);
   }
   if (fd == -1) {
      return FileIOOpenFailed(file, FileIOMapOpenErrno("open", path));
   }

   // Once unlinked, the file has no name but stays usable through the descriptor until that is
   // closed.
   if ((access & FILEIO_OPEN_DELETE_ASAP) && Posix_UnlinkUtf8(path) == -1) {
      FileIOResult result = FileIOMapOpenErrno("unlink", path);
      // The record does not hold the descriptor yet, so resetting the record would not close it;
      // it has to be closed here or it would leak.
      FileIOCloseKeepErrno(fd);
      return FileIOOpenFailed(file, result);
   }

   file->fd = fd;
   return FILEIO_SUCCESS;
}

// Just the access mode and the synchronous, append and close-on-exec flags are carried over.
// Others, such as O_DIRECT or O_NONBLOCK, leave no trace in the record's access word although they
// still act on the descriptor.
FileIODescriptor
FileIO_FromPosixFd(int posixFd, int posixFlags)
{
   FileIODescriptor file;
   FileIO_InitRecord(&file);
   file.fd = posixFd;

   switch (posixFlags & O_ACCMODE) {
   case O_WRONLY:
      file.flags = FILEIO_OPEN_ACCESS_WRITE;
      break;
   case O_RDWR:
      file.flags = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
      break;
   default:
      file.flags = FILEIO_OPEN_ACCESS_READ;
      break;
   }
   // O_SYNC holds the O_DSYNC bit, so either one sets the synchronous bit.
   if (posixFlags & O_DSYNC) {
      file.flags |= FILEIO_OPEN_SYNC;
   }
   if (posixFlags & O_APPEND) {
      file.flags |= FILEIO_OPEN_APPEND;
   }
   if (posixFlags & O_CLOEXEC) {
      file.flags |= FILEIO_OPEN_CLOSE_ON_EXEC;
   }
   return file;
}

int
FileIO_PrivilegedOpen(const char *path, int posixFlags)
{
   if (path == nullptr) {
      errno = EFAULT;
      return -1;
   }
   uid_t previous = Id_RaiseToRoot();
   int fd = Posix_OpenUtf8(path, posixFlags, 0);
   // The keeper is declared after the open, so it holds that call's errno and restores it once
   // root has been dropped.
   ErrnoKeeper keep;
   Id_DropFromRoot(previous);
   return fd;
}

FileIOResult
FileIO_CloseRecord(FileIODescriptor *file)
{
   FileIOResult result = FILEIO_SUCCESS;
   // A failed close is not retried: Linux releases the descriptor even when close reports EINTR,
   // and a second call could hit a descriptor that another thread has just received under the same
   // number.
   if (close(file->fd) == -1 && errno != 0) {
      result = FILEIO_ERROR;
   }
   FileIOResetRecord(file);
   return result;
}

FileIOResult
FileIO_CloseAndRemove(FileIODescriptor *file)
{
   // The name is copied first because closing the record frees it.
   char *path = Util_StrdupOrDie(file->fileName);
   FileIOResult result = FileIO_CloseRecord(file);
   // A link put at the name since is removed itself; what it points to stays.
   int removed = File_RemoveNoFollow(path);
   free(path);
   // The removal has been tried by now even if the close failed; the close error takes precedence
   // in the answer.
   if (result != FILEIO_SUCCESS) {
      return result;
   }
   return removed == 0 || removed == ENOENT ? FILEIO_SUCCESS : FILEIO_ERROR;
}

/*
 * Moves exactly requested bytes, retrying interrupted calls. A read of nothing
 * is the end of the file; a write of nothing would be retried for ever, so it
 * counts as a short write.
 */
static FileIOResult
FileIOTransfer(int fd, char *buffer, size_t requested, size_t *actual, bool reading)
{
   VERIFY(requested <= FILEIO_MAX_TRANSFER);
   FileIOResult result = FILEIO_SUCCESS;
   size_t done = 0;
   while (done < requested) {
      // The kernel may move fewer bytes than asked, so each round continues where the last one
      // ended. With 100 requested and 60 moved, the next call asks for 40 bytes at buffer + 60. A
      // request of 0 skips the loop and succeeds, even at the end of the file.
      ssize_t count = reading ? read(fd, buffer + done, requested - done) : write(fd, buffer + done, requested - done);
      if (count == -1) {
         // An interrupted call that answers -1 has moved nothing, so done stays as it is and the
         // same range is tried again.
         if (errno == EINTR) {
            continue;
         }
         result = FileIOErrnoToResult(errno);
         break;
      }
      if (count == 0) {
         if (reading) {
            result = FILEIO_READ_ERROR_EOF;
         } else {
            // A write that returns 0 has not failed and so sets no errno; the value is set here to
            // match the result.
            errno = ENOSPC;
            result = FILEIO_WRITE_ERROR_NOSPC;
         }
         break;
      }
      done += (size_t)count;
   }
   // Reached on failure as well: a read of 100 bytes from a file with 30 left stores 30 and
   // answers FILEIO_READ_ERROR_EOF.
   if (actual != nullptr) {
      *actual = done;
   }
   return result;
}

FileIOResult
FileIO_ReadSome(FileIODescriptor *file, void *buffer, size_t requested, size_t *actual)
{
   return FileIOTransfer(file->fd, (char *)buffer, requested, actual, true);
}

FileIOResult
FileIO_WriteAll(FileIODescriptor *file, const void *buffer, size_t requested, size_t *actual)
{
   // Never written through when writing: write() takes the buffer as const.
   return FileIOTransfer(file->fd, const_cast<char *>((const char *)buffer), requested, actual, false);
}

int64_t
FileIO_SeekTo(const FileIODescriptor *file, int64_t distance, FileIOSeekOrigin origin)
{
   int whence;
   switch (origin) {
   case FILEIO_SEEK_BEGIN:
      whence = SEEK_SET;
      break;
   case FILEIO_SEEK_CURRENT:
      whence = SEEK_CUR;
      break;
   case FILEIO_SEEK_END:
      whence = SEEK_END;
      break;
   default:
      errno = EINVAL;
      return -1;
   }
   return lseek(file->fd, distance, whence);
}

bool
FileIO_CanSeekTo(const FileIODescriptor *file, int64_t offset)
{
   // Descriptors without a position, such as pipes, fail here and count as not seekable. On a
   // regular file an offset beyond the end can still be reached, so true does not mean that data
   // exists there.
   off_t old = lseek(file->fd, 0, SEEK_CUR);
   if (old == -1) {
      return false;
   }
   // A failed seek answers -1, which must not pass for landing on offset -1.
   off_t reached = lseek(file->fd, offset, SEEK_SET);
   bool lands = reached != -1 && reached == offset;
   VERIFY(lseek(file->fd, old, SEEK_SET) == old);
   return lands;
}

bool
FileIO_SetLength(const FileIODescriptor *file, uint64_t length)
{
   // Growing a file this way adds a range that reads as zeros; the descriptor's position does not
   // move, even when the file shrinks below it.
   return ftruncate(file->fd, (off_t)length) == 0;
}

FileIOResult
FileIO_SyncToDisk(const FileIODescriptor *file)
{
   return fsync(file->fd) == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
}

int64_t
FileIO_SizeOf(const FileIODescriptor *file)
{
   struct stat st;
   return fstat(file->fd, &st) == 0 ? (int64_t)st.st_size : -1;
}

static FileIOResult
FileIOStatSizes(int statResult, const struct stat *st, uint64_t *size, uint64_t *allocated)
{
   // errno is still that of the fstat or stat the caller has just made, so no other call may come
   // between the two. On failure the out values are left untouched.
   if (statResult == -1) {
      return FileIOErrnoToResult(errno);
   }
   if (size != nullptr) {
      *size = (uint64_t)st->st_size;
   }
   if (allocated != nullptr) {
      *allocated = (uint64_t)st->st_blocks * 512;
   }
   return FILEIO_SUCCESS;
}

FileIOResult
FileIO_SizeAndAllocation(const FileIODescriptor *file, uint64_t *size, uint64_t *allocated)
{
   struct stat st;
   int statResult = fstat(file->fd, &st);
   return FileIOStatSizes(statResult, &st, size, allocated);
}

FileIOResult
File_SizeAndAllocation(const char *path, uint64_t *size, uint64_t *allocated)
{
   struct stat st;
   int statResult = Posix_StatUtf8(path, &st);
   return FileIOStatSizes(statResult, &st, size, allocated);
}

int64_t
FileIO_ModTimeSeconds(const FileIODescriptor *file)
{
   struct stat st;
   return fstat(file->fd, &st) == 0 ? (int64_t)st.st_mtime : -1;
}

bool
FileIO_Preallocate(const FileIODescriptor *file, uint64_t size)
{
   uint64_t allocated;
   if (FileIO_SizeAndAllocation(file, nullptr, &allocated) != FILEIO_SUCCESS) {
      return false;
   }
   // The comparison uses allocated bytes, not the file's size, and the two can differ in either
   // direction: a sparse file has fewer bytes allocated than its size, a preallocated one more.
   if (size < allocated) {
      errno = EINVAL;
      return false;
   }
   // fallocate refuses a length of 0: what is asked for is there already.
   if (size == allocated) {
      return true;
   }
   // The request covers the difference alone: for size 1048576 with 4096 allocated it starts at
   // offset 4096 and spans 1044480 bytes. FALLOC_FL_KEEP_SIZE leaves st_size alone even where the
   // blocks lie beyond the end.
   return fallocate(file->fd, FALLOC_FL_KEEP_SIZE, (off_t)allocated, (off_t)(size - allocated)) == 0;
}

static bool
FileIOKernelAbove(int32_t major, int32_t minor, int32_t patch)
{
   const int32_t wanted[] = {major, minor, patch};
   for (unsigned i = 0; i < 3; i++) {
      int32_t part = Hostinfo_KernelVersionPart(i);
      // The first part that differs decides. Against 2.6.22, version 3.0.0 is settled by the major
      // part and 2.6.32 by the last one; 2.6.22 itself runs through the loop and answers false.
      if (part != wanted[i]) {
         return part > wanted[i];
      }
   }
   return false;
}

bool
FileIO_SupportsPreallocation(const char *path, bool checkFileSystem)
{
   if (!FileIOKernelAbove(2, 6, 22)) {
      return false;
   }
   // Without the check the path is not looked at, so it may be null.
   if (!checkFileSystem) {
      return true;
   }
   if (path == nullptr) {
      return false;
   }
   char *fullPath = File_FullPath(path);
   if (fullPath == nullptr) {
      return false;
   }
   struct statfs fs;
   bool ext = Posix_StatfsUtf8(fullPath, &fs) == 0 && fs.f_type == FILEIO_EXT_SUPER_MAGIC;
   free(fullPath);
   return ext;
}

FileIOResult
FileIO_CheckAccess(const char *path, int accessMode)
{
   if (path == nullptr) {
      errno = EFAULT;
      return FILEIO_ERROR;
   }
   int mode = 0;
   if (accessMode & FILEIO_ACCESS_READ) {
      mode |= R_OK;
   }
   if (accessMode & FILEIO_ACCESS_WRITE) {
      mode |= W_OK;
   }
   if (accessMode & FILEIO_ACCESS_EXEC) {
      mode |= X_OK;
   }
   // FILEIO_ACCESS_EXISTS needs no branch of its own: with none of the other three bits the test
   // falls back to F_OK, and each of those bits already requires the file to exist.
   return Posix_AccessUtf8(path, mode == 0 ? F_OK : mode) == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
}

FILE *
FileIO_OpenStream(const FileIODescriptor *file)
{
   const char *mode = "r";
   if ((file->flags & FILEIO_OPEN_ACCESS_READ) && (file->flags & FILEIO_OPEN_ACCESS_WRITE)) {
      mode = "r+";
   } else if (file->flags & FILEIO_OPEN_ACCESS_WRITE) {
      // Unlike fopen, fdopen does not truncate the file for "w".
      mode = "w";
   }
   // The stream gets its own descriptor so that fclose leaves the record's one open. Both share a
   // single file position, though, so buffered reads or writes on the stream also move the
   // position the record sees.
   int copy = dup(file->fd);
   if (copy == -1) {
      return nullptr;
   }
   FILE *stream = fdopen(copy, mode);
   if (stream == nullptr) {
      FileIOCloseKeepErrno(copy);
   }
   return stream;
}

char *
FileIO_AtomicTempPath(const char *path)
{
   if (path == nullptr) {
      errno = EFAULT;
      return nullptr;
   }
   // For "/data/disk" and the random value 0x1a2b the name is "/data/disk.00001a2b~". Staying in
   // the same folder matters because rename cannot cross file systems. Nothing here tests whether
   // the name is free; FileIO_CreateTempBeside finds that out through its exclusive open.
   return Str_FormatAllocOrDie(nullptr, "%s.%08x~", path, File_ProcessRandom());
}

/* How many fresh names a temporary tries before giving up. */
#define FILEIO_TEMP_ATTEMPTS 16

FileIOResult
FileIO_CreateTempBeside(FileIODescriptor *temp, const char *name, FileIOAccess access, int mode)
{
   FileIOResult result = FILEIO_ERROR;
   for (int attempt = 0; attempt < FILEIO_TEMP_ATTEMPTS; attempt++) {
      char *candidate = FileIO_AtomicTempPath(name);
      if (candidate == nullptr) {
         return FILEIO_ERROR;
      }
      // Each failed open leaves the record in its initial state, so the same record can be used
      // for the next attempt.
      result = FileIO_OpenMode(temp, candidate, access | FILEIO_OPEN_ACCESS_NOFOLLOW | FILEIO_OPEN_CLOSE_ON_EXEC,
                               FILEIO_OPEN_CREATE_SAFE, mode);
      ErrnoKeeper keep;
      free(candidate);
      // Only a taken name is worth another try; a missing permission or a full disk would meet the
      // next name as well. When every attempt finds its name taken, the caller gets
      // FILEIO_OPEN_ERROR_EXIST.
      if (result != FILEIO_OPEN_ERROR_EXIST) {
         break;
      }
   }
   return result;
}

/*
 * The name must still be the open file itself: a symbolic link there (or a
 * file swapped in since the open) would make the replacement write where
 * someone else chose.
 */
static bool
FileIONameIsTheOpenFile(const FileIODescriptor *file, const char *op)
{
   struct stat byName, byFd;
   // lstat looks at the name itself; stat would follow a link and make it look like the file it
   // points to. A name that has been removed since the open fails here with the errno of lstat.
   if (Posix_LstatUtf8(file->fileName, &byName) == -1 || fstat(file->fd, &byFd) == -1) {
      Log_Info("%s: Failed to stat '%s', errno: %d.\n", op, file->fileName, errno);
      return false;
   }
   if (S_ISLNK(byName.st_mode)) {
      Log_Info("%s: '%s' is a symbolic link.\n", op, file->fileName);
      errno = ELOOP;
      return false;
   }
   // Device and inode are compared together because inode numbers are unique only within one file
   // system.
   if (byName.st_dev != byFd.st_dev || byName.st_ino != byFd.st_ino) {
      Log_Info("%s: '%s' has changed.\n", op, file->fileName);
      errno = ESTALE;
      return false;
   }
   return true;
}

FileIOResult
FileIO_AtomicTempFile(FileIODescriptor *current, FileIODescriptor *temporary)
{
   static const char *const op = "FileIO_AtomicTempFile";
   // A record without a name (FileIO_FromPosixFd) has no folder to put the temporary in.
   if (current->fileName == nullptr) {
      errno = EFAULT;
      return FILEIO_ERROR;
   }
   struct stat st;
   if (fstat(current->fd, &st) == -1) {
      Log_Info("%s: Failed to fstat '%s', errno: %d.\n", op, current->fileName, errno);
      return FILEIO_ERROR;
   }
   if (!FileIONameIsTheOpenFile(current, op)) {
      return FILEIO_ERROR;
   }

   // Beside the name as given, not its resolved path, under a name nobody else holds.
   FileIOResult result = FileIO_CreateTempBeside(temporary, current->fileName,
                                                 FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                                 (int)(st.st_mode & 07777));
   if (result != FILEIO_SUCCESS) {
      Log_Info("%s: Failed to create temporary file, %s (%d). errno: %d\n", op, FileIO_ErrorTextPlain(result),
               (int)result, errno);
      return result;
   }

   const char *failure = nullptr;
   // The mode passed to the open was filtered by the umask, so it is set again here: 0666 under
   // umask 022 would have created the file as 0644.
   if (fchmod(temporary->fd, st.st_mode) == -1) {
      failure = "%s: Failed to chmod temporary file, errno: %d\n";
   } else if (fchown(temporary->fd, st.st_uid, st.st_gid) == -1) {
      failure = "%s: Failed to chown temporary file, errno: %d\n";
   }
   if (failure != nullptr) {
      // The caller is to see the errno of the failed chmod or chown, not one left by the logging
      // or the cleanup below.
      ErrnoKeeper keep;
      Log_Info(failure, op, errno);
      if (FileIO_CloseAndRemove(temporary) != FILEIO_SUCCESS) {
         Log_Info("%s: Failed to clean up temporary file, errno: %d\n", op, errno);
      }
      result = FILEIO_ERROR;
   }
   return result;
}

/*
 * Makes the rename itself durable. A failure here cannot undo the rename, so
 * it is only logged.
 */
static void
FileIOSyncParentFolder(const char *path)
{
   char *folder = nullptr;
   File_SplitPath(path, &folder, nullptr);
   // An empty folder part means the root for an absolute path and the working directory for a
   // relative one: "/data" gives "/" and "data" gives ".".
   const char *target = folder[0] != '\0' ? folder : (path[0] == '/' ? "/" : ".");
   int fd = Posix_OpenUtf8(target, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd == -1 || fsync(fd) == -1) {
      Log_Warning("%s: sync of folder '%s' failed %d.\n", "FileIO_AtomicUpdateEx", target, errno);
   }
   if (fd != -1) {
      close(fd);
   }
   // target may point into folder, so the string is freed only after the open and the log line
   // have used it.
   free(folder);
}

bool
FileIO_AtomicUpdateEx(FileIODescriptor *temporary, FileIODescriptor *current)
{
   static const char *const op = "FileIO_AtomicUpdateEx";
   // Without this a crash soon after the rename can leave the name on an empty file.
   if (FileIO_SyncToDisk(temporary) != FILEIO_SUCCESS) {
      ErrnoKeeper keep;
      Log_Info("%s: sync of '%s' failed %d.\n", op, temporary->fileName, errno);
      return false;
   }
   // The rename swaps the name over in one step: whoever opens it gets either the complete old
   // file or the complete new one. Up to this point a failure leaves both records unchanged.
   if (Posix_RenameUtf8(temporary->fileName, current->fileName) == -1) {
      ErrnoKeeper keep;
      Log_Info("%s: rename of '%s' to '%s' failed %d.\n", op, temporary->fileName, current->fileName, errno);
      return false;
   }

   // Only the descriptors change places; names, access words and lock tokens stay with their
   // records. With temporary on 7 and current on 5, current ends on 7 under its own name and 5,
   // the old content, is closed through temporary. The position of 7 is wherever its last use left
   // it.
   int32_t newFd = temporary->fd;
   temporary->fd = current->fd;
   current->fd = newFd;
   // The result is ignored because the replacement has already happened and an error closing the
   // old content does not change that.
   FileIO_CloseRecord(temporary);
   FileIOSyncParentFolder(current->fileName);

   // The close and the folder sync may have left an error behind, which a caller could mistake for
   // a failed update.
   errno = 0;
   return true;
}
