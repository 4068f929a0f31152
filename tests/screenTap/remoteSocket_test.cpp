#include "screenTap/remoteSocket.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/childProcess.h"

namespace {

struct SocketPair {
   int ours = -1;
   int peer = -1;
   SocketPair()
   {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
         ours = fds[0];
         peer = fds[1];
      }
   }
   ~SocketPair()
   {
      if (ours >= 0) close(ours);
      if (peer >= 0) close(peer);
   }
};

bool
ReadExactly(int fd, void *into, size_t length)
{
   uint8_t *at = static_cast<uint8_t *>(into);
   while (length > 0) {
      ssize_t got = read(fd, at, length);
      if (got <= 0) {
         return false;
      }
      at += got;
      length -= (size_t)got;
   }
   return true;
}

TEST(RemoteSocketTest, ReceiveAssemblesARecordFromPiecesAndReportsEndOfFile)
{
   SocketPair pair;
   RemoteMessage sent = RemoteMessage_Make(REMOTE_KEY_EVENT);
   sent.scanCode = 30;
   std::thread writer([&] {
      const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&sent);
      for (size_t at = 0; at < sizeof sent; at += 100) {
         size_t step = sizeof sent - at < 100 ? sizeof sent - at : 100;
         ASSERT_EQ(write(pair.peer, bytes + at, step), (ssize_t)step);
         usleep(1000);
      }
      // Half a record, then the end: the receive must fail, not return it.
      ASSERT_EQ(write(pair.peer, bytes, 500), 500);
      shutdown(pair.peer, SHUT_WR);
   });
   RemoteMessage got;
   EXPECT_EQ(RecvRemoteMessage(pair.ours, &got), 972);
   EXPECT_EQ(memcmp(&got, &sent, sizeof got), 0);
   errno = 0;
   EXPECT_EQ(RecvRemoteMessage(pair.ours, &got), -1);
   EXPECT_EQ(errno, ECONNRESET);
   writer.join();
}

TEST(RemoteSocketTest, ErrorRecordCarriesTextAndCode)
{
   SocketPair pair;
   RemoteSocket socket;
   socket.fd = pair.ours;
   SendRemoteError(&socket, "Failed to start capture event thread", 4);
   RemoteMessage got;
   ASSERT_EQ(RecvRemoteMessage(pair.peer, &got), 972);
   EXPECT_EQ(got.type, (uint32_t)REMOTE_ERROR);
   EXPECT_STREQ(got.errorText, "Failed to start capture event thread");
   EXPECT_EQ(got.errorCode, 4);

   // A closed peer: the send fails without killing the process by SIGPIPE.
   close(pair.peer);
   pair.peer = -1;
   EXPECT_FALSE(RemoteSocket_SendMessage(&socket, got));
   EXPECT_EQ(errno, EPIPE);
}

TEST(RemoteSocketTest, SignalStopSetsTheFlagAndWakesTheReader)
{
   int waker = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
   ASSERT_GE(waker, 0);
   SignalStop(waker);
   EXPECT_TRUE(stopRequested.load());
   uint64_t count = 0;
   EXPECT_EQ(read(waker, &count, sizeof count), 8);
   EXPECT_EQ(count, 1u);
   close(waker);
}

TEST(RemoteSocketTest, EmptyOrClosedAudioIsNotSent)
{
   RemoteSocket closed;
   uint8_t pcm[4] = {};
   EXPECT_EQ(RemoteSocket_SendAudioChunk(&closed, pcm, sizeof pcm), AUDIO_FAILED);
   SocketPair pair;
   RemoteSocket open;
   open.fd = pair.ours;
   EXPECT_EQ(RemoteSocket_SendAudioChunk(&open, pcm, 0), AUDIO_FAILED);
   EXPECT_EQ(RemoteSocket_SendAudioChunk(&open, nullptr, 4), AUDIO_FAILED);
}

