/*
 * The host under the real browser: headless Chromium loads the test
 * extension, which connects to the host by native messaging, says hello for
 * browser content redirection and reports every message it gets to a
 * loopback listener of this test.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridgeHost.h"
#include "support/childProcess.h"
#include "support/mediaHubProcess.h"
#include "support/scratchDir.h"
#include "support/xvfbServer.h"

namespace {

const char kChromium[] = "/usr/bin/chromium";
const char kSystemHostFolder[] = "/etc/chromium/native-messaging-hosts";
/* From the manifest's "key": the first 32 hex digits of the SHA-256 of the key, 0-f written a-p. */
const char kExtensionId[] = "jnahmgdgaoifnbdnefpnpblnhaiiahhn";
const int kBrowserMs = 60000;

/* Collects what the extension posts: one request per connection, the path naming the kind. */
class ReportListener {
public:
   ReportListener()
   {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd_, 16) != 0 ||
          getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
         return;
      }
      port_ = ntohs(address.sin_port);
      thread_ = std::thread([this] { Serve(); });
   }
   ~ReportListener()
   {
      stop_ = true;
      if (thread_.joinable()) {
         thread_.join();
      }
      if (fd_ >= 0) {
         close(fd_);
      }
   }

   int Port() const { return port_; }

   /* The reports so far, each "kind body". */
   std::vector<std::string> Reports()
   {
      std::lock_guard<std::mutex> hold(lock_);
      return reports_;
   }

private:
   void Serve()
   {
      while (!stop_) {
         struct pollfd wait = {fd_, POLLIN, 0};
         if (poll(&wait, 1, 100) <= 0) {
            continue;
         }
         int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
         if (client >= 0) {
            Answer(client);
            close(client);
         }
      }
   }

   void Answer(int client)
   {
      std::string request;
      size_t bodyStart = std::string::npos;
      size_t contentLength = 0;
      char buffer[4096];
      for (;;) {
         if (bodyStart != std::string::npos && request.size() >= bodyStart + contentLength) {
            break;
         }
         struct pollfd wait = {client, POLLIN, 0};
         if (poll(&wait, 1, 5000) <= 0) {
            return;
         }
         ssize_t n = read(client, buffer, sizeof buffer);
         if (n <= 0) {
            return;
         }
         request.append(buffer, static_cast<size_t>(n));
         if (bodyStart == std::string::npos && request.find("\r\n\r\n") != std::string::npos) {
            bodyStart = request.find("\r\n\r\n") + 4;
            std::string head = request.substr(0, bodyStart);
            for (char &c : head) {
               c = static_cast<char>(tolower(c));
            }
            size_t at = head.find("content-length:");
            contentLength = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
         }
      }
      size_t pathStart = request.find(' ') + 2;
      std::string kind = request.substr(pathStart, request.find(' ', pathStart) - pathStart);
      {
         std::lock_guard<std::mutex> hold(lock_);
         reports_.push_back(kind + " " + request.substr(bodyStart, contentLength));
      }
      const char reply[] = "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
      (void)!write(client, reply, sizeof reply - 1);
   }

   int fd_ = -1;
   int port_ = 0;
   std::atomic<bool> stop_{false};
   std::thread thread_;
   std::mutex lock_;
   std::vector<std::string> reports_;
};

/* The "portNumber" of each reported set-info message, in order. */
std::vector<std::string>
ReportedPorts(const std::vector<std::string> &reports)
{
   std::vector<std::string> ports;
   for (const std::string &report : reports) {
      if (report.compare(0, 8, "message ") != 0) {
         continue;
      }
      Json::Value root;
      std::istringstream in(report.substr(8));
      if (Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr) && root.isObject() &&
          root["type"] == 1) {
         ports.push_back(root["portNumber"].asString());
      }
   }
   return ports;
}

bool
CopyFile(const std::string &from, const std::string &to)
{
   std::ifstream in(from, std::ios::binary);
   std::ofstream out(to, std::ios::binary);
   out << in.rdbuf();
   return in.good() && out.good();
}

