/*
 * Runs the service in a new run folder for each start and learns its port by polling the file it
 * publishes. Start ends the previous run, then prepares certificate, peer, folders, configuration
 * and environment, and launches the program last because it reads them from its beginning. The
 * scratch folder and the peer last across starts, while run_ selects the folder the log readers
 * look in, so they show the latest start. Only WaitForPort gives port_ a value other than 0.
 */
#include "support/mediaHubProcess.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "asyncsocket/socketTestKit.h"
#include "html5mmr/server/buildSettings.h"
#include "hubBridge/runtimePortFile.h"
#include "support/clientPeer.h"

int
SecureWebPortOf(const std::string &text)
{
   const std::string key = "secureWebPort=";
   if (text.compare(0, key.size(), key) != 0) {
      return 0;
   }
   // The line feed shows that the value is complete. A half-written "secureWebPort=49" without one
   // gives 0, so the poll asks again instead of taking a port cut short. "secureWebPort=70000"
   // with its line feed gives 0 too, being out of range.
   size_t end = text.find('\n');
   if (end == std::string::npos) {
      return 0;
   }
   int port = atoi(text.substr(key.size(), end - key.size()).c_str());
   return port > 0 && port < 65536 ? port : 0;
}

namespace {

// nftw passes its callback no argument of the caller's, so the uid travels through this variable.
// Two walks at once would share it.
uid_t handedTo = 0;

int
HandOver(const char *path, const struct stat *, int, struct FTW *)
{
   // lchown changes a symbolic link itself, not its target. A result other than 0 ends the walk
   // and becomes nftw's own.
   return lchown(path, handedTo, handedTo);
}

/* Hands the folder and everything in it to user. */
bool
HandFolderTo(const std::string &folder, uid_t user)
{
   handedTo = user;
   // FTW_PHYS keeps the walk from following links out of the folder; 16 is the number of
   // descriptors nftw may hold open.
   return nftw(folder.c_str(), HandOver, 16, FTW_PHYS) == 0;
}

}  // namespace

MediaHubProcess::MediaHubProcess()
{
   chmod(dir_.Path().c_str(), 0755);
}

MediaHubProcess::~MediaHubProcess()
{
   Stop();
}

