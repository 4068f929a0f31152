/*
 * The screen cast: the capture thread's record, the PipeWire client library
 * that it loads at run time, and the queues of frames and cursors that
 * captureEvent drains.
 *
 * The parent link loads the library once at set-up (LoadPipewireApi) and
 * unloads it at the end; the capture record lives inside RemoteContext.
 */
#ifndef QV_SCREENTAP_SCREENCAST_H
#define QV_SCREENTAP_SCREENCAST_H

#include <stdint.h>

#include <atomic>

#include "screenTap/remoteMessage.h"

/* Configuration key that names the PipeWire client library, and its default. */
#define SCREENCAST_PIPEWIRE_LIBRARY_KEY "screenTap.libPipewire"
#define SCREENCAST_PIPEWIRE_LIBRARY_DEFAULT "libpipewire-0.3.so.0"

/* The PipeWire client functions the screen cast calls, looked up by name. */
struct PipewireApi {
   const char *(*pw_get_library_version)(void);
};

struct CaptureContext {
   char connector[REMOTE_CONNECTOR_SIZE];
   int screenFds = -1;   // counts queued frames
   int cursorFds = -1;   // counts queued cursors
   PipewireApi api = {};
   std::atomic<bool> stop{false};
};

/*
 * Opens the library named by SCREENCAST_PIPEWIRE_LIBRARY_KEY and fills the
 * table: 0, or -1 with the handle cleared and the failure logged.
 */
int LoadPipewireApi(void **library, PipewireApi *api);
/* Closes the handle when it is set. */
void UnloadPipewireApi(void *library);

#endif
