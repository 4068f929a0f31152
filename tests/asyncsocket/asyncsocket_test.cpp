/*
 * The asynchronous sockets over plain TCP: error texts, fallbacks, the
 * persistent receive, the send queue, closing and listening. The peer is a
 * kernel socket of the test itself, driven between poll passes.
 */
#include "asyncsocket/asyncsocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "asyncsocket/socketTestKit.h"
#include "pollDefault/pollDefault.h"
#include "support/logCapture.h"
#include "support/runInChild.h"

namespace {

// Opens a blocking connection to the loopback address and returns a descriptor the caller must
// close, or -1. The kernel completes the connection from the listen backlog, so this works on the
// same thread before any poll pass has run the accept callback.
int
ConnectTo(int port, int family = AF_INET)
{
   int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_storage addr = {};
   socklen_t len;
   if (family == AF_INET) {
      auto *in = reinterpret_cast<struct sockaddr_in *>(&addr);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *in;
   } else {
      auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      in6->sin6_addr = in6addr_loopback;
      len = sizeof *in6;
   }
   if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), len) != 0) {
      close(fd);
      return -1;
   }
   return fd;
}

/* One accepted connection whose callbacks the tests script. */
struct Side {
   // Set by the accept callback and not cleared by a close, so a test that closes it must set
   // sideClosed or reset this pointer before TearDown.
   AsyncSocket *sock = nullptr;
   bool withHandler = true;
   std::vector<int> errors;
   std::vector<std::string> received;
   std::vector<void *> bufferSeen;
   int closeInRecv = 0;  // close from the receive callback, this many times
   std::vector<int> closeResults;
   std::vector<std::pair<int, int>> sent;  // (tag, length)
   // The tests number their tags from 1, so -1 matches no send.
   int closeInSendTag = -1;
};

// Only records the error. The socket stays open, so closing it is left to the test or to TearDown.
void
SideOnError(int error, AsyncSocket *, void *data)
{
   static_cast<Side *>(data)->errors.push_back(error);
}

void
SideOnRecv(void *buf, int len, AsyncSocket *sock, void *data)
{
   Side *side = static_cast<Side *>(data);
   // The bytes are copied because a persistent receive writes the next message over the same
   // buffer.
   side->received.emplace_back(static_cast<char *>(buf), len);
   side->bufferSeen.push_back(buf);
   for (int i = 0; i < side->closeInRecv; i++) {
      // Each result is kept, so a test can compare the first close with one made on a socket that
      // is already closed.
      side->closeResults.push_back(AsyncSocket_CloseSocket(sock));
   }
}

// Tells the shared send callback which buffer it was called for. A tag must outlive its send, and
// a close counts as the end of a send, because closing runs the callback for buffers still queued.
struct SendTag {
   Side *side;
   int tag;
};

void
SideOnSent(void *, int len, AsyncSocket *sock, void *data)
{
   SendTag *t = static_cast<SendTag *>(data);
   // Recorded before the close below, which calls this function again for the remaining buffers.
   // The other order would list those later buffers first.
   t->side->sent.emplace_back(t->tag, len);
   if (t->tag == t->side->closeInSendTag) {
      AsyncSocket_CloseSocket(sock);
   }
}

void
SideOnAccept(AsyncSocket *sock, void *data)
{
   Side *side = static_cast<Side *>(data);
   side->sock = sock;
   // The handler is installed as soon as the connection is accepted, because registering a receive
   // without one is refused. Tests of that refusal clear withHandler first.
   if (side->withHandler) {
      AsyncSocket_SetErrorHandler(sock, SideOnError, side);
   }
}

