/*
 * Vector and positional transfers: readv / writev at the current position,
 * preadv / pwritev at an offset with an element-by-element fallback, and the
 * coalescing of many small elements into one (possibly aligned) buffer.
 */
#include "file/fileIOVector.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "config/config.h"
#include "file/fileIOAlignedPool.h"
#include "file/fileIOInt.h"
#include "log/log.h"
#include "misc/iovector.h"
#include "misc/utilMem.h"
#include "public/memaligned.h"

// This file is the vector half of the POSIX file I/O; its checks name that module.
#undef QV_SOURCE_PATH
#define QV_SOURCE_PATH "lib/file/fileIOPosix"
#include "public/verify.h"

#define FILEIO_COALESCE_ALIGNMENT 4096
/* The smallest logical block of a device: an unbuffered transfer's addresses and lengths are multiples of it. */
#define FILEIO_DIRECT_MIN_ALIGNMENT 512

namespace {

struct FileIOCoalesceOptions {
   bool enable;
   bool aligned;
   int32_t count;
   int32_t size;
   int maxVectors;
};

}  // namespace

static FileIOCoalesceOptions gOptions;
static std::atomic<bool> gOptionsRead{false};
static std::mutex gOptionsMutex;

void
FileIOPosix_InitOptions(void)
{
   if (gOptionsRead.load(std::memory_order_acquire)) {
      return;
   }
   std::lock_guard<std::mutex> guard(gOptionsMutex);
   if (gOptionsRead.load(std::memory_order_relaxed)) {
      return;
   }
   gOptions.enable = Config_GetBoolFmt(true, "filePosix.coalesce.enable");
   gOptions.aligned = Config_GetBoolFmt(false, "filePosix.coalesce.aligned");
   gOptions.count = Config_GetInt32Fmt(5, "filePosix.coalesce.count");
   gOptions.size = Config_GetInt32Fmt(16384, "filePosix.coalesce.size");
   long maxVectors = sysconf(_SC_IOV_MAX);
   gOptions.maxVectors = maxVectors < 0 || maxVectors > INT32_MAX ? INT32_MAX : (int)maxVectors;
   FileIOAligned_PoolInit();
   gOptionsRead.store(true, std::memory_order_release);
}

void
FileIOPosix_ForgetOptionsForTest(void)
{
   gOptionsRead.store(false);
}

static bool
FileIOWantsAligned(FileIOAccess flags)
{
   return gOptions.aligned || (flags & FILEIO_OPEN_UNBUFFERED) != 0;
}

/* The options' test of a vector of two or more elements; the options are read. */
static bool
FileIOOptionsCoalesce(int numEntries, size_t totalSize)
{
   return gOptions.enable && gOptions.count < numEntries &&
          (int64_t)(totalSize / (size_t)numEntries) < (int64_t)gOptions.size;
}

bool
FileIOTryCoalesce(const struct iovec *entries, int numEntries, size_t totalSize, bool isWrite, bool force,
                  FileIOAccess flags, struct iovec *single)
{
   FileIOPosix_InitOptions();
   // The count is tested first: the average below divides by it.
   if (numEntries <= 1) {
      return false;
   }
   if (!force && !FileIOOptionsCoalesce(numEntries, totalSize)) {
      return false;
   }

   void *buffer;
   if (FileIOWantsAligned(flags)) {
      buffer = FileIOAligned_PoolMalloc(totalSize);
      if (buffer == nullptr) {
         buffer = Aligned_Malloc(totalSize, FILEIO_COALESCE_ALIGNMENT);
      }
   } else {
      // One byte at least, so that an empty vector still has a buffer to scatter from.
      buffer = Util_MallocOrDie(totalSize == 0 ? 1 : totalSize);
   }
   if (isWrite) {
      IOV_GatherToBuffer(entries, numEntries, buffer, totalSize);
   }
   single->iov_base = buffer;
   single->iov_len = totalSize;
   return true;
}

void
FileIOUncoalesce(struct iovec *single, const struct iovec *entries, int numEntries, size_t done, bool isWrite,
                 FileIOAccess flags)
{
   if (!isWrite) {
      IOV_ScatterFromBuffer(single->iov_base, done, entries, numEntries);
   }
   if (!FileIOWantsAligned(flags) || !FileIOAligned_PoolFree(single->iov_base)) {
      Aligned_Free(single->iov_base);
   }
   single->iov_base = nullptr;
   single->iov_len = 0;
}

/*
 * Counts the elements that done now covers whole, from element *consumed on.
 * False when done ends inside an element: a short transfer. A call that moved
 * nothing past whole empty elements is the end of the input (or of the space).
 */
static bool
FileIOAdvance(const struct iovec *entries, int numEntries, size_t done, int *consumed, size_t *consumedBytes)
{
   while (*consumed < numEntries && *consumedBytes + entries[*consumed].iov_len <= done) {
      *consumedBytes += entries[*consumed].iov_len;
      (*consumed)++;
   }
   return *consumedBytes == done;
}

