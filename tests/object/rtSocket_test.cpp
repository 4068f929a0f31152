/*
 * Exercises the socket wrapper against the real kernel, over loopback addresses and a local socket
 * pair. Listener supplies a bound, listening TCP endpoint that tests connect to by its port, and
 * they accept connections on its raw descriptor. Stream tests cover complete delivery, a closed
 * peer and peer addresses; datagram tests cover sender addresses, and the others cover descriptor
 * ownership and names that do not resolve. Sockets are held in RCPtr, and leaving a scope is what
 * releases them, so the inner blocks mark when a descriptor must be closed.
 */
#include "object/rtSocket.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "captureLogger.h"

namespace {

// The count includes "." and ".." and the descriptor opendir itself uses. That surplus is the same
// on each call, so only differences between two counts mean anything. If the directory cannot be
// opened the answer is 0.
int
OpenDescriptorCount()
{
   int count = 0;
   DIR *dir = opendir("/proc/self/fd");
   while (dir != nullptr && readdir(dir) != nullptr) {
      count++;
   }
   if (dir != nullptr) {
      closedir(dir);
   }
   return count;
}

/* A TCP listener on 127.0.0.1 with a system-chosen port. */
struct Listener {
   RCPtr<RtSocket> socket{new RtSocket()};
   uint16_t port = 0;

   Listener()
   {
      // EXPECT is used here because the ASSERT macros return from the function, which does not
      // work in a constructor.
      EXPECT_TRUE(socket->Init(SOCK_STREAM, IPPROTO_TCP));
      EXPECT_TRUE(socket->Bind("127.0.0.1", 0));
      EXPECT_EQ(listen(socket->Descriptor(), 1), 0);
      // Bind asked for port 0, so the real port is known only after binding and has to be read
      // back.
      EXPECT_TRUE(socket->GetLocalPort(port));
   }
};

// An empty handler differs from ignoring the signal: an ignored signal would not interrupt a
// blocking send, and the default action of SIGUSR1 would end the process.
void
IgnoreSignal(int)
{
}

} // namespace

TEST(RtSocket, InitTwiceKeepsOneDescriptorAndLogsTheRepeat)
{
   DefaultLoggerScope logger(LOGGER_DEBUG);
   int before = OpenDescriptorCount();
   {
      RCPtr<RtSocket> socket(new RtSocket());
      EXPECT_FALSE(socket->IsInitialized());
      ASSERT_TRUE(socket->Init(SOCK_DGRAM, IPPROTO_UDP));
      int descriptor = socket->Descriptor();
      ASSERT_TRUE(socket->Init(SOCK_DGRAM, IPPROTO_UDP));
      EXPECT_EQ(socket->Descriptor(), descriptor);
      EXPECT_EQ(OpenDescriptorCount(), before + 1);
   }
   // The block above dropped the last reference, so the count must be back where it started.
   EXPECT_EQ(OpenDescriptorCount(), before);
   EXPECT_EQ(logger->Count("Bool RtSocket::Init(int, int)|4|RtSocket is already initialized.\n"), 1u);
}

