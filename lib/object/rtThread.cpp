/*
 * Runs a callback repeatedly on a std::thread. RtThread is the handle, and RtThreadData is counted
 * state that the handle and the running loop share, so the loop can outlive the handle. Start
 * launches Entry and waits for its signal on wake_; Run then alternates between the callback and a
 * wait on stop_ and wake_, and sets exited_ at its end. WaitForStop waits for exited_ and joins,
 * while destroying the handle only detaches. Both sides take lock_ around the shared fields, but
 * the loop lets it go during the callback and the wait.
 */
#include "object/rtThread.h"

#include <stdio.h>

#include <system_error>

#include "object/objectLog.h"

RtThreadData::RtThreadData(const std::string &name, RtThread *owner)
   : name_(name),
     callback_(nullptr),
     argument_(nullptr),
     interval_(0),
     nextWait_(RT_INFINITE),
     alertable_(false),
     threadId_(0),
     owner_(owner),
     deleted_(false),
     wake_(false, false, ""),
     stop_(true, false, ""),
     exited_(true, false, ""),
     lock_(false, "")
{
}

// Holds its own reference until Run returns. It must not take lock_ before setting wake_, because
// Start holds that lock while it waits for the event. The id is stored first, so it is there when
// Start returns.
void
RtThreadData::Entry(RCPtr<RtThreadData> data)
{
   data->threadId_.store(CurrentThreadId());
   data->wake_.Set();
   data->Run();
}

void
RtThreadData::Run()
{
   static const char *const kFunction = "void RtThreadData::Run()";
   lock_.Acquire(RT_INFINITE);
   std::string name = name_;
   lock_.Release();
   if (IsLogLevelEnabled(LOGGER_INFO)) {
      LogPrintf(kFunction, LOGGER_INFO, "Thread %s started", name.c_str());
   }
   const char *reason;
   lock_.Acquire(RT_INFINITE);
   for (;;) {
      // Copied under the lock and read anew each round, as a move of the handle changes owner_.
      // The callback runs unlocked, so it can call SetNextWait or SetName.
      RtThreadCallback callback = callback_;
      void *argument = argument_;
      RtThread *owner = owner_;
      lock_.Release();
      bool again = callback(argument, owner);
      lock_.Acquire(RT_INFINITE);
      if (deleted_) {
         stop_.Set();
         reason = "was deleted";
         break;
      }
      if (!again) {
         stop_.Set();
         reason = "exited by callback";
         break;
      }
      // Read after the callback, so a SetNextWait made in it counts at once, and for one wait
      // only: with an interval of 1000, SetNextWait(50) gives 50, then 1000 again.
      DWORD wait = interval_ < nextWait_ ? interval_ : nextWait_;
      nextWait_ = RT_INFINITE;
      lock_.Release();
      int woken = RtEvent::WaitForMultiple({&stop_, &wake_}, false, wait, alertable_, false);
      lock_.Acquire(RT_INFINITE);
      // Index 0 is stop_. A set wake_ and a timeout both lead to the next callback.
      if (woken == 0 || woken == RT_WAIT_FAILED) {
         reason = "exited";
         break;
      }
   }
   // Done under lock_, which this thread does not take again; a waiter that gets the lock after
   // exited_ is set can therefore join while holding it.
   threadId_.store(0);
   exited_.Set();
   name = name_;
   lock_.Release();
   if (IsLogLevelEnabled(LOGGER_INFO)) {
      LogPrintf(kFunction, LOGGER_INFO, "Thread %s %s", name.c_str(), reason);
   }
}

// The caller holds lock_. A joinable std::thread ends the process when destroyed, so it is joined
// or detached before the reset; an empty thread_ then means that Start may run again.
void
RtThreadData::EndSystemThread(bool join)
{
   if (!thread_->joinable()) {
      if (IsLogLevelEnabled(LOGGER_WARN)) {
         LogPrintf(join ? "void RtThreadData::Join()" : "void RtThreadData::Detach()", LOGGER_WARN,
                   "Thread %s(0x%08lX) is not joinable", name_.c_str(), (unsigned long)threadId_.load());
      }
   } else if (join) {
      thread_->join();
   } else {
      thread_->detach();
   }
   thread_.reset();
}

