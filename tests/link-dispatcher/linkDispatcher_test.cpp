/*
 * The program itself, run in a sandbox with scratch folders over its fixed
 * ones: exit status and log lines for its arguments, users and settings.
 */
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/privilegedTest.h"
#include "support/rootSandbox.h"

namespace {

// The build supplies this path. It is passed as the program's own name and comes back in the usage
// line, so the run and the expected text share one constant.
const std::string kProgram = QV_LINK_DISPATCHER_PATH;
// The two settings differ only in "enabled", a string and not a number. The protocol list is empty
// in both, so a test that swaps them turns on that switch alone.
const char kEnabled[] = "{\"data\":{\"host\":\"Linux\",\"origin\":\"Agent\",\"enabled\":\"1\",\"protocols\":[]}}";
const char kDisabled[] = "{\"data\":{\"host\":\"Linux\",\"origin\":\"Agent\",\"enabled\":\"0\",\"protocols\":[]}}";
/* Status that a row does not pin: a row that reaches a handler pins only that it did. */
const int kAnyStatus = -2;

std::string
Dump(const SandboxRun &run)
{
   return run.Dump();
}

// Puts the program in front of the given arguments: {"install"} becomes {kProgram, "install"}, and
// an empty list becomes the program alone. The list is taken by value, so the table rows stay as
// they are.
std::vector<std::string>
Args(std::vector<std::string> rest)
{
   rest.insert(rest.begin(), kProgram);
   return rest;
}

// Each row needs its own line plus the start and shutdown lines, so a refused call must also pass
// through the end of logging. The rows hold fragments of lines: "HandleInstallMode: " is enough to
// show which handler was reached.
TEST(LinkDispatcher, ArgumentsChooseTheModeAndItsLine)
{
   const struct {
      const char *name;
      std::vector<std::string> args;  // after the program's path
      bool emptyArgv;
      int status;
      std::string line;
   } cases[] = {
      // The kernel hands an empty vector over as one empty argument: still no program name.
      {"no arguments at all", {}, true, 1, "Er(02) main: ERROR - Usage: program <install|uninstall|redirect> [url]"},
      {"program only", {}, false, 1, "Er(02) main: ERROR - Usage: " + kProgram + " <install|uninstall|redirect> [url]"},
      {"blanks around install", {" install\t"}, false, kAnyStatus, "HandleInstallMode: "},
      {"capital Install", {"Install"}, false, 1,
       "Er(02) main: ERROR - Invalid mode 'Install'. Valid modes: install, uninstall, redirect"},
      {"setup without user", {"setup"}, false, 1, "Er(02) main: ERROR - SETUP mode requires user argument"},
      {"redirect without URL", {"redirect"}, false, 1, "Er(02) main: ERROR - Redirect mode requires URL argument"},
      {"redirect with empty URL", {"redirect", ""}, false, kAnyStatus, "HandleRedirectMode: "},
      {"setup with extra arguments", {"setup", "alice", "bob"}, false, kAnyStatus,
       "SetupForLoggedInUserForApplicationFlow: "},
      {"uninstall with extra arguments", {"uninstall", "x"}, false, 0,
       "In(05) HandleUninstallMode: Uninstallation completed"},
      {"invalid mode with extra arguments", {"x", "y"}, false, 1, "main: ERROR - Invalid mode 'x'."},
   };
   RootSandbox box;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      SandboxOptions options;
      options.emptyArgv = c.emptyArgv;
      SandboxRun run = box.Run(Args(c.args), options);
      // Stands before the checks, because without a sandbox there is no run of the program to
      // judge.
      SKIP_IF_NO_SANDBOX(run);
      if (c.status != kAnyStatus) {
         EXPECT_EQ(run.status, c.status) << Dump(run);
      }
      EXPECT_TRUE(run.HasLine(c.line)) << Dump(run);
      EXPECT_TRUE(run.HasLine("In(05) main: Launch helper started (args: ")) << Dump(run);
      EXPECT_TRUE(run.HasLine("Shutting down logging for URL redirection component")) << Dump(run);
   }
}

