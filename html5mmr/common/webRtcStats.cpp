/*
 * Folds each statistics message into the record kept for its instance and peer. MergeWebRtcStats
 * looks up, merges and stores under one lock; Merge rebuilds the record around the new message,
 * pairing its elements with stored ones through FindById and updating them in MergeElement. The
 * first message is stored unfiltered, so members of kinds that a merge would not copy can enter a
 * record that way and live on in later merges.
 */
#include "html5mmr/common/webRtcStats.h"

#include "html5mmr/common/channelJson.h"
#include "html5mmr/common/mainServerChannel.h"

namespace {

bool IsEmptyRecord(const Json::Value &value)
{
   // Null, {} and [] count as no record; a plain 0 or an empty text does not.
   return value.isNull() || ((value.isObject() || value.isArray()) && value.empty());
}

/* Text, or a whole number that fits in 64 signed bits: the kinds a merged element keeps. */
bool IsMergeable(const Json::Value &value)
{
   // isInt64 also accepts a double without a fraction: 3.0 passes, while 3.5, true and null do
   // not.
   return value.isString() || value.isInt64();
}

Json::Value Mergeable(const Json::Value &value)
{
   return value.isString() ? Json::Value(value.asString()) : Json::Value(static_cast<Json::Int64>(value.asInt64()));
}

bool SameValue(const Json::Value &stored, const Json::Value &incoming)
{
   // The kinds must agree too: a stored text "5" and an incoming number 5 differ, so the number
   // replaces the text.
   if (incoming.isString()) {
      return stored.isString() && stored.asString() == incoming.asString();
   }
   return stored.isInt64() && stored.asInt64() == incoming.asInt64();
}

Json::Value FindById(const Json::Value &stats, const std::string &id)
{
   if (!stats.isArray()) {
      return Json::Value();
   }
   for (const Json::Value &element : stats) {
      if (element.isObject() && ChannelJson_Text(element, "id") == id) {
         return element;
      }
   }
   // Null means no match, and MergeElement then starts from an empty object. With duplicate ids
   // the first stored element wins.
   return Json::Value();
}

Json::Value MergeElement(const Json::Value &element, const Json::Value &match)
{
   // Starting from the stored element keeps members the new one lacks: {"x":1,"y":2} updated by
   // {"x":5,"z":true} gives {"x":5,"y":2}, as a boolean is not mergeable.
   Json::Value merged = IsEmptyRecord(match) ? Json::Value(Json::objectValue) : match;
   // An element that is no object still fills its place in the result, so the array keeps the
   // message's length.
   if (!element.isObject()) {
      return merged;
   }
   for (const std::string &name : element.getMemberNames()) {
      const Json::Value &value = element[name];
      if (!IsMergeable(value)) {
         continue;
      }
      if (!merged.isMember(name) || !SameValue(merged[name], value)) {
         merged[name] = Mergeable(value);
      }
   }
   return merged;
}

Json::Value Merge(const Json::Value &message, const Json::Value &previous)
{
   Json::Value result(Json::objectValue);
   for (const char *key : {"peer", "id", "evt"}) {
      result[key] = ChannelJson_Member(message, key);
   }
   const Json::Value stats = ChannelJson_Member(message, "stats");
   const Json::Value previousStats = ChannelJson_Member(previous, "stats");
   // "stats" is created by the first element written, so a message with a missing or empty array
   // leaves a record without that member.
   if (stats.isArray()) {
      Json::ArrayIndex k = 0;
      for (const Json::Value &element : stats) {
         Json::Value match = FindById(previousStats, ChannelJson_Text(element, "id"));
         result["stats"][k++] = MergeElement(element, match);
      }
   }
   return result;
}

} // namespace

Json::Value MergeWebRtcStats(MainServerChannel &channel, uint32_t instanceId, const Json::Value &message)
{
   int32_t peer = ChannelJson_Int(message, "peer");
   // Held from the lookup to the store; otherwise two messages for one key could both merge with
   // the same old record and one update would be lost.
   RtMutexLock hold(channel.StatsLock());
   MainServerChannel::WebRtcStatsMap &stats = channel.WebRtcStats();
   auto key = std::make_pair(instanceId, peer);
   auto found = stats.find(key);
   const Json::Value previous = found != stats.end() ? found->second : Json::Value();
   Json::Value result;
   try {
      result = IsEmptyRecord(previous) ? message : Merge(message, previous);
   } catch (const Json::Exception &) {
      result = message;  // a stored record of an unexpected shape gives way to the new one
   }
   stats[key] = result;
   return result;
}
