/*
 * Installs one handler for a fixed set of signals and lets a table entry per signal decide what
 * follows. A fatal signal logs the machine state and ends in Panic; an immediate one runs its
 * callback inside the handler; a queued one travels through a pipe to the poll loop. There one
 * callback per signal runs at a time, and later records wait until Sig_Continue. Sig_Init must
 * precede registrations, since it writes the table's kinds. The last part aborts a cloned copy of
 * the process to obtain a core file and derives that file's name.
 */
#include "sig/sigPosix.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/config.h"
#include "lock/mxuser.h"
#include "log/log.h"
#include "misc/backtrace.h"
#include "misc/err.h"
#include "misc/hashTable.h"
#include "misc/idLinux.h"
#include "misc/posix.h"
#include "misc/thread.h"
#include "misc/utilMem.h"
#include "pollDefault/poll.h"
#include "public/verify.h"
#include "unicode/unicodeSimpleBase.h"


/* The poll classes the signal pipe is read in, and the flags of its registration. */
#define SIG_POLL_CLASSES ((PollClassSet)0xF)
// Sig_Init and Sig_Exit both pass these flags, so that the removal describes the same
// registration.
#define SIG_PIPE_POLL_FLAGS (POLL_FLAG_PERIODIC | POLL_FLAG_READ)

// Must be a power of two: region lengths are rounded with it as a mask, which leaves bit 0 of a
// length free for a flag.
#define SIG_PAGE_SIZE 4096
#define SIG_REGION_BUCKETS 4096
/* Waits of one second for the dumping copy: quiet ones first, then logged ones, then give up. */
#define SIG_DUMP_QUIET_WAITS 10
// The wait that reaches this number gives up before sleeping, so the parent sleeps at most 120
// times, and waits 11 to 120 are logged.
#define SIG_DUMP_MAX_WAITS 121

#define SIG_PENDING_LOCK_RANK 0xF0007040u

typedef union SigRecord {
   siginfo_t info;
   uint8_t bytes[SIG_RECORD_SIZE];
} SigRecord;

// The union is never smaller than siginfo_t, so the equality fails when SIG_RECORD_SIZE is too
// small and a record would be cut.
static_assert(sizeof(SigRecord) == SIG_RECORD_SIZE, "a pipe record is the kernel's siginfo");

/*
 * The handler reads kind, chain, callback and data without a lock (a
 * registration blocks signals on its own thread while it writes them); the
 * poll side reads and writes busy and the waiting records under pendingLock.
 */
typedef struct SigEntry {
   // Written last by Sig_Callback with release order and read with acquire order, so a handler
   // that sees a new kind also sees the callback and data belonging to it.
   int32_t kind;
   int32_t baseKind;  // what a removal restores: the crash treatment, or nothing for SIGCHLD and SIGWINCH
   // Consulted for the default and immediate kinds; a queued signal is not passed on to the
   // previous handler.
   bool chain;
   bool previousTakesSiginfo;
   // Set when a queued record is handed to its callback and held until Sig_Continue finds nothing
   // waiting. While it is set, new records of this signal go to the ring.
   bool busy;
   // True while a SigDeliverPending callback is registered, which prevents a second one and tells
   // Sig_Exit what to remove.
   bool deliveryScheduled;
   SigCallbackFunc callback;
   void *data;
   struct sigaction previous;
   SigRecord *pending;  // a ring of pendingCapacity records
   // Index of the oldest record; the next free slot is (pendingHead + pendingCount) modulo the
   // capacity.
   uint32_t pendingHead;
   uint32_t pendingCount;
   uint32_t pendingCapacity;
} SigEntry;

// Indexed directly by signal number, so slot 0 stays unused.
static SigEntry sigTable[SIG_MAX_SIGNAL + 1];
static bool sigInitialized;
static sigset_t sigAllSignals;
static int sigPipeRead = -1;
static int sigPipeWrite = -1;
// Counts entries into SigDefaultHandler across all threads, to notice a crash during crash
// handling.
static int sigDefaultEntries;
// Static storage, so saving the context needs neither heap nor more stack at the time of a crash.
static uint8_t sigCrashContext[SIG_CONTEXT_SAVE_SIZE];
static bool sigMakeDumpable;
static MXUserExclLock *sigPendingLock;
static HashTable *sigRegions;
static MXUserExclLock *sigRegionsLock;
static char *sigKernelSettingsDir;

// One per thread and good for one fault: the handler clears it before jumping, so a second fault
// takes the ordinary path unless the point is set again.
static thread_local sigjmp_buf *sigRecoveryPoint;

static void SigPipeReader(void *clientData);
static void SigDeliverPending(void *clientData);

static inline SigEntry *
SigEntryOf(int sig)
{
   VERIFY(sig >= 1 && sig <= SIG_MAX_SIGNAL);
   return &sigTable[sig];
}

static inline int32_t
SigKindOf(const SigEntry *entry)
{
   return __atomic_load_n(&entry->kind, __ATOMIC_ACQUIRE);
}

static inline bool
SigHasCallback(const SigEntry *entry)
{
   int32_t kind = SigKindOf(entry);
   return (kind == SigKindQueued || kind == SigKindImmediate) &&
          __atomic_load_n(&entry->callback, __ATOMIC_RELAXED) != nullptr;
}

// SIGFPE is not in this group, so a recovery point does not catch it and its log line carries no
// address.
static inline bool
SigIsFault(int sig)
{
   return sig == SIGILL || sig == SIGABRT || sig == SIGBUS || sig == SIGSEGV;
}

/* The mask operations: a failure here leaves the thread in an unknown state. */
static void
SigThreadMask(int how, const sigset_t *set, sigset_t *oldSet)
{
   // pthread_sigmask returns its error number instead of setting errno.
   int error = pthread_sigmask(how, set, oldSet);
   if (error != 0) {
      Log_Warning("SIG pthread_sigmask failed: %s\n", Err_ErrnoToText(error));
      NOT_IMPLEMENTED();
   }
}