// Pins the complete log of one refused call, in order. The count of 3 takes in the program, the
// mode and the ignored word. Blanks around the mode are trimmed but its capital stays, so "
// Install  " is reported as 'Install' and refused.
TEST(LinkDispatcher, EndToEndLinesOfAnInvalidMode)
{
   RootSandbox box;
   SandboxRun run = box.Run(Args({"  Install  ", "ignored"}));
   SKIP_IF_NO_SANDBOX(run);
   EXPECT_EQ(run.status, 1);
   const std::vector<std::string> expected = {
      "In(05) main: Launch helper started (args: 3), Process info - PID: ",
      "In(05) main: Sub command received: 'Install'",
      "Er(02) main: ERROR - Invalid mode 'Install'. Valid modes: install, uninstall, redirect",
      "Er(02) main: Launch helper completed with errors",
      "In(05) Shutting down logging for URL redirection component",
   };
   std::vector<std::string> lines = run.ProgramLines();
   // Has to stop the test on a mismatch, since the loop indexes both lists with the same i and the
   // last check reads lines[0].
   ASSERT_EQ(lines.size(), expected.size()) << Dump(run);
   for (size_t i = 0; i < lines.size(); i++) {
      // A search from the end limited to position 0 matches only at the start of the line. The
      // first line goes on with a process id that no fixed text could match.
      EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
   }
   EXPECT_NE(lines[0].find(", Name: link-dispatcher"), std::string::npos) << lines[0];
}

// The configuration enables redirection, so a refusal here comes from the user check and not from
// the switch. The three lines that must be missing show that neither an install nor a cleanup flow
// was entered.
TEST(LinkDispatcher, RootModesRefuseAnotherRealUserBeforeAnyFlow)
{
   const struct {
      std::vector<std::string> args;
      // With setpriv, --reuid changes the real and the effective user together, while --ruid
      // changes the real one and leaves the effective user root.
      std::string setpriv;
      std::string line;
   } cases[] = {
      {{"install"}, "--reuid=65534", "Er(02) HandleInstallMode: ERROR - Root privileges required for installation"},
      {{"setup", "alice"}, "--reuid=65534",
       "Er(02) SetupForLoggedInUserForApplicationFlow: ERROR - Root privileges required for installation"},
      {{"uninstall"}, "--reuid=65534",
       "Er(02) HandleUninstallMode: ERROR - Root privileges required for uninstallation"},
      // Effective root with another real user (a set-uid copy) is refused too.
      {{"install"}, "--ruid=65534", "Er(02) HandleInstallMode: ERROR - Root privileges required for installation"},
      {{"uninstall"}, "--ruid=65534",
       "Er(02) HandleUninstallMode: ERROR - Root privileges required for uninstallation"},
   };
   RootSandbox box;
   box.WriteConfigFile("url-config.json", kEnabled);
   for (const auto &c : cases) {
      SCOPED_TRACE(c.args[0] + " " + c.setpriv);
      SandboxOptions options;
      options.setpriv = {c.setpriv};
      SandboxRun run = box.Run(Args(c.args), options);
      SKIP_IF_NO_SANDBOX(run);
      EXPECT_EQ(run.status, 1) << Dump(run);
      EXPECT_TRUE(run.HasLine(c.line)) << Dump(run);
      EXPECT_FALSE(run.HasLine("URL redirection handler")) << Dump(run);
      EXPECT_FALSE(run.HasLine("SetupDesktopEntryAndRegisterHandler")) << Dump(run);
      EXPECT_FALSE(run.HasLine("CleanupURLRedirectionFiles")) << Dump(run);
   }
}

