/*
 * The port watcher of the real host: the port file written as mediaHub
 * writes it (and as nothing should), in the fixed port folder.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridgeHost.h"
#include "support/childProcess.h"
#include "support/loopback.h"
#include "support/privilegedTest.h"
#include "support/scratchDir.h"
#include "support/socketPeer.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kHello[] = "{\"type\":3}";
const char kBrowserRedirHello[] = "{\"type\":3,\"feature\":5,\"browsertype\":1}";
/* Generous bounds: a port change is sent 200 ms after the writes settle, or within a second of a new file. */
const int kArrivesMs = 5000;
const int kQuietMs = 1500;

bool
ExitedWithZero(int status)
{
   return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class PortWatcher : public ::testing::Test {
protected:
   void SetUp() override
   {
      std::string why = WhyNoPortFolder();
      if (!why.empty()) {
         GTEST_SKIP() << why;
      }
      options_ = OwnDisplayOptions(scratch_.Path());
      path_ = PortFilePath(options_.display);
   }
   void TearDown() override
   {
      if (!path_.empty()) {
         unlink(path_.c_str());
         unlink((path_ + ".moved").c_str());
      }
   }

   /* Starts the host and says hello; the answer must come at once. */
   void StartWithHello(const std::string &hello, const std::string &expectedAnswer)
   {
      ASSERT_TRUE(host_.Start(options_));
      ASSERT_TRUE(host_.SendMessage(hello));
      std::string answer;
      ASSERT_TRUE(host_.ReadMessage(&answer, kArrivesMs));
      EXPECT_EQ(expectedAnswer, answer);
   }

   void ExpectMessage(const std::string &expected)
   {
      std::string message;
      ASSERT_TRUE(host_.ReadMessage(&message, kArrivesMs)) << "expected " << expected;
      EXPECT_EQ(expected, message);
   }

   void ExpectQuiet(int ms)
   {
      std::string message;
      EXPECT_FALSE(host_.ReadMessage(&message, ms)) << "unexpected " << message;
   }

   /*
    * With the host running and the port file naming port, which nothing
    * holds: the port is told only once a listener of ours holds it and no
    * other user's listener does, at either loopback address (needs root).
    */
   void ExpectHandedOutOnlyWhileOursAlone(int port)
   {
      // Another user takes the port at both loopback addresses (at 127.0.0.1 alone where there is no ::1).
      const std::string noIpv6 = WhyNoLoopbackAddress("::1");
      ChildProcess stranger;
      const std::string strangerOut = scratch_.Join("stranger.out");
      ASSERT_TRUE(StartStrangerListener(&stranger, strangerOut, port,
                                        noIpv6.empty() ? std::vector<std::string>{"127.0.0.1", "::1"}
                                                       : std::vector<std::string>{"127.0.0.1"}))
         << ReadWholeFile(strangerOut);
      ExpectQuiet(kQuietMs);
      stranger.Stop(SIGKILL, 0);

      // We listen at 127.0.0.1, while another user still listens at ::1.
      if (noIpv6.empty()) {
         ASSERT_TRUE(StartStrangerListener(&stranger, strangerOut, port, {"::1"})) << ReadWholeFile(strangerOut);
      } else {
         printf("no other user at ::1 beside our listener: %s\n", noIpv6.c_str());
      }
      HeldPort ours(port);
      ASSERT_EQ(port, ours.Port());
      if (noIpv6.empty()) {
         ExpectQuiet(kQuietMs);
      }

      // The other user goes: the port is ours alone and is told, though the file never changed.
      stranger.Stop(SIGKILL, 0);
      ExpectMessage(BrowserRedirMessage(std::to_string(port)));
   }

   void EndAndExpectStatusZero()
   {
      host_.CloseInput();
      EXPECT_TRUE(host_.ReadUntilEnd(kArrivesMs).empty());
      EXPECT_TRUE(ExitedWithZero(host_.Wait(10000)));
   }

   ScratchDir scratch_;
   BridgeOptions options_;
   std::string path_;
   BridgeHost host_;
};

TEST_F(PortWatcher, FollowsThePortFileThroughItsLife)
{
   HeldPort first, second, third, fourth;
   StartWithHello(kHello, Html5MMRMessage(""));

   ASSERT_TRUE(PublishPortFile(path_, PortFileText(first.Port(), 40101)));
   ExpectMessage(Html5MMRMessage(std::to_string(first.Port())));

   // mediaHub restarted on the same port: nothing new to tell.
   ASSERT_TRUE(PublishPortFile(path_, PortFileText(first.Port(), 40102)));
   ExpectQuiet(kQuietMs);

   // Restarted on another port, the old file removed and the new one made at once.
   ASSERT_TRUE(PublishPortFile(path_, PortFileText(second.Port(), 40103)));
   ExpectMessage(Html5MMRMessage(std::to_string(second.Port())));

   // Moved away; whatever is next at the path is read.
   ASSERT_EQ(0, rename(path_.c_str(), (path_ + ".moved").c_str()));
   std::this_thread::sleep_for(std::chrono::milliseconds(300));
   ASSERT_TRUE(PublishPortFile(path_, PortFileText(third.Port(), 40104)));
   ExpectMessage(Html5MMRMessage(std::to_string(third.Port())));

   // Removed, then made again after a while.
   ASSERT_EQ(0, unlink(path_.c_str()));
   std::this_thread::sleep_for(std::chrono::milliseconds(1500));
   ASSERT_TRUE(PublishPortFile(path_, PortFileText(fourth.Port(), 40105)));
   ExpectMessage(Html5MMRMessage(std::to_string(fourth.Port())));

   EndAndExpectStatusZero();
   std::string log = host_.LogText();
   EXPECT_NE(std::string::npos, log.find("WebPortWatcherThreadProc: " + path_ + " doesn't exist."));
   EXPECT_NE(std::string::npos, log.find("WebPortWatcherThreadProc: inotify delete or move event arrive."));
}

TEST_F(PortWatcher, ABurstOfWritesIsSentOnceItSettles)
{
   std::vector<std::unique_ptr<HeldPort>> ports;
   for (int i = 0; i <= 50; i++) {
      ports.emplace_back(new HeldPort);
   }
   ASSERT_TRUE(PublishPortFile(path_, PortFileText(ports[0]->Port(), 1)));
   StartWithHello(kHello, Html5MMRMessage(""));
   ExpectMessage(Html5MMRMessage(std::to_string(ports[0]->Port())));

   int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);  // root writes past the 0444 mode
   ASSERT_GE(fd, 0);
   int longGaps = 0;
   Clock::time_point last = Clock::now();
   for (int i = 1; i <= 50; i++) {
      std::string text = PortFileText(ports[i]->Port(), 1);
      // Equal lengths, so each write replaces the whole text.
      ASSERT_EQ(std::to_string(ports[0]->Port()).size(), std::to_string(ports[i]->Port()).size());
      ASSERT_EQ(static_cast<ssize_t>(text.size()), pwrite(fd, text.data(), text.size(), 0));
      Clock::time_point now = Clock::now();
      // A loaded machine may stall between two writes past the settling time.
      if (now - last > std::chrono::milliseconds(150)) {
         longGaps++;
      }
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   close(fd);
   std::vector<std::string> messages;
   std::string message;
   while (host_.ReadMessage(&message, kQuietMs)) {
      messages.push_back(message);
   }
   ASSERT_FALSE(messages.empty());
   EXPECT_LE(messages.size(), static_cast<size_t>(1 + longGaps));
   EXPECT_EQ(Html5MMRMessage(std::to_string(ports[50]->Port())), messages.back());
   EndAndExpectStatusZero();
   EXPECT_NE(std::string::npos, host_.LogText().find("WebPortWatcherThreadProc: inotify write or modify event arrive."));
}

TEST_F(PortWatcher, AFileWrittenAWhileAfterItsCreationIsRead)
{
   StartWithHello(kHello, Html5MMRMessage(""));
   for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(round);
      HeldPort held;
      int port = held.Port();
      unlink(path_.c_str());
      int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
      ASSERT_GE(fd, 0);
      // Each round the watcher meets the empty file at another point of its wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + 350 * round));
      std::string text = PortFileText(port, 1);
      ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
      close(fd);
      ExpectMessage(Html5MMRMessage(std::to_string(port)));
   }
   EndAndExpectStatusZero();
}

