/*
 * The TCP kind's connecting, attaching, descriptor passing, options and
 * blocking operations, over socketpairs and loopback peers.
 */
#include "asyncsocket/asyncsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "asyncsocket/socketTestKit.h"
#include "pollDefault/pollDefault.h"
#include "support/logCapture.h"
#include "support/loopback.h"
#include "support/panicCapture.h"
#include "support/privilegedTest.h"
#include "support/runInChild.h"
#include "support/scratchDir.h"

namespace {

// Drives real sockets over unix socketpairs and loopback TCP and checks the callbacks, result
// codes and log lines that come of it. The callbacks write what they are told into a record passed
// as their data pointer; a test starts an operation, turns the poll loop until the record shows
// the event, and then checks it. The fixture installs the poll loop before a test makes its
// sockets and removes it after closing those left in its lists. Tests that must know every free
// port run in a child process inside a network namespace and report through printed lines.
struct Seen {
   std::vector<std::string> received;
   std::vector<int> errors;
   AsyncSocket *connected = nullptr;
};

// Only notes the code and leaves the socket open, so closing it stays with the test or TearDown.
// The data pointer must be a Seen that outlives the socket's use of this handler.
void
OnError(int error, AsyncSocket *, void *data)
{
   static_cast<Seen *>(data)->errors.push_back(error);
}

// Copies the bytes out by length, so the receive buffer may be reused afterwards and zero bytes
// are kept. Each call adds one entry, which lets tests count deliveries.
void
OnRecv(void *buf, int len, AsyncSocket *, void *data)
{
   static_cast<Seen *>(data)->received.emplace_back(static_cast<char *>(buf), len);
}

// Serves both ends: as a listener's callback it gets the accepted socket, as a connect callback
// the socket that finished connecting. Only the latest is kept, and whoever owns the record must
// see that it gets closed.
void
OnConnect(AsyncSocket *sock, void *data)
{
   static_cast<Seen *>(data)->connected = sock;
}

class SocketConnectionsTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // A write to a peer that has gone would otherwise kill the whole test process by signal;
      // ignored, it comes back as an error from the write.
      signal(SIGPIPE, SIG_IGN);
      log = std::make_unique<LogCapture>();
      PollDefault_Install(nullptr);
   }
   void TearDown() override
   {
      // Sockets are closed while the poll loop is still installed, and the log capture goes last
      // so that it outlives both.
      for (AsyncSocket *sock : owned) {
         AsyncSocket_CloseSocket(sock);
      }
      for (int fd : fds) {
         close(fd);
      }
      Poll_Exit();
      log.reset();
   }
   /* One end attached as a socket, the other a raw descriptor. */
   AsyncSocket *AttachedPair(int *peer)
   {
      // Both ends are handed to TearDown through the lists, so a test using this pair must close
      // neither itself.
      int pair[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      int error = -1;
      // pair[0] belongs to the socket from here on, which is why only pair[1] goes into fds.
      AsyncSocket *sock = AsyncSocket_AttachDescriptor(pair[0], nullptr, &error);
      EXPECT_EQ(error, ASOCKERR_SUCCESS);
      EXPECT_EQ(AsyncSocket_QueryState(sock), AsyncSocketConnected);
      AsyncSocket_SetErrorHandler(sock, OnError, &seen);
      owned.push_back(sock);
      *peer = pair[1];
      fds.push_back(pair[1]);
      return sock;
   }

   /* A socket accepted from a loopback TCP listener (the test closes it), and the raw client end in *peer. */
   AsyncSocket *AcceptedPair(int *peer)
   {
      // This record lives in the stack frame, so the listener pointing to it has to be closed
      // before the function returns.
      Seen server;
      AsyncSocket *listener = AsyncSocket_ListenOnHost("127.0.0.1", 0, OnConnect, &server, nullptr, nullptr);
      EXPECT_NE(listener, nullptr);
      *peer = kit::ConnectLoopback(AsyncSocket_GetLocalPort(listener));
      EXPECT_GE(*peer, 0);
      fds.push_back(*peer);
      EXPECT_TRUE(kit::PollUntil([&] { return server.connected != nullptr; })) << "no connection accepted";
      AsyncSocket_CloseSocket(listener);
      // Null when nothing was accepted in time; callers check for it. The socket is kept out of
      // the owned list because these tests close it as part of what they check.
      if (server.connected != nullptr) {
         AsyncSocket_SetErrorHandler(server.connected, OnError, &seen);
      }
      return server.connected;
   }

   std::unique_ptr<LogCapture> log;
   // Shared by the helpers' error handlers and by many tests' own callbacks; where a test listens,
   // connected holds the accepted end.
   Seen seen;
   // Closed by TearDown. A socket that a test closes itself must stay out of this list, or it
   // would be closed twice.
   std::vector<AsyncSocket *> owned;
   // Raw descriptors closed by TearDown, after the sockets.
   std::vector<int> fds;
};

