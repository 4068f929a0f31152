/*
 * Overwrites four feature flags of the channel, whatever they held before, and logs the outcome.
 * Only browser redirection depends on the configuration, and a missing key leaves it off.
 */
#include "html5mmr/common/featurePolicy.h"

#include "config/config.h"
#include "html5mmr/common/channelLog.h"
#include "html5mmr/common/mainServerChannel.h"

namespace {

// Gives the syllable that completes "%sabled" in the log lines: "en" for a flag that is set, "dis"
// for 0.
const char *Able(uint8_t flag)
{
   return flag != 0 ? "en" : "dis";
}

} // namespace

void SetFeaturesFromPolicy(MainServerChannel &channel)
{
   FeatureFlags &flags = channel.Features();
   flags.html5mmr = 0;
   flags.browserRedir = Config_GetBoolFmt(false, "html5mmr.bcr.enableBCR") ? 1 : 0;
   flags.geolocation = 0;
   flags.webRTC = 0;
   ChannelLog_Plain("HTML5 Multimedia Redirection feature %sabled.\n", Able(flags.html5mmr));
   ChannelLog_Plain("Browser Redirection feature is %sabled\n", Able(flags.browserRedir));
   ChannelLog_Plain("WebRTC Redirection feature is %sabled\n", Able(flags.webRTC));
   ChannelLog_Plain("Geolocation Redirection feature is %sabled.\n", Able(flags.geolocation));
}
