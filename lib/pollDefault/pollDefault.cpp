#include "pollDefault/pollDefault.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <utility>
#include <vector>

#include "lock/mxuser.h"
#include "log/log.h"
#include "misc/hostinfoPosix.h"
#include "misc/utilMem.h"
#include "pollDefault/pollFdIndex.h"
#include "pollDefault/pollTimerQueue.h"
#include "public/verify.h"

/* The tracking number of the check that ends a loop whose poll(2) reports EBADF. */
#define POLL_EBADF_BUG_NUMBER 0

/* A busy timer lets the timer phase go on past it only when it is this late and has been skipped this often. */
#define POLL_SKIP_OVERDUE_MICROS 1000000
#define POLL_SKIP_SCAN_COUNT     10
/* Back-off of the poll wait for a timer whose lock keeps being busy. */
#define POLL_BACKOFF_OVERDUE_MICROS 1000
#define POLL_BACKOFF_SKIP_COUNT     100
#define POLL_BACKOFF_MICROS         1000
#define POLL_BACKOFF_GAP_MICROS     300

/* The two wake-up records: classes 0 to 4 share the first, class 5 has the second. */
#define POLL_WAKE_RECORDS 2

struct PollEntry {
   PollEntry *next;       // device list, main-loop queue, free list
   PollEntry *prev;       // device list
   PollEntry *indexNext;  // chain of the callback index of its type (real-time and device entries)
   int32_t refCount;      // 1 while queued, plus 1 per dispatch in progress
   PollClassSet classSet;
   PollFlags flags;
   bool onQueue;
   PollerFunction callback;
   void *clientData;
   int64_t key;           // real-time: deadline; main-loop: ordering key
   MXUserRecLock *lock;
   bool removed;          // never called again once set
   uint32_t skipCount;    // dispatches in a row that found the lock busy
   int64_t info;          // real-time: period or 0; device: descriptor; main-loop: -1
   int64_t backoffTime;
   PollEventType type;
   uint64_t lastPass;     // the timer pass that last ran this entry
   uint64_t sequence;     // device: order of adds (the device list holds the newest first)
   /*
    * Real-time queue; timer.key is the deadline (key mirrors it). Last, so
    * that a recycled entry is cleared without its towers, which the queue
    * writes on insertion and reads only below the node's height.
    */
   PollTimerNode timer;
};

struct PollTableEntry {
   PollEntry *reader;
   PollEntry *writer;
};

/*
 * One class's descriptors. fds is the poll(2) array itself, kept in step
 * with entries instead of built for every wait: fds[0] is the class's
 * wake-up pipe, fds[i + 1] holds the descriptor and requested events of
 * entries[i]. A freed slot takes the last one, so both stay compact, and the
 * index finds a descriptor's slot without a walk.
 *
 * The array a thread waits on is the kernel's until poll(2) returns: a
 * change in the meantime is made in a copy in the other buffer, which then
 * becomes fds (the waiting thread sees the change count moved and discards
 * its results).
 */
struct PollClassTable {
   uint32_t count;
   PollTableEntry entries[POLL_MAX_DESCRIPTORS];
   struct pollfd *fds;     // one of buffers
   struct pollfd *polled;  // the buffer a thread waits on and has not yet read the results of, or null
   struct pollfd buffers[2][POLL_MAX_DESCRIPTORS + 1];
   PollFdIndex index;
};

/*
 * Entries of one type by callback and client data, so that a removal finds
 * its entry without walking the queue: chains of indexNext, a power-of-two
 * bucket count grown to keep the chains short.
 */
struct PollCallbackIndex {
   PollEntry **buckets;
   uint32_t size;
   uint32_t count;
};

struct PollWakeRecord {
   /*
    * Bumped on every change of a served class's descriptors. A thread that
    * returns from poll(2) dispatches only when it is unchanged since it built
    * its array; a flag cleared on entry would let a second poller hide the
    * change from the first.
    */
   uint64_t changeCount;
   int32_t pollers;       // threads inside poll(2) for a served class
   bool wakePending;
   int pipe[2];
};

struct PollDefaultState {
   PollTimerQueue realTime;  // by deadline, ascending
   PollCallbackIndex timerIndex;
   PollCallbackIndex deviceIndex;
   PollEntry *devices;    // newest first, doubly linked
   uint64_t deviceSequence;
   PollEntry *mainLoop;   // by key, ascending
   PollEntry *freeList;
   PollClassTable tables[POLL_CLASS_COUNT];
   PollWakeRecord wake[POLL_WAKE_RECORDS];
   int64_t mainLoopTotal;
   int32_t mainLoopCount;
   uint64_t passCount;
   MXUserExclLock *lock;
   PollCallbackRunner runner;
   void *runnerData;
};

static PollDefaultState *pollState;
static PollDefaultSettings pollSettings;
static std::atomic<int64_t (*)(void)> pollClock{nullptr};

