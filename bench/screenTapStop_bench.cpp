/*
 * How long the capture agent takes to stop, the promise being within a
 * second, in the two states where a stop is hardest (tests/support/agentStop):
 * frames flowing while the parent no longer reads, and the capture thread
 * waiting on a call that a frozen Mutter does not answer. A Wayland desktop
 * of its own (tests/support/waylandRig) and the test parent; every stop is a
 * fresh agent's, and only the stop is timed, from the stop record sent to the
 * process gone. The reference kills an agent in the same state (SIGKILL):
 * what any process of its size takes to go, so the ratio shows what the
 * orderly stop adds. The row holds ours to the promise, whatever the
 * reference takes. The cases' repetitions run interleaved (benchNetwork.h).
 */
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "benchNetwork.h"
#include "support/agentStop.h"
#include "support/childProcess.h"

namespace {

/* The promise: the agent is gone within a second of the stop record. */
const double kStopTargetNs = 1e9;
/* Stops timed per case; the report shows their median. */
const int kStops = 7;
/* Deadlines that only guard against a hang, on a loaded machine too. */
const int kStateWaitMs = 60000;
const int kExitWaitMs = 15000;

struct StopDesktop {
   WaylandRig rig;
   std::string problem;   // why the agent cannot run here; "" when it can

   StopDesktop()
   {
      if (getuid() != 0) {
         problem = "needs root: the agent's socket and session files are its fixed paths under /var/quorvane";
      } else if (!rig.Start()) {
         problem = "mutter did not come up; logs in " + rig.Folder();
      } else if (!rig.StartColourBars(AGENT_STOP_BARS_INTERVAL_MS)) {
         problem = "the colour bars client did not come up; logs in " + rig.Folder();
      }
   }
};

StopDesktop &
Desktop()
{
   static StopDesktop desktop;
   return desktop;
}

/* The first line of a failure, for the row; the whole of it (the agent's log) goes to standard error. */
std::string
Headline(const std::string &failure)
{
   fprintf(stderr, "%s\n", failure.c_str());
   return failure.substr(0, failure.find('\n'));
}

/* One fresh agent per iteration, brought into the case's state and ended by the stop record or by SIGKILL. */
void
TimeAgentEnd(benchmark::State &state, bool byStopRecord)
{
   const AgentStopState stopState = state.range(0) != 0 ? AGENT_STOP_MUTTER_FROZEN : AGENT_STOP_PARENT_NOT_READING;
   StopDesktop &desktop = Desktop();
   if (!desktop.problem.empty()) {
      state.SkipWithError(desktop.problem.c_str());
      return;
   }
   for (auto _ : state) {
      TestParent parent;
      std::string entered = AgentStop_Enter(stopState, &desktop.rig, &parent, kStateWaitMs);
      if (!entered.empty()) {
         desktop.rig.FreezeMutter(false);
         state.SkipWithError(Headline(entered).c_str());
         return;
      }
      AgentStopEnd end = byStopRecord ? AgentStop_Stop(&desktop.rig, &parent, kExitWaitMs)
                                      : AgentStop_Signal(SIGKILL, &desktop.rig, &parent, kExitWaitMs);
      bool ended = byStopRecord ? AgentExitCode(end.status) == 0 : end.status != -1 && WIFSIGNALED(end.status);
      if (!end.sent || !ended) {
         state.SkipWithError(Headline("the agent did not end as asked (wait status " + std::to_string(end.status) +
                                      ")\n" + parent.LogText())
                                .c_str());
         return;
      }
      state.SetIterationTime(std::chrono::duration<double>(end.took).count());
      // The next agent starts on a Mutter that holds no screen cast of this one.
      if (!WaitUntil(kStateWaitMs, [&] { return desktop.rig.ScreenCastSessions() == 0; })) {
         state.SkipWithError("mutter kept the ended agent's screen cast session");
         return;
      }
   }
   if (byStopRecord) {
      state.counters["target_ns"] = kStopTargetNs;
   }
}

void
BM_ScreenTapStop_Ours(benchmark::State &state)
{
   TimeAgentEnd(state, true);
}

void
BM_ScreenTapStop_Ref(benchmark::State &state)
{
   TimeAgentEnd(state, false);
}

void
StopCases(benchmark::internal::Benchmark *b)
{
   b->ArgName("mutterFrozen")
      ->Arg(0)   // frames flowing, the parent not reading
      ->Arg(1)   // the capture thread waiting on a frozen Mutter
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(kStops)
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ScreenTapStop_Ours)->Apply(StopCases);
BENCHMARK(BM_ScreenTapStop_Ref)->Apply(StopCases);

}  // namespace

BENCH_NETWORK_MAIN();
