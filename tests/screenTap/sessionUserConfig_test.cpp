/*
 * The agent switched to a session user takes none of that user's
 * configuration into its process: the user's home holds files that name code
 * for every library the agent might read configuration with (PlantedHome),
 * and none leaves its marker. The capture and the audio still come from the
 * user's own desktop (a bus, PipeWire and Mutter of the user's), with the
 * agent started as its parent may start it: HOME unset, or the user's HOME
 * and PATH passed on.
 */
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "screenTap/remoteMessage.h"
#include "support/plantedHome.h"
#include "support/sessionAccount.h"
#include "support/testParent.h"
#include "support/waylandRig.h"

namespace {

// Guards against a hang only: a loaded machine takes seconds to start the agent and the desktop.
const int kRecordWaitMs = 60000;
const int kExitWaitMs = 15000;

size_t
CountOf(const std::vector<ParentRecord> &records, ParentChannel channel, uint32_t type)
{
   size_t count = 0;
   for (const ParentRecord &record : records) {
      count += record.channel == channel && record.message.type == type;
   }
   return count;
}

TEST(SessionUserConfigTest, CaptureAndAudioComeAndNoneOfTheUsersConfigurationIsTaken)
{
   SessionAccount account;
   SKIP_UNLESS_SESSION_ACCOUNT(account);
   PlantedHome planted(account, QV_RAN_MARKER);
   WaylandRig rig;
   rig.RunAs(account.Uid());
   ASSERT_TRUE(rig.Start()) << "the session user's desktop did not come up; logs in " << rig.Folder();
   ASSERT_TRUE(rig.StartColourBars(100));
   ASSERT_TRUE(rig.AddNullSink("qvsessionsink"));

   struct Case {
      const char *label;
      std::vector<std::string> env;
      std::vector<std::string> unset;
   } cases[] = {
      {"HOME and XDG_CONFIG_HOME unset", {}, {"HOME", "XDG_CONFIG_HOME"}},
      {"HOME and PATH are the session user's",
       {"HOME=" + account.Home(), "PATH=" + account.Home() + "/bin:/usr/bin:/bin"},
       {"XDG_CONFIG_HOME"}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      TestParent parent;
      ASSERT_TRUE(parent.Listen());
      ASSERT_TRUE(parent.Start(c.env, c.unset));
      ASSERT_TRUE(parent.WaitForType(PARENT_CONTROL, REMOTE_INFO_USER, kRecordWaitMs));
      ASSERT_TRUE(parent.WriteSessionFile(SESSION_DBUS_ADDRESS, {rig.BusAddress() + "\n"}));
      ASSERT_TRUE(parent.WriteSessionFile(SESSION_XDG_RUNTIME, {rig.RuntimeDir() + "\n"}));
      ASSERT_TRUE(parent.WriteSessionFile(SESSION_UID, {std::to_string(account.Uid()) + "\n"}));
      RemoteMessage start = RemoteMessage_Make(REMOTE_CAPTURE_START);
      snprintf(start.connector, sizeof start.connector, "Meta-0");
      ASSERT_TRUE(parent.Send(PARENT_CONTROL, start));
      ParentRecord reply;
      ASSERT_TRUE(parent.WaitForType(PARENT_CONTROL, REMOTE_CAPTURE_START, kRecordWaitMs, &reply))
         << parent.LogText();
      ASSERT_EQ(reply.message.status, CAPTURE_START_OK);

      EXPECT_TRUE(parent.WaitForType(PARENT_CONTROL, REMOTE_SCREEN_BUFFER, kRecordWaitMs))
         << "no frame; agent log:\n" << parent.LogText();
      ASSERT_TRUE(parent.Send(PARENT_AUDIO, RemoteMessage_Make(REMOTE_AUDIO_START)));
      ParentRecord audio;
      ASSERT_TRUE(parent.WaitForType(PARENT_AUDIO, REMOTE_AUDIO_START, kRecordWaitMs, &audio));
      EXPECT_EQ(audio.message.status, CAPTURE_START_OK) << parent.LogText();
      EXPECT_TRUE(parent.WaitFor(
         [](const std::vector<ParentRecord> &r) { return CountOf(r, PARENT_AUDIO, REMOTE_AUDIO_DATA) >= 5; },
         kRecordWaitMs))
         << "no audio; agent log:\n" << parent.LogText();

      ASSERT_TRUE(parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)));
      EXPECT_EQ(AgentExitCode(parent.WaitExit(kExitWaitMs)), 0) << parent.StderrText();
      EXPECT_EQ(planted.TakeMarkers(), "") << "the agent took the user's configuration";
   }
}

}  // namespace
