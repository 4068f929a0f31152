/*
 * The capture agent's parent for tests: it owns the agent's socket at the real
 * path of a card identifier of its own, writes the session files, runs the
 * agent as a child, sends it records and keeps, in arrival order, every
 * record the agent sends on either connection.
 *
 * The paths are the agent's fixed ones under /var/quorvane, so tests that use
 * it need root (SKIP_UNLESS_ROOT). Everything it made is removed, and the
 * child stopped, when the object goes.
 */
#ifndef QV_TESTS_SUPPORT_TESTPARENT_H
#define QV_TESTS_SUPPORT_TESTPARENT_H

#include <stdint.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "screenTap/remoteMessage.h"
#include "support/childProcess.h"
#include "support/scratchDir.h"

enum ParentChannel {
   PARENT_CONTROL,   // the connection whose first record is an info record
   PARENT_AUDIO,     // the connection whose first record is the audio handshake
};

struct ParentRecord {
   ParentChannel channel;
   /* The record; for an audio chunk only its type word is set. */
   RemoteMessage message;
   /* An audio chunk's header. */
   RemoteAudioHeader audio;
   /* Bytes that followed the record or header (pixels, bitmap, PCM). */
   size_t payloadBytes;
   /* Those bytes, for the records KeepPayloads asked for; null otherwise. */
   std::shared_ptr<const std::vector<uint8_t>> payload;
   std::chrono::steady_clock::time_point at;
};

enum SessionFileKind {
   SESSION_DBUS_ADDRESS,
   SESSION_XDG_RUNTIME,
   SESSION_UID,
};

struct SessionFileSpec {
   std::string content;
   uid_t owner = 0;
   mode_t mode = 0644;
   /* Written elsewhere and reached through a symbolic link at the session path. */
   bool asLink = false;
};

class TestParent {
public:
   TestParent();
   /* With the given card identifier (any length, "" included) in place of a fresh one. */
   explicit TestParent(std::string cardId);
   ~TestParent();
   TestParent(const TestParent &) = delete;
   TestParent &operator=(const TestParent &) = delete;

   /* Six characters, fresh for every object. */
   const std::string &CardId() const { return cardId_; }
   std::string SocketPath() const;
   std::string SessionFilePath(SessionFileKind kind) const;

   /* Listens on the socket now, or from a thread after delayMs. */
   bool Listen();
   void ListenAfter(int delayMs);

   bool WriteSessionFile(SessionFileKind kind, const SessionFileSpec &spec);
   void RemoveSessionFile(SessionFileKind kind);
   /* All three, valid, naming uid; the runtime folder is RuntimeDir() unless NameRuntimeDir chose another. */
   bool WriteSessionFiles(const std::string &uid = "0");
   /* The runtime folder that later WriteSessionFiles name (a sound daemon's own, say). */
   void NameRuntimeDir(const std::string &dir) { namedRuntimeDir_ = dir; }
   /* WriteSessionFiles, then a capture start for the connector; true when it is answered CAPTURE_START_OK. */
   bool StartCapture(const std::string &uid = "0", const std::string &connector = "Meta-0");
   /* A session bus of its own at the address WriteSessionFiles names (the capture waits for one). */
   bool StartSessionBus();
   /* The session's runtime folder that WriteSessionFiles names. */
   std::string RuntimeDir() const { return scratch_.Join("run"); }
   /* The address of that bus, for other peers on it. */
   std::string SessionBusAddress() const { return "unix:path=" + scratch_.Join("run/bus"); }
   /* Kills that bus by process id (a lost session). */
   void StopSessionBus() { sessionBus_.Stop(9); }