class ChromiumBridge : public ::testing::Test {
protected:
   void SetUp() override
   {
      if (access(kChromium, X_OK) != 0) {
         GTEST_SKIP() << "Chromium is not installed (scripts/install-deps.sh installs it)";
      }
      std::string why = WhyNoPortFolder();
      if (!why.empty()) {
         GTEST_SKIP() << why;
      }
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
      std::ofstream(manifestPath_) << "{\"name\":\"" << hostName_ << "\",\"description\":\"bridge test\",\"path\":\""
                                   << QV_EXTENSION_BRIDGE << "\",\"type\":\"stdio\",\"allowed_origins\":"
                                   << "[\"chrome-extension://" << kExtensionId << "/\"]}";
      display_ = UniqueDisplay();
      portPath_ = PortFilePath(display_);
   }

   void TearDown() override
   {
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
      std::ofstream(folder + "/settings.js") << "const TEST_SETTINGS = {hostName: \"" << hostName_
                                             << "\", reportPort: " << reportPort << "};\n";
      return folder;
   }

   bool StartBrowser(const std::string &extension)
   {
      ChildSpawn spawn;
      spawn.env = {"DISPLAY=" + display_, "HOME=" + scratch_.Path(), "TMPDIR=" + scratch_.Path(),
                   "USER=bridgetest"};
      spawn.stdoutPath = scratch_.Join("browser.log");
      spawn.stderrPath = scratch_.Join("browser.log");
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

   ASSERT_TRUE(PublishPortFile(portPath_, PortFileText(47001, 47101)));
   std::vector<std::string> expected = {"", "47001"};
   EXPECT_TRUE(WaitUntil(10000, [&] { return ReportedPorts(listener.Reports()) == expected; }));

   // mediaHub restarted on another port.
   ASSERT_TRUE(PublishPortFile(portPath_, PortFileText(47002, 47102)));
   expected.push_back("47002");
   EXPECT_TRUE(WaitUntil(10000, [&] { return ReportedPorts(listener.Reports()) == expected; }));
   for (const std::string &report : listener.Reports()) {
      EXPECT_EQ(std::string::npos, report.find("disconnect")) << report;
   }
   EXPECT_EQ(expected, ReportedPorts(listener.Reports())) << BrowserLog();
}

/* The same, with the real service under an X server of the test's own publishing its port, then restarted. */
TEST_F(ChromiumBridge, TheRealServicesPortAndItsRestartOnAnotherReachTheExtension)
{
   XvfbServer x;
   ASSERT_TRUE(x.Ok());
   unlink(portPath_.c_str());
   display_ = x.Display();
   portPath_ = PortFilePath(display_);
   unlink(portPath_.c_str());
   ReportListener listener;
   ASSERT_GT(listener.Port(), 0);
   ASSERT_TRUE(StartBrowser(PrepareExtension(listener.Port())));
   ASSERT_TRUE(WaitUntil(kBrowserMs, [&] { return !ReportedPorts(listener.Reports()).empty(); })) << BrowserLog();

   MediaHubOptions options;
   options.display = display_;
   MediaHubProcess hub;
   ASSERT_TRUE(hub.Start(options)) << hub.SystemLog();
   std::vector<std::string> expected = {"", std::to_string(hub.Port())};
   EXPECT_TRUE(WaitUntil(10000, [&] { return ReportedPorts(listener.Reports()) == expected; }))
      << ReportedPorts(listener.Reports()).size();

   ASSERT_TRUE(hub.RestartOnAnotherPort(options)) << hub.SystemLog();
   expected.push_back(std::to_string(hub.Port()));
   EXPECT_TRUE(WaitUntil(10000, [&] { return ReportedPorts(listener.Reports()) == expected; }));
   EXPECT_EQ(expected, ReportedPorts(listener.Reports())) << BrowserLog();
   hub.Stop();
}

}  // namespace