// Holds one listener, one accepted side and one kernel peer per test. Callbacks run on the test's
// own thread, mostly during poll passes, so a test must poll to see what the peer did, and the
// recorded vectors need no lock.
class AsyncSocketTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // Writing to a connection the other end has reset raises SIGPIPE, which would end the whole
      // test program. Ignored, it becomes an ordinary write error.
      signal(SIGPIPE, SIG_IGN);
      log = std::make_unique<LogCapture>();
      PollDefault_Install(nullptr);
   }
   void TearDown() override
   {
      if (peer >= 0) {
         close(peer);
      }
      // A socket the test or a callback has closed must not be closed again through the old
      // pointer.
      if (!sideClosed && side.sock != nullptr) {
         AsyncSocket_CloseSocket(side.sock);
      }
      if (listener != nullptr) {
         AsyncSocket_CloseSocket(listener);
      }
      // The poll loop ends only after the sockets that use it are closed.
      Poll_Exit();
      log.reset();
   }
   /* A listener on 127.0.0.1, a connected peer and the accepted side. */
   void Connect()
   {
      // Port 0 lets the kernel choose a free port, so tests do not collide; the number chosen is
      // read back for the peer.
      listener = AsyncSocket_ListenOnHost("127.0.0.1", 0, SideOnAccept, &side, nullptr, nullptr);
      ASSERT_NE(nullptr, listener);
      peer = ConnectTo(AsyncSocket_GetLocalPort(listener));
      ASSERT_GE(peer, 0);
      // The peer is already connected here, but the accepted socket exists for the test only once
      // a poll pass has run SideOnAccept.
      ASSERT_TRUE(kit::PollUntil([&] { return side.sock != nullptr; }));
   }
   // Expects one write to take the whole text, which holds for the short messages used here.
   void PeerSend(const std::string &text) { ASSERT_EQ((ssize_t)text.size(), write(peer, text.data(), text.size())); }

   std::unique_ptr<LogCapture> log;
   AsyncSocket *listener = nullptr;
   Side side;
   // Set once the accepted socket has been closed, whether by the test, by a callback or by the
   // library itself.
   bool sideClosed = false;
   int peer = -1;
};

TEST(AsyncSocketErrorTest, MessagesAndTexts)
{
   LogCapture log;
   const struct {
      int code;
      const char *message;
   } cases[] = {
      {0, "@&!*@*@(msg.asyncsocket.success)Success"},
      {4, "@&!*@*@(msg.asyncsocket.remotedisconnect)Remote disconnected"},
      {7, "@&!*@*@(msg.asyncsocket.unknown)Unknown error"},
      {9, "@&!*@*@(msg.asyncsocket.closed)Closed socket"},
      {13, "@&!*@*@(msg.asyncsocket.connectssl)Connection error: could not negotiate SSL"},
      {21, "@&!*@*@(msg.asyncsocket .websocketupgradefailed)Upgrade to websocket error: NOT FOUND, status code 404"},
      {22, "@&!*@*@(msg.asyncsocket.websockettoomanyconnection)The server-side WebSocket connection limit has been "
           "exceeded, HTTP status code 429"},
      {23, "@&!*@*@(msg.asyncsocket.connectsslnoapplicationprotocol)Connection error: could not negotiate SSL (no "
           "application protocol)"},
      {24, "@&!*@*@(msg.asyncsocket.unknown)Unknown error"},
      {-1, "@&!*@*@(msg.asyncsocket.unknown)Unknown error"},
   };
   for (const auto &c : cases) {
      // The comparison is exact, so the marker, the id in parentheses and the text after it are
      // all part of what callers may rely on.
      EXPECT_STREQ(c.message, AsyncSocket_MsgError(c.code)) << c.code;
   }
   EXPECT_TRUE(log.Contains("AsyncSocket_MsgError was passed bad code 7\n"));
   EXPECT_TRUE(log.Contains("AsyncSocket_MsgError was passed bad code 24\n"));
   // Code 4 has its own message and must not be logged as bad. The space before the 4 keeps the
   // line for code 24 from matching.
   EXPECT_FALSE(kit::LogHas(log, "bad code 4\n"));
   // The text form drops the marker and the id, leaving what follows the closing parenthesis.
   EXPECT_STREQ("Remote disconnected", AsyncSocket_MsgErrorText(4));
   EXPECT_STREQ("Upgrade to websocket error: NOT FOUND, status code 404", AsyncSocket_MsgErrorText(21));

   const char hay[] = "Sec-WebSocket-Key";
   // The result points into the searched string: "Sec-" is 4 characters long, and case is ignored
   // on both sides.
   EXPECT_EQ(hay + 4, FindSubstringNoCase(hay, "websocket"));
   EXPECT_EQ(hay, FindSubstringNoCase(hay, ""));
   EXPECT_EQ(nullptr, FindSubstringNoCase("", "a"));
   // The match runs out of text after "Key", so a search that read past the end would show up
   // here.
   EXPECT_EQ(nullptr, FindSubstringNoCase(hay, "keys"));
}

