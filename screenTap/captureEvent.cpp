/*
 * captureEvent: the capture's event loop and its records to the parent
 * (frames, cursors, logouts, and the rule that decides when a cursor carries
 * its bitmap), and the session thread that watches the session bus.
 */
#include "screenTap/captureEvent.h"

#include <errno.h>
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/uio.h>
#include <unistd.h>

#include "log/log.h"
#include "screenTap/input.h"
#include "screenTap/remoteContext.h"
#include "screenTap/remoteSocket.h"
#include "screenTap/screenCast.h"

namespace {

/* Bumped by a format change; the sender resets its state when it sees a new value. */
std::atomic<uint32_t> cursorGeneration{0};

/* The last bitmap sent: only the sending thread touches it. */
struct SentCursor {
   uint32_t generation = 0;
   uint32_t hash = 0;
   // No sent cursor is expected to carry -1, so after a reset a first cursor with hotspot (0,0)
   // counts as changed whatever its hash is.
   int32_t hotspotX = -1;
   int32_t hotspotY = -1;
};
SentCursor lastSent;

void
ResetSent(uint32_t generation)
{
   lastSent = SentCursor();
   // SentCursor() puts the generation back to 0, so the new one is stored after it. Otherwise the
   // next CursorShapeChanged would see a mismatch again and forget a bitmap that was just sent.
   lastSent.generation = generation;
}

}  // namespace

// Each byte is mixed in by XOR first and multiplication second, and the unsigned product wraps
// modulo 2^32 by design. A count of 0 returns the start value 0x811c9dc5. The single byte 0x61
// gives 0x811c9dc5 ^ 0x61 = 0x811c9da4, which the multiplication turns into 0xe40c292c.
uint32_t
CaptureEvent_Fnv1a(const uint8_t *bytes, size_t count)
{
   uint32_t hash = 0x811c9dc5u;
   for (size_t i = 0; i < count; i++) {
      hash ^= bytes[i];
      hash *= 16777619u;
   }
   return hash;
}

void
CaptureEvent_ResetCursorState(void)
{
   // The release pairs with the acquire load in CursorShapeChanged. Several bumps between two
   // cursors cause one reset, because the reader only tests whether the number differs from the
   // one it kept.
   cursorGeneration.fetch_add(1, std::memory_order_release);
}

bool
CursorShapeChanged(const CursorSlot *cursor)
{
   // Loaded once, so that the value compared is also the value stored by ResetSent. A bump that
   // arrives after this load is noticed by the next call.
   const uint32_t generation = cursorGeneration.load(std::memory_order_acquire);
   if (cursor == nullptr) {
      ResetSent(generation);
      return false;
   }
   if (lastSent.generation != generation) {
      ResetSent(generation);
   }
   // Nothing is recorded for a cursor without a bitmap. If shape A was sent, then an update
   // without a bitmap comes and then A again with the same hotspot, A is not sent a second time.
   if (cursor->bitmap.empty() || cursor->byteCount == 0) {
      return false;
   }
   // The hash reads byteCount bytes, so the bitmap must hold at least that many. SendCursorUpdate
   // checks this before it calls here, and another caller has to do the same.
   const uint32_t hash = CaptureEvent_Fnv1a(cursor->bitmap.data(), cursor->byteCount);
   // Either change is a new shape: a busy arrow keeps the arrow's hotspot, a flipped cursor its bitmap.
   const bool hotspotSame = cursor->hotspotX == lastSent.hotspotX && cursor->hotspotY == lastSent.hotspotY;
   if (hotspotSame && hash == lastSent.hash) {
      return false;
   }
   // Logged before lastSent is overwritten, since the line shows the old and the new values side
   // by side.
   Log_Emit(LOG_DEBUG,
            "ScreenTap: CursorShapeChanged[%s]: CHANGED [HOTSPOT+HASH] hash 0x%08x→0x%08x hotspot=(%d,%d)→(%d,%d) "
            "bmpSize=%u w=%u h=%u\n",
            cursor->connector, lastSent.hash, hash, lastSent.hotspotX, lastSent.hotspotY, cursor->hotspotX,
            cursor->hotspotY, cursor->byteCount, cursor->bitmapWidth, cursor->bitmapHeight);
   lastSent.hash = hash;
   lastSent.hotspotX = cursor->hotspotX;
   lastSent.hotspotY = cursor->hotspotY;
   return true;
}

