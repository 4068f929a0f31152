/*
 * captureEvent, the hub of a running capture: started by a successful
 * capture start, it runs the capture threads, writes their frames, cursors
 * and the logout notice to the parent, and when it is told to stop
 * (SignalStop on captureWakerFd) it stops them and wakes the parent link
 * through remoteWakerFd.
 */
#ifndef QV_SCREENTAP_CAPTUREEVENT_H
#define QV_SCREENTAP_CAPTUREEVENT_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

struct RemoteContext;
struct RemoteSocket;
struct ScreenFrameSlot;
struct CursorSlot;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GError GError;
typedef struct _GMainContext GMainContext;

/* The session thread's record: the logout watch of the session bus. */
struct SessionWatch {
   int logoutFd = -1;                 // a copy of RemoteContext's
   std::atomic<bool> quit{false};
   std::atomic<bool> ready{false};    // the session bus is connected
   std::atomic<bool> lost{false};     // the bus went away: connect again
   std::mutex contextMutex;           // guards mainContext against a quit from captureEvent
   GMainContext *mainContext = nullptr;
};

/* Body of the thread "session"; data is the SessionWatch. */
void SessionThread(void *data);
/* Handler of the session bus connection's "closed" signal; data is the SessionWatch. */
void on_connection_closed(GDBusConnection *connection, int remotePeerVanished, GError *error, void *data);
/* Sets the quit flag and wakes the session thread, also before it runs its loop. */
void SessionWatch_Quit(SessionWatch *session);

/* Body of the thread "captureEvent"; data is the RemoteContext. */
void CaptureEventThread(void *data);

/* 32-bit FNV-1a of the bytes. */
uint32_t CaptureEvent_Fnv1a(const uint8_t *bytes, size_t count);
/*
 * True when the cursor's bitmap is to be sent: it has one, and its hotspot
 * or its hash differs from the last ones sent (which it then keeps). A null
 * cursor resets the state.
 */
bool CursorShapeChanged(const CursorSlot *cursor);
/*
 * Forgets the last bitmap sent, from any thread (a format change): the next
 * CursorShapeChanged starts afresh. A generation counter carries it, so the
 * state itself is only ever touched by the sending thread.
 */
void CaptureEvent_ResetCursorState(void);

/*
 * Writes the record and the pixels to the parent: 0, or -1 (logged). A stop
 * (stopRequested, woken through wakerFd when given) ends a send that waits
 * for a parent that does not read.
 */
int SendScreenFrame(RemoteSocket *socket, const ScreenFrameSlot *frame, int wakerFd = -1);
/* Writes the record and, when CursorShapeChanged says so, the bitmap: 0 or -1 (logged), as SendScreenFrame. */
int SendCursorUpdate(RemoteSocket *socket, const CursorSlot *cursor, int wakerFd = -1);
/* Removes the watch when it is valid and closes the inotify descriptor when it is not -1. */
void RemoveInotifyWatch(int *inotifyFd, int *watchFd);

#endif
