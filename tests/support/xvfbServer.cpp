#include "support/xvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace {

/* Reads the display number that -displayfd writes, up to its newline. */
std::string ReadDisplayNumber(int fd, int timeoutMs)
{
   std::string text;
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   while (text.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
         deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
         return "";
      }
      pollfd pfd = {fd, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left)) <= 0) {
         continue;
      }
      char buffer[32];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) {
         return "";
      }
      text.append(buffer, static_cast<size_t>(n));
   }
   return text.substr(0, text.find('\n'));
}

}  // namespace

XvfbServer::XvfbServer(const std::string &screen, const std::vector<std::string> &extraArgs)
{
   int fds[2];
   if (pipe2(fds, O_CLOEXEC) != 0) {
      return;
   }
   std::vector<std::string> argv = {"Xvfb", "-noreset", "-nolisten", "tcp", "-displayfd",
                                    std::to_string(fds[1]), "-screen", "0", screen};
   argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
   ChildSpawn spawn;
   spawn.keepFds = {fds[1]};
   spawn.stderrPath = "/dev/null";
   bool started = xvfb_.Start(argv, spawn);
   close(fds[1]);
   // A guard against a hang only: a loaded machine has taken over 15 s to start the server.
   std::string number = started ? ReadDisplayNumber(fds[0], 60000) : "";
   close(fds[0]);
   if (!number.empty()) {
      display_ = ":" + number;
   } else {
      xvfb_.Stop();
   }
}

XvfbServer::~XvfbServer()
{
   windowManager_.Stop();
   xvfb_.Stop();
}

bool XvfbServer::StartWindowManager()
{
   if (!Ok()) {
      return false;
   }
   ChildSpawn spawn;
   spawn.env = {DisplayEnv(), "XDG_CACHE_HOME=" + windowManagerHome_.Join("cache"),
                "XDG_CONFIG_HOME=" + windowManagerHome_.Join("config")};
   // Its notices (a missing menu file) would land in the output of the program that started it.
   spawn.stdoutPath = "/dev/null";
   spawn.stderrPath = "/dev/null";
   if (!windowManager_.Start({"openbox", "--sm-disable"}, spawn)) {
      return false;
   }
   // A managing window manager announces itself on the root window.
   ChildSpawn query;
   query.env = {DisplayEnv()};
   query.stderrPath = "/dev/null";
   return WaitUntil(10000, [&] {
      std::string out;
      return RunCommand({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &out, query) == 0 &&
             out.find("window id") != std::string::npos;
   });
}
