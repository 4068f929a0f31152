/*
 * Copies between an I/O vector (struct iovec elements, in order) and one flat
 * buffer, for transfers that gather many small elements into one request.
 */
#ifndef QV_MISC_IOVECTOR_H
#define QV_MISC_IOVECTOR_H

#include <stddef.h>
#include <sys/uio.h>

/* Copies the elements into buffer until size bytes are copied or the elements end; the bytes copied. */
size_t IOV_GatherToBuffer(const struct iovec *entries, int numEntries, void *buffer, size_t size);
/* Places buffer's bytes into the elements until size bytes are placed or the elements end; a null buffer ends the process. */
size_t IOV_ScatterFromBuffer(const void *buffer, size_t size, const struct iovec *entries, int numEntries);

#endif
