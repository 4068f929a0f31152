#include "object/rtEvent.h"

#include <chrono>
#include <exception>

#include "object/objectLog.h"

/*
 * Serialises every waiter test, enabled-flag change and signalled-flag change
 * in the process, since one multi-wait is registered on several events with
 * different data mutexes. Taken after an event's data mutex, never before,
 * and never recursively, so a plain mutex serves: every Set and Wait takes
 * it. Never destroyed: threads may still wait while the process exits.
 */
static std::mutex &
EventWaitLock()
{
   static std::mutex *lock = new std::mutex;
   return *lock;
}

typedef std::lock_guard<std::mutex> WaitLockGuard;

struct MultiEventWaiter;

/* One waiting thread on one event; lives on the waiter's stack or in a MultiEventWaiter. */
struct EventWaiter {
   bool enabled = false;  // may take a signal only while enabled
   bool done = false;
   int result = RT_WAIT_TIMEOUT;
   MultiEventWaiter *owner = nullptr;
   RtEventData *data = nullptr;
   EventWaiter *prev = nullptr;
   EventWaiter *next = nullptr;

   /* Caller holds EventWaitLock (and, for a single waiter, its data mutex). True when taken. */
   bool Test();
};

/* One WaitForMultiple call; the calling thread sleeps on its private wake event. */
struct MultiEventWaiter {
   explicit MultiEventWaiter(bool all, size_t n) : wake(true, false, ""), waitAll(all), waiters(n)
   {
      for (EventWaiter &waiter : waiters) {
         waiter.owner = this;
      }
   }

   /* Caller holds EventWaitLock. True when the wait completed now. */
   bool Test();
   void Complete();
   void SetEnabled(bool on);

   bool enabled = false;
   bool done = false;
   int result = RT_WAIT_TIMEOUT;
   RtEvent wake;
   bool waitAll;
   std::vector<EventWaiter> waiters;
};

bool
EventWaiter::Test()
{
   if (owner != nullptr) {
      return owner->Test();
   }
   if (!enabled || done) {
      return false;
   }
   if (data->IsClosed()) {
      result = RT_WAIT_FAILED;
      done = true;
      return false;
   }
   if (!data->signalled_) {
      return false;
   }
   if (data->autoReset_) {
      data->signalled_ = false;
   }
   result = 0;
   done = true;
   return true;
}

void
MultiEventWaiter::Complete()
{
   done = true;
   // The wake event's own Set takes its data mutex and then this lock, in
   // the prescribed order, so the lock is let go around it. The waiting
   // thread cannot return (and free this record) meanwhile: it must first
   // unlink from the event whose data mutex the completing thread holds.
   EventWaitLock().unlock();
   wake.Set();
   EventWaitLock().lock();
}

void
MultiEventWaiter::SetEnabled(bool on)
{
   enabled = on;
   for (EventWaiter &waiter : waiters) {
      waiter.enabled = on;
   }
}

bool
MultiEventWaiter::Test()
{
   if (!enabled || done) {
      return false;
   }
   if (waiters.empty()) {
      if (!waitAll) {
         return false;
      }
      result = 0;
      Complete();
      return true;
   }
   for (EventWaiter &waiter : waiters) {
      if (waiter.data->IsClosed()) {
         waiter.result = RT_WAIT_FAILED;
         waiter.done = true;
         result = RT_WAIT_FAILED;
         Complete();
         return true;
      }
   }
   if (!waitAll) {
      for (size_t i = 0; i < waiters.size(); i++) {
         RtEventData *data = waiters[i].data;
         if (data->signalled_) {
            if (data->autoReset_) {
               data->signalled_ = false;
            }
            waiters[i].result = 0;
            waiters[i].done = true;
            result = (int)i;
            Complete();
            return true;
         }
      }
      return false;
   }
   for (EventWaiter &waiter : waiters) {
      if (!waiter.data->signalled_) {
         return false;
      }
   }
   for (EventWaiter &waiter : waiters) {
      if (waiter.data->autoReset_) {
         waiter.data->signalled_ = false;
      }
      waiter.result = 0;
      waiter.done = true;
   }
   result = 0;
   Complete();
   return true;
}

RtEventData::RtEventData(bool autoReset, bool signalled)
   : signalled_(signalled), autoReset_(autoReset), openCount_(1), first_(nullptr), last_(nullptr), waiterCount_(0)
{
}

void
RtEventData::Link(EventWaiter *waiter)
{
   waiter->prev = last_;
   waiter->next = nullptr;
   if (last_ != nullptr) {
      last_->next = waiter;
   } else {
      first_ = waiter;
   }
   last_ = waiter;
   waiterCount_++;
}

void
RtEventData::Unlink(EventWaiter *waiter)
{
   if (waiter->prev != nullptr) {
      waiter->prev->next = waiter->next;
   } else {
      first_ = waiter->next;
   }
   if (waiter->next != nullptr) {
      waiter->next->prev = waiter->prev;
   } else {
      last_ = waiter->prev;
   }
   waiter->prev = waiter->next = nullptr;
   waiterCount_--;
}

RtEvent::RtEvent(bool manualReset, bool initialState, const char *) : data_(new RtEventData(!manualReset, initialState))
{
}

RtEvent::RtEvent(const RtEvent &other) : RCObject(other), data_(other.data_)
{
   if (RtEventData *data = data_.Get()) {
      data->openCount_++;
   }
}

RtEvent::RtEvent(RtEvent &&other) noexcept : RCObject(other), data_(std::move(other.data_)) {}

