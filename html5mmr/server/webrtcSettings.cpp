/*
 * Turns configuration texts into numbers, booleans and log switches. SettingText fetches every
 * text, and LeadingNumber or an exact comparison interprets it. LoadWebRTCSettings walks one
 * constant table whose rows name a key and the way to read it, then logs the outcome. The other
 * functions read single keys on demand. Two of them keep their first result in file-level state,
 * which the table walk neither fills nor consults.
 */
#include "html5mmr/server/webrtcSettings.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "config/config.h"
#include "object/fileUtils.h"
#include "object/objectLog.h"
#include "object/threadLogLine.h"

namespace {

/* The key's text, empty when unset. */
std::string
SettingText(const char *key)
{
   // The key is passed as the argument of "%s" and not as the format, so a percent sign in a key
   // cannot be taken for a conversion.
   char *text = Config_GetStringFmt("", "%s", key);
   // The text is copied before the free below, and a null result becomes an empty string, which
   // callers treat as unset.
   std::string value = text != nullptr ? text : "";
   free(text);
   return value;
}

/* strtol's leading decimal number, kept inside int. */
int
LeadingNumber(const std::string &text)
{
   // Parsing stops at the first character that is not a digit: "12abc" gives 12 and "abc" gives 0.
   // Where long is 64 bits, "3000000000" parses as is and is then cut to INT_MAX (2147483647)
   // instead of wrapping negative in the cast.
   long value = strtol(text.c_str(), nullptr, 10);
   if (value > INT_MAX) {
      return INT_MAX;
   }
   if (value < INT_MIN) {
      return INT_MIN;
   }
   return (int)value;
}

// Selects the case in LoadWebRTCSettings that reads a row. A kind added here without a case there
// would log 0, the number each row starts from.
enum class SettingKind {
   Switch,          // GetBoolSetting, ORed in at its bit
   Int,             // GetIntSetting with the row's default
   NotRead,         // logged as 0
   RkvsScaling,     // IsRkvsScalingEnabled
   EchoCancel,      // empty 255, "1" 1, "2" 2, anything else 0
   MonitorIndex,    // leading number, negative as 0
   Text,            // the text unchanged
   Screenshot,      // GetScreenshotEnabledSetting
};

// Only Switch and Int rows use value; the other kinds ignore it, and their rows carry 0.
struct WebRTCSetting {
   const char *key;
   SettingKind kind;
   int value;  // the bit mask of a switch, the default of an int
};

// The order of the rows is the order of the log lines. An Int default here serves only the table
// walk: IsAppshareEnabled passes its own default of 1 for enableAppshare, so a change of that
// default has to be made in both places.
const WebRTCSetting kWebRTCSettings[] = {
   {"html5mmr.log.webrtc.tracelevel", SettingKind::Switch, (int)TRACE_WEBRTC_LEVEL},
   {"html5mmr.log.webrtc.allowFullText", SettingKind::Switch, (int)TRACE_WEBRTC_FULL_TEXT},
   {"html5mmr.log.webrtc.allowThrottle", SettingKind::Switch, (int)TRACE_WEBRTC_THROTTLE},
   {"html5mmr.log.webrtc.sharedlib.signal", SettingKind::Switch, (int)TRACE_WEBRTC_SIGNAL},
   {"html5mmr.log.webrtc.sharedlib.network", SettingKind::Switch, (int)TRACE_WEBRTC_NETWORK},
   {"html5mmr.log.webrtc.sharedlib.media", SettingKind::Switch, (int)TRACE_WEBRTC_MEDIA},
   {"html5mmr.log.webrtc.sharedlib.internal", SettingKind::Switch, (int)TRACE_WEBRTC_INTERNAL},
   {"html5mmr.log.webrtc.shim.logToConsole", SettingKind::Switch, (int)TRACE_WEBRTC_CONSOLE},
   {"html5mmr.capability.getstat", SettingKind::Int, 3},
   {"html5mmr.webrtc.agc", SettingKind::Int, 0},
   {"html5mmr.webrtc.useADM2", SettingKind::NotRead, 0},
   {"html5mmr.webrtc.enableRKVSScaling", SettingKind::RkvsScaling, 0},
   {"html5mmr.webrtc.enableAEC", SettingKind::EchoCancel, 0},
   {"html5mmr.webrtc.desktopPrimaryMonitor", SettingKind::MonitorIndex, 0},
   {"html5mmr.webrtc.desktopCaptureMode", SettingKind::Text, 0},
   {"html5mmr.webrtc.speakerPowerSaveMode", SettingKind::Int, 1},
   {"html5mmr.webrtc.fieldTrials", SettingKind::Text, 0},
   {"html5mmr.webrtc.audioCodecs", SettingKind::Text, 0},
   {"html5mmr.webrtc.videoCodecs", SettingKind::Text, 0},
   {"html5mmr.webrtc.videoSkipFrames", SettingKind::Int, 0},
   {"html5mmr.webrtc.desktopSkipFrames", SettingKind::Int, 0},
   {"html5mmr.webrtc.options", SettingKind::Text, 0},
   {"html5mmr.webrtc.enableNoiseSuppression", SettingKind::Int, 1},
   {"html5mmr.webrtc.markInfo", SettingKind::Text, 0},
   {"html5mmr.webrtc.minSenderBandwidth", SettingKind::Int, 0},
   {"html5mmr.webrtc.disableVideoRateControl", SettingKind::Int, 0},
   {"html5mmr.webrtc.enableAppshare", SettingKind::Int, 1},
   {"html5mmr.webrtc.enableGivecontrol", SettingKind::Int, 1},
   {"html5mmr.webrtc.enableAppshareGivecontrol", SettingKind::Int, 1},
   {"html5mmr.webrtc.enableWinRKVSReadback", SettingKind::Int, 1},
   {"html5mmr.webrtc.videoCpuOveruseThreshold", SettingKind::Int, -1},
   {"html5mmr.webrtc.supportE911", SettingKind::Int, 1},
   {"html5mmr.webrtc.enableHid", SettingKind::Int, 1},
   {"html5mmr.webrtc.hidOutputCooldown", SettingKind::Int, -1},
   {"html5mmr.webrtc.raiseConstraintsPerCall", SettingKind::Int, 0},
   {"html5mmr.webrtc.simulcast", SettingKind::Int, 1},
   {"html5mmr.webrtc.maxSimulcastLayers", SettingKind::Int, 2},
   {"html5mmr.readback.screenshotEnabled", SettingKind::Screenshot, 0},
   {"html5mmr.webrtc.ice.receiving.timeout", SettingKind::Int, 0},
   {"html5mmr.webrtc.ice.unwritable.timeout", SettingKind::Int, 0},
   {"html5mmr.webrtc.audioProcPowerSave", SettingKind::Int, 1},
   {"html5mmr.webrtc.customImageSupported", SettingKind::Int, 1},
   {"html5mmr.webrtc.receiverGetStats", SettingKind::Int, 1},
   {"html5mmr.webrtc.receiverGetStats.NoBytesReceived", SettingKind::Int, 0},
   {"html5mmr.webrtc.h264DecoderProfileScope", SettingKind::Int, 0},
};

// Compares whole texts instead of parsing a number, so "01" or "1 " gives 0, not 1. The value 255
// keeps an unset key distinguishable from an explicit "0".
int
EchoCancelSetting(const char *key)
{
   std::string text = SettingText(key);
   if (text.empty()) {
      return 255;
   }
   if (text == "1") {
      return 1;
   }
   if (text == "2") {
      return 2;
   }
   return 0;
}

/* Empty, or a leading number equal to 1. */
bool
EnabledByDefault(const char *key)
{
   std::string text = SettingText(key);
   // Any other number turns the feature off: "2" and "abc" (read as 0) are false, while "1x" is
   // true.
   return text.empty() || LeadingNumber(text) == 1;
}

// In both caches -1 means not determined yet. appshareState then holds the number read from the
// setting, teamsHelperState 0 or 1.
int appshareState = -1;
int teamsHelperState = -1;

}  // namespace