TEST_F(PortWatcher, UntrustedPortFilesAreNeverSent)
{
   SKIP_UNLESS_ROOT();
   struct Row {
      const char *name;
      std::function<bool(const std::string &path)> make;
   };
   // Held ports, so that only the file's own faults keep them from being sent.
   HeldPort held;
   const int port = held.Port();
   const std::string target = scratch_.WriteFile("target", PortFileText(port, 1));
   chmod(target.c_str(), 0444);
   const std::vector<Row> rows = {
      {"symlink to a good file", [&](const std::string &path) { return symlink(target.c_str(), path.c_str()) == 0; }},
      {"FIFO", [](const std::string &path) { return mkfifo(path.c_str(), 0444) == 0; }},
      {"file of another user",
       [&](const std::string &path) {
          return PublishPortFile(path, PortFileText(port, 1)) && chown(path.c_str(), 65534, 65534) == 0;
       }},
      {"group-writable file",
       [&](const std::string &path) {
          return PublishPortFile(path, PortFileText(port, 1)) && chmod(path.c_str(), 0464) == 0;
       }},
      {"port with a letter", [](const std::string &path) { return PublishPortFile(path, "secureWebPort=80a\n"); }},
      {"port above 65535", [](const std::string &path) { return PublishPortFile(path, PortFileText(70000, 1)); }},
      {"port 0", [](const std::string &path) { return PublishPortFile(path, PortFileText(0, 1)); }},
      {"port line without a value", [](const std::string &path) { return PublishPortFile(path, "secureWebPort=\n"); }},
      {"file above 4 KiB",
       [&](const std::string &path) { return PublishPortFile(path, PortFileText(port, 1) + std::string(5000, '#')); }},
   };
   // All rows at once, each host on its own display, so the quiet wait is paid once.
   std::vector<std::unique_ptr<BridgeHost>> hosts;
   std::vector<std::string> paths;
   for (const Row &row : rows) {
      BridgeOptions options = OwnDisplayOptions(scratch_.Path());
      paths.push_back(PortFilePath(options.display));
      ASSERT_TRUE(row.make(paths.back())) << row.name;
      hosts.emplace_back(new BridgeHost);
      ASSERT_TRUE(hosts.back()->Start(options));
      ASSERT_TRUE(hosts.back()->SendMessage(kBrowserRedirHello));
   }
   std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
   for (size_t i = 0; i < rows.size(); i++) {
      SCOPED_TRACE(rows[i].name);
      hosts[i]->CloseInput();
      auto start = Clock::now();
      EXPECT_EQ(std::vector<std::string>{BrowserRedirMessage("")}, hosts[i]->ReadUntilEnd(kArrivesMs));
      EXPECT_TRUE(ExitedWithZero(hosts[i]->Wait(10000)));
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
      unlink(paths[i].c_str());
   }
}