namespace {

/*
 * The record and, when byteCount is not 0, its payload in one write that a
 * stop cuts short; 0 or -1 (logged, naming what).
 */
int
SendRecordWithPayload(RemoteSocket *socket, RemoteMessage &record, const uint8_t *payload, uint32_t byteCount,
                      const char *what, int wakerFd)
{
   // With a byteCount of 0 only the first part is passed on, so the payload pointer may then be
   // null, as data() of an empty vector can be. The cast is needed because iov_base is not a
   // pointer to const.
   struct iovec parts[2] = {{&record, sizeof record}, {const_cast<uint8_t *>(payload), byteCount}};
   if (!RemoteSocket_SendPartsUnlessStopped(socket, parts, byteCount != 0 ? 2 : 1, wakerFd)) {
      Log_Emit(LOG_ERROR, "Failed to send %s, errno = %d\n", what, errno);
      return -1;
   }
   return 0;
}

}  // namespace

// Copies the slot's description into a REMOTE_SCREEN_BUFFER record and sends the pixels behind it
// from the slot itself. The slot must therefore stay untouched until this returns. A frame with a
// byteCount of 0 goes out as a record alone.
int
SendScreenFrame(RemoteSocket *socket, const ScreenFrameSlot *frame, int wakerFd)
{
   // Guards the send against reading past the end of the vector. A larger vector is fine: with
   // 4096 bytes held and a byteCount of 4000, the first 4000 are sent.
   if (frame->byteCount != 0 && frame->pixels.size() < frame->byteCount) {
      Log_Emit(LOG_ERROR, "captureBuffer is NULL but captureBufferSize=%u\n", frame->byteCount);
      return -1;
   }
   RemoteMessage record = RemoteMessage_Make(REMOTE_SCREEN_BUFFER);
   // A connector name longer than the field is cut, and the field is terminated in either case.
   snprintf(record.frameConnector, sizeof record.frameConnector, "%s", frame->connector);
   record.frameWidth = frame->width;
   record.frameHeight = frame->height;
   record.frameByteCount = frame->byteCount;
   return SendRecordWithPayload(socket, record, frame->pixels.data(), frame->byteCount,
                                "screen capture buffer", wakerFd);
}

// Position, size, hotspot and id go out with each update, while the bitmap follows only when the
// shape is new. A cursor that merely moves thus costs one record.
int
SendCursorUpdate(RemoteSocket *socket, const CursorSlot *cursor, int wakerFd)
{
   if (cursor->byteCount != 0 && cursor->bitmap.size() < cursor->byteCount) {
      Log_Emit(LOG_ERROR, "cursorBitmap is NULL but cursorBitmapSize=%u\n", cursor->byteCount);
      return -1;
   }
   RemoteMessage record = RemoteMessage_Make(REMOTE_CURSOR_BUFFER);
   snprintf(record.cursorConnector, sizeof record.cursorConnector, "%s", cursor->connector);
   record.cursorX = cursor->x;
   record.cursorY = cursor->y;
   record.bitmapWidth = cursor->bitmapWidth;
   record.bitmapHeight = cursor->bitmapHeight;
   record.hotspotX = cursor->hotspotX;
   record.hotspotY = cursor->hotspotY;
   record.cursorId = cursor->id;
   // CursorShapeChanged also updates the remembered shape, so it must be called just once per
   // update. The result is stored in the record and used again as the payload length below, which
   // keeps the announced size and the bytes that follow equal.
   record.cursorByteCount = CursorShapeChanged(cursor) ? cursor->byteCount : 0;
   return SendRecordWithPayload(socket, record, cursor->bitmap.data(), record.cursorByteCount,
                                "cursor buffer", wakerFd);
}

// Both descriptors are left at -1, so a second call does nothing. CaptureEventThread relies on
// this: its exit path calls here even when there was no greeter watch or when the watch has
// already fired.
void
RemoveInotifyWatch(int *inotifyFd, int *watchFd)
{
   // The watch goes first because its removal needs the inotify descriptor open. A failure is only
   // logged: the kernel drops a watch by itself when the watched file is deleted, and closing the
   // descriptor releases what is left.
   if (*inotifyFd >= 0 && *watchFd >= 0 && inotify_rm_watch(*inotifyFd, *watchFd) < 0) {
      Log_Warning("ScreenTapRemote: Failed to remove inotify watch, error: %s\n", strerror(errno));
   }
   *watchFd = -1;
   if (*inotifyFd >= 0) {
      close(*inotifyFd);
      *inotifyFd = -1;
   }
}

