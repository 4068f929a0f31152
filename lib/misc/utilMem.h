/*
 * Allocation wrappers. The OrDie allocators never hand back null for a request
 * that fails: they end the process through the panic routine with
 * "Unrecoverable memory allocation failure, %zu bytes attempted\n", so callers
 * never test their result. Requests of 0 bytes are passed to the system
 * allocator unchanged and whatever it answers (null included) is returned.
 *
 * The ...At variants report the place of the call instead of the size.
 * Everything here comes from the system allocator and is released with free().
 */
#ifndef QV_MISC_UTILMEM_H
#define QV_MISC_UTILMEM_H

#include <stddef.h>
#include <stdint.h>

void *Util_MallocOrDie(size_t size);
void *Util_ReallocOrDie(void *block, size_t newSize);
void *Util_CallocOrDie(size_t count, size_t size);
/* Null for a null text. */
char *Util_StrdupOrDie(const char *text);
/* Copies up to the first NUL but at most n bytes, and adds a NUL. */
char *Util_StrndupOrDie(const char *text, size_t n);

/* bugNumber -1 means none. */
void *Util_MallocOrDieAt(size_t size, int32_t bugNumber, const char *file, uint32_t line);
void *Util_ReallocOrDieAt(void *block, size_t newSize, int32_t bugNumber, const char *file, uint32_t line);
void *Util_CallocOrDieAt(size_t count, size_t size, int32_t bugNumber, const char *file, uint32_t line);
char *Util_StrdupOrDieAt(const char *text, int32_t bugNumber, const char *file, uint32_t line);
char *Util_StrndupOrDieAt(const char *text, size_t n, int32_t bugNumber, const char *file, uint32_t line);

[[noreturn]] void Util_PanicAllocFailure(int32_t bugNumber, const char *file, uint32_t line);

/* A new copy of size bytes; null for size 0 or when memory runs out. */
void *Util_DupBytes(const void *source, size_t size);

/*
 * Copies size bytes between non-overlapping ranges, in eight-byte words when
 * destination, source and size are all multiples of 8, else in four-byte words
 * when all are multiples of 4, else with memcpy. Returns the destination.
 */
void *Util_CopyBytes(void *destination, const void *source, size_t size);

void Util_FreeMem(void *block);

#endif
