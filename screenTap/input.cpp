/*
 * Input injection over libei: the RemoteDesktop session and its EIS
 * connection, the event handling that fills the device slots, the input
 * thread that reconnects, and the injections of the parent's records.
 */
#include "screenTap/input.h"

#include <errno.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <string.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "log/log.h"
#include "screenTap/eiApi.h"
#include "screenTap/remoteContext.h"
#include "screenTap/remoteSocket.h"
#include "screenTap/screenCast.h"

namespace {

const char kBusName[] = "org.gnome.Mutter.RemoteDesktop";
const char kObjectPath[] = "/org/gnome/Mutter/RemoteDesktop";
const char kInterface[] = "org.gnome.Mutter.RemoteDesktop";
const char kSessionInterface[] = "org.gnome.Mutter.RemoteDesktop.Session";
// Keyboard (1) and pointer (2).
const uint32_t kDeviceTypes = 3;
// Stopping a session must not hold up a stop of the whole agent.
const int kStopTimeoutMs = 1000;

/*
 * The process-wide input state. The lock is recursive so that the public
 * functions can take it also when one calls another (LogDeviceRegions from
 * the event handling); it is never held across a D-Bus call.
 */
struct InputState {
   std::recursive_mutex lock;
   // Holds one reference, which StopStoredSession gives back. InitInput may reuse the connection
   // for the next session while it is still open.
   GDBusConnection *connection = nullptr;   // of the stored session
   std::string sessionPath;                 // the stored session, empty when none
   // Null while there is no context. A disconnect event sets it to null in the middle of
   // HandleEvents' loop, so code that has just handled an event must test it again.
   struct ei *ei = nullptr;
   // The first seat offered, with a reference of its own; further seats are ignored until this one
   // is removed or the connection is released.
   struct ei_seat *seat = nullptr;
   int eisFd = -1;          // libei's descriptor to poll; libei owns and closes it
   int disconnectFd = -1;
   int wakeFd = -1;         // the input thread's waker: events wait in libei's queue
   // Set by a disconnect event and settled by HandleEvents, which clears it once InitInput has
   // produced a descriptor to poll.
   bool reconnectNeeded = false;
};

InputState state;

// One cancellable serves the calls that build a session. Nothing resets it, so after
// Input_CancelCalls a later attempt fails as well, which suits a stop of the process.
GCancellable *
Cancellable()
{
   static GCancellable *cancellable = g_cancellable_new();
   return cancellable;
}

// Blocks until the reply, the timeout or a cancel. The caller owns the returned reply; null means
// failure, with *error set if error was given. A timeoutMs of -1 takes GDBus's default, and a null
// replyType accepts a reply of any type.
GVariant *
CallSession(GDBusConnection *connection, const char *path, const char *interface, const char *method,
            GVariant *arguments, const char *replyType, int timeoutMs, GCancellable *cancellable,
            GUnixFDList **fds, GError **error)
{
   return g_dbus_connection_call_with_unix_fd_list_sync(
      connection, kBusName, path, interface, method, arguments,
      replyType != nullptr ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, fds,
      cancellable, error);
}

/* Stop on a session, errors ignored; it runs also after a stop cancelled the other calls. */
void
StopSession(GDBusConnection *connection, const std::string &path)
{
   // The cancellable is null because the shared one stays cancelled after a stop, which would make
   // this call fail before it was sent.
   GVariant *reply = CallSession(connection, path.c_str(), kSessionInterface, "Stop", nullptr, nullptr,
                                 kStopTimeoutMs, nullptr, nullptr, nullptr);
   if (reply != nullptr) {
      g_variant_unref(reply);
   }
}

/* The stored session is stopped and released with its connection. */
void
StopStoredSession()
{
   std::string path;
   GDBusConnection *connection;
   {
      // Path and connection are taken out together under the lock, so a second caller finds
      // nothing to stop, and the lock is free again before the D-Bus call, which may take a
      // second.
      std::lock_guard<std::recursive_mutex> hold(state.lock);
      path.swap(state.sessionPath);
      connection = state.connection;
      state.connection = nullptr;
   }
   if (!path.empty() && connection != nullptr) {
      StopSession(connection, path);
      Log_Info("screenTapInput: Stopped previous session: %s\n", path.c_str());
   }
   if (connection != nullptr) {
      g_object_unref(connection);
   }
}

// Takes over the error and frees it; a null error is fine, as when a reply carries no usable
// descriptor. It returns -1 so that InitInput can leave with "return FailInit(...)".
int
FailInit(const char *step, GError *error)
{
   Log_Emit(LOG_ERROR, "screenTapInput: %s: %s\n", step,
            error != nullptr && error->message != nullptr ? error->message : "(no error message)");
   g_clear_error(&error);
   Log_Emit(LOG_ERROR, "screenTapInput: Failed to get EIS file descriptor\n");
   std::lock_guard<std::recursive_mutex> hold(state.lock);
   state.eisFd = -1;
   return -1;
}

/* Holds the new session until it is stored; a failed attempt stops it again. */
struct AttemptSession {
   GDBusConnection *connection = nullptr;
   std::string path;

