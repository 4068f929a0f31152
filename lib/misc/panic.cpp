/*
 * Ends the process on a fatal error after reporting it once, under settings held in atomics.
 * Panic_FatalV formats the message first, then uses gPanicCount to let one caller through to the
 * log, backtrace, core dump, wait loop and user message, while later entries leave at once.
 * Panic_ReserveCoreDumpSpace has to run earlier in the process's life for Panic_CoreDump to have
 * address space to give back; without it the dump is still attempted.
 */
#include "misc/panic.h"

#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "config/config.h"
#include "lock/mxuser.h"
#include "log/log.h"
#include "misc/backtrace.h"
#include "sig/sigPosix.h"
#include "string/str.h"
#include "user/msg.h"

static std::atomic<bool> gPostMessage{true};
static std::atomic<bool> gCoreDumpOnPanic{true};
static std::atomic<bool> gLoopOnPanic{false};
static std::atomic<int32_t> gCoreDumpFlags{0};
static std::atomic<int32_t> gBreakOnPanic{0};

/* Counts the entries into Panic_Fatal; only the one that finds it at 0 reports. */
static std::atomic<uint32_t> gPanicCount{0};

static struct {
   std::atomic<bool> setUp{false};
   void *start = nullptr;
   size_t length = 0;
} gReserve;

void
Panic_LoadSettings(void)
{
   gCoreDumpOnPanic.store(Config_GetBoolFmt(true, "coreDumpOnPanic"));
   gLoopOnPanic.store(Config_GetBoolFmt(false, "panic.loopOnPanic"));
   gCoreDumpFlags.store(Config_GetInt32Fmt(0, "coreDumpFlags"));
   gBreakOnPanic.store(Config_GetInt32Fmt(0, "panic.breakOnPanic"));
}

void
Panic_SetFlag(bool post)
{
   gPostMessage.store(post);
}

bool
Panic_GetFlag(void)
{
   return gPostMessage.load();
}

void
Panic_SetCoreDumpOnPanic(bool dump)
{
   gCoreDumpOnPanic.store(dump);
}

bool
Panic_GetCoreDumpOnPanic(void)
{
   return gCoreDumpOnPanic.load();
}

void
Panic_SetCoreDumpFlags(int32_t flags)
{
   gCoreDumpFlags.store(flags);
}

int32_t
Panic_GetCoreDumpFlags(void)
{
   return gCoreDumpFlags.load();
}

void
Panic_SetLoopOnPanic(bool loop)
{
   gLoopOnPanic.store(loop);
}

bool
Panic_GetLoopOnPanic(void)
{
   return gLoopOnPanic.load();
}

void
Panic_SetBreakOnPanic(int32_t mode)
{
   gBreakOnPanic.store(mode);
}

int32_t
Panic_GetBreakOnPanic(void)
{
   return gBreakOnPanic.load();
}

bool
Panic_BreakIsDebuggerTrap(void)
{
   return gBreakOnPanic.load() >= 2;
}

void
Panic_LoopOnPanic(void)
{
   if (!gLoopOnPanic.load()) {
      return;
   }
   fprintf(stderr, "Looping pid=%d\n", (int)getpid());
   while (gLoopOnPanic.load()) {
      sleep(1);
   }
}

void
Panic_BreakOnPanic(void)
{
   int32_t mode = gBreakOnPanic.load();
   if (mode == 0) {
      return;
   }
   if (mode == 1) {
      struct sigaction ignore = {};
      struct sigaction previous;
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      // With its default action SIGTRAP would end the process when no debugger is attached, so it
      // stays ignored until the signal has been sent.
      sigaction(SIGTRAP, &ignore, &previous);
      kill(getpid(), SIGTRAP);
      sigaction(SIGTRAP, &previous, nullptr);
      return;
   }
   Log_Warning("Panic: breaking into debugger\n");
   __asm__ volatile("int3");
}

void
Panic_ReserveCoreDumpSpace(void)
{
   if (gReserve.setUp.exchange(true)) {
      return;
   }
   uint32_t kb = (uint32_t)Config_GetInt32Fmt(0, "panic.addrSpaceReservedKB");
   if (kb == 0) {
      return;
   }
   // The cast above turns -1 into 4294967295, so a negative setting ends at this cap of 20480 KiB,
   // which is 20971520 bytes.
   if (kb > PANIC_RESERVE_MAX_KB) {
      kb = PANIC_RESERVE_MAX_KB;
   }
   size_t length = (size_t)kb * 1024;
   void *start = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   // A failed mapping leaves start null, which Panic_CoreDump takes as no reserve; setUp stays
   // true, so there is no second try.
   if (start == MAP_FAILED) {
      return;
   }
   gReserve.start = start;
   gReserve.length = length;
   Log_Info("Reserved virtual address space for CoreDump(addr:%p, size:%zuKB)\n", start, (size_t)kb);
}

void
Panic_CoreDump(void)
{
   if (gReserve.start != nullptr) {
      munmap(gReserve.start, gReserve.length);
      // Clearing start keeps a second dump from unmapping addresses that may by then belong to
      // another mapping.
      gReserve.start = nullptr;
      gReserve.length = 0;
   }
   Sig_CoreDump();
}

void
Panic_FatalV(const char *fmt, va_list args)
{
   va_list noteArgs;
   // Str_VFormat below consumes args, so the note gets a copy of its own.
   va_copy(noteArgs, args);
   MXUserNotePanic(fmt, noteArgs);
   va_end(noteArgs);

   char message[PANIC_MESSAGE_SIZE];
   Str_VFormat(message, sizeof message, fmt, args);
   fputs(message, stderr);

   uint32_t earlier = gPanicCount.fetch_add(1);
   // Only the second entry (earlier is 1) tries the log. If logging itself panics, that third
   // entry finds 2, skips the log and exits, which ends the recursion.
   if (earlier == 1) {
      Log_Emit(LOG_PANIC, "PANIC: %s", message);
      Log_Emit(LOG_PANIC, "Panic loop\n");
   }
   if (earlier != 0) {
      fputs("Panic loop\n", stderr);
      _exit(1);
   }

   Log_FlushOutputs();
   Log_Emit(LOG_PANIC, "PANIC: %s", message);
   Util_LogBacktrace(0);
   if (gCoreDumpOnPanic.load()) {
      Panic_CoreDump();
   }
   Panic_LoopOnPanic();
   Msg_UnrecoverableText("%s", message);
   Log_Info("Exiting\n");
   _exit(-1);
}

void
Panic_Fatal(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   Panic_FatalV(fmt, args);
}