   /*
    * Runs the agent with GUSTWORKER_CARD set to the card identifier, its log
    * and preferences in a scratch folder and no audio server to reach.
    * Entries "NAME=value" of env replace those; names in unset are removed.
    * The agent runs in the scratch folder, where a core file would land.
    */
   bool Start(const std::vector<std::string> &env = {}, const std::vector<std::string> &unset = {},
              const std::vector<std::string> &arguments = {});
   /*
    * Listens, runs the agent, and once it announced itself writes session
    * files naming busAddress and runtimeDir (uid 0) and sends a capture start
    * of connector; true when the reply says CAPTURE_START_OK. env is passed to Start.
    */
   bool StartCapture(const std::string &busAddress, const std::string &runtimeDir, const std::string &connector,
                     int timeoutMs = 20000, const std::vector<std::string> &env = {});
   /* The agent's program file, the first argument of the agent that Start runs. */
   static std::string Program();
   /* Later Starts run the agent through this command ("setpriv", "--reuid=N"), its path appended. */
   void RunThrough(const std::vector<std::string> &launcher) { launcher_ = launcher; }
   ChildProcess &Child() { return child_; }
   /* The agent's process id, also after it ended. */
   pid_t ChildPid() const { return childPid_; }
   /* The agent's wait status, or -1 when it outlived timeoutMs. */
   int WaitExit(int timeoutMs) { return child_.Wait(timeoutMs); }
   /* The agent's log file, empty when there is none yet. */
   std::string LogText() const;
   /* What the agent wrote to its standard error (a sanitizer's report), empty when nothing. */
   std::string StderrText() const { return ReadWholeFile(scratch_.Join("stderr")); }
   std::string LogFolder() const;

   /* Sends once the channel is connected (waiting up to 5 s); false when it could not. */
   bool Send(ParentChannel channel, const RemoteMessage &message);
   /* Keeps the payload of the next count records that carry one (frames, cursors, audio). */
   void KeepPayloads(size_t count);
   /* While paused, nothing more is read from that channel. */
   void PauseReading(ParentChannel channel, bool paused);
   /* Ends what the parent sends on a channel (the agent reads end of file); its records are still read. */
   void Disconnect(ParentChannel channel);

   std::vector<ParentRecord> Records();
   /* The PCM bytes of every audio chunk received so far, in arrival order. */
   std::vector<uint8_t> AudioPcm();
   /* Waits until predicate holds over the records; false on time-out. */
   bool WaitFor(const std::function<bool(const std::vector<ParentRecord> &)> &predicate, int timeoutMs);
   /* The first record of the type on the channel after the first skip of them; false on time-out. */
   bool WaitForType(ParentChannel channel, uint32_t type, int timeoutMs, ParentRecord *found = nullptr,
                    size_t skip = 0);
   bool Connected(ParentChannel channel);

private:
   struct Connection {
      int fd = -1;
      bool known = false;
      ParentChannel channel = PARENT_CONTROL;
      bool closed = false;
      std::thread reader;
   };

   void AcceptLoop();
   void ReadLoop(Connection *connection);
   bool ReadRecord(Connection *connection);
   Connection *Find(ParentChannel channel);

   std::string cardId_;
   ScratchDir scratch_;
   ChildProcess sessionBus_;
   ChildProcess child_;
   pid_t childPid_ = -1;   // kept once the child has ended, for its log file's name
   int listenFd_ = -1;
   std::atomic<bool> closing_{false};
   std::thread listenLater_;
   std::thread acceptor_;
   std::mutex mutex_;
   std::condition_variable changed_;
   std::vector<std::unique_ptr<Connection>> connections_;
   std::vector<ParentRecord> records_;
   std::vector<uint8_t> audioPcm_;
   std::map<ParentChannel, bool> paused_;
   size_t payloadsToKeep_ = 0;
   std::vector<std::string> launcher_;
   std::vector<std::string> sessionPaths_;
   std::string namedRuntimeDir_;
};

/* The exit code in a wait status of WaitExit; -1000 - status when the agent did not exit (a time-out or a signal). */
inline int
AgentExitCode(int status)
{
   return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status;
}

#endif
