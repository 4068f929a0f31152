/*
 * Exercises a growable byte buffer through its public calls, from exact capacities after growth to
 * long random runs compared with a byte vector. A buffer starts empty or takes over a malloc block
 * of chosen capacity, and its content is then read back as the first size bytes of data. Failures
 * are provoked by asking for kHuge bytes, or by struct copies with false sizes that share a real
 * block and so must not be freed themselves. Calls expected to end the process run under
 * PanicCapture_TextOf, which hands back the text for comparison.
 */
#include "public/dynbuf.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/panicCapture.h"
#include "support/runInChild.h"

// Big enough that no allocator can satisfy it, small enough not to wrap.
static const uint64_t kHuge = SIZE_MAX / 4;

// An empty buffer may have null data, so size decides before the pointer is used. After a release,
// size can stay nonzero while data is null, so a released buffer must not be passed here.
static std::string
Content(const DynBuf &buf)
{
   return buf.size == 0 ? std::string() : std::string(buf.data, buf.size);
}

/* A buffer whose capacity is exactly the given one. */
static DynBuf
BufferOfCapacity(uint64_t capacity)
{
   // The struct needs no initialisation first, since adopting storage sets its fields, with size
   // at 0.
   DynBuf buf;
   DynBuf_AdoptStorage(&buf, capacity, malloc(capacity));
   return buf;
}

TEST(DynBuf, GrowthFollowsTheCapacityRule)
{
   struct Case {
      uint64_t capacity;
      uint64_t request;
      uint64_t expected;
   };
   // The new capacity is the larger of the request and a step up from the old one: at least 128
   // from empty, double up to 262144, and 262144 more beyond that. So 300000 becomes 300000 +
   // 262144 = 562144, while 200 asked for 1000 skips its double of 400 and takes 1000.
   static const Case cases[] = {
      {0, 10, 128},
      {0, 1000, 1000},
      {100, 101, 200},
      {100, 50, 200},  // growth always enlarges, even below the capacity
      {200000, 200001, 400000},
      {262144, 262145, 524288},
      {300000, 300001, 562144},
      {200, 1000, 1000},
   };
   for (const Case &c : cases) {
      DynBuf buf;
      // Starting from zero uses the empty state with null data rather than a malloc(0) block,
      // whose pointer may or may not be null.
      if (c.capacity == 0) {
         DynBuf_InitEmpty(&buf);
      } else {
         buf = BufferOfCapacity(c.capacity);
      }
      ASSERT_TRUE(DynBuf_Grow(&buf, c.request)) << c.capacity << " -> " << c.request;
      EXPECT_EQ(c.expected, buf.capacity) << c.capacity << " -> " << c.request;
      EXPECT_EQ(0u, buf.size);
      DynBuf_FreeStorage(&buf);
   }
}

TEST(DynBuf, FailedGrowthLeavesTheBufferAsItWas)
{
   DynBuf buf;
   DynBuf_InitEmpty(&buf);
   ASSERT_TRUE(DynBuf_AppendBytes(&buf, "abc", 3));
   // A copy of the struct only: it points at the same block, so equal data pointers later prove
   // that nothing was moved.
   const DynBuf before = buf;

   EXPECT_FALSE(DynBuf_Grow(&buf, kHuge));
   EXPECT_FALSE(DynBuf_AppendBytes(&buf, "x", kHuge));     // fails before reading the source
   EXPECT_FALSE(DynBuf_InsertBytes(&buf, 1, "x", kHuge));
   EXPECT_EQ(before.data, buf.data);
   EXPECT_EQ(before.capacity, buf.capacity);
   EXPECT_EQ("abc", Content(buf));

   // Capacities near the top wrap the growth rule; nothing is reallocated.
   DynBuf fake = buf;
   // Adding 262144 to this capacity wraps round to 262133, which is less than the capacity it
   // started from, so growth has to notice the wrap and refuse.
   fake.capacity = UINT64_MAX - 10;
   EXPECT_FALSE(DynBuf_Grow(&fake, 5));
   EXPECT_EQ(buf.data, fake.data);
   EXPECT_EQ(UINT64_MAX - 10, fake.capacity);
   // The sum UINT64_MAX - 1 + 3 wraps to 1. Taken at face value that would seem to fit, and the
   // copy would land far outside the block.
   fake.size = fake.capacity = UINT64_MAX - 1;
   EXPECT_FALSE(DynBuf_AppendBytes(&fake, "abc", 3));  // size + length wraps
   EXPECT_EQ(UINT64_MAX - 1, fake.size);

   // Frees the one real block; before and fake merely point at it.
   DynBuf_FreeStorage(&buf);
}

