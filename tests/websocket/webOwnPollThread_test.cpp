/*
 * The WebSocket server on its own poll thread ("Websocket PollThread"), which
 * serves the HTTP server as well: clients are served while the test thread
 * only waits, and StopServer ends the thread before it closes anything.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "webHarness.h"

namespace {

class WebOwnPollThreadTest : public kit::TlsSuiteTest {};

/* Waits for the peer without running a poll loop here: the servers' threads do. */
bool
WaitFor(kit::Child &peer, int timeoutMs)
{
   auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   while (!peer.Poll()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      usleep(20000);
   }
   return true;
}

TEST_F(WebOwnPollThreadTest, ServersServeFromTheirThreadsAndStopThem)
{
   ASSERT_FALSE(cert.cert.empty());
   LogCapture log;
   PollDefault_Install(nullptr);
   SSL_CTX *ctx = kit::ServerContext(cert);
   {
      harness::WebHarness web(ctx, true);
      ASSERT_NE(0, web.ws->GetPort());
      kit::Child ws({"/usr/bin/python3", harness::PeerScript(), "ws", std::to_string(web.ws->GetPort()), cert.cert,
                     "100"},
                    dir->Join("ws.out"));
      kit::Child http({"curl", "-sS", "--cacert", cert.cert,
                       "https://localhost:" + std::to_string(web.http->GetPort()) + "/a?thread"},
                      dir->Join("http.out"));
      ASSERT_TRUE(WaitFor(ws, 60000));
      ASSERT_TRUE(WaitFor(http, 30000));
      usleep(300000);  // the last close reaches the server
      EXPECT_TRUE(web.ws->StopServer());  // first: it ends the thread that serves both
      EXPECT_TRUE(web.http->StopServer());
      EXPECT_NE(std::string::npos, ws.Output().find("roundtrips=100")) << ws.Output() << ws.Errors();
      EXPECT_NE(std::string::npos, ws.Output().find("close=1005")) << ws.Output();
      EXPECT_EQ("hello thread", http.Output());
      EXPECT_EQ((std::vector<int>{WEBSOCKET_CLOSE_LOCAL, WEBSOCKET_CLOSE_PEER}), web.ReasonsInOrder());
   }
   SSL_CTX_free(ctx);
   Poll_Exit();
}

}  // namespace
