/*
 * A PulseAudio daemon of the test's own, run in a scratch folder (also as
 * root) with only the native protocol on a socket of the given name and
 * anonymous access; stopped by process id when the object goes. RunAs makes
 * it a session user's own.
 */
#ifndef QV_TESTS_SUPPORT_PULSESERVER_H
#define QV_TESTS_SUPPORT_PULSESERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/childProcess.h"

class PulseServer {
public:
   /* dir holds the daemon's home, runtime folder, log and socket (socketName may name a folder below dir). */
   PulseServer(const std::string &dir, const std::string &socketName = "native");
   /* Before Start: the daemon's folders become uid's and it runs as uid. */
   void RunAs(uid_t uid) { runAs_ = uid; }
   ~PulseServer();
   PulseServer(const PulseServer &) = delete;
   PulseServer &operator=(const PulseServer &) = delete;

   /* Starts the daemon and waits until it answers; false when it did not.
    * modules are loaded at start-up (each "name arguments"), before any client can connect. */
   bool Start(const std::vector<std::string> &modules = {});
   /* Stops the daemon by its process id. */
   void Stop();

   const std::string &SocketPath() const { return socketPath_; }
   /* "unix:<socket>", the form of PULSE_SERVER. */
   std::string ServerAddress() const { return "unix:" + socketPath_; }
   pid_t Pid() const { return daemon_.Pid(); }

   /* Runs pactl against this daemon; its wait status. */
   int Pactl(const std::vector<std::string> &args, std::string *out = nullptr) const;
   /* Loads module-null-sink with the sink's name; false on failure. */
   bool AddNullSink(const std::string &name);
   /* Loads module-null-source with the source's name (an ordinary source, not a monitor); false on failure. */
   bool AddNullSource(const std::string &name);
   /* The environment a client of this daemon needs (PULSE_SERVER, a home
    * of its own). */
   std::vector<std::string> ClientEnv() const;

private:
   std::string dir_;
   std::string socketPath_;
   uid_t runAs_ = (uid_t)-1;   // -1: as the test
   ChildProcess daemon_;
};

#endif