// A unix socket address has room for 108 bytes with the terminating zero, so 107 characters is the
// longest path that fits.
TEST_F(SocketConnectionsTest, UnixPathsOf107BytesListenAnd108AreRefused)
{
   ScratchDir dir;
   std::string base = dir.Path() + "/";
   // Pads the name to an exact total: a base of 20 bytes gets 87 letters here and 88 below. The
   // scratch directory's path must itself be shorter than 107 bytes, as the subtraction is
   // unsigned.
   std::string fits = base + std::string(107 - base.size(), 'a');
   std::string tooLong = base + std::string(108 - base.size(), 'b');
   int error = -1;
   AsyncSocket *listener = AsyncSocket_ListenOnUnixPath(fits.c_str(), OnConnect, &seen, nullptr, &error);
   ASSERT_NE(listener, nullptr);
   owned.push_back(listener);
   EXPECT_EQ(AsyncSocket_ListenOnUnixPath(tooLong.c_str(), OnConnect, &seen, nullptr, &error), nullptr);
   EXPECT_EQ(error, ASOCKERR_INVAL);
   EXPECT_TRUE(kit::LogHas(*log, "is too long for a unix domain socket"));

   Seen client;
   AsyncSocket *out = AsyncSocket_ConnectToUnixPath(fits.c_str(), OnConnect, &client, 0, nullptr, &error);
   ASSERT_NE(out, nullptr);
   owned.push_back(out);
   // The two ends complete in separate callbacks, so both are awaited before the accepted socket
   // is taken over.
   ASSERT_TRUE(kit::PollUntil([&] { return client.connected != nullptr && seen.connected != nullptr; }));
   owned.push_back(seen.connected);
   EXPECT_EQ(AsyncSocket_QueryState(out), AsyncSocketConnected);
}

// An IPv6 literal has no IPv4 address, so the connect has to get past a failed IPv4 lookup before
// it uses IPv6.
TEST_F(SocketConnectionsTest, NameOnlyIPv6LogsTheIPv4FailureAndConnectsOverIPv6)
{
   const std::string noIpv6 = WhyNoLoopbackAddress("::1");
   if (!noIpv6.empty()) {
      GTEST_SKIP() << noIpv6;
   }
   int error = -1;
   AsyncSocket *listener = AsyncSocket_ListenOnHost("::1", 0, OnConnect, &seen, nullptr, &error);
   ASSERT_NE(listener, nullptr);
   owned.push_back(listener);
   Seen client;
   AsyncSocket *out = AsyncSocket_ConnectToHost("::1", AsyncSocket_GetLocalPort(listener), OnConnect, &client, 0,
                                                nullptr, &error);
   ASSERT_NE(out, nullptr);
   owned.push_back(out);
   // Both lines are expected as soon as the connect call has returned, before the poll loop has
   // turned once: the lookup and the change of family happen inside the call.
   EXPECT_TRUE(kit::LogHas(*log, "SOCKET Failed to resolve IPv4 address '::1'"));
   EXPECT_TRUE(kit::LogHas(*log, "SOCKET creating new IPv6 socket, connecting to [::1]"));
   ASSERT_TRUE(kit::PollUntil([&] { return client.connected != nullptr && seen.connected != nullptr; }));
   owned.push_back(seen.connected);

   // Keepalive: the interval is a hundredth of the idle time, at least 1.
   for (auto [idle, interval] : std::vector<std::pair<int, int>>{{250, 2}, {50, 1}}) {
      // In whole numbers 250 / 100 gives 2, while 50 / 100 gives 0 and is raised to 1. The values
      // are read back from the kernel through the descriptor, not from the socket object.
      ASSERT_TRUE(AsyncSocket_EnableKeepalive(out, idle));
      int fd = AsyncSocket_GetDescriptor(out);
      int got = 0;
      socklen_t len = sizeof got;
      getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &got, &len);
      EXPECT_EQ(got, idle);
      getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &got, &len);
      EXPECT_EQ(got, interval);
      getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &got, &len);
      EXPECT_EQ(got, 1);
   }
   EXPECT_FALSE(AsyncSocket_EnableKeepalive(nullptr, 0));
}

