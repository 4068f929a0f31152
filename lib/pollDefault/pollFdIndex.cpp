#include "pollDefault/pollFdIndex.h"

#include <string.h>

#include "public/verify.h"

static_assert((POLL_FD_INDEX_CELLS & (POLL_FD_INDEX_CELLS - 1)) == 0, "the cell count is a power of two");
static_assert(POLL_FD_INDEX_CELLS >= 2 * POLL_MAX_DESCRIPTORS, "a half-empty index keeps probe runs short");
static_assert(POLL_MAX_DESCRIPTORS < UINT16_MAX, "a slot fits a cell");

#define POLL_FD_INDEX_MASK (POLL_FD_INDEX_CELLS - 1)

/* Multiplicative hashing spreads runs of neighbouring descriptors, which are the common case. */
static inline uint32_t
PollFdIndexHome(int fd)
{
   return (((uint32_t)fd * 2654435769u) >> 19) & POLL_FD_INDEX_MASK;
}

/* The cell that holds fd, or the empty cell where its probe run ends. */
static inline uint32_t
PollFdIndexCell(const PollFdIndex *index, int fd)
{
   uint32_t cell = PollFdIndexHome(fd);
   while (index->slotPlusOne[cell] != 0 && index->fd[cell] != fd) {
      cell = (cell + 1) & POLL_FD_INDEX_MASK;
   }
   return cell;
}

void
PollFdIndex_Clear(PollFdIndex *index)
{
   memset(index->slotPlusOne, 0, sizeof index->slotPlusOne);
}

int
PollFdIndex_Find(const PollFdIndex *index, int fd)
{
   uint32_t cell = PollFdIndexCell(index, fd);
   return index->slotPlusOne[cell] == 0 ? -1 : (int)index->slotPlusOne[cell] - 1;
}

void
PollFdIndex_Set(PollFdIndex *index, int fd, uint32_t slot)
{
   VERIFY(slot < POLL_MAX_DESCRIPTORS);
   uint32_t cell = PollFdIndexCell(index, fd);
   index->fd[cell] = fd;
   index->slotPlusOne[cell] = (uint16_t)(slot + 1);
}

void
PollFdIndex_Remove(PollFdIndex *index, int fd)
{
   uint32_t hole = PollFdIndexCell(index, fd);
   if (index->slotPlusOne[hole] == 0) {
      return;
   }
   /*
    * Linear probing without tombstones: close the hole by moving back every
    * later cell of the run whose home does not lie between the hole and it.
    */
   index->slotPlusOne[hole] = 0;
   for (uint32_t cell = (hole + 1) & POLL_FD_INDEX_MASK; index->slotPlusOne[cell] != 0;
        cell = (cell + 1) & POLL_FD_INDEX_MASK) {
      uint32_t home = PollFdIndexHome(index->fd[cell]);
      bool staysPut = hole <= cell ? (hole < home && home <= cell) : (hole < home || home <= cell);
      if (staysPut) {
         continue;
      }
      index->fd[hole] = index->fd[cell];
      index->slotPlusOne[hole] = index->slotPlusOne[cell];
      index->slotPlusOne[cell] = 0;
      hole = cell;
   }
}
