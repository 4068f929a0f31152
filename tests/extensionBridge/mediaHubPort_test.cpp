/*
 * The host against the real service: mediaHub, started under an X server of
 * the test's own, publishes its port in the port file of that display; the
 * host, run through pipes under the same display, tells the browser, and
 * tells it again when a restarted mediaHub publishes another port. The port
 * file that a killed mediaHub leaves behind is not handed out, even when
 * another user takes its port. A live mediaHub holds both loopback
 * addresses of its port, so another user can neither take the one a
 * browser tries first nor, by listening at another loopback address,
 * make the host withhold the port, however many such addresses it takes.
 * Holding every loopback port only makes the service wait until one is
 * free, and where the loopback has no ::1 an
 * IPv6 listener of another user withholds nothing. Nor can another user's
 * file at the port file's name, or root's file that another user moved
 * there, keep the port from the host.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridgeHost.h"
#include "html5mmr/server/buildSettings.h"
#include "support/childProcess.h"
#include "support/loopback.h"
#include "support/mediaHubProcess.h"
#include "support/privilegedTest.h"
#include "support/scratchDir.h"
#include "support/socketPeer.h"
#include "support/xvfbServer.h"

namespace {

/* Skips a row where the port folder cannot be made. */
#define SKIP_UNLESS_PORT_FOLDER()          \
   do {                                    \
      std::string why = WhyNoPortFolder(); \
      if (!why.empty()) {                  \
         GTEST_SKIP() << why;              \
      }                                    \
   } while (0)

const int kArrivesMs = 10000;

