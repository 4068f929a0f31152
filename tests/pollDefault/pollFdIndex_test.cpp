#include "pollDefault/pollFdIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

/*
 * Against a map, through a full index: with POLL_MAX_DESCRIPTORS keys in it
 * half of the cells are taken, so probe runs collide, wrap past the last
 * cell and are closed up by every removal.
 */
TEST(PollFdIndexTest, FindsWhatAMapFindsThroughAddsUpdatesAndRemovals)
{
   std::unique_ptr<PollFdIndex> index(new PollFdIndex());
   PollFdIndex_Clear(index.get());
   std::map<int, uint32_t> model;
   std::vector<int> keys;
   std::mt19937 gen(7);
   // Small descriptors as a process has them, and any int, negative ones too.
   auto newKey = [&] { return gen() % 2 == 0 ? (int)(gen() % 20000) : (int)gen(); };
   auto check = [&]() -> ::testing::AssertionResult {
      for (const auto &kv : model) {
         int found = PollFdIndex_Find(index.get(), kv.first);
         if (found != (int)kv.second) {
            return ::testing::AssertionFailure() << "fd " << kv.first << " found at " << found << ", not " << kv.second;
         }
      }
      for (int i = 0; i < 200; i++) {
         int key = newKey();
         if (model.count(key) == 0 && PollFdIndex_Find(index.get(), key) != -1) {
            return ::testing::AssertionFailure() << "fd " << key << " found but never added";
         }
      }
      return ::testing::AssertionSuccess();
   };
   for (int round = 0; round < 40; round++) {
      // Fill up to the limit, then empty most of it again in random order.
      while (model.size() < POLL_MAX_DESCRIPTORS) {
         int key = newKey();
         uint32_t slot = gen() % POLL_MAX_DESCRIPTORS;
         if (model.count(key) == 0) {
            keys.push_back(key);
         }
         model[key] = slot;
         PollFdIndex_Set(index.get(), key, slot);
      }
      ASSERT_TRUE(check());
      std::shuffle(keys.begin(), keys.end(), gen);
      size_t keep = gen() % 64;
      while (keys.size() > keep) {
         int key = keys.back();
         keys.pop_back();
         if (gen() % 4 == 0) {
            model[key] = gen() % POLL_MAX_DESCRIPTORS;  // a slot that moved
            PollFdIndex_Set(index.get(), key, model[key]);
         }
         model.erase(key);
         PollFdIndex_Remove(index.get(), key);
         PollFdIndex_Remove(index.get(), key);  // a second removal changes nothing
         if (keys.size() % 512 == 0) {
            ASSERT_TRUE(check());
         }
      }
      ASSERT_TRUE(check());
   }
   PollFdIndex_Clear(index.get());
   for (int key : keys) {
      EXPECT_EQ(-1, PollFdIndex_Find(index.get(), key));
   }
}

}  // namespace