void
RtThreadData::Detach()
{
   EndSystemThread(false);
}

void
RtThreadData::Join()
{
   EndSystemThread(true);
}

RtThread::RtThread(const std::string &name) : data_(new RtThreadData(name, this)) {}

RtThread::RtThread() : data_(nullptr)
{
   char name[32];
   // The name comes from the address of this object and stays with the data when the handle is
   // moved.
   snprintf(name, sizeof name, "0x%p", (void *)this);
   data_ = new RtThreadData(name, this);
}

RtThread::RtThread(RtThread &&other) noexcept : RCObject(other), data_(std::move(other.data_))
{
   if (RtThreadData *data = data_.Get()) {
      RtMutexLock guard(data->lock_);
      // The next round passes the new handle; a callback already running still has the old
      // pointer.
      data->owner_ = this;
   }
}

RtThread &
RtThread::operator=(RtThread &&other) noexcept
{
   if (this != &other) {
      // The thread this handle had is detached, not waited for.
      MarkDeleted(data_);
      data_ = std::move(other.data_);
      if (RtThreadData *data = data_.Get()) {
         RtMutexLock guard(data->lock_);
         data->owner_ = this;
      }
   }
   return *this;
}

RtThread::~RtThread()
{
   // Does not wait for the loop: call Stop first when the callback uses anything that dies with
   // the handle.
   MarkDeleted(data_);
}

void
RtThread::MarkDeleted(RCPtr<RtThreadData> data)
{
   if (!data) {
      return;
   }
   std::string name;
   uint64_t threadId = 0;
   bool hadThread;
   {
      RtMutexLock guard(data->lock_);
      hadThread = (bool)data->thread_;
      if (hadThread) {
         name = data->name_;
         threadId = data->threadId_.load();
         data->deleted_ = true;
         data->Detach();
      }
      data->owner_ = nullptr;
   }
   // Logged after the data lock is let go: no lock of this thread is held
   // while the log mutex is taken.
   if (hadThread && IsLogLevelEnabled(LOGGER_DEBUG)) {
      LogPrintf("void RtThread::MarkDeleted(RCPtr<RtThreadData>)", LOGGER_DEBUG,
                "Setting deleted flag for thread %s(0x%08lX)", name.c_str(), (unsigned long)threadId);
   }
}

bool
RtThread::Start(RtThreadCallback callback, void *argument, int32_t intervalMs, bool alertable)
{
   RCPtr<RtThreadData> data = data_;
   if (!data) {
      return false;
   }
   RtMutexLock guard(data->lock_);
   // thread_ stays set after the loop has ended by itself, so a restart needs a successful
   // WaitForStop, Stop or IsStopped first.
   if (callback == nullptr || data->thread_) {
      return false;
   }
   // Events left set by an earlier run would end the new loop at its first wait, make it look
   // finished, or let the wait for Entry pass too early.
   if (!data->exited_.Reset() || !data->stop_.Reset() || !data->wake_.Reset()) {
      return false;
   }
   data->callback_ = callback;
   data->argument_ = argument;
   data->interval_ = (DWORD)intervalMs;
   data->alertable_ = alertable;
   data->deleted_ = false;
   try {
      data->thread_.reset(new std::thread(RtThreadData::Entry, data));
   } catch (const std::exception &) {
      // Out of threads or memory: an answer, not an exception across the boundary.
      data->thread_.reset();
      return false;
   }
   // The lock stays held until Start returns, so the loop's first step waits for it.
   data->wake_.Wait(RT_INFINITE);
   return true;
}

bool
RtThread::Stop(DWORD timeoutMs)
{
   if (RtThreadData *data = data_.Get()) {
      // The request stays set when the wait times out, so a later WaitForStop can still succeed.
      // Called from the callback, this answers false, but the loop ends at its next wait.
      data->stop_.Set();
   }
   return WaitForStop(timeoutMs);
}

