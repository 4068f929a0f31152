#include "screenTap/remoteAudio.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <math.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "screenTap/remoteContext.h"
#include "soundlib/sineCapture.h"
#include "soundlib/soundLib.h"
#include "soundlib/soundServerTest.h"
#include "support/childProcess.h"
#include "support/pipewireServer.h"
#include "support/privilegedTest.h"
#include "support/scratchDir.h"
#include "support/testParent.h"

namespace {

/* Bytes waiting on fd, without waiting for more. */
std::vector<uint8_t>
Pending(int fd)
{
   std::vector<uint8_t> bytes(65536);
   ssize_t got = recv(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
   bytes.resize(got > 0 ? (size_t)got : 0);
   return bytes;
}

/* Only a data event of a running stream with bytes in it reaches an open socket. */
TEST(RemoteAudioTest, SendAudioDataSendsOnlyDataOfARunningStream)
{
   int fds[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
   RemoteContext context;
   context.audioSocket.fd.store(fds[0]);
   uint8_t pcm[8] = {1, 2, 3, 4, 5, 6, 7, 8};

   struct Case {
      const char *label;
      uint32_t kind;
      bool running;
      bool withBuffer;
      void *bytes;
      uint64_t size;
      bool sent;
   } cases[] = {
      {"data", SOUND_EVENT_DATA, true, true, pcm, sizeof pcm, true},
      {"level event", SOUND_EVENT_LEVEL, true, true, pcm, sizeof pcm, false},
      {"error event", SOUND_EVENT_ERROR, true, true, pcm, sizeof pcm, false},
      {"audio not running", SOUND_EVENT_DATA, false, true, pcm, sizeof pcm, false},
      {"no buffer record", SOUND_EVENT_DATA, true, false, pcm, sizeof pcm, false},
      {"no bytes", SOUND_EVENT_DATA, true, true, nullptr, sizeof pcm, false},
      {"size 0", SOUND_EVENT_DATA, true, true, pcm, 0, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      context.audioRunning.store(c.running);
      SoundBuffer buffer = {c.bytes, c.size};
      SendAudioData(c.kind, c.withBuffer ? &buffer : nullptr, sizeof buffer, &context);
      std::vector<uint8_t> got = Pending(fds[1]);
      if (!c.sent) {
         EXPECT_TRUE(got.empty());
         continue;
      }
      ASSERT_EQ(got.size(), sizeof(RemoteAudioHeader) + sizeof pcm);
      RemoteAudioHeader expected = RemoteAudioHeader_Make(sizeof pcm);
      EXPECT_EQ(memcmp(got.data(), &expected, sizeof expected), 0);
      EXPECT_EQ(memcmp(got.data() + sizeof expected, pcm, sizeof pcm), 0);
   }

   // A closed socket takes nothing, and nothing breaks.
   context.audioRunning.store(true);
   context.audioSocket.fd.store(-1);
   SoundBuffer buffer = {pcm, sizeof pcm};
   SendAudioData(SOUND_EVENT_DATA, &buffer, sizeof buffer, &context);
   EXPECT_TRUE(Pending(fds[1]).empty());
   close(fds[0]);
   close(fds[1]);
}

/*
 * An error of the running stream is left to the main thread: the callback
 * only marks it and wakes audioFailedFd. An error while audio is not running
 * (a stream that is being stopped) wakes nobody.
 */
TEST(RemoteAudioTest, StreamErrorWakesTheMainThreadWhichStopsAudio)
{
   RemoteContext context;
   context.audioFailedFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
   ASSERT_GE(context.audioFailedFd, 0);
   uint32_t failed = 1;
   uint64_t count = 0;

   SendAudioData(SOUND_EVENT_ERROR, &failed, sizeof failed, &context);
   EXPECT_FALSE(context.audioFailed.load());
   EXPECT_LT(read(context.audioFailedFd, &count, sizeof count), 0);

   context.audioRunning.store(true);
   SendAudioData(SOUND_EVENT_ERROR, &failed, sizeof failed, &context);
   EXPECT_TRUE(context.audioFailed.load());
   EXPECT_TRUE(context.audioRunning.load()) << "the sound thread stops nothing itself";
   RemoteAudio_HandleFailure(&context);
   EXPECT_FALSE(context.audioRunning.load());
   EXPECT_FALSE(context.audioFailed.load());
   EXPECT_LT(read(context.audioFailedFd, &count, sizeof count), 0) << "the wake was taken";

   // A wake whose stream was stopped since leaves the audio that runs now alone.
   context.audioRunning.store(true);
   SendAudioData(SOUND_EVENT_ERROR, &failed, sizeof failed, &context);
   context.audioFailed.store(false);   // as RemoteAudio_Stop leaves it
   RemoteAudio_HandleFailure(&context);
   EXPECT_TRUE(context.audioRunning.load());
   close(context.audioFailedFd);
}

// A guard against a hang only: on a machine loaded at several times its cores an agent takes seconds to start.
const int kRecordWaitMs = 60000;

/*
 * The agent in user mode, run under the test parent against a PipeWire
 * daemon of the test's own whose default sink is a null sink; pw-play plays
 * a 1 kHz sine into it.
 */
class RemoteAudioPipewireTest : public SoundServerTest<PipewireServer, SOUND_API_PIPEWIRE> {
protected:
   void SetUp() override
   {
      SKIP_UNLESS_ROOT();
      SoundServerTest::SetUp();
   }

   /*
    * The agent records as root only for a session of root's own: a capture
    * start names uid 0 first, and the daemon's folder as the session's
    * runtime folder, where the agent finds its socket.
    */
   void StartAgent(TestParent &parent)
   {
      ASSERT_TRUE(parent.StartSessionBus());
      ASSERT_TRUE(parent.Listen());
      ASSERT_TRUE(parent.Start());
      ASSERT_TRUE(parent.WaitForType(PARENT_AUDIO, REMOTE_AUDIO_HANDSHAKE, kRecordWaitMs));
      parent.NameRuntimeDir(server->RuntimeDir());
      ASSERT_TRUE(parent.StartCapture("0"));
   }

   /* Sends REMOTE_AUDIO_START and answers the status of its reply (the answered-th so far). */
   uint32_t AudioStart(TestParent &parent, size_t answered)
   {
      ParentRecord reply = {};
      EXPECT_TRUE(parent.Send(PARENT_AUDIO, RemoteMessage_Make(REMOTE_AUDIO_START)));
      EXPECT_TRUE(parent.WaitForType(PARENT_AUDIO, REMOTE_AUDIO_START, 30000, &reply, answered));
      return reply.message.status;
   }

   static size_t Chunks(TestParent &parent)
   {
      size_t chunks = 0;
      for (const ParentRecord &record : parent.Records()) {
         chunks += record.channel == PARENT_AUDIO && record.message.type == REMOTE_AUDIO_DATA;
      }
      return chunks;
   }

   /* Whether a few more chunks arrive within the time. */
   static bool ChunksFlow(TestParent &parent, int timeoutMs)
   {
      size_t before = Chunks(parent);
      return WaitUntil(timeoutMs, [&] { return Chunks(parent) > before + 3; });
   }

   /* Waits until the last 200 ms of PCM the parent received hold the sine; its level and frequency. */
   static bool HearsTheSine(TestParent &parent, double *hertz, double *rms)
   {
      *hertz = *rms = 0;
      return WaitUntil(15000, [&] {
         std::vector<uint8_t> pcm = parent.AudioPcm();
         if (pcm.size() < 9600 * 4) {
            return false;
         }
         SineCapture capture;
         const int16_t *samples = reinterpret_cast<const int16_t *>(pcm.data());
         capture.samples.assign(samples, samples + pcm.size() / 2);
         capture.Measure(9600, hertz, rms);
         return *rms > 4000 && fabs(*hertz - 1000.0) < 30.0;
      });
   }

   /* Every record on the audio connection is the handshake, a start reply or a chunk with a sound header. */
   static void ExpectWellFramedAudio(TestParent &parent)
   {
      std::set<uint32_t> types;
      for (const ParentRecord &record : parent.Records()) {
         if (record.channel != PARENT_AUDIO) {
            continue;
         }
         types.insert(record.message.type);
         if (record.message.type == REMOTE_AUDIO_DATA) {
            RemoteAudioHeader expected = RemoteAudioHeader_Make(record.audio.byteCount);
            ASSERT_EQ(memcmp(&record.audio, &expected, sizeof expected), 0);
            ASSERT_GT(record.audio.byteCount, 0u);
            ASSERT_EQ(record.audio.byteCount % 4, 0u) << "whole stereo 16-bit frames";
         }
      }
      types.erase(REMOTE_AUDIO_HANDSHAKE);
      types.erase(REMOTE_AUDIO_START);
      types.erase(REMOTE_AUDIO_DATA);
      EXPECT_TRUE(types.empty()) << "a record of type " << *types.begin();
   }
};

TEST_F(RemoteAudioPipewireTest, ChunksCarryTheSinePlayedIntoTheDefaultSinkUntilAudioStops)
{
   TestParent parent;
   StartAgent(parent);
   ChildProcess player;
   ASSERT_TRUE(PlaySine(&player));
   ASSERT_EQ(AudioStart(parent, 0), CAPTURE_START_OK);
   double hertz, rms;
   EXPECT_TRUE(HearsTheSine(parent, &hertz, &rms)) << hertz << " Hz, rms " << rms;
   EXPECT_NEAR(16384 / sqrt(2.0), rms, 2000.0);
   EXPECT_EQ(AudioStart(parent, 1), CAPTURE_START_OK) << "already running";

   ASSERT_TRUE(parent.Send(PARENT_AUDIO, RemoteMessage_Make(REMOTE_AUDIO_STOP)));
   ASSERT_TRUE(WaitUntil(kRecordWaitMs, [&] {
      return parent.LogText().find("ScreenTapRemote: PipeWire audio capture stopped") != std::string::npos;
   }));
   EXPECT_FALSE(ChunksFlow(parent, 1000));
   ExpectWellFramedAudio(parent);
   ASSERT_TRUE(parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)));
   EXPECT_EQ(parent.WaitExit(15000), 0);
}

/*
 * The daemon goes away under a running capture: the stream's error stops
 * audio on the main thread, so the parent's next start makes a new stream on
 * the new daemon instead of answering "already running" with no data.
 */
TEST_F(RemoteAudioPipewireTest, AfterAPipewireRestartTheNextStartWorks)
{
   TestParent parent;
   StartAgent(parent);
   ASSERT_EQ(AudioStart(parent, 0), CAPTURE_START_OK);
   ASSERT_TRUE(ChunksFlow(parent, kRecordWaitMs));

   ASSERT_TRUE(server->Restart());
   ASSERT_TRUE(server->AddNullSink(kSoundNullSink));
   EXPECT_TRUE(WaitUntil(kRecordWaitMs, [&] {
      return parent.LogText().find("ScreenTapRemote: PipeWire audio stream failed") != std::string::npos;
   })) << parent.LogText();
   EXPECT_FALSE(ChunksFlow(parent, 1000));

   ChildProcess player;
   ASSERT_TRUE(PlaySine(&player));
   ASSERT_EQ(AudioStart(parent, 1), CAPTURE_START_OK);
   double hertz, rms;
   EXPECT_TRUE(HearsTheSine(parent, &hertz, &rms)) << hertz << " Hz, rms " << rms;
   ExpectWellFramedAudio(parent);
   ASSERT_TRUE(parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)));
   EXPECT_EQ(parent.WaitExit(15000), 0);
}


