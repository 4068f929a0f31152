/*
 * Checks how the WebRTC settings are read and logged, against a configuration file in a scratch
 * home directory. Each test first writes that file and sets the preferences up, then may assign
 * single keys on top of it. LoadWebRTCSettings is judged by two results: the ordered lines it
 * logs, compared whole with a table of defaults, and the bits it adds to the caller's flags. The
 * single readers and the helper query are called directly.
 */
#include "html5mmr/server/webrtcSettings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "support/logCapture.h"
#include "support/scratchDir.h"

namespace {

/* The configuration of one test: the user defaults file of a scratch home. */
class WebRTCSettingsTest : public ::testing::Test {
protected:
   // A failed ASSERT ends SetUp, and gtest then skips the test body but still runs TearDown. Since
   // mkdir creates one level at a time, "home" has to exist before "home/.quorvane".
   void SetUp() override
   {
      ASSERT_EQ(0, mkdir(root.Join("etc").c_str(), 0755));
      ASSERT_EQ(0, mkdir(root.Join("home").c_str(), 0755));
      ASSERT_EQ(0, mkdir(root.Join("home/.quorvane").c_str(), 0755));
      Preference_SetRootsForTest(root.Join("etc").c_str(), root.Join("lib").c_str(), root.Join("home").c_str());
   }
   void TearDown() override
   {
      // Preferences go down while their roots are still set; the roots are then cleared so that
      // the scratch paths do not outlive the test that owns them.
      Preference_Teardown();
      Preference_SetRootsForTest(nullptr, nullptr, nullptr);
   }

   // Call this before Assign or any reader. The file is written before Preference_Setup so that
   // the setup finds these lines; an empty string gives a test in which each key has its default.
   void Configure(const std::string &lines)
   {
      root.WriteFile("home/.quorvane/config", lines);
      Preference_Setup();
   }

   // Takes "key=value" and changes that one key without another Preference_Setup, which lets a
   // loop try many values after a single Configure.
   void Assign(const std::string &assignment) { Preference_SetAssignment(assignment.c_str(), true); }

   /* The lines LoadWebRTCSettings writes, without their thread prefix. */
   std::vector<std::string> LoadAndLog(uint32_t *flags)
   {
      LogCapture capture;
      LoadWebRTCSettings(flags);
      std::vector<std::string> lines;
      for (const std::string &line : capture.Lines()) {
         // The first "] = " ends the prefix, and its 4 characters are skipped: "[0x1f] = webrtc a
         // = 7" becomes "webrtc a = 7". A line without a prefix fails the expectation below but is
         // kept whole, so the comparison in the test still shows it.
         size_t prefixEnd = line.find("] = ");
         EXPECT_EQ(0u, line.find("[0x")) << line;
         lines.push_back(prefixEnd == std::string::npos ? line : line.substr(prefixEnd + 4));
      }
      return lines;
   }