/* The shared name held by another user's file that names a port of ours, as mediaHub then finds it. */
bool
HoldNameAsAnotherUser(const std::string &path, int port)
{
   return PublishPortFile(path, PortFileText(port, 1)) && chown(path.c_str(), 65534, 65534) == 0;
}

/*
 * The file in our runtime folder is read whenever it is there: beside
 * another user's file at the shared name, and beside a trusted one too
 * (root's, or ours), which is read only once the private file goes, until a
 * private file comes again.
 */
TEST_F(PortWatcher, TheFileInTheRuntimeFolderIsReadWheneverItIsThere)
{
   SKIP_UNLESS_ROOT();
   HeldPort decoy, first, second, third;
   options_.runtimeDir = MakeRuntimeDir(scratch_.Join("run"));
   const std::string privatePath = PrivatePortFilePath(options_.runtimeDir, options_.display);
   ASSERT_TRUE(HoldNameAsAnotherUser(path_, decoy.Port()));
   ASSERT_TRUE(PublishPortFile(privatePath, PortFileText(first.Port(), 0)));
   StartWithHello(kBrowserRedirHello, BrowserRedirMessage(std::to_string(first.Port())));

   ASSERT_EQ(0, unlink(path_.c_str()));
   ASSERT_TRUE(PublishPortFile(path_, PortFileText(second.Port(), 0)));
   ExpectQuiet(kQuietMs);
   ASSERT_EQ(0, unlink(privatePath.c_str()));
   ExpectMessage(BrowserRedirMessage(std::to_string(second.Port())));

   ASSERT_TRUE(PublishPortFile(privatePath, PortFileText(third.Port(), 0)));
   ExpectMessage(BrowserRedirMessage(std::to_string(third.Port())));
   EndAndExpectStatusZero();
}

