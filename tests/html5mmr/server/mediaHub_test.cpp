/*
 * The program itself, started under an X server of the test's own with a
 * scratch home (its user configuration) and temporary folder (its logs).
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "asyncsocket/socketTestKit.h"
#include "support/childProcess.h"
#include "support/privilegedTest.h"
#include "support/scratchDir.h"
#include "support/xvfbServer.h"

namespace {

// Looked for at the end of each run that gets as far as logging, as the sign that the object log
// was closed in order and the program didn't break off.
const char kTrailer[] = "*** LOG FILE COMPLETE ***";
const char kSslExit[] = "exit due to fail to initialize the ssl.";
const char kGateClosed[] = "No features enabled through policy.";
const char kGateOpen[] = "Dedicated Video Channel: TRUE.";

// The status is the raw value from wait, so it has to be taken apart with WIFEXITED and
// WEXITSTATUS. The -1 stands until a run has ended.
struct HubRun {
   int status = -1;  // wait status
   std::string systemLog;
   std::string objectLog;
   std::string out;
   std::string err;
};

bool
Has(const std::string &log, const std::string &text)
{
   return log.find(text) != std::string::npos;
}

/*
 * One process's own home, holding the user configuration, and temporary
 * folder, made for a user who may not be the test's.
 */
class RunFolder {
public:
   RunFolder(const std::string &config, uid_t owner)
   {
      // The program may run as another user, who must be able to pass through the scratch folder
      // to reach the home and temporary folders below it.
      chmod(dir_.Path().c_str(), 0755);
      // The order matters because mkdir doesn't create parents: "home" has to exist before
      // "home/.quorvane".
      for (const char *sub : {"home", "home/.quorvane", "tmp"}) {
         mkdir(dir_.Join(sub).c_str(), 0700);
      }
      dir_.WriteFile("home/.quorvane/config", config);
      // Ownership is handed over last, after the configuration has been written. The folders have
      // mode 0700, so a different user could neither read the configuration nor write logs without
      // it. The owner's number serves as the group's too.
      for (const char *sub : {"home", "home/.quorvane", "home/.quorvane/config", "tmp"}) {
         EXPECT_EQ(0, chown(dir_.Join(sub).c_str(), owner, owner)) << sub;
      }
   }

   ChildSpawn Spawn(const XvfbServer &x) const
   {
      ChildSpawn spawn;
      spawn.env = {x.DisplayEnv(), "HOME=" + dir_.Join("home"), "TMPDIR=" + dir_.Join("tmp"), "NO_AT_BRIDGE=1"};
      // Without these the program can't find the session bus or runtime folder of whoever runs the
      // tests through its environment.
      spawn.unsetEnv = {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};
      spawn.stdoutPath = dir_.Join("stdout");
      spawn.stderrPath = dir_.Join("stderr");
      return spawn;
   }

   // Can be called repeatedly, also while the program runs, and replaces what was read before. The
   // status is left to the caller.
   void Collect(HubRun &run) const
   {
      run.systemLog = ReadLog("mediaHub-extra");
      run.objectLog = ReadLog("toviLibs-mediaHub");
      run.out = dir_.ReadFile("stdout");
      run.err = dir_.ReadFile("stderr");
   }

private:
   std::string ReadLog(const std::string &part) const
   {
      std::string path = FindFileBelow(dir_.Join("tmp"), part);
      // FindFileBelow gives a full path but ReadFile takes one relative to the scratch folder, so
      // the folder and the slash after it are cut off: for "/s/d" and "/s/d/tmp/a.log" that is
      // substr(5), "tmp/a.log". A log that doesn't exist reads as empty.
      return path.empty() ? "" : dir_.ReadFile(path.substr(dir_.Path().size() + 1));
   }

   ScratchDir dir_;
};

class MediaHubTest : public ::testing::Test {
protected:
   // The two certificates are made once for the whole suite. The first folder and its files are
   // opened for reading because one test runs the program as another user; the second pair is used
   // solely to supply a key that doesn't match.
   static void SetUpTestSuite()
   {
      certDir = new ScratchDir();
      chmod(certDir->Path().c_str(), 0755);
      cert = kit::MakeTestCert(*certDir);
      otherDir = new ScratchDir();
      other = kit::MakeTestCert(*otherDir);
      for (const std::string &path : {cert.cert, cert.key}) {
         chmod(path.c_str(), 0644);
      }
   }
   static void TearDownTestSuite()
   {
      delete certDir;
      delete otherDir;
      certDir = otherDir = nullptr;
   }
   // A fatal failure here keeps the test body from running, so no test starts the program without
   // certificates or a display.
   void SetUp() override
   {
      ASSERT_FALSE(cert.cert.empty());
      ASSERT_FALSE(other.cert.empty());
      ASSERT_TRUE(x.Ok());
   }

   // Each setting ends in a newline, so a caller can append further settings directly.
   static std::string Tls(const std::string &certPath, const std::string &keyPath)
   {
      return "html5mmr.certpath = \"" + certPath + "\"\nhtml5mmr.keypath = \"" + keyPath + "\"\n";
   }