TEST_F(SocketConnectionsTest, ConnectToAClosedPortReachesTheErrorHandler)
{
   int error = -1;
   AsyncSocket *probe = AsyncSocket_ListenOnHost("127.0.0.1", 0, OnConnect, &seen, nullptr, &error);
   ASSERT_NE(probe, nullptr);
   // Listening for a moment finds a port that was free; once the listener is closed, a connect to
   // that port is refused.
   int port = AsyncSocket_GetLocalPort(probe);
   AsyncSocket_CloseSocket(probe);
   Seen client;
   AsyncSocket *out = AsyncSocket_ConnectToHost("127.0.0.1", port, OnConnect, &client, 0, nullptr, &error);
   ASSERT_NE(out, nullptr);
   owned.push_back(out);
   // The handler is set only after the connect call, so the test relies on the refusal being
   // reported later, from the poll loop.
   AsyncSocket_SetErrorHandler(out, OnError, &client);
   ASSERT_TRUE(kit::PollUntil([&] { return !client.errors.empty(); }));
   EXPECT_EQ(client.errors[0], ASOCKERR_CONNECT);
   EXPECT_EQ(client.connected, nullptr);
   // A missing host is refused on the spot, with no socket and the error in the out parameter,
   // unlike the refused connection above.
   EXPECT_EQ(AsyncSocket_ConnectToHost(nullptr, 1, OnConnect, &client, 0, nullptr, &error), nullptr);
   EXPECT_EQ(error, ASOCKERR_INVAL);
}

/* The socket address of an address literal (IPv6 when it holds a colon) and port; its length. */
socklen_t
LiteralAddress(const char *literal, int port, struct sockaddr_storage *addr)
{
   // Clearing the whole storage leaves the fields not set below, such as the IPv6 scope, at zero.
   // The literal must be well formed, and the length returned is that of the family's own
   // structure, as bind and connect expect.
   memset(addr, 0, sizeof *addr);
   if (strchr(literal, ':') != nullptr) {
      auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, literal, &in6->sin6_addr);
      return sizeof *in6;
   }
   auto *in = reinterpret_cast<struct sockaddr_in *>(addr);
   in->sin_family = AF_INET;
   in->sin_port = htons(static_cast<uint16_t>(port));
   inet_pton(AF_INET, literal, &in->sin_addr);
   return sizeof *in;
}

/* A plain socket listening at a loopback address literal and port (0: the system's choice, in *port). */
int
ListenAtLiteral(const char *literal, int *port)
{
   struct sockaddr_storage addr;
   socklen_t length = LiteralAddress(literal, *port, &addr);
   int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
   int one = 1;
   if (addr.ss_family == AF_INET6) {
      // Keeps an IPv6 listener to IPv6, so that what it holds says nothing about the same port on
      // IPv4.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
   }
   // The steps run in order and stop at the first failure, which closes the descriptor, returns -1
   // and leaves *port alone. On success getsockname has replaced the requested address with the
   // bound one, so a port of 0 has become the number chosen. The caller closes the descriptor.
   if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), length) != 0 || listen(fd, 4) != 0 ||
       getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &length) != 0) {
      if (fd >= 0) {
         close(fd);
      }
      return -1;
   }
   *port = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<struct sockaddr_in6 *>(&addr)->sin6_port
                                            : reinterpret_cast<struct sockaddr_in *>(&addr)->sin_port);
   return fd;
}

/*
 * Whether a connection to the loopback address literal and port is taken
 * (the backlog answers it). From a port of its own: the system's few
 * choices may all be listened on.
 */
bool
Reachable(const char *literal, int port)
{
   // Each call takes the next source port, so a port still lingering from an earlier connection is
   // not used again. The count starts above the 40000 to 40099 the namespaces hand out, so a probe
   // never occupies a port under test.
   static int nextSourcePort = 45000;
   struct sockaddr_storage source;
   socklen_t sourceLength = LiteralAddress(literal, nextSourcePort++, &source);
   struct sockaddr_storage addr;
   socklen_t length = LiteralAddress(literal, port, &addr);
   int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
   // The source is the same literal as the target, so both have one family. A source port that
   // cannot be bound also counts as not reached.
   bool reached = fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&source), sourceLength) == 0 &&
                  connect(fd, reinterpret_cast<struct sockaddr *>(&addr), length) == 0;
   if (fd >= 0) {
      close(fd);
   }
   return reached;
}

/* Writes text to a file of /proc/sys; false when it cannot. */
bool
WriteSysctl(const char *path, const char *text)
{
   FILE *file = fopen(path, "we");
   bool written = file != nullptr && fputs(text, file) >= 0;
   if (file != nullptr) {
      // The text is buffered, so the kernel usually sees it, and can refuse it, only when fclose
      // flushes. fclose stands first in the condition so that the file is closed even after a
      // failed fputs.
      written = fclose(file) == 0 && written;
   }
   return written;
}

/*
 * Enters a network namespace of its own (needs root) whose loopback is up
 * and whose system-chosen ports are 40000 and 40001 alone (or the range
 * given); "" once there, else what was refused (a read-only /proc/sys, as
 * in a container).
 */
