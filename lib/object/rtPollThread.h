/*
 * Poll threads: one RtThread that runs a set of poll items.
 *
 * Each item waits for its event, for its time-out, or for either; when one
 * fires the poll thread calls the item's Run on its own thread, and Run's
 * answer decides whether the item is queued again at the end of the queue
 * with its timer restarted (true: periodic) or leaves (false: one-shot). At
 * most one item runs per scheduler pass; between passes the scheduler sleeps
 * in one multi-event wait whose time-out is the earliest due timer.
 *
 * Locking: every operation on a poll thread, and every change of a queued
 * item, holds the poll thread's lock: its own recursive RtMutex, or the one
 * given to SetMutex (the "Logger" poll thread uses the log mutex). Run is
 * called without that lock, so items may be added, removed, disabled or
 * reconfigured while one runs; changes take effect at the next pass. Waits
 * for a running item (Disable(true), RemoveItem(item, true), ...) release
 * every level of the lock that the waiting thread holds and take them all
 * back afterwards, so the running item can finish even when it needs the
 * lock itself; callers must expect state to have changed across such a wait.
 *
 * Items and the scheduler know their poll thread only by its cookie in the
 * process-wide registry, so a destroyed poll thread is never reached through
 * a stale pointer. An owner that dies before its items must remove them with
 * wait first (and never from the poll thread itself): a running Run may
 * still use the owner.
 */
#ifndef QV_OBJECT_RTPOLLTHREAD_H
#define QV_OBJECT_RTPOLLTHREAD_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "object/rcObject.h"
#include "object/rtEvent.h"
#include "object/rtImpersonateSession.h"
#include "object/rtMutex.h"
#include "object/rtThread.h"
#include "object/rtTimer.h"

class RtPollThread;
class RtPollItemOwnerScope;

/* Added to the disable count of the items a wait holds back from running. */
const int32_t RT_POLL_WAIT_DISABLE = 1000000;
/* The registry's cookies carry 12 bits of index. */
const int RT_POLL_REGISTRY_MAX_COOKIES = 4096;

class RtPollItem : public RCObject {
public:
   explicit RtPollItem(const std::string &name);
   ~RtPollItem() override;

   const std::string &GetName() const { return name_; }

   /*
    * The poll thread that has the item queued, or empty. When the owner is
    * gone the cookie is forgotten and "%s: RtPollThread 0x%p has been
    * deleted" is logged at WARN.
    */
   RCPtr<RtPollThread> GetPollThread();

   /* -1 means no time-out; with resetTimer the timer restarts even for the same value. */
   void SetTimeoutMS(int32_t timeoutMs, bool resetTimer);
   void ResetTimer();
   /* A paused item is not run, neither for its event nor for its time-out. */
   void PauseTimer();
   void ResumeTimer();
   /* Undoes one Disable; true when the item is enabled afterwards. */
   bool Enable();
   /*
    * One more disable (they nest). With waitForCompletion it first waits for
    * a running Run of the item to end (not when called on the poll thread).
    */
   void Disable(bool waitForCompletion);
   /*
    * The event to wait for, or null. Not counted: the caller keeps it alive
    * while the item waits for it. The scheduler waits on a handle of its own
    * (sharing the event), so the event may end as soon as the item is removed
    * or given another event, even while the scheduler still waits.
    */
   void SetEvent(RtEvent *event);
   /* As SetEvent, holding a reference to the event. */
   void SetRCEvent(const RCPtr<RtEvent> &event);

   /*
    * True when the item's current or next Run completed within timeoutMs (a
    * run that ended before the item was queued again does not count). False
    * at once without an owner, when its thread does not run, or when called
    * on that thread; false when abortEvent is set first.
    */
   bool WaitForCompletion(DWORD timeoutMs, RtEvent *abortEvent);
   /* Time left before the time-out (negative when late), -1 without one. */
   int32_t GetRemainingMS();
   /* Takes the item off its poll thread; false when it has none. */
   bool Remove(bool waitForCompletion);

   bool IsEnabled() const;
   int32_t GetTimeoutMS() const;
   int32_t GetDisableCount() const;

   /* Called on the poll thread without its lock; true to be queued again. */
   virtual bool Run(bool timedOut);

private:
   friend class RtPollThread;
   friend class RtPollItemOwnerScope;

   void StoreTimeout(int32_t timeoutMs);
   /* The wait of WaitForCompletion on the owner it is given. */
   bool WaitForRunEnd(RtPollThread &owner, DWORD timeoutMs, RtEvent *abortEvent);

   std::string name_;
   RtEvent *event_;
   RCPtr<RtEvent> heldEvent_;
   /* Reset whenever the item is queued, set after each Run. */
   RtEvent completion_;
   RtElapsedTimer timer_;
   int32_t timeout_;
   std::atomic<int32_t> disableCount_;
   bool paused_;
   std::string timeoutText_;
   std::atomic<uintptr_t> ownerCookie_;
   /* Bumped whenever the item is queued or unlinked: tells the scheduler Run moved it. */
   uint64_t generation_;
   std::list<RCPtr<RtPollItem>>::iterator position_;
   bool hasPosition_;
};

