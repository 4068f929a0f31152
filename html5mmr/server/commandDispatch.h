/*
 * The browser extension's JSON text commands: each text is parsed, routed by
 * its "feature" and "commandId", and either answered here (the createInstance
 * decisions, the feature query, the screen list), turned into a call of the
 * channel's tracking operations, or forwarded to the remote client through
 * MainChannel::SendWebText.
 *
 * Contract:
 * - Everything runs on the web front's poll thread, the thread of the text
 *   callback.
 * - Nothing a browser sends ends the process: a text that does not parse, is
 *   not a JSON object, or carries a member of the wrong JSON kind is logged
 *   and dropped, and so is one whose handling throws; the connection stays.
 * - No text costs the poll thread much more than its bytes: one that holds
 *   too many values is refused before it is parsed, whatever its shape.
 * - Texts written from the parsed object use jsoncpp's compact writer
 *   (members in byte-wise key order, one line feed at the end), and carry
 *   every member that was read by name before the writing, null when the
 *   browser sent none ("seqNum" and "forceBinary" at least). Forwarded
 *   commands that are not rewritten are sent as the exact received text.
 */
#ifndef QV_HTML5MMR_SERVER_COMMANDDISPATCH_H
#define QV_HTML5MMR_SERVER_COMMANDDISPATCH_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <json/value.h>

struct HTML5Context;
class MainChannel;

/* The "feature" values of a message; absent means HTML5 multimedia redirection. */
const uint32_t FEATURE_HTML5MMR = 1;
const uint32_t FEATURE_GPS_REDIRECTION = 2;
const uint32_t FEATURE_WEBRTC_REDIRECTION = 3;
const uint32_t FEATURE_BROWSER_REDIRECTION = 5;

/* The web command ids that the dispatch acts on itself. */
const uint32_t HTML5MMR_WEB_COMMAND_CREATE_INSTANCE = 2;
const uint32_t HTML5MMR_WEB_COMMAND_CREATE_INSTANCE_DONE = 3;
const uint32_t HTML5MMR_WEB_COMMAND_UPDATE_POSITION = 6;
const uint32_t HTML5MMR_WEB_COMMAND_UPDATE_TITLE = 13;
const uint32_t HTML5MMR_WEB_COMMAND_ADD_VIDEO = 32;
const uint32_t HTML5MMR_WEB_COMMAND_UPDATE_VIDEO = 34;
const uint32_t HTML5MMR_WEB_COMMAND_CREATE_BCR_INSTANCE = 35;
const uint32_t HTML5MMR_WEB_COMMAND_FEATURE_QUERY = 38;
const uint32_t HTML5MMR_WEB_COMMAND_FEATURE_QUERY_RESULT = 39;
const uint32_t HTML5MMR_WEB_COMMAND_IGNORED = 65;
const uint32_t HTML5MMR_WEB_COMMAND_CUSTOM_CLIP_RECT = 69;
const uint32_t HTML5MMR_WEB_COMMAND_GET_SCREENS = 71;
const uint32_t HTML5MMR_WEB_COMMAND_CHECK_OVERLAY = 217;

/* Bit of the instance value "getScreens" that lets the client answer a screen list. */
const uint32_t GET_SCREENS_FROM_CLIENT = 8;

/*
 * A text of the browser extension on connection sockId; data is lent for the
 * call. It is read in the classic reader's forms (OutsideJson_Parse); a text
 * above the reader's bounds is refused unparsed, in one line.
 */
void OnText(HTML5Context *context, uint32_t sockId, const char *data, int length);

/*
 * The command switch for a parsed message of the HTML5 multimedia or the
 * browser content redirection feature; text is the message as received.
 * context (with its service) and channel must not be null. Throws
 * std::exception for a member of the wrong kind (OnText catches it).
 */
void HandleHtml5MMRText(HTML5Context *context, uint32_t sockId, Json::Value &message, const std::string &text,
                        MainChannel *channel);

/* Answers a feature query: the query with "commandId" 39 and "allow" "true" or "false". */
void ReplyFeatureQuery(HTML5Context *context, uint32_t sockId, Json::Value &message, bool allowed);

#endif