std::string
EnterLoopbackNetOfTwoPorts(const char *range = "40000 40001\n")
{
   // Moves the caller out of the machine's network for good, so this is called only inside a child
   // process.
   if (unshare(CLONE_NEWNET) != 0) {
      return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
   }
   int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
   struct ifreq lo = {};
   strcpy(lo.ifr_name, "lo");
   // The loopback of a new namespace starts down. Its flags are read first so that setting IFF_UP
   // keeps the others; the socket is only a handle for these requests.
   bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
   lo.ifr_flags |= IFF_UP;
   up = up && ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
   // The reason is put into words before the close below, which could change errno.
   const std::string why = up ? "" : std::string("bringing lo up: ") + strerror(errno);
   if (fd >= 0) {
      close(fd);
   }
   if (!why.empty()) {
      return why;
   }
   return WriteSysctl("/proc/sys/net/ipv4/ip_local_port_range", range)
             ? ""
             : std::string("writing ip_local_port_range: ") + strerror(errno);
}

/*
 * A pair on a system-chosen port is both addresses at one port: when
 * 127.0.0.1 is taken at the port the system would offer ::1, the pair takes
 * the other; with no port free at both, none; 127.0.0.1 alone only where
 * ::1 is missing. Run in a namespace of two ports, so that every port is
 * known.
 */
TEST_F(SocketConnectionsTest, ALoopbackPairOnAChosenPortHoldsBothAddressesOrNone)
{
   SKIP_UNLESS_ROOT();
   ChildResult r = RunInChild([&] {
      std::string why = EnterLoopbackNetOfTwoPorts();
      // A kernel without IPv6 gives no namespace ::1 either.
      why = why.empty() ? WhyNoLoopbackAddress("::1") : why;
      if (!why.empty()) {
         printf("no namespace: %s\n", why.c_str());
         return;
      }
      // The port the system offers ::1 first, taken at 127.0.0.1.
      int offered = 0;
      // Listens and closes at once, only to learn which port the system picks for ::1.
      int probe = ListenAtLiteral("::1", &offered);
      close(probe);
      // A copy, because ListenAtLiteral writes the bound port back through the pointer and offered
      // is still needed for comparison.
      int taken = offered;
      int holder = ListenAtLiteral("127.0.0.1", &taken);
      int error = -1;
      AsyncSocket *pair = AsyncSocket_ListenOnLoopbackPair(0, OnConnect, &seen, nullptr, &error);
      int port = pair != nullptr ? AsyncSocket_GetLocalPort(pair) : -1;
      printf("moved %d %d %d %d %d\n", holder >= 0, port != offered, error, Reachable("::1", port),
             Reachable("127.0.0.1", port));
      // One close has to release both addresses: the next step expects ::1 to be unreachable at
      // both ports.
      if (pair != nullptr) {
         AsyncSocket_CloseSocket(pair);
      }

      // 127.0.0.1 taken at both ports: no pair, and no ::1 listener left behind.
      int other = offered == 40000 ? 40001 : 40000;
      int holder2 = ListenAtLiteral("127.0.0.1", &other);
      pair = AsyncSocket_ListenOnLoopbackPair(0, OnConnect, &seen, nullptr, &error);
      printf("full %d %d %d %d %d\n", holder2 >= 0, pair == nullptr, error, Reachable("::1", 40000),
             Reachable("::1", 40001));
      if (pair != nullptr) {
         AsyncSocket_CloseSocket(pair);
      }
      close(holder);
      close(holder2);

      // A loopback without ::1: 127.0.0.1 alone.
      bool disabled = WriteSysctl("/proc/sys/net/ipv6/conf/lo/disable_ipv6", "1\n");
      pair = AsyncSocket_ListenOnLoopbackPair(0, OnConnect, &seen, nullptr, &error);
      port = pair != nullptr ? AsyncSocket_GetLocalPort(pair) : -1;
      printf("v4only %d %d %d\n", disabled, error, Reachable("127.0.0.1", port));
      if (pair != nullptr) {
         AsyncSocket_CloseSocket(pair);
      }
   });
   ASSERT_TRUE(r.exited) << r.out << r.err;
   // The child cannot skip the test itself, so it prints the reason after a fixed prefix of 14
   // characters, which is cut off for the skip message.
   if (r.out.rfind("no namespace: ", 0) == 0) {
      GTEST_SKIP() << "no network namespace of our own as the row needs it: " << r.out.substr(14);
   }
   EXPECT_NE(std::string::npos, r.out.find("moved 1 1 0 1 1\n")) << r.out << r.err;
   EXPECT_NE(std::string::npos, r.out.find("full 1 1 11 0 0\n")) << r.out << r.err;
   EXPECT_NE(std::string::npos, r.out.find("v4only 1 0 1\n")) << r.out << r.err;
}

