/*
 * Stand-in for the screen cast and captureEvent until they are built: the
 * PipeWire client library is opened for real, and captureEvent only waits
 * for its waker, then wakes the parent link as the real thread does when it
 * ends.
 */
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "log/log.h"
#include "screenTap/captureEvent.h"
#include "screenTap/remoteContext.h"
#include "screenTap/screenCast.h"

void
CaptureEventThread(void *data)
{
   RemoteContext *context = static_cast<RemoteContext *>(data);
   while (!stopRequested.load(std::memory_order_acquire)) {
      struct pollfd waker = {context->captureWakerFd, POLLIN, 0};
      if (poll(&waker, 1, -1) < 0 && errno != EINTR) {
         break;
      }
      uint64_t count;
      if (read(context->captureWakerFd, &count, sizeof count) < 0 && errno != EAGAIN) {
         break;
      }
   }
   Log_Info("ScreenTapRemote: Capture event thread exiting\n");
   SignalStop(context->remoteWakerFd);
}
