#include "object/rcObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

/* Counts its destructions, so a test sees exactly when (and how often) it died. */
class Counted : public RCObject {
public:
   explicit Counted(std::atomic<int> *deaths) : deaths_(deaths) {}
   ~Counted() override
   {
      alive_.store(false);
      deaths_->fetch_add(1);
   }
   std::atomic<bool> alive_{true};

private:
   std::atomic<int> *deaths_;
};

class Other : public RCObject {};

/* Answers true on its last release and asks for a weak reference meanwhile. */
class Kept : public RCObject {
public:
   int lastReleases = 0;
   WkReference *weakSeenDying = reinterpret_cast<WkReference *>(1);

protected:
   bool OnLastRelease() override
   {
      lastReleases++;
      weakSeenDying = GetWeakReference();
      return true;
   }
};

/* Goes back to its pool on the last release instead of dying. */
class Pooled : public RCObject {
public:
   Pooled(std::mutex *lock, std::vector<Pooled *> *pool, bool *deleted) : lock_(lock), pool_(pool), deleted_(deleted)
   {
   }
   ~Pooled() override { *deleted_ = true; }

protected:
   bool OnLastRelease() override
   {
      std::lock_guard<std::mutex> guard(*lock_);
      pool_->push_back(this);
      return true;
   }

private:
   std::mutex *lock_;
   std::vector<Pooled *> *pool_;
   bool *deleted_;
};

/* The last object of a pool, taken under its lock; null when the pool is empty. */
template <class T>
T *
TakeFromPool(std::mutex &lock, std::vector<T *> &pool)
{
   std::lock_guard<std::mutex> guard(lock);
   if (pool.empty()) {
      return nullptr;
   }
   T *taken = pool.back();
   pool.pop_back();
   return taken;
}

}  // namespace

TEST(RCObject, CountsFromZeroAndDiesOnTheLastRelease)
{
   std::atomic<int> deaths{0};
   Counted *object = new Counted(&deaths);
   EXPECT_EQ(0, object->GetRefCount());
   EXPECT_EQ(0, object->Release());  // a stray release at 0 does not destroy
   EXPECT_EQ(0, deaths.load());
   EXPECT_EQ(1, object->AddRef());
   EXPECT_EQ(2, object->AddRef());
   EXPECT_EQ(1, object->Release());
   EXPECT_EQ(0, object->Release());
   EXPECT_EQ(1, deaths.load());
}

TEST(RCObject, AnUncountedObjectIsNeverCountedNorDestroyed)
{
   std::atomic<int> deaths{0};
   {
      class Member : public RCObject {
      public:
         Member() : RCObject(false) {}
      } member;
      EXPECT_EQ(0, member.AddRef());
      EXPECT_EQ(0, member.Release());
      WkPtr<RCObject> weak(&member);
      EXPECT_TRUE(weak.Lock());
   }
   EXPECT_EQ(0, deaths.load());
}

TEST(RCObject, OnLastReleaseThatKeepsLeavesTheObjectReusable)
{
   Kept *object = new Kept;
   WkPtr<Kept> weak(object);
   object->AddRef();
   EXPECT_EQ(0, object->Release());
   EXPECT_EQ(1, object->lastReleases);
   EXPECT_EQ(nullptr, object->weakSeenDying);  // dying objects hand out no weak reference
   EXPECT_FALSE(weak.Lock());                 // the old weak reference was detached
   EXPECT_EQ(1, object->AddRef());
   EXPECT_EQ(0, object->Release());
   EXPECT_EQ(2, object->lastReleases);
   delete object;
}

TEST(RCObject, WeakReferenceIsSharedAndCountedPerWeakPointer)
{
   std::atomic<int> deaths{0};
   RCPtr<Counted> strong(new Counted(&deaths));
   WkReference *ref = strong->GetWeakReference();
   EXPECT_EQ(ref, strong->GetWeakReference());
   EXPECT_EQ(1, ref->GetRefCount());  // the object's own reference
   WkPtr<Counted> a(strong.Get());
   WkPtr<Counted> b(a);
   EXPECT_EQ(3, ref->GetRefCount());
   EXPECT_EQ(strong.Get(), a.Lock().Get());
   strong.Reset();
   EXPECT_EQ(1, deaths.load());
   EXPECT_FALSE(a.Lock());
   EXPECT_FALSE(b.Lock());
   EXPECT_EQ(2, ref->GetRefCount());  // outlives its target while weak pointers hold it
}

