/*
 * Starts, names, registers, joins and ends threads, keeping one record per thread in a table
 * guarded by registryLock. UThread_Init builds the table and the lock, so it has to come before
 * creation, joining or a lookup. UThreadCreate hands a start record to UThreadSpawn, the new
 * thread registers itself in UThreadStartRoutine, and a semaphore holds the creator back until
 * that is done. When the body returns, UThread_Exit uses the number of other records to choose
 * between ending the thread and ending the process. The record itself goes away in
 * UThread_JoinThread.
 */
#include "thread/uthreadPosix.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include "lock/mxuser.h"
#include "log/log.h"
#include "misc/err.h"
#include "misc/hashTable.h"
#include "misc/thread.h"
#include "misc/utilMem.h"
#include "sig/sigPosix.h"
#include "string/str.h"
#include "thread/uthreadUL.h"
#include "user/msg.h"

namespace {

// Allocated by UThreadRegisterCurrent and held by the registry until UThread_JoinThread takes it
// out and frees it. The handle is kept because pthread_join needs it and callers pass only the id.
struct UThreadRecord {
   pthread_t handle;
   UThreadID id;
   char name[UTHREAD_NAME_MAX + 1];
   UThreadBody startFunction;  // null for the main thread
   uintptr_t stackEnd;         // 0 when the stack could not be read
};

// Owned by the creator in UThreadCreate, which frees it after the semaphore wait; the new thread
// may read it only before it posts.
struct UThreadStartRecord {
   UThreadBody body;
   void *data;
   size_t stackSize;
   char name[UTHREAD_NAME_MAX + 1];
   MXUserSemaphore *startSemaphore;
   UThreadID *idOut;
   struct itimerval profTimer;
   struct itimerval virtTimer;
   sigset_t creatorMask;
};

std::atomic<bool> initialised{false};
HashTable *registry;
MXUserRecLock *registryLock;
char *programName;
std::atomic<bool> priorityClamp{false};
std::atomic<int32_t> priorityMin{0};
std::atomic<int32_t> priorityMax{0};
std::atomic<size_t> defaultStackSize{0};
std::atomic<uint64_t> stackBytesInUse{0};
std::atomic<UThreadStartHook> startHook{nullptr};

// The table is made with integer keys, so the id itself travels in the pointer and no key storage
// has to be kept alive.
const void *
KeyOf(UThreadID id)
{
   return reinterpret_cast<const void *>(id);
}

/* The stack size less the guard pages of the calling thread; false when unreadable. */
bool
CurrentStackExtent(uintptr_t *base, size_t *size, size_t *guard)
{
   pthread_attr_t attr;
   if (pthread_getattr_np(pthread_self(), &attr) != 0) {
      return false;
   }
   void *address = nullptr;
   bool ok = pthread_attr_getstack(&attr, &address, size) == 0 && pthread_attr_getguardsize(&attr, guard) == 0;
   // pthread_getattr_np may allocate inside attr, so it is destroyed whether or not the two reads
   // succeeded.
   pthread_attr_destroy(&attr);
   *base = reinterpret_cast<uintptr_t>(address);
   return ok;
}

void
UThreadRegisterCurrent(UThreadBody startFunction)
{
   UThreadRecord *record = static_cast<UThreadRecord *>(Util_CallocOrDie(1, sizeof *record));
   record->handle = pthread_self();
   if (record->handle == 0) {
      Panic("VERIFY %s:%d\n", __FILE__, __LINE__);
   }
   record->id = Thread_CurrentId();
   Str_Format(record->name, sizeof record->name, "%s", Thread_CurrentName());
   record->startFunction = startFunction;

   uintptr_t base;
   size_t size, guard;
   if (CurrentStackExtent(&base, &size, &guard)) {
      // The guard is counted at the low end of the range: base 0x10000, size 0x8000 and guard
      // 0x1000 give the end 0x18000 and add 0x7000 bytes in use.
      record->stackEnd = base + size;
      stackBytesInUse.fetch_add(size - guard);
   }
   Log_Info("UTHREAD %ld \"%s\" tid %d\n", (long)record->id, record->name, (int)Thread_KernelId());

   MXUser_AcquireRecLock(registryLock);
   HashTable_Add(registry, KeyOf(record->id), record);
   MXUser_ReleaseRecLock(registryLock);
}

void *
UThreadStartRoutine(void *arg)
{
   // The creator frees its record once it is woken: work on a copy.
   UThreadStartRecord start = *static_cast<UThreadStartRecord *>(arg);

   if (start.name[0] != '\0') {
      Thread_SetCurrentName(start.name);
   } else {
      Thread_SetCurrentNameWithTid("uthread");
   }
   // The id and the registry entry must both be in place before the semaphore is posted, as the
   // creator may join by this id as soon as it returns.
   if (start.idOut != nullptr) {
      *start.idOut = Thread_CurrentId();
   }
   UThreadRegisterCurrent(start.body);
   MXUser_UpSemaphore(start.startSemaphore);

   UThread_ApplyPriority(0);
   // UThreadSpawn had the thread start with signals blocked; restoring the mask only now keeps
   // handlers from running in a thread that is not yet registered.
   pthread_sigmask(SIG_SETMASK, &start.creatorMask, nullptr);
   Sig_BlockTermSignals();

   char kernelName[64];
   // With the program "capture" and the thread "network-reader", the kernel is left with
   // "capture-network".
   snprintf(kernelName, sizeof kernelName, "%s-%s", programName != nullptr ? programName : "", Thread_CurrentName());
   prctl(PR_SET_NAME, kernelName, 0, 0, 0);  // the kernel keeps 15 characters

   UThreadStartHook hook = startHook.load();
   if (hook != nullptr) {
      hook();
   }
   setitimer(ITIMER_PROF, &start.profTimer, nullptr);
   setitimer(ITIMER_VIRTUAL, &start.virtTimer, nullptr);

   start.body(start.data);
   UThread_Exit(true);
}

bool
UThreadSpawn(UThreadStartRecord *start)
{
   getitimer(ITIMER_PROF, &start->profTimer);
   getitimer(ITIMER_VIRTUAL, &start->virtTimer);

   pthread_attr_t attr;
   pthread_attr_init(&attr);
   pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
   if (start->stackSize == 0) {
      start->stackSize = defaultStackSize.load();
   }
   if (start->stackSize != 0) {
      // A refused size is only logged: attr keeps its default size and the thread is still
      // created.
      int error = pthread_attr_setstacksize(&attr, start->stackSize);
      if (error != 0) {
         Log_Warning("Could not set child thread stack size to %zu: %s\n", start->stackSize, Err_ErrnoToText(error));
      }
   }

   // The new thread starts with every signal blocked until it restores ours.
   sigset_t all;
   sigfillset(&all);
   // The old mask goes into start before pthread_create, because the new thread copies the record
   // and restores its mask from there.
   pthread_sigmask(SIG_SETMASK, &all, &start->creatorMask);
   pthread_t handle;
   int error = pthread_create(&handle, &attr, UThreadStartRoutine, start);
   pthread_sigmask(SIG_SETMASK, &start->creatorMask, nullptr);
   pthread_attr_destroy(&attr);
   if (error != 0) {
      Msg_AddPending("@&!*@*@(msg.uthreadPosix.createThreadFailed)Cannot start thread: %s\n", Err_ErrnoToText(error));
      return false;
   }
   return true;
}

}  // namespace

