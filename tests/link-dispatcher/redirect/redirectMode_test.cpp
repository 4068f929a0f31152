/*
 * Mode "redirect" of the real program, in the sandbox, with real peers: our
 * stand-in of the redirection service at the socket of the run's DISPLAY,
 * and a recorder registered as the schemes' previous handler in a scratch
 * XDG tree (xdg-mime for the default, update-desktop-database for GIO's
 * index). Each run ends in a frame at the service, a recorded argument
 * vector, or nothing.
 */
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/childProcess.h"
#include "support/redirectionServicePeer.h"
#include "support/rowProcesses.h"
#include "support/rootSandbox.h"
#include "support/scratchDir.h"

namespace {

const std::string kProgram = QV_LINK_DISPATCHER_PATH;
const std::string kRecorder = QV_URL_RECORDER_PATH;
const char kConfig[] =
   "{\"data\":{\"host\":\"Linux\",\"origin\":\"Agent\",\"enabled\":\"1\",\"protocols\":["
   "{\"protocol\":\"ftp\",\"clientRules\":\"*.example.com;*.example/\",\"agentRules\":\"\"}]}}";

std::string
Dump(const SandboxRun &run)
{
   return run.Dump();
}

/* A scratch XDG tree in which desktop entries are registered for the runs. */
class XdgTree {
public:
   XdgTree()
   {
      chmod(scratch_.Path().c_str(), 0755);
      for (const char *dir : {"data", "data/applications", "config", "sysdata", "sysconfig", "out"}) {
         mkdir(scratch_.Join(dir).c_str(), 0777);
      }
   }

   std::vector<std::string> Env(const std::string &home) const
   {
      return {"HOME=" + home,
              "XDG_DATA_HOME=" + scratch_.Join("data"),
              "XDG_CONFIG_HOME=" + scratch_.Join("config"),
              "XDG_DATA_DIRS=" + scratch_.Join("sysdata"),
              "XDG_CONFIG_DIRS=" + scratch_.Join("sysconfig"),
              "GIO_USE_VFS=local"};
   }

   /* Writes an application entry for the given schemes. */
   void AddEntry(const std::string &id, const std::string &exec, const std::vector<std::string> &schemes)
   {
      std::string mime;
      for (const std::string &scheme : schemes) {
         mime += "x-scheme-handler/" + scheme + ";";
      }
      scratch_.WriteFile("data/applications/" + id, "[Desktop Entry]\nType=Application\nName=" + id +
                                                       "\nExec=" + exec + "\nMimeType=" + mime + "\n");
   }

   void SetDefault(const std::string &id, const std::string &scheme, const std::string &home)
   {
      ChildSpawn spawn;
      spawn.env = Env(home);
      ASSERT_EQ(RunCommand({"xdg-mime", "default", id, "x-scheme-handler/" + scheme}, nullptr, spawn), 0);
   }

   void Index()
   {
      ASSERT_EQ(RunCommand({"update-desktop-database", scratch_.Join("data/applications")}), 0);
   }

   void DropIndex() { unlink(scratch_.Join("data/applications/mimeinfo.cache").c_str()); }

   std::string OutputPath(const std::string &name) const { return scratch_.Join("out/" + name); }

