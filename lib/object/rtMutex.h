/*
 * RtMutex: the recursive lock of the object runtime, held per POSIX thread.
 * The handle shares one RtMutexData with its copies; only the thread that
 * acquired a level can release it, and a thread that ends while holding the
 * lock keeps it held. The destructor does not release a lock that the
 * destroying thread holds.
 */
#ifndef QV_OBJECT_RTMUTEX_H
#define QV_OBJECT_RTMUTEX_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "object/platform.h"
#include "object/rcObject.h"

/* How long an unlimited Acquire waits before it warns of a possible deadlock. */
const DWORD RT_MUTEX_DEADLOCK_WARNING_MS = 30000;

class RtMutexData : public RCObject {
public:
   RtMutexData();
   ~RtMutexData() override;

private:
   friend class RtMutex;
   pthread_mutex_t lock_;
   std::atomic<unsigned long> owner_;  // pthread identity of the holder, 0 when free
   std::atomic<uint64_t> ownerId_;     // the holder's CurrentThreadId, for the warning
   uint64_t depth_;
};

class RtMutex : public RCObject {
public:
   /* The name is accepted and not kept; with initialOwner the caller holds the lock. */
   RtMutex(bool initialOwner, const char *name);
   RtMutex(const RtMutex &other);
   RtMutex(RtMutex &&other) noexcept;
   RtMutex &operator=(const RtMutex &other);
   RtMutex &operator=(RtMutex &&other) noexcept;
   ~RtMutex() override;

   /*
    * True once the caller holds the lock (one level more when it already
    * did); false at the time-out or without data. RT_INFINITE waits without
    * limit, logging "Possible deadlock ..." at WARN once per call after
    * RT_MUTEX_DEADLOCK_WARNING_MS.
    */
   bool Acquire(DWORD timeoutMs);
   /* Gives up one level; false, changing nothing, when the caller is not the holder. */
   bool Release();
   bool IsValid() const;

private:
   RCPtr<RtMutexData> data_;
};

/* Lowers the deadlock-warning delay so tests need not wait 30 seconds. */
void RtMutex_SetDeadlockWarningDelayForTest(DWORD ms);

/* Holds a mutex for a scope; the wait is unlimited. */
class RtMutexLock {
public:
   explicit RtMutexLock(RtMutex &mutex) : mutex_(mutex) { mutex_.Acquire(RT_INFINITE); }
   ~RtMutexLock() { mutex_.Release(); }
   RtMutexLock(const RtMutexLock &) = delete;
   RtMutexLock &operator=(const RtMutexLock &) = delete;

private:
   RtMutex &mutex_;
};

#endif
