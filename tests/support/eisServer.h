/*
 * An emulated-input (EIS) server for tests, over libeis: it listens on a
 * socket in a scratch folder, offers each client that connects one seat
 * "seat0" with pointer, absolute pointer (one region of 1280x720), keyboard
 * (with an XKB keymap), button and scroll, creates the devices the client
 * binds, and keeps, in arrival order, every event the client sends. The test can pause, resume
 * and remove the devices, add a second seat and disconnect the client.
 *
 * libeis is not thread-safe: one lock covers every call into it, from the
 * server's own thread and from the test's.
 */
#ifndef QV_TESTS_SUPPORT_EISSERVER_H
#define QV_TESTS_SUPPORT_EISSERVER_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/scratchDir.h"

struct eis;
struct eis_client;
struct eis_seat;
struct eis_device;

enum EisRecordKind {
   EIS_CLIENT_CONNECTED,
   EIS_CLIENT_DISCONNECTED,
   EIS_SEAT_BOUND,        // code: the capability bits bound
   EIS_START_EMULATING,
   EIS_STOP_EMULATING,
   EIS_MOTION_ABSOLUTE,   // x, y
   EIS_BUTTON,            // code, pressed
   EIS_SCROLL,            // x, y: the deltas
   EIS_KEY,               // code, pressed
   EIS_FRAME,
   EIS_DEVICE_CLOSED,
};

struct EisRecord {
   EisRecordKind kind;
   std::string device;   // its name, empty for client and seat records
   std::string client;   // the client's name
   double x = 0;
   double y = 0;
   uint32_t code = 0;
   bool pressed = false;
   std::chrono::steady_clock::time_point at;
};

enum EisDeviceMode {
   EIS_DEVICES_RESUMED,   // added and resumed at the bind (the default)
   EIS_DEVICES_PAUSED,    // added at the bind, resumed by ResumeDevices
   EIS_DEVICES_LATER,     // none until AddDevices
};

struct EisServerOptions {
   /* One device "test combined" with every capability the client bound, in place of three. */
   bool oneDevice = false;
   EisDeviceMode devices = EIS_DEVICES_RESUMED;
};

class EisServer {
public:
   explicit EisServer(EisServerOptions options = EisServerOptions());
   ~EisServer();
   EisServer(const EisServer &) = delete;
   EisServer &operator=(const EisServer &) = delete;

   /* Listens and starts serving; false when libeis could not set up the socket. */
   bool Start();
   std::string SocketPath() const { return socketPath_; }

   std::vector<EisRecord> Records();
   /* How many records there are, without copying them. */
   size_t RecordCount();
   /* Waits until predicate holds over the records; false on time-out. */
   bool WaitFor(const std::function<bool(const std::vector<EisRecord> &)> &predicate, int timeoutMs);
   size_t Count(EisRecordKind kind);

   /* On the current client's devices ("test pointer", "test abs pointer", "test keyboard" or "test combined"). */
   void AddDevices();
   /*
    * Resumes the devices; with pauseAgain they are paused again at once,
    * before the client can start emulating (libeis ignores a pause of a
    * device that emulates).
    */
   void ResumeDevices(bool pauseAgain = false);
   void RemoveDevices();
   /* Offers the current client another seat, "seat1". */
   void AddSeat();
   /* Ends the current client's connection. */
   void DisconnectClient();
   /* Clients that have connected so far. */
   int ClientCount();

private:
   struct Client {
      eis_client *client = nullptr;
      std::vector<eis_seat *> seats;
      std::vector<eis_device *> devices;
      uint32_t boundCapabilities = 0;
   };

   void Serve();
   void HandleEvents();
   void Record(EisRecord record);
   void AddDevicesLocked(Client *client);
   void ReleaseClient(Client *client);
   Client *Current();

   EisServerOptions options_;
   ScratchDir scratch_;
   std::string socketPath_;
   eis *eis_ = nullptr;
   int wakeFd_ = -1;
   std::atomic<bool> quit_{false};
   std::thread thread_;
   std::mutex lock_;   // libeis and clients_
   std::vector<Client> clients_;
   int clientCount_ = 0;
   std::mutex recordsLock_;
   std::condition_variable changed_;
   std::vector<EisRecord> records_;
};

#endif