/* A runtime folder that someone else could have made entries in is never read. */
TEST_F(PortWatcher, AFileInARuntimeFolderOthersCouldWriteIsNeverSent)
{
   SKIP_UNLESS_ROOT();
   HeldPort held;
   const std::string good = MakeRuntimeDir(scratch_.Join("good"));
   struct Row {
      const char *name;
      std::function<std::string(const std::string &folder)> make;  // returns the runtime folder
   };
   const std::vector<Row> rows = {
      {"group-writable folder",
       [](const std::string &folder) {
          return mkdir(folder.c_str(), 0700) == 0 && chmod(folder.c_str(), 0770) == 0 ? folder : "";
       }},
      {"folder of another user",
       [](const std::string &folder) {
          return mkdir(folder.c_str(), 0700) == 0 && chown(folder.c_str(), 65534, 65534) == 0 ? folder : "";
       }},
      {"link to a folder of ours",
       [&](const std::string &folder) { return symlink(good.c_str(), folder.c_str()) == 0 ? folder : ""; }},
   };
   std::vector<std::unique_ptr<BridgeHost>> hosts;
   std::vector<std::string> paths;
   for (size_t i = 0; i < rows.size(); i++) {
      BridgeOptions options = OwnDisplayOptions(scratch_.Path());
      options.runtimeDir = rows[i].make(scratch_.Join("run" + std::to_string(i)));
      ASSERT_FALSE(options.runtimeDir.empty()) << rows[i].name;
      paths.push_back(PortFilePath(options.display));
      ASSERT_TRUE(HoldNameAsAnotherUser(paths.back(), held.Port())) << rows[i].name;
      ASSERT_TRUE(PublishPortFile(PrivatePortFilePath(options.runtimeDir, options.display),
                                  PortFileText(held.Port(), 0))) << rows[i].name;
      hosts.emplace_back(new BridgeHost);
      ASSERT_TRUE(hosts.back()->Start(options));
      ASSERT_TRUE(hosts.back()->SendMessage(kBrowserRedirHello));
   }
   std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
   for (size_t i = 0; i < rows.size(); i++) {
      SCOPED_TRACE(rows[i].name);
      hosts[i]->CloseInput();
      EXPECT_EQ(std::vector<std::string>{BrowserRedirMessage("")}, hosts[i]->ReadUntilEnd(kArrivesMs));
      EXPECT_TRUE(ExitedWithZero(hosts[i]->Wait(10000)));
      unlink(paths[i].c_str());
   }
}

