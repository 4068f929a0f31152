/*
 * Runs programs against scratch copies of fixed system folders and account files, bound over the
 * real paths in a private mount namespace. The constructor lays out the scratch tree; the
 * installing, user, bind and configuration methods then change that tree or the lists kept beside
 * it, and the next run picks the changes up. RunInside writes the host defaults, and its child
 * mounts the folders, then the single files, and calls the body. Run builds arguments and
 * environment around this, and afterwards takes the child's output apart by the tags printed into
 * it and reads the log file.
 */
#include "support/rootSandbox.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/childProcess.h"
#include "support/privilegedTest.h"

extern char **environ;

/* The exit status of a child whose stand-in folders could not be mounted; its stdout holds the reason. */
static const int kNoSandbox = 78;
// Checked together with the exit status, so a program that itself ends with 78 is not taken for a
// sandbox that could not be set up.
static const char kNoSandboxTag[] = "no sandbox: ";
/* The exit status of a run whose prepare step failed. */
static const int kPrepareFailed = 79;

static const char kPluginSubdir[] = "deskhost/KCX/vchan_plugins/urlRedirection";

/* Scratch folder name and the fixed folder it stands in for. */
static const struct {
   const char *scratch;
   const char *fixed;
} kStandIns[] = {
   {"etc", "/etc/quorvane"},
   {"lib", "/usr/lib/quorvane"},
   {"applications", "/usr/share/applications"},
   {"etcopt", "/etc/opt"},
   {"roothome", "/root"},
};

/* The account files that the sandbox copies and binds over the machine's. */
static const char *const kAccountFiles[] = {"passwd", "group", "shadow", "gshadow"};
// Holds an etc folder of its own, so that useradd can take it as a prefix and change the copies
// instead of the machine's files.
static const char kAccountsRoot[] = "accounts";

static void
MakeFolders(const std::string &path, mode_t mode)
{
   // For "/a/b" this makes "/a", then "/a/b"; the search starts at 1 to skip the leading slash.
   // The chmod undoes what the umask took from the mode, and only for folders made here, so
   // existing ones keep theirs.
   for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
      std::string part = path.substr(0, slash);
      if (mkdir(part.c_str(), mode) == 0) {
         chmod(part.c_str(), mode);
      }
      if (slash == std::string::npos) {
         break;
      }
   }
}