static void
SigAction(int sig, const struct sigaction *action, struct sigaction *oldAction)
{
   if (sigaction(sig, action, oldAction) != 0) {
      Log_Warning("SIG sigaction failed on signal %d: %s\n", sig, Err_ErrnoToText(errno));
      NOT_IMPLEMENTED();
   }
}

static void
SigSetDefaultAction(int sig, struct sigaction *oldAction)
{
   struct sigaction action;
   memset(&action, 0, sizeof action);
   action.sa_handler = SIG_DFL;
   sigemptyset(&action.sa_mask);
   SigAction(sig, &action, oldAction);
}

void
Sig_UnblockSignal(int sig, sigset_t *oldMask)
{
   sigset_t set;
   sigemptyset(&set);
   sigaddset(&set, sig);
   SigThreadMask(SIG_UNBLOCK, &set, oldMask);
}

void
Sig_BlockAll(sigset_t *oldMask)
{
   // Before Sig_Init the static set has not been filled yet; filling it here makes the function
   // usable at any time.
   if (!sigInitialized) {
      sigfillset(&sigAllSignals);
   }
   SigThreadMask(SIG_BLOCK, &sigAllSignals, oldMask);
}

void
Sig_SetMask(const sigset_t *mask)
{
   SigThreadMask(SIG_SETMASK, mask, nullptr);
}

void
Sig_BlockTermSignals(void)
{
   // Fault signals are left out, so a crash on a thread that called this still reaches the
   // handler. The old mask is not handed back.
   static const int termSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2,
                                     SIGALRM, SIGTSTP, SIGURG, SIGIO, SIGTERM};
   if (!sigInitialized) {
      return;
   }
   sigset_t set;
   sigemptyset(&set);
   for (int sig : termSignals) {
      sigaddset(&set, sig);
   }
   SigThreadMask(SIG_BLOCK, &set, nullptr);
}

// With SIGPIPE ignored, a write to a pipe without readers fails with EPIPE instead of ending the
// process. A failure is reported to the caller, unlike in SigAction.
bool
Sig_IgnoreSigpipe(void)
{
   struct sigaction action;
   memset(&action, 0, sizeof action);
   action.sa_handler = SIG_IGN;
   sigemptyset(&action.sa_mask);
   return sigaction(SIGPIPE, &action, nullptr) == 0;
}

void
Sig_ContextRegisters(const ucontext_t *context, uintptr_t *instructionPointer, uintptr_t *framePointer,
                     uintptr_t *stackPointer)
{
   *instructionPointer = (uintptr_t)context->uc_mcontext.gregs[REG_RIP];
   *framePointer = (uintptr_t)context->uc_mcontext.gregs[REG_RBP];
   *stackPointer = (uintptr_t)context->uc_mcontext.gregs[REG_RSP];
}

// The buffer must have been filled by sigsetjmp in a frame that is still active when the fault
// comes; null withdraws the point.
void
Sig_SetRecoveryPoint(sigjmp_buf *jumpBuffer)
{
   sigRecoveryPoint = jumpBuffer;
}

void
Sig_AllowDumpable(void)
{
   sigMakeDumpable = true;
}

/*
 * The crash path reads memory the compiler did not lay out for it (the
 * kernel's signal frame past the context record, the interrupted stack with
 * its red zones): byte and word copies that the address sanitizer must not
 * check, through volatile so they do not turn into intercepted memcpy calls.
 */
__attribute__((no_sanitize("address"))) static void
SigSaveContext(const void *context)
{
   const volatile uint8_t *from = (const volatile uint8_t *)context;
   volatile uint8_t *to = sigCrashContext;
   for (size_t i = 0; i < SIG_CONTEXT_SAVE_SIZE; i++) {
      to[i] = from[i];
   }
}

__attribute__((no_sanitize("address"))) static unsigned long
SigStackWord(uintptr_t address)
{
   return *(const volatile unsigned long *)address;
}

static void
SigChainHandler(int sig, siginfo_t *info, void *context)
{
   const struct sigaction *previous = &sigTable[sig].previous;
   // Default and ignore are marker values, not functions, and must not be called. Testing
   // sa_handler works for both handler forms because the two pointers share storage.
   if (previous->sa_handler == SIG_DFL || previous->sa_handler == SIG_IGN) {
      return;
   }
   if (sigTable[sig].previousTakesSiginfo) {
      previous->sa_sigaction(sig, info, context);
   } else {
      previous->sa_handler(sig);
   }
}

static void
SigLogCrashState(int sig, const siginfo_t *info, const ucontext_t *context, unsigned long tid)
{
   Log_FlushOutputs();
   if (SigIsFault(sig)) {
      Log_Warning("Caught signal %d -- tid %lu (addr %p)\n", sig, tid, info != nullptr ? info->si_addr : nullptr);
   } else {
      Log_Warning("Caught signal %d -- tid %lu\n", sig, tid);
   }
   if (context == nullptr) {
      return;
   }
   const greg_t *r = context->uc_mcontext.gregs;
   Log_Info("SIGNAL: rip 0x%lx rsp 0x%lx rbp 0x%lx\n", (unsigned long)r[REG_RIP], (unsigned long)r[REG_RSP],
            (unsigned long)r[REG_RBP]);
   Log_Info("SIGNAL: rax 0x%lx rbx 0x%lx rcx 0x%lx rdx 0x%lx rsi 0x%lx rdi 0x%lx\n", (unsigned long)r[REG_RAX],
            (unsigned long)r[REG_RBX], (unsigned long)r[REG_RCX], (unsigned long)r[REG_RDX],
            (unsigned long)r[REG_RSI], (unsigned long)r[REG_RDI]);
   Log_Info("        r8 0x%lx r9 0x%lx r10 0x%lx r11 0x%lx r12 0x%lx r13 0x%lx r14 0x%lx r15 0x%lx\n",
            (unsigned long)r[REG_R8], (unsigned long)r[REG_R9], (unsigned long)r[REG_R10],
            (unsigned long)r[REG_R11], (unsigned long)r[REG_R12], (unsigned long)r[REG_R13],
            (unsigned long)r[REG_R14], (unsigned long)r[REG_R15]);
   uintptr_t sp = (uintptr_t)r[REG_RSP];
   for (int i = 0; i < 8; i++) {
      uintptr_t at = sp + (uintptr_t)i * 2 * sizeof(unsigned long);
      Log_Info("SIGNAL: stack %p : 0x%016lx 0x%016lx\n", (void *)at, SigStackWord(at),
               SigStackWord(at + sizeof(unsigned long)));
   }
}