   /* The recorded argument vector, split at its NULs; waits up to timeoutMs for it. */
   bool Recorded(const std::string &name, int timeoutMs, std::vector<std::string> &argv) const
   {
      std::string path = OutputPath(name);
      if (!WaitUntil(timeoutMs, [&] { return access(path.c_str(), F_OK) == 0; })) {
         return false;
      }
      std::ifstream in(path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      argv.clear();
      for (size_t start = 0; start < bytes.size();) {
         size_t end = bytes.find('\0', start);
         argv.push_back(bytes.substr(start, end - start));
         start = end + 1;
      }
      return true;
   }

private:
   ScratchDir scratch_;
};

/*
 * What the program itself needs to start, wherever the tree lies: its own
 * file, and the sanitizer suppression files that the environment names
 * (scripts/test.sh points TSAN_OPTIONS into the tree).
 */
std::vector<std::string>
FilesTheProgramNeeds()
{
   std::vector<std::string> files = {kProgram};
   for (const char *variable : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      const char *value = getenv(variable);
      std::string options = value != nullptr ? value : "";
      // Options are separated by ':' (or blanks); a suppressions path holds neither here.
      for (size_t at = 0; (at = options.find("suppressions=", at)) != std::string::npos;) {
         if (at == 0 || options[at - 1] == ':' || options[at - 1] == ' ') {
            size_t start = at + strlen("suppressions="), end = options.find_first_of(": ", start);
            files.push_back(options.substr(start, end == std::string::npos ? std::string::npos : end - start));
         }
         at += strlen("suppressions=");
      }
   }
   return files;
}

/*
 * In the run's own mount namespace: a tmpfs over /tmp with mode 0777 and no
 * sticky bit. The kernel's link protection applies only in sticky folders,
 * so a link planted there is followed as on a machine with
 * fs.protected_symlinks=0. The paths in keep that lie below the old /tmp,
 * and the program's own files (the tree may lie there too), stay visible
 * under their names. Empty, or what failed.
 */
std::string
MountOpenTmp(std::vector<std::string> keep)
{
   const std::vector<std::string> programFiles = FilesTheProgramNeeds();
   keep.insert(keep.end(), programFiles.begin(), programFiles.end());
   // Only what the tmpfs hides; a path elsewhere stays visible as it is.
   keep.erase(std::remove_if(keep.begin(), keep.end(),
                             [](const std::string &path) { return path.rfind("/tmp/", 0) != 0; }),
              keep.end());
   std::vector<int> fds;
   for (const std::string &path : keep) {
      int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
      if (fd == -1) {
         return "opening " + path + ": " + strerror(errno);
      }
      fds.push_back(fd);
   }
   if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=0777") != 0) {
      return std::string("mounting a tmpfs over /tmp: ") + strerror(errno);
   }
   for (size_t i = 0; i < keep.size(); i++) {
      const std::string &path = keep[i];
      for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
         mkdir(path.substr(0, slash).c_str(), 0755);
      }
      struct stat st;
      fstat(fds[i], &st);
      if (S_ISDIR(st.st_mode)) {
         mkdir(path.c_str(), 0755);
      } else {
         close(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      }
      // The descriptor's name leads to the kept inode itself, which the tmpfs now hides.
      std::string kept = "/proc/self/fd/" + std::to_string(fds[i]);
      if (mount(kept.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
         return "keeping " + path + ": " + strerror(errno);
      }
      close(fds[i]);
   }
   return std::string();
}

/* One sandbox, one XDG tree, one service peer at the run's display. */
class RedirectRun : public ::testing::Test {
protected:
   void SetUp() override
   {
      box_.WriteConfigFile("url-config.json", kConfig);
      box_.SetHostDefault("urlRedirLaunchHelper.logLevel", "verbose");
   }

   SandboxRun Run(const std::string &url, const std::string &display, const std::string &output,
                  SandboxOptions options = SandboxOptions())
   {
      options.env = xdg_.Env(box_.HomeDir());
      options.env.push_back("DISPLAY=:" + display);
      options.env.push_back("URL_RECORDER_OUTPUT=" + xdg_.OutputPath(output));
      return box_.Run({kProgram, "redirect", url}, options);
   }

