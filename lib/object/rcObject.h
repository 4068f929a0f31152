/*
 * Intrusive reference counting, the ownership model of the object runtime.
 *
 * An RCObject starts with count 0. The count is one atomic word: AddRef and
 * Release are one locked instruction each, as cheap as a shared_ptr copy,
 * and an uncounted object is told by its count as well.
 * The weak reference's creation and detaching and the conversion of a weak
 * pointer into a strong one are serialised by one process-wide recursive lock
 * that is never destroyed, so they work until the process's very last
 * instruction. When Release takes the count from 1 to 0 the object is dying:
 * its weak reference is detached, OnLastRelease is asked (without the lock),
 * and the object is deleted unless it answers true.
 *
 * A count of 0 is final for weak pointers: they never lock an object that no
 * strong reference holds, so no count climbs back from 0 except through a
 * raw pointer its owner hands out on purpose (a pool that OnLastRelease
 * refilled).
 *
 * A pooled object (made with RCObject::PooledRelease) skips the dying mark: its
 * OnLastRelease runs at count 0 and must put the object back into its pool as
 * its very last touch of it, since the pool may hand it out again at once;
 * answering false deletes it. The pool hands it out with SetFirstReference.
 * One that has a weak reference dies the ordinary way.
 *
 * RCPtr<T> holds one counted reference. Assignments and moves exchange the
 * slot atomically, so two threads that assign the same slot each release
 * exactly the value they displaced; reading (copying) a slot while another
 * thread assigns it is not safe: guard such slots with a lock.
 *
 * WkPtr<T> holds the target's WkReference, never the target; Lock gives a
 * strong pointer, or an empty one once the target has started dying.
 * Uncounted targets always lock.
 */
#ifndef QV_OBJECT_RCOBJECT_H
#define QV_OBJECT_RCOBJECT_H

#include <stdint.h>

#include <atomic>
#include <type_traits>

#include "object/platform.h"

class WkReference;

class RCObject {
public:
   /* Count while the object dies; a count above kDyingLimit means dying. */
   static const int64_t kDyingMark = 0xDEAD00;
   static const int64_t kDyingLimit = 0xDEACFF;

   RCObject();
   /* An uncounted object: AddRef and Release neither count nor destroy. */
   explicit RCObject(bool counted);
   /* A copy starts afresh: count 0, no weak reference. */
   RCObject(const RCObject &other);
   RCObject &operator=(const RCObject &);
   virtual ~RCObject();

   /* The count after the call. */
   int64_t AddRef()
   {
      int64_t count = count_.fetch_add(1, std::memory_order_relaxed) + 1;
      if (__builtin_expect(count < kUncountedFloor, true)) {
         return count & ~kHandedBack;
      }
      count_.fetch_sub(1, std::memory_order_relaxed);
      return 0;
   }
   /* The count after the call; 0 when the object was deleted. A count of 0 stays 0. */
   int64_t Release()
   {
      // Nothing but the count is read: once it is decremented another
      // thread's release may delete the object.
      int64_t count = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
      // References remain and nothing dies: 1 <= count <= kDyingLimit.
      if (__builtin_expect((uint64_t)(count - 1) < (uint64_t)kDyingLimit, true)) {
         return count;
      }
      return ReleaseRare(count);
   }
   /* The current count (a snapshot). */
   int64_t GetRefCount() const;

   /*
    * The object's weak reference, created on the first call; null while the
    * object dies. The caller gets no reference of its own: wrap it in a WkPtr.
    */
   WkReference *GetWeakReference();

protected:
   /* Selects the pooled last release (above). */
   struct PooledRelease {};
   explicit RCObject(PooledRelease);

   /*
    * For a pool handing out an object that nobody references (count 0, not
    * dying, off every list another thread reads): the count becomes 1 without
    * a locked instruction. The caller adopts that reference.
    */
   void SetFirstReference() { count_.store(1, std::memory_order_relaxed); }

   /* Asked when the last reference goes: true keeps the object alive. */
   virtual bool OnLastRelease();
   /* Makes a new weak reference whose target is this object. */
   virtual WkReference *CreateWeakReference();

private:
   friend class WkReference;

   /*
    * Added to a dying count by the release that drops the last reference
    * taken during OnLastRelease, so that the thread which asked learns the
    * object needs asking again. Far above any count, below the sign bit.
    */
   static const int64_t kHandedBack = (int64_t)1 << 40;
   /*
    * The count of an uncounted object, so that AddRef and Release tell it
    * from the count alone. A count at or above kUncountedFloor is one: it
    * strays from kUncounted only by the calls under way, and far above
    * every counted value.
    */
   static const int64_t kUncounted = (int64_t)1 << 50;
   static const int64_t kUncountedFloor = (int64_t)1 << 49;
   static bool IsDying(int64_t count) { return count > kDyingLimit && count < kUncountedFloor; }

