/*
 * The web front under the real browser: in a browser session, the test
 * extension, whose origin the configuration lists, connects to mediaHub; a
 * second Chromium opens an https page of a python server that tries the same
 * port and is refused.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/browserSession.h"
#include "support/childProcess.h"
#include "support/privilegedTest.h"

namespace {

std::string
SourceDir()
{
   return QV_TESTS_SOURCE_DIR "/e2e";
}

bool
Has(const std::string &text, const std::string &part)
{
   return text.find(part) != std::string::npos;
}

TEST(WebFrontChromium, TheListedExtensionConnectsAndAnHttpsPageIsRefused)
{
   SKIP_UNLESS_ROOT();
   std::string missing = BrowserSession::MissingPackage();
   if (!missing.empty()) {
      GTEST_SKIP() << "the Debian package " << missing << " is not installed (scripts/install-deps.sh installs it)";
   }
   // The session's extension connects to mediaHub on the port extensionBridge told it.
   BrowserSession session;
   std::string why;
   ASSERT_TRUE(session.Start(BrowserSessionOptions(), &why)) << why;
   MediaHubProcess &hub = session.Hub();

   ChildProcess pageServer;
   ChildSpawn serverSpawn;
   serverSpawn.stdoutPath = session.Dir().Join("reports.txt");
   ASSERT_TRUE(pageServer.Start({"/usr/bin/python3", SourceDir() + "/pageServer.py", session.CertPath(),
                                 session.KeyPath(), std::to_string(hub.Port())},
                                serverSpawn));
   int pagePort = 0;
   ASSERT_TRUE(WaitUntil(20000, [&] {
      std::string text = session.Dir().ReadFile("reports.txt");
      if (text.compare(0, 5, "port ") == 0 && text.find('\n') != std::string::npos) {
         pagePort = atoi(text.c_str() + 5);
      }
      return pagePort > 0;
   }));
   ASSERT_TRUE(session.OpenPage("https://localhost:" + std::to_string(pagePort) + "/"));

   std::string reports;
   EXPECT_TRUE(WaitUntil(60000, [&] {
      reports = session.Dir().ReadFile("reports.txt");
      return Has(reports, "report page-close-");
   })) << reports << session.BrowserLog();
   // A refused upgrade gets no answer: the browser sees the connection fail.
   EXPECT_TRUE(Has(reports, "report page-close-1006\n")) << reports;
   EXPECT_FALSE(Has(reports, "report page-open")) << reports;
   EXPECT_EQ(std::vector<std::string>{std::to_string(hub.Port())}, session.Extension().BodiesOf("open"));
   EXPECT_TRUE(session.Extension().BodiesOf("close").empty());

   pageServer.Stop(15, 5000);
   EXPECT_EQ(0, session.Stop());
   std::string log = hub.SystemLog() + hub.ObjectLog();
   EXPECT_TRUE(Has(log, std::string("URL = ") + BrowserSession::ExtensionOrigin() + " is allowed.\n")) << log;
   EXPECT_TRUE(Has(log, "URL = https://localhost:" + std::to_string(pagePort) + " is blocked.\n")) << log;
   EXPECT_FALSE(Has(log, "is allowed by default")) << log;
}

}  // namespace
