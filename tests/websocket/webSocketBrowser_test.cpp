/*
 * Headless Chromium as the client: our HTTPS page opens a secure WebSocket
 * to the echo, makes 1000 round trips, closes, and reports the close code it
 * saw over a second connection.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "webHarness.h"

namespace {

// The page's script does the counting and sends its findings as ordinary texts, so the test reads
// the browser's view from what the server recorded in web.texts. The harness has to exist before
// the page is built, because the script needs the WebSocket port. PollUntil serves both servers
// while it waits for the browser's last report.
const char kChromium[] = "/usr/bin/chromium";

// The echo of m0 raises n to 1 and sends m1; the echo of m999 raises it to 1000, which ends the
// run with "DONE 1000". A wrong echo takes the same branch early: a bad answer to m5 reports "DONE
// 5". The close code needs a second connection, since the first is gone by then.
std::string
Page(int wsPort)
{
   std::string url = "wss://localhost:" + std::to_string(wsPort) + "/";
   return "<html><body><script>\n"
          "const url = '" + url + "';\n"
          "let ws = new WebSocket(url), n = 0;\n"
          "ws.onopen = () => ws.send('m0');\n"
          "ws.onmessage = e => { if (e.data === 'm' + n && ++n < 1000) { ws.send('m' + n); } else {\n"
          "  ws.send('DONE ' + n); ws.close(); } };\n"
          "ws.onclose = e => { const r = new WebSocket(url);\n"
          "  r.onopen = () => r.send('CLOSECODE ' + e.code + ' ' + e.wasClean); };\n"
          "</script></body></html>";
}

class WebSocketBrowserTest : public kit::TlsSuiteTest {};

TEST_F(WebSocketBrowserTest, ChromiumRoundTripsAndSeesACleanClose)
{
   if (access(kChromium, X_OK) != 0) {
      GTEST_SKIP() << "chromium is not installed";
   }
   ASSERT_FALSE(cert.cert.empty());
   LogCapture log;
   PollDefault_Install(nullptr);
   SSL_CTX *ctx = kit::ServerContext(cert);
   {
      harness::WebHarness web(ctx);
      web.SetPage(Page(web.ws->GetPort()));
      std::string profile = dir->Join("profile");
      kit::Child browser({kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--ignore-certificate-errors",
                          "--no-first-run", "--user-data-dir=" + profile,
                          "https://localhost:" + std::to_string(web.http->GetPort()) + "/page"},
                         dir->Join("chromium.out"));
      auto sawCloseCode = [&] {
         for (const std::string &t : web.texts) {
            if (t.rfind("CLOSECODE", 0) == 0) {
               return true;
            }
         }
         return false;
      };
      ASSERT_TRUE(kit::PollUntil(sawCloseCode, 90000)) << browser.Errors();
      browser.Kill();
      std::string done;
      std::string closeCode;
      for (const std::string &t : web.texts) {
         if (t.rfind("DONE", 0) == 0) {
            done = t;
         } else if (t.rfind("CLOSECODE", 0) == 0) {
            closeCode = t;
         }
      }
      EXPECT_EQ("DONE 1000", done);
      EXPECT_EQ("CLOSECODE 1005 true", closeCode);
      kit::PollUntil([&] { return web.Closed() >= 2; }, 3000);
      ASSERT_FALSE(web.closeReasons.empty());
      // Comparing the whole vector also catches a close callback that ran twice for this
      // connection.
      EXPECT_EQ(std::vector<int>{WEBSOCKET_CLOSE_PEER}, web.closeReasons.begin()->second);
   }
   SSL_CTX_free(ctx);
   Poll_Exit();
}

}  // namespace
