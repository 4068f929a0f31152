#include "pollDefault/pollTimerQueue.h"

#include <string.h>

void
PollTimerQueue_Init(PollTimerQueue *queue)
{
   memset(queue, 0, sizeof *queue);
   queue->height = 1;
   queue->random = 0x9E3779B97F4A7C15ull;
}

/* 1 plus one level for each further pair of zero bits: a node rises a level with odds 1 in 4. */
static uint32_t
PollTimerQueueRandomHeight(PollTimerQueue *queue)
{
   uint64_t x = queue->random;
   x ^= x << 13;
   x ^= x >> 7;
   x ^= x << 17;
   queue->random = x;
   uint32_t height = 1;
   while (height < POLL_TIMER_LEVELS && (x & 3) == 0) {
      height++;
      x >>= 2;
   }
   return height;
}

void
PollTimerQueue_Insert(PollTimerQueue *queue, PollTimerNode *node, int64_t key)
{
   node->key = key;
   node->order = ++queue->insertions;
   node->height = PollTimerQueueRandomHeight(queue);
   if (node->height > queue->height) {
      for (uint32_t level = queue->height; level < node->height; level++) {
         queue->head.next[level] = nullptr;
      }
      queue->height = node->height;
   }
   // The newest node goes before every node of its deadline, so it follows the last one with an earlier deadline.
   PollTimerNode *at = &queue->head;
   for (uint32_t level = queue->height; level-- > 0;) {
      while (at->next[level] != nullptr && at->next[level]->key < key) {
         at = at->next[level];
      }
      if (level < node->height) {
         PollTimerNode *after = at->next[level];
         node->next[level] = after;
         node->prev[level] = at;
         if (after != nullptr) {
            after->prev[level] = node;
         }
         at->next[level] = node;
      }
   }
}

void
PollTimerQueue_Remove(PollTimerQueue *queue, PollTimerNode *node)
{
   for (uint32_t level = 0; level < node->height; level++) {
      PollTimerNode *before = node->prev[level];
      PollTimerNode *after = node->next[level];
      before->next[level] = after;
      if (after != nullptr) {
         after->prev[level] = before;
      }
      node->next[level] = nullptr;
      node->prev[level] = nullptr;
   }
   while (queue->height > 1 && queue->head.next[queue->height - 1] == nullptr) {
      queue->height--;
   }
}
