/*
 * What the client channel calls of the redirection service core. The channel
 * includes only this header of html5mmr/server; the program's main wires the
 * two sides together.
 */
#ifndef QV_HTML5MMR_SERVER_SERVICECORE_H
#define QV_HTML5MMR_SERVER_SERVICECORE_H

#include <stdint.h>

#include <map>
#include <string>

#include "html5mmr/server/screenThumbnails.h"
#include "html5mmr/server/urlAllowList.h"
#include "object/rtMutex.h"
#include "server/websocket/traceLogFlags.h"

/*
 * Bits of TraceLogFlags, the service's log switches, settled at start-up
 * before the channel starts and only read afterwards (no lock). The value
 * "trace" of loglevel.html5mmr sets every bit; the WebRTC settings set bits 9
 * to 16 one by one.
 */
const uint32_t TRACE_WEBSOCKET_FRAMES = 0x1;
const uint32_t TRACE_EXTENSION_TEXT = 0x2;
const uint32_t TRACE_OVERLAY_UPDATES = 0x10;
const uint32_t TRACE_WEBRTC_LEVEL = 0x200;
const uint32_t TRACE_WEBRTC_FULL_TEXT = 0x400;
const uint32_t TRACE_WEBRTC_THROTTLE = 0x800;
const uint32_t TRACE_WEBRTC_SIGNAL = 0x1000;
const uint32_t TRACE_WEBRTC_NETWORK = 0x2000;
const uint32_t TRACE_WEBRTC_MEDIA = 0x4000;
const uint32_t TRACE_WEBRTC_INTERNAL = 0x8000;
const uint32_t TRACE_WEBRTC_CONSOLE = 0x10000;
const uint32_t TRACE_ALL = 0xFFFFFFFFu;

/*
 * The form of a web text to log for a message id (the "commandId" of a
 * browser message or the web command id of a client's web text), by the
 * current TraceLogFlags: empty means log nothing. Credentials and positions
 * are masked and the high-rate WebRTC messages summarised or dropped.
 */
std::string RedactMessageForLog(uint32_t messageId, const std::string &text);

/*
 * The text with the value of its "clientScript" member replaced by "..."
 * (written compactly, ending in a line feed); unchanged when the text holds
 * no `"clientScript":"` run, is not a JSON object, or cannot be read by
 * OutsideJson_Parse (beyond its bounds, for one).
 */
std::string ShortenClientScriptForLog(const std::string &text);

/*
 * The two string-keyed maps of the channel and the mutex that guards them,
 * made before main and kept to the end of the process. The channel's stop
 * path empties both under the mutex.
 */
struct ChannelStringMaps {
   RtMutex lock{false, ""};
   std::map<std::string, std::string> first;
   std::map<std::string, std::string> second;
};
ChannelStringMaps &GetChannelStringMaps(void);

/* The first level of the colour-key generator: rand() % 128 + 1 at process start (never seeded). */
uint8_t ColorKeyStartLevel(void);

/*
 * The web front as the channel drives it: StartServer when the channel is
 * ready, SendText / SendBinary / CloseConnection for the client's replies
 * (any thread; queued to the web front's poll thread), Stop and delete when
 * the channel goes. The sends answer false when no frame could be built.
 */
class HTML5WebSocketServer {
public:
   virtual ~HTML5WebSocketServer() {}
   virtual bool StartServer() = 0;
   virtual bool StartHttpServer(const std::string &host, uint16_t port) = 0;
   virtual bool Stop() = 0;
   virtual bool CloseConnection(uint32_t sockId) = 0;
   virtual bool SendText(uint32_t sockId, const std::string &text) = 0;
   virtual bool HelperSendWebText(const std::string &text) = 0;
   virtual bool SendBinary(uint32_t sockId, const char *data, int length) = 0;
};

/* The host's full OS name, or empty. */
std::string GetAgentOsVersion(void);

/* A new, not yet started web front; the caller stops and deletes it. */
HTML5WebSocketServer *CreateMediaHub(void);

#endif