static bool
IsFolder(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/*
 * Makes a missing fixed folder visible in this namespace only: an overlay
 * (upper layer on a tmpfs in the scratch tree) over its nearest existing
 * parent takes the new folder. Empty, or the reason it failed.
 */
static std::string
EnsureMountPoint(const std::string &fixed, const std::string &overlayRoot, int index)
{
   if (IsFolder(fixed)) {
      return std::string();
   }
   std::string parent = fixed;
   // Climbs until a folder exists: a missing "/usr/lib/quorvane" gives "/usr/lib". A missing
   // "/root" leaves an empty text, which stands for "/".
   do {
      parent = parent.substr(0, parent.rfind('/'));
   } while (!parent.empty() && !IsFolder(parent));
   if (parent.empty()) {
      parent = "/";
   }
   std::string layer = overlayRoot + "/" + std::to_string(index);
   MakeFolders(layer, 0700);
   bool overlaid = false;
   // The root folder itself is not overlaid. Upper and work folders have to share one file system,
   // hence the single tmpfs for both.
   if (parent != "/" && mount("tmpfs", layer.c_str(), "tmpfs", 0, "mode=0755") == 0) {
      mkdir((layer + "/upper").c_str(), 0755);
      mkdir((layer + "/work").c_str(), 0755);
      std::string data = "lowerdir=" + parent + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work";
      // Mounted over its own lower folder: the old content of parent stays visible, while new
      // entries land in the upper layer.
      overlaid = mount("overlay", parent.c_str(), "overlay", 0, data.c_str()) == 0;
   }
   // Without overlays the folder is made for real; it stays behind, empty.
   MakeFolders(fixed, 0755);
   // MakeFolders reports nothing, so the result is checked here.
   if (!IsFolder(fixed)) {
      return "cannot make " + fixed + (overlaid ? "" : " (no overlay)") + ": " + strerror(errno);
   }
   return std::string();
}

RootSandbox::RootSandbox()
{
   // The runs may be another user's: the tree must be open to them.
   chmod(scratch_.Path().c_str(), 0755);
   for (const auto &standIn : kStandIns) {
      MakeFolders(scratch_.Join(standIn.scratch), 0755);
   }
   chmod(RootHomeDir().c_str(), 0700);
   MakeFolders(PluginDir(), 0755);
   MakeFolders(HomeDir(), 0755);
   MakeFolders(scratch_.Join("homes"), 0755);
   MakeFolders(scratch_.Join(std::string(kAccountsRoot) + "/etc"), 0755);
   for (const char *file : kAccountFiles) {
      std::string copy = scratch_.Join(std::string(kAccountsRoot) + "/etc/" + file);
      std::ifstream in(std::string("/etc/") + file, std::ios::binary);
      // A file that the machine lacks gets no bind, because a bind mount needs an existing target.
      if (in.is_open()) {
         std::ofstream(copy, std::ios::binary) << in.rdbuf();
         fileBinds_.emplace_back(std::string("/etc/") + file, copy);
      }
   }
   // Open to everyone, so that a run under another user can create its log here.
   MakeFolders(scratch_.Join("log"), 0777);
   hostDefaults_["urlRedirLaunchHelper.log.fileName"] = LogPath();
   hostDefaults_["log.useTimeStamps"] = "FALSE";
   hostDefaults_["log.useThreadName"] = "FALSE";
}

std::string RootSandbox::ConfigDir() const { return scratch_.Join("etc"); }
std::string RootSandbox::LibDir() const { return scratch_.Join("lib"); }
std::string RootSandbox::PluginDir() const { return LibDir() + "/" + kPluginSubdir; }
std::string RootSandbox::HomeDir() const { return scratch_.Join("home"); }
std::string RootSandbox::LogPath() const { return scratch_.Join("log/link-dispatcher.log"); }
std::string RootSandbox::ApplicationsDir() const { return scratch_.Join("applications"); }
std::string RootSandbox::EtcOptDir() const { return scratch_.Join("etcopt"); }
std::string RootSandbox::RootHomeDir() const { return scratch_.Join("roothome"); }

std::string
RootSandbox::ScratchOf(const std::string &fixedPath) const
{
   for (const auto &standIn : kStandIns) {
      std::string fixed = standIn.fixed;
      if (fixedPath == fixed || fixedPath.rfind(fixed + "/", 0) == 0) {
         return scratch_.Join(standIn.scratch) + fixedPath.substr(fixed.size());
      }
   }
   return std::string();
}

static void
CopyFile(const std::string &from, const std::string &to, mode_t mode)
{
   std::ifstream in(from, std::ios::binary);
   std::ofstream(to, std::ios::binary | std::ios::trunc) << in.rdbuf();
   // Needed because the umask limits a new file's mode and an overwritten file keeps its old one.
   chmod(to.c_str(), mode);
}

void
RootSandbox::InstallProgram(const std::string &program, const std::string &shippedDir) const
{
   // Without a slash in program, rfind gives npos, and adding 1 wraps to 0, so the whole text is
   // the name.
   CopyFile(program, PluginDir() + "/" + program.substr(program.rfind('/') + 1), 0755);
   for (const std::string &name : DirectoryEntries(shippedDir)) {
      CopyFile(shippedDir + "/" + name, PluginDir() + "/" + name, 0644);
   }
}

/* The passwd line of name in the scratch copy: uid, gid and home. */
static bool
ReadAccount(const std::string &passwdPath, const std::string &name, SandboxUser &user)
{
   std::ifstream in(passwdPath);
   for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::stringstream split(line);
      for (std::string field; std::getline(split, field, ':');) {
         fields.push_back(field);
      }
      // In "ann:x:1001:1001::/h/ann:/bin/sh" the empty fifth field is kept, so the home stays at
      // index 5. Shorter lines are passed over.
      if (fields.size() >= 6 && fields[0] == name) {
         user.name = name;
         user.uid = (unsigned)std::stoul(fields[2]);
         user.gid = (unsigned)std::stoul(fields[3]);
         user.home = fields[5];
         return true;
      }
   }
   return false;
}

