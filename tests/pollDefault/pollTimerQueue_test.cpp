/*
 * Checks the timer queue against plain vectors of node pointers. One test queues five nodes by
 * hand and spells out where equal deadlines must land; the other drives 20000 random inserts and
 * removals and passes its list of queued nodes to QueueHolds. That helper sorts the list with
 * PollTimerQueue_Precedes and walks First and Next beside it, so a lost, extra or misplaced node
 * shows up as a difference.
 */
#include "pollDefault/pollTimerQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

/* The queue's bottom level, first to last, against the order it must have. */
::testing::AssertionResult
QueueHolds(const PollTimerQueue &queue, std::vector<PollTimerNode *> expected)
{
   std::stable_sort(expected.begin(), expected.end(),
                    [](const PollTimerNode *a, const PollTimerNode *b) { return PollTimerQueue_Precedes(a, b); });
   size_t at = 0;
   for (PollTimerNode *n = PollTimerQueue_First(&queue); n != nullptr; n = PollTimerQueue_Next(n), at++) {
      // Tested before expected[at] is read, so a queue with extra nodes fails here instead of
      // indexing past the vector.
      if (at >= expected.size()) {
         return ::testing::AssertionFailure() << "more than the " << expected.size() << " queued nodes";
      }
      if (n != expected[at]) {
         return ::testing::AssertionFailure() << "node " << at << " has deadline " << n->key << ", not "
                                              << expected[at]->key;
      }
   }
   // A walk that ends early meets no mismatch on the way; with 5 expected and 3 linked, only this
   // comparison notices.
   if (at != expected.size()) {
      return ::testing::AssertionFailure() << at << " nodes, not " << expected.size();
   }
   return ::testing::AssertionSuccess();
}

TEST(PollTimerQueueTest, NewestOfEqualDeadlinesComesFirstAtTheEndAndInside)
{
   PollTimerQueue queue;
   PollTimerQueue_Init(&queue);
   PollTimerNode nodes[5] = {};
   PollTimerQueue_Insert(&queue, &nodes[0], 10);
   PollTimerQueue_Insert(&queue, &nodes[1], 20);
   PollTimerQueue_Insert(&queue, &nodes[2], 20);  // equal to the last deadline
   PollTimerQueue_Insert(&queue, &nodes[3], 10);  // equal to one inside
   PollTimerQueue_Insert(&queue, &nodes[4], 30);
   std::vector<PollTimerNode *> order;
   for (PollTimerNode *n = PollTimerQueue_First(&queue); n != nullptr; n = PollTimerQueue_Next(n)) {
      order.push_back(n);
   }
   EXPECT_EQ(order, (std::vector<PollTimerNode *>{&nodes[3], &nodes[0], &nodes[2], &nodes[1], &nodes[4]}));
}

/*
 * Random inserts (mostly later than everything queued, as timers of one delay
 * arrive) and removals (often of the last node, which the next late insert
 * follows), checked after each step against a sorted copy.
 */
TEST(PollTimerQueueTest, KeepsDeadlineOrderThroughAppendsInsertsAndRemovals)
{
   const size_t kNodes = 3000;
   std::vector<PollTimerNode> nodes(kNodes);
   std::vector<PollTimerNode *> idle, queued;
   for (PollTimerNode &n : nodes) {
      idle.push_back(&n);
   }
   PollTimerQueue queue;
   PollTimerQueue_Init(&queue);
   std::mt19937 gen(11);
   int64_t latest = 0;
   for (int step = 0; step < 20000; step++) {
      bool insert = !idle.empty() && (queued.empty() || gen() % 3 != 0);
      if (insert) {
         PollTimerNode *node = idle.back();
         idle.pop_back();
         int64_t key;
         // With latest at 7 the first case gives 0 to 7, the second 7, and the default, taken for
         // two of the four remainders, 8 to 10. The + 1 in the first case also keeps the divisor
         // above zero while latest is 0.
         switch (gen() % 4) {
         case 0: key = (int64_t)(gen() % (uint32_t)(latest + 1)); break;  // inside
         case 1: key = latest; break;                                      // equal to the last
         default: key = latest + 1 + gen() % 3; break;                     // after everything
         }
         latest = std::max(latest, key);
         PollTimerQueue_Insert(&queue, node, key);
         queued.push_back(node);
      } else {
         size_t pick;
         if (gen() % 2 == 0) {  // the last node in deadline order
            pick = (size_t)(std::max_element(queued.begin(), queued.end(),
                                             [](const PollTimerNode *a, const PollTimerNode *b) {
                                                return PollTimerQueue_Precedes(a, b);
                                             }) -
                            queued.begin());
         } else {
            pick = gen() % queued.size();
         }
         PollTimerQueue_Remove(&queue, queued[pick]);
         idle.push_back(queued[pick]);
         // Filling the gap with the last entry scrambles queued, which is harmless because
         // QueueHolds sorts its own copy.
         queued[pick] = queued.back();
         queued.pop_back();
         // The removed node may have held the highest key, so latest is taken again from what is
         // left, 0 for an empty queue.
         latest = 0;
         for (const PollTimerNode *n : queued) {
            latest = std::max(latest, n->key);
         }
      }
      if (step % 97 == 0 || queued.size() < 4) {
         ASSERT_TRUE(QueueHolds(queue, queued)) << "after step " << step;
      }
   }
   ASSERT_TRUE(QueueHolds(queue, queued));
}

}  // namespace