/* The one clock reading of the module: monotonic microseconds. */
static int64_t
PollMonotonicMicros(void)
{
   int64_t (*clock)(void) = pollClock.load(std::memory_order_relaxed);
   if (clock != nullptr) {
      return clock();
   }
   return (int64_t)(Hostinfo_MonotonicNanos() / 1000);
}

static inline void
PollLock(void)
{
   MXUser_AcquireExclLock(pollState->lock);
}

static inline void
PollUnlock(void)
{
   MXUser_ReleaseExclLock(pollState->lock);
}

static inline uint32_t
PollLowestClass(PollClassSet classSet)
{
   return (uint32_t)__builtin_ctzll(classSet);
}

static inline bool
PollSetHasClass(PollClassSet classSet, uint32_t pollClass)
{
   return (classSet & POLL_CLASS_SET(pollClass)) != 0;
}

static inline PollWakeRecord *
PollWakeOf(uint32_t pollClass)
{
   return &pollState->wake[pollClass == POLL_CLASS_COUNT - 1 ? 1 : 0];
}

/* The list of a device or main-loop entry; real-time entries live in the timer queue. */
static PollEntry **
PollQueueOf(PollEventType type)
{
   VERIFY(type == POLL_DEVICE || type == POLL_MAIN_LOOP);
   return type == POLL_DEVICE ? &pollState->devices : &pollState->mainLoop;
}

static void
PollCheckType(PollEventType type)
{
   VERIFY(type != 0 && (int)type != -1);
   if (type != POLL_REALTIME && type != POLL_DEVICE && type != POLL_MAIN_LOOP) {
      NOT_REACHED();
   }
}

static void
PollWake(PollWakeRecord *wake)
{
   if (wake->wakePending) {
      return;
   }
   char zero = 0;
   ssize_t written = write(wake->pipe[1], &zero, 1);
   (void)written;  // a full pipe wakes the pollers as well
   wake->wakePending = true;
}

static void
PollInsertSorted(PollEntry **head, PollEntry *entry)
{
   PollEntry **link = head;
   while (*link != nullptr && (*link)->key < entry->key) {
      link = &(*link)->next;
   }
   entry->next = *link;
   *link = entry;
}

static inline PollEntry *
PollEntryOfTimer(PollTimerNode *node)
{
   return node == nullptr ? nullptr : (PollEntry *)((char *)node - offsetof(PollEntry, timer));
}

static inline PollEntry *
PollFirstTimer(void)
{
   return PollEntryOfTimer(PollTimerQueue_First(&pollState->realTime));
}

static inline PollEntry *
PollNextTimer(PollEntry *entry)
{
   return PollEntryOfTimer(PollTimerQueue_Next(&entry->timer));
}

static inline uint32_t
PollCallbackBucket(PollerFunction callback, void *clientData, uint32_t size)
{
   uint64_t h = ((uint64_t)(uintptr_t)callback ^ ((uint64_t)(uintptr_t)clientData * 0x9E3779B97F4A7C15ull));
   h ^= h >> 29;
   h *= 0xBF58476D1CE4E5B9ull;
   h ^= h >> 32;
   return (uint32_t)h & (size - 1);
}

static void
PollIndexGrow(PollCallbackIndex *index)
{
   uint32_t size = index->size == 0 ? 64 : index->size * 2;
   PollEntry **grown = (PollEntry **)Util_CallocOrDie(size, sizeof *grown);
   for (uint32_t b = 0; b < index->size; b++) {
      PollEntry *e = index->buckets[b];
      while (e != nullptr) {
         PollEntry *next = e->indexNext;
         uint32_t to = PollCallbackBucket(e->callback, e->clientData, size);
         e->indexNext = grown[to];
         grown[to] = e;
         e = next;
      }
   }
   free(index->buckets);
   index->buckets = grown;
   index->size = size;
}

static void
PollIndexInsert(PollCallbackIndex *index, PollEntry *entry)
{
   if (index->count >= index->size) {
      PollIndexGrow(index);
   }
   uint32_t b = PollCallbackBucket(entry->callback, entry->clientData, index->size);
   entry->indexNext = index->buckets[b];
   index->buckets[b] = entry;
   index->count++;
}

static void
PollIndexRemove(PollCallbackIndex *index, PollEntry *entry)
{
   uint32_t b = PollCallbackBucket(entry->callback, entry->clientData, index->size);
   for (PollEntry **link = &index->buckets[b]; *link != nullptr; link = &(*link)->indexNext) {
      if (*link == entry) {
         *link = entry->indexNext;
         index->count--;
         break;
      }
   }
   entry->indexNext = nullptr;
}

