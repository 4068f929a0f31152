/*
 * The parent link, run as the real binary under the test parent: connecting,
 * the ways the link ends, capture starts against the session files and the
 * user switch, and the audio commands (no audio server is reachable, so an
 * audio start runs all its attempts and fails).
 */
#include <dirent.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/childProcess.h"
#include "support/liveEnvironment.h"
#include "support/privilegedTest.h"
#include "support/scratchDir.h"
#include "support/testParent.h"

namespace {

// A guard against a hang only: on a machine loaded at several times its cores an agent takes seconds to start.
const int kRecordWaitMs = 60000;
const int kExitWaitMs = 15000;
const char kUnrecoverable[] = "An unrecoverable error occurred in remote routine";
const char kCaptureStartError[] = "Failed to start capture event thread";

RemoteMessage
CaptureStart(const char *connector = "Meta-0")
{
   RemoteMessage start = RemoteMessage_Make(REMOTE_CAPTURE_START);
   snprintf(start.connector, sizeof start.connector, "%s", connector);
   return start;
}

/* A running agent in user mode whose audio connection is up. */
void
StartUserAgent(TestParent &parent)
{
   ASSERT_TRUE(parent.Listen());
   ASSERT_TRUE(parent.Start());
   ASSERT_TRUE(parent.WaitForType(PARENT_CONTROL, REMOTE_INFO_USER, kRecordWaitMs));
   ASSERT_TRUE(parent.WaitForType(PARENT_AUDIO, REMOTE_AUDIO_HANDSHAKE, kRecordWaitMs));
}

/*
 * The agent's environment as it is now into *live; empty, or why it cannot be
 * read here. Reading another process's memory is a trace: a container's root
 * may lack the right, and Yama's ptrace_scope 3 refuses it to everyone.
 */
std::string
ReadLiveEnvironment(pid_t pid, std::vector<std::string> *live)
{
   if (LiveEnvironment(pid, live)) {
      return "";
   }
   const bool yamaRefuses = ReadWholeFile("/proc/sys/kernel/yama/ptrace_scope").rfind("3", 0) == 0;
   if (!HoldsCapability(CAP_SYS_PTRACE) || yamaRefuses) {
      return std::string("this process may not read the agent's memory here: ") +
             (yamaRefuses ? "Yama's ptrace_scope is 3" : "it lacks CAP_SYS_PTRACE");
   }
   ADD_FAILURE() << "the agent's environment could not be read";
   return "unreadable";
}

/* The answer to the skip-th capture start: the echoed record or an error record. */
ParentRecord
CaptureAnswer(TestParent &parent, size_t answered)
{
   ParentRecord answer = {};
   parent.WaitFor(
      [&](const std::vector<ParentRecord> &records) {
         size_t seen = 0;
         for (const ParentRecord &record : records) {
            if (record.channel == PARENT_CONTROL &&
                (record.message.type == REMOTE_CAPTURE_START || record.message.type == REMOTE_ERROR) &&
                seen++ == answered) {
               answer = record;
               return true;
            }
         }
         return false;
      },
      kRecordWaitMs);
   return answer;
}

int
CountThreadsNamed(pid_t pid, const std::string &name)
{
   int count = 0;
   std::string tasks = "/proc/" + std::to_string(pid) + "/task";
   for (const std::string &task : DirectoryEntries(tasks)) {
      std::ifstream comm(tasks + "/" + task + "/comm");
      std::string text;
      std::getline(comm, text);
      count += text == name;
   }
   return count;
}

TEST(RemoteLinkTest, ConnectsToAParentThatListensLateAndGivesUpOnNone)
{
   SKIP_UNLESS_ROOT();
   {
      TestParent late;
      late.ListenAfter(500);
      ASSERT_TRUE(late.Start());
      EXPECT_TRUE(late.WaitForType(PARENT_CONTROL, REMOTE_INFO_USER, kRecordWaitMs));
      ASSERT_TRUE(late.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)));
      EXPECT_EQ(AgentExitCode(late.WaitExit(kExitWaitMs)), 0);
   }
   TestParent none;
   auto began = std::chrono::steady_clock::now();
   ASSERT_TRUE(none.Start());
   EXPECT_EQ(AgentExitCode(none.WaitExit(kExitWaitMs)), 1);
   // Ten attempts 100 ms apart: about a second, not at once and not for long.
   auto took = std::chrono::steady_clock::now() - began;
   EXPECT_GE(took, std::chrono::milliseconds(800));
   EXPECT_NE(none.LogText().find("ScreenTapRemote: Failed to connect to socket:"), std::string::npos);
}

