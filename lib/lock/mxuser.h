/*
 * Named, ranked locks for the procedural code: recursive, exclusive and
 * read-write locks and condition variables over POSIX threads.
 *
 * Every lock carries a name, a signature, a rank and a serial number, sits on
 * one process-wide list, and can describe itself to the log. Nothing here
 * returns an error: any misuse the module detects dumps the lock to the log at
 * warning level and ends the process through the panic routine. Ranks are
 * recorded and printed only; locks may be taken in any order.
 *
 * Every operation may be called from any thread.
 */
#ifndef QV_LOCK_MXUSER_H
#define QV_LOCK_MXUSER_H

#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>

#include "misc/panicRoutine.h"

typedef uint32_t MX_Rank;

/* Ranks of the library's process-wide locks. */
#define RANK_logLock           0xFF000002u
#define RANK_msgLock           0xFEFFFFFFu
#define RANK_alignedPoolLock   0xFF000000u
#define RANK_coreDumpRegions   0xFF000000u
#define RANK_preferenceLock    0xF0007100u
#define RANK_pollDefaultLock   0xF0007050u
#define RANK_sslStateLock      0xF0007085u
#define RANK_SslCrlCacheRWLock 0xF0007086u
#define RANK_getSafeTmpDirLock 0xF0007087u

/* Signature kinds, the top 4 bits of a signature. */
#define MXUSER_TYPE_RW      1u
#define MXUSER_TYPE_REC     2u
#define MXUSER_TYPE_EXCL    4u
#define MXUSER_TYPE_SEMA    5u
#define MXUSER_TYPE_CONDVAR 6u

/* Timeout value of the timed waits that means "without limit". */
#define MXUSER_WAIT_INFINITE 0xFFFFFFFFu

/* Queries of MXUser_IsCurThreadHoldingRWLock. */
#define MXUSER_RW_FOR_READ   0
#define MXUSER_RW_FOR_WRITE  1
#define MXUSER_RW_LOCKED     2

typedef struct MXUserRecLock MXUserRecLock;
typedef struct MXUserExclLock MXUserExclLock;
typedef struct MXUserRWLock MXUserRWLock;
typedef struct MXUserCondVar MXUserCondVar;

/* Recursive lock (reference counted). */
MXUserRecLock *MXUser_CreateRecLock(const char *name, MX_Rank rank);
/* The lock in *lockStorage, created and installed by compare-and-swap when null. */
MXUserRecLock *MXUser_CreateRecLockOnce(MXUserRecLock **lockStorage, const char *name, MX_Rank rank);
void MXUser_AcquireRecLock(MXUserRecLock *lock);
/* True when the calling thread now holds the lock (also when it already did). */
bool MXUser_TryAcquireRecLock(MXUserRecLock *lock);
/* The caller must hold the lock: releases are not checked against the owner. */
void MXUser_ReleaseRecLock(MXUserRecLock *lock);
bool MXUser_IsCurThreadHoldingRecLock(MXUserRecLock *lock);
void MXUser_AddRecLockRef(MXUserRecLock *lock);
/* Drops one reference; the last one destroys the lock. Null is ignored. */
void MXUser_ReleaseRecLockRef(MXUserRecLock *lock);
/* The same for a lock known not to be null. */
void MXUser_DestroyRecLock(MXUserRecLock *lock);
MX_Rank MXUser_GetRecLockRank(MXUserRecLock *lock);
void *MXUser_GetExternalLock(MXUserRecLock *lock);
/* A lock that forwards to the external lock hooks; null unless all five are installed. */
MXUserRecLock *MXUser_BindExternalLock(void *externalLock, MX_Rank rank);
void MXUser_DumpRecLock(MXUserRecLock *lock);

/*
 * Exclusive lock. A holder acquiring it again deepens its count, as with the
 * recursive lock, and must release as often.
 */
MXUserExclLock *MXUser_CreateExclLock(const char *name, MX_Rank rank);
MXUserExclLock *MXUser_CreateExclLockOnce(MXUserExclLock **lockStorage, const char *name, MX_Rank rank);
void MXUser_AcquireExclLock(MXUserExclLock *lock);
bool MXUser_TryAcquireExclLock(MXUserExclLock *lock);
void MXUser_ReleaseExclLock(MXUserExclLock *lock);
bool MXUser_IsCurThreadHoldingExclLock(MXUserExclLock *lock);
void MXUser_DestroyExclLock(MXUserExclLock *lock);