void
UThread_Init(const char *name)
{
   bool expected = false;
   if (!initialised.compare_exchange_strong(expected, true)) {
      return;
   }
   // The registry, its lock and the thread name must exist before UThreadRegisterCurrent, which
   // uses all three.
   registry = HashTable_Alloc(1024, HashTableKey_Integer, nullptr);
   registryLock = MXUser_CreateRecLock("uThreadHash", RANK_uthreadHash);
   Thread_SetCurrentName(name);
   programName = Util_StrdupOrDie(name);
   UThreadRegisterCurrent(nullptr);
}

bool
UThreadCreate(UThreadBody body, void *data, const char *name, size_t stackSize, UThreadID *id)
{
   // Zero-filled, so a null name leaves an empty one, which makes UThreadStartRoutine build a name
   // from the thread id.
   UThreadStartRecord *start = static_cast<UThreadStartRecord *>(Util_CallocOrDie(1, sizeof *start));
   start->body = body;
   start->data = data;
   start->stackSize = stackSize;
   start->idOut = id;
   start->startSemaphore = MXUser_CreateSemaphore("UThreadCreate", RANK_uthreadHash);
   if (name != nullptr) {
      Str_Format(start->name, sizeof start->name, "%s", name);
   }

   bool created = UThreadSpawn(start);
   if (created) {
      // Waits only when a thread was created; after a failure nobody would post and the wait would
      // not end.
      MXUser_DownSemaphore(start->startSemaphore);
   } else if (id != nullptr) {
      *id = 0;
   }
   MXUser_DestroySemaphore(start->startSemaphore);
   free(start);
   return created;
}

bool
UThread_CreateThread(UThreadBody body, void *data, const char *name, UThreadID *id)
{
   return UThreadCreate(body, data, name, 0, id);
}

bool
UThread_CreateThreadWithStack(UThreadBody body, void *data, const char *name, size_t stackSize, UThreadID *id)
{
   return UThreadCreate(body, data, name, stackSize, id);
}

bool
UThread_CreateUnnamedThread(UThreadBody body, void *data, UThreadID *id)
{
   return UThreadCreate(body, data, nullptr, 0, id);
}

void
UThread_JoinThread(UThreadID id)
{
   void *value = nullptr;
   MXUser_AcquireRecLock(registryLock);
   // Taking the record out under the lock gives it to one caller only; a second join of the same
   // id finds nothing and panics.
   bool found = HashTable_Take(registry, KeyOf(id), &value);
   // The lock is let go before pthread_join because the ending thread needs it in UThread_Exit;
   // holding it would deadlock the two.
   MXUser_ReleaseRecLock(registryLock);
   if (!found) {
      Panic("VERIFY %s:%d\n", __FILE__, __LINE__);
   }
   UThreadRecord *record = static_cast<UThreadRecord *>(value);
   if (id != Thread_CurrentId()) {
      pthread_join(record->handle, nullptr);
   } else {
      // A thread cannot wait for itself; detaching lets the system reclaim it when it ends.
      pthread_detach(record->handle);
   }
   free(record);
}