/* A port file whose port nothing of ours listens on: as if it were missing, until it is ours alone. */
TEST_F(PortWatcher, APortIsHandedOutOnlyWhileAListenerOfOursHoldsIt)
{
   SKIP_UNLESS_ROOT();
   // The file of a mediaHub that was killed: its port is free.
   const int port = FreeLoopbackPort();
   ASSERT_TRUE(PublishPortFile(path_, PortFileText(port, 1)));
   StartWithHello(kBrowserRedirHello, BrowserRedirMessage(""));
   ExpectHandedOutOnlyWhileOursAlone(port);
   EndAndExpectStatusZero();
}

/* A confined browser's helper may not ask the socket diagnostics: the text tables tell the same. */
TEST_F(PortWatcher, WithSocketDiagnosticsDeniedThePortIsCheckedInTheTextTables)
{
   SKIP_UNLESS_ROOT();
   options_.wrapper = DenySockDiagWrapper(false);
   // Held from the start: the first answer, which reads the file itself, carries it.
   HeldPort first;
   ASSERT_TRUE(PublishPortFile(path_, PortFileText(first.Port(), 1)));
   StartWithHello(kBrowserRedirHello, BrowserRedirMessage(std::to_string(first.Port())));

   const int port = FreeLoopbackPort();
   ASSERT_TRUE(PublishPortFile(path_, PortFileText(port, 1)));
   ExpectHandedOutOnlyWhileOursAlone(port);
   EndAndExpectStatusZero();
   EXPECT_EQ(std::string::npos, host_.LogText().find("can be read")) << host_.LogText();
}

/*
 * Only listeners that a connection to "localhost" reaches count: another
 * user at other loopback addresses, however many, cannot withhold our port,
 * and another user at 127.0.0.1, ::1 or a wildcard still does, among any
 * number of those. Asked both ways, through the socket diagnostics and
 * through the text tables.
 */