/* Of the entries with this callback and client data that match accepts, the one that comes first in queue order. */
template <typename Match, typename Precedes>
static PollEntry *
PollIndexFind(const PollCallbackIndex *index, PollerFunction callback, void *clientData, Match match,
              Precedes precedes)
{
   if (index->size == 0) {
      return nullptr;
   }
   PollEntry *best = nullptr;
   uint32_t b = PollCallbackBucket(callback, clientData, index->size);
   for (PollEntry *e = index->buckets[b]; e != nullptr; e = e->indexNext) {
      if (e->callback == callback && e->clientData == clientData && match(e) &&
          (best == nullptr || precedes(e, best))) {
         best = e;
      }
   }
   return best;
}

static void
PollIndexReset(PollCallbackIndex *index)
{
   free(index->buckets);
   *index = PollCallbackIndex();
}

/* Queues a real-time entry by its deadline and indexes it. */
static void
PollTimerEnqueue(PollEntry *entry)
{
   PollTimerQueue_Insert(&pollState->realTime, &entry->timer, entry->key);
   PollIndexInsert(&pollState->timerIndex, entry);
}

static void
PollTimerUnqueue(PollEntry *entry)
{
   PollTimerQueue_Remove(&pollState->realTime, &entry->timer);
   PollIndexRemove(&pollState->timerIndex, entry);
}

/* A periodic timer's next deadline: out of the queue and back in by the new key; the index is unchanged. */
static void
PollTimerRequeue(PollEntry *entry, int64_t key)
{
   PollTimerQueue_Remove(&pollState->realTime, &entry->timer);
   entry->key = key;
   PollTimerQueue_Insert(&pollState->realTime, &entry->timer, key);
}

/* Queue orders for PollIndexFind (objects, so that the comparison is inlined). */
struct PollTimerOrder {
   bool operator()(const PollEntry *a, const PollEntry *b) const
   {
      return PollTimerQueue_Precedes(&a->timer, &b->timer);
   }
};

/* The device list holds the newest first. */
struct PollDeviceOrder {
   bool operator()(const PollEntry *a, const PollEntry *b) const { return a->sequence > b->sequence; }
};

static void
PollDeviceLink(PollEntry *entry)
{
   entry->sequence = ++pollState->deviceSequence;
   entry->prev = nullptr;
   entry->next = pollState->devices;
   if (pollState->devices != nullptr) {
      pollState->devices->prev = entry;
   }
   pollState->devices = entry;
   PollIndexInsert(&pollState->deviceIndex, entry);
}

static void
PollDeviceUnlink(PollEntry *entry)
{
   if (entry->prev != nullptr) {
      entry->prev->next = entry->next;
   } else {
      pollState->devices = entry->next;
   }
   if (entry->next != nullptr) {
      entry->next->prev = entry->prev;
   }
   entry->next = entry->prev = nullptr;
   PollIndexRemove(&pollState->deviceIndex, entry);
}

/* Main-loop queue only: it is short and unused by the sockets, so a walk is fine. */
static void
PollUnlink(PollEntry **head, PollEntry *entry)
{
   for (PollEntry **link = head; *link != nullptr; link = &(*link)->next) {
      if (*link == entry) {
         *link = entry->next;
         entry->next = nullptr;
         return;
      }
   }
}

static void
PollEntryRelease(PollEntry *entry)
{
   if (--entry->refCount == 0) {
      entry->next = pollState->freeList;
      pollState->freeList = entry;
   }
}

/* Descriptors and requested events only: what the kernel writes back (revents) is not read. */
static void
PollCopyRequests(struct pollfd *to, const struct pollfd *from, uint32_t count)
{
   for (uint32_t i = 0; i < count; i++) {
      to[i].fd = from[i].fd;
      to[i].events = from[i].events;
      to[i].revents = 0;
   }
}

static inline const struct pollfd *
PollSlotFd(const PollClassTable *table, uint32_t slot)
{
   return &table->fds[slot + 1];
}

/* A slot's poll(2) entry to change: never in the buffer a thread waits on. */
static struct pollfd *
PollSlotFdForChange(PollClassTable *table, uint32_t slot)
{
   if (table->fds == table->polled) {
      struct pollfd *other = table->fds == table->buffers[0] ? table->buffers[1] : table->buffers[0];
      PollCopyRequests(other, table->fds, table->count + 1);
      table->fds = other;
   }
   return &table->fds[slot + 1];
}

/* The slot of fd in the table, or -1. */
static inline int
PollTableFind(PollClassTable *table, int fd)
{
   return PollFdIndex_Find(&table->index, fd);
}

static uint32_t
PollTableAppend(PollClassTable *table, int fd)
{
   uint32_t slot = table->count++;
   table->entries[slot] = PollTableEntry{nullptr, nullptr};
   *PollSlotFdForChange(table, slot) = {fd, 0, 0};
   PollFdIndex_Set(&table->index, fd, slot);
   return slot;
}

/* The class's last slot moves into the freed one. */
static void
PollTableRemoveSlot(PollClassTable *table, uint32_t slot)
{
   PollFdIndex_Remove(&table->index, PollSlotFd(table, slot)->fd);
   uint32_t last = --table->count;
   if (slot != last) {
      table->entries[slot] = table->entries[last];
      struct pollfd *moved = PollSlotFdForChange(table, slot);
      *moved = *PollSlotFd(table, last);
      PollFdIndex_Set(&table->index, moved->fd, slot);
   }
}