bool
RtThread::Stop(DWORD timeoutMs, DWORD terminateTimeoutMs)
{
   return Stop(timeoutMs) || Terminate(terminateTimeoutMs);
}

bool
RtThread::WaitForStop(DWORD timeoutMs)
{
   RCPtr<RtThreadData> data = data_;
   if (!data) {
      return true;
   }
   RtMutexLock guard(data->lock_);
   if (!data->thread_) {
      return true;
   }
   // A thread cannot join itself, so its own callback gets false at once.
   if (data->threadId_.load() != 0 && data->thread_->get_id() == std::this_thread::get_id()) {
      return false;
   }
   // Run needs lock_ to reach exited_, so the lock is let go for the wait and taken back for the
   // guard to release.
   data->lock_.Release();
   int waited = data->exited_.Wait(timeoutMs);
   data->lock_.Acquire(RT_INFINITE);
   if (waited == RT_WAIT_TIMEOUT) {
      return false;
   }
   // Of two callers waiting together, the first joins and empties thread_; the second must find
   // that out here.
   if (data->thread_) {
      data->Join();
   }
   return true;
}

bool
RtThread::IsStopped()
{
   // Not a pure query: it joins a loop that has finished, as IsRunning does too.
   return WaitForStop(0);
}

bool
RtThread::IsRunning()
{
   return !WaitForStop(0);
}

// Ends no thread: it answers true only when there is none left to end.
bool
RtThread::Terminate(DWORD)
{
   RCPtr<RtThreadData> data = data_;
   if (!data) {
      return true;
   }
   std::string name;
   uint64_t threadId;
   {
      RtMutexLock guard(data->lock_);
      if (!data->thread_) {
         return true;
      }
      if (data->thread_->get_id() == std::this_thread::get_id()) {
         return false;
      }
      name = data->name_;
      threadId = data->threadId_.load();
   }
   if (IsLogLevelEnabled(LOGGER_WARN)) {
      LogPrintf("bool RtThread::Terminate(DWORD)", LOGGER_WARN, "Attempt to terminate thread %s(0x%08lX) not supported",
                name.c_str(), (unsigned long)threadId);
   }
   return false;
}

uint64_t
RtThread::GetThreadId() const
{
   RtThreadData *data = data_.Get();
   return data != nullptr ? data->threadId_.load() : 0;
}

bool
RtThread::IsCurrentThread() const
{
   RtThreadData *data = data_.Get();
   if (data == nullptr) {
      return false;
   }
   RtMutexLock guard(data->lock_);
   return data->thread_ && data->threadId_.load() != 0 && data->thread_->get_id() == std::this_thread::get_id();
}

void
RtThread::SetNextWait(DWORD ms)
{
   if (RtThreadData *data = data_.Get()) {
      RtMutexLock guard(data->lock_);
      // Only ever shortens: 200 and then 50 gives 50, and a later 100 is ignored. A wait already
      // under way keeps its length; Wake ends it.
      if (ms < data->nextWait_) {
         data->nextWait_ = ms;
      }
   }
}

void
RtThread::Wake()
{
   if (RtThreadData *data = data_.Get()) {
      data->wake_.Set();
   }
}

bool
RtThread::WaitForStopRequest(DWORD ms)
{
   RtThreadData *data = data_.Get();
   if (data == nullptr) {
      return true;
   }
   int woken = RtEvent::WaitForMultiple({&data->stop_, &data->wake_}, false, ms, data->alertable_, false);
   // A wake or a timeout gives false. A failed wait counts as a stop, so a callback that loops on
   // this call ends.
   return woken == 0 || woken == RT_WAIT_FAILED;
}

std::string
RtThread::GetName() const
{
   RtThreadData *data = data_.Get();
   if (data == nullptr) {
      return std::string();
   }
   RtMutexLock guard(data->lock_);
   return data->name_;
}

void
RtThread::SetName(const std::string &name)
{
   if (RtThreadData *data = data_.Get()) {
      RtMutexLock guard(data->lock_);
      data->name_ = name;
   }
}
