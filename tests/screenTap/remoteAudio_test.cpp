#include "screenTap/remoteAudio.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "screenTap/remoteContext.h"
#include "soundlib/soundLib.h"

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

}  // namespace