// Checks the same two lines in every row with opposite expectations: either the refusal or the
// start of the flow must appear, never both. A missing configuration file counts as disabled.
TEST(LinkDispatcher, InstallAndSetupNeedRedirectionEnabled)
{
   const struct {
      const char *name;
      const char *config;  // null: no configuration file
      std::vector<std::string> args;
      const char *handler;
      bool reachesFlow;
   } cases[] = {
      {"install without configuration", nullptr, {"install"}, "HandleInstallMode", false},
      {"install disabled", kDisabled, {"install"}, "HandleInstallMode", false},
      {"setup disabled", kDisabled, {"setup", "alice"}, "SetupForLoggedInUserForApplicationFlow", false},
      {"install enabled", kEnabled, {"install"}, "HandleInstallMode", true},
      {"setup enabled", kEnabled, {"setup", "alice"}, "SetupForLoggedInUserForApplicationFlow", true},
   };
   RootSandbox box;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // The sandbox is shared by the rows, so the file of the row before has to go first. In the
      // first row there may be nothing to remove, and that failure does not matter.
      unlink((box.ConfigDir() + "/url-config.json").c_str());
      if (c.config != nullptr) {
         box.WriteConfigFile("url-config.json", c.config);
      }
      SandboxRun run = box.Run(Args(c.args));
      SKIP_IF_NO_SANDBOX(run);
      const std::string handler = c.handler;
      const std::string disabled = "Er(02) " + handler + ": ERROR - URL redirection disabled in configuration";
      EXPECT_EQ(run.HasLine(disabled), !c.reachesFlow) << Dump(run);
      EXPECT_EQ(run.HasLine("In(05) " + handler + ": Installing URL redirection handler"), c.reachesFlow) << Dump(run);
      // The status is pinned only for refusals; an enabled row claims no more than that the flow
      // was entered.
      if (!c.reachesFlow) {
         EXPECT_EQ(run.status, 1);
      }
   }
}

// A file that cannot be opened reads as an empty string, so a search for text in it fails just as
// in a file without that text.
std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The user's file names another log and the level "verbose". The numbers tell the runs apart: 5 is
// the level with that file left unread, 6 is what "verbose" gives. Only the redirect run of uid
// 65534 may show 6.
TEST(LinkDispatcher, UserSettingsCountForTheUserButNotForRoot)
{
   RootSandbox box;
   const std::string userLog = box.LogPath() + ".user";
   mkdir((box.HomeDir() + "/.quorvane").c_str(), 0755);
   std::ofstream(box.HomeDir() + "/.quorvane/config")
      << "urlRedirLaunchHelper.log.fileName = \"" << userLog << "\"\n"
      << "urlRedirLaunchHelper.logLevel = \"verbose\"\n";

   SandboxRun install = box.Run(Args({"install"}));
   SKIP_IF_NO_SANDBOX(install);
   EXPECT_TRUE(install.HasLine("Logging initialized for component: urlRedirLaunchHelper with level: 5"))
      << Dump(install);
   EXPECT_NE(access(userLog.c_str(), F_OK), 0) << "root wrote where the user's settings said";

   // A root mode asked for by another user does not read that user's files either.
   SandboxOptions nobody;
   // The supplementary groups are dropped as well, so the run keeps no group rights of root's.
   nobody.setpriv = {"--reuid=65534", "--regid=65534", "--clear-groups"};
   SandboxRun uninstall = box.Run(Args({"uninstall"}), nobody);
   EXPECT_TRUE(uninstall.HasLine("Root privileges required for uninstallation")) << Dump(uninstall);
   // Must come before the redirect run, which creates this very file.
   EXPECT_NE(access(userLog.c_str(), F_OK), 0);

   SandboxRun redirect = box.Run(Args({"redirect", "https://example.com/"}), nobody);
   EXPECT_FALSE(redirect.logFileExists) << Dump(redirect);
   std::string text = ReadFile(userLog);
   EXPECT_NE(text.find("Logging initialized for component: urlRedirLaunchHelper with level: 6"), std::string::npos)
      << text << redirect.err;
   EXPECT_NE(text.find("main: Sub command received: 'redirect'"), std::string::npos) << text;
}

// The mode "Install" is used because one refused run logs both an In(05) and an Er(02) line. At
// "warn" and "error" the first disappears and the second stays. An unknown word such as "loud"
// gives 5, and "debug" gives a higher number than "trivia".
TEST(LinkDispatcher, LevelWordSetsTheFileLevelAndTheConfirmedNumber)
{
   const struct {
      const char *word;
      const char *confirmation;  // null: the info line itself is below the file level
      bool infoLines;
   } cases[] = {
      {"trivia", "with level: 7", true},
      {"debug", "with level: 8", true},
      {"verbose", "with level: 6", true},
      {"loud", "with level: 5", true},
      {"warn", nullptr, false},
      {"error", nullptr, false},
   };
   RootSandbox box;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.word);
      box.SetHostDefault("urlRedirLaunchHelper.logLevel", c.word);
      SandboxRun run = box.Run(Args({"Install"}));
      SKIP_IF_NO_SANDBOX(run);
      EXPECT_EQ(run.status, 1);
      if (c.confirmation != nullptr) {
         EXPECT_TRUE(run.HasLine(std::string("Logging initialized for component: urlRedirLaunchHelper ") +
                                 c.confirmation))
            << Dump(run);
      }
      EXPECT_EQ(run.HasLine("In(05) main: Sub command received: 'Install'"), c.infoLines) << Dump(run);
      EXPECT_TRUE(run.HasLine("Er(02) main: ERROR - Invalid mode 'Install'.")) << Dump(run);
   }
}

