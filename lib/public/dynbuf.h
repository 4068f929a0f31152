/*
 * Growable byte buffer. A DynBuf is plain data that the caller embeds (stack,
 * structure or heap); it owns its storage, which comes from malloc/realloc
 * and is released with free. It holds bytes, not text: a caller that wants a
 * NUL-terminated string appends the terminator or uses DynBuf_ReleaseString.
 *
 * The fields are public. Callers read data and size directly, and may write
 * into the spare room between size and capacity after DynBuf_Grow and then set
 * size themselves. Invariant: size <= capacity.
 *
 * The plain operations report failure with false and leave the buffer as it
 * was (size, content and, after a failed growth, the old storage). The OrDie
 * twins end the process instead with "Unrecoverable memory allocation failure
 * at %s:%u\n", filled with the file and line the caller passes.
 *
 * Insertion and append sources may lie inside the buffer's own storage (for
 * instance appending a piece of the buffer to itself): such sources are
 * followed across growth and the tail move. An insertion offset beyond size is
 * a caller error and ends the process through VERIFY.
 *
 * No locking: one thread at a time per buffer.
 */
#ifndef QV_PUBLIC_DYNBUF_H
#define QV_PUBLIC_DYNBUF_H

#include <stdint.h>

/* First allocation, and the end of doubling: past it growth is linear. */
#define DYNBUF_MIN_CAPACITY 128
#define DYNBUF_LINEAR_STEP 0x40000

typedef struct DynBuf {
   char *data;         // null while capacity is 0
   uint64_t size;      // bytes in use from data
   uint64_t capacity;  // bytes allocated at data
} DynBuf;

void DynBuf_InitEmpty(DynBuf *buf);

/* Takes ownership of a heap block of that capacity; size 0. */
void DynBuf_AdoptStorage(DynBuf *buf, uint64_t capacity, void *storage);

/*
 * Takes ownership of a heap string: size is its length, capacity length + 1
 * (the NUL is room, not content). Null gives an empty buffer.
 */
void DynBuf_InitFromString(DynBuf *buf, char *string);

/* Frees the current storage and owns the new block with size = capacity = n. */
void DynBuf_ReplaceStorage(DynBuf *buf, uint64_t n, void *storage);

/* Frees the storage and returns to the empty state; also destroys a buffer. */
void DynBuf_FreeStorage(DynBuf *buf);

/*
 * Hands data to the caller, who frees it. data becomes null and capacity 0;
 * size keeps its value, so the caller may read it afterwards.
 */
void *DynBuf_ReleaseStorage(DynBuf *buf);

/*
 * Writes a NUL after the content (not counted in size), growing when the
 * buffer is full, then releases as DynBuf_ReleaseStorage. Ends the process
 * ("MEM_ALLOC %s:%d\n") when the growth fails.
 */
char *DynBuf_ReleaseString(DynBuf *buf);

/*
 * Always enlarges: from empty to max(128, minCapacity); otherwise to
 * max(capacity * 2 below 256 KiB or capacity + 256 KiB from there,
 * minCapacity). False when that wraps or realloc fails; size never changes.
 */
bool DynBuf_Grow(DynBuf *buf, uint64_t minCapacity);
void DynBuf_GrowOrDie(DynBuf *buf, uint64_t minCapacity, const char *file, uint32_t line);

/*
 * Inserts length bytes at offset (at most size), moving the tail up. A length
 * of 0 succeeds without touching anything. False when size + length wraps or
 * growth fails.
 */
bool DynBuf_InsertBytes(DynBuf *buf, uint64_t offset, const void *bytes, uint64_t length);
void DynBuf_InsertBytesOrDie(DynBuf *buf, uint64_t offset, const void *bytes, uint64_t length,
                             const char *file, uint32_t line);

bool DynBuf_AppendBytes(DynBuf *buf, const void *bytes, uint64_t length);
void DynBuf_AppendBytesOrDie(DynBuf *buf, const void *bytes, uint64_t length, const char *file,
                             uint32_t line);

/*
 * Reallocates to exactly size bytes. False (buffer unchanged) when that fails;
 * at size 0 the storage is freed and data, capacity become null, 0.
 */
bool DynBuf_ShrinkToFit(DynBuf *buf);

/*
 * The destination (whose old storage is not freed) gets a block of the
 * source's capacity holding a copy of its size bytes. False when memory runs
 * out; the destination is then empty.
 */
bool DynBuf_Clone(const DynBuf *source, DynBuf *destination);

#endif
