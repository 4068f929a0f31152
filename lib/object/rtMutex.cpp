#include "object/rtMutex.h"

#include <errno.h>
#include <time.h>

#include "log/log.h"
#include "misc/thread.h"
#include "object/objectLog.h"

static std::atomic<DWORD> gDeadlockWarningMs{RT_MUTEX_DEADLOCK_WARNING_MS};

void
RtMutex_SetDeadlockWarningDelayForTest(DWORD ms)
{
   gDeadlockWarningMs.store(ms);
}

static int64_t
MonotonicNanos()
{
   struct timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

/*
 * Locks with a deadline on the monotonic clock. The wait itself runs on the
 * wall clock (pthread_mutex_timedlock, which the sanitizers understand) and
 * starts again with what is left whenever that clock jumps.
 */
static int
LockUntil(pthread_mutex_t *lock, int64_t deadlineNanos)
{
   for (;;) {
      int64_t left = deadlineNanos - MonotonicNanos();
      if (left <= 0) {
         return pthread_mutex_trylock(lock) == 0 ? 0 : ETIMEDOUT;
      }
      struct timespec until;
      clock_gettime(CLOCK_REALTIME, &until);
      int64_t nanos = until.tv_nsec + left;
      until.tv_sec += nanos / 1000000000;
      until.tv_nsec = nanos % 1000000000;
      int rc = pthread_mutex_timedlock(lock, &until);
      if (rc != ETIMEDOUT) {
         return rc;
      }
   }
}

RtMutexData::RtMutexData() : owner_(0), ownerId_(0), depth_(0)
{
   pthread_mutex_init(&lock_, nullptr);
}

RtMutexData::~RtMutexData()
{
   pthread_mutex_destroy(&lock_);
}

RtMutex::RtMutex(bool initialOwner, const char *) : data_(new RtMutexData)
{
   if (initialOwner) {
      Acquire(RT_INFINITE);
   }
}

RtMutex::RtMutex(const RtMutex &other) : RCObject(other), data_(other.data_) {}

RtMutex::RtMutex(RtMutex &&other) noexcept : RCObject(other), data_(std::move(other.data_)) {}

RtMutex &
RtMutex::operator=(const RtMutex &other)
{
   data_ = other.data_;
   return *this;
}

RtMutex &
RtMutex::operator=(RtMutex &&other) noexcept
{
   data_ = std::move(other.data_);
   return *this;
}

RtMutex::~RtMutex() {}

bool
RtMutex::IsValid() const
{
   return data_.Get() != nullptr;
}

/*
 * The warning for the log mutex itself goes to the system log facility: the
 * object log would wait for the very mutex it warns about.
 */
static void
WarnPossibleDeadlock(const RtMutex *mutex, uint64_t ownerId)
{
   static const char *const kFormat = "Possible deadlock trying to acquire lock 0x%p held by thread 0x%08lX";
   if (mutex == &GetLogMutex()) {
      Log_Warning("bool RtMutex::Acquire(DWORD): Possible deadlock trying to acquire lock 0x%p held by thread "
                  "0x%08lX\n",
                  (const void *)mutex, (unsigned long)ownerId);
   } else if (IsLogLevelEnabled(LOGGER_WARN)) {
      LogPrintf("bool RtMutex::Acquire(DWORD)", LOGGER_WARN, kFormat, (const void *)mutex, (unsigned long)ownerId);
   }
}

bool
RtMutex::Acquire(DWORD timeoutMs)
{
   // The handle keeps its data for its whole life, so no reference is taken
   // here: this is the hot path of every log line.
   RtMutexData *data = data_.Get();
   if (data == nullptr) {
      return false;
   }
   unsigned long self = Thread_CurrentId();
   if (data->owner_.load(std::memory_order_relaxed) == self) {
      data->depth_++;
      return true;
   }
   int rc = pthread_mutex_trylock(&data->lock_);
   if (rc == EBUSY && timeoutMs != 0) {
      DWORD limit = timeoutMs != RT_INFINITE ? timeoutMs : gDeadlockWarningMs.load();
      rc = LockUntil(&data->lock_, MonotonicNanos() + (int64_t)limit * 1000000);
      if (timeoutMs == RT_INFINITE && rc == ETIMEDOUT) {
         WarnPossibleDeadlock(this, data->ownerId_.load(std::memory_order_relaxed));
         rc = pthread_mutex_lock(&data->lock_);
      }
   }
   if (rc != 0) {
      return false;
   }
   data->owner_.store(self, std::memory_order_relaxed);
   data->ownerId_.store(CurrentThreadId(), std::memory_order_relaxed);
   data->depth_ = 1;
   return true;
}

bool
RtMutex::Release()
{
   RtMutexData *data = data_.Get();
   if (data == nullptr || data->owner_.load(std::memory_order_relaxed) != Thread_CurrentId()) {
      return false;
   }
   if (--data->depth_ == 0) {
      data->owner_.store(0, std::memory_order_relaxed);
      data->ownerId_.store(0, std::memory_order_relaxed);
      pthread_mutex_unlock(&data->lock_);
   }
   return true;
}