TEST(AsyncSocketNullTest, WrappersAnswerTheirFallbacks)
{
   char *text = nullptr;
   uint32_t u = 0;
   int i = 0;
   void *p = nullptr;
   AsyncSocket *none[1] = {nullptr};
   // The calls run while the array is being filled, so a wrapper that used its null socket would
   // crash here, before any comparison.
   const int invalid[] = {
      AsyncSocket_QueryState(nullptr),
      AsyncSocket_SetErrorHandler(nullptr, nullptr, nullptr),
      AsyncSocket_SetSocketOption(nullptr, 6, 1, &i, 4),
      AsyncSocket_SetNoDelay(nullptr, true),
      AsyncSocket_SetTcpKeepaliveTimes(nullptr, 1, 1, 1),
      AsyncSocket_SetLowLatencySend(nullptr, true),
      AsyncSocket_GetSocketOption(nullptr, 6, 1, &i, &u),
      AsyncSocket_GetPeerAddressText(nullptr, &text),
      AsyncSocket_GetPeerPort(nullptr, &u),
      AsyncSocket_GetLocalAddressText(nullptr, 0, &text),
      AsyncSocket_SetCloseFlush(nullptr, 0, nullptr),
      AsyncSocket_BeginSslConnect(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
      AsyncSocket_BeginSslAccept(nullptr, nullptr, nullptr, nullptr),
      AsyncSocket_FlushSends(nullptr, 0),
      AsyncSocket_RecvAll(nullptr, &i, 1, nullptr, nullptr),
      AsyncSocket_RecvSome(nullptr, &i, 1, nullptr, nullptr),
      AsyncSocket_RecvWithDescriptor(nullptr, &i, 1, nullptr, nullptr),
      AsyncSocket_SendBuffer(nullptr, &i, 1, nullptr, nullptr),
      AsyncSocket_IsSendBlocked(nullptr),
      AsyncSocket_CloseSocket(nullptr),
      AsyncSocket_ShutdownSend(nullptr),
      AsyncSocket_CancelReceive(nullptr, &i, &p, nullptr),
      AsyncSocket_CancelReceiveForce(nullptr, &i, &p, nullptr, true),
      AsyncSocket_CancelCallbacksForClose(nullptr),
      AsyncSocket_GetLocalVsockAddress(nullptr, &u, &u),
      AsyncSocket_GetPeerVsockAddress(nullptr, &u, &u),
      AsyncSocket_BlockingRecvAll(nullptr, &i, 1, &i, 0),
      AsyncSocket_BlockingRecvSome(nullptr, &i, 1, &i, 0),
      AsyncSocket_BlockingSendAll(nullptr, &i, 1, &i, 0),
      AsyncSocket_RunOneMessage(nullptr, true, 0),
      AsyncSocket_AwaitConnection(nullptr, 0),
      AsyncSocket_AwaitReadable(none, 1, 0, &i),
      AsyncSocket_AwaitReadable(none, 0, 0, &i),
      AsyncSocket_PeekSome(nullptr, &i, 1, nullptr, nullptr),
   };
   for (size_t n = 0; n < sizeof invalid / sizeof invalid[0]; n++) {
      // The number printed is the zero-based place in the list, so #3 is AsyncSocket_SetNoDelay.
      // Adding an entry in the middle shifts the ones after it.
      EXPECT_EQ(ASOCKERR_INVAL, invalid[n]) << "wrapper #" << n;
   }
   // These return a value rather than an error code, so each has its own fallback.
   EXPECT_EQ(5u, AsyncSocket_GetId(nullptr));
   EXPECT_EQ(-1, AsyncSocket_GetLastOsError(nullptr));
   EXPECT_EQ(-1, AsyncSocket_GetDescriptor(nullptr));
   EXPECT_EQ(-1, AsyncSocket_GetLocalPort(nullptr));
   EXPECT_EQ(-1, AsyncSocket_TakeReceivedDescriptor(nullptr));
   EXPECT_FALSE(AsyncSocket_ConnectSslBlocking(nullptr, nullptr, nullptr, nullptr));
   EXPECT_FALSE(AsyncSocket_AcceptSslBlocking(nullptr, nullptr));
   EXPECT_FALSE(AsyncSocket_GrowBufferSizes(nullptr, 1, 1));
   EXPECT_EQ(0, AsyncSocket_StartUp());
}

// The listener refuses a null accept callback, so tests that expect no connection pass this one.
void
IgnoreAccept(AsyncSocket *, void *)
{
}

TEST(AsyncSocketIdTest, FirstSocketOfAProcessHasIdOneAndIdsAreNotReused)
{
   // Ids are counted per process and other tests here create sockets too, so only a fresh child
   // can expect the first id to be 1.
   ChildResult r = RunInChild([] {
      PollDefault_Install(nullptr);
      AsyncSocket *a = AsyncSocket_ListenOnHost("127.0.0.1", 0, IgnoreAccept, nullptr, nullptr, nullptr);
      uint32_t first = AsyncSocket_GetId(a);
      AsyncSocket_CloseSocket(a);
      AsyncSocket *b = AsyncSocket_ListenOnHost("127.0.0.1", 0, IgnoreAccept, nullptr, nullptr, nullptr);
      uint32_t second = AsyncSocket_GetId(b);
      AsyncSocket_CloseSocket(b);
      // The result travels in the exit status, because a failed expectation inside the child would
      // not reach this process. _exit also skips the exit handlers of the test program.
      _exit(first == 1 && second == 2 ? 0 : 1);
   });
   EXPECT_TRUE(r.exited);
   EXPECT_EQ(0, r.exitStatus);
}

TEST_F(AsyncSocketTest, ReceiveRegistrationNeedsAHandlerAndAConnection)
{
   side.withHandler = false;
   Connect();
   char buf[8];
   EXPECT_EQ(ASOCKERR_INVAL, AsyncSocket_RecvSome(side.sock, buf, sizeof buf, SideOnRecv, &side));
   EXPECT_TRUE(kit::LogHas(*log, "no registered error handler!"));
   AsyncSocket_SetErrorHandler(side.sock, SideOnError, &side);
   // With a handler in place, a zero length is still an invalid argument.
   EXPECT_EQ(ASOCKERR_INVAL, AsyncSocket_RecvSome(side.sock, buf, 0, SideOnRecv, &side));
   // The listener gets a handler as well, so the refusal below comes from its state and not from a
   // missing handler.
   AsyncSocket_SetErrorHandler(listener, SideOnError, &side);
   EXPECT_EQ(ASOCKERR_NOTCONNECTED, AsyncSocket_RecvSome(listener, buf, sizeof buf, SideOnRecv, &side));
   // The same call that was refused at first now succeeds, which shows the failed attempts left
   // nothing behind.
   EXPECT_EQ(ASOCKERR_SUCCESS, AsyncSocket_RecvSome(side.sock, buf, sizeof buf, SideOnRecv, &side));
}

TEST_F(AsyncSocketTest, PersistentReceiveRefillsTheSameBufferFromItsStart)
{
   Connect();
   char buf[16];
   // Registered once for all three messages; the socket arms the receive again after each
   // callback.
   ASSERT_EQ(0, AsyncSocket_RecvSome(side.sock, buf, sizeof buf, SideOnRecv, &side));
   const char *messages[] = {"first", "2nd", "third one"};
   for (const char *m : messages) {
      PeerSend(m);
      // The next message goes out only after the previous one has arrived. Sent together, TCP
      // could deliver them as one piece and the count would be wrong.
      size_t want = side.received.size() + 1;
      ASSERT_TRUE(kit::PollUntil([&] { return side.received.size() == want; }));
   }
   EXPECT_EQ((std::vector<std::string>{"first", "2nd", "third one"}), side.received);
   for (void *seen : side.bufferSeen) {
      EXPECT_EQ(static_cast<void *>(buf), seen);
   }
}

TEST_F(AsyncSocketTest, ReceiveAllWaitsForAFullBufferAndReRegisteringDiscardsPartialBytes)
{
   Connect();
   char buf[8] = {};
   ASSERT_EQ(0, AsyncSocket_RecvAll(side.sock, buf, sizeof buf, SideOnRecv, &side));
   PeerSend("abcd");
   // The half that came is read into the buffer, and the buffer is not handed over.
   ASSERT_TRUE(kit::PollUntil([&] { return memcmp(buf, "abcd", 4) == 0; }));
   EXPECT_TRUE(side.received.empty());
   // The four bytes already read would fill this shorter request. Completing only with "wxyz"
   // shows that the count starts again at zero.
   ASSERT_EQ(0, AsyncSocket_RecvAll(side.sock, buf, 4, SideOnRecv, &side));
   EXPECT_TRUE(kit::LogHas(*log, "Recv called -- partially read buffer discarded."));
   PeerSend("wxyz");
   ASSERT_TRUE(kit::PollUntil([&] { return !side.received.empty(); }));
   EXPECT_EQ("wxyz", side.received[0]);
}

TEST_F(AsyncSocketTest, ClosingInTheReceiveCallbackEndsTheLoopWithoutMoreCallbacks)
{
   Connect();
   side.closeInRecv = 2;  // the second close sees a closed socket
   // Ten bytes need three fills of this buffer, 4, 4 and 2, so without the close there would be
   // further callbacks.
   char buf[4];
   ASSERT_EQ(0, AsyncSocket_RecvSome(side.sock, buf, sizeof buf, SideOnRecv, &side));
   PeerSend("0123456789");
   ASSERT_TRUE(kit::PollUntil([&] { return !side.received.empty(); }));
   // Goes on polling after the first callback, to give an unwanted second one time to appear.
   kit::PollFor(200);
   sideClosed = true;
   EXPECT_EQ(1u, side.received.size());
   EXPECT_EQ((std::vector<int>{ASOCKERR_SUCCESS, ASOCKERR_CLOSED}), side.closeResults);
   EXPECT_TRUE(kit::LogHas(*log, "AsyncTCPSocketClose() called on already closed asock!"));
   EXPECT_TRUE(kit::LogHas(*log, "owner closed connection in recv callback"));
   // A close by the owner is not reported to the error handler.
   EXPECT_TRUE(side.errors.empty());
}

TEST_F(AsyncSocketTest, PeerCloseReachesTheHandlerOrClosesASocketWithout)
{
   for (bool withHandler : {true, false}) {
      SCOPED_TRACE(withHandler ? "handler" : "no handler");
      // Both rounds share one fixture, so the recorded results start afresh and the previous
      // listener is closed before Connect replaces it.
      side = Side();
      side.withHandler = withHandler;
      if (listener != nullptr) {
         AsyncSocket_CloseSocket(listener);
      }
      Connect();
      char buf[8];
      if (!withHandler) {
         // A receive needs a handler; take it away once the receive is armed.
         AsyncSocket_SetErrorHandler(side.sock, SideOnError, &side);
      }
      ASSERT_EQ(0, AsyncSocket_RecvSome(side.sock, buf, sizeof buf, SideOnRecv, &side));
      if (!withHandler) {
         AsyncSocket_SetErrorHandler(side.sock, nullptr, nullptr);
      }
      // The peer half-closes: it can still see whether the server closed its side.
      shutdown(peer, SHUT_WR);
      if (withHandler) {
         ASSERT_TRUE(kit::PollUntil([&] { return !side.errors.empty(); }));
         // More passes after the first report show that the disconnect is reported once and not on
         // every pass.
         kit::PollFor(200);
         EXPECT_EQ((std::vector<int>{ASOCKERR_REMOTE_DISCONNECT}), side.errors);
         // With a handler the library leaves the socket open, and its owner has to close it.
         AsyncSocket_CloseSocket(side.sock);
      } else {
         char c;
         // A result of 0 is the end of the stream, meaning the library closed its side. The read
         // must not block, because the close happens in the poll passes between attempts.
         ASSERT_TRUE(kit::PollUntil([&] { return recv(peer, &c, 1, MSG_DONTWAIT) == 0; }));
      }
      EXPECT_TRUE(kit::LogHas(*log, "recv detected remote shutdown"));
      sideClosed = true;
      close(peer);
      peer = -1;
   }
}

TEST_F(AsyncSocketTest, ClosingWithQueuedSendsHandsEveryBufferBackOnce)
{
   Connect();
   const int big = 8 << 20;  // more than the socket buffers take, so the queue backs up
   // Declared before the sends and kept to the end of the test, since the queue refers to these
   // buffers until their callbacks have run.
   std::vector<char> a(big, 'a'), b(big, 'b'), c(16, 'c');
   SendTag ta{&side, 1}, tb{&side, 2}, tc{&side, 3};
   ASSERT_EQ(0, AsyncSocket_SendBuffer(side.sock, a.data(), big, SideOnSent, &ta));
   ASSERT_EQ(0, AsyncSocket_SendBuffer(side.sock, b.data(), big, SideOnSent, &tb));
   ASSERT_EQ(0, AsyncSocket_SendBuffer(side.sock, c.data(), 16, SideOnSent, &tc));
   // The peer never reads, so the kernel buffers fill up and part of the first buffer stays
   // queued.
   ASSERT_TRUE(kit::PollUntil([&] { return AsyncSocket_IsSendBlocked(side.sock) == 1; }));
   EXPECT_TRUE(side.sent.empty());
   // The callbacks run inside this call, which is why the results are checked without another poll
   // pass.
   AsyncSocket_CloseSocket(side.sock);
   sideClosed = true;
   ASSERT_EQ(3u, side.sent.size());
   EXPECT_EQ(1, side.sent[0].first);
   // The first buffer was partly written, so its length lies strictly between 0 and 8388608. The
   // two behind it were not started and report 0.
   EXPECT_GT(side.sent[0].second, 0);
   EXPECT_LT(side.sent[0].second, big);
   EXPECT_EQ((std::pair<int, int>(2, 0)), side.sent[1]);
   EXPECT_EQ((std::pair<int, int>(3, 0)), side.sent[2]);
}

TEST_F(AsyncSocketTest, SendsCompleteInOrderAndASendCallbackThatClosesStopsTheQueue)
{
   Connect();
   char a[] = "one", b[] = "two", c[] = "three";
   SendTag ta{&side, 1}, tb{&side, 2}, tc{&side, 3};
   // The second callback closes the socket while the third send is still queued.
   side.closeInSendTag = 2;
   ASSERT_EQ(0, AsyncSocket_SendBuffer(side.sock, a, 3, SideOnSent, &ta));
   ASSERT_EQ(0, AsyncSocket_SendBuffer(side.sock, b, 3, SideOnSent, &tb));
   ASSERT_EQ(0, AsyncSocket_SendBuffer(side.sock, c, 5, SideOnSent, &tc));
   // Three callbacks are expected although only two sends complete: the third is made by the close
   // inside the second.
   ASSERT_TRUE(kit::PollUntil([&] { return side.sent.size() == 3; }));
   sideClosed = true;
   // The third never went out: closing handed it back with 0 bytes.
   EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 0}}), side.sent);
   EXPECT_TRUE(kit::LogHas(*log, "owner closed connection in send callback"));
   char got[16];
   // Both writes are finished by now, so one read is expected to return all six bytes. The buffer
   // has room for "three" as well, so a third write would be noticed.
   ssize_t n = recv(peer, got, sizeof got, 0);
   EXPECT_EQ("onetwo", std::string(got, n > 0 ? n : 0));
}

