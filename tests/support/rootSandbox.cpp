#include "support/rootSandbox.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/privilegedTest.h"

extern char **environ;

/* The exit status of a child whose stand-in folders could not be mounted; its stdout holds the reason. */
static const int kNoSandbox = 78;
static const char kNoSandboxTag[] = "no sandbox: ";

static const char kPluginSubdir[] = "deskhost/KCX/vchan_plugins/urlRedirection";

/* Scratch folder name and the fixed folder it stands in for. */
static const struct {
   const char *scratch;
   const char *fixed;
} kStandIns[] = {
   {"etc", "/etc/quorvane"},
   {"lib", "/usr/lib/quorvane"},
};

static void
MakeFolders(const std::string &path, mode_t mode)
{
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
   do {
      parent = parent.substr(0, parent.rfind('/'));
   } while (!parent.empty() && !IsFolder(parent));
   if (parent.empty()) {
      parent = "/";
   }
   std::string layer = overlayRoot + "/" + std::to_string(index);
   MakeFolders(layer, 0700);
   bool overlaid = false;
   if (parent != "/" && mount("tmpfs", layer.c_str(), "tmpfs", 0, "mode=0755") == 0) {
      mkdir((layer + "/upper").c_str(), 0755);
      mkdir((layer + "/work").c_str(), 0755);
      std::string data = "lowerdir=" + parent + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work";
      overlaid = mount("overlay", parent.c_str(), "overlay", 0, data.c_str()) == 0;
   }
   // Without overlays the folder is made for real; it stays behind, empty.
   MakeFolders(fixed, 0755);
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
   MakeFolders(PluginDir(), 0755);
   MakeFolders(HomeDir(), 0755);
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
RootSandbox::RunInside(const std::function<void()> &body)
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
      body();
   });
}

std::string
RootSandbox::WhyNotInside(const ChildResult &result)
{
   std::string why = WhyNoPrivateMounts(result);
   if (why.empty() && result.exited && result.exitStatus == kNoSandbox && result.out.rfind(kNoSandboxTag, 0) == 0) {
      why = result.out;
   }
   return why;
}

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

SandboxRun
RootSandbox::Run(const std::vector<std::string> &argv, const SandboxOptions &options)
{
   unlink(LogPath().c_str());
   std::vector<std::string> env = RunEnvironment(HomeDir(), options.env);
   std::vector<std::string> args;
   std::string path = argv.at(0);
   if (!options.setpriv.empty()) {
      path = "/usr/bin/setpriv";
      args.push_back("setpriv");
      args.insert(args.end(), options.setpriv.begin(), options.setpriv.end());
      args.push_back("--");
   }
   if (!options.emptyArgv) {
      args.insert(args.end(), argv.begin(), argv.end());
   }

   ChildResult child = RunInside([&] {
      std::vector<char *> argPointers = CStrings(args);
      std::vector<char *> envPointers = CStrings(env);
      execve(path.c_str(), argPointers.data(), envPointers.data());
      fprintf(stderr, "cannot run %s: %s\n", path.c_str(), strerror(errno));
      _exit(127);
   });

   SandboxRun run;
   run.whyNotRun = WhyNotInside(child);
   run.status = child.exited ? child.exitStatus : -1;
   run.out = child.out;
   run.err = child.err;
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
   return text + err;
}