/* An item whose Run calls a stored function; an empty function throws std::bad_function_call. */
class RtPollTask : public RtPollItem {
public:
   typedef std::function<bool(RtPollTask *task, bool timedOut)> Function;
   RtPollTask(const std::string &name, const Function &function);
   ~RtPollTask() override;
   bool Run(bool timedOut) override;

private:
   Function function_;
};

/*
 * The process-wide registry of poll threads: cookie -> weak pointer. A cookie
 * is the base OR 12 bits, never 0; Add answers 0 when every cookie is taken.
 */
template <class T>
class UserDataMap : public RCObject {
public:
   explicit UserDataMap(uintptr_t cookieBase) : cookieBase_(cookieBase), lock_(false, "") {}
   ~UserDataMap() override
   {
      RtMutexLock guard(lock_);
      entries_.clear();
   }

   uintptr_t Add(const T &value);
   /* A copy of the stored value, or an empty value. */
   T Find(uintptr_t cookie);
   void Remove(uintptr_t cookie);
   size_t Count();

private:
   std::map<uintptr_t, T> entries_;
   uintptr_t cookieBase_;
   RtMutex lock_;
};

class RtPollThread : public RCObject {
public:
   /* A stopped poll thread whose thread is named "RtPoll-" + name, entered in the registry. */
   explicit RtPollThread(const std::string &name);
   ~RtPollThread() override;

   const std::string &GetName() const { return name_; }
   uintptr_t GetCookie() const { return cookie_; }
   /* The registry entry of a cookie; empty when unknown or dead. */
   static RCPtr<RtPollThread> FindByCookie(uintptr_t cookie);

   /* Starts the scheduler thread when it does not run; whether it runs. Takes no lock. */
   bool StartScheduler();
   /* Stops the scheduler and waits for it. Takes no lock: call it without holding the lock. */
   void StopScheduler();
   bool IsSchedulerRunning();

   /*
    * Queues an item at the end (an item queued here already moves to the
    * end); false for null or an item of another poll thread. The other
    * forms then set the event and the time-out (timer restarted).
    */
   bool AddItem(RtPollItem *item);
   bool AddItem(RtPollItem *item, RtEvent *event, int32_t timeoutMs);
   bool AddItem(RtPollItem *item, const RCPtr<RtEvent> &event, int32_t timeoutMs);
   bool AddItem(RtPollItem *item, int32_t timeoutMs);
   /* A new task, kept alive by the queue; null when the add failed. */
   RtPollTask *AddTask(const std::string &name, RtEvent *event, int32_t timeoutMs,
                       const RtPollTask::Function &function);
   RtPollTask *AddTask(const std::string &name, const RCPtr<RtEvent> &event, int32_t timeoutMs,
                       const RtPollTask::Function &function);

   bool RemoveItem(RtPollItem *item, bool waitForCompletion);
   void RemoveAllItems(bool waitForCompletion);
   /* Called with the lock held: waits until the running item (item, or any) has finished. */
   void WaitForItemToComplete(RtPollItem *item);
   /* Waits until the queue is empty (one-shot items ran); false at the time-out or abort. */
   bool WaitForAllItems(int32_t timeoutMs, RtEvent *abortEvent, bool stopScheduler);
   void LogAllItems(int level);

   void SetAsyncAlertable(bool alertable);
   bool ImpersonateSession(DWORD sessionId);
   void SetLogLevel(int32_t level);
   /* From now on the poll thread uses mutex (kept alive by the caller) as its lock. */
   void SetMutex(RtMutex *mutex);

   bool OwnsItem(RtPollItem *item);
   int32_t GetItemCount();
   /* Whether item's Run is executing now (under the lock). */
   bool IsRunning(RtPollItem *item);
   void AdjustDisableCount(RtPollItem *item, int32_t delta);

   bool Scheduler(RtThread *thread);
   static bool SchedulerThreadCB(void *argument, RtThread *thread);
   /*
    * The session step of a scheduler pass: makes impersonation follow wanted
    * (-1: none) and answers the session id to keep, which is the impersonated
    * one when the change failed. Impersonation always fails on this platform
    * (an ERROR line), so only -1 is ever kept.
    */
   int32_t FollowSession(RtImpersonateSession &impersonation, int32_t wanted);

private:
   friend class RtPollItem;
   friend class RtPollItemOwnerScope;

   RtMutex &Lock() { return sharedLock_ != nullptr ? *sharedLock_ : ownLock_; }
   void Queue(RtPollItem *item, bool resetTimer);
   bool Unlink(RtPollItem *item, bool clearCookie);
   void ReleaseLockFully(RtMutex &lock, int &levels);
   void RestoreLock(RtMutex &lock, int levels);
   void MarkDirty() { dirty_.Set(); }

   std::string name_;
   RtThread thread_;
   RtMutex ownLock_;
   RtEvent dirty_;
   RtMutex *sharedLock_;
   RtPollItem *currentItem_;
   bool alertable_;
   int32_t itemLogLevel_;
   int32_t sessionId_;
   std::list<RCPtr<RtPollItem>> items_;
   /* The events of WaitForItemToComplete's waits, set (and forgotten) when the running item's run ends. */
   std::vector<RtEvent *> runEndWaiters_;
   uintptr_t cookie_;
};

/* The poll-thread registry (made on first use and never destroyed). */
UserDataMap<WkPtr<RtPollThread>> &RtPollThreadRegistry();

#endif
