/*
 * Memory blocks of the dictionaries' arenas. A block handed back is kept,
 * wiped, for the next arena that needs one, up to DICTIONARY_BLOCKS_SPARE_MAX
 * bytes for the whole process; only beyond that is it freed. Loading a file
 * after another dictionary was released then writes to memory the process
 * already has, instead of having the kernel fault in and zero fresh pages for
 * every record (the allocator gives large freed blocks back to the system).
 *
 * Safe from any thread; no lock is taken, so a fork at any moment leaves a
 * usable pool in the child. Allocation failures end the process.
 */
#ifndef QV_USER_DICTIONARY_BLOCKS_H
#define QV_USER_DICTIONARY_BLOCKS_H

#include <stddef.h>

/* The size of every block (a larger record gets a block of its own, outside the pool). */
#define DICTIONARY_BLOCK_SIZE (64 * 1024)
/* What the process keeps for reuse at most: the arenas of a few large files. */
#define DICTIONARY_BLOCKS_SPARE_MAX (32 * 1024 * 1024)

/* A block of DICTIONARY_BLOCK_SIZE bytes; its content is undefined. */
void *DictionaryBlocks_Take(void);
/* Hands a block back; its first `used` bytes are wiped first (the rest was never written). */
void DictionaryBlocks_Give(void *block, size_t used);
/* The number of blocks kept for reuse now. */
size_t DictionaryBlocks_SpareCount(void);

#endif
