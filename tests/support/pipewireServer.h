/*
 * A PipeWire daemon of the test's own, with WirePlumber as its session
 * manager and a private D-Bus session bus for it, all in one scratch folder
 * (also as root) and stopped by process id when the object goes. AddNullSink
 * makes a sink that outlives the tool that created it. RunAs makes all of
 * them, and the tools, a session user's own.
 */
#ifndef QV_TESTS_SUPPORT_PIPEWIRESERVER_H
#define QV_TESTS_SUPPORT_PIPEWIRESERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/childProcess.h"

class PipewireServer {
public:
   /* dir holds the runtime folder, the bus socket and the logs. */
   explicit PipewireServer(const std::string &dir);
   ~PipewireServer();
   PipewireServer(const PipewireServer &) = delete;
   PipewireServer &operator=(const PipewireServer &) = delete;

   /* Starts the bus, the daemon and the session manager; false when one did not come up. */
   bool Start();
   /* Before Start: the folders become uid's and everything runs as uid (an account, for the bus). */
   void RunAs(uid_t uid) { runAs_ = uid; }
   /* Stops all three by process id. */
   void Stop();
   /* Kills the session bus alone (a lost session for the clients on it). */
   void StopBus() { bus_.Stop(9); }
   /* Stops and starts the daemon and the session manager again (the sinks made before are gone). */
   bool Restart();
   /* A null audio sink named name, made the default sink; false when it did not appear as default. */
   bool AddNullSink(const std::string &name);

   /* The folder a client's PIPEWIRE_RUNTIME_DIR names. */
   const std::string &RuntimeDir() const { return runtimeDir_; }
   /* The environment a client of this daemon needs, for ChildSpawn::env. */
   std::vector<std::string> ClientEnv() const;
   /* Runs a PipeWire tool (pw-cli, pw-play, wpctl, ...) against this daemon; its wait status. */
   int Run(const std::vector<std::string> &argv, std::string *out = nullptr, int timeoutMs = 10000) const;

private:
   bool StartDaemons();
   /* argv as RunAs chose: as the test's own user, or as the session user's. */
   std::vector<std::string> Command(const std::vector<std::string> &argv) const;

   std::string dir_;
   std::string runtimeDir_;
   uid_t runAs_ = (uid_t)-1;   // -1: as the test
   ChildProcess bus_;
   ChildProcess daemon_;
   ChildProcess sessionManager_;
};

#endif
