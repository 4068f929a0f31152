/*
 * The default poll implementation: one process-wide state under
 * "pollDefaultLock", timer and main-loop queues, per-class descriptor tables
 * fed to poll(2), and wake-up pipes (class 5 has its own; classes 0 to 4 share
 * class 0's).
 *
 * The lock is released around poll(2) and around every callback, so any
 * number of threads may run the loop, on one class or several, and callbacks
 * may call every poll operation, including removing themselves. A callback
 * registered with a lock is tried without blocking and skipped for the pass
 * when the lock is busy; timers keep their deadline, one-shot descriptor
 * callbacks are registered again.
 *
 * A periodic timer runs up to POLL_DEFAULT_EARLY_MICROS before its deadline
 * and at most once per pass of a loop, whatever its period.
 *
 * Costs: adding, removing and running a descriptor callback take a few steps
 * whatever the number registered, and a timer's add takes O(log n) steps;
 * a wait hands the class's poll(2) array to the kernel as it stands, which
 * then looks at every descriptor of the class.
 */
#ifndef QV_POLLDEFAULT_POLLDEFAULT_H
#define QV_POLLDEFAULT_POLLDEFAULT_H

#include "pollDefault/poll.h"

/* How early the timer phase takes a periodic timer, in microseconds. */
#define POLL_DEFAULT_EARLY_MICROS 2000

/* When set, every callback is called as runner(callback, clientData, runnerData). */
typedef void (*PollCallbackRunner)(PollerFunction callback, void *clientData, void *runnerData);

typedef struct PollDefaultSettings {
   PollCallbackRunner runner;
   void *runnerData;
   unsigned long threadId;  // the installing program's main thread; not read here
} PollDefaultSettings;

/* Installs the default table with a copy of the settings (null: no runner). */
void PollDefault_Install(const PollDefaultSettings *settings);
/* Installs the default table with the settings of the last install. */
void PollDefault_Init(void);

/* Replaces the monotonic clock (microseconds) for tests; null restores it. */
void PollDefault_SetClock(int64_t (*clock)(void));

#endif