/* Takes the entry out of the descriptor tables of the classes in mask. */
static void
PollTableDetach(PollEntry *entry, PollClassSet mask)
{
   for (uint32_t c = 0; c < POLL_CLASS_COUNT; c++) {
      if (!PollSetHasClass(mask, c)) {
         continue;
      }
      PollClassTable *table = &pollState->tables[c];
      int slot = PollTableFind(table, (int)entry->info);
      if (slot < 0) {
         continue;
      }
      PollTableEntry *users = &table->entries[slot];
      struct pollfd *fd = PollSlotFdForChange(table, (uint32_t)slot);
      if (users->reader == entry) {
         users->reader = nullptr;
         fd->events &= ~POLLIN;
      }
      if (users->writer == entry) {
         users->writer = nullptr;
         fd->events &= ~POLLOUT;
      }
      if (fd->events == 0) {
         PollTableRemoveSlot(table, (uint32_t)slot);
      }
      PollWakeOf(c)->changeCount++;
   }
}

static void
PollDequeue(PollEntry *entry)
{
   if (entry->type == POLL_REALTIME) {
      PollTimerUnqueue(entry);
   } else if (entry->type == POLL_DEVICE) {
      PollDeviceUnlink(entry);
   } else {
      PollUnlink(&pollState->mainLoop, entry);
   }
   entry->onQueue = false;
   if (entry->type == POLL_MAIN_LOOP) {
      pollState->mainLoopCount--;
   } else if (entry->type == POLL_DEVICE) {
      PollTableDetach(entry, entry->classSet);
   }
   PollEntryRelease(entry);
}

static PollEntry *
PollNewEntry(void)
{
   PollEntry *entry = pollState->freeList;
   if (entry != nullptr) {
      pollState->freeList = entry->next;
      memset((void *)entry, 0, offsetof(PollEntry, timer));
      entry->timer.height = 0;
   } else {
      entry = (PollEntry *)Util_CallocOrDie(1, sizeof *entry);
   }
   return entry;
}

static void
PollGiveBack(PollEntry *entry)
{
   entry->refCount = 0;
   entry->next = pollState->freeList;
   pollState->freeList = entry;
}

static bool
PollIsFirstTimerOf(PollEntry *entry, uint32_t pollClass)
{
   for (PollEntry *e = PollFirstTimer(); e != nullptr; e = PollNextTimer(e)) {
      if (PollSetHasClass(e->classSet, pollClass)) {
         return e == entry;
      }
   }
   return false;
}

static int
PollAddDevice(PollEntry *entry)
{
   int fd = (int)entry->info;
   for (uint32_t c = 0; c < POLL_CLASS_COUNT; c++) {
      if (!PollSetHasClass(entry->classSet, c)) {
         continue;
      }
      PollClassTable *table = &pollState->tables[c];
      int slot = PollTableFind(table, fd);
      if (slot < 0) {
         if (table->count == POLL_MAX_DESCRIPTORS) {
            Log_Warning("POLL: reached limit of %d events in class %d\n", POLL_MAX_DESCRIPTORS, (int)c);
            PollTableDetach(entry, entry->classSet & (POLL_CLASS_SET(c) - 1));
            return POLL_STATUS_LIMIT;
         }
         slot = (int)PollTableAppend(table, fd);
      }
      PollTableEntry *users = &table->entries[slot];
      struct pollfd *requested = PollSlotFdForChange(table, (uint32_t)slot);
      if (entry->flags & POLL_FLAG_WRITE) {
         requested->events |= POLLOUT;
         users->writer = entry;
      }
      if (entry->flags & POLL_FLAG_READ) {
         requested->events |= POLLIN;
         users->reader = entry;
      }
      PollWakeOf(c)->changeCount++;
   }
   PollDeviceLink(entry);
   entry->onQueue = true;
   PollWakeRecord *wake = PollWakeOf(PollLowestClass(entry->classSet));
   if (wake->pollers > 0) {
      PollWake(wake);
   }
   return POLL_STATUS_OK;
}

