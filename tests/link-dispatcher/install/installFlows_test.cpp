/*
 * The install, setup and uninstall modes of the real program, in the
 * sandbox, with the real desktop tools (xdg-mime, update-desktop-database,
 * sudo) and sandbox accounts u1 and u2. The program runs from the plug-in
 * folder with its shipped browser files beside it, as installed.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <linux/securebits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "link-dispatcher/install/browserFiles.h"
#include "link-dispatcher/install/desktopEntry.h"
#include "link-dispatcher/install/schemeRegistration.h"
#include "link-dispatcher/install/userTracker.h"
#include "link-dispatcher/toolRun/toolCommand.h"
#include "public/sanitizerBuild.h"
#include "support/childProcess.h"
#include "support/callRefusal.h"
#include "support/privilegedTest.h"
#include "support/redirectionServicePeer.h"
#include "support/rootSandbox.h"
#include "support/rowProcesses.h"
#include "support/scratchDir.h"

namespace {

const std::string kProgram = QV_LINK_DISPATCHER_PATH;
const std::string kShipped = QV_LINK_DISPATCHER_SHIPPED_DIR;
const std::string kPlugin = "/usr/lib/quorvane/deskhost/KCX/vchan_plugins/urlRedirection";
const std::string kInstalled = kPlugin + "/link-dispatcher";
const std::string kEntryName = "meridia_urlfilter.desktop";
const std::string kSystemEntry = "/usr/share/applications/" + kEntryName;
const std::string kTracker = kPlugin + "/urlredir_users.ini";
/* Where the uninstall moves the tracker for its walk. */
const std::string kTrackerAside = kPlugin + "/.urlredir_users.uninstalling";

/* Two good schemes, and records whose scheme must reach neither the entry nor a command. */
const char kConfig[] =
   "{\"data\":{\"host\":\"Linux\",\"origin\":\"Agent\",\"enabled\":\"1\",\"protocols\":["
   "{\"protocol\":\"alpha\",\"clientRules\":\"*.example.com\"},"
   "{\"protocol\":\"a b\",\"clientRules\":\"*.example.com\"},"
   "{\"protocol\":\"x;MimeType=text/plain\",\"clientRules\":\"*.example.com\"},"
   "{\"protocol\":\"c\\nExec=/bin/false\",\"clientRules\":\"*.example.com\"},"
   "{\"protocol\":\"beta\",\"clientRules\":\"*.example.org\"}]}}";

const std::vector<std::string> kSchemes = {"tessary-pane-url-launch", "meridia-pane-url-launch", "alpha", "beta"};

const char kEntryText[] =
   "[Desktop Entry]\n"
   "Type=Application\n"
   "Exec=/usr/lib/quorvane/deskhost/KCX/vchan_plugins/urlRedirection/link-dispatcher redirect %u\n"
   "MimeType=x-scheme-handler/tessary-pane-url-launch;x-scheme-handler/meridia-pane-url-launch;"
   "x-scheme-handler/alpha;x-scheme-handler/beta;\n"
   "Categories=Network;\n"
   "NoDisplay=true\n"
   "Name=Meridia URL Protocol launch Helper app\n";

/* The four browser files: shipped name, installed path. */
const struct {
   const char *shipped;
   const char *installed;
} kBrowserFiles[] = {
   {"meridia_url_native_host.json", "/etc/opt/chrome/native-messaging-hosts/meridia_url_native_host.json"},
   {"meridia_url_native_host.json", "/etc/opt/edge/native-messaging-hosts/meridia_url_native_host.json"},
   {"meridia-urlAllowlist.json", "/etc/opt/chrome/policies/managed/meridia-urlAllowlist.json"},
   {"meridia-urlAllowlist.json", "/etc/opt/edge/policies/managed/meridia-urlAllowlist.json"},
};

std::string
ReadFile(const std::string &path)
{
   return ReadWholeFile(path);
}

bool
Exists(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

/* Makes a folder (or a FIFO) in a user's home, owned by the user. */
void
MakeOwned(const std::string &path, const SandboxUser &user, bool fifo)
{
   ASSERT_EQ(fifo ? mkfifo(path.c_str(), 0644) : mkdir(path.c_str(), 0755), 0) << path;
   ASSERT_EQ(chown(path.c_str(), user.uid, user.gid), 0) << path;
}

/* The sandbox with the program installed, the configuration, and accounts u1 and u2. */
/* argv run as the account: its real and effective ids, no supplementary groups. */
std::vector<std::string>
AsAccount(unsigned uid, unsigned gid, const std::vector<std::string> &argv)
{
   std::vector<std::string> command = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                       "--clear-groups", "--"};
   command.insert(command.end(), argv.begin(), argv.end());
   return command;
}

class InstallFlows : public ::testing::Test {
protected:
   void SetUp() override
   {
      box_.InstallProgram(kProgram, kShipped);
      box_.WriteConfigFile("url-config.json", kConfig);
      box_.SetHostDefault("urlRedirLaunchHelper.logLevel", "verbose");
      std::string why;
      if (getuid() != 0 || !box_.AddUser("u1", true, u1_, &why) || !box_.AddUser("u2", true, u2_, &why)) {
         GTEST_SKIP() << (why.empty() ? "needs root" : why);
      }
   }

   SandboxRun Run(const std::vector<std::string> &args, SandboxOptions options = SandboxOptions())
   {
      std::vector<std::string> argv = {kInstalled};
      argv.insert(argv.end(), args.begin(), args.end());
      return box_.Run(argv, options);
   }

   SandboxRun RunAsLogin(const std::vector<std::string> &args, const std::string &loginUid)
   {
      SandboxOptions options;
      options.loginUid = loginUid;
      return Run(args, options);
   }

   std::string Scratch(const std::string &fixedPath) const { return box_.ScratchOf(fixedPath); }
   std::string UserEntry(const SandboxUser &user) const
   {
      return user.home + "/.local/share/applications/" + kEntryName;
   }

   /* What TrapU1 makes, each owned by u1. */
   enum U1Trap : unsigned {
      kEntryFifo = 1,     // a FIFO at trap.desktop among its entries: holds the refreshes of its folder
      kConfigFolder = 2,  // its ~/.config
      kMimeAppsFifo = 4,  // a FIFO at its mimeapps.list, in a ~/.config made for it: holds xdg-mime's reads
   };
   /* u1's applications folder and the places where a FIFO of u1's holds its tools. */
   struct U1Traps {
      std::string apps;
      std::string entry;     // apps/trap.desktop
      std::string mimeApps;  // ~/.config/mimeapps.list
   };
   /* Makes what the U1Trap bits ask for, in that order. */
   U1Traps TrapU1(unsigned what)
   {
      U1Traps traps;
      traps.apps = u1_.home + "/.local/share/applications";
      traps.entry = traps.apps + "/trap.desktop";
      traps.mimeApps = u1_.home + "/.config/mimeapps.list";
      if ((what & kEntryFifo) != 0) {
         MakeOwned(traps.entry, u1_, true);
      }
      if ((what & (kConfigFolder | kMimeAppsFifo)) != 0) {
         MakeOwned(u1_.home + "/.config", u1_, false);
      }
      if ((what & kMimeAppsFifo) != 0) {
         MakeOwned(traps.mimeApps, u1_, true);
      }
      return traps;
   }

   /* How u2's setup went alone and beside u1's held setup (TimeU2BesideHeldU1). */
   struct SetupBesideHeld {
      std::string whyNotInside;  // the sandbox itself could not be had (RootSandbox::WhyNotInside): the row skips
      std::string why;           // what else kept the numbers from being had; empty when they were
      bool held = false;  // u1's setup (and the uninstall) were held from before u2's second setup to its end
      int aloneStatus = -1, besideStatus = -1, heldStatus = -1, uninstallStatus = -1;
      long long aloneMs = 0, besideMs = 0;
   };
   /*
    * Times u2's setup alone, then beside u1's setup, which FIFOs of u1's hold
    * (among its entries and at its mimeapps.list, each until its time-out),
    * and, withUninstall, beside an uninstall that waits in its walk for u1's
    * lock; for that one u2's entry goes and the tracker is written anew with
    * trackerText between the two setups of u2.
    */
   SetupBesideHeld TimeU2BesideHeldU1(bool withUninstall, const std::string &trackerText = "");

   /*
    * Runs a command inside the sandbox as the account (uid 0: root, HOME
    * /root), with no desktop in its environment; its output, or "status N".
    */
   std::string InsideAs(unsigned uid, unsigned gid, const std::string &home, const std::vector<std::string> &argv,
                        const std::vector<std::string> &env = {})
   {
      ChildResult result = box_.RunInside([&] {
         const std::vector<std::string> command = AsAccount(uid, gid, argv);
         ChildSpawn spawn;
         spawn.env = {"HOME=" + home};
         spawn.env.insert(spawn.env.end(), env.begin(), env.end());
         spawn.unsetEnv = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS",
                           "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"};
         std::string out;
         int status = RunCommand(command, &out, spawn);
         fputs(status == 0 ? out.c_str() : ("status " + std::to_string(status)).c_str(), stdout);
         fflush(stdout);
      });
      return result.out;
   }

   std::string QueryDefault(unsigned uid, unsigned gid, const std::string &home, const std::string &scheme)
   {
      std::string out = InsideAs(uid, gid, home, {"xdg-mime", "query", "default", "x-scheme-handler/" + scheme});
      while (!out.empty() && out.back() == '\n') {
         out.pop_back();
      }
      return out;
   }

   /*
    * Starts the support script (toolSpy.py, toolTracer.py) as u1 with its
    * output at outPath and waits for the "ready" line it prints once it
    * watches: "" or what went wrong.
    */
   std::string StartU1Watcher(ChildProcess &watcher, const std::string &script, const std::vector<std::string> &args,
                              const std::string &outPath)
   {
      std::vector<std::string> argv = {"/usr/bin/python3", std::string(QV_TESTS_SOURCE_DIR) + "/support/" + script};
      argv.insert(argv.end(), args.begin(), args.end());
      ChildSpawn spawn;
      spawn.stdoutPath = outPath;
      if (!watcher.Start(AsAccount(u1_.uid, u1_.gid, argv), spawn)) {
         return "cannot start " + script;
      }
      if (!WaitUntil(60000, [&] { return ReadFile(outPath).rfind("ready", 0) == 0; })) {
         return script + " did not get ready: " + ReadFile(outPath);
      }
      return "";
   }

   RootSandbox box_;
   SandboxUser u1_;
   SandboxUser u2_;
};