bool
MediaHubProcess::Start(const MediaHubOptions &options, int timeoutMs)
{
   Stop();
   certPath_ = options.certPath;
   std::string keyPath = options.keyPath;
   if (certPath_.empty()) {
      kit::TestCert made = kit::MakeTestCert(dir_);
      certPath_ = made.cert;
      keyPath = made.key;
      if (certPath_.empty()) {
         return false;
      }
   }
   // A later start keeps this peer, so its hello and peerObserver options have no effect.
   if (peer_ == nullptr) {
      peer_.reset(new ClientPeer(dir_.Join("client.sock")));
      if (options.peerObserver) {
         peer_->SetObserver(options.peerObserver);
      }
      peer_->RunDefault(options.hello ? *options.hello : ClientPeer::DefaultHello());
   }
   // The fixed folder of the port files, as the installation makes it.
   mkdir("/var/quorvane", 0755);
   mkdir(MEDIAHUB_PORT_FILE_DIR, 0755);
   // The suffix is what follows the first colon: ":5" gives "5", "host:10.0" gives "10.0", and a
   // text without a colon is used whole.
   size_t colon = options.display.find(':');
   const std::string suffix = colon == std::string::npos ? options.display : options.display.substr(colon + 1);
   portFile_ = std::string(MEDIAHUB_PORT_FILE_DIR "/" MEDIAHUB_PORT_FILE_PREFIX) + suffix;
   // A file left by an earlier run would otherwise give WaitForPort the old port at once.
   unlink(portFile_.c_str());
   seenPortFile_ = options.seenRoot + portFile_;
   privatePortFile_.clear();
   if (!options.runtimeDir.empty()) {
      privatePortFile_ = options.runtimeDir + "/" RUNTIME_PORT_FILE_PREFIX + suffix;
      unlink(privatePortFile_.c_str());
   }
   port_ = 0;
   portFoundIn_.clear();

   std::string run = "run" + std::to_string(++run_);
   // Parents come before their children, because mkdir makes one level at a time.
   for (const char *sub : {"", "/home", "/home/.quorvane", "/tmp"}) {
      mkdir(dir_.Join(run + sub).c_str(), 0700);
   }
   if (options.sharedTmpDir) {
      // Mode 0711 lets other users pass through to the tmp folder without listing the folders
      // above it. The mode is set with chmod because the umask cuts what mkdir is given.
      chmod(dir_.Path().c_str(), 0711);
      chmod(dir_.Join(run).c_str(), 0711);
      chmod(dir_.Join(run + "/tmp").c_str(), 01777);
      options.sharedTmpDir(dir_.Join(run + "/tmp"));
   }
   dir_.WriteFile(run + "/home/.quorvane/config", "html5mmr.certpath = \"" + certPath_ + "\"\nhtml5mmr.keypath = \"" +
                                                     keyPath + "\"\nhtml5mmr.bcr.enableBCR = \"TRUE\"\n" +
                                                     options.extraConfig);
   ChildSpawn spawn;
   spawn.env = {"DISPLAY=" + options.display, "HOME=" + dir_.Join(run + "/home"), "TMPDIR=" + dir_.Join(run + "/tmp"),
                "NQS_STANDIN_SOCKET=" + peer_->Path(), "NO_AT_BRIDGE=1"};
   spawn.unsetEnv = {"DBUS_SESSION_BUS_ADDRESS"};
   if (options.runtimeDir.empty()) {
      spawn.unsetEnv.push_back("XDG_RUNTIME_DIR");
   } else {
      spawn.env.push_back("XDG_RUNTIME_DIR=" + options.runtimeDir);
   }
   spawn.stdoutPath = dir_.Join(run + "/stdout");
   spawn.stderrPath = dir_.Join(run + "/stderr");
   if (options.beforeRun) {
      options.beforeRun(portFile_);
   }
   std::vector<std::string> argv = options.wrapper;
   // The handover follows all the writing above, so that those files change owner too. setpriv
   // stands after the wrapper, which thus still runs with the test's rights, and it execs the
   // program, so the process id stays the one that Stop signals.
   if (options.user != 0) {
      if (!HandFolderTo(dir_.Path(), options.user)) {
         return false;
      }
      const std::string id = std::to_string(options.user);
      for (const std::string &arg : {std::string("setpriv"), "--reuid=" + id, "--regid=" + id, std::string("--clear-groups")}) {
         argv.push_back(arg);
      }
   }
   argv.push_back(QV_MEDIAHUB_PATH);
   if (!program_.Start(argv, spawn)) {
      return false;
   }
   return !options.awaitPort || WaitForPort(timeoutMs);
}

bool
MediaHubProcess::WaitForPort(int timeoutMs)
{
   // The wait also ends when the program does, so the final test of port_ tells a published port
   // from an early exit. Each round reads the shared file first and the private one only if that
   // names no port.
   return WaitUntil(timeoutMs, [&] {
      for (const std::string *path : {&seenPortFile_, &privatePortFile_}) {
         port_ = path->empty() ? 0 : SecureWebPortOf(ReadWholeFile(*path));
         if (port_ != 0) {
            portFoundIn_ = *path;
            return true;
         }
      }
      return !program_.Running();
   }) && port_ != 0;
}

bool
MediaHubProcess::RestartOnAnotherPort(const MediaHubOptions &options)
{
   // The port is compared with the one from before the first attempt: 40001, then 40001 again,
   // then 40002 succeeds on the second attempt. Three equal ports in a row give false.
   int previous = port_;
   for (int attempt = 0; attempt < 3; attempt++) {
      Stop();
      if (!Start(options)) {
         return false;
      }
      if (port_ != previous) {
         return true;
      }
   }
   return false;
}

int
MediaHubProcess::Stop(int signal, int graceMs)
{
   return program_.Stop(signal, graceMs);
}

std::string
MediaHubProcess::ReadLog(const std::string &part) const
{
   std::string path = FindFileBelow(dir_.Join("run" + std::to_string(run_) + "/tmp"), part);
   return path.empty() ? "" : ReadWholeFile(path);
}

std::string
MediaHubProcess::SystemLog() const
{
   return ReadLog("mediaHub-extra");
}

std::string
MediaHubProcess::ObjectLog() const
{
   return ReadLog("toviLibs-mediaHub");
}

std::string
MediaHubProcess::Stderr() const
{
   return ReadWholeFile(dir_.Join("run" + std::to_string(run_) + "/stderr"));
}
