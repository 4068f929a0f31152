/*
 * Runs queued items one at a time on a scheduler thread, each when its event is signalled or its
 * timeout runs out. Queueing links an item into items_ and stores the thread's cookie in it; a
 * later change to the item finds its owner through that cookie, takes the owner's lock and sets
 * dirty_, so the scheduler rebuilds its wait list. The scheduler gives up the lock while it waits
 * and while an item runs, and checks the item's state after each. Cookies lead to weak pointers in
 * a registry, so queued items do not keep their poll thread alive.
 */
#include "object/rtPollThread.h"

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>

#include "object/objectLog.h"
#include "object/cookie.h"
#include "object/platform.h"
#include "object/valueFormat.h"

namespace {

#define POLL_LOG(level, function, ...)                  \
   do {                                                 \
      if (IsLogLevelEnabled(level)) {                   \
         LogPrintf(function, level, __VA_ARGS__);       \
      }                                                 \
   } while (0)

const char kNoThread[] = "---";

std::string
TimeoutText(int32_t timeoutMs)
{
   if (timeoutMs == -1) {
      return "INFINITE";
   }
   return StringUtils::FormatDuration(3, timeoutMs / 1000.0);
}

std::string
SecondsText(double seconds)
{
   return StringUtils::FormatDuration(3, seconds < 0 ? 0 : seconds);
}

/* Milliseconds elapsed on a timer at now; a failed clock reads as 0. */
int64_t
ElapsedMs(RtElapsedTimer &timer, int64_t now)
{
   return static_cast<int64_t>(timer.GetTimerMS(RtTimer::Mode::Read, now));
}

} // namespace

/* ---- The registry ----------------------------------------------------- */

template <class T>
uintptr_t
UserDataMap<T>::Add(const T &value)
{
   RtMutexLock guard(lock_);
   // A bounded search: the 12-bit index allows RT_POLL_REGISTRY_MAX_COOKIES entries at once.
   for (int tries = 0; tries < RT_POLL_REGISTRY_MAX_COOKIES; tries++) {
      // 0 is skipped because it stands for no owner, and a cookie still in the map belongs to
      // another entry. Add answers 0 when no try finds a free one.
      uintptr_t cookie = NextCookie(cookieBase_);
      if (cookie != 0 && entries_.find(cookie) == entries_.end()) {
         entries_[cookie] = value;
         return cookie;
      }
   }
   return 0;
}

template <class T>
T
UserDataMap<T>::Find(uintptr_t cookie)
{
   RtMutexLock guard(lock_);
   auto found = entries_.find(cookie);
   return found != entries_.end() ? found->second : T();
}

template <class T>
void
UserDataMap<T>::Remove(uintptr_t cookie)
{
   RtMutexLock guard(lock_);
   entries_.erase(cookie);
}

template <class T>
size_t
UserDataMap<T>::Count()
{
   RtMutexLock guard(lock_);
   return entries_.size();
}

template class UserDataMap<WkPtr<RtPollThread>>;

UserDataMap<WkPtr<RtPollThread>> &
RtPollThreadRegistry()
{
   // Never destroyed: poll threads may still run while the process exits.
   static UserDataMap<WkPtr<RtPollThread>> *registry = new UserDataMap<WkPtr<RtPollThread>>(DefaultCookieBase());
   return *registry;
}

/* ---- Item changes under the owner's lock ------------------------------- */

/*
 * Holds the lock of the poll thread that has the item queued, if any, for
 * the scope of one item change; Changed() then sets the dirty event and logs.
 */
class RtPollItemOwnerScope {
public:
   explicit RtPollItemOwnerScope(RtPollItem *item) : item_(item), lock_(nullptr)
   {
      // The owner is looked up without its lock, so the item may move before the lock is taken. If
      // it went from thread A to thread B, its cookie no longer equals A's; A is let go and the
      // next turn finds B.
      for (;;) {
         owner_ = item->GetPollThread();
         if (!owner_) {
            return;
         }
         lock_ = &owner_->Lock();
         lock_->Acquire(RT_INFINITE);
         if (item->ownerCookie_.load() == owner_->GetCookie()) {
            return;
         }
         // The item moved between the look-up and the lock: look again.
         lock_->Release();
         lock_ = nullptr;
         owner_.Reset();
      }
   }
   ~RtPollItemOwnerScope()
   {
      if (lock_ != nullptr) {
         lock_->Release();
      }
   }

   RtPollThread *Owner() const { return owner_.Get(); }

   /* format's first %s is the thread's name, its second the item's. */
   void Changed(const char *function, int levelWithoutOwner, const char *format, ...) QV_PRINTF_FORMAT(4, 5)
   {
      int level = levelWithoutOwner;
      const char *threadName = kNoThread;
      if (owner_) {
         owner_->MarkDirty();
         level = owner_->itemLogLevel_;
         threadName = owner_->name_.c_str();
      }
      if (!IsLogLevelEnabled(level)) {
         return;
      }
      char text[1024];
      va_list args;
      va_start(args, format);
      vsnprintf(text, sizeof text, format, args);
      va_end(args);
      LogPrintf(function, level, "%s: Item %s %s", threadName, item_->name_.c_str(), text);
   }

private:
   RtPollItem *item_;
   RCPtr<RtPollThread> owner_;
   RtMutex *lock_;
};

/* ---- RtPollItem --------------------------------------------------------- */

