/*
 * The descriptor index of one class table of the poll loop: descriptor to
 * slot of the table. An open-addressed table of fixed size, at least twice
 * the descriptors a class can hold, so a lookup, an add and a removal each
 * cost a probe or two whatever the number registered, and nothing is
 * allocated. Any int is a key, a negative one too.
 *
 * Zeroed memory is an empty index. No lock: the poll loop's state lock
 * guards it.
 */
#ifndef QV_POLLDEFAULT_POLLFDINDEX_H
#define QV_POLLDEFAULT_POLLFDINDEX_H

#include <stdint.h>

#include "pollDefault/poll.h"

/* Cells of the index: a power of two, at least twice POLL_MAX_DESCRIPTORS. */
#define POLL_FD_INDEX_CELLS 8192

typedef struct PollFdIndex {
   int32_t fd[POLL_FD_INDEX_CELLS];
   uint16_t slotPlusOne[POLL_FD_INDEX_CELLS];  // 0: the cell is empty
} PollFdIndex;

void PollFdIndex_Clear(PollFdIndex *index);
/* The slot of fd, or -1 when fd is not in the index. */
int PollFdIndex_Find(const PollFdIndex *index, int fd);
/* Records the slot of fd, added or replacing the one it had; at most POLL_MAX_DESCRIPTORS descriptors. */
void PollFdIndex_Set(PollFdIndex *index, int fd, uint32_t slot);
/* Forgets fd; nothing when it is not in the index. */
void PollFdIndex_Remove(PollFdIndex *index, int fd);

#endif