static int
FileIOBatch(int remaining)
{
   return remaining < gOptions.maxVectors ? remaining : gOptions.maxVectors;
}

/* How far a vector transfer has come: bytes, and the elements those cover whole. */
struct VectorProgress {
   size_t done = 0;
   size_t consumedBytes = 0;
   int consumed = 0;
};

/*
 * Moves the vector with readv / writev, or with preadv / pwritev from offset
 * when positional, at most the system's vector limit of elements per call.
 * *refused tells (errno kept) that a positional call was refused with ENOMEM,
 * EINVAL or ENOSYS, so that the caller may go on element by element.
 */
static FileIOResult
FileIOVectorLoop(int fd, const struct iovec *vector, int count, size_t totalSize, bool isWrite, bool positional,
                 uint64_t offset, VectorProgress *progress, bool *refused)
{
   *refused = false;
   for (;;) {
      const struct iovec *next = vector + progress->consumed;
      int batch = FileIOBatch(count - progress->consumed);
      off_t position = (off_t)(offset + progress->consumedBytes);
      ssize_t n;
      if (positional) {
         n = isWrite ? pwritev(fd, next, batch, position) : preadv(fd, next, batch, position);
      } else {
         n = isWrite ? writev(fd, next, batch) : readv(fd, next, batch);
      }
      if (n == -1) {
         if (errno == EINTR) {
            continue;
         }
         *refused = positional && (errno == ENOMEM || errno == EINVAL || errno == ENOSYS);
         return FileIOErrnoToResult(errno);
      }
      progress->done += (size_t)n;
      if (progress->done == totalSize) {
         return FILEIO_SUCCESS;
      }
      int before = progress->consumed;
      if (!FileIOAdvance(vector, count, progress->done, &progress->consumed, &progress->consumedBytes) ||
          (n == 0 && progress->consumed == before)) {
         return isWrite ? FILEIO_WRITE_ERROR_NOSPC : FILEIO_READ_ERROR_EOF;
      }
      if (progress->consumed >= count) {
         return FILEIO_ERROR;
      }
   }
}

/*
 * On an unbuffered descriptor the coalescing buffer is there for alignment:
 * the system gathers a vector of aligned elements itself, into one request
 * straight from the caller's memory, so copying it would only cost time.
 * True when the vector that would be coalesced is such a vector and one call
 * takes it whole.
 */
static bool
FileIOGathersDirectly(const struct iovec *entries, int numEntries, size_t totalSize, FileIOAccess flags)
{
   FileIOPosix_InitOptions();
   if ((flags & FILEIO_OPEN_UNBUFFERED) == 0 || numEntries <= 1 || numEntries > gOptions.maxVectors ||
       !FileIOOptionsCoalesce(numEntries, totalSize)) {
      return false;
   }
   for (int i = 0; i < numEntries; i++) {
      if ((((uintptr_t)entries[i].iov_base | entries[i].iov_len) & (FILEIO_DIRECT_MIN_ALIGNMENT - 1)) != 0) {
         return false;
      }
   }
   return true;
}

static FileIOResult
FileIOVectorAtPosition(FileIODescriptor *file, struct iovec *entries, int numEntries, size_t totalSize,
                       size_t *actual, bool isWrite)
{
   VERIFY(totalSize <= FILEIO_MAX_TRANSFER);
   if (actual != nullptr) {
      *actual = 0;
   }
   if (numEntries <= 0) {
      return FILEIO_ERROR;
   }
   VectorProgress progress;
   bool refused;
   if (FileIOGathersDirectly(entries, numEntries, totalSize, file->flags)) {
      errno = 0;
      FileIOResult result =
         FileIOVectorLoop(file->fd, entries, numEntries, totalSize, isWrite, false, 0, &progress, &refused);
      // EINVAL before a byte moved: the device wants a coarser alignment, which the aligned buffer has.
      if (result == FILEIO_SUCCESS || progress.done != 0 || errno != EINVAL) {
         if (actual != nullptr) {
            *actual = progress.done;
         }
         return result;
      }
      progress = VectorProgress();
   }
   struct iovec single;
   bool coalesced = FileIOTryCoalesce(entries, numEntries, totalSize, isWrite, false, file->flags, &single);
   FileIOResult result = FileIOVectorLoop(file->fd, coalesced ? &single : entries, coalesced ? 1 : numEntries,
                                          totalSize, isWrite, false, 0, &progress, &refused);
   if (coalesced) {
      FileIOUncoalesce(&single, entries, numEntries, progress.done, isWrite, file->flags);
   }
   if (actual != nullptr) {
      *actual = progress.done;
   }
   return result;
}

FileIOResult
FileIO_ReadVector(FileIODescriptor *file, struct iovec *entries, int numEntries, size_t totalSize, size_t *actual)
{
   return FileIOVectorAtPosition(file, entries, numEntries, totalSize, actual, false);
}