// The default replaces only an empty text. A text without digits, such as "abc", gives 0 even when
// the default is 1.
int
GetIntSetting(const char *key, int defaultValue)
{
   std::string text = SettingText(key);
   return text.empty() ? defaultValue : LeadingNumber(text);
}

bool
GetBoolSetting(const char *key)
{
   std::string text = SettingText(key);
   // This is a text comparison, not a numeric one, so "00" counts as on.
   return !text.empty() && text != "0";
}

void
LoadWebRTCSettings(uint32_t *flags)
{
   for (const WebRTCSetting &setting : kWebRTCSettings) {
      int number = 0;
      switch (setting.kind) {
      case SettingKind::Switch: {
         bool on = GetBoolSetting(setting.key);
         if (on) {
            *flags |= (uint32_t)setting.value;
         }
         number = on ? 1 : 0;
         break;
      }
      case SettingKind::Int:
         number = GetIntSetting(setting.key, setting.value);
         break;
      // The key is not looked up, so the log shows 0 whatever the configuration holds.
      case SettingKind::NotRead:
         number = 0;
         break;
      case SettingKind::RkvsScaling:
         number = IsRkvsScalingEnabled() ? 1 : 0;
         break;
      case SettingKind::EchoCancel:
         number = EchoCancelSetting(setting.key);
         break;
      case SettingKind::MonitorIndex:
         number = LeadingNumber(SettingText(setting.key));
         if (number < 0) {
            number = 0;
         }
         break;
      case SettingKind::Screenshot:
         number = GetScreenshotEnabledSetting();
         break;
      // A text does not fit the shared "%d" line after the switch, so this case logs for itself,
      // and continue moves on to the next row.
      case SettingKind::Text:
         ThreadLog_Info("webrtc %s = %s\n", setting.key, SettingText(setting.key).c_str());
         continue;
      }
      ThreadLog_Info("webrtc %s = %d\n", setting.key, number);
   }
}