TEST(RtSocket, NeverInitializedClosesNothingAndDescriptorZeroIsKept)
{
   // Descriptor 0 is a valid socket: the flag, not the value, says it is held.
   int saved = dup(0);
   ASSERT_GE(saved, 0);
   int sockets[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
   ASSERT_EQ(dup2(sockets[0], 0), 0);
   // Descriptor 0 is now the only one for this end of the pair, so the writes below reveal whether
   // it is still open.
   close(sockets[0]);
   {
      RCPtr<RtSocket> unused(new RtSocket());
   }
   EXPECT_EQ(write(0, "x", 1), 1) << "an uninitialized socket closed descriptor 0";
   {
      RCPtr<RtSocket> adopted(new RtSocket(0));
      EXPECT_TRUE(adopted->IsInitialized());
      EXPECT_EQ(adopted->SendAll("abc", 3), 3);
   }
   EXPECT_EQ(write(0, "x", 1), -1) << "the adopted descriptor 0 was not closed";
   char got[8];
   // The four bytes are "x" plus "abc"; the write after the close added nothing.
   EXPECT_EQ(read(sockets[1], got, sizeof got), 4);
   close(sockets[1]);
   dup2(saved, 0);
   close(saved);
}

TEST(RtSocket, SendAllDeliversEverythingToASlowReader)
{
   Listener listener;
   const int kSize = 4 << 20;
   std::string data(kSize, '\0');
   for (int i = 0; i < kSize; i++) {
      // The multiplied part repeats every 256 bytes, so the shifted part adds one more per 512
      // bytes: byte 0 is 0 and byte 512 is 1. A lost or moved block therefore shows.
      data[i] = static_cast<char>(i * 131 + (i >> 9));
   }
   std::string received;
   std::thread reader([&] {
      int peer = accept(listener.socket->Descriptor(), nullptr, nullptr);
      ASSERT_GE(peer, 0);
      char chunk[1500];
      ssize_t n;
      int reads = 0;
      while ((n = read(peer, chunk, sizeof chunk)) > 0) {
         received.append(chunk, static_cast<size_t>(n));
         // The pauses let the sender outrun the reader and fill its small buffer, so that sends
         // block.
         if (++reads % 64 == 0) {
            usleep(1000);
         }
      }
      close(peer);
   });
   RCPtr<RtSocket> sender(new RtSocket());
   ASSERT_TRUE(sender->Init(SOCK_STREAM, IPPROTO_TCP));
   int small = 4096;
   ASSERT_EQ(sender->SetOption(SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
   ASSERT_TRUE(sender->Connect("127.0.0.1", listener.port));
   // Signals without SA_RESTART cut the blocking sends short: partial sends and EINTR.
   struct sigaction action = {}, saved;
   action.sa_handler = IgnoreSignal;
   sigaction(SIGUSR1, &action, &saved);
   std::atomic<bool> sending{true};
   pthread_t self = pthread_self();
   std::thread interrupter([&] {
      while (sending) {
         // Aimed at the sending thread itself; a signal to the whole process could be handled by
         // another thread.
         pthread_kill(self, SIGUSR1);
         usleep(500);
      }
   });
   EXPECT_EQ(sender->SendAll(data.data(), kSize), kSize);
   sending = false;
   // The interrupter must have ended before the old handler returns, or a late SIGUSR1 could meet
   // the default action and end the process.
   interrupter.join();
   sigaction(SIGUSR1, &saved, nullptr);
   // Ends the stream so the reader's last read answers 0; otherwise it would block and the join
   // would never return.
   shutdown(sender->Descriptor(), SHUT_WR);
   reader.join();
   // Compared inside EXPECT_TRUE so that a failure prints sizes and not 4 MiB of data.
   EXPECT_TRUE(received == data) << "received " << received.size() << " of " << kSize << " bytes";
   EXPECT_EQ(sender->SendAll(data.data(), 0), 0);
}

TEST(RtSocket, SendToAClosedPeerFailsWithoutSignal)
{
   Listener listener;
   RCPtr<RtSocket> sender(new RtSocket());
   ASSERT_TRUE(sender->Init(SOCK_STREAM, IPPROTO_TCP));
   ASSERT_TRUE(sender->Connect("127.0.0.1", listener.port));
   close(accept(listener.socket->Descriptor(), nullptr, nullptr));
   std::string chunk(65536, 'x');
   int result = 0;
   // The first sends may succeed because the kernel only buffers them. The error appears once the
   // peer's reset has arrived, so sending repeats until a negative result, at most 100 times.
   for (int i = 0; i < 100 && result >= 0; i++) {
      result = sender->SendAll(chunk.data(), static_cast<int>(chunk.size()));
   }
   EXPECT_LT(result, 0);
}

TEST(RtSocket, DatagramsCarryTheSenderAddressAndHighPorts)
{
   RCPtr<RtSocket> receiver(new RtSocket());
   ASSERT_TRUE(receiver->Init(SOCK_DGRAM, IPPROTO_UDP));
   uint16_t port = 0;
   // Ports above 32767 must come back positive.
   for (uint16_t candidate = 40000; candidate < 40100 && port == 0; candidate++) {
      // A port in use makes Bind fail, and the same socket then tries the next candidate.
      if (receiver->Bind("127.0.0.1", candidate)) {
         port = candidate;
      }
   }
   ASSERT_NE(port, 0);
   uint16_t bound = 0;
   ASSERT_TRUE(receiver->GetLocalPort(bound));
   // Kept in a signed 16-bit type, 40000 would turn into -25536.
   EXPECT_EQ(bound, port);

   RCPtr<RtSocket> sender(new RtSocket());
   ASSERT_TRUE(sender->Init(SOCK_DGRAM, IPPROTO_UDP));
   ASSERT_TRUE(sender->Bind(0));
   EXPECT_EQ(sender->SendTo("hello", 5, "localhost", port), 5);

   char buffer[16] = {};
   std::string from = "unchanged";
   uint16_t fromPort = 0;
   ASSERT_EQ(receiver->RecvFrom(buffer, sizeof buffer, from, fromPort), 5);
   EXPECT_EQ(std::string(buffer, 5), "hello");
   EXPECT_EQ(from, "127.0.0.1");
   uint16_t senderPort = 0;
   ASSERT_TRUE(sender->GetLocalPort(senderPort));
   EXPECT_EQ(fromPort, senderPort);

   std::string local;
   ASSERT_TRUE(receiver->GetLocalAddress(local));
   EXPECT_EQ(local, "127.0.0.1");
   std::string peer = "unchanged";
   // This socket received a datagram but was never connected, so it has no peer, and the output
   // must stay as it was.
   EXPECT_FALSE(receiver->GetPeerAddress(peer));
   EXPECT_EQ(peer, "unchanged");
}

TEST(RtSocket, ConnectedPeerAddressAndPort)
{
   Listener listener;
   RCPtr<RtSocket> client(new RtSocket());
   ASSERT_TRUE(client->Init(SOCK_STREAM, IPPROTO_TCP));
   ASSERT_TRUE(client->Connect("127.0.0.1", listener.port));
   std::string address;
   uint16_t port = 0;
   ASSERT_TRUE(client->GetPeerAddress(address));
   ASSERT_TRUE(client->GetPeerPort(port));
   EXPECT_EQ(address, "127.0.0.1");
   EXPECT_EQ(port, listener.port);
}

TEST(RtSocket, UnresolvableNamesFailWithoutSystemCalls)
{
   // An empty name is refused by the resolver itself, with no network query.
   RCPtr<RtSocket> socket(new RtSocket());
   ASSERT_TRUE(socket->Init(SOCK_DGRAM, IPPROTO_UDP));
   EXPECT_FALSE(socket->Connect("", 514));
   EXPECT_FALSE(socket->Connect(nullptr, 514));
   EXPECT_EQ(socket->SendTo("x", 1, "", 514), -1);
   EXPECT_FALSE(socket->Bind("", 0));
   std::string peer;
   // Connecting a datagram socket only records a peer address, so having no peer shows that the
   // failed calls never reached the system.
   EXPECT_FALSE(socket->GetPeerAddress(peer)) << "a connect was made";
}