/* The add path, under the lock; *added gets the new entry on success. */
static int
PollAddLocked(PollClassSet classSet, PollFlags flags, PollerFunction callback, void *clientData, PollEventType type,
              int64_t info, MXUserRecLock *lock, PollEntry **added)
{
   VERIFY(classSet != 0 && PollLowestClass(classSet) < POLL_CLASS_COUNT);
   PollCheckType(type);

   PollEntry *entry = PollNewEntry();
   entry->classSet = classSet;
   entry->flags = flags;
   entry->callback = callback;
   entry->clientData = clientData;
   entry->lock = lock;
   entry->type = type;
   entry->removed = false;
   entry->skipCount = 0;
   entry->refCount++;

   switch (type) {
   case POLL_REALTIME: {
      entry->info = (flags & POLL_FLAG_PERIODIC) ? info : 0;
      entry->key = PollMonotonicMicros() + info;
      PollTimerEnqueue(entry);
      entry->onQueue = true;
      uint32_t lowest = PollLowestClass(classSet);
      if (PollIsFirstTimerOf(entry, lowest) && PollWakeOf(lowest)->pollers > 0) {
         PollWake(PollWakeOf(lowest));
      }
      break;
   }
   case POLL_DEVICE:
      entry->info = info;
      if (PollAddDevice(entry) != POLL_STATUS_OK) {
         PollGiveBack(entry);
         return POLL_STATUS_LIMIT;
      }
      break;
   case POLL_MAIN_LOOP:
      if (pollState->mainLoopCount >= POLL_MAX_MAIN_LOOP) {
         PollGiveBack(entry);
         return POLL_STATUS_LIMIT;
      }
      entry->info = -1;
      if (info != 0) {
         pollState->mainLoopTotal += info;
         entry->key = pollState->mainLoopTotal;
      } else {
         entry->key = 0;
      }
      PollInsertSorted(&pollState->mainLoop, entry);
      entry->onQueue = true;
      pollState->mainLoopCount++;
      break;
   }
   if (added != nullptr) {
      *added = entry;
   }
   return POLL_STATUS_OK;
}

/* Calls an entry whose own lock (if any) the caller took; returns with the state lock held again. */
static void
PollRunAcquired(PollEntry *entry)
{
   PollerFunction callback = entry->callback;
   void *clientData = entry->clientData;
   MXUserRecLock *lock = entry->lock;
   PollCallbackRunner runner = pollState->runner;
   void *runnerData = pollState->runnerData;

   PollUnlock();
   if (runner != nullptr) {
      runner(callback, clientData, runnerData);
   } else {
      callback(clientData);
   }
   if (lock != nullptr) {
      MXUser_ReleaseRecLock(lock);
   }
   PollLock();
   entry->skipCount = 0;
}

/* False when the entry must not run now: removed, or its lock is busy. */
static bool
PollTryLockEntry(PollEntry *entry)
{
   if (entry->removed) {
      return false;
   }
   if (entry->lock != nullptr && !MXUser_TryAcquireRecLock(entry->lock)) {
      entry->skipCount++;
      return false;
   }
   return true;
}

/* One device or main-loop entry, referenced by the caller. */
static void
PollDispatchEntry(PollEntry *entry)
{
   bool periodic = (entry->flags & POLL_FLAG_PERIODIC) != 0;
   if (!periodic) {
      // Out of the queue first, so that a second poller seeing the same descriptor leaves it alone.
      PollDequeue(entry);
   }
   bool ran = PollTryLockEntry(entry);
   if (ran) {
      PollRunAcquired(entry);
   }
   if (periodic) {
      return;
   }
   if (ran) {
      entry->removed = true;
   } else if (!entry->removed) {
      if (entry->type == POLL_MAIN_LOOP) {
         PollInsertSorted(&pollState->mainLoop, entry);
         entry->onQueue = true;
         entry->refCount++;
         pollState->mainLoopCount++;
      } else {
         PollEntry *again = nullptr;
         if (PollAddLocked(entry->classSet, entry->flags, entry->callback, entry->clientData, POLL_DEVICE,
                           entry->info, entry->lock, &again) == POLL_STATUS_OK) {
            again->skipCount = entry->skipCount;
         }
         entry->removed = true;
      }
   }
}

static void
PollMainLoopPass(uint32_t pollClass)
{
   std::vector<PollEntry *> list;
   for (PollEntry *e = pollState->mainLoop; e != nullptr; e = e->next) {
      if (PollSetHasClass(e->classSet, pollClass)) {
         e->refCount++;
         list.push_back(e);
      }
   }
   for (PollEntry *e : list) {
      if (e->onQueue) {
         PollDispatchEntry(e);
      }
      PollEntryRelease(e);
   }
}

static void
PollTimerPhase(uint32_t pollClass, int64_t now)
{
   uint64_t pass = ++pollState->passCount;
   PollEntry *entry = PollFirstTimer();
   while (entry != nullptr) {
      if (entry->key > now + POLL_DEFAULT_EARLY_MICROS) {
         break;
      }
      bool periodic = (entry->flags & POLL_FLAG_PERIODIC) != 0;
      /*
       * A periodic timer runs at most once per pass: with a period within the
       * early allowance its new deadline would be due again at once, and the
       * rescan with the same clock reading would never end.
       */
      if ((!periodic && entry->key > now) || !PollSetHasClass(entry->classSet, pollClass) ||
          (periodic && entry->lastPass == pass)) {
         entry = PollNextTimer(entry);
         continue;
      }
      if (!PollTryLockEntry(entry)) {
         if (now - entry->key > POLL_SKIP_OVERDUE_MICROS && entry->skipCount > POLL_SKIP_SCAN_COUNT) {
            entry = PollNextTimer(entry);
            continue;
         }
         break;
      }
      entry->refCount++;
      if (periodic) {
         entry->lastPass = pass;
         PollTimerRequeue(entry, now + entry->info);
      } else {
         PollDequeue(entry);
      }
      PollRunAcquired(entry);
      if (periodic) {
         entry->backoffTime = 0;
      } else {
         entry->removed = true;
      }
      PollEntryRelease(entry);
      entry = PollFirstTimer();
   }
}