/*
 * The ports of pairs on system-chosen ports come from the system's range,
 * never from its reserved ports, and not in the system's own order: with
 * 127.0.0.1 held at every odd port, which the system offers first, 20
 * pairs still come up, each at an even port.
 */
TEST_F(SocketConnectionsTest, LoopbackPairsTakeRandomPortsOfTheRangeThatAreNotReserved)
{
   SKIP_UNLESS_ROOT();
   ChildResult r = RunInChild([&] {
      std::string why = EnterLoopbackNetOfTwoPorts("40000 40099\n");
      why = why.empty() ? WhyNoLoopbackAddress("::1") : why;
      // Of the 100 ports, 40040 to 40099 without 40046 stay usable. 30 of those 60 are even, and
      // leaving out 40046 makes 29, enough for the 20 pairs.
      if (why.empty() && !WriteSysctl("/proc/sys/net/ipv4/ip_local_reserved_ports", "40000-40039,40046\n")) {
         why = std::string("writing ip_local_reserved_ports: ") + strerror(errno);
      }
      if (!why.empty()) {
         printf("no namespace: %s\n", why.c_str());
         return;
      }
      std::vector<int> held;
      // Explicit binds may use reserved ports, so all 50 odd ports are held, including those below
      // 40040.
      for (int port = 40001; port <= 40099; port += 2) {
         int taken = port;
         held.push_back(ListenAtLiteral("127.0.0.1", &taken));
      }
      std::vector<AsyncSocket *> pairs;
      bool fitting = true;
      int error = 0;
      for (int i = 0; i < 20; i++) {
         AsyncSocket *pair = AsyncSocket_ListenOnLoopbackPair(0, OnConnect, &seen, nullptr, &error);
         // Stops at the first failure; the printed count then falls short of 20 and the error
         // tells why.
         if (pair == nullptr) {
            break;
         }
         pairs.push_back(pair);
         int port = AsyncSocket_GetLocalPort(pair);
         // Stays false after the first misfit. Besides the port's number, both addresses must
         // answer, so half a pair does not pass.
         fitting = fitting && port >= 40040 && port <= 40099 && port != 40046 && port % 2 == 0 &&
                   Reachable("::1", port) && Reachable("127.0.0.1", port);
      }
      printf("pairs %zu fitting %d error %d\n", pairs.size(), fitting, error);
      // Closed only after the loop, so that 20 pairs are up at the same time, each on a port of
      // its own.
      for (AsyncSocket *pair : pairs) {
         AsyncSocket_CloseSocket(pair);
      }
      for (int fd : held) {
         if (fd >= 0) {
            close(fd);
         }
      }
   });
   ASSERT_TRUE(r.exited) << r.out << r.err;
   if (r.out.rfind("no namespace: ", 0) == 0) {
      GTEST_SKIP() << "no network namespace of our own as the row needs it: " << r.out.substr(14);
   }
   EXPECT_NE(std::string::npos, r.out.find("pairs 20 fitting 1 error 0\n")) << r.out << r.err;
}