   RootSandbox box_;
   XdgTree xdg_;
};

TEST_F(RedirectRun, EachUrlEndsAsAFrameARecordedLaunchOrNothing)
{
   const std::string display = RowDisplay(11);
   RedirectionServicePeer peer(display);
   ASSERT_TRUE(peer.Ok()) << peer.Error();
   // Our entry is the default; the recorder is the handler it took over from.
   xdg_.AddEntry("meridia_urlfilter.desktop", kProgram + " redirect %u", {"ftp", "https"});
   xdg_.AddEntry("rec.desktop", kRecorder + " %u", {"ftp", "https"});
   xdg_.SetDefault("meridia_urlfilter.desktop", "ftp", box_.HomeDir());
   xdg_.SetDefault("meridia_urlfilter.desktop", "https", box_.HomeDir());
   xdg_.Index();

   enum Outcome { kFrame, kRecorded, kNothing };
   const std::string big(100 * 1024, 'a');
   const std::string matched2048 = "ftp://a.example.com/" + std::string(2048 - 20, 'p');
   const struct {
      const char *name;
      std::string url;
      Outcome outcome;
      int status;
      std::string sent;  // the frame's URL, for kFrame; empty: the URL itself
   } cases[] = {
      {"custom scheme, decoded", "tessary-pane-url-launch://ftp%3A//a.example.com/p?q", kFrame, 0,
       "ftp://a.example.com/p?q"},
      {"second custom scheme", "meridia-pane-url-launch://a", kFrame, 0, "a"},
      {"custom scheme, nothing after it", "tessary-pane-url-launch://", kNothing, 1, ""},
      {"custom scheme, 100 KB", "meridia-pane-url-launch://" + big, kNothing, 1, ""},
      {"custom scheme, control byte", "tessary-pane-url-launch://ftp://a/\x1b", kNothing, 1, ""},
      {"rule match, host lower-cased", "ftp://Files.Example.COM/Path", kFrame, 0, ""},
      {"IDN host under *.example", "ftp://b\xC3\xBC" "cher.example/x", kFrame, 0, ""},
      {"2048 bytes, matched", matched2048, kFrame, 0, ""},
      {"2049 bytes", matched2048 + "p", kNothing, 1, ""},
      {"6 bytes", "ftp://", kNothing, 1, ""},
      {"no rule matches", "ftp://files.example.org/x", kRecorded, 0, ""},
      {"marker in the query", "ftp://a.example.com/?q=#rd_x", kRecorded, 0, ""},
      {"custom prefix inside a query", "https://x.example.com/?a=tessary-pane-url-launch://y", kRecorded, 0, ""},
      {"shell characters", "ftp://h.example.org/?a='\"$(id);\\--evil%75", kRecorded, 0, ""},
      {"field code in the query", "ftp://h.example.org/?a=%u", kNothing, 1, ""},
      {"scheme in capitals", "FTP://a.example.com/", kNothing, 0, ""},
      {"byte 0x01", "ftp://a.example.com/\x01x", kNothing, 1, ""},
      {"byte 0x1b", "ftp://a.example.com/\x1bx", kNothing, 1, ""},
      {"byte 0x7f", "ftp://a.example.com/\x7fx", kNothing, 1, ""},
      {"tab", "ftp://a.example.com/\tx", kNothing, 1, ""},
      {"blank", "ftp://a.example.com/ x", kNothing, 1, ""},
      {"100 KB direct", "ftp://a.example.com/" + big, kNothing, 1, ""},
      {"raw 0xFF", "ftp://a.example.com/\xFF", kNothing, 1, ""},
      {"overlong UTF-8", "ftp://a.example.com/\xC0\xAF", kNothing, 1, ""},
      {"javascript, no handler", "javascript:alert(1)", kNothing, 0, ""},
      {"option-like -h", "-h", kNothing, 1, ""},
      {"option-like --url=", "--url=ftp://x", kNothing, 1, ""},
   };
   size_t frames = 0;
   int row = 0;
   std::vector<std::string> silentOutputs;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      std::string output = "row" + std::to_string(row++);
      auto start = std::chrono::steady_clock::now();
      SandboxRun run = Run(c.url, display, output);
      SKIP_IF_NO_SANDBOX(run);
      // A guard against a hang only: a dispatch takes about a second alone, and beside the rows that load the
      // machine at twice its cores on purpose it has taken 11 s; its rule search is bounded by its own rows.
      EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 30.0);
      EXPECT_EQ(run.status, c.status) << Dump(run);
      if (c.outcome == kFrame) {
         ASSERT_TRUE(peer.WaitFor(++frames, 5000)) << Dump(run);
         RedirectionConnection last = peer.Connections().back();
         ASSERT_EQ(last.frames.size(), 1u);
         std::string sent = c.sent.empty() ? c.url : c.sent;
         EXPECT_EQ(last.frames[0].cmdType, 2u);
         EXPECT_EQ(last.frames[0].payload, sent + std::string(1, '\0'));
         EXPECT_EQ(last.bytes.size(), 8 + sent.size() + 1);
      } else if (c.outcome == kRecorded) {
         std::vector<std::string> argv;
         ASSERT_TRUE(xdg_.Recorded(output, 10000, argv)) << Dump(run);
         EXPECT_EQ(argv, (std::vector<std::string>{kRecorder, c.url}));
      } else {
         silentOutputs.push_back(output);
      }
      EXPECT_EQ(peer.Connections().size(), frames) << Dump(run);
   }
   // A launch starts before the program ends; give a stray one time to show.
   usleep(300 * 1000);
   for (const std::string &output : silentOutputs) {
      EXPECT_NE(access(xdg_.OutputPath(output).c_str(), F_OK), 0) << output;
   }
}