RtPollItem::RtPollItem(const std::string &name)
   : name_(name), event_(nullptr), completion_(true, false, ""), timer_(RtTimer::Mode::Start), timeout_(0),
     disableCount_(0), paused_(false), timeoutText_(TimeoutText(0)), ownerCookie_(0), generation_(0), hasPosition_(false)
{
}

RtPollItem::~RtPollItem() {}

bool
RtPollItem::Run(bool)
{
   return false;
}

RCPtr<RtPollThread>
RtPollItem::GetPollThread()
{
   uintptr_t cookie = ownerCookie_.load();
   if (cookie == 0) {
      return RCPtr<RtPollThread>();
   }
   RCPtr<RtPollThread> owner = RtPollThread::FindByCookie(cookie);
   if (!owner) {
      POLL_LOG(LOGGER_WARN, "RCPtr<RtPollThread> RtPollItem::GetPollThread()", "%s: RtPollThread 0x%lx has been deleted",
               name_.c_str(), static_cast<unsigned long>(cookie));
      // Swaps in 0 only if the item still has the dead thread's cookie, so that an owner stored by
      // another thread since the load is not wiped out.
      ownerCookie_.compare_exchange_strong(cookie, 0);
   }
   return owner;
}

void
RtPollItem::StoreTimeout(int32_t timeoutMs)
{
   timeout_ = timeoutMs;
   timeoutText_ = TimeoutText(timeoutMs);
}

void
RtPollItem::SetTimeoutMS(int32_t timeoutMs, bool resetTimer)
{
   RtPollItemOwnerScope scope(this);
   if (timeoutMs == timeout_ && !resetTimer) {
      return;
   }
   std::string timerNote;
   // Without a reset the time already elapsed counts against the new timeout: with 3000 ms on the
   // timer, a new timeout of 2000 ms leaves -1000 and the item is due at once.
   if (resetTimer) {
      timer_.GetTimerCount(RtTimer::Mode::Restart, 0);
      timerNote = "timer reset";
   } else {
      timerNote = "timer at " + SecondsText(timer_.GetTimerSeconds(RtTimer::Mode::Read, 0));
   }
   StoreTimeout(timeoutMs);
   scope.Changed("void RtPollItem::SetTimeoutMS(int32_t, bool)", LOGGER_VERBOSE, "timeout set to %s (%s)",
                 timeoutText_.c_str(), timerNote.c_str());
}

void
RtPollItem::ResetTimer()
{
   RtPollItemOwnerScope scope(this);
   timer_.GetTimerCount(RtTimer::Mode::Restart, 0);
   scope.Changed("void RtPollItem::ResetTimer()", LOGGER_DEBUG, "reset");
}

// Pauses do not nest, unlike Disable: one ResumeTimer ends them. While paused, the item is not run
// by its event either.
void
RtPollItem::PauseTimer()
{
   RtPollItemOwnerScope scope(this);
   if (!paused_) {
      timer_.GetTimerCount(RtTimer::Mode::Pause, 0);
      paused_ = true;
      scope.Changed("void RtPollItem::PauseTimer()", LOGGER_DEBUG, "paused");
   }
}

void
RtPollItem::ResumeTimer()
{
   RtPollItemOwnerScope scope(this);
   if (paused_) {
      timer_.GetTimerCount(RtTimer::Mode::Resume, 0);
      paused_ = false;
      scope.Changed("void RtPollItem::ResumeTimer()", LOGGER_DEBUG, "resumed");
   }
}

// Undoes one Disable: from a count of 2 the first Enable gives 1 and answers false, the second
// gives 0, wakes the scheduler and answers true.
bool
RtPollItem::Enable()
{
   RtPollItemOwnerScope scope(this);
   if (--disableCount_ == 0) {
      scope.Changed("bool RtPollItem::Enable()", LOGGER_DEBUG, "enabled");
   }
   return disableCount_ < 1;
}

void
RtPollItem::Disable(bool waitForCompletion)
{
   RtPollItemOwnerScope scope(this);
   // Comes before the count is raised. The lock is held again when the wait returns, so no new run
   // can start between the two.
   if (waitForCompletion && scope.Owner() != nullptr) {
      scope.Owner()->WaitForItemToComplete(this);
   }
   if (++disableCount_ == 1) {
      scope.Changed("void RtPollItem::Disable(bool)", LOGGER_DEBUG, "disabled");
   }
}

void
RtPollItem::SetEvent(RtEvent *event)
{
   RtPollItemOwnerScope scope(this);
   // The same pointer still counts as a change while heldEvent_ is set, because that reference has
   // to be dropped. The item then has a bare pointer, so the caller keeps the event alive.
   if (event == event_ && !heldEvent_) {
      return;
   }
   event_ = event;
   heldEvent_.Reset();
   if (event != nullptr) {
      scope.Changed("void RtPollItem::SetEvent(RtEvent*)", LOGGER_VERBOSE, "event set to 0x%lx",
                    reinterpret_cast<unsigned long>(event->GetData()));
   } else {
      scope.Changed("void RtPollItem::SetEvent(RtEvent*)", LOGGER_VERBOSE, "event set to NULL");
   }
}

void
RtPollItem::SetRCEvent(const RCPtr<RtEvent> &event)
{
   RtPollItemOwnerScope scope(this);
   if (event.Get() == heldEvent_.Get() && event.Get() == event_) {
      return;
   }
   event_ = event.Get();
   heldEvent_ = event;
   if (event) {
      scope.Changed("void RtPollItem::SetRCEvent(RCPtr<RtEvent>)", LOGGER_VERBOSE, "event set to 0x%lx",
                    reinterpret_cast<unsigned long>(event->GetData()));
   } else {
      scope.Changed("void RtPollItem::SetRCEvent(RCPtr<RtEvent>)", LOGGER_VERBOSE, "event set to NULL");
   }
}

