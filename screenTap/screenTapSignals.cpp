/*
 * Writes a short notice and a backtrace when a crash signal arrives, and ends the process with a
 * chosen exit code on SIGTERM. Ordinary code and handlers share one piece of state, the output
 * descriptor, which is atomic and starts as standard error so that a handler has somewhere to
 * write before a log is set. Installing also primes the backtrace machinery, so it belongs early
 * in the process, before a crash can happen.
 */
#include "screenTap/screenTapSignals.h"

#include <errno.h>
#include <execinfo.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "log/log.h"

namespace {

std::atomic<int> logDescriptor{STDERR_FILENO};

void
WriteLine(const char *text)
{
   int fd = logDescriptor.load();
   size_t length = strlen(text);
   while (length > 0) {
      ssize_t written = write(fd, text, length);
      // A failed or empty write drops the rest of the text, so a handler cannot loop on a dead
      // descriptor.
      if (written <= 0) {
         return;
      }
      text += written;
      length -= (size_t)written;
   }
}

/* The decimal text of a small non-negative number into buffer (at least 12 bytes). */
const char *
NumberText(int value, char *buffer, size_t size)
{
   // Digits are filled in from the end, so the result points inside buffer: 11 in 16 bytes starts
   // at offset 13.
   char *at = buffer + size - 1;
   *at = '\0';
   unsigned magnitude = value < 0 ? 0u : (unsigned)value;
   // The body runs once even for zero, which gives "0" and not an empty text.
   do {
      *--at = (char)('0' + magnitude % 10);
      magnitude /= 10;
   } while (magnitude > 0 && at > buffer);
   return at;
}

}  // namespace

void
ScreenTapSignals_SetLogDescriptor(int fd)
{
   logDescriptor.store(fd);
}

void
OnFatalSignal(int signalNumber)
{
   int savedErrno = errno;
   char number[16];
   WriteLine("ScreenTapMain: Received fatal signal ");
   WriteLine(NumberText(signalNumber, number, sizeof number));
   WriteLine(", dumping backtrace.\n");
   void *frames[64];
   int count = backtrace(frames, 64);
   backtrace_symbols_fd(frames, count, logDescriptor.load());
   errno = savedErrno;

   // SA_RESETHAND restored the default action: raising again ends the process by this signal.
   signal(signalNumber, SIG_DFL);
   // The signal stays blocked while its handler runs, so this one is pending until the handler
   // returns.
   raise(signalNumber);
}

void
OnSigterm(int, siginfo_t *info, void *)
{
   // The null test comes first because the other two read through info.
   bool noSender = info == nullptr || info->si_code == SI_KERNEL || info->si_pid == 0;
   if (noSender) {
      WriteLine("ScreenTapMain: Received SIGTERM, exiting cleanly.\n");
      _exit(1);
   }
   if (info->si_pid != getpid()) {
      _exit(0);
   }
   WriteLine("ScreenTapMain: Received SIGTERM from self, exiting cleanly.\n");
   _exit(0);
}

void
ScreenTapSignals_Install(void)
{
   // backtrace loads its unwinder on first use, which allocates: do it now, not in a crash.
   void *warmUp[1];
   backtrace(warmUp, 1);

   const int fatal[] = {SIGSEGV, SIGABRT, SIGFPE, SIGBUS, SIGILL};
   for (int signalNumber : fatal) {
      struct sigaction action = {};
      action.sa_handler = OnFatalSignal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESETHAND;
      if (sigaction(signalNumber, &action, nullptr) != 0) {
         Log_Warning("ScreenTapMain: Failed to set signal handler for signal %d.\n", signalNumber);
      }
   }
   struct sigaction term = {};
   term.sa_sigaction = OnSigterm;
   sigemptyset(&term.sa_mask);
   term.sa_flags = SA_SIGINFO;
   if (sigaction(SIGTERM, &term, nullptr) != 0) {
      Log_Warning("ScreenTapMain: Failed to set signal handler for SIGTERM.\n");
   }
}