bool
ExitedWithZero(int status)
{
   return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Ends the host's input: it must say nothing more and exit with 0. */
void
ExpectHostEndsQuietly(BridgeHost *host)
{
   host->CloseInput();
   EXPECT_TRUE(host->ReadUntilEnd(kArrivesMs).empty());
   EXPECT_TRUE(ExitedWithZero(host->Wait(10000)));
}

/*
 * Whether the service's system log says line, waited for while the service
 * runs: where the port went is said after the files are written, so after
 * the start has seen them.
 */
bool
HubSays(MediaHubProcess *hub, const std::string &line)
{
   WaitUntil(30000, [&] { return hub->SystemLog().find(line) != std::string::npos || !hub->Running(); });
   return hub->SystemLog().find(line) != std::string::npos;
}

/* Starts the host and says a browser-redirection hello; the answer has the port (none while no service holds one). */
void
StartWithBrowserRedirHello(BridgeHost *host, const BridgeOptions &options, const std::string &port = "")
{
   ASSERT_TRUE(host->Start(options));
   ASSERT_TRUE(host->SendMessage("{\"type\":3,\"feature\":5,\"browsertype\":1}"));
   std::string message;
   ASSERT_TRUE(host->ReadMessage(&message, kArrivesMs));
   EXPECT_EQ(BrowserRedirMessage(port), message);
}

TEST(MediaHubPort, TheServicesPortAndItsRestartOnAnotherReachTheBrowser)
{
   SKIP_UNLESS_PORT_FOLDER();
   XvfbServer x;
   ASSERT_TRUE(x.Ok());
   ScratchDir scratch;
   BridgeOptions bridgeOptions = OwnDisplayOptions(scratch.Path());
   bridgeOptions.display = x.Display();
   std::string portFile = PortFilePath(x.Display());
   unlink(portFile.c_str());

   BridgeHost host;
   StartWithBrowserRedirHello(&host, bridgeOptions);
   std::string message;

   MediaHubOptions options;
   options.display = x.Display();
   MediaHubProcess hub;
   ASSERT_TRUE(hub.Start(options)) << hub.SystemLog();
   EXPECT_EQ(portFile, hub.PortFile());
   ASSERT_TRUE(host.ReadMessage(&message, kArrivesMs));
   EXPECT_EQ(BrowserRedirMessage(std::to_string(hub.Port())), message);

   ASSERT_TRUE(hub.RestartOnAnotherPort(options)) << hub.SystemLog();
   // A stop removes the file and says nothing; only the new port is told.
   ASSERT_TRUE(host.ReadMessage(&message, kArrivesMs));
   EXPECT_EQ(BrowserRedirMessage(std::to_string(hub.Port())), message);

   EXPECT_TRUE(ExitedWithZero(hub.Stop()));
   EXPECT_NE(0, access(portFile.c_str(), F_OK));
   ExpectHostEndsQuietly(&host);
}

TEST(MediaHubPort, AKilledServicesPortIsNotHandedOutButItsSuccessorsIs)
{
   SKIP_UNLESS_PORT_FOLDER();
   SKIP_UNLESS_ROOT();
   XvfbServer x;
   ASSERT_TRUE(x.Ok());
   ScratchDir scratch;
   BridgeOptions bridgeOptions = OwnDisplayOptions(scratch.Path());
   bridgeOptions.display = x.Display();
   MediaHubOptions options;
   options.display = x.Display();
   MediaHubProcess hub;
   ASSERT_TRUE(hub.Start(options)) << hub.SystemLog();
   hub.Stop(SIGKILL);
   ASSERT_EQ(0, access(hub.PortFile().c_str(), F_OK)) << "a killed mediaHub leaves its port file";

   // Another user listens on the dead service's port, at both loopback addresses (at 127.0.0.1 alone where the
   // loopback has no ::1, as the service then does).
   const std::string noIpv6 = WhyNoLoopbackAddress("::1");
   std::vector<std::string> addresses = {"127.0.0.1", "::1"};
   if (!noIpv6.empty()) {
      printf("the other user listens at 127.0.0.1 alone: %s\n", noIpv6.c_str());
      addresses.pop_back();
   }
   ChildProcess stranger;
   ASSERT_TRUE(StartStrangerListener(&stranger, scratch.Join("stranger.out"), hub.Port(), addresses))
      << "awaited the listener of uid 65534: " << scratch.ReadFile("stranger.out");

   BridgeHost host;
   StartWithBrowserRedirHello(&host, bridgeOptions);
   stranger.Stop(SIGKILL, 0);
   std::string message;

   ASSERT_TRUE(hub.Start(options)) << hub.SystemLog();
   ASSERT_TRUE(host.ReadMessage(&message, kArrivesMs));
   EXPECT_EQ(BrowserRedirMessage(std::to_string(hub.Port())), message);
   hub.Stop();
   ExpectHostEndsQuietly(&host);
}

/*
 * Another user made a file at the port file's name before the session (as
 * anyone may, the folder being shared): the service publishes in the
 * user's runtime folder instead, the host finds it there, and the stop
 * removes it and leaves the other user's file alone.
 */
TEST(MediaHubPort, AnotherUsersFileAtTheNameMovesThePortToTheRuntimeFolder)
{
   SKIP_UNLESS_PORT_FOLDER();
   SKIP_UNLESS_ROOT();
   XvfbServer x;
   ASSERT_TRUE(x.Ok());
   ScratchDir scratch;
   const std::string runtimeDir = MakeRuntimeDir(scratch.Join("run"));
   MediaHubOptions options;
   options.display = x.Display();
   options.runtimeDir = runtimeDir;
   std::string portFile;
   options.beforeRun = [&](const std::string &path) {
      portFile = path;
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(0, fchown(fd, 65534, 65534));
      close(fd);
   };
   MediaHubProcess hub;
   ASSERT_TRUE(hub.Start(options)) << hub.SystemLog();
   const std::string privateFile = PrivatePortFilePath(runtimeDir, x.Display());
   EXPECT_EQ(privateFile, hub.PortFoundIn());
   EXPECT_TRUE(HubSays(&hub, portFile + " is held by user 65534: the port is written to " + privateFile + " instead."))
      << hub.SystemLog();

   BridgeOptions bridgeOptions = OwnDisplayOptions(scratch.Path());
   bridgeOptions.display = x.Display();
   bridgeOptions.runtimeDir = runtimeDir;
   BridgeHost host;
   StartWithBrowserRedirHello(&host, bridgeOptions, std::to_string(hub.Port()));

   // The next session of the display meets the other user's file again (made anew by beforeRun).
   ASSERT_TRUE(hub.RestartOnAnotherPort(options)) << hub.SystemLog();
   EXPECT_EQ(privateFile, hub.PortFoundIn());
   std::string message;
   ASSERT_TRUE(host.ReadMessage(&message, kArrivesMs));
   EXPECT_EQ(BrowserRedirMessage(std::to_string(hub.Port())), message);

   EXPECT_TRUE(ExitedWithZero(hub.Stop()));
   EXPECT_NE(0, access(privateFile.c_str(), F_OK));
   struct stat info;
   EXPECT_TRUE(lstat(portFile.c_str(), &info) == 0 && info.st_uid == 65534) << "the other user's file was touched";
   unlink(portFile.c_str());
   ExpectHostEndsQuietly(&host);
}

/*
 * A namespace of the test's own, held by a process of its own that says
 * "ready" once the namespace is set up; the programs join it through
 * Wrapper. Each kind's Start answers "" once the namespace is there, else
 * why not, for SKIP_UNLESS_STARTED.
 */
class NamespaceHolder {
public:
   ~NamespaceHolder() { holder_.Stop(SIGKILL, 0); }

   /* Runs a program in the namespace. */
   const std::vector<std::string> &Wrapper() const { return wrapper_; }

protected:
   /*
    * Starts argv (with env, its output in out) and waits for its "ready";
    * kind names the namespace in the reason, option is nsenter's for it
    * and file its name in /proc/PID/ns.
    */
   std::string Hold(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &out,
                    const std::string &kind, const std::string &option, const std::string &file)
   {
      ChildSpawn spawn;
      spawn.stdoutPath = out;
      spawn.stderrPath = out;
      spawn.env = env;
      if (!holder_.Start(argv, spawn)) {
         return "unshare did not start";
      }
      if (!WaitUntil(20000, [&] { return ReadWholeFile(out).find("ready") != std::string::npos || !holder_.Running(); }) ||
          !holder_.Running()) {
         return "no " + kind + " namespace of our own: " + ReadWholeFile(out);
      }
      const std::string proc = "/proc/" + std::to_string(holder_.Pid());
      wrapper_ = {"nsenter", option + "=" + proc + "/ns/" + file};
      if (option == "--mount") {
         // Entering a mount namespace sets the root to that namespace's own,
         // which is not the test's where the test runs in a chroot: the
         // holder's root and folder keep every path as the test names it.
         wrapper_.push_back("--root=" + proc + "/root");
         wrapper_.push_back("--wd=" + proc + "/cwd");
      }
      wrapper_.push_back("--");
      return "";
   }

   pid_t HolderPid() const { return holder_.Pid(); }

private:
   ChildProcess holder_;
   std::vector<std::string> wrapper_;
};

/* Starts the holder with the arguments; the test skips where that gives a reason. */
#define SKIP_UNLESS_STARTED(holder, ...)                  \
   do {                                                  \
      std::string whyNot = (holder).Start(__VA_ARGS__);  \
      if (!whyNot.empty()) {                             \
         GTEST_SKIP() << whyNot;                         \
      }                                                  \
   } while (0)

/*
 * The port folder in a mount namespace of the test's own: a tmpfs mounted
 * over it with the given options, on which user 65534 has run fill.
 */
class PortFolderMount : public NamespaceHolder {
public:
   /* Empty once the folder is mounted and filled, else why not (the test then skips). */
   std::string Start(const ScratchDir &scratch, const std::string &name, const std::string &mountOptions,
                     const std::string &fill = "")
   {
      const std::string script = "mount -t tmpfs -o " + mountOptions + " quorvane-ports \"$PORT_FOLDER\" || exit 1; "
                                 "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c \"$FILL\"; "
                                 "echo ready; exec sleep 300";
      return Hold({"unshare", "--mount", "--propagation", "private", "sh", "-c", script},
                  {"PORT_FOLDER=" MEDIAHUB_PORT_FILE_DIR, "FILL=" + fill}, scratch.Join(name + ".out"), "mount",
                  "--mount", "mnt");
   }

   /* A path of the namespace as the test reaches it from outside. */
   std::string Seen(const std::string &path) const { return "/proc/" + std::to_string(HolderPid()) + "/root" + path; }
   /* Runs a shell command in the namespace as user 65534; true when it exits with 0. */
   bool AsStranger(const std::string &command) const
   {
      std::vector<std::string> argv = Wrapper();
      for (const char *arg : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c"}) {
         argv.push_back(arg);
      }
      argv.push_back(command);
      return ExitedWithZero(RunCommand(argv));
   }
};

/*
 * Another user filled the file system of the port folder (a sticky folder
 * that anyone may make entries in), its blocks or its inodes: the service
 * publishes in the runtime folder at once, saying why, leaves no cut file
 * at the shared name, and the host hands the port out.
 */
TEST(MediaHubPort, AFullPortFolderMovesThePortToTheRuntimeFolder)
{
   SKIP_UNLESS_PORT_FOLDER();
   SKIP_UNLESS_ROOT();
   XvfbServer x;
   ASSERT_TRUE(x.Ok());
   ScratchDir scratch;
   const std::string runtimeDir = MakeRuntimeDir(scratch.Join("run"));
   const std::string privateFile = PrivatePortFilePath(runtimeDir, x.Display());
   const struct {
      const char *name;
      const char *mountOptions;
      const char *fill;
      const char *failure;  // the shared file's, before its path
   } rows[] = {
      {"blocks", "size=64k,mode=1777", "cat /dev/zero > \"$PORT_FOLDER/filler\" 2>/dev/null",
       "Failed to write port to file "},
      {"inodes", "nr_inodes=16,mode=1777", "i=0; while : > \"$PORT_FOLDER/filler$i\"; do i=$((i+1)); done 2>/dev/null",
       "Failed to create file "},
   };
   for (const auto &row : rows) {
      SCOPED_TRACE(row.name);
      PortFolderMount mount;
      SKIP_UNLESS_STARTED(mount, scratch, row.name, row.mountOptions, row.fill);
      MediaHubOptions options;
      options.display = x.Display();
      options.runtimeDir = runtimeDir;
      options.wrapper = mount.Wrapper();
      options.seenRoot = mount.Seen("");
      MediaHubProcess hub;
      if (!hub.Start(options)) {
         ADD_FAILURE() << "no port published\n" << hub.SystemLog() << hub.Stderr();
         continue;
      }
      EXPECT_EQ(privateFile, hub.PortFoundIn());
      const std::string said = row.failure + hub.PortFile() + " (No space left on device): the port is written to " +
                               privateFile + " instead.";
      EXPECT_TRUE(HubSays(&hub, said)) << hub.SystemLog();
      EXPECT_NE(0, access(mount.Seen(hub.PortFile()).c_str(), F_OK)) << "a cut port file is left";

      BridgeOptions bridgeOptions = OwnDisplayOptions(scratch.Path());
      bridgeOptions.display = x.Display();
      bridgeOptions.runtimeDir = runtimeDir;
      bridgeOptions.wrapper = mount.Wrapper();
      BridgeHost host;
      StartWithBrowserRedirHello(&host, bridgeOptions, std::to_string(hub.Port()));
      ExpectHostEndsQuietly(&host);
      EXPECT_TRUE(ExitedWithZero(hub.Stop()));
      EXPECT_NE(0, access(privateFile.c_str(), F_OK));
   }
}

/*
 * In a port folder that anyone may write without the sticky bit, another
 * user can remove or rename the published file: the service publishes in
 * the runtime folder too, and the host reads that one. Neither the other
 * user's file put in its place nor an old file of the service's put back
 * there keeps the port from a host, and a stop leaves the other user's file
 * alone.
 */
TEST(MediaHubPort, AFileOthersMaySwapInTheFolderIsBackedByTheRuntimeFolder)
{
   SKIP_UNLESS_PORT_FOLDER();
   SKIP_UNLESS_ROOT();
   XvfbServer x;
   ASSERT_TRUE(x.Ok());
   ScratchDir scratch;
   PortFolderMount mount;
   SKIP_UNLESS_STARTED(mount, scratch, "open", "mode=0777");
   const std::string runtimeDir = MakeRuntimeDir(scratch.Join("run"));
   const std::string privateFile = PrivatePortFilePath(runtimeDir, x.Display());
   MediaHubOptions options;
   options.display = x.Display();
   options.runtimeDir = runtimeDir;
   options.wrapper = mount.Wrapper();
   options.seenRoot = mount.Seen("");
   MediaHubProcess hub;
   ASSERT_TRUE(hub.Start(options)) << hub.SystemLog() << hub.Stderr();
   const std::string portFile = hub.PortFile();
   const std::string seen = mount.Seen(portFile);
   EXPECT_EQ(hub.Port(), SecureWebPortOf(ReadWholeFile(seen)));
   EXPECT_EQ(hub.Port(), SecureWebPortOf(ReadWholeFile(privateFile)));
   EXPECT_TRUE(HubSays(&hub, "Others may replace entries of the folder of " + portFile + ": the port is written to " +
                                privateFile + " too."))
      << hub.SystemLog();

   BridgeOptions bridgeOptions = OwnDisplayOptions(scratch.Path());
   bridgeOptions.display = x.Display();
   bridgeOptions.runtimeDir = runtimeDir;
   bridgeOptions.wrapper = mount.Wrapper();
   BridgeHost watching;
   StartWithBrowserRedirHello(&watching, bridgeOptions, std::to_string(hub.Port()));

   // The published file is kept aside under another name, and a file of the other user's takes the name.
   ASSERT_TRUE(mount.AsStranger("mv '" + portFile + "' '" + portFile + ".kept' && echo theirs > '" +
                                portFile + "'"));
   {
      BridgeHost later;
      StartWithBrowserRedirHello(&later, bridgeOptions, std::to_string(hub.Port()));
      ExpectHostEndsQuietly(&later);
   }

   // The next session meets the other user's file at the name; the stop before it left that file alone.
   const int oldPort = hub.Port();
   ASSERT_TRUE(hub.RestartOnAnotherPort(options)) << hub.SystemLog();
   struct stat info;
   EXPECT_TRUE(lstat(seen.c_str(), &info) == 0 && info.st_uid == 65534) << "the other user's file was removed";
   EXPECT_EQ(privateFile, hub.PortFoundIn());
   std::string message;
   ASSERT_TRUE(watching.ReadMessage(&message, kArrivesMs));
   EXPECT_EQ(BrowserRedirMessage(std::to_string(hub.Port())), message);

   // The old session's file, ours and read-only, is put back at the name: its port is not the one handed out.
   ASSERT_TRUE(mount.AsStranger("mv -f '" + portFile + ".kept' '" + portFile + "'"));
   EXPECT_EQ(oldPort, SecureWebPortOf(ReadWholeFile(seen)));
   {
      BridgeHost later;
      StartWithBrowserRedirHello(&later, bridgeOptions, std::to_string(hub.Port()));
      ExpectHostEndsQuietly(&later);
   }
   EXPECT_TRUE(ExitedWithZero(hub.Stop()));
   EXPECT_NE(0, access(privateFile.c_str(), F_OK));
   ExpectHostEndsQuietly(&watching);
}

/*
 * A host that started on the shared file of such a folder, before the
 * service's file in the runtime folder was there, moves to that file once it
 * comes, and says nothing more when another user then swaps the shared one.
 */
TEST(MediaHubPort, AHostOnASwappableSharedFileMovesToTheRuntimeFolderFileOnceItComes)
{
   SKIP_UNLESS_PORT_FOLDER();
   SKIP_UNLESS_ROOT();
   ScratchDir scratch;
   PortFolderMount mount;
   SKIP_UNLESS_STARTED(mount, scratch, "open", "mode=0777");
   BridgeOptions bridgeOptions = OwnDisplayOptions(scratch.Path());
   bridgeOptions.runtimeDir = MakeRuntimeDir(scratch.Join("run"));
   bridgeOptions.wrapper = mount.Wrapper();
   const std::string portFile = PortFilePath(bridgeOptions.display);
   HeldPort shared, own;
   ASSERT_TRUE(PublishPortFile(mount.Seen(portFile), PortFileText(shared.Port(), 0)));
   BridgeHost host;
   StartWithBrowserRedirHello(&host, bridgeOptions, std::to_string(shared.Port()));

   ASSERT_TRUE(PublishPortFile(PrivatePortFilePath(bridgeOptions.runtimeDir, bridgeOptions.display),
                               PortFileText(own.Port(), 0)));
   std::string message;
   ASSERT_TRUE(host.ReadMessage(&message, kArrivesMs));
   EXPECT_EQ(BrowserRedirMessage(std::to_string(own.Port())), message);

   ASSERT_TRUE(mount.AsStranger("rm -f '" + portFile + "' && echo theirs > '" + portFile + "'"));
   ExpectHostEndsQuietly(&host);
}

/* Makes folder and hands it to user; returns it. */
std::string
FolderOf(const std::string &folder, uid_t user, mode_t mode = 0700)
{
   mkdir(folder.c_str(), mode);
   chmod(folder.c_str(), mode);
   EXPECT_EQ(0, chown(folder.c_str(), user, user)) << folder;
   return folder;
}

/*
 * Root's setup makes a user's desktop entry as a root file, which that
 * user may rename anywhere on its file system: another user moved such an
 * entry of its own folder to the port file's name in the sticky port folder
 * before the session's service started. Neither user may remove it, and
 * the host trusts root's files; the service, run as the session's user,
 * publishes in the runtime folder, which the host reads first, and the host
 * hands the port out. Once that service was killed, a later one that has
 * the shared name to itself removes the file left in the runtime folder
 * before it publishes, and its own port is handed out.
 */
TEST(MediaHubPort, RootsEntryMovedToTheNameByAnotherUserKeepsNoPortFromTheHost)
{
   SKIP_UNLESS_PORT_FOLDER();
   SKIP_UNLESS_ROOT();
   const uid_t kSessionUser = 65533;
   XvfbServer x;
   ASSERT_TRUE(x.Ok());
   ScratchDir scratch;
   ASSERT_EQ(0, chmod(scratch.Path().c_str(), 0711));
   PortFolderMount mount;
   SKIP_UNLESS_STARTED(mount, scratch, "sticky", "mode=1777");
   const std::string portFile = PortFilePath(x.Display());
   const std::string own = FolderOf(mount.Seen(MEDIAHUB_PORT_FILE_DIR "/own"), 65534, 0755);
   const std::string entry = "[Desktop Entry]\nType=Application\n";
   int fd = open((own + "/entry.desktop").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
   ASSERT_GE(fd, 0);
   EXPECT_EQ(static_cast<ssize_t>(entry.size()), write(fd, entry.data(), entry.size()));
   close(fd);
   ASSERT_TRUE(mount.AsStranger("mv '" MEDIAHUB_PORT_FILE_DIR "/own/entry.desktop' '" + portFile + "'"));
   struct stat info;
   ASSERT_TRUE(lstat(mount.Seen(portFile).c_str(), &info) == 0 && info.st_uid == 0) << "root's entry is not there";

   const std::string runtimeDir = FolderOf(scratch.Join("run"), kSessionUser);
   const std::string privateFile = PrivatePortFilePath(runtimeDir, x.Display());
   MediaHubOptions options;
   options.display = x.Display();
   options.runtimeDir = runtimeDir;
   options.wrapper = mount.Wrapper();
   options.seenRoot = mount.Seen("");
   options.user = kSessionUser;
   MediaHubProcess hub;
   ASSERT_TRUE(hub.Start(options)) << hub.SystemLog() << hub.Stderr();
   EXPECT_EQ(privateFile, hub.PortFoundIn());
   EXPECT_TRUE(HubSays(&hub, portFile + " is held by user 0: the port is written to " + privateFile + " instead."))
      << hub.SystemLog();

   BridgeOptions bridgeOptions = OwnDisplayOptions(FolderOf(scratch.Join("bridge"), kSessionUser));
   FolderOf(bridgeOptions.scratch + "/home", kSessionUser);
   bridgeOptions.display = x.Display();
   bridgeOptions.runtimeDir = runtimeDir;
   bridgeOptions.wrapper = mount.Wrapper();
   bridgeOptions.user = kSessionUser;
   {
      BridgeHost host;
      StartWithBrowserRedirHello(&host, bridgeOptions, std::to_string(hub.Port()));
      ExpectHostEndsQuietly(&host);
   }

   hub.Stop(SIGKILL);
   ASSERT_EQ(0, access(privateFile.c_str(), F_OK)) << "a killed service leaves its file in the runtime folder";
   const std::string left = ReadWholeFile(privateFile);
   options.beforeRun = [&](const std::string &) {
      // Root clears its entry; the killed service's file is as it left it (the start removes what it finds).
      EXPECT_EQ(0, unlink(mount.Seen(portFile).c_str()));
      EXPECT_TRUE(PublishPortFile(privateFile, left));
      EXPECT_EQ(0, chown(privateFile.c_str(), kSessionUser, kSessionUser));
   };
   // That file names a port too: wait for the shared one, and only then look where the port is.
   options.awaitPort = false;
   ASSERT_TRUE(hub.Start(options)) << hub.Stderr();
   ASSERT_TRUE(WaitUntil(30000, [&] {
      return SecureWebPortOf(ReadWholeFile(mount.Seen(portFile))) != 0 || !hub.Running();
   }) && hub.Running()) << hub.SystemLog() << hub.Stderr();
   EXPECT_NE(0, access(privateFile.c_str(), F_OK)) << "the killed service's file is left beside the shared one";
   ASSERT_TRUE(hub.WaitForPort()) << hub.SystemLog();
   EXPECT_EQ(mount.Seen(portFile), hub.PortFoundIn());
   {
      BridgeHost host;
      StartWithBrowserRedirHello(&host, bridgeOptions, std::to_string(hub.Port()));
      ExpectHostEndsQuietly(&host);
   }
   EXPECT_TRUE(ExitedWithZero(hub.Stop()));
   EXPECT_NE(0, access(mount.Seen(portFile).c_str(), F_OK));
}

/* The host's first answer after a browser-redirection hello: it reads the port file itself. */
std::string
FirstAnswer(BridgeHost *host, const BridgeOptions &options)
{
   std::string message;
   if (!host->Start(options) || !host->SendMessage("{\"type\":3,\"feature\":5,\"browsertype\":1}") ||
       !host->ReadMessage(&message, kArrivesMs)) {
      return "(no answer)";
   }
   host->CloseInput();
   return message;
}

/* The host, started beside the service (through wrapper when the service runs in a namespace), hands out port. */
void
ExpectHostHandsOut(int port, const ScratchDir &scratch, const std::string &display,
                   const std::vector<std::string> &wrapper = {})
{
   BridgeOptions bridgeOptions = OwnDisplayOptions(scratch.Path());
   bridgeOptions.display = display;
   bridgeOptions.wrapper = wrapper;
   BridgeHost host;
   EXPECT_EQ(BrowserRedirMessage(std::to_string(port)), FirstAnswer(&host, bridgeOptions));
   EXPECT_TRUE(ExitedWithZero(host.Wait(10000)));
}

TEST(MediaHubPort, AnotherUserCanNeitherTakeTheOtherLoopbackAddressNorWithholdThePort)
{
   SKIP_UNLESS_PORT_FOLDER();
   SKIP_UNLESS_ROOT();
   XvfbServer x;
   ASSERT_TRUE(x.Ok());
   ScratchDir scratch;
   MediaHubOptions options;
   options.display = x.Display();
   MediaHubProcess hub;
   ASSERT_TRUE(hub.Start(options)) << hub.SystemLog();
   const int port = hub.Port();

   // Both addresses that "localhost" names are the service's; another loopback address is anyone's.
   const std::string out = scratch.Join("stranger.out");
   for (const char *held : {"::1", "127.0.0.1"}) {
      ChildProcess stranger;
      EXPECT_FALSE(StartStrangerListener(&stranger, out, port, {held})) << held << " was free at " << port;
   }
   ChildProcess elsewhere;
   ASSERT_TRUE(StartStrangerListener(&elsewhere, out, port, {"127.0.0.2"})) << scratch.ReadFile("stranger.out");

   ExpectHostHandsOut(port, scratch, x.Display());
   EXPECT_TRUE(ExitedWithZero(hub.Stop()));
}

/*
 * The port file is anyone's to read, so another user may listen at the
 * service's port on as many other loopback addresses as it likes: 63 from
 * 127.0.0.2 up, then 200 more across 127/8, half of them in the IPv4-mapped
 * form. "localhost" reaches none of them, so they withhold the port neither
 * from a host started meanwhile nor from one that ran before and checks the
 * port again while they listen, asking the socket diagnostics or the text
 * tables.
 */
TEST(MediaHubPort, AnotherUsersListenersAtManyOtherLoopbackAddressesDoNotWithholdThePort)
{
   SKIP_UNLESS_PORT_FOLDER();
   SKIP_UNLESS_ROOT();
   XvfbServer x;
   ASSERT_TRUE(x.Ok());
   ScratchDir scratch;
   MediaHubOptions options;
   options.display = x.Display();
   MediaHubProcess hub;
   ASSERT_TRUE(hub.Start(options)) << hub.SystemLog();
   const std::string port = std::to_string(hub.Port());
   const std::vector<std::string> wrappers[] = {{}, DenySockDiagWrapper(false)};

   // One running host for each socket table, told the port before the other user comes.
   BridgeHost running[2];
   for (int i = 0; i < 2; i++) {
      BridgeOptions bridgeOptions = OwnDisplayOptions(scratch.Path());
      bridgeOptions.display = x.Display();
      bridgeOptions.wrapper = wrappers[i];
      StartWithBrowserRedirHello(&running[i], bridgeOptions, port);
   }

   std::vector<std::string> addresses[2];
   for (int i = 2; i <= 64; i++) {
      addresses[0].push_back("127.0.0." + std::to_string(i));
   }
   for (int i = 1; i <= 100; i++) {
      addresses[1].push_back("127.1." + std::to_string(i) + ".9");
      addresses[1].push_back("::ffff:127.2.0." + std::to_string(i));
   }
   ChildProcess strangers[2];
   for (int k = 0; k < 2; k++) {
      const std::string out = scratch.Join("stranger" + std::to_string(k) + ".out");
      ASSERT_TRUE(StartStrangerListener(&strangers[k], out, hub.Port(), addresses[k])) << scratch.ReadFile(out);
      for (int i = 0; i < 2; i++) {
         SCOPED_TRACE(std::to_string(addresses[k].size()) + " more, " +
                      (i == 1 ? "text tables" : "socket diagnostics"));
         ExpectHostHandsOut(hub.Port(), scratch, x.Display(), wrappers[i]);
      }
   }

   // A held port is checked again every second: past two checks it was
   // never found withheld, and so is not told again once the other user goes.
   std::string message;
   EXPECT_FALSE(running[0].ReadMessage(&message, 2500)) << message;
   for (BridgeHost &host : running) {
      EXPECT_EQ(std::string::npos, host.LogText().find("is not held by a listener of ours")) << host.LogText();
   }
   for (ChildProcess &stranger : strangers) {
      stranger.Stop(SIGKILL, 0);
   }
   for (BridgeHost &host : running) {
      EXPECT_FALSE(host.ReadMessage(&message, 1000)) << message;
   }
   EXPECT_TRUE(ExitedWithZero(hub.Stop()));
   for (BridgeHost &host : running) {
      ExpectHostEndsQuietly(&host);
   }
}

/*
 * A network namespace of the test's own (socketPeer.py loopbacknet): the
 * system-chosen ports from low to high alone, and with noIpv6 a loopback
 * without ::1.
 */
class LoopbackNet : public NamespaceHolder {
public:
   /* Empty once the namespace is there, else why not (the test then skips). */
   std::string Start(const ScratchDir &scratch, int low, int high, bool noIpv6 = false)
   {
      std::vector<std::string> args = {"loopbacknet", std::to_string(low), std::to_string(high), "300"};
      if (noIpv6) {
         args.push_back("noipv6");
      }
      std::vector<std::string> holder = {"unshare", "--net"};
      for (const std::string &arg : SocketPeerCommand(false, args)) {
         holder.push_back(arg);
      }
      return Hold(holder, {}, scratch.Join("net.out"), "network", "--net", "net");
   }
};

/*
 * In a network namespace whose system-chosen ports are 40000 and 40001
 * alone, another user holds 127.0.0.1 at 40001: the service holds both
 * addresses at 40000 instead.
 */
TEST(MediaHubPort, AnAddressOfThePairTakenBeforeTheStartMovesTheServiceToAnotherPort)
{
   SKIP_UNLESS_PORT_FOLDER();
   SKIP_UNLESS_ROOT();
   ScratchDir scratch;
   LoopbackNet net;
   SKIP_UNLESS_STARTED(net, scratch, 40000, 40001);
   PeerListenerOptions inNet;
   inNet.wrapper = net.Wrapper();

   ChildProcess stranger;
   const std::string out = scratch.Join("stranger.out");
   ASSERT_TRUE(StartPeerListener(&stranger, out, 40001, {"127.0.0.1"}, inNet)) << scratch.ReadFile("stranger.out");

   XvfbServer x;
   ASSERT_TRUE(x.Ok());
   MediaHubOptions options;
   options.display = x.Display();
   options.wrapper = inNet.wrapper;
   MediaHubProcess hub;
   ASSERT_TRUE(hub.Start(options)) << hub.SystemLog() << hub.Stderr();
   EXPECT_EQ(40000, hub.Port());
   for (const char *held : {"::1", "127.0.0.1"}) {
      ChildProcess late;
      EXPECT_FALSE(StartPeerListener(&late, out, hub.Port(), {held}, inNet)) << held << " was free";
   }

   ExpectHostHandsOut(hub.Port(), scratch, x.Display(), inNet.wrapper);
   EXPECT_TRUE(ExitedWithZero(hub.Stop()));
   stranger.Stop(SIGKILL, 0);
}

/*
 * Another user holds 127.0.0.1 at every port the system may choose (a
 * namespace whose range is 40000 to 40063): the service waits for a port,
 * saying so once, instead of giving the session up. Once the even ports are
 * let go it listens at one of them, although the odd ports, which the
 * system offers first, stay held; the host hands that port out.
 */
TEST(MediaHubPort, WhileAnotherUserHoldsEveryLoopbackPortTheServiceWaitsAndThenComesUp)
{
   SKIP_UNLESS_PORT_FOLDER();
   SKIP_UNLESS_ROOT();
   ScratchDir scratch;
   LoopbackNet net;
   SKIP_UNLESS_STARTED(net, scratch, 40000, 40063);
   PeerListenerOptions inNet;
   inNet.wrapper = net.Wrapper();
   ChildProcess odd;
   ChildProcess even;
   ASSERT_TRUE(StartPeerRangeListener(&odd, scratch.Join("odd.out"), 40001, 40063, 2, {"127.0.0.1"}, inNet))
      << scratch.ReadFile("odd.out");
   ASSERT_TRUE(StartPeerRangeListener(&even, scratch.Join("even.out"), 40000, 40062, 2, {"127.0.0.1"}, inNet))
      << scratch.ReadFile("even.out");

   XvfbServer x;
   ASSERT_TRUE(x.Ok());
   MediaHubOptions options;
   options.display = x.Display();
   options.wrapper = inNet.wrapper;
   options.awaitPort = false;
   MediaHubProcess hub;
   ASSERT_TRUE(hub.Start(options));
   const std::string waiting = "Websocket server did not start listening; trying again every 1000 ms.";
   ASSERT_TRUE(WaitUntil(30000, [&] { return hub.SystemLog().find(waiting) != std::string::npos || !hub.Running(); }) &&
               hub.Running())
      << hub.SystemLog() << hub.Stderr();
   EXPECT_NE(0, access(hub.PortFile().c_str(), F_OK)) << "a port file before the service listens";

   even.Stop(SIGKILL, 0);
   ASSERT_TRUE(hub.WaitForPort()) << hub.SystemLog();
   EXPECT_EQ(0, hub.Port() % 2) << hub.Port();
   EXPECT_TRUE(hub.Port() >= 40000 && hub.Port() <= 40062) << hub.Port();
   ExpectHostHandsOut(hub.Port(), scratch, x.Display(), inNet.wrapper);
   EXPECT_TRUE(ExitedWithZero(hub.Stop()));
   odd.Stop(SIGKILL, 0);

   // Said once, however many tries it took.
   const std::string log = hub.SystemLog();
   for (const std::string &line : {waiting, std::string("Failed to listen to the socket."),
                                   std::string("No loopback port is free at both ::1 and 127.0.0.1.")}) {
      size_t first = log.find(line);
      EXPECT_NE(std::string::npos, first) << line << "\n" << log;
      EXPECT_EQ(std::string::npos, log.find(line, first + 1)) << line << " more than once:\n" << log;
   }
}

/*
 * Where the loopback has no ::1 the service listens at 127.0.0.1 alone, and
 * another user's IPv6-only listener at "::" on its port reaches nobody who
 * asks for "localhost": the host hands the port out, asking the socket
 * diagnostics or the text tables.
 */
TEST(MediaHubPort, WithoutIpv6OnLoopbackAnotherUsersIpv6WildcardDoesNotWithholdThePort)
{
   SKIP_UNLESS_PORT_FOLDER();
   SKIP_UNLESS_ROOT();
   ScratchDir scratch;
   LoopbackNet net;
   SKIP_UNLESS_STARTED(net, scratch, 40000, 40063, true);
   XvfbServer x;
   ASSERT_TRUE(x.Ok());
   MediaHubOptions options;
   options.display = x.Display();
   options.wrapper = net.Wrapper();
   MediaHubProcess hub;
   ASSERT_TRUE(hub.Start(options)) << hub.SystemLog() << hub.Stderr();
   EXPECT_NE(std::string::npos, hub.SystemLog().find("listening on 127.0.0.1 alone")) << hub.SystemLog();

   PeerListenerOptions inNet;
   inNet.wrapper = net.Wrapper();
   ChildProcess stranger;
   ASSERT_TRUE(StartPeerListener(&stranger, scratch.Join("stranger.out"), hub.Port(), {"::"}, inNet))
      << scratch.ReadFile("stranger.out");
   for (bool textTables : {false, true}) {
      SCOPED_TRACE(textTables ? "text tables" : "socket diagnostics");
      std::vector<std::string> wrapper = net.Wrapper();
      if (textTables) {
         for (const std::string &arg : DenySockDiagWrapper(false)) {
            wrapper.push_back(arg);
         }
      }
      ExpectHostHandsOut(hub.Port(), scratch, x.Display(), wrapper);
   }
   EXPECT_TRUE(ExitedWithZero(hub.Stop()));
   stranger.Stop(SIGKILL, 0);
}

}  // namespace
