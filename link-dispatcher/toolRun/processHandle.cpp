/*
 * Thin wrappers over the pidfd system calls. Whether a process has ended is read from poll's
 * readiness, whether it still exists from signal 0, so the answers differ for one ended but not
 * yet collected.
 */
#include "link-dispatcher/toolRun/processHandle.h"

#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "link-dispatcher/toolRun/toolRunClock.h"

int
ProcessHandle_Open(pid_t pid)
{
   return (int)syscall(SYS_pidfd_open, pid, 0);
}

int
ProcessHandle_Signal(int pidFd, int signal)
{
   return (int)syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0);
}

bool
ProcessHandle_StillThere(int pidFd)
{
   // A pidfd reads as ready once its process has ended.
   struct pollfd item = {pidFd, POLLIN, 0};
   return poll(&item, 1, 0) == 0;
}

bool
ProcessHandle_EndsBy(int pidFd, long long deadline)
{
   for (;;) {
      // Worked out anew on each pass, so a poll interrupted by a signal waits only for the time
      // left.
      const long long left = deadline - ToolRunNowMs();
      struct pollfd item = {pidFd, POLLIN, 0};
      const int ready = poll(&item, 1, left > 0 ? (int)left : 0);
      if (ready < 0 && errno == EINTR) {
         continue;
      }
      return ready != 0;
   }
}

bool
ProcessHandle_StillNamed(int pidFd)
{
   return ProcessHandle_Signal(pidFd, 0) == 0;
}