/* ---- The session watch ---- */

void
SessionWatch_Quit(SessionWatch *session)
{
   // SessionThread clears mainContext under this mutex before it drops its reference, so the
   // context cannot be freed between the null test and the wake-up. A null pointer needs no
   // wake-up: if the thread has yet to publish its context, it tests quit before it blocks.
   std::lock_guard<std::mutex> hold(session->contextMutex);
   session->quit = true;
   if (session->mainContext != nullptr) {
      g_main_context_wakeup(session->mainContext);
   }
}

// Runs inside the main context iteration of SessionThread. A vanished peer is reported twice:
// through logoutFd to the epoll loop of CaptureEventThread, and through lost to SessionThread,
// which then leaves its inner loop and connects anew.
void
on_connection_closed(GDBusConnection *, int remotePeerVanished, GError *, void *data)
{
   SessionWatch *session = static_cast<SessionWatch *>(data);
   Log_Info("ScreenTap: DBus session bus connection closed (remote_peer_vanished=%d) — logout detected\n",
            remotePeerVanished);
   // A close from this side leaves lost false, so no logout is sent and the thread keeps
   // iterating.
   if (!remotePeerVanished) {
      Log_Info("ScreenTap: Ignoring local DBus close (not a logout)\n");
      return;
   }
   if (session->logoutFd >= 0) {
      // An eventfd accepts only whole 8-byte values. The value is added to its counter, which
      // makes the descriptor readable for epoll.
      uint64_t one = 1;
      if (write(session->logoutFd, &one, sizeof one) != sizeof one) {
         Log_Warning("ScreenTap: Failed to write logout state to logoutFd\n");
      }
   }
   session->lost = true;
}

// Owns a private main context for its whole life and one bus connection at a time. The outer loop
// connects, marks the watch ready and iterates until quit or lost is set. After a loss it connects
// again, so ready stays true from the first connection on.
void
SessionThread(void *data)
{
   SessionWatch *session = static_cast<SessionWatch *>(data);
   GMainContext *mainContext = g_main_context_new();
   // Pushed before the first connection is made, because GIO delivers a connection's signals to
   // the context that was the thread default when it was created.
   g_main_context_push_thread_default(mainContext);
   {
      std::lock_guard<std::mutex> hold(session->contextMutex);
      session->mainContext = mainContext;
   }
   while (!session->quit.load()) {
      GError *error = nullptr;
      GDBusConnection *connection = ScreenTap_ConnectSessionBus(&error);
      if (connection == nullptr) {
         Log_Emit(LOG_ERROR, "ScreenTap: Failed to connect to session DBus: %s\n",
                  error != nullptr && error->message != nullptr ? error->message : "(no error message)");
         g_clear_error(&error);
         Log_Warning("Session thread: DBus connection failed; retrying in 1 second\n");
         // The one-second pause is split into ten naps of 100 ms, so a quit is noticed after about
         // a tenth of a second and the join in CaptureEventThread is not held up by the full
         // pause.
         for (int i = 0; i < 10 && !session->quit.load(); i++) {
            g_usleep(100 * 1000);
         }
         continue;
      }
      // Cleared for each new connection. A value left from the previous one would end the inner
      // loop at once and drop the fresh connection.
      session->lost = false;
      session->ready = true;
      Log_Info("ScreenTap: DBus connection established, signaling dependent threads\n");
      gulong handler = g_signal_connect(connection, "closed", G_CALLBACK(on_connection_closed), session);
      Log_Info("ScreenTap: Subscribed to DBus 'closed' signal for logout detection\n");
      while (!session->quit.load() && !session->lost.load()) {
         // Blocks until a source is ready or SessionWatch_Quit wakes the context. GLib remembers a
         // wake-up that comes just before the call, so a quit set between the loop test and this
         // line is not missed.
         g_main_context_iteration(mainContext, TRUE);
      }
      // Disconnected before the reference is dropped: if the connection has other holders it lives
      // on, and its handler would still point at this session.
      g_signal_handler_disconnect(connection, handler);
      g_object_unref(connection);
   }
   {
      std::lock_guard<std::mutex> hold(session->contextMutex);
      session->mainContext = nullptr;
   }
   // Dispatches what is still pending without blocking, so that leftovers of the released
   // connection are handled before the context goes.
   while (g_main_context_iteration(mainContext, FALSE)) {
   }
   g_main_context_pop_thread_default(mainContext);
   g_main_context_unref(mainContext);
}

