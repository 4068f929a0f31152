#include "support/waylandRig.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/sessionAccount.h"

const uint8_t WaylandRig::kBars[8][3] = {
   {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0}, {255, 0, 255}, {255, 0, 0}, {0, 0, 255}, {0, 0, 0},
};

WaylandRig::WaylandRig() : pipewire_(dir_.Path())
{
}

WaylandRig::~WaylandRig()
{
   Stop();
}

void
WaylandRig::RunAs(uid_t uid)
{
   runAs_ = uid;
   pipewire_.RunAs(uid);
}

std::vector<std::string>
WaylandRig::Command(const std::vector<std::string> &argv) const
{
   return runAs_ == (uid_t)-1 ? argv : RunAsUid(runAs_, argv);
}

std::vector<std::string>
WaylandRig::ClientEnv() const
{
   std::vector<std::string> env = pipewire_.ClientEnv();
   env.push_back("WAYLAND_DISPLAY=wayland-0");
   env.push_back("GDK_BACKEND=wayland");
   env.push_back("GSETTINGS_BACKEND=memory");
   env.push_back("NO_AT_BRIDGE=1");
   return env;
}

int
WaylandRig::Run(const std::vector<std::string> &argv, std::string *out, int timeoutMs) const
{
   ChildSpawn spawn;
   spawn.env = ClientEnv();
   // A DISPLAY or PIPEWIRE_REMOTE inherited from the test's surroundings could lead a tool to
   // another desktop's server.
   spawn.unsetEnv = {"PIPEWIRE_REMOTE", "DISPLAY"};
   spawn.stderrPath = dir_.Join("tools.log");
   std::string ignored;
   return RunCommand(Command(argv), out != nullptr ? out : &ignored, spawn, timeoutMs);
}

bool
WaylandRig::Start()
{
   if (!pipewire_.Start()) {
      return false;
   }
   // An XDG runtime folder must be open to its owner alone, so the mode is set before Mutter
   // starts.
   chmod(RuntimeDir().c_str(), 0700);
   ChildSpawn spawn;
   spawn.env = ClientEnv();
   spawn.unsetEnv = {"PIPEWIRE_REMOTE", "DISPLAY", "WAYLAND_DISPLAY"};
   spawn.stdoutPath = dir_.Join("mutter.log");
   spawn.stderrPath = dir_.Join("mutter.log");
   if (!mutter_.Start(Command({"mutter", "--headless", "--virtual-monitor", "1280x720", "--wayland", "--no-x11"}),
                      spawn)) {
      return false;
   }
   // gdbus also succeeds while nobody owns the name and then prints (false,), so the exit status
   // is not enough and the output has to contain true.
   return WaitUntil(30000, [&] {
      std::string owned;
      return mutter_.Running() &&
             Run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                  "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                  "org.gnome.Mutter.ScreenCast"},
                 &owned) == 0 &&
             owned.find("true") != std::string::npos;
   });
}

std::string
WaylandRig::StartAndReadUntil(ChildProcess *child, const std::vector<std::string> &argv, const std::string &log,
                              const std::string &word)
{
   int out[2];
   if (pipe(out) != 0) {
      return "";
   }
   ChildSpawn spawn;
   spawn.env = ClientEnv();
   spawn.unsetEnv = {"DISPLAY", "PIPEWIRE_REMOTE"};
   spawn.stdoutFd = out[1];
   spawn.stderrPath = dir_.Join(log);
   bool started = child->Start(Command(argv), spawn);
   // The child holds its own copy of the write end. With this one left open, read would not report
   // the end of the pipe after the child ended, and the loop would hang.
   close(out[1]);
   std::string said;
   // A closed pipe means the program ended before it said so.
   char buffer[64];
   ssize_t got;
   // The word is searched in all the text so far, so it is found even when split over two reads,
   // such as "rea" and "dy". The loop ends with the word, at the end of the pipe or on a read
   // error.
   while (started && said.find(word) == std::string::npos && (got = read(out[0], buffer, sizeof buffer)) > 0) {
      said.append(buffer, (size_t)got);
   }
   close(out[0]);
   return said.find(word) != std::string::npos ? said : "";
}

bool
WaylandRig::StartColourBars(int intervalMs)
{
   return !StartAndReadUntil(&bars_,
                             {"/usr/bin/python3", QV_SOURCE_DIR "/tests/support/colourBars.py",
                              std::to_string(intervalMs)},
                             "colourBars.log", "ready")
              .empty();
}

