/*
 * Runs the media hub's web front end to end, with a real TLS listener, python3 and curl as
 * clients, and a recording channel in place of the process's own. The first tests cover the port
 * file through which clients find the listener: its name, its content, and the choice between the
 * shared folder and the user's runtime folder. The later ones start a hub, read its port back and
 * connect a peer; the channel then gives the connection id needed for sending and shows how
 * connections ended. Steps that need another user or a resource limit run in child processes.
 */
#include "html5mmr/server/mediaHub.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "asyncsocket/socketTestKit.h"
#include "config/config.h"
#include "html5mmr/server/buildSettings.h"
#include "html5mmr/server/webPortFile.h"
#include "hubBridge/runtimePortFile.h"
#include "pollDefault/pollDefault.h"
#include "server/websocket/webSocketImpl.h"
#include "support/childProcess.h"
#include "support/loopback.h"
#include "support/privilegedTest.h"
#include "support/recordingMainChannel.h"
#include "support/runInChild.h"
#include "support/scopedEnv.h"
#include "support/scratchDir.h"
#include "webFrontFixture.h"

namespace {

/* What the replies peer prints for one message. */
std::string
ReceivedLine(const char *kind, const std::string &data)
{
   unsigned char digest[EVP_MAX_MD_SIZE];
   unsigned int size = 0;
   EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
   std::string hex;
   char pair[3];
   for (unsigned int i = 0; i < size; i++) {
      // Two lower-case digits a byte, with room in pair for the closing zero.
      snprintf(pair, sizeof pair, "%02x", digest[i]);
      hex += pair;
   }
   // Size and hash stand for the content, so that messages of several mebibytes can be compared as
   // short lines.
   return std::string(kind) + " " + std::to_string(data.size()) + " " + hex + "\n";
}

class WebFrontTest : public WebFrontFixture {};

TEST_F(WebFrontTest, PortFilePathFollowsTheDisplay)
{
   // The suffix is what follows the first colon, or the whole value if there is none: "a:b:c"
   // gives "b:c" and "5" gives "5".
   const std::pair<const char *, const char *> cases[] = {
      {":0", "mrd_mmr.0"}, {"host:11.0", "mrd_mmr.11.0"}, {"5", "mrd_mmr.5"}, {":", "mrd_mmr."}, {"a:b:c", "mrd_mmr.b:c"},
   };
   for (const auto &c : cases) {
      env.Set("DISPLAY", c.first);
      EXPECT_EQ(dir.Join(c.second), GetWebPortPath()) << c.first;
   }
   // Without a display there is no file name, so the path is empty and the write fails instead of
   // using a bare prefix.
   env.Set("DISPLAY", "");
   EXPECT_EQ("", GetWebPortPath());
   EXPECT_FALSE(WriteWebPortFile(1, 2));
   env.Set("DISPLAY", nullptr);
   EXPECT_EQ("", GetWebPortPath());
}

TEST_F(WebFrontTest, PortFileHoldsBothPortsReadOnly)
{
   ASSERT_TRUE(WriteWebPortFile(40123, 0));
   EXPECT_EQ("secureWebPort=40123\nHttpsPort=0\n", dir.ReadFile("mrd_mmr.77"));
   struct stat info;
   ASSERT_EQ(0, stat(PortFile().c_str(), &info));
   // The mask drops the file type bits and keeps the permission and special bits, so a leftover
   // write or sticky bit would show too.
   EXPECT_EQ(0444u, info.st_mode & 07777);
   EXPECT_TRUE(RemoveWebPortFile());
   // The first removal took the file, so the second has nothing to remove and must say so.
   EXPECT_FALSE(RemoveWebPortFile());
}

/* As root a read-only file never stops a write, so these run as another user. */
TEST_F(WebFrontTest, AsAUserAStaleFileIsReplacedAndALinkIsNotFollowed)
{
   std::string target = dir.Join("target");
   ChildOptions nobody;
   nobody.dropToNobody = true;
   ChildResult run = RunInChild(
      [&] {
         // The first write leaves a file of mode 0444, which this user cannot open for writing
         // again, so the second succeeds only by replacing it. The child reports by exit status, a
         // different one for each group of steps, which tells the parent where it stopped.
         if (!WriteWebPortFile(1, 0) || !WriteWebPortFile(2, 0)) _exit(10);
         if (dir.ReadFile("mrd_mmr.77") != "secureWebPort=2\nHttpsPort=0\n") _exit(11);
         unlink(PortFile().c_str());
         int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0644);
         if (fd < 0 || write(fd, "keep", 4) != 4) _exit(12);
         close(fd);
         if (symlink(target.c_str(), PortFile().c_str()) != 0) _exit(13);
         // The write must fail and leave the target's four bytes alone; following the link would
         // put the port text into a file that someone else chose.
         if (WriteWebPortFile(3, 0)) _exit(14);
         if (dir.ReadFile("target") != "keep") _exit(15);
         _exit(0);
      },
      nobody);
   EXPECT_TRUE(run.exited);
   EXPECT_EQ(0, run.exitStatus) << run.out << run.err;
}