   ~AttemptSession()
   {
      // The path is filled once CreateSession has answered and is emptied when the session is
      // stored, so a non-empty path means a session nobody else will stop. Stop goes out before
      // the connection's reference is dropped, since it travels over that connection.
      if (!path.empty()) {
         StopSession(connection, path);
         Log_Info("screenTapInput: Stopped session of the failed attempt: %s\n", path.c_str());
      }
      if (connection != nullptr) {
         g_object_unref(connection);
      }
   }
};

/* Creates the libei context on the descriptor (which it then owns): the descriptor to poll, or -1. */
int
ConnectLibei(const EiApi *api, int fd)
{
   std::lock_guard<std::recursive_mutex> hold(state.lock);
   state.ei = api->ei_new_sender(nullptr);
   if (state.ei == nullptr) {
      Log_Emit(LOG_ERROR, "screenTapInput: Failed to instantiate libei\n");
      // libei has not been given the descriptor yet, so it has to be closed here; after
      // ei_setup_backend_fd below it must not be.
      close(fd);
      state.eisFd = -1;
      return -1;
   }
   api->ei_configure_name(state.ei, INPUT_CLIENT_NAME);
   int result = api->ei_setup_backend_fd(state.ei, fd);
   if (result != 0) {
      // libei took the descriptor with the call and closes it with the context.
      Log_Emit(LOG_ERROR, "screenTapInput: ei_setup_backend_fd failed: %s\n", strerror(-result));
      api->ei_unref(state.ei);
      state.ei = nullptr;
      state.eisFd = -1;
      return -1;
   }
   // This is libei's own descriptor for polling, not the fd passed in. It is valid until the
   // context is released, which is why releasing the context also resets eisFd to -1.
   state.eisFd = api->ei_get_fd(state.ei);
   Log_Info("screenTapInput: libei client connected with EIS fd %d\n", state.eisFd);
   return state.eisFd;
}

void
ReleaseDevice(const EiApi *api, struct ei_device **slot)
{
   // An empty slot is left alone, so releasing twice does no harm.
   if (*slot != nullptr) {
      api->ei_device_unref(*slot);
      *slot = nullptr;
   }
}

/* Drops the libei context, the seat and the four slots (the lock held). */
void
ReleaseConnection(const EiApi *api, struct ei_device **slots[4])
{
   // One device may sit in several slots, each with its own reference, so each slot is released
   // separately. An event still held must be released before this is called, because the context
   // goes too.
   for (int i = 0; i < 4; i++) {
      ReleaseDevice(api, slots[i]);
   }
   if (state.seat != nullptr) {
      api->ei_seat_unref(state.seat);
      state.seat = nullptr;
   }
   if (state.ei != nullptr) {
      api->ei_unref(state.ei);
      state.ei = nullptr;
   }
   state.eisFd = -1;
}

/* The four slots in order, with their names in the log lines. */
struct SlotInfo {
   enum ei_device_capability capability;
   const char *newLine;
   const char *removedLine;
   const char *pausedLine;
   const char *resumedLine;
};

// The index ties this table to the slots arrays built in HandleEvents and EndInput: 0 pointer, 1
// keyboard, 2 absolute pointer, 3 touch. Reordering one without the others would put devices in
// the wrong slots. newLine is used as a format and takes the device name; the other lines are
// printed as plain text.
const SlotInfo kSlots[4] = {
   {EI_DEVICE_CAP_POINTER, "screenTapInput: New pointer device: %s\n", "screenTapInput: Pointer device removed\n",
    "screenTapInput: Pointer device paused\n", "screenTapInput: Pointer device resumed\n"},
   {EI_DEVICE_CAP_KEYBOARD, "screenTapInput: New keyboard device: %s\n", "screenTapInput: Keyboard device removed\n",
    "screenTapInput: Keyboard device paused\n", "screenTapInput: Keyboard device resumed\n"},
   {EI_DEVICE_CAP_POINTER_ABSOLUTE, "screenTapInput: New abs pointer device: %s\n",
    "screenTapInput: Abs pointer device removed\n", "screenTapInput: Abs pointer device paused\n",
    "screenTapInput: Abs pointer device resumed\n"},
   {EI_DEVICE_CAP_TOUCH, "screenTapInput: New touch device: %s\n", "screenTapInput: Touch device removed\n",
    "screenTapInput: Touch device paused\n", "screenTapInput: Touch device resumed\n"},
};

// Puts the device into each slot whose capability it has: one with both pointer and absolute
// pointer fills slots 0 and 2 and gains two references. A later device with the same capability
// replaces the earlier one.
void
DeviceAdded(const EiApi *api, struct ei_device *device, struct ei_device **slots[4])
{
   for (int i = 0; i < 4; i++) {
      if (!api->ei_device_has_capability(device, kSlots[i].capability)) {
         continue;
      }
      Log_Info(kSlots[i].newLine, api->ei_device_get_name(device));
      // Drops the slot's earlier device first, or its reference would be lost when the slot is
      // overwritten.
      ReleaseDevice(api, slots[i]);
      *slots[i] = api->ei_device_ref(device);
      if (kSlots[i].capability == EI_DEVICE_CAP_KEYBOARD) {
         struct ei_keymap *keymap = api->ei_device_keyboard_get_keymap(device);
         if (keymap != nullptr) {
            Log_Info("screenTapInput: libEI keymap type %d\n", (int)api->ei_keymap_get_type(keymap));
         }
      } else if (kSlots[i].capability != EI_DEVICE_CAP_POINTER) {
         LogDeviceRegions(device);
      }
   }
}

/* Writes 1 to the copy of disconnectFd. */
void
SignalDisconnect()
{
   uint64_t one = 1;
   if (state.disconnectFd < 0 || write(state.disconnectFd, &one, sizeof one) != sizeof one) {
      Log_Emit(LOG_ERROR, "screenTapInput: Failed to signal disconnectFd, errno=%d\n", errno);
   }
}

/* Handles one event (the lock held); false after a disconnect, which ends the handling. */
bool
HandleEvent(const EiApi *api, struct ei_event *event, struct ei_device **slots[4])
{
   const enum ei_event_type type = api->ei_event_get_type(event);
   switch (type) {
   case EI_EVENT_CONNECT:
      Log_Info("screenTapInput: EI_EVENT_CONNECT connected\n");
      break;
   case EI_EVENT_SEAT_ADDED: {
      struct ei_seat *seat = api->ei_event_get_seat(event);
      // The slots have room for one set of devices, so a second seat is not bound and its devices
      // are not asked for.
      if (state.seat != nullptr) {
         Log_Info("screenTapInput: Ignoring additional seat\n");
         break;
      }
      // The seat in the event is borrowed; the extra reference keeps it valid after the event is
      // released and lets the removal case compare pointers.
      state.seat = api->ei_seat_ref(seat);
      Log_Info("screenTapInput: Seat added: %s\n", api->ei_seat_get_name(seat));
      // Binding is what makes the server offer devices, which arrive later as
      // EI_EVENT_DEVICE_ADDED. Button and scroll have no slot of their own: InjectMouseEvent sends
      // both through the absolute pointer device. The null ends the variable argument list and
      // must stay last.
      api->ei_seat_bind_capabilities(seat, EI_DEVICE_CAP_POINTER, EI_DEVICE_CAP_KEYBOARD,
                                     EI_DEVICE_CAP_POINTER_ABSOLUTE, EI_DEVICE_CAP_TOUCH, EI_DEVICE_CAP_BUTTON,
                                     EI_DEVICE_CAP_SCROLL, nullptr);
      break;
   }
   case EI_EVENT_SEAT_REMOVED:
      // Removal of a seat that was ignored earlier must not drop the one in use.
      if (state.seat != nullptr && api->ei_event_get_seat(event) == state.seat) {
         api->ei_seat_unref(state.seat);
         state.seat = nullptr;
      }
      break;
   case EI_EVENT_DEVICE_ADDED:
      DeviceAdded(api, api->ei_event_get_device(event), slots);
      break;
   case EI_EVENT_DEVICE_REMOVED: {
      struct ei_device *device = api->ei_event_get_device(event);
      // The loop goes on after a match, because the same device may fill more than one slot.
      for (int i = 0; i < 4; i++) {
         if (*slots[i] == device) {
            ReleaseDevice(api, slots[i]);
            Log_Info("%s", kSlots[i].removedLine);
         }
      }
      break;
   }
   case EI_EVENT_DEVICE_PAUSED: {
      struct ei_device *device = api->ei_event_get_device(event);
      for (int i = 0; i < 4; i++) {
         // The slot keeps its device during a pause, since the resume event is matched against the
         // same pointer.
         if (*slots[i] == device) {
            Log_Info("%s", kSlots[i].pausedLine);
         }
      }
      break;
   }
   case EI_EVENT_DEVICE_RESUMED: {
      struct ei_device *device = api->ei_event_get_device(event);
      uint32_t sequence = 1;
      for (int i = 0; i < 4; i++) {
         if (*slots[i] == device) {
            // A libei sender has to start emulating on a resumed device before its events count,
            // so a device that was merely added is not yet ready for injection.
            api->ei_device_start_emulating(device, sequence++);
            Log_Info("%s", kSlots[i].resumedLine);
         }
      }
      break;
   }
   case EI_EVENT_DEVICE_START_EMULATING:
      Log_Info("screenTapInput: Device %s is ready to send events\n",
               api->ei_device_get_name(api->ei_event_get_device(event)));
      break;
   case EI_EVENT_DEVICE_STOP_EMULATING:
      Log_Info("screenTapInput: Device %s will no longer send events\n",
               api->ei_device_get_name(api->ei_event_get_device(event)));
      break;
   case EI_EVENT_SYNC:
   case EI_EVENT_FRAME:
   case EI_EVENT_POINTER_MOTION:
   case EI_EVENT_POINTER_MOTION_ABSOLUTE:
   case EI_EVENT_BUTTON_BUTTON:
   case EI_EVENT_SCROLL_DELTA:
   case EI_EVENT_SCROLL_DISCRETE:
   case EI_EVENT_KEYBOARD_KEY:
   case EI_EVENT_TOUCH_DOWN:
   case EI_EVENT_TOUCH_UP:
   case EI_EVENT_TOUCH_MOTION:
      break;
   case EI_EVENT_DISCONNECT:
      Log_Warning("screenTapInput: EIS disconnected us, will try reconnecting\n");
      // The event is released before its context, and the early return skips the common release at
      // the end, so it is released exactly once.
      api->ei_event_unref(event);
      ReleaseConnection(api, slots);
      state.reconnectNeeded = true;
      // Wakes the input thread's poll, which stops polling the closed descriptor and arms the
      // reconnect timer.
      SignalDisconnect();
      return false;
   default:
      Log_Warning("screenTapInput: Unhandled event type %u (%s)\n", (unsigned)type,
                  api->ei_event_type_to_string(type));
      break;
   }
   api->ei_event_unref(event);
   return true;
}

/*
 * Sends what the injection queued, reading what came in; events that this
 * leaves in libei's queue wake the input thread, whose descriptor shows
 * nothing more to read (the lock held).
 */
void
Flush(const EiApi *api)
{
   // Nothing to send to after a disconnect or before the first connection.
   if (state.ei == nullptr || state.eisFd < 0) {
      return;
   }
   api->ei_dispatch(state.ei);
   struct ei_event *pending = api->ei_peek_event(state.ei);
   // The peeked event stays in the queue for HandleEvents; only the reference taken by the peek is
   // dropped here. Handling it on the spot could release the device the caller is injecting with.
   if (pending != nullptr) {
      api->ei_event_unref(pending);
      uint64_t one = 1;
      // EAGAIN means that the eventfd's counter is full, so the input thread has a wake waiting
      // already and nothing is lost.
      if (state.wakeFd >= 0 && write(state.wakeFd, &one, sizeof one) < 0 && errno != EAGAIN) {
         Log_Warning("screenTapInput: Failed to wake the input thread, errno=%d\n", errno);
      }
   }
}

struct ExtendedKey {
   VScancode scanCode;
   uint16_t evdevCode;
};

const ExtendedKey kExtendedKeys[] = {
   {284, 96},    // keypad Enter
   {285, 97},    // right Control
   {309, 98},    // keypad slash
   {311, 210},   // Print Screen
   {312, 100},   // right Alt
   {326, 119},   // Pause
   {327, 102},   // Home
   {328, 103},   // Up
   {329, 104},   // Page Up
   {331, 105},   // Left
   {333, 106},   // Right
   {335, 107},   // End
   {336, 108},   // Down
   {337, 109},   // Page Down
   {338, 110},   // Insert
   {339, 111},   // Delete
   {347, 125},   // left Meta
   {348, 126},   // right Meta
   {349, 139},   // Menu
};

}  // namespace

