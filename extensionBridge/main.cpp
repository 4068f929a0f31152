/*
 * extensionBridge: the browsers' native-messaging host of the redirection
 * extension. Standard input and output carry the browser's frames; the exit
 * status is 0 on every path.
 */
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "config/config.h"
#include "extensionBridge/bridgeLog.h"
#include "extensionBridge/bridgeState.h"
#include "extensionBridge/nativeMessaging.h"
#include "extensionBridge/webPortFile.h"
#include "extensionBridge/webPortWatcher.h"
#include "object/logger.h"

/* How long the host lingers, without reading its input, when it has no port file path (tests build it shorter). */
#ifndef EXTENSION_BRIDGE_NO_PATH_SLEEP_SECONDS
#define EXTENSION_BRIDGE_NO_PATH_SLEEP_SECONDS 1000
#endif

int
main(int, char **)
{
   // A browser that closes the pipe while a message goes out must not end
   // the host by a signal: the write fails instead.
   signal(SIGPIPE, SIG_IGN);

   Preference_Setup();
   InitLogging();
   if (SetBinaryMode() != 0) {
      BRIDGE_LOG(LOGGER_ERROR, "%s: Failed to set binary mode. Exiting.\n", __func__);
   } else {
      webPortPath = GetWebPortPath();
      if (webPortPath.empty()) {
         BRIDGE_LOG(LOGGER_ERROR, "%s: Failed to get websocket port path.\n", __func__);
         std::this_thread::sleep_for(std::chrono::seconds(EXTENSION_BRIDGE_NO_PATH_SLEEP_SECONDS));
      } else {
         webPortPrivatePath = GetPrivateWebPortPath();
         WaitForMessages();
         StopWebPortWatcher();
      }
   }
   BRIDGE_LOG(LOGGER_INFO, "Exiting app.\n");
   LoggerManager::Shutdown();
   Preference_Teardown();
   return 0;
}
