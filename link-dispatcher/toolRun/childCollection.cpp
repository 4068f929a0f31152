/*
 * Polls children with WNOHANG, so a child that cannot be collected yet never blocks the caller
 * inside waitpid. A helper missed by its deadline goes on a process-wide list, which later sweeps
 * retry with one waitpid per entry.
 */
#include "link-dispatcher/toolRun/childCollection.h"

#include <errno.h>
#include <sys/wait.h>

#include <vector>

#include "link-dispatcher/toolRun/toolRunClock.h"

bool
CollectWithoutBlocking(pid_t pid, long long deadline, int &status)
{
   pid_t waited = 0;
   // Any failure but EINTR ends the wait: no such child (any longer).
   ToolRunWaitFor(deadline, [&] {
      waited = waitpid(pid, &status, WNOHANG);
      return waited == pid || (waited < 0 && errno != EINTR);
   });
   return waited == pid;
}

/* The helpers that a hold kept past their run. */
static std::vector<pid_t> &
HelpersGivenUp()
{
   static std::vector<pid_t> helpers;
   return helpers;
}

void
CollectOrGiveUpHelper(pid_t helper, long long deadline)
{
   int status = 0;
   // False also covers a pid that is no child any longer; the next sweep drops it on ECHILD.
   if (!CollectWithoutBlocking(helper, deadline, status)) {
      HelpersGivenUp().push_back(helper);
   }
}

void
CollectHelpersGivenUp()
{
   std::vector<pid_t> &helpers = HelpersGivenUp();
   // No increment here: erasing entry i moves the next pid into slot i, which must be tried too.
   for (size_t i = 0; i < helpers.size();) {
      int status = 0;
      pid_t waited = waitpid(helpers[i], &status, WNOHANG);
      if (waited == helpers[i] || (waited < 0 && errno == ECHILD)) {
         helpers.erase(helpers.begin() + (long)i);
      } else {
         i++;
      }
   }
}
