/*
 * Sends real signals to processes and checks what they do, log and print. Bodies that crash, exit
 * or install handlers run through RunInChild or PanicCapture_TextOf, and the test then compares
 * exit status, output and log text. Inside a child the order is log echo, poll loop, Sig_Init,
 * callbacks, signals and then the loop, because queued callbacks are delivered while the loop
 * runs. Callbacks, timers and loop share state through a data pointer and a stop flag. The core
 * name tests replace the kernel's settings with a scratch folder, while the core dump tests search
 * real core files for marker bytes.
 */
#include "sig/sigPosix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "misc/panic.h"
#include "misc/panicRoutine.h"
#include "pollDefault/pollDefault.h"
#include "public/sanitizerBuild.h"
#include "support/panicCapture.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"
#include "support/textCount.h"
#include "support/logCapture.h"

namespace {

/*
 * Every log line goes to standard error at once, so a child that dies still
 * shows what it logged. The handlers log, so this output allocates nothing.
 */
void
EchoWrite(LogOutput *, const LogMessageRecord *, size_t length, const char *text)
{
   (void)!write(STDERR_FILENO, text, length);
}

void
EchoLogToStderr()
{
   // Static, so the address handed to Log_AddOutput stays valid after this function returns and
   // for as long as the child logs.
   static LogOutput echo;
   echo.type = LOG_OUTPUT_TYPE_2;
   echo.wholeMessages = true;
   echo.name = "sigtest";
   echo.level = LOG_DEBUG;
   echo.stderrLevel = -1;
   echo.write = EchoWrite;
   Log_AddOutput(&echo);
}

/* The signal module of a child, set up as a program would: poll loop, log, handler. */
void
InitInChild()
{
   EchoLogToStderr();
   PollDefault_Install(nullptr);
   Sig_Init();
}

// Uses sigqueue instead of raise because it carries a number along, which the callbacks read back
// from si_value to prove order and count.
void
SendToSelf(int sig, int value)
{
   union sigval v;
   v.sival_int = value;
   sigqueue(getpid(), sig, v);
   /* A sanitizer that runs handlers late keeps one signal of a number: let it run this one first. */
   usleep(1000);
}

// Measures processor time of the whole process, not elapsed time. A loop asleep in its poll call
// adds almost nothing, while a spinning one adds about a millisecond per millisecond.
double
CpuMillis()
{
   struct timespec ts;
   clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
   return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* What the queued callback of the delivery test saw. */
struct Deliveries {
   std::vector<int> values;
   // Becomes true if any delivery came with a context and stays true, so a single wrong delivery
   // among the six is enough to show.
   bool sawContext = false;
   // Set when a delivery after the first arrives before ContinueLater has set continued, which
   // would mean the busy state did not hold signals back.
   bool deliveredWhileBusy = false;
   bool continued = false;
   double cpuWhileBusy = 0;
   double cpuAtFirst = 0;
   // The flag the poll loop watches; RecordDelivery sets it at the sixth value, and the time limit
   // of RunLoopUntil sets it otherwise.
   bool stop = false;
};

// Ends the busy period that the first delivery began. The steps are ordered: the processor time is
// read before any new work, value 6 is sent while 2 to 5 still wait, and continued is set before
// Sig_Continue so that no delivery it causes can count as early.
void
ContinueLater(void *data)
{
   Deliveries *d = (Deliveries *)data;
   d->cpuWhileBusy = CpuMillis() - d->cpuAtFirst;
   SendToSelf(SIGUSR1, 6);  // arrives behind the ones already waiting
   d->continued = true;
   Sig_Continue(SIGUSR1);
}

// Handles the first value differently from the rest. It returns without Sig_Continue, so the
// signal stays busy until the timer fires; each later value is continued at once and lets the next
// one in.
void
RecordDelivery(int sig, siginfo_t *info, ucontext_t *context, void *data)
{
   Deliveries *d = (Deliveries *)data;
   d->values.push_back(info->si_value.sival_int);
   d->sawContext = d->sawContext || context != nullptr;
   if (d->values.size() == 1) {
      /* Stays busy for 300 ms while five more wait. */
      d->cpuAtFirst = CpuMillis();
      Poll_AddTimer(ContinueLater, d, 300000, false, nullptr);
      return;
   }
   d->deliveredWhileBusy = d->deliveredWhileBusy || !d->continued;
   // Six is the five values sent by the test plus the one sent by ContinueLater.
   d->stop = d->values.size() == 6;
   Sig_Continue(sig);
}

void
StopLoop(void *data)
{
   *(bool *)data = true;
}

// Runs the loop until a callback sets the flag, or until the limit, 5 seconds by default, sets the
// same flag. A lost signal therefore shows as missing values and not as a hang. The timer may
// still be pending on return, so the flag has to outlive it if the loop runs again.
void
RunLoopUntil(bool *stop, int64_t limitMicros = 5000000)
{
   Poll_AddTimer(StopLoop, stop, limitMicros, false, nullptr);
   Poll_Loop(true, stop, 0, 20000);
}

// Value 1 is delivered and holds the signal busy, 2 to 5 wait, and 6 joins them from the timer, so
// the expected list is 1,2,3,4,5,6.
TEST(SigQueued, SignalsArrivingWhileBusyWaitInOrderWithoutSpinningTheLoop)
{
   ChildResult r = RunInChild([] {
      InitInChild();
      static Deliveries d;
      Sig_Callback(SIGUSR1, SigKindQueued, RecordDelivery, &d);
      for (int i = 1; i <= 5; i++) {
         SendToSelf(SIGUSR1, i);
      }
      RunLoopUntil(&d.stop);
      std::string values;
      for (int v : d.values) {
         values += std::to_string(v) + ",";
      }
      printf("values=%s context=%d early=%d busyCpuMs=%.0f\n", values.c_str(), d.sawContext, d.deliveredWhileBusy,
             d.cpuWhileBusy);
   });
   ASSERT_TRUE(r.exited) << r.err;
   // A queued callback gets a null context, hence context=0. The text is matched only up to the
   // space before busyCpuMs, since that number differs from run to run.
   EXPECT_NE(r.out.find("values=1,2,3,4,5,6, context=0 early=0 "), std::string::npos) << r.out << r.err;
   // The 10 is the length of "busyCpuMs=", so the conversion starts at the first digit.
   double busyCpuMs = atof(r.out.substr(r.out.find("busyCpuMs=") + 10).c_str());
   // The signal is busy for about 300 ms. A sleeping loop uses a small part of that and a spinning
   // one nearly all, so 100 separates the two cases.
   EXPECT_LT(busyCpuMs, 100) << "the loop spun while a signal was busy";
}

// Leaves the signal busy for good, so further signals of that number pile up behind the first
// until the callback is removed.
void
NeverContinue(int, siginfo_t *, ucontext_t *, void *data)
{
   (*(int *)data)++;
}

void
CountAndContinue(int sig, siginfo_t *, ucontext_t *, void *data)
{
   (*(int *)data)++;
   Sig_Continue(sig);
}

/* Runs the loop until the pipe and the timers queued so far are served. */
void
RunLoopBriefly()
{
   // A local flag is enough here: nothing but the timer sets it, so once the loop has returned for
   // the flag the timer has already run and no longer needs the address.
   bool stop = false;
   Poll_AddTimer(StopLoop, &stop, 100000, false, nullptr);
   Poll_Loop(true, &stop, 0, 10000);
}

// Removes a callback while signals wait in two different places: already read and queued behind a
// busy callback in the first child, still unread in the pipe in the second.
TEST(SigQueued, RemovalDropsWaitingSignalsAndFreesTheSignalForANewCallback)
{
   /* Two wait behind a busy callback when it goes; the signal then has its crash treatment back. */
   ChildResult r = RunInChild([] {
      PanicCapture_Install();
      InitInChild();
      static int first = 0;
      Sig_Callback(SIGUSR2, SigKindQueued, NeverContinue, &first);
      for (int i = 0; i < 3; i++) {
         SendToSelf(SIGUSR2, i);
      }
      // Lets the loop read all three signals first. One goes to the callback and two are left
      // waiting, which is the state the removal has to clean up.
      RunLoopBriefly();
      Sig_Callback(SIGUSR2, SigKindDefault, nullptr, nullptr);
      SendToSelf(SIGUSR2, 9);
      _exit(0);
   });
   EXPECT_TRUE(r.exited);
   EXPECT_EQ(kPanicCaptureStatus, r.exitStatus) << r.err;
   // Three were sent and one was delivered, so two are dropped. Value 9 is not among them, because
   // by then the signal has no callback and goes to the crash treatment checked below.
   EXPECT_EQ(2u, CountOf(r.err, "Dropping unhandled signal 12.\n")) << r.err;
   EXPECT_NE(r.err.find("Caught signal 12 -- tid "), std::string::npos) << r.err;
   EXPECT_NE(r.err.find("Unexpected signal: 12.\n"), std::string::npos) << r.err;

   /* One still in the pipe when the callback goes is dropped when read; a new callback is not held up. */
   r = RunInChild([] {
      InitInChild();
      static int first = 0;
      static int second = 0;
      Sig_Callback(SIGUSR2, SigKindQueued, NeverContinue, &first);
      SendToSelf(SIGUSR2, 1);
      RunLoopBriefly();
      SendToSelf(SIGUSR2, 2);  // in the pipe when the callback goes
      Sig_Callback(SIGUSR2, SigKindDefault, nullptr, nullptr);
      // Reads signal 2 while no callback is registered, so it is dropped here and cannot reach the
      // callback registered next.
      RunLoopBriefly();
      Sig_Callback(SIGUSR2, SigKindQueued, CountAndContinue, &second);
      SendToSelf(SIGUSR2, 3);
      SendToSelf(SIGUSR2, 4);
      RunLoopBriefly();
      printf("first=%d second=%d\n", first, second);
   });
   ASSERT_TRUE(r.exited) << r.err;
   // The first callback saw only value 1. The second saw 3 and 4, which also shows that the busy
   // state left by NeverContinue went away with its callback; otherwise its count would be 0.
   EXPECT_EQ("first=1 second=2\n", r.out) << r.err;
   EXPECT_EQ(1u, CountOf(r.err, "Dropping unhandled signal 12.\n")) << r.err;
}

// A signal that is harmless by default must not gain the crash treatment once a callback has come
// and gone. The child has to survive the raise, exit with 0 and leave the counter untouched.
TEST(SigQueued, RemovingTheCallbackOfAQuietSignalKeepsItQuiet)
{
   ChildResult r = RunInChild([] {
      InitInChild();
      static int count = 0;
      Sig_Callback(SIGCHLD, SigKindQueued, CountAndContinue, &count);
      Sig_Callback(SIGCHLD, SigKindDefault, nullptr, nullptr);
      raise(SIGCHLD);
      RunLoopBriefly();
      printf("count=%d\n", count);
   });
   ASSERT_TRUE(r.exited) << r.err;
   EXPECT_EQ(0, r.exitStatus) << r.err;
   EXPECT_EQ("count=0\n", r.out);
}

/* Values a queued callback saw; the main thread continues them one by one. */
struct Relay {
   // Guards values, which the loop thread appends to and the main thread reads.
   std::mutex lock;
   std::condition_variable arrived;
   std::vector<int> values;
};

// Records the value and wakes the main thread without calling Sig_Continue, so the signal remains
// busy until the main thread continues it.
void
RelayValue(int, siginfo_t *info, ucontext_t *, void *data)
{
   Relay *relay = (Relay *)data;
   std::lock_guard<std::mutex> hold(relay->lock);
   relay->values.push_back(info->si_value.sival_int);
   relay->arrived.notify_all();
}

// Twenty values are sent in two batches while Sig_Continue comes from a thread other than the one
// running the loop. The complete ascending list shows that none was lost, repeated or overtaken.
TEST(SigQueued, ContinueFromAnotherThreadDeliversTheNextOnTheLoopThread)
{
   ChildResult r = RunInChild([] {
      InitInChild();
      static Relay relay;
      Sig_Callback(SIGUSR1, SigKindQueued, RelayValue, &relay);
      static bool stop = false;
      std::thread loop([] { Poll_RunLoop(true, &stop, 0); });
      /* Continues every value seen so far but the one still running, until count have arrived. */
      auto continueUntil = [](size_t count) {
         std::unique_lock<std::mutex> hold(relay.lock);
         // Here continued is the number of values already answered. The wait ends when the list
         // has grown beyond it, so each arrival gets one Sig_Continue.
         for (size_t continued = 0;;) {
            if (!relay.arrived.wait_for(hold, std::chrono::seconds(5),
                                        [&] { return relay.values.size() > continued; })) {
               // After five seconds without a new value the helper gives up, and the shorter list
               // fails the final comparison instead of blocking the child.
               return;
            }
            // Returns without continuing the last value. After continueUntil(5) value 5 is
            // therefore still busy and 6 to 10 wait, so 11 to 20 queue up behind them; the next
            // call starts by answering value 5. Equality suffices because one Sig_Continue lets in
            // one value.
            if (relay.values.size() == count) {
               return;
            }
            continued = relay.values.size();
            // RelayValue takes the same lock on the loop thread, so it is released to let the next
            // value be recorded while Sig_Continue runs.
            hold.unlock();
            Sig_Continue(SIGUSR1);
            hold.lock();
         }
      };
      for (int i = 1; i <= 10; i++) {
         SendToSelf(SIGUSR1, i);
      }
      continueUntil(5);
      for (int i = 11; i <= 20; i++) {
         SendToSelf(SIGUSR1, i);
      }
      continueUntil(20);
      // The flag is stored before the notification, so a loop woken from its wait finds it set.
      // Without the wake-up the loop could go on sleeping and the join would wait for it.
      __atomic_store_n(&stop, true, __ATOMIC_RELEASE);
      Poll_NotifyChange(POLL_CS_MAIN);
      loop.join();
      std::lock_guard<std::mutex> hold(relay.lock);
      for (int v : relay.values) {
         printf("%d,", v);
      }
   });
   ASSERT_TRUE(r.exited) << r.err;
   EXPECT_EQ("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,", r.out) << r.err;
}

// Covers the ready-made callback with and without a reason text. The second SIGUSR1 can be logged
// only if the callback continued the signal after the first.
TEST(SigQueued, IgnoredCallbackLogsTheSignalAndLetsTheNextOneIn)
{
   ChildResult r = RunInChild([] {
      InitInChild();
      static char reason[] = "not needed";
      Sig_Callback(SIGUSR1, SigKindQueued, Sig_IgnoredCallback, reason);
      Sig_Callback(SIGUSR2, SigKindQueued, Sig_IgnoredCallback, nullptr);
      SendToSelf(SIGUSR1, 0);
      SendToSelf(SIGUSR1, 0);
      SendToSelf(SIGUSR2, 0);
      RunLoopBriefly();
   });
   ASSERT_TRUE(r.exited) << r.err;
   EXPECT_EQ(2u, CountOf(r.err, " (not needed).\n")) << r.err;
   EXPECT_EQ(1u, CountOf(r.err, "Ignored signal 12 -- tid ")) << r.err;
   // This prefix matches both signal 10 and signal 12, so the total is two plus one.
   EXPECT_EQ(3u, CountOf(r.err, "Ignored signal 1")) << r.err;
}

// After Sig_Exit the handler is still installed but its pipe is closed. New files then take over
// the descriptor numbers, and a handler still writing to the old numbers would make one of them
// grow.
TEST(SigExit, SignalsAfterExitAreLostWithoutTouchingReusedDescriptors)
{
   ScratchDir dir;
   ChildResult r = RunInChild([&] {
      InitInChild();
      static int count = 0;
      Sig_Callback(SIGUSR1, SigKindQueued, CountAndContinue, &count);
      Sig_Exit();
      /* Takes the lowest free descriptors: the ones the pipe had. */
      int a = open(dir.Join("a").c_str(), O_CREAT | O_RDWR, 0600);
      int b = open(dir.Join("b").c_str(), O_CREAT | O_RDWR, 0600);
      SendToSelf(SIGUSR1, 1);
      printf("init=%d count=%d sizes=%ld,%ld\n", Sig_Init(), count, (long)lseek(a, 0, SEEK_END),
             (long)lseek(b, 0, SEEK_END));
   });
   ASSERT_TRUE(r.exited) << r.err;
   EXPECT_EQ("init=1 count=0 sizes=0,0\n", r.out);
   // Error 9 is EBADF: the handler tried to queue signal 10 with no usable descriptor and logged
   // the loss, which is why both files stay at size 0.
   EXPECT_NE(r.err.find("Could not queue signal 10 (error 9)\n"), std::string::npos) << r.err;
   EXPECT_NE(r.err.find("Sig_Init already initialized \n"), std::string::npos) << r.err;
}

void
ImmediateCallback(int sig, siginfo_t *info, ucontext_t *context, void *data)
{
   (void)sig;
   (void)info;
   *(bool *)data = context != nullptr;
}

// No loop is run, because raise returns only after the handler has finished; the flag must already
// be set when it is printed. Unlike a queued callback, this one receives the context.
TEST(SigImmediate, CallbackRunsInsideTheHandlerWithTheContext)
{
   ChildResult r = RunInChild([] {
      InitInChild();
      static bool sawContext = false;
      Sig_Callback(SIGALRM, SigKindImmediate, ImmediateCallback, &sawContext);
      raise(SIGALRM);
      printf("context=%d\n", sawContext);
   });
   ASSERT_TRUE(r.exited) << r.err;
   EXPECT_EQ("context=1\n", r.out) << r.err;
}

/* Filled inside handlers, so no allocation: 'p' for the previous handler, 'c' for the callback. */
char chainOrder[8];
// Next free position in chainOrder. One raise adds two letters, and the array has no terminator to
// rely on, so the test prints it with this as the length.
int chainSteps;

void
PreviousWithSiginfo(int, siginfo_t *, void *)
{
   chainOrder[chainSteps++] = 'p';
}

void
PreviousPlain(int)
{
}

void
ChainedCallback(int, siginfo_t *, ucontext_t *, void *)
{
   chainOrder[chainSteps++] = 'c';
}

// The old handler has to be installed before InitInChild so that the signal module finds it as the
// previous one. One raise must then yield "pc", the previous handler before the callback.
TEST(SigCallback, ChainCallsThePreviousHandlerFirst)
{
   ChildResult r = RunInChild([] {
      struct sigaction previous = {};
      previous.sa_sigaction = PreviousWithSiginfo;
      previous.sa_flags = SA_SIGINFO;
      sigaction(SIGUSR2, &previous, nullptr);
      InitInChild();
      Sig_Callback(SIGUSR2, SigKindImmediate | SigFlagChain, ChainedCallback, nullptr);
      raise(SIGUSR2);
      printf("%.*s", chainSteps, chainOrder);
   });
   ASSERT_TRUE(r.exited) << r.err;
   EXPECT_EQ("pc", r.out) << r.err;

   /* A handler that takes only the number cannot be chained. */
   std::string text = PanicCapture_TextOf([] {
      signal(SIGUSR2, PreviousPlain);
      PollDefault_Install(nullptr);
      Sig_Init();
      Sig_Callback(SIGUSR2, SigKindImmediate | SigFlagChain, ChainedCallback, nullptr);
   });
   EXPECT_EQ(0u, text.find("VERIFY lib/sig/sigPosix:")) << text;
}

// Each case breaks one rule of Sig_Callback: one callback per signal, removal only of an existing
// one, a known kind, and no callback for the ignored SIGPIPE.
TEST(SigCallback, MisuseEndsTheProcessThroughAFailedCheck)
{
   struct Case {
      const char *what;
      std::function<void()> body;
      // The start and end of the panic text are compared separately, so whatever stands between
      // the colon and the ending does not matter.
      const char *prefix;
      const char *suffix;
   };
   const Case cases[] = {
      {"second callback", [] { Sig_Callback(SIGUSR1, SigKindQueued, CountAndContinue, nullptr);
                               Sig_Callback(SIGUSR1, SigKindQueued, CountAndContinue, nullptr); },
       "VERIFY lib/sig/sigPosix:", " bugNr=5516\n"},
      {"removal of none", [] { Sig_Callback(SIGUSR1, SigKindDefault, nullptr, nullptr); },
       "NOT_REACHED lib/sig/sigPosix:", "\n"},
      {"kind 3", [] { Sig_Callback(SIGUSR1, 3, CountAndContinue, nullptr); }, "VERIFY lib/sig/sigPosix:", "\n"},
      {"ignored signal", [] { Sig_Callback(SIGPIPE, SigKindQueued, CountAndContinue, nullptr); },
       "VERIFY lib/sig/sigPosix:", " bugNr=5516\n"},
   };
   for (const Case &c : cases) {
      std::string text = PanicCapture_TextOf([&] {
         PollDefault_Install(nullptr);
         Sig_Init();
         c.body();
      });
      EXPECT_EQ(0u, text.find(c.prefix)) << c.what << ": " << text;
      // Must stop the test when the text is too short: the subtraction below would wrap around and
      // substr would throw.
      ASSERT_GE(text.size(), strlen(c.suffix)) << c.what;
      EXPECT_EQ(c.suffix, text.substr(text.size() - strlen(c.suffix))) << c.what << ": " << text;
   }
}

// SIGTERM has to be logged and still kill the child as a signal, so the parent sees signal 15 and
// not an exit status. "survived" would appear in the output if raise returned.
TEST(SigDefault, TerminationSignalLogsAndTakesItsDefaultAction)
{
   ChildResult r = RunInChild([] {
      InitInChild();
      raise(SIGTERM);
      printf("survived\n");
   });
   EXPECT_FALSE(r.exited);
   EXPECT_EQ(SIGTERM, r.signal);
   EXPECT_EQ("", r.out);
   EXPECT_NE(r.err.find("Caught signal 15 -- tid "), std::string::npos) << r.err;
   EXPECT_NE(r.err.find(" (eip 0x"), std::string::npos) << r.err;
}

/* A page that faults on every access. */
volatile int *
FaultingAddress()
{
   void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   // Volatile keeps the compiler from dropping a store whose result is not used, and that store is
   // what raises the fault.
   return (volatile int *)page;
}

// The first store faults, the handler jumps back to the recovery point with 11, and the child goes
// on. The second store finds no recovery point and ends in the captured panic.
TEST(SigDefault, FaultResumesAtTheRecoveryPointWithTheSignalNumber)
{
   ChildResult r = RunInChild([] {
      PanicCapture_Install();
      InitInChild();
      static sigjmp_buf point;
      volatile int *bad = FaultingAddress();
      // With 0 the signal mask is not saved, so the jump itself does not unblock SIGSEGV. Were it
      // still blocked, the second fault would kill the child directly and the expected panic
      // status would not appear.
      int value = sigsetjmp(point, 0);
      if (value == 0) {
         Sig_SetRecoveryPoint(&point);
         *bad = 1;
         printf("no fault\n");
         return;
      }
      printf("resumed with %d\n", value);
      // The child ends in the panic after this, so the line is pushed out now and not left in the
      // buffer.
      fflush(stdout);
      /* The point is used up: the next fault is a crash. */
      *bad = 2;
   });
   ASSERT_TRUE(r.exited) << r.err;
   EXPECT_EQ(kPanicCaptureStatus, r.exitStatus) << r.err;
   EXPECT_EQ("resumed with 11\n", r.out);
   // Two faults occur but one is logged as caught: a fault that resumes at a recovery point leaves
   // no such line.
   EXPECT_EQ(1u, CountOf(r.err, "Caught signal 11")) << r.err;
}

// Checks the whole crash report of an unrecovered fault. The register dump must appear exactly
// once, with eight stack lines, and before the backtrace, so the raw state is already logged if
// taking the backtrace fails.
TEST(SigDefault, FaultLogsTheCrashStateAndPanics)
{
   ChildResult r = RunInChild([] {
      PanicCapture_Install();
      InitInChild();
      *FaultingAddress() = 1;
   });
   ASSERT_TRUE(r.exited) << r.err;
   EXPECT_EQ(kPanicCaptureStatus, r.exitStatus) << r.err;
   EXPECT_NE(r.err.find("Caught signal 11 -- tid "), std::string::npos) << r.err;
   EXPECT_NE(r.err.find(" (addr "), std::string::npos) << r.err;
   EXPECT_EQ(1u, CountOf(r.err, "SIGNAL: rip 0x")) << r.err;
   EXPECT_EQ(1u, CountOf(r.err, "SIGNAL: rax 0x")) << r.err;
   EXPECT_EQ(1u, CountOf(r.err, "        r8 0x")) << r.err;
   EXPECT_EQ(8u, CountOf(r.err, "SIGNAL: stack ")) << r.err;
   ASSERT_NE(r.err.find("Backtrace:"), std::string::npos) << r.err;
   EXPECT_LT(r.err.find("SIGNAL: stack "), r.err.find("Backtrace:")) << r.err;
   EXPECT_NE(r.err.find("Unexpected signal: 11.\n"), std::string::npos) << r.err;
}

/* A panic routine that prints its message and then faults itself. */
void
FaultingPanic(const char *fmt, va_list args)
{
   vfprintf(stderr, fmt, args);
   fflush(stderr);
   // Looks at the format, not the expanded message. The choice comes through the environment
   // because a panic routine has no data pointer of its own.
   if (strncmp(fmt, "Loop", 4) == 0 && getenv("SIG_TEST_STOP_AT_LOOP") != nullptr) {
      _exit(kPanicCaptureStatus);
   }
   *FaultingAddress() = 1;
}

// The first fault panics with "Unexpected signal", that panic faults and leads to "Loop on
// signal", and a fault there is the third entry. Stopping at the loop message gives the capture
// status; letting it fault again gives exit status 1.
TEST(SigDefault, CrashInsideTheCrashTreatmentEndsTheProcess)
{
#if QV_THREAD_SANITIZER
   GTEST_SKIP() << "the thread sanitizer's handler wrapper defers a fault raised inside a handler";
#endif
   for (bool stopAtLoop : {true, false}) {
      ChildResult r = RunInChild([stopAtLoop] {
         if (stopAtLoop) {
            setenv("SIG_TEST_STOP_AT_LOOP", "1", 1);
         }
         Panic_SetRoutine(FaultingPanic);
         InitInChild();
         *FaultingAddress() = 1;
      });
      ASSERT_TRUE(r.exited) << r.signal << r.err;
      EXPECT_NE(r.err.find("Unexpected signal: 11.\n"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("Loop on signal 11.\n"), std::string::npos) << r.err;
      /* The third entry ends the process at once. */
      EXPECT_EQ(stopAtLoop ? kPanicCaptureStatus : 1, r.exitStatus) << r.err;
   }
}

TEST(SigMask, TermSignalsAreBlockedOnlyAfterInit)
{
   ChildResult r = RunInChild([] {
      sigset_t mask;
      Sig_BlockTermSignals();
      // With a null set the call changes nothing and only reads the current mask.
      pthread_sigmask(SIG_SETMASK, nullptr, &mask);
      printf("before=%d ", sigismember(&mask, SIGTERM));
      InitInChild();
      Sig_BlockTermSignals();
      pthread_sigmask(SIG_SETMASK, nullptr, &mask);
      printf("after=%d%d%d%d pipe=%d\n", sigismember(&mask, SIGTERM), sigismember(&mask, SIGHUP),
             sigismember(&mask, SIGIO), sigismember(&mask, SIGSEGV), sigismember(&mask, SIGPIPE));
   });
   ASSERT_TRUE(r.exited) << r.err;
   // The digits stand for SIGTERM, SIGHUP, SIGIO and SIGSEGV in that order. The first three are
   // blocked, while SIGSEGV stays open so that faults still reach the handler.
   EXPECT_EQ("before=0 after=1110 pipe=0\n", r.out);
}

/* Kernel settings in a scratch folder, read through the seam. */
class CoreName : public ::testing::Test {
protected:
   void SetUp() override { Sig_SetKernelSettingsDir(dir_.Path().c_str()); }
   // The folder setting belongs to the process, not to the fixture, so it is reset before dir_
   // goes away.
   void TearDown() override { Sig_SetKernelSettingsDir(nullptr); }

   std::string NameFor(const char *pattern, const char *usesPid, pid_t pid = 4242)
   {
      unlink(dir_.Join("core_pattern").c_str());
      unlink(dir_.Join("core_uses_pid").c_str());
      if (pattern != nullptr) {
         dir_.WriteFile("core_pattern", pattern);
      }
      if (usesPid != nullptr) {
         dir_.WriteFile("core_uses_pid", usesPid);
      }
      char *name = SigGetCoreFileName(pid);
      std::string s = name != nullptr ? name : "<none>";
      free(name);
      return s;
   }

   static std::string Cwd()
   {
      char buffer[4096];
      return std::string(getcwd(buffer, sizeof buffer)) + "/";
   }

   ScratchDir dir_;
};

// A relative pattern gets the working directory in front, and a missing one counts as "core". The
// pid is appended when core_uses_pid is a nonzero number and the pattern has no %p: "12" counts,
// "1x" and an empty file do not, and "core.%p" gets the pid once. Unknown specifiers and a lone
// final percent sign vanish, so "a%xb%" becomes "ab".
TEST_F(CoreName, PatternExpansion)
{
   struct utsname host;
   ASSERT_EQ(0, uname(&host));
   const std::string ids = std::to_string(getuid()) + "-" + std::to_string(getgid());
   const std::string longDir = "/" + std::string(100, 'd');
   // Without the newline this is 109 characters: a slash, 100 letters and the 8 of "/core.%p". The
   // string must outlive the table below, which keeps a pointer into it.
   const std::string longPattern = longDir + "/core.%p\n";
   struct Case {
      const char *pattern;
      const char *usesPid;
      std::string expected;
   };
   const Case cases[] = {
      {"core\n", "1\n", Cwd() + "core.4242"},
      {"core\n", "0\n", Cwd() + "core"},
      {"core", "12", Cwd() + "core.4242"},
      {"core", "1x", Cwd() + "core"},
      {"core", "", Cwd() + "core"},
      {"core", nullptr, Cwd() + "core"},
      {nullptr, "1", Cwd() + "core.4242"},
      {"core.%p", "1", Cwd() + "core.4242"},
      {"/cores/c-%p-%u-%g-%s-%%", "0", "/cores/c-4242-" + ids + "-6-%"},
      {"/cores/%h.core", "0", std::string("/cores/") + host.nodename + ".core"},
      {"/cores/a%xb%", "0", "/cores/ab"},
      {"/cores/a%", "1", "/cores/a.4242"},
      /* Longer than the kernel's older 64-byte limit: the whole pattern counts. */
      {longPattern.c_str(), "0", longDir + "/core.4242"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.expected, NameFor(c.pattern, c.usesPid)) << (c.pattern ? c.pattern : "(none)");
   }
}

TEST_F(CoreName, PipePatternIsLoggedAndGivesCoreInTheWorkingDirectory)
{
   LogCapture log(LOG_DEBUG);
   // The long number is 2 to the power 63, one more than a signed 64-bit value can hold. The log
   // must repeat the command as plain text, with its percent signs untouched and the newline gone.
   const char *systemd = "|/lib/systemd/systemd-coredump %P %u %g %s %t 9223372036854775808 %h\n";
   EXPECT_EQ(Cwd() + "core.7", NameFor(systemd, "1", 7));
   EXPECT_TRUE(log.Contains("Core dump pipes to process /lib/systemd/systemd-coredump %P %u %g %s %t "
                            "9223372036854775808 %h, core file unreliable\n"));
}

// The program name is not known here, so %e becomes a star and the result depends on the files
// present. No match returns the pattern itself, one match returns that file, and two are ambiguous
// and return no name.
TEST_F(CoreName, WildCardsAreMatchedAgainstTheFilesPresent)
{
   const std::string pattern = dir_.Join("core-%e-%p");
   EXPECT_EQ(dir_.Join("core-*-9"), NameFor(pattern.c_str(), "0", 9));
   dir_.WriteFile("core-prog-9", "");
   EXPECT_EQ(dir_.Join("core-prog-9"), NameFor(pattern.c_str(), "0", 9));
   dir_.WriteFile("core-other-9", "");
   EXPECT_EQ("<none>", NameFor(pattern.c_str(), "0", 9));
}

/* The kernel's own settings decide where a real core goes; only a plain relative pattern is found here. */
bool
KernelWritesCoreInWorkingDirectory(std::string *pattern)
{
   std::ifstream in("/proc/sys/kernel/core_pattern");
   std::getline(in, *pattern);
   // An unreadable file leaves the text empty and counts as no. The pattern is filled in even when
   // the answer is no, so that the skip message can show it.
   return !pattern->empty() && (*pattern)[0] != '|' && (*pattern)[0] != '/' && pattern->find('%') == std::string::npos;
}

// A file that cannot be opened gives an empty string, so a search for a marker that should be
// present then fails.
std::string
ReadWhole(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

/* Bytes that exist only where the child builds them, never as one literal. */
void
FillMarker(volatile char *at, char seed)
{
   for (int i = 0; i < 64; i++) {
      // Seed 1 gives B, I, P and so on in steps of seven letters. Other seeds start elsewhere in
      // the same cycle of 26, so the full 64 bytes have to be compared to tell two markers apart.
      at[i] = (char)('A' + (seed + i * 7) % 26);
   }
}

// Builds the same bytes for the parent to search for. Call it after the dump: a copy made earlier
// would be in the memory of the dumped process and could be found even if the region itself was
// left out.
std::string
Marker(char seed)
{
   char buffer[64];
   FillMarker(buffer, seed);
   return std::string(buffer, sizeof buffer);
}

/* Runs body in a child whose working directory is dir and whose core size limit is limit, its log on stderr. */
ChildResult
DumpInChild(const ScratchDir &dir, rlim_t limit, const std::function<void()> &body)
{
   return RunInChild([&] {
      if (chdir(dir.Path().c_str()) != 0) {
         // A separate status for a failed setup, so it is not mistaken for the result of the body.
         _exit(3);
      }
      // The first value is the soft limit, the one that governs the size of a core; the second is
      // the hard limit.
      struct rlimit core = {limit, RLIM_INFINITY};
      setrlimit(RLIMIT_CORE, &core);
      EchoLogToStderr();
      body();
   });
}

/* The name in "A core file is available in" (it carries the pid when core_uses_pid is set), or "". */
std::string
ReportedCoreFile(const std::string &log)
{
   const std::string lead = "A core file is available in \"";
   size_t at = log.find(lead);
   if (at == std::string::npos) {
      return "";
   }
   at += lead.size();
   // Takes the text between the quotes: a log line ending in "/tmp/x/core.12" in quotes gives
   // /tmp/x/core.12. Without a closing quote it takes the rest of the log.
   return log.substr(at, log.find('"', at) - at);
}

TEST(SigCoreDump, WritesACoreOfACopyAndTheCallerGoesOn)
{
   std::string pattern;
   if (!KernelWritesCoreInWorkingDirectory(&pattern)) {
      GTEST_SKIP() << "core_pattern is \"" << pattern << "\"";
   }
   ScratchDir dir;
   // The file needs a full page of content, since writing to a mapped page beyond the end of a
   // file raises SIGBUS.
   dir.WriteFile("shared", std::string(4096, '\0'));
   ChildResult r = DumpInChild(dir, RLIM_INFINITY, [] {
      PollDefault_Install(nullptr);
      Sig_Init();
      /* A shared file mapping is left out of a core unless it is marked; an omitted region is left out. */
      int fd = open("shared", O_RDWR);
      char *shared = (char *)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      char *omitted = (char *)mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      FillMarker(shared, 1);
      FillMarker(omitted, 2);
      // The marked length of 100 is less than a page but covers the 64 marker bytes. The second
      // flag tells the calls apart: false marks memory to be kept, true marks it to be left out.
      Sig_CoreDumpRegion(true, false, shared, 100);
      Sig_CoreDumpRegion(true, true, omitted, 8192);
      Sig_CoreDump();
      // Runs after the dump in the calling process and reads the mapping again, so it shows both
      // that the caller lives on and that its own memory was not removed.
      printf("caller survived, shared still %s\n", shared[0] == Marker(1)[0] ? "readable" : "lost");
   });
   ASSERT_TRUE(r.exited) << r.err;
   EXPECT_EQ(0, r.exitStatus) << r.err;
   EXPECT_EQ("caller survived, shared still readable\n", r.out);
   EXPECT_NE(r.err.find("\nAttempting a core dump using an unlimited size limit\n"), std::string::npos) << r.err;
   EXPECT_NE(r.err.find("Core dumped.\n"), std::string::npos) << r.err;
   std::string core = ReportedCoreFile(r.err);
   // Only the beginning is compared, because a pid may follow the pattern.
   EXPECT_EQ(0u, core.find(dir.Join(pattern))) << r.err;
   std::string content = ReadWhole(core);
   // Also guards the search for the omitted marker below, which would otherwise pass on an empty
   // or unreadable file.
   EXPECT_EQ(0u, content.find("\177ELF")) << core;
   EXPECT_NE(content.find(Marker(1)), std::string::npos) << "the marked shared page is missing";
   EXPECT_EQ(content.find(Marker(2)), std::string::npos) << "the omitted region is in the core";
   unlink(core.c_str());
}

TEST(SigCoreDump, DontUnmapSettingKeepsOmittedRegionsInTheCore)
{
   std::string pattern;
   if (!KernelWritesCoreInWorkingDirectory(&pattern)) {
      GTEST_SKIP() << "core_pattern is \"" << pattern << "\"";
   }
   ScratchDir dir;
   ScratchDir roots;
   ChildResult r = DumpInChild(dir, RLIM_INFINITY, [&] {
      // Points the configuration at scratch folders so that settings on the machine cannot change
      // the outcome; the assignment below is then the one that counts.
      Preference_SetRootsForTest(roots.Join("etc").c_str(), roots.Join("lib").c_str(), roots.Join("home").c_str());
      Preference_Setup();
      Preference_SetAssignment("signal.dontUnmap=TRUE", true);
      PollDefault_Install(nullptr);
      Sig_Init();
      char *omitted = (char *)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      FillMarker(omitted, 3);
      Sig_CoreDumpRegion(true, true, omitted, 4096);
      Sig_CoreDump();
   });
   ASSERT_TRUE(r.exited) << r.err;
   std::string core = ReportedCoreFile(r.err);
   ASSERT_NE("", core) << r.err;
   // The region is marked as omitted just as in the previous test, but with the setting on its
   // marker must be found.
   EXPECT_NE(ReadWhole(core).find(Marker(3)), std::string::npos);
   unlink(core.c_str());
}

// Reaches the dump through the panic path, without Sig_Init in the body. Unlike a direct
// Sig_CoreDump, which returns to its caller, this ends the process with status 255.
TEST(SigCoreDump, PanicDumpsCoreThenEndsTheProcess)
{
   std::string pattern;
   if (!KernelWritesCoreInWorkingDirectory(&pattern)) {
      GTEST_SKIP() << "core_pattern is \"" << pattern << "\"";
   }
   ScratchDir dir;
   ChildResult r = DumpInChild(dir, RLIM_INFINITY, [] {
      Panic_SetCoreDumpOnPanic(true);
      Panic_Fatal("test panic\n");
   });
   ASSERT_TRUE(r.exited) << r.err;
   EXPECT_EQ(255, r.exitStatus) << r.err;
   EXPECT_NE(r.err.find("Core dumped.\n"), std::string::npos) << r.err;
   std::string core = ReportedCoreFile(r.err);
   EXPECT_EQ(0u, core.find(dir.Join(pattern))) << r.err;
   EXPECT_EQ(0, access(core.c_str(), F_OK)) << core;
   unlink(core.c_str());
}

// Needs no look at core_pattern, because it checks the announced limit and not a file on disk.
// With limit 0 the call still returns normally but reports no core.
TEST(SigCoreDump, SizeLimitDecidesWhetherACopyIsMade)
{
   ScratchDir dir;
   ChildResult r = DumpInChild(dir, 0, [] { Sig_CoreDump(); });
   ASSERT_TRUE(r.exited) << r.err;
   EXPECT_EQ(0, r.exitStatus);
   EXPECT_NE(r.err.find("\nThe core dump limit is set to ZERO; no core dump should be expected\n"),
             std::string::npos)
      << r.err;
   EXPECT_EQ(std::string::npos, r.err.find("Core dumped")) << r.err;
   EXPECT_EQ("", ReportedCoreFile(r.err));

   r = DumpInChild(dir, 64 * 1024 * 1024, [] { Sig_CoreDump(); });
   ASSERT_TRUE(r.exited) << r.err;
   // 64 * 1024 * 1024 bytes divided by 1024 gives the 65536 KB in the message.
   EXPECT_NE(r.err.find("\nAttempting a core dump using a 65536 KB size limit\n"), std::string::npos) << r.err;
}

}  // namespace
