/*
 * Tests the pool of spare dictionary blocks: reuse and wiping, the limit on spares, and exclusive
 * ownership under threads. Since the spares are shared by the whole process, each test body runs
 * in a child process through ExpectCleanRun. DictionaryBlocks_Take hands out a block,
 * DictionaryBlocks_Give returns it with the number of bytes that were used, and
 * DictionaryBlocks_SpareCount shows how many are kept.
 */
#include "user/dictionary_blocks.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "support/runInChild.h"

namespace {

// The limit is set in bytes; this turns it into a number of blocks.
const size_t kSpareMaxBlocks = DICTIONARY_BLOCKS_SPARE_MAX / DICTIONARY_BLOCK_SIZE;

/* Runs the body in a child, where the spare blocks start empty whatever this process did before. */
void
ExpectCleanRun(const std::function<void()> &body)
{
   ChildResult r = RunInChild([&body] {
      body();
      fflush(stdout);
      // Failures recorded in the child do not reach the parent's test state, so the exit status
      // carries them. _exit does not flush stdio, which is why stdout is flushed just before.
      _exit(::testing::Test::HasFailure() ? 1 : 0);
   });
   EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.out << r.err;
}

}  // namespace

TEST(DictionaryBlocks, GivenBlocksAreWipedAndServeTheNextTakes)
{
   ExpectCleanRun([] {
      ASSERT_EQ(0u, DictionaryBlocks_SpareCount());
      char *first = (char *)DictionaryBlocks_Take();
      memset(first, 'x', 100);
      // The length covers the 100 bytes written above; the loop below finds them zero in the
      // reused block.
      DictionaryBlocks_Give(first, 100);
      EXPECT_EQ(1u, DictionaryBlocks_SpareCount());

      char *again = (char *)DictionaryBlocks_Take();
      EXPECT_EQ(first, again);
      EXPECT_EQ(0u, DictionaryBlocks_SpareCount());
      for (int i = 0; i < 100; i++) {
         ASSERT_EQ(0, again[i]) << "byte " << i;
      }

      // With the spares used up, takes allocate; all of them come back.
      void *more[2] = {DictionaryBlocks_Take(), DictionaryBlocks_Take()};
      EXPECT_NE(more[0], more[1]);
      DictionaryBlocks_Give(again, 0);
      DictionaryBlocks_Give(more[0], 0);
      DictionaryBlocks_Give(more[1], 0);
      EXPECT_EQ(3u, DictionaryBlocks_SpareCount());
   });
}

TEST(DictionaryBlocks, BlocksBeyondTheSpareBoundAreFreed)
{
   ExpectCleanRun([] {
      std::vector<void *> taken;
      // All blocks are taken before any is returned. Taking and giving in turn would reuse one
      // block and never reach the limit.
      for (size_t i = 0; i < kSpareMaxBlocks + 10; i++) {
         taken.push_back(DictionaryBlocks_Take());
      }
      for (void *block : taken) {
         DictionaryBlocks_Give(block, 0);
      }
      EXPECT_EQ(kSpareMaxBlocks, DictionaryBlocks_SpareCount());
   });
}

TEST(DictionaryBlocks, ThreadsNeverHoldTheSameBlockAtOnce)
{
   ExpectCleanRun([] {
      const int kThreads = 8;
      const int kRounds = 20000;
      std::atomic<int> clashes{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; t++) {
         threads.emplace_back([t, &clashes] {
            void *held[3];
            for (int round = 0; round < kRounds; round++) {
               int count = 1 + round % 3;
               for (int i = 0; i < count; i++) {
                  held[i] = DictionaryBlocks_Take();
                  // The mark is t + 1 so that thread 0 does not write zeros, which a wiped block
                  // would also show. It covers bytes 64 to 127, inside the 128 given back below.
                  memset((char *)held[i] + 64, t + 1, 64);
               }
               for (int i = 0; i < count; i++) {
                  const char *mark = (const char *)held[i] + 64;
                  for (int j = 0; j < 64; j++) {
                     if (mark[j] != t + 1) {
                        clashes++;
                        break;
                     }
                  }
                  DictionaryBlocks_Give(held[i], 128);
               }
            }
         });
      }
      for (std::thread &t : threads) {
         t.join();
      }
      EXPECT_EQ(0, clashes.load());
      // Every block came back once: the count is that of the distinct blocks kept.
      size_t spare = DictionaryBlocks_SpareCount();
      // With no takes in between, a block stored twice among the spares would come out twice and
      // make the set smaller than the count.
      std::set<void *> distinct;
      for (size_t i = 0; i < spare; i++) {
         distinct.insert(DictionaryBlocks_Take());
      }
      EXPECT_EQ(spare, distinct.size());
      EXPECT_EQ(0u, DictionaryBlocks_SpareCount());
   });
}
