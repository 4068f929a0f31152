/*
 * Checks that aligned blocks meet their alignment even at size 0, that freeing preserves errno,
 * and that an impossible request returns null from one allocator and panics in the other.
 */
#include "public/memaligned.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include "support/panicCapture.h"

namespace {

TEST(MemAligned, BlocksAreAlignedAndAFailureEndsTheProcessOnlyWhenAsked)
{
   for (size_t alignment : {(size_t)16, (size_t)512, (size_t)4096, (size_t)65536}) {
      for (size_t size : {(size_t)0, (size_t)1, (size_t)100000}) {
         void *block = Aligned_Malloc(size, alignment);
         ASSERT_NE(block, nullptr);
         EXPECT_EQ((uintptr_t)block % alignment, 0u) << alignment;
         memset(block, 0, size);
         // An arbitrary marker that any change of errno during the free would replace.
         errno = 1234;
         Aligned_Free(block);
         EXPECT_EQ(errno, 1234);
      }
   }
   EXPECT_EQ(Aligned_UnsafeMalloc(SIZE_MAX / 2, 4096), nullptr);
   EXPECT_EQ(PanicCapture_TextOf([] { Aligned_Malloc(SIZE_MAX / 2, 4096); }).rfind("VERIFY lib/public/memaligned:", 0),
             0u);
}

}  // namespace
