#include "extensionBridge/bridgeLog.h"

#include "object/logWriter.h"
#include "object/logger.h"

bool
InitLogging()
{
   // Refused before any logger exists, so no configuration can make a writer
   // that would put text between the browser's frames.
   LoggerManager::SetStdoutReserved(true);
   RCPtr<Logger> logger = LoggerManager::GetLogger("log", "vodi5riz_oda", true);
   if (!logger) {
      return false;
   }
   if (!logger->AddWriter(LOG_WRITER_FILE)) {
      return false;
   }
   if (!logger->Start()) {
      return false;
   }
   BRIDGE_LOG(LOGGER_INFO, "The logger was successfully started.");
   return true;
}
