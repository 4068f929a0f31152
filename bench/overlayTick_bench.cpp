/*
 * One overlay tick of a tracked 1920x1080 video area on an X server of its
 * own: find the window, test that it is shown, compute its rectangle,
 * capture it, mask the key colour, build the bands and the region block.
 * Ours captures through shared memory; the reference is the plain
 * XGetImage path of the same code.
 */
#include <benchmark/benchmark.h>
#include <glib.h>

#include <memory>
#include <string>

#include "html5mmr/tracking/overlayManagerImpl.h"
#include "html5mmr/tracking/screenHelper.h"
#include "html5mmr/tracking/trackArea.h"
#include "html5mmr/tracking/trackRegions.h"
#include "support/childProcess.h"
#include "support/recordingMainChannel.h"
#include "support/scratchDir.h"
#include "support/xvfbServer.h"

namespace {

const uint32_t kKey = 0x0A0B0C;

/* The server is made before the screen helper's connection, so it stops after that closes. */
XvfbServer &
TickServer()
{
   static XvfbServer server("2200x1400x24");
   return server;
}

struct TickDesktop {
   XvfbServer &server = TickServer();
   ScratchDir dir;
   ChildProcess window;
   RecordingMainChannel channel;
   std::unique_ptr<OverlayManagerImpl> manager;
   TrackArea *area = nullptr;
   bool ready = false;

   TickDesktop()
   {
      if (!server.Ok() || !server.StartWindowManager()) {
         return;
      }
      setenv("DISPLAY", server.Display().c_str(), 1);
      ChildSpawn spawn;
      spawn.env = {server.DisplayEnv(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"};
      spawn.stdoutPath = dir.Join("out");
      spawn.stderrPath = "/dev/null";
      window.Start({QV_KEY_WINDOW, "Tick - Chrome", "1920", "1120", "0a0b0c", "0", "1920", "1080"}, spawn);
      auto helper = LinuxScreenHelper::GetInstance();
      if (!WaitUntil(20000, [&] {
             Window found = helper->getWindowByName("Tick - Chrome");
             return dir.ReadFile("out").find("ready") != std::string::npos && helper->isWindowVisible(found);
          })) {
         return;
      }
      manager.reset(new OverlayManagerImpl(&channel));
      manager->AddTrackItem({1, ""}, "chrome", "", "Tick", (int32_t)kKey, {0, 0, 1920, 1080});
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      manager->Stop();
      area = manager->areas.begin()->second;
      ready = !channel.Overlays().empty() && channel.Overlays().back().regionCount == 1;
   }
};

TickDesktop &
Desktop()
{
   if (TickServer().Ok()) {
      setenv("DISPLAY", TickServer().Display().c_str(), 1);
      LinuxScreenHelper::GetInstance();
   }
   static TickDesktop desktop;
   return desktop;
}

void
RunTicks(benchmark::State &state, bool sharedMemory)
{
   TickDesktop &desktop = Desktop();
   if (!desktop.ready) {
      state.SkipWithError("no desktop with the tracked window");
      return;
   }
   LinuxScreenHelper::GetInstance()->SetSharedMemoryCapture(sharedMemory);
   for (auto _ : state) {
      // Forget the last state, so every tick finds a change and sends its block.
      desktop.area->visible = 0;
      desktop.area->regions.clear();
      if (desktop.area->UpdateRegion()) {
         desktop.manager->SendAreaOverlay(desktop.area);
      }
   }
   desktop.channel.Clear();
   state.counters["regions"] = (double)desktop.area->regions.size();
}

void
BM_OverlayTick_Ours(benchmark::State &state)
{
   RunTicks(state, true);
   // At most 2 ms a tick at 1080p, whatever the plain path takes.
   state.counters["target_ns"] = 2e6;
}

void
BM_OverlayTick_Ref(benchmark::State &state)
{
   RunTicks(state, false);
}

BENCHMARK(BM_OverlayTick_Ours)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_OverlayTick_Ref)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