/* ---- The capture event loop ---- */

namespace {

// Ticks of 100 ms each: 30 of them make the 3 seconds named in the time-out message.
const int kReadyTicks = 30;

bool
AddToEpoll(int epollFd, int fd)
{
   // The descriptor is stored as the event's data, which is how the loop tells its sources apart.
   // Without EPOLLET the registration is level-triggered: a source that is not drained is reported
   // again by the next epoll_wait.
   struct epoll_event event = {};
   event.events = EPOLLIN;
   event.data.fd = fd;
   return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

/* Reads an eventfd's count; false on an error other than EAGAIN. */
bool
DrainCount(int fd)
{
   // EAGAIN only means that the count was already taken, so it is no error.
   uint64_t count;
   return read(fd, &count, sizeof count) >= 0 || errno == EAGAIN;
}

bool
SendLogout(RemoteContext *context)
{
   // Set before the send, so the context shows the logout even when the parent cannot be told.
   context->loggedOut = true;
   RemoteMessage record = RemoteMessage_Make(REMOTE_LOGOUT);
   record.loggedOut = 1;
   struct iovec part = {&record, sizeof record};
   if (!RemoteSocket_SendPartsUnlessStopped(&context->captureSocket, &part, 1, context->captureWakerFd)) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to send logout notification to parent process\n");
      return false;
   }
   return true;
}

/* The greeter's watch on its bus address file; false (logged) when it cannot be set up. */
bool
WatchAddressFile(RemoteContext *context, int epollFd, int *inotifyFd, int *watchFd)
{
   *inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
   // On each failure below both descriptors end up as -1, so the caller has only its epoll
   // descriptor to close.
   if (*inotifyFd < 0) {
      Log_Warning("ScreenTapRemote: Failed to initialize inotify: %s\n", strerror(errno));
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to create session notify watcher for greeter session\n");
      return false;
   }
   char path[256];
   snprintf(path, sizeof path, "/var/quorvane/deskhost/waylandenv/dbus_address.%s", context->cardId);
   *watchFd = inotify_add_watch(*inotifyFd, path, IN_MODIFY | IN_DELETE_SELF);
   if (*watchFd < 0) {
      Log_Warning("ScreenTapRemote: Failed to add inotify watch for file: %s due to error: %s\n", path,
                  strerror(errno));
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to create session notify watcher for greeter session\n");
      RemoveInotifyWatch(inotifyFd, watchFd);
      return false;
   }
   if (!AddToEpoll(epollFd, *inotifyFd)) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Capture event thread: Failed to add sessionWatcherFd to epoll instance, "
               "errno = %d\n", errno);
      RemoveInotifyWatch(inotifyFd, watchFd);
      return false;
   }
   return true;
}

bool
StartInputThread(RemoteContext *context)
{
   if (!UThread_CreateThread(InputEventThread, context, "inputEvent", &context->inputEventThread)) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to create input event thread\n");
      // Zero stands for "not started". The exit path of CaptureEventThread joins only threads with
      // a non-zero handle.
      context->inputEventThread = 0;
      return false;
   }
   Log_Info("ScreenTapRemote: Started libEI input event thread with thread ID %lu\n",
            (unsigned long)context->inputEventThread);
   return true;
}

}  // namespace