bool
RootSandbox::AddUserAt(const std::string &name, const std::string &home, SandboxUser &user, std::string *why)
{
   std::string accounts = scratch_.Join(kAccountsRoot);
   // Works on the scratch copies, so the machine gets no new account. The uid and gid that useradd
   // chose are then read back from the copied passwd file.
   int status = RunCommand({"useradd", "-P", accounts, "-M", "-d", home, "-s", "/bin/sh", "-U", name});
   if (status != 0 || !ReadAccount(accounts + "/etc/passwd", name, user)) {
      if (why != nullptr) {
         *why = "useradd -P for " + name + " gave status " + std::to_string(status);
      }
      return false;
   }
   return true;
}

bool
RootSandbox::AddUser(const std::string &name, bool applicationsFolder, SandboxUser &user, std::string *why)
{
   std::string home = scratch_.Join("homes/" + name);
   if (!AddUserAt(name, home, user, why)) {
      return false;
   }
   std::vector<std::string> folders = {home};
   if (applicationsFolder) {
      // Parents stand before their children, since mkdir makes one level at a time. Each level is
      // listed so that each is given to the user.
      folders.insert(folders.end(), {home + "/.local", home + "/.local/share", home + "/.local/share/applications"});
   }
   for (const std::string &folder : folders) {
      mkdir(folder.c_str(), 0755);
      chmod(folder.c_str(), 0755);
      if (chown(folder.c_str(), user.uid, user.gid) != 0) {
         if (why != nullptr) {
            *why = "cannot give " + folder + " to " + name + ": " + strerror(errno);
         }
         return false;
      }
   }
   return true;
}

// Only notes the bind; it is mounted at the next RunInside. When a path is noted twice, the later
// mount lies on top and wins.
void
RootSandbox::BindOver(const std::string &fixedPath, const std::string &scratchFile)
{
   fileBinds_.emplace_back(fixedPath, scratchFile);
}

// Drops all binds of the path, including those the constructor noted for the account files, so
// later runs see the machine's own file again.
void
RootSandbox::Unbind(const std::string &fixedPath)
{
   for (auto it = fileBinds_.begin(); it != fileBinds_.end();) {
      it = it->first == fixedPath ? fileBinds_.erase(it) : it + 1;
   }
}

void
RootSandbox::WriteConfigFile(const std::string &name, const std::string &content) const
{
   scratch_.WriteFile("etc/" + name, content);
}

void
RootSandbox::SetHostDefault(const std::string &key, const std::string &value)
{
   hostDefaults_[key] = value;
}

// Replaces the file "config" at each RunInside, so text put there with WriteConfigFile does not
// last; values belong in SetHostDefault.
void
RootSandbox::WriteHostDefaults() const
{
   std::string text;
   for (const auto &entry : hostDefaults_) {
      text += entry.first + " = \"" + entry.second + "\"\n";
   }
   WriteConfigFile("config", text);
}