TEST_F(RedirectRun, HandlerArgumentsElementByElement)
{
   const struct {
      std::string exec;
      std::vector<std::string> argv;  // after the program
   } cases[] = {
      {kRecorder + " %u", {"URL"}},
      {kRecorder + " --url=%u x", {"--url=", "x", "URL"}},
      {kRecorder + " %u --url=%u", {"--url=URL"}},
      {kRecorder + " 'two words' %U", {"two words", "URL"}},
   };
   // "%u" itself is refused in a URL; an escape that spells it is not.
   const std::string safeUrl = "ftp://h.example.org/?a=%25u&b='x\"y;$(id)\\";
   int row = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.exec);
      xdg_.AddEntry("rec.desktop", c.exec, {"ftp"});
      xdg_.SetDefault("rec.desktop", "ftp", box_.HomeDir());
      xdg_.Index();
      std::string output = "args" + std::to_string(row++);
      SandboxRun run = Run(safeUrl, RowDisplay(12), output);
      SKIP_IF_NO_SANDBOX(run);
      EXPECT_EQ(run.status, 0) << Dump(run);
      std::vector<std::string> expected = {kRecorder};
      for (const std::string &arg : c.argv) {
         std::string value = arg;
         size_t at = value.find("URL");
         if (at != std::string::npos) {
            value.replace(at, 3, safeUrl);
         }
         expected.push_back(value);
      }
      std::vector<std::string> argv;
      ASSERT_TRUE(xdg_.Recorded(output, 10000, argv)) << Dump(run);
      EXPECT_EQ(argv, expected);
   }
}

TEST_F(RedirectRun, PreviousHandlerSearch)
{
   const std::string url = "ftp://files.example.org/x";
   // Ours alone: nothing to launch, and the run still succeeds.
   xdg_.AddEntry("meridia_urlfilter.desktop", kProgram + " redirect %u", {"ftp"});
   xdg_.SetDefault("meridia_urlfilter.desktop", "ftp", box_.HomeDir());
   xdg_.Index();
   SandboxRun alone = Run(url, RowDisplay(13), "alone");
   SKIP_IF_NO_SANDBOX(alone);
   EXPECT_EQ(alone.status, 0) << Dump(alone);
   EXPECT_TRUE(alone.HasLine("Default handler is meridia_urlfilter, searching alternatives")) << Dump(alone);
   EXPECT_TRUE(alone.HasLine("No previous handler found for protocol 'ftp'")) << Dump(alone);

   // A stale entry under another name that runs this program is skipped like ours; the recorder is found.
   xdg_.AddEntry("stale.desktop", kProgram + " redirect %u", {"ftp"});
   xdg_.AddEntry("rec.desktop", kRecorder + " %u", {"ftp"});
   xdg_.SetDefault("stale.desktop", "ftp", box_.HomeDir());
   xdg_.Index();
   SandboxRun stale = Run(url, RowDisplay(13), "stale");
   EXPECT_EQ(stale.status, 0) << Dump(stale);
   EXPECT_TRUE(stale.HasLine("Default handler stale.desktop runs this program")) << Dump(stale);
   std::vector<std::string> argv;
   ASSERT_TRUE(xdg_.Recorded("stale", 10000, argv)) << Dump(stale);
   EXPECT_EQ(argv, (std::vector<std::string>{kRecorder, url}));

   // Without GIO's index only the default counts.
   xdg_.DropIndex();
   SandboxRun unindexed = Run(url, RowDisplay(13), "unindexed");
   EXPECT_EQ(unindexed.status, 0) << Dump(unindexed);
   EXPECT_TRUE(unindexed.HasLine("No handlers found for protocol 'ftp'")) << Dump(unindexed);
   xdg_.SetDefault("rec.desktop", "ftp", box_.HomeDir());
   SandboxRun byDefault = Run(url, RowDisplay(13), "default");
   EXPECT_EQ(byDefault.status, 0) << Dump(byDefault);
   ASSERT_TRUE(xdg_.Recorded("default", 10000, argv)) << Dump(byDefault);
   EXPECT_EQ(argv, (std::vector<std::string>{kRecorder, url}));
}

