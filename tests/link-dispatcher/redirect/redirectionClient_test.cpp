/*
 * The redirection service client against our stand-in of the service: the
 * frame's bytes, the socket path from DISPLAY, every way of not reaching a
 * trusted service, and the helpers that nothing calls yet.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "link-dispatcher/redirect/redirectionClient.h"
#include "support/childProcess.h"
#include "support/logCapture.h"
#include "support/privilegedTest.h"
#include "support/redirectionServicePeer.h"
#include "support/rowProcesses.h"
#include "support/scopedEnv.h"
#include "support/scratchDir.h"

namespace {

/* Whether some captured line holds text. */
bool
Has(const LogCapture &log, const std::string &text)
{
   return log.Text().find(text) != std::string::npos;
}

/* A display number of its own for each test, so parallel tests never share a socket. */
std::string
DisplayFor(int test)
{
   // A new test needs a number of its own: 1 to 7 are taken, 6 and 7 both by the link test, and
   // two tests with one number would use the same socket path.
   return RowDisplay(60 + test);
}

/* A peer at the socket of a display of the test's own, and DISPLAY naming it, for one test. */
struct PeerAtDisplay {
   // Members are initialized in the order of their declaration, so number must stay ahead of peer,
   // which is built from it. A test that wants another display sets DISPLAY again after building
   // this, as the link test does.
   PeerAtDisplay(int test, ListenerMode mode) : number(DisplayFor(test)), peer(number, mode)
   {
      env.Set("DISPLAY", (":" + number).c_str());
   }
   std::string number;
   ScopedEnv env;
   RedirectionServicePeer peer;
};

/* The Unix socket address of path. */
struct sockaddr_un
AddressOf(const std::string &path)
{
   struct sockaddr_un address = {};
   address.sun_family = AF_UNIX;
   snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
   return address;
}