ChildResult
RootSandbox::RunInside(const std::function<void()> &body, const ChildOptions &options)
{
   WriteHostDefaults();
   std::string overlayRoot = scratch_.Join("overlays");
   return RunInPrivateMounts([&] {
      int index = 0;
      for (const auto &standIn : kStandIns) {
         std::string reason = EnsureMountPoint(standIn.fixed, overlayRoot, index++);
         std::string source = scratch_.Join(standIn.scratch);
         if (reason.empty() && mount(source.c_str(), standIn.fixed, nullptr, MS_BIND, nullptr) != 0) {
            reason = std::string("binding ") + source + " over " + standIn.fixed + ": " + strerror(errno);
         }
         if (!reason.empty()) {
            printf("%s%s", kNoSandboxTag, reason.c_str());
            fflush(stdout);
            _exit(kNoSandbox);
         }
      }
      for (const auto &bind : fileBinds_) {
         if (mount(bind.second.c_str(), bind.first.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            printf("%sbinding %s over %s: %s", kNoSandboxTag, bind.second.c_str(), bind.first.c_str(),
                   strerror(errno));
            // _exit does not flush stdio, so without this the reason would be lost.
            fflush(stdout);
            _exit(kNoSandbox);
         }
      }
      body();
   }, options);
}

// Empty when the sandbox was set up, even if the program or the prepare step failed; otherwise the
// text says what was missing.
std::string
RootSandbox::WhyNotInside(const ChildResult &result)
{
   std::string why = WhyNoPrivateMounts(result);
   if (why.empty() && result.exited && result.exitStatus == kNoSandbox && result.out.rfind(kNoSandboxTag, 0) == 0) {
      why = result.out;
   }
   return why;
}

// The pointers lead into texts, which must stay alive and unchanged until execve. The closing null
// is there even for an empty list.
static std::vector<char *>
CStrings(std::vector<std::string> &texts)
{
   std::vector<char *> pointers;
   for (std::string &text : texts) {
      pointers.push_back(&text[0]);
   }
   pointers.push_back(nullptr);
   return pointers;
}

// Only HOME is replaced. The extra entries are appended without a check for names already present.
static std::vector<std::string>
RunEnvironment(const std::string &home, const std::vector<std::string> &extra)
{
   std::vector<std::string> env;
   for (char **entry = environ; *entry != nullptr; entry++) {
      if (strncmp(*entry, "HOME=", 5) != 0) {
         env.push_back(*entry);
      }
   }
   env.push_back("HOME=" + home);
   env.insert(env.end(), extra.begin(), extra.end());
   return env;
}

// Run searches the whole output for these tags; the control characters set them apart from
// ordinary text.
static const char kInNamespaceTag[] = "\001in-pid-namespace\001";
static const char kAfterRunTag[] = "\001after-run\001";

/*
 * In the sandbox's child: runs the program as a child of a process that
 * outlives it, the init of a new PID namespace where the machine allows it,
 * then the afterRun look; ends with the program's exit status (the
 * namespace with it). Never returns.
 */
[[noreturn]] static void
RunAndLook(const std::string &path, std::vector<char *> &argPointers, std::vector<char *> &envPointers,
           const SandboxOptions &options)
{
   // Text still in the buffer would be copied by fork and could be printed twice.
   fflush(stdout);
   bool inNamespace = options.pidNamespace && unshare(CLONE_NEWPID) == 0;
   // unshare leaves the caller in its old PID namespace; only its next child enters the new one,
   // as process 1. Without a namespace, init is 0 and this process carries on in that role itself.
   pid_t init = inNamespace ? fork() : 0;
   if (init > 0) {
      int status = 0;
      while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
      }
      // Passes the exit status on; a death by signal becomes 126.
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
   }
   if (inNamespace) {
      // The guard of the run: it goes with the sandbox's child, whatever ends that.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      printf("%s", kInNamespaceTag);
      fflush(stdout);
   }
   // Forked once more so that this process is still there for the look after the program has
   // ended. When it is process 1, its own exit then ends whatever the program left running.
   pid_t program = fork();
   if (program == 0) {
      execve(path.c_str(), argPointers.data(), envPointers.data());
      fprintf(stderr, "cannot run %s: %s\n", path.c_str(), strerror(errno));
      _exit(127);
   }
   int status = 0;
   while (program > 0 && waitpid(program, &status, 0) < 0 && errno == EINTR) {
   }
   if (options.afterRun) {
      printf("%s%s", kAfterRunTag, options.afterRun().c_str());
      fflush(stdout);
   }
   _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
}