// Lets another thread break off a session call that InitInput is blocked in, so that a stop need
// not wait for the D-Bus timeout. It takes no lock and cannot be undone.
void
Input_CancelCalls(void)
{
   g_cancellable_cancel(Cancellable());
}

void
SetInputDisconnectFd(int fd)
{
   std::lock_guard<std::recursive_mutex> hold(state.lock);
   state.disconnectFd = fd;
}

// The number is a snapshot: once the lock is released, a disconnect may close the descriptor. The
// input thread therefore asks again after handling events.
int
GetEisFd(void)
{
   std::lock_guard<std::recursive_mutex> hold(state.lock);
   return state.eisFd;
}

void
LogDeviceRegions(struct ei_device *device)
{
   const EiApi *api = EiApi_Get();
   if (api == nullptr || device == nullptr) {
      return;
   }
   std::lock_guard<std::recursive_mutex> hold(state.lock);
   // Regions are numbered from 0 and a null ends them, so a device without regions logs nothing.
   for (size_t index = 0;; index++) {
      struct ei_region *region = api->ei_device_get_region(device, index);
      if (region == nullptr) {
         break;
      }
      Log_Info("screenTapInput: %s has region %dx%d@%d,%d\n", api->ei_device_get_name(device),
               (int)api->ei_region_get_width(region), (int)api->ei_region_get_height(region),
               (int)api->ei_region_get_x(region), (int)api->ei_region_get_y(region));
   }
}

