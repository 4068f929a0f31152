/*
 * Runs link-dispatcher (or a piece of a test) in a child with its own mount
 * namespace, where scratch folders stand in place of the program's fixed
 * folders: the configuration folder "/etc/quorvane", the library folder
 * "/usr/lib/quorvane" with the plug-in folder in it, the system's
 * applications folder "/usr/share/applications", the browsers' "/etc/opt"
 * and root's home "/root". The account files ("/etc/passwd", "/etc/group",
 * "/etc/shadow", "/etc/gshadow") are scratch copies too, so accounts that a
 * test adds (useradd -P into the copies) exist only in the child. The fixed
 * paths stay fixed; only the child sees the scratch folders there, and the
 * machine's own folders and accounts never change.
 *
 * The host defaults ("config" in the configuration folder) point
 * "urlRedirLaunchHelper.log.fileName" at a scratch file and leave time
 * stamps and thread names out of the log lines, so a run answers its exit
 * status and its log lines as "In(05) main: ...". HOME is a scratch folder.
 *
 *    RootSandbox box;
 *    box.WriteConfigFile("url-config.json", "{...}");
 *    SandboxRun run = box.Run({LINK_DISPATCHER, "install"});
 *    SKIP_IF_NO_SANDBOX(run);
 *    EXPECT_TRUE(run.HasLine("HandleInstallMode: ERROR - URL redirection disabled"));
 *
 * A fixed folder that does not exist on this machine is made inside the
 * child on an overlay of its nearest existing parent; where overlays are
 * refused it is made for real (empty). Needs root and private mounts; a
 * run that could not be set up says why in whyNotRun.
 */
#ifndef QV_TESTS_SUPPORT_ROOTSANDBOX_H
#define QV_TESTS_SUPPORT_ROOTSANDBOX_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/runInChild.h"
#include "support/scratchDir.h"

struct SandboxRun {
   /* Non-empty when the sandbox could not be made; nothing ran. */
   std::string whyNotRun;
   /* The program's exit status; -1 when it did not exit by itself. */
   int status = -1;
   /* Whether the guard (timeoutSeconds) ended the run: the program, or whatever kept its output open, lasted
    * that long. */
   bool timedOut = false;
   /* The lines of the log file, in order; empty when there is no log file. */
   std::vector<std::string> logLines;
   bool logFileExists = false;
   /* The program's peak resident memory in KiB, the tools it ran included (and the test's image it was forked from). */
   long peakRssKib = 0;
   /* Whether the run had a PID namespace of the test's own (SandboxOptions::pidNamespace). */
   bool inPidNamespace = false;
   /* The answer of SandboxOptions::afterRun. */
   std::string afterRun;
   /* Its standard output and error. */
   std::string out;
   std::string err;

   /* Whether some log line contains text. */
   bool HasLine(const std::string &text) const;
   /* How many log lines contain text. */
   int CountLines(const std::string &text) const;
   /* The log lines that come after the confirmation of the log set-up (the program's own). */
   std::vector<std::string> ProgramLines() const;
   /* The status, every log line and standard error as one text, for failure messages. */
   std::string Dump() const;
};

struct SandboxOptions {
   /* When not empty, the program runs under setpriv with these options ("--reuid=65534"). */
   std::vector<std::string> setpriv;
   /* Start the program with an empty argument vector (argv[0] is the path to execute). */
   bool emptyArgv = false;
   /* "NAME=value" entries added to the program's environment. */
   std::vector<std::string> env;
   /* Written to the program's /proc/self/loginuid before it starts (getlogin's answer); empty: inherited.
    * A machine that refuses it leaves the run not made (whyNotRun). */
   std::string loginUid;
   /* The program's file-creation mask; -1 keeps the test's. */
   int umask = -1;
   /* Runs in the child as root after the sandbox's mounts, just before the program starts: a place of the test's
    * own (a tmpfs over /tmp, a planted link); what it sets in the environment reaches the program. A non-empty
    * answer says what failed; the program then does not run, the status is 79 and the answer is in err. */
   std::function<std::string()> prepare;
   /* Seconds before a run that has not ended is killed (status -1): the guard against a hang. */
   unsigned timeoutSeconds = 60;
   /* Run the program in a PID namespace of the test's own where the machine allows it, whose end (once the
    * program has ended and afterRun has answered) ends whatever the run left there: the guard of a run that may
    * leave a forking tree behind. SandboxRun::inPidNamespace says whether it held. */
   bool pidNamespace = false;
   /* Runs in the child as root once the program has ended, before the PID namespace ends: a look at what the run
    * left. Its answer is in SandboxRun::afterRun. */
   std::function<std::string()> afterRun;
};