// Has two outcomes: the four signals tested below get their default action and the function may
// return, while every other signal is logged and ends in Panic.
static void
SigDefaultHandler(int sig, siginfo_t *info, ucontext_t *context)
{
   uid_t realUser = getuid();
   bool wasRoot = geteuid() == 0;
   if (wasRoot) {
      Id_DropFromRoot(realUser);
   }

   // The first entry proceeds. A second one means that handling the first failed, or that another
   // thread crashed meanwhile, and panics; from the third on even Panic is avoided and the process
   // leaves at once.
   int entries = __atomic_add_fetch(&sigDefaultEntries, 1, __ATOMIC_SEQ_CST);
   if (entries == 2) {
      Panic("Loop on signal %d.\n", sig);
   } else if (entries > 2) {
      _exit(1);
   }

   unsigned long tid = (unsigned long)Thread_KernelId();
   if (context != nullptr) {
      SigSaveContext(context);
   }

   if (sig == SIGHUP || sig == SIGINT || sig == SIGTERM || sig == SIGTSTP) {
      unsigned long ip = context != nullptr ? (unsigned long)context->uc_mcontext.gregs[REG_RIP] : 0;
      Log_Warning("Caught signal %d -- tid %lu (eip 0x%08lx)\n", sig, tid, ip);

      /* The default action ends (or stops) the process the moment the signal is unblocked. */
      struct sigaction installed;
      // The default action must be in place before the signal is unblocked, or this handler would
      // be entered again. The handler's mask holds the signal back, so pthread_kill just leaves it
      // pending until the unblock.
      SigSetDefaultAction(sig, &installed);
      pthread_kill(pthread_self(), sig);
      sigset_t oldMask;
      Sig_UnblockSignal(sig, &oldMask);
      // Reached when the process survives, as after SIGTSTP and a later continue. Mask, handler
      // and privileges then return to what they were.
      Sig_SetMask(&oldMask);
      SigAction(sig, &installed, nullptr);
      if (wasRoot) {
         Id_RaiseToRoot();
      }
      // Back to zero, so the next signal counts as a first entry and not as a loop.
      __atomic_store_n(&sigDefaultEntries, 0, __ATOMIC_SEQ_CST);
      return;
   }

   SigLogCrashState(sig, info, context, tid);
   Util_LogBacktrace(0);
   // SIGVTALRM is itself handled as a crash by default, so a timer tick delivered during Panic
   // would count as a second entry.
   sigset_t profiling;
   sigemptyset(&profiling);
   sigaddset(&profiling, SIGVTALRM);
   sigaddset(&profiling, SIGPROF);
   SigThreadMask(SIG_BLOCK, &profiling, nullptr);
   Panic("Unexpected signal: %d.\n", sig);
}

/* In the handler: a full pipe or a closed one loses the signal. */
static void
SigQueue(int sig, const siginfo_t *info)
{
   int fd = __atomic_load_n(&sigPipeWrite, __ATOMIC_ACQUIRE);
   // One record is far below the size up to which a pipe write is atomic, so it goes in whole or
   // not at all, and records from several threads do not mix.
   ssize_t written = write(fd, info, SIG_RECORD_SIZE);
   if (written == SIG_RECORD_SIZE) {
      return;
   }
   if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Log_Warning("Too many signals queued, this shouldn't happen\n");
   } else {
      Log_Warning("Could not queue signal %d (error %d)\n", sig, written < 0 ? errno : 0);
   }
}

static void
SigHandler(int sig, siginfo_t *info, void *rawContext)
{
   // The interrupted code may be between a system call and its look at errno, and the logging and
   // writing here can change it.
   int savedErrno = errno;
   ucontext_t *context = (ucontext_t *)rawContext;
   Thread_SetInSignalHandler(true);

   // The jump never returns through the kernel, so everything a normal return would undo is undone
   // here: the signal mask from the interrupted context, the in-handler mark and errno. Without
   // the mask the thread would go on with nearly all signals blocked. sigsetjmp then returns the
   // signal number.
   if (SigIsFault(sig) && sigRecoveryPoint != nullptr) {
      sigjmp_buf *point = sigRecoveryPoint;
      sigRecoveryPoint = nullptr;
      if (context != nullptr) {
         pthread_sigmask(SIG_SETMASK, &context->uc_sigmask, nullptr);
      }
      Thread_SetInSignalHandler(false);
      errno = savedErrno;
      siglongjmp(*point, sig);
   }

   SigEntry *entry = &sigTable[sig];
   bool chain = __atomic_load_n(&entry->chain, __ATOMIC_RELAXED);
   switch (SigKindOf(entry)) {
   case SigKindDefault:
      // For this kind chaining replaces the crash treatment: if the previous action was default or
      // ignore, nothing more happens.
      if (chain) {
         SigChainHandler(sig, info, context);
      } else {
         SigDefaultHandler(sig, info, context);
      }
      break;
   case SigKindQueued:
      SigQueue(sig, info);
      break;
   // The previous handler runs first, then the callback. Both run in signal context, and this is
   // the one path that gives the callback the machine context.
   case SigKindImmediate: {
      if (chain) {
         SigChainHandler(sig, info, context);
      }
      SigCallbackFunc callback = __atomic_load_n(&entry->callback, __ATOMIC_RELAXED);
      if (callback != nullptr) {
         callback(sig, info, context, __atomic_load_n(&entry->data, __ATOMIC_RELAXED));
      }
      break;
   }
   case SigKindNone:
      break;
   default:
      NOT_REACHED();
   }

   Thread_SetInSignalHandler(false);
   errno = savedErrno;
}