bool
RtPollItem::WaitForCompletion(DWORD timeoutMs, RtEvent *abortEvent)
{
   RCPtr<RtPollThread> owner = GetPollThread();
   return owner && WaitForRunEnd(*owner, timeoutMs, abortEvent);
}

// Call it without the poll thread's lock, which the scheduler needs before it can set completion_.
// On a stopped thread, or on the scheduler thread itself, no run could end during the wait, so the
// answer is false at once.
bool
RtPollItem::WaitForRunEnd(RtPollThread &owner, DWORD timeoutMs, RtEvent *abortEvent)
{
   if (owner.thread_.IsStopped() || owner.thread_.IsCurrentThread()) {
      return false;
   }
   // Index 0 is the end of the run, 1 the end of the thread, 2 the abort event. The lowest
   // signalled index wins, so an ended run counts even if the thread has exited too.
   std::vector<RtEvent *> events = {&completion_, &owner.thread_.GetExitedEvent()};
   if (abortEvent != nullptr) {
      events.push_back(abortEvent);
   }
   return RtEvent::WaitForMultiple(events, false, timeoutMs, false, false) == 0;
}

int32_t
RtPollItem::GetRemainingMS()
{
   RtPollItemOwnerScope scope(this);
   if (timeout_ == -1) {
      return -1;
   }
   int64_t remaining = timeout_ - ElapsedMs(timer_, 0);
   // -1 is kept for no limit, so a remainder of exactly -1 becomes 0. With a timeout of 1000 ms,
   // 1001 ms elapsed gives 0 while 1005 ms elapsed gives -5.
   return remaining == -1 ? 0 : static_cast<int32_t>(remaining);
}

bool
RtPollItem::Remove(bool waitForCompletion)
{
   RCPtr<RtPollThread> owner = GetPollThread();
   return owner && owner->RemoveItem(this, waitForCompletion);
}

bool
RtPollItem::IsEnabled() const
{
   return disableCount_ < 1;
}

int32_t
RtPollItem::GetTimeoutMS() const
{
   return timeout_;
}

int32_t
RtPollItem::GetDisableCount() const
{
   return disableCount_;
}

/* ---- RtPollTask --------------------------------------------------------- */

RtPollTask::RtPollTask(const std::string &name, const Function &function) : RtPollItem(name), function_(function) {}

RtPollTask::~RtPollTask()
{
   function_ = nullptr;
}

bool
RtPollTask::Run(bool timedOut)
{
   return function_(this, timedOut);
}

/* ---- RtPollThread --------------------------------------------------------- */

RtPollThread::RtPollThread(const std::string &name)
   : name_(name), thread_("RtPoll-" + name), ownLock_(false, ""), dirty_(false, false, ""), sharedLock_(nullptr),
     currentItem_(nullptr), alertable_(false), itemLogLevel_(LOGGER_NEVER), sessionId_(-1), cookie_(0)
{
   cookie_ = RtPollThreadRegistry().Add(WkPtr<RtPollThread>(this));
   POLL_LOG(LOGGER_DEBUG, "RtPollThread::RtPollThread(const std::string&)", "%s: 0x%lx", name_.c_str(),
            static_cast<unsigned long>(cookie_));
}

RtPollThread::~RtPollThread()
{
   POLL_LOG(LOGGER_DEBUG, "virtual RtPollThread::~RtPollThread()", "%s: 0x%lx", name_.c_str(),
            static_cast<unsigned long>(cookie_));
   // Clears the items' cookies first, so items that outlive this object no longer refer to it.
   // cookie_ is zeroed last because Unlink compares against it and the registry entry is removed
   // by it.
   RemoveAllItems(false);
   thread_.Stop(0);
   RtPollThreadRegistry().Remove(cookie_);
   cookie_ = 0;
}

RCPtr<RtPollThread>
RtPollThread::FindByCookie(uintptr_t cookie)
{
   if (cookie == 0) {
      return RCPtr<RtPollThread>();
   }
   // The registry lock is released before the pointer is used.
   return RtPollThreadRegistry().Find(cookie).Lock();
}

bool
RtPollThread::StartScheduler()
{
   if (thread_.IsRunning()) {
      return true;
   }
   POLL_LOG(LOGGER_INFO, "bool RtPollThread::StartScheduler()", "%s", name_.c_str());
   bool started = thread_.Start(SchedulerThreadCB, reinterpret_cast<void *>(cookie_), 0, false);
   if (!started) {
      POLL_LOG(LOGGER_WARN, "bool RtPollThread::StartScheduler()", "%s: Failed to start scheduler thread",
               name_.c_str());
   }
   return started;
}

void
RtPollThread::StopScheduler()
{
   if (thread_.IsRunning()) {
      POLL_LOG(LOGGER_INFO, "void RtPollThread::StopScheduler()", "%s", name_.c_str());
      // Call without holding the poll thread's lock: the scheduler takes the lock after its wait
      // before it acts on the stop event, so a caller that kept it would hold up the very end it
      // asks for.
      thread_.Stop(RT_INFINITE);
   }
}

bool
RtPollThread::IsSchedulerRunning()
{
   return thread_.IsRunning();
}

