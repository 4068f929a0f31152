/*
 * Passes poll operations on to a function table reached through one atomic pointer, which
 * Poll_InstallImpl sets and Poll_Exit clears. The operations hand their arguments to the matching
 * slot unchanged and keep no record of registrations. The timer and device-read helpers only
 * choose the class set, flags and type, then go through the general add and remove calls.
 */
#include "pollDefault/poll.h"

#include <atomic>

static std::atomic<const PollImpl *> installedImpl{nullptr};

static inline const PollImpl *
PollImplOf(void)
{
   // Pairs with the release store in Poll_InstallImpl: a thread that sees the pointer also sees
   // the contents of the table.
   return installedImpl.load(std::memory_order_acquire);
}

void
Poll_InstallImpl(const PollImpl *impl)
{
   // The table is already visible while init runs, so installation has to finish before other
   // threads use the loop.
   installedImpl.store(impl, std::memory_order_release);
   impl->init();
}

bool
Poll_IsInstalled(void)
{
   return PollImplOf() != nullptr;
}

void
Poll_Exit(void)
{
   const PollImpl *impl = PollImplOf();
   if (impl != nullptr) {
      // Runs while the table is still installed; the pointer is cleared only afterwards, which
      // makes a repeated Poll_Exit do nothing.
      impl->exit();
      installedImpl.store(nullptr, std::memory_order_release);
   }
}

void
Poll_Loop(bool loop, const bool *exitFlag, uint32_t pollClass, int64_t timeoutMicros)
{
   PollImplOf()->loop(loop, exitFlag, pollClass, timeoutMicros);
}

void
Poll_RunLoop(bool loop, const bool *exitFlag, uint32_t pollClass)
{
   Poll_Loop(loop, exitFlag, pollClass, POLL_RUN_LOOP_TIMEOUT);
}

int
Poll_AddCallback(PollClassSet classSet, PollFlags flags, PollerFunction callback, void *clientData,
                 PollEventType type, int64_t info, MXUserRecLock *lock)
{
   return PollImplOf()->addCallback(classSet, flags, callback, clientData, type, info, lock);
}

bool
Poll_RemoveCallback(PollClassSet classSet, PollFlags flags, PollerFunction callback, void *clientData,
                    PollEventType type)
{
   return PollImplOf()->removeCallback(classSet, flags, callback, clientData, type);
}

bool
Poll_RemoveCallbackReturnData(PollClassSet classSet, PollFlags flags, PollerFunction callback, PollEventType type,
                              void **clientData)
{
   return PollImplOf()->removeCallbackReturnData(classSet, flags, callback, type, clientData);
}

bool
Poll_ImplQuery(void)
{
   return PollImplOf()->implQuery();
}

void
Poll_NotifyChange(PollClassSet classSet)
{
   PollImplOf()->notifyChange(classSet);
}

// Adds and removals share this because a removal compares flags exactly. A periodic timer has 0x3
// and a single one 0x2, so removing with the other periodic value does not match.
static inline PollFlags
PollShorthandFlags(bool periodic)
{
   return POLL_FLAG_SHORTHAND | (periodic ? POLL_FLAG_PERIODIC : 0);
}

int
Poll_AddTimer(PollerFunction callback, void *clientData, int64_t delayMicros, bool periodic, MXUserRecLock *lock)
{
   return Poll_AddCallback(POLL_CS_MAIN, PollShorthandFlags(periodic), callback, clientData, POLL_REALTIME,
                           delayMicros, lock);
}

bool
Poll_RemoveTimer(PollerFunction callback, void *clientData, bool periodic)
{
   return Poll_RemoveCallback(POLL_CS_MAIN, PollShorthandFlags(periodic), callback, clientData, POLL_REALTIME);
}

int
Poll_AddDeviceRead(PollerFunction callback, void *clientData, int fd, bool periodic)
{
   return Poll_AddCallback(POLL_CS_MAIN, PollShorthandFlags(periodic) | POLL_FLAG_READ, callback, clientData,
                           POLL_DEVICE, fd, nullptr);
}

bool
Poll_RemoveDeviceRead(PollerFunction callback, void *clientData, bool periodic)
{
   // The descriptor is not part of the match. If one callback and client data were added with
   // equal flags for two descriptors, the default implementation removes the newer registration.
   return Poll_RemoveCallback(POLL_CS_MAIN, PollShorthandFlags(periodic) | POLL_FLAG_READ, callback, clientData,
                              POLL_DEVICE);
}
