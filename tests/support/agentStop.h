/*
 * The capture agent brought, on a WaylandRig under a TestParent, into the
 * states where its stop is hardest, and its stop timed: from the stop record
 * sent to the process gone. The screen-cast rig's tests hold the stop to a
 * bound that a busy machine keeps; bench/screenTapStop_bench times it
 * against the agent's promise.
 */
#ifndef QV_TESTS_SUPPORT_AGENTSTOP_H
#define QV_TESTS_SUPPORT_AGENTSTOP_H

#include <chrono>
#include <string>

#include "support/testParent.h"
#include "support/waylandRig.h"

enum AgentStopState {
   /* Frames flow, the parent no longer reads, and a frame was dropped for the full socket. */
   AGENT_STOP_PARENT_NOT_READING,
   /* Mutter is frozen and the capture thread waits in its first call, CreateSession. */
   AGENT_STOP_MUTTER_FROZEN,
};

/* The connector the agent captures. */
extern const char *const AGENT_STOP_CONNECTOR;
/* The bars client's interval while the parent does not read: frames fill the socket soon. */
const int AGENT_STOP_BARS_INTERVAL_MS = 50;
/* The text of the agent's log line for a frame that its full queue dropped. */
extern const char *const AGENT_STOP_DROPPED_LINE;

/*
 * Starts a capture on the rig (its Mutter started) with a fresh agent under
 * the parent and waits up to timeoutMs for each step into the state. The
 * frames need the bars client (WaylandRig::StartColourBars) to run. "" once
 * the agent is in the state; otherwise what did not happen, with the agent's
 * log.
 */
std::string AgentStop_Enter(AgentStopState state, WaylandRig *rig, TestParent *parent, int timeoutMs);

/* The agent's end after a stop record or a signal. */
struct AgentStopEnd {
   bool sent = false;   // the stop record or the signal went out
   int status = -1;     // the agent's wait status; -1 when it outlived the wait
   std::chrono::steady_clock::duration took{};   // from the record or signal sent to the process gone
};

/* Sends the stop record, waits up to timeoutMs for the agent to go, then thaws Mutter. */
AgentStopEnd AgentStop_Stop(WaylandRig *rig, TestParent *parent, int timeoutMs);
/* The same with a signal in place of the record (SIGKILL: how long any process in the state takes to go). */
AgentStopEnd AgentStop_Signal(int signal, WaylandRig *rig, TestParent *parent, int timeoutMs);

#endif