/* How long the poll step may wait, in microseconds, for a loop with timeout T. */
static int64_t
PollWaitMicros(uint32_t pollClass, int64_t now, int64_t timeout)
{
   if (timeout == 0) {
      return 0;
   }
   PollEntry *first = PollFirstTimer();
   while (first != nullptr && !PollSetHasClass(first->classSet, pollClass)) {
      first = PollNextTimer(first);
   }
   if (first == nullptr) {
      return timeout;
   }
   int64_t wait = first->key > now ? first->key - now : 0;
   if (now - first->key > POLL_BACKOFF_OVERDUE_MICROS && first->skipCount > POLL_BACKOFF_SKIP_COUNT) {
      if (first->skipCount % 10 == 0 && first->backoffTime + POLL_BACKOFF_GAP_MICROS < now) {
         first->backoffTime = now + POLL_BACKOFF_MICROS;
         wait = POLL_BACKOFF_MICROS;
      } else if (first->backoffTime - now > POLL_BACKOFF_GAP_MICROS - 1) {
         wait = first->backoffTime - now;
         if (wait > POLL_BACKOFF_MICROS) {
            wait = POLL_BACKOFF_MICROS;
         }
      } else {
         wait = 0;
      }
   }
   return wait < timeout ? wait : timeout;
}

static void
PollDrainWakePipe(PollWakeRecord *wake)
{
   char byte;
   while (read(wake->pipe[0], &byte, 1) == 1) {
   }
   wake->wakePending = false;
}

[[noreturn]] static void
PollDumpAndFail(uint32_t pollClass)
{
   PollClassTable *table = &pollState->tables[pollClass];
   for (uint32_t i = 0; i < table->count; i++) {
      const struct pollfd *fd = PollSlotFd(table, i);
      Log_Info("POLL fds %d: %c%c\n", fd->fd, (fd->events & POLLIN) ? 'r' : '-', (fd->events & POLLOUT) ? 'w' : '-');
   }
   Log_Info("POLL class %d\n", (int)pollClass);
   for (PollEntry *e = pollState->devices; e != nullptr; e = e->next) {
      Log_Info("POLL func %p(%p) flags %#x count %d onQueue %d handle %ld %s\n", (void *)e->callback, e->clientData,
               e->flags, e->refCount, (int)e->onQueue, (long)e->info,
               fcntl((int)e->info, F_GETFD) != -1 ? "good" : "bad");
   }
   VERIFY_BUG(POLL_EBADF_BUG_NUMBER, false);
   NOT_REACHED();
}

struct PollInvalid {
   PollTableEntry users;
   struct pollfd fd;
};

static void
PollDropInvalid(const PollInvalid &bad)
{
   PollEntry *reader = bad.users.reader;
   PollEntry *writer = bad.users.writer;
   bool quiet = (reader != nullptr && (reader->flags & POLL_FLAG_QUIET_INVALID_FD)) ||
                (writer != nullptr && (writer->flags & POLL_FLAG_QUIET_INVALID_FD));
   if (!quiet) {
      Log_Info("POLL invalid fd %d events %#x revents %#x reader cbFn %p writer cbFn %p\n", bad.fd.fd,
               (unsigned)bad.fd.events, (unsigned)bad.fd.revents,
               reader != nullptr ? (void *)reader->callback : nullptr,
               writer != nullptr ? (void *)writer->callback : nullptr);
   }
   // In the order of the device list: the newer registration first.
   PollEntry *doomed[2] = {reader, writer != reader ? writer : nullptr};
   if (doomed[0] != nullptr && doomed[1] != nullptr && PollDeviceOrder()(doomed[1], doomed[0])) {
      std::swap(doomed[0], doomed[1]);
   }
   for (PollEntry *e : doomed) {
      if (e != nullptr && e->onQueue) {
         Log_Info("POLL: deleting entry %p for invalid fd %d\n", (void *)e, bad.fd.fd);
         e->removed = true;
         PollDequeue(e);
      }
   }
}