// Builds a connection in a fixed order: bus connection, stop of the old session, CreateSession,
// Start, ConnectToEIS, then the libei context. It returns the descriptor to poll or -1, with
// state.eisFd left the same. It blocks on D-Bus, so the caller must not hold the state lock.
int
InitInput(void)
{
   const EiApi *api = EiApi_Get();
   // After a stop request no new session is opened, as it would have to be torn down at once.
   if (api == nullptr || stopRequested.load()) {
      std::lock_guard<std::recursive_mutex> hold(state.lock);
      state.eisFd = -1;
      return -1;
   }
   GCancellable *cancellable = Cancellable();
   AttemptSession attempt;
   {
      std::lock_guard<std::recursive_mutex> hold(state.lock);
      // Takes a reference of its own, because StopStoredSession below drops the stored one. A
      // closed connection is passed over and a new one is opened instead.
      if (state.connection != nullptr && !g_dbus_connection_is_closed(state.connection)) {
         attempt.connection = static_cast<GDBusConnection *>(g_object_ref(state.connection));
      }
   }
   if (attempt.connection == nullptr) {
      GError *error = nullptr;
      attempt.connection = ScreenTap_ConnectSessionBus(&error);
      if (attempt.connection == nullptr) {
         return FailInit("Failed to connect to session bus", error);
      }
   }
   // Comes after the connection has been secured and before CreateSession, so the previous session
   // is gone before its successor is made. It also empties state.sessionPath, which the swap
   // further down relies on.
   StopStoredSession();

   GError *error = nullptr;
   GVariant *reply = CallSession(attempt.connection, kObjectPath, kInterface, "CreateSession", nullptr, "(o)", -1,
                                 cancellable, nullptr, &error);
   if (reply == nullptr) {
      return FailInit("Failed to create session", error);
   }
   const char *path = nullptr;
   // "&o" borrows the string from the reply, so it has to be copied into attempt.path before the
   // reply is released. From that copy on, a failing return stops the session through attempt's
   // destructor.
   g_variant_get(reply, "(&o)", &path);
   attempt.path = path;
   g_variant_unref(reply);
   Log_Info("screenTapInput: Session created at path: %s\n", attempt.path.c_str());

   reply = CallSession(attempt.connection, attempt.path.c_str(), kSessionInterface, "Start", nullptr, nullptr, -1,
                       cancellable, nullptr, &error);
   if (reply == nullptr) {
      return FailInit("Failed to start session", error);
   }
   g_variant_unref(reply);
   Log_Info("screenTapInput: Session started.\n");

   GVariantBuilder options;
   g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
   g_variant_builder_add(&options, "{sv}", "device-types", g_variant_new_uint32(kDeviceTypes));
   GUnixFDList *fds = nullptr;
   reply = CallSession(attempt.connection, attempt.path.c_str(), kSessionInterface, "ConnectToEIS",
                       g_variant_new("(@a{sv})", g_variant_builder_end(&options)), "(h)", -1, cancellable, &fds,
                       &error);
   if (reply == nullptr) {
      return FailInit("Failed to connect to EIS", error);
   }
   // An "h" value is an index into the descriptor list sent with the reply, not a descriptor. With
   // one descriptor in the list, handle 0 is valid and handle 1 is refused by the range check.
   gint32 handle = -1;
   g_variant_get(reply, "(h)", &handle);
   g_variant_unref(reply);
   int fd = -1;
   if (fds != nullptr && handle >= 0 && handle < g_unix_fd_list_get_length(fds)) {
      // g_unix_fd_list_get returns a duplicate, so releasing the list below closes the list's copy
      // and leaves this one open and owned here.
      fd = g_unix_fd_list_get(fds, handle, &error);
   }
   if (fds != nullptr) {
      g_object_unref(fds);
   }
   if (fd < 0) {
      return FailInit("Failed to extract EIS fd", error);
   }
   Log_Info("screenTapInput: Got EIS file descriptor: %d\n", fd);
   {
      std::lock_guard<std::recursive_mutex> hold(state.lock);
      // The stored path is empty at this point, so the swap leaves attempt.path empty and the
      // destructor does not stop the session just stored. The connection's reference moves over in
      // the same way.
      state.sessionPath.swap(attempt.path);
      state.connection = attempt.connection;
      attempt.connection = nullptr;
   }
   Log_Info("screenTapInput: Mutter EIS fd: %d\n", fd);
   // Passes on ownership of fd. If libei fails here, the session stays stored and is stopped by
   // the next full attempt or by EndInput.
   return ConnectLibei(api, fd);
}

