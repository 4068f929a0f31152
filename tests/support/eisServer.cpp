/*
 * Runs a libeis server on a socket in a scratch folder, so that a test can play the server side of
 * emulated input. Start sets up the context and a thread that polls it; HandleEvents answers
 * connects and seat binds and turns events into records, which Records, Count and WaitFor read.
 * Calls such as AddDevices act on the newest client from the test's thread. lock_ guards the
 * context and the clients, recordsLock_ the records; the server thread takes recordsLock_ while
 * holding lock_, so the opposite order could deadlock.
 */
#include "support/eisServer.h"

#include <libeis.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

const uint32_t kRegionWidth = 1280;
const uint32_t kRegionHeight = 720;

const enum eis_device_capability kSeatCapabilities[] = {
   EIS_DEVICE_CAP_POINTER, EIS_DEVICE_CAP_POINTER_ABSOLUTE, EIS_DEVICE_CAP_KEYBOARD,
   EIS_DEVICE_CAP_BUTTON,  EIS_DEVICE_CAP_SCROLL,
};

/* A device's name and the capabilities it takes from those the client bound. */
struct DeviceKind {
   const char *name;
   uint32_t capabilities;
};

const DeviceKind kSeparateDevices[] = {
   {"test pointer", EIS_DEVICE_CAP_POINTER | EIS_DEVICE_CAP_BUTTON | EIS_DEVICE_CAP_SCROLL},
   {"test abs pointer", EIS_DEVICE_CAP_POINTER_ABSOLUTE | EIS_DEVICE_CAP_BUTTON | EIS_DEVICE_CAP_SCROLL},
   {"test keyboard", EIS_DEVICE_CAP_KEYBOARD},
};
const DeviceKind kCombinedDevice = {"test combined", EIS_DEVICE_CAP_POINTER | EIS_DEVICE_CAP_POINTER_ABSOLUTE |
                                                        EIS_DEVICE_CAP_KEYBOARD | EIS_DEVICE_CAP_BUTTON |
                                                        EIS_DEVICE_CAP_SCROLL};

// "" when the event has no device or the device no name; otherwise a copy, which outlives the
// event.
std::string
DeviceName(struct eis_event *event)
{
   struct eis_device *device = eis_event_get_device(event);
   const char *name = device != nullptr ? eis_device_get_name(device) : nullptr;
   return name != nullptr ? name : "";
}

/* An XKB keymap the client is handed (its text is never parsed on the way). */
void
AddKeymap(struct eis_device *device)
{
   static const char kKeymap[] = "xkb_keymap { xkb_keycodes { include \"evdev\" }; };\n";
   int fd = memfd_create("keymap", MFD_CLOEXEC);
   if (fd < 0) {
      return;
   }
   // sizeof counts the terminating NUL, both here and in the size given to libeis. After a short
   // write the device merely goes without a keymap.
   if (write(fd, kKeymap, sizeof kKeymap) == (ssize_t)sizeof kKeymap) {
      struct eis_keymap *keymap = eis_device_new_keymap(device, EIS_KEYMAP_TYPE_XKB, fd, sizeof kKeymap);
      if (keymap != nullptr) {
         eis_keymap_add(keymap);
         eis_keymap_unref(keymap);
      }
   }
   close(fd);
}

}  // namespace

EisServer::EisServer(EisServerOptions options) : options_(options), socketPath_(scratch_.Join("eis-0")) {}

EisServer::~EisServer()
{
   // Set before the wake-up, so that the woken thread finds it true. The join precedes the
   // releases below, which therefore need no lock.
   quit_ = true;
   if (wakeFd_ >= 0) {
      uint64_t one = 1;
      (void)!write(wakeFd_, &one, sizeof one);
   }
   if (thread_.joinable()) {
      thread_.join();
   }
   for (Client &client : clients_) {
      ReleaseClient(&client);
   }
   if (eis_ != nullptr) {
      eis_unref(eis_);
   }
   if (wakeFd_ >= 0) {
      close(wakeFd_);
   }
}

bool
EisServer::Start()
{
   eis_ = eis_new(this);
   if (eis_ == nullptr) {
      return false;
   }
   eis_log_set_priority(eis_, EIS_LOG_PRIORITY_ERROR);
   if (eis_setup_backend_socket(eis_, socketPath_.c_str()) != 0) {
      return false;
   }
   // Without an eventfd the thread starts all the same and Start returns false; the destructor
   // then waits for the poll timeout instead of waking the thread.
   wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
   thread_ = std::thread([this] { Serve(); });
   return wakeFd_ >= 0;
}