TEST(RemoteLinkTest, EndOfFileOrAnUnknownRecordEndsWithTheErrorRecordAndStatusOne)
{
   SKIP_UNLESS_ROOT();
   struct Case {
      const char *label;
      bool endOfFile;
      uint32_t type;
   } cases[] = {
      {"end of file", true, 0},
      {"greeter info", false, REMOTE_INFO_GREETER},
      {"user info", false, REMOTE_INFO_USER},
      {"logout", false, REMOTE_LOGOUT},
      {"audio start on the control socket", false, REMOTE_AUDIO_START},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      TestParent parent;
      StartUserAgent(parent);
      if (c.endOfFile) {
         parent.Disconnect(PARENT_CONTROL);
      } else {
         ASSERT_TRUE(parent.Send(PARENT_CONTROL, RemoteMessage_Make((RemoteCommand)c.type)));
      }
      ParentRecord error;
      ASSERT_TRUE(parent.WaitForType(PARENT_CONTROL, REMOTE_ERROR, kRecordWaitMs, &error));
      EXPECT_STREQ(error.message.errorText, kUnrecoverable);
      EXPECT_EQ(error.message.errorCode, -1);
      EXPECT_EQ(AgentExitCode(parent.WaitExit(kExitWaitMs)), 1);
   }
}

TEST(RemoteLinkTest, StopEndsWithZeroWithOrWithoutACaptureAndInputBeforeACaptureChangesNothing)
{
   SKIP_UNLESS_ROOT();
   for (bool capturing : {false, true}) {
      SCOPED_TRACE(capturing ? "capturing" : "idle");
      TestParent parent;
      StartUserAgent(parent);
      if (capturing) {
         ASSERT_TRUE(parent.WriteSessionFiles("0"));
         ASSERT_TRUE(parent.Send(PARENT_CONTROL, CaptureStart()));
         ParentRecord reply = CaptureAnswer(parent, 0);
         ASSERT_EQ(reply.message.type, REMOTE_CAPTURE_START);
         EXPECT_EQ(reply.message.status, CAPTURE_START_OK);
         // The thread names itself once it runs, which may be after the reply.
         EXPECT_TRUE(WaitUntil(kRecordWaitMs, [&] {
            return CountThreadsNamed(parent.ChildPid(), "screenTap-captu") == 1;
         }));
      } else {
         RemoteMessage mouse = RemoteMessage_Make(REMOTE_MOUSE_EVENT);
         mouse.pointerX = 10;
         mouse.buttonMask = 1;
         ASSERT_TRUE(parent.Send(PARENT_CONTROL, mouse));
         RemoteMessage key = RemoteMessage_Make(REMOTE_KEY_EVENT);
         key.scanCode = 30;
         key.keyPressed = 1;
         ASSERT_TRUE(parent.Send(PARENT_CONTROL, key));
      }
      ASSERT_TRUE(parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)));
      EXPECT_EQ(AgentExitCode(parent.WaitExit(kExitWaitMs)), 0);
      std::string log = parent.LogText();
      if (!capturing) {
         EXPECT_NE(log.find("Absolute pointer device not initialized"), std::string::npos) << log;
         EXPECT_NE(log.find("Keyboard device not initialized"), std::string::npos) << log;
      }
      EXPECT_NE(log.find("REMOTE_STOP processed, exiting remote routine cleanly"), std::string::npos);
      for (const ParentRecord &record : parent.Records()) {
         EXPECT_NE(record.message.type, REMOTE_ERROR) << record.message.errorText;
      }
   }
}

/*
 * One agent answers a series of failing capture starts, one per broken
 * session file, each with its status as the error code, and then starts the
 * capture once the files are sound.
 */