TEST_F(PortWatcher, OnlyListenersThatLocalhostReachesCount)
{
   SKIP_UNLESS_ROOT();
   struct Row {
      const char *name;
      std::vector<std::string> ours;
      std::vector<std::string> strangers;
      bool handedOut;
   };
   std::vector<std::string> elsewhere;
   for (int i = 1; i <= 200; i++) {
      elsewhere.push_back("127.0.3." + std::to_string(i));
   }
   std::vector<std::string> elsewhereAndOurs = elsewhere;
   elsewhereAndOurs.push_back("127.0.0.1");
   const std::vector<Row> rows = {
      {"another user at 127.0.0.2", {"127.0.0.1", "::1"}, {"127.0.0.2"}, true},
      {"another user at 200 other loopback addresses", {"127.0.0.1", "::1"}, elsewhere, true},
      {"another user at 127.0.0.1 and 200 other loopback addresses", {"::1"}, elsewhereAndOurs, false},
      {"another user at a mapped 127.0.0.2", {"127.0.0.1", "::1"}, {"::ffff:127.0.0.2"}, true},
      {"another user at 127.0.0.1", {"::1"}, {"127.0.0.1"}, false},
      {"another user at the IPv4 wildcard", {"::1"}, {"0.0.0.0"}, false},
      {"another user at the IPv6 wildcard", {"127.0.0.1"}, {"::"}, false},
      {"another user at a mapped 127.0.0.1", {"::1"}, {"::ffff:127.0.0.1"}, false},
   };
   const std::string noIpv6 = WhyNoLoopbackAddress("::1");
   for (bool textTables : {false, true}) {
      for (const Row &row : rows) {
         SCOPED_TRACE(std::string(row.name) + (textTables ? ", text tables" : ", socket diagnostics"));
         // Where the loopback lacks an address of the row (::1 without IPv6 on it), ours listen at the others; a
         // row with none of ours left, or with the other user at such an address, is skipped.
         std::vector<std::string> oursAt;
         std::string missing;
         for (const std::string &address : row.ours) {
            const std::string why = WhyNoLoopbackAddress(address.c_str());
            if (why.empty()) {
               oursAt.push_back(address);
            } else {
               missing = why;
            }
         }
         std::string strangersMissing;
         for (const std::string &address : row.strangers) {
            strangersMissing = strangersMissing.empty() ? WhyNoLoopbackAddress(address.c_str()) : strangersMissing;
         }
         if (oursAt.empty() || !strangersMissing.empty()) {
            printf("skipped \"%s\": %s\n", row.name, (strangersMissing.empty() ? missing : strangersMissing).c_str());
            continue;
         }
         if (!missing.empty() && !textTables) {
            printf("\"%s\": ours listen without that address: %s\n", row.name, missing.c_str());
         }
         // The other user's wildcard shares the port with ours at 127.0.0.1, so it takes IPv6 alone: "localhost"
         // reaches it over ::1 only.
         const bool handedOut = row.handedOut || (!noIpv6.empty() && row.strangers == std::vector<std::string>{"::"});
         const int port = FreeLoopbackPort();
         ChildProcess ours;
         ChildProcess stranger;
         const std::string oursOut = scratch_.Join("ours.out");
         const std::string strangerOut = scratch_.Join("stranger.out");
         PeerListenerOptions asUs;
         asUs.asNobody = false;
         ASSERT_TRUE(StartPeerListener(&ours, oursOut, port, oursAt, asUs)) << ReadWholeFile(oursOut);
         ASSERT_TRUE(StartStrangerListener(&stranger, strangerOut, port, row.strangers)) << ReadWholeFile(strangerOut);
         ASSERT_TRUE(PublishPortFile(path_, PortFileText(port, 1)));

         BridgeOptions options = options_;
         if (textTables) {
            options.wrapper = DenySockDiagWrapper(false);
         }
         BridgeHost host;
         ASSERT_TRUE(host.Start(options));
         ASSERT_TRUE(host.SendMessage(kBrowserRedirHello));
         std::string answer;
         ASSERT_TRUE(host.ReadMessage(&answer, kArrivesMs));
         EXPECT_EQ(BrowserRedirMessage(handedOut ? std::to_string(port) : ""), answer);
         host.CloseInput();
         EXPECT_TRUE(ExitedWithZero(host.Wait(10000)));
         stranger.Stop(SIGKILL, 0);
         ours.Stop(SIGKILL, 0);
      }
   }
}

TEST_F(PortWatcher, WithNoSocketTableReadableNoPortIsHandedOutAndTheCauseIsLoggedOnce)
{
   SKIP_UNLESS_ROOT();
   // The wrapper hides /proc/PID/net in mounts of its own.
   const ChildResult mounts = RunInPrivateMounts([] {});
   SKIP_IF_NO_PRIVATE_MOUNTS(mounts);
   options_.wrapper = DenySockDiagWrapper(true);
   HeldPort held;
   ASSERT_TRUE(PublishPortFile(path_, PortFileText(held.Port(), 1)));
   StartWithHello(kBrowserRedirHello, BrowserRedirMessage(""));
   // The watcher checks the port after every quiet wait meanwhile.
   ExpectQuiet(kQuietMs);
   EndAndExpectStatusZero();
   const std::string log = host_.LogText();
   const std::string cause = "WebPortListener_Holder: Neither the socket diagnostics nor /proc/net/tcp and "
                             "/proc/net/tcp6 can be read: no port can be checked, so none is handed out.";
   size_t first = log.find(cause);
   EXPECT_NE(std::string::npos, first) << log;
   EXPECT_EQ(std::string::npos, log.find(cause, first + 1)) << "logged more than once:\n" << log;
   EXPECT_EQ(std::string::npos, log.find("is not held by a listener of ours")) << log;
}