TEST_F(AsyncSocketTest, LowLatencySendWritesAtOnceAndLeavesAFailureToThePollLoop)
{
   Connect();
   ASSERT_EQ(ASOCKERR_SUCCESS, AsyncSocket_SetLowLatencySend(side.sock, true));
   char a[] = "one", b[] = "two";
   SendTag ta{&side, 1}, tb{&side, 2};
   ASSERT_EQ(0, AsyncSocket_SendBuffer(side.sock, a, 3, SideOnSent, &ta));
   // Written and completed within the call, without a poll pass.
   EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 3}}), side.sent);
   char got[8];
   ASSERT_EQ(3, recv(peer, got, sizeof got, 0));

   // The peer resets the connection: the next write fails.
   struct linger hard = {1, 0};
   // Lingering with a zero timeout makes close send a reset instead of an orderly end. After an
   // orderly end the next write could still succeed.
   ASSERT_EQ(0, setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard));
   close(peer);
   peer = -1;
   struct pollfd reset = {AsyncSocket_GetDescriptor(side.sock), 0, 0};  // waits for POLLHUP or POLLERR
   // Waits until the reset has arrived, otherwise the write below could be accepted by the kernel
   // and no failure would be seen.
   ASSERT_EQ(1, poll(&reset, 1, 30000)) << "the reset did not reach the accepted socket";
   // The call still reports success although its write fails; the error arrives later, through the
   // handler.
   ASSERT_EQ(0, AsyncSocket_SendBuffer(side.sock, b, 3, SideOnSent, &tb));
   // The error handler may destroy what the sender still uses: it runs on the poll loop, not in the call.
   EXPECT_TRUE(side.errors.empty());
   ASSERT_TRUE(kit::PollUntil([&] { return !side.errors.empty(); })) << "the failed write was never reported";
   EXPECT_EQ((std::vector<int>{ASOCKERR_REMOTE_DISCONNECT}), side.errors);
   AsyncSocket_CloseSocket(side.sock);  // hands the unsent buffer back while its tag still lives
   sideClosed = true;
   // The failed buffer comes back with 0 bytes, and only through the close.
   EXPECT_EQ((std::pair<int, int>(2, 0)), side.sent.back());
}

