/*
 * The one MainChannel double of the tests: it records every call with its
 * arguments, in order, from any thread, and answers what the test set
 * (true, 0 and empty records until told otherwise).
 *
 * Each record keeps the operation's name, the instance id, its other
 * integer arguments in order (numbers), its text, its bytes (the region
 * block of an overlay update) and, where it has them, a rectangle, an area
 * key and a JSON value.
 */
#ifndef QV_TESTS_SUPPORT_RECORDINGMAINCHANNEL_H
#define QV_TESTS_SUPPORT_RECORDINGMAINCHANNEL_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "html5mmr/common/serverChannel.h"

struct RecordedCall {
   std::string method;
   uint32_t instanceId = 0;
   std::vector<int64_t> numbers;
   std::string text;
   std::vector<uint8_t> bytes;
   RtRect rect;
   TrackAreaId area;
   Json::Value json;
   std::thread::id thread;
};

/* The arguments of one SendOverlayUpdate, taken from its record. */
struct RecordedOverlay {
   uint32_t instanceId = 0;
   uint32_t videoId = 0;
   bool enable = false;
   bool visible = false;
   int32_t left = 0;
   int32_t top = 0;
   int32_t width = 0;
   int32_t height = 0;
   uint32_t regionCount = 0;
   std::vector<uint8_t> regionData;
   /* The rectangles of the region block (left, top, right, bottom). */
   std::vector<RtRect> Regions() const;
};

class RecordingMainChannel : public MainChannel {
public:
   RecordingMainChannel() = default;
   ~RecordingMainChannel() = default;

   bool SendDisconnect(uint32_t instanceId, bool closeSocket) override;
   bool SendWebText(uint32_t instanceId, uint32_t webCommandId, const char *jsonText, bool forceBinary,
                    uint32_t seqNum) override;
   bool SendBinaryData(uint32_t instanceId, uint32_t kind, uint32_t isLast, const uint8_t *data,
                       uint32_t length) override;
   bool SendOverlayUpdate(uint32_t instanceId, uint32_t videoId, bool enable, bool visible, uint32_t reserved,
                          int32_t left, int32_t top, int32_t width, int32_t height, uint32_t regionCount,
                          uint32_t regionDataSize, const uint8_t *regionData) override;
   bool SendInstanceValues(uint32_t instanceId, uint32_t first, uint32_t second) override;
   bool SendEnvText(uint32_t instanceId, uint32_t envFlag, const char *text) override;
   bool SendScreensRequest(uint32_t instanceId, const char *text, bool variant) override;
   bool UpdateTrackItemRect(uint32_t instanceId, const RtRect &rect) override;
   bool UpdateTrackItemTitle(uint32_t instanceId, const char *title, bool checkWindow) override;
   int32_t UpdateTrackAreaCustomClipRect(const TrackAreaId &area, CustomClipRectOperation operation,
                                         const Json::Value &clip) override;
   bool SendTrackItemMessage(uint32_t instanceId, const char *message) override;
   int32_t GetCounter() override;
   const FeatureFlags *GetFeatureFlags() override;
   const ClientCapabilities *GetClientCapabilities() override;
   uint32_t GetInstanceValue(uint32_t instanceId, const char *key, uint32_t defaultValue) override;

   /* What the bool operations of that name answer from now on. */
   void SetAnswer(const std::string &method, bool answer);
   /* What GetCounter, UpdateTrackAreaCustomClipRect and GetInstanceValue answer (by name). */
   void SetNumberAnswer(const std::string &method, int64_t answer);
   void SetFeatureFlags(const FeatureFlags &flags);
   void SetClientCapabilities(const ClientCapabilities &capabilities);

   std::vector<RecordedCall> Calls() const;
   std::vector<RecordedCall> CallsOf(const std::string &method) const;
   std::vector<RecordedOverlay> Overlays() const;
   size_t CountOf(const std::string &method) const;
   /* Waits until at least count calls of the name were recorded; false at the time-out. */
   bool WaitForCalls(const std::string &method, size_t count, int timeoutMs) const;
   void Clear();

private:
   bool Record(RecordedCall call);
   int64_t NumberAnswer(const std::string &method, int64_t fallback) const;

   mutable std::mutex mutex_;
   mutable std::condition_variable changed_;
   std::vector<RecordedCall> calls_;
   std::map<std::string, bool> answers_;
   std::map<std::string, int64_t> numberAnswers_;
   FeatureFlags featureFlags_;
   ClientCapabilities capabilities_;
};

#endif
