#include "html5mmr/tracking/volumeManager.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktopFixture.h"
#include "html5mmr/tracking/volumeMessage.h"
#include "object/repeatedLogLine.h"
#include "support/logCapture.h"
#include "support/pulseServer.h"
#include "support/recordingMainChannel.h"
#include "support/scopedEnv.h"
#include "support/scratchDir.h"
#include "support/textCount.h"

namespace {

/*
 * Stop returns at once in every state (bench/volumeStop_bench.cpp holds its
 * figure, a few milliseconds). The tests allow a busy machine and a sanitizer
 * build far more, and still tell a Stop that waits for something from one
 * that wakes its thread; a Stop that never returns ends the test with a line
 * saying so.
 */
const auto kStopBound = std::chrono::seconds(3);
const int kStopHangSeconds = 60;

/* How long watcher.Stop() took. */
std::chrono::steady_clock::duration
TimedStop(VolumeManager &watcher)
{
   std::mutex lock;
   std::condition_variable stopped;
   bool done = false;
   std::thread watchdog([&] {
      std::unique_lock<std::mutex> hold(lock);
      if (!stopped.wait_for(hold, std::chrono::seconds(kStopHangSeconds), [&] { return done; })) {
         fprintf(stderr, "VolumeManager::Stop did not return within %d s\n", kStopHangSeconds);
         abort();
      }
   });
   auto before = std::chrono::steady_clock::now();
   EXPECT_TRUE(watcher.Stop());
   auto took = std::chrono::steady_clock::now() - before;
   {
      std::lock_guard<std::mutex> hold(lock);
      done = true;
   }
   stopped.notify_one();
   watchdog.join();
   return took;
}

const char kInitialMessage[] = "{\"envFlag\":2,\"initialVolume\":1,\"mute\":0,\"volume\":0.0}\n";

std::string
Change(int mute, const char *volume)
{
   return std::string("{\"envFlag\":2,\"initialVolume\":0,\"mute\":") + std::to_string(mute) + ",\"volume\":" +
          volume + "}\n";
}

TEST(VolumeMessage, FormatsLikeTheCompactJsonWriter)
{
   struct Case {
      int32_t mute;
      float level;
      bool initial;
      const char *expected;
   };
   const Case cases[] = {
      {0, 0.0f, true, kInitialMessage},
      {1, 1.0f, false, "{\"envFlag\":2,\"initialVolume\":0,\"mute\":1,\"volume\":1.0}\n"},
      {0, 1.5f, false, "{\"envFlag\":2,\"initialVolume\":0,\"mute\":0,\"volume\":1.5}\n"},
      {2, 0.3f, false, "{\"envFlag\":2,\"initialVolume\":0,\"mute\":1,\"volume\":0.30000001192092896}\n"},
      {-1, 0.0f, false, "{\"envFlag\":2,\"initialVolume\":0,\"mute\":0,\"volume\":0.0}\n"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(VolumeMessage_Format(c.mute, c.level, c.initial), c.expected);
   }
   EXPECT_EQ(VolumeMessage_Level(98304, 65536), 1.5f);
   EXPECT_EQ(VolumeMessage_Level(32768, 65536), 0.5f);
   // A base volume of 0 counts as the normal volume rather than dividing by zero.
   EXPECT_EQ(VolumeMessage_Level(32768, 0), 0.5f);
   EXPECT_EQ(VolumeMessage_Level(0, 0), 0.0f);
}

TEST(VolumeManagerListeners, RegistrationSendsTheStoredValuesEachTime)
{
   RecordingMainChannel channel;
   std::unique_ptr<VolumeManager> watcher(CreateVolumeManager(&channel));
   EXPECT_TRUE(watcher->RegisterVolumeListener(5));
   EXPECT_TRUE(watcher->RegisterVolumeListener(5));
   EXPECT_TRUE(watcher->UnregisterVolumeListener(5));
   EXPECT_TRUE(watcher->UnregisterVolumeListener(6));
   std::vector<RecordedCall> sent = channel.CallsOf("SendEnvText");
   ASSERT_EQ(sent.size(), 2u);
   for (const RecordedCall &call : sent) {
      EXPECT_EQ(call.instanceId, 5u);
      EXPECT_EQ(call.numbers, std::vector<int64_t>{2});
      EXPECT_EQ(call.text, kInitialMessage);
   }

   std::unique_ptr<VolumeManager> silent(CreateVolumeManager(nullptr));
   EXPECT_TRUE(silent->RegisterVolumeListener(1));
   EXPECT_TRUE(silent->Stop());
}

/* A desktop and a sound server announced through the root property, with two null sinks. */
class VolumeManagerWithServer : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(SharedDesktop().Ok());
      setenv("PULSE_CLIENTCONFIG", "/dev/null", 1);
      ASSERT_TRUE(StartServer());
   }

