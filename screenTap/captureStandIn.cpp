/*
 * Stand-in for the screen cast and captureEvent until they are built: the
 * PipeWire client library is opened for real, and captureEvent only waits
 * for its waker, then wakes the parent link as the real thread does when it
 * ends.
 */
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include "config/config.h"
#include "log/log.h"
#include "screenTap/captureEvent.h"
#include "screenTap/remoteContext.h"
#include "screenTap/screenCast.h"

int
LoadPipewireApi(void **library, PipewireApi *api)
{
   char *name = Config_GetStringFmt(SCREENCAST_PIPEWIRE_LIBRARY_DEFAULT, SCREENCAST_PIPEWIRE_LIBRARY_KEY);
   Log_Info("Loading PipeWire library from path: %s\n", name);
   *library = dlopen(name, RTLD_LAZY);
   free(name);
   if (*library == nullptr) {
      Log_Emit(LOG_ERROR, "Unable to open libpipewire: %s\n", dlerror());
      return -1;
   }
   if (api == nullptr) {
      Log_Emit(LOG_ERROR, "pwApi is NULL\n");
      dlclose(*library);
      *library = nullptr;
      return -1;
   }
   api->pw_get_library_version =
      reinterpret_cast<const char *(*)(void)>(dlsym(*library, "pw_get_library_version"));
   if (api->pw_get_library_version == nullptr) {
      Log_Emit(LOG_ERROR, "Failed to load symbol: %s\n", "pw_get_library_version");
      dlclose(*library);
      *library = nullptr;
      return -1;
   }
   Log_Info("Using PipeWire version: %s\n", api->pw_get_library_version());
   return 0;
}

void
UnloadPipewireApi(void *library)
{
   if (library != nullptr) {
      dlclose(library);
   }
}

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
