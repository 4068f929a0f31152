/*
 * Walks the calling thread's stack with the unwinder and lists loaded objects with
 * dl_iterate_phdr. Util_Backtrace makes two passes, and for each one BacktraceFrame filters the
 * frames and passes them to the register or symbol writer. Every line goes straight to the
 * caller's output function, which for Util_LogBacktrace formats it in a stack buffer and logs it.
 */
#include "misc/backtrace.h"

#include <dlfcn.h>
#include <link.h>
#include <string.h>
#include <unwind.h>

#include <initializer_list>

#include "log/log.h"
#include "string/str.h"

/* DWARF numbers of the x86-64 callee-saved registers. */
enum {
   DWARF_RBX = 3,
   DWARF_RBP = 6,
   DWARF_R12 = 12,
   DWARF_R13 = 13,
   DWARF_R14 = 14,
   DWARF_R15 = 15,
};

/*
 * A frame's return address sits at CFA - 8, so the caller's frame starts at
 * least this far above the callee's CFA.
 */
#define BACKTRACE_RETURN_ADDRESS_SIZE 8

// State of one pass. lowestFrame is the smallest frame address still accepted and rises with each
// line written; skipped counts frames passed over before the first line.
struct BacktraceWalk {
   uintptr_t lowestFrame;
   BacktraceOutputFn output;
   void *data;
   unsigned lines;
   unsigned skipped;
   bool symbolic;
};

// Only callee-saved registers are shown because the unwinder can restore them for each outer frame
// from the unwind data.
static void
BacktraceWriteRegisters(BacktraceWalk *walk, struct _Unwind_Context *context, unsigned long cfa,
                        unsigned long ip)
{
   walk->output(walk->data,
                "Backtrace[%u] %016lx rip=%016lx rbx=%016lx rbp=%016lx r12=%016lx r13=%016lx r14=%016lx "
                "r15=%016lx\n",
                walk->lines, cfa, ip, (unsigned long)_Unwind_GetGR(context, DWARF_RBX),
                (unsigned long)_Unwind_GetGR(context, DWARF_RBP), (unsigned long)_Unwind_GetGR(context, DWARF_R12),
                (unsigned long)_Unwind_GetGR(context, DWARF_R13), (unsigned long)_Unwind_GetGR(context, DWARF_R14),
                (unsigned long)_Unwind_GetGR(context, DWARF_R15));
}

static void
BacktraceWriteSymbol(BacktraceWalk *walk, unsigned long cfa, unsigned long ip)
{
   Dl_info info;
   // A return address after a call that never returns can lie past its function's end, where
   // dladdr might name the next symbol. The function's start is therefore looked up first, and the
   // raw address is the fallback.
   void *function = _Unwind_FindEnclosingFunction((void *)ip);
   if ((function != nullptr && dladdr(function, &info) != 0) || dladdr((void *)ip, &info) != 0) {
      walk->output(walk->data, "SymBacktrace[%u] %016lx rip=%016lx in function %s in object %s loaded at %016lx\n",
                   walk->lines, cfa, ip, info.dli_sname, info.dli_fname, (unsigned long)info.dli_fbase);
   } else {
      walk->output(walk->data, "SymBacktrace[%u] %016lx rip=%016lx \n", walk->lines, cfa, ip);
   }
}

/*
 * The unwinder reports its own frames and those of the backtrace code below
 * the frame the walk starts at: a few of them are passed over, and a frame
 * below the last one written ends the walk (the stack is not sane there).
 */
static _Unwind_Reason_Code
BacktraceFrame(struct _Unwind_Context *context, void *arg)
{
   BacktraceWalk *walk = (BacktraceWalk *)arg;
   uintptr_t cfa = _Unwind_GetCFA(context);

   if (cfa < walk->lowestFrame) {
      // Skipping is allowed only before the first line. Later, a low frame means the chain no
      // longer moves outwards, and any result but _URC_NO_REASON stops the unwinder.
      if (walk->lines == 0 && walk->skipped < BACKTRACE_MAX_SKIPPED) {
         walk->skipped++;
         return _URC_NO_REASON;
      }
      return _URC_END_OF_STACK;
   }
   if (walk->lines >= BACKTRACE_MAX_LINES) {
      return _URC_END_OF_STACK;
   }

   unsigned long ip = (unsigned long)_Unwind_GetIP(context);
   if (walk->symbolic) {
      BacktraceWriteSymbol(walk, cfa, ip);
   } else {
      BacktraceWriteRegisters(walk, context, cfa, ip);
   }
   // After a frame at 0x1000 the next must be at 0x1008 or above, so a chain that repeats a frame
   // ends instead of looping.
   walk->lowestFrame = cfa + BACKTRACE_RETURN_ADDRESS_SIZE;
   walk->lines++;
   return _URC_NO_REASON;
}