// Connects first if there is no connection, then empties libei's queue into the four slots. The
// input thread calls it for readable input, for a wake after an injection and for the reconnect
// timer. The slot addresses must be the ones the injections read, as the lock covers both uses.
void
HandleEvents(struct ei_device **pointer, struct ei_device **keyboard, struct ei_device **absolutePointer,
             struct ei_device **touch)
{
   if (pointer == nullptr || keyboard == nullptr || absolutePointer == nullptr || touch == nullptr) {
      Log_Emit(LOG_ERROR, "screenTapInput: HandleEvents called with NULL parameter: ptr=%p kbd=%p abs=%p touch=%p\n",
               (void *)pointer, (void *)keyboard, (void *)absolutePointer, (void *)touch);
      return;
   }
   const EiApi *api = EiApi_Get();
   if (api == nullptr) {
      return;
   }
   bool connected;
   {
      std::lock_guard<std::recursive_mutex> hold(state.lock);
      // The -1 bookkeeping, not a descriptor check: a closed number may be reused.
      connected = !state.reconnectNeeded && state.eisFd >= 0 && state.ei != nullptr;
   }
   if (!connected) {
      // Runs between the two locked sections because its D-Bus calls may block; injections can
      // take the lock meanwhile and find empty slots. The result is read back from state.eisFd.
      InitInput();
   }
   std::lock_guard<std::recursive_mutex> hold(state.lock);
   if (!connected) {
      // A failed attempt leaves the flag set and returns, so the next timer tick tries again. A
      // successful one goes straight on to the events already received.
      state.reconnectNeeded = state.eisFd < 0;
      if (state.reconnectNeeded) {
         return;
      }
   }
   struct ei_device **slots[4] = {pointer, keyboard, absolutePointer, touch};
   api->ei_dispatch(state.ei);
   struct ei_event *event;
   // Drains the queue completely: events left in it would not make the descriptor readable again.
   while (state.ei != nullptr && (event = api->ei_get_event(state.ei)) != nullptr) {
      if (!HandleEvent(api, event, slots)) {
         break;
      }
   }
}