/*
 * The waiting records of one signal, under sigPendingLock. Every waiting
 * record has a busy signal in front of it, so pendingCount > 0 implies busy.
 */
static void
SigPushPending(SigEntry *entry, const SigRecord *record)
{
   if (entry->pendingCount == entry->pendingCapacity) {
      // At the limit the newest record is dropped. The test is for equality, so SIG_MAX_PENDING
      // must be a size that doubling from 8 reaches.
      if (entry->pendingCapacity == SIG_MAX_PENDING) {
         Log_Warning("Too many signals queued, this shouldn't happen\n");
         return;
      }
      uint32_t capacity = entry->pendingCapacity == 0 ? 8 : entry->pendingCapacity * 2;
      SigRecord *grown = (SigRecord *)Util_MallocOrDie(capacity * sizeof *grown);
      for (uint32_t i = 0; i < entry->pendingCount; i++) {
         // Copies in age order, which undoes the wrap: with capacity 8 and head 6, old slots 6, 7,
         // 0 to 5 become new slots 0 to 7.
         grown[i] = entry->pending[(entry->pendingHead + i) % entry->pendingCapacity];
      }
      free(entry->pending);
      entry->pending = grown;
      entry->pendingHead = 0;
      entry->pendingCapacity = capacity;
   }
   // With head 6, three waiting and capacity 8 the record goes to slot 1.
   entry->pending[(entry->pendingHead + entry->pendingCount) % entry->pendingCapacity] = *record;
   entry->pendingCount++;
}

// Needs pendingCount above 0: an entry that never had a waiting record has capacity 0, and the
// modulo would divide by zero.
static void
SigPopPending(SigEntry *entry, SigRecord *record)
{
   *record = entry->pending[entry->pendingHead];
   entry->pendingHead = (entry->pendingHead + 1) % entry->pendingCapacity;
   entry->pendingCount--;
}

// Logs one line per lost record and keeps the ring's storage for the next registration.
static void
SigDropPending(int sig, SigEntry *entry)
{
   for (; entry->pendingCount > 0; entry->pendingCount--) {
      Log_Warning("Dropping unhandled signal %d.\n", sig);
   }
   entry->pendingHead = 0;
}

// Called with sigPendingLock held. Going through the poll loop instead of calling the callback
// here keeps it outside the lock and keeps a chain of waiting records from nesting on the stack.
static void
SigScheduleDelivery(int sig, SigEntry *entry)
{
   if (!entry->deliveryScheduled) {
      entry->deliveryScheduled = true;
      Poll_AddCallback(SIG_POLL_CLASSES, 0, SigDeliverPending, (void *)(intptr_t)sig, POLL_REALTIME, 0, nullptr);
   }
}

/*
 * One record per call; the read happens under the lock so that records of
 * one signal keep their order when several threads run the loop.
 */
static void
SigPipeReader(void *clientData)
{
   (void)clientData;
   SigRecord record;
   MXUser_AcquireExclLock(sigPendingLock);
   // A short read leaves errno alone, so without this the message below could show an older error.
   errno = 0;
   ssize_t got = read(sigPipeRead, &record, sizeof record);
   // Nothing to read is normal when another thread running the loop took the record first.
   if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      MXUser_ReleaseExclLock(sigPendingLock);
      return;
   }
   // A partial record would shift the start of all later ones, so the process cannot go on
   // reading.
   if (got != (ssize_t)sizeof record) {
      Log_Warning("Could not read siginfo: %d\n", errno);
      NOT_IMPLEMENTED();
   }

   int sig = record.info.si_signo;
   VERIFY(sig >= 1 && sig <= SIG_MAX_SIGNAL);
   SigEntry *entry = &sigTable[sig];
   // The registration may have been removed while the record was still in the pipe.
   if (!SigHasCallback(entry)) {
      MXUser_ReleaseExclLock(sigPendingLock);
      Log_Warning("Dropping unhandled signal %d.\n", sig);
      return;
   }
   if (__atomic_load_n(&entry->busy, __ATOMIC_ACQUIRE)) {
      SigPushPending(entry, &record);
      MXUser_ReleaseExclLock(sigPendingLock);
      return;
   }
   // Set before the lock is released, so another thread that reads the next record of this signal
   // puts it in the ring instead of running the callback at the same time.
   __atomic_store_n(&entry->busy, true, __ATOMIC_RELEASE);
   SigCallbackFunc callback = entry->callback;
   void *data = entry->data;
   MXUser_ReleaseExclLock(sigPendingLock);
   // Called without the lock because the callback may call Sig_Continue, which takes it. The
   // record lives on this stack, so the info pointer ends with the call, and there is no machine
   // context.
   callback(sig, &record.info, nullptr, data);
}

static void
SigDeliverPending(void *clientData)
{
   int sig = (int)(intptr_t)clientData;
   SigEntry *entry = &sigTable[sig];
   SigRecord record;
   MXUser_AcquireExclLock(sigPendingLock);
   // Cleared first, so that a Sig_Continue made from the callback below can schedule the next
   // record. busy stays set all the while, passing from one record to the next.
   entry->deliveryScheduled = false;
   if (entry->pendingCount == 0 || !SigHasCallback(entry)) {
      /* A removal dropped them and cleared busy; a new callback may be running already. */
      MXUser_ReleaseExclLock(sigPendingLock);
      return;
   }
   SigPopPending(entry, &record);
   SigCallbackFunc callback = entry->callback;
   void *data = entry->data;
   MXUser_ReleaseExclLock(sigPendingLock);
   callback(sig, &record.info, nullptr, data);
}