   /* Runs the program to its end (at most 60 s) with that configuration. */
   HubRun RunToEnd(const std::string &config, const std::vector<std::string> &prefix = {},
                const std::string &binary = QV_MEDIAHUB_PATH, uid_t owner = getuid())
   {
      // A new folder for each run keeps the logs of an earlier run from being taken for this
      // one's.
      RunFolder folder(config, owner);
      // The prefix is a command that starts the program in turn, such as setpriv with its options,
      // so it must come before the binary.
      std::vector<std::string> argv = prefix;
      argv.push_back(binary);
      HubRun run;
      run.status = RunCommand(argv, nullptr, folder.Spawn(x), 60000);
      // The logs have to be read before the return, which ends the life of the folder.
      folder.Collect(run);
      return run;
   }

   XvfbServer x;
   inline static ScratchDir *certDir = nullptr;
   inline static kit::TestCert cert;
   inline static ScratchDir *otherDir = nullptr;
   inline static kit::TestCert other;
};

struct RunCase {
   const char *name;
   std::string config;
   std::vector<std::string> systemLines;  // each found in the system log
   std::vector<std::string> absentLines;  // none found there
   std::vector<std::string> objectLines;  // each found in the object log
};

TEST_F(MediaHubTest, EveryEarlyExitHasStatusZeroAndSaysWhy)
{
   const std::string missing = certDir->Join("absent.crt");
   // The certificate is good but no feature is enabled, so the program ends by itself at the
   // policy gate. The log level and throttle cases build on this to get a run that finishes.
   const std::string gateClosed = Tls(cert.cert, cert.key);
   // A certificate or key that fails to load must stop the start before the gate is reached, hence
   // the gate lines among the absent ones. The log level matches in either case but as a whole
   // word: "TRACE" works, while " trace" and "tracex" are logged as read and change nothing.
   const std::vector<RunCase> cases = {
      {"missing certificate", Tls(missing, cert.key),
       {"] = LoadSslCtx: Failed to load certificate " + missing + "\n", std::string("] = ") + kSslExit + "\n"},
       {kGateClosed, kGateOpen},
       {std::string("E main(): ") + kSslExit}},
      {"key of another certificate", Tls(cert.cert, other.key),
       {"] = LoadSslCtx: Failed to load private key " + other.key + "\n", kSslExit},
       {kGateClosed},
       {kSslExit}},
      {"gate closed", gateClosed + "html5mmr.bcr.enableBCR = \"FALSE\"\n",
       {std::string("] = ") + kGateClosed + "\n", "] = The log file is throttled at 10240 bps\n",
        "] = webrtc html5mmr.webrtc.h264DecoderProfileScope = 0\n"},
       {kSslExit, "ENABLE_TRACK_ALL", kGateOpen},
       {"E main(): No features enabled through policy"}},
      {"trace", gateClosed + "loglevel.html5mmr = \"trace\"\n",
       {"] = Retrieved config value: trace\n", "] = Setting log options to ENABLE_TRACK_ALL\n"}, {}, {}},
      {"TRACE", gateClosed + "loglevel.html5mmr = \"TRACE\"\n", {"] = Setting log options to ENABLE_TRACK_ALL\n"}, {}, {}},
      {"leading blank", gateClosed + "loglevel.html5mmr = \" trace\"\n",
       {"] = Retrieved config value:  trace\n"}, {"ENABLE_TRACK_ALL"}, {}},
      {"trailing letter", gateClosed + "loglevel.html5mmr = \"tracex\"\n",
       {"] = Retrieved config value: tracex\n"}, {"ENABLE_TRACK_ALL"}, {}},
      {"no throttle", gateClosed + "html5mmr.log.nothrottle = \"TRUE\"\n", {std::string("] = ") + kGateClosed},
       {"throttled"}, {}},
   };
   for (const RunCase &c : cases) {
      SCOPED_TRACE(c.name);
      HubRun run = RunToEnd(c.config);
      // The exit status means something only if the program ended by itself and not by a signal,
      // so a failure here stops the test.
      ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
      // Failed starts also end with zero, which leaves the logs as the way to tell the cases
      // apart.
      EXPECT_EQ(0, WEXITSTATUS(run.status));
      for (const std::string &line : c.systemLines) {
         EXPECT_TRUE(Has(run.systemLog, line)) << "missing: " << line << "\n" << run.systemLog;
      }
      for (const std::string &line : c.absentLines) {
         EXPECT_FALSE(Has(run.systemLog, line)) << "present: " << line;
      }
      for (const std::string &line : c.objectLines) {
         EXPECT_TRUE(Has(run.objectLog, line)) << "missing: " << line << "\n" << run.objectLog;
      }
      EXPECT_TRUE(Has(run.objectLog, kTrailer)) << run.objectLog;
   }
}

