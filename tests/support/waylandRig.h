/*
 * A Wayland desktop of the test's own for the screen cast: a private session
 * bus, PipeWire with WirePlumber (PipewireServer), and a headless Mutter with
 * one 1280x720 virtual monitor, connector "Meta-0", all in one scratch folder
 * (runtime folder mode 0700) and stopped by process id when the object goes.
 * Without a GPU Mutter offers memfd buffers only. It also runs as root.
 *
 * The same desktop serves the input tests: Mutter's RemoteDesktop sessions
 * are counted as its ScreenCast sessions are.
 *
 * Mutter sends frames on damage only: StartColourBars puts a full-screen
 * client on it (tests/support/colourBars.py) whose bars keep changing.
 */
#ifndef QV_TESTS_SUPPORT_WAYLANDRIG_H
#define QV_TESTS_SUPPORT_WAYLANDRIG_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/childProcess.h"
#include "support/pipewireServer.h"
#include "support/scratchDir.h"

class WaylandRig {
public:
   static constexpr uint32_t kWidth = 1280;
   static constexpr uint32_t kHeight = 720;
   /* The bars' red, green and blue, left to right (the client's table). */
   static const uint8_t kBars[8][3];

   WaylandRig();
   ~WaylandRig();
   WaylandRig(const WaylandRig &) = delete;
   WaylandRig &operator=(const WaylandRig &) = delete;

   /* Before Start: the desktop and its tools run as uid, a session user's own (an account, for the bus). */
   void RunAs(uid_t uid);
   /* Bus, PipeWire, WirePlumber and Mutter; true once Mutter owns its ScreenCast name. */
   bool Start();
   /*
    * The desktop without Mutter: bus, PipeWire and WirePlumber, our video
    * source (tests/support/pwVideoSource) playing phases ("WxH/STRIDE/FRAMES"
    * each) and the ScreenCast stand-in (screenCastStandIn.py) naming its node
    * for any monitor. True once the stand-in owns the ScreenCast name.
    */
   bool StartWithVideoSource(const std::vector<std::string> &phases);
   /* The bars client, swapping its bars every intervalMs; true once its window is mapped. */
   bool StartColourBars(int intervalMs = 100);
   void StopColourBars() { bars_.Stop(); }
   /* Everything, by process id, last started first. */
   void Stop();
   /* Kills the session bus alone (a lost session). */
   void KillBus();
   /* Freezes Mutter (SIGSTOP): its calls go unanswered until it is thawed (or the rig stops). */
   void FreezeMutter(bool frozen);

   /* A null audio sink made the default one, for audio captures; false when it did not become the default. */
   bool AddNullSink(const std::string &name) { return pipewire_.AddNullSink(name); }
   /* What the agent's session files name. */
   std::string BusAddress() const { return "unix:path=" + dir_.Join("bus"); }
   std::string RuntimeDir() const { return pipewire_.RuntimeDir(); }
   /* The environment of a client of this desktop, for ChildSpawn::env. */
   std::vector<std::string> ClientEnv() const;
   /* Runs a tool (gdbus, pw-cli, ...) against this desktop; its wait status. */
   int Run(const std::vector<std::string> &argv, std::string *out = nullptr, int timeoutMs = 10000) const;
   /* The ScreenCast sessions Mutter holds now, by introspection; -1 when it does not answer. */
   int ScreenCastSessions() const { return SessionsOf("ScreenCast"); }
   /* The same for its RemoteDesktop sessions (input injection). */
   int RemoteDesktopSessions() const { return SessionsOf("RemoteDesktop"); }
   /*
    * Whether Mutter's RemoteDesktop sessions have ConnectToEIS, read from the
    * introspection of a session of the rig's own, which is stopped again;
    * false when Mutter did not answer. The session may still be listed for a
    * moment afterwards.
    */
   bool RemoteDesktopOffersEis(bool *offers) const;
   /* The ids of PipeWire's nodes of a media class ("Stream/Input/Video": the capture's own streams). */
   std::vector<uint32_t> NodesOfClass(const std::string &mediaClass) const;
   /* The folder of the rig's logs. */
   const std::string &Folder() const { return dir_.Path(); }

private:
   /* The session objects under /org/gnome/Mutter/<api>/Session of org.gnome.Mutter.<api>; -1 without an answer. */
   int SessionsOf(const std::string &api) const;
   /* Runs argv with its standard output on a pipe until it printed word; what it printed then, or "". */
   std::string StartAndReadUntil(ChildProcess *child, const std::vector<std::string> &argv, const std::string &log,
                                 const std::string &word);
   /* argv as RunAs chose. */
   std::vector<std::string> Command(const std::vector<std::string> &argv) const;

   ScratchDir dir_;
   PipewireServer pipewire_;
   uid_t runAs_ = (uid_t)-1;   // -1: as the test
   ChildProcess mutter_;
   ChildProcess bars_;
   ChildProcess videoSource_;
   ChildProcess standIn_;
};

#endif
