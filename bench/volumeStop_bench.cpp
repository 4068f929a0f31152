/*
 * How long the volume watcher's Stop takes, the promise behind it being "at
 * once in every state": while its thread polls the root window for the
 * sound server's property, and while it runs PulseAudio's loop connected to
 * that server. An X server and a PulseAudio daemon of its own; only Stop is
 * timed. The figure to hold is well under the thread's 100 ms step, which a
 * stop that waited out a step instead of waking would show.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "html5mmr/tracking/volumeManager.h"
#include "support/childProcess.h"
#include "support/pulseServer.h"
#include "support/recordingMainChannel.h"
#include "support/scratchDir.h"
#include "support/xvfbServer.h"

namespace {

const int kWaitMs = 20000;

struct SoundDesktop {
   XvfbServer x;
   ScratchDir dir;
   PulseServer pulse{dir.Path(), "mrdgustaudio.sock"};
   bool ready = false;

   SoundDesktop()
   {
      setenv("PULSE_CLIENTCONFIG", "/dev/null", 1);
      ready = x.Ok() && pulse.Start() && pulse.AddNullSink("bsink") &&
              pulse.Pactl({"set-default-sink", "bsink"}) == 0;
      if (ready) {
         setenv("DISPLAY", x.Display().c_str(), 1);
      }
   }

   /* Whether the watcher is one of the daemon's clients. */
   bool WatcherConnected()
   {
      std::string clients;
      pulse.Pactl({"list", "clients"}, &clients);
      return clients.find("VolumeManager") != std::string::npos;
   }

   /* Sets (or, empty, removes) the root window's sound server property. */
   bool Announce(const std::string &value)
   {
      ChildSpawn spawn;
      spawn.env = {x.DisplayEnv()};
      spawn.stderrPath = "/dev/null";
      std::vector<std::string> argv = value.empty()
                                         ? std::vector<std::string>{"xprop", "-root", "-remove", "MRD_PULSE_SERVER"}
                                         : std::vector<std::string>{"xprop", "-root", "-f", "MRD_PULSE_SERVER", "8s",
                                                                    "-set", "MRD_PULSE_SERVER", value};
      return RunCommand(argv, nullptr, spawn, kWaitMs) == 0;
   }
};

SoundDesktop &
Desktop()
{
   static SoundDesktop desktop;
   return desktop;
}

/* connected: the watcher is the daemon's client; otherwise it polls a root window without the property. */
void
BM_VolumeManagerStop_Ours(benchmark::State &state)
{
   const bool connected = state.range(0) != 0;
   SoundDesktop &desktop = Desktop();
   if (!desktop.ready || !desktop.Announce(connected ? desktop.pulse.ServerAddress() : "")) {
      state.SkipWithError("no X server and PulseAudio daemon");
      return;
   }
   RecordingMainChannel channel;
   std::unique_ptr<VolumeManager> watcher(CreateVolumeManager(&channel));
   watcher->RegisterVolumeListener(3);
   for (auto _ : state) {
      if (!watcher->Start()) {
         state.SkipWithError("the watcher did not start");
         return;
      }
      if (connected && !WaitUntil(kWaitMs, [&] { return desktop.WatcherConnected(); })) {
         state.SkipWithError("the watcher did not connect to the daemon");
         return;
      }
      auto start = std::chrono::steady_clock::now();
      watcher->Stop();
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
   }
}

BENCHMARK(BM_VolumeManagerStop_Ours)
   ->ArgName("connected")
   ->Arg(0)
   ->Arg(1)
   ->UseManualTime()
   ->Unit(benchmark::kMillisecond)
   ->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
