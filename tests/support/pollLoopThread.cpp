#include "support/pollLoopThread.h"

#include "pollDefault/poll.h"
#include "pollDefault/pollDefault.h"

/* Passes this short let the destructor end the loop quickly. */
static const int64_t kPassMicros = 20000;

PollLoopThread::PollLoopThread()
{
   if (!Poll_IsInstalled()) {
      PollDefault_Install(nullptr);
   }
   thread_ = std::thread([this] { Poll_Loop(true, &exit_, 0, kPassMicros); });
}

PollLoopThread::~PollLoopThread()
{
   __atomic_store_n(&exit_, true, __ATOMIC_RELEASE);
   Poll_NotifyChange(POLL_CS_MAIN);
   thread_.join();
}