/* Read-write lock. A thread never takes it twice, in either mode. */
MXUserRWLock *MXUser_CreateRWLock(const char *name, MX_Rank rank);
MXUserRWLock *MXUser_CreateRWLockOnce(MXUserRWLock **lockStorage, const char *name, MX_Rank rank);
void MXUser_AcquireForRead(MXUserRWLock *lock);
void MXUser_AcquireForWrite(MXUserRWLock *lock);
void MXUser_ReleaseRWLock(MXUserRWLock *lock);
/* query: MXUSER_RW_FOR_READ, MXUSER_RW_FOR_WRITE or MXUSER_RW_LOCKED (either). */
bool MXUser_IsCurThreadHoldingRWLock(MXUserRWLock *lock, uint32_t query);
void MXUser_DestroyRWLock(MXUserRWLock *lock);

/*
 * Condition variables. A wait gives the lock up whole, whatever the caller's
 * recursion depth, and returns with that depth restored. The waits do not
 * tell whether they timed out; timed waits run on the monotonic clock.
 */
MXUserCondVar *MXUser_CreateCondVarRecLock(MXUserRecLock *lock);
MXUserCondVar *MXUser_CreateCondVarExclLock(MXUserExclLock *lock);
void MXUser_WaitCondVarRecLock(MXUserRecLock *lock, MXUserCondVar *condVar);
void MXUser_WaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar);
void MXUser_TimedWaitCondVarRecLock(MXUserRecLock *lock, MXUserCondVar *condVar, uint32_t msecWait);
void MXUser_TimedWaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar, uint32_t msecWait);
void MXUser_SignalCondVar(MXUserCondVar *condVar);
void MXUser_BroadcastCondVar(MXUserCondVar *condVar);
void MXUser_DestroyCondVar(MXUserCondVar *condVar);

/* Panic state and the external lock hooks (empty in this system). */
typedef void (*MXUserExtAcquireFn)(void *lock);
typedef void (*MXUserExtReleaseFn)(void *lock);
typedef bool (*MXUserExtTryAcquireFn)(void *lock);
typedef bool (*MXUserExtIsHeldFn)(void *lock);
typedef const char *(*MXUserExtNameFn)(void *lock);
typedef void (*MXUserPanicHookFn)(const char *fmt, va_list args);
typedef bool (*MXUserInPanicHookFn)(void *a, void *b);

bool MXUser_InPanic(void *a, void *b);
/* Installs all nine only when every one is still empty; otherwise does nothing. */
void MXUser_InstallExternalHooks(void *word1, void *word2, MXUserExtAcquireFn acquire, MXUserExtReleaseFn release,
                                 MXUserExtTryAcquireFn tryAcquire, MXUserExtIsHeldFn isHeld,
                                 MXUserExtNameFn nameOf, MXUserPanicHookFn panicHook,
                                 MXUserInPanicHookFn inPanicHook);

/*
 * The common part of every lock, for lock kinds built on this module (the
 * capture agent's counting semaphore).
 */
typedef struct MXUserHeader MXUserHeader;
struct MXUserHeader {
   char *name;
   uint32_t signature;
   MX_Rank rank;
   void (*dumpFunc)(MXUserHeader *header);
   void (*statsFunc)(MXUserHeader *header);
   MXUserHeader *prev;
   MXUserHeader *next;
   uint64_t serialNumber;
};

uint32_t MXUserMakeSignature(uint32_t kind);
uint64_t MXUserAllocSerialNumber(void);
void MXUserRegisterLock(MXUserHeader *header);
void MXUserUnregisterLock(MXUserHeader *header);
/* Statistics are off in this system: always 0. */
uint32_t MXUserStatsModeOff(void);
/* Dumps the lock to the log, then hands the message to the panic routine. */
[[noreturn]] void MXUserFailAndExit(MXUserHeader *header, const char *fmt, ...) QV_PRINTF_FORMAT(2, 3);
void MXUserNotePanic(const char *fmt, va_list args);

/* Walks the lock list in creation order under the list lock. */
void MXUserForEachLock(void (*visit)(MXUserHeader *header, void *data), void *data);
/* The same, but only when the list lock is free at once; false otherwise. */
bool MXUserTryForEachLock(void (*visit)(MXUserHeader *header, void *data), void *data);

/* The statistics records of a recursive, exclusive or read-write lock (none while statistics are off). */
struct MXUserAcquisitionStats;
struct MXUserHeldStats;
struct MXUserAcquisitionStats *MXUserAcquisitionStatsOf(MXUserHeader *header);
struct MXUserHeldStats *MXUserHeldStatsOf(MXUserHeader *header);

#endif
