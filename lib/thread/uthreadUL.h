/*
 * Counting semaphore of the MXUser lock family (kind MXUSER_TYPE_SEMA): named,
 * ranked, on the global lock list, dumped on misuse. The count starts at 0.
 *
 * Nothing here returns an error: native failures and destroying a semaphore
 * that a thread is waiting on dump it and end the process. Timed waits run on
 * the monotonic clock, so a step of the wall clock does not change them.
 */
#ifndef QV_THREAD_UTHREADUL_H
#define QV_THREAD_UTHREADUL_H

#include <stdint.h>

#include "lock/mxuser.h"

typedef struct MXUserSemaphore MXUserSemaphore;

/* Never fails; a null name becomes "Sema-<caller address>". */
MXUserSemaphore *MXUser_CreateSemaphore(const char *name, MX_Rank rank);
/* Null is ignored. */
void MXUser_DestroySemaphore(MXUserSemaphore *sema);
void MXUser_DownSemaphore(MXUserSemaphore *sema);
/* True when the count was decremented within the time-out. */
bool MXUser_TimedDownSemaphoreNS(MXUserSemaphore *sema, uint64_t nanoseconds);
bool MXUser_TimedDownSemaphore(MXUserSemaphore *sema, uint32_t milliseconds);
/* True when decremented; never waits. */
bool MXUser_TryDownSemaphore(MXUserSemaphore *sema);
void MXUser_UpSemaphore(MXUserSemaphore *sema);
/* The semaphore in *slot, created once and installed by compare-and-swap. */
MXUserSemaphore *MXUser_CreateSingletonSemaphore(MXUserSemaphore **slot, const char *name, MX_Rank rank);
/* Logs the semaphore at warning level. */
void MXUserDumpSemaphore(MXUserHeader *header);

#endif