FileIOResult
FileIO_WriteVector(FileIODescriptor *file, struct iovec *entries, int numEntries, size_t totalSize, size_t *actual)
{
   return FileIOVectorAtPosition(file, entries, numEntries, totalSize, actual, true);
}

static FileIOResult
FileIOElementsAt(FileIODescriptor *file, struct iovec *entries, int numEntries, uint64_t offset, size_t totalSize,
                 size_t *actual, bool isWrite)
{
   static std::atomic<bool> shortWriteLogged{false};
   struct iovec single;
   bool coalesced = FileIOTryCoalesce(entries, numEntries, totalSize, isWrite, true, file->flags, &single);
   if (!coalesced && numEntries <= 0) {
      if (actual != nullptr) {
         *actual = 0;
      }
      return FILEIO_SUCCESS;
   }
   const struct iovec *vector = coalesced ? &single : entries;
   int count = coalesced ? 1 : numEntries;

   FileIOResult result = FILEIO_SUCCESS;
   size_t done = 0;
   uint64_t position = offset;
   for (int i = 0; i < count && result == FILEIO_SUCCESS; i++) {
      char *base = (char *)vector[i].iov_base;
      size_t left = vector[i].iov_len;
      while (left > 0) {
         ssize_t n = isWrite ? pwrite(file->fd, base, left, (off_t)position) : pread(file->fd, base, left, (off_t)position);
         if (n == -1) {
            if (errno == EINTR) {
               continue;
            }
            result = FileIOErrnoToResult(errno);
            break;
         }
         if (n == 0) {
            result = isWrite ? FILEIO_WRITE_ERROR_NOSPC : FILEIO_READ_ERROR_EOF;
            break;
         }
         if (isWrite && (size_t)n < left && !shortWriteLogged.exchange(true)) {
            Log_Info("FILE: %s wrote %zu out of %zu bytes.\n", "FileIOPwritevCoalesced", (size_t)n, left);
         }
         base += n;
         left -= (size_t)n;
         position += (uint64_t)n;
         done += (size_t)n;
      }
   }
   if (coalesced) {
      FileIOUncoalesce(&single, entries, numEntries, done, isWrite, file->flags);
   }
   if (actual != nullptr) {
      *actual = done;
   }
   return result;
}

FileIOResult
FileIOPreadvCoalesced(FileIODescriptor *file, struct iovec *entries, int numEntries, uint64_t offset,
                      size_t totalSize, size_t *actual)
{
   return FileIOElementsAt(file, entries, numEntries, offset, totalSize, actual, false);
}

FileIOResult
FileIOPwritevCoalesced(FileIODescriptor *file, struct iovec *entries, int numEntries, uint64_t offset,
                       size_t totalSize, size_t *actual)
{
   return FileIOElementsAt(file, entries, numEntries, offset, totalSize, actual, true);
}

static FileIOResult
FileIOVectorAtOffset(FileIODescriptor *file, struct iovec *entries, int numEntries, uint64_t offset,
                     size_t totalSize, size_t *actual, bool isWrite)
{
   VERIFY(totalSize <= FILEIO_MAX_TRANSFER);
   FileIOPosix_InitOptions();
   VectorProgress progress;
   FileIOResult result = FILEIO_ERROR;
   if (numEntries > 0) {
      bool refused;
      result = FileIOVectorLoop(file->fd, entries, numEntries, totalSize, isWrite, true, offset, &progress, &refused);
      if (refused) {
         // The system refuses this vector (an unaligned element on an unbuffered descriptor, say): go on element
         // by element from where it stopped, which is always at an element's start.
         size_t more = 0;
         result = FileIOElementsAt(file, entries + progress.consumed, numEntries - progress.consumed,
                                   offset + progress.done, totalSize - progress.done, &more, isWrite);
         progress.done += more;
      }
   }
   if (actual != nullptr) {
      *actual = progress.done;
   }
   return result;
}

FileIOResult
FileIO_ReadVectorAt(FileIODescriptor *file, struct iovec *entries, int numEntries, uint64_t offset,
                    size_t totalSize, size_t *actual)
{
   return FileIOVectorAtOffset(file, entries, numEntries, offset, totalSize, actual, false);
}

FileIOResult
FileIO_WriteVectorAt(FileIODescriptor *file, struct iovec *entries, int numEntries, uint64_t offset,
                     size_t totalSize, size_t *actual)
{
   return FileIOVectorAtOffset(file, entries, numEntries, offset, totalSize, actual, true);
}

FileIOResult
FileIO_ReadAt(FileIODescriptor *file, void *buffer, size_t length, uint64_t offset)
{
   struct iovec entry = {buffer, length};
   return FileIO_ReadVectorAt(file, &entry, 1, offset, length, nullptr);
}

FileIOResult
FileIO_WriteAt(FileIODescriptor *file, const void *buffer, size_t length, uint64_t offset)
{
   // pwritev never writes through the element.
   struct iovec entry = {const_cast<void *>(buffer), length};
   return FileIO_WriteVectorAt(file, &entry, 1, offset, length, nullptr);
}