/* An account of the sandbox. */
struct SandboxUser {
   std::string name;
   unsigned uid = 0;
   unsigned gid = 0;
   std::string home;
};

class RootSandbox {
public:
   RootSandbox();

   /* Scratch folders that stand in for "/etc/quorvane", "/usr/lib/quorvane" and the plug-in folder. */
   std::string ConfigDir() const;
   std::string LibDir() const;
   std::string PluginDir() const;
   /* ... and for "/usr/share/applications", "/etc/opt" and "/root". */
   std::string ApplicationsDir() const;
   std::string EtcOptDir() const;
   std::string RootHomeDir() const;
   /* The scratch copy of a fixed path (one of the folders above, or below one); "" when it has none. */
   std::string ScratchOf(const std::string &fixedPath) const;

   /*
    * Copies the program and every file of shippedDir into the plug-in
    * folder, as the installation would (the program keeps its file name).
    */
   void InstallProgram(const std::string &program, const std::string &shippedDir) const;

   /*
    * Adds an account (useradd -P into the scratch account files, own group,
    * home under the scratch tree, owned by it, mode 0755). With
    * applicationsFolder its ".local/share/applications" is made too, owned
    * by the account. False (why in *why) when useradd failed.
    */
   bool AddUser(const std::string &name, bool applicationsFolder, SandboxUser &user, std::string *why);
   /* The account alone, with its home at home, which the test makes (in a run's prepare, say) or leaves out. */
   bool AddUserAt(const std::string &name, const std::string &home, SandboxUser &user, std::string *why);

   /* Binds a scratch file over a fixed file (a tool) in every later run. */
   void BindOver(const std::string &fixedPath, const std::string &scratchFile);
   /* Takes back every BindOver of fixedPath. */
   void Unbind(const std::string &fixedPath);
   /* HOME of every run; readable by everyone. */
   std::string HomeDir() const;
   /* The log file that the host defaults name; writable by every user. */
   std::string LogPath() const;

   /* Writes a file into the configuration folder ("url-config.json"). */
   void WriteConfigFile(const std::string &name, const std::string &content) const;
   /* Adds (or replaces) a host default, written into "config" at the next run. */
   void SetHostDefault(const std::string &key, const std::string &value);

   /* Runs argv (argv[0] a path) in the sandbox and waits for it; the log file is emptied first. */
   SandboxRun Run(const std::vector<std::string> &argv, const SandboxOptions &options = SandboxOptions());

   /* Runs body in a child that sees the scratch folders at the fixed places. */
   ChildResult RunInside(const std::function<void()> &body, const ChildOptions &options = ChildOptions());
   /* Why a RunInside child could not run its body; empty when it ran. */
   static std::string WhyNotInside(const ChildResult &result);

private:
   void WriteHostDefaults() const;

   ScratchDir scratch_;
   std::map<std::string, std::string> hostDefaults_;
   std::vector<std::pair<std::string, std::string>> fileBinds_;
};

#define SKIP_IF_NO_SANDBOX(run)                \
   do {                                        \
      if (!(run).whyNotRun.empty()) {          \
         GTEST_SKIP() << (run).whyNotRun;      \
      }                                        \
   } while (0)

/* The same for a RunInside child. */
#define SKIP_IF_NOT_INSIDE(result)                                       \
   do {                                                                  \
      const std::string whyNotInside_ = RootSandbox::WhyNotInside(result); \
      if (!whyNotInside_.empty()) {                                      \
         GTEST_SKIP() << whyNotInside_;                                  \
      }                                                                  \
   } while (0)

#endif