// Sends one record as one frame: position first, then buttons and wheel if needed. *lastButtonMask
// belongs to the caller and must be kept between records, since it decides whether the buttons are
// sent.
void
InjectMouseEvent(const RemoteMessage &record, struct ei_device **absolutePointer, uint16_t *lastButtonMask)
{
   // Held from reading the slot to the end of the flush, so the input thread cannot release the
   // device in between.
   std::lock_guard<std::recursive_mutex> hold(state.lock);
   struct ei_device *device = absolutePointer != nullptr ? *absolutePointer : nullptr;
   const EiApi *api = device != nullptr ? EiApi_Get() : nullptr;
   if (api == nullptr) {
      Log_Emit(LOG_ERROR, "screenTapInput: Absolute pointer device not initialized, cannot inject mouse event\n");
      return;
   }
   api->ei_device_pointer_motion_absolute(device, record.pointerX, record.pointerY);
   const uint32_t mask = record.buttonMask;
   // Plain movement skips the buttons. A change sends the state of all three: going from mask 0 to
   // 5 presses left (1) and middle (4) and sends right (2) as released. A wheel step repeats the
   // current states too.
   if (mask != *lastButtonMask || record.wheelX != 0 || record.wheelY != 0) {
      api->ei_device_button_button(device, INPUT_BUTTON_LEFT, (mask & 1u) != 0);
      api->ei_device_button_button(device, INPUT_BUTTON_MIDDLE, (mask & 4u) != 0);
      api->ei_device_button_button(device, INPUT_BUTTON_RIGHT, (mask & 2u) != 0);
      if (record.wheelX != 0 || record.wheelY != 0) {
         api->ei_device_scroll_delta(device, record.wheelX, record.wheelY);
      }
      *lastButtonMask = (uint16_t)mask;
   }
   // The frame closes the group, so the server applies motion, buttons and scrolling as one event.
   api->ei_device_frame(device, 0);
   Flush(api);
}

bool
Input_TranslateScanCode(VScancode scanCode, uint32_t *evdevCode)
{
   // Codes below 256 pass through unchanged, so 57 gives 57; larger ones need a table entry, so
   // 284 gives 96. A code such as 300, which has no entry, returns false and leaves *evdevCode
   // unset.
   if (scanCode < 256) {
      *evdevCode = scanCode;
      return true;
   }
   for (const ExtendedKey &key : kExtendedKeys) {
      if (key.scanCode == scanCode) {
         *evdevCode = key.evdevCode;
         return true;
      }
   }
   return false;
}

