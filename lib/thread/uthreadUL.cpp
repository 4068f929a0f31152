/*
 * Wraps an unnamed POSIX semaphore in the header shared by the lock family, so that it can be
 * listed and dumped like the other locks. Creation fills the header and registers it; destruction
 * refuses while a down operation is in progress, then unregisters and frees. Each down operation
 * raises activeUserCount before it touches the native semaphore and lowers it afterwards, which is
 * the state destruction checks. Blocking waits restart after a signal.
 */
#include "thread/uthreadUL.h"

#include <errno.h>
#include <semaphore.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <new>

#include "log/log.h"
#include "misc/utilMem.h"
#include "string/str.h"

struct MXUserSemaphore {
   MXUserHeader header;  // first, so that the lock list's header is the semaphore
   std::atomic<uint32_t> activeUserCount;  // callers inside a down operation
   sem_t nativeSemaphore;
   void *stats;  // statistics are off in this program
};

static MXUserSemaphore *
SemaphoreOf(MXUserHeader *header)
{
   // Valid only because header is the first member, so both pointers hold the same address. The
   // signature is not checked here.
   return reinterpret_cast<MXUserSemaphore *>(header);
}

void
MXUserDumpSemaphore(MXUserHeader *header)
{
   MXUserSemaphore *sema = SemaphoreOf(header);
   Log_Warning("%s: semaphore @ %p\n", "MXUserDumpSemaphore", (void *)sema);
   Log_Warning("\tsignature 0x%X\n", header->signature);
   Log_Warning("\tname %s\n", header->name);
   Log_Warning("\trank 0x%X\n", header->rank);
   Log_Warning("\tserial number %lu\n", (unsigned long)header->serialNumber);
   Log_Warning("\treference count %u\n", sema->activeUserCount.load());
   Log_Warning("\taddress of native semaphore %p\n", (void *)&sema->nativeSemaphore);
}

MXUserSemaphore *
MXUser_CreateSemaphore(const char *name, MX_Rank rank)
{
   // The object is constructed in calloc memory, so it must be released by an explicit destructor
   // call and free, never by delete.
   MXUserSemaphore *sema = new (Util_CallocOrDie(1, sizeof *sema)) MXUserSemaphore();
   // Both branches yield a heap string, which lets MXUser_DestroySemaphore free the name without
   // knowing where it came from.
   sema->header.name = name != nullptr ? Util_StrdupOrDie(name)
                                       : Str_FormatAllocOrDie(nullptr, "Sema-%p", __builtin_return_address(0));
   if (sem_init(&sema->nativeSemaphore, 0, 0) != 0) {
      Panic("%s: native lock initialization routine failed\n", "MXUser_CreateSemaphore");
   }
   sema->header.signature = MXUserMakeSignature(MXUSER_TYPE_SEMA);
   sema->header.rank = rank;
   sema->header.serialNumber = MXUserAllocSerialNumber();
   sema->header.dumpFunc = MXUserDumpSemaphore;
   sema->header.statsFunc = nullptr;
   // Registered last, when the fields that a dump prints are already set.
   MXUserRegisterLock(&sema->header);
   return sema;
}

void
MXUser_DestroySemaphore(MXUserSemaphore *sema)
{
   if (sema == nullptr) {
      return;
   }
   if (sema->activeUserCount.load() != 0) {
      MXUserFailAndExit(&sema->header, "%s: Attempted destroy on semaphore while in use\n",
                        "MXUser_DestroySemaphore");
   }
   sema->header.signature = 0;
   if (sem_destroy(&sema->nativeSemaphore) != 0 && errno != 0) {
      MXUserFailAndExit(&sema->header, "%s: Internal error (%d)\n", "MXUser_DestroySemaphore", errno);
   }
   // Must leave the lock list before the name and the memory are freed, or the list would keep a
   // dangling header.
   MXUserUnregisterLock(&sema->header);
   free(sema->header.name);
   sema->~MXUserSemaphore();
   free(sema);
}

