/*
 * The messages the browser extension sends the host: the hello, which names
 * the feature and browser type and starts the port watcher, and the log
 * message, whose text goes into the host's log (escaped and cut, as every
 * text of a message that is logged: BridgeLog_Text).
 */
#ifndef QV_EXTENSIONBRIDGE_INCOMINGMESSAGE_H
#define QV_EXTENSIONBRIDGE_INCOMINGMESSAGE_H

#include <string>

/*
 * Handles one message (its JSON text ends at its first NUL byte, read by
 * OutsideJson_Parse in the host's forms: comments skipped, a byte-order mark,
 * '+' numbers and trailing commas taken, OUTSIDE_JSON_MAX_DEPTH). True for a
 * log message or an accepted hello. Text that is not JSON, a root that is
 * not an object and members of a kind that cannot be read are logged and
 * ignored; nothing in a message can end the process. Main thread only.
 */
bool ProcessIncomingMessage(const std::string &message);

#endif
