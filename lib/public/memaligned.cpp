#include "public/memaligned.h"

#include <errno.h>
#include <stdlib.h>

#include "public/verify.h"

void *
Aligned_UnsafeMalloc(size_t size, size_t alignment)
{
   void *block = nullptr;
   // posix_memalign refuses size 0 on some systems; one byte keeps the answer a distinct block.
   int error = posix_memalign(&block, alignment, size == 0 ? 1 : size);
   if (error != 0) {
      errno = error;
      return nullptr;
   }
   return block;
}

void *
Aligned_Malloc(size_t size, size_t alignment)
{
   void *block = Aligned_UnsafeMalloc(size, alignment);
   VERIFY(block != nullptr);
   return block;
}

void
Aligned_Free(void *block)
{
   int saved = errno;
   free(block);
   errno = saved;
}
