/*
 * The WebRTC statistics records that the client reports (web command 51)
 * and the channel keeps, one per browser instance and peer.
 */
#ifndef QV_HTML5MMR_COMMON_WEBRTCSTATS_H
#define QV_HTML5MMR_COMMON_WEBRTCSTATS_H

#include <cstdint>

#include <json/value.h>

class MainServerChannel;

/*
 * Merges a statistics message with the stored record of (instance, the
 * message's "peer"), stores the result and returns it, all under the
 * channel's statistics lock. With no stored record the message is stored as
 * sent. Otherwise the result holds the message's "peer", "id" and "evt" and,
 * per element of its "stats" (matched to a stored element by "id" as text),
 * the stored element updated by the element's text and whole-number members;
 * stored elements the message no longer lists are dropped. Members of other
 * kinds are never copied into a merged element. Never throws.
 */
Json::Value MergeWebRtcStats(MainServerChannel &channel, uint32_t instanceId, const Json::Value &message);

#endif