TEST_F(RedirectRun, LinkThatAnotherUserPlantsAtTheSocketPathGetsNoUrl)
{
   // The victim (uid 65534) clicks on a display of its own; another user (uid 4242) has a session on another, whose
   // service runs as root, as the agent's does, and takes connections from every session user.
   const std::string ours = RowDisplay(14);
   const std::string theirs = RowDisplay(15);
   const std::string ourPath = RedirectionServicePeer::SocketPathOf(ours);
   const std::string url = "ftp://files.example.com/?token=secret";
   RedirectionServicePeer other(theirs);
   ASSERT_TRUE(other.Ok()) << other.Error();
   ASSERT_EQ(chmod(other.Path().c_str(), 0777), 0);
   RedirectionServicePeer own(RowDisplay(16));  // bound at the victim's name in the runs' /tmp only
   ASSERT_TRUE(own.Ok()) << own.Error();
   ASSERT_EQ(chmod(own.Path().c_str(), 0777), 0);
   const std::string logDir = box_.LogPath().substr(0, box_.LogPath().rfind('/'));

   SandboxOptions planted;
   planted.setpriv = {"--reuid=65534", "--regid=65534", "--clear-groups"};
   SandboxOptions served = planted;
   planted.prepare = [&] {
      std::string failed = MountOpenTmp({box_.HomeDir(), logDir, other.Path()});
      if (!failed.empty()) {
         return failed;
      }
      int status = RunCommand({"setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", "--", "ln", "-s",
                               other.Path(), ourPath});
      return status == 0 ? std::string() : "planting the link as uid 4242 gave status " + std::to_string(status);
   };
   served.prepare = [&] {
      std::string failed = MountOpenTmp({box_.HomeDir(), logDir, own.Path()});
      if (!failed.empty()) {
         return failed;
      }
      // The victim's own service's socket, at the victim's name.
      close(open(ourPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      return mount(own.Path().c_str(), ourPath.c_str(), nullptr, MS_BIND, nullptr) == 0
                ? std::string()
                : "binding the service's socket at " + ourPath + ": " + strerror(errno);
   };

   SandboxRun run = Run(url, ours, "planted", planted);
   SKIP_IF_NO_SANDBOX(run);
   EXPECT_EQ(run.status, 1) << Dump(run);
   EXPECT_TRUE(run.HasLine("Connect: ERROR - '" + ourPath +
                           "' is a symbolic link, not the service's socket; nothing sent"))
      << Dump(run);
   EXPECT_FALSE(run.HasLine("Connected to server")) << Dump(run);
   std::vector<RedirectionConnection> reachedOther;
   ASSERT_TRUE(other.ConnectionsSoFar(10000, reachedOther));
   EXPECT_EQ(reachedOther.size(), 0u);

   SandboxRun ownRun = Run(url, ours, "served", served);
   EXPECT_EQ(ownRun.status, 0) << Dump(ownRun);
   ASSERT_TRUE(own.WaitFor(1, 10000)) << Dump(ownRun);
   ASSERT_EQ(own.Frames().size(), 1u);
   EXPECT_EQ(own.Frames()[0].Url(), url);
}

}  // namespace
