/*
 * Stands in for the main channel: each call is stored with its arguments and calling thread, and
 * is answered with a value the test chose beforehand. The sending methods build a RecordedCall and
 * pass it to Record, which stores it, wakes waiters and returns the answer. Tests set answers
 * first, run the code under test, perhaps wait in WaitForCalls, and then read copies through
 * Calls, CallsOf or Overlays. One mutex guards the calls and the answers, so calls may come from
 * other threads than the test's.
 */
#include "support/recordingMainChannel.h"

#include <chrono>
#include <cstring>

#include "support/regionBlock.h"

namespace {

RecordedCall
NewCall(const char *method, uint32_t instanceId)
{
   RecordedCall call;
   call.method = method;
   call.instanceId = instanceId;
   // Taken while still on the caller's thread, so a test can check which thread made the call.
   call.thread = std::this_thread::get_id();
   return call;
}

/* A call whose arguments are integers and one text (null recorded as empty). */
RecordedCall
TextCall(const char *method, uint32_t instanceId, std::vector<int64_t> numbers, const char *text)
{
   RecordedCall call = NewCall(method, instanceId);
   call.numbers = std::move(numbers);
   call.text = text != nullptr ? text : "";
   return call;
}

}  // namespace

std::vector<RtRect>
RecordedOverlay::Regions() const
{
   return RegionsOfBlock(regionData.data(), regionData.size());
}

// Stores the call and returns the answer set for its method, or true when none was set. The call
// is stored whatever the answer, so a refused send still shows up in Calls.
bool
RecordingMainChannel::Record(RecordedCall call)
{
   std::lock_guard<std::mutex> hold(mutex_);
   // The lookup must come before the move below, which takes call.method away.
   auto it = answers_.find(call.method);
   bool answer = it == answers_.end() ? true : it->second;
   calls_.push_back(std::move(call));
   changed_.notify_all();
   return answer;
}

// Locks mutex_ itself, so callers use it only after Record has returned; calling it with the mutex
// held would deadlock.
int64_t
RecordingMainChannel::NumberAnswer(const std::string &method, int64_t fallback) const
{
   std::lock_guard<std::mutex> hold(mutex_);
   auto it = numberAnswers_.find(method);
   return it == numberAnswers_.end() ? fallback : it->second;
}

bool
RecordingMainChannel::SendDisconnect(uint32_t instanceId, bool closeSocket)
{
   RecordedCall call = NewCall("SendDisconnect", instanceId);
   call.numbers = {closeSocket};
   return Record(std::move(call));
}

bool
RecordingMainChannel::SendWebText(uint32_t instanceId, uint32_t webCommandId, const char *jsonText, bool forceBinary,
                                  uint32_t seqNum)
{
   return Record(TextCall("SendWebText", instanceId, {webCommandId, forceBinary, seqNum}, jsonText));
}

bool
RecordingMainChannel::SendBinaryData(uint32_t instanceId, uint32_t kind, uint32_t isLast, const uint8_t *data,
                                     uint32_t length)
{
   RecordedCall call = NewCall("SendBinaryData", instanceId);
   call.numbers = {kind, isLast, length};
   // Null data leaves bytes empty while numbers still holds the length as passed. Otherwise the
   // bytes are copied, so the caller's buffer may go after the call.
   if (data != nullptr) {
      call.bytes.assign(data, data + length);
   }
   return Record(std::move(call));
}

bool
RecordingMainChannel::SendOverlayUpdate(uint32_t instanceId, uint32_t videoId, bool enable, bool visible,
                                        uint32_t reserved, int32_t left, int32_t top, int32_t width, int32_t height,
                                        uint32_t regionCount, uint32_t regionDataSize, const uint8_t *regionData)
{
   RecordedCall call = NewCall("SendOverlayUpdate", instanceId);
   // Overlays reads these by position, from 0 for videoId to 8 for regionCount, so a new value
   // belongs at the end. They are held as 64-bit integers, which keeps both a left of -20 and a
   // large unsigned id intact.
   call.numbers = {videoId, enable, visible, reserved, left, top, width, height, regionCount, regionDataSize};
   if (regionData != nullptr) {
      call.bytes.assign(regionData, regionData + regionDataSize);
   }
   return Record(std::move(call));
}

bool
RecordingMainChannel::SendInstanceValues(uint32_t instanceId, uint32_t first, uint32_t second)
{
   RecordedCall call = NewCall("SendInstanceValues", instanceId);
   call.numbers = {first, second};
   return Record(std::move(call));
}

bool
RecordingMainChannel::SendEnvText(uint32_t instanceId, uint32_t envFlag, const char *text)
{
   return Record(TextCall("SendEnvText", instanceId, {envFlag}, text));
}

bool
RecordingMainChannel::SendScreensRequest(uint32_t instanceId, const char *text, bool variant)
{
   return Record(TextCall("SendScreensRequest", instanceId, {variant}, text));
}

bool
RecordingMainChannel::UpdateTrackItemRect(uint32_t instanceId, const RtRect &rect)
{
   RecordedCall call = NewCall("UpdateTrackItemRect", instanceId);
   call.rect = rect;
   return Record(std::move(call));
}

bool
RecordingMainChannel::UpdateTrackItemTitle(uint32_t instanceId, const char *title, bool checkWindow)
{
   return Record(TextCall("UpdateTrackItemTitle", instanceId, {checkWindow}, title));
}