// Caller holds the lock and a reference to the item, since moving a queued item drops the list's
// reference before adding a new one. The move leaves the cookie in place, so a thread that reads
// it without the lock does not take the item for ownerless in between.
void
RtPollThread::Queue(RtPollItem *item, bool resetTimer)
{
   if (item->ownerCookie_.load() != 0) {
      Unlink(item, false);
   } else {
      item->ownerCookie_.store(cookie_);
   }
   items_.push_back(RCPtr<RtPollItem>(item));
   item->position_ = std::prev(items_.end());
   item->hasPosition_ = true;
   item->generation_++;
   if (resetTimer) {
      item->timer_.GetTimerCount(RtTimer::Mode::Start, 0);
   }
   // Queued again, the item has its next run still to complete.
   item->completion_.Reset();
   MarkDirty();
}

// Caller holds the lock and wakes the scheduler where needed. The search serves an item without a
// stored position in this list, such as one that went elsewhere while a caller waited; if it is
// not found the answer is false.
bool
RtPollThread::Unlink(RtPollItem *item, bool clearCookie)
{
   auto position = items_.end();
   if (item->hasPosition_ && item->ownerCookie_.load() == cookie_) {
      position = item->position_;
   } else {
      for (auto it = items_.begin(); it != items_.end(); ++it) {
         if (it->Get() == item) {
            position = it;
            break;
         }
      }
   }
   if (position == items_.end()) {
      return false;
   }
   // The list's reference may be the last one: keep the item alive until done.
   RCPtr<RtPollItem> keep(item);
   item->hasPosition_ = false;
   item->generation_++;
   items_.erase(position);
   if (clearCookie) {
      item->ownerCookie_.store(0);
   }
   return true;
}

bool
RtPollThread::AddItem(RtPollItem *item)
{
   RtMutexLock guard(Lock());
   if (item == nullptr) {
      POLL_LOG(LOGGER_DEBUG, "bool RtPollThread::AddItem(RtPollItem*)", "%s: item == NULL", name_.c_str());
      return false;
   }
   uintptr_t owner = item->ownerCookie_.load();
   if (owner != 0 && owner != cookie_) {
      POLL_LOG(LOGGER_DEBUG, "bool RtPollThread::AddItem(RtPollItem*)", "%s: Item %s already belongs to 0x%lx",
               name_.c_str(), item->name_.c_str(), static_cast<unsigned long>(owner));
      return false;
   }
   Queue(item, true);
   POLL_LOG(itemLogLevel_, "bool RtPollThread::AddItem(RtPollItem*)", "%s: Item %s added", name_.c_str(),
            item->name_.c_str());
   return true;
}

bool
RtPollThread::AddItem(RtPollItem *item, RtEvent *event, int32_t timeoutMs)
{
   // The outer lock spans all three steps, so the scheduler cannot act on the item with its former
   // event or timeout. The calls inside lock again, which the recursive mutex allows.
   RtMutexLock guard(Lock());
   if (!AddItem(item)) {
      return false;
   }
   item->SetEvent(event);
   item->SetTimeoutMS(timeoutMs, true);
   return true;
}

bool
RtPollThread::AddItem(RtPollItem *item, const RCPtr<RtEvent> &event, int32_t timeoutMs)
{
   RtMutexLock guard(Lock());
   if (!AddItem(item)) {
      return false;
   }
   item->SetRCEvent(event);
   item->SetTimeoutMS(timeoutMs, true);
   return true;
}

bool
RtPollThread::AddItem(RtPollItem *item, int32_t timeoutMs)
{
   RtMutexLock guard(Lock());
   if (!AddItem(item)) {
      return false;
   }
   item->SetTimeoutMS(timeoutMs, true);
   return true;
}

RtPollTask *
RtPollThread::AddTask(const std::string &name, RtEvent *event, int32_t timeoutMs, const RtPollTask::Function &function)
{
   RCPtr<RtPollTask> task(new RtPollTask(name, function));
   // The pointer carries no reference of its own. An accepted task lives on through the list's
   // reference; a refused one is freed on return, when the local reference goes, and the answer is
   // null.
   return AddItem(task.Get(), event, timeoutMs) ? task.Get() : nullptr;
}

RtPollTask *
RtPollThread::AddTask(const std::string &name, const RCPtr<RtEvent> &event, int32_t timeoutMs,
                      const RtPollTask::Function &function)
{
   RCPtr<RtPollTask> task(new RtPollTask(name, function));
   return AddItem(task.Get(), event, timeoutMs) ? task.Get() : nullptr;
}

bool
RtPollThread::RemoveItem(RtPollItem *item, bool waitForCompletion)
{
   static const char kFunction[] = "bool RtPollThread::RemoveItem(RtPollItem*, bool)";
   RtMutexLock guard(Lock());
   if (item == nullptr) {
      POLL_LOG(LOGGER_DEBUG, kFunction, "%s: item == NULL", name_.c_str());
      return false;
   }
   uintptr_t owner = item->ownerCookie_.load();
   if (owner == 0) {
      return false;
   }
   if (owner != cookie_) {
      POLL_LOG(LOGGER_DEBUG, kFunction, "%s: Item %s belongs to 0x%lx", name_.c_str(), item->name_.c_str(),
               static_cast<unsigned long>(owner));
      return false;
   }
   RCPtr<RtPollItem> keep(item);
   if (waitForCompletion) {
      WaitForItemToComplete(item);
   }
   // A one-shot item that was running leaves the queue as its run ends, so after a wait it can be
   // gone already and the answer is false.
   if (!Unlink(item, true)) {
      POLL_LOG(LOGGER_DEBUG, kFunction, "%s: Item %s not found", name_.c_str(), item->name_.c_str());
      return false;
   }
   POLL_LOG(itemLogLevel_, kFunction, "%s: Item %s removed", name_.c_str(), item->name_.c_str());
   MarkDirty();
   return true;
}