TEST(RedirectionClient, DisplayNumberAndSocketPath)
{
   // The number is the run of digits after the last colon, up to an optional dot: "localhost:10.0"
   // gives "10" and "a:1:2" gives "2". A non-digit among them, as in ":0x", or no digit at all, as
   // in ":.1", gives the empty string rather than the part that could be read.
   const struct {
      const char *display;
      const char *number;
   } cases[] = {
      {":0", "0"},        {"localhost:10.0", "10"}, {":0x", ""}, {"host", ""}, {":", ""},
      {":.1", ""},        {"[::1]:3", "3"},         {"a:1:2", "2"}, {"", ""},   {":12.", "12"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(GetDisplayNumber(c.display), c.number) << c.display;
   }
   {
      ScopedEnv display;
   display.Set("DISPLAY", "localhost:10.0");
      EXPECT_EQ(GetToviSocketPath(), "/tmp/mrd-ipctoviSvc_10");
   }
   {
      ScopedEnv display;
   display.Set("DISPLAY", ":0x");
      // The capture starts before the client exists, so that a warning written during its
      // construction is held too. Without a usable number the path has no "_" and number at its
      // end.
      LogCapture log(LogCapture::kAllLevels);
      ToviCmdCommonClient client;
      EXPECT_EQ(client.GetSocketPath(), "/tmp/mrd-ipctoviSvc");
      EXPECT_TRUE(Has(log, "ToviCmdCommonClient: WARNING - Invalid DISPLAY format ':0x'")) << log.Text();
   }
   {
      ScopedEnv display;
   display.Set("DISPLAY", nullptr);
      LogCapture log(LogCapture::kAllLevels);
      ToviCmdCommonClient client;
      EXPECT_EQ(client.GetSocketPath(), "/tmp/mrd-ipctoviSvc");
      EXPECT_FALSE(client.IsConnected());
      EXPECT_TRUE(Has(log, "WARNING - DISPLAY environment variable not set")) << log.Text();
      EXPECT_TRUE(Has(log, "Using socket path: /tmp/mrd-ipctoviSvc (DISPLAY=NULL)")) << log.Text();
   }
}

TEST(RedirectionClient, FrameBytesAndOneConnectionPerRequest)
{
   SKIP_UNLESS_ROOT();  // the peer must run as root to be trusted
   PeerAtDisplay at(1, ListenerMode::ReadToEnd);
   RedirectionServicePeer &peer = at.peer;
   ASSERT_TRUE(peer.Ok()) << peer.Error();

   ASSERT_TRUE(SendUrlRedirectionRequest("a"));
   ASSERT_TRUE(peer.WaitFor(1, 5000));
   // Two 32-bit words, low byte first, then the text: the second word is 2, for "a" and its
   // closing NUL, which makes 4 + 4 + 2 = 10 bytes. The length is passed explicitly because a
   // string built from the literal alone would stop at the first zero byte.
   const std::string expected("\x02\0\0\0\x02\0\0\0a\0", 10);
   EXPECT_EQ(peer.Connections()[0].bytes, expected);

   // The text has 8 + 2040 = 2048 characters, so with the NUL cbData is 2049, and the frame with
   // its two leading words is 8 + 2049 = 2057 bytes. It must arrive as one frame on a second
   // connection.
   std::string longUrl = "ftp://a/" + std::string(2040, 'x');
   ASSERT_TRUE(SendUrlRedirectionRequest(longUrl.c_str()));
   ASSERT_TRUE(peer.WaitFor(2, 5000));
   std::vector<RedirectionConnection> connections = peer.Connections();
   ASSERT_EQ(connections.size(), 2u);
   EXPECT_EQ(connections[1].bytes.size(), 2057u);
   ASSERT_EQ(connections[1].frames.size(), 1u);
   EXPECT_EQ(connections[1].frames[0].cbData, 2049u);
   EXPECT_EQ(connections[1].frames[0].Url(), longUrl);
}

TEST(RedirectionClient, NoServiceBehindThePathFailsWithBothLines)
{
   ScratchDir scratch;
   const std::string number = DisplayFor(2);
   const std::string path = RedirectionServicePeer::SocketPathOf(number);
   ScopedEnv display;
   display.Set("DISPLAY", (":" + number).c_str());
   auto staleSocket = [&] {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un address = AddressOf(path);
      ASSERT_EQ(bind(fd, (const struct sockaddr *)&address, sizeof address), 0);
      close(fd);  // the file stays, nobody listens
   };
   const std::string failed = "Connect: ERROR - Failed to connect to socket '" + path + "'";
   const struct {
      const char *name;
      std::function<void()> make;
      std::string line;
   } cases[] = {
      {"nothing at the path", [] {}, failed},
      {"stale socket file", staleSocket, failed},
      {"regular file", [&] { std::ofstream(path) << "x"; }, "Connect: ERROR - '" + path + "' is not a socket"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // bind fails with EADDRINUSE on a name that exists, so whatever an earlier run left at the
      // path goes before the row makes its own.
      unlink(path.c_str());
      c.make();
      LogCapture log;
      EXPECT_FALSE(SendUrlRedirectionRequest("ftp://a/"));
      EXPECT_TRUE(Has(log, c.line)) << log.Text();
      EXPECT_TRUE(Has(log, "SendUrlRedirectionRequest: ERROR - Failed to connect to redirection service"))
         << log.Text();
      unlink(path.c_str());
   }
}

TEST(RedirectionClient, PeerClosingAtOnceNeverRaisesSigpipe)
{
   SKIP_UNLESS_ROOT();
   PeerAtDisplay at(3, ListenerMode::CloseAtOnce);
   RedirectionServicePeer &peer = at.peer;
   ASSERT_TRUE(peer.Ok()) << peer.Error();
   std::string url = "ftp://a/" + std::string(2000, 'y');
   // The peer's connections add up over the whole test, so round i waits for i + 1 of them. The
   // wait comes before the send, because a request written before the peer has closed could still
   // succeed.
   for (int i = 0; i < 20; i++) {
      ToviCmdCommonClient client;
      ASSERT_TRUE(client.Connect());
      // The peer has closed its end: an unsuppressed SIGPIPE would end this test here.
      ASSERT_TRUE(peer.WaitFor((size_t)i + 1, 5000));
      LogCapture log;
      EXPECT_FALSE(client.PostRedirectionRequest(2, url.c_str()));
      EXPECT_TRUE(Has(log, "SendMessage: Failed to send message: ")) << log.Text();
   }
}

TEST(RedirectionClient, FullBacklogFailsWithinTheSendTimeout)
{
   SKIP_UNLESS_ROOT();
   PeerAtDisplay at(4, ListenerMode::NeverAccept);
   RedirectionServicePeer &peer = at.peer;
   ASSERT_TRUE(peer.Ok()) << peer.Error();
   // Fill the backlog with connections that are never taken.
   std::vector<int> fillers;
   // The sockets are non-blocking so that a connect to a full backlog returns at once with EAGAIN
   // instead of hanging the test. The results go unchecked: how many of the four fit depends on
   // the backlog, and a refused one just means that it is full.
   for (int i = 0; i < 4; i++) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      struct sockaddr_un address = AddressOf(peer.Path());
      connect(fd, (const struct sockaddr *)&address, sizeof address);
      fillers.push_back(fd);
   }
   LogCapture log;
   auto start = std::chrono::steady_clock::now();
   EXPECT_FALSE(SendUrlRedirectionRequest("ftp://a/"));
   double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   EXPECT_LT(seconds, 6.0 + 4.0);  // 5 s time-out, slack for a loaded machine
   // The lower bound shows that the call really waited for the time-out; a failure for another
   // reason, such as a missing socket, would return almost at once.
   EXPECT_GE(seconds, 4.0);
   EXPECT_TRUE(Has(log, "ERROR - Failed to connect to redirection service")) << log.Text();
   for (int fd : fillers) {
      close(fd);
   }
}

TEST(RedirectionClient, UntrustedServiceGetsNothing)
{
   SKIP_UNLESS_ROOT();
   // The two rows stop at different checks. In the first the socket file belongs to uid 65534, so
   // the client gives up before connecting and the service must report no connection. In the
   // second the file belongs to root, so the client connects, finds uid 65534 serving the other
   // end and leaves without sending: one connection of 0 bytes.
   const struct {
      const char *name;
      bool rootTakesTheFile;  // the name passes, only the peer's credentials tell
      const char *line;
      const char *serviceSaw;
   } cases[] = {
      {"a stranger's socket", false, "is owned by uid 65534, neither root nor the service account", nullptr},
      {"root's file, a stranger serving", true, "is served by uid 65534, neither root nor the service account",
       "connection 1: 0 bytes"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      ScratchDir scratch;
      chmod(scratch.Path().c_str(), 0777);
      std::string number = DisplayFor(5);
      ScopedEnv display;
      display.Set("DISPLAY", (":" + number).c_str());
      std::string path = RedirectionServicePeer::SocketPathOf(number);
      unlink(path.c_str());
      ChildProcess service;
      ChildSpawn spawn;
      spawn.env = {"DISPLAY=:" + number};
      spawn.stdoutPath = scratch.Join("service.out");
      ASSERT_TRUE(service.Start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                 QV_REDIRECTION_SERVICE_PATH},
                                spawn));
      ASSERT_TRUE(WaitUntil(10000, [&] { return scratch.ReadFile("service.out").find("listening on") == 0; }));
      if (c.rootTakesTheFile) {
         ASSERT_EQ(lchown(path.c_str(), 0, 0), 0);
      }

      LogCapture log;
      EXPECT_FALSE(SendUrlRedirectionRequest("ftp://secret.example/?token=1"));
      EXPECT_TRUE(Has(log, c.line)) << log.Text();
      if (c.serviceSaw != nullptr) {
         // The service writes its line in its own time, so stopping it too early could lose the
         // line. A row that expects no connection has nothing to wait for.
         ASSERT_TRUE(WaitUntil(5000, [&] {
            return scratch.ReadFile("service.out").find("connection 1:") != std::string::npos;
         }));
      }
      service.Stop();
      std::string out = scratch.ReadFile("service.out");
      if (c.serviceSaw != nullptr) {
         EXPECT_NE(out.find(c.serviceSaw), std::string::npos) << out;
      } else {
         EXPECT_EQ(out.find("connection "), std::string::npos) << out;
      }
      EXPECT_EQ(out.find("frame "), std::string::npos) << out;
      unlink(path.c_str());
   }
}

