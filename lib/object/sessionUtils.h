/*
 * Process-wide utilities about remote sessions: the session type and its
 * printable name, one elapsed-time timer per session, and a registry that
 * hands out unique 32-bit session identifiers (SIDs) for pairs of a session
 * id and an opaque context value.
 *
 * The SID registry may be used from any thread. The session type and the
 * session timers take no lock: use them from one thread at a time.
 */
#ifndef QV_OBJECT_SESSIONUTILS_H
#define QV_OBJECT_SESSIONUTILS_H

#include <stdint.h>

#include <string>

namespace SessionUtils {

/* Session types with a name. */
const int32_t SESSION_TYPE_NONE = -1;
const int32_t SESSION_TYPE_TERN = 0;
const int32_t SESSION_TYPE_GUST = 1;

/* SESSION_TYPE_NONE until set. */
int32_t GetSessionType(void);
void SetSessionType(int32_t type);
/* "TERN SESSION", "GUST SESSION", "NONE SESSION" or "unknown <type>". */
std::string SessionTypeToString(int32_t type);

/* Seconds since the session's timer last started (about 0 on first use); restarts it. */
double GetElapsedSecondsAndRestart(uint32_t sessionId);
/* Whole milliseconds since the session's timer last started; the timer is not changed. */
uint64_t GetElapsedMilliseconds(uint32_t sessionId);

/* The pair's SID: the one it has, or a new one (never 0; the first is 65537). */
uint32_t GetUniqueSid(uint32_t sessionId, uintptr_t context);
/* True with the SID's pair in the outs; false leaves them unchanged. */
bool LookupUniqueSid(uint32_t sid, uint32_t *sessionId, uintptr_t *context);
/*
 * Forgets the SID in any case; true when both entries were present and
 * agreed. A disagreement is logged at WARN.
 */
bool RemoveUniqueSid(uint32_t sid);

}  // namespace SessionUtils

#endif