RtEvent &
RtEvent::operator=(const RtEvent &other)
{
   RCPtr<RtEventData> shared = other.data_;
   if (shared) {
      shared->openCount_++;
   }
   Close();
   data_ = std::move(shared);
   return *this;
}

RtEvent &
RtEvent::operator=(RtEvent &&other)
{
   if (this != &other) {
      Close();
      data_ = std::move(other.data_);
   }
   return *this;
}

RtEvent::~RtEvent()
{
   Close();
}

void
RtEvent::Close()
{
   RtEventData *data = data_.Get();
   if (data == nullptr) {
      return;
   }
   std::lock_guard<std::mutex> guard(data->mutex_);
   if (--data->openCount_ > 0 || data->first_ == nullptr) {
      return;
   }
   WaitLockGuard waitLock(EventWaitLock());
   for (EventWaiter *waiter = data->first_; waiter != nullptr; waiter = waiter->next) {
      waiter->Test();
   }
   data->wakeUp_.notify_all();
}

bool
RtEvent::IsValid() const
{
   RtEventData *data = data_.Get();
   return data != nullptr && !data->IsClosed();
}

size_t
RtEvent::GetWaiterCount() const
{
   RtEventData *data = data_.Get();
   if (data == nullptr) {
      return 0;
   }
   std::lock_guard<std::mutex> hold(data->mutex_);
   return data->waiterCount_;
}

bool
RtEvent::Set()
{
   RtEventData *data = data_.Get();
   if (data == nullptr || data->IsClosed()) {
      return false;
   }
   std::lock_guard<std::mutex> guard(data->mutex_);
   WaitLockGuard waitLock(EventWaitLock());
   data->signalled_ = true;
   for (EventWaiter *waiter = data->first_; waiter != nullptr; waiter = waiter->next) {
      if (waiter->Test() && data->autoReset_) {
         break;
      }
   }
   data->wakeUp_.notify_all();
   return true;
}

bool
RtEvent::Reset()
{
   RtEventData *data = data_.Get();
   if (data == nullptr || data->IsClosed()) {
      return false;
   }
   std::lock_guard<std::mutex> guard(data->mutex_);
   WaitLockGuard waitLock(EventWaitLock());
   data->signalled_ = false;
   return true;
}

int
RtEvent::Wait(DWORD timeoutMs)
{
   RtEventData *data = data_.Get();
   if (data == nullptr) {
      return RT_WAIT_FAILED;
   }
   std::unique_lock<std::mutex> lock(data->mutex_);
   if (data->IsClosed()) {
      return RT_WAIT_FAILED;
   }
   EventWaiter waiter;
   waiter.data = data;
   data->Link(&waiter);
   {
      WaitLockGuard waitLock(EventWaitLock());
      waiter.enabled = true;
      waiter.Test();
   }
   bool failed = false;
   bool sleeping = !waiter.done && timeoutMs != 0;
   if (sleeping) {
      // A sleeping waiter keeps the data alive, since the last handle may
      // close meanwhile. Until now the handle's own Close was held off by
      // the data mutex. The clock is read only when the wait has to sleep.
      data->AddRef();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      try {
         while (!waiter.done) {
            if (timeoutMs == RT_INFINITE) {
               data->wakeUp_.wait(lock);
            } else if (data->wakeUp_.wait_until(lock, deadline) == std::cv_status::timeout && !waiter.done) {
               break;
            }
         }
      } catch (const std::exception &e) {
         if (IsLogLevelEnabled(LOGGER_ERROR)) {
            LogPrintf("int RtEvent::Wait(DWORD)", LOGGER_ERROR, "Exception while waiting: %s", e.what());
         }
         failed = true;
      }
   }
   if (!waiter.done) {
      // A waiter that is done is never changed again, so only an open one
      // needs disabling under the lock.
      WaitLockGuard waitLock(EventWaitLock());
      waiter.enabled = false;
   }
   data->Unlink(&waiter);
   lock.unlock();
   int result = failed ? RT_WAIT_FAILED : waiter.done ? waiter.result : RT_WAIT_TIMEOUT;
   if (sleeping) {
      data->Release();
   }
   return result;
}

int
RtEvent::WaitForMultiple(const std::vector<RtEvent *> &events, bool waitAll, DWORD timeoutMs, bool, bool)
{
   std::vector<RCPtr<RtEventData>> held;
   held.reserve(events.size());
   for (RtEvent *event : events) {
      if (event == nullptr || !event->data_) {
         return RT_WAIT_FAILED;
      }
      held.push_back(event->data_);
   }
   MultiEventWaiter multi(waitAll, held.size());
   for (size_t i = 0; i < held.size(); i++) {
      RtEventData *data = held[i].Get();
      multi.waiters[i].data = data;
      std::lock_guard<std::mutex> guard(data->mutex_);
      data->Link(&multi.waiters[i]);
   }
   bool complete;
   {
      WaitLockGuard waitLock(EventWaitLock());
      multi.SetEnabled(true);
      complete = multi.Test();
   }
   if (!complete) {
      multi.wake.Wait(timeoutMs);
   }
   int result;
   {
      WaitLockGuard waitLock(EventWaitLock());
      multi.SetEnabled(false);
      result = multi.done ? multi.result : RT_WAIT_TIMEOUT;
   }
   for (size_t i = 0; i < held.size(); i++) {
      RtEventData *data = held[i].Get();
      std::lock_guard<std::mutex> guard(data->mutex_);
      data->Unlink(&multi.waiters[i]);
   }
   return result;
}