// Must keep a frame of its own: inlined, __builtin_frame_address(0) would give the frame of the
// function it was merged into.
__attribute__((noinline)) void
Util_Backtrace(int32_t bugNumber, BacktraceOutputFn output, void *data)
{
   if (bugNumber != 0) {
      output(data, "Backtrace for bugNr=%d\n", bugNumber);
   } else {
      output(data, "Backtrace:\n");
   }

   // The stack grows downwards, so the functions called from here have frames below this address
   // and are passed over.
   uintptr_t start = (uintptr_t)__builtin_frame_address(0);
   for (bool symbolic : {false, true}) {
      // Fresh state restarts the numbering, so equal numbers in both passes refer to the same
      // frame. The register pass comes first and needs no symbol lookup.
      BacktraceWalk walk = {start, output, data, 0, 0, symbolic};
      _Unwind_Backtrace(BacktraceFrame, &walk);
   }
}

void
UtilLogBacktraceLine(void *, const char *fmt, ...)
{
   char line[BACKTRACE_LOG_LINE_SIZE + 1];  // room for the newline after a cut text
   va_list args;
   va_start(args, fmt);
   Str_VFormat(line, BACKTRACE_LOG_LINE_SIZE, fmt, args);
   va_end(args);

   size_t length = strlen(line);
   // Testing for zero length first avoids reading before the array. A text cut to 508 characters
   // gets its newline at index 508 and the NUL at 509, the last byte of the buffer.
   if (length == 0 || line[length - 1] != '\n') {
      line[length] = '\n';
      line[length + 1] = '\0';
   }
   Log_Emit(LOG_INFO, "%s", line);
}

void
Util_LogBacktrace(int32_t bugNumber)
{
   Util_Backtrace(bugNumber, UtilLogBacktraceLine, nullptr);
}

// Callback for dl_iterate_phdr, run once per object; returning 0 continues the iteration, even for
// an object that is passed over.
static int
LoadedObject(struct dl_phdr_info *info, size_t, void *arg)
{
   bool printAll = *(const bool *)arg;
   const ElfW(Phdr) *text = nullptr;
   for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
      // Takes the first loadable segment without write permission; an object that has none gets no
      // line.
      if (info->dlpi_phdr[i].p_type == PT_LOAD && (info->dlpi_phdr[i].p_flags & PF_W) == 0) {
         text = &info->dlpi_phdr[i];
         break;
      }
   }
   if (text == nullptr) {
      return 0;
   }

   // Segment addresses are relative to the object's load base, so the base is added to get the
   // address in memory.
   uintptr_t start = info->dlpi_addr + text->p_vaddr;
   uintptr_t end = start + text->p_memsz;
   const char *name = info->dlpi_name;
   if (name != nullptr && name[0] != '\0') {
      if (!printAll) {
         return 0;
      }
   } else {
      Dl_info where;
      // The main program is reported with an empty name, so dladdr is asked about an address in
      // the middle of the segment to find its file name.
      if (dladdr((void *)(start + (end - start) / 2), &where) != 0 && where.dli_fname != nullptr) {
         name = where.dli_fname;
      } else {
         name = "<no name>";
      }
   }
   Log_Info("[0x%p-0x%p): %s\n", (void *)start, (void *)end, name);
   return 0;
}

void
Util_PrintLoadedObjects(bool printAll)
{
   if (printAll) {
      Log_Info("Printing loaded objects\n");
   }
   dl_iterate_phdr(LoadedObject, &printAll);
   if (printAll) {
      Log_Info("End printing loaded objects\n");
   }
}