/*
 * A session user's own PipeWire daemon: run as uid (through setpriv) in a
 * runtime folder that uid owns (mode 0700), with pw-mon beside it, also as
 * that uid, writing down every client that connects with the credentials the
 * daemon read from its socket.
 */
class SessionUserPipewire {
public:
   explicit SessionUserPipewire(uid_t uid) : uid_(uid), runtimeDir_(dir_.Join("run")) {}

   bool Start()
   {
      // The user reaches its folder through the scratch folder.
      if (chmod(dir_.Path().c_str(), 0755) != 0 || mkdir(runtimeDir_.c_str(), 0700) != 0 ||
          chown(runtimeDir_.c_str(), uid_, uid_) != 0) {
         return false;
      }
      ChildSpawn spawn = Spawn(dir_.Join("pipewire.log"));
      if (!daemon_.Start(AsUser({"pipewire"}), spawn) ||
          !WaitUntil(kRecordWaitMs, [&] { return access((runtimeDir_ + "/pipewire-0").c_str(), F_OK) == 0; })) {
         return false;
      }
      spawn = Spawn(ClientsLog());
      // Line-buffered: a file would otherwise get pw-mon's lines only when its buffer fills.
      return monitor_.Start(AsUser({"stdbuf", "-oL", "pw-mon", "-N"}), spawn) &&
             WaitUntil(kRecordWaitMs, [&] { return CountClientsOf(uid_) > 0; });   // pw-mon's own
   }

