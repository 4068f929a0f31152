/*
 * The poll loop's front end: registrations of timer, descriptor and main-loop
 * callbacks in poll classes, and the loop that dispatches them, forwarded to
 * one installed implementation (a PollImpl table).
 *
 * Only Poll_IsInstalled and Poll_Exit test that a table is installed; every
 * other operation needs one (install it at start-up, before any thread uses
 * the loop). Once installed, every operation may be called from any thread,
 * also from inside a callback.
 */
#ifndef QV_POLLDEFAULT_POLL_H
#define QV_POLLDEFAULT_POLL_H

#include <stdint.h>

/* Callback kinds; the meaning of a registration's info follows from it. */
typedef enum PollEventType {
   POLL_REALTIME = 1,   // a timer: info is the delay in microseconds
   POLL_DEVICE = 2,     // info is a file descriptor
   POLL_MAIN_LOOP = 3,  // info is an ordering weight
} PollEventType;

/* Bit n stands for class n; a registration belongs to every class of its set. */
typedef uint64_t PollClassSet;

#define POLL_CLASS_COUNT 6
#define POLL_CLASS_SET(c) ((PollClassSet)1 << (c))
#define POLL_CS_MAIN POLL_CLASS_SET(0)

typedef uint32_t PollFlags;

#define POLL_FLAG_PERIODIC         0x1u    // stays registered after it ran
#define POLL_FLAG_SHORTHAND        0x2u    // set by Poll_AddTimer and Poll_AddDeviceRead
#define POLL_FLAG_READ             0x4u    // POLLIN
#define POLL_FLAG_WRITE            0x8u    // POLLOUT
#define POLL_FLAG_SOCKET           0x10u   // set by the asynchronous sockets
#define POLL_FLAG_QUIET_INVALID_FD 0x100u  // no log line when the descriptor turns out invalid

/* Results of an add. */
#define POLL_STATUS_OK    0
#define POLL_STATUS_LIMIT 3

/* Most descriptors per class, and most main-loop registrations. */
#define POLL_MAX_DESCRIPTORS 4095
#define POLL_MAX_MAIN_LOOP   4095

/* The timeout of one Poll_RunLoop pass, in microseconds. */
#define POLL_RUN_LOOP_TIMEOUT 1000000

typedef void (*PollerFunction)(void *clientData);

typedef struct MXUserRecLock MXUserRecLock;

/* The operation table of an implementation, in slot order. */
typedef struct PollImpl {
   void (*init)(void);
   void (*exit)(void);
   void (*loop)(bool loop, const bool *exitFlag, uint32_t pollClass, int64_t timeoutMicros);
   int (*addCallback)(PollClassSet classSet, PollFlags flags, PollerFunction callback, void *clientData,
                      PollEventType type, int64_t info, MXUserRecLock *lock);
   bool (*removeCallback)(PollClassSet classSet, PollFlags flags, PollerFunction callback, void *clientData,
                          PollEventType type);
   bool (*removeCallbackReturnData)(PollClassSet classSet, PollFlags flags, PollerFunction callback,
                                    PollEventType type, void **clientData);
   bool (*implQuery)(void);
   void (*notifyChange)(PollClassSet classSet);
} PollImpl;

/* Stores the table (which must outlive its use) and calls its init. */
void Poll_InstallImpl(const PollImpl *impl);
bool Poll_IsInstalled(void);
/* Calls the installed table's exit and forgets it; nothing when none is installed. */
void Poll_Exit(void);

/*
 * Runs the loop of one class on the calling thread: passes of at most
 * timeoutMicros each, until *exitFlag is non-zero (checked before the first
 * pass and after every step), or for one pass when loop is false. exitFlag
 * may be null; another thread sets it with a release store.
 */
void Poll_Loop(bool loop, const bool *exitFlag, uint32_t pollClass, int64_t timeoutMicros);
/* Poll_Loop with passes of POLL_RUN_LOOP_TIMEOUT. */
void Poll_RunLoop(bool loop, const bool *exitFlag, uint32_t pollClass);

/*
 * Registers callback(clientData). Real-time: runs once after info
 * microseconds (or every info microseconds with POLL_FLAG_PERIODIC) on a
 * thread running the loop of a class of the set. Device: runs when the
 * descriptor info is readable (POLL_FLAG_READ) or writable (POLL_FLAG_WRITE),
 * once or, with POLL_FLAG_PERIODIC, each time. With a lock, the callback runs
 * only while the loop holds it; a busy lock makes the loop skip the callback
 * for that pass. POLL_STATUS_OK, or POLL_STATUS_LIMIT when a class (or the
 * main-loop queue) is full and nothing was registered.
 */
int Poll_AddCallback(PollClassSet classSet, PollFlags flags, PollerFunction callback, void *clientData,
                     PollEventType type, int64_t info, MXUserRecLock *lock);
/*
 * Removes the first registration whose callback, client data, class set and
 * flags all equal the arguments; true when one was found. A callback removed
 * is never called again, even when its removal comes from another thread.
 */
bool Poll_RemoveCallback(PollClassSet classSet, PollFlags flags, PollerFunction callback, void *clientData,
                         PollEventType type);
/* The same, matching callback, class set and flags only; stores the client data of the one removed. */
bool Poll_RemoveCallbackReturnData(PollClassSet classSet, PollFlags flags, PollerFunction callback,
                                   PollEventType type, void **clientData);
/* True when callbacks run under their registered locks. */
bool Poll_ImplQuery(void);
/* Wakes the threads that poll the set's lowest class. */
void Poll_NotifyChange(PollClassSet classSet);

/* A timer in the main class set. */
int Poll_AddTimer(PollerFunction callback, void *clientData, int64_t delayMicros, bool periodic, MXUserRecLock *lock);
bool Poll_RemoveTimer(PollerFunction callback, void *clientData, bool periodic);
/* A read registration in the main class set, without a lock. */
int Poll_AddDeviceRead(PollerFunction callback, void *clientData, int fd, bool periodic);
bool Poll_RemoveDeviceRead(PollerFunction callback, void *clientData, bool periodic);

#endif
