// The browser's bytes are the browser's to choose: the input, past its first
// byte, is either a stream of frames for the host's read loop or one message
// for its handler. Set-info answers go to /dev/null; the port file path
// names nothing, so the watcher that the first hello starts stays idle.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "extensionBridge/bridgeState.h"
#include "extensionBridge/incomingMessage.h"
#include "extensionBridge/nativeMessaging.h"
#include "extensionBridge/webPortWatcher.h"

namespace {

void
SetUpOnce()
{
   static bool done = false;
   if (!done) {
      webPortPath = "/nonexistent/qv-fuzz-port-file";
      // The watcher reads the path on every pass: it ends before the path does, as the host's main ends it.
      atexit(StopWebPortWatcher);
      done = true;
   }
}

/* Runs body with standard output sent to /dev/null. */
template <class Body>
void
WithoutStdout(Body body)
{
   static int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
   int saved = dup(STDOUT_FILENO);
   dup2(devNull, STDOUT_FILENO);
   body();
   dup2(saved, STDOUT_FILENO);
   close(saved);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   SetUpOnce();
   if (size == 0) {
      return 0;
   }
   std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
   if (data[0] & 1) {
      WithoutStdout([&] { ProcessIncomingMessage(rest); });
      return 0;
   }
   int fd = memfd_create("frames", MFD_CLOEXEC);
   if (fd < 0) {
      abort();
   }
   if (write(fd, rest.data(), rest.size()) != static_cast<ssize_t>(rest.size()) || lseek(fd, 0, SEEK_SET) != 0) {
      abort();
   }
   WithoutStdout([&] { NativeMessaging_WaitForMessagesOn(fd); });
   close(fd);
   return 0;
}
