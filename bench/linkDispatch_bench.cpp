/*
 * One URL dispatched by the real program, from its start to the handler's
 * report: link-dispatcher in mode redirect (no rule matches, so the previous
 * handler is launched) against xdg-open of the same URL, in the same scratch
 * XDG tree with the same recorder as the handler. Also reported: a custom
 * scheme URL from the program's start to its frame at our service stand-in,
 * and, in a sandbox whose configuration gives ftp 40 wildcard rules, and in
 * one whose rules are the costliest forms to backtrack and to search with
 * RE2, the longest URL that no rule matches against the short one.
 */
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "benchFolder.h"
#include "redirectionService/redirectionListener.h"
#include "support/rootSandbox.h"

extern char **environ;

namespace {

const char kUrl[] = "ftp://files.example.org/x";
const char kDisplay[] = "4790";

/* The scratch XDG tree with the recorder as the default ftp handler, set up once. */
class DispatchTree {
public:
   DispatchTree()
   {
      std::string apps = path_ + "/data/applications";
      for (const char *dir : {"/data", "/data/applications", "/config", "/sysdata", "/sysconfig"}) {
         mkdir((path_ + dir).c_str(), 0755);
      }
      std::ofstream(apps + "/rec.desktop") << "[Desktop Entry]\nType=Application\nName=rec\nExec="
                                           << QV_URL_RECORDER_PATH
                                           << " %u\nMimeType=x-scheme-handler/ftp;\n";
      setenv("HOME", path_.c_str(), 1);
      setenv("XDG_DATA_HOME", (path_ + "/data").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (path_ + "/config").c_str(), 1);
      setenv("XDG_DATA_DIRS", (path_ + "/sysdata").c_str(), 1);
      setenv("XDG_CONFIG_DIRS", (path_ + "/sysconfig").c_str(), 1);
      setenv("DISPLAY", (std::string(":") + kDisplay).c_str(), 1);
      setenv("URL_RECORDER_OUTPUT", Output().c_str(), 1);
      Run({"xdg-mime", "default", "rec.desktop", "x-scheme-handler/ftp"});
      Run({"update-desktop-database", apps});
   }

   std::string Output() const { return path_ + "/recorded"; }