/* Another user's file at the port file's name: the port goes to the runtime folder, and the stop removes it there. */
TEST_F(WebFrontTest, AnotherUsersFileAtTheNameSendsThePortToTheRuntimeFolder)
{
   // Only root may give a file to another user, which the set-up below does.
   SKIP_UNLESS_ROOT();
   const std::string runtimeDir = dir.Join("run");
   ASSERT_EQ(0, mkdir(runtimeDir.c_str(), 0700));
   // The trailing slash must not appear twice in the path; privateFile is built with a single one
   // and compared as text.
   env.Set("XDG_RUNTIME_DIR", (runtimeDir + "/").c_str());
   const std::string privateFile = runtimeDir + "/" RUNTIME_PORT_FILE_PREFIX "77";
   EXPECT_EQ(privateFile, GetPrivateWebPortPath());
   // The test runs as root, which could remove this file despite the sticky folder. It must still
   // be left in place because of its owner.
   ASSERT_EQ(0, chown(dir.WriteFile("mrd_mmr.77", "").c_str(), 65534, 65534));

   MediaHub hub;
   ASSERT_TRUE(hub.StartServer());
   ASSERT_NE(0, hub.WebSocketPort());
   // The second port is 0 because StartHttpServer was not called.
   EXPECT_EQ("secureWebPort=" + std::to_string(hub.WebSocketPort()) + "\nHttpsPort=0\n", ReadWholeFile(privateFile));
   struct stat info;
   ASSERT_EQ(0, stat(privateFile.c_str(), &info));
   EXPECT_EQ(0444u, info.st_mode & 07777);
   EXPECT_TRUE(hub.Stop());
   EXPECT_NE(0, access(privateFile.c_str(), F_OK));
   // lstat looks at the entry itself, so a link put in place of the file would not pass for it.
   ASSERT_EQ(0, lstat(PortFile().c_str(), &info));
   EXPECT_EQ(65534u, info.st_uid) << "the other user's file was touched";
}

/* Only a folder of ours that no one else may write takes the port; the reason is said with the other user's. */
TEST_F(WebFrontTest, ARuntimeFolderOthersCouldWriteTakesNoPort)
{
   SKIP_UNLESS_ROOT();
   ASSERT_EQ(0, chown(dir.WriteFile("mrd_mmr.77", "").c_str(), 65534, 65534));
   const std::string good = dir.Join("good");
   ASSERT_EQ(0, mkdir(good.c_str(), 0700));
   // The folder behind the link would be accepted under its own name, so a refusal here is owed to
   // the link alone.
   ASSERT_EQ(0, symlink(good.c_str(), dir.Join("link").c_str()));
   ASSERT_EQ(0, mkdir(dir.Join("shared").c_str(), 0700));
   // Set by chmod because the umask cuts the mode given to mkdir: with 022, 0770 would become 0750
   // and the group could no longer write.
   ASSERT_EQ(0, chmod(dir.Join("shared").c_str(), 0770));
   ASSERT_EQ(0, mkdir(dir.Join("theirs").c_str(), 0700));
   ASSERT_EQ(0, chown(dir.Join("theirs").c_str(), 65534, 65534));
   const struct {
      const char *runtimeDir;  // below dir, unless it starts with "!" (taken as it is) or is null (unset)
      const char *why;
   } rows[] = {
      {nullptr, "XDG_RUNTIME_DIR is unset or not an absolute path"},
      {"!relative/run", "XDG_RUNTIME_DIR is unset or not an absolute path"},
      {"shared", " may be written by others"},
      {"theirs", " belongs to user 65534"},
      {"link", "Not a directory"},
      {"absent", "No such file or directory"},
   };
   for (const auto &row : rows) {
      std::string value;
      if (row.runtimeDir != nullptr) {
         // A leading "!" is dropped and the rest is used unchanged, which keeps "relative/run"
         // relative; the other names become absolute paths in the scratch folder.
         value = row.runtimeDir[0] == '!' ? std::string(row.runtimeDir + 1) : dir.Join(row.runtimeDir);
      }
      env.Set("XDG_RUNTIME_DIR", row.runtimeDir != nullptr ? value.c_str() : nullptr);
      std::string failure;
      EXPECT_FALSE(WriteWebPortFile(1, 0, &failure)) << value;
      // The message has to name the obstacle in the shared folder and then the one in the runtime
      // folder; the row's own reason is looked for next.
      EXPECT_NE(std::string::npos, failure.find("(a file of user 65534 is there), nor in the runtime folder (")) << failure;
      EXPECT_NE(std::string::npos, failure.find(row.why)) << failure;
   }
   // "good" is included because the link row leads there: a write through the link would leave its
   // file in that folder.
   for (const char *folder : {"good", "shared", "theirs"}) {
      EXPECT_EQ(std::set<std::string>{}, DirectoryEntries(dir.Join(folder))) << folder;
   }
}