TEST(RemoteLinkTest, CaptureStartRefusesUnsafeOrBrokenSessionFilesAndSucceedsOnRetry)
{
   SKIP_UNLESS_ROOT();
   struct Case {
      const char *label;
      SessionFileKind kind;
      bool missing;
      SessionFileSpec spec;
      uint32_t code;
   } cases[] = {
      {"bus address missing", SESSION_DBUS_ADDRESS, true, {}, CAPTURE_START_NO_DBUS_ADDRESS},
      {"bus address a link", SESSION_DBUS_ADDRESS, false, {"unix:path=/x\n", 0, 0644, true}, 2},
      {"bus address group-writable", SESSION_DBUS_ADDRESS, false, {"unix:path=/x\n", 0, 0664, false}, 2},
      {"bus address not root's", SESSION_DBUS_ADDRESS, false, {"unix:path=/x\n", 65534, 0644, false}, 2},
      {"bus address empty", SESSION_DBUS_ADDRESS, false, {"", 0, 0644, false}, 2},
      {"runtime folder missing", SESSION_XDG_RUNTIME, true, {}, CAPTURE_START_NO_XDG_RUNTIME_DIR},
      {"runtime folder a link", SESSION_XDG_RUNTIME, false, {"/run/x\n", 0, 0644, true}, 3},
      {"runtime folder other-writable", SESSION_XDG_RUNTIME, false, {"/run/x\n", 0, 0646, false}, 3},
      {"runtime folder not root's", SESSION_XDG_RUNTIME, false, {"/run/x\n", 65534, 0644, false}, 3},
      {"uid missing", SESSION_UID, true, {}, CAPTURE_START_NO_UID},
      {"uid a link", SESSION_UID, false, {"0\n", 0, 0644, true}, 4},
      {"uid group-writable", SESSION_UID, false, {"0\n", 0, 0620, false}, 4},
      {"uid not root's", SESSION_UID, false, {"0\n", 65534, 0644, false}, 4},
      {"uid with a letter", SESSION_UID, false, {"12a\n"}, 4},
      {"uid empty line", SESSION_UID, false, {"\n"}, 4},
      {"uid negative", SESSION_UID, false, {"-1\n"}, 4},
      {"uid after a blank", SESSION_UID, false, {" 7\n"}, 4},
      {"uid that means unchanged", SESSION_UID, false, {"4294967295\n"}, 4},
      {"uid beyond 32 bits", SESSION_UID, false, {"42949672950\n"}, 4},
      {"uid of no account", SESSION_UID, false, {"4294967294\n"}, CAPTURE_START_FAILED},
   };
   TestParent parent;
   ASSERT_TRUE(parent.StartSessionBus());
   StartUserAgent(parent);
   size_t answered = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      ASSERT_TRUE(parent.WriteSessionFiles("0"));
      if (c.missing) {
         parent.RemoveSessionFile(c.kind);
      } else {
         ASSERT_TRUE(parent.WriteSessionFile(c.kind, c.spec));
      }
      ASSERT_TRUE(parent.Send(PARENT_CONTROL, CaptureStart()));
      ParentRecord answer = CaptureAnswer(parent, answered++);
      ASSERT_EQ(answer.message.type, REMOTE_ERROR);
      EXPECT_STREQ(answer.message.errorText, kCaptureStartError);
      EXPECT_EQ(answer.message.errorCode, (int32_t)c.code);
   }
   // Digits and a CR LF line end are a uid.
   ASSERT_TRUE(parent.WriteSessionFiles("0\r"));
   RemoteMessage start = CaptureStart("DP-1");
   start.pointerX = 77;   // a field the reply must echo untouched
   ASSERT_TRUE(parent.Send(PARENT_CONTROL, start));
   ParentRecord reply = CaptureAnswer(parent, answered++);
   ASSERT_EQ(reply.message.type, REMOTE_CAPTURE_START);
   RemoteMessage expected = RemoteMessage_MakeReply(start, CAPTURE_START_OK);
   EXPECT_EQ(memcmp(&reply.message, &expected, sizeof expected), 0);

   // A second start is refused; the first capture goes on.
   ASSERT_TRUE(parent.Send(PARENT_CONTROL, CaptureStart()));
   ParentRecord second = CaptureAnswer(parent, answered++);
   ASSERT_EQ(second.message.type, REMOTE_ERROR);
   EXPECT_EQ(second.message.errorCode, (int32_t)CAPTURE_START_FAILED);
   // "captureEvent" and, once the bus is up, its "capture": one of each (the names share 15 characters).
   // A thread bears its creator's name until it names itself, so the count waits for the capture thread's
   // own first line: the session thread, new, would count as a second "captureEvent" before.
   EXPECT_TRUE(WaitUntil(kRecordWaitMs, [&] { return parent.LogText().find("\"capture\" tid") != std::string::npos; }));
   EXPECT_TRUE(WaitUntil(kRecordWaitMs, [&] { return CountThreadsNamed(parent.ChildPid(), "screenTap-captu") == 2; }));
   usleep(200 * 1000);
   EXPECT_EQ(CountThreadsNamed(parent.ChildPid(), "screenTap-captu"), 2);
   ASSERT_TRUE(parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)));
   EXPECT_EQ(AgentExitCode(parent.WaitExit(kExitWaitMs)), 0);
}

