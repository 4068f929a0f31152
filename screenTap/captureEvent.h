/*
 * captureEvent, the hub of a running capture: started by a successful
 * capture start, it runs the capture threads, writes their frames, cursors
 * and the logout notice to the parent, and when it is told to stop
 * (SignalStop on captureWakerFd) it stops them and wakes the parent link
 * through remoteWakerFd.
 */
#ifndef QV_SCREENTAP_CAPTUREEVENT_H
#define QV_SCREENTAP_CAPTUREEVENT_H

#include <atomic>

struct RemoteContext;

/* The session thread's record: the logout watch of the session bus. */
struct SessionWatch {
   int logoutFd = -1;                 // a copy of RemoteContext's
   std::atomic<bool> quit{false};
   std::atomic<bool> ready{false};    // the session bus is connected
};

/* Body of the thread "captureEvent"; data is the RemoteContext. */
void CaptureEventThread(void *data);

#endif
