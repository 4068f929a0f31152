/*
 * RtEvent: an event with manual or automatic reset, a wait on one event and a
 * wait on a list of events. The handle shares one RtEventData with its
 * copies; the data is open while some handle refers to it, and once the last
 * handle goes every registered waiter is released with RT_WAIT_FAILED.
 *
 * An automatic-reset event goes to the earliest registered waiter that can
 * take it (and is cleared by it); set while nobody waits, it stays signalled
 * for the next wait. A manual-reset event releases every waiter and stays
 * signalled until Reset.
 */
#ifndef QV_OBJECT_RTEVENT_H
#define QV_OBJECT_RTEVENT_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "object/platform.h"
#include "object/rcObject.h"

/* Answers of the waits besides 0 (or the index of the signalled event). */
const int RT_WAIT_TIMEOUT = -1;
const int RT_WAIT_FAILED = -2;   // no data, or the data closed before or during the wait
const int RT_WAIT_ALERTED = -3;  // callers provide for it; no wait answers it

struct EventWaiter;

class RtEventData : public RCObject {
public:
   RtEventData(bool autoReset, bool signalled);

private:
   friend class RtEvent;
   friend struct EventWaiter;
   friend struct MultiEventWaiter;
   void Link(EventWaiter *waiter);
   void Unlink(EventWaiter *waiter);
   bool IsClosed() const { return openCount_ <= 0; }

   std::condition_variable wakeUp_;
   std::mutex mutex_;  // guards the fields below and the condition variable
   bool signalled_;
   bool autoReset_;
   std::atomic<int64_t> openCount_;  // handles; read by multi-wait tests of other events
   EventWaiter *first_;  // waiters in order of registration
   EventWaiter *last_;
   size_t waiterCount_;
};

class RtEvent : public RCObject {
public:
   /* The name is accepted and not kept. */
   RtEvent(bool manualReset, bool initialState, const char *name);
   RtEvent(const RtEvent &other);
   RtEvent(RtEvent &&other) noexcept;
   RtEvent &operator=(const RtEvent &other);
   RtEvent &operator=(RtEvent &&other);
   ~RtEvent() override;

   /* False without data or on closed data. */
   bool Set();
   bool Reset();
   /* 0 when the signal was taken, RT_WAIT_TIMEOUT, or RT_WAIT_FAILED. */
   int Wait(DWORD timeoutMs);
   bool IsValid() const;
   RtEventData *GetData() const { return data_.Get(); }
   /* The waits registered on the event's data right now (0 without data): lets a caller wait for a waiter. */
   size_t GetWaiterCount() const;

   /*
    * Waits for any (or, with waitAll, all) of the events. Any: the index of
    * the event whose signal was taken; the lowest signalled index wins and
    * only that event is cleared. All: 0 once every event is signalled, the
    * automatic-reset ones cleared together. RT_WAIT_TIMEOUT when nothing
    * completed; RT_WAIT_FAILED when an event has no data or closes. The two
    * trailing flags are accepted and not used.
    */
   static int WaitForMultiple(const std::vector<RtEvent *> &events, bool waitAll, DWORD timeoutMs, bool alertable,
                              bool flag);

private:
   void Close();

   RCPtr<RtEventData> data_;
};

#endif
