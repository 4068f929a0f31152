/*
 * Starts and stops the server channel under different policy settings and checks what it leaves in
 * shared state: the caller's context pointer, the main channel and the service core's string maps.
 * The colour key tests then compare the generated key sequence and its text form with values
 * computed here.
 */
#include "html5mmr/common/serverChannel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "html5mmr/server/serviceCore.h"
#include "support/logCapture.h"
#include "support/scratchDir.h"

namespace {

TEST(ServerChannelStandIn, ThePolicyGateOpensOnlyWithBrowserRedirectionEnabled)
{
   ScratchDir root;
   Preference_SetRootsForTest(root.Join("etc").c_str(), root.Join("lib").c_str(), root.Join("home").c_str());
   Preference_Setup();
   const struct {
      const char *assignment;
      bool open;
   } cases[] = {{nullptr, false}, {"html5mmr.bcr.enableBCR=FALSE", false}, {"html5mmr.bcr.enableBCR=TRUE", true}};
   // Assignments carry over from case to case, so the order counts: the unset case must come
   // first, and the one that really starts the web front last.
   for (const auto &c : cases) {
      if (c.assignment != nullptr) {
         Preference_SetAssignment(c.assignment, true);
      }
      LogCapture capture;
      void *context = &capture;
      EXPECT_EQ(c.open, StartServerChannel(&context)) << (c.assignment ? c.assignment : "unset");
      // The caller's pointer is cleared whether the gate opens or not.
      EXPECT_EQ(nullptr, context);
      std::vector<std::string> lines = capture.Lines();
      // An open gate goes on to start the web front, which logs lines of its own.
      ASSERT_EQ(c.open, lines.size() > 1u);
      EXPECT_EQ(0u, lines[0].find("[0x"));
      EXPECT_EQ(!c.open, lines[0].find("] = No features enabled through policy.\n") != std::string::npos) << lines[0];
   }
   EXPECT_EQ(nullptr, GetMainChannel());
   StopServerChannel();
   Preference_Teardown();
   Preference_SetRootsForTest(nullptr, nullptr, nullptr);
}

TEST(ServerChannelStandIn, StopEmptiesTheChannelMapsOfTheServiceCore)
{
   ChannelStringMaps &maps = GetChannelStringMaps();
   {
      // The inner scope releases the lock before StopServerChannel changes the same maps.
      RtMutexLock lock(maps.lock);
      maps.first["a"] = "1";
      maps.second["b"] = "2";
   }
   StopServerChannel();
   EXPECT_TRUE(maps.first.empty());
   EXPECT_TRUE(maps.second.empty());
}

TEST(ServerChannelStandIn, ColorKeysCycleTheSevenMixesAndThenRaiseTheLevel)
{
   uint32_t level = ColorKeyStartLevel();
   ASSERT_GE(level, 1u);
   ASSERT_LE(level, 128u);
   // 256 rounds bring the level round to where it started.
   for (int round = 0; round < 257; round++) {
      // The level wraps within a byte: from a start of 128, round 128 gives (128 + 128) & 0xFF =
      // 0, and all seven keys of that round are 0.
      uint32_t l = (level + round) & 0xFF;
      const uint32_t expected[7] = {l, l << 8, l << 8 | l, l << 16, l << 16 | l, l << 16 | l << 8, l << 16 | l << 8 | l};
      for (int i = 0; i < 7; i++) {
         ASSERT_EQ(expected[i], NextColorKey()) << "round " << round << " key " << i;
      }
   }
}

TEST(ServerChannelStandIn, ColorKeyToStringWritesLowerCaseHex)
{
   EXPECT_EQ("#0a0b0c", ColorKeyToString(0x0A0B0C));
   EXPECT_EQ("#ffffff", ColorKeyToString(0xFFFFFF));
   EXPECT_EQ("#000000", ColorKeyToString(0));
   // The top byte is not part of the colour and is dropped.
   EXPECT_EQ("#123456", ColorKeyToString(0xFF123456));
}

}  // namespace