   /* Release past the common case; count is the value after the decrement. */
   int64_t ReleaseRare(int64_t count);
   /* A pooled object's last release, at count 0. */
   int64_t ReturnToPool();
   /* From the dying mark: detaches the weak reference and asks until the object is deleted or kept. */
   int64_t Die();
   /* A dying object's last taken reference went (count back at the mark). */
   int64_t HandBack();
   /* Adds a reference unless the count is 0 or dying; true for uncounted objects. */
   bool AddRefIfAlive();
   /* Caller holds the reference-count lock; answers the reference to release. */
   WkReference *UnlinkWeakReference();
   void DetachWeakReference();

   std::atomic<int64_t> count_;
   bool counted_;  // what copies start as; counting tells an uncounted object by its count
   bool pooled_;
   WkReference *weak_;
};

class WkReference : public RCObject {
public:
   explicit WkReference(RCObject *target);

   /* The target with one reference added for the caller; null once it dies or while its count is 0. */
   RCObject *LockTarget();

private:
   friend class RCObject;
   RCObject *target_;
};

/* Marks a raw pointer whose reference the RCPtr takes over instead of adding one. */
struct RCAdopt {};

template <class T>
class RCPtr {
public:
   RCPtr() : ptr_(nullptr) {}
   RCPtr(T *p) : ptr_(p)
   {
      if (p != nullptr) {
         p->AddRef();
      }
   }
   /* Takes over a reference the caller already holds. */
   RCPtr(T *p, RCAdopt) : ptr_(p) {}
   RCPtr(const RCPtr &other) : RCPtr(other.Get()) {}
   template <class U, class = std::enable_if_t<std::is_convertible<U *, T *>::value>>
   RCPtr(const RCPtr<U> &other) : RCPtr(static_cast<T *>(other.Get()))
   {
   }
   RCPtr(RCPtr &&other) noexcept : ptr_(other.Take()) {}
   /*
    * Between different types the pointer is converted with a run-time check.
    * When it fails the source keeps its reference and this pointer is empty.
    */
   template <class U>
   RCPtr(RCPtr<U> &&other) : ptr_(nullptr)
   {
      ptr_ = ConvertFrom(other);
   }
   /* Nothing may assign a pointer while it is destroyed, so no exchange is needed here. */
   virtual ~RCPtr()
   {
      if (ptr_ != nullptr) {
         ptr_->Release();
      }
   }

   RCPtr &operator=(T *p)
   {
      if (p != nullptr) {
         p->AddRef();
      }
      Replace(p);
      return *this;
   }
   RCPtr &operator=(const RCPtr &other) { return *this = other.Get(); }
   RCPtr &operator=(RCPtr &&other) noexcept
   {
      if (this != &other) {
         Replace(other.Take());
      }
      return *this;
   }
   template <class U>
   RCPtr &operator=(RCPtr<U> &&other)
   {
      Replace(ConvertFrom(other));
      return *this;
   }

   void Reset() { Replace(nullptr); }

   T *Get() const { return __atomic_load_n(&ptr_, __ATOMIC_ACQUIRE); }
   T *operator->() const { return Get(); }
   T &operator*() const { return *Get(); }
   explicit operator bool() const { return Get() != nullptr; }

   /* Empties the slot and hands its reference to the caller. */
   T *Take() { return AtomicExchangePointer(&ptr_, (T *)nullptr); }

private:
   template <class U>
   static T *ConvertFrom(RCPtr<U> &other)
   {
      U *held = other.Get();
      if (held == nullptr) {
         return nullptr;
      }
      T *converted = dynamic_cast<T *>(static_cast<RCObject *>(held));
      if (converted == nullptr) {
         return nullptr;
      }
      U *taken = other.Take();
      if (taken != held) {
         // Another thread replaced the source meanwhile: convert what came out.
         converted = taken == nullptr ? nullptr : dynamic_cast<T *>(static_cast<RCObject *>(taken));
         if (converted == nullptr && taken != nullptr) {
            taken->Release();
         }
      }
      return converted;
   }

   void Replace(T *p)
   {
      T *old = AtomicExchangePointer(&ptr_, p);
      if (old != nullptr) {
         old->Release();
      }
   }

   T *ptr_;
};

template <class T, class U>
inline bool
operator==(const RCPtr<T> &a, const RCPtr<U> &b)
{
   return a.Get() == b.Get();
}

template <class T, class U>
inline bool
operator!=(const RCPtr<T> &a, const RCPtr<U> &b)
{
   return a.Get() != b.Get();
}

template <class T>
class WkPtr : public RCPtr<WkReference> {
public:
   WkPtr() {}
   explicit WkPtr(T *object) : RCPtr<WkReference>(object != nullptr ? object->GetWeakReference() : nullptr) {}
   WkPtr(const WkPtr &) = default;
   WkPtr &operator=(const WkPtr &) = default;
   ~WkPtr() override {}

   /* A strong pointer to the target, or an empty one when it is dead, dying or not referenced. */
   RCPtr<T> Lock() const
   {
      WkReference *ref = Get();
      RCObject *target = ref != nullptr ? ref->LockTarget() : nullptr;
      if (target == nullptr) {
         return RCPtr<T>();
      }
      T *typed = dynamic_cast<T *>(target);
      if (typed == nullptr) {
         target->Release();
         return RCPtr<T>();
      }
      return RCPtr<T>(typed, RCAdopt());
   }
};

#endif