TEST(RCObject, WeakPointerNeverLocksAnObjectThatNoStrongReferenceHolds)
{
   // As with std::weak_ptr, a count of 0 is final for weak pointers: a lock
   // would otherwise race the last release into reviving a dying object.
   std::atomic<int> deaths{0};
   Counted *object = new Counted(&deaths);
   WkPtr<Counted> weak(object);
   EXPECT_FALSE(weak.Lock());
   EXPECT_EQ(0, object->GetRefCount());
   RCPtr<Counted> strong(object);
   EXPECT_EQ(object, weak.Lock().Get());
   EXPECT_EQ(1, object->GetRefCount());
   strong.Reset();
   EXPECT_EQ(1, deaths.load());
   EXPECT_FALSE(weak.Lock());
}

TEST(RCPtr, AssignmentKeepsCountsRight)
{
   std::atomic<int> deaths{0};
   Counted *first = new Counted(&deaths);
   RCPtr<Counted> p(first);
   RCPtr<Counted> &same = p;
   p = same;  // self-assignment: add first, then release the displaced one
   EXPECT_EQ(1, first->GetRefCount());
   RCPtr<Counted> q(p);
   EXPECT_EQ(2, first->GetRefCount());
   q = new Counted(&deaths);
   EXPECT_EQ(1, first->GetRefCount());
   RCPtr<Counted> moved(std::move(q));
   EXPECT_FALSE(q);
   EXPECT_EQ(1, moved->GetRefCount());
   moved = std::move(p);
   EXPECT_EQ(1, deaths.load());
   EXPECT_EQ(first, moved.Get());
   moved.Reset();
   EXPECT_EQ(2, deaths.load());
}

TEST(RCPtr, ConvertingMoveChecksTheTypeAndLosesNoReference)
{
   std::atomic<int> deaths{0};
   RCPtr<RCObject> base(new Counted(&deaths));
   RCPtr<Other> wrong(std::move(base));
   EXPECT_FALSE(wrong);
   ASSERT_TRUE(base);  // a failed conversion leaves the source holding its reference
   EXPECT_EQ(1, base->GetRefCount());
   RCPtr<Counted> right(std::move(base));
   EXPECT_FALSE(base);
   ASSERT_TRUE(right);
   EXPECT_EQ(1, right->GetRefCount());
   right.Reset();
   EXPECT_EQ(1, deaths.load());
}

TEST(RCObject, ThreadsTakeAndDropReferencesWhileTheObjectDies)
{
   // Every thread copies strong pointers and converts weak ones while the
   // owner drops the last strong reference: exactly one destruction, and no
   // weak conversion ever yields a dead object.
   for (int round = 0; round < 20; round++) {
      std::atomic<int> deaths{0};
      RCPtr<Counted> owner(new Counted(&deaths));
      WkPtr<Counted> weak(owner.Get());
      std::atomic<bool> go{false};
      std::atomic<int> revived{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; t++) {
         RCPtr<Counted> mine = owner;
         threads.emplace_back([&, mine]() mutable {
            while (!go.load()) {
            }
            for (int i = 0; i < 2000; i++) {
               RCPtr<Counted> copy = mine;
               RCPtr<Counted> locked = weak.Lock();
               if (locked && !locked->alive_.load()) {
                  revived++;
               }
            }
            mine.Reset();
            for (int i = 0; i < 200; i++) {
               RCPtr<Counted> locked = weak.Lock();
               if (locked && !locked->alive_.load()) {
                  revived++;
               }
            }
         });
      }
      owner.Reset();
      go.store(true);
      for (std::thread &thread : threads) {
         thread.join();
      }
      EXPECT_EQ(1, deaths.load());
      EXPECT_EQ(0, revived.load());
      EXPECT_FALSE(weak.Lock());
   }
}

