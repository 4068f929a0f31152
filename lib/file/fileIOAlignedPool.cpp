/*
 * The aligned buffer pool. Slots 0 .. busy - 1 hold buffers handed out, slots
 * busy .. allocated - 1 idle ones, the least recently released in the highest
 * slot, so trimming looks at one end only.
 */
#include "file/fileIOAlignedPool.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "lock/mxuser.h"
#include "log/log.h"
#include "misc/hostinfoPosix.h"
#include "public/memaligned.h"

namespace {

// The two arrays run in parallel by slot, with busy <= allocated <= FILEIO_ALIGNED_POOL_SLOTS. A
// releasedNs entry counts only while its slot is idle; it is written on release and goes stale
// once the slot is busy again.
struct FileIOAlignedPool {
   void *buffers[FILEIO_ALIGNED_POOL_SLOTS];
   uint64_t releasedNs[FILEIO_ALIGNED_POOL_SLOTS];
   uint32_t allocated;
   uint32_t busy;
};

}  // namespace

static MXUserExclLock *gPoolLockStorage;
static std::atomic<MXUserExclLock *> gPoolLock{nullptr};
static FileIOAlignedPool gPool;

static std::atomic<bool> gWarnedMalloc{false};
static std::atomic<bool> gWarnedFree{false};
static std::atomic<bool> gWarnedExit{false};
static std::atomic<bool> gWarnedBusy{false};

/* The pool's lock, or null after logging once per caller that there is none. */
static MXUserExclLock *
PoolLockOrWarn(const char *caller, std::atomic<bool> *warned)
{
   MXUserExclLock *lock = gPoolLock.load();
   // exchange returns the previous value, so of several threads arriving here together one logs
   // and the rest stay quiet.
   if (lock == nullptr && !warned->exchange(true)) {
      Log_Info("%s called without FileIOAligned_Pool lock\n", caller);
   }
   return lock;
}

void
FileIOAligned_PoolInit(void)
{
   gPoolLock.store(MXUser_CreateExclLockOnce(&gPoolLockStorage, "alignedPoolLock", RANK_alignedPoolLock));
}

void *
FileIOAligned_PoolMalloc(size_t size)
{
   MXUserExclLock *lock = PoolLockOrWarn("FileIOAligned_PoolMalloc", &gWarnedMalloc);
   if (lock == nullptr || size > FILEIO_ALIGNED_POOL_BUFFER_SIZE) {
      return nullptr;
   }
   void *buffer = nullptr;
   MXUser_AcquireExclLock(lock);
   if (gPool.busy < FILEIO_ALIGNED_POOL_SLOTS) {
      // With no idle buffer left a new one is allocated; otherwise the lowest idle slot, the most
      // recently released, is reused. With busy 2 and allocated 3, slot 2 is handed out and busy
      // becomes 3.
      if (gPool.busy == gPool.allocated) {
         buffer = Aligned_UnsafeMalloc(FILEIO_ALIGNED_POOL_BUFFER_SIZE, FILEIO_ALIGNED_POOL_ALIGNMENT);
         if (buffer != nullptr) {
            gPool.buffers[gPool.allocated++] = buffer;
            gPool.busy++;
         }
      } else {
         buffer = gPool.buffers[gPool.busy++];
      }
   }
   MXUser_ReleaseExclLock(lock);
   return buffer;
}

bool
FileIOAligned_PoolFree(void *buffer)
{
   MXUserExclLock *lock = PoolLockOrWarn("FileIOAligned_PoolFree", &gWarnedFree);
   if (lock == nullptr) {
      return false;
   }
   MXUser_AcquireExclLock(lock);
   uint32_t slot = 0;
   // The search covers the busy slots alone, so a buffer from elsewhere, or one already idle, is
   // reported as unknown.
   while (slot < gPool.busy && gPool.buffers[slot] != buffer) {
      slot++;
   }
   bool known = slot < gPool.busy;
   if (known) {
      uint64_t now = Hostinfo_MonotonicNanos();
      // The last busy buffer moves into the freed slot and the released one takes its place, now
      // the lowest idle slot. Releasing slot 0 of 3 busy ones swaps slots 0 and 2 and leaves busy
      // at 2.
      gPool.busy--;
      gPool.buffers[slot] = gPool.buffers[gPool.busy];
      gPool.buffers[gPool.busy] = buffer;
      gPool.releasedNs[gPool.busy] = now;
      // Idle buffers grow older towards the top; free the top while it has idled long enough.
      while (gPool.allocated > gPool.busy && now - gPool.releasedNs[gPool.allocated - 1] > FILEIO_ALIGNED_POOL_IDLE_NS) {
         // The buffer just released has an age of 0, so the loop stops there at the latest.
         gPool.allocated--;
         Aligned_Free(gPool.buffers[gPool.allocated]);
         gPool.buffers[gPool.allocated] = nullptr;
      }
   }
   MXUser_ReleaseExclLock(lock);
   return known;
}

void
FileIOAligned_PoolExit(void)
{
   MXUserExclLock *lock = PoolLockOrWarn("FileIOAligned_PoolExit", &gWarnedExit);
   if (lock == nullptr) {
      return;
   }
   MXUser_AcquireExclLock(lock);
   if (gPool.busy > 0 && !gWarnedBusy.exchange(true)) {
      Log_Info("%s: %d busy buffers!  Proceeding with trepidation.\n", "FileIOAligned_PoolExit", (int)gPool.busy);
   }
   for (uint32_t slot = gPool.busy; slot < gPool.allocated; slot++) {
      Aligned_Free(gPool.buffers[slot]);
   }
   // Busy buffers are forgotten here: a later FileIOAligned_PoolFree of one answers false, which
   // leaves freeing it to its holder.
   memset(&gPool, 0, sizeof gPool);
   gPoolLock.store(nullptr);
   gPoolLockStorage = nullptr;
   MXUser_ReleaseExclLock(lock);
   MXUser_DestroyExclLock(lock);
}

void
FileIOAligned_PoolCounts(uint32_t *allocated, uint32_t *busy)
{
   MXUserExclLock *lock = gPoolLock.load();
   if (lock == nullptr) {
      *allocated = 0;
      *busy = 0;
      return;
   }
   MXUser_AcquireExclLock(lock);
   *allocated = gPool.allocated;
   *busy = gPool.busy;
   MXUser_ReleaseExclLock(lock);
}