// A path that leads through a regular file cannot be opened even by root, whom permission bits
// would not stop. Uninstall otherwise ends with status 0, as the argument table shows, so the 1
// here comes from the log.
TEST(LinkDispatcher, NoLogFileMeansStatusOneAndNothingLogged)
{
   RootSandbox box;
   const std::string regular = box.LogPath() + ".file";
   std::ofstream(regular) << "a regular file\n";
   box.SetHostDefault("urlRedirLaunchHelper.log.fileName", regular + "/inside.log");
   SandboxRun run = box.Run(Args({"uninstall"}));
   SKIP_IF_NO_SANDBOX(run);
   EXPECT_EQ(run.status, 1);
   // The file in the way must be neither replaced nor written to.
   EXPECT_EQ(ReadFile(regular), "a regular file\n");
   EXPECT_EQ(run.out, "");
   EXPECT_EQ(run.err, "");
}

/*
 * Another user, uid 65534, who owns the folder above a folder of root's and
 * swaps that folder with a link to target, back and forth as fast as it can,
 * so that a name checked at one moment may be the link at the next. Stopped
 * by its process id when the object goes.
 */
class FolderSwapper {
public:
   // Returns once the child has reported over the pipe or failed to. If the pipe or the fork
   // fails, Ready() stays false, so callers must ask it before relying on the swaps.
   FolderSwapper(const std::string &folder, const std::string &target)
   {
      int ready[2];
      if (pipe(ready) != 0) {
         return;
      }
      pid_ = fork();
      if (pid_ == 0) {
         close(ready[0]);
         Swap(folder, target, ready[1]);
      }
      // With the parent's write end closed, a child that exits early leaves an end of file: the
      // poll wakes, the read gives 0 bytes instead of 1, and no one waits out the 30 seconds.
      close(ready[1]);
      struct pollfd wait = {ready[0], POLLIN, 0};
      char byte = 0;
      ready_ = pid_ > 0 && poll(&wait, 1, 30000) == 1 && read(ready[0], &byte, 1) == 1;
      close(ready[0]);
   }
   ~FolderSwapper()
   {
      // The check matters beyond tidiness: kill with -1 would signal every process the caller may
      // reach. Waiting for the child afterwards ensures that no swap happens once the destructor
      // has returned.
      if (pid_ > 0) {
         kill(pid_, SIGKILL);
         waitpid(pid_, nullptr, 0);
      }
   }
   bool Ready() const { return ready_; }

private:
   // Groups are dropped before the user, because after setresuid the process may no longer change
   // them. The link is made under the new user, and the ready byte goes last, so it vouches for
   // all the steps before it.
   [[noreturn]] static void Swap(const std::string &folder, const std::string &target, int readyFd)
   {
      const gid_t other = 65534;
      std::string link = folder + ".link";
      if (setgroups(0, nullptr) != 0 || setresgid(other, other, other) != 0 || setresuid(other, other, other) != 0 ||
          symlink(target.c_str(), link.c_str()) != 0 || write(readyFd, "r", 1) != 1) {
         _exit(1);
      }
      for (;;) {
         // One atomic exchange of the two names: the folder's name is always either the folder or the link.
         renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
         // Gives other processes a turn between swaps, so the program under test gets on even on a
         // single core.
         sched_yield();
      }
   }

   pid_t pid_ = -1;
   bool ready_ = false;
};

/* Guards the runs below against a hang only: each run takes about a second on a busy machine. */
const unsigned kRunsDeadlineSeconds = 240;

