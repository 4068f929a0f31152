/*
 * Checks the allocation helpers that end the process on failure, the string and byte copies built
 * for the same callers, and a raw byte copy. Requests that must fail have their panic text
 * captured and compared, while requests that must not fail run in a child process whose exit
 * status is tested. Successful copies belong to the caller, and the tests release them.
 */
#include "misc/utilMem.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/panicCapture.h"
#include "support/runInChild.h"

// Big enough that no allocator can satisfy it, small enough not to overflow.
static const size_t kHuge = SIZE_MAX / 4;

// Takes a plain function pointer, so the lambdas passed in cannot capture anything and use only
// constants such as kHuge.
static std::string
PanicTextOf(void (*body)())
{
   return PanicCapture_TextOf(body);
}

TEST(UtilMem, FailedRequestsEndTheProcessWithTheSizeAttempted)
{
   const std::string huge = std::to_string(kHuge);
   EXPECT_EQ("Unrecoverable memory allocation failure, " + huge + " bytes attempted\n",
             PanicTextOf([] { Util_MallocOrDie(kHuge); }));
   EXPECT_EQ("Unrecoverable memory allocation failure, " + huge + " bytes attempted\n",
             PanicTextOf([] { free(Util_ReallocOrDie(malloc(8), kHuge)); }));
   // kHuge is odd, so halving and doubling it loses one byte. The message must show the product of
   // both arguments, not kHuge itself.
   EXPECT_EQ("Unrecoverable memory allocation failure, " + std::to_string(kHuge / 2 * 2) + " bytes attempted\n",
             PanicTextOf([] { Util_CallocOrDie(kHuge / 2, 2); }));
}

TEST(UtilMem, PlaceVariantsReportFileLineAndBug)
{
   EXPECT_EQ("Unrecoverable memory allocation failure at here.c:12\n",
             PanicTextOf([] { Util_MallocOrDieAt(kHuge, -1, "here.c", 12); }));
   // A bug number of -1 leaves that part out of the message; any real number such as 99 is
   // appended after the line.
   EXPECT_EQ("Unrecoverable memory allocation failure at here.c:7.  Bug number: 99\n",
             PanicTextOf([] { Util_CallocOrDieAt(kHuge, 1, 99, "here.c", 7); }));
   EXPECT_EQ("Unrecoverable memory allocation failure at a:1\n",
             PanicTextOf([] { Util_ReallocOrDieAt(nullptr, kHuge, -1, "a", 1); }));
}

TEST(UtilMem, ZeroSizedRequestsNeverEndTheProcess)
{
   ChildResult r = RunInChild([] {
      PanicCapture_Install();
      free(Util_MallocOrDie(0));
      free(Util_CallocOrDie(0, 16));
      free(Util_CallocOrDie(16, 0));
      void *block = Util_MallocOrDie(32);
      free(Util_ReallocOrDie(block, 0));  // glibc frees and may answer null
      free(Util_MallocOrDieAt(0, -1, "f", 1));
   });
   EXPECT_EQ(0, r.exitStatus) << r.err;
}

TEST(UtilMem, StringCopies)
{
   EXPECT_EQ(nullptr, Util_StrdupOrDie(nullptr));
   EXPECT_EQ(nullptr, Util_StrndupOrDie(nullptr, 5));
   EXPECT_EQ(nullptr, Util_StrdupOrDieAt(nullptr, -1, "f", 1));
   EXPECT_EQ(nullptr, Util_StrndupOrDieAt(nullptr, 3, -1, "f", 1));

   struct Case {
      const char *text;
      size_t n;
      const char *expected;
   } cases[] = {
      {"abcdef", 3, "abc"},
      {"ab", 10, "ab"},
      {"abc", 0, ""},
      {"", 4, ""},
   };
   for (const Case &c : cases) {
      char *copy = Util_StrndupOrDie(c.text, c.n);
      EXPECT_STREQ(c.expected, copy);
      free(copy);
   }
   char *dup = Util_StrdupOrDie("hello");
   EXPECT_STREQ("hello", dup);
   free(dup);
}

TEST(UtilMem, StrndupReadsNothingPastTheBound)
{
   // Five bytes without a NUL that end right at an inaccessible page.
   long page = sysconf(_SC_PAGESIZE);
   char *area = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
   ASSERT_NE(MAP_FAILED, area);
   ASSERT_EQ(0, mprotect(area + page, page, PROT_NONE));
   // The text fills the last five bytes before the protected page, so looking at a sixth byte for
   // a terminator would fault.
   char *text = area + page - 5;
   memcpy(text, "hello", 5);
   char *copy = Util_StrndupOrDie(text, 5);
   EXPECT_STREQ("hello", copy);
   free(copy);
   munmap(area, 2 * page);
}

TEST(UtilMem, DupBytes)
{
   const char source[] = "abc";
   EXPECT_EQ(nullptr, Util_DupBytes(source, 0));
   // Four bytes include the terminator of the source.
   void *copy = Util_DupBytes(source, 4);
   ASSERT_NE(nullptr, copy);
   EXPECT_EQ(0, memcmp(copy, source, 4));
   Util_FreeMem(copy);
   Util_FreeMem(nullptr);
   // Unlike the OrDie functions, this one reports a failed allocation by returning null.
   EXPECT_EQ(nullptr, Util_DupBytes(source, kHuge));
}

TEST(UtilMem, CopyBytesMatchesMemcpyAtEveryAlignment)
{
   alignas(16) unsigned char source[96];
   for (size_t i = 0; i < sizeof source; i++) {
      // Multiplying by 7 gives 96 different values, none equal to the 0xEE filler, so a shifted or
      // missing byte cannot pass unnoticed.
      source[i] = static_cast<unsigned char>(i * 7 + 1);
   }
   for (size_t dstOff = 0; dstOff < 16; dstOff++) {
      for (size_t srcOff = 0; srcOff < 16; srcOff++) {
         for (size_t size = 0; size <= 64; size++) {
            alignas(16) unsigned char dst[96];
            memset(dst, 0xEE, sizeof dst);
            void *result = Util_CopyBytes(dst + dstOff, source + srcOff, size);
            ASSERT_EQ(dst + dstOff, result);
            ASSERT_EQ(0, memcmp(dst + dstOff, source + srcOff, size));
            for (size_t k = 0; k < sizeof dst; k++) {
               // The copy ends at byte 15 + 64 = 79 at the latest, so filler always remains behind
               // it to reveal a write past the end, and in front of it whenever the offset is not
               // 0.
               if (k < dstOff || k >= dstOff + size) {
                  ASSERT_EQ(0xEE, dst[k]) << dstOff << " " << srcOff << " " << size;
               }
            }
         }
      }
   }
}