TEST_F(PortWatcher, EndOfInputWhileTheFileIsAbsentEndsTheHostQuickly)
{
   StartWithHello(kHello, Html5MMRMessage(""));
   std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the watcher's wait for the file
   auto start = Clock::now();
   host_.CloseInput();
   EXPECT_TRUE(ExitedWithZero(host_.Wait(10000)));
   EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(PortWatcher, TheLatestHelloPicksTheKindOfLaterMessages)
{
   StartWithHello(kBrowserRedirHello, BrowserRedirMessage(""));
   // Refused for its browser type, yet its feature counts from now on.
   ASSERT_TRUE(host_.SendMessage("{\"type\":3,\"feature\":1,\"browsertype\":2}"));
   ExpectQuiet(500);
   HeldPort held;
   ASSERT_TRUE(PublishPortFile(path_, PortFileText(held.Port(), 1)));
   ExpectMessage(Html5MMRMessage(std::to_string(held.Port())));
   EndAndExpectStatusZero();
}

TEST_F(PortWatcher, BrowserRedirectionOfBrowserOneReadsThePortItself)
{
   HeldPort held;
   const std::string port = std::to_string(held.Port());
   struct Row {
      const char *name;
      const char *hello;
      std::vector<std::string> messages;
   };
   const std::vector<Row> rows = {
      // The first message reads the file, so the watcher finds nothing new.
      {"browser 1", kBrowserRedirHello, {BrowserRedirMessage(port)}},
      // Browser 0 does not raise the flag: the first message carries the empty port.
      {"browser 0", "{\"type\":3,\"feature\":5,\"browsertype\":0}",
       {BrowserRedirMessage(""), BrowserRedirMessage(port)}},
      // Feature 1 never reads the file itself.
      {"feature 1", kHello, {Html5MMRMessage(""), Html5MMRMessage(port)}},
   };
   ASSERT_TRUE(PublishPortFile(path_, PortFileText(held.Port(), 1)));
   for (const Row &row : rows) {
      SCOPED_TRACE(row.name);
      BridgeHost host;
      ASSERT_TRUE(host.Start(options_));
      ASSERT_TRUE(host.SendMessage(row.hello));
      std::vector<std::string> messages;
      std::string message;
      while (messages.size() < row.messages.size() + 1 && host.ReadMessage(&message, kQuietMs)) {
         messages.push_back(message);
      }
      EXPECT_EQ(row.messages, messages);
      host.CloseInput();
      EXPECT_TRUE(ExitedWithZero(host.Wait(10000)));
   }
}

TEST_F(PortWatcher, HellosWhileTheWatcherSendsLeaveNoRace)
{
   std::vector<std::unique_ptr<HeldPort>> ports;
   for (int i = 0; i < 10; i++) {
      ports.emplace_back(new HeldPort);
   }
   StartWithHello(kBrowserRedirHello, BrowserRedirMessage(""));
   for (int i = 0; i < 10; i++) {
      ASSERT_TRUE(PublishPortFile(path_, PortFileText(ports[i]->Port(), 1)));
      for (int j = 0; j < 20; j++) {
         ASSERT_TRUE(host_.SendMessage(j % 2 == 0 ? "{\"type\":3,\"feature\":5,\"browsertype\":1}"
                                                  : "{\"type\":3,\"feature\":5,\"browsertype\":0}"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
   }
   std::this_thread::sleep_for(std::chrono::milliseconds(1000));
   host_.CloseInput();
   std::vector<std::string> messages = host_.ReadUntilEnd(kArrivesMs);
   ASSERT_FALSE(messages.empty());
   EXPECT_EQ(BrowserRedirMessage(std::to_string(ports[9]->Port())), messages.back());
   // A race found by the thread sanitizer changes the exit status.
   EXPECT_TRUE(ExitedWithZero(host_.Wait(10000)));
}

}  // namespace