static void
PollStep(uint32_t pollClass, int64_t waitMicros)
{
   PollClassTable *table = &pollState->tables[pollClass];
   PollWakeRecord *wake = PollWakeOf(pollClass);
   if (waitMicros == 0 && table->count == 0) {
      return;
   }

   /*
    * The first thread to wait polls the table's own array; a second one
    * that comes while the first waits polls a copy, so that each reads only
    * the results of its own poll(2).
    */
   uint32_t count = table->count;
   std::vector<struct pollfd> copy;
   struct pollfd *fds = table->fds;
   bool ownArray = table->polled == nullptr;
   if (ownArray) {
      table->polled = fds;
   } else {
      copy.resize(count + 1);
      PollCopyRequests(copy.data(), table->fds, count + 1);
      fds = copy.data();
   }
   uint64_t changeCount = wake->changeCount;
   wake->pollers++;

   PollUnlock();
   int64_t waitMillis = (waitMicros + 999) / 1000;
   int ready = poll(fds, count + 1, waitMillis > INT_MAX ? INT_MAX : (int)waitMillis);
   int error = errno;
   PollLock();
   wake->pollers--;

   std::vector<PollEntry *> list;
   std::vector<PollInvalid> invalid;
   if (ready > 0 && fds[0].revents != 0) {
      ready--;
   }
   if (wake->wakePending && wake->pollers == 0) {
      PollDrainWakePipe(wake);
   }
   if (wake->changeCount != changeCount) {
      ready = 0;  // the array no longer matches the table
   } else if (ready < 0 && error == EBADF) {
      PollDumpAndFail(pollClass);
   }
   int handled = 0;
   for (uint32_t i = 0; i < count && handled < ready; i++) {
      short revents = fds[i + 1].revents;
      if (revents == 0) {
         continue;
      }
      handled++;
      PollTableEntry *users = &table->entries[i];
      if (revents & POLLNVAL) {
         invalid.push_back({*users, fds[i + 1]});
         continue;
      }
      const short readish = POLLIN | POLLERR | POLLHUP;
      const short writeish = POLLOUT | POLLERR | POLLHUP;
      if ((revents & readish) && users->reader != nullptr) {
         list.push_back(users->reader);
         if ((revents & writeish) && users->writer != nullptr && users->writer != users->reader) {
            list.push_back(users->writer);
         }
      } else if ((revents & writeish) && users->writer != nullptr) {
         list.push_back(users->writer);
      }
   }
   if (ownArray) {
      table->polled = nullptr;
   }
   for (PollEntry *e : list) {
      e->refCount++;
   }
   for (const PollInvalid &bad : invalid) {
      PollDropInvalid(bad);
   }
   for (PollEntry *e : list) {
      if (e->onQueue) {
         PollDispatchEntry(e);
      }
      PollEntryRelease(e);
   }
}

/*
 * The exit flag is read as the byte it is: a caller's stop byte may hold any
 * non-zero value, which a load as bool would not be sure to see.
 */
static inline bool
PollExitSet(const bool *exitFlag)
{
   const unsigned char *byte = reinterpret_cast<const unsigned char *>(exitFlag);
   return byte != nullptr && __atomic_load_n(byte, __ATOMIC_ACQUIRE) != 0;
}

static void
PollDefaultLoop(bool loop, const bool *exitFlag, uint32_t pollClass, int64_t timeout)
{
   VERIFY(pollClass < POLL_CLASS_COUNT);
   if (PollExitSet(exitFlag)) {
      Log_Info("Poll: Asked to return before even starting!\n");
      return;
   }
   PollLock();
   PollMainLoopPass(pollClass);
   while (!PollExitSet(exitFlag)) {
      PollUnlock();
      PollLock();
      int64_t now = PollMonotonicMicros();
      PollTimerPhase(pollClass, now);
      if (PollExitSet(exitFlag)) {
         break;
      }
      PollStep(pollClass, PollWaitMicros(pollClass, now, timeout));
      if (PollExitSet(exitFlag) || !loop) {
         break;
      }
      PollMainLoopPass(pollClass);
   }
   PollUnlock();
}

static void
PollResetQueues(void)
{
   for (PollEntry *e = PollFirstTimer(); e != nullptr;) {
      PollEntry *next = PollNextTimer(e);
      free(e);
      e = next;
   }
   PollIndexReset(&pollState->timerIndex);
   PollIndexReset(&pollState->deviceIndex);
   PollTimerQueue_Init(&pollState->realTime);
   PollEntry *heads[] = {pollState->devices, pollState->mainLoop, pollState->freeList};
   for (PollEntry *e : heads) {
      while (e != nullptr) {
         PollEntry *next = e->next;
         free(e);
         e = next;
      }
   }
   pollState->devices = pollState->mainLoop = pollState->freeList = nullptr;
   for (PollClassTable &table : pollState->tables) {
      table.count = 0;
      table.fds = table.buffers[0];
      table.polled = nullptr;
      PollFdIndex_Clear(&table.index);
   }
   pollState->mainLoopTotal = 0;
   pollState->mainLoopCount = 0;
}

