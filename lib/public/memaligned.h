/*
 * Memory aligned to a boundary that is a power of two and a multiple of the
 * pointer size (4096 for unbuffered file I/O). Released with Aligned_Free.
 */
#ifndef QV_PUBLIC_MEMALIGNED_H
#define QV_PUBLIC_MEMALIGNED_H

#include <stddef.h>

/* Null when memory runs out. */
void *Aligned_UnsafeMalloc(size_t size, size_t alignment);
/* Never null: running out of memory ends the process through a VERIFY. */
void *Aligned_Malloc(size_t size, size_t alignment);
/* Keeps errno; null does nothing. */
void Aligned_Free(void *block);

#endif
