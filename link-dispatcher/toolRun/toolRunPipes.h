/*
 * The runner's three pipes to its run's helper (toolRunHelper.h), all
 * close-on-exec: the lifeline, whose write end only the runner holds, so
 * that its end, however it comes, hangs the helper's up; the outcome, on
 * which the helper writes the tool's pid and then how the run went; and the
 * gate, at which the tool's child waits for one byte. Each end is closed
 * once; what is still open closes with the object.
 */
#ifndef QV_LINKDISPATCHER_TOOLRUN_TOOLRUNPIPES_H
#define QV_LINKDISPATCHER_TOOLRUN_TOOLRUNPIPES_H

#include <stddef.h>

class ToolRunPipes {
public:
   ToolRunPipes() = default;
   ~ToolRunPipes();
   ToolRunPipes(const ToolRunPipes &) = delete;
   ToolRunPipes &operator=(const ToolRunPipes &) = delete;

   /* Opens the three; false (errno set) with none open. */
   bool Open();

   /* The helper's ends: the lifeline's and the gate's read ends, the outcome's write end. */
   int HelperLifeline() const { return lifeline_[0]; }
   int HelperOutcome() const { return outcome_[1]; }
   int HelperGate() const { return gate_[0]; }
   /* The runner's ends of the lifeline and the outcome, which the helper closes once forked. */
   int RunnerLifeline() const { return lifeline_[1]; }
   int RunnerOutcome() const { return outcome_[0]; }

   /* Once the helper is forked: its ends of the lifeline and the outcome, closed here. */
   void CloseHelperEnds();

   /* Reads size bytes of the outcome by deadline (ToolRunNowMs); false where they did not all come. */
   bool ReadOutcome(long long deadline, void *data, size_t size);

   /* Lets the tool's child go on: one byte, written while this process holds the read end too. */
   void OpenGate();
   void CloseGate();

   /* The lifeline's hang-up: the helper ends its run, or collects what a tracer let go, and ends. */
   void HangUp();
   void CloseOutcome();

private:
   void CloseAll();

   int lifeline_[2] = {-1, -1};
   int outcome_[2] = {-1, -1};
   int gate_[2] = {-1, -1};
};

#endif
