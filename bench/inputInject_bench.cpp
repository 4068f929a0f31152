/*
 * Latency of one mouse record: from the test parent's send until the EIS
 * server has the absolute motion and its frame. The agent gets its records
 * from its parent over a Unix socket, so the reference does too: a child
 * process reads each record from a socket pair, as the agent does (one wait
 * on the socket and on libei's descriptor, one read), and sends the same
 * motion and frame to the same server with a libei sender; the parent keeps
 * a reader blocked on its end, as the agent's parent does. Needs root (the
 * parent's socket is the agent's fixed path) and libei, which
 * scripts/install-deps.sh unpacks.
 */
#include <benchmark/benchmark.h>

#if defined(QV_HAVE_LIBEI)

#include <errno.h>
#include <libei.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "benchNetwork.h"
#include "support/inputRig.h"

namespace {

const int kWaitMs = 5000;

/*
 * A record crosses three threads in two processes: the parent's, the
 * agent's and the server's. Each hand-off wakes a sleeping thread, and what
 * that costs depends on where the scheduler puts it: on the waker's CPU, at
 * the price of a context switch, or on an idle one, which must first leave
 * its idle state (a virtual CPU must first be scheduled by its host). One
 * run settles into one pattern, and so ours and the reference could be
 * measured in different ones. Everything a benchmark starts (the server's
 * thread, the agent and its threads, the peers) runs on the CPU that the
 * benchmark's thread is on when it begins, so both pay context switches
 * only.
 */
class OneCpu : public BenchCpuScope {
public:
   OneCpu() : BenchCpuScope(Current()) {}

private:
   static cpu_set_t Current()
   {
      cpu_set_t set;
      CPU_ZERO(&set);
      int cpu = sched_getcpu();
      CPU_SET(cpu < 0 ? 0 : cpu, &set);
      return set;
   }
};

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
   OneCpu cpu;
   InputRig rig;
   if (!rig.Start() || !rig.WaitForEmulating(3)) {
      state.SkipWithError(("the agent's input did not come up: " + rig.Failure()).c_str());
      return;
   }
   state.counters["target"] = 2.0;
   int x = 0;
   for (auto _ : state) {
      x = (x + 1) % 1280;
      const size_t before = rig.Eis().RecordCount();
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
   int Fd() const { return ei_get_fd(ei_); }

   /* Reads what the server sent and handles its events. */
   void Dispatch()
   {
      ei_dispatch(ei_);
      struct ei_event *event;
      while ((event = ei_get_event(ei_)) != nullptr) {
         HandleEvent(event);
         ei_event_unref(event);
      }
   }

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

bool
TransferAll(int fd, void *data, size_t size, bool isSend)
{
   char *at = static_cast<char *>(data);
   while (size > 0) {
      ssize_t n = isSend ? send(fd, at, size, MSG_NOSIGNAL) : recv(fd, at, size, 0);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      at += n;
      size -= (size_t)n;
   }
   return true;
}

/* The reference agent: this program started again with these arguments (its records on kAgentFd). */
const char *const kAgentFlag = "--reference-agent";
const int kAgentFd = 3;

/* The reference agent's body: mouse records from the parent until its end closes. */
[[noreturn]] void
RunReferenceAgent(int parentFd, const std::string &eisSocket)
{
   ReferenceSender sender(eisSocket);
   if (!sender.Ready()) {
      _exit(2);
   }
   for (;;) {
      struct pollfd fds[2] = {{parentFd, POLLIN, 0}, {sender.Fd(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
         continue;
      }
      if (fds[1].revents != 0) {
         sender.Dispatch();
      }
      if (fds[0].revents != 0) {
         RemoteMessage record;
         if (!TransferAll(parentFd, &record, sizeof record, false)) {
            _exit(0);
         }
         sender.Move(record.pointerX, record.pointerY);
      }
   }
}

/*
 * Starts the reference agent on its end of the pair: a new process image, so
 * that it shares no pages with this one (a fork's copy-on-write faults would
 * land in the measured loop).
 */
pid_t
SpawnReferenceAgent(int agentEnd, const std::string &eisSocket)
{
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_adddup2(&actions, agentEnd, kAgentFd);
   std::string self = "/proc/self/exe";
   char *argv[] = {const_cast<char *>(self.c_str()), const_cast<char *>(kAgentFlag),
                   const_cast<char *>(eisSocket.c_str()), nullptr};
   pid_t child = -1;
   if (posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ) != 0) {
      child = -1;
   }
   posix_spawn_file_actions_destroy(&actions);
   return child;
}

void
BM_MouseRecord_Ref(benchmark::State &state)
{
   OneCpu cpu;
   EisServer eis;
   int pair[2];
   if (!eis.Start() || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      state.SkipWithError("the EIS server did not start");
      return;
   }
   pid_t child = SpawnReferenceAgent(pair[1], eis.SocketPath());
   close(pair[1]);
   int parentFd = pair[0];
   std::thread reader;
   auto finish = [&] {
      shutdown(parentFd, SHUT_WR);  // the agent's end of input
      int status;
      if (child > 0) {
         waitpid(child, &status, 0);
      }
      if (reader.joinable()) {
         reader.join();
      }
      close(parentFd);
   };
   // The agent's parent reads its end all along; the agent's reads of its records wake such a reader.
   reader = std::thread([parentFd] {
      char ignored[64];
      while (recv(parentFd, ignored, sizeof ignored, 0) > 0) {
      }
   });
   auto emulating = [](const std::vector<EisRecord> &records) {
      return InputRig::CountOf(records, EIS_START_EMULATING) >= 1;
   };
   if (child < 0 || !eis.WaitFor(emulating, kWaitMs)) {
      state.SkipWithError("the reference agent got no device");
      if (child > 0) {
         kill(child, SIGKILL);
      }
      finish();
      return;
   }
   int x = 0;
   for (auto _ : state) {
      x = (x + 1) % 1280;
      const size_t before = eis.RecordCount();
      RemoteMessage record = RemoteMessage_Make(REMOTE_MOUSE_EVENT);
      record.pointerX = x;
      record.pointerY = 7;
      if (!TransferAll(parentFd, &record, sizeof record, true) || !WaitForMotionAndFrame(eis, before, x, 7)) {
         state.SkipWithError("the motion did not arrive");
         break;
      }
   }
   finish();
}

}  // namespace

// Each repetition starts its peers anew, so a pattern that one start settles into decides one repetition only.
const int kRepetitions = 5;
const int kRecords = 300;
BENCHMARK(BM_MouseRecord_Ours)
   ->Unit(benchmark::kMicrosecond)
   ->UseRealTime()
   ->Iterations(kRecords)
   ->Repetitions(kRepetitions);
BENCHMARK(BM_MouseRecord_Ref)
   ->Unit(benchmark::kMicrosecond)
   ->UseRealTime()
   ->Iterations(kRecords)
   ->Repetitions(kRepetitions);

#endif

int
main(int argc, char **argv)
{
#if defined(QV_HAVE_LIBEI)
   if (argc == 3 && strcmp(argv[1], kAgentFlag) == 0) {
      RunReferenceAgent(kAgentFd, argv[2]);
   }
#endif
   benchmark::Initialize(&argc, argv);
   if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      return 1;
   }
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   return 0;
}
