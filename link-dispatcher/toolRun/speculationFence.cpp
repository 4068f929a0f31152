#include "link-dispatcher/toolRun/speculationFence.h"

#include <errno.h>
#include <sys/prctl.h>

int
SpeculationFence_OffForTask()
{
   const int state = prctl(PR_GET_SPECULATION_CTRL, PR_SPEC_INDIRECT_BRANCH, 0, 0, 0);
   // A kernel without the control (EINVAL), or a CPU without the mitigation (ENODEV), decides for every task.
   if (state < 0) {
      return errno == EINVAL || errno == ENODEV ? 0 : errno;
   }
   if ((state & PR_SPEC_PRCTL) == 0 || (state & PR_SPEC_FORCE_DISABLE) != 0) {
      return 0;
   }
   return prctl(PR_SET_SPECULATION_CTRL, PR_SPEC_INDIRECT_BRANCH, PR_SPEC_FORCE_DISABLE, 0, 0) == 0 ? 0 : errno;
}