   bool StartServer()
   {
      return server_.Start() && server_.AddNullSink("tsink") && server_.AddNullSink("other") &&
             server_.Pactl({"set-default-sink", "tsink"}) == 0;
   }

   int Announce(const std::string &value)
   {
      return RunXTool({"xprop", "-root", "-f", "MRD_PULSE_SERVER", "8s", "-set", "MRD_PULSE_SERVER", value});
   }

   bool WatcherConnected()
   {
      std::string clients;
      server_.Pactl({"list", "clients"}, &clients);
      return clients.find("VolumeManager") != std::string::npos;
   }

   /* Waits for a message to instance 3 with this text after the first `seen` ones. */
   bool WaitForMessage(const std::string &text, size_t seen = 0)
   {
      return WaitUntil(15000, [&] {
         std::vector<RecordedCall> sent = channel_.CallsOf("SendEnvText");
         for (size_t i = seen; i < sent.size(); i++) {
            if (sent[i].instanceId == 3 && sent[i].text == text) {
               return true;
            }
         }
         return false;
      });
   }

   /* The messages sent so far, for failure reports. */
   std::string Sent() const
   {
      std::string all;
      for (const RecordedCall &call : channel_.CallsOf("SendEnvText")) {
         all += std::to_string(call.instanceId) + " " + call.text;
      }
      return all;
   }

   ScratchDir dir_;
   PulseServer server_{dir_.Path(), "mrdgustaudio.sock"};
   RecordingMainChannel channel_;
};

TEST_F(VolumeManagerWithServer, FollowsVolumeAndMuteOfTheDefaultSinkAcrossAServerRestart)
{
   ASSERT_EQ(Announce(server_.ServerAddress()), 0);
   std::unique_ptr<VolumeManager> watcher(CreateVolumeManager(&channel_));
   watcher->RegisterVolumeListener(3);
   ASSERT_TRUE(watcher->Start());
   ASSERT_TRUE(WaitForMessage(Change(0, "1.0")));

   ASSERT_EQ(server_.Pactl({"set-sink-volume", "tsink", "150%"}), 0);
   ASSERT_TRUE(WaitForMessage(Change(0, "1.5")));
   ASSERT_EQ(server_.Pactl({"set-sink-mute", "tsink", "1"}), 0);
   ASSERT_TRUE(WaitForMessage(Change(1, "1.5")));

   // The other sink, and a change to the values already sent, send nothing.
   size_t seen = channel_.CountOf("SendEnvText");
   ASSERT_EQ(server_.Pactl({"set-sink-volume", "other", "30%"}), 0);
   ASSERT_EQ(server_.Pactl({"set-sink-volume", "tsink", "150%"}), 0);
   ASSERT_EQ(server_.Pactl({"set-sink-volume", "tsink", "50%", "100%"}), 0);
   ASSERT_TRUE(WaitForMessage(Change(1, "0.5"), seen));
   EXPECT_EQ(channel_.CountOf("SendEnvText"), seen + 1);

   // The server goes and comes back: the watcher connects again and reports again. Its sink
   // is there from the start, so it is the default one whenever the watcher connects.
   server_.Stop();
   ASSERT_TRUE(server_.Start({"module-null-sink sink_name=tsink"}));
   seen = channel_.CountOf("SendEnvText");
   ASSERT_TRUE(WaitUntil(15000, [&] { return WatcherConnected(); }));
   // 80 % is 52428 of 65536.
   ASSERT_EQ(server_.Pactl({"set-sink-volume", "tsink", "80%"}), 0);
   ASSERT_TRUE(WaitForMessage(Change(0, "0.79998779296875"), seen)) << Sent();

   EXPECT_LT(TimedStop(*watcher), kStopBound);
}

