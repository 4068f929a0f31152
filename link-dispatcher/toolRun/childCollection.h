/*
 * Collecting a child that a tracer other than this process may hold: an
 * ended child that is traced reaches its parent only once its tracer lets
 * go, which it need never do (toolTracers.h). Nothing here blocks on it.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_CHILDCOLLECTION_H
#define QV_LINKDISPATCHER_TOOLRUN_CHILDCOLLECTION_H

#include <sys/types.h>

/* Collects pid's wait status, polling until deadline (ToolRunNowMs); false where it was not collected by then. */
bool CollectWithoutBlocking(pid_t pid, long long deadline, int &status);

/*
 * In the runner: collects a run's helper by deadline, or gives it up to a
 * later CollectHelpersGivenUp; what is still given up when this process
 * ends goes to whoever adopts it.
 */
void CollectOrGiveUpHelper(pid_t helper, long long deadline);

/* Collects each helper given up that has ended since. */
void CollectHelpersGivenUp();

#endif
