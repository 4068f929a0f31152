/*
 * Brings a capturing agent into a state in which stopping is hard, then ends it and measures how
 * long that takes. AgentStop_Enter comes first and returns an empty string once the state is
 * reached, or else a reason followed by the parent's log. AgentStop_Stop or AgentStop_Signal then
 * ends the agent through TimeEnd, which also lifts the freeze that the frozen state leaves in
 * place.
 */
#include "support/agentStop.h"

#include <signal.h>

#include "support/childProcess.h"
#include "support/textCount.h"

const char *const AGENT_STOP_CONNECTOR = "Meta-0";
// Searched for literally in the log, so it has to match the agent's wording and carry the same
// connector name as the constant above.
const char *const AGENT_STOP_DROPPED_LINE = "Dropping frame for connector Meta-0 due to full queue";

namespace {

size_t
FrameCount(const std::vector<ParentRecord> &records)
{
   size_t count = 0;
   for (const ParentRecord &record : records) {
      count += record.channel == PARENT_CONTROL && record.message.type == REMOTE_SCREEN_BUFFER;
   }
   return count;
}

std::string
Failure(const std::string &what, TestParent *parent)
{
   return what + "\n" + parent->LogText();
}

/* Frames fill the socket; once captureEvent waits in a send it takes no more, and its queue overflows. */
std::string
EnterParentNotReading(WaylandRig *rig, TestParent *parent, int timeoutMs)
{
   if (!parent->StartCapture(rig->BusAddress(), rig->RuntimeDir(), AGENT_STOP_CONNECTOR)) {
      return Failure("the capture did not start", parent);
   }
   if (!parent->WaitFor([](const std::vector<ParentRecord> &r) { return FrameCount(r) >= 1; }, timeoutMs)) {
      return Failure("no frame came (is the bars client running?)", parent);
   }
   // Counted before reading pauses, so that drops already in the log cannot satisfy the wait
   // below; only a new one does.
   const size_t droppedBefore = CountOf(parent->LogText(), AGENT_STOP_DROPPED_LINE);
   parent->PauseReading(PARENT_CONTROL, true);
   if (!WaitUntil(timeoutMs, [&] { return CountOf(parent->LogText(), AGENT_STOP_DROPPED_LINE) > droppedBefore; })) {
      return Failure("no frame was dropped while the parent did not read", parent);
   }
   return "";
}

/* The capture thread's first step is CreateSession, which the frozen Mutter leaves unanswered. */
std::string
EnterMutterFrozen(WaylandRig *rig, TestParent *parent, int timeoutMs)
{
   // The freeze precedes the start: otherwise CreateSession might be answered before Mutter stops,
   // and the thread would get past the call it should hang in.
   rig->FreezeMutter(true);
   if (!parent->StartCapture(rig->BusAddress(), rig->RuntimeDir(), AGENT_STOP_CONNECTOR)) {
      return Failure("the capture did not start", parent);
   }
   if (!WaitUntil(timeoutMs, [&] { return parent->LogText().find("\"capture\" tid") != std::string::npos; })) {
      return Failure("the capture thread did not start", parent);
   }
   return "";
}

/* Runs send, then waits for the agent to go and times it; Mutter is thawed either way. */
template <typename Send>
AgentStopEnd
TimeEnd(WaylandRig *rig, TestParent *parent, int timeoutMs, Send send)
{
   AgentStopEnd end;
   // Taken before the send, so the measured time includes the sending itself. When the send fails
   // there is no wait, and status and took keep their initial values.
   auto sent = std::chrono::steady_clock::now();
   end.sent = send();
   if (end.sent) {
      end.status = parent->WaitExit(timeoutMs);
      end.took = std::chrono::steady_clock::now() - sent;
   }
   // Comes after the wait, since thawing sooner could answer the agent's pending call and let it
   // leave the state under test.
   rig->FreezeMutter(false);
   return end;
}

}  // namespace

std::string
AgentStop_Enter(AgentStopState state, WaylandRig *rig, TestParent *parent, int timeoutMs)
{
   switch (state) {
   case AGENT_STOP_PARENT_NOT_READING:
      return EnterParentNotReading(rig, parent, timeoutMs);
   case AGENT_STOP_MUTTER_FROZEN:
      return EnterMutterFrozen(rig, parent, timeoutMs);
   }
   return "unknown state";
}

AgentStopEnd
AgentStop_Stop(WaylandRig *rig, TestParent *parent, int timeoutMs)
{
   return TimeEnd(rig, parent, timeoutMs,
                  [&] { return parent->Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)); });
}

AgentStopEnd
AgentStop_Signal(int signal, WaylandRig *rig, TestParent *parent, int timeoutMs)
{
   return TimeEnd(rig, parent, timeoutMs, [&] { return kill(parent->ChildPid(), signal) == 0; });
}