/* The "Uid:", "Gid:" and "Groups:" lines of every task of the process. */
std::vector<std::string>
TaskCredentials(pid_t pid)
{
   std::vector<std::string> lines;
   std::string tasks = "/proc/" + std::to_string(pid) + "/task";
   for (const std::string &task : DirectoryEntries(tasks)) {
      std::ifstream status(tasks + "/" + task + "/status");
      std::string line;
      std::string found;
      while (std::getline(status, line)) {
         if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 || line.rfind("Groups:", 0) == 0) {
            std::istringstream words(line);
            std::string word;
            std::string normal;
            while (words >> word) {
               normal += (normal.empty() ? "" : " ") + word;
            }
            found += normal + "\n";
         }
      }
      lines.push_back(task + ": " + found);
   }
   return lines;
}

TEST(RemoteLinkTest, CaptureStartSwitchesEveryThreadToTheSessionUser)
{
   SKIP_UNLESS_ROOT();
   struct passwd *nobody = getpwnam("nobody");
   ASSERT_NE(nobody, nullptr);
   std::string uid = std::to_string(nobody->pw_uid);
   std::string gid = std::to_string(nobody->pw_gid);

   TestParent parent;
   StartUserAgent(parent);
   ASSERT_TRUE(parent.WriteSessionFiles(uid));
   ASSERT_TRUE(parent.Send(PARENT_CONTROL, CaptureStart()));
   ParentRecord reply = CaptureAnswer(parent, 0);
   ASSERT_EQ(reply.message.type, REMOTE_CAPTURE_START);
   EXPECT_EQ(reply.message.status, CAPTURE_START_OK);

   std::string expected = "Uid: " + uid + " " + uid + " " + uid + " " + uid + "\nGid: " + gid + " " + gid + " " +
                          gid + " " + gid + "\nGroups: " + gid + "\n";
   std::vector<std::string> tasks = TaskCredentials(parent.ChildPid());
   EXPECT_GE(tasks.size(), 2u) << "the main thread and captureEvent";
   for (const std::string &task : tasks) {
      EXPECT_EQ(task.substr(task.find(": ") + 2), expected) << task;
   }

   ASSERT_TRUE(parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)));
   EXPECT_EQ(AgentExitCode(parent.WaitExit(kExitWaitMs)), 0);
}

/*
 * The session's bus address and runtime folder enter the agent's environment
 * only once it runs as the session's user: after a failed switch it is still
 * root, and must not find that user's bus and sound server through them. With
 * them come home folders of no one's, so that the session's libraries read no
 * configuration of the user's. The environment is read as the agent reads it
 * now (a setenv never shows in /proc/PID/environ, which keeps the block the
 * agent started with).
 */
TEST(RemoteLinkTest, SessionEnvironmentIsSetOnlyAfterASuccessfulSwitch)
{
   SKIP_UNLESS_ROOT();
   struct passwd *nobody = getpwnam("nobody");
   ASSERT_NE(nobody, nullptr);
   struct Case {
      const char *label;
      uid_t uid;
      bool switches;
   } cases[] = {
      {"switch fails (no account)", UidWithoutAccount(), false},
      {"switch succeeds", nobody->pw_uid, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      TestParent parent;
      StartUserAgent(parent);
      ScratchDir session;
      const std::string busAddress = "unix:path=" + session.Join("bus");
      const std::string runtimeDir = session.Join("run");
      ASSERT_TRUE(parent.WriteSessionFiles(std::to_string(c.uid)));
      ASSERT_TRUE(parent.WriteSessionFile(SESSION_DBUS_ADDRESS, {busAddress + "\n"}));
      ASSERT_TRUE(parent.WriteSessionFile(SESSION_XDG_RUNTIME, {runtimeDir + "\n"}));
      ASSERT_TRUE(parent.Send(PARENT_CONTROL, CaptureStart()));
      ParentRecord answer = CaptureAnswer(parent, 0);
      ASSERT_EQ(answer.message.type, c.switches ? REMOTE_CAPTURE_START : REMOTE_ERROR);
      if (!c.switches) {
         ASSERT_EQ(answer.message.errorCode, (int32_t)CAPTURE_START_FAILED) << "the switch must fail";
      }

      std::vector<std::string> live;
      std::string whyNot = ReadLiveEnvironment(parent.ChildPid(), &live);
      if (!whyNot.empty()) {
         GTEST_SKIP() << whyNot;
      }
      std::vector<std::string> starting = StartingEnvironment(parent.ChildPid());
      ASSERT_FALSE(starting.empty());
      // The session's libraries find the user's daemons by the session files and no configuration folder of the
      // user's; a process that stayed root keeps what start-up left it.
      const std::pair<const char *, std::string> sessionValues[] = {
         {"DBUS_SESSION_BUS_ADDRESS", busAddress},
         {"XDG_RUNTIME_DIR", runtimeDir},
         {"HOME", "/nonexistent"},
         {"XDG_CONFIG_HOME", "/nonexistent"},
         {"PULSE_CLIENTCONFIG", "/etc/pulse/client.conf"},
      };
      for (const auto &[name, sessionValue] : sessionValues) {
         SCOPED_TRACE(name);
         std::optional<std::string> value = EnvironmentValue(live, name);
         if (c.switches) {
            EXPECT_EQ(value, sessionValue);
         } else {
            EXPECT_EQ(value, EnvironmentValue(starting, name)) << "root took the session's value";
         }
      }

      ASSERT_TRUE(parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)));
      EXPECT_EQ(AgentExitCode(parent.WaitExit(kExitWaitMs)), 0);
   }
}