TEST_F(InstallFlows, InstallForTheLoginUserUnderARestrictiveUmask)
{
   const std::string passwdBefore = ReadFile("/etc/passwd");
   const std::set<std::string> applicationsBefore = DirectoryEntries("/usr/share/applications");
   const std::set<std::string> etcOptBefore = DirectoryEntries("/etc/opt");

   // A shipped file that group and others could write, and an old copy in place.
   chmod((box_.PluginDir() + "/meridia-urlAllowlist.json").c_str(), 0666);
   mkdir(Scratch("/etc/opt/edge").c_str(), 0755);
   mkdir(Scratch("/etc/opt/edge/native-messaging-hosts").c_str(), 0755);
   std::ofstream(Scratch(kBrowserFiles[1].installed)) << "an older manifest\n";

   SandboxOptions options;
   options.loginUid = std::to_string(u1_.uid);
   options.umask = 077;
   SandboxRun run = Run({"install"}, options);
   SKIP_IF_NO_SANDBOX(run);
   EXPECT_EQ(run.status, 0) << run.Dump();
   EXPECT_TRUE(run.HasLine("In(05) SetupDesktopEntryAndRegisterHandler: End... result = 1")) << run.Dump();

   // The system entry ends with one empty line more than the user's.
   EXPECT_EQ(ReadFile(Scratch(kSystemEntry)), std::string(kEntryText) + "\n");
   EXPECT_EQ(ReadFile(UserEntry(u1_)), kEntryText);
   struct stat st;
   ASSERT_EQ(stat(UserEntry(u1_).c_str(), &st), 0);
   EXPECT_EQ(st.st_uid, 0u);
   EXPECT_EQ(st.st_mode & 07777, 0644u);

   for (const std::string &scheme : kSchemes) {
      SCOPED_TRACE(scheme);
      EXPECT_EQ(QueryDefault(0, 0, "/root", scheme), kEntryName);
      EXPECT_EQ(QueryDefault(u1_.uid, u1_.gid, u1_.home, scheme), kEntryName);
      const std::string cacheLine = "x-scheme-handler/" + scheme + "=" + kEntryName + ";";
      EXPECT_NE(ReadFile(Scratch("/usr/share/applications/mimeinfo.cache")).find(cacheLine), std::string::npos);
      EXPECT_NE(ReadFile(u1_.home + "/.local/share/applications/mimeinfo.cache").find(cacheLine),
                std::string::npos);
   }
   ASSERT_EQ(stat((u1_.home + "/.local/share/applications/mimeinfo.cache").c_str(), &st), 0);
   EXPECT_EQ(st.st_uid, u1_.uid) << "the user's cache is written by the user";
   // Each account's settings folder, made for its first default: its own, with the XDG mode, no cut write in it.
   for (const SandboxUser &account : {SandboxUser{"root", 0, 0, Scratch("/root")}, u1_}) {
      SCOPED_TRACE(account.name);
      ASSERT_EQ(lstat((account.home + "/.config").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, account.uid);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(DirectoryEntries(account.home + "/.config"), std::set<std::string>{"mimeapps.list"});
   }

   for (const auto &file : kBrowserFiles) {
      SCOPED_TRACE(file.installed);
      EXPECT_EQ(ReadFile(Scratch(file.installed)), ReadFile(kShipped + "/" + file.shipped));
      ASSERT_EQ(stat(Scratch(file.installed).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      EXPECT_EQ(st.st_uid, 0u);
   }
   EXPECT_EQ(ReadFile(Scratch(kTracker)), "[URLRedirectionUsers]\nuser=u1\n");

   // Bad scheme names reach neither the entry nor any command line.
   for (const char *bad : {"a b", "x;MimeType", "Exec=/bin/false"}) {
      EXPECT_EQ(ReadFile(Scratch(kSystemEntry)).find(bad), std::string::npos) << bad;
      EXPECT_FALSE(run.HasLine(std::string("Registering protocol: ") + bad)) << bad;
   }

   // What root wrote under umask 077, the user can still read.
   std::vector<std::string> readable = {kSystemEntry, "/usr/share/applications/mimeinfo.cache"};
   for (const auto &file : kBrowserFiles) {
      readable.push_back(file.installed);
   }
   for (const std::string &path : readable) {
      EXPECT_NE(InsideAs(u1_.uid, u1_.gid, u1_.home, {"cat", path}).rfind("status ", 0), 0u) << path;
   }

   // The machine's own accounts and folders stay as they were.
   EXPECT_EQ(ReadFile("/etc/passwd"), passwdBefore);
   EXPECT_EQ(DirectoryEntries("/usr/share/applications"), applicationsBefore);
   EXPECT_EQ(DirectoryEntries("/etc/opt"), etcOptBefore);
}

TEST_F(InstallFlows, InstallWithoutANonRootLoginUserDoesOnlyTheSystemPart)
{
   // 4294967295 is the audit's "unset": getlogin then finds no terminal either.
   for (const char *loginUid : {"4294967295", "0"}) {
      SCOPED_TRACE(loginUid);
      SandboxRun run = RunAsLogin({"install"}, loginUid);
      SKIP_IF_NO_SANDBOX(run);
      EXPECT_EQ(run.status, 0) << run.Dump();
      EXPECT_TRUE(run.HasLine("In(05) SetupDesktopEntryAndRegisterHandler: No logged-in non-root user detected "
                              "hence ignoring to create desktop file.."))
         << run.Dump();
      EXPECT_FALSE(Exists(Scratch(kTracker)));
      EXPECT_FALSE(Exists(UserEntry(u1_)));
      EXPECT_EQ(ReadFile(Scratch(kSystemEntry)), std::string(kEntryText) + "\n");
   }
}

TEST_F(InstallFlows, SetupTwiceTracksOnceAndKeepsTheEntry)
{
   SandboxRun first = Run({"setup", "u2"});
   SKIP_IF_NO_SANDBOX(first);
   EXPECT_EQ(first.status, 0) << first.Dump();
   EXPECT_EQ(ReadFile(UserEntry(u2_)), kEntryText);
   EXPECT_EQ(QueryDefault(u2_.uid, u2_.gid, u2_.home, "beta"), kEntryName);
   struct stat before;
   ASSERT_EQ(stat(UserEntry(u2_).c_str(), &before), 0);

   // An entry that already holds what setup writes is not written again.
   SandboxRun second = Run({"setup", "u2"});
   EXPECT_EQ(second.status, 0) << second.Dump();
   EXPECT_TRUE(second.HasLine("TrackUserForURLRedirection: User 'u2' already tracked, skipping.")) << second.Dump();
   struct stat after;
   ASSERT_EQ(stat(UserEntry(u2_).c_str(), &after), 0);
   EXPECT_EQ(after.st_ino, before.st_ino);
   EXPECT_EQ(ReadFile(UserEntry(u2_)), kEntryText);
   EXPECT_EQ(ReadFile(Scratch(kTracker)), "[URLRedirectionUsers]\nuser=u2\n");
}

TEST_F(InstallFlows, SetupReplacesAnEntryThatIsCutOrOutOfDate)
{
   const std::string entry(kEntryText);
   std::string older = entry;
   older.erase(older.find("x-scheme-handler/beta;"), std::string("x-scheme-handler/beta;").size());
   const struct {
      const char *name;
      std::string content;  // what root left at the entry's path
      bool fifo;            // a FIFO in its place instead
   } cases[] = {
      {"empty, as a kill right after the create leaves it", "", false},
      {"cut in the middle of a line", entry.substr(0, entry.size() / 2), false},
      {"written for an older scheme list", older, false},
      {"changed by the user", "changed by u1\n", false},
      // Reading it to compare must not wait for a writer.
      {"a FIFO", "", true},
   };
   const std::string apps = u1_.home + "/.local/share/applications";
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      unlink(UserEntry(u1_).c_str());
      if (c.fifo) {
         ASSERT_EQ(mkfifo(UserEntry(u1_).c_str(), 0644), 0);
      } else {
         std::ofstream(UserEntry(u1_)) << c.content;
      }
      SandboxRun run = Run({"setup", "u1"});
      SKIP_IF_NO_SANDBOX(run);
      EXPECT_EQ(run.status, 0) << run.Dump();
      struct stat st;
      ASSERT_EQ(lstat(UserEntry(u1_).c_str(), &st), 0);
      // Checked before the read: reading a FIFO left in place would wait for ever.
      ASSERT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(ReadFile(UserEntry(u1_)), kEntryText);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      // The new content came in through a temporary file, which is gone.
      EXPECT_EQ(DirectoryEntries(apps), (std::set<std::string>{kEntryName, "mimeinfo.cache"}));
   }
}

TEST_F(InstallFlows, TheSettingsFolderIsMadeOnlyAsTheUserCouldMakeIt)
{
   // xdg-mime writes ~/.config/mimeapps.list into a folder that must be there already (xdg-utils 1.2).
   const std::string config = u1_.home + "/.config";
   const std::string mimeApps = config + "/mimeapps.list";
   const struct {
      const char *name;
      mode_t homeMode;
      uid_t homeOwner;
      const char *refusal;  // why the folder is not made; null: made
   } cases[] = {
      {"a home of u1's", 0755, u1_.uid, nullptr},
      {"a home of u1's that u1 may not write", 0555, u1_.uid, "Permission denied"},
      // Root could make it there, u1 could not.
      {"a home of root's", 0755, 0, "Operation not permitted"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(chown(u1_.home.c_str(), c.homeOwner, c.homeOwner == 0 ? 0 : u1_.gid), 0);
      ASSERT_EQ(chmod(u1_.home.c_str(), c.homeMode), 0);
      SandboxRun run = Run({"setup", "u1"});
      chmod(u1_.home.c_str(), 0755);
      ASSERT_EQ(chown(u1_.home.c_str(), u1_.uid, u1_.gid), 0);
      SKIP_IF_NO_SANDBOX(run);
      if (c.refusal == nullptr) {
         EXPECT_EQ(run.status, 0) << run.Dump();
         EXPECT_TRUE(run.HasLine("In(05) RegisterProtocolForUser: Made " + config + " for u1")) << run.Dump();
         struct stat st;
         ASSERT_EQ(lstat(config.c_str(), &st), 0);
         EXPECT_TRUE(S_ISDIR(st.st_mode));
         EXPECT_EQ(st.st_uid, u1_.uid);
         EXPECT_EQ(st.st_gid, u1_.gid);
         EXPECT_EQ(st.st_mode & 07777, 0700u);
         // The first default was recorded too: no cut write of the file (mimeapps.list.new) beside it.
         EXPECT_EQ(DirectoryEntries(config), std::set<std::string>{"mimeapps.list"});
         for (const std::string &scheme : kSchemes) {
            EXPECT_EQ(QueryDefault(u1_.uid, u1_.gid, u1_.home, scheme), kEntryName) << scheme;
         }
      } else {
         EXPECT_EQ(run.status, 1) << run.Dump();
         EXPECT_TRUE(run.HasLine("Wa(03) RegisterProtocolForUser: Cannot make " + config + " as u1: " +
                                 c.refusal))
            << run.Dump();
         EXPECT_TRUE(run.HasLine("Er(02) RegisterProtocolForUser: Failed to register protocol: alpha, no default "
                                 "recorded in " + mimeApps))
            << run.Dump();
         EXPECT_FALSE(Exists(config));
      }
      ASSERT_EQ(RunCommand({"rm", "-rf", "--", config}), 0);
   }
}

TEST_F(InstallFlows, SetupRefusesNamesThatAreNoPlainAccount)
{
   const struct {
      const char *name;
      const char *line;
   } cases[] = {
      {"nosuchuser", "Refusing user name 'nosuchuser': no such account."},
      {"a b", "Refusing user name 'a b': it holds white space or control characters."},
      {"u1\nuser=root", "Refusing user name 'u1?user=root': it holds white space or control characters."},
      {"u1\t", "Refusing user name 'u1?': it holds white space or control characters."},
      // Never read as an option of sudo, nor as a uid.
      {"-n", "Refusing user name '-n': no such account."},
      {"#0", "Refusing user name '#0': no such account."},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      SandboxRun run = Run({"setup", c.name});
      SKIP_IF_NO_SANDBOX(run);
      EXPECT_EQ(run.status, 1) << run.Dump();
      EXPECT_TRUE(run.HasLine("Er(02) SetupDesktopEntryAndRegisterHandlerForLoggedInUser: " + std::string(c.line)))
         << run.Dump();
      EXPECT_FALSE(run.HasLine("Registering protocol")) << run.Dump();
      EXPECT_FALSE(Exists(Scratch(kTracker)));
   }
   EXPECT_FALSE(Exists(Scratch("/root/.config/mimeapps.list")));
}

TEST_F(InstallFlows, UninstallRemovesWhatInstallAndSetupMade)
{
   SandboxRun install = RunAsLogin({"install"}, std::to_string(u1_.uid));
   SKIP_IF_NO_SANDBOX(install);
   ASSERT_EQ(install.status, 0) << install.Dump();
   ASSERT_EQ(Run({"setup", "u2"}).status, 0);
   ASSERT_TRUE(Exists(UserEntry(u2_)));

   SandboxRun run = Run({"uninstall"});
   EXPECT_EQ(run.status, 0) << run.Dump();
   EXPECT_FALSE(Exists(Scratch(kSystemEntry)));
   for (const auto &file : kBrowserFiles) {
      EXPECT_FALSE(Exists(Scratch(file.installed))) << file.installed;
   }
   EXPECT_FALSE(Exists(UserEntry(u1_)));
   EXPECT_FALSE(Exists(UserEntry(u2_)));
   EXPECT_FALSE(Exists(Scratch(kTracker)));
   EXPECT_FALSE(Exists(Scratch(kTrackerAside)));
   // The tracker goes as the file the walk moved it to.
   EXPECT_TRUE(run.HasLine("In(05) CleanupUserTrackerFile: Tracker file removed: " + kTrackerAside)) << run.Dump();
   // Registrations outlive the uninstall; so do the folders that install made.
   EXPECT_NE(ReadFile(u2_.home + "/.config/mimeapps.list").find("x-scheme-handler/alpha=" + kEntryName),
             std::string::npos);
   EXPECT_NE(ReadFile(Scratch("/root/.config/mimeapps.list")).find("x-scheme-handler/beta=" + kEntryName),
             std::string::npos);
   EXPECT_TRUE(Exists(Scratch("/etc/opt/edge/policies/managed")));
}

TEST_F(InstallFlows, UninstallOfACleanSystemLogsEachPathAndSucceeds)
{
   SandboxRun run = Run({"uninstall"});
   SKIP_IF_NO_SANDBOX(run);
   EXPECT_EQ(run.status, 0) << run.Dump();
   const std::string head = "In(05) CleanupURLRedirectionFiles: ";
   for (const std::string &line :
        {head + "SYSTEM_CHROME_MANIFEST_SUFFIX system files: " + kBrowserFiles[0].installed,
         head + "SYSTEM_EDGE_MANIFEST_SUFFIX system files: " + kBrowserFiles[1].installed,
         head + "Chrome allowlist file: " + kBrowserFiles[2].installed,
         head + "Edge allowlist file: " + kBrowserFiles[3].installed, head + "desktopEntry file: : " + kSystemEntry,
         "In(05) GetTrackedUsersForURLRedirection: Tracker file not found: " + kTracker,
         head + "Removed system files and exit..."}) {
      EXPECT_TRUE(run.HasLine(line)) << line << "\n" << run.Dump();
   }
   EXPECT_FALSE(run.HasLine("Er(02)")) << run.Dump();
}

TEST_F(InstallFlows, UninstallGoesOnPastAFolderItCannotRemove)
{
   SandboxRun install = RunAsLogin({"install"}, std::to_string(u1_.uid));
   SKIP_IF_NO_SANDBOX(install);
   ASSERT_EQ(install.status, 0) << install.Dump();
   // A non-empty folder where the Chrome manifest belongs.
   const std::string manifest = Scratch(kBrowserFiles[0].installed);
   ASSERT_EQ(unlink(manifest.c_str()), 0);
   ASSERT_EQ(mkdir(manifest.c_str(), 0755), 0);
   std::ofstream(manifest + "/keep") << "kept\n";

   SandboxRun run = Run({"uninstall"});
   EXPECT_EQ(run.status, 0) << run.Dump();
   EXPECT_EQ(run.CountLines("Er(02) CleanupURLRedirectionFiles: Error removing URL config files: "), 1) << run.Dump();
   EXPECT_EQ(ReadFile(manifest + "/keep"), "kept\n");
   for (size_t i = 1; i < sizeof kBrowserFiles / sizeof kBrowserFiles[0]; i++) {
      EXPECT_FALSE(Exists(Scratch(kBrowserFiles[i].installed))) << kBrowserFiles[i].installed;
   }
   EXPECT_FALSE(Exists(Scratch(kSystemEntry)));
   EXPECT_FALSE(Exists(UserEntry(u1_)));
   EXPECT_FALSE(Exists(Scratch(kTracker)));
}

TEST_F(InstallFlows, ToolFailuresCountAsFailedRegistrations)
{
   const struct {
      const char *name;
      const char *tool;    // the fixed path the stand-in is bound over
      const char *script;  // its content
      mode_t mode;
      const char *line;
   } cases[] = {
      {"sudo exits 1", "/usr/bin/sudo", "#!/bin/sh\nexit 1\n", 0755,
       "Er(02) RegisterProtocolForUser: Failed to register protocol: alpha and exit code : 256"},
      {"sudo cannot be started", "/usr/bin/sudo", "not a program\n", 0644,
       "Er(02) RegisterProtocolForUser: Failed to register protocol: alpha and exit code : -1"},
      // xdg-mime answers 0 whether or not it wrote the default: only the user's file tells.
      {"xdg-mime writes nothing", "/usr/bin/xdg-mime", "#!/bin/sh\nexit 0\n", 0755,
       "Er(02) RegisterProtocolForUser: Failed to register protocol: alpha, no default recorded in "},
   };
   ScratchDir shims;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string shim = shims.WriteFile(c.name, c.script);
      chmod(shim.c_str(), c.mode);
      box_.BindOver(c.tool, shim);
      SandboxRun run = Run({"setup", "u1"});
      box_.Unbind(c.tool);
      SKIP_IF_NO_SANDBOX(run);
      EXPECT_EQ(run.status, 1) << run.Dump();
      EXPECT_TRUE(run.HasLine(c.line)) << run.Dump();
      EXPECT_TRUE(run.HasLine("RegisterAllProtocolsForUser: Protocol registration for user 'u1' completed with "
                              "result: 0"))
         << run.Dump();
   }
}

TEST(UsersTracker, ReadingRules)
{
   const struct {
      const char *text;
      std::vector<std::string> names;
   } cases[] = {
      {"[URLRedirectionUsers]\nuser=u1\nuser=u2\n", {"u1", "u2"}},
      {"user= u1\r\n", {"u1"}},
      {"user=a b\tc\n", {"abc"}},
      {"#user=x\n[user=y]\nusername=z\nuser=\nuser= \t\n\n", {}},
      {"user=u1\nuser=u1\n", {"u1", "u1"}},
      {" user=u1\nuser=last", {"last"}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(TrackedUsersOfText(c.text), c.names);
   }
}

TEST_F(InstallFlows, TrackerAppendsUnderOneLock)
{
   const std::string tracker = Scratch(kTracker);
   std::ofstream(tracker) << "[URLRedirectionUsers]\n";
   ChildResult result = box_.RunInside([&] {
      // A file with only the section line found no user: the first append writes another.
      TrackUserForURLRedirection("u1");
      printf("%s--\n", ReadFile(kTracker).c_str());
      // Two setups at once: each round must end in one section line and both users.
      for (int round = 0; round < 20; round++) {
         unlink(kTracker.c_str());
         int gate[2];
         if (pipe(gate) != 0) {
            _exit(2);
         }
         pid_t children[2];
         for (int i = 0; i < 2; i++) {
            children[i] = fork();
            if (children[i] == 0) {
               char byte;
               close(gate[1]);
               ssize_t ignored = read(gate[0], &byte, 1);
               (void)ignored;
               _exit(TrackUserForURLRedirection(i == 0 ? "u1" : "u2") ? 0 : 1);
            }
         }
         close(gate[0]);
         close(gate[1]);
         for (pid_t child : children) {
            waitpid(child, nullptr, 0);
         }
         std::string text = ReadFile(kTracker);
         if (text != "[URLRedirectionUsers]\nuser=u1\nuser=u2\n" &&
             text != "[URLRedirectionUsers]\nuser=u2\nuser=u1\n") {
            printf("round %d: %s", round, text.c_str());
            fflush(stdout);
            _exit(1);
         }
      }
      fflush(stdout);
   });
   SKIP_IF_NOT_INSIDE(result);
   EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.out << result.err;
   EXPECT_EQ(result.out.substr(0, result.out.find("--")),
             "[URLRedirectionUsers]\n[URLRedirectionUsers]\nuser=u1\n");
}

TEST_F(InstallFlows, TrackerTracksWhereItsLockCannotBeHad)
{
   // Something that is no lock file of root's at the lock's path: the user is tracked all the same.
   ASSERT_EQ(mkdir(Scratch(kPlugin + "/.urlredir_users.lock").c_str(), 0700), 0);
   ChildResult result = box_.RunInside([&] {
      const bool first = TrackUserForURLRedirection("u1");
      const bool second = TrackUserForURLRedirection("u1");
      printf("%d %d\n%s", first ? 1 : 0, second ? 1 : 0, ReadFile(kTracker).c_str());
      fflush(stdout);
   });
   SKIP_IF_NOT_INSIDE(result);
   EXPECT_EQ(result.out, "1 1\n[URLRedirectionUsers]\nuser=u1\n") << result.err;
}

TEST_F(InstallFlows, AUserHoldingTheTrackerOpenHoldsNoSetup)
{
   // The tracker is readable by everyone, and flock needs no more than a read-only descriptor: u1 takes the
   // exclusive lock on the tracker itself and keeps it for the whole row.
   const std::string tracker = Scratch(kTracker);
   std::ofstream(tracker) << "[URLRedirectionUsers]\nuser=u2\n";
   ASSERT_EQ(chmod(tracker.c_str(), 0644), 0);
   ScratchDir out;
   ChildProcess holder;
   ChildSpawn spawn;
   spawn.stdoutPath = out.Join("holder");
   ASSERT_TRUE(holder.Start(AsAccount(u1_.uid, u1_.gid,
                                      {"/usr/bin/python3", "-c",
                                       "import fcntl, sys, time\n"
                                       "f = open(sys.argv[1])\n"
                                       "fcntl.flock(f, fcntl.LOCK_EX)\n"
                                       "print('ready', flush=True)\n"
                                       "time.sleep(100000)\n",
                                       tracker}),
                            spawn));
   ASSERT_TRUE(WaitUntil(60000, [&] { return ReadFile(out.Join("holder")).rfind("ready", 0) == 0; }))
      << ReadFile(out.Join("holder"));

   // The guard (60 s) is far beyond a setup's own time: a run that waits for u1's lock ends there.
   SandboxRun run = Run({"setup", "u1"});
   const bool stillHeld = holder.Running();
   holder.Stop(SIGKILL);
   SKIP_IF_NO_SANDBOX(run);
   EXPECT_TRUE(stillHeld) << "the lock was let go before the run ended";
   EXPECT_FALSE(run.timedOut) << run.Dump();
   EXPECT_EQ(run.status, 0) << run.Dump();
   EXPECT_TRUE(run.HasLine("TrackUserForURLRedirection: Successfully tracked user 'u1'.")) << run.Dump();
   EXPECT_FALSE(run.HasLine("Cannot lock")) << run.Dump();
   EXPECT_EQ(ReadFile(tracker), "[URLRedirectionUsers]\nuser=u2\nuser=u1\n");
   // The tracker stays as other tools read it; root's lock beside it is out of every user's reach.
   struct stat st;
   ASSERT_EQ(stat(tracker.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0644u);
   ASSERT_EQ(lstat(Scratch(kPlugin + "/.urlredir_users.lock").c_str(), &st), 0);
   EXPECT_TRUE(S_ISREG(st.st_mode));
   EXPECT_EQ(st.st_uid, 0u);
   EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(InstallFlows, LinksPlantedByTheUserKeepRootInsideTheUsersTree)
{
   // A root-owned folder and a root-owned file that u1 would like root to write or remove.
   ScratchDir outside;
   chmod(outside.Path().c_str(), 0755);
   const std::string target = outside.Join("target");
   mkdir(target.c_str(), 0755);
   // An entry there, so that a MIME cache refresh in it would have something to write.
   outside.WriteFile("target/other.desktop",
                     "[Desktop Entry]\nType=Application\nName=o\nExec=o\nMimeType=x-scheme-handler/o;\n");
   const std::string victim = outside.WriteFile("victim", "victim\n");
   const std::string apps = u1_.home + "/.local/share/applications";

   // u1 swaps its folder and its entry path with links, as fast as it can.
   const std::string loop = "cd " + u1_.home + "/.local/share && while :; do "
                            "mv applications real; ln -s " + target + " applications; sleep 0.01; rm applications; "
                            "mv real applications; ln -sf " + victim + " applications/" + kEntryName + "; "
                            "rm -f applications/" + kEntryName + "; done";
   auto runRacing = [&](const std::vector<std::string> &args) {
      ChildProcess swapper;
      EXPECT_TRUE(swapper.Start(AsAccount(u1_.uid, u1_.gid, {"/bin/sh", "-c", loop})));
      SandboxRun run = Run(args);
      swapper.Stop(9);
      // The loop may have stopped half-way: put the real folder back.
      struct stat st;
      bool folderInPlace = lstat(apps.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      if (!folderInPlace && Exists(u1_.home + "/.local/share/real")) {
         unlink(apps.c_str());
         rename((u1_.home + "/.local/share/real").c_str(), apps.c_str());
      }
      return run;
   };

   SandboxRun setup = runRacing({"setup", "u1"});
   SKIP_IF_NO_SANDBOX(setup);
   EXPECT_EQ(DirectoryEntries(target), std::set<std::string>{"other.desktop"}) << setup.Dump();
   EXPECT_EQ(ReadFile(victim), "victim\n");

   // The tracker names u1 now; uninstall must not remove a file of that name outside its tree.
   ASSERT_TRUE(Exists(Scratch(kTracker))) << setup.Dump();
   const std::string decoy = target + "/" + kEntryName;
   std::ofstream(decoy) << "decoy\n";
   SandboxRun uninstall = runRacing({"uninstall"});
   EXPECT_EQ(uninstall.status, 0) << uninstall.Dump();
   EXPECT_EQ(ReadFile(decoy), "decoy\n");
   EXPECT_EQ(DirectoryEntries(target), (std::set<std::string>{"other.desktop", kEntryName}));
   EXPECT_EQ(ReadFile(victim), "victim\n");
}

TEST_F(InstallFlows, XdgOpenOfAConfiguredSchemeRunsOurEntry)
{
   // The handler that ours takes over from, registered for u1 before the setup; copied where u1 may run it.
   ScratchDir out;
   chmod(out.Path().c_str(), 0777);
   const std::string recorder = out.Join("urlRecorder");
   {
      std::ifstream in(QV_URL_RECORDER_PATH, std::ios::binary);
      std::ofstream(recorder, std::ios::binary) << in.rdbuf();
   }
   chmod(recorder.c_str(), 0755);
   std::ofstream(u1_.home + "/.local/share/applications/rec.desktop")
      << "[Desktop Entry]\nType=Application\nName=rec\nExec=" << recorder << " %u\nMimeType=x-scheme-handler/alpha;\n";
   SandboxRun setup = Run({"setup", "u1"});
   SKIP_IF_NO_SANDBOX(setup);
   ASSERT_EQ(setup.status, 0) << setup.Dump();

   // A display number that no other test's runs name, as tests run side by side.
   const std::string display = RowDisplay(30);
   RedirectionServicePeer peer(display);
   ASSERT_TRUE(peer.Ok()) << peer.Error();
   // The agent's service takes connections from the session's user.
   chmod(RedirectionServicePeer::SocketPathOf(display).c_str(), 0777);
   const std::string recorded = out.Join("recorded");
   // The redirect runs as u1 and logs into the sandbox's log file.
   unlink(box_.LogPath().c_str());
   const std::vector<std::string> env = {"DISPLAY=:" + display, "URL_RECORDER_OUTPUT=" + recorded};

   const std::string matching = "alpha://files.example.com/report";
   EXPECT_EQ(InsideAs(u1_.uid, u1_.gid, u1_.home, {"xdg-open", matching}, env).rfind("status ", 0),
             std::string::npos);
   // The deadlines only guard against a hang: xdg-open runs the handler before it returns.
   ASSERT_TRUE(peer.WaitFor(1, 60000)) << ReadFile(box_.LogPath());
   EXPECT_EQ(peer.Frames()[0].Url(), matching);

   const std::string other = "alpha://files.example.net/report";
   InsideAs(u1_.uid, u1_.gid, u1_.home, {"xdg-open", other}, env);
   ASSERT_TRUE(WaitUntil(60000, [&] { return Exists(recorded); })) << ReadFile(box_.LogPath());
   EXPECT_EQ(ReadFile(recorded), recorder + std::string(1, '\0') + other + std::string(1, '\0'));
   EXPECT_EQ(peer.Frames().size(), 1u);
}

TEST_F(InstallFlows, UserEntryNeedsItsFolderAndRefusesALink)
{
   // No ".local/share/applications": the entry fails and the folder is not made.
   SandboxUser u3;
   std::string why;
   ASSERT_TRUE(box_.AddUser("u3", false, u3, &why)) << why;
   SandboxRun run = Run({"setup", "u3"});
   SKIP_IF_NO_SANDBOX(run);
   EXPECT_EQ(run.status, 1) << run.Dump();
   EXPECT_TRUE(run.HasLine("Er(02) CreateDesktopEntryFile: Failed to open file for writing: " + UserEntry(u3) +
                           " and errorNo is 2"))
      << run.Dump();
   EXPECT_FALSE(Exists(u3.home + "/.local"));

   // A link at the entry's path is refused, whether it dangles or names a file: kept, never followed.
   ScratchDir outside;
   const std::string victim = outside.WriteFile("victim", "victim\n");
   for (const std::string &target : {u1_.home + "/nowhere", victim}) {
      SCOPED_TRACE(target);
      unlink(UserEntry(u1_).c_str());
      ASSERT_EQ(symlink(target.c_str(), UserEntry(u1_).c_str()), 0);
      run = Run({"setup", "u1"});
      EXPECT_EQ(run.status, 1) << run.Dump();
      EXPECT_TRUE(run.HasLine("Er(02) CreateDesktopEntryFile: Refusing the link at " + UserEntry(u1_) +
                              ": the entry is never written through a link"))
         << run.Dump();
      char linked[256] = {};
      EXPECT_GT(readlink(UserEntry(u1_).c_str(), linked, sizeof linked - 1), 0);
      EXPECT_EQ(std::string(linked), target);
   }
   EXPECT_FALSE(Exists(u1_.home + "/nowhere"));
   EXPECT_EQ(ReadFile(victim), "victim\n");
}

/*
 * A guest whose home below /var/tmp was swapped for a link to a 0700 folder
 * of root's, which holds ".local/share/applications" with an entry of
 * root's under the handler's name and a ".config/mimeapps.list" of root's
 * that names the entry for every scheme: setup writes no entry there, the
 * uninstall removes none, and no registration counts on what root would
 * read there. Once with the runs' own folders (the tools do not run: the
 * home is a link below a replaced folder), once where the runs get no
 * mount namespace (the tools run and answer 0).
 */
TEST_F(InstallFlows, AGuestHomeSwappedForALinkKeepsRootOutOfWhereItLeads)
{
   SandboxUser guest;
   std::string why;
   ASSERT_TRUE(box_.AddUserAt("qvguest", "/var/tmp/qvguest", guest, &why)) << why;
   const std::string hidden = "/var/tmp/systemd-private-qvrow";
   const std::string apps = hidden + "/.local/share/applications";
   std::string mimeApps = "[Default Applications]\n";
   for (const std::string &scheme : kSchemes) {
      mimeApps += "x-scheme-handler/" + scheme + "=" + kEntryName + "\n";
   }
   const std::string rootsEntry = "root's own\n";
   // Where the link leads, as it is after the run: the applications folder's entries and the entry's text.
   const auto look = [&] {
      std::string seen;
      for (const std::string &name : DirectoryEntries(apps)) {
         seen += name + " ";
      }
      return seen + "| " + ReadFile(apps + "/" + kEntryName) + ReadFile(hidden + "/.config/mimeapps.list");
   };
   const struct {
      const char *name;
      bool runsMount;
   } cases[] = {{"the runs' own folders", true}, {"no mount namespace for the runs", false}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      for (const std::vector<std::string> &args : {std::vector<std::string>{"setup", "qvguest"},
                                                   std::vector<std::string>{"uninstall"}}) {
         SCOPED_TRACE(args[0]);
         SandboxOptions options;
         options.timeoutSeconds = 120;
         options.prepare = [&]() -> std::string {
            const bool ready = mount("tmpfs", "/var/tmp", "tmpfs", 0, "mode=1777") == 0 &&
                               mkdir(hidden.c_str(), 0700) == 0 && mkdir((hidden + "/.local").c_str(), 0755) == 0 &&
                               mkdir((hidden + "/.local/share").c_str(), 0755) == 0 &&
                               mkdir(apps.c_str(), 0755) == 0 && mkdir((hidden + "/.config").c_str(), 0700) == 0 &&
                               symlink(hidden.c_str(), guest.home.c_str()) == 0 &&
                               lchown(guest.home.c_str(), guest.uid, guest.gid) == 0;
            if (!ready) {
               return std::string("cannot set the guest's home up: ") + strerror(errno);
            }
            std::ofstream(apps + "/" + kEntryName) << rootsEntry;
            std::ofstream(hidden + "/.config/mimeapps.list") << mimeApps;
            return c.runsMount ? std::string() : RefuseCalls({{SYS_unshare, EPERM, CLONE_NEWNS, 0}}, false);
         };
         options.afterRun = look;
         SandboxRun run = Run(args, options);
         SKIP_IF_NO_SANDBOX(run);
         ASSERT_NE(run.status, 79) << run.Dump();
         EXPECT_EQ(run.afterRun, kEntryName + " | " + rootsEntry + mimeApps) << run.Dump();
         if (args[0] == "setup") {
            EXPECT_EQ(run.status, 1) << run.Dump();
            EXPECT_TRUE(run.HasLine("CreateDesktopEntryFile: Failed to open file for writing: " + guest.home +
                                    "/.local/share/applications/" + kEntryName + " and errorNo is " +
                                    std::to_string(ELOOP)))
               << run.Dump();
            EXPECT_EQ(run.CountLines("RegisterProtocolForUser: Failed to register protocol: "), 4) << run.Dump();
         } else {
            EXPECT_TRUE(run.HasLine("RemoveDesktopEntryFileForUser: Error removing file: " + guest.home +
                                    "/.local/share/applications/" + kEntryName + ": " + strerror(ELOOP)))
               << run.Dump();
         }
      }
   }
}

TEST_F(InstallFlows, BrowserFileResultsFollowTheirCopies)
{
   const struct {
      const char *name;
      const char *missingSource;  // shipped file taken away, or null
      bool edgeIsAFile;           // a regular file where "/etc/opt/edge" belongs
      bool manifests;
      bool allowLists;
   } cases[] = {
      {"all in place", nullptr, false, true, true},
      {"no shipped manifest", "meridia_url_native_host.json", false, false, true},
      {"no shipped allow list", "meridia-urlAllowlist.json", false, true, false},
      // One manifest is enough; the allow list needs both browsers.
      {"Edge's folder cannot be made", nullptr, true, true, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      box_.InstallProgram(kProgram, kShipped);
      RemoveTree(box_.EtcOptDir() + "/edge");
      RemoveTree(box_.EtcOptDir() + "/chrome");
      if (c.missingSource != nullptr) {
         unlink((box_.PluginDir() + "/" + c.missingSource).c_str());
      }
      if (c.edgeIsAFile) {
         std::ofstream(box_.EtcOptDir() + "/edge") << "not a folder\n";
      }
      ChildResult result = box_.RunInside([] {
         bool manifests = InstallNativeMessagingHostInSystem();
         bool allowLists = CreateUrlAllowlistInSystem();
         printf("%d %d", manifests ? 1 : 0, allowLists ? 1 : 0);
         fflush(stdout);
      });
      SKIP_IF_NOT_INSIDE(result);
      EXPECT_EQ(result.out, std::to_string(c.manifests) + " " + std::to_string(c.allowLists)) << result.err;
      // Whatever could be copied was copied.
      EXPECT_EQ(Exists(Scratch(kBrowserFiles[2].installed)), c.missingSource == nullptr || c.allowLists);
   }
}

TEST_F(InstallFlows, RegistrationWalkSkipsEmptyItemsAndRefusesBadSchemes)
{
   ChildResult result = box_.RunInside([] {
      bool all = RegisterAllProtocols("gamma;;x-scheme-handler/;x-scheme-handler/a b;x-scheme-handler/delta;a/b");
      bool fine = RegisterAllProtocols("x-scheme-handler/gamma;");
      printf("%d %d", all ? 1 : 0, fine ? 1 : 0);
      fflush(stdout);
   });
   SKIP_IF_NOT_INSIDE(result);
   EXPECT_EQ(result.out, "0 1") << result.err;
   const std::string defaults = ReadFile(Scratch("/root/.config/mimeapps.list"));
   for (const char *scheme : {"tessary-pane-url-launch", "meridia-pane-url-launch", "gamma", "delta"}) {
      EXPECT_NE(defaults.find(std::string("x-scheme-handler/") + scheme + "=" + kEntryName), std::string::npos)
         << scheme << "\n" << defaults;
   }
   EXPECT_EQ(defaults.find("x-scheme-handler/a"), std::string::npos) << defaults;
   EXPECT_EQ(defaults.find("x-scheme-handler/="), std::string::npos) << defaults;
}

/*
 * Mounts a small tmpfs at path (owned by uid), puts the files in, and fills
 * the rest, so that the next write there fails with ENOSPC.
 */
bool
MountFullFolder(const std::string &path, unsigned uid, unsigned gid, const std::vector<std::string> &files = {})
{
   std::string options = "size=64k,mode=0755,uid=" + std::to_string(uid) + ",gid=" + std::to_string(gid);
   if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      return false;
   }
   for (const std::string &file : files) {
      std::ofstream(path + "/" + file) << "the " << file << " before\n";
   }
   std::ofstream filler(path + "/filler", std::ios::binary);
   const std::string block(4096, '\0');
   for (int i = 0; i < 64 && filler.write(block.data(), block.size()); i++) {
      filler.flush();
   }
   return true;
}

TEST_F(InstallFlows, AFullDiskLeavesNoCutEntry)
{
   const std::string userEntry = UserEntry(u1_);
   const std::string userFolder = u1_.home + "/.local/share/applications";
   ChildResult result = box_.RunInside([&] {
      // The system entry in place stays whole when its replacement cannot be written.
      if (!MountFullFolder("/usr/share/applications", 0, 0, {kEntryName}) ||
          !MountFullFolder(userFolder, u1_.uid, u1_.gid)) {
         printf("cannot mount");
         _exit(0);
      }
      printf("%d %d|%s|%d", CreateDesktopEntryInSystem() ? 1 : 0, CreateDesktopEntryFile("u1") ? 1 : 0,
             ReadFile(kSystemEntry).c_str(), Exists(userEntry) ? 1 : 0);
      fflush(stdout);
   });
   SKIP_IF_NOT_INSIDE(result);
   EXPECT_EQ(result.out, "0 0|the " + kEntryName + " before\n|0") << result.err;
}

/* One good scheme: three registrations per setup, each of which a hostile file may make wait for its time-out. */
const char kOneSchemeConfig[] =
   "{\"data\":{\"host\":\"Linux\",\"origin\":\"Agent\",\"enabled\":\"1\",\"protocols\":["
   "{\"protocol\":\"alpha\",\"clientRules\":\"*.example.com\"}]}}";

/*
 * The tool time-out of the hostile-file runs: short, so that a run whose
 * tools all wait for it still ends well inside the run's guard.
 */
const int kTestToolTimeoutMs = 3000;

SandboxOptions
WithShortToolTimeOut(int timeoutMs = kTestToolTimeoutMs)
{
   SandboxOptions options;
   options.env = {std::string(TOOL_COMMAND_TEST_TIMEOUT_VARIABLE) + "=" + std::to_string(timeoutMs)};
   return options;
}

/*
 * Whether nothing has the FIFO open (or is blocked opening it) for reading.
 * Asked once: a writer's open wakes a blocked reader.
 */
bool
NoReaderOn(const std::string &fifo)
{
   int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
   if (fd >= 0) {
      close(fd);
      return false;
   }
   return errno == ENXIO;
}

TEST_F(InstallFlows, UninstallGoesOnPastAUserWhoseFolderHoldsAFifo)
{
   // Both users tracked with their entries, as setup leaves them; u1 puts a FIFO among its entries.
   std::ofstream(Scratch(kTracker)) << "[URLRedirectionUsers]\nuser=u1\nuser=u2\n";
   for (const SandboxUser *user : {&u1_, &u2_}) {
      std::ofstream(UserEntry(*user)) << kEntryText;
   }
   const U1Traps traps = TrapU1(kEntryFifo);
   const std::string u2Apps = u2_.home + "/.local/share/applications";

   SandboxRun run = Run({"uninstall"}, WithShortToolTimeOut());
   SKIP_IF_NO_SANDBOX(run);
   EXPECT_EQ(run.status, 0) << run.Dump();
   EXPECT_TRUE(run.HasLine("Er(02) RunToolCommand: /usr/bin/update-desktop-database " + traps.apps +
                           " (as u1) timed out after " + std::to_string(kTestToolTimeoutMs) +
                           " ms, ending its process group"))
      << run.Dump();
   EXPECT_TRUE(run.HasLine("CleanupTrackedUsers: Cleanup for user 'u1' incomplete (MIME cache refresh failed or timed "
                           "out), going on with the next user"))
      << run.Dump();
   // The user behind u1 is cleaned all the same, and so is the tracker.
   EXPECT_TRUE(run.HasLine("In(05) UpdateMimeDBForUser: Mime DB update cmd = /usr/bin/update-desktop-database " + u2Apps))
      << run.Dump();
   EXPECT_FALSE(run.HasLine("Cleanup for user 'u2'")) << run.Dump();
   EXPECT_FALSE(Exists(UserEntry(u1_)));
   EXPECT_FALSE(Exists(UserEntry(u2_)));
   EXPECT_FALSE(Exists(Scratch(kTracker)));
   EXPECT_TRUE(NoReaderOn(traps.entry)) << "the timed-out tool still waits on the FIFO";
}

TEST_F(InstallFlows, AToolThatItsUserTracesHoldsNoFlow)
{
   // Both users tracked with their entries; a FIFO among u1's entries holds u1's refresh until a tracer of u1
   // has seized it. The tracer never waits for what it holds, so an ended tool never reaches its parent. The
   // run's helper is the tool's tracer, so u1's cannot seize it; where ptrace is refused to root's caller (a
   // container's profile), the helper is not, and u1's tracer can.
   const U1Traps traps = TrapU1(kEntryFifo);
   const std::string u2Apps = u2_.home + "/.local/share/applications";
   const std::string refreshU1 = "/usr/bin/update-desktop-database " + traps.apps + " (as u1)";
   // The run ends the tracer of u1 that holds the ended tool: setup's second refresh of u1 then waits at the FIFO
   // with nobody to let it past, and the time-out ends it.
   const struct {
      const char *name;
      std::vector<std::string> args;
      bool toolEndsByItself;  // the tracer lets the tool past the FIFO; otherwise the time-out ends it
      bool timesOut;          // some refresh of u1 is ended at the time-out
      int status;
      bool ptraceRefused;     // to root's caller: the run's helper cannot trace the tool
   } cases[] = {
      {"uninstall, the helper traces the tool", {"uninstall"}, true, true, 0, false},
      {"uninstall, the tool ends by itself", {"uninstall"}, true, false, 0, true},
      {"uninstall, the time-out ends the tool", {"uninstall"}, false, true, 0, true},
      {"setup, the tool ends by itself", {"setup", "u1"}, true, true, 0, true},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      std::ofstream(Scratch(kTracker)) << "[URLRedirectionUsers]\nuser=u1\nuser=u2\n";
      for (const SandboxUser *user : {&u1_, &u2_}) {
         std::ofstream(UserEntry(*user)) << kEntryText;
      }
      ScratchDir out;
      ChildProcess tracer;
      std::vector<std::string> args = {traps.apps};
      if (c.toolEndsByItself) {
         args.insert(args.end(), {"--release", traps.entry});
      }
      ASSERT_EQ(StartU1Watcher(tracer, "toolTracer.py", args, out.Join("tracer")), "");

      const std::string tracerPid = std::to_string(tracer.Pid());
      SandboxOptions options = WithShortToolTimeOut();
      if (c.ptraceRefused) {
         options.prepare = [] { return RefuseCalls({{SYS_ptrace, EPERM}}, false); };
      }
      const auto start = std::chrono::steady_clock::now();
      SandboxRun run = Run(c.args, options);
      const long long tookMs =
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      tracer.Stop(SIGKILL);
      SKIP_IF_NO_SANDBOX(run);
      const std::string seized = ReadFile(out.Join("tracer"));
      if (!c.ptraceRefused) {
         // Nothing holds the tool: the FIFO does, until the time-out ends it.
         EXPECT_NE(seized.find("cannot seize "), std::string::npos) << seized << run.Dump();
         EXPECT_EQ(seized.find("seized "), std::string::npos) << seized << run.Dump();
         EXPECT_EQ(run.status, c.status) << run.Dump();
         EXPECT_TRUE(run.HasLine("Er(02) RunToolCommand: " + refreshU1 + " timed out after")) << run.Dump();
         EXPECT_FALSE(run.HasLine("could not be collected")) << run.Dump();
         EXPECT_FALSE(run.HasLine(" held by ")) << run.Dump();
         continue;
      }
      if (seized.find("seized ") == std::string::npos && seized.find("cannot seize ") != std::string::npos) {
         // Where tracing is restricted (Yama's ptrace_scope 1 or more), a user cannot hold the tool at all.
         GTEST_SKIP() << "this machine lets no user trace the tool: " << seized;
      }
      ASSERT_NE(seized.find("seized "), std::string::npos) << seized << run.Dump();
      EXPECT_EQ(run.status, c.status) << run.Dump();
      // The flow's one sleep and, per refresh of u1 (setup has two), the time-out and the grace times, with
      // room for a loaded machine; a blocking wait holds the run until its guard.
      EXPECT_LT(tookMs, 2000 + 2 * (kTestToolTimeoutMs + TOOL_COMMAND_KILL_GRACE_MS + TOOL_COMMAND_COLLECT_GRACE_MS) +
                           15000)
         << run.Dump();
      EXPECT_TRUE(run.HasLine("Er(02) RunToolCommand: " + refreshU1 +
                              " could not be collected within its time-out: another process holds it (a tracer), "
                              "going on without it"))
         << seized << run.Dump();
      EXPECT_EQ(run.HasLine("Er(02) RunToolCommand: " + refreshU1 + " timed out after"), c.timesOut) << run.Dump();
      EXPECT_TRUE(run.HasLine("Wa(03) RunToolCommand: " + refreshU1 + " was held by process " + tracerPid +
                              " of u1, which traced process "))
         << run.Dump();
      EXPECT_TRUE(run.HasLine("Er(02) UpdateMimeDBForUser: Failed to update desktop database.")) << run.Dump();
      if (c.args[0] == "uninstall") {
         EXPECT_TRUE(run.HasLine("CleanupTrackedUsers: Cleanup for user 'u1' incomplete (MIME cache refresh failed "
                                 "or timed out), going on with the next user"))
            << run.Dump();
         // The user behind u1 is handled all the same.
         EXPECT_TRUE(run.HasLine("In(05) UpdateMimeDBForUser: Mime DB update cmd = /usr/bin/update-desktop-database " +
                                 u2Apps))
            << run.Dump();
         EXPECT_FALSE(run.HasLine("Cleanup for user 'u2'")) << run.Dump();
         EXPECT_FALSE(Exists(UserEntry(u2_)));
         EXPECT_FALSE(Exists(Scratch(kTracker)));
      } else {
         EXPECT_TRUE(run.HasLine("SetupDesktopEntryAndRegisterHandlerForLoggedInUser: End... result = 1"))
            << run.Dump();
      }
   }
}

/* Where the link at path leads; "" when it cannot be read. */
std::string
LinkOf(const std::string &path)
{
   char target[4096];
   ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
   return length > 0 ? std::string(target, (size_t)length) : std::string();
}

/* The words of a text, split at blanks. */
std::vector<std::string>
Words(const std::string &text)
{
   std::vector<std::string> words;
   std::istringstream in(text);
   for (std::string word; in >> word;) {
      words.push_back(word);
   }
   return words;
}

TEST_F(InstallFlows, ToolsOfAUserGetNoneOfRootsTerminalSessionOrOutput)
{
   // u1 holds its refresh (a FIFO among its entries) and, in setup, xdg-mime's read of its defaults (a FIFO at
   // mimeapps.list) until a spy of u1 has looked at the tool, copied its descriptors and written into the copies.
   box_.WriteConfigFile("url-config.json", kOneSchemeConfig);
   const U1Traps traps = TrapU1(kEntryFifo | kConfigFolder);
   const std::string spyLine = "a line of u1's own";
   // sudo without a pseudo-terminal of its own (its default before 1.9.14) hands its terminal and output on.
   ScratchDir etc;
   std::string sudoers;
   {
      std::istringstream in(ReadFile("/etc/sudoers"));
      for (std::string line; std::getline(in, line);) {
         sudoers += line.find("use_pty") == std::string::npos ? line + "\n" : "";
      }
   }
   const std::string noPty = etc.WriteFile("sudoers", sudoers + "Defaults !use_pty\n");
   ASSERT_EQ(chmod(noPty.c_str(), 0440), 0);
   const struct {
      const char *name;
      std::vector<std::string> args;
      bool xdgMime;
      bool sudoWithoutPty;
   } cases[] = {
      {"setup, sudo without a pseudo-terminal", {"setup", "u1"}, true, true},
      {"setup, sudo as the machine sets it", {"setup", "u1"}, true, false},
      {"uninstall", {"uninstall"}, false, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      if (c.sudoWithoutPty) {
         box_.BindOver("/etc/sudoers", noPty);
      }
      std::ofstream(Scratch(kTracker)) << "[URLRedirectionUsers]\nuser=u1\n";
      if (c.xdgMime) {
         unlink(traps.mimeApps.c_str());
         MakeOwned(traps.mimeApps, u1_, true);
      }
      // Root's terminal, as an administrator's: a pseudo-terminal that becomes the run's controlling terminal.
      int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(master, 0);
      ASSERT_EQ(grantpt(master), 0);
      ASSERT_EQ(unlockpt(master), 0);
      const std::string terminal = ptsname(master);
      struct stat terminalStat;
      ASSERT_EQ(stat(terminal.c_str(), &terminalStat), 0);
      // The number that /proc/PID/stat gives a process whose controlling terminal it is.
      const unsigned terminalNumber = (minor(terminalStat.st_rdev) & 0xff) | (major(terminalStat.st_rdev) << 8) |
                                      ((minor(terminalStat.st_rdev) & ~0xffu) << 12);
      ScratchDir out;
      const std::string rootSide = out.Join("root");
      // The spy lets each held tool go once it has looked at all of it, which takes a loaded machine a while;
      // the run's tools (five at the most) still end well inside the guard if none is let go.
      SandboxOptions options = WithShortToolTimeOut(15000);
      // Root's output is the run's captured output: a copy of it that u1 keeps would hold the run to this guard.
      options.timeoutSeconds = 120;
      options.prepare = [&]() -> std::string {
         int fd = -1;
         if (setsid() < 0 || (fd = open(terminal.c_str(), O_RDWR)) < 0 || ioctl(fd, TIOCSCTTY, 0) != 0 ||
             dup2(fd, STDIN_FILENO) < 0) {
            return "cannot take " + terminal + " as the controlling terminal: " + strerror(errno);
         }
         close(fd);
         // The session, the output and the error stream that are root's.
         std::ofstream(rootSide) << getpid() << " " << LinkOf("/proc/self/fd/1") << " "
                                 << LinkOf("/proc/self/fd/2") << "\n";
         return std::string();
      };

      ChildProcess spy;
      std::vector<std::string> args = {spyLine, u1_.home, "--release", traps.entry};
      if (c.xdgMime) {
         args.insert(args.end(), {"--release", traps.mimeApps});
      }
      ASSERT_EQ(StartU1Watcher(spy, "toolSpy.py", args, out.Join("spy")), "");
      SandboxRun run = Run(c.args, options);
      spy.Stop(SIGKILL);
      close(master);
      box_.Unbind("/etc/sudoers");
      SKIP_IF_NO_SANDBOX(run);
      const std::string seen = ReadFile(out.Join("spy"));
      const std::vector<std::string> root = Words(ReadFile(rootSide));
      ASSERT_EQ(root.size(), 3u) << run.Dump();

      // The run ended by itself, its output was closed with it (not held to the guard by a copy of u1's), and
      // nothing of u1's is in it.
      EXPECT_EQ(run.status, 0) << run.Dump() << seen;
      EXPECT_FALSE(run.timedOut) << run.Dump() << seen;
      EXPECT_EQ((run.out + run.err).find(spyLine), std::string::npos) << run.out << run.err;
      // The spy did see the tools it held.
      EXPECT_NE(seen.find(" cmd /usr/bin/update-desktop-database+" + traps.apps + " "), std::string::npos) << seen;
      EXPECT_EQ(seen.find("/usr/bin/xdg-mime+default+") != std::string::npos, c.xdgMime) << seen;
      std::istringstream lines(seen);
      for (std::string line; std::getline(lines, line);) {
         if (line.rfind("proc ", 0) != 0) {
            continue;
         }
         SCOPED_TRACE(line);
         const std::vector<std::string> words = Words(line);
         ASSERT_GE(words.size(), 6u);
         EXPECT_NE(words[3], root[0]) << "the process is in root's session";
         EXPECT_NE(words[5], std::to_string(terminalNumber)) << "root's terminal is the process's";
         for (const std::string &roots : {terminal, root[1], root[2]}) {
            EXPECT_EQ(line.find("=" + roots), std::string::npos) << roots;
         }
      }
   }
}

/*
 * Root's caller hands the run descriptors of a root-only file without
 * close-on-exec (one above the soft file limit it set back before the
 * start), on a kernel that refuses close_range: u1's spy holds the refresh
 * that runs as u1 (a FIFO among its entries) and lists what it holds.
 */
TEST_F(InstallFlows, ToolsGetNoneOfTheCallersDescriptorsWhereCloseRangeIsRefused)
{
   box_.WriteConfigFile("url-config.json", kOneSchemeConfig);
   const U1Traps traps = TrapU1(kEntryFifo);
   ScratchDir rootOnly;
   const std::string secret = rootOnly.WriteFile("secret", "root's own\n");
   ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
   const int held = 7;
   const int heldHigh = 2000;
   for (CloseRangeRefusal how :
        {CloseRangeRefusal::kNoSuchCall, CloseRangeRefusal::kNotPermitted, CloseRangeRefusal::kCloexecFlag}) {
      SCOPED_TRACE(CloseRangeRefusalName(how));
      std::ofstream(Scratch(kTracker)) << "[URLRedirectionUsers]\nuser=u1\n";
      ScratchDir out;
      // The spy lets the held tool go once it has looked at it; the time-out only guards a loaded machine.
      SandboxOptions options = WithShortToolTimeOut(15000);
      options.timeoutSeconds = 120;
      options.prepare = [&]() -> std::string {
         int fd = open(secret.c_str(), O_RDONLY);
         struct rlimit limit;
         if (fd < 0 || dup2(fd, held) != held || getrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return "cannot hold " + secret + ": " + strerror(errno);
         }
         if (limit.rlim_max > (rlim_t)heldHigh) {
            struct rlimit raised = {limit.rlim_max, limit.rlim_max};
            struct rlimit back = {std::min(limit.rlim_cur, (rlim_t)1024), limit.rlim_max};
            if (setrlimit(RLIMIT_NOFILE, &raised) != 0 || dup2(fd, heldHigh) != heldHigh ||
                setrlimit(RLIMIT_NOFILE, &back) != 0) {
               return "cannot hold " + secret + " high: " + strerror(errno);
            }
         }
         if (fd != held) {
            close(fd);
         }
         // What the program is handed: "N=LINK" of every descriptor above 2 without close-on-exec.
         std::string handed;
         for (int n = 3; n <= heldHigh; n++) {
            int flags = fcntl(n, F_GETFD);
            if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
               handed += std::to_string(n) + "=" + LinkOf("/proc/self/fd/" + std::to_string(n)) + "\n";
            }
         }
         std::ofstream(out.Join("caller")) << handed;
         // As root and without no_new_privs: sudo still gains its rights in the run.
         return RefuseCalls({CloseRangeRefused(how)}, false);
      };

      ChildProcess spy;
      ASSERT_EQ(StartU1Watcher(spy, "toolSpy.py", {"a line of u1's own", u1_.home, "--release", traps.entry},
                               out.Join("spy")),
                "");
      SandboxRun run = Run({"uninstall"}, options);
      spy.Stop(SIGKILL);
      SKIP_IF_NO_SANDBOX(run);
      const std::string seen = ReadFile(out.Join("spy"));
      EXPECT_EQ(run.status, 0) << run.Dump() << seen;
      EXPECT_NE(seen.find(" cmd /usr/bin/update-desktop-database+" + traps.apps + " "), std::string::npos) << seen;
      EXPECT_EQ(seen.find("=" + secret), std::string::npos) << seen;
      // Nor any other descriptor that root's caller handed on (the sandbox's own among them).
      const std::vector<std::string> handed = Words(ReadFile(out.Join("caller")));
      ASSERT_GE(handed.size(), 2u);
      std::istringstream lines(seen);
      for (std::string line; std::getline(lines, line);) {
         for (const std::string &fd : handed) {
            EXPECT_EQ((line + " ").find(" fd " + fd + " "), std::string::npos) << line;
         }
      }
   }
}

/* The value of the spy's field NAME in one of its "proc" lines ("" when it has none). */
std::string
SpyField(const std::vector<std::string> &words, const std::string &name)
{
   for (size_t i = 0; i + 1 < words.size() && words[i] != "cmd"; i++) {
      if (words[i] == name) {
         return words[i + 1];
      }
   }
   return std::string();
}

TEST_F(InstallFlows, ToolsOfAUserGetNoneOfRootsSignalsOrPriority)
{
   // Root's caller ignores SIGHUP and SIGUSR1, blocks SIGINT and SIGUSR2, runs at nice -7 in the real-time I/O
   // class; it has no audit login id (a root service) or an administrator's. A spy of u1 reads the /proc entries
   // of u1's refresh (held by a FIFO among its entries) and of xdg-mime's shells under sudo (held by a FIFO at
   // mimeapps.list). What root may not take on every machine has rows of its own (InstallFlowsCallerShield).
   box_.WriteConfigFile("url-config.json", kOneSchemeConfig);
   const U1Traps traps = TrapU1(kEntryFifo | kMimeAppsFifo);
   const struct {
      const char *name;
      const char *callerLoginId;
      std::string toolLoginId;
   } cases[] = {
      {"no login id at root's caller", "4294967295", std::to_string(u1_.uid)},
      {"an administrator's login id", "1000", "1000"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      unlink(traps.mimeApps.c_str());
      MakeOwned(traps.mimeApps, u1_, true);
      ScratchDir out;
      SandboxOptions options = WithShortToolTimeOut(15000);
      options.timeoutSeconds = 120;
      options.prepare = [&]() -> std::string {
         sigset_t blocked;
         sigemptyset(&blocked);
         sigaddset(&blocked, SIGINT);
         sigaddset(&blocked, SIGUSR2);
         const int ioprioWhoProcess = 1, ioprioRealTime = (1 << 13) | 4;
         if (signal(SIGHUP, SIG_IGN) == SIG_ERR || signal(SIGUSR1, SIG_IGN) == SIG_ERR ||
             sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0 || setpriority(PRIO_PROCESS, 0, -7) != 0 ||
             syscall(SYS_ioprio_set, ioprioWhoProcess, 0, ioprioRealTime) != 0) {
            return std::string("cannot set root's caller up: ") + strerror(errno);
         }
         {
            std::ofstream login("/proc/self/loginuid");
            login << c.callerLoginId << std::flush;
         }
         if (ReadFile("/proc/self/loginuid") != c.callerLoginId) {
            return std::string("cannot give root's caller the login id ") + c.callerLoginId;
         }
         return std::string();
      };
      ChildProcess spy;
      ASSERT_EQ(StartU1Watcher(spy, "toolSpy.py",
                               {"a line of u1's own", u1_.home, "--release", traps.entry, "--release", traps.mimeApps},
                               out.Join("spy")),
                "");
      SandboxRun run = Run({"setup", "u1"}, options);
      spy.Stop(SIGKILL);
      SKIP_IF_NO_SANDBOX(run);
      const std::string seen = ReadFile(out.Join("spy"));
      EXPECT_EQ(run.status, 0) << run.Dump() << seen;
      EXPECT_NE(seen.find(" cmd /usr/bin/update-desktop-database+" + traps.apps + " "), std::string::npos) << seen;
      EXPECT_NE(seen.find("/usr/bin/xdg-mime+default+"), std::string::npos) << seen;
      std::istringstream lines(seen);
      for (std::string line; std::getline(lines, line);) {
         if (line.rfind("proc ", 0) != 0) {
            continue;
         }
         SCOPED_TRACE(line);
         const std::vector<std::string> words = Words(line);
         const unsigned long long ignored = std::stoull(SpyField(words, "ign"), nullptr, 16);
         const unsigned long long blockedSignals = std::stoull(SpyField(words, "blk"), nullptr, 16);
         for (int sig : {SIGHUP, SIGUSR1}) {
            EXPECT_EQ(ignored & (1ull << (sig - 1)), 0u) << "root's ignored signal " << sig << " is the tool's";
         }
         // A shell blocks every signal around a fork for a moment: a mask with SIGTERM in it is not root's.
         for (int sig : {SIGINT, SIGUSR2}) {
            if ((blockedSignals & (1ull << (SIGTERM - 1))) == 0) {
               EXPECT_EQ(blockedSignals & (1ull << (sig - 1)), 0u)
                  << "root's blocked signal " << sig << " is the tool's";
            }
         }
         EXPECT_GE(std::stoi(SpyField(words, "nice")), 0);
         const int io = std::stoi(SpyField(words, "io"));
         if (io >= 0) {
            EXPECT_NE(io >> 13, 1) << "the tool is in the real-time I/O class";
         }
         // u1's own where root's caller has none (u1 could otherwise choose its own); else it names who ran
         // root's mode, as under sudo.
         EXPECT_EQ(SpyField(words, "login"), c.toolLoginId);
      }
   }
}

/* Whether pid runs (is there and no zombie) with argv as its command line. */
bool
RunsAs(pid_t pid, const std::vector<std::string> &argv)
{
   std::string wanted;
   for (const std::string &arg : argv) {
      wanted += arg + '\0';
   }
   const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
   const size_t close = stat.rfind(')');
   return ReadFile("/proc/" + std::to_string(pid) + "/cmdline") == wanted && close != std::string::npos &&
          stat.compare(close, 3, ") Z") != 0;
}

TEST_F(InstallFlows, ARunLeavesNoProcessThatAUserStartedThroughItsTool)
{
   // u1's tracer seizes u1's refresh (held by a FIFO among its entries) and makes it a shell that leaves a
   // background process behind, and one that has called setsid (outside the run's group): then the shell ends,
   // or waits until the time-out ends it.
   const U1Traps traps = TrapU1(kEntryFifo);
   const std::string plainPid = u1_.home + "/plain.pid";
   const std::string detachedPid = u1_.home + "/detached.pid";
   const std::vector<std::string> plain = {"/bin/sleep", RowSleep("617")};
   const std::vector<std::string> detached = {"/bin/sleep", RowSleep("618")};
   const std::string leaves = "(/bin/sleep " + plain[1] + " & echo $! > " + plainPid + "); (/usr/bin/setsid /bin/sleep " +
                              detached[1] + " & "
                              "echo $! > " + detachedPid + ")";
   const std::string refreshU1 = "/usr/bin/update-desktop-database " + traps.apps + " (as u1)";
   const struct {
      const char *name;
      std::string command;
      bool timesOut;
   } cases[] = {
      {"the tool ends by itself", leaves + "; exit 0", false},
      {"the time-out ends the tool", leaves + "; exec /bin/sleep 600", true},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      std::ofstream(Scratch(kTracker)) << "[URLRedirectionUsers]\nuser=u1\n";
      std::ofstream(UserEntry(u1_)) << kEntryText;
      unlink(plainPid.c_str());
      unlink(detachedPid.c_str());
      ScratchDir out;
      ChildProcess tracer;
      ASSERT_EQ(StartU1Watcher(tracer, "toolTracer.py", {traps.apps, "--exec", c.command}, out.Join("tracer")), "");
      SandboxRun run = Run({"uninstall"}, WithShortToolTimeOut());
      tracer.Stop(SIGKILL);
      SKIP_IF_NO_SANDBOX(run);
      const std::string traced = ReadFile(out.Join("tracer"));
      if (traced.find("started ") == std::string::npos &&
          (traced.find("cannot seize ") != std::string::npos || traced.find("not on x86_64") != std::string::npos)) {
         GTEST_SKIP() << "u1 cannot make its tool start a command here: " << traced;
      }
      ASSERT_NE(traced.find("started "), std::string::npos) << traced << run.Dump();
      // They were started (their pids are those of the run's namespace: they are found by their command lines)
      // and are gone once root's run has returned: no waiting here.
      ASSERT_TRUE(Exists(plainPid) && Exists(detachedPid)) << run.Dump();
      const std::vector<pid_t> plainLeft = LiveRowProcessesRunning(plain);
      const std::vector<pid_t> detachedLeft = LiveRowProcessesRunning(detached);
      EXPECT_TRUE(plainLeft.empty()) << "the background process outlived the run";
      EXPECT_TRUE(detachedLeft.empty()) << "the process that called setsid outlived the run";
      EXPECT_EQ(run.status, 0) << run.Dump();
      EXPECT_EQ(run.HasLine("Er(02) RunToolCommand: " + refreshU1 + " timed out after"), c.timesOut) << run.Dump();
      EXPECT_TRUE(run.HasLine("Er(02) RunToolCommand: " + refreshU1 + " left 2 processes behind, ended them"))
         << run.Dump();
      for (pid_t pid : plainLeft) {
         kill(pid, SIGKILL);
      }
      for (pid_t pid : detachedLeft) {
         kill(pid, SIGKILL);
      }
   }
}

/*
 * The run's boundary: what a user starts through its tool ends with root's
 * run, however fast it forks, and nothing of root's caller is taken for the
 * run's. Every forking tree here is bounded by RLIMIT_NPROC, set as the user
 * in the forking process, and runs in a PID namespace of the test's own
 * where the machine allows it.
 */

/* Ends every process whose command line holds text, again and again while they fork; whether none is left. */
bool
EndAllHolding(const std::string &text)
{
   return WaitUntil(20000, [&] {
      std::vector<pid_t> pids = LiveRowProcessesHolding(text);
      for (pid_t pid : pids) {
         kill(pid, SIGKILL);
      }
      return pids.empty();
   });
}

/* Runs while a process runs as argv (found by its command line), for up to timeoutMs. */
bool
WaitForProcess(const std::vector<std::string> &argv, int timeoutMs)
{
   return WaitUntil(timeoutMs, [&] { return !LiveRowProcessesRunning(argv).empty(); });
}

TEST_F(InstallFlows, AForkingTreeThatATracedToolLeavesEndsWithTheRun)
{
   // u1's tracer makes u1's held refresh a forking tree: every process forks as fast as it can and leaves the
   // run's group (setsid); the first ends after a while, as a tool that leaves a tree behind. RLIMIT_NPROC, set
   // by the tree itself as u1, bounds it.
   const U1Traps traps = TrapU1(kEntryFifo);
   const std::string tree = u1_.home + "/tree.py";
   std::ofstream(tree) << "import os, resource, time\n"
                          "resource.setrlimit(resource.RLIMIT_NPROC, (60, 60))\n"
                          "first, start = os.getpid(), time.monotonic()\n"
                          "while True:\n"
                          "    if os.getpid() == first and time.monotonic() - start > 1:\n"
                          "        os._exit(0)\n"
                          "    try:\n"
                          "        if os.fork() == 0:\n"
                          "            os.setsid()\n"
                          "    except OSError:\n"
                          "        time.sleep(0.001)\n";
   // The tree's processes hold the mark in their command line; the tracer's (which holds the command) does not.
   const std::string mark = u1_.home + "/forking-tree0";
   const std::string command = "exec /usr/bin/python3 " + tree + " " + u1_.home + "/forking-tree$((0))";
   std::ofstream(Scratch(kTracker)) << "[URLRedirectionUsers]\nuser=u1\n";
   std::ofstream(UserEntry(u1_)) << kEntryText;
   ScratchDir out;
   ChildProcess tracer;
   ASSERT_EQ(StartU1Watcher(tracer, "toolTracer.py", {traps.apps, "--exec", command}, out.Join("tracer")), "");
   SandboxOptions options = WithShortToolTimeOut();
   options.pidNamespace = true;
   // Once root's run has returned, before the test's namespace ends what is left: no waiting here.
   options.afterRun = [&] { return std::to_string(LiveRowProcessesHolding(mark).size()); };
   SandboxRun run = Run({"uninstall"}, options);
   tracer.Stop(SIGKILL);
   const bool ended = run.inPidNamespace || EndAllHolding(mark);
   SKIP_IF_NO_SANDBOX(run);
   const std::string traced = ReadFile(out.Join("tracer"));
   if (traced.find("started ") == std::string::npos &&
       (traced.find("cannot seize ") != std::string::npos || traced.find("not on x86_64") != std::string::npos)) {
      GTEST_SKIP() << "u1 cannot make its tool start a command here: " << traced;
   }
   ASSERT_NE(traced.find("started "), std::string::npos) << traced << run.Dump();
   EXPECT_EQ(run.afterRun, "0") << "processes of the tree outlived root's run\n" << run.Dump();
   EXPECT_TRUE(ended) << "the tree outlived the test";
   EXPECT_EQ(run.status, 0) << run.Dump();
   const std::string refreshU1 = "RunToolCommand: /usr/bin/update-desktop-database " + traps.apps + " (as u1) ";
   EXPECT_TRUE(run.HasLine("Er(02) " + refreshU1 + "left ")) << run.Dump();
   // Where a profile refuses PID namespaces but not mounts, the run's line says which boundary held instead.
   EXPECT_TRUE(WhyNoPidNamespace().empty()
                  ? run.HasLine("In(05) " + refreshU1 + "ran in a PID namespace of its own, which ended with the run")
                  : run.HasLine("Wa(03) " + refreshU1 + "ran without a PID namespace of its own ("))
      << WhyNoPidNamespace() << run.Dump();
}

TEST_F(InstallFlows, RootsCallersOwnJobOrphanedDuringARunLivesOn)
{
   // Root's caller has a job that becomes link-dispatcher's child when the caller execs it; the job ends while
   // u1's refresh is held (a FIFO among its entries) and orphans its own child then.
   const U1Traps traps = TrapU1(kEntryFifo);
   std::ofstream(Scratch(kTracker)) << "[URLRedirectionUsers]\nuser=u1\n";
   std::ofstream(UserEntry(u1_)) << kEntryText;
   const std::vector<std::string> refresh = {"/usr/bin/update-desktop-database", traps.apps};
   const std::vector<std::string> jobsChild = {"/bin/sleep", "623"};
   ScratchDir out;
   const std::string childPid = out.Join("child");
   const std::string timeout = std::string(TOOL_COMMAND_TEST_TIMEOUT_VARIABLE) + "=" + std::to_string(kTestToolTimeoutMs);
   ChildResult result = box_.RunInside([&] {
      pid_t caller = fork();
      if (caller == 0) {
         if (fork() == 0) {
            pid_t child = fork();
            if (child == 0) {
               execl(jobsChild[0].c_str(), jobsChild[0].c_str(), jobsChild[1].c_str(), (char *)nullptr);
               _exit(127);
            }
            std::ofstream(childPid) << child;
            WaitForProcess(refresh, 60000);
            _exit(0);
         }
         putenv(const_cast<char *>(timeout.c_str()));
         execl(kInstalled.c_str(), kInstalled.c_str(), "uninstall", (char *)nullptr);
         _exit(127);
      }
      int status = 0;
      waitpid(caller, &status, 0);
      pid_t child = 0;
      std::ifstream(childPid) >> child;
      const bool lives = child > 0 && RunsAs(child, jobsChild);
      printf("%d %s", WIFEXITED(status) ? WEXITSTATUS(status) : -1, lives ? "lives" : "gone");
      if (child > 0) {
         kill(child, SIGKILL);
      }
   });
   const std::string why = RootSandbox::WhyNotInside(result);
   if (!why.empty()) {
      GTEST_SKIP() << why;
   }
   const std::string log = ReadFile(box_.LogPath());
   EXPECT_EQ(result.out, "0 lives") << result.err << log;
   // The refresh was held while the job ended: the run went through its time-out.
   EXPECT_NE(log.find("RunToolCommand: /usr/bin/update-desktop-database " + traps.apps + " (as u1) timed out after"),
             std::string::npos)
      << log;
}

TEST_F(InstallFlows, RootsRunKilledWhileItsToolIsHeldTakesTheToolAlong)
{
   // u1's refresh is held by a FIFO among its entries, with the full time-out; root's run is killed meanwhile.
   const U1Traps traps = TrapU1(kEntryFifo);
   std::ofstream(Scratch(kTracker)) << "[URLRedirectionUsers]\nuser=u1\n";
   std::ofstream(UserEntry(u1_)) << kEntryText;
   const std::vector<std::string> refresh = {"/usr/bin/update-desktop-database", traps.apps};
   ChildResult result = box_.RunInside([&] {
      pid_t run = fork();
      if (run == 0) {
         execl(kInstalled.c_str(), kInstalled.c_str(), "uninstall", (char *)nullptr);
         _exit(127);
      }
      const bool held = WaitForProcess(refresh, 60000);
      kill(run, SIGKILL);
      waitpid(run, nullptr, 0);
      // Within seconds, far below the tool's time-out.
      const auto start = std::chrono::steady_clock::now();
      const bool gone = WaitUntil(20000, [&] { return LiveRowProcessesRunning(refresh).empty(); });
      const long long tookMs =
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      printf("%s %s", held ? "held" : "never held", gone ? "gone" : "runs");
      fprintf(stderr, "took %lld ms\n", tookMs);
      for (pid_t pid : LiveRowProcessesRunning(refresh)) {
         kill(pid, SIGKILL);
      }
   });
   const std::string why = RootSandbox::WhyNotInside(result);
   if (!why.empty()) {
      GTEST_SKIP() << why;
   }
   EXPECT_EQ(result.out, "held gone") << result.err << ReadFile(box_.LogPath());
}

TEST_F(InstallFlows, ARunStartedWithSigchldIgnoredCollectsItsTools)
{
   // A caller that ignores SIGCHLD hands that down through exec.
   box_.WriteConfigFile("url-config.json", kOneSchemeConfig);
   SandboxOptions options = WithShortToolTimeOut();
   options.prepare = [] { return signal(SIGCHLD, SIG_IGN) == SIG_ERR ? std::string("signal") : std::string(); };
   SandboxRun run = Run({"setup", "u1"}, options);
   SKIP_IF_NO_SANDBOX(run);
   EXPECT_EQ(run.status, 0) << run.Dump();
   EXPECT_FALSE(run.HasLine("could not be collected")) << run.Dump();
   EXPECT_EQ(QueryDefault(u1_.uid, u1_.gid, u1_.home, "alpha"), kEntryName);
   EXPECT_NE(ReadFile(u1_.home + "/.local/share/applications/mimeinfo.cache").find("x-scheme-handler/alpha="),
             std::string::npos);
}

/* The pids of the processes that wait for a file lock (the "->" lines of /proc/locks). */
std::set<std::string>
LockWaiters()
{
   std::set<std::string> pids;
   std::istringstream in(ReadFile("/proc/locks"));
   for (std::string line; std::getline(in, line);) {
      const std::vector<std::string> words = Words(line);
      if (words.size() > 5 && words[1] == "->") {
         pids.insert(words[5]);
      }
   }
   return pids;
}

TEST_F(InstallFlows, TwoSetupsForOneUserKeepEachOthersEntry)
{
   // The first setup is held between the write of its temporary entry and its rename while a second setup
   // for the same user runs; then the first goes on.
   ScratchDir gate;
   const std::string apps = u1_.home + "/.local/share/applications";
   ChildResult result = box_.RunInside([&] {
      const std::vector<std::string> args = {kInstalled, "setup", "u1"};
      auto start = [&](bool gated) {
         pid_t pid = fork();
         if (pid == 0) {
            if (gated) {
               const char *asan = getenv("ASAN_OPTIONS");
               // The sanitizer's runtime need not come first: the gate is plain code.
               const std::string options = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
               setenv("ASAN_OPTIONS", options.c_str(), 1);
               setenv("LD_PRELOAD", QV_RENAME_GATE_PATH, 1);
               setenv("RENAME_GATE_NAME", kEntryName.c_str(), 1);
               setenv("RENAME_GATE_FOLDER", gate.Path().c_str(), 1);
            }
            std::vector<std::string> copy = args;
            std::vector<char *> pointers;
            for (std::string &arg : copy) {
               pointers.push_back(&arg[0]);
            }
            pointers.push_back(nullptr);
            execv(pointers[0], pointers.data());
            _exit(127);
         }
         return pid;
      };
      auto exitStatus = [](pid_t pid) {
         int status = 0;
         waitpid(pid, &status, 0);
         return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      };
      pid_t first = start(true);
      bool held = WaitUntil(60000, [&] { return Exists(gate.Join("held")); });
      pid_t second = start(false);
      // The second ends, or waits for the first to let go of the users' entries.
      int secondStatus = -2;
      WaitUntil(60000, [&] {
         int status = 0;
         if (waitpid(second, &status, WNOHANG) == second) {
            secondStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
         }
         return LockWaiters().count(std::to_string(second)) > 0;
      });
      std::ofstream(gate.Join("release")) << "go\n";
      int firstStatus = exitStatus(first);
      if (secondStatus == -2) {
         secondStatus = exitStatus(second);
      }
      printf("held %d first %d second %d", held ? 1 : 0, firstStatus, secondStatus);
      fflush(stdout);
   });
   SKIP_IF_NOT_INSIDE(result);
   const std::string log = ReadFile(box_.LogPath());
   EXPECT_EQ(result.out, "held 1 first 0 second 0") << result.err << log;
   EXPECT_EQ(log.find("left by an interrupted write of the entry"), std::string::npos) << log;
   EXPECT_EQ(ReadFile(UserEntry(u1_)), kEntryText);
   EXPECT_EQ(DirectoryEntries(apps), (std::set<std::string>{kEntryName, "mimeinfo.cache"}));
}

TEST_F(InstallFlows, SetupAndUninstallRemoveOnlyTheLeftoversOfACutEntryWrite)
{
   const std::string apps = u1_.home + "/.local/share/applications";
   const std::string rootsFile = u1_.home + "/roots-file";
   const std::string leftover = "." + kEntryName + ".";
   enum Kind { kRootFile, kUserFile, kRootLink, kRootFolder, kSecondName };
   const struct {
      std::string name;
      Kind kind;
      bool removed;
   } planted[] = {
      // What a kill between the temporary entry and its rename leaves; every cut write adds one.
      {leftover + "AbCd1234", kRootFile, true},
      {leftover + "zZ9y8X7w", kRootFile, true},
      // Not of that form, or not left by root's write: they stay.
      {leftover + "AbC", kRootFile, false},
      {leftover + "AbCd12345", kRootFile, false},
      {leftover + "AbCd-234", kRootFile, false},
      {".other.desktop.AbCd1234", kRootFile, false},
      {leftover + "Uu112233", kUserFile, false},
      {leftover + "LnLnLnLn", kRootLink, false},
      {leftover + "DdDdDdDd", kRootFolder, false},
      {leftover + "HhHhHhHh", kSecondName, false},
   };
   const struct {
      const char *name;
      std::vector<std::string> args;
      const char *step;
   } flows[] = {
      {"setup", {"setup", "u1"}, "CreateDesktopEntryFile"},
      {"uninstall", {"uninstall"}, "RemoveDesktopEntryFileForUser"},
   };
   for (const auto &flow : flows) {
      SCOPED_TRACE(flow.name);
      std::ofstream(Scratch(kTracker)) << "[URLRedirectionUsers]\nuser=u1\n";
      std::ofstream(rootsFile) << "root's own\n";
      for (const auto &p : planted) {
         const std::string path = apps + "/" + p.name;
         switch (p.kind) {
         case kRootFile:
         case kUserFile:
            std::ofstream(path) << "[Desktop Entry]\n";
            if (p.kind == kUserFile) {
               ASSERT_EQ(chown(path.c_str(), u1_.uid, u1_.gid), 0);
            }
            break;
         case kRootLink:
            ASSERT_EQ(symlink(rootsFile.c_str(), path.c_str()), 0);
            break;
         case kRootFolder:
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            break;
         case kSecondName:
            ASSERT_EQ(link(rootsFile.c_str(), path.c_str()), 0);
            break;
         }
      }
      SandboxRun run = Run(flow.args);
      SKIP_IF_NO_SANDBOX(run);
      EXPECT_EQ(run.status, 0) << run.Dump();
      for (const auto &p : planted) {
         SCOPED_TRACE(p.name);
         EXPECT_EQ(Exists(apps + "/" + p.name), !p.removed);
         EXPECT_EQ(run.HasLine(std::string("In(05) ") + flow.step + ": Removed " + apps + "/" + p.name +
                               ", left by an interrupted write of the entry"),
                   p.removed)
            << run.Dump();
      }
      EXPECT_EQ(ReadFile(rootsFile), "root's own\n");
      for (const auto &p : planted) {
         std::string path = apps + "/" + p.name;
         p.kind == kRootFolder ? rmdir(path.c_str()) : unlink(path.c_str());
      }
   }
}

TEST_F(InstallFlows, SetupEndsWhatAFifoAtTheUsersMimeAppsBlocks)
{
   box_.WriteConfigFile("url-config.json", kOneSchemeConfig);
   const std::string mimeApps = TrapU1(kMimeAppsFifo).mimeApps;
   ScratchDir shims;
   const std::string writesNothing = shims.WriteFile("xdg-mime", "#!/bin/sh\nexit 0\n");
   chmod(writesNothing.c_str(), 0755);
   const std::string sudoLine = "/usr/bin/sudo -n -H -u #" + std::to_string(u1_.uid) +
                                " -- /usr/bin/xdg-mime default " + kEntryName + " x-scheme-handler/alpha";
   const struct {
      const char *name;
      bool realXdgMime;
      std::string line;
   } cases[] = {
      // xdg-mime itself (awk, below sudo and a shell) waits for a writer: its whole group is ended.
      {"xdg-mime reads it", true,
       "Er(02) RunToolCommand: " + sudoLine + " (as the running account) timed out after " +
          std::to_string(kTestToolTimeoutMs) + " ms, ending its process group"},
      // The FIFO appears once xdg-mime is done: root's own check of the file must not wait either.
      {"root reads it after xdg-mime", false, "Er(02) ReadMimeApps: " + mimeApps + " is not a regular file, not read"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      if (!c.realXdgMime) {
         box_.BindOver("/usr/bin/xdg-mime", writesNothing);
      }
      SandboxRun run = Run({"setup", "u1"}, WithShortToolTimeOut());
      box_.Unbind("/usr/bin/xdg-mime");
      SKIP_IF_NO_SANDBOX(run);
      EXPECT_EQ(run.status, 1) << run.Dump();
      EXPECT_TRUE(run.HasLine(c.line)) << run.Dump();
      EXPECT_TRUE(run.HasLine("Er(02) RegisterProtocolForUser: Failed to register protocol: alpha")) << run.Dump();
      // The rest of the setup still ran.
      EXPECT_NE(ReadFile(UserEntry(u1_)).find("x-scheme-handler/alpha;\n"), std::string::npos);
      EXPECT_TRUE(run.HasLine("TrackUserForURLRedirection: Successfully tracked user 'u1'.") ||
                  run.HasLine("TrackUserForURLRedirection: User 'u1' already tracked, skipping."))
         << run.Dump();
      EXPECT_TRUE(NoReaderOn(mimeApps)) << "a timed-out tool still waits on the FIFO";
   }
}

TEST_F(InstallFlows, AHugeMimeAppsCostsRootLittleMemory)
{
   box_.WriteConfigFile("url-config.json", kOneSchemeConfig);
   const std::string mimeApps = TrapU1(kConfigFolder).mimeApps;
   // The defaults at the head of a sparse file of half a GiB: the head alone answers the check.
   const off_t huge = 512ll * 1024 * 1024;
   {
      std::ofstream out(mimeApps);
      out << "[Default Applications]\n";
      for (const char *scheme : {"tessary-pane-url-launch", "meridia-pane-url-launch", "alpha"}) {
         out << "x-scheme-handler/" << scheme << "=" << kEntryName << "\n";
      }
   }
   ASSERT_EQ(truncate(mimeApps.c_str(), huge), 0);
   ASSERT_EQ(chown(mimeApps.c_str(), u1_.uid, u1_.gid), 0);
   // xdg-mime left out: it would read the whole file itself, as the user.
   ScratchDir shims;
   const std::string writesNothing = shims.WriteFile("xdg-mime", "#!/bin/sh\nexit 0\n");
   chmod(writesNothing.c_str(), 0755);
   box_.BindOver("/usr/bin/xdg-mime", writesNothing);

   SandboxRun run = Run({"setup", "u1"});
   SKIP_IF_NO_SANDBOX(run);
   EXPECT_EQ(run.status, 0) << run.Dump();
   EXPECT_EQ(run.CountLines("ReadMimeApps: " + mimeApps + " holds " + std::to_string(huge) +
                            " bytes, more than the " + std::to_string(MIME_APPS_READ_LIMIT) +
                            " read; the rest is not read"),
             3)
      << run.Dump();
   // Reading the whole file would cost at least its size.
   EXPECT_LT(run.peakRssKib, huge / 1024 / 4) << "peak " << run.peakRssKib << " KiB";
}


/* Whether a process's command line holds the words, each ended by its NUL (a tool, or sudo in front of it). */
bool
CommandRunning(const std::vector<std::string> &words)
{
   std::string wanted;
   for (const std::string &word : words) {
      wanted += word + std::string(1, '\0');
   }
   return !LiveRowProcessesHolding(wanted).empty();
}

/*
 * Lets go whatever a FIFO holds: a writer's open wakes a reader blocked in
 * its open, which then reads the end of the file; a later tool finds no file.
 */
void
ReleaseFifo(const std::string &path)
{
   int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
   unlink(path.c_str());
   if (fd >= 0) {
      close(fd);
   }
}

/* A run of the installed program started inside the sandbox (RunInside), with its own tool time-out. */
class InsideRun {
public:
   InsideRun(const RootSandbox &box, const std::vector<std::string> &args, int toolTimeoutMs)
   {
      std::vector<std::string> argv = {kInstalled};
      argv.insert(argv.end(), args.begin(), args.end());
      ChildSpawn spawn;
      spawn.env = {"HOME=" + box.HomeDir(),
                   std::string(TOOL_COMMAND_TEST_TIMEOUT_VARIABLE) + "=" + std::to_string(toolTimeoutMs)};
      started_ = process_.Start(argv, spawn);
   }

   std::string Pid() const { return std::to_string(process_.Pid()); }
   bool Running() { return started_ && process_.Running(); }
   /* Waits for its end: its exit status, or -1 (it did not start, was ended by a signal, or outlived the guard). */
   int ExitStatus(int guardMs = 120000)
   {
      int status = started_ ? process_.Wait(guardMs) : -1;
      end_ = std::chrono::steady_clock::now();
      return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   }
   /* Milliseconds from its start to the end that ExitStatus saw. */
   long long ElapsedMs() const
   {
      return std::chrono::duration_cast<std::chrono::milliseconds>(end_ - start_).count();
   }

private:
   ChildProcess process_;
   bool started_ = false;
   std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
   std::chrono::steady_clock::time_point end_ = start_;
};

InstallFlows::SetupBesideHeld
InstallFlows::TimeU2BesideHeldU1(bool withUninstall, const std::string &trackerText)
{
   const U1Traps traps = TrapU1(kEntryFifo | kMimeAppsFifo);
   // Five tools of u1's, each held this long: far beyond u2's own time.
   const int heldTimeoutMs = 6000;
   ChildOptions guard;
   guard.timeoutSeconds = 240;
   ChildResult result = box_.RunInside(
      [&] {
         InsideRun alone(box_, {"setup", "u2"}, kTestToolTimeoutMs);
         const int aloneStatus = alone.ExitStatus();
         const long long aloneMs = alone.ElapsedMs();
         if (withUninstall) {
            unlink(UserEntry(u2_).c_str());
            std::ofstream(kTracker) << trackerText;
         }
         InsideRun held(box_, {"setup", "u1"}, heldTimeoutMs);
         bool holding =
            WaitUntil(60000, [&] { return CommandRunning({"/usr/bin/update-desktop-database", traps.apps}); });
         std::unique_ptr<InsideRun> uninstall;
         if (withUninstall) {
            uninstall = std::make_unique<InsideRun>(box_, std::vector<std::string>{"uninstall"}, kTestToolTimeoutMs);
            // The uninstall has read the tracker once it waits for u1's lock.
            holding = holding && WaitUntil(60000, [&] { return LockWaiters().count(uninstall->Pid()) > 0; });
         }
         InsideRun beside(box_, {"setup", "u2"}, kTestToolTimeoutMs);
         const int besideStatus = beside.ExitStatus();
         const long long besideMs = beside.ElapsedMs();
         holding = holding && held.Running() && (uninstall == nullptr || uninstall->Running());
         ReleaseFifo(traps.entry);
         ReleaseFifo(traps.mimeApps);
         const int heldStatus = held.ExitStatus();
         const int uninstallStatus = uninstall != nullptr ? uninstall->ExitStatus() : 0;
         printf("%d %d %d %d %d %lld %lld", holding ? 1 : 0, aloneStatus, besideStatus, heldStatus, uninstallStatus,
                aloneMs, besideMs);
         fflush(stdout);
      },
      guard);
   SetupBesideHeld timed;
   timed.whyNotInside = RootSandbox::WhyNotInside(result);
   const std::vector<std::string> words = Words(result.out);
   if (timed.whyNotInside.empty() && words.size() != 7) {
      timed.why = "unexpected output: " + result.out + result.err;
   }
   if (!timed.whyNotInside.empty() || !timed.why.empty()) {
      return timed;
   }
   timed.held = words[0] == "1";
   timed.aloneStatus = std::stoi(words[1]);
   timed.besideStatus = std::stoi(words[2]);
   timed.heldStatus = std::stoi(words[3]);
   timed.uninstallStatus = std::stoi(words[4]);
   timed.aloneMs = std::stoll(words[5]);
   timed.besideMs = std::stoll(words[6]);
   return timed;
}

TEST_F(InstallFlows, OneUsersHeldSetupHoldsNoSetupOfAnother)
{
   // u2's setup, alone and then beside u1's held one, must take about as long.
   box_.WriteConfigFile("url-config.json", kOneSchemeConfig);
   const SetupBesideHeld timed = TimeU2BesideHeldU1(false);
   if (!timed.whyNotInside.empty()) {
      GTEST_SKIP() << timed.whyNotInside;
   }
   const std::string log = ReadFile(box_.LogPath());
   ASSERT_EQ(timed.why, "") << log;
   EXPECT_TRUE(timed.held) << "u1's setup was not held throughout u2's\n" << log;
   EXPECT_EQ(std::to_string(timed.aloneStatus) + std::to_string(timed.besideStatus) + std::to_string(timed.heldStatus),
             "000")
      << log;
   // Beside u1's, u2's setup waited for u1's tools' time-outs (five of them) before it could start.
   EXPECT_LT(timed.besideMs, 2 * timed.aloneMs + 2000)
      << "alone " << timed.aloneMs << " ms, beside u1's " << timed.besideMs << " ms\n" << log;
   EXPECT_NE(ReadFile(UserEntry(u2_)).find("x-scheme-handler/alpha;\n"), std::string::npos);
   EXPECT_EQ(QueryDefault(u2_.uid, u2_.gid, u2_.home, "alpha"), kEntryName);
   // Each account's lock is root's own file, named by the uid, in a folder that only root may enter.
   const std::string locks = Scratch(kPlugin + "/.urlredir_user_locks");
   struct stat st;
   ASSERT_EQ(lstat(locks.c_str(), &st), 0);
   EXPECT_TRUE(S_ISDIR(st.st_mode));
   EXPECT_EQ(st.st_uid, 0u);
   EXPECT_EQ(st.st_mode & 07777, 0700u);
   const std::set<std::string> lockFiles = {std::to_string(u1_.uid) + ".lock", std::to_string(u2_.uid) + ".lock"};
   EXPECT_EQ(DirectoryEntries(locks), lockFiles);
   for (const std::string &file : lockFiles) {
      ASSERT_EQ(lstat((locks + "/" + file).c_str(), &st), 0) << file;
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0600) << file;
   }
}

TEST_F(InstallFlows, ASetupBesideAnUninstallStaysTracked)
{
   // u1 is tracked with its entry and holds the uninstall's walk with a FIFO among its entries. u2's setup,
   // itself held by a FIFO of u2's until the uninstall has read the tracker, goes on to track u2 while the
   // uninstall is still in its walk; afterwards the tracker must name u2, so that the next uninstall takes
   // u2's entry away.
   const std::string u1Apps = u1_.home + "/.local/share/applications";
   const std::string u2Apps = u2_.home + "/.local/share/applications";
   const std::string u1Fifo = u1Apps + "/trap.desktop";
   const std::string u2Fifo = u2Apps + "/trap.desktop";
   const struct {
      const char *name;
      bool u1LetsGo;         // u1 lets its tool go once u2's setup waits or ended; otherwise the time-out ends it
      int uninstallTimeoutMs;
   } cases[] = {
      {"u1 lets its tool go", true, 120000},
      {"the time-out ends u1's tool", false, 8000},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      std::ofstream(Scratch(kTracker)) << "[URLRedirectionUsers]\nuser=u1\n";
      std::ofstream(UserEntry(u1_)) << kEntryText;
      unlink(UserEntry(u2_).c_str());
      MakeOwned(u1Fifo, u1_, true);
      MakeOwned(u2Fifo, u2_, true);
      ChildOptions guard;
      guard.timeoutSeconds = 240;
      ChildResult result = box_.RunInside(
         [&] {
            // The time-outs of u2's setup only guard: the row lets its tools go.
            InsideRun setup(box_, {"setup", "u2"}, 120000);
            const bool setupHeld =
               WaitUntil(60000, [&] { return CommandRunning({"/usr/bin/update-desktop-database", u2Apps}); });
            InsideRun uninstall(box_, {"uninstall"}, c.uninstallTimeoutMs);
            // The uninstall has read the tracker once it is in u1's part, or waits to begin it.
            const bool walking = WaitUntil(60000, [&] {
               return CommandRunning({"/usr/bin/update-desktop-database", u1Apps}) ||
                      LockWaiters().count(uninstall.Pid()) > 0;
            });
            ReleaseFifo(u2Fifo);
            bool setupWaited = false;
            WaitUntil(60000, [&] {
               setupWaited = LockWaiters().count(setup.Pid()) > 0;
               return setupWaited || !setup.Running();
            });
            const bool endedWithinWalk = !setup.Running() && uninstall.Running();
            if (c.u1LetsGo) {
               ReleaseFifo(u1Fifo);
            }
            const int setupStatus = setup.ExitStatus();
            const int uninstallStatus = uninstall.ExitStatus();
            printf("%d %d %d %d %d %d", setupHeld ? 1 : 0, walking ? 1 : 0, setupWaited ? 1 : 0,
                   endedWithinWalk ? 1 : 0, setupStatus, uninstallStatus);
            fflush(stdout);
         },
         guard);
      unlink(u1Fifo.c_str());
      SKIP_IF_NOT_INSIDE(result);
      const std::string log = ReadFile(box_.LogPath());
      const std::vector<std::string> words = Words(result.out);
      ASSERT_EQ(words.size(), 6u) << result.out << result.err << log;
      EXPECT_EQ(words[0] + words[1], "11") << "the setup or the uninstall was not held\n" << log;
      // The walk holds no lock that u2's setup takes: while u1 holds the uninstall, u2's setup ends.
      if (c.u1LetsGo) {
         EXPECT_EQ(words[2] + words[3], "01") << "u2's setup waited for the uninstall's walk\n" << log;
      }
      EXPECT_EQ(words[4] + words[5], "00") << log;
      EXPECT_FALSE(Exists(UserEntry(u1_)));
      EXPECT_EQ(ReadFile(UserEntry(u2_)), kEntryText);
      EXPECT_EQ(ReadFile(Scratch(kTracker)), "[URLRedirectionUsers]\nuser=u2\n") << log;

      SandboxRun again = Run({"uninstall"});
      EXPECT_EQ(again.status, 0) << again.Dump();
      EXPECT_FALSE(Exists(UserEntry(u2_)));
      EXPECT_FALSE(Exists(Scratch(kTracker)));
   }
}


TEST_F(InstallFlows, UserLocksNeedAFolderThatOnlyRootMayWrite)
{
   // Whatever stands at the folder of the users' locks and is not root's own folder closed to others: the setup
   // goes on without the lock (one line), and makes no lock file through it.
   const std::string locks = Scratch(kPlugin + "/.urlredir_user_locks");
   ScratchDir elsewhere;
   const std::string lockPath = kPlugin + "/.urlredir_user_locks/" + std::to_string(u1_.uid) + ".lock";
   const struct {
      const char *name;
      std::function<void()> plant;
   } cases[] = {
      {"a folder that others may write", [&] {
          ASSERT_EQ(mkdir(locks.c_str(), 0700), 0);
          ASSERT_EQ(chmod(locks.c_str(), 0733), 0);
       }},
      {"a folder of u1's", [&] {
          ASSERT_EQ(mkdir(locks.c_str(), 0700), 0);
          ASSERT_EQ(chown(locks.c_str(), u1_.uid, u1_.gid), 0);
       }},
      {"a link to a folder of root's", [&] { ASSERT_EQ(symlink(elsewhere.Path().c_str(), locks.c_str()), 0); }},
      {"a file", [&] { std::ofstream(locks) << ""; }},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      c.plant();
      SandboxRun run = Run({"setup", "u1"});
      unlink(locks.c_str());
      rmdir(locks.c_str());
      SKIP_IF_NO_SANDBOX(run);
      EXPECT_EQ(run.status, 0) << run.Dump();
      EXPECT_EQ(run.CountLines("Wa(03) SetupDesktopEntryAndRegisterHandlerForLoggedInUser: Cannot lock " + lockPath +
                               " (not a folder of root's that only root may write): leftovers of interrupted entry "
                               "writes are kept"),
                1)
         << run.Dump();
      EXPECT_EQ(run.CountLines("Cannot lock"), 1) << run.Dump();
      EXPECT_TRUE(DirectoryEntries(elsewhere.Path()).empty());
      EXPECT_TRUE(run.HasLine("TrackUserForURLRedirection: Successfully tracked user 'u1'.") ||
                  run.HasLine("TrackUserForURLRedirection: User 'u1' already tracked, skipping."))
         << run.Dump();
   }
}

/* The tracker written whole, and the uninstall's walk beside setups. */

TEST_F(InstallFlows, TrackerWritesBeginOnALineOfTheirOwnAndKeepTheFilesMode)
{
   // What an older write or a hand edit left: no line feed at the end, its own mode, and a temporary file
   // of a rewrite that a kill cut short.
   const struct {
      const char *before;
      mode_t mode;
      const char *after;
   } cases[] = {
      {"[URLRedirectionUsers]\nuser=u2", 0640, "[URLRedirectionUsers]\nuser=u2\nuser=u1\n"},
      {"[URLRedirectionUsers]\n#no users", 0600, "[URLRedirectionUsers]\n#no users\n[URLRedirectionUsers]\nuser=u1\n"},
   };
   const std::string tracker = Scratch(kTracker);
   const std::string leftover = Scratch(kPlugin + "/.urlredir_users.ini.abcdEFGH");
   for (const auto &c : cases) {
      SCOPED_TRACE(c.before);
      std::ofstream(tracker) << c.before;
      ASSERT_EQ(chmod(tracker.c_str(), c.mode), 0);
      std::ofstream(leftover) << "[URLRedirectionUsers]\nuser=u";
      ChildResult result = box_.RunInside([&] {
         printf("%d", TrackUserForURLRedirection("u1") ? 1 : 0);
         fflush(stdout);
      });
      SKIP_IF_NOT_INSIDE(result);
      EXPECT_EQ(result.out, "1") << result.err;
      EXPECT_EQ(ReadFile(tracker), c.after);
      struct stat st;
      ASSERT_EQ(lstat(tracker.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == c.mode)
         << std::oct << st.st_mode;
      EXPECT_FALSE(Exists(leftover));
      unlink(leftover.c_str());
   }
}

TEST_F(InstallFlows, AFullTrackerDiskCutsNoLine)
{
   // The tracker's page has six bytes left and the file system none: an append of "user=u1\n" could write
   // "user=u" only. Once space is back, u1's setup tracks it again; every name must read back whole, and
   // the uninstall's walk must take each user's entry away.
   for (const SandboxUser *user : {&u1_, &u2_}) {
      std::ofstream(UserEntry(*user)) << kEntryText;
   }
   const std::string u1Entry = UserEntry(u1_);
   const std::string u2Entry = UserEntry(u2_);
   ChildResult result = box_.RunInside([&] {
      if (mount("tmpfs", kPlugin.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
         printf("cannot mount");
         _exit(0);
      }
      std::string text = "[URLRedirectionUsers]\nuser=u2\n#";
      text += std::string(4096 - 6 - text.size() - 1, 'x') + "\n";
      std::ofstream(kTracker) << text;
      const std::string filler = kPlugin + "/filler";
      {
         std::ofstream fill(filler, std::ios::binary);
         const std::string block(4096, '\0');
         for (int i = 0; i < 64 && fill.write(block.data(), block.size()); i++) {
            fill.flush();
         }
      }
      const bool whileFull = TrackUserForURLRedirection("u1");
      const bool unchanged = ReadFile(kTracker) == text;
      unlink(filler.c_str());
      const bool later = TrackUserForURLRedirection("u1");
      std::string names;
      for (const std::string &name : TrackedUsersOfText(ReadFile(kTracker))) {
         names += name + " ";
      }
      CleanupTrackedUsers();
      printf("%d %d %d|%s|%d %d %d", whileFull ? 1 : 0, unchanged ? 1 : 0, later ? 1 : 0, names.c_str(),
             Exists(u1Entry) ? 1 : 0, Exists(u2Entry) ? 1 : 0, Exists(kTracker) ? 1 : 0);
      fflush(stdout);
   });
   SKIP_IF_NOT_INSIDE(result);
   EXPECT_EQ(result.out, "0 1 1|u2 u1 |0 0 0") << result.err << ReadFile(box_.LogPath());
}

TEST_F(InstallFlows, AnUninstallBesideAHeldSetupHoldsNoSetupOfAnother)
{
   // u1 is tracked and holds every tool of its setup with FIFOs; an uninstall started then waits for u1's
   // part of its walk. u2's setup beside both must take about as long as alone, and u2 stays tracked.
   box_.WriteConfigFile("url-config.json", kOneSchemeConfig);
   const std::string tracked = "[URLRedirectionUsers]\nuser=u1\n";
   std::ofstream(Scratch(kTracker)) << tracked;
   std::ofstream(UserEntry(u1_)) << kEntryText;
   const SetupBesideHeld timed = TimeU2BesideHeldU1(true, tracked);
   if (!timed.whyNotInside.empty()) {
      GTEST_SKIP() << timed.whyNotInside;
   }
   const std::string log = ReadFile(box_.LogPath());
   ASSERT_EQ(timed.why, "") << log;
   EXPECT_TRUE(timed.held) << "u1's setup or the uninstall was not held throughout\n" << log;
   EXPECT_EQ(std::to_string(timed.aloneStatus) + std::to_string(timed.besideStatus) + std::to_string(timed.heldStatus) +
                std::to_string(timed.uninstallStatus),
             "0000")
      << log;
   EXPECT_LT(timed.besideMs, 2 * timed.aloneMs + 2000)
      << "alone " << timed.aloneMs << " ms, beside " << timed.besideMs << " ms\n" << log;
   // u1's setup tracked u1 after the uninstall moved the tracker aside: it counts as the later one.
   EXPECT_EQ(ReadFile(Scratch(kTracker)), "[URLRedirectionUsers]\nuser=u2\nuser=u1\n") << log;
   EXPECT_TRUE(Exists(UserEntry(u1_)));
   EXPECT_TRUE(Exists(UserEntry(u2_)));
   EXPECT_FALSE(Exists(Scratch(kTrackerAside)));

   SandboxRun again = Run({"uninstall"});
   EXPECT_EQ(again.status, 0) << again.Dump();
   EXPECT_FALSE(Exists(UserEntry(u1_)));
   EXPECT_FALSE(Exists(UserEntry(u2_)));
   EXPECT_FALSE(Exists(Scratch(kTracker)));
}

TEST_F(InstallFlows, AnUninstallTakesUpTheListThatAnInterruptedOneLeft)
{
   // An uninstall ended mid-walk left u1's list where it had moved the tracker; u2 was tracked since.
   std::ofstream(Scratch(kTrackerAside)) << "[URLRedirectionUsers]\nuser=u1\n";
   std::ofstream(Scratch(kTracker)) << "[URLRedirectionUsers]\nuser=u2\n";
   for (const SandboxUser *user : {&u1_, &u2_}) {
      std::ofstream(UserEntry(*user)) << kEntryText;
   }
   SandboxRun run = Run({"uninstall"});
   SKIP_IF_NO_SANDBOX(run);
   EXPECT_EQ(run.status, 0) << run.Dump();
   EXPECT_FALSE(Exists(UserEntry(u1_))) << run.Dump();
   EXPECT_FALSE(Exists(UserEntry(u2_))) << run.Dump();
   EXPECT_FALSE(Exists(Scratch(kTracker)));
   EXPECT_FALSE(Exists(Scratch(kTrackerAside)));
}

TEST_F(InstallFlows, AnUninstallThatCannotMoveTheTrackerWalksItsUsersAndKeepsIt)
{
   // Something that no walk can read or remove stands where the tracker would go: u1 is still cleaned, and
   // the tracker stays for the next uninstall instead of being held or lost.
   ASSERT_EQ(mkdir(Scratch(kTrackerAside).c_str(), 0700), 0);
   std::ofstream(Scratch(kTrackerAside + "/kept")) << "";
   std::ofstream(Scratch(kTracker)) << "[URLRedirectionUsers]\nuser=u1\n";
   std::ofstream(UserEntry(u1_)) << kEntryText;
   SandboxRun run = Run({"uninstall"});
   SKIP_IF_NO_SANDBOX(run);
   EXPECT_EQ(run.status, 0) << run.Dump();
   EXPECT_TRUE(run.HasLine("Wa(03) CleanupTrackedUsers: Cannot move " + kTracker + " aside (" + kTrackerAside +
                           " is still there): it stays for the next uninstall"))
      << run.Dump();
   EXPECT_FALSE(Exists(UserEntry(u1_))) << run.Dump();
   EXPECT_EQ(ReadFile(Scratch(kTracker)), "[URLRedirectionUsers]\nuser=u1\n");
   EXPECT_TRUE(Exists(Scratch(kTrackerAside + "/kept")));
}

/*
 * What a tool gets of root's process, by the rows of the table in
 * toolChild.h, with the real program: root's caller is set up as a hostile
 * user would need it, and u1 looks at its own tools, its refresh (run as u1
 * by the program itself) and xdg-mime's processes under sudo.
 */
/* Why a set-up of root's caller cannot be made here; a run whose prepare answers with it is skipped. */
const char kRootMayNot[] = "root may not ";

class InstallFlowsToolState : public InstallFlows {
protected:
   /* Which of u1's tools a FIFO holds: its refresh (one among its entries), xdg-mime (one at mimeapps.list). */
   enum Hold : unsigned { kHoldRefresh = 1, kHoldXdgMime = 2 };
   /* Puts exactly the FIFOs that hold asks for in place (fresh ones: a timed-out reader leaves none behind). */
   U1Traps HoldTools(unsigned hold)
   {
      if (traps_.apps.empty()) {
         traps_ = TrapU1(kConfigFolder);
      }
      unlink(traps_.entry.c_str());
      unlink(traps_.mimeApps.c_str());
      if ((hold & kHoldRefresh) != 0) {
         MakeOwned(traps_.entry, u1_, true);
      }
      if ((hold & kHoldXdgMime) != 0) {
         MakeOwned(traps_.mimeApps, u1_, true);
      }
      return traps_;
   }

   /* What u1's spy saw of setup's tools, as toolSpy.py's "proc" lines (and "hidden" ones). */
   struct Spied {
      SandboxRun run;
      std::string seen;
      std::vector<std::string> refresh;    // its refresh, run as u1 by the program
      std::vector<std::string> underSudo;  // everything else of u1's: xdg-mime and what it starts
   };

   /* Runs setup for u1 while u1's spy looks at each tool of u1's, which a FIFO holds until it has. */
   Spied SetupUnderSpy(SandboxOptions options)
   {
      box_.WriteConfigFile("url-config.json", kOneSchemeConfig);
      const U1Traps traps = HoldTools(kHoldRefresh | kHoldXdgMime);
      options.timeoutSeconds = 120;
      ScratchDir out;
      ChildProcess spy;
      Spied spied;
      const std::string failed = StartU1Watcher(
         spy, "toolSpy.py", {"a line of u1's own", u1_.home, "--release", traps.entry, "--release", traps.mimeApps},
         out.Join("spy"));
      if (!failed.empty()) {
         ADD_FAILURE() << failed;
         return spied;
      }
      spied.run = Run({"setup", "u1"}, options);
      spy.Stop(SIGKILL);
      spied.seen = ReadFile(out.Join("spy"));
      std::istringstream lines(spied.seen);
      for (std::string line; std::getline(lines, line);) {
         if (line.rfind("proc ", 0) == 0 || line.rfind("hidden ", 0) == 0) {
            const bool refresh = (line + " ").find(" cmd /usr/bin/update-desktop-database+" + traps.apps + " ") !=
                                 std::string::npos;
            (refresh ? spied.refresh : spied.underSudo).push_back(line);
         }
      }
      return spied;
   }

   /* Whether the run could not be set up because root lacks a right here (its prepare said so). */
   static bool RootMayNot(const SandboxRun &run)
   {
      return run.status == 79 && run.err.find(kRootMayNot) != std::string::npos;
   }

   /*
    * Runs setup under u1's spy (options.prepare sets root's caller up, or
    * answers kRootMayNot: the row is skipped); held answers what a tool's
    * spy line shows of root's caller's, "" for nothing, for every tool.
    */
   void ExpectNoToolGets(const SandboxOptions &options,
                         const std::function<std::string(const std::vector<std::string> &words)> &held)
   {
      Spied spied = SetupUnderSpy(options);
      SKIP_IF_NO_SANDBOX(spied.run);
      if (RootMayNot(spied.run)) {
         GTEST_SKIP() << spied.run.err;
      }
      EXPECT_EQ(spied.run.status, 0) << spied.run.Dump() << spied.seen;
      for (const std::string &line : ToolLines(spied)) {
         EXPECT_EQ(held(Words(line)), "") << line;
      }
   }

   /* Every "proc" line of both kinds of tool, with the number of each kind checked first. */
   static std::vector<std::string> ToolLines(const Spied &spied)
   {
      EXPECT_FALSE(spied.refresh.empty()) << "the spy saw no refresh of u1's\n" << spied.seen << spied.run.Dump();
      EXPECT_FALSE(spied.underSudo.empty()) << "the spy saw no tool under sudo\n" << spied.seen << spied.run.Dump();
      std::vector<std::string> lines = spied.refresh;
      lines.insert(lines.end(), spied.underSudo.begin(), spied.underSudo.end());
      return lines;
   }

   U1Traps traps_;
};

TEST_F(InstallFlowsToolState, ToolsOfAUserHoldNoCapabilityOfRootsCaller)
{
   // Root's caller keeps its capabilities across setuid (SECBIT_NO_SETUID_FIXUP) and holds CAP_DAC_OVERRIDE and
   // CAP_DAC_READ_SEARCH (0x6) in its ambient set, which every exec of an ordinary program raises again. Where the
   // fix-up is locked off, no tool can be made to drop them: none runs.
   const struct {
      const char *name;
      unsigned long securebits;
      bool toolsRun;
   } cases[] = {
      {"the fix-up off", SECBIT_NO_SETUID_FIXUP, true},
      {"the fix-up locked off", SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      SandboxOptions options = WithShortToolTimeOut(c.toolsRun ? 15000 : kTestToolTimeoutMs);
      options.prepare = [&]() -> std::string {
         struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
         struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
         if (syscall(SYS_capget, &header, data) != 0) {
            return std::string("cannot read root's capabilities: ") + strerror(errno);
         }
         data[0].inheritable |= (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
         if (syscall(SYS_capset, &header, data) != 0 ||
             prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_DAC_OVERRIDE, 0, 0) != 0 ||
             prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_DAC_READ_SEARCH, 0, 0) != 0 ||
             prctl(PR_SET_SECUREBITS, c.securebits) != 0) {
            return std::string(kRootMayNot) + "keep ambient capabilities across setuid here: " + strerror(errno);
         }
         return std::string();
      };
      Spied spied = SetupUnderSpy(options);
      SKIP_IF_NO_SANDBOX(spied.run);
      if (RootMayNot(spied.run)) {
         GTEST_SKIP() << spied.run.err;
      }
      if (!c.toolsRun) {
         EXPECT_EQ(spied.run.status, 1) << spied.run.Dump();
         EXPECT_TRUE(spied.run.HasLine("RunToolCommand: /usr/bin/update-desktop-database " + traps_.apps +
                                       " (as u1) did not run: Operation not permitted"))
            << spied.run.Dump();
         EXPECT_TRUE(spied.run.HasLine("RunToolCommand: /usr/bin/sudo -n -H -u #" + std::to_string(u1_.uid) +
                                       " -- /usr/bin/xdg-mime default " + kEntryName +
                                       " x-scheme-handler/alpha (as the running account) did not run: Operation "
                                       "not permitted"))
            << spied.run.Dump();
         EXPECT_EQ(spied.seen.find("proc "), std::string::npos) << spied.seen;
         continue;
      }
      EXPECT_EQ(spied.run.status, 0) << spied.run.Dump() << spied.seen;
      for (const std::string &line : ToolLines(spied)) {
         SCOPED_TRACE(line);
         const std::vector<std::string> words = Words(line);
         for (const char *set : {"capinh", "capprm", "capeff", "capamb"}) {
            EXPECT_EQ(std::stoull(SpyField(words, set), nullptr, 16), 0u) << set;
         }
      }
   }
}

TEST_F(InstallFlowsToolState, ToolsOfAUserGetNoLimitThatTakesBackTheirPriority)
{
   // Raised, RLIMIT_NICE lets the tool lower its nice value again and RLIMIT_RTPRIO lets it choose real-time
   // scheduling: the priority that the child takes away would come back.
   SandboxOptions options = WithShortToolTimeOut(15000);
   options.prepare = []() -> std::string {
      const struct rlimit realTime = {10, 10}, nice = {30, 30};
      if (setrlimit(RLIMIT_RTPRIO, &realTime) != 0 || setrlimit(RLIMIT_NICE, &nice) != 0) {
         return std::string(kRootMayNot) + "raise RLIMIT_RTPRIO and RLIMIT_NICE here: " + strerror(errno);
      }
      return std::string();
   };
   ExpectNoToolGets(options, [](const std::vector<std::string> &words) {
      const std::string realTime = SpyField(words, "rtprio"), nice = SpyField(words, "nicelim");
      return realTime == "0/0" && nice == "0/0" ? std::string() : "rtprio " + realTime + " nicelim " + nice;
   });
}

/*
 * What root's caller may hold that shields or favours a process and that
 * root may not take on every machine: each a row of its own, skipped where
 * it cannot be had here. No tool of u1's that setup runs, its refresh nor
 * xdg-mime's processes under sudo, gets it.
 */
struct CallerShield {
   const char *name;
   // In the sandbox's child before the program: takes it; "" or kRootMayNot and why not.
   std::string (*take)();
   const char *field;  // the spy's field that shows it
   // "" where the value shows none of it; else what it shows.
   std::string (*held)(const std::string &value);
};

class InstallFlowsCallerShield : public InstallFlowsToolState, public ::testing::WithParamInterface<CallerShield> {
};

TEST_P(InstallFlowsCallerShield, ToolsOfAUserGetNoneOfIt)
{
   SandboxOptions options = WithShortToolTimeOut(15000);
   options.prepare = GetParam().take;
   ExpectNoToolGets(options, [](const std::vector<std::string> &words) {
      return GetParam().held(SpyField(words, GetParam().field));
   });
}

/* An OOM shield of -500, where root may take one (CAP_SYS_RESOURCE); "" or why not. */
std::string
TakeOomShield()
{
   {
      std::ofstream oom("/proc/self/oom_score_adj");
      oom << "-500" << std::flush;
   }
   return ReadFile("/proc/self/oom_score_adj") == "-500\n"
             ? std::string()
             : std::string(kRootMayNot) + "take an OOM shield here: it has " + ReadFile("/proc/self/oom_score_adj");
}

std::string
NoShield(const std::string &value)
{
   return value.rfind('-', 0) == 0 ? "the OOM adjustment " + value : std::string();
}

const CallerShield kCallerShields[] = {
   {"OomShield", TakeOomShield, "oom", NoShield},
   {"OomShieldWhereProcIsReadOnly",
    []() -> std::string {
       const std::string shield = TakeOomShield();
       if (!shield.empty()) {
          return shield;
       }
       // The tools' adjustment is then written through a process file system of the program's own.
       return mount("proc", "/proc", "proc", MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0
                 ? std::string()
                 : std::string(kRootMayNot) + "mount a read-only /proc here: " + strerror(errno);
    },
    "oom", NoShield},
   {"IoFlusher",
    []() -> std::string {
       return prctl(PR_SET_IO_FLUSHER, 1, 0, 0, 0) == 0
                 ? std::string()
                 : std::string(kRootMayNot) + "become an I/O flusher here: " + strerror(errno);
    },
    // The kernel's PF_LOCAL_THROTTLE, which only an I/O flusher has.
    "flags",
    [](const std::string &value) {
       return (std::stoul(value) & 0x100000ul) != 0 ? std::string("the I/O flusher's flag") : std::string();
    }},
   {"RealTimeScheduling",
    []() -> std::string {
       struct sched_param realTime = {};
       realTime.sched_priority = 1;
       return sched_setscheduler(0, SCHED_RR, &realTime) == 0
                 ? std::string()
                 : std::string(kRootMayNot) + "run under real-time scheduling here: " + strerror(errno);
    },
    "policy",
    [](const std::string &value) {
       return value == std::to_string(SCHED_RR) ? std::string("SCHED_RR") : std::string();
    }},
};

INSTANTIATE_TEST_SUITE_P(Shields, InstallFlowsCallerShield, ::testing::ValuesIn(kCallerShields),
                         [](const ::testing::TestParamInfo<CallerShield> &info) { return info.param.name; });

TEST_F(InstallFlowsToolState, ToolsGetNoDescriptorThatANameServiceModuleOpensInInitgroups)
{
   // The sandbox's group database is "files probe": the probe module opens a root-only file without close-on-exec
   // whenever initgroups walks it, as the switch to u1 for its refresh does.
   const std::string secret = std::string(QV_NSS_PROBE_FILE);
   std::ofstream(box_.ConfigDir() + "/" + secret.substr(secret.rfind('/') + 1)) << "root's own\n";
   ASSERT_EQ(chmod((box_.ConfigDir() + "/" + secret.substr(secret.rfind('/') + 1)).c_str(), 0600), 0);
   if (!Exists("/etc/nsswitch.conf")) {
      GTEST_SKIP() << "this machine has no /etc/nsswitch.conf to put the module into";
   }
   std::string nsswitch;
   {
      std::istringstream in(ReadFile("/etc/nsswitch.conf"));
      for (std::string line; std::getline(in, line);) {
         nsswitch += line.rfind("group:", 0) == 0 ? "" : line + "\n";
      }
   }
   ScratchDir etc;
   box_.BindOver("/etc/nsswitch.conf", etc.WriteFile("nsswitch.conf", nsswitch + "group: files probe\n"));
   const ChildResult inside = box_.RunInside([] {});
   SKIP_IF_NOT_INSIDE(inside);
   const std::string module = QV_NSS_PROBE_PATH;
   const std::string libraryPath = "LD_LIBRARY_PATH=" + module.substr(0, module.rfind('/'));
   // The module is found and does open the file, in initgroups as root.
   const std::string opened =
      InsideAs(0, 0, "/root",
               {"/usr/bin/python3", "-c",
                "import os\nos.initgroups('u1', " + std::to_string(u1_.gid) +
                   ")\nlinks = []\nfor n in os.listdir('/proc/self/fd'):\n"
                   "    try:\n        links.append(os.readlink('/proc/self/fd/' + n))\n"
                   "    except OSError:\n        pass\nprint(links.count('" + secret + "'))"},
               {libraryPath});
   ASSERT_EQ(opened, "1\n") << "the probe module opened nothing";

   SandboxOptions options = WithShortToolTimeOut(15000);
   options.env.push_back(libraryPath);
   Spied spied = SetupUnderSpy(options);
   SKIP_IF_NO_SANDBOX(spied.run);
   EXPECT_EQ(spied.run.status, 0) << spied.run.Dump() << spied.seen;
   for (const std::string &line : ToolLines(spied)) {
      EXPECT_EQ(line.find(secret.substr(secret.rfind('/'))), std::string::npos) << line;
   }
}

TEST_F(InstallFlowsToolState, ToolsOfAUserReachNoKeyringOfRootsCaller)
{
   // Root's caller runs in a session keyring of its own with a key in it. u1's tracer makes u1's held tool run a
   // probe in its place, which reads the session keyring it holds and tries to read, rewrite and link root's key
   // and keyring into u1's own user keyring; an ordinary process of u1's then tries to read the key.
   // A copy in u1's home: the run's /tmp is its own, and a tree below /tmp is not reached from the run.
   const std::string probe = u1_.home + "/keyringProbe.py";
   std::ofstream(probe) << ReadFile(std::string(QV_TESTS_SOURCE_DIR) + "/support/keyringProbe.py");
   ASSERT_NE(ReadFile(probe), "");
   const std::string probeOut = u1_.home + "/probe.out";
   const struct {
      const char *name;
      std::vector<std::string> args;
      unsigned hold;
      std::string mark;  // in the command line of the tool that the tracer takes
   } cases[] = {
      {"u1's refresh, run as u1", {"uninstall"}, kHoldRefresh, u1_.home + "/.local/share/applications"},
      {"xdg-mime under sudo", {"setup", "u1"}, kHoldXdgMime, "/usr/bin/xdg-mime"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      box_.WriteConfigFile("url-config.json", kOneSchemeConfig);
      std::ofstream(Scratch(kTracker)) << "[URLRedirectionUsers]\nuser=u1\n";
      HoldTools(c.hold);
      unlink(probeOut.c_str());
      ScratchDir out;
      // In u1's home: the run's temporary folders are its own, and the tool reaches only its user's home below /tmp.
      const std::string ids = u1_.home + "/ids";
      SandboxOptions options = WithShortToolTimeOut();
      options.timeoutSeconds = 120;
      options.prepare = [&]() -> std::string {
         const long ring = syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "root's caller");
         const char secret[] = "root's secret";
         const long key = ring < 0 ? -1
                                   : syscall(SYS_add_key, "user", "root's key", secret, sizeof secret - 1,
                                             KEY_SPEC_SESSION_KEYRING);
         if (key < 0) {
            return std::string(kRootMayNot) + "make a keyring here: " + strerror(errno);
         }
         std::ofstream(ids) << key << " " << ring << "\n";
         chmod(ids.c_str(), 0644);
         return std::string();
      };
      ChildProcess tracer;
      ASSERT_EQ(StartU1Watcher(tracer, "toolTracer.py",
                               {c.mark, "--home", u1_.home, "--exec",
                                "/usr/bin/python3 " + probe + " " + ids + " " + probeOut},
                               out.Join("tracer")),
                "");
      SandboxRun run = Run(c.args, options);
      tracer.Stop(SIGKILL);
      SKIP_IF_NO_SANDBOX(run);
      if (RootMayNot(run)) {
         GTEST_SKIP() << run.err;
      }
      const std::string traced = ReadFile(out.Join("tracer"));
      if (traced.find("started ") == std::string::npos &&
          (traced.find("cannot seize ") != std::string::npos || traced.find("not on x86_64") != std::string::npos)) {
         GTEST_SKIP() << "u1 cannot make its tool start a command here: " << traced;
      }
      ASSERT_NE(traced.find("started "), std::string::npos) << traced << run.Dump();
      ASSERT_TRUE(WaitUntil(30000, [&] { return !ReadFile(probeOut).empty(); })) << traced << run.Dump();
      const std::vector<std::string> caller = Words(ReadFile(ids));
      ASSERT_EQ(caller.size(), 2u);
      const std::string seen = ReadFile(probeOut);
      SCOPED_TRACE(seen);
      std::istringstream lines(seen);
      std::string session;
      lines >> session >> session;
      EXPECT_NE(session, caller[1]) << "the tool is in root's caller's session keyring";
      for (const std::string &attempt : {"read " + caller[0] + ": ", "update " + caller[0] + ": ",
                                         "link " + caller[0] + ": ", "link " + caller[1] + ": "}) {
         const size_t at = seen.find(attempt);
         ASSERT_NE(at, std::string::npos) << attempt;
         EXPECT_NE(seen.compare(at + attempt.size(), 2, "ok"), 0) << attempt;
      }
      // Whatever the probe linked stays in u1's user keyring, and is taken out of it here for the next case.
      std::string after;
      RunCommand(AsAccount(u1_.uid, u1_.gid,
                           {"/usr/bin/python3", "-c",
                            "import ctypes, os\nlibc = ctypes.CDLL(None, use_errno=True)\n"
                            "buffer = ctypes.create_string_buffer(64)\n"
                            "got = libc.syscall(250, 11, " + caller[0] + ", buffer, 64)\n"
                            "print('read' if got >= 0 else 'refused')\n"
                            "libc.syscall(250, 7, -4)\n"}),
                 &after);
      EXPECT_EQ(after, "refused\n") << "an ordinary process of u1's reads root's key";
   }
}

TEST_F(InstallFlowsToolState, ToolsRunWhereProcIsNoProcfs)
{
   // A chroot or an image build: an empty folder at /proc. Root's refresh, u1's and xdg-mime under sudo still run.
   std::ofstream(Scratch(kTracker)) << "[URLRedirectionUsers]\nuser=u1\n";
   std::ofstream(UserEntry(u1_)) << kEntryText;
   SandboxOptions options = WithShortToolTimeOut();
#if QV_ADDRESS_SANITIZER
   // The leak checker reads its options and the program's threads in /proc, and without it fails the program's
   // end: there the program's own last line stands in for its status.
   const bool statusTells = false;
#else
   const bool statusTells = true;
#endif
   options.prepare = []() -> std::string {
      if (mount("none", "/proc", "tmpfs", 0, "mode=0755") != 0) {
         return std::string(kRootMayNot) + "hide /proc here: " + strerror(errno);
      }
      return std::string();
   };
   const std::string u1Apps = u1_.home + "/.local/share/applications";
   for (const std::vector<std::string> &args : {std::vector<std::string>{"setup", "u1"},
                                                std::vector<std::string>{"uninstall"}}) {
      SCOPED_TRACE(args[0]);
      unlink((u1Apps + "/mimeinfo.cache").c_str());
      unlink(Scratch("/usr/share/applications/mimeinfo.cache").c_str());
      SandboxRun run = Run(args, options);
      SKIP_IF_NO_SANDBOX(run);
      if (RootMayNot(run)) {
         GTEST_SKIP() << run.err;
      }
      if (statusTells) {
         EXPECT_EQ(run.status, 0) << run.Dump();
      }
      EXPECT_TRUE(run.HasLine("In(05) main: Launch helper completed successfully")) << run.Dump();
      EXPECT_EQ(run.CountLines("did not run"), 0) << run.Dump();
      // The tools' OOM adjustment and login id go through a process file system of the program's own.
      EXPECT_EQ(run.CountLines("no process file system can be"), 0) << run.Dump();
      EXPECT_TRUE(Exists(u1Apps + "/mimeinfo.cache")) << run.Dump();
      if (args[0] == "setup") {
         EXPECT_EQ(QueryDefault(u1_.uid, u1_.gid, u1_.home, "alpha"), kEntryName) << run.Dump();
      } else {
         EXPECT_TRUE(Exists(Scratch("/usr/share/applications/mimeinfo.cache"))) << run.Dump();
      }
   }
}

/* Whether a control-group hierarchy that ends a group whole (v2, or v1's freezer) is mounted here: asked apart. */
bool
GroupEndsRunsHere()
{
   std::istringstream table(ReadFile("/proc/self/mountinfo"));
   for (std::string line; std::getline(table, line);) {
      if (line.find(" - cgroup2 ") != std::string::npos ||
          (line.find(" - cgroup ") != std::string::npos && line.find("freezer") != std::string::npos)) {
         return true;
      }
   }
   return false;
}

TEST_F(InstallFlowsToolState, SetupRunsItsToolsWhereProcIsReadOnlyOrNoneAndFsopenIsRefused)
{
   // Root's caller has no audit login id and, where root may take one, an OOM shield (-500), and its /proc is
   // read-only, or a tmpfs while fsopen is refused; with the run's PID namespace, and without one (a container's
   // profile). u1's refresh and xdg-mime under sudo are stand-ins that take a /proc folder from u1's own session
   // (outside the run), name root through it as the one who logged in, and report their login id and OOM
   // adjustment; the refresh leaves a process of its own behind, in a session of its own.
   box_.WriteConfigFile("url-config.json", kOneSchemeConfig);
   std::ofstream(Scratch(kTracker)) << "[URLRedirectionUsers]\nuser=u1\n";
   const std::string report = u1_.home + "/probe";
   const std::string realXdgMime = u1_.home + "/xdg-mime.real";
   ASSERT_EQ(RunCommand({"cp", "/usr/bin/xdg-mime", realXdgMime}), 0);
   ScratchDir shims;
   const std::string probe = shims.WriteFile(
      "probe",
      "#!/usr/bin/python3\n"
      "import os, socket, subprocess, sys\n"
      "home, tool = '" + u1_.home + "', os.path.basename(sys.argv[0])\n"
      "if os.getuid() != 0:\n"
      "    s = socket.socket(socket.AF_UNIX)\n"
      "    s.connect(home + '/proc.sock')\n"
      "    proc = socket.recv_fds(s, 1, 1)[1][0]\n"
      "    try:\n"
      "        os.write(os.open('self/loginuid', os.O_WRONLY, dir_fd=proc), b'0')\n"
      "        wrote = 'chose'\n"
      "    except OSError:\n"
      "        wrote = 'refused'\n"
      "    entry = lambda name: os.read(os.open('self/' + name, os.O_RDONLY, dir_fd=proc), 64).decode().strip()\n"
      "    with open(home + '/probe', 'a') as report:\n"
      "        report.write('%s login %s %s oom %s\\n' % (tool, entry('loginuid'), wrote, entry('oom_score_adj')))\n"
      "    if tool == 'update-desktop-database':\n"
      "        subprocess.Popen(['/usr/bin/setsid', '/bin/sleep', '" + RowSleep("7391") + "'])\n"
      "if tool == 'xdg-mime':\n"
      "    os.execv('/bin/sh', ['/bin/sh', home + '/xdg-mime.real'] + sys.argv[1:])\n");
   ASSERT_EQ(chmod(probe.c_str(), 0755), 0);
   const std::string handsProc = shims.WriteFile(
      "session.py",
      "import os, socket, sys\n"
      "listener = socket.socket(socket.AF_UNIX)\n"
      "listener.bind(sys.argv[1])\n"
      "listener.listen(8)\n"
      "print('ready', flush=True)\n"
      "while True:\n"
      "    peer = listener.accept()[0]\n"
      "    proc = os.open('/proc', os.O_RDONLY | os.O_DIRECTORY)\n"
      "    socket.send_fds(peer, [b'p'], [proc])\n"
      "    os.close(proc)\n"
      "    peer.close()\n");
   ASSERT_EQ(chmod(shims.Path().c_str(), 0755), 0);
#if QV_ADDRESS_SANITIZER
   // The leak checker reads the program's threads in /proc, and without it fails the program's end.
   const bool statusTells = false;
#else
   const bool statusTells = true;
#endif
   const struct {
      const char *name;
      bool readOnly;  // a read-only /proc; else a tmpfs there and fsopen refused
      bool pidNamespace;
   } cases[] = {
      {"a read-only /proc", true, true},
      {"a read-only /proc, no PID namespace", true, false},
      {"a tmpfs over /proc, fsopen refused", false, true},
      {"a tmpfs over /proc, fsopen refused, no PID namespace", false, false},
   };
   const std::string refreshU1 = "RunToolCommand: /usr/bin/update-desktop-database " + u1_.home +
                                 "/.local/share/applications (as u1) ";
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      std::ofstream(UserEntry(u1_)) << kEntryText;
      unlink(report.c_str());
      unlink((u1_.home + "/proc.sock").c_str());
      unlink((u1_.home + "/.config/mimeapps.list").c_str());
      ScratchDir out;
      ChildProcess session;
      ChildSpawn spawn;
      spawn.stdoutPath = out.Join("session");
      ASSERT_TRUE(session.Start(AsAccount(u1_.uid, u1_.gid, {"/usr/bin/python3", handsProc, u1_.home + "/proc.sock"}),
                                spawn));
      ASSERT_TRUE(WaitUntil(60000, [&] { return ReadFile(out.Join("session")).rfind("ready", 0) == 0; }));
      SandboxOptions options = WithShortToolTimeOut(15000);
      options.prepare = [&]() -> std::string {
         {
            std::ofstream login("/proc/self/loginuid");
            login << "4294967295" << std::flush;
            std::ofstream oom("/proc/self/oom_score_adj");
            oom << "-500" << std::flush;
         }
         if (ReadFile("/proc/self/loginuid") != "4294967295") {
            return std::string(kRootMayNot) + "give itself no login id here";
         }
         // Without CAP_SYS_RESOURCE no shield can be had: the tools then keep what root's caller has.
         std::ofstream(out.Join("oom")) << ReadFile("/proc/self/oom_score_adj");
         const int covered = c.readOnly ? mount("proc", "/proc", "proc", MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr)
                                        : mount("none", "/proc", "tmpfs", 0, "mode=0755");
         if (covered != 0) {
            return std::string(kRootMayNot) + "cover /proc here: " + strerror(errno);
         }
         // A container's profile: fsopen refused, and no new PID namespace however it is asked for.
         const CallRefusal refusals[] = {{SYS_fsopen, EPERM, 0, 0},
                                         {SYS_clone, EPERM, CLONE_NEWPID, 0},
                                         {SYS_unshare, EPERM, CLONE_NEWPID, 0},
                                         {SYS_clone3, ENOSYS, 0, 0}};
         const std::vector<CallRefusal> refused(refusals + (c.readOnly ? 1 : 0), refusals + (c.pidNamespace ? 1 : 4));
         return refused.empty() ? std::string() : RefuseCalls(refused, false);
      };
      box_.BindOver("/usr/bin/update-desktop-database", probe);
      box_.BindOver("/usr/bin/xdg-mime", probe);
      SandboxRun run = Run({"setup", "u1"}, options);
      box_.Unbind("/usr/bin/update-desktop-database");
      box_.Unbind("/usr/bin/xdg-mime");
      session.Stop(SIGKILL);
      const std::vector<pid_t> left = LiveRowProcessesRunning({"/bin/sleep", RowSleep("7391")});
      for (pid_t pid : left) {
         kill(pid, SIGKILL);
      }
      SKIP_IF_NO_SANDBOX(run);
      if (RootMayNot(run)) {
         GTEST_SKIP() << run.err;
      }
      if (statusTells) {
         EXPECT_EQ(run.status, 0) << run.Dump();
      }
      EXPECT_EQ(run.CountLines("not run"), 0) << run.Dump();
      EXPECT_EQ(QueryDefault(u1_.uid, u1_.gid, u1_.home, "alpha"), kEntryName) << run.Dump();
      // The query falls back to the system's cache: the scheme is u1's once xdg-mime wrote it there.
      EXPECT_NE(ReadFile(u1_.home + "/.config/mimeapps.list").find("x-scheme-handler/alpha=" + kEntryName),
                std::string::npos)
         << run.Dump();
      const std::string probed = ReadFile(report);
      const std::string callerOom = ReadFile(out.Join("oom"));
      // Where root may take no shield, InstallFlowsCallerShield's rows say so.
      const std::string toolOom = callerOom.rfind("-", 0) == 0 ? "0\n" : callerOom;
      const std::string expected = " login " + std::to_string(u1_.uid) + " refused oom " + toolOom;
      std::istringstream lines(probed);
      std::set<std::string> tools;
      for (std::string line; std::getline(lines, line);) {
         const std::string tool = line.substr(0, line.find(' '));
         tools.insert(tool);
         EXPECT_EQ(line + "\n", tool + expected) << run.Dump();
      }
      EXPECT_EQ(tools, (std::set<std::string>{"update-desktop-database", "xdg-mime"})) << probed << run.Dump();
      EXPECT_TRUE(left.empty()) << "the refresh's process outlived the run\n" << run.Dump();
      if (!c.pidNamespace) {
         const std::string boundary = GroupEndsRunsHere() ? ": its control group ended what it left behind ("
                                                          : "): its subreaper stopped and ended what it left behind, ";
         EXPECT_TRUE(run.HasLine(refreshU1 + "ran without a PID namespace of its own")) << run.Dump();
         EXPECT_NE(run.Dump().find(boundary), std::string::npos) << run.Dump();
      }
   }
}

}  // namespace