void
InjectKeyEvent(struct ei_device **keyboard, VScancode scanCode, int8_t pressed)
{
   // Covers the slot's use as in InjectMouseEvent. A key whose code cannot be translated is logged
   // and dropped before anything has been sent.
   std::lock_guard<std::recursive_mutex> hold(state.lock);
   struct ei_device *device = keyboard != nullptr ? *keyboard : nullptr;
   const EiApi *api = device != nullptr ? EiApi_Get() : nullptr;
   if (api == nullptr) {
      Log_Emit(LOG_ERROR, "screenTapInput: Keyboard device not initialized, cannot inject key event\n");
      return;
   }
   uint32_t code;
   if (!Input_TranslateScanCode(scanCode, &code)) {
      Log_Emit(LOG_ERROR, "screenTapInput: Unmapped VScancode %u, cannot inject key event\n", (unsigned)scanCode);
      return;
   }
   api->ei_device_keyboard_key(device, code, pressed != 0);
   api->ei_device_frame(device, 0);
   Flush(api);
}

/* ---- The input thread ---- */

namespace {

bool
ArmTimer(int timerFd, int delayMs)
{
   struct itimerspec spec = {};
   // Splits the delay into whole seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns. A
   // delay of 0 would disarm the timer.
   spec.it_value.tv_sec = delayMs / 1000;
   spec.it_value.tv_nsec = (long)(delayMs % 1000) * 1000000L;
   // The equal interval makes the timer repeat, so failed attempts are retried without arming it
   // again; the input thread disarms it after a success.
   spec.it_interval = spec.it_value;
   return timerfd_settime(timerFd, 0, &spec, nullptr) == 0;
}

/* Reads an eventfd's or timer's count; false on an error other than EAGAIN. */
bool
DrainCount(int fd)
{
   uint64_t count;
   return read(fd, &count, sizeof count) >= 0 || errno == EAGAIN;
}

/* At the thread's end: the connection, the devices and the RemoteDesktop session go. */
void
EndInput(RemoteContext *context)
{
   const EiApi *api = EiApi_Get();
   {
      std::lock_guard<std::recursive_mutex> hold(state.lock);
      if (api != nullptr) {
         // These are the slots that the injections read, so after the release an injection finds
         // null and returns with a log line.
         struct ei_device **slots[4] = {&context->pointer, &context->keyboard, &context->absolutePointer,
                                        &context->touch};
         ReleaseConnection(api, slots);
      }
      state.reconnectNeeded = false;
      // Cleared under the lock, so that no later flush writes to a waker whose owner may have
      // closed it.
      state.wakeFd = -1;
      state.disconnectFd = -1;
   }
   // Stays outside the lock because it makes a D-Bus call.
   StopStoredSession();
}

/* Without libei: nothing to connect, the thread waits for its stop. */
void
WaitForStop(RemoteContext *context)
{
   // The flag is tested before each poll, so a stop requested before the thread got here is seen
   // at once.
   while (!stopRequested.load()) {
      struct pollfd waker = {context->inputWakerFd, POLLIN, 0};
      if (poll(&waker, 1, -1) < 0 && errno != EINTR) {
         Log_Emit(LOG_ERROR, "ScreenTapRemote: Input event thread: poll failed, errno = %d\n", errno);
         return;
      }
      // Without emptying the counter the next poll would return immediately and the loop would
      // spin.
      DrainCount(context->inputWakerFd);
   }
}

}  // namespace