void
RtPollThread::RemoveAllItems(bool waitForCompletion)
{
   static const char kFunction[] = "void RtPollThread::RemoveAllItems(bool)";
   RtMutexLock guard(Lock());
   if (items_.empty()) {
      return;
   }
   if (waitForCompletion) {
      WaitForItemToComplete(nullptr);
   }
   while (!items_.empty()) {
      RCPtr<RtPollItem> item = items_.front();
      if (Unlink(item.Get(), true)) {
         POLL_LOG(itemLogLevel_, kFunction, "%s: Item %s %s", name_.c_str(), item->name_.c_str(), "removed");
      } else {
         items_.pop_front();
         POLL_LOG(LOGGER_WARN, kFunction, "%s: Item %s %s", name_.c_str(), item->name_.c_str(), "not found");
      }
   }
   MarkDirty();
}

// Counts the levels given up, since one release does not free a lock that a caller holds as well.
// If a caller holds one level and RemoveItem adds another, levels becomes 2, the third Release
// answers false, and RestoreLock acquires twice.
void
RtPollThread::ReleaseLockFully(RtMutex &lock, int &levels)
{
   levels = 0;
   while (lock.Release()) {
      levels++;
   }
}

void
RtPollThread::RestoreLock(RtMutex &lock, int levels)
{
   for (int i = 0; i < levels; i++) {
      lock.Acquire(RT_INFINITE);
   }
}

// Waits for the current run to end, that of the given item or, with null, of whichever is running.
// Called with the lock held, it frees the lock for the wait, so callers must look at the list and
// the item again afterwards.
void
RtPollThread::WaitForItemToComplete(RtPollItem *item)
{
   static const char kFunction[] = "void RtPollThread::WaitForItemToComplete(RtPollItem*)";
   // Nothing to wait for when no item or a different one is running; on the scheduler thread
   // itself the wait would never end.
   if (currentItem_ == nullptr || (item != nullptr && item != currentItem_) || thread_.IsCurrentThread()) {
      return;
   }
   const char *what = item != nullptr ? item->name_.c_str() : "all items";
   std::string whatText = what;
   POLL_LOG(LOGGER_DEBUG, kFunction, "%s: Waiting for %s to complete", name_.c_str(), whatText.c_str());
   // Hold back exactly these items while the lock is free, and undo exactly them afterwards.
   std::vector<RCPtr<RtPollItem>> heldBack;
   if (item != nullptr) {
      heldBack.push_back(RCPtr<RtPollItem>(item));
   } else {
      heldBack.assign(items_.begin(), items_.end());
   }
   for (const RCPtr<RtPollItem> &held : heldBack) {
      // Added now and subtracted later, not assigned, so an Enable or Disable made by another
      // thread during the wait is kept.
      held->disableCount_ += RT_POLL_WAIT_DISABLE;
   }
   RCPtr<RtPollItem> running(currentItem_);
   // The item's completion event is reset again as soon as the run's end queues it anew, maybe before
   // this thread starts to wait; an event of this wait's own, set at that end, cannot be missed.
   RtEvent runEnded(true, false, "");
   runEndWaiters_.push_back(&runEnded);
   RtMutex &lock = Lock();
   int levels;
   ReleaseLockFully(lock, levels);
   std::vector<RtEvent *> events = {&runEnded, &thread_.GetExitedEvent()};
   bool completed = RtEvent::WaitForMultiple(events, false, RT_INFINITE, false, false) == 0;
   RestoreLock(lock, levels);
   // After a normal run end the scheduler has emptied the list already. After a thread exit the
   // entry is still there, and must go before runEnded leaves this scope.
   runEndWaiters_.erase(std::remove(runEndWaiters_.begin(), runEndWaiters_.end(), &runEnded), runEndWaiters_.end());
   for (const RCPtr<RtPollItem> &held : heldBack) {
      held->disableCount_ -= RT_POLL_WAIT_DISABLE;
   }
   POLL_LOG(LOGGER_DEBUG, kFunction, "%s: %s %s", name_.c_str(), whatText.c_str(),
            completed ? "completed" : "did not complete");
}

// Waits for the last queued item's run to end, then looks at the list again, until it is empty.
// Items that keep being queued again therefore hold it until the time-out, the abort event or the
// thread's exit, which give false.
bool
RtPollThread::WaitForAllItems(int32_t timeoutMs, RtEvent *abortEvent, bool stopScheduler)
{
   static const char kFunction[] = "bool RtPollThread::WaitForAllItems(int32_t, RtEvent*, bool)";
   RtMutex &lock = Lock();
   lock.Acquire(RT_INFINITE);
   if (items_.empty()) {
      lock.Release();
      return true;
   }
   POLL_LOG(LOGGER_DEBUG, kFunction, "%s: nItems(%zd)", name_.c_str(), items_.size());
   RtElapsedTimer timer(RtTimer::Mode::Start);
   while (!items_.empty()) {
      RCPtr<RtPollItem> last = items_.back();
      DWORD left = RT_INFINITE;
      if (timeoutMs != -1) {
         // The limit covers the whole call, not each item: with 5000 ms allowed and 3200 ms gone,
         // the next wait gets 1800 ms. Past the limit it gets 0, which still accepts a run that
         // has already ended.
         int64_t remaining = timeoutMs - ElapsedMs(timer, 0);
         left = remaining < 0 ? 0 : static_cast<DWORD>(remaining);
      }
      lock.Release();
      // A one-shot item that ends meanwhile leaves the queue with its end still signalled.
      if (!last->WaitForRunEnd(*this, left, abortEvent)) {
         lock.Acquire(RT_INFINITE);
         size_t count = items_.size();
         lock.Release();
         POLL_LOG(LOGGER_DEBUG, kFunction, "%s: %zd item%s still queued", name_.c_str(), count, count == 1 ? "" : "s");
         return false;
      }
      lock.Acquire(RT_INFINITE);
   }
   lock.Release();
   if (stopScheduler) {
      StopScheduler();
   }
   return true;
}

