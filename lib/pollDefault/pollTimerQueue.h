/*
 * The poll loop's timers in deadline order: an intrusive skip list, so an
 * insertion costs O(log n) expected steps with no allocation, a removal only
 * unlinks the node's own tower (each level is doubly linked), and the bottom
 * level is a plain sorted list that the timer phase walks. The queue keeps
 * the last node of each level, so a deadline later than every queued one
 * (the usual case: timers of one delay added in time order) is linked at
 * the end without a walk.
 *
 * Among equal deadlines the node inserted last comes first (the newest timer
 * runs first). A node is in at most one queue; the queue does not own it.
 */
#ifndef QV_POLLDEFAULT_POLLTIMERQUEUE_H
#define QV_POLLDEFAULT_POLLTIMERQUEUE_H

#include <stddef.h>
#include <stdint.h>

/* Tower height limit; with one node in four rising a level, enough for a million timers. */
#define POLL_TIMER_LEVELS 10

typedef struct PollTimerNode PollTimerNode;
struct PollTimerNode {
   int64_t key;                          // the deadline
   uint64_t order;                       // insertion sequence: breaks ties, newest first
   uint32_t height;                      // levels this node is linked in
   PollTimerNode *next[POLL_TIMER_LEVELS];
   PollTimerNode *prev[POLL_TIMER_LEVELS];  // the queue's head node before the first
};

typedef struct PollTimerQueue {
   PollTimerNode head;                   // its next[] start the levels
   uint32_t height;                      // levels in use
   PollTimerNode *last[POLL_TIMER_LEVELS];  // each level's last node; the head when the level is empty
   uint64_t insertions;
   uint64_t random;                      // state of the level generator
} PollTimerQueue;

void PollTimerQueue_Init(PollTimerQueue *queue);
/* Links node with its deadline before every node whose deadline is equal or later. */
void PollTimerQueue_Insert(PollTimerQueue *queue, PollTimerNode *node, int64_t key);
/* Unlinks a node that is in the queue. */
void PollTimerQueue_Remove(PollTimerQueue *queue, PollTimerNode *node);
/* True when a runs before b. */
static inline bool
PollTimerQueue_Precedes(const PollTimerNode *a, const PollTimerNode *b)
{
   return a->key < b->key || (a->key == b->key && a->order > b->order);
}

static inline PollTimerNode *
PollTimerQueue_First(const PollTimerQueue *queue)
{
   return queue->head.next[0];
}

static inline PollTimerNode *
PollTimerQueue_Next(const PollTimerNode *node)
{
   return node->next[0];
}

#endif