void
Sig_Continue(int sig)
{
   SigEntry *entry = SigEntryOf(sig);
   /* An immediate callback continues inside the handler, where no lock may be taken; nothing waits for it. */
   if (sigPendingLock == nullptr || Thread_InSignalHandler()) {
      __atomic_store_n(&entry->busy, false, __ATOMIC_RELEASE);
      return;
   }
   MXUser_AcquireExclLock(sigPendingLock);
   // busy is kept while records wait, so a signal arriving before the scheduled delivery lines up
   // behind the older ones instead of overtaking them.
   if (entry->pendingCount > 0) {
      SigScheduleDelivery(sig, entry);
   } else {
      __atomic_store_n(&entry->busy, false, __ATOMIC_RELEASE);
   }
   MXUser_ReleaseExclLock(sigPendingLock);
}

// A ready-made callback that only logs. data is an optional text, which must live as long as the
// registration. It calls Sig_Continue itself, since otherwise a second queued signal would wait
// without end.
void
Sig_IgnoredCallback(int sig, siginfo_t *info, ucontext_t *context, void *data)
{
   (void)info;
   (void)context;
   const char *reason = (const char *)data;
   unsigned long tid = (unsigned long)Thread_KernelId();
   if (reason != nullptr) {
      Log_Warning("Ignored signal %d -- tid %lu (%s).\n", sig, tid, reason);
   } else {
      Log_Warning("Ignored signal %d -- tid %lu.\n", sig, tid);
   }
   Sig_Continue(sig);
}

void
Sig_Callback(int sig, int kindAndFlags, SigCallbackFunc callback, void *data)
{
   SigEntry *entry = SigEntryOf(sig);
   // The low four bits carry the kind; flags lie above them.
   int32_t kind = kindAndFlags & 0xF;
   bool chain = (kindAndFlags & SigFlagChain) != 0;
   int32_t current = SigKindOf(entry);

   if (chain) {
      VERIFY(entry->previous.sa_handler == SIG_DFL || entry->previous.sa_handler == SIG_IGN ||
             entry->previousTakesSiginfo);
   }
   int32_t newKind;
   // Asking for the default kind means removal, which is allowed only while a queued or immediate
   // callback is registered.
   if (kind == SigKindDefault) {
      if (current != SigKindQueued && current != SigKindImmediate) {
         NOT_REACHED();
      }
      callback = nullptr;
      data = nullptr;
      newKind = entry->baseKind;
   } else {
      // One callback cannot replace another directly; the old one has to be removed first.
      VERIFY_BUG(5516, current == SigKindDefault || current == SigKindNone);
      VERIFY(kind == SigKindQueued || kind == SigKindImmediate || kind == SigKindNone);
      newKind = kind;
   }

   sigset_t oldMask;
   // Keeps a signal on this thread from meeting a half-written entry, or from interrupting the
   // thread while it holds the lock.
   Sig_BlockAll(&oldMask);
   if (sigPendingLock != nullptr) {
      MXUser_AcquireExclLock(sigPendingLock);
   }
   __atomic_store_n(&entry->chain, chain, __ATOMIC_RELAXED);
   __atomic_store_n(&entry->callback, callback, __ATOMIC_RELAXED);
   __atomic_store_n(&entry->data, data, __ATOMIC_RELAXED);
   __atomic_store_n(&entry->kind, newKind, __ATOMIC_RELEASE);
   // Waiting records belonged to the removed callback. busy must be cleared too, because that
   // callback may never call Sig_Continue and a new one would then receive nothing.
   if (kind == SigKindDefault) {
      SigDropPending(sig, entry);
      __atomic_store_n(&entry->busy, false, __ATOMIC_RELEASE);
   }
   if (sigPendingLock != nullptr) {
      MXUser_ReleaseExclLock(sigPendingLock);
   }
   Sig_SetMask(&oldMask);
}

static void
SigInstall(int sig, int32_t kind, void (*ignore)(int))
{
   struct sigaction action;
   memset(&action, 0, sizeof action);
   action.sa_mask = sigAllSignals;
   // These three stay deliverable inside the handler, and SA_NODEFER below adds the signal being
   // handled. A fault during crash handling thus comes back here and is counted; if it were
   // blocked, the kernel would end the process without a log.
   sigdelset(&action.sa_mask, SIGBUS);
   sigdelset(&action.sa_mask, SIGSEGV);
   sigdelset(&action.sa_mask, SIGILL);
   if (ignore != nullptr) {
      action.sa_handler = ignore;
      action.sa_flags = SA_RESTART;
   } else {
      action.sa_sigaction = SigHandler;
      action.sa_flags = SA_SIGINFO | SA_RESTART;
      if (sig == SIGILL || sig == SIGBUS || sig == SIGSEGV) {
         action.sa_flags |= SA_NODEFER;
      }
   }
   SigEntry *entry = &sigTable[sig];
   // The entry is filled before the handler is installed, so a signal that arrives right away
   // finds its kind.
   entry->kind = kind;
   entry->baseKind = kind;
   SigAction(sig, &action, &entry->previous);
   entry->previousTakesSiginfo = (entry->previous.sa_flags & SA_SIGINFO) != 0;
}