SandboxRun
RootSandbox::Run(const std::vector<std::string> &argv, const SandboxOptions &options)
{
   // Removes the log of an earlier run, so that the lines read at the end belong to this one.
   unlink(LogPath().c_str());
   std::vector<std::string> env = RunEnvironment(HomeDir(), options.env);
   std::vector<std::string> args;
   // An empty argv throws here, even with emptyArgv, since the path to execute is taken from it.
   std::string path = argv.at(0);
   if (!options.setpriv.empty()) {
      path = "/usr/bin/setpriv";
      args.push_back("setpriv");
      args.insert(args.end(), options.setpriv.begin(), options.setpriv.end());
      args.push_back("--");
   }
   // With setpriv {"--reuid=5"} and argv {"/p/x", "u"} the list reads: setpriv --reuid=5 -- /p/x
   // u. With emptyArgv and no setpriv it stays empty, and the program starts without even its own
   // name.
   if (!options.emptyArgv) {
      args.insert(args.end(), argv.begin(), argv.end());
   }

   ChildOptions childOptions;
   childOptions.timeoutSeconds = options.timeoutSeconds;
   ChildResult child = RunInside([&] {
      if (!options.loginUid.empty()) {
         std::ofstream loginUid("/proc/self/loginuid");
         loginUid << options.loginUid;
         // The stream buffers the text, so a refusal by the kernel may show only once it is
         // closed.
         loginUid.close();
         if (loginUid.fail()) {
            printf("%scannot set the login uid to %s", kNoSandboxTag, options.loginUid.c_str());
            fflush(stdout);
            _exit(kNoSandbox);
         }
      }
      if (options.prepare) {
         std::string failed = options.prepare();
         if (!failed.empty()) {
            fprintf(stderr, "preparing the run: %s\n", failed.c_str());
            _exit(kPrepareFailed);
         }
         // What the step set in the environment reaches the program too.
         env = RunEnvironment(HomeDir(), options.env);
      }
      // Comes after the prepare step, whose files are therefore not affected; a negative value
      // keeps the inherited mask.
      if (options.umask >= 0) {
         umask((mode_t)options.umask);
      }
      // Taken only now, because the new environment assigned above would leave earlier pointers
      // dangling.
      std::vector<char *> argPointers = CStrings(args);
      std::vector<char *> envPointers = CStrings(env);
      if (options.pidNamespace || options.afterRun) {
         RunAndLook(path, argPointers, envPointers, options);
      }
      execve(path.c_str(), argPointers.data(), envPointers.data());
      fprintf(stderr, "cannot run %s: %s\n", path.c_str(), strerror(errno));
      _exit(127);
   }, childOptions);

   SandboxRun run;
   run.whyNotRun = WhyNotInside(child);
   // -1 stands for a child that did not exit by itself.
   run.status = child.exited ? child.exitStatus : -1;
   run.timedOut = child.timedOut;
   run.peakRssKib = child.peakRssKib;
   run.out = child.out;
   run.err = child.err;
   // The namespace tag is cut out first, then everything from the after-run tag on moves to
   // afterRun. What remains in out is the text printed before the look.
   for (const char *tag : {kInNamespaceTag, kAfterRunTag}) {
      size_t at = run.out.find(tag);
      if (at == std::string::npos) {
         continue;
      }
      if (tag == kInNamespaceTag) {
         run.inPidNamespace = true;
         run.out.erase(at, strlen(tag));
      } else {
         run.afterRun = run.out.substr(at + strlen(tag));
         run.out.erase(at);
      }
   }
   std::ifstream log(LogPath());
   run.logFileExists = log.is_open();
   for (std::string line; std::getline(log, line);) {
      run.logLines.push_back(line);
   }
   return run;
}

bool
SandboxRun::HasLine(const std::string &text) const
{
   return CountLines(text) > 0;
}

int
SandboxRun::CountLines(const std::string &text) const
{
   int count = 0;
   for (const std::string &line : logLines) {
      // Counts lines, not matches: a line holding the text twice adds 1.
      count += line.find(text) != std::string::npos ? 1 : 0;
   }
   return count;
}

std::vector<std::string>
SandboxRun::ProgramLines() const
{
   std::vector<std::string> lines;
   bool started = false;
   for (const std::string &line : logLines) {
      if (started) {
         lines.push_back(line);
      }
      // Set after the check above, so the marker line itself is left out. A log without the marker
      // gives an empty list.
      started = started || line.find("Logging initialized for component:") != std::string::npos;
   }
   return lines;
}

std::string
SandboxRun::Dump() const
{
   std::string text = "status " + std::to_string(status) + "\n";
   for (const std::string &line : logLines) {
      text += line + "\n";
   }
   // Standard output is not part of the text; only the status, the log lines and stderr are.
   return text + err;
}