/*
 * The parent pauses reading while the sound thread keeps sending 20 ms chunks,
 * until the socket is full and chunks go out in part or are dropped, and the
 * main thread sends a record: every header the parent reads afterwards must
 * be whole and its byte count must match the PCM that follows.
 */
TEST(RemoteSocketTest, HeadersStayWholeWhileTheParentPausesReading)
{
   SocketPair pair;
   int small = 4096;
   setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
   RemoteSocket socket;
   socket.fd = pair.ours;

   std::atomic<bool> sending{true};
   std::atomic<int> partial{0}, dropped{0}, sent{0};
   std::thread sound([&] {
      std::vector<uint8_t> chunk(19200);
      for (uint32_t n = 0; sending.load(); n++) {
         for (size_t i = 0; i < chunk.size(); i++) {
            chunk[i] = static_cast<uint8_t>(n + i);
         }
         switch (RemoteSocket_SendAudioChunk(&socket, chunk.data(), chunk.size() - (n % 7) * 4)) {
         case AUDIO_SENT: sent++; break;
         case AUDIO_PARTIAL: partial++; break;
         case AUDIO_DROPPED: dropped++; break;
         case AUDIO_FAILED: ADD_FAILURE() << "send failed"; return;
         }
         usleep(2000);
      }
   });
   // The parent is not reading: wait until the socket is full, chunks went out in part and later ones were dropped.
   bool full = WaitUntil(20000, [&] { return partial.load() > 0 && dropped.load() > 0; });
   if (!full) {
      sending = false;
      sound.join();
      FAIL() << sent.load() << " chunks sent whole, " << partial.load() << " in part, " << dropped.load()
             << " dropped";
   }
   std::thread reply([&] {
      RemoteMessage answer = RemoteMessage_Make(REMOTE_AUDIO_START);
      answer.status = 1;
      EXPECT_TRUE(RemoteSocket_SendMessage(&socket, answer));
   });

   int records = 0, headers = 0;
   struct timespec start;
   clock_gettime(CLOCK_MONOTONIC, &start);
   for (;;) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      // Read for a second at least, and on a loaded machine until enough
      // chunks came to judge them (at most 20 s).
      long elapsed = now.tv_sec - start.tv_sec;
      if ((elapsed >= 1 && records == 1 && headers > 10) || elapsed >= 20) {
         break;
      }
      uint32_t type = 0;
      ASSERT_TRUE(ReadExactly(pair.peer, &type, sizeof type));
      if (type == REMOTE_AUDIO_START) {
         RemoteMessage rest;
         ASSERT_TRUE(ReadExactly(pair.peer, reinterpret_cast<uint8_t *>(&rest) + 4, sizeof rest - 4));
         EXPECT_EQ(rest.status, 1u);
         records++;
         continue;
      }
      ASSERT_EQ(type, (uint32_t)REMOTE_AUDIO_DATA) << "after " << headers << " headers";
      RemoteAudioHeader header;
      ASSERT_TRUE(ReadExactly(pair.peer, reinterpret_cast<uint8_t *>(&header) + 4, sizeof header - 4));
      ASSERT_EQ(header.sampleRate, 48000u);
      ASSERT_EQ(header.channels, 2u);
      ASSERT_LE(header.byteCount, 19200u);
      ASSERT_EQ(header.byteCount % 4, 0u);
      std::vector<uint8_t> pcm(header.byteCount);
      ASSERT_TRUE(ReadExactly(pair.peer, pcm.data(), pcm.size()));
      // Within a chunk the bytes count up from its first: a torn chunk breaks that.
      for (size_t i = 1; i < pcm.size(); i++) {
         ASSERT_EQ(static_cast<uint8_t>(pcm[i] - pcm[i - 1]), 1u) << "byte " << i;
      }
      headers++;
   }
   sending = false;
   sound.join();
   reply.join();
   EXPECT_EQ(records, 1);
   EXPECT_GT(headers, 10);
   EXPECT_GT(dropped.load(), 0);
   // The small buffer makes chunks go out in part: the case the tail exists for.
   EXPECT_GT(partial.load(), 0);
}

}  // namespace