void
RtPollThread::LogAllItems(int level)
{
   RtMutexLock guard(Lock());
   if (!IsLogLevelEnabled(level)) {
      return;
   }
   char line[512];
   snprintf(line, sizeof line, "%s - %zd item%s\n", name_.c_str(), items_.size(), items_.size() == 1 ? "" : "s");
   std::string text = line;
   for (const RCPtr<RtPollItem> &item : items_) {
      snprintf(line, sizeof line, "   %s - timeout(%s)  elapsed(%s)  paused(%s)  event(%s)  disabled(%d)\n",
               item->name_.c_str(), item->timeoutText_.c_str(),
               SecondsText(item->timer_.GetTimerSeconds(RtTimer::Mode::Read, 0)).c_str(),
               item->paused_ ? "TRUE" : "FALSE", item->event_ != nullptr ? "TRUE" : "FALSE",
               static_cast<int>(item->disableCount_));
      text += line;
   }
   LogPrintf("void RtPollThread::LogAllItems(int)", level, "%s\n", text.c_str());
}

void
RtPollThread::SetAsyncAlertable(bool alertable)
{
   RtMutexLock guard(Lock());
   if (alertable != alertable_) {
      alertable_ = alertable;
      MarkDirty();
      POLL_LOG(itemLogLevel_, "void RtPollThread::SetAsyncAlertable(bool)", "%s: asyncAlertable set to %s",
               name_.c_str(), alertable ? "TRUE" : "FALSE");
   }
}

// Only records the wish; true does not mean that the thread has switched. The scheduler's next
// pass tries it in FollowSession and stores the session it really got.
bool
RtPollThread::ImpersonateSession(DWORD sessionId)
{
   RtMutexLock guard(Lock());
   if (static_cast<int32_t>(sessionId) == sessionId_) {
      return true;
   }
   if (!ProcessUtils::IsValidSessionId(sessionId, false)) {
      POLL_LOG(LOGGER_ERROR, "bool RtPollThread::ImpersonateSession(DWORD)", "%s: Invalid session ID %d",
               name_.c_str(), static_cast<int>(sessionId));
      return false;
   }
   sessionId_ = static_cast<int32_t>(sessionId);
   POLL_LOG(LOGGER_DEBUG, "bool RtPollThread::ImpersonateSession(DWORD)", "%s: session ID set to %d", name_.c_str(),
            sessionId_);
   MarkDirty();
   return true;
}

void
RtPollThread::SetLogLevel(int32_t level)
{
   RtMutexLock guard(Lock());
   if (level != itemLogLevel_) {
      itemLogLevel_ = level;
      MarkDirty();
   }
}

void
RtPollThread::SetMutex(RtMutex *mutex)
{
   RtMutex &old = Lock();
   old.Acquire(RT_INFINITE);
   // Swapped under the old mutex, which is then released by its saved reference, as Lock() may
   // answer the new one by now. Only the pointer is stored, so the mutex must outlive its use
   // here.
   sharedLock_ = mutex;
   old.Release();
}

bool
RtPollThread::OwnsItem(RtPollItem *item)
{
   RtMutexLock guard(Lock());
   return item != nullptr && item->ownerCookie_.load() == cookie_;
}

int32_t
RtPollThread::GetItemCount()
{
   RtMutexLock guard(Lock());
   return static_cast<int32_t>(items_.size());
}

bool
RtPollThread::IsRunning(RtPollItem *item)
{
   RtMutexLock guard(Lock());
   return item != nullptr && item == currentItem_;
}

void
RtPollThread::AdjustDisableCount(RtPollItem *item, int32_t delta)
{
   if (item != nullptr) {
      item->disableCount_ += delta;
      return;
   }
   for (const RCPtr<RtPollItem> &queued : items_) {
      queued->disableCount_ += delta;
   }
}

bool
RtPollThread::SchedulerThreadCB(void *argument, RtThread *thread)
{
   uintptr_t cookie = reinterpret_cast<uintptr_t>(argument);
   RCPtr<RtPollThread> pollThread = FindByCookie(cookie);
   if (!pollThread) {
      POLL_LOG(LOGGER_DEBUG, "static bool RtPollThread::SchedulerThreadCB(void*, RtThread*)",
               "RtPollThread 0x%lx not found", static_cast<unsigned long>(cookie));
      return false;
   }
   return pollThread->Scheduler(thread);
}