bool
Sig_Init(void)
{
   static const int crashSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGABRT, SIGBUS, SIGFPE,
                                      SIGUSR1, SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT, SIGTSTP,
                                      SIGURG, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGIO};
   static const int ignoredSignals[] = {SIGPIPE, SIGTTIN, SIGTTOU};
   static const int quietSignals[] = {SIGCHLD, SIGWINCH};

   if (sigInitialized) {
      Log_Info("Sig_Init already initialized \n");
      return true;
   }
   VERIFY(Poll_IsInstalled());
   MXUser_CreateExclLockOnce(&sigPendingLock, "sigPendingLock", SIG_PENDING_LOCK_RANK);

   sigfillset(&sigAllSignals);
   sigInitialized = true;
   sigset_t oldMask;
   // Held until the pipe is open, so that a handler on this thread does not try to queue into
   // descriptor -1.
   Sig_BlockAll(&oldMask);

   for (int sig : crashSignals) {
      SigInstall(sig, SigKindDefault, nullptr);
   }
   for (int sig : ignoredSignals) {
      SigInstall(sig, 0, SIG_IGN);
   }
   // The system ignores these two by default, so they get the handler but no crash treatment and
   // wait for a registration.
   for (int sig : quietSignals) {
      SigInstall(sig, SigKindNone, nullptr);
   }

   int fds[2];
   // The read end must not block the poll loop once the pipe is empty. The write end must not
   // block a handler, which may have interrupted the very thread that would empty the pipe.
   if (pipe(fds) != 0 || fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0 || fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
      NOT_IMPLEMENTED();
   }
   sigPipeRead = fds[0];
   __atomic_store_n(&sigPipeWrite, fds[1], __ATOMIC_RELEASE);
   Sig_SetMask(&oldMask);

   Poll_AddCallback(SIG_POLL_CLASSES, SIG_PIPE_POLL_FLAGS, SigPipeReader, nullptr, POLL_DEVICE, sigPipeRead,
                    nullptr);

   // With the setting on there is no table, and both Sig_CoreDumpRegion and the dumping copy skip
   // their region work.
   if (!Config_GetBoolFmt(false, "signal.dontUnmap")) {
      sigRegionsLock = MXUser_CreateExclLock("coreDumpRegions", RANK_coreDumpRegions);
      sigRegions = HashTable_Alloc(SIG_REGION_BUCKETS, HashTableKey_Integer, nullptr);
   }
   return true;
}

void
Sig_Exit(void)
{
   // The reader leaves the poll loop before its descriptor is closed. The pending lock itself is
   // not destroyed, so a late Sig_Continue can still take it.
   if (sigPipeRead >= 0) {
      Poll_RemoveCallback(SIG_POLL_CLASSES, SIG_PIPE_POLL_FLAGS, SigPipeReader, nullptr, POLL_DEVICE);
   }
   if (sigPendingLock != nullptr) {
      MXUser_AcquireExclLock(sigPendingLock);
      for (int sig = 1; sig <= SIG_MAX_SIGNAL; sig++) {
         SigEntry *entry = &sigTable[sig];
         if (entry->deliveryScheduled) {
            Poll_RemoveCallback(SIG_POLL_CLASSES, 0, SigDeliverPending, (void *)(intptr_t)sig, POLL_REALTIME);
            entry->deliveryScheduled = false;
         }
         free(entry->pending);
         entry->pending = nullptr;
         entry->pendingHead = entry->pendingCount = entry->pendingCapacity = 0;
      }
      MXUser_ReleaseExclLock(sigPendingLock);
   }
   /* Handlers stay installed: they must find no descriptor that a later open may reuse. */
   int writeEnd = __atomic_exchange_n(&sigPipeWrite, -1, __ATOMIC_ACQ_REL);
   if (writeEnd >= 0) {
      close(writeEnd);
   }
   if (sigPipeRead >= 0) {
      close(sigPipeRead);
      sigPipeRead = -1;
   }
   if (sigRegions != nullptr) {
      HashTable_Destroy(sigRegions);
      sigRegions = nullptr;
   }
   if (sigRegionsLock != nullptr) {
      MXUser_DestroyExclLock(sigRegionsLock);
      sigRegionsLock = nullptr;
   }
}

void
Sig_CoreDumpRegion(bool add, bool omit, void *start, size_t length)
{
   if (sigRegions == nullptr) {
      return;
   }
   MXUser_AcquireExclLock(sigRegionsLock);
   if (add) {
      // Rounds up to whole pages: 5000 becomes 8192. A region to be kept then gets bit 0 and is
      // stored as 8193, so length and choice fit into one table value.
      uintptr_t value = ((uintptr_t)length + SIG_PAGE_SIZE - 1) & ~(uintptr_t)(SIG_PAGE_SIZE - 1);
      if (!omit) {
         value |= 1;
      }
      HashTable_Add(sigRegions, start, (void *)value);
   } else {
      HashTable_Remove(sigRegions, start);
   }
   MXUser_ReleaseExclLock(sigRegionsLock);
}

