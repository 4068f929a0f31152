/*
 * RtSpinLock: a lock for critical sections of a few dozen instructions that
 * never block, nest or log, taken so often that an RtMutex's bookkeeping
 * (owner, depth, deadlock watch) would cost more than the section itself.
 *
 * Acquire is one atomic exchange and Release one plain store. A waiter spins
 * briefly, then yields its processor so that a holder that was preempted can
 * finish, and on a long wait sleeps between tries. Not recursive, no owner
 * is recorded: the holder must release it on the thread that took it.
 */
#ifndef QV_OBJECT_RTSPINLOCK_H
#define QV_OBJECT_RTSPINLOCK_H

#include <atomic>

class RtSpinLock {
public:
   RtSpinLock() : held_(false) {}
   RtSpinLock(const RtSpinLock &) = delete;
   RtSpinLock &operator=(const RtSpinLock &) = delete;

   void Acquire()
   {
      if (__builtin_expect(!held_.exchange(true, std::memory_order_acquire), true)) {
         return;
      }
      AcquireContended();
   }
   void Release() { held_.store(false, std::memory_order_release); }

private:
   void AcquireContended();

   std::atomic<bool> held_;
};

#endif