TEST(DynBuf, OrDieVariantsReportTheCallersPlace)
{
   EXPECT_EQ("Unrecoverable memory allocation failure at caller.c:17\n", PanicCapture_TextOf([] {
                DynBuf buf;
                DynBuf_InitEmpty(&buf);
                DynBuf_GrowOrDie(&buf, kHuge, "caller.c", 17);
             }));
   // The line number 4000000000 is above the largest signed 32-bit value, 2147483647, so printing
   // it as signed would show a negative number.
   EXPECT_EQ("Unrecoverable memory allocation failure at a/b.c:4000000000\n", PanicCapture_TextOf([] {
                DynBuf buf;
                DynBuf_InitEmpty(&buf);
                DynBuf_AppendBytesOrDie(&buf, "x", kHuge, "a/b.c", 4000000000u);
             }));
   EXPECT_EQ("Unrecoverable memory allocation failure at i.c:1\n", PanicCapture_TextOf([] {
                DynBuf buf;
                DynBuf_InitEmpty(&buf);
                DynBuf_InsertBytesOrDie(&buf, 0, "x", kHuge, "i.c", 1);
             }));

   // The successful paths run in a child, so an unexpected panic shows up as a bad exit status
   // instead of ending the whole test program.
   ChildResult ok = RunInChild([] {
      PanicCapture_Install();
      DynBuf buf;
      DynBuf_InitEmpty(&buf);
      DynBuf_AppendBytesOrDie(&buf, "ab", 2, "f", 1);
      DynBuf_InsertBytesOrDie(&buf, 1, "X", 1, "f", 2);
      // The first append takes the capacity to 128 and the insertion fits in it. Growth enlarges
      // even for a request of 1, so the capacity doubles to 256.
      DynBuf_GrowOrDie(&buf, 1, "f", 3);
      if (Content(buf) != "aXb" || buf.capacity != 256) {
         _exit(1);
      }
      DynBuf_FreeStorage(&buf);
   });
   EXPECT_EQ(0, ok.exitStatus) << ok.err;
}

TEST(DynBuf, OffsetBeyondTheContentIsACallerError)
{
   std::string text = PanicCapture_TextOf([] {
      DynBuf buf;
      DynBuf_InitEmpty(&buf);
      DynBuf_AppendBytes(&buf, "abc", 3);
      // The content is 3 bytes long, so 3 is the last valid offset and means the end; 4 would
      // leave a gap.
      DynBuf_InsertBytes(&buf, 4, "x", 1);
   });
   // Searching backwards from position 0 can match only at the start, which makes this a prefix
   // test.
   EXPECT_EQ(0u, text.rfind("VERIFY lib/public/dynbuf:", 0)) << text;
}