TEST_F(AsyncSocketTest, HalfCloseEndsSendingAndKeepsReceiving)
{
   Connect();
   char buf[8];
   ASSERT_EQ(0, AsyncSocket_RecvSome(side.sock, buf, sizeof buf, SideOnRecv, &side));
   ASSERT_EQ(0, AsyncSocket_ShutdownSend(side.sock));
   // The socket gets a state of its own here, neither fully connected nor closed.
   EXPECT_EQ(AsyncSocketConnectedRdOnly, AsyncSocket_QueryState(side.sock));
   char c;
   // A blocking read is enough, as the shutdown has already been sent; 0 is the end of the stream.
   EXPECT_EQ(0, recv(peer, &c, 1, 0));
   // Refused at the call, so no callback is owed for this buffer.
   EXPECT_EQ(ASOCKERR_NOTCONNECTED, AsyncSocket_SendBuffer(side.sock, buf, 1, nullptr, nullptr));
   // The other direction still works: the receive registered before the shutdown gets these bytes.
   PeerSend("late");
   ASSERT_TRUE(kit::PollUntil([&] { return !side.received.empty(); }));
   EXPECT_EQ("late", side.received[0]);
}

TEST_F(AsyncSocketTest, CancelReceiveHandsTheRegistrationBack)
{
   Connect();
   char buf[8];
   ASSERT_EQ(0, AsyncSocket_RecvAll(side.sock, buf, sizeof buf, SideOnRecv, &side));
   PeerSend("abc");
   // Three of eight bytes cause no callback to wait for, so the test polls for a fixed time to let
   // them be read.
   kit::PollFor(100);
   int position = -1;
   void *back = nullptr;
   AsyncSocketRecvFn callback = nullptr;
   ASSERT_EQ(0, AsyncSocket_CancelReceive(side.sock, &position, &back, &callback));
   // The position is the number of bytes already in the buffer, so the caller can tell that "abc"
   // has been taken from the stream.
   EXPECT_EQ(3, position);
   EXPECT_EQ(static_cast<void *>(buf), back);
   EXPECT_EQ(&SideOnRecv, callback);
   PeerSend("more");
   // Nothing is registered any more, so bytes that arrive now must not reach the old callback.
   kit::PollFor(100);
   EXPECT_TRUE(side.received.empty());
}