/* In the dumping copy, its only thread: no lock, no allocation. */
static int
SigCoreDumpRegionVisit(const void *key, void *value, void *clientData)
{
   (void)clientData;
   static uint8_t page[SIG_PAGE_SIZE];
   uint8_t *start = (uint8_t *)key;
   uintptr_t lengthAndFlag = (uintptr_t)value;
   size_t length = lengthAndFlag & ~(uintptr_t)1;
   // Unmapping keeps the region out of the core file. The clone has its own address space, so the
   // parent's mapping is untouched.
   if ((lengthAndFlag & 1) == 0) {
      munmap(start, length);
      return 0;
   }
   // Each page is saved, replaced by private anonymous memory at the same address and written
   // back. By default the kernel dumps such memory, while it may leave out file-backed or device
   // mappings. A page that cannot be replaced is passed over.
   for (size_t offset = 0; offset < length; offset += SIG_PAGE_SIZE) {
      uint8_t *at = start + offset;
      memcpy(page, at, SIG_PAGE_SIZE);
      if (mmap(at, SIG_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
          MAP_FAILED) {
         continue;
      }
      memcpy(at, page, SIG_PAGE_SIZE);
   }
   return 0;
}

[[noreturn]] static void
SigAbortChild(void)
{
   if (sigRegions != nullptr) {
      HashTable_Walk(sigRegions, SigCoreDumpRegionVisit, nullptr);
   }
   Id_DropFromRoot(getuid());
   // The kernel can clear the dumpable flag when a process changes its user, and then writes no
   // ordinary core. It is set again only after an attempt to return to root has failed, so a copy
   // that could still regain root is not made dumpable.
   if (sigMakeDumpable && prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 1) {
      Id_SysSetuid(Id_RaiseToRoot());
      if (Id_SysSetuid(0) != 0) {
         prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
      }
   }
   // Default action first, then unblock, then raise: with the handler still installed the abort
   // would enter SigHandler instead of producing a core.
   SigSetDefaultAction(SIGABRT, nullptr);
   Sig_UnblockSignal(SIGABRT, nullptr);
   syscall(SYS_tkill, (pid_t)Thread_KernelId(), SIGABRT);
   NOT_REACHED();
}

/* The dumping copy's process id, or -1. */
static pid_t
SigDumpCoreInChild(void)
{
   struct rlimit limit;
   // An unreadable limit does not stop the attempt; only a soft limit of zero does, since the
   // kernel would then write no file.
   if (getrlimit(RLIMIT_CORE, &limit) != 0) {
      Log_Warning("\nAttempting a core dump using an unknown size limit: %s\n", Err_ErrnoToText(errno));
   } else if (limit.rlim_cur == 0) {
      Log_Warning("\nThe core dump limit is set to ZERO; no core dump should be expected\n");
      return -1;
   } else {
      char size[64];
      if (limit.rlim_cur == RLIM_INFINITY) {
         snprintf(size, sizeof size, "an unlimited");
      } else {
         snprintf(size, sizeof size, "a %lu KB", (unsigned long)(limit.rlim_cur / 1024));
      }
      Log_Warning("\nAttempting a core dump using %s size limit\n", size);
   }

   /* A raw clone runs none of the system library's fork handlers, which may need locks a crashed thread holds. */
   sigset_t profiling;
   sigset_t oldMask;
   sigemptyset(&profiling);
   sigaddset(&profiling, SIGPROF);
   // Keeps a profiling tick from interrupting the copying of a large address space. The copy
   // inherits this mask; the parent restores its own below.
   SigThreadMask(SIG_BLOCK, &profiling, &oldMask);
   // With no flags but SIGCHLD and no new stack this acts like a fork: the copy continues here on
   // its own copy of the stack, and a plain waitpid can collect it.
   long pid = syscall(SYS_clone, (unsigned long)SIGCHLD, nullptr, nullptr, nullptr, nullptr);
   // Saved at once, because restoring the mask comes before the message and may change errno.
   int cloneErrno = errno;
   if (pid == 0) {
      SigAbortChild();
   }
   Sig_SetMask(&oldMask);
   if (pid < 0) {
      Log_Warning("Fork failed: %s\n", Err_ErrnoToText(cloneErrno));
      return -1;
   }

   int status = 0;
   for (int waits = 0;;) {
      // Polling instead of a blocking wait puts a bound on the time a stuck dump can hold up the
      // parent.
      pid_t answer = waitpid((pid_t)pid, &status, WNOHANG);
      if (answer == (pid_t)pid) {
         break;
      }
      if (answer < 0) {
         Log_Warning("Failed to wait for child process %d: %s.\n", (int)pid, Err_ErrnoToText(errno));
         return -1;
      }
      if (answer != 0) {
         Log_Warning("Wait for child process %d returned %d.\n", (int)pid, (int)answer);
         return -1;
      }
      waits++;
      if (waits == SIG_DUMP_MAX_WAITS) {
         Log_Warning("Timed out waiting for child process %d.\n", (int)pid);
         return -1;
      }
      if (waits > SIG_DUMP_QUIET_WAITS) {
         Log_Warning("Waiting (waitpid returned %d, status: %#x) for child process %d to dump core...\n", 0,
                     (unsigned)status, (int)pid);
      }
      sleep(1);
   }
   // Death by a signal is not enough; the kernel must also have set the core flag. Status 0x86 is
   // an abort with a core, 0x06 an abort without one.
   if (WIFSIGNALED(status) && WCOREDUMP(status)) {
      Log_Warning("Core dumped.\n");
      return (pid_t)pid;
   }
   Log_Warning("Child process %d failed to dump core (status %#x).\n", (int)pid, (unsigned)status);
   return -1;
}

void
Sig_SetKernelSettingsDir(const char *dir)
{
   free(sigKernelSettingsDir);
   // Keeps its own copy, so the caller's string may go away; null selects the built-in directory
   // again.
   sigKernelSettingsDir = dir != nullptr ? Util_StrdupOrDie(dir) : nullptr;
}

/* The whole file without one trailing newline; false when it does not fit with its NUL. */
static bool
SigReadProcFile(const char *name, char *buffer, size_t size)
{
   char path[4096];
   snprintf(path, sizeof path, "%s/%s",
            sigKernelSettingsDir != nullptr ? sigKernelSettingsDir : SIG_KERNEL_SETTINGS_DIR, name);
   int fd = Posix_OpenUtf8(path, O_RDONLY);
   if (fd < 0) {
      return false;
   }
   size_t total = 0;
   for (;;) {
      // Tested before each read, so content that fills the buffer exactly is refused: a 16-byte
      // buffer takes at most 15 bytes and the NUL.
      if (total == size) {
         close(fd);
         return false;
      }
      ssize_t got = read(fd, buffer + total, size - total);
      if (got < 0) {
         if (errno == EINTR) {
            continue;
         }
         close(fd);
         return false;
      }
      if (got == 0) {
         break;
      }
      total += (size_t)got;
   }
   close(fd);
   if (total > 0 && buffer[total - 1] == '\n') {
      total--;
   }
   buffer[total] = '\0';
   return true;
}

/* The name being built; an item that does not fit stops the expansion. */
typedef struct SigName {
   char text[SIG_CORE_NAME_SIZE];
   size_t length;
   bool full;
} SigName;

static bool
SigNameAppend(SigName *name, const char *item)
{
   // Keeps text terminated and length below its size. Once an item has been refused, shorter ones
   // are refused as well, so the name never has a gap in the middle.
   size_t n = strlen(item);
   if (name->full || name->length + n >= sizeof name->text) {
      name->full = true;
      return false;
   }
   memcpy(name->text + name->length, item, n + 1);
   name->length += n;
   return true;
}

static bool
SigNameAppendNumber(SigName *name, unsigned number)
{
   char digits[16];
   snprintf(digits, sizeof digits, "%u", number);
   return SigNameAppend(name, digits);
}

char *
SigGetCoreFileName(pid_t pid)
{
   char usesPidText[SIG_CORE_USES_PID_SIZE];
   bool usesPid = false;
   // Only a text made entirely of digits counts: "1" turns the suffix on, while "0", an empty file
   // or an unreadable one leaves it off.
   if (SigReadProcFile("core_uses_pid", usesPidText, sizeof usesPidText) && usesPidText[0] != '\0' &&
       strspn(usesPidText, "0123456789") == strlen(usesPidText)) {
      usesPid = strtoul(usesPidText, nullptr, 10) != 0;
   }

   char pattern[SIG_CORE_PATTERN_SIZE];
   if (!SigReadProcFile("core_pattern", pattern, sizeof pattern)) {
      strcpy(pattern, "core");
   }
   // The receiving program decides where the core goes, so the plain name is no more than a guess.
   if (pattern[0] == '|') {
      Log_Info("Core dump pipes to process %s, core file unreliable\n", pattern + 1);
      strcpy(pattern, "core");
   }

   SigName *name = (SigName *)Util_MallocOrDie(sizeof *name);
   name->text[0] = '\0';
   name->length = 0;
   name->full = false;
   // A relative pattern is taken from the working directory, which the copy shares. A directory
   // that already ends in a slash, such as the root, gets no second one; if getcwd fails, the name
   // stays relative.
   if (pattern[0] != '/' && getcwd(name->text, sizeof name->text) != nullptr) {
      name->length = strlen(name->text);
      if (name->length == 0 || name->text[name->length - 1] != '/') {
         if (name->length + 1 >= sizeof name->text) {
            name->text[0] = '\0';
            name->length = 0;
         } else {
            name->text[name->length++] = '/';
            name->text[name->length] = '\0';
         }
      }
   } else {
      name->text[0] = '\0';
   }

   bool pidInName = false;
   bool wildCard = false;
   struct utsname host;
   // Example: "/tmp/core.%e.%p" with process 77 becomes "/tmp/core.*.77", which is then looked up
   // as a wildcard.
   for (const char *p = pattern; *p != '\0' && !name->full; p++) {
      if (*p != '%') {
         char one[2] = {*p, '\0'};
         if (SigNameAppend(name, one) && *p == '*') {
            wildCard = true;
         }
         continue;
      }
      p++;
      switch (*p) {
      case '\0':
         // Stepping back lets the loop's own increment land on the terminator again instead of
         // running past it.
         p--;  // a lone percent sign at the end stops the expansion
         name->full = true;
         break;
      case '%':
         SigNameAppend(name, "%");
         break;
      case 'p':
         // The append stands first in the condition so that it runs even when the number is
         // already in the name.
         pidInName = SigNameAppendNumber(name, (unsigned)pid) || pidInName;
         break;
      case 'u':
         SigNameAppendNumber(name, (unsigned)getuid());
         break;
      case 'g':
         SigNameAppendNumber(name, (unsigned)getgid());
         break;
      case 's':
         // The copy ends itself with SIGABRT, so this is the signal number the kernel puts in.
         SigNameAppendNumber(name, SIGABRT);
         break;
      case 'h':
         if (uname(&host) == 0) {
            SigNameAppend(name, host.nodename);
         } else {
            wildCard = SigNameAppend(name, "*") || wildCard;
         }
         break;
      case 'e':
      case 't':
         // These parts are not worked out here; a star lets the file search fill them in.
         wildCard = SigNameAppend(name, "*") || wildCard;
         break;
      // Any other letter adds nothing to the name.
      default:
         break;
      }
   }
   if (usesPid && !pidInName) {
      char suffix[24];
      snprintf(suffix, sizeof suffix, ".%u", (unsigned)pid);
      // Gives the suffix its chance even after the expansion stopped early; it is still refused
      // when it does not fit.
      name->full = false;
      SigNameAppend(name, suffix);
   }

   char *result;
   glob_t matches;
   // With GLOB_NOCHECK a search without a match returns the pattern itself as its single result,
   // so the caller then gets the name with its stars.
   int globResult = wildCard ? glob(name->text, GLOB_NOCHECK, nullptr, &matches) : GLOB_NOMATCH;
   if (!wildCard || globResult != 0) {
      result = Unicode_AllocWithLength(name->text, -1, STRING_ENCODING_DEFAULT);
   } else if (matches.gl_pathc == 1) {
      result = Unicode_AllocWithLength(matches.gl_pathv[0], -1, STRING_ENCODING_DEFAULT);
   } else {
      // With several matches there is no telling which file belongs to this dump, so no name is
      // given.
      result = nullptr;
   }
   // Comes after the matched path has been turned into the result, which reads from this list.
   if (wildCard && globResult == 0) {
      globfree(&matches);
   }
   free(name);
   return result;
}

void
Sig_CoreDump(void)
{
   // The answer is the copy's process id, not the caller's, and the copy's id is the one the
   // kernel puts in the file name.
   pid_t pid = SigDumpCoreInChild();
   if (pid < 0) {
      return;
   }
   char *name = SigGetCoreFileName(pid);
   if (name != nullptr) {
      Log_Warning("A core file is available in \"%s\"\n", name);
      free(name);
   } else {
      Log_Info("%s: SigGetCoreFileName failure", "Sig_CoreDump");
   }
}
