/*
 * Keeps both ends of three pipes across the runner's fork and closes them one by one as each
 * side's part is done. An end that is closed becomes -1, so the closing calls may repeat or
 * overlap with the destructor.
 */
#include "link-dispatcher/toolRun/toolRunPipes.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "link-dispatcher/toolRun/toolRunClock.h"

static void
CloseEnd(int &fd)
{
   if (fd >= 0) {
      close(fd);
      fd = -1;
   }
}

ToolRunPipes::~ToolRunPipes()
{
   CloseAll();
}

void
ToolRunPipes::CloseAll()
{
   for (int i = 0; i < 2; i++) {
      CloseEnd(lifeline_[i]);
      CloseEnd(outcome_[i]);
      CloseEnd(gate_[i]);
   }
}

bool
ToolRunPipes::Open()
{
   if (pipe2(lifeline_, O_CLOEXEC) == 0 && pipe2(outcome_, O_CLOEXEC) == 0 && pipe2(gate_, O_CLOEXEC) == 0) {
      return true;
   }
   // CloseAll's close calls may change errno, and the caller needs pipe2's.
   const int error = errno;
   CloseAll();
   errno = error;
   return false;
}

void
ToolRunPipes::CloseHelperEnds()
{
   CloseEnd(lifeline_[0]);
   // While a write end stayed open here, ReadOutcome would see no end of file from a dead helper
   // and wait out its deadline.
   CloseEnd(outcome_[1]);
}

bool
ToolRunPipes::ReadOutcome(long long deadline, void *data, size_t size)
{
   const int fd = outcome_[0];
   size_t have = 0;
   char *bytes = static_cast<char *>(data);
   while (have < size) {
      long long left = deadline - ToolRunNowMs();
      struct pollfd item = {fd, POLLIN, 0};
      // Past the deadline the wait is 0, which still takes bytes that already lie in the pipe.
      int ready = poll(&item, 1, left > 0 ? (int)left : 0);
      if (ready < 0 && errno == EINTR) {
         continue;
      }
      if (ready <= 0) {
         return false;
      }
      ssize_t got = read(fd, bytes + have, size - have);
      if (got < 0 && errno == EINTR) {
         continue;
      }
      if (got <= 0) {
         return false;
      }
      have += (size_t)got;
   }
   return true;
}

void
ToolRunPipes::OpenGate()
{
   ssize_t written;
   do {
      // With gate_[0] still open here, a child that is gone causes no SIGPIPE.
      written = write(gate_[1], "1", 1);
   } while (written < 0 && errno == EINTR);
}

void
ToolRunPipes::CloseGate()
{
   CloseEnd(gate_[0]);
   CloseEnd(gate_[1]);
}

void
ToolRunPipes::HangUp()
{
   CloseEnd(lifeline_[1]);
}

void
ToolRunPipes::CloseOutcome()
{
   CloseEnd(outcome_[0]);
}