   const std::string &RuntimeDir() const { return runtimeDir_; }

   /* How many clients of uid the daemon has had since pw-mon started. */
   int CountClientsOf(uid_t uid) const
   {
      std::string text = ReadWholeFile(ClientsLog());
      std::string line = "pipewire.sec.uid = \"" + std::to_string(uid) + "\"";
      int count = 0;
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
         count++;
      }
      return count;
   }

   /*
    * Connects one more client of the session user and waits until pw-mon saw
    * it: the daemon announces clients in the order they connected, so every
    * client before it that stayed has been written down too. (pw-mon writes a
    * client down once it has the client's details; one that is gone by then
    * is missed, so the marker stays until it is seen.)
    */
   bool SeenEveryClientSoFar()
   {
      int before = CountClientsOf(uid_);
      ChildProcess marker;
      return marker.Start(AsUser({"pw-mon", "-N"}), Spawn(dir_.Join("tools.log"))) &&
             WaitUntil(kRecordWaitMs, [&] { return CountClientsOf(uid_) > before; });
   }

private:
   std::vector<std::string> AsUser(std::vector<std::string> argv) const
   {
      std::string id = std::to_string(uid_);
      argv.insert(argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
      return argv;
   }

   ChildSpawn Spawn(const std::string &logPath) const
   {
      ChildSpawn spawn;
      spawn.env = {"XDG_RUNTIME_DIR=" + runtimeDir_, "PIPEWIRE_RUNTIME_DIR=" + runtimeDir_, "HOME=" + dir_.Path()};
      spawn.unsetEnv = {"PIPEWIRE_REMOTE", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"};
      spawn.stdoutPath = logPath;
      spawn.stderrPath = logPath;
      return spawn;
   }

   std::string ClientsLog() const { return dir_.Join("clients.log"); }

   ScratchDir dir_;
   uid_t uid_;
   std::string runtimeDir_;
   ChildProcess daemon_;
   ChildProcess monitor_;
};

/*
 * The agent runs as root, and the session belongs to another user, whose own
 * PipeWire listens in the runtime folder: the agent stays root after a switch
 * that fails (the uid has no account), and before any capture start it has
 * only the parent's environment, which names that folder here. Either way the
 * audio start is refused, and root never connects to the user's socket.
 */
TEST(RemoteAudioAsRootTest, AudioStartForAnotherUsersSessionIsRefusedAndNeverConnects)
{
   SKIP_UNLESS_ROOT();
   uid_t user = UidWithoutAccount();
   SessionUserPipewire pipewire(user);
   ASSERT_TRUE(pipewire.Start()) << "the session user's PipeWire did not come up";

   struct Case {
      const char *label;
      bool captureStartFirst;
   } cases[] = {
      {"after a failed switch", true},
      {"before any capture start", false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      int rootClients = pipewire.CountClientsOf(0);
      TestParent parent;
      ASSERT_TRUE(parent.Listen());
      std::vector<std::string> env;
      if (!c.captureStartFirst) {
         env.push_back("XDG_RUNTIME_DIR=" + pipewire.RuntimeDir());
      }
      ASSERT_TRUE(parent.Start(env, {"PIPEWIRE_RUNTIME_DIR"}));
      ASSERT_TRUE(parent.WaitForType(PARENT_AUDIO, REMOTE_AUDIO_HANDSHAKE, kRecordWaitMs));
      if (c.captureStartFirst) {
         ASSERT_TRUE(parent.WriteSessionFiles(std::to_string(user)));
         ASSERT_TRUE(parent.WriteSessionFile(SESSION_XDG_RUNTIME, {pipewire.RuntimeDir() + "\n"}));
         RemoteMessage start = RemoteMessage_Make(REMOTE_CAPTURE_START);
         snprintf(start.connector, sizeof start.connector, "Meta-0");
         ASSERT_TRUE(parent.Send(PARENT_CONTROL, start));
         ParentRecord error;
         ASSERT_TRUE(parent.WaitForType(PARENT_CONTROL, REMOTE_ERROR, kRecordWaitMs, &error));
         ASSERT_EQ(error.message.errorCode, (int32_t)CAPTURE_START_FAILED) << "the switch must fail";
      }

      ASSERT_TRUE(parent.Send(PARENT_AUDIO, RemoteMessage_Make(REMOTE_AUDIO_START)));
      ParentRecord reply;
      ASSERT_TRUE(parent.WaitForType(PARENT_AUDIO, REMOTE_AUDIO_START, kRecordWaitMs, &reply));
      EXPECT_EQ(reply.message.status, CAPTURE_START_FAILED);
      ASSERT_TRUE(pipewire.SeenEveryClientSoFar());
      EXPECT_EQ(pipewire.CountClientsOf(0), rootClients) << "root connected to the user's PipeWire";

      ASSERT_TRUE(parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)));
      EXPECT_EQ(AgentExitCode(parent.WaitExit(kRecordWaitMs)), 0);
   }
}