// Answers the session in force afterwards, which the caller stores as the wanted one. Here
// Impersonate refuses: with 3 wanted and -1 in force nothing has to be stopped, the refusal is
// logged and -1 comes back, so the next pass finds both equal and does not try again.
int32_t
RtPollThread::FollowSession(RtImpersonateSession &impersonation, int32_t wanted)
{
   static const char kFunction[] = "bool RtPollThread::Scheduler(RtThread*)";
   RtMutexLock guard(Lock());
   int32_t impersonated = impersonation.GetSessionId();
   if (wanted == impersonated) {
      return wanted;
   }
   if (impersonation.IsImpersonating()) {
      if (impersonation.StopImpersonating()) {
         POLL_LOG(itemLogLevel_, kFunction, "%s: Stopped impersonating session %d", name_.c_str(), impersonated);
      } else {
         POLL_LOG(LOGGER_ERROR, kFunction, "%s: Failed to stop impersonating session %d", name_.c_str(),
                  impersonated);
      }
   }
   if (wanted == -1) {
      return wanted;
   }
   if (impersonation.Impersonate(wanted)) {
      POLL_LOG(itemLogLevel_, kFunction, "%s: Started impersonating session %d", name_.c_str(), wanted);
      return wanted;
   }
   POLL_LOG(LOGGER_ERROR, kFunction, "%s: Failed to impersonate session %d", name_.c_str(), wanted);
   return impersonation.GetSessionId();
}