void
EisServer::Serve()
{
   while (!quit_.load()) {
      struct pollfd fds[2] = {{eis_get_fd(eis_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      // Waits outside lock_, so other threads can use the server while it is idle. poll ignores a
      // negative descriptor, and the 1000 ms limit lets the loop see quit_ even without a wake-up.
      if (poll(fds, 2, 1000) < 0) {
         continue;
      }
      if (fds[1].revents != 0) {
         uint64_t count;
         (void)!read(wakeFd_, &count, sizeof count);
      }
      std::lock_guard<std::mutex> hold(lock_);
      eis_dispatch(eis_);
      HandleEvents();
   }
}

void
EisServer::HandleEvents()
{
   struct eis_event *event;
   while ((event = eis_get_event(eis_)) != nullptr) {
      struct eis_client *client = eis_event_get_client(event);
      EisRecord record;
      record.client = client != nullptr && eis_client_get_name(client) != nullptr ? eis_client_get_name(client) : "";
      bool keep = true;
      switch (eis_event_get_type(event)) {
      case EIS_EVENT_CLIENT_CONNECT: {
         record.kind = EIS_CLIENT_CONNECTED;
         eis_client_connect(client);
         Client added;
         added.client = eis_client_ref(client);
         struct eis_seat *seat = eis_client_new_seat(client, "seat0");
         for (enum eis_device_capability capability : kSeatCapabilities) {
            eis_seat_configure_capability(seat, capability);
         }
         eis_seat_add(seat);
         added.seats.push_back(seat);
         clients_.push_back(added);
         clientCount_++;
         break;
      }
      case EIS_EVENT_CLIENT_DISCONNECT:
         record.kind = EIS_CLIENT_DISCONNECTED;
         // The entry stays in the list with a null client. After DisconnectClient the pointer is
         // null already, so an event that follows matches no entry and nothing is released twice.
         for (Client &known : clients_) {
            if (known.client == client) {
               ReleaseClient(&known);
            }
         }
         break;
      case EIS_EVENT_SEAT_BIND: {
         record.kind = EIS_SEAT_BOUND;
         uint32_t bound = 0;
         // Tries single bits up to EIS_DEVICE_CAP_BUTTON, so a capability with a higher bit would
         // be missed. Pointer (1) and keyboard (4) give 5.
         for (uint32_t bit = 1; bit <= EIS_DEVICE_CAP_BUTTON; bit <<= 1) {
            if (eis_event_seat_has_capability(event, static_cast<enum eis_device_capability>(bit))) {
               bound |= bit;
            }
         }
         record.code = bound;
         for (Client &known : clients_) {
            // Devices come with the first bind that names a capability; a later one, such as for
            // the seat from AddSeat, is recorded but adds none. With EIS_DEVICES_LATER the mask is
            // only kept for AddDevices.
            if (known.client == client && known.devices.empty() && known.boundCapabilities == 0) {
               known.boundCapabilities = bound;
               if (options_.devices != EIS_DEVICES_LATER) {
                  AddDevicesLocked(&known);
               }
            }
         }
         break;
      }
      case EIS_EVENT_DEVICE_CLOSED:
         record.kind = EIS_DEVICE_CLOSED;
         break;
      case EIS_EVENT_DEVICE_START_EMULATING:
         record.kind = EIS_START_EMULATING;
         break;
      case EIS_EVENT_DEVICE_STOP_EMULATING:
         record.kind = EIS_STOP_EMULATING;
         break;
      case EIS_EVENT_POINTER_MOTION_ABSOLUTE:
         record.kind = EIS_MOTION_ABSOLUTE;
         record.x = eis_event_pointer_get_absolute_x(event);
         record.y = eis_event_pointer_get_absolute_y(event);
         break;
      case EIS_EVENT_BUTTON_BUTTON:
         record.kind = EIS_BUTTON;
         record.code = eis_event_button_get_button(event);
         record.pressed = eis_event_button_get_is_press(event);
         break;
      case EIS_EVENT_SCROLL_DELTA:
         record.kind = EIS_SCROLL;
         record.x = eis_event_scroll_get_dx(event);
         record.y = eis_event_scroll_get_dy(event);
         break;
      case EIS_EVENT_KEYBOARD_KEY:
         record.kind = EIS_KEY;
         record.code = eis_event_keyboard_get_key(event);
         record.pressed = eis_event_keyboard_get_key_is_press(event);
         break;
      case EIS_EVENT_FRAME:
         record.kind = EIS_FRAME;
         break;
      default:
         keep = false;
         break;
      }
      if (keep) {
         record.device = DeviceName(event);
         Record(record);
      }
      eis_event_unref(event);
   }
}

void
EisServer::Record(EisRecord record)
{
   // The time the server handled the event, not one carried by the event.
   record.at = std::chrono::steady_clock::now();
   {
      std::lock_guard<std::mutex> hold(recordsLock_);
      records_.push_back(record);
   }
   changed_.notify_all();
}

// The caller holds lock_, and the client must have a seat. Devices go on the first seat, even
// after AddSeat has added another.
void
EisServer::AddDevicesLocked(Client *client)
{
   std::vector<DeviceKind> kinds;
   if (options_.oneDevice) {
      kinds.push_back(kCombinedDevice);
   } else {
      kinds.assign(std::begin(kSeparateDevices), std::end(kSeparateDevices));
   }
   for (const DeviceKind &kind : kinds) {
      // With pointer and keyboard bound, "test pointer" keeps only the pointer, "test abs pointer"
      // comes to 0 and is skipped, and "test keyboard" keeps the keyboard. Before a bind the mask
      // is 0 and no device is made.
      const uint32_t capabilities = kind.capabilities & client->boundCapabilities;
      if (capabilities == 0) {
         continue;
      }
      struct eis_device *device = eis_seat_new_device(client->seats.front());
      eis_device_configure_name(device, kind.name);
      eis_device_configure_type(device, EIS_DEVICE_TYPE_VIRTUAL);
      for (uint32_t bit = 1; bit <= EIS_DEVICE_CAP_BUTTON; bit <<= 1) {
         if ((capabilities & bit) != 0) {
            eis_device_configure_capability(device, static_cast<enum eis_device_capability>(bit));
         }
      }
      if ((capabilities & EIS_DEVICE_CAP_KEYBOARD) != 0) {
         AddKeymap(device);
      }
      if ((capabilities & EIS_DEVICE_CAP_POINTER_ABSOLUTE) != 0) {
         struct eis_region *region = eis_device_new_region(device);
         eis_region_set_size(region, kRegionWidth, kRegionHeight);
         eis_region_set_offset(region, 0, 0);
         eis_region_add(region);
         eis_region_unref(region);
      }
      // Announces the device to the client, so name, type, capabilities, keymap and region have to
      // be set before. It starts paused and takes no input until resumed.
      eis_device_add(device);
      if (options_.devices != EIS_DEVICES_PAUSED) {
         eis_device_resume(device);
      }
      client->devices.push_back(device);
   }
}

// Gives back the references held for a client and empties its entry. A second call does nothing,
// which the destructor relies on for clients already gone.
void
EisServer::ReleaseClient(Client *client)
{
   for (struct eis_device *device : client->devices) {
      eis_device_unref(device);
   }
   client->devices.clear();
   for (struct eis_seat *seat : client->seats) {
      eis_seat_unref(seat);
   }
   client->seats.clear();
   if (client->client != nullptr) {
      eis_client_unref(client->client);
      client->client = nullptr;
   }
}

// Goes from the newest entry back, skipping released ones; null when none is left. The result
// points into clients_, so lock_ must stay held while it is used.
EisServer::Client *
EisServer::Current()
{
   for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
      if (it->client != nullptr) {
         return &*it;
      }
   }
   return nullptr;
}

std::vector<EisRecord>
EisServer::Records()
{
   std::lock_guard<std::mutex> hold(recordsLock_);
   return records_;
}

size_t
EisServer::RecordCount()
{
   std::lock_guard<std::mutex> hold(recordsLock_);
   return records_.size();
}

// The predicate is tried at once and again on waking, so earlier records count too; on timeout its
// last answer is returned. It runs under recordsLock_ and must use the list it is given, as
// calling Records or Count would lock the same mutex twice.
bool
EisServer::WaitFor(const std::function<bool(const std::vector<EisRecord> &)> &predicate, int timeoutMs)
{
   std::unique_lock<std::mutex> hold(recordsLock_);
   return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return predicate(records_); });
}