bool
WaylandRig::StartWithVideoSource(const std::vector<std::string> &phases)
{
   if (!pipewire_.Start()) {
      return false;
   }
   std::vector<std::string> argv = {QV_PW_VIDEO_SOURCE};
   argv.insert(argv.end(), phases.begin(), phases.end());
   // Waiting for the newline makes sure the number is complete: "node 4" could be the start of
   // "node 42".
   std::string said = StartAndReadUntil(&videoSource_, argv, "pwVideoSource.log", "\n");
   size_t at = said.find("node ");
   if (at == std::string::npos) {
      return false;
   }
   std::string node = std::to_string(strtoul(said.c_str() + at + 5, nullptr, 10));
   return !StartAndReadUntil(&standIn_, {"/usr/bin/python3", QV_SOURCE_DIR "/tests/support/screenCastStandIn.py", node},
                             "screenCastStandIn.log", "ready")
              .empty();
}

void
WaylandRig::KillBus()
{
   pipewire_.StopBus();
}

void
WaylandRig::FreezeMutter(bool frozen)
{
   // kill takes 0 and -1 as whole groups of processes, so without a started Mutter no signal is
   // sent.
   if (mutter_.Pid() > 0) {
      kill(mutter_.Pid(), frozen ? SIGSTOP : SIGCONT);
   }
}

void
WaylandRig::Stop()
{
   // A stopped process does not act on SIGTERM until it is continued, so Mutter is thawed first.
   // Then its clients go before it, and the server object that holds the bus goes last.
   FreezeMutter(false);
   bars_.Stop();
   standIn_.Stop();
   videoSource_.Stop();
   mutter_.Stop();
   pipewire_.Stop();
}

int
WaylandRig::SessionsOf(const std::string &api) const
{
   std::string out;
   if (Run({"gdbus", "introspect", "--session", "--dest", "org.gnome.Mutter." + api, "--object-path",
            "/org/gnome/Mutter/" + api + "/Session"},
           &out) != 0) {
      return -1;
   }
   int count = 0;
   std::istringstream lines(out);
   std::string line;
   while (std::getline(lines, line)) {
      // Child nodes are listed as "node u1 {": the session objects.
      size_t at = line.find("node ");
      // The comparison adds 1 or 0. The line of the inspected object itself, "node
      // /org/gnome/Mutter/ScreenCast/Session {", has a full path and is left out.
      count += at != std::string::npos && line.find("/org/gnome") == std::string::npos;
   }
   return count;
}

bool
WaylandRig::RemoteDesktopOffersEis(bool *offers) const
{
   // One client holds the session from creation to stop: Mutter closes a session whose creator left the bus.
   const char *probe = R"(
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
name, root, iface = 'org.gnome.Mutter.RemoteDesktop', '/org/gnome/Mutter/RemoteDesktop', 'org.gnome.Mutter.RemoteDesktop'
path = bus.call_sync(name, root, iface, 'CreateSession', None, GLib.VariantType('(o)'), 0, -1, None).unpack()[0]
xml = bus.call_sync(name, path, 'org.freedesktop.DBus.Introspectable', 'Introspect', None, GLib.VariantType('(s)'),
                    0, -1, None).unpack()[0]
try:
    bus.call_sync(name, path, iface + '.Session', 'Stop', None, None, 0, -1, None)
except GLib.Error:
    pass
session = Gio.DBusNodeInfo.new_for_xml(xml).lookup_interface(iface + '.Session')
print('eis' if session is not None and session.lookup_method('ConnectToEIS') is not None else 'no eis')
)";
   std::string out;
   // print ends the answer with a newline. Other output counts as no answer, and offers is then
   // left unwritten.
   if (Run({"/usr/bin/python3", "-c", probe}, &out, 30000) != 0 ||
       (out != "eis\n" && out != "no eis\n")) {
      return false;
   }
   *offers = out == "eis\n";
   return true;
}

std::vector<uint32_t>
WaylandRig::NodesOfClass(const std::string &mediaClass) const
{
   std::string out;
   std::vector<uint32_t> nodes;
   if (Run({"pw-cli", "ls", "Node"}, &out) != 0) {
      return nodes;
   }
   // Blocks of "id N, type PipeWire:Interface:Node/..." followed by their properties.
   std::istringstream lines(out);
   std::string line;
   // The id of the block being read, or -1 when none is wanted. "id 42, type
   // PipeWire:Interface:Node/3" sets it to 42; a matching class line further down adds 42 to the
   // result and resets it, so a block gives one entry at most.
   long id = -1;
   while (std::getline(lines, line)) {
      size_t at = line.find("id ");
      if (at != std::string::npos && line.find("type PipeWire:Interface:Node") != std::string::npos) {
         id = strtol(line.c_str() + at + 3, nullptr, 10);
      } else if (id >= 0 && line.find("media.class = \"" + mediaClass + "\"") != std::string::npos) {
         nodes.push_back((uint32_t)id);
         id = -1;
      }
   }
   return nodes;
}
