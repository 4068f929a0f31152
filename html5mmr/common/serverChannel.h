/*
 * What the redirection service core calls of the client channel. The service
 * core includes only this header of the channel; the program's main wires
 * the two sides together.
 */
#ifndef QV_HTML5MMR_COMMON_SERVERCHANNEL_H
#define QV_HTML5MMR_COMMON_SERVERCHANNEL_H

#include <atomic>
#include <cstdint>
#include <string>

#include <json/value.h>

#include "html5mmr/tracking/trackTypes.h"

/* One feature byte. The channel writes its flags on the main thread while
 * the web front reads them on its own, so each access is atomic; a copy
 * reads the byte once. Each byte stands alone (nothing is published through
 * it), so relaxed order is enough. */
class FeatureFlag {
public:
   FeatureFlag(uint8_t value = 0) : value_(value) {}
   FeatureFlag(const FeatureFlag &other) : value_(other) {}
   FeatureFlag &operator=(const FeatureFlag &other) { return *this = static_cast<uint8_t>(other); }
   FeatureFlag &operator=(uint8_t value)
   {
      value_.store(value, std::memory_order_relaxed);
      return *this;
   }
   operator uint8_t() const { return value_.load(std::memory_order_relaxed); }

private:
   std::atomic<uint8_t> value_;
};

/* The four feature bytes offered to the client, in this order; 1 means
 * offered. */
struct FeatureFlags {
   FeatureFlag html5mmr = 0;
   FeatureFlag geolocation = 0;
   FeatureFlag webRTC = 0;
   FeatureFlag browserRedir = 0;
};

/* What the client accepted in its features answer. */
struct ClientCapabilities {
   uint8_t html5mmrAccepted = 0;
   uint8_t geolocationAccepted = 0;
   uint8_t webRtcAccepted = 0;
   uint8_t browserRedirAccepted = 1;
   Json::Value webRtcClientInfo;
};

/*
 * How the rest of mediaHub reaches the remote client. The instance id is the
 * socket id of the browser connection a command belongs to. The sending
 * operations answer false, sending nothing, while the channel is not
 * connected or a channel object is missing. The operations keep this order;
 * nothing deletes a channel through this interface.
 */
class MainChannel {
public:
   virtual bool SendDisconnect(uint32_t instanceId, bool closeSocket) = 0;
   virtual bool SendWebText(uint32_t instanceId, uint32_t webCommandId, const char *jsonText,
                            bool forceBinary, uint32_t seqNum) = 0;
   virtual bool SendBinaryData(uint32_t instanceId, uint32_t kind, uint32_t isLast,
                               const uint8_t *data, uint32_t length) = 0;
   virtual bool SendOverlayUpdate(uint32_t instanceId, uint32_t videoId, bool enable, bool visible,
                                  uint32_t reserved, int32_t left, int32_t top, int32_t width,
                                  int32_t height, uint32_t regionCount, uint32_t regionDataSize,
                                  const uint8_t *regionData) = 0;
   virtual bool SendInstanceValues(uint32_t instanceId, uint32_t first, uint32_t second) = 0;
   virtual bool SendEnvText(uint32_t instanceId, uint32_t envFlag, const char *text) = 0;
   virtual bool SendScreensRequest(uint32_t instanceId, const char *text, bool variant) = 0;
   virtual bool UpdateTrackItemRect(uint32_t instanceId, const RtRect &rect) = 0;
   virtual bool UpdateTrackItemTitle(uint32_t instanceId, const char *title, bool checkWindow) = 0;
   virtual int32_t UpdateTrackAreaCustomClipRect(const TrackAreaId &area,
                                                 CustomClipRectOperation operation,
                                                 const Json::Value &clip) = 0;
   virtual bool SendTrackItemMessage(uint32_t instanceId, const char *message) = 0;
   virtual int32_t GetCounter() = 0;
   virtual const FeatureFlags *GetFeatureFlags() = 0;
   virtual const ClientCapabilities *GetClientCapabilities() = 0;
   virtual uint32_t GetInstanceValue(uint32_t instanceId, const char *key, uint32_t defaultValue) = 0;

protected:
   ~MainChannel() = default;
};

/* The process's channel, or null before it is created and after it is
 * deleted. */
MainChannel *GetMainChannel(void);

/* Lets a test stand a double in for the process's channel; null clears it. */
void SetMainChannelForTest(MainChannel *channel);

/* Brings the channel up when the policy gate is open; false when it is
 * closed or the protocol service library cannot carry the channel. The
 * optional pointer receives the library's channel context. */
bool StartServerChannel(void **channelContext = nullptr);

/* Disconnects and deletes the channel, then shuts the library down. */
void StopServerChannel(void);

/*
 * The next colour key of a tracked video area, a 24-bit 0xRRGGBB: a counter
 * from 1 to 7 picks which of red (bit 2), green (bit 1) and blue (bit 0) take
 * the current level and which are 0; after 7 it starts at 1 again with the
 * level one higher, and after level 255 comes level 1, so no key is black.
 * The first level is the service core's ColorKeyStartLevel. Any thread (the
 * web front's poll thread calls it).
 */
uint32_t NextColorKey(void);

/* "#rrggbb" in lower-case hex of a 24-bit colour. */
std::string ColorKeyToString(uint32_t colorKey);

#endif
