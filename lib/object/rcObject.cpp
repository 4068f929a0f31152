#include "object/rcObject.h"

#include <mutex>

/*
 * Created on first use and never destroyed: objects are released from exit
 * handlers and from threads still running while the process exits.
 */
static std::recursive_mutex &
RefCountLock()
{
   static std::recursive_mutex *lock = new std::recursive_mutex;
   return *lock;
}

RCObject::RCObject() : count_(0), counted_(true), weak_(nullptr), releasedWhileDying_(false) {}

RCObject::RCObject(bool counted) : count_(0), counted_(counted), weak_(nullptr), releasedWhileDying_(false) {}

RCObject::RCObject(const RCObject &other) : count_(0), counted_(other.counted_), weak_(nullptr), releasedWhileDying_(false)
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
   // statics that are never released do it here.
   DetachWeakReference();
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
RCObject::AddRef()
{
   if (!counted_) {
      return count_;
   }
   std::lock_guard<std::recursive_mutex> guard(RefCountLock());
   return ++count_;
}

int64_t
RCObject::Release()
{
   if (!counted_) {
      return count_;
   }
   WkReference *weak;
   {
      std::lock_guard<std::recursive_mutex> guard(RefCountLock());
      if (count_ == 0) {
         return 0;
      }
      if (--count_ > 0) {
         if (count_ == kDyingMark) {
            releasedWhileDying_ = true;
         }
         return count_;
      }
      count_ = kDyingMark;
      releasedWhileDying_ = false;
      weak = UnlinkWeakReference();
   }
   if (weak != nullptr) {
      weak->Release();
   }
   for (;;) {
      if (!OnLastRelease()) {
         delete this;
         return 0;
      }
      std::lock_guard<std::recursive_mutex> guard(RefCountLock());
      count_ -= kDyingMark;
      // A reference that another thread took during OnLastRelease (from a
      // pool the object put itself in) and has dropped again was the last
      // one too: ask once more, or the object would be kept by nobody.
      bool askAgain = count_ == 0 && releasedWhileDying_;
      releasedWhileDying_ = false;
      if (!askAgain) {
         return count_;
      }
      count_ = kDyingMark;
   }
}

int64_t
RCObject::GetRefCount() const
{
   std::lock_guard<std::recursive_mutex> guard(RefCountLock());
   return count_;
}

WkReference *
RCObject::GetWeakReference()
{
   std::lock_guard<std::recursive_mutex> guard(RefCountLock());
   if (count_ > kDyingLimit) {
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
   std::lock_guard<std::recursive_mutex> guard(RefCountLock());
   if (target_ != nullptr) {
      target_->AddRef();
   }
   return target_;
}