void
UThread_Exit(bool clean)
{
   clean = clean && initialised.load();
   Msg_BeginThreadList();

   uint64_t others = 0;
   if (registryLock != nullptr) {
      MXUser_AcquireRecLock(registryLock);
      uint64_t count = HashTable_Count(registry);
      bool registered = HashTable_Find(registry, KeyOf(Thread_CurrentId()), nullptr);
      MXUser_ReleaseRecLock(registryLock);
      // A thread being joined has already lost its record and must not subtract itself. With only
      // the main thread registered, count is 1: a joined worker sees 1 other and ends alone, while
      // the main thread sees 0 and ends the process.
      others = registered ? count - 1 : count;
   }
   if (Thread_InSignalHandler()) {
      _exit(1);
   }

   uintptr_t base;
   size_t size, guard;
   // Takes back the amount that UThreadRegisterCurrent added for this stack.
   if (CurrentStackExtent(&base, &size, &guard)) {
      stackBytesInUse.fetch_sub(size - guard);
   }
   sigset_t all;
   sigfillset(&all);
   pthread_sigmask(SIG_SETMASK, &all, nullptr);

   if (others > 0) {
      pthread_exit(reinterpret_cast<void *>(static_cast<uintptr_t>(clean ? 0 : 1)));
   }
   // exit runs the atexit handlers and flushes stdio, while _exit skips both.
   if (clean) {
      exit(0);
   }
   _exit(1);
}

const char *
UThread_ProgramName(void)
{
   return programName;
}

void
UThread_SetPriorityRange(int32_t minimum, int32_t maximum)
{
   priorityMin.store(minimum);
   priorityMax.store(maximum);
   // Stored last, so on the first call a thread that sees the clamp turned on also sees both
   // bounds.
   priorityClamp.store(true);
}

void
UThread_ApplyPriority(int32_t priority)
{
   if (priorityClamp.load()) {
      if (priority < priorityMin.load()) {
         priority = priorityMin.load();
      } else if (priority > priorityMax.load()) {
         priority = priorityMax.load();
      }
   }
   UThread_SetPriority(priority);
}

bool
UThread_SetPriority(int32_t priority)
{
   struct sched_param param = {};
   param.sched_priority = priority;
   int error = pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
   if (error != 0) {
      Log_Info("UTHREAD pthread_setschedparam failed: %s\n", Err_ErrnoToText(error));
      // pthread_setschedparam returns its error instead of setting errno; errno is set after the
      // logging, which could change it.
      errno = error;
      return false;
   }
   return true;
}

// Runs with registryLock held, so UThread_JoinThread cannot take out and free the record
// meanwhile.
static int
DumpOne(const void *, void *value, void *)
{
   const UThreadRecord *record = static_cast<const UThreadRecord *>(value);
   Log_Info("UTHREAD   name=%s UThreadID=%lu\n", record->name, record->id);
   return 0;
}

void
UThread_DumpActiveThreads(void)
{
   Log_Info("UTHREAD begin active threads\n");
   MXUser_AcquireRecLock(registryLock);
   HashTable_Walk(registry, DumpOne, nullptr);
   MXUser_ReleaseRecLock(registryLock);
   Log_Info("UTHREAD end active threads\n");
}

void
UThread_SetDefaultStackSize(size_t bytes)
{
   // Read by UThreadSpawn when a thread asks for size 0; a default of 0 leaves the size to the
   // pthread library.
   defaultStackSize.store(bytes);
}

uint64_t
UThread_StackBytesInUse(void)
{
   return stackBytesInUse.load();
}

bool
UThread_IsAddressOnStack(const void *address)
{
   // Each thread measures its stack once and keeps the bounds. A failed measurement is not
   // remembered, so the next call tries again.
   static thread_local bool known = false;
   static thread_local uintptr_t low, high;
   if (!known) {
      uintptr_t base;
      size_t size, guard;
      if (!CurrentStackExtent(&base, &size, &guard)) {
         return false;
      }
      low = base + guard;
      high = base + size;
      known = true;
   }
   uintptr_t at = reinterpret_cast<uintptr_t>(address);
   return low <= at && at < high;
}

void
UThread_SetStartHook(UThreadStartHook hook)
{
   startHook.store(hook);
}

uint64_t
UThread_RegisteredCount(void)
{
   // The count is exact only while the lock is held; threads may come or go before the caller uses
   // it.
   MXUser_AcquireRecLock(registryLock);
   uint64_t count = HashTable_Count(registry);
   MXUser_ReleaseRecLock(registryLock);
   return count;
}

bool
UThread_IsRegistered(UThreadID id)
{
   MXUser_AcquireRecLock(registryLock);
   bool found = HashTable_Find(registry, KeyOf(id), nullptr);
   MXUser_ReleaseRecLock(registryLock);
   return found;
}
