/*
 * The web front under the real browser: mediaHub runs under an X server of
 * the test's own with openbox; headless Chromium loads the test extension,
 * whose origin the configuration lists, and an https page of a python server.
 * Both open a secure WebSocket to the port in the port file: the extension's
 * opens, the page's is refused.
 */
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "asyncsocket/socketTestKit.h"
#include "support/childProcess.h"
#include "support/mediaHubProcess.h"
#include "support/privilegedTest.h"
#include "support/scratchDir.h"
#include "support/xvfbServer.h"

namespace {

const char kChromium[] = "/usr/bin/chromium";
/* The id that the test extension's fixed "key" gives it. */
const char kExtensionOrigin[] = "chrome-extension://jnahmgdgaoifnbdnefpnpblnhaiiahhn";

std::string
SourceDir()
{
   std::string file = __FILE__;
   return file.substr(0, file.rfind('/'));
}

bool
Has(const std::string &text, const std::string &part)
{
   return text.find(part) != std::string::npos;
}

TEST(WebFrontChromium, TheListedExtensionConnectsAndAnHttpsPageIsRefused)
{
   SKIP_UNLESS_ROOT();
   if (access(kChromium, X_OK) != 0) {
      GTEST_SKIP() << "Chromium is not installed (scripts/install-deps.sh installs it)";
   }
   ScratchDir scratch;
   kit::TestCert cert = kit::MakeTestCert(scratch);
   ASSERT_FALSE(cert.cert.empty());
   XvfbServer x;
   ASSERT_TRUE(x.Ok());
   ASSERT_TRUE(x.StartWindowManager());

   MediaHubOptions options;
   options.display = x.Display();
   options.certPath = cert.cert;
   options.keyPath = cert.key;
   options.extraConfig = std::string("html5mmr.bcr.urlWhiteList = \"") + kExtensionOrigin + "/\"\n";
   MediaHubProcess hub;
   ASSERT_TRUE(hub.Start(options)) << hub.SystemLog();

   ChildProcess pageServer;
   ChildSpawn serverSpawn;
   serverSpawn.stdoutPath = scratch.Join("reports.txt");
   ASSERT_TRUE(pageServer.Start({"/usr/bin/python3", SourceDir() + "/pageServer.py", cert.cert, cert.key,
                                 std::to_string(hub.Port())},
                                serverSpawn));
   int pagePort = 0;
   ASSERT_TRUE(WaitUntil(20000, [&] {
      std::string text = scratch.ReadFile("reports.txt");
      if (text.compare(0, 5, "port ") == 0 && text.find('\n') != std::string::npos) {
         pagePort = atoi(text.c_str() + 5);
      }
      return pagePort > 0;
   }));

   std::string extension = scratch.Join("extension");
   ASSERT_EQ(0, RunCommand({"cp", "-r", SourceDir() + "/extension", extension}));
   std::ofstream(extension + "/settings.js") << "const TEST_SETTINGS = {webSocketPort: " << hub.Port()
                                             << ", reportPort: " << pagePort << "};\n";
   ChildProcess browser;
   ChildSpawn browserSpawn;
   browserSpawn.env = {x.DisplayEnv(), "HOME=" + scratch.Path()};
   browserSpawn.stdoutPath = scratch.Join("browser.log");
   browserSpawn.stderrPath = scratch.Join("browser.log");
   ASSERT_TRUE(browser.Start({kChromium, "--headless=new", "--no-sandbox", "--disable-gpu",
                              "--ignore-certificate-errors", "--no-first-run", "--disable-background-networking",
                              "--disable-component-update", "--disable-sync",
                              "--user-data-dir=" + scratch.Join("profile"), "--load-extension=" + extension,
                              "https://localhost:" + std::to_string(pagePort) + "/"},
                             browserSpawn));

   std::string reports;
   EXPECT_TRUE(WaitUntil(90000, [&] {
      reports = scratch.ReadFile("reports.txt");
      return Has(reports, "report extension-open\n") && Has(reports, "report page-close-");
   })) << reports << scratch.ReadFile("browser.log");
   // A refused upgrade gets no answer: the browser sees the connection fail.
   EXPECT_TRUE(Has(reports, "report page-close-1006\n")) << reports;
   EXPECT_FALSE(Has(reports, "report page-open")) << reports;
   EXPECT_FALSE(Has(reports, "report extension-close")) << reports;

   browser.Stop(15, 10000);
   pageServer.Stop(15, 5000);
   EXPECT_EQ(0, hub.Stop());
   std::string log = hub.SystemLog() + hub.ObjectLog();
   EXPECT_TRUE(Has(log, std::string("URL = ") + kExtensionOrigin + " is allowed.\n")) << log;
   EXPECT_TRUE(Has(log, "URL = https://localhost:" + std::to_string(pagePort) + " is blocked.\n")) << log;
   EXPECT_FALSE(Has(log, "is allowed by default")) << log;
}

}  // namespace