void
MXUser_DownSemaphore(MXUserSemaphore *sema)
{
   sema->activeUserCount.fetch_add(1);
   while (sem_wait(&sema->nativeSemaphore) != 0) {
      if (errno != EINTR) {
         MXUserFailAndExit(&sema->header, "%s: Internal error (%d)\n", "MXUser_DownSemaphore", errno);
      }
   }
   sema->activeUserCount.fetch_sub(1);
}

bool
MXUser_TimedDownSemaphoreNS(MXUserSemaphore *sema, uint64_t nanoseconds)
{
   sema->activeUserCount.fetch_add(1);
   // The deadline is on the monotonic clock: a step of the wall clock must
   // neither stretch nor cut the wait.
   struct timespec deadline;
   clock_gettime(CLOCK_MONOTONIC, &deadline);
   // Only the remainder below one second is added to tv_nsec, so the sum cannot overflow, and the
   // carry goes to tv_sec. With tv_nsec 700000000 and a time-out of 1500000000, total is
   // 1200000000: two seconds are added and tv_nsec becomes 200000000.
   uint64_t total = (uint64_t)deadline.tv_nsec + nanoseconds % 1000000000u;
   deadline.tv_sec += (time_t)(nanoseconds / 1000000000u + total / 1000000000u);
   deadline.tv_nsec = (long)(total % 1000000000u);

   bool downed = true;
   while (sem_clockwait(&sema->nativeSemaphore, CLOCK_MONOTONIC, &deadline) != 0) {
      int error = errno;
      if (error == EINTR) {
         // The deadline is absolute, so waiting again after a signal does not lengthen the
         // time-out.
         continue;
      }
      if (error == ETIMEDOUT) {
         downed = false;
      } else if (error != 0) {
         MXUserFailAndExit(&sema->header, "%s: Internal error (%d)\n", "MXUser_TimedDownSemaphoreNS", error);
      }
      break;
   }
   sema->activeUserCount.fetch_sub(1);
   return downed;
}

bool
MXUser_TimedDownSemaphore(MXUserSemaphore *sema, uint32_t milliseconds)
{
   // Widened before multiplying: 5000 ms is 5000000000 ns, which does not fit in 32 bits.
   return MXUser_TimedDownSemaphoreNS(sema, (uint64_t)milliseconds * 1000000u);
}

bool
MXUser_TryDownSemaphore(MXUserSemaphore *sema)
{
   sema->activeUserCount.fetch_add(1);
   bool downed = true;
   if (sem_trywait(&sema->nativeSemaphore) != 0) {
      int error = errno;
      // EAGAIN means the count was zero. An interruption also counts as not taken, with no retry,
      // unlike in the waiting operations.
      if (error == EAGAIN || error == EINTR) {
         downed = false;
      } else if (error != 0) {
         MXUserFailAndExit(&sema->header, "%s: Internal error (%d)\n", "MXUser_TryDownSemaphore", error);
      }
   }
   sema->activeUserCount.fetch_sub(1);
   return downed;
}

void
MXUser_UpSemaphore(MXUserSemaphore *sema)
{
   // activeUserCount stays untouched, since only down operations count as use.
   if (sem_post(&sema->nativeSemaphore) != 0 && errno != 0) {
      MXUserFailAndExit(&sema->header, "%s: Internal error (%d)\n", "MXUser_UpSemaphore", errno);
   }
}

MXUserSemaphore *
MXUser_CreateSingletonSemaphore(MXUserSemaphore **slot, const char *name, MX_Rank rank)
{
   MXUserSemaphore *existing = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
   if (existing != nullptr) {
      return existing;
   }
   MXUserSemaphore *created = MXUser_CreateSemaphore(name, rank);
   // When two threads both find the slot empty, one exchange succeeds. The other fails and loads
   // the winner's pointer into existing, so the loser destroys its own semaphore and returns the
   // shared one. The slot must start as null.
   if (__atomic_compare_exchange_n(slot, &existing, created, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      return created;
   }
   MXUser_DestroySemaphore(created);
   return existing;
}
