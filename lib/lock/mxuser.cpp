#include "lock/mxuser.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "lock/mxuserStats.h"
#include "log/log.h"
#include "misc/hashTable.h"
#include "misc/thread.h"
#include "misc/utilMem.h"
#include "string/str.h"

namespace {

const unsigned long kNoOwner = ~0UL;

/* Waits while *word holds expected (or until the relative timeout, when given); spurious returns are allowed. */
void
FutexWait(std::atomic<uint32_t> *word, uint32_t expected, const struct timespec *timeout)
{
   syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void
FutexWake(std::atomic<uint32_t> *word, int count)
{
   syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

/*
 * The mutual exclusion under every lock: one word that is 0 when free, 1 when
 * held and 2 when held with threads (perhaps) asleep on it. Taking a free
 * lock is one compare-and-swap and releasing an uncontended one one exchange,
 * both inline, so an uncontended acquisition makes no call; only a lock that
 * others wait for costs a system call.
 */
enum : uint32_t { kWordFree = 0, kWordHeld = 1, kWordWaiters = 2 };

/*
 * A thread that finds the lock taken sleeps at once, as the C library's mutex
 * does, without spinning first. Under contention the holder then keeps taking
 * the lock again while the others sleep, and the word's cache line stays in
 * one core; a spinner would pull the line away at each of its polls, make the
 * holder's release wait for it, and steal the lock, so that the line moved
 * between cores on every round (and a PAUSE in a virtual machine is dear).
 */
__attribute__((noinline)) void
WordAcquireContended(std::atomic<uint32_t> *word)
{
   // Already marked as waited for: sleep without a write that would take the line from the holder.
   if (word->load(std::memory_order_relaxed) == kWordWaiters) {
      FutexWait(word, kWordWaiters, nullptr);
   }
   // From here on the lock is marked as waited for, so whoever holds it wakes a sleeper.
   while (word->exchange(kWordWaiters, std::memory_order_acquire) != kWordFree) {
      FutexWait(word, kWordWaiters, nullptr);
   }
}

/*
 * While the process has only ever had one thread (glibc clears the flag, for
 * good, before it starts a second), no other thread can see the word, and
 * plain loads and stores do: the C library's own mutexes skip the locked
 * instruction the same way. A signal handler of the one thread runs between
 * two instructions and leaves a lock as it found it.
 */
inline __attribute__((always_inline)) bool
WordSingleThreaded(void)
{
   return __libc_single_threaded != 0;
}

inline __attribute__((always_inline)) void
WordAcquire(std::atomic<uint32_t> *word)
{
   if (WordSingleThreaded() && word->load(std::memory_order_relaxed) == kWordFree) {
      word->store(kWordHeld, std::memory_order_relaxed);
      return;
   }
   uint32_t expected = kWordFree;
   if (!word->compare_exchange_strong(expected, kWordHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
      WordAcquireContended(word);
   }
}

inline __attribute__((always_inline)) bool
WordTryAcquire(std::atomic<uint32_t> *word)
{
   if (WordSingleThreaded()) {
      if (word->load(std::memory_order_relaxed) != kWordFree) {
         return false;
      }
      word->store(kWordHeld, std::memory_order_relaxed);
      return true;
   }
   uint32_t expected = kWordFree;
   return word->compare_exchange_strong(expected, kWordHeld, std::memory_order_acquire, std::memory_order_relaxed);
}

inline __attribute__((always_inline)) void
WordRelease(std::atomic<uint32_t> *word)
{
   if (WordSingleThreaded() && word->load(std::memory_order_relaxed) == kWordHeld) {
      word->store(kWordFree, std::memory_order_relaxed);
      return;
   }
   if (word->exchange(kWordFree, std::memory_order_release) == kWordWaiters) {
      FutexWake(word, 1);
   }
}

/*
 * The recursion-counting core. Owner and count are written only by the lock
 * holder; an acquisition reads them first without the lock, which is sound
 * because only the owner can find itself recorded as owner. They are relaxed
 * atomics so that this unlocked read is not a data race.
 */
struct MXUserNativeLock {
   std::atomic<uint32_t> word;
   std::atomic<int32_t> count;
   std::atomic<unsigned long> owner;
};

bool
NativeInit(MXUserNativeLock *lock)
{
   lock->word.store(kWordFree, std::memory_order_relaxed);
   lock->count.store(0, std::memory_order_relaxed);
   lock->owner.store(kNoOwner, std::memory_order_relaxed);
   return true;
}

bool
NativeIsHeld(MXUserNativeLock *lock)
{
   return lock->owner.load(std::memory_order_relaxed) == Thread_CurrentId();
}

/* Only the lock holder writes count and owner, so plain loads and stores suffice: no locked instruction. */
void
NativeDeepen(MXUserNativeLock *lock)
{
   lock->count.store(lock->count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

/* Just after the lock was taken: whoever held it before released it whole, so the count is 0. */
void
NativeTakeOwnership(MXUserNativeLock *lock, unsigned long self)
{
   lock->count.store(1, std::memory_order_relaxed);
   lock->owner.store(self, std::memory_order_relaxed);
}

inline __attribute__((always_inline)) void
NativeAcquire(MXUserNativeLock *lock)
{
   unsigned long self = Thread_CurrentId();
   if (lock->count.load(std::memory_order_relaxed) > 0 && lock->owner.load(std::memory_order_relaxed) == self) {
      NativeDeepen(lock);
      return;
   }
   WordAcquire(&lock->word);
   NativeTakeOwnership(lock, self);
}

/*
 * The exclusive lock's holder seldom comes back for more, so the
 * compare-and-swap comes first: a contended acquisition then takes the word's
 * cache line once, for writing, instead of fetching it to read the owner and
 * again to write. The owner test follows a failure; only the holder can find
 * itself recorded there.
 */
inline __attribute__((always_inline)) void
NativeAcquireExclusive(MXUserNativeLock *lock)
{
   unsigned long self = Thread_CurrentId();
   if (WordTryAcquire(&lock->word)) {
      NativeTakeOwnership(lock, self);
      return;
   }
   if (lock->owner.load(std::memory_order_relaxed) == self) {
      NativeDeepen(lock);
      return;
   }
   WordAcquireContended(&lock->word);
   NativeTakeOwnership(lock, self);
}

inline __attribute__((always_inline)) bool
NativeTryAcquire(MXUserNativeLock *lock)
{
   unsigned long self = Thread_CurrentId();
   if (lock->count.load(std::memory_order_relaxed) > 0 && lock->owner.load(std::memory_order_relaxed) == self) {
      NativeDeepen(lock);
      return true;
   }
   if (!WordTryAcquire(&lock->word)) {
      return false;
   }
   NativeTakeOwnership(lock, self);
   return true;
}

inline __attribute__((always_inline)) void
NativeRelease(MXUserNativeLock *lock)
{
   int32_t count = lock->count.load(std::memory_order_relaxed) - 1;
   lock->count.store(count, std::memory_order_relaxed);
   if (count == 0) {
      lock->owner.store(kNoOwner, std::memory_order_relaxed);
      WordRelease(&lock->word);
   }
}

const uint32_t kHoldBuckets = 256;

enum HoldStateValue : uint32_t { HOLD_NONE = 0, HOLD_READ = 1, HOLD_WRITE = 2 };

/* One per thread that ever used a read-write lock; only that thread reads or writes it. */
struct MXUserHoldState {
   uint32_t state;
};

}  // namespace

struct MXUserRecLock {
   MXUserHeader header;
   MXUserNativeLock recursiveLock;
   MXUserHeldStats *heldStats;
   MXUserAcquisitionStats *acquireStats;
   std::atomic<uint32_t> refCount;
   void *externalLock;
};

struct MXUserExclLock {
   MXUserHeader header;
   MXUserNativeLock recursiveLock;
   MXUserHeldStats *heldStats;
   MXUserAcquisitionStats *acquireStats;
};

struct MXUserRWLock {
   MXUserHeader header;
   bool useNative;
   pthread_rwlock_t nativeLock;
   MXUserNativeLock recursiveLock;
   std::atomic<int32_t> holderCount;
   HashTable *holderTable;
   MXUserHeldStats *heldStats;
   MXUserAcquisitionStats *acquireStats;
};

struct MXUserCondVar {
   uint32_t signature;
   MXUserHeader *header;
   MXUserNativeLock *ownerLock;
   std::atomic<uint32_t> referenceCount;
   /* Bumped by every signal and broadcast; a waiter sleeps while it holds the value it read under the lock. */
   std::atomic<uint32_t> sequence;
};

/* Process-wide state. */
static std::atomic<uint32_t> gSignatureValue{0};
static std::atomic<uint64_t> gSerialCounter{1};
static std::atomic<MXUserNativeLock *> gListLock{nullptr};
static MXUserHeader *gListHead;

static struct {
   void *word1;
   void *word2;
   MXUserExtAcquireFn acquire;
   MXUserExtReleaseFn release;
   MXUserExtTryAcquireFn tryAcquire;
   MXUserExtIsHeldFn isHeld;
   MXUserExtNameFn nameOf;
   MXUserPanicHookFn panicHook;
   MXUserInPanicHookFn inPanicHook;
} gHooks;

static std::atomic<bool> gInPanic{false};
static uint32_t gFailureCount;

/* Common header operations. */

uint32_t
MXUserMakeSignature(uint32_t kind)
{
   uint32_t value = gSignatureValue.load();
   if (value == 0) {
      uint32_t fresh = (uint32_t)time(nullptr);
      if (fresh == 0) {
         fresh = 1;
      }
      uint32_t expected = 0;
      value = gSignatureValue.compare_exchange_strong(expected, fresh) ? fresh : expected;
   }
   return (kind << 28) | (value & 0x0FFFFFFFu);
}

uint64_t
MXUserAllocSerialNumber(void)
{
   uint64_t serial = gSerialCounter.fetch_add(1);
   if (serial == 0) {
      Panic("%s: too many locks!\n", "MXUserAllocSerialNumber");
   }
   return serial;
}

uint32_t
MXUserStatsModeOff(void)
{
   return 0;
}

static MXUserNativeLock *
MXUserGetListLock(void)
{
   MXUserNativeLock *lock = gListLock.load();
   if (lock == nullptr) {
      MXUserNativeLock *fresh = (MXUserNativeLock *)Util_CallocOrDie(1, sizeof *fresh);
      if (!NativeInit(fresh)) {
         free(fresh);
         return gListLock.load();
      }
      MXUserNativeLock *expected = nullptr;
      if (gListLock.compare_exchange_strong(expected, fresh)) {
         lock = fresh;
      } else {
         free(fresh);
         lock = expected;
      }
   }
   return lock;
}

void
MXUserRegisterLock(MXUserHeader *header)
{
   MXUserNativeLock *listLock = MXUserGetListLock();
   if (listLock == nullptr) {
      return;
   }
   NativeAcquire(listLock);
   if (gListHead == nullptr) {
      header->prev = header;
      header->next = header;
      gListHead = header;
   } else {
      /* Just before the head: a walk from the head meets locks in creation order. */
      header->next = gListHead;
      header->prev = gListHead->prev;
      gListHead->prev->next = header;
      gListHead->prev = header;
   }
   NativeRelease(listLock);
}

void
MXUserUnregisterLock(MXUserHeader *header)
{
   MXUserNativeLock *listLock = MXUserGetListLock();
   if (listLock == nullptr) {
      return;
   }
   NativeAcquire(listLock);
   if (header->next == nullptr) {
      /* Never registered: there was no list lock when it was made. */
   } else if (header->next == header) {
      gListHead = nullptr;
   } else {
      header->prev->next = header->next;
      header->next->prev = header->prev;
      if (gListHead == header) {
         gListHead = header->next;
      }
   }
   header->prev = nullptr;
   header->next = nullptr;
   NativeRelease(listLock);
}

static void
MXUserWalkList(void (*visit)(MXUserHeader *header, void *data), void *data)
{
   MXUserHeader *header = gListHead;
   if (header != nullptr) {
      do {
         visit(header, data);
         header = header->next;
      } while (header != gListHead);
   }
}

void
MXUserForEachLock(void (*visit)(MXUserHeader *header, void *data), void *data)
{
   MXUserNativeLock *listLock = MXUserGetListLock();
   if (listLock == nullptr) {
      return;
   }
   NativeAcquire(listLock);
   MXUserWalkList(visit, data);
   NativeRelease(listLock);
}

bool
MXUserTryForEachLock(void (*visit)(MXUserHeader *header, void *data), void *data)
{
   MXUserNativeLock *listLock = gListLock.load();
   if (listLock == nullptr || !NativeTryAcquire(listLock)) {
      return false;
   }
   MXUserWalkList(visit, data);
   NativeRelease(listLock);
   return true;
}

void
MXUserFailAndExit(MXUserHeader *header, const char *fmt, ...)
{
   va_list args;
   gFailureCount++;
   if (gFailureCount > 5) {
      gInPanic.store(true);
      if (gHooks.panicHook != nullptr) {
         va_start(args, fmt);
         gHooks.panicHook(fmt, args);
         va_end(args);
      }
   }
   if (header->dumpFunc != nullptr) {
      header->dumpFunc(header);
   }
   va_start(args, fmt);
   char *msg = Str_VFormatAllocOrDie(nullptr, fmt, args);
   va_end(args);
   Panic("%s", msg);
}

void
MXUserNotePanic(const char *fmt, va_list args)
{
   gInPanic.store(true);
   if (gHooks.panicHook != nullptr) {
      gHooks.panicHook(fmt, args);
   }
}

bool
MXUser_InPanic(void *a, void *b)
{
   if (gInPanic.load()) {
      return true;
   }
   return gHooks.inPanicHook != nullptr ? gHooks.inPanicHook(a, b) : false;
}

void
MXUser_InstallExternalHooks(void *word1, void *word2, MXUserExtAcquireFn acquire, MXUserExtReleaseFn release,
                            MXUserExtTryAcquireFn tryAcquire, MXUserExtIsHeldFn isHeld, MXUserExtNameFn nameOf,
                            MXUserPanicHookFn panicHook, MXUserInPanicHookFn inPanicHook)
{
   if (gHooks.word1 != nullptr || gHooks.word2 != nullptr || gHooks.acquire != nullptr ||
       gHooks.release != nullptr || gHooks.tryAcquire != nullptr || gHooks.isHeld != nullptr ||
       gHooks.nameOf != nullptr || gHooks.panicHook != nullptr || gHooks.inPanicHook != nullptr) {
      return;
   }
   gHooks.word1 = word1;
   gHooks.word2 = word2;
   gHooks.acquire = acquire;
   gHooks.release = release;
   gHooks.tryAcquire = tryAcquire;
   gHooks.isHeld = isHeld;
   gHooks.nameOf = nameOf;
   gHooks.panicHook = panicHook;
   gHooks.inPanicHook = inPanicHook;
}

/*
 * Sets the signature, rank, serial number and dump function, settles the
 * statistics mode and registers the lock.
 */
static void
MXUserLockStatsAction(MXUserHeader *header)
{
   MXUserStatsAction(header, MXUserAcquisitionStatsOf(header), MXUserHeldStatsOf(header));
}

static void
MXUserInitHeader(MXUserHeader *header, const char *opName, uint32_t kind, MX_Rank rank,
                 void (*dumpFunc)(MXUserHeader *), MXUserAcquisitionStats **acquireStats,
                 MXUserHeldStats **heldStats)
{
   header->signature = MXUserMakeSignature(kind);
   header->rank = rank;
   header->serialNumber = MXUserAllocSerialNumber();
   header->dumpFunc = dumpFunc;
   uint32_t statsMode = MXUserStatsModeOff();
   switch (statsMode) {
   case 0:
      MXUserFreeStats(acquireStats, heldStats);
      header->statsFunc = nullptr;
      break;
   case 1:
      MXUserAllocStats(acquireStats, nullptr);
      header->statsFunc = MXUserLockStatsAction;
      break;
   case 2:
      MXUserAllocStats(acquireStats, heldStats);
      header->statsFunc = MXUserLockStatsAction;
      break;
   default:
      Panic("%s: unknown stats mode: %d!\n", opName, (int)statsMode);
   }
   MXUserRegisterLock(header);
}

/* Compare-and-swap of a create-once pointer; *expected gets the winner on failure. */
static bool
MXUserInstallOnce(void **slot, void **expected, void *fresh)
{
   return __atomic_compare_exchange_n(slot, expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

/*
 * Create-once: the lock in *slot, else a new one installed by compare-and-swap;
 * a thread that loses the race disposes of its own lock and takes the winner.
 */
template <typename Lock>
static Lock *
MXUserCreateOnce(Lock **slot, const char *name, MX_Rank rank, void *caller,
                 Lock *(*create)(const char *, MX_Rank, void *), void (*dispose)(Lock *))
{
   Lock *lock = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
   if (lock != nullptr) {
      return lock;
   }
   Lock *fresh = create(name, rank, caller);
   Lock *expected = nullptr;
   if (MXUserInstallOnce((void **)slot, (void **)&expected, fresh)) {
      return fresh;
   }
   dispose(fresh);
   return expected;
}

static char *
MXUserNameOrDefault(const char *name, const char *prefix, void *caller)
{
   if (name != nullptr) {
      return Util_StrdupOrDie(name);
   }
   char buf[64];
   snprintf(buf, sizeof buf, "%s-%p", prefix, caller);
   return Util_StrdupOrDie(buf);
}

static void
MXUserDumpCommon(MXUserHeader *header)
{
   Log_Warning("\tsignature 0x%X\n", header->signature);
   Log_Warning("\tname %s\n", header->name);
   Log_Warning("\trank 0x%X\n", header->rank);
   Log_Warning("\tserial number %lu\n", (unsigned long)header->serialNumber);
}

/* Recursive lock. */

static void
MXUserDumpRecLock(MXUserHeader *header)
{
   MXUserRecLock *lock = (MXUserRecLock *)header;
   Log_Warning("%s: Recursive lock @ %p\n", "MXUserDumpRecLock", (void *)lock);
   MXUserDumpCommon(header);
   Log_Warning("\treference count %u\n", lock->refCount.load());
   if (lock->externalLock != nullptr) {
      Log_Warning("\texternal lock %p\n", lock->externalLock);
   } else {
      Log_Warning("\tlock count %d\n", lock->recursiveLock.count.load(std::memory_order_relaxed));
      Log_Warning("\taddress of owner data %p\n", (void *)&lock->recursiveLock.owner);
   }
}

static MXUserRecLock *
MXUserCreateRecLockAt(const char *name, MX_Rank rank, void *caller)
{
   MXUserRecLock *lock = (MXUserRecLock *)Util_CallocOrDie(1, sizeof *lock);
   lock->header.name = MXUserNameOrDefault(name, "R", caller);
   if (!NativeInit(&lock->recursiveLock)) {
      Panic("%s: native lock initialization routine failed\n", "MXUser_CreateRecLock");
   }
   lock->refCount.store(1);
   lock->externalLock = nullptr;
   MXUserInitHeader(&lock->header, "MXUser_CreateRecLock", MXUSER_TYPE_REC, rank, MXUserDumpRecLock,
                    &lock->acquireStats, &lock->heldStats);
   return lock;
}

__attribute__((noinline)) MXUserRecLock *
MXUser_CreateRecLock(const char *name, MX_Rank rank)
{
   return MXUserCreateRecLockAt(name, rank, __builtin_return_address(0));
}

static void
MXUserCondDestroyRecLock(MXUserRecLock *lock)
{
   if (lock->externalLock == nullptr) {
      if (lock->recursiveLock.count.load(std::memory_order_relaxed) > 0) {
         MXUserFailAndExit(&lock->header, "%s: Destroy of an acquired recursive lock\n",
                           "MXUserCondDestroyRecLock");
      }
      MXUserUnregisterLock(&lock->header);
   }
   lock->header.signature = 0;
   MXUserFreeStats(&lock->acquireStats, &lock->heldStats);
   free(lock->header.name);
   free(lock);
}

__attribute__((noinline)) MXUserRecLock *
MXUser_CreateRecLockOnce(MXUserRecLock **lockStorage, const char *name, MX_Rank rank)
{
   return MXUserCreateOnce(lockStorage, name, rank, __builtin_return_address(0), MXUserCreateRecLockAt,
                           MXUser_ReleaseRecLockRef);
}

void
MXUser_AcquireRecLock(MXUserRecLock *lock)
{
   if (lock->externalLock != nullptr) {
      gHooks.acquire(lock->externalLock);
      return;
   }
   NativeAcquire(&lock->recursiveLock);
}

bool
MXUser_TryAcquireRecLock(MXUserRecLock *lock)
{
   if (lock->externalLock != nullptr) {
      return gHooks.tryAcquire(lock->externalLock);
   }
   return NativeTryAcquire(&lock->recursiveLock);
}

void
MXUser_ReleaseRecLock(MXUserRecLock *lock)
{
   if (lock->externalLock != nullptr) {
      gHooks.release(lock->externalLock);
      return;
   }
   NativeRelease(&lock->recursiveLock);
}

bool
MXUser_IsCurThreadHoldingRecLock(MXUserRecLock *lock)
{
   if (lock->externalLock != nullptr) {
      return gHooks.isHeld(lock->externalLock);
   }
   return NativeIsHeld(&lock->recursiveLock);
}

void
MXUser_AddRecLockRef(MXUserRecLock *lock)
{
   lock->refCount.fetch_add(1);
}

void
MXUser_DestroyRecLock(MXUserRecLock *lock)
{
   if (lock->refCount.fetch_sub(1) == 1) {
      MXUserCondDestroyRecLock(lock);
   }
}

void
MXUser_ReleaseRecLockRef(MXUserRecLock *lock)
{
   if (lock != nullptr) {
      MXUser_DestroyRecLock(lock);
   }
}

MX_Rank
MXUser_GetRecLockRank(MXUserRecLock *lock)
{
   return lock->header.rank;
}

void *
MXUser_GetExternalLock(MXUserRecLock *lock)
{
   return lock->externalLock;
}

MXUserRecLock *
MXUser_BindExternalLock(void *externalLock, MX_Rank rank)
{
   if (gHooks.acquire == nullptr || gHooks.release == nullptr || gHooks.tryAcquire == nullptr ||
       gHooks.isHeld == nullptr || gHooks.nameOf == nullptr) {
      return nullptr;
   }
   MXUserRecLock *lock = (MXUserRecLock *)Util_CallocOrDie(1, sizeof *lock);
   const char *extName = gHooks.nameOf(externalLock);
   char buf[256];
   if (extName != nullptr) {
      snprintf(buf, sizeof buf, "%s *", extName);
   } else {
      snprintf(buf, sizeof buf, "MX_%p", externalLock);
   }
   lock->header.name = Util_StrdupOrDie(buf);
   lock->header.signature = MXUserMakeSignature(MXUSER_TYPE_REC);
   lock->header.rank = rank;
   lock->header.serialNumber = MXUserAllocSerialNumber();
   lock->header.dumpFunc = nullptr;
   lock->header.statsFunc = nullptr;
   lock->refCount.store(1);
   lock->externalLock = externalLock;
   return lock;
}

void
MXUser_DumpRecLock(MXUserRecLock *lock)
{
   if (lock->header.dumpFunc != nullptr) {
      lock->header.dumpFunc(&lock->header);
   }
}

/* Exclusive lock. */

static void
MXUserDumpExclLock(MXUserHeader *header)
{
   MXUserExclLock *lock = (MXUserExclLock *)header;
   Log_Warning("%s: Exclusive lock @ %p\n", "MXUserDumpExclLock", (void *)lock);
   MXUserDumpCommon(header);
   Log_Warning("\tlock count %d\n", lock->recursiveLock.count.load(std::memory_order_relaxed));
   Log_Warning("\taddress of owner data %p\n", (void *)&lock->recursiveLock.owner);
}

static MXUserExclLock *
MXUserCreateExclLockAt(const char *name, MX_Rank rank, void *caller)
{
   MXUserExclLock *lock = (MXUserExclLock *)Util_CallocOrDie(1, sizeof *lock);
   lock->header.name = MXUserNameOrDefault(name, "X", caller);
   if (!NativeInit(&lock->recursiveLock)) {
      Panic("%s: native lock initialization routine failed\n", "MXUser_CreateExclLock");
   }
   MXUserInitHeader(&lock->header, "MXUser_CreateExclLock", MXUSER_TYPE_EXCL, rank, MXUserDumpExclLock,
                    &lock->acquireStats, &lock->heldStats);
   return lock;
}

__attribute__((noinline)) MXUserExclLock *
MXUser_CreateExclLock(const char *name, MX_Rank rank)
{
   return MXUserCreateExclLockAt(name, rank, __builtin_return_address(0));
}

__attribute__((noinline)) MXUserExclLock *
MXUser_CreateExclLockOnce(MXUserExclLock **lockStorage, const char *name, MX_Rank rank)
{
   return MXUserCreateOnce(lockStorage, name, rank, __builtin_return_address(0), MXUserCreateExclLockAt,
                           MXUser_DestroyExclLock);
}

void
MXUser_AcquireExclLock(MXUserExclLock *lock)
{
   NativeAcquireExclusive(&lock->recursiveLock);
}

bool
MXUser_TryAcquireExclLock(MXUserExclLock *lock)
{
   return NativeTryAcquire(&lock->recursiveLock);
}

void
MXUser_ReleaseExclLock(MXUserExclLock *lock)
{
   NativeRelease(&lock->recursiveLock);
}

bool
MXUser_IsCurThreadHoldingExclLock(MXUserExclLock *lock)
{
   return NativeIsHeld(&lock->recursiveLock);
}

void
MXUser_DestroyExclLock(MXUserExclLock *lock)
{
   if (lock == nullptr) {
      return;
   }
   if (lock->recursiveLock.count.load(std::memory_order_relaxed) > 0) {
      MXUserFailAndExit(&lock->header, "%s: Destroy of an acquired exclusive lock\n", "MXUser_DestroyExclLock");
   }
   lock->header.signature = 0;
   MXUserUnregisterLock(&lock->header);
   MXUserFreeStats(&lock->acquireStats, &lock->heldStats);
   free(lock->header.name);
   free(lock);
}

/* Read-write lock. */

static MXUserHoldState *
MXUserGetHoldState(MXUserRWLock *lock)
{
   const void *key = (const void *)Thread_CurrentId();
   void *found;
   if (HashTable_Find(lock->holderTable, key, &found)) {
      return (MXUserHoldState *)found;
   }
   MXUserHoldState *fresh = (MXUserHoldState *)Util_CallocOrDie(1, sizeof *fresh);
   fresh->state = HOLD_NONE;
   MXUserHoldState *kept = (MXUserHoldState *)HashTable_FindOrAdd(lock->holderTable, key, fresh);
   if (kept != fresh) {
      free(fresh);
   }
   return kept;
}

static void
MXUserDumpRWLock(MXUserHeader *header)
{
   MXUserRWLock *lock = (MXUserRWLock *)header;
   Log_Warning("%s: Read-write lock @ 0x%p\n", "MXUserDumpRWLock", (void *)lock);
   MXUserDumpCommon(header);
   if (lock->useNative) {
      Log_Warning("\taddress of native lock 0x%p\n", (void *)&lock->nativeLock);
   } else {
      Log_Warning("\tcount %d\n", lock->recursiveLock.count.load(std::memory_order_relaxed));
   }
   Log_Warning("\tholderCount %d\n", lock->holderCount.load());
}

static MXUserRWLock *
MXUserCreateRWLockAt(const char *name, MX_Rank rank, void *caller)
{
   MXUserRWLock *lock = (MXUserRWLock *)Util_CallocOrDie(1, sizeof *lock);
   lock->header.name = MXUserNameOrDefault(name, "RW", caller);
   lock->useNative = pthread_rwlock_init(&lock->nativeLock, nullptr) == 0;
   if (!NativeInit(&lock->recursiveLock)) {
      Panic("%s: native lock initialization routine failed\n", "MXUser_CreateRWLock");
   }
   lock->holderCount.store(0);
   lock->holderTable = HashTable_Alloc(kHoldBuckets, HashTableKey_Integer | HashTableFlag_Atomic, free);
   MXUserInitHeader(&lock->header, "MXUser_CreateRWLock", MXUSER_TYPE_RW, rank, MXUserDumpRWLock,
                    &lock->acquireStats, &lock->heldStats);
   return lock;
}

__attribute__((noinline)) MXUserRWLock *
MXUser_CreateRWLock(const char *name, MX_Rank rank)
{
   return MXUserCreateRWLockAt(name, rank, __builtin_return_address(0));
}

__attribute__((noinline)) MXUserRWLock *
MXUser_CreateRWLockOnce(MXUserRWLock **lockStorage, const char *name, MX_Rank rank)
{
   return MXUserCreateOnce(lockStorage, name, rank, __builtin_return_address(0), MXUserCreateRWLockAt,
                           MXUser_DestroyRWLock);
}

static void
MXUserAcquisition(MXUserRWLock *lock, uint32_t mode)
{
   MXUserHoldState *hold = MXUserGetHoldState(lock);
   const char *wanted = mode == HOLD_READ ? "Read" : "Write";
   if (hold->state != HOLD_NONE) {
      MXUserFailAndExit(&lock->header, "%s: AcquireFor%s after AcquireFor%s\n", "MXUserAcquisition", wanted,
                        hold->state == HOLD_READ ? "Read" : "Write");
   }
   if (lock->useNative) {
      int err = mode == HOLD_READ ? pthread_rwlock_tryrdlock(&lock->nativeLock)
                                  : pthread_rwlock_trywrlock(&lock->nativeLock);
      if (err == EBUSY) {
         err = mode == HOLD_READ ? pthread_rwlock_rdlock(&lock->nativeLock)
                                 : pthread_rwlock_wrlock(&lock->nativeLock);
      }
      if (err != 0) {
         MXUserFailAndExit(&lock->header, "%s: Error %d\n", "MXUserAcquisition", err);
      }
   } else {
      NativeAcquire(&lock->recursiveLock);
   }
   lock->holderCount.fetch_add(1);
   hold->state = mode;
}

void
MXUser_AcquireForRead(MXUserRWLock *lock)
{
   MXUserAcquisition(lock, HOLD_READ);
}

void
MXUser_AcquireForWrite(MXUserRWLock *lock)
{
   MXUserAcquisition(lock, HOLD_WRITE);
}

void
MXUser_ReleaseRWLock(MXUserRWLock *lock)
{
   MXUserHoldState *hold = MXUserGetHoldState(lock);
   if (hold->state == HOLD_NONE) {
      MXUserFailAndExit(&lock->header, "%s: Release of an unacquired read-write lock\n", "MXUser_ReleaseRWLock");
   }
   lock->holderCount.fetch_sub(1);
   if (lock->useNative) {
      int err = pthread_rwlock_unlock(&lock->nativeLock);
      if (err != 0) {
         MXUserFailAndExit(&lock->header, "%s: Internal error (%d)\n", "MXUser_ReleaseRWLock", err);
      }
   } else {
      NativeRelease(&lock->recursiveLock);
   }
   hold->state = HOLD_NONE;
}

bool
MXUser_IsCurThreadHoldingRWLock(MXUserRWLock *lock, uint32_t query)
{
   MXUserHoldState *hold = MXUserGetHoldState(lock);
   switch (query) {
   case MXUSER_RW_FOR_READ:
      return hold->state == HOLD_READ;
   case MXUSER_RW_FOR_WRITE:
      return hold->state == HOLD_WRITE;
   case MXUSER_RW_LOCKED:
      return hold->state != HOLD_NONE;
   default:
      Panic("%s: unknown query type %d\n", "MXUser_IsCurThreadHoldingRWLock", (int)query);
   }
}

void
MXUser_DestroyRWLock(MXUserRWLock *lock)
{
   if (lock == nullptr) {
      return;
   }
   if (lock->holderCount.load() != 0) {
      MXUserFailAndExit(&lock->header, "%s: Destroy on an acquired read-write lock\n", "MXUser_DestroyRWLock");
   }
   if (lock->useNative) {
      int err = pthread_rwlock_destroy(&lock->nativeLock);
      if (err != 0) {
         MXUserFailAndExit(&lock->header, "%s: Internal error (%d)\n", "MXUser_DestroyRWLock", err);
      }
   }
   lock->header.signature = 0;
   MXUserUnregisterLock(&lock->header);
   HashTable_Destroy(lock->holderTable);
   MXUserFreeStats(&lock->acquireStats, &lock->heldStats);
   free(lock->header.name);
   free(lock);
}

/* Condition variables. */

static MXUserCondVar *
MXUserCreateCondVar(MXUserHeader *header, MXUserNativeLock *lock)
{
   MXUserCondVar *condVar = (MXUserCondVar *)Util_CallocOrDie(1, sizeof *condVar);
   condVar->sequence.store(0, std::memory_order_relaxed);
   condVar->signature = MXUserMakeSignature(MXUSER_TYPE_CONDVAR);
   condVar->header = header;
   condVar->ownerLock = lock;
   condVar->referenceCount.store(0);
   return condVar;
}

MXUserCondVar *
MXUser_CreateCondVarRecLock(MXUserRecLock *lock)
{
   return MXUserCreateCondVar(&lock->header, &lock->recursiveLock);
}

MXUserCondVar *
MXUser_CreateCondVarExclLock(MXUserExclLock *lock)
{
   return MXUserCreateCondVar(&lock->header, &lock->recursiveLock);
}

static void
MXUserWaitInternal(MXUserHeader *header, MXUserNativeLock *lock, MXUserCondVar *condVar, uint32_t msecWait)
{
   if (condVar->ownerLock != lock) {
      Panic("%s: invalid use of lock %s with condVar (0x%p; %s)\n", "MXUserWaitCondVar", header->name,
            (void *)condVar, condVar->header->name);
   }
   condVar->referenceCount.fetch_add(1);

   /* The wait gives the lock up whole, however deep the caller's recursion. */
   int32_t savedCount = lock->count.load(std::memory_order_relaxed);
   lock->owner.store(kNoOwner, std::memory_order_relaxed);
   lock->count.store(0, std::memory_order_relaxed);

   // Read under the lock: a signal given after the caller last looked at its condition changes it.
   uint32_t sequence = condVar->sequence.load(std::memory_order_acquire);
   WordRelease(&lock->word);
   if (msecWait == MXUSER_WAIT_INFINITE) {
      while (condVar->sequence.load(std::memory_order_acquire) == sequence) {
         FutexWait(&condVar->sequence, sequence, nullptr);
      }
   } else {
      // Measured on the monotonic clock, so that a clock step neither lengthens nor cuts the wait.
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      int64_t deadline = (int64_t)now.tv_sec * 1000000000LL + now.tv_nsec + (int64_t)msecWait * 1000000LL;
      while (condVar->sequence.load(std::memory_order_acquire) == sequence) {
         clock_gettime(CLOCK_MONOTONIC, &now);
         int64_t left = deadline - ((int64_t)now.tv_sec * 1000000000LL + now.tv_nsec);
         if (left <= 0) {
            break;
         }
         struct timespec timeout = {(time_t)(left / 1000000000LL), (long)(left % 1000000000LL)};
         FutexWait(&condVar->sequence, sequence, &timeout);
      }
   }
   // Taken back as any newcomer takes it: threads asleep on the word have it marked, or one of them is woken and
   // marks it again, so there is no need to mark it here and make the next release call the kernel for nobody.
   WordAcquire(&lock->word);

   lock->count.store(savedCount, std::memory_order_relaxed);
   lock->owner.store(Thread_CurrentId(), std::memory_order_relaxed);

   condVar->referenceCount.fetch_sub(1);
}

void
MXUser_WaitCondVarRecLock(MXUserRecLock *lock, MXUserCondVar *condVar)
{
   MXUserWaitInternal(&lock->header, &lock->recursiveLock, condVar, MXUSER_WAIT_INFINITE);
}

void
MXUser_WaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar)
{
   MXUserWaitInternal(&lock->header, &lock->recursiveLock, condVar, MXUSER_WAIT_INFINITE);
}

void
MXUser_TimedWaitCondVarRecLock(MXUserRecLock *lock, MXUserCondVar *condVar, uint32_t msecWait)
{
   MXUserWaitInternal(&lock->header, &lock->recursiveLock, condVar, msecWait);
}

void
MXUser_TimedWaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar, uint32_t msecWait)
{
   MXUserWaitInternal(&lock->header, &lock->recursiveLock, condVar, msecWait);
}

void
MXUser_SignalCondVar(MXUserCondVar *condVar)
{
   condVar->sequence.fetch_add(1, std::memory_order_release);
   FutexWake(&condVar->sequence, 1);
}

void
MXUser_BroadcastCondVar(MXUserCondVar *condVar)
{
   condVar->sequence.fetch_add(1, std::memory_order_release);
   FutexWake(&condVar->sequence, INT_MAX);
}

void
MXUser_DestroyCondVar(MXUserCondVar *condVar)
{
   if (condVar == nullptr) {
      return;
   }
   if (condVar->referenceCount.load() != 0) {
      Panic("%s: Attempted destroy on active condVar (0x%p; %s)\n", "MXUser_DestroyCondVar", (void *)condVar,
            condVar->header->name);
   }
   condVar->signature = 0;
   free(condVar);
}

MXUserAcquisitionStats *
MXUserAcquisitionStatsOf(MXUserHeader *header)
{
   switch (header->signature >> 28) {
   case MXUSER_TYPE_REC: return ((MXUserRecLock *)header)->acquireStats;
   case MXUSER_TYPE_EXCL: return ((MXUserExclLock *)header)->acquireStats;
   case MXUSER_TYPE_RW: return ((MXUserRWLock *)header)->acquireStats;
   default: return nullptr;
   }
}

MXUserHeldStats *
MXUserHeldStatsOf(MXUserHeader *header)
{
   switch (header->signature >> 28) {
   case MXUSER_TYPE_REC: return ((MXUserRecLock *)header)->heldStats;
   case MXUSER_TYPE_EXCL: return ((MXUserExclLock *)header)->heldStats;
   case MXUSER_TYPE_RW: return ((MXUserRWLock *)header)->heldStats;
   default: return nullptr;
   }
}