TEST(DynBuf, InsertionAndEmptyAppends)
{
   DynBuf buf;
   DynBuf_InitEmpty(&buf);
   // With length 0 the source may be null, and no storage is allocated for it.
   EXPECT_TRUE(DynBuf_AppendBytes(&buf, nullptr, 0));
   EXPECT_EQ(nullptr, buf.data);
   EXPECT_EQ(0u, buf.capacity);
   EXPECT_TRUE(DynBuf_InsertBytes(&buf, 0, "x", 0));
   EXPECT_EQ(nullptr, buf.data);

   ASSERT_TRUE(DynBuf_AppendBytes(&buf, "abc", 3));
   ASSERT_TRUE(DynBuf_InsertBytes(&buf, 1, "XY", 2));
   EXPECT_EQ("aXYbc", Content(buf));
   EXPECT_EQ(5u, buf.size);
   ASSERT_TRUE(DynBuf_InsertBytes(&buf, 0, "<", 1));
   // An offset equal to size is valid and acts as an append.
   ASSERT_TRUE(DynBuf_InsertBytes(&buf, buf.size, ">", 1));
   EXPECT_EQ("<aXYbc>", Content(buf));
   DynBuf_FreeStorage(&buf);
}

// A source pointer into the buffer goes stale when the block is reallocated, and its bytes shift
// when the tail is moved to open the gap. The rows combine both dangers with sources before, after
// and across the insertion point.
TEST(DynBuf, SourcesInsideTheBufferSurviveGrowthAndTheTailMove)
{
   struct Case {
      const char *start;
      uint64_t capacity;  // 0: exactly the content, so the operation reallocates
      uint64_t offset;    // where the insertion goes
      uint64_t from;      // where the source starts inside the content
      uint64_t length;
      const char *expected;
   };
   // In the straddling row, bcd goes in at offset 2 of abcdef. Moving the tail cdef three places
   // right carries c and d along but leaves b where it was, so the source must be read in two
   // parts to give ab, bcd, cdef.
   static const Case cases[] = {
      {"abcd", 0, 4, 0, 4, "abcdabcd"},     // append itself, reallocating
      {"abcd", 64, 4, 1, 2, "abcdbc"},      // append a piece, in place
      {"abcdef", 0, 2, 3, 2, "abdecdef"},   // source after the insertion point
      {"abcdef", 64, 4, 0, 3, "abcdabcef"}, // source before the insertion point
      {"abcdef", 0, 2, 1, 3, "abbcdcdef"},  // source straddles the insertion point
      {"abcdef", 64, 0, 0, 6, "abcdefabcdef"},
   };
   for (const Case &c : cases) {
      uint64_t length = strlen(c.start);
      DynBuf buf = BufferOfCapacity(c.capacity == 0 ? length : c.capacity);
      memcpy(buf.data, c.start, length);
      // The bytes were written past the API, so size has to be set by hand.
      buf.size = length;
      ASSERT_TRUE(DynBuf_InsertBytes(&buf, c.offset, buf.data + c.from, c.length));
      EXPECT_EQ(c.expected, Content(buf)) << c.start << " offset " << c.offset << " from " << c.from;
      DynBuf_FreeStorage(&buf);
   }

   // The spare room after size is the buffer's own storage as well.
   DynBuf buf = BufferOfCapacity(8);
   memcpy(buf.data, "abcdWXYZ", 8);
   buf.size = 4;
   // The result fills the 8 bytes exactly, so nothing is reallocated. The tail bcd moves to
   // positions 5 to 7, on top of XYZ, so a plain move followed by a copy would read overwritten
   // bytes.
   ASSERT_TRUE(DynBuf_InsertBytes(&buf, 1, buf.data + 4, 4));
   EXPECT_EQ("aWXYZbcd", Content(buf));
   DynBuf_FreeStorage(&buf);
}