TEST_F(SocketConnectionsTest, DescriptorPassedWithDataArrivesAsTheSameFile)
{
   int pair[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
   AsyncSocket *sender = AsyncSocket_AttachDescriptor(pair[0], nullptr, nullptr);
   AsyncSocket *receiver = AsyncSocket_AttachDescriptor(pair[1], nullptr, nullptr);
   owned = {sender, receiver};
   AsyncSocket_SetErrorHandler(sender, OnError, &seen);
   AsyncSocket_SetErrorHandler(receiver, OnError, &seen);
   ScratchDir dir;
   int file = open(dir.WriteFile("passed", "x").c_str(), O_RDONLY);
   // The test keeps its own descriptor and closes it at the end, whatever the sending does with
   // it.
   fds.push_back(file);

   char out[] = "data";
   char in[4];
   ASSERT_EQ(AsyncSocket_RecvWithDescriptor(receiver, in, 4, OnRecv, &seen), ASOCKERR_SUCCESS);
   ASSERT_EQ(AsyncSocket_SendWithDescriptor(sender, out, 4, file, nullptr, nullptr), ASOCKERR_SUCCESS);
   ASSERT_TRUE(kit::PollUntil([&] { return !seen.received.empty(); }));
   EXPECT_EQ(seen.received[0], "data");
   // Taking the descriptor makes the test its owner, so it goes into fds as well.
   int got = AsyncSocket_TakeReceivedDescriptor(receiver);
   ASSERT_GE(got, 0);
   fds.push_back(got);
   struct stat a, b;
   fstat(file, &a);
   fstat(got, &b);
   // Both ends are in one process, so the descriptor numbers differ; the equal inode number shows
   // that they refer to the same file.
   EXPECT_EQ(a.st_ino, b.st_ino);
   // A received descriptor is handed out once; a second take finds none.
   EXPECT_EQ(AsyncSocket_TakeReceivedDescriptor(receiver), -1);
}

TEST_F(SocketConnectionsTest, BlockingReceiveCutByThePeerGives4AndTheCount)
{
   int peer;
   AsyncSocket *sock = AttachedPair(&peer);
   ASSERT_EQ(write(peer, "0123456789", 10), 10);
   // Ends the peer's stream after 10 bytes while 64 are asked for. The receive must report the
   // disconnect at once, not wait out its 5 seconds, and still give the count of what came.
   shutdown(peer, SHUT_WR);
   char buf[64];
   int received = -1;
   EXPECT_EQ(AsyncSocket_BlockingRecvAll(sock, buf, sizeof buf, &received, 5000), ASOCKERR_REMOTE_DISCONNECT);
   EXPECT_EQ(received, 10);
   EXPECT_TRUE(kit::LogHas(*log, "blocking recv detected peer closed connection"));
   EXPECT_EQ(AsyncSocket_BlockingRecvAll(sock, nullptr, 4, &received, 10), ASOCKERR_INVAL);
}

TEST_F(SocketConnectionsTest, BlockingTransfersMoveWholeBuffersAndTimeOut)
{
   int peer;
   AsyncSocket *sock = AttachedPair(&peer);
   char data[] = "abcdef";
   int sent = 0;
   ASSERT_EQ(AsyncSocket_BlockingSendAll(sock, data, 6, &sent, 1000), ASOCKERR_SUCCESS);
   EXPECT_EQ(sent, 6);
   char back[6];
   ASSERT_EQ(read(peer, back, 6), 6);
   char buf[8];
   int received = -1;
   // Nothing was sent, so the 50 ms run out, and the count must be set to 0 even though the call
   // fails.
   EXPECT_EQ(AsyncSocket_BlockingRecvSome(sock, buf, 8, &received, 50), ASOCKERR_TIMEOUT);
   EXPECT_EQ(received, 0);
   ASSERT_EQ(write(peer, "xy", 2), 2);
   // Two of eight bytes are enough here: this call returns with what has come, where the receive
   // of a whole buffer would go on waiting.
   EXPECT_EQ(AsyncSocket_BlockingRecvSome(sock, buf, 8, &received, 5000), ASOCKERR_SUCCESS);
   EXPECT_EQ(received, 2);
}

TEST_F(SocketConnectionsTest, FlushWithTimeOutZeroOnAFullSocketGives2)
{
   int peer;
   AsyncSocket *sock = AttachedPair(&peer);
   std::vector<char> big(8 << 20, 'z');
   // Only queues the data. The peer never reads, and 8 MiB is more than the pair's buffers take,
   // so part of it has to remain queued.
   ASSERT_EQ(AsyncSocket_SendBuffer(sock, big.data(), (int)big.size(), nullptr, nullptr), ASOCKERR_SUCCESS);
   // A limit of 0 means no waiting: what is left over is reported as a time-out straight away.
   EXPECT_EQ(AsyncSocket_FlushSends(sock, 0), ASOCKERR_TIMEOUT);
   // A small queue that fits flushes completely without a limit.
   int peer2;
   AsyncSocket *other = AttachedPair(&peer2);
   char small[] = "ok";
   ASSERT_EQ(AsyncSocket_SendBuffer(other, small, 2, nullptr, nullptr), ASOCKERR_SUCCESS);
   EXPECT_EQ(AsyncSocket_FlushSends(other, -1), ASOCKERR_SUCCESS);
   char got[2];
   EXPECT_EQ(read(peer2, got, 2), 2);
}

TEST_F(SocketConnectionsTest, PeekThenReceiveSeeTheSameBytes)
{
   int peer;
   AsyncSocket *sock = AttachedPair(&peer);
   ASSERT_EQ(write(peer, "hello world", 11), 11);
   char peekBuf[5];
   ASSERT_EQ(AsyncSocket_PeekSome(sock, peekBuf, 5, OnRecv, &seen), ASOCKERR_SUCCESS);
   ASSERT_TRUE(kit::PollUntil([&] { return !seen.received.empty(); }));
   EXPECT_EQ(seen.received[0], "hello");
   // The peeked bytes are still unread, so a peek that stayed armed would fire again during these
   // 50 ms.
   kit::PollFor(50);
   EXPECT_EQ(seen.received.size(), 1u);  // one-shot
   char all[11];
   // Asks for all 11 bytes, including the 5 already seen, which shows that the peek took nothing
   // out of the stream.
   ASSERT_EQ(AsyncSocket_RecvAll(sock, all, 11, OnRecv, &seen), ASOCKERR_SUCCESS);
   ASSERT_TRUE(kit::PollUntil([&] { return seen.received.size() == 2; }));
   EXPECT_EQ(seen.received[1], "hello world");
}

TEST_F(SocketConnectionsTest, RunOneMessageAndDrainDeliverFromTheCallingThread)
{
   int peer;
   AsyncSocket *sock = AttachedPair(&peer);
   char buf[3];
   ASSERT_EQ(AsyncSocket_RecvAll(sock, buf, 3, OnRecv, &seen), ASOCKERR_SUCCESS);
   // No poll loop turns between these calls, so a delivery can only come from the call itself.
   // With nothing sent yet, it gives up after 20 ms.
   EXPECT_EQ(AsyncSocket_RunOneMessage(sock, true, 20), ASOCKERR_TIMEOUT);
   ASSERT_EQ(write(peer, "abc", 3), 3);
   EXPECT_EQ(AsyncSocket_RunOneMessage(sock, true, 5000), ASOCKERR_SUCCESS);
   ASSERT_EQ(seen.received.size(), 1u);
   ASSERT_EQ(write(peer, "def", 3), 3);
   // No new receive was started: the one armed above delivers each further 3 bytes into the same
   // buffer.
   EXPECT_EQ(AsyncSocket_TCPDrainRecv(sock, 100), ASOCKERR_SUCCESS);
   ASSERT_EQ(seen.received.size(), 2u);
   EXPECT_EQ(seen.received[1], "def");
   // The receive stays armed for the poll loop afterwards.
   ASSERT_EQ(write(peer, "ghi", 3), 3);
   ASSERT_TRUE(kit::PollUntil([&] { return seen.received.size() == 3; }));
}

TEST_F(SocketConnectionsTest, OptionTable)
{
   int peer;
   AsyncSocket *sock = AttachedPair(&peer);
   uint8_t on = 1;
   EXPECT_EQ(AsyncSocket_SetSocketOption(sock, 1001, 0, &on, 1), ASOCKERR_SUCCESS);
   uint8_t got = 0;
   uint32_t len = 4;
   EXPECT_EQ(AsyncSocket_GetSocketOption(sock, 1001, 0, &got, &len), ASOCKERR_SUCCESS);
   EXPECT_EQ(got, 1);
   EXPECT_EQ(len, 1u);
   // ASOCKERR_INVAL marks a layer or option that is not supported, ASOCKERR_GENERIC one that was
   // tried and failed: the pair is a unix socket, which has no TCP_NODELAY.
   struct Case {
      int layer, option, result;
      const char *logged;
   };
   int value = 65536;
   for (const Case &c : std::vector<Case>{
           {1001, 2, ASOCKERR_INVAL, "could not set non-native option [2]"},
           {17, 1, ASOCKERR_INVAL, "Option layer [17] (option [1]) is not supported"},
           {1, 9, ASOCKERR_INVAL, "could not set OS option for TCP socket; option not supported"},
           {1, SO_SNDBUF, ASOCKERR_SUCCESS, "successfully set OS option"},
           {6, TCP_NODELAY, ASOCKERR_GENERIC, "could not set OS option for TCP socket; error"},  // not TCP
        }) {
      EXPECT_EQ(AsyncSocket_SetSocketOption(sock, c.layer, c.option, &value, sizeof value), c.result) << c.layer;
      // The log is not emptied between rows, so each row looks for a text that no other row's
      // message contains.
      EXPECT_TRUE(kit::LogHas(*log, c.logged)) << c.logged;
   }
}

// The call count shows a callback that ran twice or not at all, and a length of -1 means that it
// never ran.
struct SentRecord {
   int calls = 0;
   int length = -1;
};

void
OnSentRecord(void *, int len, AsyncSocket *, void *data)
{
   SentRecord *record = static_cast<SentRecord *>(data);
   record->calls++;
   record->length = len;
}

/* Reads the descriptor until its end; the byte count. */
size_t
ReadToEnd(int fd)
{
   std::vector<char> buf(1 << 16);
   size_t total = 0;
   ssize_t n;
   // Stops at the end of the stream and on an error alike, and returns what had come by then.
   while ((n = read(fd, buf.data(), buf.size())) > 0) {
      total += static_cast<size_t>(n);
   }
   return total;
}

TEST_F(SocketConnectionsTest, CloseAndHalfCloseFlushTheQueueFirstWhenAsked)
{
   // More than the two ends' socket buffers hold, so only a flush gets it all out.
   std::vector<char> big(32 << 20, 'q');
   const struct {
      const char *what;
      int flushMs;
      bool halfClose;
      bool peerReads;  // while the close runs, or only after it
      const char *logged;
   } cases[] = {
      {"close writes the queue first", 60000, false, true, nullptr},
      {"half close writes the queue first", 60000, true, true, nullptr},
      {"a flush that times out is logged and the close goes on", 200, false, false,
       "AsyncTCPSocket_Flush failed: Time-out error. Closing now."},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      int peer;
      AsyncSocket *sock = AcceptedPair(&peer);
      ASSERT_NE(sock, nullptr);
      // A fresh record and a fresh connection for each row, so that the counts of one close do not
      // run into the next.
      SentRecord sent;
      ASSERT_EQ(AsyncSocket_SendBuffer(sock, big.data(), (int)big.size(), OnSentRecord, &sent), ASOCKERR_SUCCESS);
      EXPECT_EQ(AsyncSocket_SetCloseFlush(sock, c.flushMs, nullptr), ASOCKERR_SUCCESS);
      size_t received = 0;
      std::thread reader;
      if (c.peerReads) {
         // The flush blocks this thread, so the peer has to be emptied from another one; otherwise
         // the buffers would stay full until the time-out.
         reader = std::thread([&] { received = ReadToEnd(peer); });
      }
      EXPECT_EQ(c.halfClose ? AsyncSocket_ShutdownSend(sock) : AsyncSocket_CloseSocket(sock), ASOCKERR_SUCCESS);
      if (c.halfClose) {
         // A half close leaves the socket open for receiving, so it still has to be closed at the
         // end of the row.
         EXPECT_EQ(AsyncSocket_QueryState(sock), AsyncSocketConnectedRdOnly);
      }
      if (!c.peerReads) {
         // Reads after the close, and so gets only the part that was written before the 200 ms ran
         // out.
         reader = std::thread([&] { received = ReadToEnd(peer); });
      }
      // The closed or half closed socket ends the stream, which lets the reader finish. Only after
      // the join may received be read here.
      reader.join();
      EXPECT_EQ(sent.calls, 1);
      // The callback's length is what was really written, so it must match the peer's count even
      // when the flush was cut short.
      EXPECT_EQ(static_cast<size_t>(sent.length), received) << "the peer got other bytes than were written";
      EXPECT_EQ(received == big.size(), c.logged == nullptr) << received << " of " << big.size() << " bytes";
      if (c.logged != nullptr) {
         EXPECT_TRUE(kit::LogHas(*log, c.logged)) << kit::LogTail(*log);
      }
      if (c.halfClose) {
         AsyncSocket_CloseSocket(sock);
      }
   }
   EXPECT_TRUE(seen.errors.empty());

   // A sent callback that closes the socket during the close's flush ends the close there; the
   // entries after it are handed back unsent, once.
   int peer;
   AsyncSocket *sock = AcceptedPair(&peer);
   ASSERT_NE(sock, nullptr);
   char first[] = "0123456789";
   SentRecord rest;
   ASSERT_EQ(AsyncSocket_SendBuffer(sock, first, 10, [](void *, int, AsyncSocket *s, void *) {
                // Runs inside the flush of the CloseSocket call below, so the socket is closed a
                // second time while the first close is still at work.
                AsyncSocket_CloseSocket(s);
             }, nullptr), ASOCKERR_SUCCESS);
   ASSERT_EQ(AsyncSocket_SendBuffer(sock, big.data(), (int)big.size(), OnSentRecord, &rest), ASOCKERR_SUCCESS);
   ASSERT_EQ(AsyncSocket_SetCloseFlush(sock, 60000, nullptr), ASOCKERR_SUCCESS);
   EXPECT_EQ(AsyncSocket_CloseSocket(sock), ASOCKERR_SUCCESS);
   // Only the first entry reached the peer. Ten bytes fit into the socket buffers, so no reader
   // thread is needed.
   EXPECT_EQ(ReadToEnd(peer), 10u);
   EXPECT_EQ(rest.calls, 1);
   EXPECT_EQ(rest.length, 0);
}

TEST_F(SocketConnectionsTest, CloseFlushRefusesACloseCallback)
{
   std::string panic = PanicCapture_TextOf([] {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
         // Returning without a panic leaves no matching text, so the check below fails instead of
         // passing unnoticed.
         return;
      }
      AsyncSocket *sock = AsyncSocket_AttachDescriptor(pair[0], nullptr, nullptr);
      AsyncSocket_SetCloseFlush(sock, 10, [](AsyncSocket *, void *) {});
   });
   // Only the start of the message is compared; what follows the module's name is left open.
   EXPECT_EQ(panic.rfind("VERIFY lib/asyncsocket/asyncTcpSocket:", 0), 0u) << panic;
}

} // namespace
