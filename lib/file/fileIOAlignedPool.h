/*
 * A small process-wide pool of aligned buffers for the coalescing of vector
 * transfers on unbuffered descriptors (file/fileIOVector.h): at most
 * FILEIO_ALIGNED_POOL_SLOTS buffers of FILEIO_ALIGNED_POOL_BUFFER_SIZE bytes,
 * aligned to FILEIO_ALIGNED_POOL_ALIGNMENT. A released buffer stays idle for
 * reuse and is freed by the first release that comes more than
 * FILEIO_ALIGNED_POOL_IDLE_NS after it.
 *
 * The pool never fails loudly: without its lock (before FileIOAligned_PoolInit
 * or after FileIOAligned_PoolExit), for a larger request or when every slot is
 * busy, PoolMalloc answers null and the caller allocates for itself.
 *
 * Threads: any; the pool is guarded by "alignedPoolLock".
 */
#ifndef QV_FILE_FILEIOALIGNEDPOOL_H
#define QV_FILE_FILEIOALIGNEDPOOL_H

#include <stddef.h>
#include <stdint.h>

#define FILEIO_ALIGNED_POOL_SLOTS 30
#define FILEIO_ALIGNED_POOL_BUFFER_SIZE (1024 * 1024)
#define FILEIO_ALIGNED_POOL_ALIGNMENT 4096
#define FILEIO_ALIGNED_POOL_IDLE_NS UINT64_C(1000000000)

/* Connects the pool to its lock, creating the lock once. */
void FileIOAligned_PoolInit(void);
/* A buffer of FILEIO_ALIGNED_POOL_BUFFER_SIZE bytes for a request of at most that size, or null. */
void *FileIOAligned_PoolMalloc(size_t size);
/* True when the buffer came from the pool (it is now idle); false leaves freeing it to the caller. */
bool FileIOAligned_PoolFree(void *buffer);
/* Frees the idle buffers and the lock; buffers still busy are freed by their holders. */
void FileIOAligned_PoolExit(void);
/* For tests: the buffers that exist and those handed out. */
void FileIOAligned_PoolCounts(uint32_t *allocated, uint32_t *busy);

#endif