TEST(RedirectionClient, LinkAtTheSocketPathReachesNoOtherService)
{
   SKIP_UNLESS_ROOT();  // both services run as root, as the agent's do
   // The other session's service, root's socket, trusted by every check but the name.
   PeerAtDisplay other(6, ListenerMode::ReadToEnd);
   ASSERT_TRUE(other.peer.Ok()) << other.peer.Error();
   const std::string ours = DisplayFor(7);
   const std::string path = RedirectionServicePeer::SocketPathOf(ours);
   ScopedEnv display;
   display.Set("DISPLAY", (":" + ours).c_str());
   // symlink and link take the same arguments, the existing path and then the new name, so one
   // function pointer serves both rows. A hard link raises the link count of the socket's inode to
   // 2, the number in the second row's message.
   const struct {
      const char *name;
      int (*plant)(const char *target, const char *name);
      std::string line;
   } cases[] = {
      {"symbolic link", symlink, "Connect: ERROR - '" + path + "' is a symbolic link, not the service's socket"},
      {"hard link", link, "Connect: ERROR - Socket '" + path + "' has 2 names, a hard link to another socket"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      unlink(path.c_str());
      ASSERT_EQ(c.plant(other.peer.Path().c_str(), path.c_str()), 0) << strerror(errno);
      LogCapture log;
      EXPECT_FALSE(SendUrlRedirectionRequest("ftp://secret.example/?token=1"));
      EXPECT_TRUE(Has(log, c.line)) << log.Text();
      EXPECT_TRUE(Has(log, "nothing sent")) << log.Text();
      EXPECT_TRUE(Has(log, "SendUrlRedirectionRequest: ERROR - Failed to connect to redirection service"))
         << log.Text();
      unlink(path.c_str());
   }
   // Our own service at the name still gets its URL, and the other one never got a connection.
   RedirectionServicePeer own(ours);
   ASSERT_TRUE(own.Ok()) << own.Error();
   ASSERT_TRUE(SendUrlRedirectionRequest("ftp://secret.example/?token=1"));
   ASSERT_TRUE(own.WaitFor(1, 5000));
   ASSERT_EQ(own.Frames().size(), 1u);
   EXPECT_EQ(own.Frames()[0].Url(), "ftp://secret.example/?token=1");
   std::vector<RedirectionConnection> reachedOther;
   // Asked after all three requests of this test, so that a connection made by any of them would
   // be counted.
   ASSERT_TRUE(other.peer.ConnectionsSoFar(5000, reachedOther));
   EXPECT_EQ(reachedOther.size(), 0u);
}

TEST(RedirectionClient, SocketPathLengthLimit)
{
   // The path up to the number, "/tmp/mrd-ipctoviSvc_", has 20 characters. With 86 digits the
   // whole is 106 long, passes the length check and fails because nothing listens there; with 87
   // it is 107, which the check already refuses, so the line about a failed connect must be
   // absent.
   const struct {
      size_t digits;
      bool tooLong;
   } cases[] = {{86, false}, {87, true}};
   for (const auto &c : cases) {
      std::string number(c.digits, '7');
      ScopedEnv display;
   display.Set("DISPLAY", (":" + number).c_str());
      LogCapture log;
      ToviCmdCommonClient client;
      EXPECT_EQ(client.GetSocketPath().size(), 20 + c.digits);
      EXPECT_FALSE(client.Connect());
      EXPECT_FALSE(client.IsConnected());
      EXPECT_EQ(Has(log, "(107 chars) >= max allowed (107)"), c.tooLong) << log.Text();
      EXPECT_EQ(Has(log, "ERROR - Failed to connect to socket"), !c.tooLong) << log.Text();
   }
}

TEST(RedirectionClient, SendingNeedsAConnectionAndAUri)
{
   ScopedEnv display;
   display.Set("DISPLAY", ":4799");
   LogCapture log;
   ToviCmdCommonClient client;
   // Connect was not called on this client, so SendMessage refuses. A null and an empty URI each
   // get a line of their own, and the free function reports an empty URL under its own name. One
   // capture holds all four calls, so the lines are looked up at the end.
   EXPECT_FALSE(client.SendMessage("x", 1));
   EXPECT_FALSE(client.PostRedirectionRequest(2, nullptr));
   EXPECT_FALSE(client.PostRedirectionRequest(2, ""));
   EXPECT_FALSE(SendUrlRedirectionRequest(""));
   EXPECT_TRUE(Has(log, "SendMessage: Not connected to server"));
   EXPECT_TRUE(Has(log, "PostRedirectionRequest: Invalid URI (null pointer)"));
   EXPECT_TRUE(Has(log, "PostRedirectionRequest: Invalid URI (empty string)"));
   EXPECT_TRUE(Has(log, "SendUrlRedirectionRequest: ERROR - Empty URL provided"));
}

}  // namespace
