#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "log/memOutput.h"
#include "misc/utilPath.h"
#include "support/scratchDir.h"

namespace {

class ConfigEarlyTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Log_DetachAll();
      out = MemOutput_Create(LOG_OUTPUT_TYPE_3, "config", LOG_INFO, true);
      ASSERT_TRUE(Log_AddOutput(out));
   }
   void TearDown() override { Log_DetachAll(); }

   std::vector<std::string> Lines()
   {
      std::vector<std::string> lines;
      for (size_t i = 0; i < MemOutput_Count(out); i++) {
         char *text = MemOutput_Text(out, i);
         lines.push_back(text);
         free(text);
      }
      return lines;
   }

   LogOutput *out = nullptr;
};

TEST_F(ConfigEarlyTest, EveryGetterAnswersItsDefaultAndLogsTheKey)
{
   const char def[] = "fallback";
   char *text = Config_GetStringFmt(def, "%s.log.fileName", "mediaHub");
   ASSERT_NE(nullptr, text);
   EXPECT_STREQ(def, text);
   EXPECT_NE(def, text);  // a copy the caller owns
   free(text);

   EXPECT_EQ(nullptr, Config_GetStringFmtAlt(nullptr, "k%d", 1));
   EXPECT_TRUE(Config_GetBoolFmt(true, "b"));
   EXPECT_FALSE(Config_GetBoolFmt(false, "b"));
   EXPECT_EQ(-17, Config_GetInt32Fmt(-17, "i"));
   EXPECT_EQ(INT64_MIN, Config_GetInt64Fmt(INT64_MIN, "j"));
   EXPECT_EQ(-1, Config_GetTristateFmt(-1, "t"));
   EXPECT_DOUBLE_EQ(2.5, Config_GetDoubleFmt(2.5, "d"));
   EXPECT_TRUE(Config_IsUnsetFmt("%s", "anything"));

   std::vector<std::string> lines = Lines();
   ASSERT_EQ(8u, lines.size());
   EXPECT_EQ("PREF early PreferenceGet(mediaHub.log.fileName), using default\n", lines[0]);
   EXPECT_EQ("PREF early PreferenceGet(k1), using default\n", lines[1]);
   EXPECT_EQ("PREF early PreferenceGet(d), using default\n", lines[7]);
}

TEST_F(ConfigEarlyTest, PathDefaultIsExpanded)
{
   ScratchDir home;
   Util_OverrideHomeDir(home.Path().c_str());
   char *path = Config_GetPathFmt("~/logs", "%s.path", "x");
   EXPECT_EQ(home.Path() + "/logs", path);
   free(path);
   EXPECT_EQ(nullptr, Config_GetPathFmt(nullptr, "x.path"));
}

TEST_F(ConfigEarlyTest, LongKeysAreCutToTheKeyBuffer)
{
   std::string longKey(3000, 'k');
   EXPECT_EQ(3, Config_GetInt32Fmt(3, "%s", longKey.c_str()));
   std::vector<std::string> lines = Lines();
   ASSERT_EQ(1u, lines.size());
   EXPECT_EQ("PREF early PreferenceGet(" + std::string(CONFIG_KEY_SIZE - 1, 'k') + "), using default\n", lines[0]);
}

TEST(ConfigTristate, DefaultResolvesToTheFallback)
{
   EXPECT_EQ(1, Config_ResolveTristate(1, -1));
   EXPECT_EQ(0, Config_ResolveTristate(1, 0));
   EXPECT_EQ(1, Config_ResolveTristate(0, 1));
}

}  // namespace