   ScratchDir root;
};

/* The 45 lines with nothing configured: each key's default in its order. */
std::vector<std::string>
DefaultLines()
{
   // Order matters here: the edge value test overwrites entries by index, from 2 (allowThrottle)
   // to 44 (h264DecoderProfileScope). A key added or moved in the middle shifts the indexes after
   // it.
   return {
      "webrtc html5mmr.log.webrtc.tracelevel = 0\n",
      "webrtc html5mmr.log.webrtc.allowFullText = 0\n",
      "webrtc html5mmr.log.webrtc.allowThrottle = 0\n",
      "webrtc html5mmr.log.webrtc.sharedlib.signal = 0\n",
      "webrtc html5mmr.log.webrtc.sharedlib.network = 0\n",
      "webrtc html5mmr.log.webrtc.sharedlib.media = 0\n",
      "webrtc html5mmr.log.webrtc.sharedlib.internal = 0\n",
      "webrtc html5mmr.log.webrtc.shim.logToConsole = 0\n",
      "webrtc html5mmr.capability.getstat = 3\n",
      "webrtc html5mmr.webrtc.agc = 0\n",
      "webrtc html5mmr.webrtc.useADM2 = 0\n",
      "webrtc html5mmr.webrtc.enableRKVSScaling = 1\n",
      "webrtc html5mmr.webrtc.enableAEC = 255\n",
      "webrtc html5mmr.webrtc.desktopPrimaryMonitor = 0\n",
      "webrtc html5mmr.webrtc.desktopCaptureMode = \n",
      "webrtc html5mmr.webrtc.speakerPowerSaveMode = 1\n",
      "webrtc html5mmr.webrtc.fieldTrials = \n",
      "webrtc html5mmr.webrtc.audioCodecs = \n",
      "webrtc html5mmr.webrtc.videoCodecs = \n",
      "webrtc html5mmr.webrtc.videoSkipFrames = 0\n",
      "webrtc html5mmr.webrtc.desktopSkipFrames = 0\n",
      "webrtc html5mmr.webrtc.options = \n",
      "webrtc html5mmr.webrtc.enableNoiseSuppression = 1\n",
      "webrtc html5mmr.webrtc.markInfo = \n",
      "webrtc html5mmr.webrtc.minSenderBandwidth = 0\n",
      "webrtc html5mmr.webrtc.disableVideoRateControl = 0\n",
      "webrtc html5mmr.webrtc.enableAppshare = 1\n",
      "webrtc html5mmr.webrtc.enableGivecontrol = 1\n",
      "webrtc html5mmr.webrtc.enableAppshareGivecontrol = 1\n",
      "webrtc html5mmr.webrtc.enableWinRKVSReadback = 1\n",
      "webrtc html5mmr.webrtc.videoCpuOveruseThreshold = -1\n",
      "webrtc html5mmr.webrtc.supportE911 = 1\n",
      "webrtc html5mmr.webrtc.enableHid = 1\n",
      "webrtc html5mmr.webrtc.hidOutputCooldown = -1\n",
      "webrtc html5mmr.webrtc.raiseConstraintsPerCall = 0\n",
      "webrtc html5mmr.webrtc.simulcast = 1\n",
      "webrtc html5mmr.webrtc.maxSimulcastLayers = 2\n",
      "webrtc html5mmr.readback.screenshotEnabled = 1\n",
      "webrtc html5mmr.webrtc.ice.receiving.timeout = 0\n",
      "webrtc html5mmr.webrtc.ice.unwritable.timeout = 0\n",
      "webrtc html5mmr.webrtc.audioProcPowerSave = 1\n",
      "webrtc html5mmr.webrtc.customImageSupported = 1\n",
      "webrtc html5mmr.webrtc.receiverGetStats = 1\n",
      "webrtc html5mmr.webrtc.receiverGetStats.NoBytesReceived = 0\n",
      "webrtc html5mmr.webrtc.h264DecoderProfileScope = 0\n",
   };
}

TEST_F(WebRTCSettingsTest, WithNothingConfiguredLogsEveryDefaultAndSetsNoBit)
{
   Configure("");
   uint32_t flags = 0;
   EXPECT_EQ(DefaultLines(), LoadAndLog(&flags));
   EXPECT_EQ(0u, flags);
}

// The expected list starts from the defaults, so a configured key that is not overwritten must log
// the same value as its default. That is the case for useADM2 "5" and desktopPrimaryMonitor "-3",
// which both log 0, and for enableRKVSScaling "00", which logs 1.
TEST_F(WebRTCSettingsTest, LogsTheEdgeValuesAsEachKindReadsThem)
{
   Configure("html5mmr.log.webrtc.tracelevel = \"0\"\n"
             "html5mmr.log.webrtc.allowThrottle = \"false\"\n"
             "html5mmr.capability.getstat = \"abc\"\n"
             "html5mmr.webrtc.agc = \"7 dB\"\n"
             "html5mmr.webrtc.useADM2 = \"5\"\n"
             "html5mmr.webrtc.enableRKVSScaling = \"00\"\n"
             "html5mmr.webrtc.enableAEC = \"12\"\n"
             "html5mmr.webrtc.desktopPrimaryMonitor = \"-3\"\n"
             "html5mmr.webrtc.desktopCaptureMode = \"screen,window\"\n"
             "html5mmr.webrtc.videoCpuOveruseThreshold = \"-40\"\n"
             "html5mmr.readback.screenshotEnabled = \"on\"\n"
             "html5mmr.webrtc.h264DecoderProfileScope = \"99999999999\"\n");
   std::vector<std::string> expected = DefaultLines();
   // A switch is off only for "0" or an empty text, so the word "false" turns it on.
   expected[2] = "webrtc html5mmr.log.webrtc.allowThrottle = 1\n";
   // Text without a leading number reads as 0 and not as the default 3; "7 dB" below gives 7
   // because reading stops at the first character that is no digit.
   expected[8] = "webrtc html5mmr.capability.getstat = 0\n";
   expected[9] = "webrtc html5mmr.webrtc.agc = 7\n";
   expected[12] = "webrtc html5mmr.webrtc.enableAEC = 0\n";
   expected[14] = "webrtc html5mmr.webrtc.desktopCaptureMode = screen,window\n";
   expected[30] = "webrtc html5mmr.webrtc.videoCpuOveruseThreshold = -40\n";
   expected[37] = "webrtc html5mmr.readback.screenshotEnabled = 0\n";
   // A number too large for an int is held at the largest int instead of wrapping.
   expected[44] = "webrtc html5mmr.webrtc.h264DecoderProfileScope = 2147483647\n";
   uint32_t flags = 0;
   EXPECT_EQ(expected, LoadAndLog(&flags));
   // Only allowThrottle contributes a bit: tracelevel is configured too, but as "0", which leaves
   // 0x200 clear.
   EXPECT_EQ(0x800u, flags);
}

TEST_F(WebRTCSettingsTest, EachSwitchSetsItsOwnBitAndNothingIsCleared)
{
   const struct {
      const char *key;
      uint32_t bit;
   } switches[] = {
      {"html5mmr.log.webrtc.tracelevel", 0x200},          {"html5mmr.log.webrtc.allowFullText", 0x400},
      {"html5mmr.log.webrtc.allowThrottle", 0x800},       {"html5mmr.log.webrtc.sharedlib.signal", 0x1000},
      {"html5mmr.log.webrtc.sharedlib.network", 0x2000},  {"html5mmr.log.webrtc.sharedlib.media", 0x4000},
      {"html5mmr.log.webrtc.sharedlib.internal", 0x8000}, {"html5mmr.log.webrtc.shim.logToConsole", 0x10000},
   };
   Configure("");
   for (const auto &s : switches) {
      Assign(std::string(s.key) + "=1");
      // The starting bits 0x13 overlap none of the switches, so they show that loading adds to the
      // flags and does not overwrite them: tracelevel gives 0x213.
      uint32_t flags = 0x13;
      LoadAndLog(&flags);
      EXPECT_EQ(0x13u | s.bit, flags) << s.key;
      // Switched off again so that the next round sees one switch alone; otherwise the second
      // round would also carry 0x200.
      Assign(std::string(s.key) + "=0");
   }
}

TEST_F(WebRTCSettingsTest, ReadersTakeTheLeadingNumberAndOnlyZeroOrEmptyAsFalse)
{
   Configure("");
   const struct {
      const char *text;
      int asInt;            // GetIntSetting with default 9
      bool asBool;
      bool rkvsScaling;
      int screenshot;
   } cases[] = {
      {"", 9, false, true, 1},
      {"0", 0, false, false, 0},
      {"00", 0, true, true, 0},
      {"false", 0, true, true, 0},
      {"2x", 2, true, true, 2},
      {"-3", -3, true, true, -3},
      {" 12", 12, true, true, 12},
      {"letters", 0, true, true, 0},
   };
   for (const auto &c : cases) {
      // All three keys get the same text, so one row compares the general readers with the two
      // that have a key of their own.
      for (const char *key : {"t.value", "html5mmr.webrtc.enableRKVSScaling", "html5mmr.readback.screenshotEnabled"}) {
         Assign(std::string(key) + "=" + c.text);
      }
      EXPECT_EQ(c.asInt, GetIntSetting("t.value", 9)) << "'" << c.text << "'";
      EXPECT_EQ(c.asBool, GetBoolSetting("t.value")) << "'" << c.text << "'";
      EXPECT_EQ(c.rkvsScaling, IsRkvsScalingEnabled()) << "'" << c.text << "'";
      EXPECT_EQ(c.screenshot, GetScreenshotEnabledSetting()) << "'" << c.text << "'";
   }
}

TEST_F(WebRTCSettingsTest, TheHelperTestIsFalseAndSaysWhyOnce)
{
   Configure("");
   // Opened ahead of both calls so that neither one's line can be missed; two calls leaving one
   // line shows that the reason is not repeated.
   LogCapture capture;
   EXPECT_FALSE(IsTeamsHelperSupported());
   EXPECT_FALSE(IsTeamsHelperSupported());
   std::vector<std::string> lines = capture.Lines();
   ASSERT_EQ(1u, lines.size());
   EXPECT_NE(std::string::npos, lines[0].find("] = Helper is empty, non-windows?\n"));
   EXPECT_TRUE(GetTeamsHelperPath().empty());
}

}  // namespace