TEST(DynBuf, OwnershipTransfers)
{
   DynBuf buf;
   // The buffer takes over the strdup block: the NUL counts towards the capacity of 6 but not
   // towards the size of 5.
   DynBuf_InitFromString(&buf, strdup("hello"));
   EXPECT_EQ("hello", Content(buf));
   EXPECT_EQ(6u, buf.capacity);
   char *data = buf.data;
   // Room for the NUL exists, so it is written without reallocating.
   char *text = DynBuf_ReleaseString(&buf);
   EXPECT_EQ(data, text);
   EXPECT_STREQ("hello", text);
   EXPECT_EQ(nullptr, buf.data);
   EXPECT_EQ(0u, buf.capacity);
   // Releasing gives up data and capacity but keeps size, so the caller can still learn the
   // length. The struct must be initialised again before further use.
   EXPECT_EQ(5u, buf.size);
   free(text);

   DynBuf_InitFromString(&buf, nullptr);
   EXPECT_EQ(nullptr, buf.data);
   EXPECT_EQ(0u, buf.size);
   EXPECT_EQ(0u, buf.capacity);
   text = DynBuf_ReleaseString(&buf);  // empty: grows to 128 for the NUL
   EXPECT_STREQ("", text);
   free(text);

   buf = BufferOfCapacity(3);
   memcpy(buf.data, "abc", 3);
   buf.size = 3;
   text = DynBuf_ReleaseString(&buf);  // full: doubles for the NUL
   EXPECT_STREQ("abc", text);
   free(text);

   DynBuf_InitEmpty(&buf);
   DynBuf_AppendBytes(&buf, "old", 3);
   // Here the given 4 becomes both size and capacity, so the NUL is part of the content, unlike
   // with a buffer made from a string.
   DynBuf_ReplaceStorage(&buf, 4, strdup("new"));
   EXPECT_EQ(4u, buf.size);
   EXPECT_EQ(4u, buf.capacity);
   EXPECT_STREQ("new", buf.data);
   void *storage = DynBuf_ReleaseStorage(&buf);
   EXPECT_EQ(4u, buf.size);
   free(storage);
   // The block already belongs to the caller and has been freed, so this call must find nothing to
   // free and just resets size.
   DynBuf_FreeStorage(&buf);
   EXPECT_EQ(0u, buf.size);

   DynBuf_AdoptStorage(&buf, 64, malloc(64));
   EXPECT_EQ(0u, buf.size);
   EXPECT_EQ(64u, buf.capacity);
   DynBuf_FreeStorage(&buf);
   EXPECT_EQ(nullptr, buf.data);
}

TEST(DynBuf, ReleaseStringPanicsWhenTheTerminatorFindsNoRoom)
{
   std::string text = PanicCapture_TextOf([] {
      DynBuf buf;
      DynBuf_InitEmpty(&buf);
      DynBuf_AppendBytes(&buf, "a", 1);
      // A lie about the size makes the one-byte growth ask for too much.
      buf.size = buf.capacity = kHuge;
      // Size equal to capacity leaves no room for the NUL and forces growth. The sum does not wrap
      // at this magnitude, so it is the allocator that refuses.
      DynBuf_ReleaseString(&buf);
   });
   EXPECT_EQ(0u, text.rfind("MEM_ALLOC lib/public/dynbuf:", 0)) << text;
}

TEST(DynBuf, ShrinkAndClone)
{
   DynBuf buf;
   DynBuf_InitEmpty(&buf);
   EXPECT_TRUE(DynBuf_ShrinkToFit(&buf));
   EXPECT_EQ(0u, buf.capacity);

   DynBuf_AppendBytes(&buf, "xyz", 3);
   EXPECT_EQ(128u, buf.capacity);
   DynBuf copy;
   ASSERT_TRUE(DynBuf_Clone(&buf, &copy));
   EXPECT_NE(buf.data, copy.data);
   // A clone keeps the spare capacity too, not just the 3 bytes of content.
   EXPECT_EQ(128u, copy.capacity);
   EXPECT_EQ("xyz", Content(copy));

   EXPECT_TRUE(DynBuf_ShrinkToFit(&buf));
   EXPECT_EQ(3u, buf.capacity);
   EXPECT_EQ("xyz", Content(buf));
   buf.size = 0;
   EXPECT_TRUE(DynBuf_ShrinkToFit(&buf));  // frees: the leak check would see a lost block
   EXPECT_EQ(0u, buf.capacity);
   EXPECT_EQ(nullptr, buf.data);

   // Shares the block of copy and differs in capacity alone, so it is not freed.
   DynBuf huge = copy;
   huge.capacity = kHuge;
   DynBuf failed;
   EXPECT_FALSE(DynBuf_Clone(&huge, &failed));
   // The target was never initialised, so these values show that a failed clone still sets it to
   // the empty state.
   EXPECT_EQ(nullptr, failed.data);
   EXPECT_EQ(0u, failed.capacity);

   DynBuf_FreeStorage(&copy);
   DynBuf_FreeStorage(&buf);
}