// Each pass builds the wait list under the lock, waits without it, then runs the chosen item and
// queues or removes it. Each continue goes back with the lock held, as the top of the loop
// expects. False means a stop or a failed wait, true that no one else refers to the poll thread.
bool
RtPollThread::Scheduler(RtThread *)
{
   static const char kFunction[] = "bool RtPollThread::Scheduler(RtThread*)";
   POLL_LOG(LOGGER_INFO, kFunction, "%s: 0x%lx", name_.c_str(), static_cast<unsigned long>(cookie_));
   RtMutex *lock = &Lock();
   lock->Acquire(RT_INFINITE);
   // The due timer's slot: signalled for good, so a due item wins over later events.
   RtEvent ready(true, true, "");
   RtImpersonateSession impersonation;
   std::vector<RtEvent *> handles;
   /*
    * While the lock is free, other threads may remove items, drop their last
    * reference, give them other events or destroy the events they waited on.
    * So a pass holds what its wait reads: a reference to the item of every
    * slot and to the timed candidate, and a handle of its own on every
    * waited event (sharing the item's event, and keeping it open). All of
    * them are let go once the wait is over, without the lock, so an item or
    * event released meanwhile ends there, on this thread.
    */
   std::vector<RCPtr<RtPollItem>> slotItems;
   std::vector<RtEvent> waitedEvents;
   RCPtr<RtPollItem> candidate;
   // The item the pass ran (or skipped): let go at the next wait, without the lock.
   RCPtr<RtPollItem> chosen;
   for (;;) {
      // One reference is SchedulerThreadCB's own, so a count below 2 means nobody else holds the
      // object. The test is made once a pass, so a sleeping scheduler comes to it only after its
      // wait ends.
      if (GetRefCount() < 2) {
         POLL_LOG(LOGGER_INFO, kFunction, "%s: I'm the last reference", name_.c_str());
         lock->Release();
         return true;
      }
      sessionId_ = FollowSession(impersonation, sessionId_);
      int64_t now = RtElapsedTimer::GetTimerNow();
      // The lowest signalled index wins, so a stop goes before a change and both go before items.
      // slotItems runs parallel to handles and is empty for these two. At most these 2, the 2 of
      // the pair below and one event per item are needed, hence the + 4.
      handles.assign({&thread_.GetStopEvent(), &dirty_});
      slotItems.assign(2, RCPtr<RtPollItem>());
      handles.reserve(items_.size() + 4);
      slotItems.reserve(items_.size() + 4);
      // Reserved while empty, so the handles taken below never move.
      waitedEvents.reserve(items_.size());
      RtEvent *candidateEvent = nullptr;
      int64_t best = -1;
      int pair = -1;
      for (const RCPtr<RtPollItem> &item : items_) {
         // Disabled and paused items take no part: a paused item's event would only wake passes that run nothing.
         if (item->disableCount_ >= 1 || item->paused_) {
            continue;
         }
         RtEvent *waited = nullptr;
         if (item->event_ != nullptr) {
            waitedEvents.emplace_back(*item->event_);
            waited = &waitedEvents.back();
         }
         if (item->timeout_ != -1) {
            int64_t remaining = item->timeout_ - ElapsedMs(item->timer_, now);
            if (remaining == -1) {
               remaining = 0;
            }
            // Picks the smallest remainder, so the most overdue item: -5 goes before -2. An equal
            // one does not replace the candidate, so the item nearer the front keeps its turn.
            if (!candidate || remaining < best) {
               candidate = item;
               candidateEvent = waited;
               best = remaining;
               // Two slots are set aside where the first due item stands in the queue, and filled
               // once the most overdue one is known. With X waiting on an event, Y due without an
               // event and Z waiting on an event, X gets slot 2, the pair 3 and 4, and Z 5: X's
               // signal wins over the due timer, and the timer over Z's.
               if (remaining <= 0 && pair < 0) {
                  pair = static_cast<int>(handles.size());
                  handles.push_back(nullptr);
                  handles.push_back(nullptr);
                  slotItems.push_back(RCPtr<RtPollItem>());
                  slotItems.push_back(RCPtr<RtPollItem>());
               }
            }
         }
         if (waited != nullptr) {
            handles.push_back(waited);
            slotItems.push_back(item);
         }
      }
      if (pair >= 0) {
         slotItems[pair] = slotItems[pair + 1] = candidate;
         // The item's own event comes first, so an item that is both signalled and due runs as
         // signalled. Without an event both slots are the ready event, which makes it run as timed
         // out.
         handles[pair] = candidateEvent != nullptr ? candidateEvent : &ready;
         handles[pair + 1] = &ready;
         POLL_LOG(itemLogLevel_, kFunction, "%s: Prioritized timed item %s @ %d", name_.c_str(),
                  candidate->name_.c_str(), pair);
      }
      // The handles reflect the changes made up to here, so an earlier signal would only cause an
      // idle pass. The lock is still held; a change made after it goes sets the event anew and
      // ends the wait.
      dirty_.Reset();
      DWORD wait = RT_INFINITE;
      if (candidate) {
         if (best <= 0) {
            wait = 0;
         } else {
            // Measured again, as the pass itself took time: 40 ms left at the reading above and 3
            // ms spent since give a wait of 37 ms.
            int64_t remaining = candidate->timeout_ - ElapsedMs(candidate->timer_, 0);
            wait = remaining <= 0 ? 0 : static_cast<DWORD>(remaining);
         }
      }
      if (IsLogLevelEnabled(itemLogLevel_)) {
         if (candidate) {
            POLL_LOG(itemLogLevel_, kFunction, "%s: Waiting for %s (%s)", name_.c_str(), candidate->name_.c_str(),
                     TimeoutText(static_cast<int32_t>(wait)).c_str());
         } else {
            POLL_LOG(itemLogLevel_, kFunction, "%s: Waiting for %s", name_.c_str(), TimeoutText(-1).c_str());
         }
         LogAllItems(itemLogLevel_);
      }

      lock->Release();
      chosen.Reset();
      int result = RtEvent::WaitForMultiple(handles, false, wait, alertable_, false);
      bool timedOut = false;
      // Only the candidate gives the wait a limit, so a time-out is the candidate's. An index from
      // 2 on is an item's slot; if the ready event stands there the item was due, otherwise its
      // event was signalled.
      if (result == RT_WAIT_TIMEOUT) {
         timedOut = true;
         chosen = std::move(candidate);
      } else if (result >= 2 && static_cast<size_t>(result) < handles.size()) {
         timedOut = handles[static_cast<size_t>(result)] == &ready;
         chosen = timedOut ? std::move(candidate) : slotItems[static_cast<size_t>(result)];
      }
      candidate.Reset();
      slotItems.clear();
      waitedEvents.clear();
      // Fetched again, because SetMutex may have put another lock in place during the wait.
      lock = &Lock();
      lock->Acquire(RT_INFINITE);

      if (result == 0) {
         POLL_LOG(LOGGER_INFO, kFunction, "%s: Exit event signaled", name_.c_str());
         lock->Release();
         return false;
      } else if (result == 1) {
         POLL_LOG(itemLogLevel_, kFunction, "%s: Dirty event signaled", name_.c_str());
         continue;
      } else if (result == RT_WAIT_ALERTED) {
         POLL_LOG(itemLogLevel_, kFunction, "%s: alertable signaled", name_.c_str());
         continue;
      } else if (result == RT_WAIT_FAILED || result < RT_WAIT_ALERTED) {
         POLL_LOG(LOGGER_ERROR, kFunction, "%s: Error while waiting", name_.c_str());
         lock->Release();
         return false;
      }

      // The item may have been disabled, paused, removed or moved while the lock was free.
      RtPollItem *item = chosen.Get();
      if (item == nullptr || item->disableCount_ >= 1 || item->paused_ || item->ownerCookie_.load() != cookie_ ||
          !item->hasPosition_) {
         continue;
      }
      uint64_t generation = item->generation_;
      POLL_LOG(itemLogLevel_, kFunction, "%s: Item %s %s(%d); last run %s ago", name_.c_str(), item->name_.c_str(),
               timedOut ? "timed out" : "signaled", result,
               SecondsText(item->timer_.GetTimerSeconds(RtTimer::Mode::Read, 0)).c_str());
      currentItem_ = item;
      // Reset before the lock goes, so a waiter that sees the item running waits for this run's end.
      item->completion_.Reset();
      // Free during the run, so the item may add, change or remove items, itself included, and
      // other threads are not held up.
      lock->Release();
      RtElapsedTimer runTimer(RtTimer::Mode::Start);
      bool again = item->Run(timedOut);
      double took = runTimer.GetTimerSeconds(RtTimer::Mode::Read, 0);
      lock = &Lock();
      lock->Acquire(RT_INFINITE);
      currentItem_ = nullptr;
      // Must come before Queue, which resets completion_: waiters already registered have taken
      // the signal by then. The pointers in runEndWaiters_ are valid here, since each waiting
      // thread needs this lock before it can let its event go.
      item->completion_.Set();
      for (RtEvent *waiter : runEndWaiters_) {
         waiter->Set();
      }
      runEndWaiters_.clear();
      POLL_LOG(itemLogLevel_, kFunction, "%s: Item %s took %s", name_.c_str(), item->name_.c_str(),
               SecondsText(took).c_str());
      // Leaves alone an item that was queued or unlinked during its run. If the generation was 5
      // and Run added the item to this thread again, unlinking makes it 6 and queueing 7, so the
      // new entry stays even when Run answers false.
      if (item->ownerCookie_.load() == cookie_ && item->generation_ == generation) {
         if (again) {
            // The timer starts again at the end of the run: with a timeout of 1000 ms and runs of
            // 300 ms, runs begin about 1300 ms apart.
            Queue(item, true);
         } else if (Unlink(item, true)) {
            POLL_LOG(itemLogLevel_, kFunction, "%s: Item %s removed", name_.c_str(), item->name_.c_str());
         }
      }
   }
}
