/*
 * Runs a PulseAudio daemon inside one folder and talks to it through pactl. Start prepares the
 * folders, launches the daemon and polls it with Pactl until it answers. Pactl and the null-device
 * helpers reach it through ClientEnv, which points at the same socket, so they need a daemon that
 * has started.
 */
#include "support/pulseServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include "support/sessionAccount.h"

PulseServer::PulseServer(const std::string &dir, const std::string &socketName)
   : dir_(dir), socketPath_(dir + "/" + socketName)
{
}

PulseServer::~PulseServer()
{
   Stop();
}

std::vector<std::string> PulseServer::ClientEnv() const
{
   return {"PULSE_SERVER=" + ServerAddress(), "HOME=" + dir_ + "/home",
           "XDG_RUNTIME_DIR=" + dir_ + "/runtime", "PULSE_CLIENTCONFIG=/dev/null"};
}

bool PulseServer::Start(const std::vector<std::string> &modules)
{
   const std::string socketFolder = socketPath_.substr(0, socketPath_.rfind('/'));
   // With the default socketName the socket's folder is dir_ itself, which is never given to
   // runAs_. mkdir's result is ignored because a folder may exist already; it makes one level
   // only.
   for (const std::string &folder : {dir_ + "/home", dir_ + "/runtime", socketFolder}) {
      mkdir(folder.c_str(), 0700);
      if (runAs_ != (uid_t)-1 && folder != dir_ && chown(folder.c_str(), runAs_, runAs_) != 0) {
         return false;
      }
   }
   ChildSpawn spawn;
   spawn.env = {"HOME=" + dir_ + "/home", "XDG_RUNTIME_DIR=" + dir_ + "/runtime",
                "XDG_CONFIG_HOME=" + dir_ + "/home/.config"};
   spawn.unsetEnv = {"PULSE_SERVER", "DISPLAY"};
   spawn.stdoutPath = dir_ + "/pulseaudio.log";
   spawn.stderrPath = dir_ + "/pulseaudio.log";
   // -n: no default script, so only what is loaded here exists.
   std::vector<std::string> argv = {
      "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
      "--disallow-exit", "--log-target=stderr",
      "-L", "module-native-protocol-unix socket=" + socketPath_ + " auth-anonymous=1",
      "-L", "module-always-sink"};
   for (const std::string &module : modules) {
      // Inserts before the final "-L module-always-sink" pair, so modules A and B load in the
      // order native protocol, A, B, always-sink. Loaded last, always-sink finds any sink that A
      // or B made and adds no dummy of its own.
      argv.insert(argv.end() - 2, {"-L", module});
   }
   if (!daemon_.Start(runAs_ == (uid_t)-1 ? argv : RunAsUid(runAs_, argv), spawn)) {
      return false;
   }
   // A running process may not be listening yet, so pactl must succeed too. On failure the daemon
   // is stopped, and Start leaves none behind.
   bool up = WaitUntil(15000, [&] {
      return daemon_.Running() && Pactl({"info"}) == 0;
   });
   if (!up) {
      Stop();
   }
   return up;
}

void PulseServer::Stop()
{
   daemon_.Stop();
}

int PulseServer::Pactl(const std::vector<std::string> &args, std::string *out) const
{
   std::vector<std::string> argv = {"pactl"};
   argv.insert(argv.end(), args.begin(), args.end());
   ChildSpawn spawn;
   spawn.env = ClientEnv();
   // Start polls before the socket exists, so failed connections are expected and their messages
   // are dropped.
   spawn.stderrPath = "/dev/null";
   std::string ignored;
   return RunCommand(argv, out != nullptr ? out : &ignored, spawn, 10000);
}

bool PulseServer::AddNullSink(const std::string &name)
{
   return Pactl({"load-module", "module-null-sink", "sink_name=" + name}) == 0;
}

bool PulseServer::AddNullSource(const std::string &name)
{
   return Pactl({"load-module", "module-null-source", "source_name=" + name}) == 0;
}
