/*
 * Vector and positional transfers of the file I/O module (file/fileIO.h).
 *
 * A vector is an array of struct iovec with its element count and the total
 * of their lengths, which the caller supplies (it must equal the sum); a
 * total above FILEIO_MAX_TRANSFER ends the process. *actual (may be null)
 * always receives the bytes moved, also on failure.
 *
 * Results: a transfer that ends inside an element answers
 * FILEIO_READ_ERROR_EOF for a read and FILEIO_WRITE_ERROR_NOSPC for a write;
 * an element count of 0 or less answers FILEIO_ERROR with nothing moved;
 * system errors map as in file/fileIO.h, errno kept.
 *
 * Coalescing: a vector of more than "filePosix.coalesce.count" (5) elements
 * whose average length is below "filePosix.coalesce.size" (16384) goes to the
 * system as one buffer ("filePosix.coalesce.enable", default true). The
 * buffer is aligned to 4096 for descriptors opened FILEIO_OPEN_UNBUFFERED (or
 * with "filePosix.coalesce.aligned"). There, a vector at the current position
 * whose elements all start and end on 512-byte boundaries and which one call
 * takes whole is offered to the system as it is, which gathers it into one
 * request without a copy; only when the system refuses it (EINVAL, nothing
 * moved) does it go through the aligned buffer. The options are read once
 * per process.
 *
 * Positional transfers use preadv / pwritev and go on element by element,
 * always coalescing, where the system refuses the vector (ENOMEM, EINVAL,
 * ENOSYS; for instance an unaligned element on an unbuffered descriptor).
 *
 * Threads: a record is used by one thread at a time; the options and the
 * aligned pool are safe from any thread.
 */
#ifndef QV_FILE_FILEIOVECTOR_H
#define QV_FILE_FILEIOVECTOR_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "file/fileIO.h"

/* At the current position, which moves by the bytes moved. */
FileIOResult FileIO_ReadVector(FileIODescriptor *file, struct iovec *entries, int numEntries, size_t totalSize,
                               size_t *actual);
FileIOResult FileIO_WriteVector(FileIODescriptor *file, struct iovec *entries, int numEntries, size_t totalSize,
                                size_t *actual);
/* At offset; the current position does not move. */
FileIOResult FileIO_ReadVectorAt(FileIODescriptor *file, struct iovec *entries, int numEntries, uint64_t offset,
                                 size_t totalSize, size_t *actual);
FileIOResult FileIO_WriteVectorAt(FileIODescriptor *file, struct iovec *entries, int numEntries, uint64_t offset,
                                  size_t totalSize, size_t *actual);
/* One buffer at offset. */
FileIOResult FileIO_ReadAt(FileIODescriptor *file, void *buffer, size_t length, uint64_t offset);
FileIOResult FileIO_WriteAt(FileIODescriptor *file, const void *buffer, size_t length, uint64_t offset);

/* ---- The coalescing steps, for the module and its tests ---- */

/* Reads the options unless they are read already (also connects the aligned pool once). */
void FileIOPosix_InitOptions(void);
/* For tests: the next transfer reads the options again. Only while no other thread transfers. */
void FileIOPosix_ForgetOptionsForTest(void);
/*
 * Whether the transfer is to use one buffer (*single) in place of the vector;
 * force skips the option tests. A write's buffer already holds the vector's
 * bytes. Never for a single element or an element count of 0 or less.
 */
bool FileIOTryCoalesce(const struct iovec *entries, int numEntries, size_t totalSize, bool isWrite, bool force,
                       FileIOAccess flags, struct iovec *single);
/* Ends a coalesced transfer: a read's first done bytes go to the vector; the buffer is released. */
void FileIOUncoalesce(struct iovec *single, const struct iovec *entries, int numEntries, size_t done, bool isWrite,
                      FileIOAccess flags);
/* Element by element with pread / pwrite from offset, coalescing whenever it can. */
FileIOResult FileIOPreadvCoalesced(FileIODescriptor *file, struct iovec *entries, int numEntries, uint64_t offset,
                                   size_t totalSize, size_t *actual);
FileIOResult FileIOPwritevCoalesced(FileIODescriptor *file, struct iovec *entries, int numEntries, uint64_t offset,
                                    size_t totalSize, size_t *actual);

#endif
