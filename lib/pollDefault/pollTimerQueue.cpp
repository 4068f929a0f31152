#include "pollDefault/pollTimerQueue.h"

#include <string.h>

void
PollTimerQueue_Init(PollTimerQueue *queue)
{
   memset(queue, 0, sizeof *queue);
   queue->height = 1;
   queue->random = 0x9E3779B97F4A7C15ull;
}

bool
PollTimerQueue_Precedes(const PollTimerNode *a, const PollTimerNode *b)
{
   return a->key < b->key || (a->key == b->key && a->order > b->order);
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
         node->next[level] = at->next[level];
         at->next[level] = node;
      }
   }
}

void
PollTimerQueue_Remove(PollTimerQueue *queue, PollTimerNode *node)
{
   PollTimerNode *at = &queue->head;
   for (uint32_t level = queue->height; level-- > 0;) {
      while (at->next[level] != nullptr && at->next[level] != node && PollTimerQueue_Precedes(at->next[level], node)) {
         at = at->next[level];
      }
      if (level < node->height && at->next[level] == node) {
         at->next[level] = node->next[level];
      }
   }
   while (queue->height > 1 && queue->head.next[queue->height - 1] == nullptr) {
      queue->height--;
   }
   for (uint32_t level = 0; level < node->height; level++) {
      node->next[level] = nullptr;
   }
}
