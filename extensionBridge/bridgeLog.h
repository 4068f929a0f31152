/*
 * Logging of the native-messaging host: the object logger with its file
 * writer only, since standard output carries the browser's frames.
 *
 * BRIDGE_LOG names the calling operation by its full signature and writes
 * only when the process-wide level admits the line; the texts' own leading
 * "%s: " is filled by the caller with the operation's short name.
 */
#ifndef QV_EXTENSIONBRIDGE_BRIDGELOG_H
#define QV_EXTENSIONBRIDGE_BRIDGELOG_H

#include "object/objectLog.h"

#define BRIDGE_LOG(level, ...)                                  \
   do {                                                         \
      if (IsLogLevelEnabled(level)) {                           \
         LogPrintf(__PRETTY_FUNCTION__, (level), __VA_ARGS__);  \
      }                                                         \
   } while (0)

/*
 * Starts the logger "log" of the application "vodi5riz_oda" with its file
 * writer and makes it the default; standard-output writers are refused for
 * the rest of the process. True when the logger runs. When it fails nothing
 * is logged and the host works on.
 */
bool InitLogging();

#endif
