/*
 * Checks the service's small helpers one by one, mostly from tables of inputs and expected
 * answers: layout words, version order, session type, directory removal and the home directory.
 * Those that depend on the environment run under a ScopedEnv, and those that report through the
 * log are checked against captured text as well as their result.
 */
#include "html5mmr/server/serviceUtils.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/logCapture.h"
#include "support/scopedEnv.h"
#include "support/scratchDir.h"

namespace {

bool
Logged(const LogCapture &log, const std::string &fragment)
{
   return log.Text().find(fragment) != std::string::npos;
}

TEST(ServiceUtils, ObjectFitWordsMapToLayoutModesExactly)
{
   const struct {
      const char *word;
      bool known;
      NQSOverlay_LayoutMode mode;
      const char *name;
   } cases[] = {
      {"none", true, NQS_OVERLAY_LAYOUT_CENTER, "NQS_OVERLAY_LAYOUT_CENTER"},
      {"fill", true, NQS_OVERLAY_LAYOUT_SCALE, "NQS_OVERLAY_LAYOUT_SCALE"},
      {"cover", true, NQS_OVERLAY_LAYOUT_CROP, "NQS_OVERLAY_LAYOUT_CROP"},
      {"contain", true, NQS_OVERLAY_LAYOUT_LETTERBOX, "NQS_OVERLAY_LAYOUT_LETTERBOX"},
      {"scale-down", true, NQS_OVERLAY_LAYOUT_LETTERBOX, "NQS_OVERLAY_LAYOUT_LETTERBOX"},
      // Unknown words leave the mode as it was: here the scale mode set before.
      {"Cover", false, NQS_OVERLAY_LAYOUT_SCALE, "NQS_OVERLAY_LAYOUT_SCALE"},
      {"cover ", false, NQS_OVERLAY_LAYOUT_SCALE, "NQS_OVERLAY_LAYOUT_SCALE"},
      {"", false, NQS_OVERLAY_LAYOUT_SCALE, "NQS_OVERLAY_LAYOUT_SCALE"},
   };
   for (const auto &c : cases) {
      // Starting from the scale mode makes an untouched mode visible: an unknown word must return
      // false and leave exactly this value. Matching is exact, so a capital letter or a trailing
      // space makes a word unknown.
      NQSOverlay_LayoutMode mode = NQS_OVERLAY_LAYOUT_SCALE;
      LogCapture log;
      EXPECT_EQ(c.known, GetLayoutFromObjectFit(c.word, mode)) << c.word;
      EXPECT_EQ(c.mode, mode) << c.word;
      // The line is written for unknown words too, and then names the mode that was left in place.
      EXPECT_TRUE(Logged(log, std::string("] = GetLayoutFromObjectFit: ") + c.word + " - " + c.name + "\n"))
         << c.word << log.Text();
   }
   EXPECT_EQ("UNKNOWN", GetLayoutModeName((NQSOverlay_LayoutMode)2));
}

TEST(ServiceUtils, VersionStringsComparePartByPart)
{
   // Parts compare as numbers, so 1.10 is above 1.9 and 01 equals 1, and missing parts count as
   // zero: 1.2 equals neither more nor less than 1.2.0, but is below 1.2.0.1. Parts with letters
   // still get an order. The byte C3 is -61 as a signed value and so comes before "a", which is
   // 97.
   const struct {
      const char *a, *b;
      int order;
   } cases[] = {
      {"", "", 0},           {"0", "", 0},       {"1.0.0", "1", 0},   {"01.2", "1.2", 0}, {"1.10", "1.9", 1},
      {"2", "10", -1},       {"1.2.3", "1.2.4", -1}, {"1.2", "1.2.0.1", -1}, {"a", "b", -1}, {"1a", "1b", -1},
      {"\xC3", "a", -1},  // bytes compare as signed values
      {"7.1", "7", 1},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.order, CompareVersionStrings(c.a, c.b)) << c.a << " vs " << c.b;
      // Swapping the arguments must flip the sign, so each row also tests the opposite order.
      EXPECT_EQ(-c.order, CompareVersionStrings(c.b, c.a)) << c.b << " vs " << c.a;
   }
}