size_t
EisServer::Count(EisRecordKind kind)
{
   std::lock_guard<std::mutex> hold(recordsLock_);
   size_t count = 0;
   for (const EisRecord &record : records_) {
      count += record.kind == kind;
   }
   return count;
}

void
EisServer::AddDevices()
{
   std::lock_guard<std::mutex> hold(lock_);
   Client *client = Current();
   // Does nothing while devices exist; after RemoveDevices it makes new ones from the remembered
   // capabilities.
   if (client != nullptr && client->devices.empty()) {
      AddDevicesLocked(client);
   }
}

void
EisServer::ResumeDevices(bool pauseAgain)
{
   std::lock_guard<std::mutex> hold(lock_);
   if (Client *client = Current()) {
      for (struct eis_device *device : client->devices) {
         eis_device_resume(device);
         if (pauseAgain) {
            eis_device_pause(device);
         }
      }
   }
}

void
EisServer::RemoveDevices()
{
   std::lock_guard<std::mutex> hold(lock_);
   if (Client *client = Current()) {
      for (struct eis_device *device : client->devices) {
         eis_device_remove(device);
         eis_device_unref(device);
      }
      // The references are given back above, so the list must be emptied or ReleaseClient would
      // drop them again.
      client->devices.clear();
   }
}

void
EisServer::AddSeat()
{
   std::lock_guard<std::mutex> hold(lock_);
   if (Client *client = Current()) {
      struct eis_seat *seat = eis_client_new_seat(client->client, "seat1");
      for (enum eis_device_capability capability : kSeatCapabilities) {
         eis_seat_configure_capability(seat, capability);
      }
      eis_seat_add(seat);
      client->seats.push_back(seat);
   }
}

void
EisServer::DisconnectClient()
{
   std::lock_guard<std::mutex> hold(lock_);
   if (Client *client = Current()) {
      eis_client_disconnect(client->client);
      ReleaseClient(client);
   }
}

int
EisServer::ClientCount()
{
   std::lock_guard<std::mutex> hold(lock_);
   // Connections so far: a disconnect does not lower it.
   return clientCount_;
}