// Sets up the epoll set, starts the session thread, waits for the bus, then starts input and
// capture and serves events until a stop or an error. Failures before the session thread runs
// clean up on the spot and return. From then on each path falls through to the shared exit below
// the loop, which joins whatever was started. In either case remoteWakerFd is signalled, so the
// parent link is not left waiting.
void
CaptureEventThread(void *data)
{
   RemoteContext *context = static_cast<RemoteContext *>(data);
   int epollFd = epoll_create1(EPOLL_CLOEXEC);
   if (epollFd < 0) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Capture event thread: epoll_create1 failed, errno = %d\n", errno);
      SignalStop(context->remoteWakerFd);
      return;
   }
   int sessionWatcherFd = -1, watchFd = -1;
   if (context->greeterSession.load() && !WatchAddressFile(context, epollFd, &sessionWatcherFd, &watchFd)) {
      close(epollFd);
      SignalStop(context->remoteWakerFd);
      return;
   }
   const char *notAdded = nullptr;
   if (!AddToEpoll(epollFd, context->logoutFd)) {
      notAdded = "ScreenTapRemote: Capture event thread: Failed to add logoutFd to epoll instance, errno = %d\n";
   } else if (!AddToEpoll(epollFd, context->captureWakerFd)) {
      notAdded = "ScreenTapRemote: Capture event thread: Failed to add captureWakerFd to epoll instance, errno = %d\n";
   }
   if (notAdded != nullptr) {
      Log_Emit(LOG_ERROR, notAdded, errno);
      RemoveInotifyWatch(&sessionWatcherFd, &watchFd);
      close(epollFd);
      SignalStop(context->remoteWakerFd);
      return;
   }
   SessionWatch &session = context->session;
   session.logoutFd = context->logoutFd;
   // The flags are reset before the thread starts, since the exit path leaves quit set. With an
   // old value the new thread would end at once, and an old ready would cut the wait for the bus
   // short.
   session.quit = false;
   session.ready = false;
   session.lost = false;
   if (!UThread_CreateThread(SessionThread, &session, "session", &context->sessionThread)) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to create session thread\n");
      context->sessionThread = 0;
      RemoveInotifyWatch(&sessionWatcherFd, &watchFd);
      close(epollFd);
      SignalStop(context->remoteWakerFd);
      return;
   }
   Log_Info("ScreenTapRemote: Started session event thread with thread ID %lu\n",
            (unsigned long)context->sessionThread);
   Log_Info("ScreenTapRemote: Waiting for DBus connection to be established...\n");

   ScreenFrameSlot frame;
   CursorSlot cursor;
   bool running = false;
   bool failed = false;   // an error ended the loop: the link must not end as a clean stop
   // The wait polls because ready has no descriptor to sleep on. A stop is therefore seen with up
   // to 100 ms of delay, and a progress line appears after ticks 10, 20 and 30 while the bus is
   // still missing.
   for (int tick = 0; tick < kReadyTicks && !session.ready.load(); tick++) {
      if (stopRequested.load()) {
         break;
      }
      usleep(100 * 1000);
      if ((tick + 1) % 10 == 0 && !session.ready.load()) {
         Log_Info("ScreenTapRemote: Still waiting for DBus connection... (%d/%d ticks)\n", tick + 1, kReadyTicks);
      }
   }
   if (stopRequested.load()) {
      Log_Info("ScreenTapRemote: Stop signal received while waiting for DBus, exiting\n");
   } else if (!session.ready.load()) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Timeout waiting for DBus connection after 3 seconds, aborting\n");
      SignalStop(context->remoteWakerFd);
   } else {
      Log_Info("ScreenTapRemote: DBus connection ready, starting input event thread\n");
      // Each step is tried only if the one before it succeeded, and running becomes true only at
      // the end of the chain. Any failure skips the loop and goes straight to the exit path, which
      // also stops an input thread that has already started.
      if (!StartInputThread(context)) {
         // Nothing more starts: the exit path wakes the parent link, which ends with -1.
      } else if (!AddToEpoll(epollFd, context->screenFds)) {
         Log_Emit(LOG_ERROR, "ScreenTapRemote: Capture event thread: Failed to add screenFds to epoll instance, "
                  "errno = %d\n", errno);
      } else if (!AddToEpoll(epollFd, context->cursorFds)) {
         Log_Emit(LOG_ERROR, "ScreenTapRemote: Capture event thread: Failed to add cursorFds to epoll instance, "
                  "errno = %d\n", errno);
      } else {
         CaptureContext &capture = context->capture;
         // Filled in before the capture thread is created, as that thread receives this structure.
         // The two stop flags are cleared here because the exit path sets stop on the way out.
         capture.screenFds = context->screenFds;
         capture.cursorFds = context->cursorFds;
         capture.stop = false;
         capture.quitRequested = false;
         if (!UThread_CreateThread(CaptureThread, &capture, "capture", &context->captureThread)) {
            Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to create capture thread\n");
            context->captureThread = 0;
         } else {
            running = true;
         }
      }
   }

   while (running) {
      struct epoll_event events[16];
      int count = epoll_wait(epollFd, events, 16, -1);
      if (count < 0) {
         // A signal handler that interrupts the wait is no failure, so the wait is simply
         // repeated.
         if (errno == EINTR) {
            continue;
         }
         Log_Emit(LOG_ERROR, "ScreenTapRemote: Capture event thread: epoll_wait failed, errno = %d\n", errno);
         failed = true;
         break;
      }
      // Testing running here drops the rest of the batch once an event has ended the loop. With a
      // stop first and a frame second, the frame is not sent any more.
      for (int i = 0; i < count && running; i++) {
         const int fd = events[i].data.fd;
         if (fd == context->logoutFd) {
            Log_Info("ScreenTapRemote: Logout detected in capture event thread\n");
            if (!DrainCount(fd)) {
               Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to read from logoutFd, errno = %d\n", errno);
            }
            // A logout that was sent does not end the loop; the thread keeps serving until it is
            // told to stop. Only a failed send ends it, and that is recorded as an error.
            running = SendLogout(context);
            failed = !running;
         } else if (fd == context->captureWakerFd) {
            if (!DrainCount(fd)) {
               Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to read from captureWakerFd, errno = %d\n", errno);
            }
            // A wake-up without stopRequested is drained and otherwise ignored.
            if (stopRequested.load()) {
               Log_Info("ScreenTapRemote: Capture event thread received stop signal, exiting\n");
               running = false;
            }
         } else if (fd == context->screenFds) {
            if (!DrainCount(fd)) {
               Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to read from screenFds, errno = %d\n", errno);
            }
            if (TakeScreenFrame(&context->capture, &frame)) {
               if (SendScreenFrame(&context->captureSocket, &frame, context->captureWakerFd) != 0) {
                  Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to send screen capture buffer to parent process\n");
               }
               // A frame that was taken is handed back whether or not the send succeeded, and only
               // after the send, which reads the pixels from the slot.
               ReturnScreenFrame(&context->capture, &frame);
            }
         } else if (fd == context->cursorFds) {
            if (!DrainCount(fd)) {
               Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to read from cursorFds, errno = %d\n", errno);
            }
            // The order of the test matters: the cursor is sent only when TakeCursorUpdate has
            // delivered one, so an update left from an earlier round is not sent again.
            if (TakeCursorUpdate(&context->capture.cursors, &cursor) &&
                SendCursorUpdate(&context->captureSocket, &cursor, context->captureWakerFd) != 0) {
               Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to send cursor buffer to parent process\n");
            }
         } else if (fd == sessionWatcherFd && sessionWatcherFd >= 0) {
            char events272[272];
            if (read(sessionWatcherFd, events272, sizeof events272) < 0 && errno != EAGAIN) {
               Log_Emit(LOG_ERROR, "ScreenTapRemote: Failed to read from sessionWatcherFd, errno = %d\n", errno);
            }
            // The watch is not renewed: one logout per greeter session.
            epoll_ctl(epollFd, EPOLL_CTL_DEL, sessionWatcherFd, nullptr);
            // Sets sessionWatcherFd to -1, so this branch cannot match again and the call in the
            // exit path finds nothing to do.
            RemoveInotifyWatch(&sessionWatcherFd, &watchFd);
            running = SendLogout(context);
            failed = !running;
         } else {
            Log_Warning("ScreenTapRemote: Received event on unknown fd %d\n", fd);
         }
      }
   }

   // The threads are joined below before the local descriptors and this function's context
   // pointers go out of use; the epoll set serves only the loop above, so it can be closed first.
   close(epollFd);
   if (context->inputEventThread != 0) {
      // A RemoteDesktop call the thread waits for would hold up the stop.
      Input_CancelCalls();
      SignalStop(context->inputWakerFd);
      UThread_JoinThread(context->inputEventThread);
      context->inputEventThread = 0;
   }
   if (context->sessionThread != 0) {
      // Comes before the join, because the session thread may be blocked in its main context with
      // no event due.
      SessionWatch_Quit(&session);
      UThread_JoinThread(context->sessionThread);
      context->sessionThread = 0;
   }
   if (context->captureThread != 0) {
      // Set before the loop is told to quit, so that the flag is already in place when the capture
      // thread wakes up.
      context->capture.stop = true;
      CaptureContext_QuitLoop(&context->capture);
      UThread_JoinThread(context->captureThread);
      context->captureThread = 0;
   }
   RemoveInotifyWatch(&sessionWatcherFd, &watchFd);
   if (failed) {
      // Stored before remoteWakerFd is signalled, so that a parent link woken by it finds the
      // result in place.
      context->captureFailed.store(true, std::memory_order_release);
   }
   SignalStop(context->remoteWakerFd);
   Log_Info("ScreenTapRemote: Capture event thread exiting\n");
}
