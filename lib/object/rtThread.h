/*
 * RtThread: a named worker thread that runs a callback in a loop, waiting a
 * fixed interval between passes, until the callback answers false, Stop is
 * asked or the RtThread object is destroyed.
 *
 * The state lives in an RtThreadData that the running thread holds too, so
 * the RtThread may be destroyed while its thread runs: the thread is then
 * detached and ends after its current pass ("was deleted"). A thread that
 * ended stays joinable until WaitForStop (also through Stop, IsRunning or
 * IsStopped) joins it; only then can Start run it again. No wait ever joins
 * the calling thread itself.
 *
 * The thread logs its start and end through the object log, so Stop and
 * WaitForStop must not be called with the log mutex held.
 */
#ifndef QV_OBJECT_RTTHREAD_H
#define QV_OBJECT_RTTHREAD_H

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "object/platform.h"
#include "object/rcObject.h"
#include "object/rtEvent.h"
#include "object/rtMutex.h"

class RtThread;

/*
 * One pass of the thread: true runs another pass. The RtThread may already be
 * gone when the callback runs after its owner's destruction: do not use it then.
 */
typedef bool (*RtThreadCallback)(void *argument, RtThread *thread);

class RtThreadData : public RCObject {
public:
   RtThreadData(const std::string &name, RtThread *owner);

   /* The loop of the running thread. */
   void Run();
   /* Both log "is not joinable" when the system thread cannot be detached or joined. Lock held. */
   void Detach();
   void Join();

private:
   friend class RtThread;
   static void Entry(RCPtr<RtThreadData> data);
   void EndSystemThread(bool join);

   std::string name_;
   RtThreadCallback callback_;
   void *argument_;
   DWORD interval_;
   DWORD nextWait_;
   bool alertable_;
   std::atomic<uint64_t> threadId_;  // written by the new thread while Start holds the lock
   std::unique_ptr<std::thread> thread_;
   RtThread *owner_;
   bool deleted_;
   RtEvent wake_;    // automatic: the started signal of Start and the early-wake signal
   RtEvent stop_;    // manual
   RtEvent exited_;  // manual
   RtMutex lock_;    // guards the fields above
};

class RtThread : public RCObject {
public:
   explicit RtThread(const std::string &name);
   /* Named "0x<address of this object>". */
   RtThread();
   RtThread(RtThread &&other) noexcept;
   RtThread &operator=(RtThread &&other) noexcept;
   ~RtThread() override;

   /*
    * Starts the thread and returns once it runs. False for a null callback,
    * a thread whose previous run was not joined, or when the system thread
    * cannot be made.
    */
   bool Start(RtThreadCallback callback, void *argument, int32_t intervalMs, bool alertable);
   /* Asks the thread to stop, then WaitForStop (timeoutMs). */
   bool Stop(DWORD timeoutMs);
   /* Stop (timeoutMs); when that fails, Terminate (terminateTimeoutMs). */
   bool Stop(DWORD timeoutMs, DWORD terminateTimeoutMs);
   /*
    * True when no system thread exists or it ended within the time and was
    * joined; false on a time-out or when called on the thread itself.
    */
   bool WaitForStop(DWORD timeoutMs);
   bool IsStopped();
   bool IsRunning();
   /* Forcible termination is not supported: false (with a WARN line) while a thread exists. */
   bool Terminate(DWORD timeoutMs);

   uint64_t GetThreadId() const;
   bool IsCurrentThread() const;
   /* Lowers the next wait to ms when that is shorter. */
   void SetNextWait(DWORD ms);
   /* Ends the current wait early. */
   void Wake();
   /* Waits as the loop does; true when the stop event (or a failure) ended the wait. */
   bool WaitForStopRequest(DWORD ms);

   std::string GetName() const;
   void SetName(const std::string &name);

   RtEvent &GetWakeEvent() { return data_->wake_; }
   RtEvent &GetStopEvent() { return data_->stop_; }
   RtEvent &GetExitedEvent() { return data_->exited_; }
   RtMutex &GetLock() { return data_->lock_; }

private:
   static void MarkDeleted(RCPtr<RtThreadData> data);

   RCPtr<RtThreadData> data_;
};

#endif