/*
 * Random operations against a byte vector. Sources come from outside and from
 * the buffer itself; the invariants and the content are checked at each step.
 */
TEST(DynBuf, RandomOperationsMatchAVectorModel)
{
   // The fixed seed makes a failing round and step repeatable.
   std::mt19937_64 random(20261215);
   for (int round = 0; round < 40; round++) {
      DynBuf buf;
      DynBuf_InitEmpty(&buf);
      std::vector<char> model;
      for (int step = 0; step < 400; step++) {
         // Steps 0, 50, 100 and so on draw up to 2999 bytes to force large growth; the others stay
         // below 40, and zero occurs as well.
         uint64_t length = random() % (step % 50 == 0 ? 3000 : 40);
         std::string outside(length, '\0');
         for (char &c : outside) {
            c = static_cast<char>('a' + random() % 26);
         }
         // The range includes the size itself, so insertions at the very end are drawn too.
         uint64_t offset = model.empty() ? 0 : random() % (model.size() + 1);
         switch (random() % 8) {
         case 0:
         case 1:
            ASSERT_TRUE(DynBuf_AppendBytes(&buf, outside.data(), length));
            model.insert(model.end(), outside.begin(), outside.end());
            break;
         case 2:
            ASSERT_TRUE(DynBuf_InsertBytes(&buf, offset, outside.data(), length));
            model.insert(model.begin() + offset, outside.begin(), outside.end());
            break;
         case 3:
            if (!model.empty()) {
               uint64_t from = random() % model.size();
               // Keeps the source inside the content: from 10 in a model of 12 bytes, at most 2
               // bytes are left to take.
               uint64_t count = 1 + random() % std::min<uint64_t>(model.size() - from, 200);
               // The piece is copied out first because a vector may not insert a range of its own
               // elements into itself.
               std::vector<char> piece(model.begin() + from, model.begin() + from + count);
               ASSERT_TRUE(DynBuf_InsertBytes(&buf, offset, buf.data + from, count));
               model.insert(model.begin() + offset, piece.begin(), piece.end());
            }
            break;
         case 4: {
            uint64_t old = buf.capacity;
            ASSERT_TRUE(DynBuf_Grow(&buf, random() % 600));
            EXPECT_GT(buf.capacity, old);
            break;
         }
         case 5:
            ASSERT_TRUE(DynBuf_ShrinkToFit(&buf));
            EXPECT_EQ(buf.size, buf.capacity);
            break;
         case 6: {
            DynBuf copy;
            ASSERT_TRUE(DynBuf_Clone(&buf, &copy));
            // The original goes away and later steps run on the clone, so storage shared between
            // the two would come to light.
            DynBuf_FreeStorage(&buf);
            buf = copy;
            break;
         }
         case 7:
            if (random() % 4 == 0) {  // callers may cut the content by setting size
               buf.size = offset;
               model.resize(offset);
            }
            break;
         }
         ASSERT_LE(buf.size, buf.capacity);
         ASSERT_EQ(model.size(), buf.size);
         // An empty model is let through before memcmp, since either pointer may then be null.
         ASSERT_TRUE(model.empty() || memcmp(model.data(), buf.data, model.size()) == 0)
            << "round " << round << " step " << step;
      }
      // The content is letters only, so the first NUL in the released text is the terminator and
      // the comparison covers everything.
      char *text = DynBuf_ReleaseString(&buf);
      EXPECT_EQ(std::string(model.begin(), model.end()), std::string(text));
      free(text);
   }
}