/*
 * A write cut short (a file size limit here, as a full disk or a quota does):
 * no cut file is left in either folder, and the reason is given for both.
 */
TEST_F(WebFrontTest, AFileThatCannotBeWrittenWholeIsLeftNowhereAndBothReasonsAreGiven)
{
   const std::string runtimeDir = dir.Join("run");
   ASSERT_EQ(0, mkdir(runtimeDir.c_str(), 0700));
   env.Set("XDG_RUNTIME_DIR", runtimeDir.c_str());
   const std::string privateFile = runtimeDir + "/" RUNTIME_PORT_FILE_PREFIX "77";
   // The limit is set in a child because it holds for the whole process and would also cut the
   // files of later tests.
   ChildResult run = RunInChild([&] {
      // Smaller than the file, so that the first write is cut and the next one fails.
      signal(SIGXFSZ, SIG_IGN);
      // The text for these ports is 34 bytes long, so 16 of them fit. With the signal ignored, a
      // write beyond the limit fails with EFBIG, which reads "File too large"; by default the
      // signal would end the child.
      struct rlimit limit = {16, 16};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
      std::string failure;
      if (WriteWebPortFile(40123, 443, &failure)) _exit(11);
      fprintf(stderr, "%s\n", failure.c_str());
      const std::string both = "Failed to write port to file " + PortFile() + " (File too large), nor in the runtime "
                               "folder (Failed to write port to file " + privateFile + " (File too large))";
      // The whole message is compared, so the order of the two reasons and the paths in them count
      // as well.
      _exit(failure == both ? 0 : 12);
   });
   EXPECT_TRUE(run.exited);
   EXPECT_EQ(0, run.exitStatus) << run.err;
   EXPECT_NE(0, access(PortFile().c_str(), F_OK)) << "a cut port file is left";
   EXPECT_EQ(std::set<std::string>{}, DirectoryEntries(runtimeDir));
}

/*
 * Where users other than the folder's owner may remove entries that are not
 * theirs, the port goes to the runtime folder too; the stop removes both,
 * but not another user's file put at the shared name.
 */
TEST_F(WebFrontTest, WhereOthersMayRemoveEntriesThePortGoesToTheRuntimeFolderToo)
{
   SKIP_UNLESS_ROOT();
   const std::string runtimeDir = dir.Join("run");
   ASSERT_EQ(0, mkdir(runtimeDir.c_str(), 0700));
   env.Set("XDG_RUNTIME_DIR", runtimeDir.c_str());
   const std::string privateFile = runtimeDir + "/" RUNTIME_PORT_FILE_PREFIX "77";
   // The sticky bit decides: with it, an entry can be removed only by its owner, the folder's
   // owner or root. 0777 and 0770 lack it, so others or the group could take the shared file away,
   // and a second copy is wanted.
   const struct {
      mode_t mode;
      bool alsoPrivate;
   } rows[] = {{01777, false}, {0777, true}, {0770, true}, {01770, false}};
   const std::string text = "secureWebPort=5\nHttpsPort=0\n";
   for (const auto &row : rows) {
      SCOPED_TRACE(row.mode);
      ASSERT_EQ(0, chmod(dir.Path().c_str(), row.mode));
      ASSERT_TRUE(WriteWebPortFile(5, 0));
      EXPECT_EQ(text, ReadWholeFile(PortFile()));
      EXPECT_EQ(row.alsoPrivate ? text : "", ReadWholeFile(privateFile));
      // One call removes whatever the write made, in one folder or in both, which leaves the names
      // free for the next mode.
      EXPECT_TRUE(RemoveWebPortFile());
      EXPECT_NE(0, access(PortFile().c_str(), F_OK));
      EXPECT_NE(0, access(privateFile.c_str(), F_OK));
   }
   ASSERT_EQ(0, chmod(dir.Path().c_str(), 0777));
   ASSERT_TRUE(WriteWebPortFile(6, 0));
   // Plays another user who removes our file in the open folder and puts one of their own at its
   // name.
   ASSERT_EQ(0, unlink(PortFile().c_str()));
   ASSERT_EQ(0, chown(dir.WriteFile("mrd_mmr.77", "theirs").c_str(), 65534, 65534));
   // False because the file at the shared name is not ours to remove; the private copy must be
   // gone all the same.
   EXPECT_FALSE(RemoveWebPortFile());
   EXPECT_NE(0, access(privateFile.c_str(), F_OK));
   EXPECT_EQ("theirs", ReadWholeFile(PortFile())) << "the other user's file was touched";
}

