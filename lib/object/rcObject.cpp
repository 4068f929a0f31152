#include "object/rcObject.h"

#include <mutex>

/*
 * Created on first use and never destroyed: objects are released from exit
 * handlers and from threads still running while the process exits. It
 * guards the weak references only; counts are atomic.
 */
static std::recursive_mutex &
RefCountLock()
{
   static std::recursive_mutex *lock = new std::recursive_mutex;
   return *lock;
}

RCObject::RCObject() : count_(0), counted_(true), pooled_(false), weak_(nullptr) {}

RCObject::RCObject(bool counted)
   : count_(counted ? 0 : kUncounted), counted_(counted), pooled_(false), weak_(nullptr)
{
}

RCObject::RCObject(PooledRelease) : count_(0), counted_(true), pooled_(true), weak_(nullptr) {}

RCObject::RCObject(const RCObject &other)
   : count_(other.counted_ ? 0 : kUncounted), counted_(other.counted_), pooled_(other.pooled_), weak_(nullptr)
{
}

RCObject &
RCObject::operator=(const RCObject &)
{
   return *this;
}

RCObject::~RCObject()
{
   // Counted objects detached their weak reference in Release; members and
   // statics that are never released do it here. Nothing else may touch an
   // object while it is destroyed, so the pointer is read without the lock.
   if (weak_ != nullptr) {
      DetachWeakReference();
   }
}

WkReference *
RCObject::UnlinkWeakReference()
{
   WkReference *weak = weak_;
   if (weak != nullptr) {
      weak->target_ = nullptr;
      weak_ = nullptr;
   }
   return weak;
}

void
RCObject::DetachWeakReference()
{
   WkReference *weak;
   {
      std::lock_guard<std::recursive_mutex> guard(RefCountLock());
      weak = UnlinkWeakReference();
   }
   if (weak != nullptr) {
      weak->Release();
   }
}

int64_t
RCObject::ReleaseRare(int64_t count)
{
   if (count >= kUncountedFloor || count < 0) {
      // Uncounted, or a stray release of a count of 0: undo the decrement.
      count_.fetch_add(1, std::memory_order_relaxed);
      return 0;
   }
   if (count == 0) {
      // A weak reference is made only by a holder of a counted reference,
      // before its release: the count's ordering makes it visible here.
      if (pooled_ && weak_ == nullptr) {
         return ReturnToPool();
      }
      // The last reference: nothing can take another now, since weak
      // pointers do not lock a count of 0. Added rather than stored, so a
      // stray release racing this one still nets out.
      count_.fetch_add(kDyingMark, std::memory_order_relaxed);
      return Die();
   }
   if ((count & ~kHandedBack) == kDyingMark) {
      return HandBack();
   }
   return count & ~kHandedBack;
}

/*
 * Without the dying mark: the pool takes the object back inside
 * OnLastRelease, and another thread may hold it the moment it is back, so
 * nothing here touches it after the call.
 */
int64_t
RCObject::ReturnToPool()
{
   if (!OnLastRelease()) {
      delete this;
   }
   return 0;
}

int64_t
RCObject::HandBack()
{
   int64_t count = count_.load(std::memory_order_acquire);
   for (;;) {
      if ((count & ~kHandedBack) == kDyingMark) {
         // Still dying: leave word for the thread in OnLastRelease.
         if ((count & kHandedBack) != 0 ||
             count_.compare_exchange_weak(count, count | kHandedBack, std::memory_order_acq_rel)) {
            return kDyingMark;
         }
      } else if (count == 0) {
         // That thread finished before our release showed: this was the
         // last reference after all, so this thread asks.
         if (count_.compare_exchange_weak(count, kDyingMark, std::memory_order_acq_rel)) {
            return Die();
         }
      } else {
         // Someone holds a reference again; their last release asks.
         return count & ~kHandedBack;
      }
   }
}

int64_t
RCObject::Die()
{
   for (;;) {
      // Read without the lock: a weak reference is made only by a holder of a
      // counted reference, and not while the object dies, so every making of
      // one came before the release that brought this thread here (the
      // count's ordering carries it). Most objects never have one.
      if (weak_ != nullptr) {
         DetachWeakReference();
      }
      if (!OnLastRelease()) {
         delete this;
         return 0;
      }
      // Kept: back to the references that other threads took meanwhile (from
      // a pool the object put itself in). When all of them were dropped
      // again, the last drop found the object dying and handed it back: ask
      // once more, or the object would be kept by nobody.
      int64_t count = count_.load(std::memory_order_acquire);
      bool again = false;
      while (!again) {
         int64_t taken = (count & ~kHandedBack) - kDyingMark;
         if ((count & kHandedBack) != 0 && taken == 0) {
            again = count_.compare_exchange_weak(count, kDyingMark, std::memory_order_acq_rel);
         } else if (count_.compare_exchange_weak(count, taken, std::memory_order_acq_rel)) {
            return taken;
         }
      }
   }
}

bool
RCObject::AddRefIfAlive()
{
   int64_t count = count_.load(std::memory_order_relaxed);
   if (count >= kUncountedFloor) {
      return true;
   }
   do {
      if (count <= 0 || count > kDyingLimit) {
         return false;
      }
   } while (!count_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
   return true;
}

int64_t
RCObject::GetRefCount() const
{
   int64_t count = count_.load(std::memory_order_acquire);
   return count >= kUncountedFloor ? 0 : count & ~kHandedBack;
}

WkReference *
RCObject::GetWeakReference()
{
   std::lock_guard<std::recursive_mutex> guard(RefCountLock());
   if (IsDying(count_.load(std::memory_order_acquire))) {
      return nullptr;
   }
   if (weak_ == nullptr) {
      weak_ = CreateWeakReference();
      weak_->AddRef();
   }
   return weak_;
}

bool
RCObject::OnLastRelease()
{
   return false;
}

WkReference *
RCObject::CreateWeakReference()
{
   return new WkReference(this);
}

WkReference::WkReference(RCObject *target) : target_(target) {}

RCObject *
WkReference::LockTarget()
{
   // Under the lock the target cannot be deleted: its death detaches this
   // reference under the same lock first.
   std::lock_guard<std::recursive_mutex> guard(RefCountLock());
   if (target_ == nullptr || !target_->AddRefIfAlive()) {
      return nullptr;
   }
   return target_;
}
