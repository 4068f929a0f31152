/*
 * The process-wide objects of the service core that exist before main. They
 * live in this one source because their order is fixed: the channel's maps
 * and their mutex, the redaction tables, the served script paths, then the
 * colour-key level; they are destroyed in reverse order at exit.
 */
#include <stdlib.h>

#include <map>
#include <set>
#include <string>

#include "html5mmr/server/logRedaction.h"
#include "html5mmr/server/serviceStartup.h"

namespace {

ChannelStringMaps channelStringMaps;

const std::map<uint32_t, std::string> throttledMessageIds = {{51, ""}, {68, ""}, {90, ""}};

const std::map<uint32_t, std::string> messageNameMap = {
   {43, "createPeerConnection"},
   {44, "createAnswer"},
   {45, "createOffer"},
   {46, "setLocalDescription"},
   {47, "setRemoteDescription"},
   {51, "getStats"},
   {68, "getStats"},
   {80, "onConnectionStateChange"},
   {81, "onDataChannel"},
   {82, "onIceCandidate"},
   {83, "onIceConnectionStateChange"},
   {84, "onIceGetheringStateChange"},
   {85, "onNegotiationNeeded"},
   {86, "onSignalingStateChange"},
   {90, "onReceivers"},
   {5002, "vdiE911InfoChanged"},
   {0xFFFFFFFFu, "webrtc general notification"},
};

const std::set<std::string> servedScriptPaths = {"/html5redir_ie.js", "/webRTCRedir.js", "/vdiShim.js"};

const uint8_t colorKeyStartLevel = (uint8_t)(rand() % 128 + 1);

}  // namespace

ChannelStringMaps &
GetChannelStringMaps(void)
{
   return channelStringMaps;
}

const std::map<uint32_t, std::string> &
ThrottledMessageIds(void)
{
   return throttledMessageIds;
}

const std::map<uint32_t, std::string> &
MessageNameMap(void)
{
   return messageNameMap;
}

const std::set<std::string> &
ServedScriptPaths(void)
{
   return servedScriptPaths;
}

uint8_t
ColorKeyStartLevel(void)
{
   return colorKeyStartLevel;
}