   /* Starts argv and waits for it; its wait status. */
   static int Run(const std::vector<std::string> &argv)
   {
      std::vector<char *> pointers;
      for (const std::string &arg : argv) {
         pointers.push_back(const_cast<char *>(arg.c_str()));
      }
      pointers.push_back(nullptr);
      pid_t pid;
      if (posix_spawnp(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) {
         return -1;
      }
      int status = -1;
      waitpid(pid, &status, 0);
      return status;
   }

private:
   std::string path_ = BenchFolder();
};

DispatchTree &
Tree()
{
   static DispatchTree tree;
   return tree;
}

/* Runs the command and waits until the recorder has reported; false when it never does. */
bool
DispatchToRecorder(const std::vector<std::string> &argv)
{
   const std::string output = Tree().Output();
   unlink(output.c_str());
   DispatchTree::Run(argv);
   for (int i = 0; i < 20000; i++) {
      if (access(output.c_str(), F_OK) == 0) {
         return true;
      }
      usleep(100);
   }
   return false;
}

/* A sandbox whose configuration gives ftp the rules text (JSON-escaped). */
RootSandbox *
SandboxWithFtpRules(const std::string &rules)
{
   RootSandbox *made = new RootSandbox();
   made->WriteConfigFile("url-config.json",
                         "{\"data\":{\"host\":\"Linux\",\"origin\":\"Agent\",\"enabled\":\"1\",\"protocols\":["
                         "{\"protocol\":\"ftp\",\"clientRules\":\"" + rules + "\",\"agentRules\":\"\"}]}}");
   return made;
}

/* The sandbox whose configuration gives ftp the rules "*.example0.com" to "*.example39.com". */
RootSandbox &
RulesSandbox()
{
   static RootSandbox *box = [] {
      std::string rules;
      for (int i = 0; i < 40; i++) {
         rules += "*.example" + std::to_string(i) + ".com;";
      }
      return SandboxWithFtpRules(rules);
   }();
   return *box;
}

/*
 * The sandbox whose ftp rules are the costliest forms: "x.*y.*z.*w", which
 * backtracks longest over a URL of "xyz" repeated, and the alternatives
 * ".{1000}\d" to ".{987}\d", whose RE2 program (some 330,000 instructions
 * under RE2's own memory default) is searched over all of such a URL,
 * which holds no digit.
 */
RootSandbox &
WorstRuleSandbox()
{
   static RootSandbox *box = [] {
      std::string counted;
      for (int n = 1000; n > 986; n--) {
         counted += (counted.empty() ? "" : "|") + std::string(".{") + std::to_string(n) + "}\\\\d";
      }
      return SandboxWithFtpRules("x.*y.*z.*w;" + counted);
   }();
   return *box;
}

/*
 * Dispatches the URL in the rules sandbox until the recorder has reported;
 * what went wrong, or empty. The first run of each case also makes sure that
 * the rules were searched and matched nothing.
 */
std::string
DispatchThroughRules(RootSandbox &box, const std::string &url, bool check)
{
   const std::string output = Tree().Output();
   unlink(output.c_str());
   SandboxRun run = box.Run({QV_LINK_DISPATCHER_PATH, "redirect", url});
   if (!run.whyNotRun.empty()) {
      return run.whyNotRun;
   }
   if (check && !run.HasLine("CheckUrlRedirectionState: Open url with local application.")) {
      return "the rules were not searched: " + run.Dump();
   }
   for (int i = 0; i < 20000; i++) {
      if (access(output.c_str(), F_OK) == 0) {
         return std::string();
      }
      usleep(100);
   }
   return "the recorder never reported";
}

void
DispatchThroughRulesBench(benchmark::State &state, const std::string &url, RootSandbox &box = RulesSandbox())
{
   bool first = true;
   for (auto _ : state) {
      std::string failed = DispatchThroughRules(box, url, first);
      if (!failed.empty()) {
         state.SkipWithError(failed.c_str());
         return;
      }
      first = false;
   }
}

/* The longest URL that the URL check lets through (2,048 bytes), which none of the 40 rules matches. */
void
BM_LongUrlDispatch_Ours(benchmark::State &state)
{
   const std::string host = "ftp://a.";
   const std::string end = ".example.org/";
   DispatchThroughRulesBench(state, host + std::string(2048 - host.size() - end.size(), 'x') + end);
   state.counters["target"] = 1.2;
}

void
BM_LongUrlDispatch_Ref(benchmark::State &state)
{
   DispatchThroughRulesBench(state, kUrl);
}

/*
 * The longest URL, "xyz" repeated in its path, that the worst rule forms do
 * not match, against the short one through the same rules: both runs compile
 * the same rules, as the configuration gives them, and differ in the URL.
 */
void
BM_WorstRuleDispatch_Ours(benchmark::State &state)
{
   std::string url = "ftp://a.example.org/";
   while (url.size() < 2048) {
      url += "xyz";
   }
   DispatchThroughRulesBench(state, url.substr(0, 2048), WorstRuleSandbox());
   state.counters["target"] = 1.2;
}

void
BM_WorstRuleDispatch_Ref(benchmark::State &state)
{
   DispatchThroughRulesBench(state, kUrl, WorstRuleSandbox());
}

void
BM_UrlDispatch_Ours(benchmark::State &state)
{
   for (auto _ : state) {
      if (!DispatchToRecorder({QV_LINK_DISPATCHER_PATH, "redirect", kUrl})) {
         state.SkipWithError("the recorder never reported");
         return;
      }
   }
   state.counters["target"] = 1.0;
}

void
BM_UrlDispatch_Ref(benchmark::State &state)
{
   for (auto _ : state) {
      if (!DispatchToRecorder({"xdg-open", kUrl})) {
         state.SkipWithError("the recorder never reported");
         return;
      }
   }
}

void
BM_UrlDispatchToService(benchmark::State &state)
{
   Tree();
   RedirectionListener service(std::string("/tmp/mrd-ipctoviSvc_") + kDisplay, ListenerMode::ReadToEnd);
   if (!service.Ok()) {
      state.SkipWithError(service.Error().c_str());
      return;
   }
   size_t sent = 0;
   for (auto _ : state) {
      DispatchTree::Run({QV_LINK_DISPATCHER_PATH, "redirect", "tessary-pane-url-launch://ftp%3A//a/"});
      if (!service.WaitFor(++sent, 10000)) {
         state.SkipWithError("no frame at the service (it must run as root to be trusted)");
         return;
      }
   }
}

BENCHMARK(BM_UrlDispatch_Ours)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_UrlDispatch_Ref)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_UrlDispatchToService)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_LongUrlDispatch_Ours)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_LongUrlDispatch_Ref)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_WorstRuleDispatch_Ours)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_WorstRuleDispatch_Ref)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
