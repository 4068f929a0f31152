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

static struct timespec
MonotonicDeadline(DWORD ms)
{
   struct timespec deadline;
   clock_gettime(CLOCK_MONOTONIC, &deadline);
   deadline.tv_sec += ms / 1000;
   deadline.tv_nsec += (long)(ms % 1000) * 1000000L;
   if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec++;
      deadline.tv_nsec -= 1000000000L;
   }
   return deadline;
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
      if (timeoutMs != RT_INFINITE) {
         struct timespec deadline = MonotonicDeadline(timeoutMs);
         rc = pthread_mutex_clocklock(&data->lock_, CLOCK_MONOTONIC, &deadline);
      } else {
         struct timespec deadline = MonotonicDeadline(gDeadlockWarningMs.load());
         rc = pthread_mutex_clocklock(&data->lock_, CLOCK_MONOTONIC, &deadline);
         if (rc == ETIMEDOUT) {
            WarnPossibleDeadlock(this, data->ownerId_.load(std::memory_order_relaxed));
            rc = pthread_mutex_lock(&data->lock_);
         }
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
