/*
 * Keeps the process's session type, a timer per resolved session id and the registry of SIDs. The
 * timers are made on first use and then read or restarted through RtElapsedTimer. The registry
 * holds each SID twice, by pair and by SID, and its functions hold one lock for their whole body
 * so that no caller sees one map changed without the other.
 */
#include "object/sessionUtils.h"

#include <stdio.h>

#include <map>
#include <utility>

#include "object/objectLog.h"
#include "object/platform.h"
#include "object/rtMutex.h"
#include "object/rtTimer.h"

namespace SessionUtils {

namespace {

typedef std::pair<uint32_t, uintptr_t> SessionPair;  // (session id, context)

/* The registry's maps are kept as mirror images, under its lock. */
struct SidRegistry {
   RtMutex lock{false, ""};
   std::map<SessionPair, uint32_t> forward;
   std::map<uint32_t, SessionPair> reverse;
};

/* Never destroyed: other threads may still use them while the process exits. */
SidRegistry &
Registry()
{
   // The function-local static is initialised once, even when several threads make the first call
   // together.
   static SidRegistry *registry = new SidRegistry;
   return *registry;
}

std::map<uint32_t, RtElapsedTimer> &
SessionTimers()
{
   static std::map<uint32_t, RtElapsedTimer> *timers = new std::map<uint32_t, RtElapsedTimer>;
   return *timers;
}

RtElapsedTimer &
SessionTimer(uint32_t sessionId)
{
   // The id is resolved before the lookup, so ids that resolve to the same session share one
   // timer.
   uint32_t id = ProcessUtils::ResolveSessionId(1, sessionId);
   // try_emplace builds a timer only when the id has none; an existing one keeps its start. The
   // reference stays valid as more sessions are added, because std::map does not move its
   // elements.
   return SessionTimers().try_emplace(id, RtTimer::Mode::Start).first->second;
}

int32_t gSessionType = SESSION_TYPE_NONE;
volatile int64_t gSidCounter = 0x10000;

}  // namespace

int32_t
GetSessionType(void)
{
   return gSessionType;
}

void
SetSessionType(int32_t type)
{
   gSessionType = type;
}

std::string
SessionTypeToString(int32_t type)
{
   switch (type) {
   case SESSION_TYPE_TERN:
      return "TERN SESSION";
   case SESSION_TYPE_GUST:
      return "GUST SESSION";
   case SESSION_TYPE_NONE:
      return "NONE SESSION";
   default: {
      char text[32];
      snprintf(text, sizeof text, "unknown %d", type);
      return text;
   }
   }
}

double
GetElapsedSecondsAndRestart(uint32_t sessionId)
{
   return SessionTimer(sessionId).GetTimerSeconds(RtTimer::Mode::Restart, 0);
}

uint64_t
GetElapsedMilliseconds(uint32_t sessionId)
{
   return SessionTimer(sessionId).GetTimerMS(RtTimer::Mode::Read, 0);
}

uint32_t
GetUniqueSid(uint32_t sessionId, uintptr_t context)
{
   SidRegistry &registry = Registry();
   RtMutexLock guard(registry.lock);
   SessionPair pair(sessionId, context);
   auto found = registry.forward.find(pair);
   if (found != registry.forward.end()) {
      return found->second;
   }
   uint32_t sid = (uint32_t)AtomicIncrement(&gSidCounter);
   // The counter has 64 bits but a SID only its low 32: at 0x100000000 the cast gives 0, which is
   // skipped, and the next SID is 1.
   if (sid == 0) {
      sid = (uint32_t)AtomicIncrement(&gSidCounter);
   }
   // After the 32-bit values wrap a SID may come round again: the pair that
   // held it loses it, so the two maps stay mirror images.
   auto reused = registry.reverse.find(sid);
   if (reused != registry.reverse.end()) {
      // This must come before reverse[sid] is overwritten, since the old pair is known only from
      // there.
      registry.forward.erase(reused->second);
   }
   registry.forward[pair] = sid;
   registry.reverse[sid] = pair;
   return sid;
}

bool
LookupUniqueSid(uint32_t sid, uint32_t *sessionId, uintptr_t *context)
{
   SidRegistry &registry = Registry();
   RtMutexLock guard(registry.lock);
   auto found = registry.reverse.find(sid);
   if (found == registry.reverse.end()) {
      return false;
   }
   *sessionId = found->second.first;
   *context = found->second.second;
   return true;
}

bool
RemoveUniqueSid(uint32_t sid)
{
   static const char *const kFunction = "BOOL SessionUtils::RemoveUniqueSid(DWORD)";
   SidRegistry &registry = Registry();
   RtMutexLock guard(registry.lock);
   auto reverse = registry.reverse.find(sid);
   if (reverse == registry.reverse.end()) {
      return false;
   }
   bool removed = false;
   // The forward entry is erased only if it names this same SID; one that names another SID
   // belongs to that SID and stays.
   auto forward = registry.forward.find(reverse->second);
   if (forward == registry.forward.end()) {
      if (IsLogLevelEnabled(LOGGER_WARN)) {
         LogPrintf(kFunction, LOGGER_WARN, "Internal SID map missing peer!\n");
      }
   } else if (forward->second != sid) {
      if (IsLogLevelEnabled(LOGGER_WARN)) {
         LogPrintf(kFunction, LOGGER_WARN, "Internal SID map out-of-sync!\n");
      }
   } else {
      registry.forward.erase(forward);
      removed = true;
   }
   // Erased last, because the forward lookup above reads the pair stored in this entry.
   registry.reverse.erase(reverse);
   return removed;
}

}  // namespace SessionUtils
