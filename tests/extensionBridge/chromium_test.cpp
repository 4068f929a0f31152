/*
 * The host under the real browser: headless Chromium loads the test
 * extension, which connects to the host by native messaging, says hello for
 * browser content redirection and reports every message it gets to a
 * loopback listener of this test.
 */
#include <errno.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridgeHost.h"
#include "support/childProcess.h"
#include "support/mediaHubProcess.h"
#include "support/reportListener.h"
#include "support/scratchDir.h"
#include "support/xvfbServer.h"

namespace {

const char kChromium[] = "/usr/bin/chromium";
const char kSystemHostFolder[] = "/etc/chromium/native-messaging-hosts";
/* From the manifest's "key": the first 32 hex digits of the SHA-256 of the key, 0-f written a-p. */
const char kExtensionId[] = "jnahmgdgaoifnbdnefpnpblnhaiiahhn";
// Bounds the wait for the first report, which includes the browser's start and the loading of the
// extension; later waits use 10 seconds.
const int kBrowserMs = 60000;

/* The "portNumber" of each reported set-info message, in order. */
std::vector<std::string>
ReportedPorts(const std::vector<PostedReport> &reports)
{
   // An answer without a port adds an empty string, so a list that is not empty means that the
   // host has answered, with or without a port. Reports of another path, bodies that are not JSON
   // objects and messages of another type are passed over.
   std::vector<std::string> ports;
   for (const PostedReport &report : reports) {
      if (report.path != "message") {
         continue;
      }
      Json::Value root;
      std::istringstream in(report.body);
      // The object test must come before the lookup by name, which jsoncpp does not allow on an
      // array or a plain value.
      if (Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr) && root.isObject() &&
          root["type"] == 1) {
         ports.push_back(root["portNumber"].asString());
      }
   }
   return ports;
}

// Copying through the stream buffer does not set the end-of-file state of the input, so its state
// still tells whether the file opened. An empty source counts as a failure, because inserting no
// characters marks the output as failed.
bool
CopyFile(const std::string &from, const std::string &to)
{
   std::ifstream in(from, std::ios::binary);
   std::ofstream out(to, std::ios::binary);
   out << in.rdbuf();
   return in.good() && out.good();
}

// Registers the bridge with Chromium under a name of this run and ties browser, host and port file
// together through display_. StartBrowser passes display_ on in the environment, and portPath_
// must be the port file of that same display.
class ChromiumBridge : public ::testing::Test {
protected:
   void SetUp() override
   {
      // Both skips come before any path is set. TearDown runs after a skip too and then finds
      // empty paths, so it removes nothing.
      if (access(kChromium, X_OK) != 0) {
         GTEST_SKIP() << "Chromium is not installed (scripts/install-deps.sh installs it)";
      }
      std::string why = WhyNoPortFolder();
      if (!why.empty()) {
         GTEST_SKIP() << why;
      }
      // The same name must appear in three places: the manifest's file name, its "name" field and
      // the settings.js that the extension loads. The process id keeps test runs at the same time
      // from sharing a manifest.
      hostName_ = "com.quorvane.bridge_test_" + std::to_string(getpid());
      manifestFolder_ = kSystemHostFolder;
      mkdir("/etc/chromium", 0755);
      mkdir(kSystemHostFolder, 0755);
      if (access(kSystemHostFolder, W_OK) != 0) {
         // Without root the browser's per-profile folder serves as well.
         manifestFolder_ = scratch_.Join("profile/NativeMessagingHosts");
         mkdir(scratch_.Join("profile").c_str(), 0700);
         mkdir(manifestFolder_.c_str(), 0700);
      }
      manifestPath_ = manifestFolder_ + "/" + hostName_ + ".json";
      // Chromium starts the program at "path" only for an extension whose origin is listed, so the
      // id has to match the one derived from the key in the extension's manifest.
      std::ofstream(manifestPath_) << "{\"name\":\"" << hostName_ << "\",\"description\":\"bridge test\",\"path\":\""
                                   << QV_EXTENSION_BRIDGE << "\",\"type\":\"stdio\",\"allowed_origins\":"
                                   << "[\"chrome-extension://" << kExtensionId << "/\"]}";
      // No X server needs to run at this value: the browser is headless, and the display serves to
      // name the port file.
      display_ = UniqueDisplay();
      portPath_ = PortFilePath(display_);
   }

   void TearDown() override
   {
      // The browser goes first, so the manifest and the port file are not taken away while it
      // still runs.
      browser_.Stop(15, 5000);
      if (!manifestPath_.empty()) {
         unlink(manifestPath_.c_str());
      }
      if (!portPath_.empty()) {
         unlink(portPath_.c_str());
      }
   }

   /* The extension copied beside its settings for this run. */
   std::string PrepareExtension(int reportPort)
   {
      std::string folder = scratch_.Join("extension");
      mkdir(folder.c_str(), 0755);
      for (const char *name : {"manifest.json", "background.js"}) {
         EXPECT_TRUE(CopyFile(std::string(QV_BRIDGE_EXTENSION_DIR) + "/" + name, folder + "/" + name));
      }
      // Written anew each run, as the host name and the listener's port differ from run to run.
      std::ofstream(folder + "/settings.js") << "const TEST_SETTINGS = {hostName: \"" << hostName_
                                             << "\", reportPort: " << reportPort << "};\n";
      return folder;
   }

