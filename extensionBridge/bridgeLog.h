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

#include <stddef.h>

#include <string>

#include "object/objectLog.h"

#define BRIDGE_LOG(level, ...)                                  \
   do {                                                         \
      if (IsLogLevelEnabled(level)) {                           \
         LogPrintf(__PRETTY_FUNCTION__, (level), __VA_ARGS__);  \
      }                                                         \
   } while (0)

/*
 * Longest text that one piece of a message from the browser becomes in a log
 * line, escapes included; the rest is cut.
 */
const size_t BRIDGE_LOG_TEXT_MAX_BYTES = 2048;

/*
 * A text from the browser made fit for one log line: backslashes and
 * control characters (C0, DEL, and in UTF-8 the C1 range and the line and
 * paragraph separators U+2028 and U+2029) are escaped as \\, \n, \r, \t and
 * \xNN, and so is every byte that starts no well-formed UTF-8 character, so
 * that nothing of it can start a line of its own; other characters stay.
 * When the result would exceed BRIDGE_LOG_TEXT_MAX_BYTES it is cut before a
 * whole character and ends in "... (N bytes)", N being the length of the
 * whole text.
 */
std::string BridgeLog_Text(const std::string &text);

/*
 * Starts the logger "log" of the application "vodi5riz_oda" with its file
 * writer and makes it the default; standard-output writers are refused for
 * the rest of the process. True when the logger runs. When it fails nothing
 * is logged and the host works on.
 */
bool InitLogging();

#endif
