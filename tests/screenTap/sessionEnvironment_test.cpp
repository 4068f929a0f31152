/*
 * The sound library's PulseAudio and ALSA backends, which the agent does not
 * select, under the environment the agent gives the session's libraries: in
 * a child that starts as the agent does (inheritedEnvironment), switches to
 * the session user and enters the session's environment, with a planted home
 * (PlantedHome). Neither reads the user's configuration; the PulseAudio
 * client still talks to the user's own daemon over its socket in the
 * session's runtime folder, and never starts one when none runs.
 */
#include "screenTap/sessionEnvironment.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "screenTap/inheritedEnvironment.h"
#include "screenTap/userSwitch.h"
#include "soundlib/soundLib.h"
#include "support/plantedHome.h"
#include "support/pulseServer.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"
#include "support/sessionAccount.h"

namespace {

const SoundStreamParams kMonitor = {48000, 16, 16, 2, RECORD_MONITOR, SOUND_FORMAT_S16_LE, 0};
const SoundStreamParams kRecord = {48000, 16, 16, 2, RECORD, SOUND_FORMAT_S16_LE, 0};
// Guards against a hang only.
const auto kDataWait = std::chrono::seconds(30);

std::atomic<uint64_t> recorded{0};

void
CountRecorded(uint32_t kind, void *data, uint64_t, void *)
{
   if (kind == SOUND_EVENT_DATA && data != nullptr) {
      recorded += static_cast<SoundBuffer *>(data)->size;
   }
}

/* The child's steps; each failure exits with its own status, and a message on standard error. */
enum ChildStatus {
   CHILD_OK = 0,
   CHILD_NO_SWITCH = 10,
   CHILD_NO_SESSION_ENVIRONMENT,
   CHILD_NO_PULSE_BACKEND,
   CHILD_NO_PULSE_DATA,
   CHILD_PULSE_WITHOUT_SERVER,
};

/* As the agent: start-up's environment, the switch, the session's environment. */
void
BecomeTheSessionUser(const SessionAccount &account, const std::string &runtimeDir)
{
   std::string changes;
   if (!InheritedEnvironment_Clear(&changes) || !UserSwitch_To(account.Uid())) {
      _exit(CHILD_NO_SWITCH);
   }
   if (!SessionEnvironment_Enter("unix:path=" + runtimeDir + "/bus", runtimeDir)) {
      _exit(CHILD_NO_SESSION_ENVIRONMENT);
   }
}

/* A capture stream of the ALSA backend on the default device: it opens the device, whatever it is. */
void
OpenAlsaDefault()
{
   SoundBackend *backend = SoundLib_CreateBackendMulti(SOUND_API_ALSA, nullptr);
   if (backend == nullptr) {
      return;   // no libasound: nothing that could read a configuration
   }
   SoundStream *stream = nullptr;
   if (SoundLib_CreateSyncSoundStreamNoLock(backend, &kRecord, 96000, 1, CountRecorded, nullptr, &stream)) {
      SoundLib_DestroySoundStream(stream);
   }
   SoundLib_DestroyBackend(backend);
}

/* A monitor stream of the PulseAudio backend that must deliver data, or a backend that must not come. */
void
RecordFromPulse(bool serverRuns)
{
   SoundBackend *backend = SoundLib_CreateBackendMulti(SOUND_API_PULSE, nullptr);
   if (!serverRuns) {
      _exit(backend == nullptr || backend->ops->getApi(backend) != SOUND_API_PULSE ? CHILD_OK
                                                                                  : CHILD_PULSE_WITHOUT_SERVER);
   }
   if (backend == nullptr || backend->ops->getApi(backend) != SOUND_API_PULSE) {
      fprintf(stderr, "no PulseAudio backend for the user's own daemon\n");
      _exit(CHILD_NO_PULSE_BACKEND);
   }
   SoundStream *stream = nullptr;
   if (!SoundLib_CreateSyncSoundStreamNoLock(backend, &kMonitor, 96000, 1, CountRecorded, nullptr, &stream) ||
       !SoundLib_StartSoundStream(stream)) {
      _exit(CHILD_NO_PULSE_DATA);
   }
   auto deadline = std::chrono::steady_clock::now() + kDataWait;
   while (recorded.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   SoundLib_StopSoundStream(stream);
   SoundLib_DestroySoundStream(stream);
   SoundLib_DestroyBackend(backend);
   _exit(recorded.load() > 0 ? CHILD_OK : CHILD_NO_PULSE_DATA);
}

TEST(SessionEnvironmentTest, SoundLibraryBackendsReadNoneOfTheUsersConfiguration)
{
   SessionAccount account;
   SKIP_UNLESS_SESSION_ACCOUNT(account);
   PlantedHome planted(account, QV_RAN_MARKER);
   ScratchDir session;
   const std::string runtimeDir = session.Join("runtime");
   PulseServer pulse(session.Path(), "runtime/pulse/native");
   pulse.RunAs(account.Uid());
   ASSERT_TRUE(pulse.Start()) << "the session user's PulseAudio did not come up; see " << session.Path();

   struct Case {
      const char *label;
      std::vector<std::string> env;
      std::vector<std::string> unset;
      bool serverRuns;
   } cases[] = {
      {"HOME unset, the user's daemon runs", {}, {"HOME", "XDG_CONFIG_HOME"}, true},
      {"HOME the user's, the user's daemon runs", {"HOME=" + account.Home()}, {"XDG_CONFIG_HOME"}, true},
      {"HOME unset, no daemon", {}, {"HOME", "XDG_CONFIG_HOME"}, false},
      {"HOME the user's, no daemon", {"HOME=" + account.Home()}, {"XDG_CONFIG_HOME"}, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      if (!c.serverRuns) {
         pulse.Stop();
      }
      ChildResult result = RunInChild([&] {
         for (const std::string &name : c.unset) {
            unsetenv(name.c_str());
         }
         for (const std::string &entry : c.env) {
            putenv(const_cast<char *>(entry.c_str()));
         }
         BecomeTheSessionUser(account, runtimeDir);
         OpenAlsaDefault();
         RecordFromPulse(c.serverRuns);
      });
      EXPECT_TRUE(result.exited && result.exitStatus == CHILD_OK)
         << "status " << result.exitStatus << ", signal " << result.signal << "\n" << result.err;
      EXPECT_EQ(planted.TakeMarkers(), "") << "a library took the user's configuration";
   }
}

/*
 * Start-up keeps one entry of each name, so that a program it runs (through
 * a shell, which may take the last entry) sees what the agent set, and takes
 * out what a shell or glibc would read as code or a file: a shell function,
 * shell options, a time zone given as a file or a time-zone folder.
 */
TEST(SessionEnvironmentTest, StartUpLeavesOneEntryOfEachNameAndNoShellCodeOrTimeZoneFile)
{
   ScratchDir user;
   const std::string planted = user.Path();
   ChildResult result = RunInChild([&] {
      std::vector<std::string> entries = {
         "PATH=/usr/bin:/bin", "PATH=" + planted, "HOME=/", "HOME=" + planted, "LANG=C.UTF-8", "LANG=xx",
         "BASH_FUNC_cut%%=() { touch " + planted + "/ran; }", "SHELLOPTS=xtrace", "TZDIR=" + planted,
         "TZ=" + planted + "/zone", "KEPT=1"};
      std::vector<char *> block;
      for (std::string &entry : entries) {
         block.push_back(entry.data());
      }
      block.push_back(nullptr);
      environ = block.data();
      std::string changes;
      if (!InheritedEnvironment_Clear(&changes)) {
         printf("failed: %s", changes.c_str());
         return;
      }
      for (char **entry = environ; *entry != nullptr; entry++) {
         printf("%s\n", *entry);
      }
   });
   ASSERT_TRUE(result.exited && result.exitStatus == 0) << result.err;
   std::vector<std::string> seen;
   std::istringstream lines(result.out);
   for (std::string line; std::getline(lines, line);) {
      seen.push_back(line.substr(0, line.find('=')) == "HOME" ? "HOME" : line);
   }
   std::sort(seen.begin(), seen.end());
   const std::vector<std::string> expected = {"HOME", "KEPT=1", "LANG=C.UTF-8", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
   EXPECT_EQ(seen, expected) << result.out;
   // A time zone by its name stays.
   ChildResult zone = RunInChild([] {
      setenv("TZ", "Europe/Paris", 1);
      std::string changes;
      InheritedEnvironment_Clear(&changes);
      printf("%s", getenv("TZ") != nullptr ? getenv("TZ") : "");
   });
   EXPECT_EQ(zone.out, "Europe/Paris");
}

}  // namespace