int32_t
RecordingMainChannel::UpdateTrackAreaCustomClipRect(const TrackAreaId &area, CustomClipRectOperation operation,
                                                    const Json::Value &clip)
{
   RecordedCall call = NewCall("UpdateTrackAreaCustomClipRect", area.instanceId);
   call.area = area;
   call.numbers = {operation};
   call.json = clip;
   // Record's answer is dropped here and in the getters below, so SetAnswer has no effect on them.
   // The result comes from SetNumberAnswer, or is 0 when none was set.
   Record(std::move(call));
   return (int32_t)NumberAnswer("UpdateTrackAreaCustomClipRect", 0);
}

bool
RecordingMainChannel::SendTrackItemMessage(uint32_t instanceId, const char *message)
{
   return Record(TextCall("SendTrackItemMessage", instanceId, {}, message));
}

int32_t
RecordingMainChannel::GetCounter()
{
   Record(NewCall("GetCounter", 0));
   return (int32_t)NumberAnswer("GetCounter", 0);
}

const FeatureFlags *
RecordingMainChannel::GetFeatureFlags()
{
   Record(NewCall("GetFeatureFlags", 0));
   // Points at the channel's own member, so it lasts as long as the channel, and a later
   // SetFeatureFlags changes what the caller sees through it.
   return &featureFlags_;
}

const ClientCapabilities *
RecordingMainChannel::GetClientCapabilities()
{
   Record(NewCall("GetClientCapabilities", 0));
   return &capabilities_;
}

uint32_t
RecordingMainChannel::GetInstanceValue(uint32_t instanceId, const char *key, uint32_t defaultValue)
{
   RecordedCall call = NewCall("GetInstanceValue", instanceId);
   call.numbers = {defaultValue};
   call.text = key != nullptr ? key : "";
   Record(std::move(call));
   // The answer is chosen by method alone, not by key or instance. With a default of 5 the caller
   // gets 5 until SetNumberAnswer sets, say, 9; then every key gives 9.
   return (uint32_t)NumberAnswer("GetInstanceValue", defaultValue);
}

void
RecordingMainChannel::SetAnswer(const std::string &method, bool answer)
{
   std::lock_guard<std::mutex> hold(mutex_);
   answers_[method] = answer;
}

void
RecordingMainChannel::SetNumberAnswer(const std::string &method, int64_t answer)
{
   std::lock_guard<std::mutex> hold(mutex_);
   numberAnswers_[method] = answer;
}

void
RecordingMainChannel::SetFeatureFlags(const FeatureFlags &flags)
{
   std::lock_guard<std::mutex> hold(mutex_);
   featureFlags_ = flags;
}

void
RecordingMainChannel::SetClientCapabilities(const ClientCapabilities &capabilities)
{
   std::lock_guard<std::mutex> hold(mutex_);
   capabilities_ = capabilities;
}

std::vector<RecordedCall>
RecordingMainChannel::Calls() const
{
   std::lock_guard<std::mutex> hold(mutex_);
   return calls_;
}

// Returns copies in the order the calls were recorded, so later calls or a Clear do not disturb
// the result.
std::vector<RecordedCall>
RecordingMainChannel::CallsOf(const std::string &method) const
{
   std::lock_guard<std::mutex> hold(mutex_);
   std::vector<RecordedCall> found;
   for (const RecordedCall &call : calls_) {
      if (call.method == method) {
         found.push_back(call);
      }
   }
   return found;
}

std::vector<RecordedOverlay>
RecordingMainChannel::Overlays() const
{
   std::vector<RecordedOverlay> overlays;
   // CallsOf takes the mutex, so this function must not hold it. Positions 3 (reserved) and 9
   // (regionDataSize) are not carried over; the size of regionData tells how many bytes were
   // stored.
   for (const RecordedCall &call : CallsOf("SendOverlayUpdate")) {
      RecordedOverlay overlay;
      overlay.instanceId = call.instanceId;
      overlay.videoId = (uint32_t)call.numbers[0];
      overlay.enable = call.numbers[1] != 0;
      overlay.visible = call.numbers[2] != 0;
      overlay.left = (int32_t)call.numbers[4];
      overlay.top = (int32_t)call.numbers[5];
      overlay.width = (int32_t)call.numbers[6];
      overlay.height = (int32_t)call.numbers[7];
      overlay.regionCount = (uint32_t)call.numbers[8];
      overlay.regionData = call.bytes;
      overlays.push_back(overlay);
   }
   return overlays;
}

size_t
RecordingMainChannel::CountOf(const std::string &method) const
{
   return CallsOf(method).size();
}

// Counts all calls of the method since the last Clear, including those made before the wait began,
// so a call that arrives early is not missed. Returns true as soon as count is reached, and false
// if the time runs out first. To wait for one more call after two, pass 3.
bool
RecordingMainChannel::WaitForCalls(const std::string &method, size_t count, int timeoutMs) const
{
   std::unique_lock<std::mutex> hold(mutex_);
   // wait_for releases the mutex while it sleeps, which lets Record add calls, and holds it again
   // whenever the count is taken.
   return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
      size_t seen = 0;
      for (const RecordedCall &call : calls_) {
         seen += call.method == method ? 1 : 0;
      }
      return seen >= count;
   });
}

// Forgets the calls only; the answers, flags and capabilities that were set stay in force.
void
RecordingMainChannel::Clear()
{
   std::lock_guard<std::mutex> hold(mutex_);
   calls_.clear();
}
