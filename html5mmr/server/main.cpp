/*
 * mediaHub, the session's browser-redirection service: sets up the process,
 * loads its TLS server context, passes the policy gate of the client channel
 * and runs the GLib main loop until a signal quits it.
 */
#include <gtk/gtk.h>

#include "html5mmr/common/serverChannel.h"
#include "html5mmr/server/serviceStartup.h"
#include "object/objectLog.h"
#include "object/threadLogLine.h"

static const char kMainName[] = "int main(int, char**)";

int
main(int argc, char **argv)
{
   gtk_init(&argc, &argv);
   InitializeProcess();

   /*
    * The early exits keep status 0 (a launcher that restarts a failed service
    * would only loop), so they say why in the object log as errors as well.
    */
   if (GetSslCtx() == nullptr) {
      ThreadLog_Info("exit due to fail to initialize the ssl.\n");
      LogPrintf(kMainName, LOGGER_ERROR, "exit due to fail to initialize the ssl.");
      ShutdownProcess();
      return 0;
   }
   if (!StartServerChannel(nullptr)) {
      LogPrintf(kMainName, LOGGER_ERROR, "No features enabled through policy; the service does not run.");
      ShutdownProcess();
      return 0;
   }

   g_main_loop_run(GetMainLoop());

   ThreadLog_Info("Main loop ended, shutting down.\n");
   LogPrintf(kMainName, LOGGER_INFO, "Main loop ended, shutting down.");
   StopServerChannel();
   ShutdownProcess();
   return 0;
}