TEST(RCObject, KeptObjectIsTakenFromItsPoolByOtherThreads)
{
   // A pooled object goes back to its pool on the last release and is
   // handed out again by other threads; it is never deleted.
   std::mutex lock;
   std::vector<Pooled *> pool;
   bool deleted = false;
   Pooled *object = new Pooled(&lock, &pool, &deleted);
   pool.push_back(object);
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
         for (int i = 0; i < 5000; i++) {
            Pooled *taken = TakeFromPool(lock, pool);
            if (taken != nullptr) {
               RCPtr<Pooled> use(taken);
               RCPtr<Pooled> copy(use);
            }
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   EXPECT_FALSE(deleted);
   ASSERT_EQ(1u, pool.size());
   EXPECT_EQ(0, object->GetRefCount());
   delete object;
}

namespace {

/*
 * Released the pooled way: back into its pool at count 0, handed out again
 * with SetFirstReference. It records the count its last release saw.
 */
class PoolReturned : public RCObject {
public:
   PoolReturned(std::mutex *lock, std::vector<PoolReturned *> *pool, bool keep)
      : RCObject(RCObject::PooledRelease()), lock_(lock), pool_(pool), keep_(keep)
   {
   }
   ~PoolReturned() override { deleted->store(true); }

   /* Taken off the pool by one thread only: the first reference needs no locked add. */
   static RCPtr<PoolReturned> HandOut(PoolReturned *object)
   {
      object->SetFirstReference();
      return RCPtr<PoolReturned>(object, RCAdopt());
   }

   std::atomic<bool> *deleted = nullptr;
   std::atomic<int64_t> countSeen{-1};

protected:
   bool OnLastRelease() override
   {
      countSeen.store(GetRefCount());
      if (!keep_) {
         return false;
      }
      std::lock_guard<std::mutex> guard(*lock_);
      pool_->push_back(this);
      return true;
   }

private:
   std::mutex *lock_;
   std::vector<PoolReturned *> *pool_;
   bool keep_;
};

}  // namespace

TEST(RCObject, PooledReleaseGoesBackAtCountZeroAndIsHandedOutAgain)
{
   std::mutex lock;
   std::vector<PoolReturned *> pool;
   std::atomic<bool> deleted{false};
   PoolReturned *object = new PoolReturned(&lock, &pool, true);
   object->deleted = &deleted;
   pool.push_back(object);
   std::vector<std::thread> threads;
   std::atomic<int> wrongStart{0};
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
         for (int i = 0; i < 5000; i++) {
            PoolReturned *taken = TakeFromPool(lock, pool);
            if (taken != nullptr) {
               RCPtr<PoolReturned> use = PoolReturned::HandOut(taken);
               if (use->GetRefCount() != 1) {
                  wrongStart++;
               }
               RCPtr<PoolReturned> copy(use);
            }
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   EXPECT_FALSE(deleted.load());
   EXPECT_EQ(0, wrongStart.load());
   EXPECT_EQ(0, object->countSeen.load()) << "the last release saw a dying mark";
   ASSERT_EQ(1u, pool.size());
   EXPECT_EQ(0, object->GetRefCount());
   delete object;
}

TEST(RCObject, PooledReleaseDeletesWhenRefusedAndDiesNormallyWithAWeakReference)
{
   std::mutex lock;
   std::vector<PoolReturned *> pool;
   std::atomic<bool> deleted{false};
   {
      PoolReturned *refused = new PoolReturned(&lock, &pool, false);
      refused->deleted = &deleted;
      RCPtr<PoolReturned> held = PoolReturned::HandOut(refused);
   }
   EXPECT_TRUE(deleted.load()) << "answering false deletes a pooled object";

   // With a weak reference the ordinary death runs: the weak reference is
   // detached, and the object is kept at count 0 for its pool all the same.
   deleted.store(false);
   PoolReturned *watched = new PoolReturned(&lock, &pool, true);
   watched->deleted = &deleted;
   WkPtr<PoolReturned> weak;
   {
      RCPtr<PoolReturned> held = PoolReturned::HandOut(watched);
      weak = WkPtr<PoolReturned>(watched);
      EXPECT_TRUE(weak.Lock());
   }
   EXPECT_FALSE(deleted.load());
   EXPECT_FALSE(weak.Lock());
   const int64_t dyingLimit = RCObject::kDyingLimit;
   EXPECT_GT(watched->countSeen.load(), dyingLimit) << "not the ordinary death";
   ASSERT_EQ(1u, pool.size());
   EXPECT_EQ(0, watched->GetRefCount());
   delete watched;
}