TEST(ServiceUtils, SessionTypeFollowsXdgSessionTypeThenWaylandDisplay)
{
   // Either sign is enough for Wayland: a type of exactly "wayland", or a display name. "Wayland"
   // with a capital does not count, so that row turns on the display alone.
   const struct {
      const char *type, *display;
      bool nonWayland;
   } cases[] = {
      {nullptr, nullptr, true}, {nullptr, "wayland-0", false}, {"x11", nullptr, true},
      {"x11", "wayland-0", false}, {"wayland", nullptr, false}, {"Wayland", nullptr, true},
      {"Wayland", "wayland-0", false},
   };
   for (const auto &c : cases) {
      // A fresh ScopedEnv per row keeps one row's variables out of the next.
      ScopedEnv env;
      env.Set("XDG_SESSION_TYPE", c.type);
      env.Set("WAYLAND_DISPLAY", c.display);
      EXPECT_EQ(c.nonWayland, IsNonWaylandSession()) << (c.type ? c.type : "-") << " " << (c.display ? c.display : "-");
   }
}

TEST(ServiceUtils, DeleteDirectoryRemovesTheTreeButNotWhatALinkPointsTo)
{
   ScratchDir dir;
   mkdir(dir.Join("outside").c_str(), 0755);
   std::ofstream(dir.Join("outside/keep")) << "keep";
   mkdir(dir.Join("tree").c_str(), 0755);
   mkdir(dir.Join("tree/sub").c_str(), 0755);
   std::ofstream(dir.Join("tree/sub/file")) << "x";
   // One link lies inside the tree and the other is itself the path to delete; both lead to the
   // same outside directory, whose file must survive both deletions.
   ASSERT_EQ(0, symlink(dir.Join("outside").c_str(), dir.Join("tree/link").c_str()));
   ASSERT_EQ(0, symlink(dir.Join("outside").c_str(), dir.Join("toplink").c_str()));
   LogCapture log;
   EXPECT_TRUE(DeleteDirectory(dir.Join("tree")));
   EXPECT_TRUE(DeleteDirectory(dir.Join("toplink")));
   EXPECT_NE(0, access(dir.Join("tree").c_str(), F_OK));
   EXPECT_EQ("keep", dir.ReadFile("outside/keep"));
   EXPECT_TRUE(Logged(log, "DeleteDirectory: Deleted directory (" + dir.Join("tree") + ") successfully"));
   // A path that does not exist counts as deleted and is logged differently.
   EXPECT_TRUE(DeleteDirectory(dir.Join("missing")));
   EXPECT_TRUE(Logged(log, "DeleteDirectory: Directory (" + dir.Join("missing") + ") doesn't exist"));
   // A file in the way of the path's parent is a failure.
   EXPECT_FALSE(DeleteDirectory(dir.Join("outside/keep/below")));
   EXPECT_TRUE(Logged(log, "DeleteDirectory failed(")) << log.Text();
}

TEST(ServiceUtils, HomeDirectoryFromHomeOrThePasswordEntry)
{
   ScopedEnv env;
   env.Set("HOME", "/srv/me");
   EXPECT_EQ("/srv/me", GetUserHomeDirectory());
   // An empty HOME is not treated like an unset one: it gives "/home/" with no name, and the
   // password entry is not used.
   env.Set("HOME", "");
   EXPECT_EQ("/home/", GetUserHomeDirectory());
   env.Set("HOME", nullptr);
   struct passwd *entry = getpwuid(geteuid());
   ASSERT_NE(nullptr, entry);
   // With HOME unset the password entry of the effective user decides; if its directory is missing
   // or empty, "/home/" and the user name take its place.
   std::string expected = entry->pw_dir != nullptr && *entry->pw_dir != '\0' ? entry->pw_dir
                                                                             : std::string("/home/") + entry->pw_name;
   EXPECT_EQ(expected, GetUserHomeDirectory());
}

TEST(ServiceUtils, ConstantAnswersAndTheOsName)
{
   EXPECT_EQ(1, AlwaysTrue());
   EXPECT_EQ(0, AlwaysFalse());
   LogCapture log;
   EXPECT_TRUE(EnableProxy(true, false));
   // The flags are logged as numbers, true as 1 and false as 0.
   EXPECT_TRUE(Logged(log, "] = EnableProxy: enable = 1, notify = 0\n"));
   EXPECT_FALSE(GetAgentOsVersion().empty());
}

}  // namespace