// Owns the connection from first attempt to teardown. It sleeps in poll on four descriptors: its
// waker (stop or queued events), the disconnect signal, the reconnect timer and libei's
// descriptor. The context must outlive the thread, because the device slots live in it.
void
InputEventThread(void *data)
{
   RemoteContext *context = static_cast<RemoteContext *>(data);
   Log_Info("ScreenTapRemote: Input event thread starting, initializing libEI\n");
   SetInputDisconnectFd(context->disconnectFd);
   if (EiApi_Get() == nullptr) {
      WaitForStop(context);
      Log_Info("ScreenTapRemote: Input event thread exiting\n");
      return;
   }
   {
      std::lock_guard<std::recursive_mutex> hold(state.lock);
      state.wakeFd = context->inputWakerFd;
   }
   // Non-blocking matters: arming the timer again clears an expiry that poll has already reported,
   // and the read that follows must then return EAGAIN instead of hanging.
   int reconnectTimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
   if (reconnectTimerFd < 0) {
      Log_Emit(LOG_ERROR, "ScreenTapRemote: Input event thread: timerfd_create failed, errno=%d\n", errno);
      EndInput(context);
      // Input cannot recover without its timer, so the stop is passed on through the descriptor
      // that the capture thread waits on.
      SignalStop(context->captureWakerFd);
      return;
   }
   int polledFd = InitInput();
   if (polledFd < 0) {
      Log_Info("ScreenTapRemote: Input event thread: Initial libEI init failed, will retry every 500ms\n");
      if (!ArmTimer(reconnectTimerFd, INPUT_RECONNECT_MS)) {
         Log_Emit(LOG_ERROR, "ScreenTapRemote: Input event thread: timerfd_settime failed, errno=%d\n", errno);
         close(reconnectTimerFd);
         EndInput(context);
         SignalStop(context->captureWakerFd);
         return;
      }
   }
   bool everPolled = polledFd >= 0;
   bool stopped = false;
   while (!stopped) {
      // Built anew on each pass, because polledFd changes with disconnects and reconnects.
      struct pollfd fds[4] = {{context->inputWakerFd, POLLIN, 0},
                              {context->disconnectFd, POLLIN, 0},
                              {reconnectTimerFd, POLLIN, 0},
                              {polledFd, POLLIN, 0}};
      // A negative descriptor is skipped by poll.
      if (poll(fds, 4, -1) < 0) {
         if (errno == EINTR) {
            continue;
         }
         Log_Emit(LOG_ERROR, "ScreenTapRemote: Input event thread: poll failed, errno = %d\n", errno);
         break;
      }
      // Set once HandleEvents has run in this pass. The result for fds[3] then belongs to a
      // descriptor that may have been emptied, closed or replaced.
      bool handled = false;
      if (fds[0].revents != 0) {
         if (!DrainCount(context->inputWakerFd)) {
            Log_Emit(LOG_ERROR, "ScreenTapRemote: Input event thread: failed to read inputWakerFd, errno=%d\n",
                     errno);
         }
         // The flag must be set before the waker is written; otherwise the wake is drained here as
         // an ordinary one and the thread goes back to sleep.
         if (stopRequested.load()) {
            stopped = true;
            break;
         }
         // An injection left events in libei's queue.
         if (polledFd >= 0) {
            // Skipped while disconnected, since HandleEvents would then start a connection attempt
            // ahead of the timer.
            HandleEvents(&context->pointer, &context->keyboard, &context->absolutePointer, &context->touch);
            handled = true;
         }
      }
      if (fds[1].revents != 0) {
         if (!DrainCount(context->disconnectFd)) {
            Log_Emit(LOG_ERROR, "ScreenTapRemote: Input event thread: failed to read disconnectFd, errno=%d\n",
                     errno);
         }
         Log_Info("ScreenTapRemote: Input event thread: disconnect signalled, arming reconnect timer\n");
         // Keeps the closed descriptor out of poll until a new connection supplies another.
         polledFd = -1;
         if (!ArmTimer(reconnectTimerFd, INPUT_RECONNECT_MS)) {
            Log_Emit(LOG_ERROR, "ScreenTapRemote: Input event thread: timerfd_settime failed, errno=%d\n", errno);
         }
      }
      if (fds[2].revents != 0) {
         if (!DrainCount(reconnectTimerFd)) {
            Log_Emit(LOG_ERROR, "ScreenTapRemote: Input event thread: failed to read reconnectTimerFd, errno=%d\n",
                     errno);
         }
         Log_Info("ScreenTapRemote: Input event thread: reconnect timer fired, attempting Init\n");
         HandleEvents(&context->pointer, &context->keyboard, &context->absolutePointer, &context->touch);
         handled = true;
         const int eisFd = GetEisFd();
         // On failure the repeating timer stays armed and brings the thread back here after the
         // next interval.
         if (eisFd >= 0) {
            struct itimerspec off = {};
            timerfd_settime(reconnectTimerFd, 0, &off, nullptr);
            polledFd = eisFd;
            if (everPolled) {
               Log_Info("ScreenTapRemote: Input event thread: reconnected, new EIS fd=%d\n", eisFd);
            } else {
               Log_Info("ScreenTapRemote: Input event thread: successfully initialized libEI, EIS fd=%d\n", eisFd);
            }
            everPolled = true;
         }
      }
      if (polledFd >= 0 && fds[3].revents != 0 && !handled) {
         HandleEvents(&context->pointer, &context->keyboard, &context->absolutePointer, &context->touch);
      }
      // A disconnect handled above closed the polled descriptor with libei's context.
      const int eisFd = GetEisFd();
      // Follows changes made by the handlers above: after a disconnect eisFd is -1, so polledFd
      // becomes -1 before the next poll. The disconnect signal, still unread, then arms the timer
      // in that pass.
      if (eisFd != polledFd && (eisFd >= 0 || polledFd >= 0)) {
         polledFd = eisFd;
      }
   }
   if (stopped) {
      Log_Info("ScreenTapRemote: Input event thread received stop signal, exiting\n");
   }
   close(reconnectTimerFd);
   EndInput(context);
   Log_Info("ScreenTapRemote: Input event thread exiting\n");
}
