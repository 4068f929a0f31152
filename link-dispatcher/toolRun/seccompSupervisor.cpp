#include "link-dispatcher/toolRun/seccompSupervisor.h"

#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

/* In the forked child: a filter that allows everything, with a listener of its own. Its errno, or 0. */
[[noreturn]] static void
AskForListener()
{
   struct sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
   struct sock_fprog program = {1, &allow};
   // Without new privileges a filter needs no right: the child execs nothing.
   if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      _exit(errno);
   }
   _exit(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program) >= 0 ? 0
                                                                                                       : errno);
}

SeccompSupervisor
SeccompSupervisor_Find(std::string &why)
{
   why.clear();
   // Mode 2: filters. A kernel without seccomp has none (EINVAL); any other refusal tells nothing.
   const int mode = prctl(PR_GET_SECCOMP, 0, 0, 0, 0);
   if (mode < 0 && errno != EINVAL) {
      why = std::string("the seccomp mode cannot be read: ") + strerror(errno);
      return SECCOMP_SUPERVISOR_UNKNOWN;
   }
   if (mode != 2) {
      return SECCOMP_SUPERVISOR_NONE;
   }
   const pid_t child = fork();
   if (child < 0) {
      why = std::string("no child to ask in: ") + strerror(errno);
      return SECCOMP_SUPERVISOR_UNKNOWN;
   }
   if (child == 0) {
      AskForListener();
   }
   int status = 0;
   pid_t waited;
   do {
      waited = waitpid(child, &status, 0);
   } while (waited < 0 && errno == EINTR);
   if (waited != child) {
      why = std::string("its child could not be collected: ") + strerror(errno);
      return SECCOMP_SUPERVISOR_UNKNOWN;
   }
   if (!WIFEXITED(status)) {
      // A filter may answer the call by killing its caller.
      why = "the call killed its caller (signal " + std::to_string(WTERMSIG(status)) + ")";
      return SECCOMP_SUPERVISOR_UNKNOWN;
   }
   const int answer = WEXITSTATUS(status);
   if (answer == EBUSY) {
      return SECCOMP_SUPERVISOR_LISTENS;
   }
   if (answer == 0 || answer == EINVAL) {
      return SECCOMP_SUPERVISOR_NONE;
   }
   why = std::string("seccomp: ") + strerror(answer);
   return SECCOMP_SUPERVISOR_UNKNOWN;
}
