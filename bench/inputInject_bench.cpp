/*
 * Latency of one mouse record: from the test parent's send until the EIS
 * server has the absolute motion and its frame. The reference is a libei
 * sender in this program that sends the same motion and frame to the same
 * server directly. Needs root (the parent's socket is the agent's fixed path)
 * and libei, which scripts/install-deps.sh unpacks.
 */
#include <benchmark/benchmark.h>

#if defined(QV_HAVE_LIBEI)

#include <libei.h>
#include <poll.h>
#include <unistd.h>

#include <memory>

#include "support/inputRig.h"

namespace {

const int kWaitMs = 5000;

/* Waits until the server has a motion to (x, y) followed by a frame, after the first skip records. */
bool
WaitForMotionAndFrame(EisServer &eis, size_t skip, double x, double y)
{
   return eis.WaitFor(
      [&](const std::vector<EisRecord> &records) {
         bool moved = false;
         for (size_t i = skip; i < records.size(); i++) {
            if (records[i].kind == EIS_MOTION_ABSOLUTE && records[i].x == x && records[i].y == y) {
               moved = true;
            } else if (moved && records[i].kind == EIS_FRAME) {
               return true;
            }
         }
         return false;
      },
      kWaitMs);
}

void
BM_MouseRecord_Ours(benchmark::State &state)
{
   if (geteuid() != 0) {
      state.SkipWithError("needs root: the agent's socket is at its fixed path");
      return;
   }
   InputRig rig;
   if (!rig.Start() || !rig.WaitForEmulating(3)) {
      state.SkipWithError(("the agent's input did not come up: " + rig.Failure()).c_str());
      return;
   }
   state.counters["target"] = 2.0;
   int x = 0;
   for (auto _ : state) {
      x = (x + 1) % 1280;
      const size_t before = rig.Eis().Records().size();
      if (!rig.SendMouse(x, 7, 0) || !WaitForMotionAndFrame(rig.Eis(), before, x, 7)) {
         state.SkipWithError("the motion did not arrive");
         return;
      }
   }
}

/* A libei sender straight on the server's socket, with its absolute pointer emulating. */
class ReferenceSender {
public:
   explicit ReferenceSender(const std::string &socketPath)
   {
      ei_ = ei_new_sender(nullptr);
      ei_configure_name(ei_, "reference sender");
      if (ei_setup_backend_socket(ei_, socketPath.c_str()) != 0) {
         return;
      }
      for (int round = 0; round < 250 && device_ == nullptr; round++) {
         struct pollfd ready = {ei_get_fd(ei_), POLLIN, 0};
         poll(&ready, 1, 20);
         ei_dispatch(ei_);
         struct ei_event *event;
         while ((event = ei_get_event(ei_)) != nullptr) {
            HandleEvent(event);
            ei_event_unref(event);
         }
      }
   }
   ~ReferenceSender()
   {
      if (device_ != nullptr) {
         ei_device_unref(device_);
      }
      if (seat_ != nullptr) {
         ei_seat_unref(seat_);
      }
      ei_unref(ei_);
   }

   bool Ready() const { return device_ != nullptr; }

   void Move(double x, double y)
   {
      ei_device_pointer_motion_absolute(device_, x, y);
      ei_device_frame(device_, 0);
      ei_dispatch(ei_);
   }

private:
   void HandleEvent(struct ei_event *event)
   {
      switch (ei_event_get_type(event)) {
      case EI_EVENT_SEAT_ADDED:
         if (seat_ == nullptr) {
            seat_ = ei_seat_ref(ei_event_get_seat(event));
            ei_seat_bind_capabilities(seat_, EI_DEVICE_CAP_POINTER_ABSOLUTE, EI_DEVICE_CAP_BUTTON, NULL);
         }
         break;
      case EI_EVENT_DEVICE_RESUMED: {
         struct ei_device *device = ei_event_get_device(event);
         if (device_ == nullptr && ei_device_has_capability(device, EI_DEVICE_CAP_POINTER_ABSOLUTE)) {
            ei_device_start_emulating(device, 1);
            device_ = ei_device_ref(device);
         }
         break;
      }
      default:
         break;
      }
   }

   struct ei *ei_ = nullptr;
   struct ei_seat *seat_ = nullptr;
   struct ei_device *device_ = nullptr;
};

void
BM_MouseRecord_Ref(benchmark::State &state)
{
   EisServer eis;
   if (!eis.Start()) {
      state.SkipWithError("the EIS server did not start");
      return;
   }
   ReferenceSender sender(eis.SocketPath());
   if (!sender.Ready()) {
      state.SkipWithError("the reference sender got no device");
      return;
   }
   int x = 0;
   for (auto _ : state) {
      x = (x + 1) % 1280;
      const size_t before = eis.Records().size();
      sender.Move(x, 7);
      if (!WaitForMotionAndFrame(eis, before, x, 7)) {
         state.SkipWithError("the motion did not arrive");
         return;
      }
   }
}

}  // namespace

BENCHMARK(BM_MouseRecord_Ours)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300);
BENCHMARK(BM_MouseRecord_Ref)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300);

#endif

BENCHMARK_MAIN();