static void
PollDefaultInit(void)
{
   pollState = (PollDefaultState *)Util_CallocOrDie(1, sizeof *pollState);
   pollState->lock = MXUser_CreateExclLock("pollDefaultLock", RANK_pollDefaultLock);
   for (PollWakeRecord &wake : pollState->wake) {
      if (pipe(wake.pipe) != 0 || fcntl(wake.pipe[0], F_SETFL, O_NONBLOCK) != 0 ||
          fcntl(wake.pipe[1], F_SETFL, O_NONBLOCK) != 0) {
         NOT_IMPLEMENTED();
      }
   }
   for (uint32_t c = 0; c < POLL_CLASS_COUNT; c++) {
      for (struct pollfd *buffer : pollState->tables[c].buffers) {
         buffer[0] = {PollWakeOf(c)->pipe[0], POLLIN, 0};
      }
   }
   pollState->runner = pollSettings.runner;
   pollState->runnerData = pollSettings.runnerData;
   PollResetQueues();
}

static void
PollDefaultExit(void)
{
   for (PollWakeRecord &wake : pollState->wake) {
      close(wake.pipe[0]);
      close(wake.pipe[1]);
      wake.pipe[0] = wake.pipe[1] = -1;
   }
   PollResetQueues();
   MXUser_DestroyExclLock(pollState->lock);
   free(pollState);
   pollState = nullptr;
}

static int
PollDefaultAdd(PollClassSet classSet, PollFlags flags, PollerFunction callback, void *clientData, PollEventType type,
               int64_t info, MXUserRecLock *lock)
{
   PollLock();
   int status = PollAddLocked(classSet, flags, callback, clientData, type, info, lock, nullptr);
   PollUnlock();
   return status;
}

/* The first entry in the order of the type's queue that match accepts. */
template <typename Match>
static PollEntry *
PollFindFirst(PollEventType type, Match match)
{
   if (type == POLL_REALTIME) {
      for (PollEntry *e = PollFirstTimer(); e != nullptr; e = PollNextTimer(e)) {
         if (match(e)) {
            return e;
         }
      }
      return nullptr;
   }
   for (PollEntry *e = *PollQueueOf(type); e != nullptr; e = e->next) {
      if (match(e)) {
         return e;
      }
   }
   return nullptr;
}

/* Marks removed and dequeues the entry found; the state lock is held. */
static bool
PollRemoveFound(PollEntry *entry)
{
   if (entry == nullptr) {
      return false;
   }
   entry->removed = true;
   PollDequeue(entry);
   return true;
}

static bool
PollDefaultRemove(PollClassSet classSet, PollFlags flags, PollerFunction callback, void *clientData,
                  PollEventType type)
{
   PollCheckType(type);
   auto sameRegistration = [&](PollEntry *e) { return e->classSet == classSet && e->flags == flags; };
   PollLock();
   PollEntry *found;
   if (type == POLL_REALTIME) {
      found = PollIndexFind(&pollState->timerIndex, callback, clientData, sameRegistration, PollTimerOrder());
   } else if (type == POLL_DEVICE) {
      found = PollIndexFind(&pollState->deviceIndex, callback, clientData, sameRegistration, PollDeviceOrder());
   } else {
      found = PollFindFirst(type, [&](PollEntry *e) {
         return e->callback == callback && e->clientData == clientData && sameRegistration(e);
      });
   }
   bool removed = PollRemoveFound(found);
   PollUnlock();
   return removed;
}

static bool
PollDefaultRemoveReturnData(PollClassSet classSet, PollFlags flags, PollerFunction callback, PollEventType type,
                            void **clientData)
{
   PollCheckType(type);
   PollLock();
   PollEntry *found = PollFindFirst(
      type, [&](PollEntry *e) { return e->callback == callback && e->classSet == classSet && e->flags == flags; });
   if (found != nullptr) {
      *clientData = found->clientData;
   }
   bool removed = PollRemoveFound(found);
   PollUnlock();
   return removed;
}

static bool
PollDefaultQuery(void)
{
   return true;
}

static void
PollDefaultNotifyChange(PollClassSet classSet)
{
   VERIFY(classSet != 0 && PollLowestClass(classSet) < POLL_CLASS_COUNT);
   PollLock();
   PollWake(PollWakeOf(PollLowestClass(classSet)));
   PollUnlock();
}

static const PollImpl pollDefaultImpl = {
   PollDefaultInit,
   PollDefaultExit,
   PollDefaultLoop,
   PollDefaultAdd,
   PollDefaultRemove,
   PollDefaultRemoveReturnData,
   PollDefaultQuery,
   PollDefaultNotifyChange,
};

void
PollDefault_Install(const PollDefaultSettings *settings)
{
   pollSettings = settings != nullptr ? *settings : PollDefaultSettings();
   Poll_InstallImpl(&pollDefaultImpl);
}

void
PollDefault_Init(void)
{
   Poll_InstallImpl(&pollDefaultImpl);
}

void
PollDefault_SetClock(int64_t (*clock)(void))
{
   pollClock.store(clock, std::memory_order_relaxed);
}