TEST_F(VolumeManagerWithServer, UsesOnlyAPropertyThatNamesTheSessionServer)
{
   LogCapture log;
   ASSERT_EQ(Announce("unix:/tmp/some-other-server.sock"), 0);
   std::unique_ptr<VolumeManager> watcher(CreateVolumeManager(&channel_));
   ASSERT_TRUE(watcher->Start());
   ASSERT_TRUE(WaitUntil(5000, [&] { return log.Text().find("unix:/tmp/some-other-server.sock.") != std::string::npos; }));
   g_usleep(500000);
   EXPECT_FALSE(WatcherConnected());

   ASSERT_EQ(Announce("mrdgustaudio" + std::string(1012, 'x')), 0);
   EXPECT_TRUE(WaitUntil(5000, [&] { return log.Text().find("property buffer length(1024) error.") != std::string::npos; }));
   // 1023 bytes are read; such a server cannot be reached, and the watcher keeps trying until stopped.
   std::string longest = "mrdgustaudio" + std::string(1011, 'x');
   ASSERT_EQ(Announce(longest), 0);
   EXPECT_TRUE(WaitUntil(5000, [&] { return log.Text().find("Got MRD_PULSE_SERVER property: " + longest + ".") != std::string::npos; }));
   g_usleep(300000);
   EXPECT_LT(TimedStop(*watcher), kStopBound);

   // The property's server is the one connected to, whatever the environment names, and the
   // environment is left as it was: other threads read it meanwhile.
   ScopedEnv env;
   env.Set("PULSE_SERVER", "unix:/nonexistent/pulse.sock");
   ASSERT_EQ(Announce(server_.ServerAddress()), 0);
   ASSERT_TRUE(watcher->Start());
   EXPECT_TRUE(WaitUntil(5000, [&] { return WatcherConnected(); }));
   EXPECT_STREQ(getenv("PULSE_SERVER"), "unix:/nonexistent/pulse.sock");
   watcher->Stop();
}

TEST_F(VolumeManagerWithServer, WaitingForThePropertyWritesOneLineAndThenItsCount)
{
   LogCapture log;
   RunXTool({"xprop", "-root", "-remove", "MRD_PULSE_SERVER"});
   std::unique_ptr<VolumeManager> watcher(CreateVolumeManager(&channel_));
   ASSERT_TRUE(watcher->Start());
   // Polled every 100 ms: after the first line, one line per interval gives the number held back.
   const std::string counted = "ThreadFunc - MRD_PULSE_SERVER property not ready yet: ";
   ASSERT_TRUE(
      WaitUntil(REPEATED_LOG_INTERVAL_MS + 15000, [&] { return log.Text().find(counted) != std::string::npos; }))
      << "awaited the count line: " << log.Text();
   EXPECT_EQ(1u, CountOf(log.Text(), "MRD_PULSE_SERVER property not ready yet.")) << log.Text();

   ASSERT_EQ(Announce(server_.ServerAddress()), 0);
   EXPECT_TRUE(WaitUntil(15000, [&] { return WatcherConnected(); }));
   EXPECT_TRUE(watcher->Stop());
}

TEST_F(VolumeManagerWithServer, StopReturnsPromptlyInEveryState)
{
   ASSERT_EQ(Announce(server_.ServerAddress()), 0);
   std::unique_ptr<VolumeManager> watcher(CreateVolumeManager(&channel_));
   auto slowest = std::chrono::steady_clock::duration::zero();
   for (int cycle = 0; cycle < 200; cycle++) {
      ASSERT_TRUE(watcher->Start());
      // Stop lands at different points: the property poll, the wait before connecting, the loop.
      g_usleep(cycle % 25 == 24 ? 400000 : (gulong)(cycle % 6) * 10000);
      slowest = std::max(slowest, TimedStop(*watcher));
   }
   EXPECT_LT(slowest, kStopBound);
}

}  // namespace
