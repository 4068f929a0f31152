#include "pollDefault/pollTimerQueue.h"

#include <string.h>

void
PollTimerQueue_Init(PollTimerQueue *queue)
{
   memset(queue, 0, sizeof *queue);
   queue->height = 1;
   for (PollTimerNode *&last : queue->last) {
      last = &queue->head;
   }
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

/* Links node at level between at and at's successor there. */
static inline void
PollTimerQueueLinkAfter(PollTimerQueue *queue, PollTimerNode *at, PollTimerNode *node, uint32_t level)
{
   PollTimerNode *after = at->next[level];
   node->next[level] = after;
   node->prev[level] = at;
   if (after != nullptr) {
      after->prev[level] = node;
   } else {
      queue->last[level] = node;
   }
   at->next[level] = node;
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
         queue->last[level] = &queue->head;
      }
      queue->height = node->height;
   }
   // Later than every queued deadline: the node ends every level it is in.
   PollTimerNode *bottomLast = queue->last[0];
   if (bottomLast == &queue->head || bottomLast->key < key) {
      for (uint32_t level = 0; level < node->height; level++) {
         PollTimerQueueLinkAfter(queue, queue->last[level], node, level);
      }
      return;
   }
   // The newest node goes before every node of its deadline, so it follows the last one with an earlier deadline.
   PollTimerNode *at = &queue->head;
   for (uint32_t level = queue->height; level-- > 0;) {
      while (at->next[level] != nullptr && at->next[level]->key < key) {
         at = at->next[level];
      }
      if (level < node->height) {
         PollTimerQueueLinkAfter(queue, at, node, level);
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
      } else {
         queue->last[level] = before;
      }
      node->next[level] = nullptr;
      node->prev[level] = nullptr;
   }
   while (queue->height > 1 && queue->head.next[queue->height - 1] == nullptr) {
      queue->height--;
   }
}