bool
IsAppshareEnabled(void)
{
   // Later changes of the setting go unseen once a value is stored. Only 1 enables, so a stored 2
   // answers false.
   if (appshareState == -1) {
      appshareState = GetIntSetting("html5mmr.webrtc.enableAppshare", 1);
   }
   return appshareState == 1;
}

utf::string
GetTeamsHelperPath(void)
{
   return utf::string();
}

bool
IsTeamsHelperSupported(void)
{
   if (teamsHelperState == -1) {
      // Stored before the check, so a missing helper is remembered as well, and the path test and
      // its log line are not repeated on each call.
      teamsHelperState = 0;
      utf::string path = GetTeamsHelperPath();
      if (path.empty()) {
         ThreadLog_Info("Helper is empty, non-windows?\n");
      } else if (FileUtils::FileExists(path.c_str())) {
         teamsHelperState = 1;
         ThreadLog_Info("Helper is installed\n");
      } else {
         LogPrintf("Bool IsTeamsHelperSupported()", LOGGER_WARN, "Disable TeamsHelper because [%s] is missing.",
                   path.c_str());
      }
   }
   if (teamsHelperState != 1) {
      return false;
   }
   // Only the helper check is cached; these two settings are read again on each call. One enabled
   // feature is enough, so a false answer needs both keys set to something other than 1.
   return EnabledByDefault("html5mmr.webrtc.enableAppshare") || EnabledByDefault("html5mmr.webrtc.enableGivecontrol");
}

int
GetScreenshotEnabledSetting(void)
{
   std::string text = SettingText("html5mmr.readback.screenshotEnabled");
   return text.empty() ? 1 : LeadingNumber(text);
}

bool
IsRkvsScalingEnabled(void)
{
   // An unset key gives an empty text, which differs from "0" and therefore counts as enabled.
   return SettingText("html5mmr.webrtc.enableRKVSScaling") != "0";
}