/*
 * The parent passes on variables that name code, programs and configuration
 * for the libraries the agent calls, and a home and a PATH of a user's: none
 * is left once the agent has started, PATH is the system's and HOME root's.
 */
TEST(RemoteLinkTest, StartUpKeepsNoneOfTheParentsVariablesThatNameCodeOrConfiguration)
{
   SKIP_UNLESS_ROOT();
   struct passwd *nobody = getpwnam("nobody");
   ASSERT_NE(nobody, nullptr);
   ScratchDir user;
   ASSERT_EQ(chown(user.Path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
   const std::vector<std::string> passed = {
      "PIPEWIRE_MODULE_DIR", "SPA_PLUGIN_DIR", "PULSE_BINARY", "ALSA_CONFIG_PATH", "LADSPA_PATH",
      "GIO_EXTRA_MODULES", "GSETTINGS_SCHEMA_DIR", "G_DBUS_COOKIE_SHA1_KEYRING_DIR", "DBUS_STARTER_ADDRESS",
      "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "GCONV_PATH", "LOCPATH", "ICU_DATA", "BASH_ENV", "ENV"};
   std::vector<std::string> env = {"HOME=" + user.Path(), "PATH=" + user.Path() + ":/usr/bin:/bin"};
   for (const std::string &name : passed) {
      env.push_back(name + "=" + user.Path());
   }
   TestParent parent;
   ASSERT_TRUE(parent.Listen());
   ASSERT_TRUE(parent.Start(env));
   ASSERT_TRUE(parent.WaitForType(PARENT_AUDIO, REMOTE_AUDIO_HANDSHAKE, kRecordWaitMs));

   std::vector<std::string> live;
   std::string whyNot = ReadLiveEnvironment(parent.ChildPid(), &live);
   if (!whyNot.empty()) {
      GTEST_SKIP() << whyNot;
   }
   for (const std::string &name : passed) {
      EXPECT_EQ(EnvironmentValue(live, name), std::nullopt) << name;
   }
   EXPECT_EQ(EnvironmentValue(live, "PATH"), "/usr/sbin:/usr/bin:/sbin:/bin");
   struct passwd *root = getpwuid(0);
   ASSERT_NE(root, nullptr);
   EXPECT_EQ(EnvironmentValue(live, "HOME"), std::string(root->pw_dir)) << "a home of nobody's";

   ASSERT_TRUE(parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)));
   EXPECT_EQ(AgentExitCode(parent.WaitExit(kExitWaitMs)), 0);
}

TEST(RemoteAudioTest, DeferredAudioSocketIsServedAndItsStartFailsAfterTenAttempts)
{
   SKIP_UNLESS_ROOT();
   TestParent parent;
   ASSERT_TRUE(parent.StartSessionBus());
   ASSERT_TRUE(parent.Listen());
   ASSERT_TRUE(parent.Start({"REMOTE_SESSION_WORKFLOW=greeter"}));
   ASSERT_TRUE(parent.WaitForType(PARENT_CONTROL, REMOTE_INFO_GREETER, kRecordWaitMs));
   ASSERT_FALSE(parent.Connected(PARENT_AUDIO));

   // A capture start that fails after it opened the audio socket leaves that socket served.
   ASSERT_TRUE(parent.WriteSessionFiles("4294967294"));
   ASSERT_TRUE(parent.Send(PARENT_CONTROL, CaptureStart()));
   ASSERT_TRUE(parent.WaitForType(PARENT_AUDIO, REMOTE_AUDIO_HANDSHAKE, kRecordWaitMs));
   ASSERT_EQ(CaptureAnswer(parent, 0).message.errorCode, (int32_t)CAPTURE_START_FAILED);
   ASSERT_TRUE(parent.Send(PARENT_AUDIO, RemoteMessage_Make((RemoteCommand)99)));
   EXPECT_TRUE(WaitUntil(kRecordWaitMs, [&] {
      return parent.LogText().find("ScreenTapRemote: Unexpected command 99 on audioFd") != std::string::npos;
   }));

   ASSERT_TRUE(parent.WriteSessionFiles("0"));
   ASSERT_TRUE(parent.Send(PARENT_CONTROL, CaptureStart()));
   ASSERT_EQ(CaptureAnswer(parent, 1).message.status, CAPTURE_START_OK);
   EXPECT_FALSE(parent.WaitForType(PARENT_AUDIO, REMOTE_AUDIO_HANDSHAKE, 200, nullptr, 1)) << "one audio socket";

   // Audio stop while idle answers nothing; the start on the deferred socket is served.
   ASSERT_TRUE(parent.Send(PARENT_AUDIO, RemoteMessage_Make(REMOTE_AUDIO_STOP)));
   auto began = std::chrono::steady_clock::now();
   ASSERT_TRUE(parent.Send(PARENT_AUDIO, RemoteMessage_Make(REMOTE_AUDIO_START)));
   ParentRecord reply;
   ASSERT_TRUE(parent.WaitForType(PARENT_AUDIO, REMOTE_AUDIO_START, 30000, &reply));
   auto took = std::chrono::steady_clock::now() - began;
   EXPECT_EQ(reply.message.status, CAPTURE_START_FAILED);
   // Nine pauses of 500 ms between the ten attempts.
   EXPECT_GE(took, std::chrono::milliseconds(4400));
   std::string log = parent.LogText();
   EXPECT_NE(log.find("Retrying PipeWire audio start (attempt 10/10)"), std::string::npos) << log;
   EXPECT_NE(log.find("Failed to start PipeWire audio after 10 attempts"), std::string::npos);
   size_t audioRecords = 0;
   for (const ParentRecord &record : parent.Records()) {
      audioRecords += record.channel == PARENT_AUDIO;
   }
   EXPECT_EQ(audioRecords, 2u) << "the handshake and the one reply";

   ASSERT_TRUE(parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)));
   EXPECT_EQ(AgentExitCode(parent.WaitExit(kExitWaitMs)), 0);
}