/*
 * As a user: a file at the name that we may not clear sends the port to the
 * runtime folder, whether yet another user's or root's (the reader takes
 * the runtime folder's file first); a file of ours that an earlier run left
 * there is removed when the shared file is written.
 */
TEST_F(WebFrontTest, AsAUserAFileOfAnotherUserOrRootAtTheNameSendsThePortToTheRuntimeFolder)
{
   SKIP_UNLESS_ROOT();
   const std::string runtimeDir = dir.Join("run");
   ASSERT_EQ(0, mkdir(runtimeDir.c_str(), 0700));
   // The child runs as this user, and a runtime folder that belongs to someone else is refused.
   ASSERT_EQ(0, chown(runtimeDir.c_str(), 65534, 65534));
   env.Set("XDG_RUNTIME_DIR", runtimeDir.c_str());
   // Display 77 gets a file of a third user, and display 78 one of root, who runs the test. In the
   // sticky folder the child can remove neither.
   ASSERT_EQ(0, chown(dir.WriteFile("mrd_mmr.77", "").c_str(), 65533, 65533));
   dir.WriteFile("mrd_mmr.78", "");
   ChildOptions nobody;
   nobody.dropToNobody = true;
   ChildResult run = RunInChild(
      [&] {
         const std::string privateFile = runtimeDir + "/" RUNTIME_PORT_FILE_PREFIX;
         for (const char *display : {"77", "78"}) {
            setenv("DISPLAY", (std::string(":") + display).c_str(), 1);
            if (!WriteWebPortFile(5, 0)) _exit(10);
            if (ReadWholeFile(privateFile + display) != "secureWebPort=5\nHttpsPort=0\n") _exit(11);
            if (!RemoveWebPortFile() || access((privateFile + display).c_str(), F_OK) == 0) _exit(12);
         }
         setenv("DISPLAY", ":79", 1);
         // O_EXCL makes sure that the leftover is a new file, and 0444 is the mode a real port
         // file has.
         int stale = open((privateFile + "79").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
         if (stale < 0 || write(stale, "secureWebPort=4\n", 16) != 16) _exit(13);
         close(stale);
         // Nothing stands at the shared name for display 79, so the write succeeds there. The old
         // private file has to go, since a reader that looks in the runtime folder first would get
         // port 4 instead of 6.
         if (!WriteWebPortFile(6, 0)) _exit(14);
         if (ReadWholeFile(dir.Join("mrd_mmr.79")) != "secureWebPort=6\nHttpsPort=0\n") _exit(15);
         if (access((privateFile + "79").c_str(), F_OK) == 0) _exit(16);
         if (!RemoveWebPortFile()) _exit(17);
         _exit(0);
      },
      nobody);
   EXPECT_TRUE(run.exited);
   EXPECT_EQ(0, run.exitStatus) << run.out << run.err;
}

TEST_F(WebFrontTest, StartPublishesThePortAndStopRemovesIt)
{
   // Each round makes a new hub in the same process, so a port file, a port or queued work left by
   // one stop would meet the next start.
   for (int cycle = 0; cycle < 20; cycle++) {
      MediaHub hub;
      ASSERT_TRUE(hub.StartServer()) << cycle;
      ASSERT_NE(0, hub.WebSocketPort());
      EXPECT_EQ("secureWebPort=" + std::to_string(hub.WebSocketPort()) + "\nHttpsPort=0\n", dir.ReadFile("mrd_mmr.77"));
      // Frames for no connection are queued and must be dropped with the queue.
      EXPECT_TRUE(hub.SendText(12345, "queued"));
      EXPECT_TRUE(hub.CloseConnection(12345));
      EXPECT_TRUE(hub.Stop());
      EXPECT_NE(0, access(PortFile().c_str(), F_OK));
      EXPECT_EQ(0, hub.WebSocketPort());
      // Queued after the stop: the next cycle's poll thread must not drain this freed object.
      EXPECT_TRUE(hub.SendText(12345, "after stop"));
   }
}

TEST_F(WebFrontTest, OnlyListedOriginsOpenAndEveryCloseIsReported)
{
   struct Case {
      const char *json;
      bool open;
   };
   struct Configuration {
      const char *allowList;
      std::vector<Case> cases;
   } configurations[] = {
      {"http://ok.test/page; ;https://ok.test:8443/x;http://*ok.test;HTTP://Caps.Test:8080/App/*",
       {
          {R"({"origin": null})", false},
          {R"({"origin": "http://ok.test", "header": "origin"})", false},
          {R"({"origin": "http://ok.test"})", true},
          {R"({"origin": "https://ok.test:8443"})", true},
          {R"({"origin": "https://ok.test"})", false},
          // Scheme and host count without their case, on either side; a capital scheme is no https default.
          {R"({"origin": "HTTPS://ok.test:8443"})", true},
          {R"({"origin": "HTTPS://ok.test"})", false},
          {R"({"origin": "http://OK.test"})", true},
          {R"({"origin": "http://caps.test:8080"})", true},
          {R"({"origin": "http://caps.test"})", false},
          {R"({"origin": "http://ok.test."})", false},
          {R"({"origin": "http://ok.test:80"})", false},
          {R"({"origin": "https://ok.test@evil.test"})", false},
          {R"({"origin": "https://ok.test.evil.test"})", false},
          {R"({"origin": "null"})", false},
          {R"({"origin": "http://evilok.test"})", true},
          {R"({"origin": "http://xn--k-0ga.test"})", false},
          {R"({"origin": ")" MEDIAHUB_EXTENSION_ORIGIN_2 R"("})", true},
       }},
      // Every origin, opaque ones too; a request without the header still is not one.
      {"<all_urls>",
       {
          {R"({"origin": "null"})", true},
          {R"({"origin": "https://evil.test"})", true},
          {R"({"origin": "file://"})", true},
          {R"({"origin": null})", false},
          {R"({"origin": "http://evil.test", "header": "origin"})", false},
       }},
   };
   for (const Configuration &configuration : configurations) {
      SCOPED_TRACE(configuration.allowList);
      // The recorder is shared by both configurations, so the calls of the first must not count
      // for the second.
      channel.Clear();
      Preference_SetAssignment((std::string("html5mmr.bcr.urlWhiteList=") + configuration.allowList).c_str(), true);
      MediaHub hub;
      // Emptied before the server starts, yet the listed origins must open: the hub has to take
      // the list when it is constructed. This also leaves no list behind for other tests.
      Preference_SetAssignment("html5mmr.bcr.urlWhiteList=", true);
      ASSERT_TRUE(hub.StartServer());
      std::string input = dir.Join("cases.json");
      {
         std::ofstream file(input);
         // The inner block ends the stream's life, which writes out its buffer before the file is
         // opened for the peer.
         for (const Case &c : configuration.cases) file << c.json << "\n";
      }
      int in = open(input.c_str(), O_RDONLY);
      ChildSpawn spawn;
      spawn.stdinFd = in;
      std::string out;
      ASSERT_EQ(0, RunCommand({"/usr/bin/python3", PeerScript(), "origins", std::to_string(hub.WebSocketPort()),
                               cert.cert},
                              &out, spawn, 60000));
      close(in);
      std::istringstream lines(out);
      for (const Case &c : configuration.cases) {
         // If the peer's output ends early, line stays empty and matches neither word, so the
         // missing cases are reported.
         std::string line;
         std::getline(lines, line);
         EXPECT_EQ(c.open ? "open" : "refused", line) << c.json;
      }
      size_t count = configuration.cases.size();
      // Refused connections are reported too, so one call is expected for each case. Waiting
      // before the stop lets the reports come from the closes themselves.
      EXPECT_TRUE(channel.WaitForCalls("SendDisconnect", count, 10000));
      hub.Stop();
      std::vector<RecordedCall> disconnects = channel.CallsOf("SendDisconnect");
      // Counted again after the stop, so that a second report for a connection already closed
      // would show.
      EXPECT_EQ(count, disconnects.size());
      std::set<uint32_t> ids;
      for (const RecordedCall &call : disconnects) {
         ids.insert(call.instanceId);
         EXPECT_EQ(std::vector<int64_t>{0}, call.numbers);
      }
      // As many different ids as calls means that no connection was reported twice while another
      // was missed.
      EXPECT_EQ(count, ids.size());
      // Binary messages reach the channel only from connections that opened.
      size_t opened = 0;
      for (const Case &c : configuration.cases) opened += c.open ? 1 : 0;
      // An opened connection accounts for two of these calls. In the first configuration 7 of the
      // 18 cases open, which makes 14 calls.
      EXPECT_EQ(opened, channel.CountOf("SendBinaryData") / 2);
   }
}

/* At both loopback addresses of "localhost": the service holds both, so a browser may try either. */
TEST_F(WebFrontTest, AClientOfAnotherUserIsRefusedAtAccept)
{
   MediaHub hub;
   ASSERT_TRUE(hub.StartServer());
   std::string cafile = dir.Join("ca.pem");
   // The copy lies in the test's own folder, which SetUp opens to all, so that the other user can
   // read it.
   ASSERT_EQ(0, RunCommand({"cp", cert.cert, cafile}));
   chmod(cafile.c_str(), 0644);
   std::string input = dir.Join("case.json");
   {
      std::ofstream file(input);
      file << "{\"origin\": \"" MEDIAHUB_EXTENSION_ORIGIN_1 "\"}\n";
   }
   chmod(input.c_str(), 0644);
   // The first member tells whether to run as another user. The run as the same user comes first
   // and must open, which shows that the origin and the certificate are accepted and the later
   // refusal is owed to the user.
   const std::pair<bool, const char *> runs[] = {{false, "open"}, {true, "refused"}};
   for (const char *address : {"127.0.0.1", "::1"}) {
      const std::string missing = WhyNoLoopbackAddress(address);
      // A machine without this loopback address skips it with a printed reason; the other address
      // is still tested.
      if (!missing.empty()) {
         printf("skipped %s: %s\n", address, missing.c_str());
         continue;
      }
      for (const auto &run : runs) {
         // Opened anew for each run, because the peer reads the input to its end and a shared
         // descriptor would stay there.
         int in = open(input.c_str(), O_RDONLY);
         ChildSpawn spawn;
         spawn.stdinFd = in;
         std::vector<std::string> argv = {"/usr/bin/python3", PeerScript(), "origins",
                                          std::to_string(hub.WebSocketPort()), cafile, address};
         if (run.first) {
            // Put in front of the unchanged command, so the two runs differ only in user and
            // groups.
            argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
         }
         std::string out;
         EXPECT_EQ(0, RunCommand(argv, &out, spawn, 60000));
         close(in);
         EXPECT_EQ(std::string(run.second) + "\n", out) << address << ", as another user: " << run.first;
      }
   }
   hub.Stop();
}

TEST_F(WebFrontTest, TextsFromFourThreadsArriveOnceAndInOrderPerThread)
{
   MediaHub hub;
   ASSERT_TRUE(hub.StartServer());
   const int threads = 4, perThread = 10000;
   ChildProcess peer;
   std::string received = dir.Join("received.txt");
   ChildSpawn spawn;
   spawn.stdoutPath = received;
   ASSERT_TRUE(peer.Start({"/usr/bin/python3", PeerScript(), "drain", std::to_string(hub.WebSocketPort()), cert.cert,
                           std::to_string(threads * perThread), MEDIAHUB_EXTENSION_ORIGIN_1},
                          spawn));
   ASSERT_TRUE(channel.WaitForCalls("SendBinaryData", 1, 20000));
   // The peer's first message carries the id the hub gave its connection, and sending needs that
   // id.
   uint32_t id = channel.CallsOf("SendBinaryData")[0].instanceId;
   std::vector<std::thread> senders;
   for (int t = 0; t < threads; t++) {
      // id and t are copied because t changes as the loop goes on; hub is taken by reference,
      // which holds because the threads are joined before it goes away.
      senders.emplace_back([&hub, id, t] {
         for (int i = 0; i < perThread; i++) hub.SendText(id, std::to_string(t) + " " + std::to_string(i));
      });
   }
   for (std::thread &sender : senders) sender.join();
   EXPECT_EQ(0, peer.Wait(90000));
   hub.Stop();
   std::istringstream lines(dir.ReadFile("received.txt"));
   // next[t] is the number expected next from thread t: after "2 0" it is 1 for thread 2. A lost,
   // doubled or overtaken text breaks the comparison at once, while the threads may mix freely.
   std::vector<int> next(threads, 0);
   int t = 0, i = 0, total = 0;
   while (lines >> t >> i) {
      ASSERT_TRUE(t >= 0 && t < threads);
      ASSERT_EQ(next[t], i) << "thread " << t;
      next[t]++;
      total++;
   }
   // The order check cannot see texts missing at the end of a thread's run, but the total of 40000
   // does.
   EXPECT_EQ(threads * perThread, total);
}

/* The client's last replies are queued just before its disconnect: the close must wait until they went out whole. */
TEST_F(WebFrontTest, RepliesQueuedBeforeTheCloseArriveWhole)
{
   MediaHub hub;
   ASSERT_TRUE(hub.StartServer());
   ChildProcess peer;
   std::string received = dir.Join("received.txt");
   ChildSpawn spawn;
   spawn.stdoutPath = received;
   ASSERT_TRUE(peer.Start({"/usr/bin/python3", PeerScript(), "replies", std::to_string(hub.WebSocketPort()), cert.cert,
                           MEDIAHUB_EXTENSION_ORIGIN_3},
                          spawn));
   ASSERT_TRUE(channel.WaitForCalls("SendBinaryData", 1, 20000));
   uint32_t id = channel.CallsOf("SendBinaryData")[0].instanceId;
   std::string small = "{\"commandId\":38}";
   std::string large(12 << 20, '\0');
   // Letters only, so the text is valid UTF-8. The term i / 4096 shifts the pattern by one letter
   // in each block: offset 4096 holds 'v' where the plain pattern would have 'u'. Blocks swapped
   // or sent twice therefore change the hash.
   for (size_t i = 0; i < large.size(); i++) large[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
   std::string bytes(256 << 10, '\0');
   // 31 is odd, so 256 neighbouring offsets give all 256 byte values. The first is zero, which
   // would cut the message short if it were handled as a C string.
   for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 31);
   // From a thread of the client's, as its replies and disconnect come.
   std::thread client([&] {
      EXPECT_TRUE(hub.SendText(id, small));
      EXPECT_TRUE(hub.SendBinary(id, bytes.data(), static_cast<int>(bytes.size())));
      EXPECT_TRUE(hub.SendText(id, large));
      // The close is asked for right behind 12 MiB of text, so it must take its place in the queue
      // after the data instead of acting at once.
      EXPECT_TRUE(hub.CloseConnection(id));
   });
   client.join();
   EXPECT_EQ(0, peer.Wait(60000));
   // The three messages must come in the order they were sent, with "closed" last; a close that
   // overtook the large text would change or drop its line.
   EXPECT_EQ(ReceivedLine("text", small) + ReceivedLine("binary", bytes) + ReceivedLine("text", large) + "closed\n",
             dir.ReadFile("received.txt"));
   EXPECT_TRUE(channel.WaitForCalls("SendDisconnect", 1, 10000));
   hub.Stop();
   // Read after the stop, which must not report the closed connection a second time.
   EXPECT_EQ(1u, channel.CountOf("SendDisconnect"));
}

/* The client's replies to a peer that never reads: past the bound of unsent bytes the connection closes. */
TEST_F(WebFrontTest, RepliesToAPeerThatNeverReadsCloseItPastTheBound)
{
   LogCapture log;
   MediaHub hub;
   ASSERT_TRUE(hub.StartServer());
   ChildProcess peer;
   ChildSpawn spawn;
   spawn.stdoutPath = dir.Join("deaf.txt");
   ASSERT_TRUE(peer.Start({"/usr/bin/python3", PeerScript(), "deaf", std::to_string(hub.WebSocketPort()), cert.cert,
                           MEDIAHUB_EXTENSION_ORIGIN_3},
                          spawn));
   ASSERT_TRUE(channel.WaitForCalls("SendBinaryData", 1, 20000));
   uint32_t id = channel.CallsOf("SendBinaryData")[0].instanceId;
   // Twice the bound, far more than the socket buffers on both sides take.
   const std::string reply(1 << 20, 'r');
   std::thread client([&] {
      // The result of the sends is not checked, since the connection may close while the loop
      // still runs.
      for (uint64_t sent = 0; sent < 2 * WEBSOCKET_MAX_UNSENT_BYTES; sent += reply.size()) {
         hub.SendText(id, reply);
      }
   });
   client.join();
   EXPECT_TRUE(channel.WaitForCalls("SendDisconnect", 1, 60000)) << "the connection to close past the bound";
   // Logged once, although replies go on being queued after the bound is passed.
   EXPECT_EQ(1, kit::LogCount(log, "the peer does not read")) << kit::LogTail(log);
   hub.Stop();
   // This peer does not read, so it is stopped here instead of being waited for.
   peer.Stop();
}

/* The script files over HTTPS, served only once StartHttpServer ran; curl checks the certificate. */
TEST_F(WebFrontTest, TheHttpsServerAnswersTheScriptPathsFromTheScriptFolder)
{
   ScratchDir scripts;
   const std::string shim = "window.shim = 1;\n";
   scripts.WriteFile("vdiShim.js", shim);
   // One script exists but is empty, and html5redir_ie.js is not made at all. Both must be
   // answered with 200 and an empty body, while a path outside the served set gets 404.
   scripts.WriteFile("webRTCRedir.js", "");
   MediaHub hub;
   hub.SetScriptDirectory(scripts.Path());
   ASSERT_TRUE(hub.StartServer());
   // The port stays 0 until StartHttpServer has run, even though the WebSocket server is already
   // up.
   EXPECT_EQ(0, hub.HttpsPort());
   ASSERT_TRUE(hub.StartHttpServer("", 0));
   ASSERT_NE(0, hub.HttpsPort());
   struct Case {
      const char *path;
      const char *status;
      std::string body;
   } cases[] = {
      {"/vdiShim.js", "200", shim},
      {"/webRTCRedir.js", "200", ""},   // empty file
      {"/html5redir_ie.js", "200", ""}, // missing file
      {"/vdiShim.js?x=1", "200", shim},
      {"/other.js", "404", ""},
      {"/../vdiShim.js", "404", ""},  // sent as is: only the exact paths are served
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.path);
      std::string out;
      std::string url = "https://localhost:" + std::to_string(hub.HttpsPort()) + c.path;
      // "-D -" puts the headers on standard output before the body, so out holds the whole answer.
      // "--path-as-is" keeps curl from shortening "/../vdiShim.js" to a path that is served.
      ASSERT_EQ(0, RunCommand({"curl", "-sS", "--http1.1", "--path-as-is", "--cacert", cert.cert, "-D", "-", url}, &out));
      size_t end = out.find("\r\n\r\n");
      ASSERT_NE(std::string::npos, end) << out;
      // The blank line splits head and body. Two of its four bytes stay with the head, so that the
      // last header also ends in a line break and the searches below can find it; the body starts
      // after all four.
      std::string head = out.substr(0, end + 2);
      EXPECT_EQ(0u, head.find(std::string("HTTP/1.1 ") + c.status)) << head;
      if (std::string(c.status) == "200") {
         EXPECT_NE(std::string::npos, head.find("\r\nContent-type: application/javascript\r\n")) << head;
         EXPECT_NE(std::string::npos, head.find("\r\nContent-length: " + std::to_string(c.body.size()) + "\r\n"))
            << head;
         EXPECT_EQ(c.body, out.substr(end + 4));
      }
   }
   // The WebSocket server serves on after the poll thread paused for the HTTPS server's set-up.
   EXPECT_EQ(0, RunCommand({"/usr/bin/python3", PeerScript(), "drain", std::to_string(hub.WebSocketPort()), cert.cert,
                            "0", MEDIAHUB_EXTENSION_ORIGIN_1},
                           nullptr, ChildSpawn(), 30000));
   EXPECT_TRUE(channel.WaitForCalls("SendBinaryData", 1, 10000));
   // Stop closes the HTTPS listener too.
   uint16_t httpsPort = hub.HttpsPort();
   // The HTTPS port was saved just before, because HttpsPort gives 0 after the stop and the last
   // request needs the old number.
   EXPECT_TRUE(hub.Stop());
   EXPECT_EQ(0, hub.HttpsPort());
   // The same kind of request succeeded before the stop, so a failure of curl now means that
   // nothing answers on the port any more.
   EXPECT_NE(0, RunCommand({"curl", "-sS", "--cacert", cert.cert, "https://localhost:" + std::to_string(httpsPort) +
                            "/vdiShim.js"}));
}

}  // namespace