/* Runs the program runs times, one after another, with TMPDIR set; their process ids. */
std::vector<pid_t>
RunRepeatedly(RootSandbox &box, const std::vector<std::string> &argv, const std::string &tmpDir, int runs,
              std::string *why)
{
   // The runs happen in a child inside the sandbox, whose only way back is its output: one process
   // id per line, parsed below.
   ChildResult r = box.RunInside([&] {
      // The pointer arrays refer into these strings, so the vectors must neither grow nor go away
      // before execve.
      std::vector<std::string> env = {"TMPDIR=" + tmpDir, "HOME=" + box.HomeDir(), "PATH=/usr/bin:/bin"};
      std::vector<char *> envp;
      for (std::string &entry : env) {
         envp.push_back(&entry[0]);
      }
      envp.push_back(nullptr);
      std::vector<std::string> args = argv;
      std::vector<char *> argp;
      for (std::string &arg : args) {
         argp.push_back(&arg[0]);
      }
      argp.push_back(nullptr);
      for (int i = 0; i < runs; i++) {
         fflush(stdout);
         pid_t pid = fork();
         if (pid == 0) {
            int devNull = open("/dev/null", O_WRONLY);
            // The program's own output must stay out of the list of ids, where a single word would
            // end the parsing early.
            dup2(devNull, STDOUT_FILENO);
            execve(argp[0], argp.data(), envp.data());
            _exit(127);
         }
         // Keeps the runs strictly one after another. The exit status is dropped; an id is listed
         // however its run ended.
         waitpid(pid, nullptr, 0);
         printf("%d\n", (int)pid);
      }
   }, ChildOptions{false, kRunsDeadlineSeconds});
   *why = RootSandbox::WhyNotInside(r);
   std::vector<pid_t> pids;
   std::istringstream lines(r.out);
   for (int pid; lines >> pid;) {
      pids.push_back(pid);
   }
   return pids;
}

TEST(LinkDispatcher, ARootRunWithAnotherUsersTmpdirWritesItsLogOnlyIntoTheFolderItChecked)
{
   // Giving a folder to uid 65534 and changing to that user both need root.
   SKIP_UNLESS_ROOT();
   const int kRuns = 20;
   RootSandbox box;
   // No log path: the log takes its generated name in the safe temporary folder under TMPDIR (as with sudo -E).
   box.SetHostDefault("urlRedirLaunchHelper.log.fileName", "");
   ScratchDir dir;
   // The swapping user has to pass through this folder to reach its own.
   ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
   std::string userTmp = dir.Join("usertmp");
   std::string rootOnly = dir.Join("rootonly");
   ASSERT_EQ(mkdir(userTmp.c_str(), 0755), 0);
   ASSERT_EQ(chown(userTmp.c_str(), 65534, 65534), 0);
   ASSERT_EQ(mkdir(rootOnly.c_str(), 0700), 0);
   // Root's safe folder from an earlier run; the user swaps it for a link to a folder only root may write.
   std::string safeFolder = userTmp + "/quorvane-root";
   // Owned by root but lying in the user's folder, whose owner may rename it without any right to
   // its contents.
   ASSERT_EQ(mkdir(safeFolder.c_str(), 0700), 0);

   std::string why;
   std::vector<pid_t> runs;
   {
      FolderSwapper user(safeFolder, rootOnly);
      ASSERT_TRUE(user.Ready()) << "the other user's process did not start swapping " << safeFolder;
      // "racing" is no valid mode, so each run sets up its log, refuses and ends.
      runs = RunRepeatedly(box, Args({"racing"}), userTmp, kRuns, &why);
   }
   if (!why.empty()) {
      GTEST_SKIP() << why;
   }
   ASSERT_EQ(runs.size(), (size_t)kRuns);
   // The user has stopped: the folders stay where they are while they are looked at.

   EXPECT_EQ(DirectoryEntries(rootOnly), std::set<std::string>()) << "root's log was sent into " << rootOnly;
   int logged = 0;
   // The last swap may have left root's folder under its own name or under the ".link" one, so the
   // search covers all of the user's folder. The dash keeps ids apart: "-711.log" does not match a
   // log ending in "-4711.log".
   for (pid_t pid : runs) {
      logged += FindFileBelow(userTmp, "-" + std::to_string(pid) + ".log").empty() ? 0 : 1;
   }
   // An empty rootOnly alone would also be seen if the runs logged nowhere, so every one of the 20
   // must have left its log.
   EXPECT_EQ(logged, kRuns) << "runs whose log is below " << userTmp;
}

}  // namespace