TEST(RemoteAudioTest, StopRecordAbortsAnAudioStartThatIsRetrying)
{
   SKIP_UNLESS_ROOT();
   TestParent parent;
   ASSERT_TRUE(parent.StartSessionBus());
   StartUserAgent(parent);
   ASSERT_TRUE(parent.StartCapture("0"));   // root records only for a session of root's own
   ASSERT_TRUE(parent.Send(PARENT_AUDIO, RemoteMessage_Make(REMOTE_AUDIO_START)));
   ASSERT_TRUE(WaitUntil(kRecordWaitMs, [&] {
      return parent.LogText().find("Retrying PipeWire audio start (attempt 2/10)") != std::string::npos;
   }));
   ASSERT_TRUE(parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)));
   ParentRecord reply;
   ASSERT_TRUE(parent.WaitForType(PARENT_AUDIO, REMOTE_AUDIO_START, kRecordWaitMs, &reply));
   EXPECT_EQ(reply.message.status, CAPTURE_START_FAILED);
   EXPECT_EQ(AgentExitCode(parent.WaitExit(kExitWaitMs)), 0);
   // Cut short: the attempts stop at the stop, whatever the time each took.
   const std::string log = parent.LogText();
   EXPECT_NE(log.find("Stop requested, aborting audio capture start"), std::string::npos);
   EXPECT_EQ(log.find("Failed to start PipeWire audio after 10 attempts"), std::string::npos) << log;
}

}  // namespace