TEST_F(MediaHubTest, ACertificateTheUserCannotReadStopsTheStart)
{
   // Changing to user 65534 through setpriv needs root.
   SKIP_UNLESS_ROOT();
   const std::string privateCert = certDir->Join("private.crt");
   ASSERT_EQ(0, RunCommand({"cp", cert.cert, privateCert}));
   // The folder can be entered by everyone and the key stays readable, so the mode of this one
   // file is what the load must fail on.
   ASSERT_EQ(0, chmod(privateCert.c_str(), 0600));
   // The feature is enabled, so nothing but the certificate keeps the program from passing the
   // gate.
   HubRun run = RunToEnd(Tls(privateCert, cert.key) + "html5mmr.bcr.enableBCR = \"TRUE\"\n",
                      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}, QV_MEDIAHUB_PATH, 65534);
   ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
   EXPECT_EQ(0, WEXITSTATUS(run.status)) << run.err;
   EXPECT_TRUE(Has(run.systemLog, "] = LoadSslCtx: Failed to load certificate " + privateCert + "\n")) << run.systemLog;
   EXPECT_TRUE(Has(run.systemLog, kSslExit));
   EXPECT_FALSE(Has(run.systemLog, kGateOpen));
   EXPECT_TRUE(Has(run.objectLog, kTrailer));
}

TEST_F(MediaHubTest, SigtermEndsTheMainLoopAndTheShutdownRuns)
{
   RunFolder folder(Tls(cert.cert, cert.key) + "html5mmr.bcr.enableBCR = \"TRUE\"\n", getuid());
   ChildSpawn spawn = folder.Spawn(x);
   ChildProcess hub;
   ASSERT_TRUE(hub.Start({QV_MEDIAHUB_PATH}, spawn));
   HubRun run;
   // Polls the log until the gate is reported open, so the signal comes after the start has got
   // that far. Each try reads the files afresh.
   EXPECT_TRUE(WaitUntil(30000, [&] {
      folder.Collect(run);
      return Has(run.systemLog, kGateOpen);
   })) << run.systemLog;
   // With a feature enabled the program must keep running and not end like the early exits.
   EXPECT_TRUE(hub.Running());
   run.status = hub.Stop(SIGTERM, 30000);
   // What was read while polling dates from before the signal, so the logs are read again for the
   // shutdown lines.
   folder.Collect(run);
   // A process killed by the default action of SIGTERM would fail here, so this shows that the
   // signal was handled.
   ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status);
   EXPECT_EQ(0, WEXITSTATUS(run.status));
   EXPECT_TRUE(Has(run.systemLog, "] = Signal 15 received, leaving the main loop.\n")) << run.systemLog;
   EXPECT_TRUE(Has(run.systemLog, "] = Main loop ended, shutting down.\n"));
   EXPECT_TRUE(Has(run.objectLog, "I main(): Main loop ended, shutting down.")) << run.objectLog;
   EXPECT_TRUE(Has(run.objectLog, kTrailer));
   EXPECT_FALSE(Has(run.objectLog, "E main()"));
}

/*
 * The start stops on an OpenSSL older than the program's floor, before any
 * log, and passes on to the policy gate on one that meets it. The program
 * whose floor is the release after the system's shows the stop on every
 * machine; the one with the default floor does whichever this machine's
 * OpenSSL calls for.
 */
TEST_F(MediaHubTest, AnOpenSslOlderThanTheFloorEndsWith255AndPrintsNothing)
{
   // This is the version of the library loaded at run time, which can differ from the one the
   // build used.
   const unsigned long running = OpenSSL_version_num();
   const struct {
      const char *name;
      const char *binary;
      unsigned long floor;
   } programs[] = {
      {"floor after the system's release", QV_MEDIAHUB_FLOOR_AFTER_SYSTEM_PATH, QV_OPENSSL_RELEASE_AFTER_SYSTEM},
      {"default floor 3.5.0", QV_MEDIAHUB_DEFAULT_GATE_PATH, 0x30500000UL},
   };
   // The first program shows the stop only if its floor lies above the running version, so the
   // test can't go on otherwise.
   ASSERT_LT(running, programs[0].floor) << "the run-time OpenSSL is newer than the one the build found";
   for (const auto &program : programs) {
      // Version numbers compare as plain integers: OpenSSL 3.0.13 is 0x300000D0, below 0x30500000,
      // so the default program would have to stop on it.
      const bool older = running < program.floor;
      SCOPED_TRACE(std::string(program.name) + (older ? ": older OpenSSL" : ": OpenSSL meets it"));
      // The policy is off so that a program whose floor is met ends by itself at the gate and
      // doesn't stay in its main loop.
      HubRun run = RunToEnd(Tls(cert.cert, cert.key) + "html5mmr.bcr.enableBCR = \"FALSE\"\n", {}, program.binary);
      ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
      if (older) {
         EXPECT_EQ(255, WEXITSTATUS(run.status));
         EXPECT_EQ("", run.out);
         EXPECT_EQ("", run.err);
         // A log file that was never created reads as empty too, so this holds whether or not the
         // file exists.
         EXPECT_EQ("", run.systemLog);
      } else {
         EXPECT_EQ(0, WEXITSTATUS(run.status)) << run.err;
         EXPECT_TRUE(Has(run.systemLog, std::string("] = ") + kGateClosed + "\n")) << run.systemLog;
      }
   }
}

}  // namespace