/*
 * A Unix socket that takes every connection and closes it at once, as a sound
 * server that drops its clients, counting them.
 */
class DroppingListener {
public:
   explicit DroppingListener(const std::string &path)
   {
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      if (fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0 &&
          listen(fd_, 16) == 0) {
         taker_ = std::thread([this] { TakeAndDrop(); });
      }
   }
   ~DroppingListener()
   {
      shutdown(fd_, SHUT_RDWR);   // ends the blocked accept
      if (taker_.joinable()) {
         taker_.join();
      }
      close(fd_);
   }
   bool Listening() const { return taker_.joinable(); }
   int Dropped() const { return dropped_.load(); }

private:
   void TakeAndDrop()
   {
      for (;;) {
         int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
         if (connection < 0 && errno == EINTR) {
            continue;
         }
         if (connection < 0) {
            return;
         }
         dropped_++;   // before the close that fails the client's stream
         close(connection);
      }
   }

   int fd_ = -1;
   std::thread taker_;
   std::atomic<int> dropped_{0};
};

/*
 * The stream connects, and the server drops it a moment later: the stream
 * has failed with a connection error before the reply goes out, so the reply
 * says so, after every attempt failed the same way.
 */
TEST(RemoteAudioAsRootTest, AudioStartWhoseStreamFailsAnswersTheFailure)
{
   SKIP_UNLESS_ROOT();
   TestParent parent;
   ASSERT_TRUE(parent.StartSessionBus());
   ASSERT_TRUE(parent.Listen());
   ASSERT_TRUE(parent.Start({}, {"PIPEWIRE_RUNTIME_DIR"}));
   ASSERT_TRUE(parent.WaitForType(PARENT_AUDIO, REMOTE_AUDIO_HANDSHAKE, kRecordWaitMs));
   ASSERT_TRUE(parent.StartCapture("0"));   // root's own session: the runtime folder is the parent's
   DroppingListener server(parent.RuntimeDir() + "/pipewire-0");
   ASSERT_TRUE(server.Listening());

   ASSERT_TRUE(parent.Send(PARENT_AUDIO, RemoteMessage_Make(REMOTE_AUDIO_START)));
   ParentRecord reply;
   ASSERT_TRUE(parent.WaitForType(PARENT_AUDIO, REMOTE_AUDIO_START, kRecordWaitMs, &reply));
   EXPECT_EQ(reply.message.status, CAPTURE_START_FAILED);
   EXPECT_EQ(server.Dropped(), REMOTE_AUDIO_START_ATTEMPTS) << "each attempt connected, then failed";

   ASSERT_TRUE(parent.Send(PARENT_CONTROL, RemoteMessage_Make(REMOTE_STOP)));
   EXPECT_EQ(AgentExitCode(parent.WaitExit(kRecordWaitMs)), 0);
}

}  // namespace
