/*
 * Brings up a session bus, pipewire and wireplumber in that order, waiting for each to be usable
 * before going on. StartDaemons holds the last two steps so that Restart can repeat them while the
 * bus stays up. ClientEnv points both daemons and the tools at the same folders and bus, and
 * Command puts every process under the user chosen with RunAs.
 */
#include "support/pipewireServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include "support/sessionAccount.h"

PipewireServer::PipewireServer(const std::string &dir) : dir_(dir), runtimeDir_(dir + "/runtime")
{
}

PipewireServer::~PipewireServer()
{
   Stop();
}

std::vector<std::string> PipewireServer::ClientEnv() const
{
   return {"XDG_RUNTIME_DIR=" + runtimeDir_, "PIPEWIRE_RUNTIME_DIR=" + runtimeDir_, "HOME=" + dir_,
           "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/bus", "XDG_CONFIG_HOME=" + dir_ + "/config",
           "XDG_STATE_HOME=" + dir_ + "/state"};
}

std::vector<std::string> PipewireServer::Command(const std::vector<std::string> &argv) const
{
   // The unset value is -1 and not 0, so that root remains a user one can choose.
   return runAs_ == (uid_t)-1 ? argv : RunAsUid(runAs_, argv);
}

int PipewireServer::Run(const std::vector<std::string> &argv, std::string *out, int timeoutMs) const
{
   ChildSpawn spawn;
   spawn.env = ClientEnv();
   // A PIPEWIRE_REMOTE inherited from the test's environment could lead the tool to another
   // daemon.
   spawn.unsetEnv = {"PIPEWIRE_REMOTE", "DISPLAY"};
   spawn.stderrPath = dir_ + "/tools.log";
   std::string ignored;
   return RunCommand(Command(argv), out != nullptr ? out : &ignored, spawn, timeoutMs);
}

bool PipewireServer::StartDaemons()
{
   ChildSpawn spawn;
   spawn.env = ClientEnv();
   spawn.unsetEnv = {"PIPEWIRE_REMOTE", "DISPLAY"};
   spawn.stdoutPath = dir_ + "/pipewire.log";
   spawn.stderrPath = dir_ + "/pipewire.log";
   // The socket must be there before wireplumber starts, since that connects to it as a client.
   if (!daemon_.Start(Command({"pipewire"}), spawn) ||
       !WaitUntil(10000, [&] { return access((runtimeDir_ + "/pipewire-0").c_str(), F_OK) == 0; })) {
      return false;
   }
   spawn.stdoutPath = dir_ + "/wireplumber.log";
   spawn.stderrPath = dir_ + "/wireplumber.log";
   if (!sessionManager_.Start(Command({"wireplumber"}), spawn)) {
      return false;
   }
   // The session manager is ready once it answers for the daemon's objects.
   return WaitUntil(10000, [&] { return sessionManager_.Running() && Run({"wpctl", "status"}) == 0; });
}

bool PipewireServer::Start()
{
   const std::string folders[] = {runtimeDir_, dir_ + "/config", dir_ + "/state"};
   for (const std::string &folder : folders) {
      mkdir(folder.c_str(), 0700);
   }
   if (runAs_ != (uid_t)-1) {
      // The bus makes its socket in dir_ itself.
      for (const std::string &folder : {dir_, folders[0], folders[1], folders[2]}) {
         // Nothing runs yet at this point, so a failure returns without Stop.
         if (chown(folder.c_str(), runAs_, runAs_) != 0) {
            return false;
         }
      }
   }
   ChildSpawn spawn;
   spawn.stdoutPath = dir_ + "/bus.log";
   spawn.stderrPath = dir_ + "/bus.log";
   std::string busPath = dir_ + "/bus";
   // With --nofork the bus stays the process that bus_ started, so stopping by process id reaches
   // it. If a later step fails, Stop takes down whatever had come up.
   if (!bus_.Start(Command({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + busPath}), spawn) ||
       !WaitUntil(5000, [&] { return access(busPath.c_str(), F_OK) == 0; }) || !StartDaemons()) {
      Stop();
      return false;
   }
   return true;
}

bool PipewireServer::Restart()
{
   sessionManager_.Stop();
   daemon_.Stop();
   // A socket file left behind would satisfy the wait in StartDaemons before the new daemon
   // listens.
   unlink((runtimeDir_ + "/pipewire-0").c_str());
   unlink((runtimeDir_ + "/pipewire-0.lock").c_str());
   return StartDaemons();
}

void PipewireServer::Stop()
{
   // The reverse of the starting order, so that no process loses a service it still uses.
   sessionManager_.Stop();
   daemon_.Stop();
   bus_.Stop();
}

bool PipewireServer::AddNullSink(const std::string &name)
{
   // object.linger keeps the node alive after pw-cli has exited and its connection is closed.
   std::string properties = "{ factory.name=support.null-audio-sink node.name=" + name +
                            " media.class=Audio/Sink audio.position=[FL FR] object.linger=true }";
   if (Run({"pw-cli", "create-node", "adapter", properties}) != 0) {
      return false;
   }
   // The only sink becomes the default once the session manager has seen it. Asked by name: the status
   // listing shows a node's description, which some session manager versions leave out for a bare name.
   const std::string wanted = "node.name = \"" + name + "\"";
   // The closing quote in wanted makes the match exact: "sink1" is not found in a listing for
   // "sink10". The tool is run again each round, as the default changes only after the session
   // manager has handled the new node.
   return WaitUntil(10000, [&] {
      std::string properties;
      return Run({"wpctl", "inspect", "@DEFAULT_AUDIO_SINK@"}, &properties) == 0 &&
             properties.find(wanted) != std::string::npos;
   });
}
