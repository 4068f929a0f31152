/*
 * Copies between scattered elements and one flat buffer; one running count is both the flat offset
 * and the result.
 */
#include "misc/iovector.h"

#include <string.h>

#include "public/verify.h"

size_t
IOV_GatherToBuffer(const struct iovec *entries, int numEntries, void *buffer, size_t size)
{
   size_t copied = 0;
   for (int i = 0; i < numEntries && copied < size; i++) {
      // With elements of 4 and 8 bytes and size 10, this gives 4, then 6.
      size_t n = entries[i].iov_len < size - copied ? entries[i].iov_len : size - copied;
      // memcpy must not get a null iov_base, even for zero bytes.
      if (n > 0) {
         memcpy((char *)buffer + copied, entries[i].iov_base, n);
      }
      copied += n;
   }
   return copied;
}

size_t
IOV_ScatterFromBuffer(const void *buffer, size_t size, const struct iovec *entries, int numEntries)
{
   VERIFY(buffer != nullptr);
   size_t placed = 0;
   for (int i = 0; i < numEntries && placed < size; i++) {
      size_t n = entries[i].iov_len < size - placed ? entries[i].iov_len : size - placed;
      if (n > 0) {
         memcpy(entries[i].iov_base, (const char *)buffer + placed, n);
      }
      placed += n;
   }
   return placed;
}