TEST_F(AsyncSocketTest, ListenOnANamedHostGivesOneListener)
{
   listener = AsyncSocket_ListenOnHost("127.0.0.1", 0, SideOnAccept, &side, nullptr, nullptr);
   ASSERT_NE(nullptr, listener);
   int port = AsyncSocket_GetLocalPort(listener);
   EXPECT_GT(port, 0);
   EXPECT_EQ(AsyncSocketListening, AsyncSocket_QueryState(listener));
   int reuse = -1;
   socklen_t len = sizeof reuse;
   // For a port chosen by the kernel the option stays off. The start value of -1 would show a
   // failed query.
   getsockopt(AsyncSocket_GetDescriptor(listener), SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
   EXPECT_EQ(0, reuse);
   char *text = nullptr;
   ASSERT_EQ(0, AsyncSocket_GetLocalAddressText(listener, 0, &text));
   EXPECT_STREQ("127.0.0.1", text);
   // The address text is allocated for the caller, who frees it.
   free(text);

   int error = 0;
   // The first listener still holds the port, so the second bind fails with the specific code for
   // an address in use.
   EXPECT_EQ(nullptr, AsyncSocket_ListenOnHost("127.0.0.1", port, SideOnAccept, &side, nullptr, &error));
   EXPECT_EQ(ASOCKERR_BINDADDRINUSE, error);
   AsyncSocket_CloseSocket(listener);

   // The same port again, fixed now: reused at once, with SO_REUSEADDR on.
   listener = AsyncSocket_ListenOnHost("127.0.0.1", port, SideOnAccept, &side, nullptr, &error);
   ASSERT_NE(nullptr, listener) << error;
   getsockopt(AsyncSocket_GetDescriptor(listener), SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
   EXPECT_EQ(1, reuse);

   // Each row fails at a different point: the first resolves but cannot be bound, the second has a
   // port above 65535, and the third uses a name reserved never to resolve.
   const struct {
      const char *host;
      unsigned port;
      int error;
   } failures[] = {
      {"192.0.2.1", 0, ASOCKERR_BIND},         // not an address of this host
      {"127.0.0.1", 70000, ASOCKERR_ADDRUNRESV},
      {"name.invalid", 0, ASOCKERR_ADDRUNRESV},
   };
   for (const auto &f : failures) {
      EXPECT_EQ(nullptr, AsyncSocket_ListenOnHost(f.host, f.port, SideOnAccept, &side, nullptr, &error)) << f.host;
      EXPECT_EQ(f.error, error) << f.host;
   }
   // A listener without an accept callback is refused as an invalid argument, even though host and
   // port are usable.
   EXPECT_EQ(nullptr, AsyncSocket_ListenOnHost("127.0.0.1", 0, nullptr, nullptr, nullptr, &error));
   EXPECT_EQ(ASOCKERR_INVAL, error);
}

/* Whether "localhost" names an IPv6 address on this host. */
bool
LocalhostHasIPv6()
{
   struct addrinfo hints = {};
   hints.ai_family = AF_INET6;
   hints.ai_socktype = SOCK_STREAM;
   struct addrinfo *found = nullptr;
   bool ok = getaddrinfo("localhost", "0", &hints, &found) == 0;
   // Stays null when the lookup fails, and then there is no list to free.
   if (found != nullptr) {
      freeaddrinfo(found);
   }
   return ok;
}

TEST_F(AsyncSocketTest, LocalhostListensOnBothFamiliesWithOnePort)
{
   // One handle is returned for both address families, so closing it in TearDown is all the
   // cleanup the listener needs.
   listener = AsyncSocket_ListenOnHost("localhost", 0, SideOnAccept, &side, nullptr, nullptr);
   ASSERT_NE(nullptr, listener);
   // The kernel picks the port once and both families must share it, so the loop connects to this
   // one number.
   int port = AsyncSocket_GetLocalPort(listener);
   ASSERT_GT(port, 0);
   // Without an IPv6 name for localhost the IPv4 listener stands alone.
   std::vector<int> families = {AF_INET};
   if (LocalhostHasIPv6()) {
      families.push_back(AF_INET6);
   }
   for (int family : families) {
      SCOPED_TRACE(family);
      // Cleared so that the wait below ends with this round's connection and not with the socket
      // of the round before.
      side.sock = nullptr;
      peer = ConnectTo(port, family);
      ASSERT_GE(peer, 0);
      ASSERT_TRUE(kit::PollUntil([&] { return side.sock != nullptr; }));
      uint32_t peerPort = 0;
      EXPECT_EQ(0, AsyncSocket_GetPeerPort(side.sock, &peerPort));
      EXPECT_GT(peerPort, 0u);
      AsyncSocket_CloseSocket(side.sock);
      close(peer);
      peer = -1;
   }
   // The last side is already closed; a null pointer keeps TearDown from closing it again.
   side.sock = nullptr;
}

}  // namespace