   // Reads display_ when called, so a test that changes the display must do so before this.
   bool StartBrowser(const std::string &extension)
   {
      ChildSpawn spawn;
      spawn.env = {"DISPLAY=" + display_, "HOME=" + scratch_.Path(), "TMPDIR=" + scratch_.Path(),
                   "USER=bridgetest"};
      spawn.stdoutPath = scratch_.Join("browser.log");
      spawn.stderrPath = scratch_.Join("browser.log");
      // Chromium refuses to run as root with its sandbox on, and these tests may run as root. The
      // profile lies in the scratch folder, which keeps the run apart from a user's own browser
      // data.
      return browser_.Start({kChromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--disable-background-networking", "--disable-component-update", "--disable-sync",
                             "--user-data-dir=" + scratch_.Join("profile"), "--load-extension=" + extension,
                             "about:blank"},
                            spawn);
   }

   std::string BrowserLog() { return scratch_.ReadFile("browser.log"); }

   ScratchDir scratch_;
   ChildProcess browser_;
   std::string hostName_;
   std::string manifestFolder_;
   std::string manifestPath_;
   std::string display_;
   std::string portPath_;
};

TEST_F(ChromiumBridge, ThePortPublishedAfterTheConnectReachesTheExtension)
{
   ReportListener listener;
   ASSERT_GT(listener.Port(), 0);
   ASSERT_TRUE(StartBrowser(PrepareExtension(listener.Port())));

   // The hello is answered at once; no port file exists yet, so the port is empty.
   ASSERT_TRUE(WaitUntil(kBrowserMs, [&] { return !ReportedPorts(listener.Reports()).empty(); }))
      << BrowserLog();
   EXPECT_EQ(std::vector<std::string>{""}, ReportedPorts(listener.Reports()));

   // Both sockets are held at once, so the system gives them different ports, and each port has a
   // live listener when it is published.
   HeldPort first, second;
   ASSERT_TRUE(PublishPortFile(portPath_, PortFileText(first.Port(), 47101)));
   // The whole list is compared, so a port told twice or a message with the HttpsPort value would
   // fail as well as a missing one.
   std::vector<std::string> expected = {"", std::to_string(first.Port())};
   EXPECT_TRUE(WaitUntil(10000, [&] { return ReportedPorts(listener.Reports()) == expected; }));

   // mediaHub restarted on another port.
   ASSERT_TRUE(PublishPortFile(portPath_, PortFileText(second.Port(), 47102)));
   // Publishing again replaced the first file, yet the list grows by one entry only: the removal
   // in between is not reported as an empty port.
   expected.push_back(std::to_string(second.Port()));
   EXPECT_TRUE(WaitUntil(10000, [&] { return ReportedPorts(listener.Reports()) == expected; }));
   // With no disconnect reported, all three messages came over the one connection made at the
   // start.
   for (const PostedReport &report : listener.Reports()) {
      EXPECT_NE("disconnect", report.path) << report.body;
   }
   // The wait above ends at the first match; this looks once more for a message that came after
   // it, and shows the browser's log if the lists differ.
   EXPECT_EQ(expected, ReportedPorts(listener.Reports())) << BrowserLog();
}

/* The same, with the real service under an X server of the test's own publishing its port, then restarted. */
TEST_F(ChromiumBridge, TheRealServicesPortAndItsRestartOnAnotherReachTheExtension)
{
   XvfbServer x;
   ASSERT_TRUE(x.Ok());
   // TearDown removes only the path held at the end, so the file of the display given up is
   // removed here, before portPath_ changes.
   unlink(portPath_.c_str());
   display_ = x.Display();
   portPath_ = PortFilePath(display_);
   // A file left from an earlier server at this display could otherwise put a port into the first
   // answer, which has to be empty.
   unlink(portPath_.c_str());
   ReportListener listener;
   ASSERT_GT(listener.Port(), 0);
   ASSERT_TRUE(StartBrowser(PrepareExtension(listener.Port())));
   ASSERT_TRUE(WaitUntil(kBrowserMs, [&] { return !ReportedPorts(listener.Reports()).empty(); })) << BrowserLog();

   MediaHubOptions options;
   options.display = display_;
   MediaHubProcess hub;
   // Started only after the empty answer arrived, so its port must reach the extension as an
   // update and not as the reply to the hello.
   ASSERT_TRUE(hub.Start(options)) << hub.SystemLog();
   std::vector<std::string> expected = {"", std::to_string(hub.Port())};
   EXPECT_TRUE(WaitUntil(10000, [&] { return ReportedPorts(listener.Reports()) == expected; }))
      << ReportedPorts(listener.Reports()).size();

   ASSERT_TRUE(hub.RestartOnAnotherPort(options)) << hub.SystemLog();
   // Port() is read again because the restart changed it; the value already in the list stays as
   // the earlier message.
   expected.push_back(std::to_string(hub.Port()));
   EXPECT_TRUE(WaitUntil(10000, [&] { return ReportedPorts(listener.Reports()) == expected; }));
   EXPECT_EQ(expected, ReportedPorts(listener.Reports())) << BrowserLog();
   hub.Stop();
}

}  // namespace
