#include "html5mmr/common/webRtcStats.h"

#include <gtest/gtest.h>

#include <json/reader.h>

#include "html5mmr/common/channelJson.h"
#include "html5mmr/common/mainServerChannel.h"
#include "support/logCapture.h"

namespace {

Json::Value Parse(const std::string &text)
{
   Json::Value value;
   Json::CharReaderBuilder builder;
   std::string errors;
   std::istringstream in(text);
   EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text;
   return value;
}

class WebRtcStatsTest : public ::testing::Test {
protected:
   std::string Merge(uint32_t instance, const std::string &message)
   {
      return ChannelJson_Write(MergeWebRtcStats(channel, instance, Parse(message)));
   }

   LogCapture log;
   MainServerChannel channel{nullptr};
};

TEST_F(WebRtcStatsTest, SecondMessageUpdatesTheFirstPerElement)
{
   const std::string first =
      R"({"peer":1,"id":9,"evt":"stats","extra":1,"stats":[{"id":"a","bytes":10,"codec":"vp8"},{"id":"b","n":1}]})";
   EXPECT_EQ(ChannelJson_Write(Parse(first)), Merge(7, first));  // stored and returned as sent

   // "a" keeps its old-only member and takes new values; "b" is no longer
   // listed and goes; "c" is new; 1.5 and true are never copied; members
   // other than peer, id, evt and stats go.
   const std::string second =
      R"({"peer":1,"id":10,"evt":"stats","extra":2,"stats":[{"id":"a","bytes":20,"rate":1.5,"on":true},{"id":"c","x":"y","f":2.5}]})";
   EXPECT_EQ(R"({"evt":"stats","id":10,"peer":1,"stats":[{"bytes":20,"codec":"vp8","id":"a"},{"id":"c","x":"y"}]})"
             "\n",
             Merge(7, second));
   // The stored record is the merged one: a third message builds on it.
   EXPECT_EQ(R"({"evt":null,"id":null,"peer":1,"stats":[{"bytes":20,"codec":"vp8","id":"a"}]})"
             "\n",
             Merge(7, R"({"peer":1,"stats":[{"id":"a"}]})"));
   // Another instance, or another peer, starts afresh.
   EXPECT_EQ(ChannelJson_Write(Parse(second)), Merge(8, second));
   const std::string otherPeer = R"({"peer":2,"stats":[{"id":"z"}]})";
   EXPECT_EQ(ChannelJson_Write(Parse(otherPeer)), Merge(7, otherPeer));
   EXPECT_EQ(3u, channel.WebRtcStats().size());
}

TEST_F(WebRtcStatsTest, MessagesOfAnyShapeAreMergedWithoutThrowing)
{
   const char *stored = R"({"peer":1,"stats":[{"id":"a","n":1}]})";
   const char *messages[] = {
      R"({"peer":1,"stats":5})",                   // stats not an array
      R"({"peer":1,"stats":[5,"x",[1],{"id":{}}]})",  // elements and ids of the wrong kind
      R"({"peer":"one","stats":[]})",              // peer as text reads as 0
      R"({"peer":1e300,"stats":[]})",              // out of range reads as 0
      R"([1,2])",                                  // not even an object
      R"({"peer":1,"stats":[{"id":"a","n":1e300}]})",
   };
   for (const char *message : messages) {
      SCOPED_TRACE(message);
      channel.WebRtcStats().clear();
      Merge(1, stored);
      Merge(1, R"({"peer":0,"stats":[{"id":"a"}]})");
      EXPECT_NO_THROW(Merge(1, message));
      EXPECT_NO_THROW(Merge(1, message));
   }
   // The array message was stored under peer 0 and a later object message still merges.
   EXPECT_NO_THROW(Merge(1, R"({"peer":0,"stats":[{"id":"a","n":2}]})"));
}

} // namespace
